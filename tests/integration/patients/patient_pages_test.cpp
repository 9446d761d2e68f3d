// The patient pages through the real application, signed in through the login page: who may reach
// which page of a patient (the owner, a colleague without and with a sharing grant, a secretary with a
// grant, a user of another practice), the forms with their messages, the timeline, and the destructive
// actions that change nothing when they fail.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/patient.hpp"
#include "app/models/sharing.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/patients/patient_timeline.hpp"
#include "app/services/redis_service.hpp"
#include "framework/forms/form.hpp"
#include "framework/http/test_client.hpp"
#include "framework/kv/store.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/sql/statement_hook.hpp"
#include "framework/text/utf8.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/patient_records.hpp"
#include "tests/support/sign_in.hpp"

namespace qn {
namespace {

// Page text as a reader sees it: the escaped apostrophes of the templates put back.
std::string unescape(std::string s) {
  // Three spellings of the escaped apostrophe are handled, since an entity can be decimal,
  // hexadecimal or named. Other entities stay as they are, so an expected text with a ">" must be
  // written with "&gt;", as the birth-date message of the creation test does.
  for (const std::string entity : {"&#39;", "&#x27;", "&apos;"}) {
    // The search resumes at the place just replaced. The apostrophe put there holds no "&", so the
    // same spot cannot match again and the loop ends: "l&#39;archivage" becomes "l'archivage" in
    // one step.
    for (auto pos = s.find(entity); pos != std::string::npos; pos = s.find(entity, pos)) s.replace(pos, entity.size(), "'");
  }
  return s;
}

// Statements run on this thread while `f` runs (the in-process client serves on the calling thread).
thread_local int* statement_counter = nullptr;
// Points the thread's counter at a local integer for the length of `f`, then back to null, so
// statements run before and after are not counted. Calls must not nest: the inner one would leave
// the pointer null and the outer count would stop there.
int statements_during(const std::function<void()>& f) {
  // A function-local static is initialised once per process, so the observer is added on the first
  // call only. Adding it on every call would count each statement several times from the second
  // measurement on.
  static const int observer = sql::add_statement_observer([](std::string_view, double) {
    // The observer stays registered between measurements, and also hears statements of threads
    // that measure nothing. The null pointer is what makes it idle there.
    if (statement_counter) ++*statement_counter;
  });
  (void)observer;
  int n = 0;
  statement_counter = &n;
  f();
  statement_counter = nullptr;
  return n;
}

// The practice's patients belong to `owner`, who opened them to `granted` and `secretary`.
class PatientPages : public test::AppTest {
 protected:
  // Builds the cast of the access rules: four users in one practice and a fifth in another.
  // `colleague` and `granted` have the same role, so a difference between their answers comes from
  // the grant alone; `granted` and `secretary` hold the same grant, so a difference there comes
  // from the role.
  void SetUp() override {
    // Must come first: the practices, the application and its database used below are set up by
    // the base fixture.
    AppTest::SetUp();
    cabinet = principal.id;
    autre_cabinet = voisin.id;
    owner = add_user(cabinet, "owner", "Praticien");
    colleague = add_user(cabinet, "colleague", "Praticien");
    granted = add_user(cabinet, "granted", "Praticien");
    secretary = add_user(cabinet, "secretary", "Secrétaire");
    stranger = add_user(autre_cabinet, "stranger", "Praticien");
    auto s = app->db->session();
    // One grant row per grantee, with just the two patient flags set here; the other fields keep
    // the defaults of the model. `colleague` gets no row, which the refusals of the access table
    // rest on.
    for (auto grantee : {granted, secretary}) {
      models::PractitionerSharingGrant g;
      g.cabinet_id = cabinet;
      g.grantor_id = owner;
      g.grantee_id = grantee;
      g.can_access_patients = true;
      g.view_patients = true;
      s.insert(models::PractitionerSharingGrant::kTable, models::PractitionerSharingGrant::fields().insert_params(g));
    }
    // The pages work on sessions of their own, so the grants have to be committed before the first
    // request.
    s.commit();
  }

  // Creates a patient of `owner` with the first name Paul, which is why the pages are expected to
  // show "Paul MARTIN". It commits before returning, so the id can be used in a request at once.
  // Pass false for a patient that starts archived.
  std::int64_t patient(const std::string& nom, bool active = true) {
    auto s = app->db->session();
    const auto id = test::make_patient(s, cabinet, owner, nom, "Paul", std::nullopt, active);
    s.commit();
    return id;
  }

  // The messages flashed to the user, as the next page shows them.
  std::string flashed(const std::string& login) {
    // A flashed message belongs to the session of the user whose request caused it, so `login`
    // must be the one that made that request. The list page is read with a status given to no
    // patient in these tests; what matters is the message the page carries.
    return unescape(as(login).get("/patients/patients?status=zzz-no-such").body);
  }

