// The patient's self-completion page, opened without login by the link of the completion mail: the link's
// messages, the form's rules, the save with its case rules, the token used up only by a successful save,
// the refusals that leave the link usable, and the write without the practice's key.
#include <gtest/gtest.h>

#include <chrono>

#include "app/app.hpp"
#include "app/models/patient.hpp"
#include "app/models/portail_patient.hpp"
#include "app/utils/dates.hpp"
#include "framework/http/test_client.hpp"
#include "framework/sql/database.hpp"
#include "framework/text/utf8.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/patient_records.hpp"
#include "tests/support/sign_in.hpp"

namespace qn::self_completion {
namespace {

using namespace std::chrono;

// Turns four HTML entities back into the characters they stand for, so that the tests can look for
// the French messages as plain text. Other entities stay as they are, and the caller's string is
// untouched because `s` is a copy.
std::string unescape(std::string s) {
  const std::pair<std::string, std::string> entities[] = {{"&#39;", "'"}, {"&#x27;", "'"}, {"&apos;", "'"}, {"&gt;", ">"}};
  // Each replacement resumes the search at the character just put in. The loop ends because
  // neither "'" nor ">" can begin an entity, so the text gets shorter at each step.
  for (const auto& [entity, plain] : entities)
    for (auto pos = s.find(entity); pos != std::string::npos; pos = s.find(entity, pos)) s.replace(pos, entity.size(), plain);
  return s;
}

// Pads with zeros to the form of a date field, as in 2026-03-10; the ten characters and the
// closing zero fit in the buffer of 16.
std::string iso(year_month_day d) {
  char out[16];
  std::snprintf(out, sizeof out, "%04d-%02u-%02u", int(d.year()), unsigned(d.month()), unsigned(d.day()));
  return out;
}

// A birth date `years` full years ago today.
std::string born_years_ago(int years) {
  // The clock is cut down to whole days because a calendar date can only be built from a day
  // count.
  const year_month_day today{floor<days>(utils::local_today())};
  // Taking years off 29 February can give a day that does not exist: 121 years before 29 February
  // 2028 would be 29 February 1907. That day therefore becomes the 28th, whether or not the target
  // year is a leap year, and the full years reached stay the same.
  return iso(year_month_day{today.year() - std::chrono::years{years}, today.month(), today.day() == day{29} &&
                                                                                        today.month() == February
                                                                                    ? day{28}
                                                                                    : today.day()});
}

// Each test starts with the active patient Paul MARTIN, one link good for 72 hours and a browser
// of its own. Requests go through that browser, while the checks read the database in sessions
// opened afterwards, so they see what was really committed.
class ExternalEdit : public test::AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    auto s = app->db->session();
    patient_id = test::make_patient(s, principal.id, principal.praticien, "MARTIN", "Paul");
    // The patient must be committed before `token_for`, which writes the link in a session of its
    // own and refers to this row.
    s.commit();
    link = token_for(patient_id, principal.id, hours(72));
    browser = visitor();
  }

  // A new link for the patient, expiring `left` from now (negative: already expired).
  std::string token_for(std::int64_t patient, std::int64_t cabinet, seconds left, bool used = false) {
    auto s = app->db->session();
    models::PatientExternalToken t;
    t.patient_id = patient;
    t.cabinet_id = cabinet;
    // Creation lies one hour back so that a link with `left` of minus one hour does not expire
    // before it was made: at 12:00 both dates are 11:00.
    t.date_creation = floor<seconds>(system_clock::now()) - hours(1);
    t.date_expiration = floor<seconds>(system_clock::now()) + left;
    // The result of `create` replaces `t`, since the row id and the link's token, neither of which
    // was set above, are read from it below.
    t = models::PatientExternalToken::create(s, t);
    // Marks the link as used directly in the table, which gives a used link without sending the
    // form and without changing the patient.
    if (used) s.execute("UPDATE patient_external_tokens SET is_used = :y WHERE id = :id", {{"y", true}, {"id", t.id}});
    s.commit();
    // This is the plain token that goes into the address. It has to be handed on here, because the
    // table holds only its digest and cannot give it back.
    return t.token;
  }

