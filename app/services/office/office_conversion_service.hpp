// OfficeConversionService: an assessment's report DOCX turned into PDF by the office document server's
// conversion service. The server fetches the DOCX from the assessment report file route with a file
// capability, converts it and answers the PDF's address, which is then downloaded under the same origin
// rule as an edited document: only from the configured server addresses, no redirect followed, size-capped.
//
// The editor settings are read at each call, so a changed address or secret is used without a restart.
// Nothing is raised and nothing is stored: every failure is logged with the prefix "[OnlyOffice
// Conversion]" and answered as a French text.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qn::models {
struct Bilan;
}
namespace qn::sql {
class Database;
}

namespace qn::services {

namespace office {
class OfficeSecurity;
}

struct ConversionResult {
  bool success = false;
  std::optional<std::vector<std::uint8_t>> pdf;
  std::string error;  // empty on success
};

class OfficeConversionService {
 public:
  struct Options {
    std::chrono::seconds conversion_timeout{60};
    std::chrono::seconds download_timeout{30};
    std::size_t max_pdf_bytes = 64 * 1024 * 1024;
    std::size_t max_reply_bytes = 1024 * 1024;
    // Seconds since the epoch, for the conversion key; the system clock when empty.
    std::function<std::int64_t()> clock;
  };

  OfficeConversionService(std::shared_ptr<sql::Database> db, std::shared_ptr<office::OfficeSecurity> office,
                          Options options);

  // The editor settings exist and the online editor is enabled.
  bool is_conversion_available();

  // The key of a conversion request: the first 20 hex digits of SHA-256("{id}-{docx path}-{seconds}").
  static std::string conversion_key(std::int64_t bilan_id, std::string_view docx_path, std::int64_t seconds);

  // `app_url` is this site's configured root as the document server reaches it (OfficeSecurity's
  // application_root, never a request's Host); the editor settings' `app_internal_url` wins when set. The file address given to the server is the
  // assessment report file route under it, signed with a file capability of kind "bilan".
  ConversionResult convert_docx_to_pdf(const models::Bilan& bilan, std::string_view app_url);

 private:
  std::int64_t now() const;

  std::shared_ptr<sql::Database> db_;
  std::shared_ptr<office::OfficeSecurity> office_;
  Options options_;
};

}  // namespace qn::services
