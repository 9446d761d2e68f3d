#include "desktop/recurring_expenses.hpp"

#include <pthread.h>

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "app/app.hpp"
#include "app/services/billing/depenses_service.hpp"
#include "app/utils/dates.hpp"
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

// Shared with the thread, which may outlive the object when a pass is still running at close.
struct RecurringExpenses::State {
  std::shared_ptr<App> app;
  Options options;
  std::mutex mutex;
  std::condition_variable changed;
  bool stop = false;
  bool running = false;
  std::optional<sql::Timestamp> last_run;

  void run() {
    std::unique_lock lock(mutex);
    while (!stop) {
      lock.unlock();
      const sql::Timestamp day = options.today();
      std::optional<sql::Timestamp> done;
      {
        std::lock_guard seen(mutex);
        done = last_run;
      }
      if (done != day) {
        try {
          const int created = generate_recurring_expenses(*app, day);
          if (created > 0) QN_LOG_INFO("{} dépense(s) récurrente(s) générée(s)", created);
          std::lock_guard ok(mutex);
          last_run = day;
        } catch (const std::exception& e) {
          QN_LOG_ERROR("Génération des dépenses récurrentes impossible: {}", e.what());
        }
      }
      lock.lock();
      changed.wait_for(lock, options.interval, [this] { return stop; });
    }
    running = false;
    app.reset();
    changed.notify_all();
  }
};

RecurringExpenses::RecurringExpenses(std::shared_ptr<App> app) : RecurringExpenses(std::move(app), Options{}) {}

RecurringExpenses::RecurringExpenses(std::shared_ptr<App> app, Options options) : state_(std::make_shared<State>()) {
  state_->app = std::move(app);
  state_->options = std::move(options);
  if (!state_->options.today) state_->options.today = [] { return utils::local_today(); };
}

RecurringExpenses::~RecurringExpenses() { close(); }

void RecurringExpenses::start() {
  std::lock_guard lock(state_->mutex);
  if (state_->running || state_->stop) return;
  state_->running = true;
  std::thread worker([state = state_] { state->run(); });
  ::pthread_setname_np(worker.native_handle(), std::string(kRecurringThreadName).substr(0, 15).c_str());
  // Waited for through `running`, never joined: a pass that outlasts close() must not hold the close up.
  worker.detach();
}

bool RecurringExpenses::close(std::chrono::milliseconds timeout) {
  std::unique_lock lock(state_->mutex);
  state_->stop = true;
  state_->changed.notify_all();
  return state_->changed.wait_for(lock, timeout, [this] { return !state_->running; });
}

std::optional<sql::Timestamp> RecurringExpenses::last_run() const {
  std::lock_guard lock(state_->mutex);
  return state_->last_run;
}

}  // namespace qn::desktop
