// The scheduled mail commands against the test mail relay: each practice's due appointment and unpaid
// session mailed once, by switch; a second run that mails nothing; an unknown practice refused; the retry
// held by its bound.
#include <chrono>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/foundation/commands.hpp"
#include "app/models/email.hpp"
#include "app/models/planning.hpp"
#include "app/utils/dates.hpp"
#include "config/config.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/mail_relay.hpp"
#include "tests/support/patient_records.hpp"

namespace qn {
namespace {

namespace chr = std::chrono;
using test::MailRelay;

// What one run of a command leaves behind: its exit status and the text of its two output streams,
// kept apart so that a refusal can be checked to print nothing on the normal one.
struct Printed {
  int status;
  std::string out, err;
};

// Runs the commands as functions on the app's mail service and database, and compares their
// printed totals with the mail log and with what the relay received.
class ReminderCommands : public test::AppTest {
 protected:
  // Without a relay the test is skipped before the app starts. Otherwise the app is started here
  // with the relay's certificate authority in its configuration, the path being copied into the
  // lambda.
  void SetUp() override {
    auto found = MailRelay::from_env();
    if (!found) GTEST_SKIP() << "test mail relay not started (run through scripts/test)";
    relay = *found;
    start({.configure = [ca = relay.ca_file](config::Config& c) { c.mail_extra_ca_file = ca; }});
  }

  // A practice served by the relay with a confirmed appointment tomorrow at 10:00 (a 48-hour window) and a
  // session unpaid for 31 days (a 30-day delay), both for a patient with an address of his own.
  struct Practice {
    // The ids are used to find the log rows of this practice's appointment and session, the
    // address to ask the relay for its mail.
    std::int64_t id = 0, rdv = 0, seance = 0;
    std::string address;
  };
  // Builds a whole practice in one session and commits at the end, because the commands are handed
  // the database and not this session. The two switches are the part that varies; the dates are
  // always due.
  Practice practice(const std::string& nom, bool rappel_rdv, bool rappel_paiement) {
    auto s = app->db->session();
    Practice p;
    p.id = test::make_cabinet(s, nom);
    const auto user = test::make_user(s, p.id, "ortho" + std::to_string(p.id), "Praticien");
    const auto patient = test::make_patient(s, p.id, user, "Durand", "Chloé");
    // A fresh address per practice, so that mail found at the relay can come from no other case.
    p.address = MailRelay::unique_address("rappel");
    s.execute("UPDATE patients SET email = :e WHERE id = :id", {{"e", p.address}, {"id", patient}});
    relay.serve_practice(s, *app->settings_cipher, p.id);
    auto settings = models::ParametresEmail::get_parametres(s, p.id);
    settings.rappel_rdv_actif = rappel_rdv;
    settings.rappel_rdv_heures_avant = 48;
    settings.rappel_paiement_actif = rappel_paiement;
    settings.rappel_paiement_jours_retard = 30;
    settings.save(s);
    // Midnight of the current local day. Tomorrow at 10:00 is then about 34 hours away just after
    // midnight and about 10 hours away just before the next one, inside the 48-hour window
    // whenever the test runs.
    const auto today = chr::floor<chr::days>(utils::local_reading(chr::system_clock::now()));
    models::RendezVous r;
    r.cabinet_id = p.id;
    r.patient_id = patient;
    r.orthoptiste_id = user;
    r.date_debut = today + chr::days{1} + chr::hours{10};
    r.date_fin = r.date_debut + chr::minutes{30};
    r.motif = "Bilan orthoptique";
    r.statut = "confirmé";
    r.created_by = user;
    p.rdv = models::RendezVous::create(s, r).id;
    p.seance = test::make_billing_session(s, p.id, patient, user);
    // Dated 31 days back, one day past the 30-day delay, and put in the waiting state with direct
    // SQL once the helper has created the session.
    s.execute("UPDATE seances SET date_seance = :d, statut = 'En attente' WHERE id = :id",
              {{"d", chr::sys_seconds(today - chr::days{31})}, {"id", p.seance}});
    s.commit();
    return p;
  }

  // An id limits the run to one practice; an empty optional runs it over all of them.
  Printed rappels_rdv(std::optional<std::int64_t> cabinet) {
    std::ostringstream out, err;
    const int status = commands::send_rappels_rdv(*app->email, *app->db, cabinet, out, err);
    return {status, out.str(), err.str()};
  }
  Printed rappels_paiement(std::optional<std::int64_t> cabinet) {
    std::ostringstream out, err;
    const int status = commands::send_rappels_paiement(*app->email, *app->db, cabinet, out, err);
    return {status, out.str(), err.str()};
  }

  // Counts the log rows of one mail type marked as sent for one appointment or session. The link
  // is a column name joined into the SQL text, so it must be a literal of the test; the values are
  // bound.
  std::int64_t mailed(const char* type, const char* link, std::int64_t id) {
    return count("email_logs", std::string("type_email = :t AND statut = :st AND ") + link + " = :id",
                 {{"t", type}, {"st", "envoye"}, {"id", id}});
  }