  // Row ids, zero until SetUp fills them. `cabinet` is the practice under test and `autre_cabinet`
  // the one `stranger` belongs to.
  std::int64_t cabinet = 0, autre_cabinet = 0, owner = 0, colleague = 0, granted = 0, secretary = 0, stranger = 0;
};

// One row of the access table. The rows are filled by position, so a field added or moved here
// shifts the values of the whole table. `name` ends up in the name of the test, so it has to be
// unique and made of letters, digits and underscores.
struct PageCase {
  std::string name;
  std::string login;
  std::string method;   // GET or POST
  std::string action;   // "" (the page), "edit", "archive", "restore", "delete", "delete-data"
  bool archived_first;  // the patient starts archived
  int status;
  std::string location;  // "list", "page", "dashboard" or "" (no redirect)
  std::string message;   // flashed, or shown on the page
};

// Adds the parameter to the existing fixture through WithParamInterface. TestWithParam would not
// do, because it brings a second ::testing::Test base beside the one PatientPages already has.
class PatientPageAccess : public PatientPages, public ::testing::WithParamInterface<PageCase> {};

// Sends one request as one user, then checks up to three things: the status, the place redirected
// to and the message. Each case runs on a fixture of its own, so a deletion in one row of the
// table does not reach the next.
TEST_P(PatientPageAccess, AnswersAsTheRulesSay) {
  const auto& c = GetParam();
  // The flag is turned round because the helper takes "active", not "archived".
  const auto id = patient("MARTIN", !c.archived_first);
  {
    // One assessment and one session exactly: the deletion messages in the table quote these
    // numbers, "(1 bilans, 1 séances)".
    auto s = app->db->session();
    test::make_bilan(s, cabinet, id, owner);
    test::make_seance_reeducation(s, cabinet, id, owner);
    s.commit();
  }
  // An empty action gives the page of the patient without a trailing slash: "/patients/patient/7"
  // against "/patients/patient/7/archive".
  const std::string url = "/patients/patient/" + std::to_string(id) + (c.action.empty() ? "" : "/" + c.action);
  auto& client = as(c.login);
  auto res = c.method == "GET" ? client.get(url) : client.post(url, {});
  EXPECT_EQ(res.status, c.status) << unescape(res.body);
  // Symbolic places let the table speak of the page of a patient whose id is known only at run
  // time. A misspelt place makes at() throw, so the case fails instead of skipping its check.
  const std::map<std::string, std::string> places{{"list", "/patients/patients"},
                                                  {"page", "/patients/patient/" + std::to_string(id)},
                                                  {"dashboard", "/dashboard"}};
  // An empty location means that no redirect is expected; looking it up in the map would throw.
  if (!c.location.empty()) {
    EXPECT_EQ(res.location(), places.at(c.location));
  }
  if (!c.message.empty()) {
    // A page answered with 200 shows its message itself. After a redirect the message is waiting
    // in the session, so it is read from the next page, as the same user. A case that expects no
    // message skips this and is judged by its status and location.
    const std::string shown = res.status == 200 ? unescape(res.body) : flashed(c.login);
    EXPECT_NE(shown.find(c.message), std::string::npos) << "expected: " << c.message << "\n" << shown;
  }
}

// What a colleague of the same practice without a grant gets on every route tested. A user of
// another practice gets other words, such as "Patient introuvable.", which do not confirm that the
// patient exists.
const std::string kRefused = "Accès refusé. Ce patient ne vous appartient pas.";
// A refusal by role, not by ownership: the secretary holds the same grant as `granted`, who may
// archive, and is still sent to the dashboard with this text.
const std::string kNoRight = "Accès refusé. Permissions insuffisantes.";

// Rows are grouped by action. A successful archive or deletion redirects to the list just as a
// refused one does, so in those rows the message is what tells success from failure. The row of a
// stranger asking for delete-data is the one with neither place nor message: a bare 403. The
// lambda at the end names each test after its row, so a failure reads "archive_twice" and not an
// index.
INSTANTIATE_TEST_SUITE_P(
    Routes, PatientPageAccess,
    ::testing::Values(
        PageCase{"view_owner", "owner", "GET", "", false, 200, "", "Patient - Paul MARTIN"},
        PageCase{"view_colleague", "colleague", "GET", "", false, 302, "list", kRefused},
        PageCase{"view_granted", "granted", "GET", "", false, 200, "", "Paul MARTIN"},
        PageCase{"view_secretary", "secretary", "GET", "", false, 200, "", "Paul MARTIN"},
        PageCase{"view_stranger", "stranger", "GET", "", false, 302, "list", "Patient introuvable."},
        PageCase{"view_archived", "owner", "GET", "", true, 200, "", "Ce patient a été archivé."},
        PageCase{"edit_owner", "owner", "GET", "edit", false, 200, "", "Modifier le patient"},
        PageCase{"edit_colleague", "colleague", "GET", "edit", false, 302, "list", kRefused},
        PageCase{"edit_stranger", "stranger", "GET", "edit", false, 302, "list", "Patient introuvable."},
        PageCase{"archive_owner", "owner", "POST", "archive", false, 302, "list", "Patient archivé avec succès."},
        PageCase{"archive_colleague", "colleague", "POST", "archive", false, 302, "list", kRefused},
        PageCase{"archive_granted", "granted", "POST", "archive", false, 302, "list", "Patient archivé avec succès."},
        PageCase{"archive_secretary", "secretary", "POST", "archive", false, 302, "dashboard", kNoRight},
        PageCase{"archive_stranger", "stranger", "POST", "archive", false, 302, "list", "Erreur lors de l'archivage."},
        PageCase{"archive_twice", "owner", "POST", "archive", true, 302, "list", "Erreur lors de l'archivage."},
        PageCase{"restore_owner", "owner", "POST", "restore", true, 302, "page", "Patient restauré avec succès."},
        PageCase{"restore_colleague", "colleague", "POST", "restore", true, 302, "list", kRefused},
        PageCase{"restore_secretary", "secretary", "POST", "restore", true, 302, "page", "Patient restauré avec succès."},
        PageCase{"restore_stranger", "stranger", "POST", "restore", true, 302, "list", "Erreur: Accès refusé."},
        PageCase{"restore_active", "owner", "POST", "restore", false, 302, "list", "Erreur: Ce patient n'est pas archivé"},
        PageCase{"delete_owner", "owner", "POST", "delete", false, 302, "list",
                 "Patient Paul MARTIN supprimé définitivement (1 bilans, 1 séances)."},
        PageCase{"delete_colleague", "colleague", "POST", "delete", false, 302, "list", kRefused},
        PageCase{"delete_granted", "granted", "POST", "delete", false, 302, "list", "supprimé définitivement"},
        PageCase{"delete_secretary", "secretary", "POST", "delete", false, 302, "dashboard", "Accès refusé."},
        PageCase{"delete_stranger", "stranger", "POST", "delete", false, 302, "list", "Erreur suppression: Accès refusé."},
        PageCase{"data_owner", "owner", "POST", "delete-data", false, 302, "page", "Données supprimées (1 bilans, 1 séances)."},
        PageCase{"data_colleague", "colleague", "POST", "delete-data", false, 302, "list", kRefused},
        PageCase{"data_granted", "granted", "POST", "delete-data", false, 302, "page", "Données supprimées"},
        PageCase{"data_secretary", "secretary", "POST", "delete-data", false, 302, "dashboard", "Accès refusé."},
        PageCase{"data_stranger", "stranger", "POST", "delete-data", false, 403, "", ""}),
    [](const auto& info) { return info.param.name; });

// The owner is asked first to prove that "Bilan #" is really how the timeline shows an assessment.
// Without that, its absence from the other page would prove nothing.
TEST_F(PatientPages, TimelineShowsOnlyTheKindsAGrantOpens) {
  const auto id = patient("FAURE");
  {
    auto s = app->db->session();
    test::make_bilan(s, cabinet, id, owner);
    s.commit();
  }
  const std::string url = "/patients/patient/" + std::to_string(id);
  EXPECT_NE(as("owner").get(url).body.find("Bilan #"), std::string::npos);
  // The grant opens the patients, not the assessments.
  auto granted_page = as("granted").get(url);
  // Checked before the absence below, because a redirect with an empty body would lack "Bilan #"
  // as well.
  EXPECT_EQ(granted_page.status, 200);
  EXPECT_EQ(granted_page.body.find("Bilan #"), std::string::npos);
}

// The access table checks what the refused user is told; this checks the rows. The answers are
// ignored on purpose, and one patient goes through seven refused requests in turn, so a single one
// that took effect shows in the counts at the end.
TEST_F(PatientPages, RefusedActionsChangeNothing) {
  const auto id = patient("DURAND");
  {
    auto s = app->db->session();
    test::make_bilan(s, cabinet, id, owner);
    s.commit();
  }
  const std::string base = "/patients/patient/" + std::to_string(id);
  for (const std::string login : {"colleague", "stranger"})
    for (const std::string action : {"/archive", "/delete", "/delete-data"}) as(login).post(base + action, {});
  // The secretary is refused for her role although her grant covers this patient, which is a
  // different path from the two users above.
  as("secretary").post(base + "/archive", {});
  // The condition catches both kinds of damage at once: a deletion removes the row, an archiving
  // clears `is_active`, and either brings the count to 0. The next line does the same for the
  // assessment with `is_visible`.
  EXPECT_EQ(count("patients", "id = :id AND is_active = :a", {{"id", id}, {"a", true}}), 1);
  EXPECT_EQ(count("bilans", "patient_id = :id AND is_visible = :v", {{"id", id}, {"v", true}}), 1);
}

// Makes the database itself refuse the last step of an archiving and checks that the earlier steps
// are undone with it.
TEST_F(PatientPages, ArchiveThatFailsHalfWayLeavesEverythingAsItWas) {
  const auto id = patient("PETIT");
  {
    auto s = app->db->session();
    test::make_bilan(s, cabinet, id, owner);
    test::make_seance_reeducation(s, cabinet, id, owner);
    // The patient row refuses the change, after the assessments and sessions were hidden.
    if (s.is_postgresql()) {
      // PostgreSQL triggers call a function, so the function has to exist before the trigger that
      // names it. The exception it raises spoils the whole transaction.
      s.execute("CREATE FUNCTION refuse_patient_update() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refus'; END; "
                "$$ LANGUAGE plpgsql");
      s.execute("CREATE TRIGGER patient_update_refused BEFORE UPDATE ON patients FOR EACH ROW EXECUTE FUNCTION "
                "refuse_patient_update()");
    } else {
      // In SQLite, RAISE(ABORT) undoes the failing statement only and leaves the transaction open.
      // The assessment and the session already hidden come back only if the application rolls
      // back, so this branch tests the rollback more strictly than the other.
      s.execute("CREATE TRIGGER patient_update_refused BEFORE UPDATE ON patients BEGIN SELECT RAISE(ABORT, 'refus'); END");
    }
    s.commit();
  }
  auto res = as("owner").post("/patients/patient/" + std::to_string(id) + "/archive", {});
  // A successful archiving redirects to the same list, so this line alone does not show the
  // failure; the flashed text below does.
  EXPECT_EQ(res.location(), "/patients/patients");
  EXPECT_NE(flashed("owner").find("Erreur lors de l'archivage."), std::string::npos);
  // The patient is still active, and the two records, hidden before the trigger fired, are visible
  // again. A count of 0 on either record means a half-done archiving was committed.
  EXPECT_EQ(count("patients", "id = :id AND is_active = :a", {{"id", id}, {"a", true}}), 1);
  EXPECT_EQ(count("bilans", "patient_id = :id AND is_visible = :v", {{"id", id}, {"v", true}}), 1);
  EXPECT_EQ(count("seances_reeducation", "patient_id = :id AND is_visible = :v", {{"id", id}, {"v", true}}), 1);
}

// A billing session blocks both ways of removing data, the whole patient and the records alone.
// The rehabilitation session is not what the bill names, so its count shows that the removal is
// all or nothing.
TEST_F(PatientPages, DeletingAPatientWithABillingSessionRemovesNothing) {
  const auto id = patient("LEROY");
  {
    auto s = app->db->session();
    const auto bilan = test::make_bilan(s, cabinet, id, owner);
    test::make_seance_reeducation(s, cabinet, id, owner);
    // The last argument ties the bill to the assessment; the other tests leave it out.
    test::make_billing_session(s, cabinet, id, owner, bilan);
    s.commit();
  }
  const std::string base = "/patients/patient/" + std::to_string(id);
  EXPECT_EQ(as("owner").post(base + "/delete", {}).location(), "/patients/patients");
  // Only the prefix is compared, since what follows it is the reason for the failure. The prefix
  // is enough, because the success message starts with "Patient".
  EXPECT_NE(flashed("owner").find("Erreur suppression: "), std::string::npos);
  EXPECT_EQ(count("patients", "id = :id", {{"id", id}}), 1);
  EXPECT_EQ(count("bilans", "patient_id = :id", {{"id", id}}), 1);
  EXPECT_EQ(count("seances_reeducation", "patient_id = :id", {{"id", id}}), 1);

  // Removing the data is refused as well (a billing session names the assessment): nothing removed.
  EXPECT_EQ(as("owner").post(base + "/delete-data", {}).location(), base);
  // The redirect goes to the page of the patient on success too, so the message is again what
  // proves the refusal.
  EXPECT_NE(flashed("owner").find("Erreur suppression: "), std::string::npos);
  EXPECT_EQ(count("bilans", "patient_id = :id", {{"id", id}}), 1);
  EXPECT_EQ(count("seances_reeducation", "patient_id = :id", {{"id", id}}), 1);
}

// Follows one form through its three outcomes: refused by the form's own checks, accepted, and
// refused by the service after the form let it pass. A refusal answers 200 with the form again, a
// creation answers 302.
TEST_F(PatientPages, CreationFormChecksAndCreates) {
  auto& client = as("owner");
  // Five fields are wrong at once, each in its own way, and the first name is right. All five
  // messages are expected in a single answer, so the checks must not stop at the first error.
  auto refused = client.post("/patients/patient/create", {{"nom", "D"},
                                                          {"prenom", "Jean"},
                                                          {"date_naissance", "1890-01-01"},
                                                          {"sexe", ""},
                                                          {"telephone", "1234567"},
                                                          {"email", "pas-une-adresse"}});
  ASSERT_EQ(refused.status, 200);
  const std::string page = unescape(refused.body);
  // The message on the age keeps its "&gt;", because unescape() puts back apostrophes only.
  for (const char* message : {"Le nom doit contenir entre 2 et 100 caractères", "Le sexe est obligatoire",
                              "La date de naissance semble incorrecte (âge &gt; 120 ans)", "Format de téléphone invalide",
                              "Format d'email invalide"})
    EXPECT_NE(page.find(message), std::string::npos) << message;
  // The good value comes back in its input, so the user does not have to type it again.
  EXPECT_NE(page.find("value=\"Jean\""), std::string::npos);
  // "1 = 1" counts the whole table, which is empty at this point since the test has made no
  // patient itself.
  EXPECT_EQ(count("patients", "1 = 1"), 0);

  // Valid but untidy values: " dupuis " is to be stored as "DUPUIS" and "jean-pierre" as
  // "Jean-Pierre", which the query after the creation looks for. The social-security number has
  // its full 15 digits.
  const std::vector<std::pair<std::string, std::string>> valid{{"nom", " dupuis "},
                                                               {"prenom", "jean-pierre"},
                                                               {"date_naissance", "1984-03-05"},
                                                               {"sexe", "M"},
                                                               {"numero_securite_sociale", "184037512345678"},
                                                               {"ville", "saint-étienne"}};
  // Kept in a variable because the same fields are posted three times: to create, to repeat the
  // number, and with a number one digit short.
  http::MultiDict fields;
  for (const auto& [k, v] : valid) fields.add(k, v);
  auto created = client.post("/patients/patient/create", fields);
  ASSERT_EQ(created.status, 302) << unescape(created.body);
  EXPECT_EQ(count("patients", "nom = 'DUPUIS' AND prenom = 'Jean-Pierre' AND created_by = :u", {{"u", owner}}), 1);
  EXPECT_NE(flashed("owner").find("Patient Jean-Pierre DUPUIS créé avec succès."), std::string::npos);

  // The same social-security number again: the service's message, the typed values kept.
  auto duplicate = client.post("/patients/patient/create", fields);
  ASSERT_EQ(duplicate.status, 200);
  EXPECT_NE(unescape(duplicate.body).find("Un patient avec ce numéro de sécurité sociale existe déjà"), std::string::npos);
  EXPECT_NE(duplicate.body.find("value=\"184037512345678\""), std::string::npos);

  // 14 digits pass the form and fail in the service.
  fields.set("numero_securite_sociale", "18403751234567");
  // The form limits the number to at most 15 characters, so 14 get through it, and the exact
  // length is checked by the service. That is why this message carries the prefix "Erreur service:
  // ".
  auto short_nir = client.post("/patients/patient/create", fields);
  EXPECT_NE(unescape(short_nir.body).find("Erreur service: Données invalides: Le numéro de sécurité sociale doit contenir "
                                          "15 chiffres"),
            std::string::npos);
}

// Ill-formed UTF-8 once reached PostgreSQL as a failed statement, and a NUL silently cut the stored name:
// the form refuses both on their field, on either database, and the page it shows again is clean text.
TEST_F(PatientPages, CreationRefusesPostedBytesThatAreNoText) {
  // `value` is a std::string and not a C string because one of the rows holds a NUL, where a C
  // string would end.
  struct Row {
    const char* name;
    std::string field;
    std::string value;
  };
  // Four ways of being no text: a lone Latin-1 "é"; a NUL, with the length 11 given (4 + 1 + 6)
  // because the constructor would otherwise stop after "Jean"; the three bytes that would encode
  // the surrogate U+D800, which UTF-8 forbids; and the first two bytes of a three-byte sequence.
  const std::vector<Row> rows{{"Latin1ByteInNom", "nom", "Dupr\xE9"},
                              {"NulInPrenom", "prenom", std::string("Jean\0Pierre", 11)},
                              {"EncodedSurrogateInVille", "ville", "Lyon\xED\xA0\x80"},
                              {"CutSequenceInNotes", "notes_internes", "douleur \xE2\x82"}};
  const auto before = count("patients", "1 = 1");
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // Starts from valid fields for every row, so the one value replaced or added below is the only
    // reason for a refusal.
    http::MultiDict fields;
    for (const auto& [k, v] : std::vector<std::pair<std::string, std::string>>{
             {"nom", "Dupuis"}, {"prenom", "Jean"}, {"date_naissance", "1984-03-05"}, {"sexe", "M"}})
      fields.add(k, v);
    fields.set(row.field, row.value);
    auto res = as("owner").post("/patients/patient/create", fields);
    ASSERT_EQ(res.status, 200);
    const auto at = res.body.find("name=\"" + row.field + "\"");
    ASSERT_NE(at, std::string::npos);
    // The message must stand between the input and the next "form-group", that is, in the block of
    // its own field. If the message is absent, find() gives npos, the largest value, and the
    // comparison fails. If no further block follows, npos is on the right and a message found
    // still passes.
    EXPECT_LT(res.body.find(forms::kUnreadableText, at), res.body.find("form-group", at)) << "the error under its field";
    EXPECT_TRUE(text::is_utf8(res.body));
    // A check of its own, because a NUL is a valid UTF-8 character and is_utf8 does not exclude
    // it.
    EXPECT_EQ(res.body.find('\0'), std::string::npos);
  }
  EXPECT_EQ(count("patients", "1 = 1"), before);
}

// Internal notes typed at creation were dropped, and a number typed as the card prints it (blanks between
// its groups) failed the 15-character check.
TEST_F(PatientPages, CreationKeepsInternalNotesAndASpacedSocialSecurityNumber) {
  struct Case {
    const char* name;
    const char* typed;
    const char* stored;  // nullptr: refused with `message`
    const char* message;
  };
  // With the blanks taken out, the first two numbers have 15 digits and are stored in that form.
  // The third keeps 16 characters and fails the length check of the form; the fourth keeps 14,
  // passes the form and fails in the service. The two refusals therefore carry different messages.
  const Case cases[] = {
      {"grouped_as_on_the_card", "1 84 03 75 123 456 78", "184037512345678", nullptr},
      {"tabs_and_trailing_blanks", "2\t90 04 75 123 456 78  ", "290047512345678", nullptr},
      {"sixteen_characters_without_blanks", "1 84 03 75 123 456 789", nullptr,
       "Le numéro de sécurité sociale ne peut pas dépasser 15 caractères"},
      {"fourteen_digits", "1 84 03 75 123 456 7", nullptr,
       "Erreur service: Données invalides: Le numéro de sécurité sociale doit contenir 15 chiffres"},
  };
  auto& client = as("owner");
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Gives NIRA, NIRB, NIRC and NIRD, so that each case finds its own row by name. It is already
    // in capitals, the way names are stored.
    const std::string nom = "NIR" + std::string(1, static_cast<char>('A' + n++));
    auto res = client.post("/patients/patient/create", {{"nom", nom},
                                                        {"prenom", "Paul"},
                                                        {"date_naissance", "1984-03-05"},
                                                        {"sexe", "M"},
                                                        {"numero_securite_sociale", c.typed},
                                                        {"notes_internes", "Rappeler le médecin"}});
    // A refused case ends here: the form again, its message and no row. The lines after the block
    // apply to accepted numbers only.
    if (!c.stored) {
      EXPECT_EQ(res.status, 200);
      EXPECT_NE(unescape(res.body).find(c.message), std::string::npos) << unescape(res.body);
      EXPECT_EQ(count("patients", "nom = :n", {{"n", nom}}), 0);
      continue;
    }
    ASSERT_EQ(res.status, 302) << unescape(res.body);
    auto s = app->db->session();
    auto row = s.query_one("SELECT numero_securite_sociale, notes_internes FROM patients WHERE nom = :n", {{"n", nom}});
    // Stops the test before the row is dereferenced if the name is not found.
    ASSERT_TRUE(row);
    EXPECT_EQ(row->get<std::string>("numero_securite_sociale"), c.stored);
    EXPECT_EQ(row->get<std::string>("notes_internes"), "Rappeler le médecin");
  }
}

