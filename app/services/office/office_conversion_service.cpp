/*
 * Turns an assessment's stored DOCX report into PDF bytes through two HTTP exchanges: a conversion
 * request that the document server answers in XML, then a download of the PDF named in that
 * answer. The settings and the shared secret are read first, in a short database session, and
 * decide the server address, the address the server fetches the DOCX from and whether the request
 * is signed. The address in the answer has its loopback host rewritten before it goes through the
 * origin rule, and only then is it fetched. Failures met on the way, thrown or detected, end as an
 * unsuccessful result carrying a French text.
 */
#include "app/services/office/office_conversion_service.hpp"

#include <chrono>
#include <charconv>
#include <exception>
#include <stdexcept>
#include <utility>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "app/models/bilan.hpp"
#include "app/models/parametres_globaux.hpp"
#include "app/services/office/office_download.hpp"
#include "app/services/office/office_security.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/crypto/jwt.hpp"
#include "framework/log/logging.hpp"
#include "framework/net/http_client.hpp"
#include "framework/sql/database.hpp"

namespace qn::services {

namespace {

using Json = nlohmann::ordered_json;

constexpr const char* kLog = "[OnlyOffice Conversion]";

std::string without_trailing_slashes(std::string text) {
  while (!text.empty() && text.back() == '/') text.pop_back();
  return text;
}

// A code outside the table keeps its number in the text: -9 gives "Erreur code -9".
std::string error_text(int code) {
  switch (code) {
    case -1: return "Erreur inconnue";
    case -2: return "Timeout de conversion";
    case -3: return "Erreur de conversion";
    case -4: return "Erreur de téléchargement du fichier source";
    case -5: return "Mot de passe incorrect ou fichier protégé";
    case -6: return "Erreur d'accès à la base de données";
    case -7: return "Erreur d'entrée (format non supporté)";
    case -8: return "Erreur de token JWT";
    default: return "Erreur code " + std::to_string(code);
  }
}

// The search resumes after the inserted text, so a replacement that itself contains `from` is not
// replaced again and the loop ends. `from` must not be empty.
void replace_all(std::string& text, std::string_view from, std::string_view to) {
  if (from == to) return;
  for (auto at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
}

// The server names itself as it was reached; behind a proxy that may be localhost, which is this host's
// and not the server's.
std::string on_server_host(std::string pdf_url, const std::string& server_host) {
  // Without a known host the address stays as answered, and the origin rule decides on it alone.
  if (server_host.empty()) return pdf_url;
  replace_all(pdf_url, "localhost", server_host);
  replace_all(pdf_url, "127.0.0.1", server_host);
  return pdf_url;
}

// Logging and building the failure happen together here, so a `return failed(...)` needs no log
// line of its own.
ConversionResult failed(const std::string& text) {
  QN_LOG_ERROR("{} {}", kLog, text);
  return {false, std::nullopt, text};
}

}  // namespace

OfficeConversionService::OfficeConversionService(std::shared_ptr<sql::Database> db,
                                                 std::shared_ptr<office::OfficeSecurity> office, Options options)
    : db_(std::move(db)), office_(std::move(office)), options_(std::move(options)) {}

// An injected clock makes the conversion key reproducible, since the time is the only part of it
// that does not come from the assessment.
std::int64_t OfficeConversionService::now() const {
  if (options_.clock) return options_.clock();
  return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
}

// Settings that cannot be read count as unavailable: the exception is logged and the caller gets
// false.
bool OfficeConversionService::is_conversion_available() {
  try {
    auto s = db_->session();
    return models::ParametresGlobauxEditeur::get_parametres(s).is_onlyoffice_enabled();
  } catch (const std::exception& e) {
    QN_LOG_ERROR("{} Paramètres éditeur illisibles: {}", kLog, e.what());
    return false;
  }
}

std::string OfficeConversionService::conversion_key(std::int64_t bilan_id, std::string_view docx_path,
                                                    std::int64_t seconds) {
  // The time makes a later conversion of the same path use another key, so a report rewritten in
  // place is not mistaken for the earlier one. Two calls within the same second for the same
  // assessment and path share a key.
  const std::string source = std::to_string(bilan_id) + "-" + std::string(docx_path) + "-" + std::to_string(seconds);
  return crypto::hex_lower(crypto::sha256(crypto::to_bytes(source))).substr(0, 20);
}

ConversionResult OfficeConversionService::convert_docx_to_pdf(const models::Bilan& bilan, std::string_view app_url) {
  try {
    models::ParametresGlobauxEditeur editor;
    std::string secret;
    {
      // The session ends with this block, before the HTTP calls, which with the default options
      // may wait 60 and then 30 seconds. What is needed later is kept in `editor` and `secret`.
      auto s = db_->session();
      editor = models::ParametresGlobauxEditeur::get_parametres(s);
      secret = office_->shared_secret(s);
    }
    if (!editor.is_onlyoffice_enabled()) return failed("OnlyOffice non configuré pour la conversion");
    if (!bilan.rapport_ia_docx_path || bilan.rapport_ia_docx_path->empty())
      return failed("Aucun fichier DOCX disponible pour ce bilan");

    // The internal address wins over the public one because this process, not a browser, makes the
    // call.
    const std::string server = without_trailing_slashes(
        editor.onlyoffice_internal_url && !editor.onlyoffice_internal_url->empty() ? *editor.onlyoffice_internal_url
                                                                                   : editor.onlyoffice_url.value_or(""));
    const std::string app = without_trailing_slashes(
        editor.app_internal_url && !editor.app_internal_url->empty() ? *editor.app_internal_url : std::string(app_url));
    // Computed once and used both in the file capability and in the request body; a second call to
    // now() could fall in the next second and make the two differ.
    const std::string key = conversion_key(bilan.id, *bilan.rapport_ia_docx_path, now());
    const std::string file_url = office::with_capability(
        app + "/bilans/bilan/" + std::to_string(bilan.id) + "/onlyoffice/file",
        office_->sign_capability({office::kKindBilan, bilan.id, bilan.cabinet_id, key, office::kPurposeFile}));

    // With "async" false the server answers when the conversion is over, so the request stays open
    // for its whole duration.
    Json body{{"async", false},
              {"filetype", "docx"},
              {"key", key},
              {"outputtype", "pdf"},
              {"title", "bilan_" + std::to_string(bilan.id) + ".docx"},
              {"url", file_url}};
    net::HttpCall call;
    call.request.method = "POST";
    call.request.url = server + "/ConvertService.ashx";
    call.request.headers = {{"Content-Type", "application/json"}, {"Accept", "application/xml"}};
    if (!secret.empty()) {
      // The token is signed over the body before "token" is added, so its payload holds only the
      // conversion parameters. It is sent both in the body and in the header, and the body must be
      // serialised after this step. An empty secret sends the request unsigned.
      const std::string token = crypto::jwt::sign_hs256(body, secret);
      body["token"] = token;
      call.request.headers.emplace_back("Authorization", "Bearer " + token);
    }
    call.request.body = body.dump();
    call.limits.connect_timeout = options_.conversion_timeout;
    // The read timeout equals the total one because the server may send nothing at all while it
    // converts.
    call.limits.read_timeout = options_.conversion_timeout;
    call.limits.total_timeout = options_.conversion_timeout;
    call.limits.max_body_bytes = options_.max_reply_bytes;
    QN_LOG_INFO("{} Conversion du bilan {} (clé {})", kLog, bilan.id, key);
    const auto reply = net::perform(call);
    if (reply.head.status != 200) {
      QN_LOG_ERROR("{} Réponse HTTP {} du serveur: {}", kLog, reply.head.status, reply.body.substr(0, 2000));
      return failed("Erreur API OnlyOffice: HTTP " + std::to_string(reply.head.status));
    }

    pugi::xml_document xml;
    const auto parsed = xml.load_buffer(reply.body.data(), reply.body.size());
    if (!parsed) return failed(std::string("Erreur parsing réponse OnlyOffice: ") + parsed.description());
    const auto root = xml.document_element();
    const std::string code_text = root.child("Error").text().as_string();
    // A missing or empty Error element, like a code of 0, lets the conversion go on to the PDF's
    // address.
    if (!code_text.empty()) {
      int code = 0;
      const auto [end, ec] = std::from_chars(code_text.data(), code_text.data() + code_text.size(), code);
      // The whole text must be a number: "-4" is accepted, while "-4x" stops before its end and is
      // thrown to the handler below, which turns it into a failed result.
      if (ec != std::errc() || end != code_text.data() + code_text.size())
        throw std::runtime_error("code d'erreur illisible: " + code_text);
      if (code != 0) return failed("Erreur conversion: " + error_text(code));
    }
    const std::string pdf_url = root.child("FileUrl").text().as_string();
    if (pdf_url.empty()) return failed("URL du PDF converti non retournée par OnlyOffice");

    const auto server_origin = office::origin_of(server);
    // The rewrite must come before the check, since a loopback address would otherwise be refused
    // when the server is configured under another host. The address checked is exactly the one
    // fetched.
    const std::string fetched_url = on_server_host(pdf_url, server_origin ? server_origin->host : std::string());
    // Only from the server's own addresses: the answer names a URL that this process will fetch.
    office::check_document_origin(editor, fetched_url);
    net::HttpCall download;
    download.request.url = fetched_url;
    download.limits.connect_timeout = options_.download_timeout;
    download.limits.read_timeout = options_.download_timeout;
    download.limits.total_timeout = options_.download_timeout;
    // The PDF has its own cap, 64 MiB by default, against 1 MiB for the XML answer.
    download.limits.max_body_bytes = options_.max_pdf_bytes;
    const auto pdf = net::perform(download);
    if (pdf.head.status != 200)
      return failed("Impossible de télécharger le PDF: HTTP " + std::to_string(pdf.head.status));
    QN_LOG_INFO("{} Bilan {} converti ({} octets)", kLog, bilan.id, pdf.body.size());
    return {true, std::vector<std::uint8_t>(pdf.body.begin(), pdf.body.end()), ""};
  } catch (const net::HttpError& e) {
    // Covers both exchanges, so a timeout of the PDF download gives the same text as one of the
    // conversion.
    switch (e.kind) {
      case net::HttpFailure::read_timeout:
      case net::HttpFailure::total_timeout:
        return failed("Timeout lors de la conversion OnlyOffice");
      case net::HttpFailure::connect:
        return failed(std::string("Impossible de contacter OnlyOffice: ") + e.what());
      case net::HttpFailure::body_too_large:
      case net::HttpFailure::declared_too_large:
        return failed("Erreur conversion: réponse trop volumineuse");
      default:
        return failed(std::string("Erreur conversion: ") + e.what());
    }
  } catch (const std::exception& e) {
    // A refusal by the origin rule arrives here as a DownloadError, its own text following the
    // prefix.
    return failed(std::string("Erreur conversion: ") + e.what());
  }
}

}  // namespace qn::services
