// The main workstation's recurring expenses: the desktop edition has no scheduler, so a periodic worker
// generates the due expenses of the active practices at start and again once the date has changed,
// catching up the occurrences that fell due while the program was closed.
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

inline constexpr std::chrono::seconds kCheckInterval{900};
inline constexpr const char* kRecurringThreadName = "depenses-recur";

// One pass: every due occurrence up to `day` (at most services::depenses::kMaxCatchUp per template) of
// every active practice, each attributed to its template's creator. Answers the number created. An error
// ends the pass and reaches the caller; what was created before it stays (each expense is committed).
int generate_recurring_expenses(App& app, sql::Timestamp day);

// The worker that runs it: a pass at start, then one at every check whose date differs from the last
// successful pass (the worker's successes count the passes). `today` gives today's local date (midnight);
// tests move it.
std::unique_ptr<PeriodicWorker> recurring_expenses_worker(std::shared_ptr<App> app,
                                                          std::chrono::milliseconds interval = kCheckInterval,
                                                          std::function<sql::Timestamp()> today = {});

}  // namespace qn::desktop
