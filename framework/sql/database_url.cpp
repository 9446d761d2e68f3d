/*
 * Turns a database URL into the backend choice and the connection string its driver reads. SQLite
 * addresses yield a bare file path and return early; PostgreSQL ones are cut into query, database
 * name, credentials, host and port, then rebuilt as libpq keyword pairs. Parts are split first and
 * percent-decoded after, so an encoded delimiter inside a password cannot move a boundary. A
 * malformed address throws std::invalid_argument.
 */
#include "framework/sql/database_url.hpp"

#include <cctype>

namespace qn::sql {
namespace {

std::string percent_decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    // A percent sign without two hex digits after it is copied as it stands: "%40" gives "@",
    // while "5%" stays "5%". A plus sign is not turned into a space.
    if (s[i] == '%' && i + 2 < s.size() && std::isxdigit(static_cast<unsigned char>(s[i + 1])) &&
        std::isxdigit(static_cast<unsigned char>(s[i + 2]))) {
      out.push_back(static_cast<char>(std::stoi(s.substr(i + 1, 2), nullptr, 16)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Quotes a libpq keyword value: single quotes, with backslash escapes.
std::string quote(const std::string& v) {
  std::string out = "'";
  for (char c : v) {
    if (c == '\'' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  out.push_back('\'');
  return out;
}

}  // namespace

DatabaseUrl parse_database_url(const std::string& url, int connect_timeout, const std::string& application_name) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string::npos) throw std::invalid_argument("adresse de base de données invalide");
  std::string scheme = url.substr(0, scheme_end);
  std::string rest = url.substr(scheme_end + 3);
  if (auto plus = scheme.find('+'); plus != std::string::npos) scheme.resize(plus);  // postgresql+psycopg2

  if (scheme == "sqlite") {
    // sqlite:///relative or sqlite:////absolute; "sqlite:///" + absolute path is what the desktop writes.
    if (rest.empty() || rest[0] != '/') throw std::invalid_argument("adresse SQLite invalide");
    std::string path = rest.substr(1);
    if (path.empty()) path = ":memory:";
    return {Backend::sqlite, "db=" + path, path};
  }
  if (scheme != "postgresql" && scheme != "postgres") {
    throw std::invalid_argument("type de base de données non pris en charge: " + scheme);
  }

  std::string query;
  // The query goes first, so a slash or "@" in an option value cannot be mistaken for the database
  // name or credentials.
  if (auto q = rest.find('?'); q != std::string::npos) {
    query = rest.substr(q + 1);
    rest.resize(q);
  }
  std::string dbname;
  if (auto slash = rest.find('/'); slash != std::string::npos) {
    dbname = percent_decode(rest.substr(slash + 1));
    rest.resize(slash);
  }
  std::string user, password;
  // The last "@" ends the credentials: "u:p@ss@db1" gives password "p@ss" and host "db1". A slash
  // in a password must still be written %2F, since the database name was cut at the first one.
  if (auto at = rest.rfind('@'); at != std::string::npos) {
    std::string creds = rest.substr(0, at);
    rest = rest.substr(at + 1);
    if (auto colon = creds.find(':'); colon != std::string::npos) {
      user = percent_decode(creds.substr(0, colon));
      password = percent_decode(creds.substr(colon + 1));
    } else {
      user = percent_decode(creds);
    }
  }
  std::string host = rest, port;
  // Brackets keep the colons of an IPv6 host apart from the port's: "[::1]:5433" gives host "::1"
  // and port "5433".
  if (!host.empty() && host[0] == '[') {
    auto close = host.find(']');
    if (close == std::string::npos) throw std::invalid_argument("adresse de base de données invalide");
    if (close + 1 < host.size() && host[close + 1] == ':') port = host.substr(close + 2);
    host = host.substr(1, close - 1);
  } else if (auto colon = host.rfind(':'); colon != std::string::npos) {
    port = host.substr(colon + 1);
    host.resize(colon);
  }

  std::string c;
  auto add = [&c](const std::string& k, const std::string& v) {
    // An empty part is left out altogether, so libpq falls back to its own default for it.
    if (v.empty()) return;
    if (!c.empty()) c.push_back(' ');
    c += k + "=" + quote(v);
  };
  add("host", percent_decode(host));
  add("port", port);
  add("dbname", dbname);
  add("user", user);
  add("password", password);
  std::size_t pos = 0;
  bool has_timeout = false, has_app = false;
  while (pos < query.size()) {
    auto amp = query.find('&', pos);
    std::string kv = query.substr(pos, amp == std::string::npos ? std::string::npos : amp - pos);
    pos = amp == std::string::npos ? query.size() : amp + 1;
    auto eq = kv.find('=');
    if (eq == std::string::npos) continue;
    std::string k = percent_decode(kv.substr(0, eq));
    // Keys are written unquoted, unlike values, so a space or "=" in one would add further
    // settings to the string.
    for (char ch : k)
      if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_') throw std::invalid_argument("option de connexion invalide");
    // Naming the option is enough to suppress the default below, even when its value is empty.
    has_timeout |= k == "connect_timeout";
    has_app |= k == "application_name";
    add(k, percent_decode(kv.substr(eq + 1)));
  }
  if (!has_timeout) add("connect_timeout", std::to_string(connect_timeout));
  if (!has_app) add("application_name", application_name);
  return {Backend::postgresql, c, {}};
}

}  // namespace qn::sql
