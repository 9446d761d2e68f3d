// The `sync_api` page group: the JSON interface of the offline mode. Every route needs a signed-in user
// and works on that user's own practice; every request of the group first marks the user online. Each
// answer is an object with `success` and, as the route says, `data` and a French `message`; a refusal
// is {"success": false, "message": text}, an unexpected failure the route's own text with 500.
#include <nlohmann/json.hpp>

#include "app/auth_user.hpp"
#include "app/models/sync.hpp"
#include "app/module.hpp"
#include "app/services/records/patient_service.hpp"
#include "app/services/redis_service.hpp"
#include "app/sync_api/sync_service.hpp"
#include "app/utils/truthy.hpp"
#include "app/web/page.hpp"
#include "framework/http/json_body.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/text/number.hpp"

namespace qn::sync_api {

namespace {

using http::Response;
using nlohmann::ordered_json;
using http::UserError;
namespace sync = sync_api::sync;

// Held for the life of the group; actor_of lends them to the service as plain pointers.
struct Deps {
  std::shared_ptr<services::RedisService> redis;
  std::shared_ptr<services::PatientService> patients;
};
using SyncPage = web::Page<Deps>;

// An offline action carries one record; a larger body is refused before it is stored.
constexpr std::size_t kMaxBodyBytes = 1024 * 1024;

// Null data and an empty message leave their keys out: ok(nullptr, "x") gives {"success": true,
// "message": "x"}. An empty array or object is not null and is still sent as `data`.
Response ok(ordered_json data, std::string message = {}) {
  ordered_json out{{"success", true}};
  if (!data.is_null()) out["data"] = std::move(data);
  if (!message.empty()) out["message"] = std::move(message);
  return Response::json(out);
}
Response ok_message(std::string message) { return ok(nullptr, std::move(message)); }

// The cache and patient service stay owned by the page's dependencies, so the Actor must not be
// kept beyond the request.
sync::Actor actor_of(SyncPage& page) {
  return sync::Actor{page.user(), page.deps.redis.get(), page.actor().ctx, page.deps.patients.get()};
}

// The POST body as a JSON object, whatever its declared type; an empty body counts as an empty object.
// A body the bounded reader refuses, malformed text included, is the sender's fault (400).
ordered_json body_object(const http::Request& req) {
  // The size is checked before parsing, so an oversized body costs no parse and has its own
  // status, 413, apart from the 400 of malformed text.
  if (req.body.size() > kMaxBodyBytes) throw UserError("Données trop volumineuses (1 Mo au plus)", 413);
  if (req.body.empty()) return ordered_json::object();
  ordered_json body;
  const auto outcome = http::parse_json_text(req.body, body);
  if (outcome != http::JsonText::ok) throw UserError(http::json_refusal_text(outcome), 400, "corps JSON refusé");
  if (!body.is_object()) throw UserError(http::kJsonNotAnObject, 400, "corps JSON qui n'est pas un objet");
  return body;
}

using utils::truthy;

// Accepts 12 and "12"; a fraction, a float such as 12.0, a boolean or an unreadable text gives
// nothing, which the caller turns into a refusal.
std::optional<std::int64_t> whole_number(const ordered_json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_string()) return text::parse_int64(v.get<std::string>());
  return std::nullopt;
}

ordered_json iso_or_null(const std::optional<sql::Timestamp>& t) {
  return t ? ordered_json(sql::format_iso(*t)) : ordered_json(nullptr);
}

// Refuses an unknown table before a query is built from its name. The result refers to the
// request's own parameter and lives no longer than the request.
const std::string& table_param(SyncPage& page) {
  const std::string& table = page.req.param("table_name");
  sync::require_syncable(table);
  return table;
}

Response get_sync_status(SyncPage& page) { return ok(sync::get_sync_status(page.db(), page.user().id)); }

Response toggle_online_status(SyncPage& page) {
  const auto body = body_object(page.req);
  // A body without `is_online`, the empty body included, means online; a value that is given is
  // judged by truthy, so it need not be a JSON boolean.
  const bool online = body.contains("is_online") ? truthy(body["is_online"]) : true;
  sync::update_online_status(page.db(), page.user().id, online);
  return ok_message(online ? "Statut mis à jour: en ligne" : "Statut mis à jour: hors ligne");
}

// The message names the successes alone; errors and the total are in `data`, so a partly failed
// run still answers with success.
Response sync_all_pending(SyncPage& page) {
  const auto counts = sync::sync_all_pending(page.db(), page.user().id);
  return ok(counts.to_json(),
            "Synchronisation terminée: " + std::to_string(counts.synced) + " opérations synchronisées");
}

Response get_offline_data(SyncPage& page) {
  const std::string& table = table_param(page);
  return ok(sync::get_offline_data(page.db(), actor_of(page), table));
}

// A checked action, ready to be stored: the table is syncable, while the data has not yet been
// compared with the table's columns. That happens at replay.
struct OfflineActionInput {
  std::string action_type;
  std::string table_name;
  ordered_json data;
  std::optional<std::int64_t> record_id;
};

// Checks run from presence to type to table, so the first fault found decides the message.
OfflineActionInput offline_action_input(const ordered_json& body) {
  // A field that is present but not truthy counts as missing. This holds for a deletion too, which
  // must send some data although its replay does not use it.
  for (const char* field : {"action_type", "table_name", "data"})
    if (!body.contains(field) || !truthy(body[field])) throw UserError("Champ " + std::string(field) + " requis", 400);
  if (!body["action_type"].is_string() || !body["table_name"].is_string())
    throw UserError("Champs action_type et table_name : texte attendu", 400);
  OfflineActionInput in{body["action_type"].get<std::string>(), body["table_name"].get<std::string>(), body["data"], {}};
  sync::require_syncable(in.table_name);
  // Absent and null both mean no record, as a creation sends it. A value that is given but
  // unreadable is refused here; taken as absent, it would fail much later, at replay.
  if (body.contains("record_id") && !body["record_id"].is_null()) {
    in.record_id = whole_number(body["record_id"]);
    if (!in.record_id) throw UserError("Champ record_id invalide : un nombre entier est attendu", 400);
  }
  return in;
}

Response store_offline_action(SyncPage& page) {
  const auto in = offline_action_input(body_object(page.req));
  const auto action =
      sync::store_offline_action(page.db(), actor_of(page), in.action_type, in.table_name, in.data, in.record_id);
  // The temporary id is how the client recognises its own action later: the audit text and the
  // conflict's operation carry it as well.
  return ok({{"action_id", action.id}, {"temp_id", action.temp_id}}, "Action stockée pour synchronisation");
}

Response sync_offline_actions(SyncPage& page) {
  const auto counts = sync::sync_offline_actions(page.db(), actor_of(page));
  return ok(counts.to_json(), "Actions synchronisées: " + std::to_string(counts.synced) + " réussies, " +
                                  std::to_string(counts.errors) + " erreurs");
}

Response get_conflicts(SyncPage& page) { return ok(sync::list_conflicts(page.db(), page.user().id)); }

Response resolve_conflict(SyncPage& page) {
  const auto body = body_object(page.req);
  const auto strategy = body.contains("strategy") ? body["strategy"] : ordered_json(nullptr);
  if (!truthy(strategy)) throw UserError("Stratégie de résolution requise", 400);
  // A strategy that is not text is written out as JSON, so 5 becomes "5" and falls to the refusal
  // of unknown names below instead of raising a type error.
  const std::string name = strategy.is_string() ? strategy.get<std::string>() : strategy.dump();
  if (name != "local_wins" && name != "server_wins" && name != "merge")
    throw UserError("Stratégie de résolution invalide", 400);
  const auto actor = actor_of(page);
  // Missing custom data is passed as null, which the service refuses for a merge. The actor is
  // passed by address because the service also accepts none; it has to live until the call
  // returns.
  sync::resolve_conflict(page.db(), page.req.param_int("conflict_id"), name,
                         body.contains("custom_data") ? body["custom_data"] : ordered_json(nullptr), page.cabinet_id(),
                         page.user().id, &actor);
  return ok_message("Conflit résolu avec succès");
}

// Rebuilds the snapshot even when one is stored, unlike get_offline_data, which answers with the
// stored one while it is still fit.
Response create_snapshot(SyncPage& page) {
  const std::string& table = table_param(page);
  const auto snap = sync::create_sync_snapshot(page.db(), actor_of(page), table);
  return ok({{"snapshot_id", snap.id}, {"checksum", snap.checksum}, {"created_at", iso_or_null(snap.created_at)}},
            "Snapshot créé avec succès");
}

Response check_data_integrity(SyncPage& page) {
  const std::string& table = table_param(page);
  return ok(sync::check_data_integrity(page.db(), actor_of(page), table));
}

Response sync_config_get(SyncPage& page) { return ok(sync::get_config(page.db(), page.user().id)); }

Response sync_config_post(SyncPage& page) {
  const auto body = body_object(page.req);
  // Fields the body does not name stay unset and keep their stored value, so a client may send one
  // setting alone.
  sync::ConfigChange change;
  if (body.contains("sync_interval_minutes")) {
    const auto& v = body["sync_interval_minutes"];
    if (!v.is_number()) throw UserError("Champ sync_interval_minutes invalide : un nombre est attendu", 400);
    // Kept as a double, so that update_config judges the range on the number as sent: 60.4 is
    // refused, not first cut to 60.
    change.sync_interval_minutes = v.get<double>();
  }
  if (body.contains("auto_sync_enabled")) change.auto_sync_enabled = truthy(body["auto_sync_enabled"]);
  sync::update_config(page.db(), page.user().id, change);
  return ok_message("Configuration mise à jour");
}

Response get_syncable_tables(SyncPage&) {
  const auto& tables = sync::syncable_tables();
  return ok({{"tables", tables}, {"count", tables.size()}});
}

// The count of snapshots may be below the number of tables: a table the user may not read is
// skipped without failing the call.
Response init_sync(SyncPage& page) {
  const auto done = sync::init_sync(page.db(), actor_of(page));
  return ok({{"config_id", done.config_id}, {"snapshots_created", done.snapshots_created}},
            "Synchronisation initialisée avec succès");
}

// Every request of the group marks its signed-in user online first.
std::optional<Response> mark_online(http::Request& req, sql::Database& db) {
  const auto* user = access::current_or_null(req);
  // Without a signed-in user there is nobody to mark; the empty answer lets the request go on to
  // the group's own access rules.
  if (!user) return std::nullopt;
  try {
    // A session of its own, separate from the page's, so the mark does not mix with the work of
    // the handler that follows.
    auto s = db.session();
    sync::update_online_status(s, user->user.id, true);
  } catch (const std::exception& e) {
    // The online mark is a hint for the other devices: the request goes on without it.
    QN_LOG_WARNING("Impossible de mettre à jour statut online: {}", e.what());
  }
  return std::nullopt;
}

// Gives each route its own text for an unexpected failure; the other texts keep their defaults.
web::Texts failure(std::string text) { return {.failure = std::move(text)}; }

}  // namespace

