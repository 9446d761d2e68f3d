/*
 * Reads an attachment from a form or a JSON body into one AttachmentUpload, checks it, then seals
 * it and hands it to the storage. Both readers fill the same members, so the later steps do not
 * depend on how the file came. The order is read, check, store: a base64 text over the limit is
 * only flagged while reading and is refused by check_attachment. The content lies in memory or in
 * a temporary file, and seal_and_store takes a different route for each.
 */
#include "app/services/support/attachment_upload.hpp"

#include <algorithm>
#include <charconv>

#include "app/services/storage/storage_service.hpp"
#include "framework/http/errors.hpp"
#include "framework/http/json_stream.hpp"
#include "framework/http/request.hpp"
#include "framework/http/user_error.hpp"
#include "framework/log/logging.hpp"

namespace qn::services::support {

namespace {

// The same text for a spool failure, a missing key and a refused write, so the answer does not
// tell which it was.
constexpr const char* kNotSaved = "Erreur lors de la sauvegarde du fichier";
// Bounds the member names and also the text of a ticket number.
constexpr std::size_t kUploadMaxKey = 256;
constexpr std::size_t kUploadMaxFilename = 4096;

std::int64_t upload_ticket_id(std::string_view text) {
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  // from_chars stops at the first character that is no digit, so the end is checked too: "12"
  // gives 12, while "12a", " 12", "-3", an empty text and an overflowing number give 0.
  return ec == std::errc() && end == text.data() + text.size() && n > 0 ? n : 0;
}

// A text names the ticket as a number does; any other value names none.
std::int64_t upload_ticket_value(http::JsonStream& json) {
  switch (json.peek()) {
    case http::JsonKind::string: {
      std::string text;
      json.string(text, kUploadMaxKey);
      return upload_ticket_id(text);
    }
    case http::JsonKind::number: {
      const auto n = json.number(false);
      return n.integer && *n.integer > 0 ? *n.integer : 0;
    }
    // The value still has to be consumed before the reader can go on to the next member.
    default: json.skip(); return 0;
  }
}

void read_upload_members(const http::Request& req, AttachmentUpload& u) {
  http::BodyPieces body(req);
  if (body.empty()) throw http::UserError("Données manquantes");
  http::JsonStream json(body.next(), [&body] { return body.next(); }, kUploadMaxKey);
  if (json.peek() != http::JsonKind::object) {
    // Read through to its end first, so that malformed JSON is refused as such and not as missing
    // data.
    json.skip();
    json.finish();
    throw http::UserError("Données manquantes");
  }
  bool any = false;
  std::optional<std::string> filename;
  std::optional<http::DataUrlDecoder> data;  // of the last `data` member, as the bounded reader keeps the last
  json.object([&](std::string_view key) {
    any = true;
    if (key == "data") {
      // A repeated `data` starts afresh: the bytes decoded from the earlier one are dropped along
      // with its decoder.
      u.decoded.clear();
      data.reset();
      // False leaves the value for the reader to skip. As the reset came first, a last `data` that
      // is not a text counts as none.
      if (json.peek() != http::JsonKind::string) return false;
      // The limit is counted in base64 characters: (10485760 + 2) / 3 * 4 = 13981016.
      http::DataUrlDecoder& text = data.emplace(u.decoded, kMaxBase64Length);
      json.string_pieces([&text](std::string_view piece) {
        for (const char c : piece) text.push(c);
      });
      text.finish();
    } else if (key == "filename") {
      filename.reset();
      if (json.peek() != http::JsonKind::string) return false;
      json.string(filename.emplace(), kUploadMaxFilename);
    } else if (key == "ticket_id") {
      u.ticket_id = upload_ticket_value(json);
    } else {
      return false;
    }
    return true;
  });
  json.finish();
  if (!any) throw http::UserError("Données manquantes");
  // Without a name the file is taken as a PNG, and check_attachment then requires a PNG's first
  // bytes.
  u.filename = filename ? *filename : "image.png";
  if (!data || data->empty()) throw http::UserError("Données du fichier manquantes");
  if (const auto& header = data->header()) {
    const std::size_t at = header->find("data:");
    const std::size_t semi = at == std::string::npos ? at : header->find(';', at + 5);
    // For "data:image/png;base64", at is 0 and semi 14, so 9 characters from 5 on give
    // "image/png". Without a ";" the fallback type is not an allowed one, and check_attachment
    // refuses the file.
    u.mime_type = semi != std::string::npos ? header->substr(at + 5, semi - at - 5)
                                             : std::string("application/octet-stream");
  } else {
    u.mime_type = registered_type(u.filename);
  }
  // Tested before invalid(), so a text that is too long is refused for its size whether or not it
  // is valid base64.
  if (data->too_large()) {
    u.too_large = true;  // refused by size once the ticket and the type are checked
    u.decoded.clear();
    return;
  }
  if (data->invalid()) throw http::UserError("Données base64 invalides");
}

}  // namespace

void read_form_upload(const http::Request& req, AttachmentUpload& u) {
  const auto& files = req.files();
  const auto at = std::find_if(files.begin(), files.end(), [](const auto& f) { return f.field == "file"; });
  if (at == files.end()) throw http::UserError("Aucun fichier envoyé");
  // A large file is in its temporary file rather than in `data`.
  const auto* on_disk = req.context.get<http::PartsOnDisk>();
  const std::size_t index = static_cast<std::size_t>(at - files.begin());
  // The two lists are matched by position; a missing or null entry means that the part's bytes are
  // in `data`.
  std::shared_ptr<http::SpooledBody> spooled = on_disk && index < on_disk->files.size() ? on_disk->files[index] : nullptr;
  if (at->filename.empty()) throw http::UserError("Nom de fichier vide");
  u.ticket_id = upload_ticket_id(req.form().get("ticket_id"));
  u.filename = at->filename;
  // Left unset when the form sent no type, and the extension alone then decides.
  if (!at->content_type.empty()) u.mime_type = at->content_type;
  // The request holds either until the answer.
  u.content = spooled ? http::SpooledContent{{}, std::move(spooled)} : http::SpooledContent{at->data, nullptr};
}

void read_json_upload(const http::Request& req, AttachmentUpload& u) {
  try {
    read_upload_members(req, u);
    u.content = u.decoded.finish();
  } catch (const http::JsonStreamRefused& e) {
    if (e.why == http::JsonText::malformed)
      throw http::HttpError(400, "Données JSON invalides", "upload body is not valid JSON");
    // The throw below serves when this call returns.
    http::refuse_unsafe_json(e.why);
    throw http::HttpError(400, "Données JSON invalides", "upload body refused");
  } catch (const http::JsonStreamTooLong&) {
    throw http::UserError("Données trop longues", 400);
  } catch (const http::SpoolFailure&) {
    throw http::UserError(kNotSaved, 500);
  }
}

void check_attachment(const AttachmentUpload& u) {
  const std::string refused_type = "Type de fichier non autorisé: " + u.filename;
  if (!is_allowed_file(u.filename, u.mime_type.value_or(""))) throw http::UserError(refused_type);
  // Comes before the test for an empty file: a text flagged too_large has had its bytes dropped,
  // so its content has size 0 and would be reported as empty.
  if (u.too_large || u.content.size() > MAX_FILE_SIZE) throw http::UserError("Fichier trop volumineux (max 10 Mo)");
  if (u.content.size() == 0) throw http::UserError("Fichier vide");
  // A renamed program or archive is refused: the first bytes must be the extension's format.
  const std::string ext = extension_of(u.filename);
  const bool text_file = ext == "txt" || ext == "csv";
  // A text is read whole, since a bad byte may stand anywhere. The other formats need only their
  // signature, and 64 bytes cover the longest stretch looked at, the 12 of WebP.
  if (text_file ? !http::utf8_without_nul(u.content) : !content_matches(u.filename, u.content.head(64)))
    throw http::UserError(refused_type);
}

std::string attachment_path(std::int64_t cabinet_id, std::int64_t ticket_id, const std::string& filename,
                            std::int64_t unix_seconds) {
  // The practice comes first, as the storage's paths require, and the cleaned name holds no "/",
  // so it adds a single segment: "7/cabinet/support/42/1700000000_ab12cd34_scan.pdf".
  return std::to_string(cabinet_id) + "/cabinet/support/" + std::to_string(ticket_id) + "/" +
         stored_name(filename, unix_seconds);
}

void seal_and_store(StorageService& storage, const AttachmentCipher& cipher, AttachmentUpload& u,
                    const std::string& path) {
  if (!cipher.available()) {
    QN_LOG_ERROR("Pièce jointe support refusée: SECRET_KEY absente, aucun fichier n'est gardé en clair");
    throw http::UserError(kNotSaved, 500);
  }
  // Taken now because the content is emptied before the storage is called; the streamed route
  // compares it with the bytes read.
  const std::uint64_t size = u.content.size();
  bool saved = false;
  if (!u.content.file) {
    const auto sealed = cipher.seal(u.content.memory);
    // Let go before the save, so the clear bytes are not held beside the sealed ones while the
    // storage works.
    u.content = {};
    u.decoded.clear();
    saved = storage.save_file(sealed, path);
  } else {
    // May come back null, which the test on the next lines treats like a failed write.
    const auto sealed = http::SpooledBody::create();
    std::uint64_t offset = 0;
    const bool written = sealed && cipher.seal_stream(
                                       [&u, &offset](char* out, std::size_t n) {
                                         const std::size_t k = u.content.read_at(offset, out, n);
                                         offset += k;
                                         return k;
                                       },
                                       [&sealed](std::string_view piece) { return sealed->append(piece); });
    // A read that stops early ends seal_stream normally, with a valid tag, so only the count shows
    // that the file was cut short.
    if (!written || offset != size) {
      QN_LOG_ERROR("Pièce jointe support non chiffrée (fichier temporaire): {}", log::outside(path));
    } else {
      u.content = {};
      u.decoded.clear();
      saved = storage.save_file_from(sealed->path(), path);
    }
  }
  // The storage answers false instead of throwing, so its failure becomes an HTTP error here.
  if (!saved) throw http::UserError(kNotSaved, 500);
}

}  // namespace qn::services::support
