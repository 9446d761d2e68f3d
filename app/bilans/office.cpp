// Assessment reports and the practice's report template in the office editor: the editor pages, their signed
// configurations, and the file and save callback the document server calls with a capability instead of a
// signed-in user (the office guard has checked capability and token before the group).
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/bilans/bilan_queries.hpp"
#include "app/bilans/report_writer.hpp"
#include "app/bilans/group.hpp"
#include "app/models/bilan.hpp"
#include "app/models/parametres_globaux.hpp"
#include "app/models/patient.hpp"
#include "app/models/roles.hpp"
#include "app/models/user.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/services/office/docx_service.hpp"
#include "app/services/office/editor_service.hpp"
#include "app/services/office/office_download.hpp"
#include "app/services/office/office_security.hpp"
#include "app/services/office/report_template_service.hpp"
#include "app/services/storage/storage_service.hpp"
#include "app/utils/access.hpp"
#include "app/web/editor_callback.hpp"
#include "framework/http/errors.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"

namespace qn::bilans {

namespace {

namespace fs = std::filesystem;
namespace office = services::office;
namespace editor = services::editor;
namespace tpl = services::report_template;
using http::Response;
using Json = nlohmann::ordered_json;
using models::Bilan;

constexpr const char* kOfficeDocxType = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
constexpr const char* kOfficeOff = "OnlyOffice non configuré";

Response office_text(int status, const std::string& text) {
  return Response(status, text, "text/plain; charset=utf-8");
}


// Kept out of line: inlined with the constant name, GCC 12 reports a bound the string never crosses.
[[gnu::noipa]] void put_header(Response& r, std::string_view name, std::string value) {
  r.headers.set(name, std::move(value));
}

Response office_bytes(std::string bytes, const std::string& filename) {
  Response r(200, std::move(bytes), kOfficeDocxType);
  put_header(r, "Content-Disposition", "inline; filename=\"" + filename + "\"");
  return r;
}

std::optional<std::string> read_local(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return bytes;
}

std::int64_t capability_practice(const http::Request& req) {
  const auto* claims = office::claims_of(req);
  if (!claims || !claims->capability) return 0;
  const auto it = claims->capability->find("cabinet_id");
  return it != claims->capability->end() && it->is_number_integer() ? it->get<std::int64_t>() : 0;
}

std::optional<std::string> callback_text(const Json& data, const char* name) {
  const auto it = data.find(name);
  if (it == data.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) return std::nullopt;
  return it->get<std::string>();
}

// --- the report of an assessment ---------------------------------------------------------------------------

bool stored_report(services::StorageService& storage, const Bilan& b) {
  if (!b.rapport_ia_docx_path || b.rapport_ia_docx_path->empty()) return false;
  if (storage.file_exists(*b.rapport_ia_docx_path)) return true;
  const auto local = storage.get_local_path(*b.rapport_ia_docx_path);
  std::error_code ec;
  return local && fs::is_regular_file(*local, ec);
}

bool report_present(const BilanPage& page, const Bilan& b) {
  std::error_code ec;
  return stored_report(*page.deps.storage, b) || fs::is_regular_file(page.deps.docx->get_bilan_docx_path(b.id), ec);
}

// The editor's first opening of an assessment without report writes a placeholder the user then replaces.
void ensure_first_report(BilanPage& page, const Bilan& b) {
  auto& s = page.db();
  if (report_present(page, b)) return;
  try {
    const auto patient = models::Patient::find(s, b.patient_id);
    const std::string markdown = "# Rapport IA - Bilan " + std::to_string(b.id) + "\n\nPatient: " +
                                 (patient ? patient->prenom + " " + patient->nom : std::string()) +
                                 "\n\nCe document a été initialisé automatiquement. Utilisez le bouton 'Générer avec "
                                 "IA' pour créer un rapport formaté.\n";
    const std::string relative = editor::generate_bilan_docx_path(s, b);
    const fs::path local = editor::get_bilan_docx_full_path(s, b, page.deps.storage->upload_folder());
    // Storage reads its settings through a session of its own: this one holds no write while it works.
    page.deps.docx->write_markdown_docx_for_bilan(s, b, markdown, local);
    report_writer::record_report_docx(s, b.id, relative);
  } catch (const std::exception& e) {
    s.rollback();
    QN_LOG_ERROR("[OnlyOffice] Impossible de créer le DOCX initial pour bilan {}: {}", b.id, e.what());
  }
}

// GET /bilans/bilan/<bilan_id>/onlyoffice: the report's editor page, which asks for its configuration itself.
Response onlyoffice_editor(BilanPage& page) {
  const auto settings = editor::get_editor_settings(page.db());
  const auto& b = page.record<Bilan>();
  if (!settings.is_onlyoffice_enabled()) throw http::UserError(kOfficeOff, 400);
  const auto patient = models::Patient::find(page.db(), b.patient_id);
  // The report is written by the AI for those who may change the assessment; the others only read it.
  Json generation = nullptr;
  if (page.role_may("bilans", "update")) {
    const http::UrlValues id{{"bilan_id", std::to_string(b.id)}};
    generation = Json{{"generate", page.url("bilans.generer_rapport_ia_onlyoffice", id)},
                      {"providers", page.url("bilans.get_providers_ia")},
                      {"ai_notice", ai_notice(page)}};
  }
  return page.render("bilans/onlyoffice_rapport.html",
                     {{"title", "Rapport du bilan - " + (patient ? patient->prenom + " " + patient->nom : "")},
                      {"bilan", Json{{"id", b.id}, {"patient_id", b.patient_id}}},
                      {"generation", std::move(generation)},
                      {"onlyoffice_url", editor::onlyoffice_public_url(settings)}});
}

// GET /bilans/bilan/<bilan_id>/onlyoffice/config: {"success", "config" (signed), "onlyoffice_url"}.
Response onlyoffice_config(BilanPage& page) {
  auto& s = page.db();
  const auto settings = editor::get_editor_settings(s);
  const std::int64_t id = page.record<Bilan>().id;
  ensure_first_report(page, page.record<Bilan>());
  const Bilan b = Bilan::find(s, id).value();
  const auto patient = models::Patient::find(s, b.patient_id);
  const auto& user = page.user();
  const bool may_edit = editor::can_edit_bilan(b, user);
  const http::UrlValues values{{"bilan_id", std::to_string(b.id)}};
  // An editor without the application's address or a shared secret is refused with 503 (EditorUnavailable).
  const std::string root = page.deps.office->application_root(settings);
  Json config = editor::build_onlyoffice_base_config(
      editor::build_document_key(s, b, page.deps.storage->upload_folder()),
      editor::to_safe_title(b, patient ? &*patient : nullptr), root + page.url("bilans.onlyoffice_file", values),
      root + page.url("bilans.onlyoffice_callback", values), user.id, user.first_name + " " + user.last_name,
      may_edit);
  page.deps.office->secure_editor_config(s, config, office::kKindBilan, b.id, b.cabinet_id);
  return Response::json(
      Json{{"success", true}, {"config", config}, {"onlyoffice_url", editor::onlyoffice_public_url(settings)}});
}

// GET /bilans/bilan/<bilan_id>/onlyoffice/file (the document server, with a file capability): the report.
Response onlyoffice_file(BilanPage& page) {
  auto& s = page.db();
  if (!editor::is_onlyoffice_enabled(s)) return office_text(403, kOfficeOff);
  const auto b = Bilan::find(s, page.req.param_int("bilan_id"));
  if (!b) return office_text(404, "Bilan non trouvé");
  office::verify_object_cabinet(page.req, b->cabinet_id);
  const std::string relative = editor::generate_bilan_docx_path(s, *b);
  web::release_session(page.req);
  auto& storage = *page.deps.storage;
  const std::string name = "bilan_" + std::to_string(b->id) + ".docx";
  for (const auto& path : {b->rapport_ia_docx_path.value_or(""), relative}) {
    if (path.empty() || !storage.file_exists(path)) continue;
    const auto bytes = storage.get_file(path);
    if (!bytes) return office_text(404, "Fichier DOCX introuvable");
    return office_bytes(std::string(bytes->begin(), bytes->end()), name);
  }
  const fs::path legacy = page.deps.docx->get_bilan_docx_path(b->id);
  auto bytes = read_local(legacy);
  if (!bytes) {
    QN_LOG_WARNING("[OnlyOffice] DOCX not found: {}", legacy.string());
    return office_text(404, "Fichier DOCX introuvable");
  }
  return office_bytes(std::move(*bytes), legacy.filename().string());
}

// Writes the saved report beside the old one and renames it over; the file's time moves past the old one's
// second, since the document key counts whole seconds and the server would otherwise serve its cached copy.
void write_report_file(const fs::path& local, const std::string& bytes) {
  fs::create_directories(local.parent_path());
  const auto before = editor::report_file_time(local);
  const fs::path partial = local.string() + ".partial";
  {
    std::ofstream out(partial, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out.close();
    if (!out) throw std::runtime_error("écriture du rapport impossible : " + local.string());
  }
  fs::rename(partial, local);
  editor::move_report_time_past(local, before);
}

// POST /bilans/bilan/<bilan_id>/onlyoffice/callback (the document server, with a callback capability and its
// token): statuses 2 and 6 store the saved report; always 200 with {"error": 0}, or 3 when nothing was stored.
Response onlyoffice_callback(BilanPage& page) {
  const std::int64_t id = page.req.param_int("bilan_id");
  auto& s = page.db();
  const auto settings = editor::get_editor_settings(s);
  // The document server reads these refusals with their own statuses and numbers, unlike the policy's
  // 200 with {"error": 1} for what fails later.
  if (!settings.is_onlyoffice_enabled()) return Response::json(Json{{"error", 1}, {"message", kOfficeOff}}, 403);
  const auto b = Bilan::find(s, id);
  if (!b) return Response::json(Json{{"error", 1}, {"message", "Bilan non trouvé"}}, 404);
  office::verify_object_cabinet(page.req, b->cabinet_id);
  // A save without the file's address is refused as a bad request, with the editor's number beside it.
  static const std::vector<std::string> kUrlFields{"url", "fileUrl", "downloadUrl"};
  if (const auto* claims = office::claims_of(page.req); claims && claims->callback) {
    const Json& data = *claims->callback;
    const int status = web::editor_callback_status(data);
    if ((status == 2 || status == 6) &&
        std::none_of(kUrlFields.begin(), kUrlFields.end(), [&](const std::string& name) { return callback_text(data, name.c_str()); }))
      return Response::json(Json{{"error", 3}, {"message", "URL fichier manquante"}}, 400);
  }
  const std::string relative = editor::generate_bilan_docx_path(s, *b);
  web::EditorSave how{"Rapport du bilan " + std::to_string(id), kUrlFields, 3};
  return web::save_editor_callback(page, how, [&](const std::string& bytes) {
    auto& storage = *page.deps.storage;
    const auto local = storage.get_local_path(relative);
    if (!local) throw std::runtime_error("chemin du rapport refusé : " + relative);
    write_report_file(*local, bytes);
    if (storage.is_s3_enabled() && !storage.save_file_from(*local, relative))
      QN_LOG_WARNING("[OnlyOffice] Échec synchronisation S3 (local OK): {}", relative);
    report_writer::record_report_docx(page.db(), id, relative);
  });
}

// --- the practice's report template ---------------------------------------------------------------------------

// GET /bilans/template-rapport
Response template_rapport(BilanPage& page) {
  const auto settings = editor::get_editor_settings(page.db());
  const bool enabled = settings.is_onlyoffice_enabled();
  return page.render("bilans/template_rapport.html",
                     {{"title", "Template de Rapport IA"},
                      {"onlyoffice_enabled", enabled},
                      {"onlyoffice_url", enabled ? editor::onlyoffice_public_url(settings) : std::string()}});
}

// GET /bilans/template-rapport/config: the signed configuration of the practice's template, which is made
// (and copied to storage when storage is S3) on the first opening.
Response template_rapport_config(BilanPage& page) {
  auto& s = page.db();
  const auto settings = editor::get_editor_settings(s);
  const std::int64_t cabinet = page.cabinet_id();
  tpl::ensure_template(s, *page.deps.storage, cabinet);
  const auto& user = page.user();
  // Without the application's address or a shared secret: 503 with what to configure (EditorUnavailable).
  const std::string root = page.deps.office->application_root(settings);
  Json config = tpl::build_template_onlyoffice_config(
      s, cabinet, root + page.url("bilans.template_rapport_file"),
      root + page.url("bilans.template_rapport_callback", {{"cabinet_id", std::to_string(cabinet)}}), user.id,
      user.get_full_name(), true);
  page.deps.office->secure_editor_config(s, config, office::kKindTemplate, cabinet, cabinet);
  return Response::json(
      Json{{"success", true}, {"config", config}, {"onlyoffice_url", editor::onlyoffice_public_url(settings)}});
}

// GET /bilans/template-rapport/file (the document server, with a template capability): plain-text refusals,
// since the server shows nobody a page.
Response template_rapport_file(BilanPage& page) {
  const std::int64_t cabinet = capability_practice(page.req);
  if (cabinet <= 0) return office_text(400, "Cabinet ID manquant");
  web::release_session(page.req);
  auto& storage = *page.deps.storage;
  const std::string relative = tpl::get_template_relative_path(cabinet);
  if (!storage.file_exists(relative)) {
    auto bytes = read_local(storage.upload_folder() / relative);
    if (!bytes) return office_text(404, "Template non trouvé");
    return office_bytes(std::move(*bytes), "template_rapport.docx");
  }
  const auto bytes = storage.get_file(relative);
  if (!bytes || bytes->empty()) return office_text(404, "Fichier template non trouvé");
  static constexpr std::uint8_t kZipSignature[] = {0x50, 0x4B, 0x03, 0x04};
  if (bytes->size() < 4 || !std::equal(std::begin(kZipSignature), std::end(kZipSignature), bytes->begin()))
    return office_text(500, "Fichier template corrompu");
  return office_bytes(std::string(bytes->begin(), bytes->end()), "template_rapport.docx");
}

// POST /bilans/template-rapport/callback/<cabinet_id> (the document server, with a callback capability bound
// to that practice): always 200, {"error": 0} or {"error": 1}.
Response template_rapport_callback(BilanPage& page) {
  const std::int64_t cabinet = page.req.param_int("cabinet_id");
  return web::save_editor_callback(page, {"Template du cabinet " + std::to_string(cabinet)}, [&](const std::string& bytes) {
    tpl::store_edited_template(page.db(), *page.deps.storage, cabinet,
                               std::vector<std::uint8_t>(bytes.begin(), bytes.end()));
  });
}

// POST /bilans/template-rapport/reset
Response template_rapport_reset(BilanPage& page) {
  tpl::restore_default_template(page.db(), *page.deps.storage, page.cabinet_id());
  return Response::json(Json{{"success", true}, {"message", "Template réinitialisé"}});
}

// --- guards --------------------------------------------------------------------------------------------------

const web::Sharing<Bilan> kOfficeBilanSharing{"bilans",
                                              &services::data_sharing::get_practitioner_id_for_resource<Bilan>};

web::Checks office_enabled_json() {
  return {[](web::PageBase& page) {
    if (!editor::is_onlyoffice_enabled(page.db())) throw http::UserError(kOfficeOff, 400);
  }};
}

// Another practice's assessment leaves a trace naming both practices before the record guard refuses it.
web::Checks cross_practice_warning() {
  return {[](web::PageBase& page) {
    const auto found = queries::bilan_cabinet(page.db(), page.req.param_int("bilan_id"));
    if (!found) return;
    const std::int64_t owner = *found;
    if (owner != page.cabinet_id())
      QN_LOG_WARNING(
          "[Sécurité] Tentative d'accès cross-cabinet dans onlyoffice_config: user cabinet {} -> bilan cabinet {}",
          page.cabinet_id(), owner);
  }};
}

web::Checks superadmin_to_its_dashboard() {
  return {[](web::PageBase& page) {
    if (page.user().is_super_admin())
      throw web::Refusal("Accès refusé pour les SuperAdmin", page.url("superadmin.dashboard"));
  }};
}

}  // namespace

void office_routes(BilanGroup& group, const web::Guard& guard) {
  using models::roles::kAdmin, models::roles::kOrthoptiste, models::roles::kPraticien;
  const std::vector<std::string> practitioners{kAdmin, kPraticien, kOrthoptiste};
  const auto bilan =
      guard.record<Bilan>("bilan_id", {"", "Accès non autorisé", "Accès non autorisé"}, kOfficeBilanSharing);
  const auto template_json = guard.no_superadmin("Accès refusé pour les SuperAdmin") +
                             guard.roles(practitioners, "Permissions insuffisantes", "");
  const auto document_server = access::csrf_exempt(access::public_route());
  const auto page = web::Policy::redirect("main.dashboard");
  group.routes({
      {"/bilan/<int:bilan_id>/onlyoffice", "onlyoffice_editor", http::GET, onlyoffice_editor,
       guard.permission("bilans", "read", "", "/dashboard") + bilan, {}, web::Policy::page()},
      {"/bilan/<int:bilan_id>/onlyoffice/config", "onlyoffice_config", http::GET, onlyoffice_config,
       guard.permission("bilans", "read", "Permissions insuffisantes") + office_enabled_json() +
           cross_practice_warning() + bilan,
       {.failure = "Erreur de configuration OnlyOffice", .log = "Erreur configuration OnlyOffice du bilan: "}},
      {"/bilan/<int:bilan_id>/onlyoffice/file", "onlyoffice_file", http::GET, onlyoffice_file, {},
       {.failure = "Erreur serveur", .log = "[OnlyOffice] Erreur envoi du rapport: "}, web::Policy::page(), true},
      {"/bilan/<int:bilan_id>/onlyoffice/callback", "onlyoffice_callback", http::POST, onlyoffice_callback, {},
       {.failure = "Erreur serveur", .log = "[OnlyOffice] Erreur rappel du rapport: "}, web::Policy::editor_callback(),
       true, document_server},
      {"/template-rapport", "template_rapport", http::GET, template_rapport,
       superadmin_to_its_dashboard() + guard.roles(practitioners, "Permissions insuffisantes", "/dashboard"),
       {.failure = "Erreur lors du chargement du template", .log = "Erreur page template rapport: "}, page},
      {"/template-rapport/config", "template_rapport_config", http::GET, template_rapport_config,
       template_json + office_enabled_json(),
       {.failure = "Erreur lors de la configuration du template", .log = "Erreur configuration template rapport: "}},
      {"/template-rapport/file", "template_rapport_file", http::GET, template_rapport_file, {},
       {.failure = "Erreur serveur", .log = "[OnlyOffice] Erreur envoi du template: "}, web::Policy::page(), true},
      {"/template-rapport/callback/<int:cabinet_id>", "template_rapport_callback", http::POST,
       template_rapport_callback, {}, {.failure = "Erreur serveur"}, web::Policy::editor_callback(), true,
       document_server},
      {"/template-rapport/reset", "template_rapport_reset", http::POST, template_rapport_reset,
       guard.roles(practitioners, "Permissions insuffisantes", ""),
       {.failure = "Erreur lors de la réinitialisation du template", .prefix = "Erreur: ",
        .log = "Erreur réinitialisation template rapport: "}},
  });
}

}  // namespace qn::bilans
