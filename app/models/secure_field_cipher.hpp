// What the patient record's enciphered fields need of a cipher: text enciphered and deciphered under the
// practice key of the record's practice, and the blind index of the social-security number. The
// application's field cipher implements it; the record knows nothing else of keys.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace qn::models {

class SecureFieldCipher {
 public:
  virtual ~SecureFieldCipher() = default;
  // Nothing when no key is in hand or the text does not decipher.
  virtual std::optional<std::string> encrypt_field(std::string_view value, std::int64_t cabinet_id) const = 0;
  virtual std::optional<std::string> decrypt_field(std::string_view encrypted, std::int64_t cabinet_id) const = 0;
  virtual std::optional<std::string> compute_blind_index(std::string_view value, std::int64_t cabinet_id) const = 0;
};

}  // namespace qn::models
