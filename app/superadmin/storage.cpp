// The storage settings: the page (S3 connection and storage type), the connection test, the migration
// from one backend to the other with its status, and the figures of both backends.
#include <nlohmann/json.hpp>

#include "app/models/parametres_globaux.hpp"
#include "app/services/storage/storage_service.hpp"
#include "app/superadmin/group.hpp"
#include "app/superadmin/settings_forms.hpp"
#include "app/superadmin/settings_writer.hpp"
#include "app/web/submit.hpp"
#include "framework/forms/binding.hpp"
#include "framework/forms/web.hpp"
#include "framework/log/logging.hpp"

namespace qn::superadmin {

namespace {

using http::Response;
using Json = nlohmann::ordered_json;

// Answers both a body that is not a JSON object and one with a required field still empty.
constexpr const char* kAllS3FieldsRequired = "Tous les champs S3 sont requis (endpoint, bucket, access_key, secret_key)";

// The form and the stored row go to the template separately: after a refused submission, the form
// holds the typed values while `params` still shows what was read at the start of the request.
Response storage_page(AdminPage& page, const forms::Form& form, const models::ParametresGlobauxStockage& params) {
  return page.render("superadmin/parametres_stockage.html", {{"title", "Paramètres de stockage"},
                                                             {"form", form.to_json()},
                                                             {"params", params.to_dict()}});
}

// The storage fields, bound to what the writer saves; the secret is never shown (an empty one keeps the
// stored key).
const forms::Binding<StorageSettingsValues>& storage_binding() {
  using V = StorageSettingsValues;
  // Built once, on the first call, and then shared by later requests; C++ makes this
  // initialisation happen once even with several threads. The returned reference stays valid until
  // the program ends.
  static const auto binding = [] {
    forms::Binding<V> b(models::ParametresGlobauxStockage::fields().table());
    b.text("storage_type", &V::storage_type)
        .text("s3_endpoint", &V::endpoint)
        .text("s3_bucket", &V::bucket)
        .text("s3_access_key", &V::access_key)
        .text("s3_region", &V::region)
        .flag("s3_use_ssl", &V::use_ssl)
        .text("s3_path_prefix", &V::path_prefix)
        .field("s3_secret_key", [](const V&) { return std::string(); },
               [](V& v, const forms::Form& f) { v.secret_key = f.value("s3_secret_key"); });
    return b;
  }();
  return binding;
}

// The reverse of the writer's conversion: a NULL column shows as an empty field. `secret_key` is
// not listed, so it keeps its empty default and the stored secret does not enter these values.
StorageSettingsValues storage_shown(const models::ParametresGlobauxStockage& p) {
  return {.storage_type = p.storage_type,
          .endpoint = p.s3_endpoint.value_or(""),
          .bucket = p.s3_bucket.value_or(""),
          .access_key = p.s3_access_key.value_or(""),
          .region = p.s3_region.value_or(""),
          .path_prefix = p.s3_path_prefix.value_or(""),
          .use_ssl = p.s3_use_ssl};
}

Response parametres_stockage(AdminPage& page) {
  const auto params = models::ParametresGlobauxStockage::get_parametres(page.db());
  forms::Form form = storage_settings_form();
  // The stored values fill the form only on a plain display; on a submission they would overwrite
  // what the user has just typed.
  if (!forms::is_submitted(page.req)) storage_binding().fill(form, storage_shown(params));
  // A failure saves nothing; the form comes back with what was typed (the secret excepted).
  return web::submit(
      page, form, [&] { return storage_page(page, form, params); },
      [&] {
        // The category is passed on with the message because a refused change of type is not an
        // exception: it comes back as a "warning" although the other fields were saved.
        const Outcome outcome = save_storage_settings(page.db(), *page.deps.cipher, *page.deps.storage,
                                                      storage_binding().read(form), page.user().id);
        return page.back(outcome.message, outcome.category, "superadmin.parametres_stockage");
      });
}

// A text member of the body, empty when absent or not a text.
std::string body_text(const nlohmann::json& body, const char* key) {
  // Numbers, booleans and null count as absent, so a body with "endpoint": 5 reads as an empty
  // endpoint and meets the same refusal as a missing one.
  const auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// {success, message}: the test's own answer, passed or not.
Response api_test_s3_connection(AdminPage& page) {
  // Tests the values posted by the page, not the saved ones, so a configuration can be tried
  // before it is stored. Nothing is written to the settings here.
  const nlohmann::json& body = page.req.json();
  if (!body.is_object()) throw http::UserError(kAllS3FieldsRequired);
  models::S3Config config;
  config.endpoint = body_text(body, "endpoint");
  config.bucket = body_text(body, "bucket");
  config.access_key = body_text(body, "access_key");
  config.secret_key = body_text(body, "secret_key");
  if (config.secret_key.empty()) {
    // The page never holds the stored secret: an empty field tests with it, for the stored endpoint and key.
    const auto stored = models::ParametresGlobauxStockage::get_parametres(page.db()).get_s3_config(*page.deps.cipher);
    // The stored secret is used only with the endpoint and access key it was saved with. If either
    // was edited, the secret stays empty and the check below asks for it, so it is not used
    // against another server. The bucket and region may differ.
    if (stored.endpoint == config.endpoint && stored.access_key == config.access_key) config.secret_key = stored.secret_key;
  }
  // Must follow the lookup of the stored secret, otherwise an empty secret field would be refused
  // even when the stored key applies.
  if (config.endpoint.empty() || config.bucket.empty() || config.access_key.empty() || config.secret_key.empty())
    throw http::UserError(kAllS3FieldsRequired);
  config.region = body_text(body, "region");
  if (config.region.empty()) config.region = "us-east-1";
  const auto ssl = body.find("use_ssl");
  // SSL is turned off only by an explicit false. A missing member, or one of another type such as
  // the text "false", leaves it on.
  config.use_ssl = ssl == body.end() || !ssl->is_boolean() || ssl->get<bool>();
  config.path_prefix = body_text(body, "path_prefix");
  // The database is not needed after this point in the handler, so the connection is given back
  // before the call to the remote server, which may be slow.
  page.connections().release();
  const auto [ok, message] = page.deps.storage->test_s3_connection(config);
  return Response::json(Json{{"success", ok}, {"message", message}});
}

// {success, message} of the copy, run within the request; its progress is read by api_migration_status.
Response api_migrate_storage(AdminPage& page) {
  const nlohmann::json& body = page.req.json();
  // A body that is not an object gives an empty target, which the next line refuses like any other
  // unknown type.
  const std::string target = body.is_object() ? body_text(body, "target_type") : std::string();
  if (target != "local" && target != "s3") throw http::UserError("Type de stockage invalide");
  // Stays empty for a migration to "local"; it is filled only when the files go to S3.
  std::optional<models::S3Config> config;
  if (target == "s3") {
    // Unlike the connection test, the migration takes the saved configuration, so the S3 fields
    // must be stored before it is started.
    const auto params = models::ParametresGlobauxStockage::get_parametres(page.db());
    if (!params.is_s3_configured()) throw http::UserError("Configuration S3 incomplète");
    config = params.get_s3_config(*page.deps.cipher);
  }
  // The settings are already copied into `config`, so the connection need not be held during the
  // copy of the files, which lasts as long as the request.
  page.connections().release();
  auto& storage = *page.deps.storage;
  // The old status is cleared before the copy starts, so a page that polls does not read the
  // previous run's result as the new one's. A false return means a migration is under way and
  // gives 409.
  if (!storage.reset_migration_status()) throw http::UserError("Une migration du stockage est déjà en cours", 409);
  const auto [ok, message] = storage.migrate_files(target, config);
  // Another request may start a migration between the reset and this call. That case is recognised
  // by its text alone, so the wording here must stay identical to the one migrate_files returns;
  // otherwise the answer would be an ordinary failure and not a 409. Other failures go out as JSON
  // with success false.
  if (!ok && message == "Une migration du stockage est déjà en cours") throw http::UserError(message, 409);
  return Response::json(Json{{"success", ok}, {"message", message}});
}

// The migration record as committed (a stopped migration reads "failed", "Migration interrompue").
Response api_migration_status(AdminPage& page) {
  // Given back first because this handler does not use page.db(): the record comes from the
  // storage service.
  page.connections().release();
  const auto row = page.deps.storage->migration_view();
  // An unset status or error is sent as JSON null, so the page can tell "none" from an empty text.
  return Response::json(Json{{"status", row.migration_status ? Json(*row.migration_status) : Json(nullptr)},
                             {"progress", row.migration_progress},
                             {"total_files", row.migration_total_files},
                             {"processed_files", row.migration_processed_files},
                             {"error", row.migration_error ? Json(*row.migration_error) : Json(nullptr)},
                             {"storage_type", row.storage_type}});
}

// How many files each backend holds; the bucket's listing failure is shown, not raised.
Response api_storage_stats(AdminPage& page) {
  page.connections().release();
  auto& storage = *page.deps.storage;
  const auto params = storage.get_storage_params();
  Json out{{"success", true}, {"storage_type", params.storage_type}, {"is_s3_configured", params.is_s3_configured()}};
  // Outside the try below: a failure to list the local files is not turned into a figure and
  // leaves the handler as an exception.
  out["local_files"] = storage.list_all_local_files().size();
  // Set before the listing so the key is present in each answer. It stays 0 when S3 is not
  // configured or its listing fails; in the second case `s3_error` tells the difference.
  out["s3_files"] = 0;
  if (params.is_s3_configured()) {
    try {
      out["s3_files"] = storage.list_all_s3_files().size();
    } catch (const std::exception& e) {
      QN_LOG_WARNING("Liste du stockage S3 impossible: {}", e.what());
      out["s3_error"] = e.what();
    }
  }
  return Response::json(out);
}

}  // namespace

// All five routes take the same access checks. The settings page answers a failure with a redirect
// to itself, while the /api/ routes use the JSON policy, since their callers read an object and
// not a page.
void storage_routes(AdminGroup& group, const web::Checks& access) {
  // The name "superadmin.parametres_stockage" is used both by the redirect policy here and by
  // page.back in the handler, so renaming the page's function means changing all of them together.
  group.routes({
      {.rule = "/parametres-stockage", .function = "parametres_stockage", .methods = http::GET | http::POST,
       .handler = parametres_stockage, .checks = access,
       .texts = {.failure = "Erreur lors de la mise à jour: la configuration n'a pas pu être enregistrée (stockage "
                            "actuel injoignable ?).",
                 .prefix = "Erreur lors de la mise à jour: ",
                 .log = "Erreur paramètres de stockage: "},
       .policy = web::Policy::redirect("superadmin.parametres_stockage")},
      {.rule = "/api/test-s3-connection", .function = "api_test_s3_connection", .methods = http::POST,
       .handler = api_test_s3_connection, .checks = access, .texts = {.failure = "Erreur: une erreur inattendue est survenue."},
       .policy = json_policy()},
      {.rule = "/api/migrate-storage", .function = "api_migrate_storage", .methods = http::POST,
       .handler = api_migrate_storage, .checks = access,
       .texts = {.failure = "Erreur migration: une erreur inattendue est survenue."}, .policy = json_policy()},
      {.rule = "/api/migration-status", .function = "api_migration_status", .methods = http::GET,
       .handler = api_migration_status, .checks = access, .policy = json_policy()},
      {.rule = "/api/storage-stats", .function = "api_storage_stats", .methods = http::GET,
       .handler = api_storage_stats, .checks = access, .policy = json_policy()},
  });
}

}  // namespace qn::superadmin
