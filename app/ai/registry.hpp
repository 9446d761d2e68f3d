// The assistant's data side: the fixed registry of the resources the desktop assistant may read, the
// query of the records of one resource that the signed-in user may act on, their snapshots (flat
// objects without technical or secret fields, the patient's enciphered fields deciphered), paged
// reading with search and period filters, the accounting summary, the catalogue handed to the model and
// the fingerprint by which a change proposal proves that nothing it read has changed.
//
// Every argument comes from the AI model and is untrusted: names are matched against the registry and
// the declared columns of its models, values are bound, never pasted. Refusals are ValidationError and
// PermissionError, whose French texts go back to the model as the tool's result.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "framework/sql/value.hpp"

namespace qn::sql {
class Session;
struct Table;
struct Column;
}  // namespace qn::sql
namespace qn::models {
struct User;
class SecureFieldCipher;
}  // namespace qn::models
namespace qn::services {
class RedisService;
}

namespace qn::ai {

using Json = nlohmann::ordered_json;

// A refusal of the arguments; the model may correct them.
struct ValidationError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A refusal for want of a right, or of a record out of the user's reach.
struct PermissionError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kUnknownResource = "Ressource inconnue.";
inline constexpr const char* kForbidden = "Droits insuffisants pour cette opération.";

// The declared columns of a resource's record type, from its model's field list.
struct ResourceColumns {
  const sql::Table* table = nullptr;
  std::vector<std::string> shown;  // the columns the model shows in its dictionary, in table order

  const sql::Column* column(std::string_view name) const;
  bool has(std::string_view name) const { return column(name) != nullptr; }
};

struct ResourceSpec {
  std::string_view name;        // "patients"
  std::string_view model;       // "Patient"
  std::string_view permission;  // the permission resource: "patients"
  std::optional<std::string_view> sharing_kind;
  std::vector<std::string_view> editable;
  bool creatable = false;
  const ResourceColumns& columns() const;
  const std::string& table() const;
};

// The 23 resources, in the catalogue's order.
const std::vector<ResourceSpec>& registry();
// The row of a resource name; ValidationError kUnknownResource for anything else (not text, unknown).
const ResourceSpec& spec(std::string_view name);
const ResourceSpec& spec_of(const Json& name);

// The three settings resources show only these fields.
const std::vector<std::string_view>* setting_fields(std::string_view resource);
// The patient fields read from their enciphered companion ("_" + field + "_encrypted").
const std::vector<std::string_view>& sensitive_fields();
bool is_sensitive(std::string_view field);
// The period column of a resource, or nothing.
std::optional<std::string_view> date_field(std::string_view resource);

// Who acts, and with what: the session, the signed-in user (with practice and role), the cache that
// holds the sharing grants (may be null) and the field cipher of the user's encryption session (null:
// no practice key, every enciphered field is locked).
class Context {
 public:
  Context(sql::Session& s, const models::User& user, services::RedisService* cache,
          const models::SecureFieldCipher* cipher);
  sql::Session& s;
  const models::User& user;
  services::RedisService* cache;
  const models::SecureFieldCipher* cipher;

  // The user's role holds (resource, action); read once per context.
  bool can(std::string_view resource, std::string_view action) const;
  // The users whose records of that sharing kind the user may see (the user first); once per kind.
  const std::vector<std::int64_t>& visible_owners(std::string_view kind) const;

 private:
  mutable std::optional<std::set<std::string>> permissions_;
  mutable std::map<std::string, std::vector<std::int64_t>, std::less<>> owners_;
};

// The records of a resource the user may act on: "FROM <table> r WHERE <where>" with its parameters.
struct ScopedQuery {
  const ResourceSpec* spec = nullptr;
  std::string where;
  sql::Params params;
  void add(std::string condition, sql::Params more = {});
  // "SELECT <columns> FROM <table> r WHERE <where>".
  std::string select(std::string_view columns) const;
};

// PermissionError kForbidden without the permission (resource's permission, action).
ScopedQuery query_for(const Context& ctx, std::string_view resource, std::string_view action = "read");
// The record of that id within the scoped query (its every column, in model order), or nothing.
std::optional<sql::Row> find_in(const Context& ctx, const ScopedQuery& q, const Json& id);

// The snapshot of one record read with every column of its model (find_in, read_records).
Json snapshot(const Context& ctx, const ResourceSpec& spec, const sql::Row& row);
// Custom field id (as text) to its label, over the practice's assessment or session template fields.
std::map<std::int64_t, std::string> field_labels(const Context& ctx, std::string_view resource);
// Lower-case hexadecimal SHA-256 of the snapshot as JSON with sorted keys.
std::string fingerprint(const Json& snapshot);

Json catalog(const Context& ctx);
// Limits the query to `date_from`..`date_to` (AAAA-MM-JJ, both inclusive) of the arguments.
void period_filter(ScopedQuery& q, const Json& args);
Json read_records(const Context& ctx, const Json& args);
Json accounting_summary(const Context& ctx, const Json& args = Json::object());

// A day in the form AAAA-MM-JJ that exists, or nothing.
std::optional<sql::Timestamp> parse_day(std::string_view text);
// A true integer (not a boolean, not a fraction) above 0, or nothing.
std::optional<std::int64_t> positive_id(const Json& value);

}  // namespace qn::ai
