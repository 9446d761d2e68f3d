// Files received from outside for a patient. The bytes are kept as they came, under the patient's folder
// of the practice root; each file is one patient_files row. Every route keeps to the patients the
// sharing grants open to the user, administrators included.
#include "app/documents/patient_files.hpp"

#include <nlohmann/json.hpp>

#include "app/documents/patient_file_writer.hpp"
#include "app/web/served_file.hpp"
#include "app/models/patient.hpp"
#include "app/models/patient_file.hpp"
#include "app/models/user.hpp"
#include "app/models/user_session.hpp"
#include "app/services/audit_service.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/services/storage/storage_path_service.hpp"
#include "app/services/storage/storage_service.hpp"
#include "app/web/page.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/text/ascii.hpp"
#include "framework/text/utf8.hpp"

namespace qn::documents {

namespace {

using http::Response;
using Json = nlohmann::ordered_json;
using models::Patient;
using models::PatientFile;

using FilePage = DocPage;

constexpr const char* kRefusedFilePatient = "Accès refusé. Ce patient ne vous appartient pas.";
// Counted in characters, not bytes, through text::utf8_length; the refusal text repeats the
// number.
constexpr std::size_t kDescriptionMax = 500;

// The suffix keeps its dot: "Scan.PDF" gives ".pdf", and a name without a dot gives an empty text.
std::string lower_suffix(const std::string& name) {
  const auto dot = name.rfind('.');
  std::string ext = dot == std::string::npos ? std::string() : name.substr(dot);
  for (char& c : ext) c = text::ascii_lower(c);
  return ext;
}

// "pdf", "image" or "other", after the extension of the cleaned name.
std::string received_file_kind(const std::string& safe_name) {
  const std::string ext = lower_suffix(safe_name);
  if (ext == ".pdf") return "pdf";
  for (const char* image : {".jpg", ".jpeg", ".png", ".gif", ".webp"})
    if (ext == image) return "image";
  return "other";
}

// The declared type is the browser's word: kept only when it reads as "type/subtype" of token
// characters, so that it can go back out in a header.
bool plain_media_type(std::string_view t) {
  // Parameters are not accepted: "image/png" passes, while "text/html; charset=utf-8" fails on the
  // semicolon. Exactly one slash is needed, with something on both sides.
  if (t.empty() || t.size() > 100) return false;
  int slashes = 0;
  for (char c : t) {
    if (c == '/') {
      ++slashes;
      continue;
    }
    const bool alnum = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    const bool ok = alnum || c == '.' || c == '+' || c == '-' || c == '_';
    if (!ok) return false;
  }
  return slashes == 1 && t.front() != '/' && t.back() != '/';
}

// The stored object is "<uuid4>_<name>", one folder entry: file systems refuse entries over 255 bytes.
constexpr std::size_t kNameMaxBytes = 255 - 37;
// The dot counts: 16 bytes leave 15 after it.
constexpr std::size_t kExtensionMaxBytes = 16;

// `name` within `max` bytes: the stem cut on a UTF-8 boundary, a short extension kept.
std::string within_bytes(const std::string& name, std::size_t max) {
  if (name.size() <= max) return name;
  const auto dot = name.rfind('.');
  // A dot in first place starts the name rather than an extension, and a long tail after the last
  // dot is treated as part of the stem.
  const bool keeps_extension = dot != std::string::npos && dot > 0 && name.size() - dot <= kExtensionMaxBytes;
  const std::string extension = keeps_extension ? name.substr(dot) : std::string();
  // With max 218 and a 300-byte name ending in ".pdf", keep starts at 214 and the result has 218
  // bytes. If the byte at 214 continues a character, keep steps back to where that character
  // starts, so it is dropped whole.
  std::size_t keep = max - extension.size();
  while (keep > 0 && (static_cast<unsigned char>(name[keep]) & 0xC0) == 0x80) --keep;
  return name.substr(0, keep) + extension;
}

// The uuid keeps two uploads of the same name apart. It takes 36 characters and the underscore
// one, which is the 37 that kNameMaxBytes subtracts.
std::string received_file_path(std::int64_t cabinet_id, std::int64_t patient_id, const std::string& safe_name) {
  return std::to_string(cabinet_id) + "/cabinet/patients/" + std::to_string(patient_id) + "/documents/recus/" +
         models::new_uuid4() + "_" + safe_name;
}

// The page the user came from when it is one of this site, else `fallback`.
std::string referring_page(const http::Request& req, const std::string& fallback) {
  const std::string ref = req.headers.get("Referer");
  // A path is taken as it is, except when it begins with "//" or "/\", which browsers read as
  // another host.
  if (ref.size() > 1 && ref[0] == '/' && ref[1] != '/' && ref[1] != '\\') return ref;
  const std::string host = req.headers.get("Host");
  if (host.empty()) return fallback;
  for (const char* scheme : {"http://", "https://"}) {
    const std::string origin = std::string(scheme) + host;
    if (ref.size() > origin.size() && ref.compare(0, origin.size(), origin) == 0 && ref[origin.size()] == '/')
      return ref.substr(origin.size());
  }
  return fallback;
}

std::string patient_page(FilePage& page, std::int64_t patient_id, bool documents_tab = false) {
  http::UrlValues values{{"id", std::to_string(patient_id)}};
  if (documents_tab) values.emplace_back("tab", "documents");
  return page.url("patients.view_patient", values);
}

// Checks the form, cleans and shortens the name, stores the bytes, then writes the row. The order
// matters: the row must not name an object that was never stored, and add_file removes the object
// if the row fails.
Response upload_patient_file(FilePage& page) {
  const http::UploadedFile* part = page.req.file("file");
  if (!part) throw http::UserError("Aucun fichier fourni", 400);
  if (part->filename.empty()) throw http::UserError("Aucun fichier sélectionné", 400);
  const std::string description = page.req.form().get("description");
  if (text::utf8_length(description) > kDescriptionMax)
    throw http::UserError("La description ne peut dépasser 500 caractères", 400);
  const auto& patient = page.record<Patient>();
  const auto& user = page.user();

  // Everything below uses this cleaned, shortened name: kind, path, row and later the download.
  const std::string name = within_bytes(services::StoragePathService::safe_filename(part->filename), kNameMaxBytes);
  const std::string kind = received_file_kind(name);
  // For a PDF the type follows the extension; otherwise the browser's type is stored as declared,
  // and download_patient_file tests it with plain_media_type before sending it out.
  const std::string mime = kind == "pdf" ? std::string("application/pdf") : part->content_type;
  const std::string path = received_file_path(user.cabinet_id, patient.id, name);
  if (!page.deps.storage->save_file(services::StorageService::Bytes(part->data.begin(), part->data.end()), path))
    throw http::UserError("Erreur sauvegarde stockage", 500);

  PatientFile row;
  row.cabinet_id = user.cabinet_id;
  row.patient_id = patient.id;
  row.uploaded_by_id = user.id;
  row.filename = name;
  row.storage_path = path;
  row.file_type = kind;
  row.mime_type = mime;
  row.file_size = static_cast<std::int64_t>(part->data.size());
  row.description = description;
  auto& s = page.db();
  // The returned row replaces the local one, so the answer describes the row as it was created.
  row = patient_file_writer::add_file(s, *page.deps.storage, page.actor(), row);
  return Response::json(Json{{"success", true}, {"message", "Fichier uploadé"}, {"file", row.to_dict(s)}});
}

Response download_patient_file(FilePage& page) {
  const auto& file = page.record<PatientFile>();
  // Worked out before the try, since both failure paths redirect there.
  const std::string back = referring_page(page.req, patient_page(page, file.patient_id));
  try {
    auto bytes = page.deps.storage->get_file(file.storage_path);
    if (!bytes) {
      page.flash("Fichier introuvable sur le stockage", "error");
      return Response::redirect(back);
    }
    const auto served = web::served_type(file.filename);
    // Shown in the page only when all three agree: the request says inline=true, the stored kind
    // is pdf or image, and served_type allows display for the name. Otherwise the file goes out as
    // an attachment.
    const bool shown = page.req.args().get("inline") == "true" && (file.file_type == "pdf" || file.file_type == "image") &&
                       served.inline_display;
    // A displayed file takes the type derived from its name; the stored type is used only for
    // attachments, and gives way to application/octet-stream when it is missing or malformed.
    std::string type = shown ? served.content_type : file.mime_type.value_or("");
    if (!shown && !plain_media_type(type)) type = "application/octet-stream";
    auto res = Response::download(std::string(bytes->begin(), bytes->end()), type, file.filename, !shown);
    res.set_header("Content-Disposition", web::content_disposition(shown, file.filename));
    res.set_header("Content-Security-Policy", web::kSandboxPolicy);
    // nosniff makes the browser keep to the declared type instead of guessing one from the bytes.
    res.set_header("X-Content-Type-Options", "nosniff");
    return res;
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur téléchargement fichier patient {}: {}", file.id, e.what());
    page.flash("Erreur téléchargement", "error");
    return Response::redirect(back);
  }
}

Response delete_patient_file(FilePage& page) {
  // A copy, since its id and patient_id are still read after the row has been deleted.
  const PatientFile file = page.record<PatientFile>();
  auto& s = page.db();
  try {
    // An object that cannot be removed must not keep the row: the user asked for the file to go.
    patient_file_writer::delete_file(s, *page.deps.storage, page.actor(), file);
    page.flash("Fichier supprimé", "success");
  } catch (const std::exception& e) {
    s.rollback();
    QN_LOG_ERROR("Erreur suppression fichier patient {}: {}", file.id, e.what());
    page.flash("Erreur suppression", "error");
  }
  return Response::redirect(patient_page(page, file.patient_id, true));
}

// Has the form of a web::Destination: the delete route hands it to its permission refusal, to send
// the user back where he came from.
std::string referring_page_or_dashboard(web::PageBase& page) {
  return referring_page(page.req, page.url("main.dashboard"));
}

}  // namespace

void file_routes(DocGroup& group, const web::Guard& guard) {
  // The file is loaded by its id, then its patient is checked, so a file is reached only through a
  // patient open to the user.
  const auto file = guard.record<PatientFile>("file_id", {}) +
                    guard.via_patient<PatientFile>({{}, {}, kRefusedFilePatient, "patients.patients_list"});
  // The documents right, no role exempt: the permission message, then the route's own refusal.
  const auto documents_right = [&guard](const char* action, const char* refusal, web::Destination to) {
    return guard.permission("documents", action,
                            web::PermissionRefusal{.text = refusal, .flash = "Accès refusé. Permissions insuffisantes.", .to = std::move(to)});
  };
  const auto may_create = documents_right("create", "Permission refusée", {});
  const auto to_dashboard = web::Policy::redirect("main.dashboard");

  group.routes({
      {"/patient/<int:patient_id>/files/upload", "upload_patient_file", http::POST, upload_patient_file,
       may_create + guard.patient("patient_id", {"", "", kRefusedFilePatient}),
       {.failure = "Erreur lors de l'enregistrement du fichier", .log = "Erreur upload fichier patient: "},
       web::Policy::json()},
      {"/patient/files/<int:file_id>/download", "download_patient_file", http::GET, download_patient_file,
       documents_right("read", "Accès refusé", web::land_on("main.dashboard")) + file, {}, to_dashboard},
      {"/patient/files/<int:file_id>/delete", "delete_patient_file", http::POST, delete_patient_file,
       documents_right("delete", "Permission refusée", referring_page_or_dashboard) + file, {}, to_dashboard},
  });
}

}  // namespace qn::documents