  std::string url(const std::string& token) const { return "/patients/external-edit/" + token; }

  // A complete form that the page accepts. Names, town and email are typed in the wrong case on
  // purpose, so that the save has something to correct. The form token belongs to the page of this
  // link, so the link must still show its form: a used or expired one has none.
  http::MultiDict valid_post(const std::string& token) {
    return {{"csrf_token", test::form_token(*browser, url(token))},
            {"nom", "martin"},
            {"prenom", "jean-pierre"},
            {"date_naissance", "1980-05-17"},
            {"sexe", "M"},
            {"adresse", "3 rue des Lilas"},
            {"code_postal", "42000"},
            {"ville", "SAINT-ÉTIENNE"},
            {"telephone", "+33 (0)6.12.34.56.78"},
            {"email", "Jean.Martin@Exemple.FR"},
            {"numero_securite_sociale", ""},
            {"motif_consultation", "Fatigue visuelle"},
            {"contact_urgence_relation", "conjoint"}};
  }

  // Sends the valid form with single fields replaced. With {"email", ""} the other twelve fields
  // stay valid, so a refusal can only come from the email. The body is unescaped before it is
  // returned, so callers compare messages directly.
  http::TestResponse post(const std::string& token, const std::map<std::string, std::string>& overrides = {}) {
    auto fields = valid_post(token);
    for (const auto& [name, value] : overrides) fields.set(name, value);
    auto res = browser->post(url(token), fields);
    res.body = unescape(res.body);
    return res;
  }

  // Reads the patient in a new session, so a value that was changed but not committed does not
  // show. The patient must exist, as the result is dereferenced at once.
  models::Patient stored() {
    auto s = app->db->session();
    return *models::Patient::find(s, patient_id);
  }

  // Expects the plain token of the link, not the digest read from the table; `find` makes the
  // match itself.
  bool link_used(const std::string& token) {
    auto s = app->db->session();
    return models::PatientExternalToken::find(s, token)->is_used;
  }

  std::int64_t patient_id = 0;
  std::string link;
  std::unique_ptr<http::TestClient> browser;
};

TEST_F(ExternalEdit, EachRefusedLinkSaysWhy) {
  // Messages are searched as part of the page, so the used and expired case needs only the
  // beginning of its sentence.
  const struct {
    std::string token;
    std::string message;
  } cases[] = {
      {"00000000-0000-4000-8000-000000000000", "Ce lien n'est pas valide. Veuillez contacter le cabinet."},
      {token_for(patient_id, principal.id, hours(1), true),
       "Ce lien a déjà été utilisé. Veuillez contacter le cabinet si vous avez besoin de modifier à nouveau vos informations."},
      // Used and expired: the use wins.
      {token_for(patient_id, principal.id, -hours(1), true), "Ce lien a déjà été utilisé."},
      {token_for(patient_id, principal.id, -hours(1)),
       "Ce lien a expiré. Veuillez contacter le cabinet pour obtenir un nouveau lien."},
  };
  for (const auto& c : cases) {
    auto res = browser->get(url(c.token));
    // A refused link is answered with an ordinary page that explains the reason, not with an error
    // status, so the missing form is checked separately.
    EXPECT_EQ(res.status, 200) << c.token;
    EXPECT_NE(unescape(res.body).find(c.message), std::string::npos) << c.token;
    EXPECT_EQ(res.body.find("csrf_token"), std::string::npos) << "no form behind a refused link";
  }
}

TEST_F(ExternalEdit, TheDatabaseHoldsOnlyTheDigestOfTheLink) {
  std::string stored_token;
  {
    auto s = app->db->session();
    // The patient has a single link here, the one made in `SetUp`, so the patient's id is enough
    // to find its row.
    auto r = s.query_one("SELECT token FROM patient_external_tokens WHERE patient_id = :p", {{"p", patient_id}});
    stored_token = r->get<std::string>("token");
  }
  EXPECT_NE(stored_token, link);
  EXPECT_EQ(stored_token, models::PatientExternalToken::digest(link));
  // A copy of the table opens nothing.
  EXPECT_NE(unescape(browser->get(url(stored_token)).body).find("Ce lien n'est pas valide."), std::string::npos);
  // The counterpart of the check above: the same browser opens the form with the plain link, so
  // the digest was refused for what it is and not because the link had stopped working.
  EXPECT_NE(browser->get(url(link)).body.find("Compléter mes informations"), std::string::npos);
}

