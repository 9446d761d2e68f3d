/*
 * Converts text for the HTTP layer: percent-encoding both ways, splitting urlencoded pairs,
 * trimming, and formatting dates and status texts. parse_urlencoded splits on the raw separators
 * first and decodes each part afterwards through url_decode, so an encoded "&" or "=" remains
 * data. Malformed escapes are copied through rather than reported.
 */
#include "framework/http/headers.hpp"

#include <ctime>

#include "framework/http/errors.hpp"

namespace qn::http {

namespace {
// The -1 for a character that is no hex digit lets url_decode tell a real escape from a lone
// percent sign.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::string url_decode(std::string_view in, bool plus_as_space) {
  std::string out;
  out.reserve(in.size());
  for (std::size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    // Both digits must lie inside the text: in "%41" i + 2 is 2, below the size 3, and 4 * 16 + 1
    // gives "A". A cut or malformed escape falls through, and its percent sign is kept.
    if (c == '%' && i + 2 < in.size()) {
      int h = hex_value(in[i + 1]), l = hex_value(in[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_as_space && c == '+' ? ' ' : c);
  }
  return out;
}

std::string url_encode(std::string_view in, std::string_view keep) {
  static constexpr char hex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(in.size());
  // Bytes are taken unsigned so that c >> 4 stays within the table for values above 127; "é" in
  // UTF-8 becomes "%C3%A9".
  for (unsigned char c : in) {
    bool plain = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
                 c == '.' || c == '~' || keep.find(static_cast<char>(c)) != std::string_view::npos;
    if (plain) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(hex[c >> 4]);
      out.push_back(hex[c & 15]);
    }
  }
  return out;
}

void parse_urlencoded(std::string_view text, MultiDict& out) {
  while (!text.empty()) {
    auto amp = text.find('&');
    std::string_view pair = text.substr(0, amp);
    text = amp == std::string_view::npos ? std::string_view{} : text.substr(amp + 1);
    // Doubled separators leave empty pieces, which add no field.
    if (pair.empty()) continue;
    auto eq = pair.find('=');
    // A name without "=" is kept with an empty value. Only the first "=" splits, so "a=b=c" gives
    // "a" the value "b=c".
    if (eq == std::string_view::npos) out.add(url_decode(pair, true), {});
    else out.add(url_decode(pair.substr(0, eq), true), url_decode(pair.substr(eq + 1), true));
  }
}

std::string_view trim_blanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

std::string http_date(long long unix_seconds) {
  const std::time_t t = static_cast<std::time_t>(unix_seconds);
  std::tm tm{};
  // gmtime_r fills the local struct, so concurrent calls do not share a buffer as they would with
  // gmtime.
  gmtime_r(&t, &tm);
  char buf[64];
  // %a and %b follow the C locale of the process; HTTP needs the English names, which the "C"
  // locale gives.
  std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return buf;
}

const char* status_text_fr(int status) {
  switch (status) {
    case 400: return "Requête invalide";
    case 401: return "Authentification requise";
    case 403: return "Accès refusé";
    case 404: return "Page introuvable";
    case 405: return "Méthode non autorisée";
    case 408: return "Délai de requête dépassé";
    case 409: return "Conflit";
    case 413: return "Requête trop volumineuse";
    case 414: return "Adresse trop longue";
    case 415: return "Type de contenu non pris en charge";
    case 429: return "Trop de requêtes";
    case 431: return "En-têtes de requête trop volumineux";
    case 501: return "Non pris en charge";
    case 503: return "Service indisponible";
    case 505: return "Version HTTP non prise en charge";
    // Unlisted codes fall back by class: 502 gives the server error text, 410 the plain "Erreur".
    default: return status >= 500 ? "Erreur interne du serveur" : "Erreur";
  }
}

const char* reason_phrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 206: return "Partial Content";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 413: return "Request Entity Too Large";
    case 414: return "URI Too Long";
    case 415: return "Unsupported Media Type";
    case 422: return "Unprocessable Entity";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 505: return "HTTP Version Not Supported";
    // A code outside the table still gets a phrase, so callers never receive null.
    default: return "Unknown";
  }
}

}  // namespace qn::http
