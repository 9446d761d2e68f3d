#pragma once
// The certificate of care of one billing session: a one-page A4 PDF under the practitioner's letterhead
// (the practice's ParametresOrthoptiste), and its download name. Stores nothing.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "framework/sql/value.hpp"

namespace qn::sql {
class Session;
}
namespace qn::services {

class StorageService;

class AttestationService {
 public:
  // `storage` serves the logo; null: the certificate is drawn without it.
  explicit AttestationService(std::shared_ptr<services::StorageService> storage) : storage_(std::move(storage)) {}

  // The PDF's bytes. Refuses (http::UserError, French text) without a practice and for a session the
  // practice does not hold; a failure while drawing is logged and raised as a French refusal too.
  std::string generate_attestation_pdf(sql::Session& s, std::int64_t seance_id, std::optional<std::int64_t> cabinet_id,
                                       sql::Timestamp today) const;

  // "attestation_<first name>_<last name>_<YYYYmmdd>.pdf", spaces turned into "_"; "attestation.pdf"
  // when the session is not found (within the practice when one is given).
  static std::string get_attestation_filename(sql::Session& s, std::int64_t seance_id,
                                              std::optional<std::int64_t> cabinet_id = std::nullopt);

  // The city of signature: after the first run of five digits and blanks on the last of several lines.
  static std::optional<std::string> city_of(std::string_view adresse);

 private:
  std::shared_ptr<services::StorageService> storage_;
};

// The Content-Disposition of a download named from user texts: quotes, ";", backslashes and control
// characters dropped, the name quoted, and always its UTF-8 form as filename*.
std::string attachment_disposition(std::string_view filename);

}  // namespace qn::services
