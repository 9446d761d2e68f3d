/*
 * Wraps OpenSSL's EVP, HMAC, PBKDF2 and random calls, and adds hand-written base64, base32 and hex
 * codecs. Inputs are checked for size first, then OpenSSL's answers go through require, which
 * turns a failure into a CryptoError. Bad data is kept apart from misuse: the decoders and the GCM
 * decryption answer nothing for malformed or altered input, while a key of the wrong length
 * throws. Except for the Sha256 class, which carries one digest context from its constructor to
 * finish, the functions keep no state between calls beyond constant lookup tables.
 */
#include "framework/crypto/crypto.hpp"

#include <array>
#include <climits>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace qn::crypto {

namespace {

constexpr std::size_t kGcmTagLength = 16;
constexpr std::size_t kAesKeyLength = 32;
// The block size is also the length of a CBC IV, and the spare room given to output buffers.
constexpr std::size_t kAesBlock = 16;

// Frees the context on each way out, exceptions included; EVP_CIPHER_CTX_free also clears the key
// schedule it holds.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

CipherCtx new_ctx() {
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) throw CryptoError("EVP_CIPHER_CTX_new failed");
  return ctx;
}

void require(bool ok, const char* what) {
  if (!ok) throw CryptoError(what);
}

// EVP lengths are int: a size above 2147483647 is refused here instead of wrapping to a negative
// length.
int as_int(std::size_t n) {
  require(n <= static_cast<std::size_t>(INT_MAX), "input too large");
  return static_cast<int>(n);
}

void check_key(const Bytes& key) { require(key.size() == kAesKeyLength, "AES-256 key must be 32 bytes"); }

// Both directions share this path; only the `encrypt` flag differs. Key, IV and whole-block checks
// come before the context is made, so misuse throws without touching OpenSSL.
Bytes cbc(const Bytes& key, const Bytes& iv, const Bytes& in, bool encrypt) {
  check_key(key);
  require(iv.size() == kAesBlock, "CBC IV must be 16 bytes");
  require(in.size() % kAesBlock == 0, "CBC input must be whole blocks");
  auto ctx = new_ctx();
  require(EVP_CipherInit_ex(ctx.get(), EVP_aes_256_cbc(), nullptr, key.data(), iv.data(), encrypt ? 1 : 0) == 1,
          "CBC init failed");
  // Must come before the update and final calls: with OpenSSL's default padding, encryption would
  // add a block and decryption would try to strip one.
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // One block more than the input as working room; 32 bytes in give a 48-byte buffer, cut back to
  // 32 below.
  Bytes out(in.size() + kAesBlock);
  int len = 0, fin = 0;
  require(EVP_CipherUpdate(ctx.get(), out.data(), &len, in.data(), as_int(in.size())) == 1, "CBC update failed");
  require(EVP_CipherFinal_ex(ctx.get(), out.data() + len, &fin) == 1, "CBC final failed");
  out.resize(static_cast<std::size_t>(len + fin));
  return out;
}

constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kB32[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZ234567";

// Maps a character to its index in the alphabet, and other bytes to -1. '=' is in neither
// alphabet, so padding in the middle of a text fails the lookup.
std::array<int, 256> reverse_table(const char* alphabet) {
  std::array<int, 256> t{};
  t.fill(-1);
  for (int i = 0; alphabet[i]; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
  return t;
}

}  // namespace

Bytes to_bytes(std::string_view text) { return Bytes(text.begin(), text.end()); }
std::string to_string(const Bytes& bytes) { return std::string(bytes.begin(), bytes.end()); }

Bytes random_bytes(std::size_t n) {
  Bytes out(n);
  // RAND_bytes is skipped for zero bytes; a failing generator throws, so unfilled bytes are not
  // handed out as random.
  if (n > 0) require(RAND_bytes(out.data(), as_int(n)) == 1, "RAND_bytes failed");
  return out;
}

Bytes sha256(const Bytes& data) {
  Bytes out(32);
  unsigned int len = 0;
  require(EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr) == 1 && len == 32,
          "SHA-256 failed");
  return out;
}

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
  require(ctx_ != nullptr && EVP_DigestInit_ex(static_cast<EVP_MD_CTX*>(ctx_), EVP_sha256(), nullptr) == 1,
          "SHA-256 init failed");
}

Sha256::~Sha256() { EVP_MD_CTX_free(static_cast<EVP_MD_CTX*>(ctx_)); }

