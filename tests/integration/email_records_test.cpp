// The e-mail log and the practice SMTP settings on the database under test: a log row through its
// attempts, the period counts, the retry list, the settings row created at its first read, and the SMTP
// password that reaches neither the row nor the log in clear.
#include <barrier>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/models/email.hpp"
#include "framework/crypto/settings_cipher.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/patient_records.hpp"

namespace {

using namespace qn::models;
using qn::sql::Timestamp;

// Each test starts with one practice and one user, committed so that sessions other than the
// fixture's own s() can see them. Rows are written through s() and read back through a separate
// session wherever a test must prove the commit.
class EmailRecordsTest : public qn::test::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    cabinet = qn::test::make_cabinet(s(), "Cabinet Vision");
    user = qn::test::make_user(s(), cabinet, "praticien", "Praticien");
    s().commit();
  }
  // Returns what create gives back, so the caller holds the id that reread needs. The commit makes
  // the row visible to other sessions. With opened set, the opening date equals the creation date.
  EmailLog log_row(std::int64_t cabinet_id, const std::string& statut, Timestamp created,
                   const std::string& type = "autre", bool opened = false) {
    EmailLog e;
    e.cabinet_id = cabinet_id;
    e.destinataire_email = "patient@exemple.fr";
    e.sujet = "Sujet";
    e.corps_message = "<p>corps</p>";
    e.type_email = type;
    e.statut = statut;
    e.created_by = user;
    e.created_at = created;
    if (opened) e.date_ouverture = created;
    e = EmailLog::create(s(), e);
    s().commit();
    return e;
  }
  // The second session sees only what was committed, which is how the tests prove that a marquer_
  // call commits by itself. The result is dereferenced unchecked, so the id must exist.
  EmailLog reread(std::int64_t id) {
    auto other = db->session();
    return EmailLog::fields().from_row(
        *other.query_one("SELECT " + EmailLog::fields().select_list() + " FROM email_logs WHERE id = :id", {{"id", id}}));
  }
  // The parsed value is dereferenced unchecked: pass only a well-formed date and time.
  static Timestamp at(const char* text) { return *qn::sql::parse_timestamp(text); }

  std::int64_t cabinet = 0, user = 0;
  const qn::crypto::SettingsCipher cipher{std::string(40, 'k')};
};

TEST_F(EmailRecordsTest, LogRowThroughItsAttemptsAndOutOfTheRetryList) {
  EmailLog e = log_row(cabinet, "en_attente", qn::sql::utc_now());
  // Runs the query again at each call, with the default attempt limit. A set keeps the comparison
  // independent of the order of the list.
  const auto retry_ids = [&] {
    std::set<std::int64_t> ids;
    for (const auto& r : EmailLog::get_emails_echec_retry(s())) ids.insert(r.id);
    return ids;
  };
  // A pending row is not a failed one, so it is not offered for retry.
  EXPECT_TRUE(retry_ids().empty());

  e.marquer_echec(s(), "Connexion refusée par smtp.exemple.fr:587");
  EmailLog stored = reread(e.id);  // committed: another connection sees it
  EXPECT_EQ(stored.statut, "echec");
  EXPECT_EQ(stored.nb_tentatives, 1);
  EXPECT_EQ(stored.derniere_erreur, "Connexion refusée par smtp.exemple.fr:587");
  EXPECT_EQ(retry_ids(), std::set<std::int64_t>{e.id});

  e.marquer_echec(s(), "deuxième");
  e.marquer_echec(s(), "troisième");
  // Three failures reach the default limit and the row leaves the list. With a limit of 4 the same
  // row is back, since 3 attempts are still below it.
  EXPECT_EQ(reread(e.id).nb_tentatives, 3);
  EXPECT_TRUE(retry_ids().empty());
  EXPECT_EQ(EmailLog::get_emails_echec_retry(s(), 4).size(), 1u);

  // Success after failures changes the status and sets the sending date, but the attempt count
  // stays at 3: it is neither reset nor raised.
  e.marquer_envoye(s());
  stored = reread(e.id);
  EXPECT_EQ(stored.statut, "envoye");
  ASSERT_TRUE(stored.date_envoi);
  EXPECT_LE(qn::sql::utc_now() - *stored.date_envoi, std::chrono::seconds(5));
  EXPECT_EQ(stored.nb_tentatives, 3);

  e.marquer_ouvert(s());
  const auto first_open = reread(e.id).date_ouverture;
  ASSERT_TRUE(first_open);
  // Only the object in memory moves to 2020. If the second call wrote that date to the row, the
  // reread would no longer match the first opening.
  e.date_ouverture = at("2020-01-01 00:00:00");
  e.marquer_ouvert(s());
  EXPECT_EQ(reread(e.id).date_ouverture, first_open);
}

