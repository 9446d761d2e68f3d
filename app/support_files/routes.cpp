// The `support_files` page group (/api/support): the files attached to support tickets, uploaded as a form
// or as base64 text (a pasted screenshot), served back and deleted. Files are kept in the installation's
// storage enciphered at rest (AttachmentCipher); every answer is JSON but the file itself.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstring>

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
#include "framework/http/http_parser.hpp"
#include "framework/http/json_body.hpp"
#include "framework/http/request.hpp"
#include "framework/text/utf8.hpp"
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

// The file's bytes: in memory, or in a temporary file (a large upload), read in pieces.
struct Content {
  std::string_view memory;
  std::shared_ptr<http::SpooledBody> file;

  std::uint64_t size() const { return file ? file->size() : memory.size(); }
  std::size_t read_at(std::uint64_t offset, char* out, std::size_t n) const {
    if (file) return file->read_at(offset, out, n);
    if (offset >= memory.size()) return 0;
    const std::size_t k = std::min<std::size_t>(n, memory.size() - static_cast<std::size_t>(offset));
    std::memcpy(out, memory.data() + offset, k);
    return k;
  }
  // The first `n` bytes (fewer when shorter).
  std::string head(std::size_t n) const {
    std::string out(static_cast<std::size_t>(std::min<std::uint64_t>(n, size())), '\0');
    std::size_t at = 0;
    while (at < out.size()) {
      const std::size_t k = read_at(at, out.data() + at, out.size() - at);
      if (k == 0) break;
      at += k;
    }
    out.resize(at);
    return out;
  }
};

// Whether the content is UTF-8 text without NUL, read in pieces: a character cut by a piece's end is carried
// over to the next one.
bool plain_text(const Content& content) {
  std::string piece(http::kSpoolPiece + 4, '\0');
  std::size_t carried = 0;
  std::uint64_t offset = 0;
  for (;;) {
    const std::size_t n = content.read_at(offset, piece.data() + carried, http::kSpoolPiece);
    if (n == 0) return carried == 0;  // a character cut by the end of the file
    offset += n;
    const std::size_t total = carried + n;
    // Where the last character starts when the piece may end inside it.
    std::size_t cut = total;
    for (std::size_t back = 1; back <= 3 && back <= total; ++back) {
      const auto c = static_cast<unsigned char>(piece[total - back]);
      if ((c & 0xC0) == 0x80) continue;
      const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (length > back) cut = total - back;
      break;
    }
    const std::string_view whole(piece.data(), cut);
    if (!text::is_utf8(whole) || whole.find('\0') != std::string_view::npos) return false;
    carried = total - cut;
    std::memmove(piece.data(), piece.data() + cut, carried);
  }
}

// Decoded bytes kept in memory up to one piece, then written to a temporary file piece by piece.
class DecodedBytes {
 public:
  void push(char c) {
    if (buffer_.size() == http::kSpoolPiece) flush();
    if (buffer_.capacity() < http::kSpoolPiece) buffer_.reserve(http::kSpoolPiece);
    buffer_ += c;
  }
  // The whole content; `memory` points into this object.
  Content finish() {
    if (!file_) return Content{buffer_, nullptr};
    flush();
    return Content{{}, file_};
  }
  void clear() {
    std::string().swap(buffer_);
    file_.reset();
  }

 private:
  void flush() {
    if (!file_) file_ = http::SpooledBody::create();
    if (!file_ || !file_->append(buffer_)) throw http::UserError("Erreur lors de la sauvegarde du fichier", 500);
    buffer_.clear();
  }
  std::string buffer_;
  std::shared_ptr<http::SpooledBody> file_;
};

// What an upload carries, however it came.
struct Upload {
  std::int64_t ticket_id = 0;
  std::string filename;
  std::optional<std::string> mime_type;  // none: a form upload that sent none
  Content content;                       // the form's file, or `decoded`
  DecodedBytes decoded;
  bool too_large = false;  // base64 text longer than any file within the limit: not kept
};

std::int64_t upload_ticket_id(std::string_view text) {
  std::int64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  return ec == std::errc() && end == text.data() + text.size() && n > 0 ? n : 0;
}