  MailRelay relay;
};

// Goes through the four combinations of the two switches, a new practice for each, then repeats
// both commands over every practice to show that nothing is sent twice.
TEST_F(ReminderCommands, EachSwitchedOnReminderIsMailedOnce) {
  struct Case {
    const char* name;
    bool rappel_rdv, rappel_paiement;
  };
  const std::vector<Case> cases{
      {"both reminders on", true, true},
      {"appointment reminders off", false, true},
      {"payment reminders off", true, false},
      {"both reminders off", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The practices of earlier cases stay in the database, which gives the final run something to
    // go over. The id passed below keeps each case's totals to its own practice.
    const auto p = practice(std::string("Cabinet ") + c.name, c.rappel_rdv, c.rappel_paiement);
    const auto rdv = rappels_rdv(p.id);
    EXPECT_EQ(rdv.status, 0) << rdv.err;
    // A switched-off reminder is not even counted as due: the total is 0, not 1 with nothing sent.
    EXPECT_EQ(rdv.out, c.rappel_rdv
                           ? "Rappels de RDV: total_rdv=1 emails_envoyes=1 emails_echecs=0 patients_sans_email=0\n"
                           : "Rappels de RDV: total_rdv=0 emails_envoyes=0 emails_echecs=0 patients_sans_email=0\n");
    const auto paiement = rappels_paiement(p.id);
    EXPECT_EQ(paiement.status, 0) << paiement.err;
    EXPECT_EQ(paiement.out,
              c.rappel_paiement
                  ? "Rappels de paiement: total_seances=1 emails_envoyes=1 emails_echecs=0 patients_sans_email=0\n"
                  : "Rappels de paiement: total_seances=0 emails_envoyes=0 emails_echecs=0 patients_sans_email=0\n");
    EXPECT_EQ(mailed("rappel_rdv", "rdv_id", p.rdv), c.rappel_rdv ? 1 : 0);
    EXPECT_EQ(mailed("rappel_paiement", "seance_id", p.seance), c.rappel_paiement ? 1 : 0);
    // Both reminders go to the same address, so the relay has nothing for it just when both
    // switches are off.
    EXPECT_EQ(relay.received(p.address).is_null(), !c.rappel_rdv && !c.rappel_paiement);
  }

  // The scheduler's next run, over every practice: everything due was mailed, nothing goes twice.
  const auto rows_before = count("email_logs");
  const auto rdv = rappels_rdv(std::nullopt);
  EXPECT_EQ(rdv.status, 0);
  EXPECT_NE(rdv.out.find(" emails_envoyes=0 "), std::string::npos) << rdv.out;
  const auto paiement = rappels_paiement(std::nullopt);
  EXPECT_EQ(paiement.status, 0);
  EXPECT_NE(paiement.out.find(" emails_envoyes=0 "), std::string::npos) << paiement.out;
  // An unchanged number of rows also rules out failed attempts, which the sent count alone would
  // not show.
  EXPECT_EQ(count("email_logs"), rows_before);
}

TEST_F(ReminderCommands, AnUnknownPracticeIsRefused) {
  // An id that no practice has: status 2, the reason on the error stream and nothing on the normal
  // one.
  const auto rdv = rappels_rdv(999999);
  EXPECT_EQ(rdv.status, 2);
  EXPECT_EQ(rdv.out, "");
  EXPECT_EQ(rdv.err, "quillarion: cabinet 999999 introuvable\n");
  EXPECT_EQ(rappels_paiement(999999).status, 2);
}

// A failed mail is sent again while its attempts stay below the bound given.
TEST_F(ReminderCommands, RetryKeepsToItsBound) {
  const auto address = MailRelay::unique_address("nouvel-essai");
  {
    // The session lives in its own block, so the failed mail is committed and the session closed
    // before the commands run.
    auto s = app->db->session();
    relay.serve_practice(s, *app->settings_cipher, principal.id);
    models::EmailLog e;
    e.cabinet_id = principal.id;
    e.destinataire_email = address;
    e.sujet = "Rappel RDV - essai";
    e.corps_message = "<p>Rappel</p>";
    e.type_email = "rappel_rdv";
    e.statut = "echec";
    // Two attempts already made, which places the row right at the first bound below and under the
    // second.
    e.nb_tentatives = 2;
    e.created_by = principal.admin;
    models::EmailLog::create(s, e);
    s.commit();
  }
  struct Case {
    int bound;
    const char* printed;
  };
  // The order matters. With bound 2, 2 < 2 is false and the mail is left alone; with bound 3, 2 <
  // 3 holds and it goes out. The other way round, the mail would already be sent when bound 2 was
  // tried.
  for (const auto& c : {Case{2, "Nouvel essai des emails en échec: total_tentatives=0 succes=0 echecs=0\n"},
                        Case{3, "Nouvel essai des emails en échec: total_tentatives=1 succes=1 echecs=0\n"}}) {
    SCOPED_TRACE(c.bound);
    std::ostringstream out;
    // The status is 0 in both rounds, so having nothing to retry is no error.
    EXPECT_EQ(commands::retry_failed_emails(*app->email, *app->db, c.bound, out), 0);
    EXPECT_EQ(out.str(), c.printed);
  }
  EXPECT_FALSE(relay.received(address).is_null());
  EXPECT_EQ(count("email_logs", "destinataire_email = :a AND statut = :st", {{"a", address}, {"st", "envoye"}}), 1);
}

}  // namespace
}  // namespace qn
