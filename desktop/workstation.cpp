#include "desktop/workstation.hpp"

#include <algorithm>
#include <cstdio>

#include "app/app.hpp"
#include "desktop/backend.hpp"
#include "desktop/email_reminders.hpp"
#include "desktop/network/controller.hpp"
#include "desktop/network/protocol.hpp"
#include "desktop/network/registry.hpp"
#include "desktop/periodic_worker.hpp"
#include "desktop/recurring_expenses.hpp"
#include "desktop/task_rules.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/kv/store.hpp"
#include "framework/log/logging.hpp"

namespace qn::desktop {

namespace fs = std::filesystem;

std::unique_ptr<DatabaseLock> take_instance_lock(const fs::path& directory) {
  try {
    return std::make_unique<DatabaseLock>(directory, false);
  } catch (const DesktopError&) {
    throw DesktopError(kAlreadyRunning);
  }
}

bool is_first_start(const fs::path& directory) {
  std::error_code ec;
  for (const char* name : {kClientFile, kDatabaseFile, kSettingsFile})
    if (fs::exists(fs::symlink_status(directory / name, ec))) return false;
  return true;
}

bool certificate_accepted(const CertificateError& error) {
  if (!error.pinned || !error.leaf_der || !error.overridable || !error.same_origin) return false;
  const std::string seen = network::fingerprint(*error.leaf_der);
  return crypto::equal_constant_time(crypto::to_bytes(seen), crypto::to_bytes(*error.pinned));
}

ScreenRect fit_in_screen(ScreenRect window, const ScreenRect& available) {
  if (available.width <= 0 || available.height <= 0) return window;
  window.width = std::clamp(window.width, 1, available.width);
  window.height = std::clamp(window.height, 1, available.height);
  window.x = std::clamp(window.x, available.x, available.x + available.width - window.width);
  window.y = std::clamp(window.y, available.y, available.y + available.height - window.height);
  return window;
}

std::optional<std::string> close_confirmation(const network::NetworkConfig* devices, bool listening) {
  if (!devices || !listening) return std::nullopt;
  const std::size_t seen = devices->active_devices(kActiveDeviceWindow).size();
  if (seen == 0) return std::nullopt;
  return std::to_string(seen) +
         " poste(s) secondaire(s) ont utilisé Quillarion ces 5 dernières minutes. Fermer Quillarion sur ce poste "
         "principal interrompra leur accès.\n\nFermer quand même ?";
}

Workstation::Workstation(fs::path directory) : directory_(std::move(directory)) {
  create_data_directory(directory_);
  lock_ = take_instance_lock(directory_);
  settings_ = load_settings(directory_);
}

Workstation::Workstation(fs::path directory, LockHeld) : directory_(std::move(directory)) {
  settings_ = load_settings(directory_);
}

Workstation::~Workstation() { shutdown(); }

void Workstation::configure_environment() {
  if (environment_set_) return;
  desktop::configure_environment(settings_, directory_);
  // The process's copy of its environment is taken here too, on the same thread, rather than by the worker
  // that builds the back end while other threads run.
  config::process_env();
  environment_set_ = true;
}

void Workstation::build_backend() {
  configure_environment();
  std::error_code ec;
  previous_working_folder_ = fs::current_path(ec);
  fs::current_path(directory_);
  // The values just set, whether or not this process read its environment before (a test suite may have).
  config::Env env = config::process_env();
  for (auto& [name, value] : desktop_environment(settings_, directory_)) env[name] = value;
  app_ = create_backend(directory_, env, true);
  // The migration checks, the integrity check and the backup read the whole database through SQLite's page
  // caches: several MB at their peak, all freed by now but kept by the allocator (5 of the 14 MB the back
  // end held after its first page).
  release_freed_memory();
}

void Workstation::start_worker(std::unique_ptr<PeriodicWorker> worker) {
  worker->start();
  workers_.push_back(std::move(worker));
}

void Workstation::start_expenses() { start_worker(recurring_expenses_worker(app_)); }

void Workstation::start_task_rules() { start_worker(task_rules_worker(app_)); }

void Workstation::start_email_reminders() { start_worker(email_reminders_worker(app_)); }

std::optional<std::string> Workstation::start_network() {
  try {
    network_ = std::make_unique<network::NetworkController>(*app_, directory_);
  } catch (const network::NetworkError& e) {
    return std::string(e.what());
  }
  network_->apply();
  return network_->error();
}

void Workstation::serve() {
  token_ = make_run_token();
  server_ = std::make_unique<LocalServer>(app_, token_);
  server_->start();
}

const std::string& Workstation::url() const {
  static const std::string none;
  return server_ ? server_->url() : none;
}

unsigned short Workstation::port() const { return server_ ? server_->port() : 0; }

void Workstation::shutdown() {
  if (down_) return;
  down_ = true;
  // No background run may start once the database is released.
  for (const auto& worker : workers_)
    if (!worker->close(std::chrono::seconds(30)))
      QN_LOG_WARNING("Tâche de fond {} toujours en cours à la fermeture", worker->name());
  workers_.clear();
  if (network_) network_->close();
  network_.reset();
  if (server_) server_->close();
  server_.reset();
  // The key store is emptied after everything that could still write to it has gone.
  std::shared_ptr<kv::Store> key_store = app_ ? app_->encryption_redis : nullptr;
  app_.reset();
  if (key_store) key_store->flushdb();
  key_store.reset();
  if (previous_working_folder_) {
    std::error_code ec;
    fs::current_path(*previous_working_folder_, ec);
  }
  lock_.reset();
}

}  // namespace qn::desktop
