// The practice's recovery code (the practice key in grouped base32) and its printable PDF.
#pragma once

#include <chrono>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

#include "framework/crypto/crypto.hpp"

namespace qn::services {

// Raised on a code that is not base32 and on a PDF that could not be rendered.
struct RecoveryKeyError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

class RecoveryKeyService {
 public:
  static constexpr std::size_t RECOVERY_KEY_LENGTH = 32;

  static crypto::Bytes generate_recovery_key();

  // Base32 without '=', cut from the left into groups of 4 joined by hyphens (13 groups for 32 bytes).
  static std::string encode_recovery_key(const crypto::Bytes& key);

  // Hyphens and spaces removed, '=' restored; upper case only. Throws RecoveryKeyError otherwise.
  static crypto::Bytes decode_recovery_key(std::string_view code);

  // First 4 hexadecimal digits of SHA-256 of the key, upper case.
  static std::string compute_checksum(const crypto::Bytes& key);

  // "CAB-0007": the identifier on at least four digits.
  static std::string format_cabinet_identifier(std::int64_t cabinet_id);

  // The one-page A4 PDF, in memory, dated with the local time of `generated_at`.
  static std::string generate_emergency_pdf(std::string_view cabinet_name, std::int64_t cabinet_id,
                                            const crypto::Bytes& key, std::string_view admin_name,
                                            std::chrono::system_clock::time_point generated_at);
  static std::string generate_emergency_pdf(std::string_view cabinet_name, std::int64_t cabinet_id,
                                            const crypto::Bytes& key, std::string_view admin_name);
};

inline const RecoveryKeyService recovery_key_service{};

}  // namespace qn::services