// A telephone of 30,000 digits once overflowed the stack of a pattern check run after the length check.
TEST_F(PatientPages, AVeryLongTelephoneIsRefusedByItsLengthCheck) {
  auto res = as("owner").post("/patients/patient/quick-create", {{"nom", "Long"},
                                                                  {"prenom", "Paul"},
                                                                  {"date_naissance", "2015-06-01"},
                                                                  {"sexe", "M"},
                                                                  {"telephone", std::string(30000, '1')}});
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("Le numéro de téléphone ne peut pas dépasser 20 caractères"), std::string::npos);
  // Names are stored in capitals, so "Long" would have to be looked for as "LONG"; the typed
  // spelling would give 0 even after a creation.
  EXPECT_EQ(count("patients", "nom = 'LONG'"), 0);
}

// Done as the secretary, which also shows that her role may create patients. The new id is not
// known beforehand, so it is read back by the stored name and compared with the one in the
// redirect.
TEST_F(PatientPages, QuickCreationGoesToTheEditPage) {
  auto res = as("secretary").post("/patients/patient/quick-create",
                                  {{"nom", "Bernard"}, {"prenom", "lucie"}, {"date_naissance", "2015-06-01"}, {"sexe", "F"}});
  ASSERT_EQ(res.status, 302);
  auto s = app->db->session();
  const auto id = s.scalar("SELECT id FROM patients WHERE nom = 'BERNARD'")->as_int();
  EXPECT_EQ(res.location(), "/patients/patient/" + std::to_string(id) + "/edit");
}