TEST_F(EmailRecordsTest, PeriodCountsWithinBoundsOfOnePracticeAndKind) {
  const auto other_cabinet = qn::test::make_cabinet(s(), "Autre cabinet");
  s().commit();
  // This row and the one of 31 March sit exactly on the two bounds, and both are counted below:
  // the period includes its ends.
  log_row(cabinet, "envoye", at("2026-03-01 00:00:00"), "bilan", true);
  log_row(cabinet, "envoye", at("2026-03-15 12:00:00"), "rappel_rdv");
  log_row(cabinet, "echec", at("2026-03-31 23:59:59"), "bilan");
  log_row(cabinet, "en_attente", at("2026-03-10 08:00:00"), "bilan");
  log_row(cabinet, "envoye", at("2026-04-01 00:00:00"), "bilan");  // after the period
  // Same date and kind as the row above but another practice, so it would raise the totals if the
  // practice filter were lost.
  log_row(other_cabinet, "envoye", at("2026-03-10 08:00:00"), "bilan");

  const auto all = EmailLog::get_stats_periode(s(), cabinet, at("2026-03-01 00:00:00"), at("2026-03-31 23:59:59"));
  // Four rows: 2 sent, 1 failed, 1 pending. The success rate is 2 of 4, the opening rate 1 opened
  // of 2 sent, both 50.0. Comparing the text also fixes the key order and the decimal form.
  EXPECT_EQ(all.dump(),
            R"({"total":4,"envoyes":2,"echecs":1,"en_attente":1,"ouverts":1,"taux_reussite":50.0,"taux_ouverture":50.0})");
  const auto bilans =
      EmailLog::get_stats_periode(s(), cabinet, at("2026-03-01 00:00:00"), at("2026-03-31 23:59:59"), "bilan");
  // The kind filter drops the sent rappel_rdv, leaving one sent, one failed and one pending, hence
  // a success rate of 1 in 3.
  EXPECT_EQ(bilans["total"], 3);
  EXPECT_EQ(bilans["envoyes"], 1);
  EXPECT_DOUBLE_EQ(bilans["taux_reussite"].get<double>(), 100.0 / 3.0);

  // Rows but nothing sent, and no rows at all: rates of 0, no division.
  const auto failed_only =
      EmailLog::get_stats_periode(s(), cabinet, at("2026-03-31 00:00:00"), at("2026-03-31 23:59:59"));
  // Only the failed row of 31 March at 23:59:59 falls in this day. The opening rate divides by the
  // number sent, here 0, and must still come out as 0.0.
  EXPECT_EQ(failed_only.dump(),
            R"({"total":1,"envoyes":0,"echecs":1,"en_attente":0,"ouverts":0,"taux_reussite":0.0,"taux_ouverture":0.0})");
  EXPECT_EQ(EmailLog::get_stats_periode(s(), cabinet, at("2025-01-01 00:00:00"), at("2025-01-02 00:00:00"))["total"], 0);
}

