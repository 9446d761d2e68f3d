// The main workstation's background work: the desktop edition has no scheduler, so each periodic job
// (recurring expenses, the task board's rules, the mail reminders) runs on a thread of its own, at start
// and then every period, until the program stops.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

namespace qn::desktop {

class PeriodicWorker {
 public:
  struct Options {
    // Names the thread (its first 15 characters) and the log lines.
    std::string name;
    std::chrono::milliseconds period{0};
    // One run. Answers whether it did its work (false: nothing was due, or another run held the job's own
    // lock); an exception is logged and the job runs again at the next period.
    std::function<bool()> job;
  };

  explicit PeriodicWorker(Options options);
  // Stops the worker as close() does.
  ~PeriodicWorker();
  PeriodicWorker(const PeriodicWorker&) = delete;
  PeriodicWorker& operator=(const PeriodicWorker&) = delete;

  // Starts the thread; its first run is at once. Once only.
  void start();
  // Sets the stop signal and waits for the thread at most `timeout`; a run under way is not cut, so the
  // thread is left to end by itself when the wait runs out. Answers whether it ended within the wait.
  bool close(std::chrono::milliseconds timeout = std::chrono::seconds(30));

  const std::string& name() const;
  // Runs that ended, whatever their outcome, and those among them that did their work.
  int runs() const;
  int successes() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
};

}  // namespace qn::desktop
