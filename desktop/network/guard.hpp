// The device guard of the local-network listener: run on every request before the application, it admits
// only local-network peers and paired devices, answers the pairing and probing addresses itself, drops the
// forwarding and loopback-token headers and marks the request with the device that sent it.
#pragma once

#include <optional>
#include <string>

#include "desktop/network/registry.hpp"

namespace qn::http {
class Request;
class Response;
class TrustedHosts;
}  // namespace qn::http

namespace qn::desktop::network {

inline constexpr const char* kOutsideNetwork = "Accès réservé au réseau local du cabinet.";
inline constexpr const char* kUnknownDevice = "Poste non autorisé : appairez-le depuis le poste principal.";
inline constexpr const char* kUnknownHost = "Adresse du poste principal non reconnue.";
inline constexpr const char* kMethodNotAllowed = "Méthode non autorisée.";
inline constexpr const char* kDeviceNotSaved = "Enregistrement du poste impossible sur le poste principal.";
// The Host names the guard adds to the application's list are bounded: a paired device could otherwise
// grow it without end with made-up addresses.
inline constexpr std::size_t kMaxAcceptedHosts = 1024;

// The device of a request that came through the guard; nothing for the main workstation's own window.
std::optional<PairedDevice> remote_device(const http::Request& req);

// The guard's own answers: JSON written in ASCII or UTF-8 plain text, never cached, never sniffed.
http::Response guard_json(const std::string& ascii_json, int status);
http::Response guard_text(const std::string& text, int status);

class LanGuard {
 public:
  // `accepted_hosts` (the application's Host list, or null) gains each Host name the guard admits.
  LanGuard(NetworkConfig& config, std::string fingerprint, http::TrustedHosts* accepted_hosts);

  // True: pass the request on, stripped and marked. False: `answer` is the guard's own answer.
  bool admit(http::Request& req, http::Response& answer) const;

 private:
  http::Response pair(const http::Request& req) const;

  NetworkConfig& config_;
  std::string fingerprint_;
  http::TrustedHosts* accepted_hosts_;
};

}  // namespace qn::desktop::network