TEST_F(EmailRecordsTest, SettingsRowCreatedOnceWithItsDefaults) {
  constexpr int kReaders = 5;
  // Every reader opens its session before waiting here, so the five first reads start together and
  // compete to create the same row.
  std::barrier start(kReaders);
  // Sized in advance so that each thread writes its own element and no lock is needed.
  std::vector<std::int64_t> ids(kReaders, 0);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i)
    readers.emplace_back([&, i] {
      auto session = db->session();
      start.arrive_and_wait();
      ids[i] = ParametresEmail::get_parametres(session, cabinet).id;
    });
  for (auto& t : readers) t.join();
  // One distinct id means that the readers who lost the race got the winner's row instead of an
  // error or a second row.
  EXPECT_EQ(std::set<std::int64_t>(ids.begin(), ids.end()).size(), 1u);
  EXPECT_EQ(s().scalar("SELECT count(*) FROM parametres_email")->as_int(), 1);

  const ParametresEmail p = ParametresEmail::get_parametres(s(), cabinet);
  EXPECT_EQ(p.mail_port, 587);
  EXPECT_TRUE(p.mail_use_tls);
  EXPECT_FALSE(p.mail_use_ssl);
  EXPECT_EQ(p.rappel_rdv_heures_avant, 24);
  EXPECT_EQ(p.rappel_paiement_jours_retard, 30);
  // In minutes: 1440 is 24 hours, the same lead as the appointment reminder set in hours above.
  EXPECT_EQ(p.ics_rappel_minutes, 1440);
  EXPECT_TRUE(p.annulation_rdv_actif);
  EXPECT_TRUE(p.template_envoi_bilan.empty());
  EXPECT_FALSE(p.has_smtp_config());
  // One row per practice, also when written directly.
  EXPECT_ANY_THROW(s().execute("INSERT INTO parametres_email (cabinet_id) VALUES (:c)", {{"c", cabinet}}));
  // Ends the unit of work in which the insert failed, so that the session can be used again.
  s().rollback();
}

TEST_F(EmailRecordsTest, PasswordNeitherStoredNorLoggedInClear) {
  const std::string password = "mot-de-passe-smtp-4e7b";
  // Capturing starts before the password is set, so the lines written while enciphering and saving
  // are checked as well as those of the connection test.
  qn::test::LogCapture log;
  ParametresEmail p = ParametresEmail::get_parametres(s(), cabinet);
  p.mail_server = "127.0.0.1";
  p.mail_port = 1;  // nothing listens: the connection test fails and logs its message
  p.mail_username = "cabinet@exemple.fr";
  p.mail_use_tls = false;
  p.set_password(cipher, password);
  p.updated_by = user;
  p.save(s());

  // Reads the column itself, not the model, to see what is really stored. No WHERE is needed with
  // a single settings row.
  const std::string raw = s().scalar("SELECT mail_password FROM parametres_email")->as_string();
  EXPECT_TRUE(qn::crypto::SettingsCipher::is_enciphered(raw));
  EXPECT_EQ(raw.find(password), std::string::npos);
  const ParametresEmail stored = ParametresEmail::get_parametres(s(), cabinet);
  EXPECT_EQ(stored.decrypt_password(cipher), password);
  EXPECT_EQ(stored.to_dict().dump().find(password), std::string::npos);
  // The dictionary must leave out the enciphered form too, not only the clear password.
  EXPECT_EQ(stored.to_dict().dump().find(raw), std::string::npos);

  const auto [ok, message] = stored.test_smtp_connection(cipher, {.allow_private_hosts = true});
  EXPECT_FALSE(ok);
  EXPECT_EQ(message, "Aucun serveur SMTP ne répond sur 127.0.0.1:1");
  // Besides checking the message, this proves that something was captured, so the loop below
  // cannot pass on an empty log.
  EXPECT_TRUE(log.contains("Aucun serveur SMTP ne répond sur 127.0.0.1:1"));
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find(password), std::string::npos) << line;
    EXPECT_EQ(line.find(raw), std::string::npos) << line;
  }

  // An older base64 row keeps working until the page saves a new password, which is enciphered.
  s().execute("UPDATE parametres_email SET mail_password = 'YW5jaWVu' WHERE cabinet_id = :c", {{"c", cabinet}});
  s().commit();
  ParametresEmail older = ParametresEmail::get_parametres(s(), cabinet);
  EXPECT_EQ(older.decrypt_password(cipher), "ancien");
  older.save(s());
  // Saving without a new password must write the old value back unchanged. Enciphering happens in
  // set_password, not in save.
  EXPECT_EQ(s().scalar("SELECT mail_password FROM parametres_email")->as_string(), "YW5jaWVu");
  older.set_password(cipher, "nouveau");
  older.save(s());
  EXPECT_TRUE(qn::crypto::SettingsCipher::is_enciphered(s().scalar("SELECT mail_password FROM parametres_email")->as_string()));
}

}  // namespace
