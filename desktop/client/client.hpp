// The secondary workstation's side of local-network sharing: its pairing record client.json, the address
// the user types, and the two exchanges with the main workstation (pairing, and the check made before any
// use of the stored pairing). No toolkit header: the window calls these from its background worker.
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace qn::desktop::client {

inline constexpr const char* kClientUnreadable =
    "client.json est illisible ; appairez à nouveau ce poste après l’avoir retiré.";
inline constexpr const char* kClientNotSaved = "Impossible d’enregistrer l’appairage de ce poste.";
inline constexpr const char* kAddressMissing = "Indiquez l’adresse du poste principal.";
inline constexpr const char* kHttpsOnly = "Le réseau local est toujours chiffré : utilisez une adresse https://.";
inline constexpr const char* kPortInvalid = "Le port indiqué est invalide.";
inline constexpr const char* kAddressInvalid =
    "Adresse invalide : indiquez par exemple 192.168.1.20 ou nom-du-poste.local.";
inline constexpr const char* kNotOnLan = "Le poste principal doit se trouver sur le réseau local du cabinet.";
inline constexpr const char* kCodeForm =
    "Le code d’appairage comporte 16 caractères, par exemple ABCD-EFGH-JKMN-PQRS.";
inline constexpr const char* kPairingInterrupted =
    "La connexion au poste principal a été interrompue pendant l’appairage.";
inline constexpr const char* kPairingRefused = "Appairage refusé par le poste principal.";
inline constexpr const char* kServerProofWrong =
    "Le poste contacté n’a pas prouvé connaître le code : appairage interrompu. Vérifiez l’adresse du poste "
    "principal.";
inline constexpr const char* kCertificateChanged =
    "Le certificat présenté ne correspond pas au poste principal appairé. Vérifiez l’adresse, ou appairez à "
    "nouveau ce poste si le poste principal a changé.";
inline constexpr const char* kProbeInterrupted = "La connexion au poste principal a été interrompue.";
inline constexpr const char* kNoLongerAuthorized =
    "Ce poste n’est plus autorisé par le poste principal : appairez-le à nouveau.";
inline constexpr const char* kUnexpectedAnswer = "Réponse inattendue du poste principal.";
// The most of an answer's body that is read.
inline constexpr std::size_t kAnswerLimit = 8192;

// "Poste principal injoignable à {url}. Vérifiez que Quillarion y est ouvert, ..."
std::string unreachable_text(std::string_view url);

// The stored pairing: the main workstation's address ("https://{host}:{port}"), its pinned certificate
// fingerprint, this device's credential and the name it was paired under.
struct ClientSettings {
  std::string url;
  std::string fingerprint;
  std::string device_id;
  std::string token;
  std::string name;

  // The device credential "ID.TOKEN".
  std::string header() const { return device_id + "." + token; }
  // The same pairing at another address (normalised; NetworkError when it does not normalise).
  ClientSettings with_url(std::string_view address) const;
};

// client.json of the folder, or nothing when there is none; NetworkError kClientUnreadable for a file
// that cannot be read or holds anything but a valid pairing.
std::optional<ClientSettings> load_client_settings(const std::filesystem::path& directory);
// One line, the five keys in order, non-ASCII escaped, written whole with mode 0600; NetworkError
// kClientNotSaved when the system refuses.
void save_client_settings(const std::filesystem::path& directory, const ClientSettings& settings);
// Deletes client.json; a missing file is no error, any other failure is thrown (std::system_error).
void forget_client_settings(const std::filesystem::path& directory);

// The typed address as "https://{host}:{port}" (47821 when no port is given); NetworkError with the
// address messages above.
std::string normalize_server_url(std::string_view value);

// Pairs with the main workstation at `address` with the typed code, and answers the pairing to store
// (nothing is stored here). NetworkError with its message; no connection is opened for a malformed
// address or code.
ClientSettings pair_with_server(std::string_view address, std::string_view code, std::string_view name,
                                std::chrono::milliseconds timeout = std::chrono::seconds(10));

// Checks that the main workstation still holds the pinned certificate and still knows this device. The
// certificate is checked before any byte is sent. NetworkError with its message.
void probe_server(const ClientSettings& settings, std::chrono::milliseconds timeout = std::chrono::seconds(5));

}  // namespace qn::desktop::client