// An emptied field does not mean the same everywhere: an emptied text is cleared, while an emptied
// prescription date leaves the stored date in place.
TEST_F(PatientPages, EditClearsEmptiedTextsAndKeepsAnEmptiedDate) {
  auto& client = as("owner");
  const auto id = patient("MOREAU");
  {
    auto s = app->db->session();
    // Gives the patient a telephone and a date, without which the later checks on clearing and
    // keeping would pass for a patient that had neither.
    s.execute("UPDATE patients SET telephone = '0612345678', date_prescription = :d WHERE id = :id",
              {{"d", sql::parse_timestamp("2024-01-15 00:00:00").value()}, {"id", id}});
    s.commit();
  }
  const std::string url = "/patients/patient/" + std::to_string(id) + "/edit";
  auto form = client.get(url);
  ASSERT_EQ(form.status, 200);
  EXPECT_NE(form.body.find("value=\"0612345678\""), std::string::npos);
  // The stored value is a timestamp, but the input gets its day only: "2024-01-15 00:00:00" is
  // shown as "2024-01-15".
  EXPECT_NE(form.body.find("value=\"2024-01-15\""), std::string::npos);

  // "X" is not among the accepted values, so the form comes back with 200 instead of the redirect
  // that follows a save.
  auto invalid = client.post(url, {{"nom", "Moreau"}, {"prenom", "Paul"}, {"date_naissance", "1980-01-01"}, {"sexe", "X"}});
  EXPECT_EQ(invalid.status, 200);
  EXPECT_NE(unescape(invalid.body).find("Erreur sexe: "), std::string::npos);

  auto saved = client.post(url, {{"nom", "Moreau"},
                                 {"prenom", "Paul"},
                                 {"date_naissance", "1980-01-01"},
                                 {"sexe", "M"},
                                 {"telephone", ""},
                                 {"date_prescription", ""},
                                 {"notes_internes", "Rappeler"}});
  ASSERT_EQ(saved.status, 302) << unescape(saved.body);
  EXPECT_EQ(saved.location(), "/patients/patient/" + std::to_string(id));
  auto s = app->db->session();
  auto row = s.query_one("SELECT telephone, date_prescription, notes_internes FROM patients WHERE id = :id", {{"id", id}});
  // The emptied telephone is stored as NULL, not as an empty string.
  EXPECT_TRUE(row->is_null("telephone"));
  // The date was posted empty in the same request, and the old one remains.
  EXPECT_FALSE(row->is_null("date_prescription"));
  EXPECT_EQ(row->get<std::string>("notes_internes"), "Rappeler");
}

