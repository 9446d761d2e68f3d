// A support attachment's upload, sent as a form or as JSON with base64 text (a pasted screenshot): read
// without holding a large file whole, checked (type, size, content against the extension) and stored
// sealed (AttachmentCipher). The checks of the ticket, which need the signed-in user, are the caller's.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "app/services/support/attachment_rules.hpp"
#include "framework/http/spooled_content.hpp"

namespace qn::http {
class Request;
}
namespace qn::services {
class StorageService;
}

namespace qn::services::support {

// What an upload carries, however it came.
struct AttachmentUpload {
  std::int64_t ticket_id = 0;  // 0: none, or not a positive whole number
  std::string filename;
  std::optional<std::string> mime_type;  // none: a form upload that sent none
  http::SpooledContent content;          // the form's file, or `decoded`
  http::SpillBuffer decoded;
  bool too_large = false;  // base64 text longer than any file within the limit: not kept
};

// The largest body an upload reads: a form's overhead beside its file, the JSON's beside its base64 text.
inline constexpr std::size_t kAttachmentBodyLimit = kMaxBase64Length + 64 * 1024;

// The "file" part of a multipart form and its "ticket_id" field, the part read from its temporary file when
// large. http::UserError "Aucun fichier envoyé", "Nom de fichier vide".
void read_form_upload(const http::Request& req, AttachmentUpload& into);
// The JSON body {"ticket_id", "filename", "data"} read in one pass (http::JsonStream), the base64 text
// decoded as it is read; the other members are checked and skipped, the last of a repeated one counts.
// Refused as a JSON body is refused (400 "Données JSON invalides", or the bounded reader's texts), and with
// http::UserError "Données manquantes", "Données trop longues", "Données du fichier manquantes",
// "Données base64 invalides".
void read_json_upload(const http::Request& req, AttachmentUpload& into);

// The file's checks once the ticket is known: an allowed type, within the size limit, not empty, and its
// first bytes those of its extension's format (a text read through in pieces to check it is UTF-8).
// http::UserError with the upload's texts.
void check_attachment(const AttachmentUpload& upload);

// The stored path, "<practice>/cabinet/support/<ticket>/<stored name>", named at `unix_seconds`.
std::string attachment_path(std::int64_t cabinet_id, std::int64_t ticket_id, const std::string& filename,
                            std::int64_t unix_seconds);

// The content sealed and written to the storage at `path` (a large file sealed from its temporary file into
// another, then copied in pieces); the content is let go once sealed. http::UserError 500 "Erreur lors de la
// sauvegarde du fichier" when there is no key to seal with (nothing is kept in clear) or the storage refused.
void seal_and_store(StorageService& storage, const AttachmentCipher& cipher, AttachmentUpload& upload,
                    const std::string& path);

}  // namespace qn::services::support
