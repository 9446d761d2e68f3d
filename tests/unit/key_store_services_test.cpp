// The volatile key store's entries, their lifetime, and the field and file services that read them,
// over the in-process store with a fake clock. (The same entries on a real Redis and the database
// side of KeyManager are in the integration suite.)
#include <filesystem>
#include <fstream>
#include <iterator>

#include <gtest/gtest.h>

#include "app/services/keys/encryption_service.hpp"
#include "app/services/keys/encryption_service_v2.hpp"
#include "app/services/keys/field_cipher.hpp"
#include "app/services/keys/key_manager.hpp"
#include "app/services/keys/key_store.hpp"
#include "framework/kv/local_store.hpp"

namespace {

using qn::crypto::Bytes;
namespace c = qn::crypto;
using namespace qn::services;

Bytes range(int from, int to) {
  Bytes out;
  for (int i = from; i < to; ++i) out.push_back(static_cast<std::uint8_t>(i));
  return out;
}

struct KeyStoreFixture : ::testing::Test {
  double now = 1000;
  std::shared_ptr<qn::kv::LocalStore> kv = std::make_shared<qn::kv::LocalStore>(false, [this] { return now; });
  std::shared_ptr<KeyStore> store = std::make_shared<KeyStore>(kv);
  KeyManager km{nullptr, store, 3600};
};

using KeyStoreEntries = KeyStoreFixture;

TEST_F(KeyStoreEntries, StoredKeyIsFoundOnlyForItsPractice) {
  const Bytes key = range(0, 32);
  ASSERT_TRUE(km.store_cabinet_key_in_session(7, 3, key));
  EXPECT_EQ(kv->get("cabinet_key_session:7"), "AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=");
  EXPECT_EQ(kv->get("cabinet_key_cabinet:7"), "3");
  EXPECT_EQ(kv->ttl("cabinet_key_session:7"), 3600);
  EXPECT_EQ(kv->ttl("cabinet_key_cabinet:7"), 3600);

  EXPECT_EQ(km.get_cabinet_key_from_session(7, 3), key);
  EXPECT_FALSE(km.get_cabinet_key_from_session(7, 4));
  EXPECT_FALSE(km.get_cabinet_key_from_session(8, 3));
}

TEST_F(KeyStoreEntries, LifetimeRunsFromTheWriteAndIsNeverExtended) {
  ASSERT_TRUE(km.store_cabinet_key_in_session(7, 3, range(0, 32)));
  now += 3599;
  EXPECT_TRUE(km.get_cabinet_key_from_session(7, 3));  // reading does not extend it
  now += 2;
  EXPECT_FALSE(km.get_cabinet_key_from_session(7, 3));

  ASSERT_TRUE(km.store_cabinet_key_in_session(7, 3, range(0, 32)));  // a new sign-in starts a new lifetime
  now += 3000;
  EXPECT_TRUE(km.get_cabinet_key_from_session(7, 3));
}

TEST_F(KeyStoreEntries, SignOutClearsBothEntries) {
  ASSERT_TRUE(km.store_cabinet_key_in_session(7, 3, range(0, 32)));
  km.cleanup_user_logout(7);
  EXPECT_FALSE(kv->get("cabinet_key_session:7"));
  EXPECT_FALSE(kv->get("cabinet_key_cabinet:7"));
  EXPECT_FALSE(km.get_cabinet_key_from_session(7, 3));
}

TEST_F(KeyStoreEntries, DamagedEntriesAnswerNothing) {
  ASSERT_TRUE(kv->set("cabinet_key_cabinet:7", "trois"));
  ASSERT_TRUE(kv->set("cabinet_key_session:7", c::base64_encode(range(0, 32))));
  EXPECT_FALSE(km.get_cabinet_key_from_session(7, 3));
  ASSERT_TRUE(kv->set("cabinet_key_cabinet:7", "3"));
  ASSERT_TRUE(kv->set("cabinet_key_session:7", "pas du base64!"));
  EXPECT_FALSE(km.get_cabinet_key_from_session(7, 3));
}

TEST(KeyStoreSettings, NonPositiveLifetimeOrNoStoreFailsCleanly) {
  auto kv = std::make_shared<qn::kv::LocalStore>();
  for (int ttl : {0, -5}) {
    KeyManager km(nullptr, std::make_shared<KeyStore>(kv), ttl);
    EXPECT_FALSE(km.store_cabinet_key_in_session(1, 1, range(0, 32)));
    EXPECT_FALSE(km.get_cabinet_key_from_session(1, 1));
  }
  EXPECT_TRUE(kv->keys("*").empty());

  auto missing = std::make_shared<KeyStore>(nullptr);
  try {
    missing->client();
    FAIL() << "a key store without URL must refuse";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "Dedicated volatile key store is required");
  }
  KeyManager km(nullptr, missing, 3600);
  EXPECT_FALSE(km.store_cabinet_key_in_session(1, 1, range(0, 32)));
  EXPECT_FALSE(km.get_cabinet_key_from_session(1, 1));
  km.cleanup_user_logout(1);  // logged, not raised
}