TEST_F(PatientPages, ListSearchesPagesAndShowsArchivedPatients) {
  // NOM00 to NOM22, padded to two digits so that the order of the names is the order of the
  // numbers; without padding "NOM10" would sort before "NOM2". NOM20 is the twenty-first name and
  // falls on the second page.
  for (int i = 0; i < 23; ++i) patient("NOM" + std::string(i < 10 ? "0" : "") + std::to_string(i));
  patient("ARCHIVE", false);
  auto& client = as("owner");
  auto first = client.get("/patients/patients");
  ASSERT_EQ(first.status, 200);
  EXPECT_NE(first.body.find("NOM00"), std::string::npos);
  EXPECT_EQ(first.body.find("NOM20"), std::string::npos);
  // The comparison is case-sensitive, so it looks for the name of the patient in capitals and not
  // for a label written in small letters.
  EXPECT_EQ(first.body.find("ARCHIVE"), std::string::npos);
  auto second = client.get("/patients/patients?page=2");
  EXPECT_NE(second.body.find("NOM20"), std::string::npos);
  auto unreadable = client.get("/patients/patients?page=abc").body;  // page 1
  EXPECT_NE(unreadable.find("NOM00"), std::string::npos);
  EXPECT_EQ(unreadable.find("NOM20"), std::string::npos);
  auto archived = client.get("/patients/patients?status=archived");
  EXPECT_NE(archived.body.find("ARCHIVE"), std::string::npos);
  EXPECT_EQ(archived.body.find("NOM00"), std::string::npos);
  // Small letters find names stored in capitals. "nom2" matches NOM20 to NOM22 and not NOM02,
  // where a 0 stands between.
  auto search = client.get("/patients/patients?q=nom2");
  EXPECT_NE(search.body.find("NOM21"), std::string::npos);
  EXPECT_EQ(search.body.find("NOM00"), std::string::npos);
  // A colleague without a grant sees none of them.
  EXPECT_EQ(as("colleague").get("/patients/patients").body.find("NOM00"), std::string::npos);
}

