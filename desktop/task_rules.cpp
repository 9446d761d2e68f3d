#include "desktop/task_rules.hpp"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

#include "app/app.hpp"
#include "app/taches/rules_service.hpp"
#include "app/utils/dates.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"

namespace qn::desktop {

bool run_task_rules(App& app, sql::Timestamp day) {
  auto s = app.db->session();
  try {
    return taches::run_automatic_rules(s, *app.redis, day);
  } catch (...) {
    s.rollback();
    throw;
  }
}

// Shared with the thread, which may outlive the object when a run is still going at close.
struct TaskRules::State {
  std::shared_ptr<App> app;
  Options options;
  std::mutex mutex;
  std::condition_variable changed;
  bool stop = false;
  bool running = false;
  int runs = 0;

  void run() {
    std::unique_lock lock(mutex);
    while (!stop) {
      lock.unlock();
      bool done = false;
      try {
        done = run_task_rules(*app, options.today());
      } catch (const std::exception& e) {
        QN_LOG_ERROR("Vérification des règles automatiques impossible: {}", e.what());
      }
      lock.lock();
      if (done) ++runs;
      changed.notify_all();
      changed.wait_for(lock, options.interval, [this] { return stop; });
    }
    running = false;
    app.reset();
    changed.notify_all();
  }
};

TaskRules::TaskRules(std::shared_ptr<App> app) : TaskRules(std::move(app), Options{}) {}

TaskRules::TaskRules(std::shared_ptr<App> app, Options options) : state_(std::make_shared<State>()) {
  state_->app = std::move(app);
  state_->options = std::move(options);
  if (!state_->options.today) state_->options.today = [] { return utils::local_today(); };
}

TaskRules::~TaskRules() { close(); }

void TaskRules::start() {
  std::lock_guard lock(state_->mutex);
  if (state_->running || state_->stop) return;
  state_->running = true;
  std::thread worker([state = state_] { state->run(); });
  ::pthread_setname_np(worker.native_handle(), std::string(kRulesThreadName).substr(0, 15).c_str());
  // Waited for through `running`, never joined: a run that outlasts close() must not hold the close up.
  worker.detach();
}

bool TaskRules::close(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  state_->stop = true;
  state_->changed.notify_all();
  return state_->changed.wait_for(lock, timeout, [this] { return !state_->running; });
}

int TaskRules::runs() const {
  std::lock_guard lock(state_->mutex);
  return state_->runs;
}

}  // namespace qn::desktop
