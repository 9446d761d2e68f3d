// The `sync_api` page group: the JSON interface of the offline mode. Every route needs a signed-in user
// and works on that user's own practice; every request of the group first marks the user online. Each
// answer is an object with `success` and, as the route says, `data` and a French `message`.
#include <nlohmann/json.hpp>

#include "app/auth_user.hpp"
#include "app/models/sync.hpp"
#include "app/module.hpp"
#include "app/services/patient_service.hpp"
#include "app/services/redis_service.hpp"
#include "app/services/sync_service.hpp"
#include "app/utils/access.hpp"
#include "app/utils/truthy.hpp"
#include "framework/http/errors.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/text/number.hpp"

namespace qn::modules {

namespace {

using http::Request;
using http::Response;
using nlohmann::json;
using nlohmann::ordered_json;
namespace sync = services::sync;

// An offline action carries one record; a larger body is refused before it is stored.
constexpr std::size_t kMaxBodyBytes = 1024 * 1024;

// Null data leaves `data` out of the answer, which is how ok_message works; an empty object or
// array is still sent. An empty message is left out in the same way.
Response ok(ordered_json data, std::string message = {}) {
  ordered_json out{{"success", true}};
  if (!data.is_null()) out["data"] = std::move(data);
  if (!message.empty()) out["message"] = std::move(message);
  return Response::json(out);
}
Response ok_message(std::string message) { return ok(nullptr, std::move(message)); }

// Writes nothing to the log, so it suits refusals caused by the request itself; unexpected errors
// go through route_failure.
Response failure(const std::string& message, int status) {
  return Response::json(ordered_json{{"success", false}, {"message", message}}, status);
}

// A route's failure: logged with its detail, answered with the route's own text (permission refusals
// with their own 403).
Response route_failure(const std::exception& e, const std::string& message) {
  // The pointer form of the cast gives null on a mismatch instead of throwing. It is tried before
  // the logging, so a refused permission does not appear in the log as an error.
  if (dynamic_cast<const sync::SyncPermissionError*>(&e)) return failure("Permissions insuffisantes", 403);
  QN_LOG_ERROR("{}: {}", message, e.what());
  return failure(message, 500);
}

// Runs a route's lambda and turns whatever standard exception leaves it into a JSON answer. A
// `return failure(...)` inside the lambda ends only the lambda, and its response is passed on
// unchanged. Since the lambdas' return type is deduced, each of their returns must be a Response.
template <class F>
Response guarded_route(const std::string& message, F&& body) {
  try {
    return body();
  } catch (const http::HttpError& e) {
    // HttpError is itself a std::exception, so its handler has to come first. Only 413 keeps its
    // own status and text; other HTTP errors take the route's message and a 500.
    if (e.status == 413) return failure(e.message, 413);
    return route_failure(e, message);
  } catch (const std::exception& e) {
    return route_failure(e, message);
  }
}

// The services a route hands to the sync service.
struct Services {
  // Copied into the route closures, so these shared pointers keep both services alive for the raw
  // pointers that actor_of hands out.
  std::shared_ptr<services::RedisService> redis;
  std::shared_ptr<services::PatientService> patients;
};

// The actor holds raw pointers taken from `with`, so it must not be kept beyond the life of those
// services. The handlers build a new one for each request.
sync::Actor actor_of(Request& req, const Services& with) {
  return sync::Actor{access::current(req).user, with.redis.get(), access::request_context(req), with.patients.get()};
}

// The POST body as a JSON object; an empty body counts as an empty object. Anything else throws, which
// the route answers with its failure.
ordered_json body_object(const Request& req) {
  // The order matters: the size is tested before the parser sees the text, and the empty body is
  // handled before it because the parser would throw on it. Malformed JSON does throw, and
  // guarded_route then answers 500 with the route's text.
  if (req.body.size() > kMaxBodyBytes) throw http::HttpError(413, "Données trop volumineuses (1 Mo au plus)");
  if (req.body.empty()) return ordered_json::object();
  auto body = ordered_json::parse(req.body);
  if (!body.is_object()) throw std::invalid_argument("corps JSON qui n'est pas un objet");
  return body;
}

using utils::truthy;

// 12 and "12" are accepted; 12.5, true and null give nothing.
std::optional<std::int64_t> whole_number(const ordered_json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_string()) return text::parse_int64(v.get<std::string>());
  return std::nullopt;
}

// Both branches are wrapped in the JSON type because the conditional operator needs a common type
// for them.
ordered_json iso_or_null(const std::optional<sql::Timestamp>& t) {
  return t ? ordered_json(sql::format_iso(*t)) : ordered_json(nullptr);
}

Response not_syncable(const std::string& table) { return failure("Table " + table + " non synchronisable", 400); }

Response get_sync_status(Request& req, sql::Database& db) {
  return guarded_route("Erreur lors de la récupération du statut de synchronisation", [&] {
    auto s = db.session();
    return ok(sync::get_sync_status(s, access::current(req).user.id));
  });
}

Response toggle_online_status(Request& req, sql::Database& db) {
  return guarded_route("Erreur lors de la mise à jour du statut", [&] {
    const auto body = body_object(req);
    // A missing `is_online`, and so an empty body too, means online. The presence test is
    // required: `body` is const, and reading an absent key of a const JSON object with brackets is
    // undefined.
    const bool online = body.contains("is_online") ? truthy(body["is_online"]) : true;
    auto s = db.session();
    // The group's before-request hook has already marked the user online, so an offline state
    // holds only because this write comes after it. The next request of the group sets the user
    // online again.
    sync::update_online_status(s, access::current(req).user.id, online);
    return ok_message(online ? "Statut mis à jour: en ligne" : "Statut mis à jour: hors ligne");
  });
}

Response sync_all_pending(Request& req, sql::Database& db) {
  return guarded_route("Erreur lors de la synchronisation", [&] {
    auto s = db.session();
    const auto counts = sync::sync_all_pending(s, access::current(req).user.id);
    // The message names only the synced count; the full set of counts travels in `data`.
    return ok(counts.to_json(), "Synchronisation terminée: " + std::to_string(counts.synced) +
                                    " opérations synchronisées");
  });
}

Response get_offline_data(Request& req, sql::Database& db, const Services& with) {
  const std::string table = req.param("table_name");
  // The table name comes from the path, so it is checked against the syncable list before a
  // session is opened. The refusal is a 400, outside the route's error handling.
  if (!sync::is_syncable(table)) return not_syncable(table);
  return guarded_route("Erreur lors de la récupération des données", [&] {
    auto s = db.session();
    return ok(sync::get_offline_data(s, actor_of(req, with), table));
  });
}

Response store_offline_action(Request& req, sql::Database& db, const Services& with) {
  return guarded_route("Erreur lors du stockage de l'action", [&] {
    const auto body = body_object(req);
    // Presence and truthiness are checked first, types afterwards: an `action_type` of 5 can pass
    // this loop and is then refused for not being text. The first missing field in this order is
    // the one named in the answer.
    for (const char* field : {"action_type", "table_name", "data"})
      if (!body.contains(field) || !truthy(body[field])) return failure("Champ " + std::string(field) + " requis", 400);
    if (!body["action_type"].is_string() || !body["table_name"].is_string())
      return failure("Champs action_type et table_name : texte attendu", 400);
    const std::string table = body["table_name"].get<std::string>();
    if (!sync::is_syncable(table)) return not_syncable(table);
    std::optional<std::int64_t> record_id;
    // An absent or null id leaves `record_id` empty and is accepted. "12" becomes 12, while "abc"
    // or 1.5 gives a 400 instead of being stored as if no id had been sent.
    if (body.contains("record_id") && !body["record_id"].is_null()) {
      record_id = whole_number(body["record_id"]);
      if (!record_id) return failure("Champ record_id invalide : un nombre entier est attendu", 400);
    }
    auto s = db.session();
    const auto action = sync::store_offline_action(s, actor_of(req, with), body["action_type"].get<std::string>(),
                                                   table, body["data"], record_id);
    // A braced list whose entries are all pairs starting with text becomes a JSON object, which is
    // how the data of this and several other answers is built.
    return ok({{"action_id", action.id}, {"temp_id", action.temp_id}}, "Action stockée pour synchronisation");
  });
}

Response sync_offline_actions(Request& req, sql::Database& db, const Services& with) {
  return guarded_route("Erreur lors de la synchronisation des actions", [&] {
    auto s = db.session();
    // Actions that fail are counted in `errors` and do not change the outcome: the answer stays a
    // success with both numbers in its message.
    const auto counts = sync::sync_offline_actions(s, actor_of(req, with));
    return ok(counts.to_json(), "Actions synchronisées: " + std::to_string(counts.synced) + " réussies, " +
                                    std::to_string(counts.errors) + " erreurs");
  });
}

// The last argument of the parse turns exceptions off, so unreadable text gives a discarded value,
// sent as null. One such record therefore does not make the whole conflict list fail.
ordered_json parsed_or_null(const std::optional<std::string>& text) {
  if (!text) return nullptr;
  auto v = ordered_json::parse(*text, nullptr, false);
  return v.is_discarded() ? ordered_json(nullptr) : v;
}

Response get_conflicts(Request& req, sql::Database& db) {
  return guarded_route("Erreur lors de la récupération des conflits", [&] {
    auto s = db.session();
    // Made an array explicitly: a default JSON value is null, and ok would then leave `data` out
    // when there are no conflicts. This way the client gets an empty list.
    ordered_json list = ordered_json::array();
    for (const auto& op : models::SyncOperation::get_conflicts(s, access::current(req).user.id))
      list.push_back({{"id", op.id},
                      {"table_name", op.table_name},
                      {"record_id", op.record_id},
                      {"operation_type", op.operation_type},
                      {"created_at", iso_or_null(op.created_at)},
                      {"error", op.sync_error ? ordered_json(*op.sync_error) : ordered_json(nullptr)},
                      {"data_before", parsed_or_null(op.data_before)},
                      {"data_after", parsed_or_null(op.data_after)}});
    return ok(list);
  });
}

Response resolve_conflict(Request& req, sql::Database& db) {
  return guarded_route("Erreur lors de la résolution du conflit", [&] {
    const auto body = body_object(req);
    const auto strategy = body.contains("strategy") ? body["strategy"] : ordered_json(nullptr);
    if (!truthy(strategy)) return failure("Stratégie de résolution requise", 400);
    // A strategy that is not text is turned into its JSON text, so 5 becomes "5" and fails the
    // name test below with a 400. Converting it directly would throw and end as a 500.
    const std::string name = strategy.is_string() ? strategy.get<std::string>() : strategy.dump();
    if (name != "local_wins" && name != "server_wins" && name != "merge")
      return failure("Stratégie de résolution invalide", 400);
    const auto& user = access::current(req).user;
    auto s = db.session();
    // By now the name is one of the three accepted strategies. Absent custom data is passed as
    // null, and the practice and user ids come from the signed-in account, not from the body.
    sync::resolve_conflict(s, req.param_int("conflict_id"), name,
                           body.contains("custom_data") ? body["custom_data"] : ordered_json(nullptr), user.cabinet_id,
                           user.id);
    return ok_message("Conflit résolu avec succès");
  });
}

Response create_snapshot(Request& req, sql::Database& db, const Services& with) {
  const std::string table = req.param("table_name");
  if (!sync::is_syncable(table)) return not_syncable(table);
  return guarded_route("Erreur lors de la création du snapshot", [&] {
    auto s = db.session();
    const auto snap = sync::create_sync_snapshot(s, actor_of(req, with), table);
    // The answer identifies the snapshot and gives its checksum, without the records it covers.
    return ok({{"snapshot_id", snap.id}, {"checksum", snap.checksum}, {"created_at", iso_or_null(snap.created_at)}},
              "Snapshot créé avec succès");
  });
}

Response check_data_integrity(Request& req, sql::Database& db, const Services& with) {
  const std::string table = req.param("table_name");
  if (!sync::is_syncable(table)) return not_syncable(table);
  return guarded_route("Erreur lors de la vérification de l'intégrité", [&] {
    auto s = db.session();
    return ok(sync::check_data_integrity(s, actor_of(req, with), table));
  });
}

Response sync_config_get(Request& req, sql::Database& db) {
  return guarded_route("Erreur lors de la récupération de la configuration", [&] {
    auto s = db.session();
    const auto config = models::SyncConfig::get_or_create(s, access::current(req).user.id);
    // The stored `last_successful_sync` goes out under the shorter name `last_sync`, and as null
    // when it has no value.
    return ok({{"auto_sync_enabled", config.auto_sync_enabled},
               {"sync_interval_minutes", config.sync_interval_minutes},
               {"is_online", config.is_online},
               {"pending_changes_count", config.pending_changes_count},
               {"last_sync", iso_or_null(config.last_successful_sync)}});
  });
}

Response sync_config_post(Request& req, sql::Database& db) {
  return guarded_route("Erreur lors de la mise à jour de la configuration", [&] {
    const auto body = body_object(req);
    // The interval is validated before the session is opened, so a refused value leaves the stored
    // configuration untouched, including an `auto_sync_enabled` sent along with it.
    std::optional<int> interval;
    if (body.contains("sync_interval_minutes")) {
      const auto& v = body["sync_interval_minutes"];
      // A wrong type throws and gets the route's 500, while a number out of range gets a 400 that
      // names the limits.
      if (!v.is_number()) throw std::invalid_argument("sync_interval_minutes n'est pas un nombre");
      const double minutes = v.get<double>();
      // The range is tested on the value as sent and the fraction is cut off afterwards: 1.9 is
      // stored as 1, but 0.9 and 60.5 are refused.
      if (!(minutes >= 1 && minutes <= 60)) return failure("Intervalle doit être entre 1 et 60 minutes", 400);
      interval = static_cast<int>(minutes);
    }
    auto s = db.session();
    auto config = models::SyncConfig::get_or_create(s, access::current(req).user.id);
    // Members absent from the body keep their stored values, so a client may send only what it
    // changes. `updated_at` is renewed even when neither is given.
    if (body.contains("auto_sync_enabled")) config.auto_sync_enabled = truthy(body["auto_sync_enabled"]);
    if (interval) config.sync_interval_minutes = *interval;
    config.updated_at = sql::utc_now();
    config.save(s);
    return ok_message("Configuration mise à jour");
  });
}

// Needs neither session nor user, so it is the one handler placed in the route table without a
// closure.
Response get_syncable_tables(Request&) {
  return guarded_route("Erreur lors de la récupération des tables", [&] {
    const auto& tables = sync::syncable_tables();
    return ok({{"tables", tables}, {"count", tables.size()}});
  });
}

Response init_sync(Request& req, sql::Database& db, const Services& with) {
  return guarded_route("Erreur lors de l'initialisation de la synchronisation", [&] {
    auto s = db.session();
    const auto actor = actor_of(req, with);
    // The user's configuration is set up before the snapshots and outside the inner try: a failure
    // here fails the whole route, whereas a failed snapshot does not.
    const auto config = sync::init_user_sync(s, actor.user.id);
    int created = 0;
    for (const auto& table : sync::syncable_tables()) {
      // The try sits inside the loop so that one failing table costs only its own snapshot. With
      // five tables and one failure, `snapshots_created` is 4 and the answer is still a success.
      try {
        sync::create_sync_snapshot(s, actor, table);
        ++created;
      } catch (const std::exception& e) {
        QN_LOG_WARNING("Impossible de créer snapshot pour {}: {}", table, e.what());
      }
    }
    return ok({{"config_id", config.id}, {"snapshots_created", created}},
              "Synchronisation initialisée avec succès");
  });
}

// Every request of the group marks its signed-in user online first.
std::optional<Response> mark_online(Request& req, sql::Database& db) {
  // The variant that may give null is used because the hook covers the whole group and must cope
  // with a request that has no user. It then does nothing and leaves the refusal to the route's
  // own sign-in rule.
  const auto* user = access::current_or_null(req);
  if (!user) return std::nullopt;
  // A failed update is logged and swallowed, so that the status mark cannot block the request
  // itself. Every path of this hook returns an empty result, which means it never answers in place
  // of the route.
  try {
    auto s = db.session();
    sync::update_online_status(s, user->user.id, true);
  } catch (const std::exception& e) {
    QN_LOG_WARNING("Impossible de mettre à jour statut online: {}", e.what());
  }
  return std::nullopt;
}

// The closures copy `db`, and `with` where they need it, because they run after this function has
// returned. The /config row serves two methods and chooses by the request's method: POST updates,
// anything else it admits reads.
http::PageGroup make_group(std::shared_ptr<sql::Database> db, std::shared_ptr<services::RedisService> redis,
                           std::shared_ptr<services::PatientService> patients) {
  http::PageGroup group("sync_api");
  const Services with{std::move(redis), std::move(patients)};
  group.before_request([db](Request& req) { return mark_online(req, *db); });
  const auto in = access::signed_in();
  group.routes({
      {"/status", "get_sync_status", http::GET, [db](Request& r) { return get_sync_status(r, *db); }, in},
      {"/toggle-online", "toggle_online_status", http::POST,
       [db](Request& r) { return toggle_online_status(r, *db); }, in},
      {"/sync-all", "sync_all_pending", http::POST, [db](Request& r) { return sync_all_pending(r, *db); }, in},
      {"/offline-data/<table_name>", "get_offline_data", http::GET,
       [db, with](Request& r) { return get_offline_data(r, *db, with); }, in},
      {"/store-offline-action", "store_offline_action", http::POST,
       [db, with](Request& r) { return store_offline_action(r, *db, with); }, in},
      {"/sync-offline-actions", "sync_offline_actions", http::POST,
       [db, with](Request& r) { return sync_offline_actions(r, *db, with); }, in},
      {"/conflicts", "get_conflicts", http::GET, [db](Request& r) { return get_conflicts(r, *db); }, in},
      {"/resolve-conflict/<int:conflict_id>", "resolve_conflict", http::POST,
       [db](Request& r) { return resolve_conflict(r, *db); }, in},
      {"/create-snapshot/<table_name>", "create_snapshot", http::POST,
       [db, with](Request& r) { return create_snapshot(r, *db, with); }, in},
      {"/check-integrity/<table_name>", "check_data_integrity", http::GET,
       [db, with](Request& r) { return check_data_integrity(r, *db, with); }, in},
      {"/config", "sync_config", http::GET | http::POST,
       [db](Request& r) { return r.method == "POST" ? sync_config_post(r, *db) : sync_config_get(r, *db); }, in},
      {"/tables", "get_syncable_tables", http::GET, get_syncable_tables, in},
      {"/init", "init_sync", http::POST, [db, with](Request& r) { return init_sync(r, *db, with); }, in},
  });
  return group;
}

}  // namespace

// Besides the routes, the module hands over the list of sync tables through `.tables`, so the
// models and the pages are registered together.
Module sync_api() {
  return {.name = "sync_api",
          .group = page_group<&make_group>(),
          .prefix = "/api/sync",
          .tables = models::sync_tables};
}

}  // namespace qn::modules
