#include "framework/sql/statement_hook.hpp"

#include <memory>
#include <mutex>
#include <vector>

namespace qn::sql {
namespace {

// Copy-on-write list: notify reads a snapshot without taking the lock on the hot path.
std::mutex observers_mutex;
std::shared_ptr<const std::vector<StatementObserver>> observers = std::make_shared<std::vector<StatementObserver>>();
std::shared_ptr<const std::vector<CommitObserver>> commit_observers = std::make_shared<std::vector<CommitObserver>>();

}  // namespace

int add_statement_observer(StatementObserver observer) {
  std::lock_guard lock(observers_mutex);
  auto next = std::make_shared<std::vector<StatementObserver>>(*observers);
  next->push_back(std::move(observer));
  std::atomic_store(&observers, std::shared_ptr<const std::vector<StatementObserver>>(next));
  return static_cast<int>(next->size());
}

void notify_statement(std::string_view sql, double elapsed_ms) {
  auto current = std::atomic_load(&observers);
  for (const auto& o : *current) o(sql, elapsed_ms);
}

int add_commit_observer(CommitObserver observer) {
  std::lock_guard lock(observers_mutex);
  auto next = std::make_shared<std::vector<CommitObserver>>(*commit_observers);
  next->push_back(std::move(observer));
  std::atomic_store(&commit_observers, std::shared_ptr<const std::vector<CommitObserver>>(next));
  return static_cast<int>(next->size());
}

void notify_commit() {
  auto current = std::atomic_load(&commit_observers);
  for (const auto& o : *current) o();
}

}  // namespace qn::sql
