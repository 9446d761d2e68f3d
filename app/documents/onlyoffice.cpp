/*
 * Serves a document's Word file to the office editor and takes the saved file back. A signed-in
 * user opens the view, whose page then asks for the configuration; both go through with_docx, so a
 * missing file is rendered before the editor needs it. The configuration gives the document server
 * an address to fetch the bytes from and, for users who may edit, one to post saves to. Those two
 * routes list no user guard, so their handlers look the document up themselves and check its
 * practice against the request. editor_routes adds the rows to the group.
 */
#include "app/documents/onlyoffice.hpp"

#include <filesystem>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/documents/document_writer.hpp"
#include "app/models/document.hpp"
#include "app/models/parametres_globaux.hpp"
#include "app/models/parametres_orthoptiste.hpp"
#include "app/models/patient.hpp"
#include "app/models/user.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/documents/document_docx_service.hpp"
#include "app/services/office/editor_service.hpp"
#include "app/services/office/office_download.hpp"
#include "app/services/office/office_security.hpp"
#include "app/services/storage/storage_service.hpp"
#include "app/web/editor_callback.hpp"
#include "app/web/page.hpp"
#include "framework/http/errors.hpp"
#include "framework/http/request.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"

namespace qn::documents {

namespace {

using http::Response;
using Json = nlohmann::ordered_json;
using models::Document;
using models::Patient;

using EditorPage = DocPage;

constexpr const char* kDocxType = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
constexpr const char* kEditorRefusedPatient = "Accès refusé. Ce patient ne vous appartient pas.";

std::string capitalised(std::string type) {
  if (!type.empty() && type[0] >= 'a' && type[0] <= 'z') type[0] = static_cast<char>(type[0] - 'a' + 'A');
  return type;
}

Json editor_patient_json(const Patient& p) {
  return Json{{"id", p.id}, {"nom", p.nom}, {"prenom", p.prenom}, {"full_name", p.prenom + " " + p.nom}};
}

// Renders the document's DOCX when it has none yet; answers the row as it then stands.
Document with_docx(EditorPage& page, Document document) {
  // An empty path counts as none. A file already there is left alone, so opening the editor keeps
  // what was saved from it.
  if (document.docx_path && !document.docx_path->empty()) return document;
  const auto patient = Patient::find(page.db(), document.patient_id);
  auto params = models::ParametresOrthoptiste::get_parametres(page.db(), document.cabinet_id);
  // The settings are turned into those of the document's author, not of whoever opens the editor.
  if (params) params = params->printed_for(page.db(), document.created_by_id);
  const auto stored = page.deps.docx->store_document_docx(document, patient ? &*patient : nullptr,
                                                          params ? &*params : nullptr);
  if (!stored) return document;
  document_writer::record_rendered_docx(page.db(), document, *stored);
  // The writer took its own copy, so the local document still lacks the path; reading the row
  // again brings in the stored columns. Should the row be gone, the local copy is answered.
  return Document::find(page.db(), document.id).value_or(document);
}

// GET /documents/<doc_id>/onlyoffice: the editor page, which asks for its configuration itself.
Response onlyoffice_view(EditorPage& page) {
  const auto settings = services::editor::get_editor_settings(page.db());
  const auto& guarded = page.record<Document>();
  if (!settings.is_onlyoffice_enabled()) {
    page.flash("OnlyOffice n'est pas configuré. Contactez l'administrateur.", "warning");
    return page.redirect("documents.print_document", {{"doc_id", std::to_string(guarded.id)}});
  }
  const Document document = with_docx(page, guarded);
  const Patient patient = Patient::find(page.db(), document.patient_id).value();
  const auto params = models::ParametresOrthoptiste::get_parametres(page.db(), document.cabinet_id)
                          .value()
                          .printed_for(page.db(), document.created_by_id);
  return page.render("documents/onlyoffice_view.html",
                     {{"title", capitalised(document.type_document) + " - " + patient.prenom + " " + patient.nom},
                      {"document", document.to_dict()},
                      {"patient", editor_patient_json(patient)},
                      {"params", params.to_dict()},
                      {"onlyoffice_url", services::editor::onlyoffice_public_url(settings)}});
}

// GET /documents/<doc_id>/onlyoffice/config: {"success", "config" (signed), "onlyoffice_url"}.
Response onlyoffice_config(EditorPage& page) {
  const auto settings = services::editor::get_editor_settings(page.db());
  if (!settings.is_onlyoffice_enabled()) throw http::UserError("OnlyOffice non configuré", 400);
  // Without the application's address or a shared secret: 503 with what to configure (EditorUnavailable).
  const std::string root = page.deps.office->application_root(settings);
  const Document document = with_docx(page, page.record<Document>());
  const Patient patient = Patient::find(page.db(), document.patient_id).value();
  const auto& user = page.user();
  // One answer drives three places that must agree: the edit permission, the editor's mode and
  // whether a callback address is given.
  const bool may_edit = page.role_may("documents", "update");
  const http::UrlValues doc = {{"doc_id", std::to_string(document.id)}};
  // `document` here is the row as with_docx left it, so the key and title come from the stored
  // state after any rendering. The file and callback addresses start with the application's root
  // because the document server calls them, not the page in the browser.
  Json config{
      {"documentType", "word"},
      {"document",
       {{"fileType", "docx"},
        {"key", services::editor::document_key(document)},
        {"title", services::editor::document_title(document, patient)},
        {"url", root + page.url("documents.onlyoffice_file", doc)},
        {"permissions",
         {{"edit", may_edit}, {"download", true}, {"print", true}, {"review", false}, {"comment", false}}}}},
      {"editorConfig", {{"mode", may_edit ? "edit" : "view"}}},
  };
  // A reference into `config`: an ordered_json object keeps its members in a vector, so adding a
  // top-level key to `config` while `editor` is in use could leave it dangling. Add such keys
  // above this line.
  auto& editor = config["editorConfig"];
  if (may_edit) editor["callbackUrl"] = root + page.url("documents.onlyoffice_callback", doc);
  editor["lang"] = "fr";
  editor["user"] = Json{{"id", std::to_string(user.id)}, {"name", user.first_name + " " + user.last_name}};
  editor["customization"] = Json{{"autosave", true},
                                 {"forcesave", true},
                                 {"compactHeader", true},
                                 {"hideRightMenu", true},
                                 {"toolbarNoTabs", true}};
  // Comes after the last key is set, so that the whole configuration is there when it is secured;
  // a new key belongs above this call.
  page.deps.office->secure_editor_config(page.db(), config, services::office::kKindDocument, document.id,
                                         document.cabinet_id);
  return Response::json(Json{{"success", true},
                             {"config", config},
                             {"onlyoffice_url", services::editor::onlyoffice_public_url(settings)}});
}

// GET /documents/<doc_id>/onlyoffice/file (the document server, with a file capability): the DOCX bytes.
Response onlyoffice_file(EditorPage& page) {
  // The route has no record guard, so the lookup and its 404 are done by hand; a document without
  // a Word file gets the same answer as an unknown one.
  const auto document = Document::find(page.db(), page.req.param_int("doc_id"));
  if (!document || !document->docx_path || document->docx_path->empty())
    return Response::text("Document non trouvé", 404);
  services::office::verify_object_cabinet(page.req, document->cabinet_id);
  const std::string name = "attachment; filename=document_" + std::to_string(document->id) + ".docx";
  std::string bytes;
  if (auto stored = page.deps.storage->get_file(*document->docx_path)) {
    bytes.assign(stored->begin(), stored->end());
  } else {
    // The storage gave nothing for the path: the same path is tried as a local file, which is
    // where the save callback writes when the storage refuses.
    const auto local = page.deps.storage->get_local_path(*document->docx_path);
    std::error_code ec;
    if (!local || !std::filesystem::is_regular_file(*local, ec)) return Response::text("Fichier DOCX introuvable", 404);
    std::ifstream in(*local, std::ios::binary);
    bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // Reading through stream buffer iterators does not set the stream's eof flag, so what this
    // catches is mainly a file that would not open: failbit without eofbit.
    if (!in.good() && !in.eof()) return Response::text("Fichier DOCX introuvable", 404);
  }
  Response r(200, std::move(bytes), kDocxType);
  r.headers.set("Content-Disposition", name);
  return r;
}

// POST /documents/<doc_id>/onlyoffice/callback (the document server, with a callback capability and its
// token): the saved file replaces the document's Word file.
Response onlyoffice_callback(EditorPage& page) {
  const std::int64_t doc_id = page.req.param_int("doc_id");
  std::optional<Document> document;
  web::EditorSave how{"Document " + std::to_string(doc_id)};
  // Fills `document` as well as answering. The save function below dereferences it without a test,
  // so it relies on this having returned true first.
  how.ready = [&] {
    document = Document::find(page.db(), doc_id);
    if (!document) return false;
    if (services::office::object_in_cabinet(page.req, document->cabinet_id)) return true;
    QN_LOG_ERROR("Rappel OnlyOffice du document {} pour un autre cabinet", doc_id);
    return false;
  };
  return web::save_editor_callback(page, how, [&](const std::string& bytes) {
    if (!document->docx_path || document->docx_path->empty())
      document->docx_path = documents::get_document_docx_path(*document);
    const auto* first = reinterpret_cast<const std::uint8_t*>(bytes.data());
    const services::StorageService::Bytes data_bytes(first, first + bytes.size());
    // The storage comes first; when it refuses, the same bytes go to the local path, which
    // onlyoffice_file reads as its fallback.
    if (!page.deps.storage->save_file(data_bytes, *document->docx_path)) {
      const auto local = page.deps.storage->get_local_path(*document->docx_path);
      if (!local) throw std::runtime_error("chemin refusé : " + *document->docx_path);
      std::filesystem::create_directories(local->parent_path());
      std::ofstream out(*local, std::ios::binary | std::ios::trunc);
      out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
      // Closing flushes the last bytes, so the test that follows also sees a write that failed
      // only then, such as on a full disk.
      out.close();
      if (!out) throw std::runtime_error("fichier impossible à écrire");
    }
    // Reached only when the bytes are stored: an exception above leaves the row untouched. A path
    // chosen for a document that had none is recorded here too.
    document_writer::record_editor_save(page.db(), *document);
  });
}

}  // namespace

void editor_routes(DocGroup& group, const web::Guard& guard) {
  // The document's patient must be open to the user, as on the other document routes.
  const auto page_document =
      guard.record<Document>("doc_id", {"Document introuvable.", "Document introuvable.", kEditorRefusedPatient, {}, 404}) +
      guard.via_patient<Document>({"Document introuvable.", kEditorRefusedPatient, kEditorRefusedPatient});
  const auto json_document =
      guard.record<Document>("doc_id", {"Document introuvable", "Document introuvable", kEditorRefusedPatient, {}, 404}) +
      guard.via_patient<Document>({"Document introuvable", kEditorRefusedPatient, kEditorRefusedPatient});
  // The refusal is flashed as on the pages, and the script gets 403 with the JSON text.
  const auto may_read_json = guard.permission(
      "documents", "read", web::PermissionRefusal{.text = "Permissions insuffisantes", .flash = "Accès refusé. Permissions insuffisantes."});
  const auto json = web::Policy::json();
  // The document server posts the save without one of the site's forms, so this route is public
  // and exempt from the form token check.
  const auto document_server = access::csrf_exempt(access::public_route());

  group.routes({
      {"/<int:doc_id>/onlyoffice", "onlyoffice_view", http::GET, onlyoffice_view,
       guard.permission("documents", "read", "", "/dashboard") + page_document},
      {"/<int:doc_id>/onlyoffice/config", "onlyoffice_config", http::GET, onlyoffice_config,
       may_read_json + json_document, {}, json},
      {"/<int:doc_id>/onlyoffice/file", "onlyoffice_file", http::GET, onlyoffice_file, {}, {.failure = "Erreur serveur"},
       web::Policy::page(), /*open=*/true},
      {"/<int:doc_id>/onlyoffice/callback", "onlyoffice_callback", http::POST, onlyoffice_callback, {}, {},
       web::Policy::editor_callback(),
       /*open=*/true, document_server},
  });
}

}  // namespace qn::documents
