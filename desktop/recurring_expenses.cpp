/*
 * Generates the recurring expenses that have fallen due for the active practices, and wraps that
 * pass in a periodic worker. At every check the worker's job compares today's date with that of
 * the last successful pass and runs only when they differ. That date lives in memory, so a
 * restarted program makes a pass at once.
 */
#include "desktop/recurring_expenses.hpp"

#include <optional>

#include "app/app.hpp"
#include "app/services/billing/depenses_service.hpp"
#include "app/utils/dates.hpp"
#include "desktop/periodic_worker.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"

namespace qn::desktop {

int generate_recurring_expenses(App& app, sql::Timestamp day) {
  auto s = app.db->session();
  try {
    std::vector<std::int64_t> practices;
    for (const auto& row : s.query("SELECT id FROM cabinets WHERE is_active = :active ORDER BY id", {{"active", true}}))
      practices.push_back(row.get<std::int64_t>("id"));
    int created = 0;
    for (const std::int64_t cabinet_id : practices)
      created += static_cast<int>(
          services::depenses::generate_due(s, cabinet_id, std::nullopt, day, /*catch_up=*/true).size());
    return created;
  } catch (...) {
    s.rollback();
    throw;
  }
}

std::unique_ptr<PeriodicWorker> recurring_expenses_worker(std::shared_ptr<App> app, std::chrono::milliseconds interval,
                                                          std::function<sql::Timestamp()> today) {
  if (!today) today = [] { return utils::local_today(); };
  // Only this worker's thread reads and writes it.
  auto last_run = std::make_shared<std::optional<sql::Timestamp>>();
  auto job = [app = std::move(app), today = std::move(today), last_run] {
    const sql::Timestamp day = today();
    if (*last_run == day) return false;
    // A pass that throws skips the assignment below, so the same day is tried again at the next
    // check, 900 seconds later by default. Setting the date first would lose the rest of that
    // day's expenses until the date changed.
    const int created = generate_recurring_expenses(*app, day);
    if (created > 0) QN_LOG_INFO("{} dépense(s) récurrente(s) générée(s)", created);
    *last_run = day;
    return true;
  };
  return std::make_unique<PeriodicWorker>(
      PeriodicWorker::Options{.name = kRecurringThreadName, .period = interval, .job = std::move(job)});
}

}  // namespace qn::desktop
