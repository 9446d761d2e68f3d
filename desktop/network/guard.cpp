/*
 * Decides in LanGuard::admit what becomes of each request, in a fixed order: peer address, header
 * stripping, pairing, device credential, ping, then Host. A failed check, like pairing and ping,
 * fills the answer and returns false. A request that passes them all is marked in its context with
 * the device, which remote_device() reads back later. pair() checks the shape of the JSON body,
 * leaves the decision to NetworkConfig and turns its exceptions into 403 or 500.
 */
#include "desktop/network/guard.hpp"

#include <charconv>

#include <nlohmann/json.hpp>

#include "desktop/backend.hpp"
#include "desktop/network/protocol.hpp"
#include "framework/http/json_body.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/http/trusted_hosts.hpp"
#include "framework/http/web_app.hpp"
#include "framework/log/logging.hpp"
#include "framework/net/ip_network.hpp"

namespace qn::desktop::network {

namespace {

// In bytes, and inclusive: a body of 4096 is read, one of 4097 gets 400.
constexpr std::size_t guard_max_pairing_body = 4096;

// Header names compared without regard to case, '_' read as '-'.
bool guard_dropped_header(std::string_view name) {
  std::string n(name);
  for (char& c : n) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c == '_') c = '-';
  }
  // Matched as prefixes after folding: "X_Forwarded_For" becomes "x-forwarded-for" and is dropped
  // like the usual spelling.
  for (std::string_view prefix : {"x-forwarded-", "forwarded", "x-real-ip", "x-quillarion-desktop"})
    if (n.rfind(prefix, 0) == 0) return true;
  return false;
}

bool guard_is_device_header(std::string_view name) {
  std::string n(name);
  for (char& c : n)
    if (c == '_') c = '-';
  // iequals ignores case, so only the underscores need replacing above.
  return http::iequals(n, DEVICE_HEADER);
}

