// The main workstation's paired-device registry: the sharing settings and paired devices of network.json,
// the pending pairing code and the time each device was last seen. One re-entrant lock serialises every
// read and change; changes are written whole with write_private, and a failed write leaves memory as it was.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <map>

#include <nlohmann/json_fwd.hpp>

namespace qn::desktop::network {

inline constexpr const char* kNetworkUnreadable = "network.json est illisible ; il n’a pas été modifié.";
inline constexpr const char* kNetworkIncomplete = "network.json est incomplet ; il n’a pas été modifié.";
inline constexpr const char* kNetworkNotSaved = "Impossible d’enregistrer network.json.";
inline constexpr const char* kPortRange = "Le port doit être compris entre 1024 et 65535.";
inline constexpr const char* kPairingInvalid = "Demande d’appairage invalide.";
inline constexpr const char* kNoPendingCode = "Aucun code d’appairage valide : générez-en un sur le poste principal.";
inline constexpr const char* kWrongCode = "Code d’appairage incorrect.";
inline constexpr const char* kTooManyTries = "Trop d’essais : le code a été annulé. Générez-en un nouveau.";

// The two clocks the registry reads: the monotonic one bounds a code's life, the wall clock dates what is
// shown (expiry, last seen). Tests move them by hand.
struct NetworkClock {
  std::function<std::chrono::steady_clock::time_point()> monotonic = [] { return std::chrono::steady_clock::now(); };
  std::function<double()> wall = [] {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  };
};

struct PairingRequest {
  std::optional<std::string> proof;  // nothing when absent or not text
  std::optional<std::string> nonce;
  std::optional<std::string> name;
  std::string server_fingerprint;    // the main workstation's own
  std::string host;                  // the request's Host header
};

struct PairingAnswer {
  std::string device_id;
  std::string token;
  std::string server_proof;
};

struct PairedDevice {
  std::string id;
  std::string name;
};

struct DeviceEntry {
  std::string id;
  std::string name;
  std::optional<std::string> paired_at;
  std::optional<double> last_seen;  // seconds since the epoch; nothing when not seen since the start
};

struct PendingCode {
  std::string code;  // display form
  double until = 0;  // wall-clock expiry, seconds since the epoch
};

class NetworkConfig {
 public:
  // Reads network.json of the folder (defaults when it is missing, nothing written). A file that cannot
  // be read or is not a JSON object with `enabled`, `port` and `devices` throws NetworkError
  // kNetworkUnreadable; one of the wrong types kNetworkIncomplete. A refused file is never rewritten.
  explicit NetworkConfig(const std::filesystem::path& directory, NetworkClock clock = {});
  ~NetworkConfig();
  NetworkConfig(const NetworkConfig&) = delete;
  NetworkConfig& operator=(const NetworkConfig&) = delete;

  const std::filesystem::path& path() const { return path_; }
  bool enabled() const;
  int port() const;

  // std::invalid_argument kPortRange outside 1024..65535; NetworkError kNetworkNotSaved when the write
  // fails (memory and file then unchanged). Saves even when nothing changed.
  void configure(bool enabled, int port);

  // A new code (replacing any pending one, its wrong tries forgotten): its display form and expiry.
  PendingCode start_pairing();
  void cancel_pairing();
  // The pending code's wall-clock expiry, or nothing (an expired code is dropped).
  std::optional<double> pairing_until();

  // Checks the client's proof against the pending code and records a new device. PairingRefused with one
  // of the four pairing texts; NetworkError kNetworkNotSaved when the device could not be saved (the code
  // is consumed all the same).
  PairingAnswer pair(const PairingRequest& request);

  // The device of a credential "ID.TOKEN", its last-seen time set to now; nothing when none matches.
  std::optional<PairedDevice> authenticate(std::string_view credential);

  // Removes the device; false (nothing written) when there was none with that identifier.
  bool revoke(const std::string& device_id);

  std::vector<DeviceEntry> devices() const;
  std::vector<DeviceEntry> active_devices(int window_seconds = 300) const;
  // This computer's names and the host names devices paired through.
  std::set<std::string> trusted_names() const;

 private:
  struct Pending {
    std::string code;
    std::chrono::steady_clock::time_point expires;
    double until = 0;
    int attempts = 0;
  };

  // Applies `change` to the document and saves it; the document is put back when the save fails.
  void transaction(const std::function<void(nlohmann::ordered_json&)>& change);
  void save_locked();

  std::filesystem::path path_;
  NetworkClock clock_;
  mutable std::recursive_mutex mutex_;
  std::unique_ptr<nlohmann::ordered_json> document_;
  std::optional<Pending> pending_;
  std::map<std::string, double> last_seen_;
};

}  // namespace qn::desktop::network