void Sha256::update(const void* data, std::size_t size) {
  // Lets a caller pass an empty piece, even with a null pointer.
  if (size == 0) return;
  require(EVP_DigestUpdate(static_cast<EVP_MD_CTX*>(ctx_), data, size) == 1, "SHA-256 update failed");
}

Bytes Sha256::finish() {
  Bytes out(32);
  unsigned int len = 0;
  require(EVP_DigestFinal_ex(static_cast<EVP_MD_CTX*>(ctx_), out.data(), &len) == 1 && len == 32, "SHA-256 final failed");
  return out;
}

Bytes hmac_sha256(const Bytes& key, const Bytes& message) {
  Bytes out(32);
  unsigned int len = 0;
  // An empty key is valid HMAC input; OpenSSL wants a non-null pointer for it.
  static const std::uint8_t empty = 0;
  const std::uint8_t* k = key.empty() ? &empty : key.data();
  require(HMAC(EVP_sha256(), k, as_int(key.size()), message.data(), message.size(), out.data(), &len) != nullptr &&
              len == 32,
          "HMAC-SHA256 failed");
  return out;
}

Bytes pbkdf2_hmac_sha256(const Bytes& password, const Bytes& salt, int iterations, std::size_t length) {
  // Zero or negative iterations and an empty output are refused before OpenSSL is called.
  require(iterations > 0 && length > 0, "PBKDF2 needs iterations and a length");
  Bytes out(length);
  require(PKCS5_PBKDF2_HMAC(reinterpret_cast<const char*>(password.data()), as_int(password.size()), salt.data(),
                            as_int(salt.size()), iterations, EVP_sha256(), as_int(length), out.data()) == 1,
          "PBKDF2 failed");
  return out;
}

// The three set-up steps are ordered: choose the cipher, set the nonce length, then give key and
// nonce. OpenSSL assumes 12 bytes until told otherwise, so the length has to be set before the
// nonce is read.
Bytes aes256_gcm_encrypt(const Bytes& key, const Bytes& nonce, const Bytes& plaintext) {
  check_key(key);
  require(!nonce.empty(), "GCM nonce must not be empty");
  auto ctx = new_ctx();
  require(EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1, "GCM init failed");
  require(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, as_int(nonce.size()), nullptr) == 1,
          "GCM IV length failed");
  require(EVP_EncryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1, "GCM key failed");
  // Ciphertext first, tag in the last 16 bytes: 20 bytes of text give 36, and empty text gives the
  // tag alone.
  Bytes out(plaintext.size() + kGcmTagLength);
  int len = 0, fin = 0;
  if (!plaintext.empty()) {
    require(EVP_EncryptUpdate(ctx.get(), out.data(), &len, plaintext.data(), as_int(plaintext.size())) == 1,
            "GCM update failed");
  }
  require(EVP_EncryptFinal_ex(ctx.get(), out.data() + len, &fin) == 1, "GCM final failed");
  // GCM does not pad, so any other length would put the tag at the wrong offset.
  require(static_cast<std::size_t>(len + fin) == plaintext.size(), "GCM length mismatch");
  require(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kGcmTagLength, out.data() + plaintext.size()) == 1,
          "GCM tag failed");
  return out;
}

std::optional<Bytes> aes256_gcm_decrypt(const Bytes& key, const Bytes& nonce, const Bytes& ciphertext_and_tag) {
  check_key(key);
  require(!nonce.empty(), "GCM nonce must not be empty");
  if (ciphertext_and_tag.size() < kGcmTagLength) return std::nullopt;
  // 36 bytes in are 20 of ciphertext and 16 of tag; the check above keeps this subtraction from
  // wrapping.
  const std::size_t ct_len = ciphertext_and_tag.size() - kGcmTagLength;
  auto ctx = new_ctx();
  require(EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr) == 1, "GCM init failed");
  require(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, as_int(nonce.size()), nullptr) == 1,
          "GCM IV length failed");
  require(EVP_DecryptInit_ex(ctx.get(), nullptr, nullptr, key.data(), nonce.data()) == 1, "GCM key failed");
  Bytes out(ct_len + kAesBlock);
  int len = 0, fin = 0;
  if (ct_len > 0) {
    require(EVP_DecryptUpdate(ctx.get(), out.data(), &len, ciphertext_and_tag.data(), as_int(ct_len)) == 1,
            "GCM update failed");
  }
  Bytes tag(ciphertext_and_tag.end() - kGcmTagLength, ciphertext_and_tag.end());
  // The expected tag must be set before the final call, which is where it is compared.
  require(EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kGcmTagLength, tag.data()) == 1, "GCM tag failed");
  // The update has already written plaintext that is not yet authenticated, so on a mismatch the
  // buffer is wiped and nothing of it is returned.
  if (EVP_DecryptFinal_ex(ctx.get(), out.data() + len, &fin) != 1) {
    OPENSSL_cleanse(out.data(), out.size());
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(len + fin));
  return out;
}

