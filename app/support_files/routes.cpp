// The `support_files` page group (/api/support): the files attached to support tickets, uploaded as a form
// or as base64 text (a pasted screenshot), served back and deleted. Files are kept in the installation's
// storage enciphered at rest (AttachmentCipher); every answer is JSON but the file itself.
#include <chrono>

#include <nlohmann/json.hpp>

#include "app/models/support.hpp"
#include "app/models/user.hpp"
#include "app/module.hpp"
#include "app/services/storage/storage_service.hpp"
#include "app/services/support/attachment_upload.hpp"
#include "app/services/support/support_service.hpp"
#include "app/web/page.hpp"
#include "app/web/served_file.hpp"
#include "config/config.hpp"
#include "framework/http/http_parser.hpp"
#include "framework/http/request.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"

namespace qn::support_files {

namespace {

using http::Response;
using Json = nlohmann::ordered_json;
namespace vocab = models::support;
namespace attachments = services::support;
using Attachment = attachments::AttachmentUpload;

// One set is built in make_group and serves the group's handlers. The cipher is keyed from the
// configured secret, so a file sealed under another key no longer opens and get_file answers 404
// for it.
struct Deps {
  std::shared_ptr<services::StorageService> storage;
  std::shared_ptr<const attachments::AttachmentCipher> cipher;
};
using FilePage = web::Page<Deps>;

constexpr const char* kForbidden = "Accès non autorisé";
constexpr const char* kBadPath = "Chemin invalide";

// Step 2: the ticket exists, and is of the user's practice unless the user is a super-administrator. Only its
// practice is read: a ticket's description may run to megabytes, and the upload has no use for it.
struct AttachableTicket {
  std::int64_t id = 0;
  std::int64_t cabinet_id = 0;
};

// An unknown ticket answers 404 before the practice is compared; a ticket of another practice
// answers 403. The returned practice is the ticket's own, so a super-administrator's upload is
// filed under the ticket's practice and not under the uploader's.
AttachableTicket attachable_ticket(FilePage& page, std::int64_t ticket_id) {
  const auto cabinet_id = services::support::ticket_cabinet(page.db(), ticket_id);
  if (!cabinet_id) throw http::NotFound("Ticket non trouvé");
  const AttachableTicket ticket{ticket_id, *cabinet_id};
  if (!page.user().is_super_admin() && ticket.cabinet_id != page.cabinet_id()) throw http::Forbidden(kForbidden);
  return ticket;
}

// The order runs from cheap to costly: read the body, find the ticket, check the file, then store
// it. A wrong ticket is therefore refused before the attachment itself is examined.
Response upload_file(FilePage& page) {
  const std::string ct = page.req.content_type();
  Attachment u;
  if (ct == "multipart/form-data") attachments::read_form_upload(page.req, u);
  else if (ct == "application/json") attachments::read_json_upload(page.req, u);
  else throw http::UserError("Type de contenu non supporté");
  // Zero or a negative number counts as no ticket at all, so the database is not asked about it.
  if (u.ticket_id <= 0) throw http::UserError("ticket_id manquant");
  const auto ticket = attachable_ticket(page, u.ticket_id);
  attachments::check_attachment(u);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string path = attachments::attachment_path(ticket.cabinet_id, ticket.id, u.filename, now);
  // Taken before sealing, so that the log and the answer give the size of the uploaded content and
  // not that of the enciphered file.
  const std::uint64_t size = u.content.size();
  // The database work must be finished by here: the connection goes back before a storage call
  // that may be slow, so that other requests need not wait for it.
  page.connections().release();  // the storage may be a remote bucket
  attachments::seal_and_store(*page.deps.storage, *page.deps.cipher, u, path);
  QN_LOG_INFO("Pièce jointe support enregistrée: {} ({} octets) par l'utilisateur {}", log::outside(path), size,
              page.user().id);
  return Response::json(Json{{"success", true},
                             {"file",
                              {{"filename", u.filename},
                               {"path", path},
                               {"size", size},
                               {"mime_type", u.mime_type ? Json(*u.mime_type) : Json(nullptr)}}}});
}

// Upload, reading and deletion share one path format: a path that parse_attachment_path cannot
// split into practice, ticket and stored name answers 400 before storage or database is touched.
vocab::AttachmentPath checked_path(const FilePage& page) {
  auto parsed = vocab::parse_attachment_path(page.req.param("file_path"));
  if (!parsed) throw http::UserError(kBadPath);
  return *parsed;
}

Response get_file(FilePage& page) {
  const auto parsed = checked_path(page);
  const std::string path = page.req.param("file_path");
  // Two refusals for ordinary users: the practice named in the path must be theirs, and the file
  // must not be one that the database knows as internal only. The second needs the connection,
  // hence it comes before the release.
  if (!page.user().is_super_admin()) {
    if (parsed.cabinet_id != page.cabinet_id()) throw http::Forbidden(kForbidden);
    if (services::support::internal_only_attachment(page.db(), parsed.ticket_id, path))
      throw http::Forbidden(kForbidden);
  }
  page.connections().release();
  const auto stored = page.deps.storage->get_file(path);
  if (!stored) throw http::NotFound("Fichier non trouvé");
  auto content = page.deps.cipher->open(*stored);
  // A file that does not open looks to the caller like a missing one; the error log is what tells
  // the two apart.
  if (!content) {
    QN_LOG_ERROR("Pièce jointe support illisible (clé ou fichier): {}", log::outside(path));
    throw http::NotFound("Fichier non trouvé");
  }
  // The served type is derived from the file's name, not from the type declared at upload. With
  // nosniff the browser keeps to that type, and the policy header confines a file that is
  // displayed in the page's place.
  const std::string name = attachments::download_name(parsed.stored_name);
  const bool shown = web::served_type(name).inline_display;
  auto res = Response::download(std::move(*content), attachments::registered_type(name), name, !shown);
  res.set_header("Content-Disposition", web::content_disposition(shown, name));
  res.set_header("Content-Security-Policy", web::kSandboxPolicy);
  res.set_header("X-Content-Type-Options", "nosniff");
  return res;
}

Response delete_file(FilePage& page) {
  // Called for its refusal alone: a malformed path answers 400 even to a user who would then get
  // 403.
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
                         Deps{std::move(storage), std::make_shared<const attachments::AttachmentCipher>(cfg.secret_key)},
                         web::Policy::json());
  const web::Texts failure{.failure = "Erreur serveur", .log = "Erreur pièce jointe support: "};
  http::RouteOptions upload_limits;
  upload_limits.max_body = attachments::kAttachmentBodyLimit;
  // A 10 MiB file is read from its temporary file in pieces, never held whole.
  http::keep_large_bodies_on_disk("support_files.upload_file");
  // Reading and deleting share a path and an endpoint name and differ by method. The name given to
  // keep_large_bodies_on_disk is the group's name, a dot and the upload route's name, so renaming
  // either means changing it too.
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
