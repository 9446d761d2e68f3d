// One thread that deletes files at their deadlines: a queue ordered by deadline, woken when an earlier one
// is added. The thread starts with the first file and is joined when the timer is destroyed (files still
// waiting then are left for the export folder's sweep at the next start).
#pragma once

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <queue>
#include <thread>
#include <utility>
#include <vector>

namespace qn::abonnement {

class DeletionTimer {
 public:
  using Clock = std::chrono::steady_clock;
  DeletionTimer() = default;
  ~DeletionTimer();
  DeletionTimer(const DeletionTimer&) = delete;
  DeletionTimer& operator=(const DeletionTimer&) = delete;

  // Deletes `path` once `delay` has passed (logged; a failure to delete is a warning).
  void schedule(std::filesystem::path path, std::chrono::seconds delay);

 private:
  using Entry = std::pair<Clock::time_point, std::filesystem::path>;
  struct Later {
    bool operator()(const Entry& a, const Entry& b) const { return a.first > b.first; }
  };
  void run();

  std::mutex mutex_;
  std::condition_variable wake_;
  std::priority_queue<Entry, std::vector<Entry>, Later> queue_;
  bool stopping_ = false;
  std::thread thread_;
};

}  // namespace qn::abonnement
