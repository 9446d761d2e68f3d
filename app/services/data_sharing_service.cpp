#include "app/services/data_sharing_service.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <map>
#include <shared_mutex>
#include <stdexcept>
#include <tuple>
#include <utility>

#include "app/auth_user.hpp"
#include "app/models/sharing.hpp"
#include "app/models/user.hpp"
#include "app/services/cached_reads.hpp"
#include "app/services/redis_service.hpp"
#include "app/utils/access.hpp"
#include "framework/http/json_body.hpp"
#include "framework/log/logging.hpp"
#include "framework/http/request.hpp"
#include "framework/kv/store.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/statement_hook.hpp"

namespace qn::services::data_sharing {

namespace {

struct OwnedModel {
  std::string_view model, column, kind;
};
constexpr std::array<OwnedModel, 9> kOwners{{
    {"Patient", "created_by", "patients"},
    {"Bilan", "orthophoniste_id", "bilans"},
    {"RendezVous", "orthoptiste_id", "planning"},
    {"Seance", "orthoptiste_id", "comptabilite"},
    {"SeanceReeducation", "created_by", "seances"},
    {"Prestation", "created_by", "actes"},
    {"Depense", "created_by", "patients"},
    {"AssessmentType", "created_by", "bilans_types"},
    {"ActeType", "created_by", "actes"},
}};

const OwnedModel* find_model(std::string_view model) {
  for (const auto& m : kOwners)
    if (m.model == model) return &m;
  return nullptr;
}

std::string grants_key(std::int64_t user_id, std::string_view kind) {
  return "sharing_grants:" + std::to_string(user_id) + ":" + std::string(kind);
}

bool is_identifier(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text)
    if (!(c == '_' || c == '.' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')))
      return false;
  return true;
}

// The condition "(col IS NULL OR col IN (:param0, ...))" over those owners; "col IS NULL" for none. The
// column and parameter names are the caller's constants.
SharingFilter owners_condition(const std::string& col, std::string_view param, const std::vector<std::int64_t>& ids) {
  if (ids.empty()) return {col + " IS NULL", {}};
  SharingFilter f;
  f.condition = "(" + col + " IS NULL OR " + col + " IN (";
  for (std::size_t i = 0; i < ids.size(); ++i) {
    std::string name = std::string(param) + std::to_string(i);
    if (i) f.condition += ", ";
    f.condition += ":" + name;
    f.params.emplace_back(std::move(name), ids[i]);
  }
  f.condition += "))";
  return f;
}

}  // namespace

Viewer Viewer::of(const models::User& u) { return {u.id, u.cabinet_id, u.role_name}; }

Viewer Viewer::of(http::Request& req) {
  const auto* user = access::current_or_null(req);
  return user ? of(user->user) : Viewer{};
}

std::optional<std::string_view> owner_column(std::string_view model) {
  if (const auto* m = find_model(model)) return m->column;
  return std::nullopt;
}

std::string_view default_kind(std::string_view model) {
  if (const auto* m = find_model(model)) return m->kind;
  return "patients";
}

std::optional<std::int64_t> get_practitioner_id_for_resource(std::string_view model, const sql::Row& row) {
  const auto column = owner_column(model);
  if (!column || !row.has(*column)) return std::nullopt;
  return row.opt<std::int64_t>(*column);
}

namespace {

// The viewer's own identifier followed by the cached grantors, when `cached` is a list of whole numbers.
std::optional<std::vector<std::int64_t>> cached_grantors(std::int64_t user_id, const nlohmann::json& cached) {
  if (!cached.is_array()) return std::nullopt;
  for (const auto& id : cached)
    if (!id.is_number_integer()) return std::nullopt;
  std::vector<std::int64_t> out{user_id};
  for (const auto& id : cached) out.push_back(id.get<std::int64_t>());
  return out;
}

std::vector<std::int64_t> grantors_from_database(sql::Session& s, RedisService* cache, const Viewer& viewer,
                                                 std::string_view kind) {
  std::vector<std::int64_t> out{viewer.user_id};
  if (!models::PractitionerSharingGrant::flag_columns(kind)) return out;
  auto grantors = models::PractitionerSharingGrant::get_accessible_grantor_ids(s, viewer.user_id, kind);
  const std::string key = grants_key(viewer.user_id, kind);
  if (cache && !cache->set_cache(key, grantors, 300))
    QN_LOG_WARNING("[PARTAGE] Mise en cache impossible de {}", key);
  out.insert(out.end(), grantors.begin(), grantors.end());
  return out;
}

// The grant lists kept in this process (see SeenGrantsVersion), per store, user and kind.
constexpr auto kGrantsKeptFor = std::chrono::seconds(60);
// Past this many lists kept for all stores together, everything kept is dropped.
constexpr std::size_t kMaxKeptGrantLists = 20000;
// Past its minute, a list is read again by one caller; the others are served the same-version list for at
// most this long meanwhile, rather than all reading the database at once.
constexpr auto kGrantsRefreshGrace = std::chrono::seconds(5);
struct KeptGrants {
  std::string version;
  std::chrono::steady_clock::time_point until;
  std::vector<std::int64_t> ids;
  std::chrono::steady_clock::time_point refreshing_until{};  // while one caller reads the list again
};
using GrantsKey = std::tuple<const RedisService*, std::int64_t, std::string>;
std::shared_mutex kept_grants_mutex;
std::map<GrantsKey, KeptGrants, std::less<>> kept_grants;
WatchedStores grant_stores;

void forget_grants(const RedisService* store) {
  std::unique_lock lock(kept_grants_mutex);
  std::erase_if(kept_grants, [&](const auto& entry) { return std::get<0>(entry.first) == store; });
}

// A new version in every watched store: every process reads its lists again.
void move_grants_versions() {
  for (const auto& r : grant_stores.live()) forget_grants(r.get());
  grant_stores.set_new_version(kGrantsVersionKey);
}

constexpr std::string_view kGrantTables[] = {"practitioner_sharing_grants"};
const sql::WriteWatch grant_writes{kGrantTables, move_grants_versions};

// The list this process keeps under `version`: within its minute; past it, while another caller reads it
// again. Otherwise nothing, and with `refresh` the caller is the one that reads it again (the others are
// served this list meanwhile, for kGrantsRefreshGrace at most).
std::optional<std::vector<std::int64_t>> kept_under(const GrantsKey& key, const std::string& version,
                                                    std::chrono::steady_clock::time_point now, bool refresh) {
  {
    std::shared_lock lock(kept_grants_mutex);
    const auto it = kept_grants.find(key);
    if (it == kept_grants.end() || it->second.version != version) return std::nullopt;
    if (it->second.until > now || it->second.refreshing_until > now) return it->second.ids;
    if (!refresh) return std::nullopt;
  }
  std::unique_lock lock(kept_grants_mutex);
  const auto it = kept_grants.find(key);
  if (it == kept_grants.end() || it->second.version != version) return std::nullopt;
  if (it->second.until > now || it->second.refreshing_until > now) return it->second.ids;
  it->second.refreshing_until = now + kGrantsRefreshGrace;
  return std::nullopt;
}

// The list kept under the version the request read, without reading anything; nothing when there is none.
std::optional<std::vector<std::int64_t>> kept_grantors_only(const RedisService& cache, const Viewer& viewer,
                                                            std::string_view kind) {
  const http::Request* req = http::current_request();
  const auto* seen = req ? req->context.get<SeenGrantsVersion>() : nullptr;
  if (!seen || seen->store != &cache || seen->value.empty() || grant_writes.written_uncommitted()) return std::nullopt;
  return kept_under(GrantsKey{&cache, viewer.user_id, std::string(kind)}, seen->value, std::chrono::steady_clock::now(),
                    false);
}

// The list kept under the version the request read, else the database's, kept; nothing when the request
// read no version from this store or this thread holds uncommitted grant writes (the caller reads as before).
std::optional<std::vector<std::int64_t>> kept_grantors(sql::Session& s, RedisService& cache, const Viewer& viewer,
                                                       std::string_view kind) {
  const http::Request* req = http::current_request();
  const auto* seen = req ? req->context.get<SeenGrantsVersion>() : nullptr;
  if (!seen || seen->store != &cache || grant_writes.written_uncommitted()) return std::nullopt;
  std::string version = seen->value;
  if (version.empty()) {
    // A store without the version yet (new or emptied): made here, then read back (another process may
    // have made it first).
    try {
      version = read_or_make_version(cache.redis_client(), kGrantsVersionKey).value_or("");
    } catch (const std::exception& e) {
      QN_LOG_DEBUG("{} illisible: {}", kGrantsVersionKey, e.what());
    }
    if (version.empty()) return std::nullopt;
  }
  const auto now = std::chrono::steady_clock::now();
  GrantsKey key{&cache, viewer.user_id, std::string(kind)};
  if (auto ids = kept_under(key, version, now, true)) return ids;
  // Read after the version, so that an entry is never newer than its tag.
  auto ids = grantors_from_database(s, &cache, viewer, kind);
  std::unique_lock lock(kept_grants_mutex);
  if (kept_grants.size() >= kMaxKeptGrantLists) kept_grants.clear();
  kept_grants.insert_or_assign(std::move(key), KeptGrants{std::move(version), now + kGrantsKeptFor, ids});
  return ids;
}

}  // namespace

void watch_grants(const std::shared_ptr<RedisService>& redis) { grant_stores.add(redis); }

std::vector<std::int64_t> get_accessible_user_ids(sql::Session& s, RedisService* cache, const Viewer& viewer,
                                                  std::string_view kind) {
  if (viewer.user_id == 0) return {};
  // An unlisted kind opens nothing of anyone's: the viewer's own identifier, as the database would answer.
  if (!models::PractitionerSharingGrant::flag_columns(kind)) return {viewer.user_id};
  if (cache)
    if (auto kept = kept_grantors(s, *cache, viewer, kind)) return std::move(*kept);
  // The Redis service logs its own failures and answers a miss; a value of another shape is ignored.
  if (cache)
    if (auto cached = cache->get_cache(grants_key(viewer.user_id, kind)))
      if (auto ids = cached_grantors(viewer.user_id, *cached)) return std::move(*ids);
  return grantors_from_database(s, cache, viewer, kind);
}

std::optional<std::vector<std::int64_t>> kept_accessible_user_ids(RedisService* cache, const Viewer& viewer,
                                                                  std::string_view kind) {
  if (viewer.user_id == 0) return std::vector<std::int64_t>{};
  if (!models::PractitionerSharingGrant::flag_columns(kind)) return std::vector<std::int64_t>{viewer.user_id};
  if (!cache) return std::nullopt;
  if (auto kept = kept_grantors_only(*cache, viewer, kind)) return kept;
  // With a version read from this store, get_accessible_user_ids would read the database, not the cached
  // text (which a grant written by a plain statement leaves as it was): so does its caller.
  const http::Request* req = http::current_request();
  const auto* seen = req ? req->context.get<SeenGrantsVersion>() : nullptr;
  if (seen && seen->store == cache) return std::nullopt;
  if (auto cached = cache->get_cache(grants_key(viewer.user_id, kind)))
    if (auto ids = cached_grantors(viewer.user_id, *cached)) return ids;
  return std::nullopt;
}

std::string grants_cache_key(std::int64_t user_id, std::string_view kind) { return grants_key(user_id, kind); }

std::optional<std::vector<std::int64_t>> kept_accessible_user_ids_read(const Viewer& viewer,
                                                                       const std::optional<std::string>& cached_text) {
  if (viewer.user_id == 0) return std::vector<std::int64_t>{};
  if (!cached_text) return std::nullopt;
  nlohmann::json cached;
  // Read as get_cache reads it: JSON null counts as absent, a refused text as a miss.
  if (http::parse_json_text(*cached_text, cached) != http::JsonText::ok) return std::nullopt;
  return cached_grantors(viewer.user_id, cached);
}

std::vector<std::int64_t> accessible_user_ids_read(sql::Session& s, RedisService* cache, const Viewer& viewer,
                                                   std::string_view kind, const std::optional<std::string>& cached_text) {
  if (auto ids = kept_accessible_user_ids_read(viewer, cached_text)) return std::move(*ids);
  return grantors_from_database(s, cache, viewer, kind);
}

void invalidate_grants_cache(sql::Session& s, RedisService* cache, std::int64_t user_id) {
  if (!cache) return;
  for (const char* kind : kKinds) cache->delete_cache(grants_key(user_id, kind));
  auto row = s.query_one("SELECT cabinet_id FROM users WHERE id = :id", {{"id", user_id}});
  if (!row) return;
  const auto cabinet_id = row->opt<std::int64_t>("cabinet_id");
  if (!cabinet_id || *cabinet_id == 0) return;
  const auto deleted = cache->delete_cache("dashboard_stats:" + std::to_string(*cabinet_id) + ":*:u" +
                                           std::to_string(user_id) + ":*");
  QN_LOG_INFO("[PARTAGE] Cache dashboard invalidé pour user {}, {} clés supprimées", user_id, deleted);
  // The user's cached patient list pages were filtered with the grants that just changed.
  cache->delete_cache("patients_list:" + std::to_string(*cabinet_id) + ":*:viewer:" + std::to_string(user_id));
}

bool should_filter_by_practitioner(const Viewer& viewer) { return !viewer.is_super_admin(); }

SharingFilter owner_filter(sql::Session& s, RedisService* cache, const Viewer& viewer, std::string_view column,
                           std::string_view kind, bool kind_given, std::string_view param) {
  if (!is_identifier(column) || !is_identifier(param) || param.find('.') != std::string_view::npos)
    throw std::invalid_argument("owner_filter: invalid column or parameter name");
  if (viewer.cabinet_id == 0 || viewer.is_super_admin()) return {"1 = 1", {}};
  const std::string col(column);
  if (viewer.is_secretaire() && kind_given && (kind == "bilans" || kind == "seances")) return {col + " = -1", {}};
  return owners_condition(col, param, get_accessible_user_ids(s, cache, viewer, kind));
}

SharingFilter apply_practitioner_filter(sql::Session& s, RedisService* cache, const Viewer& viewer,
                                        std::string_view model, std::optional<std::string_view> kind,
                                        std::string_view alias, std::string_view param) {
  const auto column = owner_column(model);
  if (!column) return {"1 = 1", {}};
  std::string qualified = alias.empty() ? std::string(*column) : std::string(alias) + "." + std::string(*column);
  return owner_filter(s, cache, viewer, qualified, kind ? *kind : default_kind(model), kind.has_value(), param);
}

bool can_access_resource(sql::Session& s, RedisService* cache, const Viewer& viewer, std::string_view model,
                         std::optional<std::int64_t> record_cabinet_id, std::optional<std::int64_t> owner_id,
                         std::optional<std::string_view> kind) {
  if (viewer.is_super_admin()) return true;
  if (viewer.cabinet_id == 0) return false;
  if (record_cabinet_id && *record_cabinet_id != viewer.cabinet_id) return false;
  if (!owner_column(model) || !owner_id) return true;
  const auto ids = get_accessible_user_ids(s, cache, viewer, kind ? *kind : default_kind(model));
  return std::find(ids.begin(), ids.end(), *owner_id) != ids.end();
}

std::optional<nlohmann::ordered_json> get_settings(sql::Session& s, std::int64_t cabinet_id) {
  auto row = models::CabinetSharingSettings::find_by_cabinet(s, cabinet_id);
  if (!row) return std::nullopt;
  return row->to_dict();
}

bool can_see_owner(sql::Session& s, std::int64_t cabinet_id, std::int64_t user_id, std::int64_t owner_id,
                   std::string_view kind) {
  if (user_id == owner_id) return true;
  return models::PractitionerSharingGrant::allows(s, cabinet_id, owner_id, user_id, kind);
}

namespace {

// The lookup's scope with the viewer's creators as `owners` gives them (which reads them only when the
// viewer's rows are limited); nothing when `owners` has none to give.
template <class Owners>
std::optional<SharingFilter> lookup_scope(const Viewer* viewer, std::optional<std::int64_t> cabinet_id, Owners owners) {
  const bool signed_in = viewer && viewer->user_id != 0;
  SharingFilter out;
  if (cabinet_id) {
    out.condition = "p.cabinet_id = :lookup_cabinet";
    out.params.emplace_back("lookup_cabinet", *cabinet_id);
  } else if (signed_in && viewer->is_super_admin()) {
    out.condition = "1 = 1";
  } else if (signed_in && viewer->cabinet_id != 0) {
    out.condition = "p.cabinet_id = :lookup_cabinet";
    out.params.emplace_back("lookup_cabinet", viewer->cabinet_id);
  } else {
    return std::nullopt;
  }
  if (signed_in && should_filter_by_practitioner(*viewer)) {
    // The filter of the model Patient (owner column created_by, kind "patients", no secretary rule).
    std::optional<SharingFilter> f;
    if (viewer->cabinet_id == 0) f = SharingFilter{"1 = 1", {}};
    else if (auto ids = owners()) f = owners_condition("p.created_by", "lookup_owner", *ids);
    if (!f) return std::nullopt;
    out.condition += " AND " + f->condition;
    for (auto& param : f->params) out.params.push_back(std::move(param));
  }
  return out;
}

}  // namespace

std::optional<SharingFilter> patient_lookup_scope(sql::Session& s, RedisService* cache, const Viewer* viewer,
                                                  std::optional<std::int64_t> cabinet_id) {
  return lookup_scope(viewer, cabinet_id, [&] {
    return std::optional(get_accessible_user_ids(s, cache, *viewer, default_kind("Patient")));
  });
}

std::optional<SharingFilter> kept_patient_lookup_scope(RedisService* cache, const Viewer* viewer,
                                                       std::optional<std::int64_t> cabinet_id) {
  return lookup_scope(viewer, cabinet_id,
                      [&] { return kept_accessible_user_ids(cache, *viewer, default_kind("Patient")); });
}

}  // namespace qn::services::data_sharing