// Every viewer's list page, filtered or not, is served from its own cached page once read, and a
// patient write through the pages drops them all.
TEST_F(PatientPages, EachViewersListPageIsCachedUntilAPatientChanges) {
  const auto id = patient("MARTIN");
  struct Viewer {
    const char* login;
    std::int64_t user_id;
    bool sees_martin;
  };
  // `colleague` is in the list to show that an empty page is cached too, under a key of its own:
  // sharing one entry across the practice would show MARTIN to someone who may not see the
  // patient.
  const std::vector<Viewer> viewers{{"owner", owner, true}, {"granted", granted, true}, {"colleague", colleague, false}};
  for (const auto& v : viewers) {
    SCOPED_TRACE(v.login);
    const auto page = as(v.login).get("/patients/patients");
    ASSERT_EQ(page.status, 200);
    EXPECT_EQ(page.body.find("MARTIN") != std::string::npos, v.sees_martin);
    // The key names the practice and the user and leaves the rest at its defaults, which is the
    // list as first opened, without filter.
    const auto cached = app->redis->cache_patients_list(services::PatientsListKey(cabinet, v.user_id));
    ASSERT_TRUE(cached);
    // An empty list is still an entry, with a total of 0; the assertion above tells it from no
    // entry at all.
    EXPECT_EQ((*cached)["total"], v.sees_martin ? 1 : 0);
    // The drawn rows beside it, which the next page is written from.
    const auto rows = app->redis->cache_patients_list_rows(services::PatientsListKey(cabinet, v.user_id));
    ASSERT_TRUE(rows);
    EXPECT_EQ(rows->rows.find("MARTIN") != std::string::npos, v.sees_martin);
  }
  // The owner archives, yet the entries of the other two viewers have to go as well. A refused
  // archiving would also answer 302, so the success is shown by MARTIN being gone from the pages
  // read below.
  ASSERT_EQ(as("owner").post("/patients/patient/" + std::to_string(id) + "/archive", {}).status, 302);
  for (const auto& v : viewers) {
    SCOPED_TRACE(v.login);
    // The cache is looked at before the page is read again, because that read fills the entry
    // anew.
    EXPECT_FALSE(app->redis->cache_patients_list(services::PatientsListKey(cabinet, v.user_id)));
    EXPECT_FALSE(app->redis->cache_patients_list_rows(services::PatientsListKey(cabinet, v.user_id)));
    EXPECT_EQ(as(v.login).get("/patients/patients").body.find("MARTIN"), std::string::npos);
  }
}

TEST_F(PatientPages, JsonLookup) {
  patient("LAMBERT");
  auto& client = as("owner");
  // The query decodes to " l ". A single letter between blanks gets an empty list, although
  // LAMBERT begins with it.
  auto none = nlohmann::json::parse(client.get("/patients/api/patients/search?q=%20l%20").body);
  EXPECT_TRUE(none["patients"].empty());
  auto found = nlohmann::json::parse(client.get("/patients/api/patients/search?q=lamb").body);
  ASSERT_EQ(found["patients"].size(), 1u);
  EXPECT_EQ(found["patients"][0]["nom"], "LAMBERT");
  // 61 patients now match "lamb", and the request asks for 500: the answer stops at 50, so the cap
  // holds whatever limit is given.
  for (int i = 0; i < 60; ++i) patient("LAMBERT" + std::to_string(i));
  auto capped = nlohmann::json::parse(client.get("/patients/api/patients/search?q=lamb&limit=500").body);
  EXPECT_EQ(capped["patients"].size(), 50u);
  {
    auto s = app->db->session();
    // Takes the right to read patients away from the role as a whole, which is why it comes last
    // in this test.
    s.execute("DELETE FROM permissions WHERE role_id = (SELECT id FROM roles WHERE name = 'Praticien') AND "
              "resource = 'patients' AND action = 'read'");
    s.commit();
  }
  auto refused = client.get("/patients/api/patients/search?q=lamb");
  // The client signed in before the right was removed, and its next request is already refused.
  // The refusal is a 403 with a JSON error, not the redirect to a page that the patient pages
  // give.
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(nlohmann::json::parse(refused.body)["error"], "Permissions insuffisantes");
}