Upload form_upload(const FilePage& page) {
  const auto& files = page.req.files();
  const auto at = std::find_if(files.begin(), files.end(), [](const auto& f) { return f.field == "file"; });
  if (at == files.end()) throw http::UserError("Aucun fichier envoyé");
  const http::UploadedFile* file = &*at;
  // A large file is in its temporary file rather than in `data`.
  const auto* on_disk = page.req.context.get<http::PartsOnDisk>();
  const std::size_t index = static_cast<std::size_t>(at - files.begin());
  std::shared_ptr<http::SpooledBody> spooled = on_disk && index < on_disk->files.size() ? on_disk->files[index] : nullptr;
  if (file->filename.empty()) throw http::UserError("Nom de fichier vide");
  Upload u;
  u.ticket_id = upload_ticket_id(page.req.form().get("ticket_id"));
  u.filename = file->filename;
  if (!file->content_type.empty()) u.mime_type = file->content_type;
  // The request holds either until the answer.
  u.content = spooled ? Content{{}, std::move(spooled)} : Content{file->data, nullptr};
  return u;
}

// The request's body byte by byte, from memory or from its temporary file.
class BodyBytes {
 public:
  explicit BodyBytes(const http::Request& req) {
    const auto* disk = req.body.empty() ? req.context.get<http::BodyOnDisk>() : nullptr;
    if (disk) file_ = disk->file.get();
    else window_ = req.body;
  }
  bool empty() const { return window_.empty() && !(file_ && file_->size() > 0); }
  int peek() {
    if (pos_ == window_.size() && !refill()) return -1;
    return static_cast<unsigned char>(window_[pos_]);
  }
  int get() {
    const int c = peek();
    if (c >= 0) ++pos_;
    return c;
  }

 private:
  bool refill() {
    if (!file_) return false;
    buffer_.resize(http::kSpoolPiece);
    const std::size_t n = file_->read_at(offset_, buffer_.data(), buffer_.size());
    offset_ += n;
    window_ = std::string_view(buffer_.data(), n);
    pos_ = 0;
    return n > 0;
  }
  const http::SpooledBody* file_ = nullptr;
  std::string buffer_;
  std::string_view window_;
  std::size_t pos_ = 0;
  std::uint64_t offset_ = 0;
};

// The `data` text of a JSON upload: an optional "data:TYPE;base64," header, then base64 decoded as it comes,
// so that the text is never held whole.
class DataText {
 public:
  explicit DataText(DecodedBytes& out) : out_(out) {}
  void push(char c) {
    ++length_;
    if (!in_base64_) {
      prefix_ += c;
      if (c == ',') {
        header_ = prefix_.substr(0, prefix_.size() - 1);
        prefix_.clear();
        in_base64_ = true;
      } else if (prefix_.size() >= kHeaderMax) {
        start_base64();
      }
      return;
    }
    base64(c);
  }
  void finish() {
    if (!in_base64_) start_base64();
    if (encoded_ % 4 != 0) invalid_ = true;
  }
  bool empty() const { return length_ == 0; }
  bool too_large() const { return encoded_ > kMaxBase64Length; }
  bool invalid() const { return invalid_; }
  const std::optional<std::string>& header() const { return header_; }

 private:
  static constexpr std::size_t kHeaderMax = 256;
  void start_base64() {
    in_base64_ = true;
    const std::string held = std::move(prefix_);
    prefix_.clear();
    for (char c : held) base64(c);
  }
  void base64(char c) {
    ++encoded_;
    if (invalid_ || too_large()) return;
    if (c == '=') {
      if (++padding_ > 2) invalid_ = true;
      return;
    }
    const int v = sextet(c);
    if (v < 0 || padding_ > 0) {
      invalid_ = true;
      return;
    }
    acc_ = (acc_ << 6) | static_cast<std::uint32_t>(v);
    bits_ += 6;
    if (bits_ >= 8) {
      bits_ -= 8;
      out_.push(static_cast<char>((acc_ >> bits_) & 0xFF));
    }
  }
  static int sextet(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
  }
  DecodedBytes& out_;
  std::string prefix_;
  std::optional<std::string> header_;
  bool in_base64_ = false;
  bool invalid_ = false;
  std::uint64_t length_ = 0;
  std::uint64_t encoded_ = 0;
  int padding_ = 0;
  std::uint32_t acc_ = 0;
  int bits_ = 0;
};

