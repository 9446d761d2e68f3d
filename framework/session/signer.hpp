// Signatures with SECRET_KEY (HMAC-SHA256) for session identifiers, CSRF tokens and the
// remember-me cookie. Each use has its own salt, so a value signed for one use is refused by another.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qn::session {

// URL-safe Base64 without padding.
std::string b64url_encode(std::string_view bytes);
std::optional<std::string> b64url_decode(std::string_view text);

// `bytes` random bytes from the system's generator, as URL-safe Base64 without padding.
std::string random_token(std::size_t bytes = 32);

// Constant-time comparison of two texts.
bool safe_equal(std::string_view a, std::string_view b);

class Signer {
 public:
  Signer(std::string secret_key, std::string salt);

  // "value.signature".
  std::string sign(std::string_view value) const;
  // The value, or nothing when the signature does not match.
  std::optional<std::string> unsign(std::string_view signed_value) const;

  enum class Status { ok, bad_signature, expired };
  struct Timed {
    Status status = Status::bad_signature;
    std::string value;
  };
  // "value.timestamp.signature", the timestamp in seconds since the epoch.
  std::string sign_timed(std::string_view value, std::int64_t now) const;
  // Checks the signature, then the age when `max_age` is given (a timestamp from the future
  // beyond the age is refused as well).
  Timed unsign_timed(std::string_view signed_value, std::optional<std::int64_t> max_age, std::int64_t now) const;

 private:
  std::string mac(std::string_view value) const;
  std::string key_;
};

}  // namespace qn::session
