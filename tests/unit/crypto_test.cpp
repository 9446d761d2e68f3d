// Primitives against published vectors (FIPS 180-2, RFC 4231, RFC 7914, the GCM standard's test
// cases 13 and 14, SP 800-38A F.2.5, RFC 4648).
#include <gtest/gtest.h>

#include "framework/crypto/crypto.hpp"

namespace {

using qn::crypto::Bytes;
namespace c = qn::crypto;

// Reads two digits per byte, so "6bc1" gives 0x6b and 0xc1. A last odd digit is silently dropped,
// and a pair such as "zz" makes std::stoi throw.
Bytes crypto_unhex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

TEST(Crypto, DigestsAndKeyDerivation) {
  EXPECT_EQ(c::hex_lower(c::sha256(c::to_bytes("abc"))),
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(c::hex_lower(c::hmac_sha256(c::to_bytes("Jefe"), c::to_bytes("what do ya want for nothing?"))),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // 64 bytes need two 32-byte SHA-256 blocks, so the second line also tests the joining of derived
  // blocks.
  EXPECT_EQ(c::hex_lower(c::pbkdf2_hmac_sha256(c::to_bytes("passwd"), c::to_bytes("salt"), 1, 64)),
            "55ac046e56e3089fec1691c22544b605f94185216dde0465e68b9d57c20dacbc"
            "49ca9cccf179b645991664b39d77ef317c71b845b1e30bd509112041d3a19783");
}

// The sealed form is the ciphertext followed by a 16-byte tag: an empty text gives 16 bytes, a
// 16-byte text gives 32. Changing one bit of any byte, in either part, must make decryption return
// no value.
TEST(Crypto, GcmKnownAnswersAndTamperedInput) {
  const Bytes key(32, 0), nonce(12, 0);
  EXPECT_EQ(c::hex_lower(c::aes256_gcm_encrypt(key, nonce, {})), "530f8afbc74536b9a963b4f1c4cb738b");
  const Bytes sealed = c::aes256_gcm_encrypt(key, nonce, Bytes(16, 0));
  EXPECT_EQ(c::hex_lower(sealed), "cea7403d4d606b6e074ec5d3baf39d18d0d1c8a799996bf0265b98b5d48ab919");
  EXPECT_EQ(c::aes256_gcm_decrypt(key, nonce, sealed), Bytes(16, 0));
  for (std::size_t i = 0; i < sealed.size(); ++i) {
    Bytes bad = sealed;
    bad[i] ^= 0x01;
    EXPECT_FALSE(c::aes256_gcm_decrypt(key, nonce, bad)) << "byte " << i;
  }
  // 15 bytes can't even hold the tag, which counts as bad data and gives no value; a key of the
  // wrong length throws instead.
  EXPECT_FALSE(c::aes256_gcm_decrypt(key, nonce, Bytes(15, 0)));
  EXPECT_THROW(c::aes256_gcm_encrypt(Bytes(16, 0), nonce, {}), c::CryptoError);
}

// No padding is added, so 16 bytes give 16 bytes. Input that is not whole blocks, or an IV that is
// not 16 bytes, throws.
TEST(Crypto, CbcBlocks) {
  const Bytes key = crypto_unhex("603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4");
  const Bytes iv = crypto_unhex("000102030405060708090a0b0c0d0e0f");
  const Bytes plain = crypto_unhex("6bc1bee22e409f96e93d7e117393172a");
  const Bytes ct = c::aes256_cbc_encrypt_blocks(key, iv, plain);
  EXPECT_EQ(c::hex_lower(ct), "f58c4c04d6e5f1ba779eabfb5f7bfbd6");
  EXPECT_EQ(c::aes256_cbc_decrypt_blocks(key, iv, ct), plain);
  EXPECT_THROW(c::aes256_cbc_encrypt_blocks(key, iv, Bytes(15, 0)), c::CryptoError);
  EXPECT_THROW(c::aes256_cbc_decrypt_blocks(key, Bytes(15, 0), ct), c::CryptoError);
}

struct EncodingCase {
  std::string plain, b64, b32;
};

// The lengths walk through the padding cases: "foob" is 4 bytes, which take 7 base32 symbols and
// one "=".
TEST(Crypto, Rfc4648Encodings) {
  const EncodingCase cases[] = {{"", "", ""},
                                {"f", "Zg==", "MY======"},
                                {"fo", "Zm8=", "MZXQ===="},
                                {"foo", "Zm9v", "MZXW6==="},
                                {"foob", "Zm9vYg==", "MZXW6YQ="},
                                {"fooba", "Zm9vYmE=", "MZXW6YTB"},
                                {"foobar", "Zm9vYmFy", "MZXW6YTBOI======"}};
  for (const auto& tc : cases) {
    EXPECT_EQ(c::base64_encode(c::to_bytes(tc.plain)), tc.b64);
    EXPECT_EQ(c::base64_decode(tc.b64), c::to_bytes(tc.plain));
    EXPECT_EQ(c::base32_encode(c::to_bytes(tc.plain)), tc.b32);
    EXPECT_EQ(c::base32_decode(tc.b32), c::to_bytes(tc.plain));
  }
  for (std::string_view bad : {"Zm9", "Zm9v\n", "Zm=v", "Zm9v====", "Zg=\xc3"}) {
    EXPECT_FALSE(c::base64_decode(bad)) << bad;
  }
  // Decoding is strict: lower case, the digit 1, wrong padding and impossible symbol counts are
  // refused. A single "M" carries 5 bits, less than one byte.
  for (std::string_view bad : {"mzxw6===", "MZXW6==", "MZXW6Y1=", "M=======", "MZX=====", "MZXW6YQ========"}) {
    EXPECT_FALSE(c::base32_decode(bad)) << bad;
  }
}

}  // namespace