// Reads the JSON upload ({"ticket_id", "filename", "data"}) in one pass over the body, the base64 text
// decoded as it is read. The other members are checked and skipped; the same rules as the bounded reader:
// depth, control characters, UTF-8 of the texts kept.
class JsonUploadReader {
 public:
  JsonUploadReader(const http::Request& req, Upload& u) : in_(req), u_(u) {}

  void read() {
    if (in_.empty()) throw http::UserError("Données manquantes");
    blanks();
    if (in_.peek() != '{') {
      skip_value(0);
      end();
      throw http::UserError("Données manquantes");
    }
    in_.get();
    blanks();
    bool any = false;
    std::optional<std::string> filename;
    std::optional<DataText> data;  // of the last `data` member, as the bounded reader keeps the last
    if (in_.peek() == '}') {
      in_.get();
    } else {
      for (;;) {
        blanks();
        if (in_.get() != '"') malformed();
        const std::string key = short_string(kMaxKey);
        blanks();
        if (in_.get() != ':') malformed();
        blanks();
        any = true;
        if (key == "data" && in_.peek() == '"') {
          in_.get();
          u_.decoded.clear();
          DataText& text = data.emplace(u_.decoded);
          string_body([&text](char c) { text.push(c); });
          text.finish();
        } else if (key == "data") {
          skip_value(1);
          u_.decoded.clear();
          data.reset();
        } else if (key == "filename" && in_.peek() == '"') {
          in_.get();
          filename = short_string(kMaxFilename);
        } else if (key == "filename") {
          skip_value(1);
          filename.reset();
        } else if (key == "ticket_id") {
          u_.ticket_id = ticket_id_value();
        } else {
          skip_value(1);
        }
        blanks();
        const int c = in_.get();
        if (c == '}') break;
        if (c != ',') malformed();
      }
    }
    end();
    if (!any) throw http::UserError("Données manquantes");
    u_.filename = filename ? *filename : "image.png";
    if (!data || data->empty()) throw http::UserError("Données du fichier manquantes");
    if (const auto& header = data->header()) {
      const std::size_t at = header->find("data:");
      const std::size_t semi = at == std::string::npos ? at : header->find(';', at + 5);
      u_.mime_type = semi != std::string::npos ? header->substr(at + 5, semi - at - 5)
                                               : std::string("application/octet-stream");
    } else {
      u_.mime_type = registered_type(u_.filename);
    }
    if (data->too_large()) {
      u_.too_large = true;  // refused by size once the ticket and the type are checked
      u_.decoded.clear();
      return;
    }
    if (data->invalid()) throw http::UserError("Données base64 invalides");
  }

 private:
  static constexpr std::size_t kMaxKey = 256;
  static constexpr std::size_t kMaxFilename = 4096;

