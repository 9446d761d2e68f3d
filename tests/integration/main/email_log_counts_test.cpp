// The e-mail log's kept counts per practice, kind and status against a COUNT of the log itself: through
// the e-mail service's sends (both roads), failures and retries on the test mail relay, a deletion, a
// stale copy of a row, and the rebuild of the counts for a log that was written before they existed;
// and the history's pages, read through the ids of a covering index, in the log's order under each filter.
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/models/email.hpp"
#include "app/models/mssante.hpp"
#include "app/models/user.hpp"
#include "app/services/mail/email_service.hpp"
#include "app/main/email_settings_service.hpp"
#include "config/config.hpp"
#include "framework/crypto/settings_cipher.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/mail_relay.hpp"
#include "tests/support/patient_records.hpp"

namespace qn {
namespace {

using models::EmailLog;
using models::EmailLogCount;
using models::ParametresEmail;
using services::OutgoingEmail;
using test::MailRelay;

// (practice, kind, status) -> rows; kept counts of zero are left out, as the log has no such group.
using LogGroups = std::map<std::tuple<std::int64_t, std::string, std::string>, std::int64_t>;

LogGroups counted_in_log(sql::Session& s) {
  LogGroups out;
  for (const auto& r :
       s.query("SELECT cabinet_id, type_email, statut, count(*) FROM email_logs GROUP BY cabinet_id, type_email, statut"))
    out[{r.at(0).as_int(), r.at(1).as_string(), r.at(2).as_string()}] = r.at(3).as_int();
  return out;
}

LogGroups kept_counts(sql::Session& s) {
  LogGroups out;
  for (const auto& r : s.query("SELECT cabinet_id, type_email, statut, n FROM email_log_counts WHERE n <> 0"))
    out[{r.at(0).as_int(), r.at(1).as_string(), r.at(2).as_string()}] = r.at(3).as_int();
  return out;
}

class EmailLogCountsSending : public test::AppTest {
 protected:
  void SetUp() override {
    auto found = MailRelay::from_env();
    if (!found) GTEST_SKIP() << "test mail relay not started (run through scripts/test)";
    relay = *found;
    start({.configure = [ca = relay.ca_file](config::Config& c) { c.mail_extra_ca_file = ca; }});
    auto s = app->db->session();
    practitioner = *models::User::find(s, principal.praticien);
  }

  void configure_practice(const std::string& password) {
    auto s = app->db->session();
    auto p = ParametresEmail::get_parametres(s, principal.id);
    p.mail_server = "localhost";
    p.mail_port = relay.starttls_port;
    p.mail_use_tls = true;
    p.mail_use_ssl = false;
    p.mail_username = MailRelay::kUser;
    p.set_password(*app->settings_cipher, password);
    p.mail_default_sender = "Cabinet Principal <cabinet@exemple.fr>";
    p.save(s);
  }

  // The practitioner's secure account, refused by the relay: every secure attempt fails, SMTP follows.
  void configure_refused_secure_account() {
    auto s = app->db->session();
    auto a = models::MSSanteSettings::with_defaults(principal.praticien, "localhost");
    a.smtp_host = "localhost";
    a.smtp_port = relay.starttls_port;
    a.smtp_user = MailRelay::kUser;
    a.auth_mode = "password";
    a.set_password(*app->settings_cipher, "mauvais-mot-de-passe");
    a.use_starttls = true;
    a.is_active = true;
    a.save(s, *app->settings_cipher);
    s.commit();
  }

  OutgoingEmail mail_to(std::vector<std::string> to, const std::string& type = "autre") const {
    OutgoingEmail m;
    m.destinataires = std::move(to);
    m.sujet = "Votre rendez-vous";
    m.corps_html = "<p>Bonjour</p>";
    m.type_email = type;
    m.cabinet_id = principal.id;
    m.created_by = principal.admin;
    return m;
  }

  // Compares the kept counts with the log after a step; answers the practice's count for one group.
  std::int64_t expect_counts_match(const std::string& step, const std::string& type, const std::string& statut) {
    auto s = app->db->session();
    const auto log = counted_in_log(s);
    EXPECT_EQ(kept_counts(s), log) << step;
    const auto it = log.find({principal.id, type, statut});
    return it == log.end() ? 0 : it->second;
  }

