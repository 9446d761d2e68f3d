// The `abonnement` page group, under /parametres: the practice's data export. An administrator or a
// practitioner asks for the archive of the practice's records and stored files that they may open (every
// one when the sharing grants open every patient to them), then downloads it, they alone, for
// five minutes; the archive is deleted after that by one timer thread, and swept at start-up and before each
// export when a stopped process left one behind. Server edition only (the desktop answers 404).
#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/abonnement/deletion_timer.hpp"
#include "app/app.hpp"
#include "app/models/user.hpp"
#include "app/module.hpp"
#include "app/services/audit_service.hpp"
#include "app/services/keys/encryption_service.hpp"
#include "app/services/records/practice_export.hpp"
#include "app/services/redis_service.hpp"
#include "app/utils/access.hpp"
#include "app/web/page.hpp"
#include "app/web/served_file.hpp"
#include "config/config.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/http/web_app.hpp"
#include "framework/log/logging.hpp"

namespace qn::abonnement {

namespace {

struct Deps {
  std::shared_ptr<sql::Database> db;
  std::shared_ptr<services::StorageService> storage;
  std::shared_ptr<services::EncryptionService> encryption;
  std::shared_ptr<services::RedisService> redis;
  std::filesystem::path export_folder;
  std::string support_contact_email;
  int cleanup_delay = 300;
  std::shared_ptr<DeletionTimer> timer;
};
using ExportPage = web::Page<Deps>;
using Json = nlohmann::ordered_json;

constexpr const char* kIndex = "abonnement.index";
constexpr const char* kRefusedFile = "Accès refusé à ce fichier.";

bool may_export(const models::User& user) { return user.is_admin() || user.is_orthoptiste(); }

// GET /parametres/abonnement/: the export page; the button only for those who may export.
http::Response index(ExportPage& page) {
  return page.render("abonnement/export.html",
                     {{"may_export", may_export(page.user())},
                      {"expires_in_minutes", (page.deps.cleanup_delay + 59) / 60}});
}

// POST .../export-rgpd: makes the archive and answers where to download it.
http::Response request_rgpd_export(ExportPage& page) {
  const Deps& d = page.deps;
  const auto& user = page.user();
  const std::int64_t cabinet_id = page.cabinet_id();
  QN_LOG_INFO("Début de l'export RGPD du cabinet {}", cabinet_id);
  const std::string lock_name = "rgpd_export:" + std::to_string(cabinet_id);
  const auto token = d.redis->acquire_lock(lock_name, 3600);
  if (!token) throw http::UserError("Un export est déjà en cours pour ce cabinet.", 409);
  struct Unlock {
    services::RedisService& redis;
    const std::string& name;
    const std::string& token;
    ~Unlock() { redis.release_lock(name, token); }
  } unlock{*d.redis, lock_name, *token};

  services::RGPDExportService::sweep(d.export_folder, d.cleanup_delay);
  services::PracticeExportOptions options;
  options.export_folder = d.export_folder;
  options.support_contact_email = d.support_contact_email;
  // The archive holds what the sharing grants open to the user, as the pages do.
  options.requester = services::PracticeExportRequester{user.id, user.role_name};
  if (d.encryption) options.file_key = d.encryption->get_session_key(user.id, cabinet_id);
  const auto actor = page.actor();
  // The export reads through its own connection, for as long as it takes: the request's goes back first.
  page.connections().release();
  services::RGPDExportService service(cabinet_id, d.db, d.storage, std::move(options));
  std::filesystem::path archive;
  try {
    archive = service.generate_export();
  } catch (const services::PracticeExportError& e) {
    throw http::UserError(std::string("Erreur lors de la génération de l'export: ") + e.what(), 500);
  }
  try {
    const auto& st = service.stats();
    services::audit::log_action(page.db(), actor.user_id, "export_rgpd",
                                {.details = "Export RGPD complet généré - " + std::to_string(st.patients) +
                                            " patients, " + std::to_string(st.bilans) + " bilans, " +
                                            std::to_string(st.documents) + " documents",
                                 .cabinet_id = cabinet_id},
                                actor.ctx);
    d.timer->schedule(archive, std::chrono::seconds(d.cleanup_delay));
    d.timer->schedule(services::RGPDExportService::owner_record(archive), std::chrono::seconds(d.cleanup_delay));
  } catch (...) {
    // No archive stays behind without its deadline.
    std::error_code ec;
    std::filesystem::remove(archive, ec);
    std::filesystem::remove(services::RGPDExportService::owner_record(archive), ec);
    throw;
  }
  const std::string name = archive.filename().string();
  return http::Response::json(Json{{"success", true},
                                   {"filename", name},
                                   {"download_url", page.url("abonnement.download_rgpd_export", {{"filename", name}})},
                                   {"stats", service.stats().to_json()},
                                   {"expires_in_minutes", 5}});
}

// GET .../export-rgpd/download/<filename>: one of the practice's live archives, as an attachment.
http::Response download_rgpd_export(ExportPage& page) {
  const std::string name = page.req.param("filename");
  const auto path = page.deps.export_folder / name;
  std::error_code ec;
  const bool present = std::filesystem::is_regular_file(path, ec);
  // An archive past its deadline counts as gone even if its timer has not run (a restarted process).
  const bool fresh = present && std::filesystem::last_write_time(path, ec) + std::chrono::seconds(page.deps.cleanup_delay) >=
                                    std::filesystem::file_time_type::clock::now();
  if (!present || !fresh)
    return page.back("Le fichier d'export n'existe plus. Veuillez regénérer l'export.", "warning", kIndex);
  const auto actor = page.actor();
  services::audit::log_action(page.db(), actor.user_id, "download_rgpd_export",
                              {.details = "Téléchargement de l'export RGPD: " + name, .cabinet_id = actor.cabinet_id},
                              actor.ctx);
  auto res = http::Response::send_file(path, "application/zip");
  res.set_header("Content-Disposition", web::content_disposition(false, name));
  return res;
}

// Those who may export; a JSON refusal for the request, the page's message for a download.
web::Checks export_role() {
  return {[](web::PageBase& page) {
    if (!may_export(page.user())) throw http::UserError("Permissions insuffisantes pour exporter les données", 403);
  }};
}
// An archive holds what the grants open to the user who asked for it: it is that user's alone. An archive
// whose owner is not recorded is refused while it is there; once gone, its owner reads that it is gone.
bool own_archive(const std::filesystem::path& folder, const std::string& name, std::int64_t user_id) {
  const auto owner = services::RGPDExportService::archive_owner(folder, name);
  if (owner) return *owner == user_id;
  std::error_code ec;
  return !std::filesystem::exists(folder / name, ec);
}

web::Checks download_allowed(std::filesystem::path folder) {
  return {[folder = std::move(folder)](web::PageBase& page) {
    const std::string name = page.req.param("filename");
    if (may_export(page.user()) && services::RGPDExportService::is_archive_name(name, page.cabinet_id()) &&
        own_archive(folder, name, page.user().id))
      return;
    QN_LOG_WARNING("Téléchargement d'export refusé: fichier {} pour le cabinet {} (utilisateur {})",
                   log::outside(name, 200), page.cabinet_id(), page.user().id);
    throw web::Refusal(kRefusedFile, page.url(kIndex));
  }};
}

}  // namespace

http::PageGroup make_group(std::shared_ptr<sql::Database> db, std::shared_ptr<const tmpl::Environment> pages,
                           std::shared_ptr<services::StorageService> storage,
                           std::shared_ptr<services::EncryptionService> encryption,
                           std::shared_ptr<services::RedisService> redis, const config::Config& config) {
  // Archives a stopped process left behind go at start-up.
  services::RGPDExportService::sweep(config.export_folder, config.export_cleanup_delay);
  Deps deps{db, storage, encryption, redis, config.export_folder, config.support_contact_email,
            config.export_cleanup_delay, std::make_shared<DeletionTimer>()};
  web::Group<Deps> group("abonnement", db, pages, std::move(deps), web::Policy::redirect(kIndex));
  const http::RouteOptions no_superadmin = access::Guards(db).no_superadmin();
  group.routes({
      {"/abonnement/", "index", http::GET, index, {}, {}, web::Policy::page(), false, no_superadmin},
      {"/abonnement/export-rgpd", "request_rgpd_export", http::POST, request_rgpd_export, export_role(),
       {.failure = "Erreur lors de la génération de l'export: erreur inattendue."},
       web::Policy::json(), false, no_superadmin},
      {"/abonnement/export-rgpd/download/<filename>", "download_rgpd_export", http::GET, download_rgpd_export,
       download_allowed(config.export_folder), {}, {}, false, no_superadmin},
  });
  return group.build();
}

}  // namespace qn::abonnement

namespace qn::modules {

Module abonnement() {
  return {.name = "abonnement",
          .group = page_group<&abonnement::make_group>(),
          .prefix = "/parametres",
          // The settings navigation offers the export where the group serves (never in the desktop edition).
          .install = [](App& app) {
            const bool offered = !app.config->local_runtime;
            app.web->add_context_processor(
                [offered](http::Request&, http::PageContext& ctx) { ctx.values["export_donnees_offert"] = offered; });
          }};
}

}  // namespace qn::modules
