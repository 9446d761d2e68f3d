// The operators' administrative commands `migrate-bilan-paths`, `generate-recurrent-depenses` and the
// scheduled mail runs, as functions of the database and an output stream so that their text can be checked.
#pragma once

#include <cstdint>
#include <filesystem>
#include <iosfwd>
#include <optional>

#include "framework/sql/value.hpp"

namespace qn::sql {
class Database;
}
namespace qn::services {
class EmailService;
}

namespace qn::commands {

// Copies each assessment's report DOCX (under `root`, on local disk) from its stored path to the path the
// editor gives it now, and records that path; with `dry_run` only says what it would do. Answers the exit
// status: 0, or 1 when the paths could not be committed.
int migrate_bilan_paths(sql::Database& db, const std::filesystem::path& root, bool dry_run, std::ostream& out);

// Creates one expense for each active recurring expense of every active practice that is due on `today`
// or earlier, each attributed to its template's creator. Answers the exit status (0).
int generate_recurrent_depenses(sql::Database& db, sql::Timestamp today, std::ostream& out);

// The reminder batches for the given practice, else every practice whose reminders are on, each printing
// its counts on one line. Answers the exit status: 0 once the run went through (a mail that could not be
// sent is counted, not an error), 2 when the given practice does not exist. A failure of the run itself
// (the database) is raised.
int send_rappels_rdv(const services::EmailService& email, sql::Database& db, std::optional<std::int64_t> cabinet_id,
                     std::ostream& out, std::ostream& err);
int send_rappels_paiement(const services::EmailService& email, sql::Database& db,
                          std::optional<std::int64_t> cabinet_id, std::ostream& out, std::ostream& err);

// Sends again the failed mails of every practice with fewer attempts than `max_tentatives` and prints the
// counts on one line. Answers the exit status (0).
int retry_failed_emails(const services::EmailService& email, sql::Database& db, int max_tentatives, std::ostream& out);

}  // namespace qn::commands
