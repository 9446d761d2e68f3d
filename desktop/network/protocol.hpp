// What the main workstation and its secondary workstations agree on to share one practice over the local
// network: the constants, the forms of codes, credentials and fingerprints, the two pairing proofs, the
// local-network address ranges and host names, and the main workstation's self-signed TLS identity.
// No toolkit header: the listener side builds and tests without the window's libraries.
#pragma once

#include <array>
#include <filesystem>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qn::desktop::network {

inline constexpr unsigned short DEFAULT_PORT = 47821;
inline constexpr const char* DEVICE_HEADER = "X-Quillarion-Device";
inline constexpr const char* PAIR_PATH = "/desktop/network/pair";
inline constexpr const char* PING_PATH = "/desktop/network/ping";
inline constexpr int PAIRING_TTL = 600;      // seconds a pairing code is valid
inline constexpr int PAIRING_ATTEMPTS = 5;   // wrong proofs after which a code is cancelled
inline constexpr std::string_view CODE_ALPHABET = "ABCDEFGHJKMNPQRSTUVWXYZ23456789";
inline constexpr std::size_t CODE_LENGTH = 16;
inline constexpr int ACTIVE_WINDOW = 300;    // seconds within which a device that sent a request is active
inline constexpr const char* CLIENT_FILE = "client.json";
inline constexpr const char* NETWORK_FILE = "network.json";
inline constexpr std::array<const char*, 8> LAN_NETWORKS = {
    "10.0.0.0/8", "172.16.0.0/12", "192.168.0.0/16", "169.254.0.0/16", "127.0.0.0/8", "fc00::/7", "fe80::/10", "::1/128"};
// Both sides put this label in their proofs; it never changes, or paired workstations of another build
// could no longer pair.
inline constexpr std::string_view PAIRING_LABEL = "lan-pairing-v01";
inline constexpr const char* DEFAULT_DEVICE_NAME = "Poste secondaire";
inline constexpr const char* IDENTITY_FOLDER = "network";
inline constexpr const char* IDENTITY_FILE = "server.pem";
inline constexpr const char* IDENTITY_COMMON_NAME = "Quillarion poste principal";

inline constexpr const char* kIdentityNotCreated = "Impossible de créer le certificat réseau du poste principal.";
inline constexpr const char* kIdentityUnreadable =
    "Certificat réseau illisible ; restaurez le dossier « network » du cabinet.";

// An error of local-network sharing whose message is shown to the user as it is; it never holds a code, a
// token or a key.
struct NetworkError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A refused pairing.
struct PairingRefused : NetworkError {
  using NetworkError::NetworkError;
};

// True for an IP address inside one of LAN_NETWORKS; an IPv6 zone ("%eth0") is ignored and an IPv4-mapped
// IPv6 address counts as its IPv4 address. Host names and anything else: false.
bool is_lan_address(std::string_view value);

// 1 to 253 characters of [a-z0-9.-], starting and ending with a letter or digit.
bool is_host_name(std::string_view value);

// SHA-256 of a certificate's DER bytes as 64 lower-case hexadecimal characters.
std::string fingerprint(std::string_view der);
// Upper case in 16 groups of 4 joined by spaces (79 characters).
std::string display_fingerprint(std::string_view fingerprint);

// A new pairing code: CODE_LENGTH characters drawn uniformly from CODE_ALPHABET by the system's
// cryptographic generator.
std::string draw_code();
// "ABCD-EFGH-JKMN-PQRS".
std::string format_code(std::string_view code);
// A typed code without whitespace or hyphens, in upper case.
std::string normalize_code(std::string_view value);
// Whether a normalised code has the form of a code (CODE_LENGTH characters of CODE_ALPHABET).
bool is_code(std::string_view code);

// Whitespace runs as one space, trimmed, non-printable characters dropped, cut to 60 characters;
// "Poste secondaire" when nothing is left. Bytes that are not UTF-8 count as non-printable.
std::string clean_device_name(std::string_view value);

// 16 random bytes in hexadecimal (32 characters): the secondary's nonce of one pairing attempt.
std::string draw_nonce();
// 8 random bytes in hexadecimal (16 characters).
std::string draw_device_id();
// 32 random bytes in URL-safe base64 without padding (43 characters).
std::string draw_device_token();
// SHA-256 of the token's bytes in hexadecimal.
std::string token_digest(std::string_view token);

bool is_lower_hex(std::string_view value, std::size_t length);
// 20 to 128 characters of A-Z a-z 0-9 _ -.
bool is_token(std::string_view value);

struct Credential {
  std::string device_id;
  std::string token;
};
// "ID.TOKEN" with ID of 16 lower-case hexadecimal characters and a token of valid form; nothing otherwise.
std::optional<Credential> parse_credential(std::string_view value);

enum class ProofSide { client, server };
// HMAC-SHA256 keyed by the normalised code over "LABEL-SIDE\nFINGERPRINT\nCONTEXT", in hexadecimal. The
// client's context is the nonce; the server's the nonce, the device identifier and the token, concatenated.
std::string pairing_proof(std::string_view code, ProofSide side, std::string_view server_fingerprint,
                          std::string_view context);

// Constant-time equality of two texts (their lengths are not secret).
bool same_secret(std::string_view a, std::string_view b);

// The names secondary workstations may use for this computer: "localhost", and when the system's host
// name (trimmed, lower case, no trailing dot) is a host name: it, its first label and that label + ".local".
std::set<std::string> host_names();
std::set<std::string> host_names_for(std::string_view system_host_name);

// The local-network IPv4 addresses of this computer that are not loopback addresses, sorted, no repeats:
// those its host name resolves to and the one the system would use towards 192.0.2.1.
std::vector<std::string> local_addresses();

struct Identity {
  std::filesystem::path path;  // network/server.pem
  std::string fingerprint;
};

// The main workstation's TLS identity: the certificate and its key in `network/server.pem`, made on first
// use (when `create`) as a self-signed P-256 certificate. Nothing when the file is missing and `create` is
// false. NetworkError kIdentityNotCreated or kIdentityUnreadable.
std::optional<Identity> server_identity(const std::filesystem::path& directory, bool create = true);

}  // namespace qn::desktop::network
