// The indexes behind the patient lookup's `search_text LIKE '%…%'` on PostgreSQL, which a B-tree cannot
// serve: a trigram index (extension pg_trgm) on the folded text, and a small partial index on the rows
// still written without it, so that both sides of the lookup's condition are read from an index.
#pragma once

namespace qn::sql {
class Session;
}

namespace qn::models {

// Creates the extension and the two indexes when missing (PostgreSQL only; SQLite answers false at once).
// Best effort: where the database refuses the extension (a role that may not create it in this database)
// or the index, the refusal is logged, nothing is left half done, and the lookup keeps working by walking
// the practice's patients in name order. Commits. Answers whether the trigram index is in place.
bool install_patient_lookup_indexes(sql::Session& s);

}  // namespace qn::models
