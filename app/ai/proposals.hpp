// The assistant's change proposals: a change the AI model suggests is checked field by field against the
// registry's editable fields and the columns' types, then prepared with the fingerprint of the target
// record and of every record it refers to. Only the user's approval writes it: apply_proposal prepares it
// again inside the caller's write transaction (BEGIN IMMEDIATE on SQLite, so nobody writes between the
// comparison and the commit), refuses it when anything it read has changed, writes through the models,
// adds the audit row and commits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "app/ai/registry.hpp"

namespace qn::ai {

inline constexpr const char* kDataChanged = "Les données ont changé. Demandez une nouvelle proposition.";

// One checked value: the snapshot form shown to the user, and the value the column stores.
struct CheckedValue {
  std::string field;
  Json shown;
  sql::Value stored;
};

// The values converted to stored types, or ValidationError. `creation` also accepts the references and
// the assessment's date.
std::vector<CheckedValue> validated_values(const ResourceSpec& spec, const Json& values, bool creation,
                                           sql::Timestamp today);

// The proposal object: resource, operation, id, values, before, version, references, patient_label.
Json prepare_proposal(const Context& ctx, const Json& args);

// Writes an approved proposal inside the write transaction the caller opened, adds the audit row and
// commits; answers the record's id. kDataChanged when the target or a referenced record changed since
// the proposal was made; the refusals of prepare_proposal when a right or a record went away. On any
// error nothing is committed and the caller rolls back.
std::int64_t apply_proposal(const Context& ctx, const Json& proposal);

}  // namespace qn::ai
