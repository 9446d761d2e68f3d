/*
 * schedule() puts paths into a queue ordered by deadline and run(), on the one worker thread,
 * sleeps until the first is due and removes it, both sharing the queue and the stop flag under one
 * mutex.
 */
#include "app/abonnement/deletion_timer.hpp"

#include <system_error>

#include "framework/log/logging.hpp"

namespace qn::abonnement {

DeletionTimer::~DeletionTimer() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  wake_.notify_all();
  if (thread_.joinable()) thread_.join();
}

void DeletionTimer::schedule(std::filesystem::path path, std::chrono::seconds delay) {
  QN_LOG_INFO("Export RGPD {} programmé pour suppression dans {} secondes", path.string(), delay.count());
  {
    std::lock_guard lock(mutex_);
    queue_.emplace(Clock::now() + delay, std::move(path));
    if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
  }
  wake_.notify_all();
}

void DeletionTimer::run() {
  std::unique_lock lock(mutex_);
  while (!stopping_) {
    if (queue_.empty()) {
      wake_.wait(lock);
      continue;
    }
    const auto due = queue_.top().first;
    if (Clock::now() < due) {
      // A file with an earlier deadline, or the stop, ends this wait early; the loop then reads
      // the top afresh.
      wake_.wait_until(lock, due);
      continue;
    }
    const std::filesystem::path path = queue_.top().second;
    queue_.pop();
    // The entry is popped and its path copied, so schedule() need not wait for the disk.
    lock.unlock();
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
      if (std::filesystem::remove(path, ec)) QN_LOG_INFO("Export RGPD supprimé automatiquement: {}", path.string());
      else QN_LOG_WARNING("Suppression de l'export RGPD {} impossible: {}", path.string(), ec.message());
    }
    lock.lock();
  }
}

}  // namespace qn::abonnement