  MailRelay relay;
  models::User practitioner;
};

TEST_F(EmailLogCountsSending, CountsStayEqualToTheLogThroughSendsFailuresRetriesAndADeletion) {
  configure_practice(MailRelay::kPassword);
  {
    auto s = app->db->session();
    app->email->send_email(s, mail_to({MailRelay::unique_address(), MailRelay::unique_address("refuse")}, "rappel_rdv"));
  }
  EXPECT_EQ(expect_counts_match("partial success", "rappel_rdv", "envoye"), 1);
  EXPECT_EQ(expect_counts_match("partial success", "rappel_rdv", "echec"), 1);

  // Secure road refused for both: two failed secure rows, then two rows sent through SMTP.
  configure_refused_secure_account();
  {
    auto s = app->db->session();
    auto m = mail_to({MailRelay::unique_address(), MailRelay::unique_address()}, "bilan");
    m.orthoptiste = &practitioner;
    app->email->send_email(s, m);
  }
  EXPECT_EQ(expect_counts_match("secure road then SMTP", "bilan", "echec"), 2);
  EXPECT_EQ(expect_counts_match("secure road then SMTP", "bilan", "envoye"), 2);

  // A wrong password: the row fails, the retry fails again, then sends once the password is mended.
  configure_practice("faux");
  const auto later = MailRelay::unique_address();
  {
    auto s = app->db->session();
    app->email->send_email(s, mail_to({later}, "confirmation_rdv"));
    app->email->retry_failed_emails(s);
  }
  EXPECT_EQ(expect_counts_match("failed retry", "confirmation_rdv", "echec"), 1);
  configure_practice(MailRelay::kPassword);
  {
    auto s = app->db->session();
    app->email->retry_failed_emails(s);
  }
  EXPECT_EQ(expect_counts_match("successful retry", "confirmation_rdv", "echec"), 0);
  EXPECT_EQ(expect_counts_match("successful retry", "confirmation_rdv", "envoye"), 1);

  {
    auto s = app->db->session();
    const auto row = EmailLog::fields().from_row(*s.query_one(
        "SELECT " + EmailLog::fields().select_list() + " FROM email_logs WHERE destinataire_email = :to", {{"to", later}}));
    row.supprimer(s);
    s.commit();
  }
  EXPECT_EQ(expect_counts_match("deletion", "confirmation_rdv", "envoye"), 0);
}

class EmailLogCountsRecords : public test::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    cabinet = test::make_cabinet(s(), "Cabinet Vision");
    other = test::make_cabinet(s(), "Cabinet voisin");
    user = test::make_user(s(), cabinet, "praticien", "Praticien");
    s().commit();
  }
  EmailLog logged(std::int64_t cabinet_id, const std::string& type, const std::string& statut,
                  std::optional<sql::Timestamp> created = std::nullopt) {
    EmailLog e;
    e.cabinet_id = cabinet_id;
    e.destinataire_email = "patient@exemple.fr";
    e.sujet = "Sujet";
    e.corps_message = "<p>corps</p>";
    e.type_email = type;
    e.statut = statut;
    e.created_by = user;
    e.created_at = created;
    e = EmailLog::create(s(), e);
    s().commit();
    return e;
  }
  std::int64_t cabinet = 0, other = 0, user = 0;
};

// A copy of the row read before another change still moves the count of the status stored, not of the
// status it remembers.
TEST_F(EmailLogCountsRecords, StaleCopyOfARowMovesTheStoredStatus) {
  const EmailLog row = logged(cabinet, "rappel_rdv", "en_attente");
  EmailLog first = row, stale = row;
  first.marquer_echec(s(), "Connexion refusée");
  stale.marquer_envoye(s());
  stale.marquer_envoye(s());  // no change of status: no count moves
  EXPECT_EQ(kept_counts(s()), (LogGroups{{{cabinet, "rappel_rdv", "envoye"}, 1}}));
  EXPECT_EQ(kept_counts(s()), counted_in_log(s()));
}

TEST_F(EmailLogCountsRecords, PracticeCountsListEveryKindAndStatusOfThatPracticeOnly) {
  logged(cabinet, "rappel_rdv", "envoye");
  logged(cabinet, "rappel_rdv", "envoye");
  logged(cabinet, "bilan", "echec");
  logged(other, "rappel_rdv", "envoye");
  std::map<std::pair<std::string, std::string>, std::int64_t> got;
  for (const auto& c : EmailLogCount::for_cabinet(s(), cabinet)) got[{c.type_email, c.statut}] = c.n;
  EXPECT_EQ(got, (std::map<std::pair<std::string, std::string>, std::int64_t>{{{"rappel_rdv", "envoye"}, 2},
                                                                               {{"bilan", "echec"}, 1}}));
}

