// The `redis_api` page group: every route works on the signed-in user's own practice, except the
// health probe, which needs no sign-in. Failures of the Redis service (its empty answers) become the
// 404, 409 or 500 answers of each route.
#include "app/api/redis_api.hpp"

#include <nlohmann/json.hpp>

#include "app/auth_user.hpp"
#include "app/module.hpp"
#include "app/services/redis_service.hpp"
#include "app/utils/access.hpp"
#include "app/utils/truthy.hpp"
#include "framework/http/errors.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/text/number.hpp"

namespace qn {

namespace api {

// Binds a table of HTTP routes to plain handler functions that share one RedisService. A request
// first meets its route's options, which for most routes include a guard that checks the user's
// role through a database session. The handler then validates its input, takes the practice id
// from the signed-in account, calls the service and turns the result into JSON. Lock and token
// calls carry no practice argument, so the separation between practices is made here: by a name
// prefix for locks, and by a `cabinet_id` written into the stored data for tokens.
bool skips_tracked_session_renewal(std::string_view path) {
  constexpr std::string_view prefix = "/api/redis";
  // The prefix must be followed by a slash or by nothing: "/api/redis" and "/api/redis/health"
  // match, "/api/redis_other" does not. The size is compared first so that the index stays inside
  // the path.
  return path.starts_with(prefix) && (path.size() == prefix.size() || path[prefix.size()] == '/');
}

}  // namespace api

namespace modules {

namespace {

using http::Response;
using nlohmann::json;
using ordered_json = nlohmann::ordered_json;
using services::RedisService;

// Bodies of this API are small JSON objects; a larger one is refused before it reaches Redis.
constexpr std::size_t kMaxBodyBytes = 16 * 1024;
// The refusal text in store_token spells out this same 86400; change both together.
constexpr std::int64_t kMaxTokenSeconds = 86400;
// The refusal text in enqueue names the range 0 to 3, so it has to follow this value.
constexpr std::int64_t kMaxPriority = 3;

// The route requires a signed-in user whose role holds the (resource, action) row; no role is exempt.
http::RouteOptions permission(std::shared_ptr<sql::Database> db, std::string resource, std::string action) {
  auto options = access::signed_in();
  // The guard runs at each request, long after this function has returned, so it owns the database
  // pointer and both strings instead of referring to them. An empty result lets the request go on;
  // a response ends it there.
  options.guards.push_back([db = std::move(db), resource = std::move(resource),
                            action = std::move(action)](http::Request& req) -> std::optional<Response> {
    const auto& user = access::current(req).user;
    auto s = db->session();
    if (user.has_permission(s, resource, action)) return std::nullopt;
    return Response::json_error("Permissions insuffisantes", 403);
  });
  return options;
}

// This and user_id read the signed-in account, so they belong in handlers whose route requires
// sign-in. The public health handler calls neither.
std::int64_t practice(http::Request& req) { return access::current(req).user.cabinet_id; }
std::int64_t user_id(http::Request& req) { return access::current(req).user.id; }

// The body as a JSON object. An empty body counts as an empty object where the body is optional.
json body_object(const http::Request& req, bool optional = false) {
  // The size is tested before any parsing, and the limit itself is allowed: 16384 bytes pass,
  // 16385 get the 413.
  if (req.body.size() > kMaxBodyBytes)
    throw http::HttpError(413, "Données trop volumineuses (16 Ko au plus)");
  // This has to come before the parse, because an empty text is not valid JSON.
  if (optional && req.body.empty()) return json::object();
  const json& body = req.json();
  // Arrays, numbers, text and null are refused here, so the handlers can look up members by name
  // without checking the type again.
  if (!body.is_object()) throw http::HttpError(400, "Données JSON invalides : un objet est attendu");
  return body;
}

// A whole number given as a JSON integer or as decimal digits in text.
std::optional<std::int64_t> whole_number(const json& v) {
  // 12 and "12" both give 12. A value written 12.0 is a floating-point number in JSON and gives
  // nothing, as do booleans and null.
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_string()) return text::parse_int64(v.get<std::string>());
  return std::nullopt;
}

// A name given as non-empty text or as a whole number.
std::optional<std::string> name_field(const json& body, const char* field) {
  // Absent, empty and wrongly typed members all give nothing, so callers answer them with one 400.
  // The number 42 becomes the text "42"; 1.5, false and "" are not taken.
  auto it = body.find(field);
  if (it == body.end()) return std::nullopt;
  if (it->is_string() && !it->get<std::string>().empty()) return it->get<std::string>();
  if (it->is_number_integer()) return std::to_string(it->get<std::int64_t>());
  return std::nullopt;
}

// The member `field`, or `fallback` when absent or null; 400 with `error` when it is not a whole number
// within [min, max].
std::int64_t bounded_number(const json& body, const char* field, std::int64_t fallback, std::int64_t min,
                            std::int64_t max, const char* error) {
  // Both bounds are inclusive, and the fallback is returned without being checked against them.
  // For the token `ttl` (fallback 3600, range 1 to 86400), null gives 3600, "60" gives 60, and 0
  // or "abc" throws the 400.
  auto it = body.find(field);
  if (it == body.end() || it->is_null()) return fallback;
  auto n = whole_number(*it);
  if (!n || *n < min || *n > max) throw http::HttpError(400, error);
  return *n;
}

// The member `field` as an object, an empty one when absent or null; 400 otherwise.
json object_field(const json& body, const char* field) {
  // The result is a copy, so a handler can add its own members to it without altering the request
  // body.
  auto it = body.find(field);
  if (it == body.end() || it->is_null()) return json::object();
  if (!it->is_object()) throw http::HttpError(400, "Le champ « " + std::string(field) + " » doit être un objet JSON");
  return *it;
}

using utils::truthy;

Response success(std::string message) { return Response::json(ordered_json{{"success", true}, {"message", message}}); }

ordered_json daily_stats(RedisService& redis, std::int64_t cabinet_id, const http::Request& req) {
  std::optional<std::string> day;
  // An empty `date` counts as an absent one; in both cases no day is passed and the choice is left
  // to the service.
  if (const auto* d = req.args().find("date"); d && !d->empty()) day = *d;
  ordered_json out = ordered_json::object();
  for (const auto& [name, value] : redis.get_daily_stats(cabinet_id, day)) out[name] = value;
  return out;
}

Response stats_daily(http::Request& req, RedisService& redis) {
  return Response::json(daily_stats(redis, practice(req), req));
}

Response counters(http::Request& req, RedisService& redis) {
  // The id in the path never selects the practice, it only has to agree with it: a user of
  // practice 7 gets an answer for /counters/7 and a 403 for /counters/8. Past this test the answer
  // is the same as that of /stats/daily.
  if (req.param_int("cabinet_id") != practice(req)) return Response::json_error("Accès refusé", 403);
  return Response::json(daily_stats(redis, practice(req), req));
}

Response clear_cache(http::Request& req, RedisService& redis) {
  const std::int64_t cabinet_id = practice(req);
  // The results of the four calls are dropped, so the answer is the same whether or not something
  // was cached. The narrower invalidation routes below do report their count.
  redis.invalidate_patients_cache(cabinet_id);
  redis.invalidate_rdv_cache(cabinet_id);
  redis.invalidate_stats_comptabilite(cabinet_id);
  redis.invalidate_bilans_cache(cabinet_id);
  return success("Cache vidé avec succès");
}

Response notifications(http::Request& req, RedisService& redis) {
  int limit = 50;
  if (const auto* l = req.args().find("limit")) {
    // The range is tested before the cast so that the value survives the narrowing to int. Text
    // that is no number, or a number too large for int, leaves the limit at 50 and is not an
    // error.
    if (auto n = text::parse_int64(*l); n && *n >= INT32_MIN && *n <= INT32_MAX) limit = static_cast<int>(*n);
  }
  const auto records = redis.get_user_notifications(practice(req), user_id(req), limit);
  return Response::json(json{{"notifications", records}, {"count", records.size()}});
}

Response mark_read(http::Request& req, RedisService& redis) {
  if (!redis.mark_notification_as_read(practice(req), user_id(req), req.param_int("index")))
    return Response::json_error("Notification non trouvée", 404);
  return Response::json(ordered_json{{"success", true}});
}

Response job_stats(http::Request&, RedisService& redis) {
  const auto stats = redis.get_job_stats();
  return Response::json(ordered_json{{"pending_jobs", stats.pending_jobs},
                                     {"delayed_jobs", stats.delayed_jobs},
                                     {"jobs_by_priority", stats.jobs_by_priority}});
}

Response enqueue(http::Request& req, RedisService& redis) {
  const json body = body_object(req);
  const auto type = body.find("type");
  // Only text is taken as a job type; name_field is not used because it would also accept a
  // number.
  if (type == body.end() || !type->is_string() || type->get<std::string>().empty())
    return Response::json_error("Type de job requis", 400);
  json data = object_field(body, "data");
  // The bounds are those of a 32-bit int, so the cast in the enqueue call cannot change the value.
  const auto delay =
      bounded_number(body, "delay", 0, INT32_MIN, INT32_MAX, "Le délai doit être un nombre entier de secondes");
  const auto priority = bounded_number(body, "priority", 0, 0, kMaxPriority,
                                       "La priorité doit être un nombre entier entre 0 et 3");
  // Written after the client's `data` has been copied, so members of the same name sent by the
  // client are overwritten. The job thus carries the practice and author of the signed-in account.
  data["cabinet_id"] = practice(req);
  data["created_by"] = user_id(req);
  if (!redis.enqueue_job(type->get<std::string>(), data, static_cast<int>(delay), static_cast<int>(priority)))
    return Response::json_error("Erreur lors de l'ajout du job", 500);
  return success("Job ajouté à la file d'attente");
}

Response redis_info(http::Request&, RedisService& redis) { return Response::json(redis.get_redis_info()); }

Response cleanup(http::Request&, RedisService& redis) {
  const std::int64_t cleaned = redis.cleanup_expired_keys();
  return Response::json(ordered_json{
      {"success", true}, {"cleaned_keys", cleaned}, {"message", std::to_string(cleaned) + " clés nettoyées"}});
}

Response invalidate_patients(http::Request& req, RedisService& redis) {
  const std::int64_t n = redis.invalidate_patients_cache(practice(req));
  return Response::json(
      ordered_json{{"success", true}, {"invalidated_keys", n}, {"message", "Cache des patients invalidé"}});
}

Response invalidate_rdv(http::Request& req, RedisService& redis) {
  // The body is optional here: a POST without one gives an empty object and so invalidates without
  // naming a practitioner.
  const json body = body_object(req, true);
  // The identifier goes into a key pattern: only a whole number is taken.
  const auto orthoptiste = bounded_number(body, "orthoptiste_id", 0, 0, INT64_MAX, "Identifiant de praticien invalide");
  // Zero stands for "no practitioner given", whether the member was absent, null or 0, and is
  // turned into an empty optional. An id such as 12 is passed on as it is.
  const std::int64_t n = redis.invalidate_rdv_cache(practice(req), orthoptiste == 0 ? std::nullopt
                                                                                   : std::optional(orthoptiste));
  return Response::json(
      ordered_json{{"success", true}, {"invalidated_keys", n}, {"message", "Cache des rendez-vous invalidé"}});
}

Response publish(http::Request& req, RedisService& redis) {
  const json body = body_object(req);
  const auto channel = name_field(body, "channel");
  const auto message = body.find("message");
  // The message may be of any JSON type and reaches the service unconverted; a value that truthy
  // rejects is treated like a missing one.
  if (!channel || message == body.end() || !truthy(*message))
    return Response::json_error("Channel et message requis", 400);
  if (!redis.publish_notification(practice(req), *channel, *message))
    return Response::json_error("Erreur lors de la publication", 500);
  return success("Notification publiée");
}

// The closing underscore keeps practices apart: "cabinet_1_" is not a prefix of
// "cabinet_12_export". Acquiring and releasing must both build the prefix here.
std::string lock_prefix(std::int64_t cabinet_id) { return "cabinet_" + std::to_string(cabinet_id) + "_"; }

Response acquire_lock(http::Request& req, RedisService& redis) {
  const json body = body_object(req);
  const auto key = name_field(body, "key");
  if (!key) return Response::json_error("Clé requise", 400);
  const auto timeout = bounded_number(body, "timeout", 30, 1, INT32_MAX, "Durée du verrou invalide");
  // For practice 7 the key "export" becomes "cabinet_7_export". That full name is returned as
  // `lock_key`, and release_lock expects it back in full, not the short key.
  const std::string name = lock_prefix(practice(req)) + *key;
  if (!redis.acquire_lock(name, static_cast<int>(timeout)))
    return Response::json_error("Impossible d'acquérir le verrou", 409);
  return Response::json(ordered_json{{"success", true}, {"lock_key", name}});
}

Response release_lock(http::Request& req, RedisService& redis) {
  const json body = body_object(req);
  const auto name = name_field(body, "lock_key");
  if (!name) return Response::json_error("Clé de verrou requise", 400);
  // This test must stay ahead of the release, which receives only the name and no practice to
  // compare it with.
  if (!name->starts_with(lock_prefix(practice(req)))) return Response::json_error("Accès refusé", 403);
  // Within the practice the lock goes whoever took it.
  if (!redis.force_release_lock(*name)) return Response::json_error("Erreur lors de la libération du verrou", 500);
  return success("Verrou libéré");
}

// The practice a stored token belongs to (nothing when its data carries none).
std::optional<std::int64_t> token_practice(const json& data) {
  // Data without a readable practice gives an empty optional. That compares unequal to every
  // practice id, so the callers refuse such a token instead of treating it as shared.
  auto it = data.find("cabinet_id");
  if (it == data.end()) return std::nullopt;
  return whole_number(*it);
}

Response store_token(http::Request& req, RedisService& redis) {
  const json body = body_object(req);
  const auto token = name_field(body, "token");
  if (!token) return Response::json_error("Token requis", 400);
  json data = object_field(body, "data");
  const auto ttl = bounded_number(body, "ttl", 3600, 1, kMaxTokenSeconds,
                                  "La durée de vie du token doit être un nombre entier de 1 à 86400 secondes");
  const std::int64_t cabinet_id = practice(req);
  // These three members replace any the client sent under the same names. `cabinet_id` is what
  // get_token and delete_token later compare, so letting the client's value through would let it
  // pick the owning practice.
  data["cabinet_id"] = cabinet_id;
  data["created_by"] = user_id(req);
  data["created_at"] = redis.now_iso();
  // Set only when absent, in one step: two practices choosing one name cannot overwrite each other.
  if (redis.store_temp_token(*token, data, static_cast<int>(ttl), true)) return success("Token stocké");
  // The store did not happen, and this second read finds out why. A token of another practice
  // gives 403, one of the caller's own practice 409, and no token at all, for instance one that
  // expired in between, falls through to the 500.
  if (auto existing = redis.get_temp_token(*token)) {
    if (token_practice(*existing) != cabinet_id) return Response::json_error("Accès refusé", 403);
    return Response::json_error("Ce token existe déjà", 409);
  }
  return Response::json_error("Erreur lors du stockage du token", 500);
}

Response get_token(http::Request& req, RedisService& redis) {
  auto data = redis.get_temp_token(req.param("token"));
  if (!data) return Response::json_error("Token non trouvé ou expiré", 404);
  if (token_practice(*data) != practice(req)) return Response::json_error("Accès refusé", 403);
  return Response::json(*data);
}

Response delete_token(http::Request& req, RedisService& redis) {
  const std::string& token = req.param("token");
  // Only a token that exists and belongs elsewhere is refused here. When the read finds nothing,
  // control goes on to the delete, whose false result gives the 404.
  if (auto data = redis.get_temp_token(token); data && token_practice(*data) != practice(req))
    return Response::json_error("Accès refusé", 403);
  if (!redis.delete_temp_token(token)) return Response::json_error("Token non trouvé", 404);
  return success("Token supprimé");
}

Response health(http::Request&, RedisService& redis) {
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

http::PageGroup make_group(std::shared_ptr<sql::Database> db, std::shared_ptr<RedisService> redis) {
  http::PageGroup group("redis_api");
  // Adapts a plain handler to the one-argument form the route table takes. Each closure holds its
  // own shared pointer, which keeps the service alive as long as the route exists.
  auto on = [redis](Response (*handler)(http::Request&, RedisService&)) {
    return [redis, handler](http::Request& req) { return handler(req, *redis); };
  };
  auto needs = [db](const char* resource, const char* action) { return permission(db, resource, action); };
  // Paths are relative to the module's prefix. The names in angle brackets must match those the
  // handlers ask for, such as "index" in mark_read, "cabinet_id" in counters and "token" in the
  // token handlers.
  group.routes({
      {"/stats/daily", "get_daily_stats", http::GET, on(stats_daily), needs("dashboard", "read")},
      {"/cache/clear", "clear_cache", http::POST, on(clear_cache), needs("admin", "manage")},
      {"/notifications", "get_notifications", http::GET, on(notifications), access::signed_in()},
      {"/notifications/<int:index>/read", "mark_notification_read", http::POST, on(mark_read), access::signed_in()},
      {"/jobs/stats", "get_job_stats", http::GET, on(job_stats), needs("admin", "read")},
      {"/jobs/enqueue", "enqueue_job", http::POST, on(enqueue), needs("admin", "manage")},
      {"/redis/info", "get_redis_info", http::GET, on(redis_info), needs("admin", "read")},
      {"/counters/<int:cabinet_id>", "get_cabinet_counters", http::GET, on(counters), needs("dashboard", "read")},
      {"/maintenance/cleanup", "cleanup_expired_keys", http::POST, on(cleanup), needs("admin", "manage")},
      {"/cache/patients/invalidate", "invalidate_patients_cache", http::POST, on(invalidate_patients),
       needs("patients", "manage")},
      {"/cache/rdv/invalidate", "invalidate_rdv_cache", http::POST, on(invalidate_rdv), needs("planning", "manage")},
      {"/publish/notification", "publish_notification", http::POST, on(publish), needs("notifications", "send")},
      {"/locks/acquire", "acquire_lock", http::POST, on(acquire_lock), needs("admin", "manage")},
      {"/locks/release", "release_lock", http::POST, on(release_lock), needs("admin", "manage")},
      {"/tokens/temp", "store_temp_token", http::POST, on(store_token), access::signed_in()},
      {"/tokens/temp/<token>", "get_temp_token", http::GET, on(get_token), access::signed_in()},
      {"/tokens/temp/<token>", "delete_temp_token", http::DELETE, on(delete_token), access::signed_in()},
      {"/health", "health_check", http::GET, on(health), access::public_route()},
  });
  return group;
}

}  // namespace

// skips_tracked_session_renewal holds its own copy of this prefix; if one changes, the other must
// follow.
Module redis_api() {
  return {.name = "redis_api", .group = page_group<&make_group>(), .prefix = "/api/redis"};
}

}  // namespace modules

}  // namespace qn
