// The main workstation's automatic-rule worker on a desktop data folder: a due rule makes its task at
// start with no outside call, a later run makes no second one, and close cuts the hour's wait.
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/models/tache.hpp"
#include "app/taches/board_service.hpp"
#include "app/utils/dates.hpp"
#include "desktop/periodic_worker.hpp"
#include "desktop/task_rules.hpp"
#include "framework/sql/database.hpp"
#include "tests/desktop/desktop_fixture.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/patient_records.hpp"
#include "tests/support/time_scale.hpp"

namespace qn::desktop {
namespace {

class TaskRulesWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    app = test::desktop_backend(folder.data());
    auto s = app->db->session();
    const auto cabinet = test::make_cabinet(s, "Cabinet des Lilas");
    const auto user = test::make_user(s, cabinet, "ortho", "Praticien");
    const auto patient = test::make_patient(s, cabinet, user, "Martin", "Paul");
    seance = test::make_billing_session(s, cabinet, patient, user);
    s.execute("UPDATE seances SET date_seance = :d, statut = 'En attente' WHERE id = :id",
              {{"d", utils::iso_date(utils::local_today() - std::chrono::days{31})}, {"id", seance}});
    models::RegleAutomatique r;
    r.cabinet_id = cabinet;
    r.nom = "Impayés";
    r.type_declencheur = models::taches::kTriggerPayment;
    r.titre_tache = "Relance {patient}";
    r.colonne_id = taches::BoardService::columns(s, cabinet).front().id;
    r.delai_jours = 30;
    r.priorite_tache = "Urgent";
    r.created_by = user;
    models::RegleAutomatique::create(s, r);
    s.commit();
  }

  std::vector<std::string> titles() {
    auto s = app->db->session();
    std::vector<std::string> out;
    for (const auto& r : s.query("SELECT titre FROM taches WHERE description LIKE :d ORDER BY id",
                                 {{"d", "%Séance #" + std::to_string(seance) + " %"}}))
      out.push_back(r.get<std::string>("titre"));
    return out;
  }

  // Waits until the worker has gone through `n` runs.
  bool ran(const PeriodicWorker& worker, int n) {
    const auto until = std::chrono::steady_clock::now() + test::scaled(std::chrono::seconds(10));
    while (worker.successes() < n) {
      if (std::chrono::steady_clock::now() > until) {
        test::report_wait_timeout("run " + std::to_string(n) + " of the automatic rules", test::scaled(std::chrono::seconds(10)));
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  test::DesktopFolder folder;
  std::shared_ptr<App> app;
  std::int64_t seance = 0;
};

TEST_F(TaskRulesWorker, ADueRuleMakesItsTaskAtStartAndOnlyOnce) {
  EXPECT_TRUE(titles().empty());
  {
    auto worker = task_rules_worker(app, std::chrono::milliseconds(20));
    worker->start();
    ASSERT_TRUE(ran(*worker, 3));
    EXPECT_EQ(titles(), (std::vector<std::string>{"Relance Paul Martin"}));
    EXPECT_TRUE(worker->close());
  }
  // An hour between runs: the first runs at once, and close does not wait for the next.
  auto hourly = task_rules_worker(app);
  hourly->start();
  ASSERT_TRUE(ran(*hourly, 1));
  EXPECT_EQ(titles().size(), 1u);
  EXPECT_TRUE(hourly->close(std::chrono::seconds(30)));
  EXPECT_EQ(hourly->runs(), 1);
}

}  // namespace
}  // namespace qn::desktop
