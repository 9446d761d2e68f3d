// The main workstation's recurring-expense worker on a desktop data folder: the catch-up after days closed,
// inactive practices left alone, one pass a day, a failed pass tried again, and a prompt stop.
#include <atomic>
#include <chrono>
#include <thread>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/depense.hpp"
#include "app/utils/dates.hpp"
#include "desktop/periodic_worker.hpp"
#include "desktop/recurring_expenses.hpp"
#include "framework/sql/database.hpp"
#include "tests/desktop/desktop_fixture.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/patient_records.hpp"
#include "tests/support/time_scale.hpp"

namespace qn::desktop {
namespace {

using sql::Timestamp;

Timestamp day(const char* iso) { return utils::parse_day(iso).value(); }

class RecurringWorker : public ::testing::Test {
 protected:
  void SetUp() override {
    app = test::desktop_backend(folder.data());
    auto s = app->db->session();
    active = test::make_cabinet(s, "Cabinet des Lilas");
    inactive = test::make_cabinet(s, "Cabinet fermé");
    s.execute("UPDATE cabinets SET is_active = :no WHERE id = :id", {{"no", false}, {"id", inactive}});
    s.commit();
  }

  void monthly_on(std::int64_t cabinet, const char* due) {
    auto s = app->db->session();
    const auto user = test::make_user(s, cabinet, "ortho" + std::to_string(cabinet), "Praticien");
    models::DepenseCategorie c;
    c.cabinet_id = cabinet;
    c.nom = "Loyer";
    models::DepenseRecurrente r;
    r.cabinet_id = cabinet;
    r.categorie_id = models::DepenseCategorie::create(s, c).id;
    r.fournisseur = "SCI Les Tilleuls";
    r.montant_ht = 80000;
    r.tva_taux = 2000;
    r.periodicite = "mensuelle";
    r.next_occurrence = day(due);
    r.created_by = user;
    models::DepenseRecurrente::create(s, r);
    s.commit();
  }

  std::vector<std::string> dates(std::int64_t cabinet) {
    auto s = app->db->session();
    std::vector<std::string> out;
    for (const auto& r : s.query("SELECT date_depense FROM depenses WHERE cabinet_id = :c ORDER BY date_depense", {{"c", cabinet}}))
      out.push_back(utils::iso_date(r["date_depense"].as_timestamp()));
    return out;
  }

  // Waits until the worker has ended `n` runs, of which `passes` did their work.
  bool reached(const PeriodicWorker& worker, int n, int passes) {
    const auto until = std::chrono::steady_clock::now() + test::scaled(std::chrono::seconds(10));
    while (worker.runs() < n || worker.successes() < passes) {
      if (std::chrono::steady_clock::now() > until) {
        test::report_wait_timeout("run " + std::to_string(n) + " of the recurring expenses",
                                  test::scaled(std::chrono::seconds(10)));
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
  }

  test::DesktopFolder folder;
  std::shared_ptr<App> app;
  std::int64_t active = 0, inactive = 0;
};

// Due on the 5th, closed from the 6th of March to the 20th of June: the three missed months at the start,
// each on its own date; the inactive practice gets nothing; checks on the same date pass nothing.
TEST_F(RecurringWorker, FirstPassCatchesUpTheMonthsMissedOfActivePracticesOnly) {
  monthly_on(active, "2024-04-05");
  monthly_on(inactive, "2024-04-05");
  std::atomic<Timestamp> today{day("2024-06-20")};
  auto worker = recurring_expenses_worker(app, std::chrono::milliseconds(20), [&] { return today.load(); });
  worker->start();
  ASSERT_TRUE(reached(*worker, 3, 1));
  EXPECT_EQ(worker->successes(), 1);
  EXPECT_EQ(dates(active), (std::vector<std::string>{"2024-04-05", "2024-05-05", "2024-06-05"}));
  EXPECT_TRUE(dates(inactive).empty());

  // The clock moves past the next due date while the program stays open: the next check generates it.
  today = day("2024-07-05");
  ASSERT_TRUE(reached(*worker, 1, 2));
  EXPECT_EQ(dates(active).size(), 4u);
  EXPECT_TRUE(worker->close());
}

// A pass that fails is tried again at the next check; the wait between two checks ends at once on close.
TEST_F(RecurringWorker, FailedPassIsRetriedAndCloseCutsTheWait) {
  monthly_on(active, "2024-06-05");
  {
    auto s = app->db->session();
    s.execute("CREATE TRIGGER refuse_depenses BEFORE INSERT ON depenses BEGIN SELECT RAISE(ABORT, 'base verrouillée'); END");
    s.commit();
  }
  auto worker = recurring_expenses_worker(app, std::chrono::milliseconds(20), [] { return day("2024-06-20"); });
  worker->start();
  ASSERT_TRUE(reached(*worker, 2, 0));
  EXPECT_EQ(worker->successes(), 0);
  {
    auto s = app->db->session();
    s.execute("DROP TRIGGER refuse_depenses");
    s.commit();
  }
  ASSERT_TRUE(reached(*worker, 3, 1));
  EXPECT_EQ(dates(active), (std::vector<std::string>{"2024-06-05"}));
  EXPECT_TRUE(worker->close());

  auto idle = recurring_expenses_worker(app, std::chrono::hours(1), [] { return day("2024-06-20"); });
  idle->start();
  ASSERT_TRUE(reached(*idle, 1, 1));
  // Within its 30 seconds although the next check is an hour away.
  EXPECT_TRUE(idle->close(std::chrono::seconds(30)));
}

}  // namespace
}  // namespace qn::desktop