TEST_F(ExternalEdit, ArchivedOrStrayPatientAnswersNotFound) {
  std::int64_t archived = 0;
  {
    auto s = app->db->session();
    // The last argument, false, makes the patient archived; the empty one before it is the social
    // security number.
    archived = test::make_patient(s, principal.id, principal.praticien, "DURAND", "Lea", std::nullopt, false);
    s.commit();
  }
  // The link itself is valid here and only its patient cannot be served, hence a 404 instead of
  // the page with a message that refused links get.
  EXPECT_EQ(browser->get(url(token_for(archived, principal.id, hours(2)))).status, 404);
  // A token naming a patient of another practice than its own.
  EXPECT_EQ(browser->get(url(token_for(patient_id, voisin.id, hours(2)))).status, 404);
}

TEST_F(ExternalEdit, OpeningIsAuditedAndShowsTheRecord) {
  auto res = browser->get(url(link));
  ASSERT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("value=\"MARTIN\""), std::string::npos);
  // Nobody is signed in, so the entry carries no user. The count is exactly one because `SetUp`
  // makes the link without opening it.
  EXPECT_EQ(count("audit_logs", "action = :a AND resource_id = :id AND user_id IS NULL",
                  {{"a", std::string("external_patient_access")}, {"id", patient_id}}),
            1);
  // Opening must not use the link up: the form is always fetched before it is sent, so a save
  // could otherwise never succeed.
  EXPECT_FALSE(link_used(link));
}

TEST_F(ExternalEdit, SaveAppliesCaseRulesAndUsesTheLinkUp) {
  auto res = post(link);
  ASSERT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("Informations enregistrées"), std::string::npos) << res.body;
  // What was typed and what is stored differ by field: "martin" becomes "MARTIN", "jean-pierre"
  // gets a capital after the hyphen too, and "SAINT-ÉTIENNE" becomes "Saint-Étienne", which needs
  // a change of case that knows accented letters.
  const auto p = stored();
  EXPECT_EQ(p.nom, "MARTIN");
  EXPECT_EQ(p.prenom, "Jean-Pierre");
  EXPECT_EQ(p.ville.value_or(""), "Saint-Étienne");
  EXPECT_EQ(p.email.value_or(""), "jean.martin@exemple.fr");
  // A number left empty is stored as no value, not as an empty text.
  EXPECT_FALSE(p.numero_securite_sociale.has_value());
  EXPECT_TRUE(link_used(link));
  EXPECT_EQ(count("audit_logs", "action = :a AND resource_id = :id",
                  {{"a", std::string("external_patient_update")}, {"id", patient_id}}),
            1);
  EXPECT_NE(unescape(browser->get(url(link)).body).find("Ce lien a déjà été utilisé."), std::string::npos);
}

// The link keeps the browser's name beside its use: a long name of accented letters, or one with a byte
// that is no text, must neither stop the save nor be stored as broken text.
TEST_F(ExternalEdit, AnyBrowserNameIsKeptAsTextAndTheSaveGoesThrough) {
  // Each "é" takes two bytes, so this name has 255 characters but 510 bytes. A cut at 255 bytes
  // would fall inside the 128th letter and leave half a character.
  std::string accented;
  for (int i = 0; i < 255; ++i) accented += "é";
  // The byte 0xff never occurs in UTF-8. It stands in a literal of its own because a hexadecimal
  // escape would take in the letters "a" that follow it.
  const std::string agents[] = {accented, "\xff" + std::string(300, 'a')};
  for (const auto& agent : agents) {
    // Each round needs a new link, since the save of the round before has used the last one up.
    const std::string token = token_for(patient_id, principal.id, hours(72));
    // Posts directly because the `post` helper has no place for headers; the body is therefore
    // unescaped by hand below.
    auto res = browser->post(url(token), valid_post(token), {{"User-Agent", agent}});
    ASSERT_EQ(res.status, 200);
    EXPECT_NE(unescape(res.body).find("Informations enregistrées"), std::string::npos) << agent.substr(0, 8);
    auto s = app->db->session();
    const auto used = models::PatientExternalToken::find(s, token);
    ASSERT_TRUE(used && used->is_used) << agent.substr(0, 8);
    const std::string kept = used->user_agent.value_or("");
    EXPECT_TRUE(text::is_utf8(kept)) << agent.substr(0, 8);
    // A bad byte must not cost the whole name: something readable has to remain.
    EXPECT_FALSE(kept.empty());
    // The limit counts characters, so the 255 accented letters fit although they take more bytes.
    EXPECT_LE(text::utf8_length(kept), 255u);
  }
}

