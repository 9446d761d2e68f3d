// Stored formats of the practice key, encrypted fields and encrypted files. Expected bytes were
// computed apart from this code: Python's hashlib, hmac and base64 with the cryptography package's
// AESGCM for GCM, and `openssl enc -aes-256-cbc` for the file cipher.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "app/services/keys/cabinet_key_format.hpp"
#include "app/services/keys/field_cipher.hpp"
#include "app/services/keys/file_cipher.hpp"

namespace {

using qn::crypto::Bytes;
namespace c = qn::crypto;
namespace ck = qn::services::cabinet_key;
namespace fc = qn::services::field_cipher;
namespace fl = qn::services::file_cipher;

// Pins the stored byte layouts of the wrapped practice key, encrypted fields and encrypted files,
// so that data already written can still be read. Inputs come from range, which stops before its
// upper end, and from formats_unhex; kKey is shared by the field and file tests and is also the
// key being wrapped. For each format, fixed vectors come first, then fresh encryptions that must
// open again, and inputs that must be refused. Wrapped keys and fields report failure in their
// return value, while the file cipher throws FileDecryptError.
Bytes range(int from, int to) {
  Bytes out;
  for (int i = from; i < to; ++i) out.push_back(static_cast<std::uint8_t>(i));
  return out;
}

// Reads two digits at a time and drops an odd last one: "abc" gives the single byte 0xAB. A pair
// such as "zz" makes std::stoi throw.
Bytes formats_unhex(std::string_view hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2) {
    out.push_back(static_cast<std::uint8_t>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16)));
  }
  return out;
}

const Bytes kKey = range(0, 32);
// The accented last letter makes the password's encoding matter: the same word with a plain "e"
// must not open the blob.
const char* kPassword = "motdepasse-é";
// salt 0x20..0x3f, nonce 0x40..0x4b, key 0..31 wrapped with kPassword.
const char* kBlobHex =
    "202122232425262728292a2b2c2d2e2f303132333435363738393a3b3c3d3e3f404142434445464748494a4b"
    "1826ae3f0e918d4ea8052a583b5c93092e7812bf41a0ba7c534ce8bd55325dbdab82cacc684b7758efe98d072dd2986b";

TEST(CabinetKeyFormat, WrapsToTheFixedVectorAndOpens) {
  const Bytes blob = formats_unhex(kBlobHex);
  EXPECT_EQ(c::hex_lower(ck::derive_key_from_password(kPassword, range(32, 64))),
            "6d8e544c9a63a5914cdc3084b59115747923e3370b75354f7202f0983220e8c6");
  // The blob is the 32-byte salt, the 12-byte nonce, then the 32-byte key encrypted and its
  // 16-byte tag, 92 bytes in all.
  EXPECT_EQ(ck::wrap_with(kKey, kPassword, range(32, 64), range(64, 76)), blob);
  EXPECT_EQ(ck::decrypt_cabinet_key(blob, kPassword), kKey);
  EXPECT_FALSE(ck::decrypt_cabinet_key(blob, "motdepasse-e"));
}

TEST(CabinetKeyFormat, AnyFlippedByteOrOtherLengthDoesNotOpen) {
  const Bytes blob = formats_unhex(kBlobHex);
  // Stops at 14 offsets from 0 to 91: five in the salt, two in the nonce, four in the encrypted
  // key and three in the tag.
  for (std::size_t i = 0; i < blob.size(); i += 7) {  // every field, with a stride that keeps PBKDF2 cheap
    Bytes bad = blob;
    bad[i] ^= 0x80;
    EXPECT_FALSE(ck::decrypt_cabinet_key(bad, kPassword)) << "byte " << i;
  }
  // One byte short, one zero byte too many, too short to hold even salt and nonce (44 bytes), and
  // empty.
  for (std::size_t len : {std::size_t{91}, std::size_t{93}, std::size_t{40}, std::size_t{0}}) {
    Bytes other = blob;
    other.resize(len, 0);
    EXPECT_FALSE(ck::decrypt_cabinet_key(other, kPassword)) << len;
  }
}

TEST(CabinetKeyFormat, FreshWrapsDifferAndBothOpen) {
  const Bytes key = ck::generate_cabinet_key();
  ASSERT_EQ(key.size(), 32u);
  const Bytes a = ck::encrypt_cabinet_key(key, "x"), b = ck::encrypt_cabinet_key(key, "x");
  EXPECT_EQ(a.size(), 92u);
  EXPECT_NE(a, b);
  EXPECT_EQ(ck::decrypt_cabinet_key(a, "x"), key);
  EXPECT_EQ(ck::decrypt_cabinet_key(b, "x"), key);
}

