/*
 * Decides whether an address belongs to the configured document server and fetches an edited DOCX
 * from it. An address is reduced to scheme, host and port, compared with the origins of the editor
 * settings, and only then requested under the given limits. The bytes received are returned once
 * their ZIP directory has passed the count, size and content checks. Refusals of the address, the
 * transfer or the archive are thrown as DownloadError with a fixed French text.
 */
#include "app/services/office/office_download.hpp"

#include <optional>

#include "app/models/parametres_globaux.hpp"
#include "framework/export/zip.hpp"
#include "framework/log/logging.hpp"

namespace qn::services::office {

namespace {

// Folds ASCII letters only, independently of the locale; other bytes stay as they are.
std::string lower_text(std::string_view text) {
  std::string out(text);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

}  // namespace

std::optional<Origin> origin_of(std::string_view url) {
  const auto colon = url.find("://");
  if (colon == std::string_view::npos) return std::nullopt;
  Origin o;
  o.scheme = lower_text(url.substr(0, colon));
  if (o.scheme != "http" && o.scheme != "https") return std::nullopt;
  if (url.find('#') != std::string_view::npos) return std::nullopt;
  std::string_view rest = url.substr(colon + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?"));
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  std::string_view host = authority, port;
  if (!authority.empty() && authority[0] == '[') {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    // The brackets of an IPv6 host stay in `host`, which keeps its colons apart from the port and
    // lets it be put back into an address as it is.
    host = authority.substr(0, close + 1);
    const auto after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') return std::nullopt;
      port = after.substr(1);
    }
  } else if (const auto c = authority.rfind(':'); c != std::string_view::npos) {
    host = authority.substr(0, c);
    port = authority.substr(c + 1);
  }
  if (host.empty()) return std::nullopt;
  // These characters may be read differently by another URL parser, which could then contact a
  // host other than the one compared here.
  for (char ch : host)
    if (static_cast<unsigned char>(ch) <= ' ' || ch == '\\' || ch == '%') return std::nullopt;
  o.host = lower_text(host);
  if (port.empty()) {
    o.port = o.scheme == "https" ? 443 : 80;
  } else {
    // Five digits at most keep the sum within an int (99999) before the range test, which refuses
    // 65536.
    if (port.size() > 5) return std::nullopt;
    int p = 0;
    for (char ch : port) {
      if (ch < '0' || ch > '9') return std::nullopt;
      p = p * 10 + (ch - '0');
    }
    if (p < 1 || p > 65535) return std::nullopt;
    o.port = p;
  }
  return o;
}

std::vector<Origin> allowed_origins(const models::ParametresGlobauxEditeur& settings) {
  std::vector<Origin> out;
  for (const auto* url : {&settings.onlyoffice_url, &settings.onlyoffice_internal_url}) {
    if (!*url || (*url)->empty()) continue;
    // A configured address that does not parse adds no origin; with none left, every document is
    // refused.
    if (auto o = origin_of(**url)) out.push_back(std::move(*o));
  }
  return out;
}

void check_document_origin(const models::ParametresGlobauxEditeur& settings, std::string_view url) {
  const auto origin = origin_of(url);
  if (!origin) throw DownloadError(kUrlRefused);
  for (const auto& allowed : allowed_origins(settings))
    if (allowed == *origin) return;
  throw DownloadError(kOriginRefused);
}

net::HttpLimits document_limits() {
  net::HttpLimits limits;
  limits.connect_timeout = std::chrono::seconds(5);
  limits.read_timeout = std::chrono::seconds(15);
  limits.total_timeout = std::chrono::seconds(30);
  limits.max_body_bytes = kMaxDocumentBytes;
  limits.chunk_bytes = 64 * 1024;
  return limits;
}

void check_docx_archive(const std::string& bytes) {
  std::optional<zip::Reader> archive;
  try {
    archive.emplace(bytes.data(), bytes.size());
  } catch (const zip::Error&) {
    throw DownloadError(kDocxRequired);
  }
  const std::uint64_t count = archive->count();
  // Tested first, so the loop below runs at most 2000 times.
  if (count > kMaxZipEntries) throw DownloadError(kInflatedTooLarge);
  std::uint64_t declared = 0;
  for (std::uint64_t i = 0; i < count; ++i) {
    const auto entry = archive->entry(i);
    // An entry without a declared size cannot be counted towards the total, so the archive is
    // refused.
    if (!entry || !entry->size) throw DownloadError(kDocxRequired);
    declared += *entry->size;
    // Entries declaring 40 and 30 MiB are refused at the second one, at 70 MiB. The sizes are
    // those the directory declares.
    if (declared > kMaxInflatedBytes) throw DownloadError(kInflatedTooLarge);
  }
  for (const char* name : {"[Content_Types].xml", "word/document.xml"})
    if (!archive->has(name)) throw DownloadError(kDocxRequired);
}

std::string download_document(const models::ParametresGlobauxEditeur& settings, std::string_view url,
                              const net::HttpLimits& limits) {
  check_document_origin(settings, url);
  net::HttpCall call;
  call.request.url = std::string(url);
  call.limits = limits;
  // Judges the status from the head, before the body is taken.
  call.on_head = [](const net::HttpHead& head) { return head.status == 200; };
  net::HttpResponse response;
  try {
    response = net::perform(call);
  } catch (const net::HttpError& e) {
    switch (e.kind) {
      case net::HttpFailure::refused: throw DownloadError(kDownloadRefused);
      case net::HttpFailure::declared_too_large: throw DownloadError(kDocumentTooLarge);
      case net::HttpFailure::body_too_large:
      case net::HttpFailure::total_timeout: throw DownloadError(kLimitExceeded);
      default:
        // Logged because the thrown text is the same for all remaining failures and loses the
        // cause.
        QN_LOG_WARNING("Téléchargement du document OnlyOffice impossible: {}", e.what());
        throw DownloadError(kDownloadFailed);
    }
  }
  if (response.head.status != 200) throw DownloadError(kDownloadRefused);
  check_docx_archive(response.body);
  // The move is explicit because a member of a local variable is not moved implicitly on return;
  // without it up to 16 MiB would be copied.
  return std::move(response.body);
}

}  // namespace qn::services::office
