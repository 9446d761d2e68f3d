// The main workstation's recurring-expense worker: the desktop edition has no scheduler, so a thread of
// its own generates the due expenses of the active practice at start and again once the date has changed,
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

inline constexpr std::chrono::seconds kCheckInterval{900};
inline constexpr const char* kRecurringThreadName = "quillarion-depenses-recurrentes";

// One pass: every due occurrence up to `day` (at most services::depenses::kMaxCatchUp per template) of
// every active practice, each attributed to its template's creator. Answers the number created. An error
// ends the pass and reaches the caller; what was created before it stays (each expense is committed).
int generate_recurring_expenses(App& app, sql::Timestamp day);

class RecurringExpenses {
 public:
  struct Options {
    std::chrono::milliseconds interval = kCheckInterval;
    // Today's local date (midnight); tests move it.
    std::function<sql::Timestamp()> today;
  };

  explicit RecurringExpenses(std::shared_ptr<App> app);
  RecurringExpenses(std::shared_ptr<App> app, Options options);
  // Stops the worker as close() does.
  ~RecurringExpenses();
  RecurringExpenses(const RecurringExpenses&) = delete;
  RecurringExpenses& operator=(const RecurringExpenses&) = delete;

  // Starts the thread; its first pass runs at once.
  void start();
  // Sets the stop signal and waits for the thread at most `timeout`; a pass under way is not cut, so the
  // thread is left to end by itself when the wait runs out. Answers whether it ended within the wait.
  bool close(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // The date of the last successful pass, or nothing.
  std::optional<sql::Timestamp> last_run() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qn::desktop
