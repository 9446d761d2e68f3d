// client.json and the typed address of a secondary workstation.
#include "desktop/client/client.hpp"

#include <fstream>
#include <iterator>
#include <system_error>

#include <nlohmann/json.hpp>

#include "desktop/network/protocol.hpp"
#include "desktop/runtime.hpp"
#include "framework/http/json_body.hpp"

namespace qn::desktop::client {

namespace fs = std::filesystem;
using network::NetworkError;

namespace {

// A client.json larger than this is no pairing record.
constexpr std::streamsize kClientFileLimit = 64 * 1024;

// The result is a view into the caller's characters and lasts no longer than they do. Text made up
// of blanks alone comes out empty, which normalize_server_url reports as a missing address.
std::string_view trimmed(std::string_view s) {
  const auto blank = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return out;
}

// A stored value as text: strings as they are, anything else in its JSON form.
std::string as_text(const nlohmann::json& value) { return value.is_string() ? value.get<std::string>() : value.dump(); }

}  // namespace

std::string unreachable_text(std::string_view url) {
  return "Poste principal injoignable à " + std::string(url) +
         ". Vérifiez que Quillarion y est ouvert, que le partage réseau est activé et que les deux ordinateurs "
         "sont sur le même réseau.";
}

std::string normalize_server_url(std::string_view value) {
  std::string text(trimmed(value));
  if (text.empty()) throw NetworkError(kAddressMissing);
  if (text.find("://") == std::string::npos) text = "https://" + text;
  const std::size_t sep = text.find("://");
  const std::string scheme = lower(text.substr(0, sep));
  const std::string rest = text.substr(sep + 3);
  const std::size_t end = rest.find_first_of("/?#");
  const std::string netloc = rest.substr(0, end);
  const std::string tail = end == std::string::npos ? std::string() : rest.substr(end);
  // A bracket left open or closed without opening cannot be split at all.
  const std::size_t open = netloc.find('['), close = netloc.find(']');
  if ((open == std::string::npos) != (close == std::string::npos) || (open != std::string::npos && close < open))
    throw NetworkError(kAddressInvalid);
  if (scheme != "https") throw NetworkError(kHttpsOnly);

  // The last '@' counts, so a user part that itself holds an '@' stays out of the host. Such an
  // address is refused only at the end, after the port has had its own message.
  const std::size_t at = netloc.rfind('@');
  const bool userinfo = at != std::string::npos;
  const std::string hostport = userinfo ? netloc.substr(at + 1) : netloc;
  std::string host, port_text;
  bool has_port = false;
  // A bracketed host holds colons of its own, so the port is looked for after the bracket:
  // "[fe80::1]:8443" gives host "[fe80::1]" and port "8443".
  if (!hostport.empty() && hostport.front() == '[') {
    const std::size_t b = hostport.find(']');
    host = hostport.substr(0, b + 1);
    const std::string after = hostport.substr(b + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw NetworkError(kAddressInvalid);
      has_port = true;
      port_text = after.substr(1);
    }
  } else {
    const std::size_t colon = hostport.rfind(':');
    host = hostport.substr(0, colon);
    if (colon != std::string::npos) {
      has_port = true;
      port_text = hostport.substr(colon + 1);
    }
  }
  host = lower(host);
  int port = network::DEFAULT_PORT;
  // An empty port, as in "poste.local:", keeps the default.
  if (has_port && !port_text.empty()) {
    // Five digits at most keep the sum within int; "70000" passes here and is stopped by the range
    // test after the loop.
    if (port_text.size() > 5) throw NetworkError(kPortInvalid);
    port = 0;
    for (char c : port_text) {
      if (c < '0' || c > '9') throw NetworkError(kPortInvalid);
      port = port * 10 + (c - '0');
    }
    if (port > 65535) throw NetworkError(kPortInvalid);
  }
  if (!network::is_host_name(host) || !(tail.empty() || tail == "/") || userinfo) throw NetworkError(kAddressInvalid);
  return "https://" + host + ":" + std::to_string(port);
}

// The fingerprint is kept, so probe_server still expects the same certificate at the new address.
ClientSettings ClientSettings::with_url(std::string_view address) const {
  ClientSettings copy = *this;
  copy.url = normalize_server_url(address);
  return copy;
}

std::optional<ClientSettings> load_client_settings(const fs::path& directory) {
  const fs::path file = directory / network::CLIENT_FILE;
  std::error_code ec;
  // symlink_status looks at the link itself, so a dangling link counts as present and ends as
  // unreadable instead of as no pairing.
  if (!fs::exists(fs::symlink_status(file, ec))) {
    if (ec && ec != std::errc::no_such_file_or_directory) throw NetworkError(kClientUnreadable);
    return std::nullopt;
  }
  std::ifstream in(file, std::ios::binary);
  if (!in) throw NetworkError(kClientUnreadable);
  std::string text;
  // One byte more than the limit is asked for: a file of 65536 bytes passes, and a longer one
  // shows itself by a count of 65537. A shorter file sets failbit, hence the test of bad() alone.
  text.resize(static_cast<std::size_t>(kClientFileLimit) + 1);
  in.read(text.data(), kClientFileLimit + 1);
  if (in.bad()) throw NetworkError(kClientUnreadable);
  text.resize(static_cast<std::size_t>(in.gcount()));
  if (text.size() > static_cast<std::size_t>(kClientFileLimit)) throw NetworkError(kClientUnreadable);
  nlohmann::json j;
  if (http::parse_json_text(text, j) != http::JsonText::ok || !j.is_object()) throw NetworkError(kClientUnreadable);
  for (const char* key : {"url", "fingerprint", "device_id", "token", "name"})
    if (!j.contains(key)) throw NetworkError(kClientUnreadable);
  ClientSettings s{as_text(j["url"]), as_text(j["fingerprint"]), as_text(j["device_id"]), as_text(j["token"]),
                   as_text(j["name"])};
  try {
    // The file may have changed since it was saved. An address error becomes kClientUnreadable,
    // because the user has typed no address at this point.
    s.url = normalize_server_url(s.url);
  } catch (const NetworkError&) {
    throw NetworkError(kClientUnreadable);
  }
  if (!network::is_lower_hex(s.fingerprint, 64) || !network::parse_credential(s.header()))
    throw NetworkError(kClientUnreadable);
  return s;
}

void save_client_settings(const fs::path& directory, const ClientSettings& settings) {
  nlohmann::ordered_json j{{"url", settings.url},
                           {"fingerprint", settings.fingerprint},
                           {"device_id", settings.device_id},
                           {"token", settings.token},
                           {"name", settings.name}};
  try {
    // Invalid UTF-8 is written as the replacement character; otherwise dump would throw an
    // exception that the handler below does not catch.
    write_private(directory / network::CLIENT_FILE, j.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace));
  } catch (const std::system_error&) {
    throw NetworkError(kClientNotSaved);
  }
}

void forget_client_settings(const fs::path& directory) {
  std::error_code ec;
  fs::remove(directory / network::CLIENT_FILE, ec);
  if (ec && ec != std::errc::no_such_file_or_directory)
    throw std::system_error(ec, (directory / network::CLIENT_FILE).string());
}

}  // namespace qn::desktop::client
