// The appointment edit, cancellation and deletion pages through the real application, the mails read
// from the test mail relay: who may remove an appointment, the JSON and flash answers, the mail sent
// only once the appointment is gone, the mail history kept without its link, and the edit page's rules
// (no longer editable, its own interval left out, a refused slot changing nothing).
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/models/email.hpp"
#include "app/models/planning.hpp"
#include "app/models/sharing.hpp"
#include "app/utils/dates.hpp"
#include "config/config.hpp"
#include "framework/http/test_client.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/html_elements.hpp"
#include "tests/support/ics_reader.hpp"
#include "tests/support/mail_relay.hpp"
#include "tests/support/patient_records.hpp"

namespace qn {
namespace {
namespace changes {

using namespace std::chrono;
using models::RendezVous;
using sql::Timestamp;
using test::MailRelay;

// Drives the planning pages through the application's test client and checks three things after
// each step: the answer, the rows in the database and the mails held by the relay. SetUp starts
// the application, connects the relay to the practice and creates one patient and one sharing
// grant. Tests then insert rows in sessions of their own and commit them before the request, which
// reads the database separately. Flash messages follow a redirect, so they are looked for in the
// next page fetched by the same client. Dates lie in 2031 so that appointments count as still to
// come, apart from the test that needs a past one.
Timestamp at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi};
}

// Turns the three spellings of an escaped apostrophe back into the character, so that French texts
// can be searched as they are written. Other entities stay as they are. Each search resumes where
// the last replacement was made, and a plain apostrophe cannot match again, so the loop ends.
std::string page_text(std::string s) {
  for (const std::string entity : {"&#39;", "&#x27;", "&apos;"})
    for (auto pos = s.find(entity); pos != std::string::npos; pos = s.find(entity, pos)) s.replace(pos, entity.size(), "'");
  return s;
}

// Base of the tests in this file. Helpers that write open a session, commit and close it, so a
// following request sees their rows; those that read open a fresh one, so they see what the
// request committed.
class PlanningChanges : public test::AppTest {
 protected:
  void SetUp() override {
    // Looked up before the application starts, because its CA file goes into the configuration.
    // Without a relay the test is skipped in SetUp, and its body does not run.
    auto found = MailRelay::from_env();
    if (!found) GTEST_SKIP() << "test mail relay not started (run through scripts/test)";
    relay = *found;
    // Both values are captured by copy when the application is started. `with_csrf` therefore has
    // to be set before SetUp; changing it in a test body has no effect.
    start({.configure = [ca = relay.ca_file, csrf = with_csrf](config::Config& c) {
      c.mail_extra_ca_file = ca;
      if (csrf) c.csrf_enabled = true;
    }});
    colleague = add_user(principal.id, "colleague", "Praticien");
    auto s = app->db->session();
    // Needs the cipher of the running application and the id of its practice, so it has to come
    // after `start`.
    relay.serve_practice(s, *app->settings_cipher, principal.id);
    patient = test::make_patient(s, principal.id, principal.praticien, "Martin", "Paul");
    // The secretary works on the practitioner's planning; the colleague was granted nothing.
    models::PractitionerSharingGrant g;
    g.cabinet_id = principal.id;
    g.grantor_id = principal.praticien;
    g.grantee_id = principal.secretaire;
    // The grant lets the secretary open and edit the practitioner's appointments, as the edit
    // tests do. It does not let her remove them: the removal cases expect 403 for her.
    g.can_access_planning = true;
    g.view_planning = true;
    s.insert(models::PractitionerSharingGrant::kTable, models::PractitionerSharingGrant::fields().insert_params(g));
    s.commit();
  }

  // Writes the row directly, past the pages and their slot rules, so it can store finished,
  // cancelled or past appointments. `who` left at 0 stands for the main practitioner. No mail is
  // sent by this path, so whatever reaches the relay comes from the request under test.
  std::int64_t rdv(Timestamp start, int length = 30, const std::string& statut = "confirmé", std::int64_t who = 0) {
    auto s = app->db->session();
    RendezVous r;
    r.cabinet_id = principal.id;
    r.patient_id = patient;
    r.orthoptiste_id = who ? who : principal.praticien;
    r.date_debut = start;
    r.date_fin = start + minutes{length};
    r.motif = "Séance";
    r.statut = statut;
    r.created_by = r.orthoptiste_id;
    const auto id = RendezVous::create(s, r).id;
    s.commit();
    return id;
  }

  // The patient is created without an address, and the pages then send no mail. A test that
  // expects one must call this first.
  void set_patient_email(const std::string& email) {
    auto s = app->db->session();
    s.execute("UPDATE patients SET email = :e WHERE id = :id", {{"e", email}, {"id", patient}});
    s.commit();
  }

  // Loads the practice's mail settings, changes one switch and saves them, so that the other
  // settings keep their values.
  void switch_off_cancellation_mail() {
    auto s = app->db->session();
    auto p = models::ParametresEmail::get_parametres(s, principal.id);
    p.annulation_rdv_actif = false;
    p.save(s);
    s.commit();
  }

  bool exists(std::int64_t id) { return count("rendezvous", "id = :id", {{"id", id}}) == 1; }

  // A complete edit form, since the page expects each of its fields. The reason differs from the
  // "Séance" that `rdv` stores, which makes it visible whether an edit was written or refused.
  http::MultiDict edit_fields(const std::string& start, const std::string& end) {
    return {{"patient_id", std::to_string(patient)}, {"orthoptiste_id", std::to_string(principal.praticien)},
            {"date_debut", start},                   {"date_fin", end},
            {"motif", "Contrôle"},                   {"statut", "confirmé"}};
  }

