/*
 * Builds the responses that handlers return, along with the cookie, Content-Disposition and media
 * type values that go into their headers. In-memory factories fill the status, body and
 * Content-Type at once, while send_file and streamed leave the body empty and store a path or a
 * callback for the adapter to use later. send_file and download share content_disposition for the
 * name the browser sees, and send_file turns to guess_content_type when the caller gives no type.
 * Cookie deletion is an ordinary Set-Cookie whose lifetime is already over, so it goes through the
 * same Cookie::to_header as the others.
 */
#include "framework/http/response.hpp"

#include <nlohmann/json.hpp>

#include "framework/http/errors.hpp"

namespace qn::http {

namespace {

// True when the text can stand between double quotes in a header as it is: printable ASCII without
// a quote or a backslash. Spaces pass, and so does an empty string.
bool is_ascii_token_safe(std::string_view s) {
  for (unsigned char c : s)
    if (c < 0x20 || c >= 0x7f || c == '"' || c == '\\') return false;
  return true;
}

}  // namespace

std::string Cookie::to_header() const {
  std::string out = name + "=" + value;
  // The test is for presence, not for a non-zero number: an expiry or a max age of 0 is still
  // written, which delete_cookie depends on.
  if (expires) out += "; Expires=" + http_date(*expires);
  if (max_age) out += "; Max-Age=" + std::to_string(*max_age);
  if (!domain.empty()) out += "; Domain=" + domain;
  if (!path.empty()) out += "; Path=" + path;
  if (secure) out += "; Secure";
  if (http_only) out += "; HttpOnly";
  if (!same_site.empty()) out += "; SameSite=" + same_site;
  return out;
}

Response::Response(int status_code, std::string body_text, std::string content_type)
    : status(status_code), body(std::move(body_text)) {
  // An empty type adds no Content-Type header at all, rather than one with an empty value.
  if (!content_type.empty()) headers.add("Content-Type", std::move(content_type));
}

Response Response::html(std::string body, int status) { return {status, std::move(body), "text/html; charset=utf-8"}; }
Response Response::text(std::string body, int status) { return {status, std::move(body), "text/plain; charset=utf-8"}; }
// dump() throws nlohmann's type_error when a string in the value is not valid UTF-8, so the
// exception reaches the caller before a Response exists.
Response Response::json(const nlohmann::json& value, int status) { return {status, value.dump(), "application/json"}; }
// Same as above, but the keys keep the order they were inserted in, where plain json sorts them.
Response Response::json(const nlohmann::ordered_json& value, int status) { return {status, value.dump(), "application/json"}; }

Response Response::json_error(std::string_view message, int status) {
  nlohmann::ordered_json j;
  j["error"] = message;
  return json(j, status);
}

Response Response::redirect(std::string location, int status) {
  Response r(status, {}, "text/html; charset=utf-8");
  r.headers.add("Location", std::move(location));
  return r;
}

// With an empty name the disposition stands alone. A plain name gives one quoted filename
// parameter; a name with a control character, a quote, a backslash or a non-ASCII byte gives two
// parameters, the second carrying the exact name.
std::string content_disposition(std::string_view disposition, std::string_view filename) {
  std::string out(disposition);
  if (filename.empty()) return out;
  if (is_ascii_token_safe(filename)) return out + "; filename=\"" + std::string(filename) + "\"";
  // Non-ASCII names: an ASCII fallback for old clients, then the UTF-8 form (RFC 6266 / 5987).
  std::string fallback;
  // Works byte by byte, so a letter that takes two bytes in UTF-8 becomes two underscores:
  // "été.pdf" falls back to "__t__.pdf".
  for (unsigned char c : filename) fallback.push_back(c < 0x20 || c >= 0x7f || c == '"' || c == '\\' ? '_' : static_cast<char>(c));
  return out + "; filename=\"" + fallback + "\"; filename*=UTF-8''" + url_encode(filename);
}

std::string guess_content_type(std::string_view filename) {
  // Only what follows the last dot counts: "archive.tar.gz" is looked up as "gz", which is not in
  // the table, and gets the octet-stream default. A name ending in a dot has an empty extension
  // and ends the same way.
  auto dot = filename.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(filename.substr(dot + 1));
  // The cast to unsigned char is needed because tolower is undefined for negative values, which
  // bytes above 0x7f can be where char is signed.
  for (auto& c : ext) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  static const std::pair<const char*, const char*> table[] = {
      {"html", "text/html; charset=utf-8"}, {"htm", "text/html; charset=utf-8"},
      {"css", "text/css; charset=utf-8"},   {"js", "text/javascript; charset=utf-8"},
      {"mjs", "text/javascript; charset=utf-8"}, {"json", "application/json"},
      {"map", "application/json"},          {"txt", "text/plain; charset=utf-8"},
      {"csv", "text/csv; charset=utf-8"},   {"xml", "application/xml"},
      {"png", "image/png"},                 {"jpg", "image/jpeg"},
      {"jpeg", "image/jpeg"},               {"gif", "image/gif"},
      {"svg", "image/svg+xml"},             {"ico", "image/vnd.microsoft.icon"},
      {"webp", "image/webp"},               {"woff", "font/woff"},
      {"woff2", "font/woff2"},              {"ttf", "font/ttf"},
      {"eot", "application/vnd.ms-fontobject"}, {"otf", "font/otf"},
      {"pdf", "application/pdf"},           {"zip", "application/zip"},
      {"ics", "text/calendar; charset=utf-8"},
      {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {"doc", "application/msword"},        {"xls", "application/vnd.ms-excel"},
      {"odt", "application/vnd.oasis.opendocument.text"},
      {"webmanifest", "application/manifest+json"},
  };
  for (const auto& [e, type] : table)
    if (ext == e) return type;
  return "application/octet-stream";
}

Response Response::send_file(const std::filesystem::path& path, std::string content_type, bool as_attachment,
                             std::string download_name) {
  std::error_code ec;
  // The error_code overload keeps the check from throwing a filesystem_error: a path that cannot
  // be examined counts as not regular and also gives the 404.
  if (!std::filesystem::is_regular_file(path, ec)) throw HttpError(404, {}, "file not found: " + path.string());
  Response r;
  r.file_path = path;
  r.headers.add("Content-Type", content_type.empty() ? guess_content_type(path.filename().string()) : std::move(content_type));
  // A download name without as_attachment still produces the header, as "inline" with that name;
  // as_attachment without a name uses the last component of the path.
  if (as_attachment || !download_name.empty()) {
    if (download_name.empty()) download_name = path.filename().string();
    r.headers.add("Content-Disposition", content_disposition(as_attachment ? "attachment" : "inline", download_name));
  }
  return r;
}

// GCC 12 reports a false -Warray-bounds on the inlined string copy here (GCC bug 105329).
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
Response Response::download(std::string data, std::string content_type, std::string download_name, bool as_attachment) {
  std::string disposition = content_disposition(as_attachment ? "attachment" : "inline", download_name);
  Response r(200, std::move(data), std::move(content_type));
  r.headers.set("Content-Disposition", std::move(disposition));
  return r;
}
#pragma GCC diagnostic pop

// Nothing is produced here: the callback is stored and runs once the response is being sent, after
// the handler has returned. Whatever it captures must therefore live until then, so references to
// the handler's locals would dangle.
Response Response::streamed(StreamBody producer, std::string content_type) {
  Response r(200, {}, std::move(content_type));
  r.stream = std::move(producer);
  r.headers.add("Cache-Control", "no-cache");
  return r;
}

// Browsers identify a cookie by name, domain and path together, so the path and domain must equal
// those it was set with; otherwise the original stays.
void Response::delete_cookie(std::string_view name, std::string path, std::string domain) {
  Cookie c;
  c.name = std::string(name);
  c.path = std::move(path);
  c.domain = std::move(domain);
  // Both forms of expiry are given: a lifetime of zero seconds, and a date at the start of 1970
  // for clients that ignore Max-Age.
  c.max_age = 0;
  c.expires = 0;
  // The Cookie defaults would add SameSite=Lax and HttpOnly; clearing them leaves only the expiry,
  // path and domain.
  c.same_site.clear();
  c.http_only = false;
  set_cookie(c);
}

}  // namespace qn::http
