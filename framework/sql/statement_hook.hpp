// Observers of SQL statements: the data layer reports each statement it runs, with its duration,
// and request profiling subscribes to time them per request.
#pragma once

#include <functional>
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

}  // namespace qn::sql