Bytes aes256_cbc_encrypt_blocks(const Bytes& key, const Bytes& iv, const Bytes& plaintext) {
  return cbc(key, iv, plaintext, true);
}

Bytes aes256_cbc_decrypt_blocks(const Bytes& key, const Bytes& iv, const Bytes& ciphertext) {
  return cbc(key, iv, ciphertext, false);
}

std::string base64_encode(const Bytes& data) {
  std::string out;
  // Rounds up to whole groups of four: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((data.size() + 2) / 3 * 4);
  std::size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    // Three bytes form 24 bits, read as four 6-bit indexes: "Man" becomes "TWFu".
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8) | data[i + 2];
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  const std::size_t rest = data.size() - i;
  // One byte left fills two characters, the second with four zero bits at its end: "M" becomes
  // "TQ==". Two bytes left fill three.
  if (rest == 1) {
    std::uint32_t v = data[i] << 16;
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += "==";
  } else if (rest == 2) {
    std::uint32_t v = (data[i] << 16) | (data[i + 1] << 8);
    out += kB64[(v >> 18) & 63];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::optional<Bytes> base64_decode(std::string_view text) {
  static const auto table = reverse_table(kB64);
  if (text.size() % 4 != 0) return std::nullopt;
  // At most two '=' count as padding; a third stays in the text and is refused by the table.
  std::size_t pad = 0;
  while (pad < 2 && pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  Bytes out;
  out.reserve(text.size() / 4 * 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    int v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;
    // Old high bits may fall off the accumulator, as only the newest bits are read. For "TQ==", T
    // is 19 and Q is 16: 19 * 64 + 16 = 1232 with 12 bits held, and 1232 >> 4 = 77, which is "M".
    acc = (acc << 6) | static_cast<std::uint32_t>(v);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::string base32_encode(const Bytes& data) {
  std::string out;
  out.reserve((data.size() + 4) / 5 * 8);
  std::uint64_t acc = 0;
  int bits = 0;
  for (std::uint8_t b : data) {
    acc = (acc << 8) | b;
    bits += 8;
    while (bits >= 5) {
      bits -= 5;
      out += kB32[(acc >> bits) & 31];
    }
  }
  // The remaining 1 to 4 bits are moved to the top of a last 5-bit index. The byte 0x66 gives
  // 01100 (M), then 110 becomes 11000 (Y): "MY======" once padded.
  if (bits > 0) out += kB32[(acc << (5 - bits)) & 31];
  while (out.size() % 8 != 0) out += '=';
  return out;
}

std::optional<Bytes> base32_decode(std::string_view text) {
  static const auto table = reverse_table(kB32);
  if (text.size() % 8 != 0) return std::nullopt;
  std::size_t pad = 0;
  while (pad < text.size() && text[text.size() - 1 - pad] == '=') ++pad;
  // A final 8-character group holds 1 to 5 bytes: only these amounts of padding can occur.
  if (pad != 0 && pad != 1 && pad != 3 && pad != 4 && pad != 6) return std::nullopt;
  Bytes out;
  out.reserve(text.size() / 8 * 5);
  std::uint64_t acc = 0;
  int bits = 0;
  for (std::size_t i = 0; i < text.size() - pad; ++i) {
    int v = table[static_cast<unsigned char>(text[i])];
    if (v < 0) return std::nullopt;
    // Same accumulator as in base64_decode, with 5 bits a character: a byte comes out whenever 8
    // are held.
    acc = (acc << 5) | static_cast<std::uint64_t>(v);
    bits += 5;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<std::uint8_t>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

std::string hex_lower(const Bytes& data) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (std::uint8_t b : data) {
    out += digits[b >> 4];
    out += digits[b & 15];
  }
  return out;
}

bool equal_constant_time(const Bytes& a, const Bytes& b) {
  // Different sizes answer at once, so the length is not hidden, only the place of a difference.
  // The empty case avoids handing null pointers to the comparison.
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace qn::crypto