  // The calendar text of the last mail the relay kept for `address`, read back by libical.
  test::IcsRead last_ics(const std::string& address) {
    // No mail, no attachment of that name or an unreadable one all give an empty result. The tests
    // then fail on the comparison of the identifier or method instead of crashing here.
    const auto got = relay.received(address);
    if (got.is_null()) return {};
    for (const auto& a : got["attachments"])
      if (a.value("filename", "") == "rendez-vous.ics") {
        const auto read = test::read_ics(MailRelay::attachment_content(a));
        if (read) return *read;
      }
    return {};
  }

  // Dereferences the row unchecked, so it can be used until the cancellation and not after it: the
  // appointment is deleted then, and its last number can be read from the mail alone.
  int stored_sequence(std::int64_t id) {
    auto s = app->db->session();
    return RendezVous::find(s, id)->ics_sequence;
  }

  bool with_csrf = false;  // the CSRF protection on, as in production
  MailRelay relay;
  std::int64_t colleague = 0, patient = 0;
};

// ---- cancellation and deletion ----

// How the page is posted: a form with its token field, or a page script's request carrying the token in
// its header, known as such by one of its headers; or a script's request without any token.
enum class Post { form, requested_with, accept_json, json_body, no_token };

// One request to a removal page with its expected outcome. `text` decides which branch of the test
// runs: empty means that the appointment must still exist, anything else that it must be gone and
// the text shown.
struct RemovalCase {
  const char* name;
  const char* login;
  const char* page;  // "annuler" or "supprimer"
  Post post;
  bool address;
  bool mail_off;
  bool colleagues;  // the appointment is the unshared colleague's
  int status;
  const char* text;  // the JSON message or the flashed one; empty: refused
  bool mailed;
};

// GoogleTest finds this function by its name and prints the case with it; otherwise a failure
// would show the struct as raw bytes.
void PrintTo(const RemovalCase& c, std::ostream* os) { *os << c.name; }

class PlanningRemoval : public PlanningChanges, public ::testing::WithParamInterface<RemovalCase> {
 protected:
  // GoogleTest constructs the fixture before it calls SetUp, so setting the flag in the
  // constructor is early enough for the application's configuration.
  PlanningRemoval() { with_csrf = true; }
};

TEST_P(PlanningRemoval, AnswersAndMails) {
  const auto& c = GetParam();
  // Made for each case, even when the patient is not given it. The relay can then be asked about
  // this address in all cases, and mails of other tests cannot be mistaken for this one's.
  const auto address = MailRelay::unique_address();
  if (c.address) set_patient_email(address);
  if (c.mail_off) switch_off_cancellation_mail();
  const auto id = rdv(at(2031, 3, 10, 10), 30, "confirmé", c.colleagues ? colleague : 0);
  auto& client = as(c.login);
  // The token is taken from the form for a new appointment, which the secretary can open too, and
  // with the same client that posts below, as a token belongs to a session.
  const auto token = test::form_token(client, "/planning/rdv/nouveau");
  ASSERT_FALSE(token.empty());
  const std::string path = "/planning/rdv/" + std::to_string(id) + "/" + c.page;
  // Also true for the request without a token, but that one is refused and does not reach the
  // branch that reads a JSON answer.
  const bool ajax = c.post != Post::form;
  http::TestResponse res;
  switch (c.post) {
    case Post::form:
      res = client.post(path, {{"justification_annulation", "Cabinet fermé"}, {"csrf_token", token}});
      break;
    case Post::requested_with:
      res = client.post(path, {}, {{"X-Requested-With", "XMLHttpRequest"}, {"X-CSRFToken", token}});
      break;
    case Post::accept_json:
      res = client.post(path, {}, {{"Accept", "application/json, text/javascript"}, {"X-CSRFToken", token}});
      break;
    case Post::json_body:
      res = client.post_json(path, nlohmann::json::object(), {{"X-CSRFToken", token}});
      break;
    case Post::no_token:
      res = client.post(path, {}, {{"X-Requested-With", "XMLHttpRequest"}});
      break;
  }
  // Stops the test on a wrong status, since the lines below would otherwise read JSON or a
  // redirect from an unrelated answer.
  ASSERT_EQ(res.status, c.status) << res.body.substr(0, 400);
  if (std::string(c.text).empty()) {
    EXPECT_TRUE(exists(id)) << "a refused removal leaves the appointment";
  } else {
    // The row must be gone, for "annuler" as well as for "supprimer": cancelling from this page
    // deletes the appointment and does not merely mark it. What tells the two apart here is the
    // mail.
    EXPECT_FALSE(exists(id));
    if (ajax) {
      EXPECT_EQ(res.json()["success"], true);
      EXPECT_EQ(res.json()["message"], c.text);
    } else {
      EXPECT_EQ(res.location(), "/planning/");
      // The "<" after the text makes the message end there. "Rendez-vous annulé avec succès." is
      // also the beginning of the longer message that announces a mail, and would match it
      // otherwise.
      EXPECT_NE(page_text(client.get("/planning/").body).find(std::string(c.text) + "<"), std::string::npos);
    }
  }
  const auto got = relay.received(address);
  EXPECT_EQ(!got.is_null(), c.mailed) << got.dump().substr(0, 300);
  // The plain form is the one kind of post that carries a justification, so its mail alone is
  // searched for it. The text stops before the accented letter, so the match does not depend on
  // how that letter is written in the mail.
  if (c.mailed && !ajax) {
    EXPECT_NE(got.dump().find("Cabinet ferm"), std::string::npos) << "the justification is in the mail";
  }
}

// A mail needs three things at once: the cancel page, an address and the switch left on; taking
// away any one of them leaves the removal working without a mail. A missing token gives 400 and a
// missing right 403, and both leave the appointment. In the last case the practitioner is allowed
// to cancel, but not on the planning of a colleague who granted no access.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlanningRemoval,
    ::testing::Values(
        RemovalCase{"CancelAjaxMailed", test::login::praticien, "annuler", Post::requested_with, true, false, false, 200,
                    "Rendez-vous annulé avec succès. Email d'annulation envoyé au patient.", true},
        RemovalCase{"CancelPlainMailed", test::login::praticien, "annuler", Post::form, true, false, false, 302,
                    "Rendez-vous annulé avec succès. Email d'annulation envoyé au patient.", true},
        RemovalCase{"CancelWithoutAddress", test::login::praticien, "annuler", Post::requested_with, false, false, false,
                    200, "Rendez-vous annulé avec succès.", false},
        RemovalCase{"CancelMailSwitchedOff", test::login::praticien, "annuler", Post::form, true, true, false, 302,
                    "Rendez-vous annulé avec succès.", false},
        RemovalCase{"CancelAcceptingJson", test::login::praticien, "annuler", Post::accept_json, true, false, false, 200,
                    "Rendez-vous annulé avec succès. Email d'annulation envoyé au patient.", true},
        RemovalCase{"CancelJsonBody", test::login::praticien, "annuler", Post::json_body, false, false, false, 200,
                    "Rendez-vous annulé avec succès.", false},
        RemovalCase{"CancelWithoutToken", test::login::praticien, "annuler", Post::no_token, true, false, false, 400, "",
                    false},
        RemovalCase{"DeleteAjax", test::login::praticien, "supprimer", Post::requested_with, true, false, false, 200,
                    "Rendez-vous supprimé avec succès.", false},
        RemovalCase{"DeletePlain", test::login::praticien, "supprimer", Post::form, true, false, false, 302,
                    "Rendez-vous supprimé avec succès.", false},
        RemovalCase{"DeleteWithoutToken", test::login::praticien, "supprimer", Post::no_token, true, false, false, 400, "",
                    false},
        RemovalCase{"SecretaryCannotCancel", test::login::secretaire, "annuler", Post::requested_with, true, false, false,
                    403, "", false},
        RemovalCase{"SecretaryCannotDelete", test::login::secretaire, "supprimer", Post::form, true, false, false, 403, "",
                    false},
        RemovalCase{"UnsharedColleagueAppointment", test::login::praticien, "annuler", Post::requested_with, true, false,
                    true, 403, "", false}),
    [](const auto& info) { return std::string(info.param.name); });

