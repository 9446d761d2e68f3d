// The operators' administrative commands `migrate-bilan-paths` and `generate-recurrent-depenses`, as
// functions of the database and an output stream so that their text can be checked.
#pragma once

#include <filesystem>
#include <iosfwd>

#include "framework/sql/value.hpp"

namespace qn::sql {
class Database;
}

namespace qn::commands {

// Copies each assessment's report DOCX (under `root`, on local disk) from its stored path to the path the
// editor gives it now, and records that path; with `dry_run` only says what it would do. Answers the exit
// status: 0, or 1 when the paths could not be committed.
int migrate_bilan_paths(sql::Database& db, const std::filesystem::path& root, bool dry_run, std::ostream& out);

// Creates one expense for each active recurring expense of every active practice that is due on `today`
// or earlier, each attributed to its template's creator. Answers the exit status (0).
int generate_recurrent_depenses(sql::Database& db, sql::Timestamp today, std::ostream& out);

}  // namespace qn::commands
