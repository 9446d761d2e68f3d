// The `redis_api` page group: every route works on the signed-in user's own practice, except the
// health probe, which needs no sign-in. Failures of the Redis service (its empty answers) become the
// 404, 409 or 500 answers of each route, in the group's envelope {"error": text}.
#include "app/redis_api/redis_api.hpp"

#include <nlohmann/json.hpp>

#include "app/models/user.hpp"
#include "app/module.hpp"
#include "app/services/redis_service.hpp"
#include "app/utils/truthy.hpp"
#include "app/web/page.hpp"
#include "framework/log/logging.hpp"
#include "framework/text/number.hpp"

namespace qn::redis_api {

// Matches on a whole path segment: "/api/redis" and "/api/redis/health" match, while "/api/redisx"
// does not, because the character after the prefix must be a slash. The size is compared first, so
// the index is never read past the end of the path.
bool skips_tracked_session_renewal(std::string_view path) {
  constexpr std::string_view prefix = "/api/redis";
  return path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

namespace {

using http::Response;
using nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using services::RedisService;
using http::UserError;

// What the handlers reach through page.deps. The pointer is shared with the permission guard built
// in make_group, so both use the same service object.
struct Deps {
  std::shared_ptr<RedisService> redis;
};
using ApiPage = web::Page<Deps>;

// Bodies of this API are small JSON objects; a larger one is refused before it reaches Redis.
constexpr std::size_t kMaxBodyBytes = 16 * 1024;
// Lifetimes are not capped; this is only the largest expiry that Redis counts in milliseconds without
// overflowing (about 290,000 years), so that a larger number is a 400 and not a store error.
constexpr std::int64_t kMaxTokenSeconds = 9'000'000'000'000;
// Highest priority that enqueue accepts, bound included. The error text there spells out "entre 0
// et 3", so the two change together.
constexpr std::int64_t kMaxPriority = 3;

// The body as a JSON object. An empty body counts as an empty object where the body is optional.
json body_object(const http::Request& req, bool optional = false) {
  // The size is tested before the parser runs, so an oversized body costs no parsing. Exactly
  // 16384 bytes still pass; 16385 give a 413.
  if (req.body.size() > kMaxBodyBytes) throw UserError("Données trop volumineuses (16 Ko au plus)", 413);
  // Has to come before req.json(), since zero bytes are not valid JSON. A body that holds only
  // spaces is not empty and goes on to the parser.
  if (optional && req.body.empty()) return json::object();
  const json& body = req.json();
  // Valid JSON such as [] or 3 also ends here with a 400, so the callers can look up members
  // without testing the type again.
  if (!body.is_object()) throw UserError("Données JSON invalides : un objet est attendu", 400);
  return body;
}

// A whole number given as a JSON integer or as decimal digits in text.
std::optional<std::int64_t> whole_number(const json& v) {
  // A number written as 4.0 is a float to the JSON library and is not taken; it falls through to
  // nullopt, as do true and null.
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_string()) return text::parse_int64(v.get<std::string>());
  return std::nullopt;
}

// A name given as non-empty text or as a whole number.
std::optional<std::string> name_field(const json& body, const char* field) {
  auto it = body.find(field);
  if (it == body.end()) return std::nullopt;
  // Empty text falls through to the last return, so the caller cannot tell it from an absent field
  // and gives the same error for both.
  if (it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  // The number 42 and the text "42" give the same name, so a client may use either form for the
  // same channel, lock or token.
  if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
  return std::nullopt;
}

// The member `field`, or `fallback` when absent or null; 400 with `error` when it is not a whole number
// within [min, max].
std::int64_t bounded_number(const json& body, const char* field, std::int64_t fallback, std::int64_t min,
                            std::int64_t max, const char* error) {
  auto it = body.find(field);
  // The fallback is returned without a range check, so a caller may choose one outside [min, max].
  if (it == body.end() || it->is_null()) return fallback;
  auto n = whole_number(*it);
  // Unreadable text and a number out of range share one error. Both bounds are accepted values:
  // with min 1, a 1 passes and a 0 is refused.
  if (!n || *n < min || *n > max) throw UserError(error, 400);
  return *n;
}

// The member `field` as an object, an empty one when absent or null; 400 otherwise.
json object_field(const json& body, const char* field) {
  auto it = body.find(field);
  if (it == body.end() || it->is_null()) return json::object();
  if (!it->is_object()) throw UserError("Le champ « " + std::string(field) + " » doit être un objet JSON", 400);
  return *it;
}

using utils::truthy;

Response success(std::string message) { return Response::json(ordered_json{{"success", true}, {"message", message}}); }

// Shared by stats_daily and counters. An absent or empty "date" leaves the day unset for the
// service to settle; other text is handed over as it was sent.
ordered_json daily_stats(ApiPage& page) {
  std::optional<std::string> day;
  if (const auto* d = page.req.args().find("date"); d && !d->empty()) day = *d;
  ordered_json out = ordered_json::object();
  for (const auto& [name, value] : page.deps.redis->get_daily_stats(page.cabinet_id(), day)) out[name] = value;
  return out;
}

Response stats_daily(ApiPage& page) { return Response::json(daily_stats(page)); }

Response counters(ApiPage& page) {
  // The identifier in the path is only compared with the signed-in user's practice; the figures
  // are then read with page.cabinet_id(). Another practice's number gives a 403.
  if (page.req.param_int("cabinet_id") != page.cabinet_id()) throw http::Forbidden("Accès refusé");
  return Response::json(daily_stats(page));
}

// Drops the four caches one after the other and ignores the numbers of keys they return, unlike
// the two invalidate routes, which report theirs.
Response clear_cache(ApiPage& page) {
  auto& redis = *page.deps.redis;
  const std::int64_t cabinet_id = page.cabinet_id();
  redis.invalidate_patients_cache(cabinet_id);
  redis.invalidate_rdv_cache(cabinet_id);
  redis.invalidate_stats_comptabilite(cabinet_id);
  redis.invalidate_bilans_cache(cabinet_id);
  return success("Cache vidé avec succès");
}

Response notifications(ApiPage& page) {
  int limit = 50;
  if (const auto* l = page.req.args().find("limit")) {
    // A limit that cannot be read or does not fit an int keeps the default of 50 instead of
    // causing an error. The range is tested before the cast: 3000000000 would not survive the
    // narrowing.
    if (auto n = text::parse_int64(*l); n && *n >= INT32_MIN && *n <= INT32_MAX) limit = static_cast<int>(*n);
  }
  const auto records = page.deps.redis->get_user_notifications(page.cabinet_id(), page.user().id, limit);
  // The count is the length of the list being sent, after the limit was applied, and not a total
  // of the user's notifications.
  return Response::json(json{{"notifications", records}, {"count", records.size()}});
}

Response mark_read(ApiPage& page) {
  // The index counts within the list of this user in this practice, both taken from the session,
  // so the path cannot name another user's notification. A false answer from the service becomes
  // the 404.
  if (!page.deps.redis->mark_notification_as_read(page.cabinet_id(), page.user().id, page.req.param_int("index")))
    throw http::NotFound("Notification non trouvée");
  return Response::json(ordered_json{{"success", true}});
}

Response job_stats(ApiPage& page) {
  const auto stats = page.deps.redis->get_job_stats();
  return Response::json(ordered_json{{"pending_jobs", stats.pending_jobs},
                                     {"delayed_jobs", stats.delayed_jobs},
                                     {"jobs_by_priority", stats.jobs_by_priority}});
}

Response enqueue(ApiPage& page) {
  const json body = body_object(page.req);
  const auto type = body.find("type");
  if (type == body.end() || !type->is_string() || type->get<std::string>().empty())
    throw UserError("Type de job requis", 400);
  // A copy of the client's object, so that the fields below can be added while body, which the
  // type iterator still points into, stays unchanged.
  json data = object_field(body, "data");
  // The bounds are those of an int, which makes the cast in the enqueue_job call lossless.
  const auto delay =
      bounded_number(body, "delay", 0, INT32_MIN, INT32_MAX, "Le délai doit être un nombre entier de secondes");
  const auto priority = bounded_number(body, "priority", 0, 0, kMaxPriority,
                                       "La priorité doit être un nombre entier entre 0 et 3");
  // Set after the client's data is copied, so a cabinet_id or created_by sent in the request is
  // overwritten by the session's own values.
  data["cabinet_id"] = page.cabinet_id();
  data["created_by"] = page.user().id;
  if (!page.deps.redis->enqueue_job(type->get<std::string>(), data, static_cast<int>(delay), static_cast<int>(priority)))
    throw UserError("Erreur lors de l'ajout du job", 500);
  return success("Job ajouté à la file d'attente");
}

Response redis_info(ApiPage& page) { return Response::json(page.deps.redis->get_redis_info()); }

Response cleanup(ApiPage& page) {
  const std::int64_t cleaned = page.deps.redis->cleanup_expired_keys();
  return Response::json(ordered_json{
      {"success", true}, {"cleaned_keys", cleaned}, {"message", std::to_string(cleaned) + " clés nettoyées"}});
}

Response invalidate_patients(ApiPage& page) {
  const std::int64_t n = page.deps.redis->invalidate_patients_cache(page.cabinet_id());
  return Response::json(
      ordered_json{{"success", true}, {"invalidated_keys", n}, {"message", "Cache des patients invalidé"}});
}

Response invalidate_rdv(ApiPage& page) {
  // The body may be left out altogether; the practitioner then falls back to 0.
  const json body = body_object(page.req, true);
  // The identifier goes into a key pattern: only a whole number is taken.
  const auto orthoptiste = bounded_number(body, "orthoptiste_id", 0, 0, INT64_MAX, "Identifiant de praticien invalide");
  // Zero stands for "no practitioner": an absent field, null, 0 and "0" all pass nullopt to the
  // service, and 12 passes 12.
  const std::int64_t n = page.deps.redis->invalidate_rdv_cache(
      page.cabinet_id(), orthoptiste == 0 ? std::nullopt : std::optional(orthoptiste));
  return Response::json(
      ordered_json{{"success", true}, {"invalidated_keys", n}, {"message", "Cache des rendez-vous invalidé"}});
}

Response publish(ApiPage& page) {
  const json body = body_object(page.req);
  const auto channel = name_field(body, "channel");
  const auto message = body.find("message");
  // The test for a missing message must stand before truthy, because the end iterator cannot be
  // dereferenced. The message may be any JSON type and is passed on as JSON, not as text.
  if (!channel || message == body.end() || !truthy(*message)) throw UserError("Channel et message requis", 400);
  if (!page.deps.redis->publish_notification(page.cabinet_id(), *channel, *message))
    throw UserError("Erreur lors de la publication", 500);
  return success("Notification publiée");
}

// The closing underscore keeps practices apart: "cabinet_1_" is not the start of
// "cabinet_12_import". acquire_lock and release_lock must both build the prefix here, or the
// release check would refuse the practice's own locks.
std::string lock_prefix(std::int64_t cabinet_id) { return "cabinet_" + std::to_string(cabinet_id) + "_"; }

Response acquire_lock(ApiPage& page) {
  const json body = body_object(page.req);
  const auto key = name_field(body, "key");
  if (!key) throw UserError("Clé requise", 400);
  // Thirty seconds when no timeout is given. The lower bound of 1 rules out a lock with no
  // lifetime, and the upper one keeps the cast to int exact.
  const auto timeout = bounded_number(body, "timeout", 30, 1, INT32_MAX, "Durée du verrou invalide");
  const std::string name = lock_prefix(page.cabinet_id()) + *key;
  if (!page.deps.redis->acquire_lock(name, static_cast<int>(timeout)))
    throw UserError("Impossible d'acquérir le verrou", 409);
  // The answer carries the full name, for example "cabinet_7_import" for the key "import". The
  // client has to send this name back to release_lock, since the bare key fails the prefix check
  // there.
  return Response::json(ordered_json{{"success", true}, {"lock_key", name}});
}

Response release_lock(ApiPage& page) {
  const json body = body_object(page.req);
  const auto name = name_field(body, "lock_key");
  if (!name) throw UserError("Clé de verrou requise", 400);
  // Must run before the release: force_release_lock receives only the name, so this prefix is what
  // ties the request to the practice.
  if (!name->starts_with(lock_prefix(page.cabinet_id()))) throw http::Forbidden("Accès refusé");
  // Within the practice the lock goes whoever took it.
  if (!page.deps.redis->force_release_lock(*name)) throw UserError("Erreur lors de la libération du verrou", 500);
  return success("Verrou libéré");
}

// The practice a stored token belongs to (nothing when its data carries none).
std::optional<std::int64_t> token_practice(const json& data) {
  // On stored data that is not a JSON object, find returns the end iterator, so such a token
  // counts as belonging to no practice.
  auto it = data.find("cabinet_id");
  if (it == data.end()) return std::nullopt;
  return whole_number(*it);
}

Response store_token(ApiPage& page) {
  auto& redis = *page.deps.redis;
  const json body = body_object(page.req);
  const auto token = name_field(body, "token");
  if (!token) throw UserError("Token requis", 400);
  json data = object_field(body, "data");
  // One hour by default. The lower bound refuses zero and negative lifetimes with a 400.
  const auto ttl = bounded_number(body, "ttl", 3600, 1, kMaxTokenSeconds,
                                  "La durée de vie du token doit être un nombre entier positif de secondes");
  const std::int64_t cabinet_id = page.cabinet_id();
  // These three fields are written over whatever the client sent under the same names. get_token,
  // delete_token and the replacement test below rely on cabinet_id to decide who owns the token.
  data["cabinet_id"] = cabinet_id;
  data["created_by"] = page.user().id;
  data["created_at"] = redis.now_iso();
  // A token of the practice is replaced; one of another practice is never touched, even by a race.
  const auto outcome = redis.put_temp_token(*token, data, ttl, [cabinet_id](const json& stored) {
    // An empty optional never equals a number, so an existing token whose data names no practice
    // is not replaced either.
    return token_practice(stored) == cabinet_id;
  });
  // Three outcomes: stored is the success, refused means that the test above rejected the existing
  // token, and anything else is reported as a 500.
  if (outcome == RedisService::TokenWrite::stored) return success("Token stocké");
  if (outcome == RedisService::TokenWrite::refused) throw http::Forbidden("Accès refusé");
  throw UserError("Erreur lors du stockage du token", 500);
}

Response get_token(ApiPage& page) {
  auto data = page.deps.redis->get_temp_token(page.req.param("token"));
  if (!data) throw http::NotFound("Token non trouvé ou expiré");
  // A token without a practice is refused to everyone, since the empty optional differs from any
  // number. The 404 comes first because there is no data to compare when the token is absent.
  if (token_practice(*data) != page.cabinet_id()) throw http::Forbidden("Accès refusé");
  return Response::json(*data);
}

Response delete_token(ApiPage& page) {
  const std::string& token = page.req.param("token");
  // Absent data is not an error at this point: the request goes on to delete_temp_token, whose
  // false answer gives the 404.
  if (auto data = page.deps.redis->get_temp_token(token); data && token_practice(*data) != page.cabinet_id())
    throw http::Forbidden("Accès refusé");
  if (!page.deps.redis->delete_temp_token(token)) throw http::NotFound("Token non trouvé");
  return success("Token supprimé");
}

Response health(ApiPage& page) {
  // health_check returns the failure's text, or nothing when all is well, so a filled optional is
  // the bad case.
  auto& redis = *page.deps.redis;
  // The failure's detail (addresses included) goes to the log only: this probe answers anyone.
  if (auto failure = redis.health_check()) {
    QN_LOG_ERROR("Sonde de santé Redis en échec: {}", *failure);
    return Response::json(
        ordered_json{{"status", "unhealthy"}, {"error", "Service Redis indisponible"}, {"timestamp", redis.now_iso()}},
        500);
  }
  return Response::json(ordered_json{
      {"status", "healthy"}, {"redis_client", "ok"}, {"redis_cache", "ok"}, {"timestamp", redis.now_iso()}});
}

}  // namespace

http::PageGroup make_group(std::shared_ptr<sql::Database> db, std::shared_ptr<const tmpl::Environment> pages,
                           std::shared_ptr<RedisService> redis) {
  const web::Guard guard(db, redis);
  // The (resource, action) row; no role is exempt.
  const auto needs = [&](const char* resource, const char* action) {
    return guard.permission(resource, action, "Permissions insuffisantes");
  };
  web::Group<Deps> group("redis_api", db, pages, Deps{redis}, web::Policy::json());
  // Routes without a needs(...) entry rely on their handlers: notifications are read for the
  // session's user and tokens are compared with the session's practice. The two
  // "/tokens/temp/<token>" rows share a path and differ by method.
  group.routes({
      {"/stats/daily", "get_daily_stats", http::GET, stats_daily, needs("dashboard", "read")},
      {"/cache/clear", "clear_cache", http::POST, clear_cache, needs("admin", "manage")},
      {"/notifications", "get_notifications", http::GET, notifications},
      {"/notifications/<int:index>/read", "mark_notification_read", http::POST, mark_read},
      {"/jobs/stats", "get_job_stats", http::GET, job_stats, needs("admin", "read")},
      {"/jobs/enqueue", "enqueue_job", http::POST, enqueue, needs("admin", "manage")},
      {"/redis/info", "get_redis_info", http::GET, redis_info, needs("admin", "read")},
      {"/counters/<int:cabinet_id>", "get_cabinet_counters", http::GET, counters, needs("dashboard", "read")},
      {"/maintenance/cleanup", "cleanup_expired_keys", http::POST, cleanup, needs("admin", "manage")},
      {"/cache/patients/invalidate", "invalidate_patients_cache", http::POST, invalidate_patients,
       needs("patients", "manage")},
      {"/cache/rdv/invalidate", "invalidate_rdv_cache", http::POST, invalidate_rdv, needs("planning", "manage")},
      {"/publish/notification", "publish_notification", http::POST, publish, needs("notifications", "send")},
      {"/locks/acquire", "acquire_lock", http::POST, acquire_lock, needs("admin", "manage")},
      {"/locks/release", "release_lock", http::POST, release_lock, needs("admin", "manage")},
      {"/tokens/temp", "store_temp_token", http::POST, store_token},
      {"/tokens/temp/<token>", "get_temp_token", http::GET, get_token},
      {"/tokens/temp/<token>", "delete_temp_token", http::DELETE, delete_token},
      {"/health", "health_check", http::GET, health, {}, {}, {}, /*open=*/true, access::public_route()},
  });
  return group.build();
}

}  // namespace qn::redis_api

namespace qn::modules {

Module redis_api() {
  // The route paths are relative to this prefix. skips_tracked_session_renewal holds the same
  // text; if only one changed, polling requests would start renewing sessions.
  return {.name = "redis_api", .group = page_group<&redis_api::make_group>(), .prefix = "/api/redis"};
}

}  // namespace qn::modules