// Rows that point to an appointment must survive its removal with an empty link. Two kinds are set
// up: a later occurrence that names it as parent and a mail log row for its confirmation.
TEST_F(PlanningChanges, RemovalKeepsTheMailHistoryWithoutItsLink) {
  const auto address = MailRelay::unique_address();
  set_patient_email(address);
  const auto first = rdv(at(2031, 3, 10, 10));
  const auto occurrence = rdv(at(2031, 3, 17, 10));
  {
    auto s = app->db->session();
    // Links the two appointments by hand, without the series fields, as the parent link is all
    // that the removal has to undo.
    s.execute("UPDATE rendezvous SET parent_rdv_id = :p WHERE id = :id", {{"p", first}, {"id", occurrence}});
    models::EmailLog row;
    row.cabinet_id = principal.id;
    row.destinataire_email = address;
    row.sujet = "Confirmation RDV";
    row.corps_message = "Confirmé";
    row.type_email = "confirmation_rdv";
    row.rdv_id = first;
    row.patient_id = patient;
    row.created_by = principal.praticien;
    models::EmailLog::create(s, row);
    s.commit();
  }
  // No token is sent: the protection stays off in this fixture unless a derived class turns it on.
  const auto res = as(test::login::praticien)
                       .post("/planning/rdv/" + std::to_string(first) + "/annuler", {},
                             {{"X-Requested-With", "XMLHttpRequest"}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_FALSE(exists(first));
  EXPECT_TRUE(exists(occurrence));
  // The occurrence itself must remain, with its parent emptied. Removing the first appointment of
  // a series does not take the others with it.
  EXPECT_EQ(count("rendezvous", "id = :id AND parent_rdv_id IS NULL", {{"id", occurrence}}), 1);
  // The confirmation stays, and the cancellation mail is logged too, neither naming the removed appointment.
  EXPECT_EQ(count("email_logs", "destinataire_email = :a AND rdv_id IS NULL", {{"a", address}}), 2);
  EXPECT_EQ(count("email_logs", "destinataire_email = :a AND type_email = :t", {{"a", address}, {"t", "annulation_rdv"}}), 1);
}

// A removal the database refuses tells nobody anything: the appointment stays, no mail goes out, and the
// page answers its error without the database's text.
TEST_F(PlanningChanges, FailedRemovalMailsNothing) {
  const auto address = MailRelay::unique_address();
  set_patient_email(address);
  const auto id = rdv(at(2031, 3, 10, 10));
  {
    auto s = app->db->session();
    // The refusal comes from a trigger on the table, so the application meets a real database
    // error at the moment of the delete. PostgreSQL needs a function for the trigger to call,
    // while SQLite raises the error in the trigger's own body. Both use the same text, which is
    // searched for below.
    if (s.is_postgresql()) {
      s.execute("CREATE FUNCTION refuse_rdv_delete() RETURNS trigger AS $$ BEGIN RAISE EXCEPTION 'refus base'; END; "
                "$$ LANGUAGE plpgsql");
      s.execute("CREATE TRIGGER rdv_delete_refused BEFORE DELETE ON rendezvous FOR EACH ROW EXECUTE FUNCTION "
                "refuse_rdv_delete()");
    } else {
      s.execute("CREATE TRIGGER rdv_delete_refused BEFORE DELETE ON rendezvous BEGIN SELECT RAISE(ABORT, 'refus base'); END");
    }
    s.commit();
  }
  const struct {
    const char* page;
    const char* error;
  } cases[] = {{"annuler", "Erreur lors de l'annulation : "}, {"supprimer", "Erreur lors de la suppression : "}};
  auto& client = as(test::login::praticien);
  // Both pages can be tried on the same appointment because the delete fails each time. Each is
  // posted twice, once as a script's request and once as a plain form, since the two report the
  // error differently.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    const std::string path = "/planning/rdv/" + std::to_string(id) + "/" + c.page;
    const auto res = client.post(path, {{"justification_annulation", "Cabinet fermé"}}, {{"X-Requested-With", "XMLHttpRequest"}});
    ASSERT_EQ(res.status, 500) << res.body;
    EXPECT_EQ(res.json()["success"], false);
    const std::string error = res.json()["error"];
    EXPECT_TRUE(error.starts_with(c.error)) << error;
    // The answer may say that the removal failed, but the text raised by the trigger must not be
    // in it.
    EXPECT_EQ(error.find("refus base"), std::string::npos) << "the database's text stays in the log";
    const auto plain = client.post(path, {{"justification_annulation", "Cabinet fermé"}});
    ASSERT_EQ(plain.status, 302);
    EXPECT_NE(page_text(client.get("/planning/").body).find(c.error), std::string::npos);
  }
  EXPECT_TRUE(exists(id));
  // The mail must wait for the delete to succeed. Sent before it, it would announce the
  // cancellation of an appointment that still stands.
  EXPECT_TRUE(relay.received(address).is_null()) << "no cancellation announced";
  EXPECT_EQ(count("email_logs", "destinataire_email = :a", {{"a", address}}), 0);
}

// The patient's calendar keeps one event: every text carries its identifier, and its revision number grows
// with each change of time or state, and only then, the cancellation passing them all.
TEST_F(PlanningChanges, OneCalendarEventRevisedUntilItsCancellation) {
  const auto address = MailRelay::unique_address();
  set_patient_email(address);
  auto& client = as(test::login::praticien);
  // Created through the page and not with `rdv`, because the confirmation mail with the first
  // calendar text is part of what is compared.
  auto res = client.post("/planning/rdv/nouveau", {{"patient_id", std::to_string(patient)},
                                                   {"orthoptiste_id", std::to_string(principal.praticien)},
                                                   {"date_debut", "2031-03-10T10:00"},
                                                   {"date_fin", "2031-03-10T10:30"},
                                                   {"motif", "Bilan"}});
  ASSERT_EQ(res.status, 302) << page_text(res.body).substr(0, 1500);
  // The test has created a single appointment at this point, so the query needs no condition to
  // find its id.
  const auto id = app->db->session().scalar("SELECT id FROM rendezvous")->as_int();
  const auto confirmation = last_ics(address);
  EXPECT_TRUE(confirmation.errors.empty());
  EXPECT_EQ(confirmation.method, "REQUEST");
  // The identifier is built from the appointment's id. A calendar replaces an event when the
  // identifier is the same and the sequence is higher, so the mails below must repeat this one.
  EXPECT_EQ(confirmation.uid, "rdv-" + std::to_string(id) + "@quillarion.fr");
  EXPECT_EQ(confirmation.sequence, 0);
  EXPECT_EQ(confirmation.dtstart, "20310310T100000");

  const auto edit = "/planning/rdv/" + std::to_string(id) + "/modifier";
  // Starts from the form moved to 14:00 and changes at most one field; a null name leaves it as it
  // is. As the time is the same in all three edits, the second and third do not count as a move.
  const auto edited = [&](const char* name, std::string value) {
    auto f = edit_fields("2031-03-10T14:00", "2031-03-10T14:30");
    if (name) f.set(name, std::move(value));
    return f;
  };
  // The edits run in this order on one appointment, and the numbers build on each other: the new
  // time takes it from 0 to 1, the reason alone leaves it at 1, and the new status takes it to 2.
  const struct {
    const char* name;
    http::MultiDict fields;
    int sequence;
  } edits[] = {
      {"new time", edited(nullptr, ""), 1},
      {"reason only", edited("motif", "Bilan complet"), 1},
      {"new status", edited("statut", "en_attente"), 2},
  };
  for (const auto& e : edits) {
    SCOPED_TRACE(e.name);
    res = client.post(edit, e.fields);
    ASSERT_EQ(res.status, 302) << page_text(res.body).substr(0, 1500);
    const auto change = last_ics(address);
    EXPECT_EQ(change.uid, confirmation.uid);
    EXPECT_EQ(change.sequence, e.sequence);
    EXPECT_EQ(change.dtstart, "20310310T140000");
    EXPECT_EQ(stored_sequence(id), e.sequence);
  }

  // Moving through the calendar's own request must count like an edit of the form and bring the
  // number to 3. The mail is asked for explicitly in the body.
  res = client.post_json("/planning/api/rdv/" + std::to_string(id) + "/move",
                         nlohmann::json{{"start", "2031-03-11T09:00:00"}, {"end", "2031-03-11T09:30:00"}, {"send_email", true}});
  ASSERT_EQ(res.status, 200) << res.body;
  const auto moved = last_ics(address);
  EXPECT_EQ(moved.uid, confirmation.uid);
  EXPECT_EQ(moved.sequence, 3);
  EXPECT_EQ(moved.dtstart, "20310311T090000");

  res = client.post_json("/planning/api/rdv/" + std::to_string(id) + "/statut", nlohmann::json{{"statut", "confirmé"}});
  ASSERT_EQ(res.status, 200) << res.body;
  // The status goes back from waiting to confirmed, which is a change again. The number is read
  // from the database here, as the test does not rely on a mail for this request.
  EXPECT_EQ(stored_sequence(id), 4);

  res = client.post("/planning/rdv/" + std::to_string(id) + "/annuler", {}, {{"X-Requested-With", "XMLHttpRequest"}});
  ASSERT_EQ(res.status, 200) << res.body;
  const auto cancellation = last_ics(address);
  EXPECT_TRUE(cancellation.errors.empty());
  EXPECT_EQ(cancellation.method, "CANCEL");
  EXPECT_EQ(cancellation.status, "CANCELLED");
  EXPECT_EQ(cancellation.uid, confirmation.uid);
  // One more than the stored 4. Calendars may ignore a cancellation whose number is not above the
  // one they hold, so it has to pass the earlier changes, even the one not checked by mail.
  EXPECT_EQ(cancellation.sequence, 5);
}

TEST_F(PlanningChanges, CancellationPageShowsItsFormAndRefusesALongJustification) {
  const auto id = rdv(at(2031, 3, 10, 10));
  auto& client = as(test::login::praticien);
  const auto path = "/planning/rdv/" + std::to_string(id) + "/annuler";
  const auto get = client.get(path);
  ASSERT_EQ(get.status, 200);
  EXPECT_NE(page_text(get.body).find("Motif de l'annulation (optionnel)..."), std::string::npos);
  // One character over the limit of 500. The form comes back with status 200 and its message
  // instead of a redirect, and the appointment must not have been touched.
  const auto res = client.post(path, {{"justification_annulation", std::string(501, 'x')}});
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(page_text(res.body).find("La justification ne peut pas dépasser 500 caractères"), std::string::npos);
  EXPECT_TRUE(exists(id));
}

// ---- edit page ----

TEST_F(PlanningChanges, EditPageClosedOnceFinishedOrStartedLongAgo) {
  // Appointments are stored in local time, so the present moment is converted before three hours
  // are taken off. With the clock's UTC value the distance would be wrong by the zone's offset.
  const auto now = utils::local_reading(system_clock::now());
  const auto started = rdv(floor<minutes>(now) - hours{3});
  // Lies far in the future, so it is its state and not its date that closes the edit page for it.
  // The other appointment is confirmed and closed by its date alone.
  const auto finished = rdv(at(2031, 3, 10, 10), 30, "terminé");
  auto& client = as(test::login::praticien);
  for (const std::int64_t id : {started, finished}) {
    const auto path = "/planning/rdv/" + std::to_string(id) + "/modifier";
    // Opening the page and posting to it are both tried, as a form opened earlier could still be
    // sent once the appointment is closed.
    for (const bool post : {false, true}) {
      const auto res = post ? client.post(path, edit_fields("2031-03-12T10:00", "2031-03-12T10:30")) : client.get(path);
      ASSERT_EQ(res.status, 302) << id;
      EXPECT_NE(page_text(client.get("/planning/").body).find("Ce rendez-vous ne peut plus être modifié."), std::string::npos);
    }
    auto s = app->db->session();
    // The posted form carried the reason "Contrôle", so finding "Séance" proves that the post
    // wrote nothing.
    EXPECT_EQ(RendezVous::find(s, id)->motif, "Séance") << "nothing changed";
  }
  // Both can still be removed.
  EXPECT_EQ(client.post("/planning/rdv/" + std::to_string(finished) + "/supprimer", {}, {{"Accept", "application/json"}}).status, 200);
}

// The neighbour runs from 11:00 to 11:30. The first edit, 10:00 to 10:45, overlaps the
// appointment's own old half hour and must pass; the second, 10:30 to 11:15, overlaps the
// neighbour by fifteen minutes and must be refused.
TEST_F(PlanningChanges, EditLeavesItsOwnIntervalOutAndARefusedSlotChangesNothing) {
  const auto id = rdv(at(2031, 3, 10, 10));
  rdv(at(2031, 3, 10, 11));
  auto& client = as(test::login::secretaire);
  const auto path = "/planning/rdv/" + std::to_string(id) + "/modifier";
  auto res = client.post(path, edit_fields("2031-03-10T10:00", "2031-03-10T10:45"));
  ASSERT_EQ(res.status, 302) << page_text(res.body).substr(0, 2000);
  {
    auto s = app->db->session();
    const auto r = *RendezVous::find(s, id);
    EXPECT_EQ(r.date_fin, at(2031, 3, 10, 10, 45));
    EXPECT_EQ(r.motif, "Contrôle");
  }
  EXPECT_NE(page_text(client.get("/planning/").body)
                .find("Rendez-vous modifié avec succès. (Pas d'email patient pour notification)"),
            std::string::npos);

  res = client.post(path, edit_fields("2031-03-10T10:30", "2031-03-10T11:15"));
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(page_text(res.body).find("Créneau non disponible : "), std::string::npos);
  // "Contrôle" was saved by the first edit as well, so this line shows that the form is filled
  // again, while the start checked below shows that the refused time was not stored.
  EXPECT_NE(res.body.find("value=\"Contrôle\""), std::string::npos) << "the typed values come back";
  auto s = app->db->session();
  EXPECT_EQ(RendezVous::find(s, id)->date_debut, at(2031, 3, 10, 10)) << "the refused slot changed nothing";
}

// The edit page lists the practice's active patients by last then first name, the appointment's own
// selected, without an empty choice; once its patient is archived the form refuses until another is chosen.
TEST_F(PlanningChanges, EditPageListsTheActivePatientsByName) {
  std::int64_t zola = 0, abel_marc = 0, abel_jean = 0, archived = 0;
  {
    // The two patients named Abel are created with Marc before Jean, so neither the order of
    // creation nor the last name alone gives the expected list. The archived patient and the one
    // of the neighbouring practice must not appear in it.
    auto s = app->db->session();
    zola = test::make_patient(s, principal.id, principal.praticien, "Zola", "Anne");
    abel_marc = test::make_patient(s, principal.id, principal.praticien, "Abel", "Marc");
    abel_jean = test::make_patient(s, principal.id, principal.praticien, "Abel", "Jean");
    archived = test::make_patient(s, principal.id, principal.praticien, "Archive", "Paul", {}, false);
    test::make_patient(s, voisin.id, voisin.praticien, "Autre", "Cabinet");
    s.commit();
  }
  const auto id = rdv(at(2031, 3, 10, 10));
  auto& client = as(test::login::secretaire);
  const auto path = "/planning/rdv/" + std::to_string(id) + "/modifier";
  // Collects the choices of the patient list as "id Name", with a star after the id when selected.
  // Elements come in document order, so each select decides whether the options after it belong to
  // the list; those of the practitioner or status lists are passed over.
  const auto options = [&](const std::string& html) {
    std::vector<std::string> out;
    bool in_patients = false;
    for (const auto& e : test::html_elements(html)) {
      if (e.tag == "select") in_patients = e.attributes.count("name") && e.attributes.at("name") == "patient_id";
      else if (e.tag == "option" && in_patients)
        out.push_back(e.attributes.at("value") + (e.attributes.count("selected") ? "*" : "") + " " + e.text);
    }
    return out;
  };
  const auto get = client.get(path);
  ASSERT_EQ(get.status, 200);
  const auto the = [](std::int64_t p, const char* name, bool selected = false) {
    return std::to_string(p) + (selected ? "*" : "") + " " + name;
  };
  const auto listed = options(get.body);
  // Asserted because the entries are read by index below. Four means the three active patients
  // added here plus the fixture's own, with no empty choice.
  ASSERT_EQ(listed.size(), 4u) << testing::PrintToString(listed);
  EXPECT_EQ(listed[0], the(abel_jean, "Jean Abel"));
  EXPECT_EQ(listed[1], the(abel_marc, "Marc Abel"));
  EXPECT_EQ(listed[2], the(patient, "Paul Martin", true));
  EXPECT_EQ(listed[3], the(zola, "Anne Zola"));

  {
    auto s = app->db->session();
    // Gives the appointment an archived patient directly in the database, a state that the form
    // would not accept.
    s.execute("UPDATE rendezvous SET patient_id = :p WHERE id = :id", {{"p", archived}, {"id", id}});
    s.commit();
  }
  auto fields = edit_fields("2031-03-10T10:00", "2031-03-10T10:30");
  fields.set("patient_id", std::to_string(archived));
  // Posts the patient the appointment already has. It is refused all the same, because an archived
  // patient is not among the choices; the post that follows picks an active one and goes through.
  auto res = client.post(path, fields);
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(page_text(res.body).find("Choix invalide."), std::string::npos);
  fields.set("patient_id", std::to_string(abel_marc));
  res = client.post(path, fields);
  ASSERT_EQ(res.status, 302) << page_text(res.body).substr(0, 1500);
  auto s = app->db->session();
  EXPECT_EQ(RendezVous::find(s, id)->patient_id, abel_marc);
}

TEST_F(PlanningChanges, EditMailsTheChangeWithTheJustification) {
  const auto address = MailRelay::unique_address();
  set_patient_email(address);
  const auto id = rdv(at(2031, 3, 10, 10));
  auto& client = as(test::login::praticien);
  auto fields = edit_fields("2031-03-10T14:00", "2031-03-10T14:30");
  fields.add("justification_annulation", "Retard du cabinet");
  const auto res = client.post("/planning/rdv/" + std::to_string(id) + "/modifier", fields);
  ASSERT_EQ(res.status, 302) << page_text(res.body).substr(0, 2000);
  EXPECT_NE(page_text(client.get("/planning/").body).find("Rendez-vous modifié avec succès. Email de modification envoyé."),
            std::string::npos);
  const auto got = relay.received(address);
  ASSERT_FALSE(got.is_null());
  EXPECT_NE(got.dump().find("Retard du cabinet"), std::string::npos);
  // The log row keeps its link here because the appointment still exists, unlike after a removal,
  // where the link is emptied.
  EXPECT_EQ(count("email_logs", "rdv_id = :id AND type_email = :t", {{"id", id}, {"t", "modification_rdv"}}), 1);
}

// ---- holidays ----

TEST_F(PlanningChanges, HolidayAddedOncePerDateActiveOrNot) {
  auto& client = as(test::login::secretaire);
  // The box for an active holiday is left out of the post, as a browser does with an unticked box,
  // and the holiday is stored as inactive.
  auto res = client.post("/planning/jour-ferie/nouveau", {{"date", "2031-07-14"}, {"nom", "Fête nationale"}});
  ASSERT_EQ(res.status, 302) << page_text(res.body).substr(0, 1500);
  EXPECT_EQ(res.location(), "/planning/jours-feries");
  auto list = page_text(client.get("/planning/jours-feries").body);
  EXPECT_NE(list.find("Jour férié ajouté avec succès."), std::string::npos);
  EXPECT_NE(list.find("Fête nationale"), std::string::npos);
  EXPECT_NE(list.find("Inactif"), std::string::npos) << "an unticked box stores an inactive holiday";

  // The holiday on this date is inactive and the new one would be active, yet it is refused: the
  // date counts as taken in either state.
  res = client.post("/planning/jour-ferie/nouveau", {{"date", "2031-07-14"}, {"nom", "Doublon"}, {"is_active", "y"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_NE(page_text(res.body).find("Un jour férié existe déjà pour cette date."), std::string::npos);
  EXPECT_NE(res.body.find("value=\"Doublon\""), std::string::npos) << "the typed name comes back";

  // Two errors in one post, an empty date and a name one character over its limit. Both messages
  // must show at once, so the checks do not stop at the first.
  res = client.post("/planning/jour-ferie/nouveau", {{"date", ""}, {"nom", std::string(101, 'x')}});
  EXPECT_EQ(res.status, 200);
  const auto page = page_text(res.body);
  EXPECT_NE(page.find("Veuillez indiquer la date"), std::string::npos);
  EXPECT_NE(page.find("Le nom ne peut pas dépasser 100 caractères"), std::string::npos);
  // Counts the rows of the practice whatever their state: neither of the refused posts may have
  // left one.
  EXPECT_EQ(count("jours_feries", "cabinet_id = :c", {{"c", principal.id}}), 1);
}

// ---- absences ----

TEST_F(PlanningChanges, AbsenceListedThenDeletedLeavingItsCancellations) {
  std::int64_t id = 0;
  // Stands for an appointment that the absence had cancelled. It is stored in that state directly,
  // since creating the absence through the model below does not go through the page.
  const auto cancelled = rdv(at(2031, 3, 10, 10), 30, "annulé");
  {
    auto s = app->db->session();
    models::Absence a;
    a.cabinet_id = principal.id;
    a.orthoptiste_id = principal.praticien;
    a.date_debut = at(2031, 3, 10);
    a.date_fin = at(2031, 3, 12);
    a.type_absence = "congé";
    a.motif = "Vacances de printemps";
    a.created_by = principal.praticien;
    id = models::Absence::create(s, a).id;
    s.commit();
  }
  const auto path = "/planning/absence/" + std::to_string(id) + "/supprimer";
  // The refused posts come before the accepted one, while the absence still exists, so a 404 for
  // the other practice hides a row that is there. The number in the third path is too large for a
  // 64-bit integer and must answer like an unknown id, not as an error.
  EXPECT_EQ(as(test::login::secretaire).post(path, {}).status, 403);
  EXPECT_EQ(as(test::login::voisin_admin).post(path, {}).status, 404);
  EXPECT_EQ(as(test::login::praticien).post("/planning/absence/99999999999999999999/supprimer", {}).status, 404);

  auto& client = as(test::login::praticien);
  // Seeing the reason in the list first gives its absence from the list after the deletion a
  // meaning.
  EXPECT_NE(page_text(client.get("/planning/absences").body).find("Vacances de printemps"), std::string::npos);
  const auto res = client.post(path, {});
  ASSERT_EQ(res.status, 302);
  EXPECT_EQ(res.location(), "/planning/absences");
  const auto list = page_text(client.get("/planning/absences").body);
  EXPECT_NE(list.find("Absence supprimée avec succès."), std::string::npos);
  EXPECT_EQ(list.find("Vacances de printemps"), std::string::npos);
  // Deleting the absence does not bring the appointment back: it stays cancelled.
  EXPECT_EQ(count("rendezvous", "id = :id AND statut = :s", {{"id", cancelled}, {"s", "annulé"}}), 1);
  // The trail names the period of the absence, which can no longer be read from the deleted row.
  // The "%" covers the part of the text that the test leaves open.
  EXPECT_EQ(count("audit_logs", "action = :a AND resource_id = :id AND details LIKE :d",
                  {{"a", "suppression_absence"}, {"id", id}, {"d", "Suppression absence % - 2031-03-10 au 2031-03-12"}}),
            1);
}

struct AbsenceRuleCase {
  const char* name;
  http::MultiDict changes;
  const char* message;  // empty: accepted
};

TEST_F(PlanningChanges, AbsenceRulesAndTheCancellationsItCounts) {
  const AbsenceRuleCase cases[] = {
      {"last day before first", {{"date_fin", "2031-03-09"}}, "La date de fin doit être après ou égale à la date de début"},
      {"no start hour", {{"heure_fin", "16:00"}}, "L'heure de début est requise si ce n'est pas toute la journée"},
      {"no end hour", {{"heure_debut", "14:00"}}, "L'heure de fin est requise si ce n'est pas toute la journée"},
      {"end not after start", {{"heure_debut", "14:00"}, {"heure_fin", "14:00"}},
       "L'heure de fin doit être après l'heure de début"},
  };
  auto& client = as(test::login::secretaire);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The form is one for chosen hours and does not tick the whole day, so both hours are
    // required. Each case adds or replaces just the fields that break one rule.
    http::MultiDict fields{{"orthoptiste_id", std::to_string(principal.praticien)}, {"date_debut", "2031-03-10"},
                           {"type_duree", "personnalise"}, {"type_absence", "formation"}, {"motif", "Congrès"}};
    for (const auto& name : {"date_fin", "heure_debut", "heure_fin"})
      if (c.changes.contains(name)) fields.add(name, c.changes.get(name));
    // Without a last day of its own, a case gets the first day, so the rule on dates passes and
    // the rule on hours is the one that answers.
    if (!c.changes.contains("date_fin")) fields.add("date_fin", "2031-03-10");
    const auto res = client.post("/planning/absence/nouvelle", fields);
    EXPECT_EQ(res.status, 200);
    EXPECT_NE(page_text(res.body).find(c.message), std::string::npos);
  }
  // The four refused forms stored nothing, and the queries below can rely on the absence created
  // next being the first one.
  EXPECT_EQ(count("absences"), 0);

  // An afternoon absence cancels every active appointment starting that day, the morning's included.
  rdv(at(2031, 3, 10, 9));
  rdv(at(2031, 3, 10, 15));
  const auto done = rdv(at(2031, 3, 10, 11), 30, "terminé");
  const auto next_day = rdv(at(2031, 3, 11, 9));
  // A practitioner posting for a colleague declares his own absence.
  const auto res = as(test::login::praticien).post("/planning/absence/nouvelle",
                                                   {{"orthoptiste_id", std::to_string(colleague)}, {"date_debut", "2031-03-10"},
                                                    {"date_fin", "2031-03-10"}, {"type_duree", "apres_midi"},
                                                    {"heure_debut", "14:00"}, {"heure_fin", "16:00"},
                                                    {"type_absence", "formation"}, {"motif", "Congrès"}});
  ASSERT_EQ(res.status, 302) << page_text(res.body).substr(0, 2000);
  EXPECT_NE(page_text(as(test::login::praticien).get("/planning/absences").body)
                .find("Absence déclarée avec succès. 2 rendez-vous annulés automatiquement."),
            std::string::npos);
  // The form names the colleague, yet the row must belong to the practitioner who posted it. The
  // hour typed as "14:00" is stored with its seconds.
  EXPECT_EQ(count("absences", "orthoptiste_id = :o AND heure_debut = :h", {{"o", principal.praticien}, {"h", "14:00:00"}}), 1);
  EXPECT_EQ(count("rendezvous", "statut = :s", {{"s", "annulé"}}), 2);
  // Cancelling raises the calendar number from 0 to 1, as the other changes of state do. The
  // finished appointment and that of the next day keep 0, which shows they were left alone.
  EXPECT_EQ(count("rendezvous", "statut = :s AND ics_sequence = 1", {{"s", "annulé"}}), 2) << "each cancellation revised";
  EXPECT_EQ(count("rendezvous", "id IN (:a, :b) AND statut <> :s AND ics_sequence = 0",
                  {{"a", done}, {"b", next_day}, {"s", "annulé"}}),
            2);

  // Growing the absence over the next day cancels nothing more.
  const auto id = *app->db->session().scalar("SELECT id FROM absences");
  // The edit turns the partial absence into one of whole days and lengthens it to the 11th. The
  // stored start hour must be emptied, or the row would be both at once.
  const auto changed = as(test::login::secretaire)
                           .post("/planning/absence/" + std::to_string(id.as_int()) + "/modifier",
                                 {{"orthoptiste_id", std::to_string(principal.praticien)}, {"date_debut", "2031-03-10"},
                                  {"date_fin", "2031-03-11"}, {"type_duree", "journee"}, {"is_all_day", "y"},
                                  {"type_absence", "formation"}, {"motif", "Congrès prolongé"}});
  ASSERT_EQ(changed.status, 302) << page_text(changed.body).substr(0, 2000);
  EXPECT_EQ(count("absences", "date_fin = :f AND heure_debut IS NULL AND motif = :m", {{"f", "2031-03-11"}, {"m", "Congrès prolongé"}}), 1);
  // Cancelling belongs to declaring an absence and not to editing one, so the appointment on the
  // added day stays confirmed.
  EXPECT_EQ(count("rendezvous", "id = :id AND statut = :s", {{"id", next_day}, {"s", "confirmé"}}), 1);
}

// An absence declared up to the calendar's last day cancels the appointments after its start, as any other.
TEST_F(PlanningChanges, AbsenceToTheLastDayOfTheCalendarCancelsWhatFollows) {
  const auto later = rdv(at(2031, 3, 12, 9));
  const auto res = as(test::login::secretaire)
                       .post("/planning/absence/nouvelle",
                             {{"orthoptiste_id", std::to_string(principal.praticien)}, {"date_debut", "2031-03-10"},
                              {"date_fin", "9999-12-31"}, {"type_duree", "journee"}, {"is_all_day", "y"},
                              {"type_absence", "autre"}, {"motif", "Départ"}});
  ASSERT_EQ(res.status, 302) << page_text(res.body).substr(0, 2000);
  EXPECT_EQ(count("rendezvous", "id = :id AND statut = :s", {{"id", later}, {"s", "annulé"}}), 1);
}

}  // namespace changes
}  // namespace
}  // namespace qn
