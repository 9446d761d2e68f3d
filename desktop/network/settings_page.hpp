// The local-network settings page of the main workstation (/desktop/reseau/): sharing on or off, its port,
// a one-time pairing code, and the paired secondary workstations with their revocation. Also gives every
// page `desktop_remote` (the request came from a paired device) and `desktop_network_admin` (the user may
// manage sharing here).
#pragma once

namespace qn {
struct App;
}

namespace qn::models {
struct User;
}

namespace qn::sql {
class Session;
}

namespace qn::desktop::network {

inline constexpr const char* kPortNotNumber = "Le port doit être un nombre.";
inline constexpr const char* kNetworkSaved = "Paramètres du réseau local enregistrés.";
inline constexpr const char* kSharingOff = "Activez d’abord le partage sur le réseau local.";
inline constexpr const char* kDeviceRevoked = "Accès du poste révoqué.";
inline constexpr int kDefaultPort = 47821;

// Signed in, in a practice, a practice administrator (Admin or Praticien) whose role holds
// (parametres, update).
bool network_admin(sql::Session& s, const models::User& user);

// Mounts the `desktop_network` group and the context processor. The page answers 404 while no controller
// is registered for the application.
void register_network(App& app);

}  // namespace qn::desktop::network