http::PageGroup make_group(std::shared_ptr<sql::Database> db, std::shared_ptr<const tmpl::Environment> pages,
                           std::shared_ptr<services::RedisService> redis,
                           std::shared_ptr<services::PatientService> patients) {
  web::Group<Deps> group("sync_api", db, pages, Deps{std::move(redis), std::move(patients)},
                         web::Policy::json(web::success_message_envelope));
  // The table names in the paths are free text to the router; table_param checks them. Reading and
  // changing the configuration share one path and endpoint name and differ by method.
  group.routes({
      {"/status", "get_sync_status", http::GET, get_sync_status, {},
       failure("Erreur lors de la récupération du statut de synchronisation")},
      {"/toggle-online", "toggle_online_status", http::POST, toggle_online_status, {},
       failure("Erreur lors de la mise à jour du statut")},
      {"/sync-all", "sync_all_pending", http::POST, sync_all_pending, {}, failure("Erreur lors de la synchronisation")},
      {"/offline-data/<table_name>", "get_offline_data", http::GET, get_offline_data, {},
       failure("Erreur lors de la récupération des données")},
      {"/store-offline-action", "store_offline_action", http::POST, store_offline_action, {},
       failure("Erreur lors du stockage de l'action")},
      {"/sync-offline-actions", "sync_offline_actions", http::POST, sync_offline_actions, {},
       failure("Erreur lors de la synchronisation des actions")},
      {"/conflicts", "get_conflicts", http::GET, get_conflicts, {},
       failure("Erreur lors de la récupération des conflits")},
      {"/resolve-conflict/<int:conflict_id>", "resolve_conflict", http::POST, resolve_conflict, {},
       failure("Erreur lors de la résolution du conflit")},
      {"/create-snapshot/<table_name>", "create_snapshot", http::POST, create_snapshot, {},
       failure("Erreur lors de la création du snapshot")},
      {"/check-integrity/<table_name>", "check_data_integrity", http::GET, check_data_integrity, {},
       failure("Erreur lors de la vérification de l'intégrité")},
      {"/config", "sync_config", http::GET, sync_config_get, {},
       failure("Erreur lors de la récupération de la configuration")},
      {"/config", "sync_config", http::POST, sync_config_post, {},
       failure("Erreur lors de la mise à jour de la configuration")},
      {"/tables", "get_syncable_tables", http::GET, get_syncable_tables, {},
       failure("Erreur lors de la récupération des tables")},
      {"/init", "init_sync", http::POST, init_sync, {},
       failure("Erreur lors de l'initialisation de la synchronisation")},
  });
  http::PageGroup built = group.build();
  // The hook captures the shared pointer by value, so the database stays alive as long as the
  // group does.
  built.before_request([db](http::Request& req) { return mark_online(req, *db); });
  return built;
}

}  // namespace qn::sync_api

namespace qn::modules {

// The prefix is joined to the routes' short paths: "/status" is reached at /api/sync/status.
Module sync_api() {
  return {.name = "sync_api",
          .group = page_group<&sync_api::make_group>(),
          .prefix = "/api/sync",
          .tables = models::sync_tables};
}

}  // namespace qn::modules