// A log written before the counts were kept (here: counts emptied) is counted at the next start; counts
// that are there, or an empty log, are left alone.
TEST_F(EmailLogCountsRecords, MissingCountsAreRebuiltFromTheLogOnce) {
  EXPECT_FALSE(EmailLogCount::fill_if_missing(s()));  // empty log
  logged(cabinet, "rappel_rdv", "envoye");
  logged(cabinet, "rappel_rdv", "echec");
  logged(other, "bilan", "en_attente");
  const auto log = counted_in_log(s());
  s().execute("DELETE FROM email_log_counts");
  s().commit();

  EXPECT_TRUE(EmailLogCount::fill_if_missing(s()));
  EXPECT_EQ(kept_counts(s()), log);
  EXPECT_FALSE(EmailLogCount::fill_if_missing(s()));
  logged(cabinet, "rappel_rdv", "envoye");
  EXPECT_EQ(kept_counts(s()), counted_in_log(s()));

  // A rebuild over counts that drifted puts them back to the log.
  s().execute("UPDATE email_log_counts SET n = n + 7");
  s().commit();
  EmailLogCount::rebuild(s());
  EXPECT_EQ(kept_counts(s()), counted_in_log(s()));
}

// An appointment's rows go with their counts; the other rows and their counts stay.
TEST_F(EmailLogCountsRecords, AppointmentRowsDeletedWithTheirCounts) {
  const auto patient = test::make_patient(s(), cabinet, user, "DURAND");
  test::make_patient_record(s(), "rendezvous", cabinet, patient, user);
  const auto rdv = s().scalar("SELECT max(id) FROM rendezvous")->as_int();
  s().commit();
  for (const char* statut : {"envoye", "echec", "envoye"}) {
    EmailLog e = logged(cabinet, "confirmation_rdv", statut);
    s().execute("UPDATE email_logs SET rdv_id = :r WHERE id = :id", {{"r", rdv}, {"id", e.id}});
  }
  logged(cabinet, "confirmation_rdv", "envoye");
  s().commit();

  EXPECT_EQ(EmailLog::supprimer_pour_rdv(s(), rdv), 3);
  s().commit();
  EXPECT_EQ(kept_counts(s()), (LogGroups{{{cabinet, "confirmation_rdv", "envoye"}, 1}}));
  EXPECT_EQ(kept_counts(s()), counted_in_log(s()));
  EXPECT_EQ(EmailLog::supprimer_pour_rdv(s(), rdv), 0);
}

// Rows three to a second (ties broken by id), of two kinds and statuses, and a neighbour's rows between
// them: each filter's pages, one after the other, give its rows newest first, each once, with its count.
TEST_F(EmailLogCountsRecords, HistoryPagesFollowTheLogOrderUnderEachFilter) {
  const auto start = sql::utc_now() - std::chrono::hours(1);
  for (int i = 0; i < 130; ++i) {
    const auto at = start + std::chrono::seconds(i / 3);
    logged(cabinet, i % 2 ? "rappel_rdv" : "bilan", i % 3 ? "envoye" : "echec", at);
    if (i % 10 == 0) logged(other, "rappel_rdv", "envoye", at);
  }
  struct Case {
    const char* type_email;
    const char* statut;
  };
  const Case cases[] = {{"", ""}, {"", "echec"}, {"rappel_rdv", ""}, {"rappel_rdv", "envoye"}, {"bilan", "echec"}};
  for (const auto& k : cases) {
    SCOPED_TRACE(std::string(k.type_email) + "/" + k.statut);
    std::string where = "cabinet_id = :c";
    sql::Params params{{"c", cabinet}};
    if (*k.type_email) {
      where += " AND type_email = :t";
      params.emplace_back("t", std::string(k.type_email));
    }
    if (*k.statut) {
      where += " AND statut = :s";
      params.emplace_back("s", std::string(k.statut));
    }
    std::vector<std::int64_t> expected, got;
    for (const auto& r : s().query("SELECT id FROM email_logs WHERE " + where + " ORDER BY created_at DESC, id DESC", params))
      expected.push_back(r.at(0).as_int());
    ASSERT_FALSE(expected.empty());
    for (int page = 1; page <= 4; ++page) {
      const auto history = main::email_settings::log_history(s(), cabinet, page, k.type_email, k.statut);
      EXPECT_EQ(history["emails"]["total"], expected.size());
      for (const auto& e : history["emails"]["items"]) got.push_back(e["id"].get<std::int64_t>());
    }
    EXPECT_EQ(got, expected);
  }
}

}  // namespace
}  // namespace qn
