// Cryptographic primitives over OpenSSL 3 (EVP): ciphers, key derivation, digests, encodings.
// Byte strings are std::vector<std::uint8_t>; text encodings are std::string.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qn::crypto {

using Bytes = std::vector<std::uint8_t>;

// A primitive failed or got arguments of the wrong size. The message never holds key material.
struct CryptoError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

Bytes to_bytes(std::string_view text);
std::string to_string(const Bytes& bytes);

// From the operating system's cryptographic source (OpenSSL's RAND_bytes).
Bytes random_bytes(std::size_t n);

Bytes sha256(const Bytes& data);

// SHA-256 over data given in pieces (a file read in chunks).
class Sha256 {
 public:
  Sha256();
  ~Sha256();
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void update(const void* data, std::size_t size);
  // The digest; the object is spent afterwards.
  Bytes finish();

 private:
  void* ctx_;  // EVP_MD_CTX
};
Bytes hmac_sha256(const Bytes& key, const Bytes& message);
Bytes pbkdf2_hmac_sha256(const Bytes& password, const Bytes& salt, int iterations, std::size_t length);

// AES-256-GCM without associated data, 16-byte tag. Encrypt answers ciphertext followed by tag.
// Decrypt takes ciphertext followed by tag and answers nothing when the tag does not match or
// the input is shorter than a tag; sizes of key and nonce are checked (CryptoError).
Bytes aes256_gcm_encrypt(const Bytes& key, const Bytes& nonce, const Bytes& plaintext);
std::optional<Bytes> aes256_gcm_decrypt(const Bytes& key, const Bytes& nonce, const Bytes& ciphertext_and_tag);

// AES-256-CBC on whole blocks, no padding: callers own the padding scheme of their format.
// The input length must be a multiple of 16 and the IV 16 bytes (CryptoError otherwise).
Bytes aes256_cbc_encrypt_blocks(const Bytes& key, const Bytes& iv, const Bytes& plaintext);
Bytes aes256_cbc_decrypt_blocks(const Bytes& key, const Bytes& iv, const Bytes& ciphertext);

// Standard base64 with '=' padding. Decoding is strict: padding required, no whitespace,
// nothing outside the alphabet; answers nothing on bad input.
std::string base64_encode(const Bytes& data);
std::optional<Bytes> base64_decode(std::string_view text);

// RFC 4648 base32, upper-case alphabet A-Z 2-7, with '=' padding to a multiple of 8.
// Decoding takes upper case only, requires padded length and answers nothing on bad input.
std::string base32_encode(const Bytes& data);
std::optional<Bytes> base32_decode(std::string_view text);

std::string hex_lower(const Bytes& data);

// Compares in time independent of where the inputs differ.
bool equal_constant_time(const Bytes& a, const Bytes& b);

}  // namespace qn::crypto
