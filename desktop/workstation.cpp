#include "desktop/workstation.hpp"

#include "app/app.hpp"
#include "desktop/backend.hpp"
#include "framework/kv/store.hpp"
#include "framework/log/logging.hpp"

namespace qn::desktop {

namespace fs = std::filesystem;

namespace {

std::unique_ptr<DatabaseLock> take_instance_lock(const fs::path& directory) {
  try {
    return std::make_unique<DatabaseLock>(directory, false);
  } catch (const DesktopError&) {
    throw DesktopError(kAlreadyRunning);
  }
}

}  // namespace

Workstation::Workstation(fs::path directory) : directory_(std::move(directory)) {
  create_data_directory(directory_);
  lock_ = take_instance_lock(directory_);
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
