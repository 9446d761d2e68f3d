#include "desktop/periodic_worker.hpp"

#include <pthread.h>

#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>

#include "framework/log/logging.hpp"

namespace qn::desktop {

namespace {

// Held for the length of every run of every worker: the jobs all write the one SQLite database, and a long
// run (a reminder batch waiting on a mail server) must not make another job's writes wait on the busy
// timeout and fail.
std::timed_mutex& background_runs() {
  static std::timed_mutex m;
  return m;
}

}  // namespace

// Shared with the thread, which may outlive the object when a run is still going at close.
struct PeriodicWorker::State {
  Options options;
  std::mutex mutex;
  std::condition_variable changed;
  bool started = false;
  bool stop = false;
  bool running = false;
  int runs = 0;
  int successes = 0;

  bool stopping() {
    std::lock_guard seen(mutex);
    return stop;
  }

  void run() {
    std::unique_lock lock(mutex);
    while (!stop) {
      lock.unlock();
      bool ran = false, done = false;
      // Another worker's run may last (a mail server that answers slowly): the wait for it ends on close.
      std::unique_lock one_at_a_time(background_runs(), std::defer_lock);
      while (!one_at_a_time.try_lock_for(std::chrono::milliseconds(50)) && !stopping()) {
      }
      if (one_at_a_time.owns_lock() && !stopping()) {
        ran = true;
        try {
          done = options.job();
        } catch (const std::exception& e) {
          QN_LOG_ERROR("Tâche de fond {} en échec: {}", options.name, e.what());
        }
      }
      if (one_at_a_time.owns_lock()) one_at_a_time.unlock();
      lock.lock();
      if (ran) ++runs;
      if (done) ++successes;
      changed.notify_all();
      changed.wait_for(lock, options.period, [this] { return stop; });
    }
    running = false;
    // What the job holds (the application) is let go before close() hears of the end.
    options.job = nullptr;
    changed.notify_all();
  }
};

PeriodicWorker::PeriodicWorker(Options options) : state_(std::make_shared<State>()) {
  state_->options = std::move(options);
}

PeriodicWorker::~PeriodicWorker() { close(); }

void PeriodicWorker::start() {
  std::lock_guard lock(state_->mutex);
  if (state_->started || state_->stop) return;
  state_->started = state_->running = true;
  std::thread worker([state = state_] { state->run(); });
  ::pthread_setname_np(worker.native_handle(), state_->options.name.substr(0, 15).c_str());
  // Waited for through `running`, never joined: a run that outlasts close() must not hold the close up.
  worker.detach();
}

bool PeriodicWorker::close(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  state_->stop = true;
  state_->changed.notify_all();
  return state_->changed.wait_for(lock, timeout, [this] { return !state_->running; });
}

const std::string& PeriodicWorker::name() const { return state_->options.name; }

int PeriodicWorker::runs() const {
  std::lock_guard lock(state_->mutex);
  return state_->runs;
}

int PeriodicWorker::successes() const {
  std::lock_guard lock(state_->mutex);
  return state_->successes;
}

}  // namespace qn::desktop
