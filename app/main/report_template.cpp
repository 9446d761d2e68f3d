// The practice report template's routes of the `main` group: init, editor configuration and reset for
// the practitioners of the practice (JSON), and the file and save callback the office document server
// calls with a template capability (no sign-in; the office editor guard checks them before the group).
#include <exception>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/main/group.hpp"
#include "app/models/parametres_globaux.hpp"
#include "app/models/roles.hpp"
#include "app/models/user.hpp"
#include "app/services/office/office_download.hpp"
#include "app/services/office/office_security.hpp"
#include "app/services/office/report_template_service.hpp"
#include "app/services/storage/storage_service.hpp"
#include "app/utils/access.hpp"
#include "app/web/editor_callback.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"

namespace qn::main {

namespace {

using http::Response;
using Json = nlohmann::ordered_json;
namespace tpl = services::report_template;
namespace office = services::office;

constexpr const char* kDocxType = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";

Response plain(int status, const std::string& text) { return Response(status, text, "text/plain; charset=utf-8"); }

// The practice of the template capability the guard verified.
std::int64_t capability_cabinet(const http::Request& req) {
  const auto* claims = office::claims_of(req);
  if (!claims || !claims->capability) throw http::HttpError(403, {}, "template sans capability");
  const auto& id = (*claims->capability)["cabinet_id"];
  if (!id.is_number_integer()) throw http::HttpError(403, {}, "capability sans cabinet");
  return id.get<std::int64_t>();
}

// POST /parametres/orthoptiste/template/init
Response init_template(MainPage& page) {
  const std::string path = tpl::init_template(page.db(), *page.deps.storage, page.actor());
  return Response::json(
      Json{{"success", true}, {"message", "Template initialisé avec succès"}, {"template_path", path}});
}

// GET /parametres/orthoptiste/template/config: the signed editor configuration of the practice's template,
// which is created on the first opening.
Response template_config(MainPage& page) {
  auto& s = page.db();
  const auto editor = models::ParametresGlobauxEditeur::get_parametres(s);
  const auto cabinet = page.cabinet_id();
  tpl::ensure_template(s, *page.deps.storage, cabinet);
  const auto& user = page.user();
  Json config;
  try {
    const std::string root = page.deps.office->application_root(editor);
    config = tpl::build_template_onlyoffice_config(
        s, cabinet, root + page.url("main.template_onlyoffice_file"),
        root + page.url("main.template_onlyoffice_callback", {{"cabinet_id", std::to_string(cabinet)}}), user.id,
        user.get_full_name(), true);
    page.deps.office->secure_editor_config(s, config, office::kKindTemplate, cabinet, cabinet);
  } catch (const office::EditorUnavailable& e) {
    // This page reports a missing secret or address as its own failure (500), with the text that says
    // what to do.
    throw http::UserError(e.message, 500, e.what());
  }
  return Response::json(
      Json{{"success", true}, {"config", config}, {"onlyoffice_url", editor.onlyoffice_url.value_or("")}});
}

// GET /parametres/orthoptiste/template/file: the template of the capability's practice, for the office
// document server (plain-text refusals: the server shows nobody a page).
Response template_file(MainPage& page) {
  const auto cabinet = capability_cabinet(page.req);
  try {
    if (!tpl::template_exists(*page.deps.storage, cabinet)) return plain(404, "Template non trouvé");
    const auto bytes = tpl::read_template(*page.deps.storage, cabinet);
    if (!bytes) return plain(404, "Fichier template introuvable");
    if (bytes->size() < 2 || (*bytes)[0] != 'P' || (*bytes)[1] != 'K')
      return plain(400, "Fichier corrompu ou format invalide");
    Response res(200, std::string(bytes->begin(), bytes->end()), kDocxType);
    res.set_header("Content-Disposition",
                   "inline; filename=\"template_rapport_cabinet_" + std::to_string(cabinet) + ".docx\"");
    return res;
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur envoi template rapport du cabinet {}: {}", cabinet, e.what());
    return plain(500, "Erreur serveur");
  }
}

// POST /parametres/orthoptiste/template/callback/<cabinet_id>: the office document server's save. The
// fields are those of the token the guard verified, never the raw body's.
Response template_callback(MainPage& page) {
  const auto cabinet = capability_cabinet(page.req);
  const auto* claims = office::claims_of(page.req);
  if (!claims->callback) throw http::HttpError(403, {}, "rappel sans données vérifiées");
  web::EditorSave how{"Template du cabinet " + std::to_string(cabinet)};
  how.url_fields = {"url", "fileUrl", "downloadUrl"};
  // The settings page's script shows why a download was refused.
  how.failed = [](const std::exception& e) {
    const bool refused = dynamic_cast<const office::DownloadError*>(&e) != nullptr;
    return Response::json(
        Json{{"error", 1}, {"message", refused ? e.what() : "Erreur lors de l'enregistrement du template"}}, 500);
  };
  return web::save_editor_callback(page, how, [&](const std::string& bytes) {
    tpl::store_edited_template(page.db(), *page.deps.storage, cabinet,
                               std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  });
}

// POST /parametres/orthoptiste/template/reset
Response reset_template(MainPage& page) {
  tpl::reset_template(page.db(), *page.deps.storage, page.actor());
  return Response::json(
      Json{{"success", true},
           {"message", "Template réinitialisé avec succès. Veuillez recharger la page pour voir les modifications."}});
}

// The editor switched off: refused as a guard, so the route's "Erreur: " stays off this text.
web::Checks template_editor_enabled() {
  return {[](web::PageBase& page) {
    if (!models::ParametresGlobauxEditeur::get_parametres(page.db()).is_onlyoffice_enabled())
      throw http::UserError("OnlyOffice non configuré", 400);
  }};
}

}  // namespace

MainRoutes report_template_routes(const web::Guard& guard) {
  using models::roles::kAdmin, models::roles::kOrthoptiste, models::roles::kPraticien;
  const auto practitioner = guard.no_superadmin("Accès refusé pour les SuperAdmin") +
                            guard.roles({kAdmin, kPraticien, kOrthoptiste}, "Permissions insuffisantes", "");
  const auto json = web::Policy::json();
  return {
      {"/parametres/orthoptiste/template/init", "init_template", http::POST, init_template, practitioner,
       {.failure = "Erreur lors de l'initialisation", .log = "Erreur initialisation template rapport: "}, json},
      {"/parametres/orthoptiste/template/config", "template_onlyoffice_config", http::GET, template_config,
       practitioner + template_editor_enabled(), {.failure = "Erreur", .prefix = "Erreur: ", .log = "Erreur configuration template rapport: "},
       json},
      // Called by the office document server with a capability; the guard has checked it.
      {"/parametres/orthoptiste/template/file", "template_onlyoffice_file", http::GET, template_file, {}, {}, {},
       true},
      {"/parametres/orthoptiste/template/callback/<int:cabinet_id>", "template_onlyoffice_callback", http::POST,
       template_callback, {}, {}, web::Policy::editor_callback(), true},
      {"/parametres/orthoptiste/template/reset", "reset_template", http::POST, reset_template, practitioner,
       {.failure = "Erreur lors de la réinitialisation", .log = "Erreur réinitialisation template rapport: "}, json},
  };
}

}  // namespace qn::main
