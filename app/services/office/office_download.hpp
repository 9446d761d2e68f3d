// Fetching what the office document server saved: only from the server's own configured addresses,
// within size and time limits, and only a DOCX (its ZIP directory read, no entry inflated).
#pragma once

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "framework/net/http_client.hpp"

namespace qn::models {
struct ParametresGlobauxEditeur;
}

namespace qn::services::office {

// The refusal of a download; its text is one of the French messages below.
struct DownloadError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kUrlRefused = "URL de document non autorisée";
inline constexpr const char* kOriginRefused = "Origine du document non autorisée";
inline constexpr const char* kDownloadRefused = "Téléchargement du document refusé";
inline constexpr const char* kDocumentTooLarge = "Document trop volumineux";
inline constexpr const char* kLimitExceeded = "Limite de téléchargement dépassée";
inline constexpr const char* kInflatedTooLarge = "Document décompressé trop volumineux";
inline constexpr const char* kDocxRequired = "Document DOCX requis";
inline constexpr const char* kDownloadFailed = "Téléchargement du document impossible";

inline constexpr std::size_t kMaxDocumentBytes = 16 * 1024 * 1024;
inline constexpr std::size_t kMaxZipEntries = 2000;
inline constexpr std::uint64_t kMaxInflatedBytes = 64ull * 1024 * 1024;

// scheme, lower-case host, port (80 or 443 when none is written).
struct Origin {
  std::string scheme, host;
  int port = 0;
  bool operator==(const Origin&) const = default;
};

// The origin of an http or https address without user information or fragment; nothing otherwise.
std::optional<Origin> origin_of(std::string_view url);

// The origins of the editor settings' `onlyoffice_url` and `onlyoffice_internal_url`, whichever are set.
std::vector<Origin> allowed_origins(const models::ParametresGlobauxEditeur& settings);

// DownloadError(kUrlRefused) or (kOriginRefused) unless `url` passes the origin rule.
void check_document_origin(const models::ParametresGlobauxEditeur& settings, std::string_view url);

// The limits of a document download: 5 s to connect, 15 s without a byte, 30 s and 16 MiB in all,
// 64 KiB pieces.
net::HttpLimits document_limits();

// DownloadError(kInflatedTooLarge) for more than 2000 entries or 64 MiB declared once inflated,
// DownloadError(kDocxRequired) for anything but a ZIP holding "[Content_Types].xml" and "word/document.xml".
void check_docx_archive(const std::string& bytes);

// The bytes of an edited DOCX at `url`, fetched under the origin rule and the limits (tests may narrow
// them), or DownloadError with the reason.
std::string download_document(const models::ParametresGlobauxEditeur& settings, std::string_view url,
                              const net::HttpLimits& limits = document_limits());

}  // namespace qn::services::office