TEST(FieldCipher, FixedVectorAndRoundTrip) {
  const std::string value = "Dupont Éloïse, 12 rue de l'Église";  // 36 UTF-8 bytes
  const std::string expected =
      "yMnKy8zNzs/Q0dLTVQ0RtOi42+P9UHB9sXWOOMC23oh2Hs0Eicwbjf1SIo6g5VnDUoEnZUEU6rslphSyrXsgcA==";
  // The 12 nonce bytes fill exactly the first 16 base64 characters; the ciphertext and its tag
  // follow.
  EXPECT_EQ(fc::encrypt_with_nonce(value, kKey, range(200, 212)), expected);
  EXPECT_EQ(fc::decrypt(expected, kKey).value, value);

  const auto a = fc::encrypt(value, kKey), b = fc::encrypt(value, kKey);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(fc::decrypt(*b, kKey).value, value);
  // An empty value gives no ciphertext here, although encrypt_with_nonce does accept one, as the
  // next test shows with n = 0.
  EXPECT_FALSE(fc::encrypt("", kKey));
}

TEST(FieldCipher, LengthFollowsTheFormula) {
  for (std::size_t n : {0u, 1u, 2u, 3u, 4u, 17u, 100u, 1000u}) {
    const std::string text = fc::encrypt_with_nonce(std::string(n, 'a'), kKey, Bytes(12, 1));
    // 28 is the nonce (12) plus the tag (16). For n = 2, 32 / 3 rounds down to 10 and gives 40
    // characters; for n = 3, 33 / 3 is 11 and gives 44.
    EXPECT_EQ(text.size(), 4 * ((28 + n + 2) / 3)) << n;  // 4 * ceil((28 + n) / 3)
  }
}

TEST(FieldCipher, RefusesWhatIsNotItsOwn) {
  const std::string good = fc::encrypt_with_nonce("06 12 34 56 78", kKey, Bytes(12, 9));
  std::string altered = good;
  // Swaps in a letter that is sure to differ and is still valid base64, so decoding succeeds and
  // the refusal must come from the tag. Character 5 lies in the nonce part.
  altered[5] = altered[5] == 'A' ? 'B' : 'A';
  // 27 bytes is one less than the nonce and tag need together, so that text cannot be a stored
  // field even though it is valid base64.
  struct Case {
    const char* name;
    std::string text;
    Bytes key;
  } cases[] = {
      {"altered character", altered, kKey},
      {"other key", good, range(1, 33)},
      {"plain address", "12 rue de la Paix", kKey},
      {"base64 of 27 bytes", c::base64_encode(Bytes(27, 0)), kKey},
      {"empty", "", kKey},
  };
  for (const auto& tc : cases) {
    auto r = fc::decrypt(tc.text, tc.key);
    EXPECT_FALSE(r.value) << tc.name;
    EXPECT_FALSE(r.error.empty()) << tc.name;
  }
  // Authentic ciphertext of bytes that are not UTF-8 is refused too.
  const Bytes nonce(12, 3);
  Bytes raw = nonce;
  // 0xC3 opens a two-byte sequence and 0x28 cannot continue it. Key, nonce and tag are all right,
  // so only the UTF-8 check can refuse this one.
  const Bytes sealed = c::aes256_gcm_encrypt(kKey, nonce, Bytes{0xC3, 0x28});
  raw.insert(raw.end(), sealed.begin(), sealed.end());
  EXPECT_FALSE(fc::decrypt(c::base64_encode(raw), kKey).value);
}

TEST(BlindIndex, FixedVectorAndSeparation) {
  EXPECT_EQ(fc::blind_index("poivre-de-test", 3, "1850775123456"),
            "674d2ecf70aff03fb5b4fe0a866990d590f7f4d520e093ad5c4ae0a8b4423f57");
  // The number is part of the index, so equal values under 1 and 2 do not match. Case and trailing
  // blanks count too: callers must normalise a value the same way when storing and when searching.
  EXPECT_NE(fc::blind_index("p", 1, "abc"), fc::blind_index("p", 2, "abc"));
  EXPECT_NE(fc::blind_index("p", 1, "abc"), fc::blind_index("p", 1, "Abc"));
  EXPECT_NE(fc::blind_index("p", 1, "abc"), fc::blind_index("p", 1, "abc "));
}

TEST(FileCipher, FixedVectorsFromOpenssl) {
  const Bytes iv = range(16, 32);
  // Padding is added even to full blocks: 7 bytes get nine bytes of 0x09, 16 bytes get a whole
  // second block, and empty content becomes one block of padding.
  struct Case {
    std::string content;
    const char* hex;
  } cases[] = {
      {"Bonjour", "5f525151e12799598ef8c4fa593fae04"},
      {std::string(16, '\0'), "e9c3ef8ab23453e6f0749cd636e7a88e4320d513a3599bdeff3e9d418d0c168f"},
      {"", "5a6e045708fb7196f02e553d02c3a692"},
  };
  for (const auto& tc : cases) {
    const Bytes ct = fl::encrypt_content_with_iv(c::to_bytes(tc.content), kKey, iv);
    EXPECT_EQ(c::hex_lower(ct), tc.hex);
    EXPECT_EQ(fl::decrypt_content(ct, iv, kKey), c::to_bytes(tc.content));
  }
}

