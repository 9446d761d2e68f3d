// The `support_files` page group (/api/support): the files attached to support tickets, uploaded as a form
// or as base64 text (a pasted screenshot), served back and deleted. Files are kept in the installation's
// storage enciphered at rest (AttachmentCipher); every answer is JSON but the file itself.
#include <charconv>
#include <chrono>

#include <nlohmann/json.hpp>

#include "app/models/support.hpp"
#include "app/models/user.hpp"
#include "app/module.hpp"
#include "app/services/storage/storage_service.hpp"
#include "app/services/support/support_service.hpp"
#include "app/support_files/attachment_rules.hpp"
#include "app/web/page.hpp"
#include "app/web/served_file.hpp"
#include "config/config.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/http/request.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"

namespace qn::support_files {

namespace {

using http::Response;
using Json = nlohmann::ordered_json;
namespace vocab = models::support;

struct Deps {
  std::shared_ptr<services::StorageService> storage;
  std::shared_ptr<const AttachmentCipher> cipher;
};
using FilePage = web::Page<Deps>;

constexpr const char* kForbidden = "Accès non autorisé";
constexpr const char* kBadPath = "Chemin invalide";
// A form upload's overhead beside its file; the JSON's beside its base64 text.
constexpr std::size_t kUploadBodyLimit = kMaxBase64Length + 64 * 1024;

// What an upload carries, however it came.
struct Upload {
  std::int64_t ticket_id = 0;
  std::string filename;
  std::optional<std::string> mime_type;  // none: a form upload that sent none
  std::string_view content;  // the form's file, or `decoded`
  std::string decoded;
  bool too_large = false;  // base64 text longer than any file within the limit: not decoded
};

std::int64_t upload_ticket_id(std::string_view text) {
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size() && n > 0 ? n : 0;
}

Upload form_upload(const FilePage& page) {
  const http::UploadedFile* file = page.req.file("file");
  if (!file) throw http::UserError("Aucun fichier envoyé");
  if (file->filename.empty()) throw http::UserError("Nom de fichier vide");
  Upload u;
  u.ticket_id = upload_ticket_id(page.req.form().get("ticket_id"));
  u.filename = file->filename;
  if (!file->content_type.empty()) u.mime_type = file->content_type;
  u.content = file->data;  // the request holds it until the answer
  return u;
}

Upload json_upload(const FilePage& page) {
  static const nlohmann::json kNoJsonBody;
  const auto& body = page.req.body.empty() ? kNoJsonBody : page.req.json();
  if (!body.is_object() || body.empty()) throw http::UserError("Données manquantes");
  Upload u;
  if (const auto it = body.find("ticket_id"); it != body.end()) {
    if (it->is_number_integer() && it->get<std::int64_t>() > 0)
      u.ticket_id = it->get<std::int64_t>();
    else if (it->is_string())
      u.ticket_id = upload_ticket_id(it->get<std::string>());
  }
  const auto name = body.find("filename");
  u.filename = name != body.end() && name->is_string() ? name->get<std::string>() : "image.png";
  const auto data = body.find("data");
  const std::string_view text = data != body.end() && data->is_string()
                                    ? std::string_view(data->get_ref<const std::string&>())
                                    : std::string_view();
  if (text.empty()) throw http::UserError("Données du fichier manquantes");
  std::string_view encoded = text;
  if (const std::size_t comma = text.find(','); comma != std::string_view::npos) {
    const std::string_view header = text.substr(0, comma);
    encoded = text.substr(comma + 1);
    const std::size_t at = header.find("data:");
    const std::size_t semi = at == std::string_view::npos ? at : header.find(';', at + 5);
    u.mime_type = semi != std::string_view::npos ? std::string(header.substr(at + 5, semi - at - 5))
                                                 : std::string("application/octet-stream");
  } else {
    u.mime_type = registered_type(u.filename);
  }
  if (encoded.size() > kMaxBase64Length) {
    u.too_large = true;  // refused by size once the ticket and the type are checked
    return u;
  }
  auto decoded = crypto::base64_decode(encoded);
  if (!decoded) throw http::UserError("Données base64 invalides");
  u.decoded.assign(decoded->begin(), decoded->end());
  return u;
}

// Step 2: the ticket exists, and is of the user's practice unless the user is a super-administrator.
models::SupportTicket attachable_ticket(FilePage& page, std::int64_t ticket_id) {
  auto ticket = models::SupportTicket::find(page.db(), ticket_id);
  if (!ticket) throw http::NotFound("Ticket non trouvé");
  if (!page.user().is_super_admin() && ticket->cabinet_id != page.cabinet_id()) throw http::Forbidden(kForbidden);
  return std::move(*ticket);
}

Response upload_file(FilePage& page) {
  const std::string ct = page.req.content_type();
  Upload u;
  if (ct == "multipart/form-data") {
    u = form_upload(page);
  } else if (ct == "application/json") {
    u = json_upload(page);
    u.content = u.decoded;
  } else {
    throw http::UserError("Type de contenu non supporté");
  }
  if (u.ticket_id <= 0) throw http::UserError("ticket_id manquant");
  const auto ticket = attachable_ticket(page, u.ticket_id);
  const std::string refused_type = "Type de fichier non autorisé: " + u.filename;
  if (!is_allowed_file(u.filename, u.mime_type.value_or(""))) throw http::UserError(refused_type);
  if (u.too_large || u.content.size() > MAX_FILE_SIZE) throw http::UserError("Fichier trop volumineux (max 10 Mo)");
  if (u.content.empty()) throw http::UserError("Fichier vide");
  // A renamed program or archive is refused: the first bytes must be the extension's format.
  if (!content_matches(u.filename, u.content)) throw http::UserError(refused_type);

  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string path = std::to_string(ticket.cabinet_id) + "/cabinet/support/" + std::to_string(ticket.id) + "/" +
                           stored_name(u.filename, now);
  const std::size_t size = u.content.size();
  if (!page.deps.cipher->available()) {
    QN_LOG_ERROR("Pièce jointe support refusée: SECRET_KEY absente, aucun fichier n'est gardé en clair");
    throw http::UserError("Erreur lors de la sauvegarde du fichier", 500);
  }
  crypto::Bytes sealed = page.deps.cipher->seal(u.content);
  u.content = {};
  std::string().swap(u.decoded);
  page.connections().release();  // the storage may be a remote bucket
  if (!page.deps.storage->save_file(sealed, path))
    throw http::UserError("Erreur lors de la sauvegarde du fichier", 500);
  QN_LOG_INFO("Pièce jointe support enregistrée: {} ({} octets) par l'utilisateur {}", log::outside(path), size,
              page.user().id);
  return Response::json(Json{{"success", true},
                             {"file",
                              {{"filename", u.filename},
                               {"path", path},
                               {"size", size},
                               {"mime_type", u.mime_type ? Json(*u.mime_type) : Json(nullptr)}}}});
}

vocab::AttachmentPath checked_path(const FilePage& page) {
  auto parsed = vocab::parse_attachment_path(page.req.param("file_path"));
  if (!parsed) throw http::UserError(kBadPath);
  return *parsed;
}

Response get_file(FilePage& page) {
  const auto parsed = checked_path(page);
  const std::string path = page.req.param("file_path");
  if (!page.user().is_super_admin()) {
    if (parsed.cabinet_id != page.cabinet_id()) throw http::Forbidden(kForbidden);
    if (services::support::internal_only_attachment(page.db(), parsed.ticket_id, path))
      throw http::Forbidden(kForbidden);
  }
  page.connections().release();
  const auto stored = page.deps.storage->get_file(path);
  if (!stored) throw http::NotFound("Fichier non trouvé");
  auto content = page.deps.cipher->open(*stored);
  if (!content) {
    QN_LOG_ERROR("Pièce jointe support illisible (clé ou fichier): {}", log::outside(path));
    throw http::NotFound("Fichier non trouvé");
  }
  const std::string name = download_name(parsed.stored_name);
  const bool shown = web::served_type(name).inline_display;
  auto res = Response::download(std::move(*content), registered_type(name), name, !shown);
  res.set_header("Content-Disposition", web::content_disposition(shown, name));
  res.set_header("Content-Security-Policy", web::kSandboxPolicy);
  res.set_header("X-Content-Type-Options", "nosniff");
  return res;
}

Response delete_file(FilePage& page) {
  checked_path(page);
  if (!page.user().is_super_admin()) throw http::Forbidden("Permission refusée");
  const std::string path = page.req.param("file_path");
  page.connections().release();
  if (!page.deps.storage->delete_file(path)) throw http::UserError("Erreur lors de la suppression", 500);
  QN_LOG_INFO("Pièce jointe support supprimée: {} par l'utilisateur {}", log::outside(path), page.user().id);
  return Response::json(Json{{"success", true}});
}

}  // namespace

http::PageGroup make_group(const config::Config& cfg, std::shared_ptr<sql::Database> db,
                           std::shared_ptr<const tmpl::Environment> pages,
                           std::shared_ptr<services::StorageService> storage) {
  web::Group<Deps> group("support_files", db, pages,
                         Deps{std::move(storage), std::make_shared<const AttachmentCipher>(cfg.secret_key)},
                         web::Policy::json());
  const web::Texts failure{.failure = "Erreur serveur", .log = "Erreur pièce jointe support: "};
  http::RouteOptions upload_limits;
  upload_limits.max_body = kUploadBodyLimit;
  group.routes({
      {"/upload", "upload_file", http::POST, upload_file, {}, failure, {}, false, upload_limits},
      {"/file/<path:file_path>", "get_file", http::GET, get_file, {}, failure},
      {"/file/<path:file_path>", "get_file", http::DELETE, delete_file, {}, failure},
  });
  return group.build();
}

}  // namespace qn::support_files

namespace qn::modules {

Module support_files() {
  return {.name = "support_files", .group = page_group<&support_files::make_group>(), .prefix = "/api/support"};
}

}  // namespace qn::modules
