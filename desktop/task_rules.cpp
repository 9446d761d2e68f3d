/*
 * Runs the automatic rules in a database session opened for each call, and wraps that call in a
 * job for a periodic worker.
 */
#include "desktop/task_rules.hpp"

#include "app/app.hpp"
#include "app/taches/rules_service.hpp"
#include "app/utils/dates.hpp"
#include "desktop/periodic_worker.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"

namespace qn::desktop {

bool run_task_rules(App& app, sql::Timestamp day) {
  auto s = app.db->session();
  try {
    return taches::run_automatic_rules(s, *app.redis, day);
  } catch (...) {
    // Undoes the session's uncommitted work before the same exception goes on to the caller.
    s.rollback();
    throw;
  }
}

std::unique_ptr<PeriodicWorker> task_rules_worker(std::shared_ptr<App> app, std::chrono::milliseconds interval,
                                                  std::function<sql::Timestamp()> today) {
  if (!today) today = [] { return utils::local_today(); };
  // The job shares ownership of the App, and asks for the day at each run, so a program left open
  // past midnight moves to the new date.
  auto job = [app = std::move(app), today = std::move(today)] { return run_task_rules(*app, today()); };
  return std::make_unique<PeriodicWorker>(
      PeriodicWorker::Options{.name = kRulesThreadName, .period = interval, .job = std::move(job)});
}

}  // namespace qn::desktop
