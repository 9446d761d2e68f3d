// The main workstation's automatic-rule worker: the server edition runs the task board's rules when its
// scheduler calls the check endpoint; the desktop edition has no scheduler, so a periodic worker runs
// them at start and then every hour, under the same lock that keeps two runs from overlapping.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "framework/sql/value.hpp"

namespace qn {
struct App;
}

namespace qn::desktop {

class PeriodicWorker;

inline constexpr std::chrono::seconds kRulesInterval{3600};
inline constexpr const char* kRulesThreadName = "regles-taches";

// One run of every active rule of every practice for `day`, in a database session of its own. Answers
// false when another run held the lock (nothing done). Errors reach the caller.
bool run_task_rules(App& app, sql::Timestamp day);

// The worker that runs them at start and then every `interval` (its successes count the runs that took
// the lock). `today` gives today's local date (midnight); tests move it.
std::unique_ptr<PeriodicWorker> task_rules_worker(std::shared_ptr<App> app,
                                                  std::chrono::milliseconds interval = kRulesInterval,
                                                  std::function<sql::Timestamp()> today = {});

}  // namespace qn::desktop
