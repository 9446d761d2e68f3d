// The indexes behind the patient lookup's `search_text LIKE '%…%'` on PostgreSQL, which a B-tree cannot
// serve: a trigram index (extension pg_trgm) on the folded text, and a small partial index on the rows
// still written without it, so that both sides of the lookup's condition are read from an index.
#pragma once

#include <initializer_list>
#include <optional>
#include <string>

namespace qn::sql {
class Session;
}

namespace qn::models {

// Creates the extension and the two indexes when missing (PostgreSQL only; SQLite answers false at once).
// Best effort: where the database refuses the extension (a role that may not create it in this database)
// or the index, the refusal is logged, nothing is left half done, and the lookup keeps working by walking
// the practice's patients in name order. Commits. Answers whether the trigram index is in place.
bool install_patient_lookup_indexes(sql::Session& s);

// The same steps for any set of indexes needing pg_trgm: under the schema step's lock (two processes starting
// together: one creates, the other finds), the extension when missing, then each `CREATE INDEX IF NOT EXISTS`
// statement, in one transaction. Commits before and after. Answers the database's refusal, when any (rolled
// back, nothing left half done); the caller says what its feature does without the indexes.
std::optional<std::string> create_trigram_indexes(sql::Session& s, std::initializer_list<const char*> statements);

}  // namespace qn::models
