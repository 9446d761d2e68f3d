// Practitioner sharing as every list and record check applies it: which users' records a user may see
// for a kind of data, the query condition that limits a list to them, the per-record check, and the
// older practice-wide switches (read only by the stored-file paths).
//
// Every list of owned records (patients, assessments, appointments, billing and rehabilitation sessions,
// act types, services...) takes its condition from `apply_practitioner_filter`, so that sharing is
// decided in one place. Only a super-administrator is exempt; practice administrators are filtered.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/models/roles.hpp"
#include "framework/sql/value.hpp"

namespace qn::sql {
class Session;
}
namespace qn::models {
struct User;
}
namespace qn::http {
class Request;
}

namespace qn::services {
class RedisService;
}

namespace qn::services::data_sharing {

// Who is looking. `cabinet_id` 0 means a user without practice; `user_id` 0 a user without identifier.
struct Viewer {
  std::int64_t user_id = 0;
  std::int64_t cabinet_id = 0;
  std::string role_name;

  static Viewer of(const models::User& u);
  // The signed-in user of the request; a viewer without identifier for a visitor.
  static Viewer of(http::Request& req);
  bool is_super_admin() const { return role_name == models::roles::kSuperAdmin; }
  bool is_secretaire() const { return role_name == models::roles::kSecretaire; }
};

// The kinds: patients, planning, bilans, seances, comptabilite, actes, bilans_types (follows actes).
inline constexpr const char* kKinds[] = {"patients", "planning", "bilans", "seances",
                                         "comptabilite", "actes", "bilans_types"};

// The owner column of a model ("Patient" -> "created_by", "Bilan" -> "orthophoniste_id", ...), or
// nothing for a model whose records have no owner.
std::optional<std::string_view> owner_column(std::string_view model);
// The kind a model's records take when the caller names none ("patients" for an unlisted model).
std::string_view default_kind(std::string_view model);

// The practitioner who owns a record: the value of its model's owner column, or nothing when the model
// has no owner column or the record names no owner. Every per-record sharing check reads the owner here.
std::optional<std::int64_t> get_practitioner_id_for_resource(std::string_view model, const sql::Row& row);

namespace detail {
template <class V>
std::optional<std::int64_t> owner_value(const V& v) {
  if constexpr (requires { v.has_value(); }) {
    return v ? std::optional<std::int64_t>(static_cast<std::int64_t>(*v)) : std::nullopt;
  } else {
    return static_cast<std::int64_t>(v);
  }
}
}  // namespace detail

// The same for a loaded record of a model that names itself (T::kModelName).
template <class T>
std::optional<std::int64_t> get_practitioner_id_for_resource(const T& record) {
  const auto column = owner_column(T::kModelName);
  if (!column) return std::nullopt;
  if constexpr (requires { record.created_by; })
    if (*column == "created_by") return detail::owner_value(record.created_by);
  if constexpr (requires { record.orthophoniste_id; })
    if (*column == "orthophoniste_id") return detail::owner_value(record.orthophoniste_id);
  if constexpr (requires { record.orthoptiste_id; })
    if (*column == "orthoptiste_id") return detail::owner_value(record.orthoptiste_id);
  return std::nullopt;
}

// The viewer's own identifier followed by the grantors whose grants open the kind to them (cached 300 s
// under "sharing_grants:{user_id}:{kind}", and kept in the process under the version the request read:
// see SeenGrantsVersion in cached_reads.hpp); only their own identifier for an unlisted kind; empty for a
// viewer without identifier. `cache` may be null (no caching).
std::vector<std::int64_t> get_accessible_user_ids(sql::Session& s, RedisService* cache, const Viewer& viewer,
                                                  std::string_view kind);
// The same list when it is known without the database (kept in this process under the version the request
// read; cached, when the request read no version from this store; or the viewer's own identifier alone for
// a kind no grant opens); nothing otherwise.
std::optional<std::vector<std::int64_t>> kept_accessible_user_ids(RedisService* cache, const Viewer& viewer,
                                                                  std::string_view kind);

// Drops the user's cached grant lists for every kind, their cached dashboard figures and their cached
// patient list pages.
void invalidate_grants_cache(sql::Session& s, RedisService* cache, std::int64_t user_id);

// False for a super-administrator, true for everyone else.
bool should_filter_by_practitioner(const Viewer& viewer);

// A condition to AND into a query, with its bound parameters ("1 = 1" when nothing is limited).
struct SharingFilter {
  std::string condition;
  sql::Params params;
};

// The condition that limits rows of `model` (aliased `alias` in the query, empty for none) to those the
// viewer may see: unchanged without practice or for a super-administrator; no row for a secretary when
// the kind is given as "bilans" or "seances"; otherwise rows whose owner is among
// `get_accessible_user_ids` for the kind (the model's own when none is given) or whose owner is empty.
// A model without owner column is not limited. Parameters are named `param` followed by a number.
SharingFilter apply_practitioner_filter(sql::Session& s, RedisService* cache, const Viewer& viewer,
                                        std::string_view model, std::optional<std::string_view> kind = {},
                                        std::string_view alias = {}, std::string_view param = "sharing_owner");

// The same condition for a list whose owner column the caller names itself (e.g. "p.created_by").
SharingFilter owner_filter(sql::Session& s, RedisService* cache, const Viewer& viewer, std::string_view column,
                           std::string_view kind, bool kind_given = true, std::string_view param = "sharing_owner");

// The scope of a patient lookup over the alias `p`: the given practice, else the viewer's (every
// practice for the super-administrator), and the viewer's sharing filter of the kind `patients` (none for
// the super-administrator); nothing when there is neither a practice nor a signed-in viewer.
std::optional<SharingFilter> patient_lookup_scope(sql::Session& s, RedisService* cache, const Viewer* viewer,
                                                  std::optional<std::int64_t> cabinet_id);
// The same scope when the viewer's grants are known without the database (see kept_accessible_user_ids);
// nothing otherwise, as when there is no scope at all.
std::optional<SharingFilter> kept_patient_lookup_scope(RedisService* cache, const Viewer* viewer,
                                                       std::optional<std::int64_t> cabinet_id);

// Whether the viewer may open one record: always for a super-administrator; never without practice or
// for a record of another practice (`record_cabinet_id` when the record has one); otherwise when the
// record has no owner column, no owner, or an owner among the visible users of the kind.
bool can_access_resource(sql::Session& s, RedisService* cache, const Viewer& viewer, std::string_view model,
                         std::optional<std::int64_t> record_cabinet_id, std::optional<std::int64_t> owner_id,
                         std::optional<std::string_view> kind = {});

// The practice's CabinetSharingSettings as its dictionary, or nothing when it has no row (never created).
std::optional<nlohmann::ordered_json> get_settings(sql::Session& s, std::int64_t cabinet_id);

// Whether `user_id` may see the records of `owner_id` of that kind: their own, or opened to them by a
// grant of the same practice whose access and view flags of the kind are both on. Uncached.
bool can_see_owner(sql::Session& s, std::int64_t cabinet_id, std::int64_t user_id, std::int64_t owner_id,
                   std::string_view kind);

}  // namespace qn::services::data_sharing