  [[noreturn]] static void malformed() {
    throw http::HttpError(400, "Données JSON invalides", "upload body is not valid JSON");
  }
  void blanks() {
    for (int c = in_.peek(); c == ' ' || c == '\t' || c == '\n' || c == '\r'; c = in_.peek()) in_.get();
  }
  void end() {
    blanks();
    if (in_.peek() >= 0) malformed();
  }
  // A string's content after its opening quote, each decoded byte handed to `take`.
  template <class Take>
  void string_body(Take&& take) {
    for (;;) {
      const int c = in_.get();
      if (c < 0 || c < 0x20) malformed();
      if (c == '"') return;
      if (c != '\\') {
        take(static_cast<char>(c));
        continue;
      }
      const int e = in_.get();
      switch (e) {
        case '"': case '\\': case '/': take(static_cast<char>(e)); break;
        case 'b': take('\b'); break;
        case 'f': take('\f'); break;
        case 'n': take('\n'); break;
        case 'r': take('\r'); break;
        case 't': take('\t'); break;
        case 'u': {
          std::uint32_t cp = hex4();
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (in_.get() != '\\' || in_.get() != 'u') malformed();
            const std::uint32_t low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) malformed();
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
            malformed();
          }
          if (cp < 0x80) {
            take(static_cast<char>(cp));
          } else if (cp < 0x800) {
            take(static_cast<char>(0xC0 | (cp >> 6)));
            take(static_cast<char>(0x80 | (cp & 0x3F)));
          } else if (cp < 0x10000) {
            take(static_cast<char>(0xE0 | (cp >> 12)));
            take(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            take(static_cast<char>(0x80 | (cp & 0x3F)));
          } else {
            take(static_cast<char>(0xF0 | (cp >> 18)));
            take(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            take(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            take(static_cast<char>(0x80 | (cp & 0x3F)));
          }
          break;
        }
        default: malformed();
      }
    }
  }
  std::uint32_t hex4() {
    std::uint32_t v = 0;
    for (int i = 0; i < 4; ++i) {
      const int c = in_.get();
      int d = -1;
      if (c >= '0' && c <= '9') d = c - '0';
      else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
      else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
      if (d < 0) malformed();
      v = v * 16 + static_cast<std::uint32_t>(d);
    }
    return v;
  }
  std::string short_string(std::size_t max) {
    std::string out;
    string_body([&out, max](char c) {
      if (out.size() >= max) throw http::UserError("Données trop longues", 400);
      out += c;
    });
    if (!text::is_utf8(out)) http::refuse_unsafe_json(http::JsonText::not_utf8);
    if (out.find('\0') != std::string::npos) http::refuse_unsafe_json(http::JsonText::has_nul);
    return out;
  }
  // A number's text; `integer` when it has neither fraction nor exponent.
  std::string number(bool& integer) {
    std::string t;
    integer = true;
    for (int c = in_.peek(); (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
         c = in_.peek()) {
      if (t.size() >= 64) malformed();
      if (c == '.' || c == 'e' || c == 'E') integer = false;
      t += static_cast<char>(in_.get());
    }
    // -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
    std::size_t i = 0;
    const auto digits = [&] {
      const std::size_t from = i;
      while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
      return i - from;
    };
    if (i < t.size() && t[i] == '-') ++i;
    const std::size_t lead = i;
    const std::size_t whole = digits();
    if (whole == 0 || (whole > 1 && t[lead] == '0')) malformed();
    if (i < t.size() && t[i] == '.' && (++i, digits() == 0)) malformed();
    if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
      ++i;
      if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
      if (digits() == 0) malformed();
    }
    if (i != t.size()) malformed();
    return t;
  }
  std::int64_t ticket_id_value() {
    const int c = in_.peek();
    if (c == '"') {
      in_.get();
      return upload_ticket_id(short_string(kMaxKey));
    }
    if (c == '-' || (c >= '0' && c <= '9')) {
      bool integer = false;
      const std::string t = number(integer);
      return integer ? upload_ticket_id(t) : 0;
    }
    skip_value(1);
    return 0;
  }
  void literal(std::string_view word) {
    for (char w : word)
      if (in_.get() != w) malformed();
  }
  void skip_value(int depth) {
    if (depth > http::kMaxJsonDepth) http::refuse_unsafe_json(http::JsonText::too_deep);
    blanks();
    const int c = in_.peek();
    if (c == '"') {
      in_.get();
      string_body([](char) {});
    } else if (c == '{' || c == '[') {
      in_.get();
      const char close = c == '{' ? '}' : ']';
      blanks();
      if (in_.peek() == close) {
        in_.get();
        return;
      }
      for (;;) {
        blanks();
        if (close == '}') {
          if (in_.get() != '"') malformed();
          string_body([](char) {});
          blanks();
          if (in_.get() != ':') malformed();
        }
        skip_value(depth + 1);
        blanks();
        const int n = in_.get();
        if (n == close) return;
        if (n != ',') malformed();
      }
    } else if (c == 't') {
      literal("true");
    } else if (c == 'f') {
      literal("false");
    } else if (c == 'n') {
      literal("null");
    } else if (c == '-' || (c >= '0' && c <= '9')) {
      bool integer = false;
      number(integer);
    } else {
      malformed();
    }
  }

  BodyBytes in_;
  Upload& u_;
};

// Step 2: the ticket exists, and is of the user's practice unless the user is a super-administrator. Only its
// practice is read: a ticket's description may run to megabytes, and the upload has no use for it.
struct AttachableTicket {
  std::int64_t id = 0;
  std::int64_t cabinet_id = 0;
};

AttachableTicket attachable_ticket(FilePage& page, std::int64_t ticket_id) {
  const auto cabinet_id = services::support::ticket_cabinet(page.db(), ticket_id);
  if (!cabinet_id) throw http::NotFound("Ticket non trouvé");
  const AttachableTicket ticket{ticket_id, *cabinet_id};
  if (!page.user().is_super_admin() && ticket.cabinet_id != page.cabinet_id()) throw http::Forbidden(kForbidden);
  return ticket;
}

Response upload_file(FilePage& page) {
  const std::string ct = page.req.content_type();
  Upload u;
  if (ct == "multipart/form-data") {
    u = form_upload(page);
  } else if (ct == "application/json") {
    JsonUploadReader(page.req, u).read();
    u.content = u.decoded.finish();
  } else {
    throw http::UserError("Type de contenu non supporté");
  }
  if (u.ticket_id <= 0) throw http::UserError("ticket_id manquant");
  const auto ticket = attachable_ticket(page, u.ticket_id);
  const std::string refused_type = "Type de fichier non autorisé: " + u.filename;
  if (!is_allowed_file(u.filename, u.mime_type.value_or(""))) throw http::UserError(refused_type);
  if (u.too_large || u.content.size() > MAX_FILE_SIZE) throw http::UserError("Fichier trop volumineux (max 10 Mo)");
  if (u.content.size() == 0) throw http::UserError("Fichier vide");
  // A renamed program or archive is refused: the first bytes must be the extension's format (a text is
  // read through in pieces to check that it is UTF-8).
  const std::string ext = extension_of(u.filename);
  const bool text_file = ext == "txt" || ext == "csv";
  if (text_file ? !plain_text(u.content) : !content_matches(u.filename, u.content.head(64)))
    throw http::UserError(refused_type);

  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch()).count();
  const std::string path = std::to_string(ticket.cabinet_id) + "/cabinet/support/" + std::to_string(ticket.id) + "/" +
                           stored_name(u.filename, now);
  const std::uint64_t size = u.content.size();
  if (!page.deps.cipher->available()) {
    QN_LOG_ERROR("Pièce jointe support refusée: SECRET_KEY absente, aucun fichier n'est gardé en clair");
    throw http::UserError("Erreur lors de la sauvegarde du fichier", 500);
  }
  page.connections().release();  // the storage may be a remote bucket
  bool saved = false;
  if (!u.content.file) {
    const crypto::Bytes sealed = page.deps.cipher->seal(u.content.memory);
    u.content = {};
    u.decoded.clear();
    saved = page.deps.storage->save_file(sealed, path);
  } else {
    // A large file is enciphered from its temporary file into another, then copied to the storage in pieces.
    const auto sealed = http::SpooledBody::create();
    std::uint64_t offset = 0;
    const bool written =
        sealed && page.deps.cipher->seal_stream(
                      [&u, &offset](char* out, std::size_t n) {
                        const std::size_t k = u.content.read_at(offset, out, n);
                        offset += k;
                        return k;
                      },
                      [&sealed](std::string_view piece) { return sealed->append(piece); });
    if (!written || offset != size) {
      QN_LOG_ERROR("Pièce jointe support non chiffrée (fichier temporaire): {}", log::outside(path));
    } else {
      u.content = {};
      u.decoded.clear();
      saved = page.deps.storage->save_file_from(sealed->path(), path);
    }
  }
  if (!saved) throw http::UserError("Erreur lors de la sauvegarde du fichier", 500);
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
  // A 10 MiB file is read from its temporary file in pieces, never held whole.
  http::keep_large_bodies_on_disk("support_files.upload_file");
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