// The lookup's answers kept in the process (PostgreSQL only: other programs write the SQLite file): each
// viewer gets the rows of their own scope, every write of the patients or of the grants shows in the next
// answer, and a kept answer is served without a database connection.
TEST_F(PatientPages, KeptLookupFollowsEveryWriteAndKeepsEachViewerToTheirOwn) {
  const auto martin = patient("MARTIN");
  {
    auto s = app->db->session();
    test::make_patient(s, cabinet, colleague, "MARCHAND", "Lise");
    test::make_patient(s, autre_cabinet, stranger, "MARIN", "Noé");
    s.commit();
  }
  using Names = std::vector<std::string>;
  // One lookup as `login`, reduced to the names in the order of the answer. The query stays the
  // same throughout, so every later call can meet an answer kept from an earlier one.
  const auto names = [&](const std::string& login) {
    const auto res = as(login).get("/patients/api/patients/search?q=mar");
    EXPECT_EQ(res.status, 200) << login;
    const auto answer = nlohmann::json::parse(res.body);
    Names out;
    for (const auto& row : answer.at("patients")) out.push_back(row.at("nom"));
    return out;
  };
  // Asks twice for each viewer: the first round may compute the answer, the second may get the
  // kept one, and both must give the same names. Viewers left out of `expected` are not asked.
  const auto each = [&](const std::string& when, const std::map<std::string, Names>& expected) {
    for (int round = 0; round < 2; ++round)  // read, then (on PostgreSQL) kept
      for (const auto& [login, rows] : expected) EXPECT_EQ(names(login), rows) << when << ", " << login;
  };
  // All three names contain "mar", so it is the scope of each viewer, not the query, that
  // separates them.
  each("at first", {{"owner", {"MARTIN"}}, {"granted", {"MARTIN"}}, {"colleague", {"MARCHAND"}},
                    {"stranger", {"MARIN"}}});

  if (app->db->session().is_postgresql()) {
    const auto served = as("owner").get("/patients/api/patients/search?q=mar");
    // Takes every idle connection out of the pool. A request that needed the database would then
    // have to open a connection or wait for one, and both are counted in the statistics compared
    // below.
    std::vector<sql::Session> held;
    while (app->db->stats().idle > 0) held.push_back(app->db->session());
    const auto before = app->db->stats();
    const auto kept = as("owner").get("/patients/api/patients/search?q=mar");
    const auto after = app->db->stats();
    EXPECT_EQ(kept.body, served.body);
    EXPECT_EQ(after.opened, before.opened) << "no connection opened";
    EXPECT_EQ(after.waited, before.waited) << "no connection awaited";
    // Gives the connections back before the lookups that follow, which do need the database.
    held.clear();
    // A store emptied since: the lookup that finds no version makes one and keeps its answer under it.
    app->redis->redis_client().del("patients_version");
    // "mart" has not been asked before, so this first request computes its answer; the second one
    // must then run no statement at all, the sign-in check included.
    EXPECT_EQ(as("owner").get("/patients/api/patients/search?q=mart").status, 200);
    EXPECT_EQ(statements_during([&] { as("owner").get("/patients/api/patients/search?q=mart"); }), 0)
        << "answered as kept";
  }

  // `run` makes the change on the session it is given and leaves the commit to the loop.
  // `expected` is what the viewers must see right after it.
  struct Write {
    std::string name;
    std::function<void(sql::Session&)> run;
    std::map<std::string, Names> expected;
  };
  // The order matters, as each write starts from the state the one before left: MARAIS joins
  // MARTIN, MARTIN is archived, comes back as DURAND, which "mar" does not match, and at last the
  // colleague sees MARAIS beside MARCHAND. The writes go through plain sessions and not through
  // the pages, so no page can announce them to the kept answers.
  const std::vector<Write> writes = {
      {"a new patient",
       [&](sql::Session& s) { test::make_patient(s, cabinet, owner, "MARAIS", "Léa"); },
       {{"owner", {"MARAIS", "MARTIN"}}, {"granted", {"MARAIS", "MARTIN"}}, {"colleague", {"MARCHAND"}}}},
      {"an archiving by a plain statement",
       [&](sql::Session& s) { s.execute("UPDATE patients SET is_active = :f WHERE id = :id", {{"f", false}, {"id", martin}}); },
       {{"owner", {"MARAIS"}}, {"granted", {"MARAIS"}}}},
      {"a restoring under another name",
       [&](sql::Session& s) {
         // `search_text` is changed together with the name, since a plain statement sets only the
         // columns it lists.
         s.execute("UPDATE patients SET is_active = :t, nom = 'DURAND', search_text = 'durand paul' WHERE id = :id",
                   {{"t", true}, {"id", martin}});
       },
       {{"owner", {"MARAIS"}}, {"granted", {"MARAIS"}}}},
      {"a grant to the colleague",
       [&](sql::Session& s) {
         models::PractitionerSharingGrant g;
         g.cabinet_id = cabinet;
         g.grantor_id = owner;
         g.grantee_id = colleague;
         g.can_access_patients = true;
         g.view_patients = true;
         s.insert(models::PractitionerSharingGrant::kTable, models::PractitionerSharingGrant::fields().insert_params(g));
       },
       {{"owner", {"MARAIS"}}, {"colleague", {"MARAIS", "MARCHAND"}}, {"stranger", {"MARIN"}}}},
  };
  // Each write is committed and its session closed before the lookups, so they see the new state
  // and the connection is free again.
  for (const auto& w : writes) {
    {
      auto s = app->db->session();
      w.run(s);
      s.commit();
    }
    each(w.name, w.expected);
  }
}

