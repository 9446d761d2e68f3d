/*
 * Implements the text forms, proofs, address checks and certificate handling that the pairing and
 * listening code relies on. Values drawn here are made to pass the matching checks here: a drawn
 * token, for instance, satisfies is_token and can be carried in a credential. server_identity ties
 * the certificate part together: it writes a new PEM file when allowed, reads the certificate back
 * and hashes it into the fingerprint that pairing proofs include. Apart from the network list,
 * parsed once, the functions keep no state between calls.
 */
#include "desktop/network/protocol.hpp"

#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <system_error>

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include "desktop/runtime.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/net/ip_network.hpp"
#include "framework/text/utf8.hpp"

namespace qn::desktop::network {

namespace fs = std::filesystem;

namespace {

const std::vector<net::IpNetwork>& lan_networks() {
  // Parsed on the first call and kept; C++ makes this initialisation happen once even when several
  // threads arrive together.
  static const std::vector<net::IpNetwork> networks = [] {
    std::vector<net::IpNetwork> v;
    for (const char* n : LAN_NETWORKS) v.push_back(net::IpNetwork::parse(n));
    return v;
  }();
  return networks;
}

bool proto_is_lower_alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// For 32 bytes, base64 gives 44 characters ending in one '='; dropping it leaves 43, all in the
// alphabet is_token accepts.
std::string proto_url_safe_base64(const crypto::Bytes& bytes) {
  std::string s = crypto::base64_encode(bytes);
  std::replace(s.begin(), s.end(), '+', '-');
  std::replace(s.begin(), s.end(), '/', '_');
  s.erase(std::remove(s.begin(), s.end(), '='), s.end());
  return s;
}

// Whitespace as Python's str.split() knows it.
bool proto_is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || (c >= 0x1C && c <= 0x20) || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

// Controls, format characters (bidirectional overrides, zero-width joiners), surrogates, private use and
// non-characters are dropped from a device name.
bool proto_is_printable(char32_t c) {
  if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) return false;
  if (c == 0xAD || (c >= 0x600 && c <= 0x605) || c == 0x61C || c == 0x6DD || c == 0x70F || c == 0x180E) return false;
  if ((c >= 0x200B && c <= 0x200F) || (c >= 0x2028 && c <= 0x202E) || (c >= 0x2060 && c <= 0x206F)) return false;
  if (c == 0xFEFF || (c >= 0xFFF9 && c <= 0xFFFB)) return false;
  // The last test covers planes 15 and 16 whole, which are private use.
  if ((c >= 0xD800 && c <= 0xDFFF) || (c >= 0xE000 && c <= 0xF8FF) || c >= 0xF0000) return false;
  // The mask ignores the plane, so the last two code points of each one match: 0x1FFFE and 0x1FFFF
  // both give 0xFFFE.
  if ((c >= 0xFDD0 && c <= 0xFDEF) || (c & 0xFFFE) == 0xFFFE) return false;
  if (c >= 0xE0000 && c <= 0xE007F) return false;  // tags
  return true;
}

// The free function is a template argument rather than a stored pointer, so the owning pointers
// below need no deleter value when constructed.
template <class T, void (*Free)(T*)>
struct OsslDeleter {
  void operator()(T* p) const { Free(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, OsslDeleter<EVP_PKEY, EVP_PKEY_free>>;
using CertPtr = std::unique_ptr<X509, OsslDeleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, OsslDeleter<BIO, BIO_free_all>>;
using NamesPtr = std::unique_ptr<GENERAL_NAMES, OsslDeleter<GENERAL_NAMES, GENERAL_NAMES_free>>;
using BnPtr = std::unique_ptr<BIGNUM, OsslDeleter<BIGNUM, BN_free>>;
using ExtPtr = std::unique_ptr<X509_EXTENSION, OsslDeleter<X509_EXTENSION, X509_EXTENSION_free>>;

// Internal signal that making the certificate failed; server_identity turns it into a NetworkError
// with a text for the user.
struct IdentityFailure {};

// Takes OpenSSL results converted to bool. Only 0 or null counts as failure, so a call that
// reports errors with a negative number must be compared before it is passed in.
void proto_check(bool ok) {
  if (!ok) throw IdentityFailure{};
}

// Builds one subject alternative name and hands it to the stack. Each OpenSSL object belongs to
// this function until a set0 or push call takes it over, so each failure path frees exactly what
// has not yet been handed on.
void proto_add_name(GENERAL_NAMES* names, int type, const unsigned char* data, int length) {
  GENERAL_NAME* name = GENERAL_NAME_new();
  proto_check(name != nullptr);
  ASN1_OCTET_STRING* value = ASN1_OCTET_STRING_new();
  if (!value || !ASN1_OCTET_STRING_set(value, data, length)) {
    ASN1_OCTET_STRING_free(value);
    GENERAL_NAME_free(name);
    throw IdentityFailure{};
  }
  if (type == GEN_DNS) {
    // A DNS name is an IA5String; the octet string above is only the carrier of its bytes.
    ASN1_IA5STRING* text = ASN1_IA5STRING_new();
    ASN1_OCTET_STRING_free(value);
    if (!text || !ASN1_STRING_set(text, data, length)) {
      ASN1_IA5STRING_free(text);
      GENERAL_NAME_free(name);
      throw IdentityFailure{};
    }
    // From here the name owns its value, and freeing the name frees both.
    GENERAL_NAME_set0_value(name, GEN_DNS, text);
  } else {
    GENERAL_NAME_set0_value(name, GEN_IPADD, value);
  }
  // A successful push makes the stack the owner; only after a failed one must the name be freed
  // here.
  if (!sk_GENERAL_NAME_push(names, name)) {
    GENERAL_NAME_free(name);
    throw IdentityFailure{};
  }
}

// The PEM text of a new self-signed identity: certificate, then its PKCS#8 key.
std::string proto_new_identity_pem() {
  // The smart pointers release everything built so far when a later proto_check throws.
  KeyPtr key(EVP_EC_gen("P-256"));
  proto_check(key != nullptr);
  CertPtr cert(X509_new());
  proto_check(cert != nullptr);
  proto_check(X509_set_version(cert.get(), X509_VERSION_3));

  // A random positive serial of up to 159 bits.
  BnPtr serial(BN_new());
  // At most 159 bits fit in 20 bytes with the top bit clear, so the encoded integer stays positive
  // and within the 20 octets X.509 allows for a serial.
  proto_check(serial && BN_rand(serial.get(), 159, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY));
  // Zero is not a positive serial, so that one draw is replaced by 1.
  if (BN_is_zero(serial.get())) proto_check(BN_one(serial.get()));
  proto_check(BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) != nullptr);

  // Validity starts a day in the past, so a workstation whose clock runs somewhat behind does not
  // see a certificate from the future.
  proto_check(X509_gmtime_adj(X509_getm_notBefore(cert.get()), -86400L) != nullptr);
  proto_check(X509_gmtime_adj(X509_getm_notAfter(cert.get()), 3650L * 86400L) != nullptr);

  X509_NAME* subject = X509_get_subject_name(cert.get());
  proto_check(X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                         reinterpret_cast<const unsigned char*>(IDENTITY_COMMON_NAME), -1, -1, 0));
  // Issuer equal to subject, together with signing by its own key, is what makes the certificate
  // self-signed.
  proto_check(X509_set_issuer_name(cert.get(), subject));
  proto_check(X509_set_pubkey(cert.get(), key.get()));

  NamesPtr names(sk_GENERAL_NAME_new_null());
  proto_check(names != nullptr);
  for (const std::string& n : host_names())  // a std::set: sorted
    proto_add_name(names.get(), GEN_DNS, reinterpret_cast<const unsigned char*>(n.data()), static_cast<int>(n.size()));
  std::vector<std::string> addresses{"127.0.0.1"};
  // The names and addresses are those found at this moment; they are fixed in the certificate once
  // it is signed.
  for (auto& a : local_addresses()) addresses.push_back(std::move(a));
  for (const std::string& a : addresses) {
    unsigned char raw[4];
    if (::inet_pton(AF_INET, a.c_str(), raw) == 1) proto_add_name(names.get(), GEN_IPADD, raw, 4);
  }
  ExtPtr san(X509V3_EXT_i2d(NID_subject_alt_name, 0, names.get()));
  proto_check(san && X509_add_ext(cert.get(), san.get(), -1));
  BASIC_CONSTRAINTS* bc = BASIC_CONSTRAINTS_new();
  proto_check(bc != nullptr);
  // Marks the certificate as not an authority, so it cannot vouch for other certificates; the
  // extension is critical (the 1 below), so verifiers may not ignore it.
  bc->ca = 0;
  ExtPtr constraints(X509V3_EXT_i2d(NID_basic_constraints, 1, bc));
  // The extension holds its own encoded copy, so the structure can go before the result is
  // checked.
  BASIC_CONSTRAINTS_free(bc);
  proto_check(constraints && X509_add_ext(cert.get(), constraints.get(), -1));

  // Signing comes last because the signature covers every field and extension above; a change
  // after it would invalidate the certificate.
  proto_check(X509_sign(cert.get(), key.get(), EVP_sha256()) > 0);

  BioPtr out(BIO_new(BIO_s_mem()));
  proto_check(out != nullptr);
  proto_check(PEM_write_bio_X509(out.get(), cert.get()));
  // No cipher is given, so the key is written unencrypted and loading it needs no passphrase.
  proto_check(PEM_write_bio_PrivateKey(out.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr));
  char* data = nullptr;
  // The pointer refers to memory owned by the BIO, hence the copy into a string before the BIO is
  // destroyed.
  const long size = BIO_get_mem_data(out.get(), &data);
  proto_check(size > 0 && data != nullptr);
  return std::string(data, static_cast<std::size_t>(size));
}

// The first certificate of the PEM file, as DER.
std::optional<std::string> proto_certificate_der(const fs::path& file) {
  BioPtr in(BIO_new_file(file.c_str(), "rb"));
  if (!in) return std::nullopt;
  // The reader skips PEM blocks of other kinds and stops after one certificate, so the key that
  // follows it is not touched.
  CertPtr cert(PEM_read_bio_X509(in.get(), nullptr, nullptr, nullptr));
  if (!cert) return std::nullopt;
  unsigned char* der = nullptr;
  // Given a null pointer, i2d_X509 allocates the buffer itself, which must then be released with
  // OPENSSL_free.
  const int length = i2d_X509(cert.get(), &der);
  if (length <= 0) return std::nullopt;
  std::string out(reinterpret_cast<const char*>(der), static_cast<std::size_t>(length));
  OPENSSL_free(der);
  return out;
}

}  // namespace

bool is_lan_address(std::string_view value) {
  // The zone is cut before parsing: "fe80::1%eth0" becomes "fe80::1", which fe80::/10 contains.
  if (auto zone = value.find('%'); zone != std::string_view::npos) value = value.substr(0, zone);
  const auto address = net::IpAddress::parse(value);
  if (!address) return false;
  return std::any_of(lan_networks().begin(), lan_networks().end(),
                     [&](const net::IpNetwork& n) { return n.contains(*address); });
}

// Upper case is refused, so callers lower the text first. A port must be cut off too, since ':' is
// not allowed: "poste-2.local" passes, "poste-2.local:47821" does not.
bool is_host_name(std::string_view value) {
  if (value.empty() || value.size() > 253) return false;
  if (!proto_is_lower_alnum(value.front()) || !proto_is_lower_alnum(value.back())) return false;
  return std::all_of(value.begin(), value.end(), [](char c) { return proto_is_lower_alnum(c) || c == '.' || c == '-'; });
}

std::string fingerprint(std::string_view der) { return crypto::hex_lower(crypto::sha256(crypto::to_bytes(der))); }

std::string display_fingerprint(std::string_view fingerprint) {
  std::string out;
  out.reserve(fingerprint.size() + fingerprint.size() / 4);
  for (std::size_t i = 0; i < fingerprint.size(); ++i) {
    // The separator goes before characters 4, 8, 12 and so on, never at the ends; 64 digits get 15
    // spaces.
    if (i > 0 && i % 4 == 0) out += ' ';
    const char c = fingerprint[i];
    out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

std::string draw_code() {
  // Rejection sampling keeps every character equally likely: 248 = 8 * 31.
  constexpr unsigned limit = 256 - 256 % CODE_ALPHABET.size();
  std::string code;
  while (code.size() < CODE_LENGTH) {
    for (std::uint8_t b : crypto::random_bytes(32)) {
      // Bytes 248 to 255 would map to indexes 0 to 7 again and favour the first eight letters, so
      // they are skipped. Byte 247 is the highest kept and gives index 30, the last character.
      if (b >= limit) continue;
      code += CODE_ALPHABET[b % CODE_ALPHABET.size()];
      // Ends only the batch of 32 bytes; the outer condition then ends the drawing. A batch with
      // too many rejected bytes is followed by another.
      if (code.size() == CODE_LENGTH) break;
    }
  }
  return code;
}

std::string format_code(std::string_view code) {
  std::string out;
  for (std::size_t i = 0; i < code.size(); ++i) {
    if (i > 0 && i % 4 == 0) out += '-';
    out += code[i];
  }
  return out;
}

// Undoes format_code and forgives typing habits: "abcd-efgh jkmn pqrs" becomes "ABCDEFGHJKMNPQRS".
// Nothing else is removed, so wrong characters remain for is_code to refuse.
std::string normalize_code(std::string_view value) {
  std::string out;
  std::size_t i = 0;
  while (i < value.size()) {
    const std::size_t start = i;
    const auto cp = text::next_code_point(value, i);
    if (i == start) ++i;  // never stall on a byte the decoder refuses
    if (cp && (proto_is_space(*cp) || *cp == '-')) continue;
    // Copies the original bytes of the character, including any the decoder refused; only ASCII
    // letters change case.
    std::string_view piece = value.substr(start, i - start);
    for (char c : piece) out += (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  }
  return out;
}

bool is_code(std::string_view code) {
  return code.size() == CODE_LENGTH &&
         std::all_of(code.begin(), code.end(), [](char c) { return CODE_ALPHABET.find(c) != std::string_view::npos; });
}

std::string clean_device_name(std::string_view value) {
  // Whitespace runs become one space and the ends are trimmed; then the non-printable characters go.
  std::vector<char32_t> collapsed;
  bool pending_space = false;
  std::size_t i = 0;
  while (i < value.size()) {
    const std::size_t start = i;
    const auto cp = text::next_code_point(value, i);
    if (i == start) ++i;
    if (!cp) continue;  // a byte that is not UTF-8 is dropped like a non-printable character
    if (proto_is_space(*cp)) {
      // Only remembers that a space is due. At the start nothing has been collected, so none is
      // recorded; at the end no further character comes to write it.
      pending_space = !collapsed.empty();
      continue;
    }
    if (pending_space) collapsed.push_back(U' ');
    pending_space = false;
    collapsed.push_back(*cp);
  }
  std::string out;
  std::size_t kept = 0;
  for (char32_t c : collapsed) {
    if (!proto_is_printable(c)) continue;
    // The limit counts code points, not bytes, so a multi-byte character is never cut in half.
    if (kept == 60) break;
    text::append_code_point(out, c);
    ++kept;
  }
  return out.empty() ? DEFAULT_DEVICE_NAME : out;
}

// The lengths here are what the checks elsewhere expect: 32 hexadecimal characters for the nonce
// and 16 for the device identifier.
std::string draw_nonce() { return crypto::hex_lower(crypto::random_bytes(16)); }
std::string draw_device_id() { return crypto::hex_lower(crypto::random_bytes(8)); }
std::string draw_device_token() { return proto_url_safe_base64(crypto::random_bytes(32)); }
std::string token_digest(std::string_view token) { return crypto::hex_lower(crypto::sha256(crypto::to_bytes(token))); }

bool is_lower_hex(std::string_view value, std::size_t length) {
  return value.size() == length &&
         std::all_of(value.begin(), value.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

bool is_token(std::string_view value) {
  return value.size() >= 20 && value.size() <= 128 && std::all_of(value.begin(), value.end(), [](char c) {
           return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
         });
}

std::optional<Credential> parse_credential(std::string_view value) {
  // The separator must be at index 16 exactly; it is not searched for. A text of 17 characters
  // gets through this test but leaves an empty token, which is_token refuses.
  if (value.size() < 17 || value[16] != '.') return std::nullopt;
  std::string_view id = value.substr(0, 16);
  std::string_view token = value.substr(17);
  if (!is_lower_hex(id, 16) || !is_token(token)) return std::nullopt;
  return Credential{std::string(id), std::string(token)};
}

// The side is part of the signed message, so a client proof cannot pass as a server proof even for
// the same context. The fingerprint binds the proof to one certificate: two sides that saw
// different certificates compute different values.
std::string pairing_proof(std::string_view code, ProofSide side, std::string_view server_fingerprint,
                          std::string_view context) {
  std::string message(PAIRING_LABEL);
  message += side == ProofSide::client ? "-client\n" : "-server\n";
  message += server_fingerprint;
  message += '\n';
  message += context;
  // Normalising the key lets the displayed form with hyphens and the stored form without them give
  // the same proof.
  return crypto::hex_lower(crypto::hmac_sha256(crypto::to_bytes(normalize_code(code)), crypto::to_bytes(message)));
}

bool same_secret(std::string_view a, std::string_view b) {
  // The comparison takes the same time wherever the first difference is. Empty texts are settled
  // earlier, as their data pointers may be null.
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

// Kept apart from the system call so it depends on its argument alone. " Poste1.Cabinet.lan. "
// gives "localhost", "poste1.cabinet.lan", "poste1" and "poste1.local"; an unusable name gives
// just "localhost".
std::set<std::string> host_names_for(std::string_view system_host_name) {
  std::set<std::string> names{"localhost"};
  std::string name(system_host_name);
  const auto first = name.find_first_not_of(" \t\r\n\v\f");
  name = first == std::string::npos ? std::string() : name.substr(first, name.find_last_not_of(" \t\r\n\v\f") - first + 1);
  for (char& c : name)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (!is_host_name(name)) return names;
  names.insert(name);
  const std::string label = name.substr(0, name.find('.'));
  names.insert(label);
  names.insert(label + ".local");
  return names;
}

std::set<std::string> host_names() {
  char buffer[256] = {};
  // One byte less than the buffer is offered, so the text stays terminated even if the system cuts
  // a long name without ending it.
  if (::gethostname(buffer, sizeof buffer - 1) != 0) return {"localhost"};
  return host_names_for(buffer);
}

std::vector<std::string> local_addresses() {
  std::vector<std::string> found;
  char name[256] = {};
  if (::gethostname(name, sizeof name - 1) == 0) {
    addrinfo hints{};
    hints.ai_family = AF_INET;
    // Naming one socket type avoids getting the same address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* list = nullptr;
    if (::getaddrinfo(name, nullptr, &hints, &list) == 0) {
      for (addrinfo* a = list; a; a = a->ai_next) {
        char text[INET_ADDRSTRLEN] = {};
        const auto* in = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
        if (::inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) found.emplace_back(text);
      }
      ::freeaddrinfo(list);
    }
  }
  // The address the system would send from towards the documentation network: connecting a datagram
  // socket sends nothing.
  if (const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0); fd >= 0) {
    sockaddr_in target{};
    target.sin_family = AF_INET;
    target.sin_port = htons(9);
    ::inet_pton(AF_INET, "192.0.2.1", &target.sin_addr);
    // Connecting makes the system choose a route and a source address, which getsockname then
    // reads. Without a route this fails and only the addresses of the host name remain.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&target), sizeof target) == 0) {
      sockaddr_in local{};
      socklen_t length = sizeof local;
      char text[INET_ADDRSTRLEN] = {};
      if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) == 0 &&
          ::inet_ntop(AF_INET, &local.sin_addr, text, sizeof text))
        found.emplace_back(text);
    }
    ::close(fd);
  }
  std::vector<std::string> out;
  for (auto& a : found)
    if (is_lan_address(a) && a.rfind("127.", 0) != 0) out.push_back(std::move(a));
  // Sorting puts equal addresses side by side, which unique needs; one found by both methods is
  // then listed once.
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

// An existing file is never replaced here: if it holds no readable certificate, the call throws. A
// new certificate would have another fingerprint than the one earlier pairings were made with.
std::optional<Identity> server_identity(const fs::path& directory, bool create) {
  const fs::path folder = directory / IDENTITY_FOLDER;
  const fs::path file = folder / IDENTITY_FILE;
  std::error_code ec;
  if (!fs::exists(file, ec)) {
    if (!create) return std::nullopt;
    try {
      // A folder that already exists is fine; the chmod below then gives it owner-only access as
      // well.
      if (::mkdir(folder.c_str(), S_IRWXU) != 0 && errno != EEXIST) throw IdentityFailure{};
      ::chmod(folder.c_str(), S_IRWXU);
      write_private(file, proto_new_identity_pem());
    } catch (const IdentityFailure&) {
      throw NetworkError(kIdentityNotCreated);
    } catch (const std::system_error&) {
      throw NetworkError(kIdentityNotCreated);
    }
  }
  // Read back from disk even just after creation, so the fingerprint describes what the file
  // really holds.
  const auto der = proto_certificate_der(file);
  if (!der) throw NetworkError(kIdentityUnreadable);
  return Identity{file, fingerprint(*der)};
}

}  // namespace qn::desktop::network
