// The writes of the form script's saves, each committed with its audit row: the draft made on the first
// save of a new assessment, and the autosave of what the form holds.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "app/base/actor.hpp"
#include "framework/sql/value.hpp"

namespace qn::sql {
class Session;
}
namespace qn::services {
class RedisService;
}
namespace qn::models {
struct Bilan;
struct AssessmentType;
}  // namespace qn::models

namespace qn::bilans::draft_writer {

// The assessment type `id`, whatever its practice (the caller checks it).
std::optional<models::AssessmentType> find_type(sql::Session& s, std::int64_t id);

// A new assessment of the actor in "brouillon" on the patient and type, dated today, committed; then its
// billing session (a failure of which is logged and leaves the draft; a made one drops the practice's billing
// caches), then the audit row.
models::Bilan create_draft(sql::Session& s, services::RedisService* cache, const services::Actor& actor, std::int64_t patient_id,
                           std::int64_t type_id);

// A template field as an autosave reads it: the id its value row names and the kind that says whether
// it holds a list.
struct FieldRef {
  std::int64_t id = 0;
  std::string kind;
};
using FieldRefs = std::map<std::string, FieldRef, std::less<>>;

// The fields of the assessment's author's template by technical name (the first of a name wins), every
// tab, enabled or not; the template is made when the author has none yet.
FieldRefs autosave_fields(sql::Session& s, const models::Bilan& b);

// The record's columns in one UPDATE (with "brouillon" and the modification time), the template's values
// in one upsert that leaves unchanged values alone, and the audit row, committed together. Answers the
// modification time written.
sql::Timestamp autosave(sql::Session& s, const services::Actor& actor, const models::Bilan& b, sql::Params columns,
                        const std::vector<std::pair<std::int64_t, nlohmann::ordered_json>>& field_values);

}  // namespace qn::bilans::draft_writer
