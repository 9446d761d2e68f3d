// The main workstation's automatic-rule worker: the server edition runs the task board's rules when its
// scheduler calls the check endpoint; the desktop edition has no scheduler, so a thread of its own runs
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

inline constexpr std::chrono::seconds kRulesInterval{3600};
inline constexpr const char* kRulesThreadName = "quillarion-regles-taches";

// One run of every active rule of every practice for `day`, in a database session of its own. Answers
// false when another run held the lock (nothing done). Errors reach the caller.
bool run_task_rules(App& app, sql::Timestamp day);

class TaskRules {
 public:
  struct Options {
    std::chrono::milliseconds interval = kRulesInterval;
    // Today's local date (midnight); tests move it.
    std::function<sql::Timestamp()> today;
  };

  explicit TaskRules(std::shared_ptr<App> app);
  TaskRules(std::shared_ptr<App> app, Options options);
  // Stops the worker as close() does.
  ~TaskRules();
  TaskRules(const TaskRules&) = delete;
  TaskRules& operator=(const TaskRules&) = delete;

  // Starts the thread; its first run is at once.
  void start();
  // Sets the stop signal and waits for the thread at most `timeout`; a run under way is not cut, so the
  // thread is left to end by itself when the wait runs out. Answers whether it ended within the wait.
  bool close(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  // The number of runs that went through (lock taken, no error).
  int runs() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qn::desktop
