// What a support attachment must be to be stored, and how it is named and kept: the allowed extensions and
// media types, the check of the content's first bytes against the extension, the cleaned stored name and
// the cipher that keeps the files enciphered at rest (screenshots show patients' data).
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qn::services::support {

inline constexpr std::size_t MAX_FILE_SIZE = 10 * 1024 * 1024;  // 10485760 bytes
// The longest base64 text of a file within the limit.
inline constexpr std::size_t kMaxBase64Length = (MAX_FILE_SIZE + 2) / 3 * 4;

// The extension after the name's last point, in lower case; empty without a point.
std::string extension_of(std::string_view filename);
// The extension is allowed and, when a media type is known (not empty), that type is allowed too.
bool is_allowed_file(std::string_view filename, std::string_view mime_type);
// The media type registered for the name's extension, or "application/octet-stream".
std::string registered_type(std::string_view filename);
// The content's first bytes are those of the extension's format (PNG, JPEG, GIF, WebP, PDF, the ZIP of
// OOXML and ODF, the OLE container of .doc/.xls); a text or CSV file is UTF-8 without NUL.
bool content_matches(std::string_view filename, std::string_view content);

// The uploaded name with only its letters and digits (any script), ".", "_" and "-"; "file" when nothing
// is left. A very long result keeps its extension and is cut to 150 bytes, whole characters only.
std::string cleaned_name(std::string_view filename);
// "{seconds}_{8 hexadecimal digits}_{cleaned name}".
std::string stored_name(std::string_view filename, std::int64_t unix_seconds);
// The download name of a stored name: without its first two "_"-separated fields; whole when it has
// no "_" (or fewer than two).
std::string download_name(std::string_view stored);

// AES-256-GCM under a key derived from the installation's SECRET_KEY:
//   stored = "QNSA1" | nonce (12) | ciphertext | tag (16)
class AttachmentCipher {
 public:
  explicit AttachmentCipher(const std::optional<std::string>& secret_key);
  bool available() const { return !key_.empty(); }
  std::vector<std::uint8_t> seal(std::string_view plain) const;  // throws std::logic_error without a key
  // The same sealed form, in pieces: `read` fills a buffer and answers how many bytes it gave (0 at the end),
  // `write` takes the sealed bytes in order. False when `write` refused; throws like `seal`.
  bool seal_stream(const std::function<std::size_t(char*, std::size_t)>& read,
                   const std::function<bool(std::string_view)>& write) const;
  // The content, or nothing when the stored bytes are not a sealed file of this key.
  std::optional<std::string> open(const std::vector<std::uint8_t>& stored) const;

 private:
  std::vector<std::uint8_t> key_;
};

}  // namespace qn::services::support
