/*
 * Keeps the sharing settings and paired devices in memory, backed by a JSON file, and runs the
 * pairing exchange. The file is read and checked once at construction; later changes go through
 * transaction, which saves them or restores the earlier state. Pairing starts with a code, checks
 * a client's proof against it and adds a device record, which authenticate then matches on later
 * requests. The pending code and the last-seen times live only in memory and are lost on restart.
 * One mutex guards all this state, and some methods lock it again while holding it, so it must be
 * recursive.
 */
#include "desktop/network/registry.hpp"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>

#include <nlohmann/json.hpp>

#include "desktop/network/protocol.hpp"
#include "desktop/runtime.hpp"
#include "framework/http/json_body.hpp"

namespace qn::desktop::network {

namespace fs = std::filesystem;
using ordered_json = nlohmann::ordered_json;

namespace {

// A network.json bigger than this is not one the program wrote (a device record takes some 200 bytes).
constexpr std::uintmax_t registry_max_file = 8 * 1024 * 1024;

// Fractions of a second are dropped: 0.9 gives 1970-01-01T00:00:00+00:00.
std::string registry_iso_utc(double seconds) {
  const std::time_t t = static_cast<std::time_t>(seconds);
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buffer[40];
  std::strftime(buffer, sizeof buffer, "%Y-%m-%dT%H:%M:%S+00:00", &tm);
  return buffer;
}

// Returns a pointer into the object itself, null when the key is absent or not a string. It must
// not outlive a change to that object.
const std::string* registry_text(const ordered_json& object, const char* key) {
  auto it = object.find(key);
  return it != object.end() && it->is_string() ? it->get_ptr<const std::string*>() : nullptr;
}

ordered_json registry_read(const fs::path& path) {
  std::error_code ec;
  // Looks at the link, not its target, so a link pointing nowhere counts as present and fails on
  // opening instead of yielding the default settings.
  const auto status = fs::symlink_status(path, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) throw NetworkError(kNetworkUnreadable);
  if (!fs::exists(status))
    return ordered_json{{"enabled", false}, {"port", DEFAULT_PORT}, {"devices", ordered_json::array()}};
  std::ifstream in(path, std::ios::binary);
  if (!in) throw NetworkError(kNetworkUnreadable);
  std::string text;
  char buffer[16 * 1024];
  // The last, partly filled read sets the fail state but still has a count, so its bytes are
  // appended before the loop ends.
  while (in.read(buffer, sizeof buffer) || in.gcount() > 0) {
    text.append(buffer, static_cast<std::size_t>(in.gcount()));
    if (text.size() > registry_max_file) throw NetworkError(kNetworkUnreadable);
  }
  if (in.bad()) throw NetworkError(kNetworkUnreadable);
  ordered_json doc;
  if (http::parse_json_text(text, doc) != http::JsonText::ok || !doc.is_object() || !doc.contains("enabled") ||
      !doc.contains("port") || !doc.contains("devices"))
    throw NetworkError(kNetworkUnreadable);
  if (!doc["enabled"].is_boolean() || !doc["port"].is_number_integer() || !doc["devices"].is_array())
    throw NetworkError(kNetworkIncomplete);
  // Methods below dereference these three texts without a null check, relying on this test. The
  // other fields, paired_at and host, are optional and are checked where they are read.
  for (const auto& device : doc["devices"])
    if (!device.is_object() || !registry_text(device, "id") || !registry_text(device, "name") ||
        !registry_text(device, "token_sha256"))
      throw NetworkError(kNetworkIncomplete);
  return doc;
}

}  // namespace

// registry_read uses path_, so path_ has to be initialised before document_.
NetworkConfig::NetworkConfig(const fs::path& directory, NetworkClock clock)
    : path_(directory / NETWORK_FILE), clock_(std::move(clock)),
      document_(std::make_unique<ordered_json>(registry_read(path_))) {}

NetworkConfig::~NetworkConfig() = default;

bool NetworkConfig::enabled() const {
  std::lock_guard lock(mutex_);
  return (*document_)["enabled"].get<bool>();
}

int NetworkConfig::port() const {
  std::lock_guard lock(mutex_);
  const auto& p = (*document_)["port"];
  // A port written by hand beyond any port number reads as 0, which no listener binds.
  if (p.is_number_unsigned()) return p.get<std::uint64_t>() <= 65535 ? static_cast<int>(p.get<std::uint64_t>()) : 0;
  const auto v = p.get<std::int64_t>();
  return v >= 0 && v <= 65535 ? static_cast<int>(v) : 0;
}

// The caller must hold mutex_. Invalid UTF-8 in a text is replaced on writing rather than making
// the dump throw.
void NetworkConfig::save_locked() {
  write_private(path_, document_->dump(2, ' ', false, ordered_json::error_handler_t::replace));
}

void NetworkConfig::transaction(const std::function<void(ordered_json&)>& change) {
  std::lock_guard lock(mutex_);
  // Full copy taken before the change, so that after a failed save memory again agrees with the
  // last saved state.
  ordered_json copy = *document_;
  change(*document_);
  try {
    save_locked();
  } catch (const std::system_error&) {
    *document_ = std::move(copy);
    throw NetworkError(kNetworkNotSaved);
  }
}

void NetworkConfig::configure(bool enabled, int port) {
  if (port < 1024 || port > 65535) throw std::invalid_argument(kPortRange);
  transaction([&](ordered_json& doc) {
    doc["enabled"] = enabled;
    doc["port"] = port;
  });
}

PendingCode NetworkConfig::start_pairing() {
  std::string code = draw_code();
  std::lock_guard lock(mutex_);
  const double until = clock_.wall() + PAIRING_TTL;
  // Replaces any earlier code and resets its attempts. Expiry uses the monotonic clock, so
  // changing the system time neither extends nor shortens it; the wall-clock time is only for
  // reporting.
  pending_ = Pending{code, clock_.monotonic() + std::chrono::seconds(PAIRING_TTL), until, 0};
  return PendingCode{format_code(code), until};
}

void NetworkConfig::cancel_pairing() {
  std::lock_guard lock(mutex_);
  pending_.reset();
}

// Also discards an expired code, which is why the method is not const.
std::optional<double> NetworkConfig::pairing_until() {
  std::lock_guard lock(mutex_);
  if (pending_ && clock_.monotonic() < pending_->expires) return pending_->until;
  pending_.reset();
  return std::nullopt;
}

PairingAnswer NetworkConfig::pair(const PairingRequest& request) {
  // Malformed requests are refused before the pending code is looked at, so they do not use up an
  // attempt.
  if (!request.proof || !is_lower_hex(*request.proof, 64) || !request.nonce || !is_lower_hex(*request.nonce, 32))
    throw PairingRefused(kPairingInvalid);
  std::lock_guard lock(mutex_);
  if (!pending_ || clock_.monotonic() >= pending_->expires) {
    pending_.reset();
    throw PairingRefused(kNoPendingCode);
  }
  const std::string expected =
      pairing_proof(pending_->code, ProofSide::client, request.server_fingerprint, *request.nonce);
  if (!same_secret(expected, *request.proof)) {
    // The first four wrong proofs report a wrong code; the fifth reaches PAIRING_ATTEMPTS and
    // cancels the code.
    if (++pending_->attempts >= PAIRING_ATTEMPTS) {
      pending_.reset();
      throw PairingRefused(kTooManyTries);
    }
    throw PairingRefused(kWrongCode);
  }
  // Copied because the reset destroys it, while the server's proof below still needs it.
  const std::string code = pending_->code;
  pending_.reset();  // a code serves once, whatever happens next

  std::string id;
  // Draws again if the identifier is already taken, since revoke removes records by identifier.
  do {
    id = draw_device_id();
  } while (std::any_of(document_->at("devices").begin(), document_->at("devices").end(),
                       [&](const ordered_json& d) { return *registry_text(d, "id") == id; }));
  std::string token = draw_device_token();
  std::string host = request.host;
  // "Poste2.local:47821" becomes "poste2.local". Anything that is still not a host name is stored
  // empty, and trusted_names leaves it out.
  if (auto colon = host.rfind(':'); colon != std::string::npos) host.resize(colon);
  for (char& c : host)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (!is_host_name(host)) host.clear();

  ordered_json record{{"id", id},
                      {"name", clean_device_name(request.name.value_or(""))},
                      {"token_sha256", token_digest(token)},
                      {"paired_at", registry_iso_utc(clock_.wall())},
                      {"host", host}};
  // The record holds only the token's digest; the token itself leaves in the answer alone. If
  // saving fails this throws, the device is not kept and a new code is needed.
  transaction([&](ordered_json& doc) { doc["devices"].push_back(std::move(record)); });
  std::string proof = pairing_proof(code, ProofSide::server, request.server_fingerprint, *request.nonce + id + token);
  return PairingAnswer{std::move(id), std::move(token), std::move(proof)};
}

std::optional<PairedDevice> NetworkConfig::authenticate(std::string_view credential) {
  const auto parsed = parse_credential(credential);
  if (!parsed) return std::nullopt;
  const std::string digest = token_digest(parsed->token);
  std::lock_guard lock(mutex_);
  for (const auto& device : (*document_)["devices"]) {
    const bool id_matches = same_secret(*registry_text(device, "id"), parsed->device_id);
    const bool token_matches = same_secret(*registry_text(device, "token_sha256"), digest);
    // Both comparisons are computed first and joined with & rather than &&, so the time taken does
    // not show which half matched.
    if (id_matches & token_matches) {
      PairedDevice found{*registry_text(device, "id"), *registry_text(device, "name")};
      last_seen_[found.id] = clock_.wall();
      return found;
    }
  }
  return std::nullopt;
}

bool NetworkConfig::revoke(const std::string& device_id) {
  std::lock_guard lock(mutex_);
  const auto& list = (*document_)["devices"];
  // An unknown identifier returns false without rewriting the file.
  if (std::none_of(list.begin(), list.end(), [&](const ordered_json& d) { return *registry_text(d, "id") == device_id; }))
    return false;
  transaction([&](ordered_json& doc) {
    ordered_json kept = ordered_json::array();
    for (auto& d : doc["devices"])
      if (*registry_text(d, "id") != device_id) kept.push_back(std::move(d));
    doc["devices"] = std::move(kept);
  });
  // Reached only once the removal is saved; if that throws, the device and its last-seen time both
  // stay.
  last_seen_.erase(device_id);
  return true;
}

std::vector<DeviceEntry> NetworkConfig::devices() const {
  std::lock_guard lock(mutex_);
  std::vector<DeviceEntry> out;
  for (const auto& device : (*document_)["devices"]) {
    DeviceEntry e{*registry_text(device, "id"), *registry_text(device, "name"), std::nullopt, std::nullopt};
    if (const std::string* at = registry_text(device, "paired_at")) e.paired_at = *at;
    if (auto it = last_seen_.find(e.id); it != last_seen_.end()) e.last_seen = it->second;
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<DeviceEntry> NetworkConfig::active_devices(int window_seconds) const {
  std::lock_guard lock(mutex_);
  const double since = clock_.wall() - window_seconds;
  std::vector<DeviceEntry> out;
  // The limit is inclusive: with a window of 300, a device seen exactly 300 seconds ago is listed.
  // One not seen since the program started is left out.
  for (auto& e : devices())
    if (e.last_seen && *e.last_seen >= since) out.push_back(std::move(e));
  return out;
}

std::set<std::string> NetworkConfig::trusted_names() const {
  // Asked before locking, so the system call does not hold up other users of the mutex.
  std::set<std::string> names = host_names();
  std::lock_guard lock(mutex_);
  for (const auto& device : (*document_)["devices"])
    if (const std::string* host = registry_text(device, "host"); host && !host->empty()) names.insert(*host);
  return names;
}

}  // namespace qn::desktop::network