// Gives each of the five sources one record with a fixed date, loads the timeline directly to
// check order and texts, then asks for the page to see that it shows the same assessment.
TEST_F(PatientPages, TimelineMergesTheSourcesNewestFirst) {
  const auto id = patient("ROUX");
  auto s = app->db->session();
  const auto bilan = test::make_bilan(s, cabinet, id, owner);
  const auto seance = test::make_seance_reeducation(s, cabinet, id, owner);
  test::make_billing_session(s, cabinet, id, owner);
  test::make_patient_record(s, "documents", cabinet, id, owner);
  test::make_patient_record(s, "patient_files", cabinet, id, owner);
  // Everything on one day, but the assessment (with a short conclusion) and an older session.
  s.execute("UPDATE bilans SET date_creation = :d, conclusion_generale = 'Conclusion' WHERE id = :id",
            {{"d", sql::parse_timestamp("2025-03-02 10:00:00").value()}, {"id", bilan}});
  // No condition is needed here or for the documents and files: the test has made a single row in
  // each of these tables.
  s.execute("UPDATE seances SET date_seance = :d", {{"d", sql::parse_timestamp("2025-03-02 00:00:00").value()}});
  // With no observations, the subtitle of this session falls back on its score, "Score: 7/10".
  s.execute("UPDATE seances_reeducation SET date_seance = :d, observations = NULL, score = 7 WHERE id = :id",
            {{"d", sql::parse_timestamp("2025-01-10 00:00:00").value()}, {"id", seance}});
  s.execute("UPDATE documents SET date_document = :d", {{"d", sql::parse_timestamp("2025-02-01 00:00:00").value()}});
  s.execute("UPDATE patient_files SET created_at = :d", {{"d", sql::parse_timestamp("2025-04-01 08:00:00").value()}});
  // The load below runs on this same session, but the page requested at the end uses another one
  // and sees committed rows only.
  s.commit();

  const services::data_sharing::Viewer viewer{owner, cabinet, "Praticien"};
  auto data = patients::patient_timeline::load(s, app->redis.get(), viewer, id, cabinet);
  const auto& events = data.timeline_events;
  // Stops here if a source is absent, because the lines below reach the events by index.
  ASSERT_EQ(events.size(), 5u) << events.dump(2);
  std::vector<std::string> types;
  for (const auto& e : events) types.push_back(e["type"]);
  // Same day: the assessment before the billing session (sources keep their order).
  EXPECT_EQ(types, (std::vector<std::string>{"upload", "bilan", "comptabilite", "document", "reeducation"}));
  // The dots are added even to a conclusion short enough to be shown whole.
  EXPECT_EQ(events[1]["subtitle"], "Conclusion...");
  EXPECT_EQ(events[1]["link"], "/bilans/bilan/" + std::to_string(bilan));
  EXPECT_EQ(events[1]["status"], "Brouillon");
  EXPECT_EQ(events[4]["subtitle"], "Score: 7/10");
  // The amount in the timeline has a decimal comma, unlike format_cents, which writes a point.
  EXPECT_EQ(events[2]["subtitle"], "25,00 € - En attente");

  // The page itself answers with the same events.
  auto page = as("owner").get("/patients/patient/" + std::to_string(id));
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("/bilans/bilan/" + std::to_string(bilan)), std::string::npos);
}

// Guards against a statement per row: the number of statements for a page, a list and a search
// must be the same with one record of each kind as with thirteen.
TEST_F(PatientPages, PagesRunAsManyStatementsForManyRowsAsForOne) {
  const auto id = patient("BLANC");
  // Adds a row to each source of the timeline and one more patient, so the page of the patient,
  // the list and the search all have more to show after each call.
  auto add_one_of_each = [&] {
    auto s = app->db->session();
    test::make_bilan(s, cabinet, id, owner);
    test::make_seance_reeducation(s, cabinet, id, owner);
    test::make_billing_session(s, cabinet, id, owner);
    test::make_patient_record(s, "documents", cabinet, id, owner);
    test::make_patient_record(s, "patient_files", cabinet, id, owner);
    s.commit();
    patient("AUTRE");
  };
  auto& client = as("owner");
  const std::string page = "/patients/patient/" + std::to_string(id);
  add_one_of_each();
  client.get(page);  // warm caches (sharing grants) on both sides of the comparison
  client.get("/patients/patients");
  // The client was signed in beforehand, so the count holds the request alone.
  const int page_one = statements_during([&] { EXPECT_EQ(client.get(page).status, 200); });
  const int list_one = statements_during([&] { EXPECT_EQ(client.get("/patients/patients").status, 200); });
  // "aut" matches the patients named AUTRE: one of them now, thirteen at the second measurement.
  const int search_one = statements_during([&] { client.get("/patients/patients?q=aut"); });
  for (int i = 0; i < 12; ++i) add_one_of_each();
  // Equality, not an upper limit: one extra query per record would add twelve or more here.
  EXPECT_EQ(statements_during([&] { EXPECT_EQ(client.get(page).status, 200); }), page_one);
  EXPECT_EQ(statements_during([&] { EXPECT_EQ(client.get("/patients/patients").status, 200); }), list_one);
  EXPECT_EQ(statements_during([&] { client.get("/patients/patients?q=aut"); }), search_one);
}

// 65 minutes are one hour and 5 left over, padded to "1h05"; 60 leave nothing, and the minutes are
// dropped. An unset duration has a text of its own and is not taken for 0. Cents are padded in the
// same way, so 5 gives "0.05" and not "0.5".
TEST(PatientTimelineFormats, DurationsAndAmounts) {
  using namespace patients::patient_timeline;
  EXPECT_EQ(format_duration(std::nullopt), "Non définie");
  EXPECT_EQ(format_duration(45), "45 min");
  EXPECT_EQ(format_duration(60), "1h");
  EXPECT_EQ(format_duration(65), "1h05");
  EXPECT_EQ(format_cents(4500), "45.00");
  EXPECT_EQ(format_cents(5), "0.05");
}

}  // namespace
}  // namespace qn
