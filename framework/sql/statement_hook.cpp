#include "framework/sql/statement_hook.hpp"
#include "framework/sql/unseen_columns.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <vector>

namespace qn::sql {
namespace {

// Copy-on-write lists: notify reads a snapshot without taking the lock on the hot path. Made at first use,
// so that a watch built while the program's statics are built (another file's) finds them.
struct Observers {
  std::mutex mutex;
  std::shared_ptr<const std::vector<StatementObserver>> statements = std::make_shared<std::vector<StatementObserver>>();
  std::shared_ptr<const std::vector<CommitObserver>> commits = std::make_shared<std::vector<CommitObserver>>();
};

Observers& observers() {
  static Observers o;
  return o;
}

}  // namespace

int add_statement_observer(StatementObserver observer) {
  auto& o = observers();
  std::lock_guard lock(o.mutex);
  auto next = std::make_shared<std::vector<StatementObserver>>(*o.statements);
  next->push_back(std::move(observer));
  std::atomic_store(&o.statements, std::shared_ptr<const std::vector<StatementObserver>>(next));
  return static_cast<int>(next->size());
}

void notify_statement(std::string_view sql, double elapsed_ms) {
  auto current = std::atomic_load(&observers().statements);
  for (const auto& o : *current) o(sql, elapsed_ms);
}

int add_commit_observer(CommitObserver observer) {
  auto& o = observers();
  std::lock_guard lock(o.mutex);
  auto next = std::make_shared<std::vector<CommitObserver>>(*o.commits);
  next->push_back(std::move(observer));
  std::atomic_store(&o.commits, std::shared_ptr<const std::vector<CommitObserver>>(next));
  return static_cast<int>(next->size());
}

void notify_commit() {
  auto current = std::atomic_load(&observers().commits);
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

bool statement_sets_only(std::string_view sql, std::string_view table, std::span<const std::string_view> columns) {
  std::size_t i = 0;
  if (!same_ascii_ci(statement_word(sql, i), "UPDATE")) return false;
  const std::string_view tables[] = {table};
  if (!one_of_tables(statement_word(sql, i), tables)) return false;
  if (!same_ascii_ci(statement_word(sql, i), "SET")) return false;
  // Each assignment "column = expression" up to a comma outside parentheses and quotes, until the
  // clause after the list (WHERE, FROM, RETURNING) or the end.
  bool any = false;
  while (true) {
    while (i < sql.size() && (sql[i] == ' ' || sql[i] == '\t' || sql[i] == '\n' || sql[i] == '\r')) ++i;
    if (i < sql.size() && sql[i] == '(') return false;  // SET (a, b) = ...
    const auto column = statement_word(sql, i);
    if (column.empty()) return false;
    if (!one_of_tables(column, columns)) return false;  // the same comparison: quotes and prefix dropped
    any = true;
    int depth = 0;
    char quote = 0;
    bool next = false;
    for (; i < sql.size(); ++i) {
      const char ch = sql[i];
      if (quote) {
        if (ch == quote) quote = 0;
        continue;
      }
      if (ch == '\'' || ch == '"') {
        quote = ch;
      } else if (ch == '(') {
        ++depth;
      } else if (ch == ')') {
        --depth;
      } else if (depth == 0 && ch == ',') {
        ++i;
        next = true;
        break;
      } else if (depth == 0 && statement_word_char(ch) && (i == 0 || !statement_word_char(sql[i - 1]))) {
        std::size_t j = i;
        const auto w = statement_word(sql, j);
        if (same_ascii_ci(w, "WHERE") || same_ascii_ci(w, "FROM") || same_ascii_ci(w, "RETURNING")) return any;
        i = j - 1;
      }
    }
    if (!next) return any;
  }
}

namespace {

std::atomic<unsigned> write_watches{0};
// One bit per watch: set while this thread holds uncommitted writes of that watch's tables.
thread_local std::uint64_t written_uncommitted_bits = 0;

// The updates each watch ignores, registered at static initialisation before any statement runs: read
// without a lock (the count published last).
struct IgnoredUpdates {
  const WriteWatch* watch = nullptr;
  std::string_view table;
  std::span<const std::string_view> columns;
};
std::array<IgnoredUpdates, 64> ignored_updates;
std::atomic<std::size_t> ignored_count{0};

}  // namespace

void ignore_updates_of(const WriteWatch& watch, std::string_view table, std::span<const std::string_view> columns) {
  const std::size_t n = ignored_count.load(std::memory_order_relaxed);
  if (n >= ignored_updates.size()) throw std::logic_error("trop de colonnes ignorées");
  ignored_updates[n] = {&watch, table, columns};
  ignored_count.store(n + 1, std::memory_order_release);
}

bool watch_counts(const WriteWatch& watch, std::string_view sql) {
  if (!watch.may_write(sql)) return false;
  const std::size_t n = ignored_count.load(std::memory_order_acquire);
  for (std::size_t i = 0; i < n; ++i)
    if (ignored_updates[i].watch == &watch &&
        statement_sets_only(sql, ignored_updates[i].table, ignored_updates[i].columns))
      return false;
  return true;
}

WriteWatch::WriteWatch(std::span<const std::string_view> tables, std::function<void()> moved)
    : tables_(tables.begin(), tables.end()), moved_(std::move(moved)) {
  const unsigned n = write_watches.fetch_add(1);
  if (n >= 64) throw std::logic_error("trop de surveillances d'écriture");
  bit_ = std::uint64_t{1} << n;
  add_statement_observer([this](std::string_view sql, double) {
    if ((written_uncommitted_bits & bit_) != 0 || !watch_counts(*this, sql)) return;
    written_uncommitted_bits |= bit_;
    moved_();
  });
  add_commit_observer([this] {
    if ((written_uncommitted_bits & bit_) == 0) return;
    written_uncommitted_bits &= ~bit_;
    moved_();
  });
}

bool WriteWatch::written_uncommitted() const { return (written_uncommitted_bits & bit_) != 0; }

}  // namespace qn::sql
