// The main workstation's reminder worker on a desktop data folder: an appointment within the practice's
// reminder window is mailed at start through the test mail relay, with no outside call, and only once.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/models/planning.hpp"
#include "app/utils/dates.hpp"
#include "config/config.hpp"
#include "desktop/backend.hpp"
#include "desktop/email_reminders.hpp"
#include "desktop/periodic_worker.hpp"
#include "framework/sql/database.hpp"
#include "tests/desktop/desktop_fixture.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/mail_relay.hpp"
#include "tests/support/patient_records.hpp"
#include "tests/support/time_scale.hpp"

namespace qn::desktop {
namespace {

namespace chr = std::chrono;

// Builds a back end on a fresh data folder, points its mail at the test relay and stores one
// confirmed appointment, whose id stays in rdv for the queries of the tests.
class ReminderWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    // Without a relay there is nothing to deliver to, so the test is skipped, not failed.
    // GTEST_SKIP returns from SetUp, which leaves app null.
    auto found = test::MailRelay::from_env();
    if (!found) GTEST_SKIP() << "test mail relay not started (run through scripts/test)";
    relay = *found;
    // The callback changes the configuration as the back end is created: the relay has its own
    // certificate authority and runs on a private host.
    app = create_backend(folder.data(), test::desktop_env(folder.data()), false, [this](config::Config& c) {
      c.mail_extra_ca_file = relay.ca_file;
      c.mail_allow_private_hosts = true;
    });
    auto s = app->db->session();
    const auto cabinet = test::make_cabinet(s, "Cabinet des Lilas");
    const auto user = test::make_user(s, cabinet, "ortho", "Praticien");
    const auto patient = test::make_patient(s, cabinet, user, "Martin", "Paul");
    s.execute("UPDATE patients SET email = :e WHERE id = :id", {{"e", address}, {"id", patient}});
    relay.serve_practice(s, *app->settings_cipher, cabinet);
    models::RendezVous r;
    r.cabinet_id = cabinet;
    r.patient_id = patient;
    r.orthoptiste_id = user;
    // Appointments keep the local wall clock; two hours ahead is within the default 24-hour window.
    r.date_debut = chr::floor<chr::minutes>(utils::local_reading(chr::system_clock::now())) + chr::hours{2};
    r.date_fin = r.date_debut + chr::minutes{30};
    r.motif = "Bilan orthoptique";
    r.statut = "confirmé";
    r.created_by = user;
    rdv = models::RendezVous::create(s, r).id;
    s.commit();
  }

  // Waits until the worker has gone through `n` runs that did their work.
  bool ran(const PeriodicWorker& worker, int n) {
    // The limit is stretched by the machine's time scale, and the same scaled value goes into the
    // timeout report.
    const auto until = chr::steady_clock::now() + test::scaled(chr::seconds(30));
    while (worker.successes() < n) {
      if (chr::steady_clock::now() > until) {
        test::report_wait_timeout("run " + std::to_string(n) + " of the reminders", test::scaled(chr::seconds(30)));
        return false;
      }
      std::this_thread::sleep_for(chr::milliseconds(10));
    }
    return true;
  }

  // Counts the log rows of this appointment's reminder with status envoye; a second mailing would
  // make it 2.
  std::int64_t reminders_logged() {
    auto s = app->db->session();
    return s.scalar("SELECT COUNT(*) FROM email_logs WHERE rdv_id = :id AND type_email = :t AND statut = :st",
                    {{"id", rdv}, {"t", "rappel_rdv"}, {"st", "envoye"}})
        ->as_int();
  }

  test::MailRelay relay;
  // Declared before app, so app is destroyed first, while its folder still exists.
  test::DesktopFolder folder;
  std::shared_ptr<App> app;
  // A fresh address for each test, so that relay.received cannot find another test's mail.
  const std::string address = test::MailRelay::unique_address("rappel");
  std::int64_t rdv = 0;
};

TEST_F(ReminderWorker, ADueReminderIsMailedAtStartAndOnlyOnce) {
  auto worker = email_reminders_worker(app, chr::milliseconds(20));
  worker->start();
  // Three runs, 20 ms apart: the first mails the reminder and the next two have the chance to mail
  // it again.
  ASSERT_TRUE(ran(*worker, 3));
  EXPECT_TRUE(worker->close());
  EXPECT_EQ(reminders_logged(), 1);
  const auto got = relay.received(address);
  ASSERT_FALSE(got.is_null());
  // rfind with position 0 looks at the start alone, so the result 0 means the subject begins with
  // this text.
  EXPECT_EQ(got["subject"].get<std::string>().rfind("Rappel RDV - ", 0), 0u) << got["subject"];
  auto s = app->db->session();
  EXPECT_EQ(s.scalar("SELECT rappel_envoye FROM rendezvous WHERE id = :id", {{"id", rdv}})->as_bool(), true);
}

}  // namespace
}  // namespace qn::desktop
