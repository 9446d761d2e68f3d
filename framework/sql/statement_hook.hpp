// Observers of SQL statements: the data layer reports each statement it runs, with its duration,
// and request profiling subscribes to time them per request.
#pragma once

#include <functional>
#include <span>
#include <string_view>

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

}  // namespace qn::sql