TEST(FileCipher, SizesAreIvPlusWholeBlocks) {
  for (std::size_t len : {0u, 1u, 15u, 16u, 17u, 31u, 32u, 1000u}) {
    const auto e = fl::encrypt_content(Bytes(len, 0x41), kKey);
    EXPECT_EQ(e.iv.size(), 16u);
    // For 15 bytes this gives 16, for 16 bytes 32. The IV is not counted; join puts it in front.
    EXPECT_EQ(e.ciphertext.size(), (len / 16 + 1) * 16) << len;
    EXPECT_EQ(fl::decrypt_stored(fl::join(e), kKey), Bytes(len, 0x41));
  }
}

TEST(FileCipher, WrongKeyOrDamageIsACleanFailure) {
  const Bytes iv = range(16, 32);
  const Bytes ct = formats_unhex("5f525151e12799598ef8c4fa593fae04");  // "Bonjour" under kKey
  // CBC carries no tag, so a wrong key is noticed only through bad padding. Another key could by
  // chance leave valid padding; these fixed inputs do not.
  EXPECT_THROW(fl::decrypt_content(ct, iv, range(1, 33)), fl::FileDecryptError);

  // Deciphers to "Bonjour" followed by 0x09 x 8 and a last byte 0x09 changed: pad bytes disagree.
  const Bytes forged = c::aes256_cbc_encrypt_blocks(kKey, iv, formats_unhex("426f6e6a6f7572090909090909090905"));
  EXPECT_THROW(fl::decrypt_content(forged, iv, kKey), fl::FileDecryptError);
  // A padding length runs from 1 to 16, so 0 is refused, and so is 0x11 (17) below.
  const Bytes zero_pad = c::aes256_cbc_encrypt_blocks(kKey, iv, formats_unhex("426f6e6a6f7572090909090909090900"));
  EXPECT_THROW(fl::decrypt_content(zero_pad, iv, kKey), fl::FileDecryptError);
  const Bytes big_pad = c::aes256_cbc_encrypt_blocks(kKey, iv, formats_unhex("426f6e6a6f7572090909090909090911"));
  EXPECT_THROW(fl::decrypt_content(big_pad, iv, kKey), fl::FileDecryptError);

  EXPECT_THROW(fl::decrypt_content({}, iv, kKey), fl::FileDecryptError);
  EXPECT_THROW(fl::decrypt_content(Bytes(17, 0), iv, kKey), fl::FileDecryptError);
  EXPECT_THROW(fl::decrypt_content(ct, Bytes(15, 0), kKey), fl::FileDecryptError);
  EXPECT_THROW(fl::decrypt_stored(Bytes(10, 0), kKey), fl::FileDecryptError);
}

TEST(FileCipher, LegacyKeyDerivation) {
  EXPECT_EQ(c::hex_lower(fl::derive_legacy_key("secret!", range(100, 132))),
            "dc1b5dad341ae9e93a410bbb1b31a1113b26253c06ba6d85bc00047a37a03a4e");
}

TEST(FileCipher, GuessesEncryptedFilesBySignature) {
  // The process id keeps test runs going on at the same time out of each other's files.
  const auto dir = std::filesystem::temp_directory_path() / ("qn-guess-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  const auto write = [&](const std::string& name, const std::string& bytes) {
    // The temporary stream closes at the end of this statement, so the bytes are on file before
    // looks_encrypted opens it.
    std::ofstream(dir / name, std::ios::binary) << bytes;
    return dir / name;
  };
  // Takes the files with a known signature past 16 bytes, so they are not turned down merely for
  // being as short as the 15-byte one.
  const std::string tail(20, 'x');
  struct Case {
    std::string name, bytes;
    bool encrypted;
  } cases[] = {
      {"a.jpg", "\xFF\xD8\xFF\xE0" + tail, false},
      {"a.png", "\x89PNG\r\n\x1A\n" + tail, false},
      {"a.gif", "GIF89a" + tail, false},
      {"a.pdf", "%PDF-1.7" + tail, false},
      {"a.docx", "PK\x03\x04" + tail, false},
      {"short", std::string(15, 'z'), false},
      {"enc", c::to_string(range(16, 32)) + c::to_string(formats_unhex("5a6e045708fb7196f02e553d02c3a692")), true},
  };
  // EXPECT lets the loop go on after a failure and reach remove_all; an ASSERT would return and
  // leave the folder behind.
  for (const auto& tc : cases) {
    EXPECT_EQ(fl::looks_encrypted(write(tc.name, tc.bytes)), tc.encrypted) << tc.name;
  }
  EXPECT_FALSE(fl::looks_encrypted(dir / "missing"));
  std::filesystem::remove_all(dir);
}

}  // namespace