TEST_F(ExternalEdit, FormRulesRefuseWithTheirMessagesAndKeepWhatWasTyped) {
  // The refused values lie close to accepted ones. Beside the valid number 180057512345678, one
  // begins with 3, one has 13 in place of 05 and one lacks the last digit. An age of 121 is
  // refused here, while the next test accepts 120.
  const struct {
    std::string field, value, message;  // empty message: accepted
  } cases[] = {
      {"date_naissance", born_years_ago(121), "La date de naissance semble incorrecte (âge > 120 ans)"},
      {"date_naissance", iso(year_month_day{floor<days>(utils::local_today()) + days{1}}),
       "La date de naissance ne peut pas être dans le futur"},
      {"code_postal", "4200", "Le code postal doit contenir 5 chiffres"},
      {"code_postal", "42a00", "Le code postal doit contenir 5 chiffres"},
      {"telephone", "0612345", "Format de téléphone invalide"},
      {"telephone", "", "Le téléphone est obligatoire"},
      {"email", "", "L'email est obligatoire"},
      {"motif_consultation", "", "Le motif de consultation est obligatoire"},
      {"numero_securite_sociale", "380057512345678", "Format de numéro de sécurité sociale invalide"},
      {"numero_securite_sociale", "180137512345678", "Format de numéro de sécurité sociale invalide"},
      {"numero_securite_sociale", "18005751234567", "Format de numéro de sécurité sociale invalide"},
      {"prenom", "J", "Le prénom doit contenir entre 2 et 100 caractères"},
  };
  // One link serves all the cases. This works only because a refusal leaves it usable; otherwise
  // the next round would find no form to send.
  for (const auto& c : cases) {
    auto res = post(link, {{c.field, c.value}});
    EXPECT_NE(res.body.find(c.message), std::string::npos) << c.field << "=" << c.value;
    // The small letters prove that the page shows the typed text again: the stored record would
    // give "MARTIN".
    EXPECT_NE(res.body.find("value=\"martin\""), std::string::npos) << c.field << ": what was typed is kept";
    EXPECT_FALSE(link_used(link));
  }
  // Nearly every case also sent the valid first name "jean-pierre", so "Paul" shows that no
  // refused form was saved in part.
  EXPECT_EQ(stored().prenom, "Paul");
}

TEST_F(ExternalEdit, BoundaryValuesAreAccepted) {
  // Each entry is one whole form: the highest age with no postal code, then a number typed with
  // spaces and a telephone with mixed separators.
  const std::map<std::string, std::string> accepted[] = {
      {{"date_naissance", born_years_ago(120)}, {"code_postal", ""}},
      {{"numero_securite_sociale", "2 80 05 75 123 456 78"}, {"telephone", "+33 (0)6 12.34-56"}},
  };
  for (const auto& overrides : accepted) {
    const auto token = token_for(patient_id, principal.id, hours(1));
    auto res = post(token, overrides);
    EXPECT_NE(res.body.find("Informations enregistrées"), std::string::npos) << res.body.substr(0, 4000);
    EXPECT_TRUE(link_used(token));
  }
  // The spaces are gone from the stored number. The first round sent it empty, so the value comes
  // from the second.
  EXPECT_EQ(stored().numero_securite_sociale.value_or(""), "280057512345678");
}