// Content-Length as a whole number; missing, empty or not a number: 0.
std::size_t guard_content_length(const http::Request& req) {
  const std::string* value = req.header("Content-Length");
  if (!value) return 0;
  std::string_view v = http::trim_blanks(*value);
  std::size_t n = 0;
  auto [end, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  // from_chars stops at the first character that is not a digit, so "12abc" ends early and gives
  // 0, as do a sign or a number too large for size_t. pair() then refuses the 0.
  if (ec != std::errc() || end != v.data() + v.size()) return 0;
  return n;
}

// A missing key and a value of another type both give nothing, so a number sent as "name" does not
// make get() throw.
std::optional<std::string> guard_text_field(const nlohmann::json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string guard_error(std::string_view message) {
  return nlohmann::json{{"error", message}}.dump(-1, ' ', true);
}

}  // namespace

std::optional<PairedDevice> remote_device(const http::Request& req) {
  auto it = req.context.values.find(kRemoteDevice);
  if (it == req.context.values.end()) return std::nullopt;
  const std::string& v = it->second;
  // Splits at the first bar, so a name may contain one: "a1|Poste|2" gives id "a1" and name
  // "Poste|2". This relies on identifiers without a bar.
  const auto bar = v.find('|');
  if (bar == std::string::npos) return PairedDevice{v, {}};
  return PairedDevice{v.substr(0, bar), v.substr(bar + 1)};
}

http::Response guard_json(const std::string& ascii_json, int status) {
  http::Response r(status, ascii_json, "application/json");
  r.headers.set("Cache-Control", "no-store");
  r.headers.set("X-Content-Type-Options", "nosniff");
  return r;
}

http::Response guard_text(const std::string& text, int status) {
  http::Response r(status, text, "text/plain; charset=utf-8");
  r.headers.set("Cache-Control", "no-store");
  r.headers.set("X-Content-Type-Options", "nosniff");
  return r;
}

// The configuration and the Host list are referenced, not owned: both must outlive the guard.
LanGuard::LanGuard(NetworkConfig& config, std::string fingerprint, http::TrustedHosts* accepted_hosts)
    : config_(config), fingerprint_(std::move(fingerprint)), accepted_hosts_(accepted_hosts) {}

bool LanGuard::admit(http::Request& req, http::Response& answer) const {
  // 1. The peer first: nothing of a request from outside the local network is looked at.
  if (!is_lan_address(req.remote_addr)) {
    answer = guard_text(kOutsideNetwork, 403);
    return false;
  }
  // 2-3. The application never sees forwarding headers, the loopback token or the device credential.
  std::string credential;
  // Separate from the text because an empty first header still counts: the first device header is
  // the credential, and later ones are only dropped.
  bool has_credential = false;
  // Names are collected first, since removing a header inside the loop would change the container
  // being walked.
  std::vector<std::string> dropped;
  for (const auto& [name, value] : req.headers) {
    if (guard_is_device_header(name)) {
      if (!has_credential) credential = value;
      has_credential = true;
      dropped.push_back(name);
    } else if (guard_dropped_header(name)) {
      dropped.push_back(name);
    }
  }
  for (const auto& name : dropped) req.headers.remove(name);

  // 4. Pairing needs no credential and no known Host.
  if (req.path == PAIR_PATH) {
    answer = pair(req);
    return false;
  }
  // 5.
  const auto device = config_.authenticate(credential);
  if (!device) {
    answer = guard_text(kUnknownDevice, 403);
    return false;
  }
  // 6.
  if (req.path == PING_PATH) {
    // Comes after authentication and before the Host check, so a 200 means the credential was
    // accepted, whatever name the device used.
    answer = guard_json(R"({"ok": true})", 200);
    return false;
  }
  // 7. The Host a device reaches this computer by: a local-network address or a name it is known by.
  std::string host(http::trim_blanks(req.header_or("Host")));
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  // Cuts the port: "PC-Accueil:8443", lowered above, becomes "pc-accueil".
  if (auto colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
  bool accepted = is_host_name(host);
  // A numeric address must be on the local network; any other name must be among the trusted ones.
  if (accepted) accepted = net::IpAddress::parse(host) ? is_lan_address(host) : config_.trusted_names().contains(host);
  if (!accepted) {
    answer = guard_text(kUnknownHost, 400);
    return false;
  }
  // A null or empty list is left as it is. At the limit the name is not added, but the request
  // still goes on, with a warning in the log.
  if (accepted_hosts_ && !accepted_hosts_->empty() && !accepted_hosts_->allows(host)) {
    if (accepted_hosts_->size() < kMaxAcceptedHosts) accepted_hosts_->add(host);
    else QN_LOG_WARNING("local network: host {} not added, {} names accepted already", host, accepted_hosts_->size());
  }
  // 8.
  req.context.values[kRemoteDevice] = device->id + "|" + device->name;
  return true;
}

http::Response LanGuard::pair(const http::Request& req) const {
  if (req.method != "POST") return guard_json(guard_error(kMethodNotAllowed), 405);
  const std::size_t length = guard_content_length(req);
  // The declared length must equal the bytes received, so a missing Content-Length, read as 0, is
  // refused even with a valid body.
  if (length < 1 || length > guard_max_pairing_body || req.body_too_large || req.body.size() != length)
    return guard_json(guard_error(kPairingInvalid), 400);
  nlohmann::json body;
  if (http::parse_json_text(req.body, body) != http::JsonText::ok || !body.is_object())
    return guard_json(guard_error(kPairingInvalid), 400);
  // The fingerprint is this guard's own and the Host comes from the header; only proof, nonce and
  // name are taken from the body, and each may be absent.
  PairingRequest request{guard_text_field(body, "proof"), guard_text_field(body, "nonce"),
                         guard_text_field(body, "name"), fingerprint_, req.header_or("Host")};
  try {
    const PairingAnswer a = config_.pair(request);
    // Logs the identifier and the peer, not the token, which goes out only in the answer.
    QN_LOG_INFO("local network: device {} paired from {}", a.device_id, req.remote_addr);
    return guard_json(nlohmann::json{{"device_id", a.device_id}, {"token", a.token}, {"server_proof", a.server_proof}}
                          .dump(-1, ' ', true),
                      200);
  } catch (const PairingRefused& e) {
    QN_LOG_INFO("local network: pairing refused from {}: {}", req.remote_addr, e.what());
    return guard_json(guard_error(e.what()), 403);
  } catch (const NetworkError& e) {
    // The detail stays in the log and the device gets a general message, whereas a refusal above
    // sends its own text.
    QN_LOG_ERROR("local network: device not saved: {}", e.what());
    return guard_json(guard_error(kDeviceNotSaved), 500);
  }
}

}  // namespace qn::desktop::network
