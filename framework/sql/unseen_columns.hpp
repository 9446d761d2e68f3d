// Updates a write watch (statement_hook.hpp) does not count: those that assign only columns that nothing
// the watch guards shows, such as a user's time of last sign-in.
#pragma once

#include <span>
#include <string_view>

namespace qn::sql {

class WriteWatch;

// Whether `sql` is an UPDATE of `table` that assigns only `columns` (lower-case names): such a statement
// leaves every other column as it was. Anything else (another statement, a SET it cannot read) answers false.
bool statement_sets_only(std::string_view sql, std::string_view table, std::span<const std::string_view> columns);

// From now on an UPDATE of `table` that assigns only `columns` is no write for `watch`: it moves nothing
// and leaves no uncommitted write. Called once, just after the watch is made (a static, before any
// statement); `table` and `columns` must outlive the process (string literals). At most 64 in a process.
void ignore_updates_of(const WriteWatch& watch, std::string_view table, std::span<const std::string_view> columns);

// Whether `watch` counts `sql` as a write of its tables: its may_write, less the updates it ignores.
bool watch_counts(const WriteWatch& watch, std::string_view sql);

}  // namespace qn::sql
