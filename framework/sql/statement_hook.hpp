// Observers of SQL statements: the data layer reports each statement it runs, with its duration,
// and request profiling subscribes to time them per request.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string_view>
#include <vector>

namespace qn::sql {

using StatementObserver = std::function<void(std::string_view sql, double elapsed_ms)>;

// Registers an observer for the whole process; observers are never removed.
// Answers an id that callers may keep to avoid registering twice.
int add_statement_observer(StatementObserver observer);

// Called by the data layer after each statement, on the thread that ran it.
void notify_statement(std::string_view sql, double elapsed_ms);

// Observers of committed transactions, told on the committing thread once COMMIT has succeeded: a cache
// dropped when a statement ran can be dropped again once the write is visible to other connections.
using CommitObserver = std::function<void()>;
int add_commit_observer(CommitObserver observer);
void notify_commit();

// Whether a statement may write one of `tables` (lower-case names, without quotes or schema), for the
// caches that observers drop: the table after UPDATE [OR …] or after INTO/FROM in INSERT [OR …], REPLACE and
// DELETE, and any table named in a WITH, TRUNCATE, DROP, ALTER, MERGE or COPY statement. Plain reads answer
// false; a WITH that only reads may answer true (a drop too many, never one too few).
bool statement_may_write(std::string_view sql, std::span<const std::string_view> tables);

// What a process keeps from some tables (a version in a shared store, entries kept in memory) is dropped
// through a watch on their writes: `moved` runs on the writing thread at the first statement of a
// transaction that may write one of `tables`, and again once that transaction commits (a reader may have
// read the rows between the statement and the commit), so that a bulk write costs two calls, not one per
// row. A watch lives as long as the process (its observers are never removed): make it a static. At most
// 64 watches in a process.
class WriteWatch {
 public:
  // `tables` must outlive the watch (string literals).
  WriteWatch(std::span<const std::string_view> tables, std::function<void()> moved);
  WriteWatch(const WriteWatch&) = delete;
  WriteWatch& operator=(const WriteWatch&) = delete;

  // Whether `sql` may write one of the watched tables.
  bool may_write(std::string_view sql) const { return statement_may_write(sql, tables_); }
  // Whether this thread holds writes of the tables not yet committed: what it reads is not yet what other
  // connections see, so it should neither serve nor keep what the watch guards.
  bool written_uncommitted() const;

 private:
  std::vector<std::string_view> tables_;
  std::function<void()> moved_;
  std::uint64_t bit_;
};

}  // namespace qn::sql