struct FieldServiceFixture : KeyStoreFixture {
  std::optional<std::int64_t> signed_in = 7;
  EncryptionServiceV2 service{km, [this] { return signed_in; }, "poivre-de-test", std::string(40, 's')};
};

using FieldService = FieldServiceFixture;

TEST_F(FieldService, RoundTripUnderTheSignedInUsersKey) {
  ASSERT_TRUE(km.store_cabinet_key_in_session(7, 3, range(0, 32)));
  EXPECT_TRUE(service.is_encryption_available(3));
  const std::string value = "Allergie à la pénicilline — Ærøskøbing 𝄞";
  const auto a = service.encrypt_field(value, 3), b = service.encrypt_field(value, 3);
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(service.decrypt_field(*a, 3), value);
  // The fixed vector of the format opens through the service too.
  EXPECT_EQ(service.decrypt_field(field_cipher::encrypt_with_nonce("x", range(0, 32), Bytes(12, 0)), 3), "x");
}

TEST_F(FieldService, WithoutTheKeyNothingIsAnswered) {
  ASSERT_TRUE(km.store_cabinet_key_in_session(7, 3, range(0, 32)));
  const auto enc = service.encrypt_field("0612345678", 3);
  ASSERT_TRUE(enc);
  EXPECT_FALSE(service.encrypt_field("", 3));
  EXPECT_FALSE(service.decrypt_field("", 3));
  EXPECT_FALSE(service.encrypt_field("0612345678", 4));  // entry bound to practice 3
  EXPECT_FALSE(service.decrypt_field(*enc, 4));
  EXPECT_FALSE(service.decrypt_field("12 rue de la Paix", 3));
  EXPECT_FALSE(service.is_encryption_available(4));
  signed_in.reset();
  EXPECT_FALSE(service.decrypt_field(*enc, 3));
  EXPECT_FALSE(service.encrypt_field("0612345678", 3));
  EXPECT_FALSE(service.is_encryption_available(3));
}

TEST_F(FieldService, BlindIndexUsesThePepperElseTheSecretsFirst32Characters) {
  EXPECT_EQ(service.compute_blind_index("1850775123456", 3),
            "674d2ecf70aff03fb5b4fe0a866990d590f7f4d520e093ad5c4ae0a8b4423f57");
  EXPECT_FALSE(service.compute_blind_index("", 3));
  signed_in.reset();  // the blind index needs no key
  EXPECT_TRUE(service.compute_blind_index("x", 3));

  EncryptionServiceV2 from_secret(km, {}, "", std::string(20, 's') + std::string(12, 't') + "ignored");
  EXPECT_EQ(from_secret.compute_blind_index("1850775123456", 3),
            "bf9eb18a80a5b07e4c568daa6ccac768bd118f25a5a09a38a492688d088dcd72");
  EncryptionServiceV2 neither(km, {}, "", std::nullopt);
  EXPECT_FALSE(neither.compute_blind_index("1850775123456", 3));
}

struct FileServiceFixture : KeyStoreFixture {
  std::shared_ptr<qn::kv::LocalStore> main = std::make_shared<qn::kv::LocalStore>();
  EncryptionService files{km, main};
  std::filesystem::path dir = std::filesystem::temp_directory_path() / ("qn-files-" + std::to_string(::getpid()));

  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override { std::filesystem::remove_all(dir); }