TEST_F(ExternalEdit, AnotherPatientsNumberIsRefusedAndTheLinkStaysUsable) {
  {
    auto s = app->db->session();
    test::make_patient(s, principal.id, principal.praticien, "AUTRE", "Anne", std::string("180057512345678"));
    // Gives the patient a number of their own, different from the other patient's, for the second
    // half of the test.
    s.execute("UPDATE patients SET numero_securite_sociale = :n WHERE id = :id",
              {{"n", std::string("280057512345678")}, {"id", patient_id}});
    s.commit();
  }
  auto res = post(link, {{"numero_securite_sociale", "180057512345678"}});
  EXPECT_NE(res.body.find("Un autre patient avec ce numéro de sécurité sociale existe déjà."), std::string::npos);
  EXPECT_FALSE(link_used(link));
  // One's own stored number passes.
  res = post(link, {{"numero_securite_sociale", "280057512345678"}});
  // The search for duplicates has to leave out the patient being edited, or nobody with a stored
  // number could save the form again. This also saves through the link refused just before.
  EXPECT_NE(res.body.find("Informations enregistrées"), std::string::npos);
}

TEST_F(ExternalEdit, ConstraintRefusalRollsBackAndLeavesTheLinkUsable) {
  // An archived patient keeps the number: the check on active patients passes, the database refuses.
  {
    auto s = app->db->session();
    test::make_patient(s, principal.id, principal.praticien, "ANCIEN", "Marc", std::string("180057512345678"), false);
    s.commit();
  }
  auto res = post(link, {{"numero_securite_sociale", "180057512345678"}});
  EXPECT_EQ(res.status, 200);
  // The wording differs from the "Un autre patient" of the check on active patients, which shows
  // that this refusal came from the database.
  EXPECT_NE(res.body.find("Un patient avec ce numéro de sécurité sociale existe déjà."), std::string::npos) << res.body;
  // Use of the link, the patient's fields and the audit entry stand or fall together: after the
  // refusal none of the three may remain.
  EXPECT_FALSE(link_used(link));
  EXPECT_EQ(stored().prenom, "Paul");
  EXPECT_EQ(count("audit_logs", "action = :a", {{"a", std::string("external_patient_update")}}), 0);
  // The same link then saves, this time with the number left empty.
  EXPECT_NE(post(link).body.find("Informations enregistrées"), std::string::npos);
}

TEST_F(ExternalEdit, KeylessSaveReplacesAnEncipheredValue) {
  {
    auto s = app->db->session();
    // Fills the readable columns and their enciphered companions. The address equals the one in
    // `valid_post` and so counts as unchanged, while the telephone differs from what the form will
    // send.
    s.execute("UPDATE patients SET telephone = :t, _telephone_encrypted = :e, adresse = :a, _adresse_encrypted = :ae, "
              "_numero_ss_encrypted = :ne, numero_ss_hash = :nh WHERE id = :id",
              {{"t", std::string("0102030405")}, {"e", std::string("v2:old-phone")},
               {"a", std::string("3 rue des Lilas")}, {"ae", std::string("v2:address")},
               {"ne", std::string("v2:old-nir")}, {"nh", std::string("old-hash")}, {"id", patient_id}});
    s.commit();
  }
  ASSERT_NE(post(link, {{"numero_securite_sociale", "180057512345678"}}).body.find("Informations enregistrées"),
            std::string::npos);
  // A changed value must clear its companion and, for the number, the hash as well, since this
  // save cannot write new ones without the key.
  const auto p = stored();
  EXPECT_EQ(p.telephone.value_or(""), "+33 (0)6.12.34.56.78");
  EXPECT_FALSE(p.telephone_encrypted.has_value()) << "the stale companion would show the old number";
  EXPECT_FALSE(p.numero_ss_encrypted.has_value());
  EXPECT_FALSE(p.numero_ss_hash.has_value());
  // The address did not change: its companion stays.
  EXPECT_EQ(p.adresse_encrypted.value_or(""), "v2:address");
  // The staff's page reads the new value.
  auto& staff = as(test::login::praticien);
  auto page = staff.get("/patients/patient/" + std::to_string(patient_id));
  EXPECT_NE(page.body.find("+33 (0)6.12.34.56.78"), std::string::npos);
}

}  // namespace
}  // namespace qn::self_completion
