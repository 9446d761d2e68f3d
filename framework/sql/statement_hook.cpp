#include "framework/sql/statement_hook.hpp"

#include <algorithm>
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

namespace {

bool statement_word_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '"' ||
         c == '.';
}

// The next word of `sql` from `i` (letters, digits, _, quotes and dots), skipping anything else.
std::string_view statement_word(std::string_view sql, std::size_t& i) {
  while (i < sql.size() && !statement_word_char(sql[i])) ++i;
  const std::size_t start = i;
  while (i < sql.size() && statement_word_char(sql[i])) ++i;
  return sql.substr(start, i - start);
}

bool same_ascii_ci(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
         });
}

// A table name without its schema and quotes, among `tables`.
bool one_of_tables(std::string_view word, std::span<const std::string_view> tables) {
  if (const auto dot = word.rfind('.'); dot != std::string_view::npos) word = word.substr(dot + 1);
  if (word.size() >= 2 && word.front() == '"' && word.back() == '"') word = word.substr(1, word.size() - 2);
  return std::any_of(tables.begin(), tables.end(), [&](std::string_view t) { return same_ascii_ci(word, t); });
}

}  // namespace

bool statement_may_write(std::string_view sql, std::span<const std::string_view> tables) {
  std::size_t i = 0;
  const auto verb = statement_word(sql, i);
  if (same_ascii_ci(verb, "UPDATE")) {
    auto table = statement_word(sql, i);
    if (same_ascii_ci(table, "OR")) {  // UPDATE OR REPLACE t
      statement_word(sql, i);
      table = statement_word(sql, i);
    }
    return one_of_tables(table, tables);
  }
  if (same_ascii_ci(verb, "INSERT") || same_ascii_ci(verb, "REPLACE") || same_ascii_ci(verb, "DELETE")) {
    // INSERT [OR REPLACE] INTO t, REPLACE INTO t, DELETE FROM t
    for (int words = 0; words < 4 && i < sql.size(); ++words) {
      const auto w = statement_word(sql, i);
      if (same_ascii_ci(w, "INTO") || same_ascii_ci(w, "FROM")) return one_of_tables(statement_word(sql, i), tables);
    }
    return false;
  }
  for (std::string_view other : {"WITH", "TRUNCATE", "DROP", "ALTER", "MERGE", "COPY"}) {
    if (!same_ascii_ci(verb, other)) continue;
    while (i < sql.size()) {
      const auto w = statement_word(sql, i);
      if (w.empty()) break;
      if (one_of_tables(w, tables)) return true;
    }
    return false;
  }
  return false;
}

}  // namespace qn::sql