  std::filesystem::path write(const std::string& name, const Bytes& bytes) {
    std::ofstream(dir / name, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                      static_cast<std::streamsize>(bytes.size()));
    return dir / name;
  }
  Bytes read(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return Bytes(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
};

using FileService = FileServiceFixture;

TEST_F(FileService, LegacyKeyComesFromThePracticeSaltAndIsStoredBesideThePracticeKey) {
  ASSERT_TRUE(files.setup_user_encryption(7, 3, "secret!"));
  const auto salt = c::base64_decode(*main->get("cabinet_salt:3"));
  ASSERT_TRUE(salt);
  EXPECT_EQ(salt->size(), 32u);
  EXPECT_EQ(main->ttl("cabinet_salt:3"), -1);
  const Bytes legacy = file_cipher::derive_legacy_key("secret!", *salt);
  EXPECT_EQ(kv->get("user_encryption_key:7"), c::base64_encode(legacy));
  EXPECT_EQ(kv->get("user_encryption_cabinet:7"), "3");
  EXPECT_EQ(kv->ttl("user_encryption_key:7"), 3600);

  // The salt is made once: a second user of the practice derives from the same one.
  ASSERT_TRUE(files.setup_user_encryption(8, 3, "secret!"));
  EXPECT_EQ(kv->get("user_encryption_key:8"), c::base64_encode(legacy));

  EXPECT_EQ(files.get_session_key(7, 3), legacy);
  EXPECT_FALSE(files.get_session_key(7, 4));  // legacy pair bound to practice 3
  ASSERT_TRUE(km.store_cabinet_key_in_session(7, 3, range(0, 32)));
  EXPECT_EQ(files.get_session_key(7, 3), range(0, 32));  // the practice key comes first

  files.cleanup_user_encryption(7);
  km.cleanup_user_logout(7);
  EXPECT_FALSE(files.get_session_key(7, 3));
}

TEST_F(FileService, FilesRoundTripAndStayPlainWithoutAKey) {
  const Bytes content = c::to_bytes("%PDF-1.7 ordonnance");
  const auto path = write("ordonnance.pdf", content);
  EXPECT_FALSE(files.encrypt_file(path, 7, 3));
  EXPECT_EQ(read(path), content);
  EXPECT_FALSE(files.decrypt_file(path, 7, 3));

  ASSERT_TRUE(km.store_cabinet_key_in_session(7, 3, range(0, 32)));
  ASSERT_TRUE(files.encrypt_file(path, 7, 3));
  EXPECT_FALSE(std::filesystem::exists(dir / "ordonnance.pdf.enc"));
  const Bytes stored = read(path);
  EXPECT_EQ(stored.size(), 16u + 32u);
  EXPECT_TRUE(EncryptionService::is_file_encrypted(path));
  EXPECT_EQ(files.decrypt_file(path, 7, 3), content);

  // A colleague holding the practice key reads it too.
  ASSERT_TRUE(km.store_cabinet_key_in_session(8, 3, range(0, 32)));
  EXPECT_EQ(files.decrypt_file(path, 8, 3), content);
}

TEST_F(FileService, LegacyFileDoesNotOpenOnceThePracticeKeyIsHeld) {
  // "Bonjour" under key 0..31 with IV 16..31 (openssl enc); the practice key 1..32 fails its padding.
  Bytes stored = range(16, 32);
  const Bytes ct = file_cipher::encrypt_content_with_iv(c::to_bytes("Bonjour"), range(0, 32), range(16, 32));
  stored.insert(stored.end(), ct.begin(), ct.end());
  const auto path = write("note.bin", stored);

  files.store_session_key(7, 3, range(0, 32));
  EXPECT_EQ(files.decrypt_file(path, 7, 3), c::to_bytes("Bonjour"));
  ASSERT_TRUE(km.store_cabinet_key_in_session(7, 3, range(1, 33)));
  EXPECT_FALSE(files.decrypt_file(path, 7, 3));
}

}  // namespace
