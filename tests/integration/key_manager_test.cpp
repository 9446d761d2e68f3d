// The practice key's life on the database under test, with both key stores: the in-process store
// (desktop) and the dedicated Redis (server, QN_TEST_KEYSTORE_REDIS_URL).
#include <atomic>
#include <barrier>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include "app/models/cabinet.hpp"
#include "app/models/cabinet_key.hpp"
#include "app/models/user.hpp"
#include "app/services/keys/cabinet_key_format.hpp"
#include "app/services/keys/encryption_service_v2.hpp"
#include "app/services/keys/key_manager.hpp"
#include "app/services/keys/key_store.hpp"
#include "framework/kv/local_store.hpp"
#include "framework/kv/redis_store.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/schema.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/redis_lease.hpp"
#include "tests/support/test_env.hpp"
#include "tests/support/time_scale.hpp"

namespace {

using qn::crypto::Bytes;
using qn::models::CabinetKey;
using namespace qn::services;

// A model that keeps enciphered notes, so that the never-recreate guard sees encrypted data.
const bool kNotesDeclared = (qn::sql::TableRegistry::instance().add(qn::sql::Table{
                                  "test_encrypted_notes",
                                  {qn::sql::col::id(),
                                   qn::sql::col::integer("cabinet_id").not_null().refs("cabinets", qn::sql::OnDelete::cascade),
                                   qn::sql::col::text("_note_encrypted")}}),
                              true);
const bool kNotesRegistered = (qn::models::register_encrypted_column({"test_encrypted_notes", "_note_encrypted"}), true);

// Sees the one connection of a pool wait for a lock: on PostgreSQL its backend holds a lock not yet
// granted; on SQLite its busy handler is called, and keeps it waiting until released, then lets it try again.
class LockWaitProbe {
 public:
  explicit LockWaitProbe(qn::sql::Database& db) {
    auto s = db.session();
    if (s.is_postgresql()) {
      pid_ = s.scalar("SELECT pg_backend_pid()")->as_int();
    } else {
      auto* backend = static_cast<soci::sqlite3_session_backend*>(s.raw().get_backend());
      sqlite_api::sqlite3_busy_handler(backend->conn_, &LockWaitProbe::on_busy, this);
    }
  }
  LockWaitProbe(const LockWaitProbe&) = delete;
  LockWaitProbe& operator=(const LockWaitProbe&) = delete;

  // Called by the watched work when it ends.
  void finished() {
    std::lock_guard lock(mutex_);
    finished_ = true;
    changed_.notify_all();
  }
  // Answers once the connection waits for a lock (true) or its work ended first (false); `observer` reads
  // PostgreSQL's lock table.
  bool wait(qn::sql::Session& observer) {
    const auto deadline = std::chrono::steady_clock::now() + qn::test::scaled(std::chrono::seconds(10));
    std::unique_lock lock(mutex_);
    while (!waiting_ && !finished_ && std::chrono::steady_clock::now() < deadline) {
      if (pid_ == 0) {
        changed_.wait_until(lock, deadline);
        continue;
      }
      lock.unlock();
      const bool blocked =
          observer.scalar("SELECT count(*) FROM pg_locks WHERE pid = :pid AND NOT granted", {{"pid", pid_}})->as_int() > 0;
      lock.lock();
      if (blocked) waiting_ = true;
      else changed_.wait_for(lock, std::chrono::milliseconds(1));
    }
    return waiting_ && !finished_;
  }
  // Lets a connection held in the busy handler try again.
  void release() {
    std::lock_guard lock(mutex_);
    released_ = true;
    changed_.notify_all();
  }

 private:
  static int on_busy(void* self, int attempts) {
    auto* probe = static_cast<LockWaitProbe*>(self);
    std::unique_lock lock(probe->mutex_);
    probe->waiting_ = true;
    probe->changed_.notify_all();
    // Bounded, so that a faulty test cannot hang; once released, SQLite's own short retries.
    if (!probe->changed_.wait_for(lock, qn::test::scaled(std::chrono::seconds(10)), [probe] { return probe->released_; })) return 0;
    lock.unlock();
    sqlite_api::sqlite3_sleep(1);
    return attempts < 5000 ? 1 : 0;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::int64_t pid_ = 0;
  bool waiting_ = false;
  bool finished_ = false;
  bool released_ = false;
};

class KeyManagerTest : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "redis") {
      const char* server = std::getenv("QN_TEST_KEYSTORE_REDIS_URL");
      if (!server || !*server) GTEST_SKIP() << "QN_TEST_KEYSTORE_REDIS_URL not set";
      // The key store's names are fixed (practice and user ids): a database of its own for this test.
      lease.emplace(server);
      qn::kv::RedisOptions options;
      options.url = lease->url();
      options.connect_timeout = std::chrono::seconds(3);
      options.socket_timeout = std::chrono::seconds(3);
      key_store = std::make_shared<KeyStore>(std::make_shared<qn::kv::RedisStore>(options));
      key_store->client().flushdb();
    } else {
      key_store = std::make_shared<KeyStore>(std::make_shared<qn::kv::LocalStore>());
    }
    db = qn::test::fresh_database();
    km = std::make_unique<KeyManager>(db, key_store, 43200);
    cabinet = make_cabinet("Cabinet Vision");
    alice = make_user(cabinet, "alice");
    bruno = make_user(cabinet, "bruno");
  }

  std::int64_t make_cabinet(const std::string& nom) {
    auto s = db->session();
    qn::models::Cabinet c;
    c.nom = nom;
    const auto id = qn::models::Cabinet::create(s, c).id;
    s.commit();
    return id;
  }

  std::int64_t make_user(std::int64_t cabinet_id, const std::string& name) {
    auto s = db->session();
    qn::models::User u;
    u.cabinet_id = cabinet_id;
    u.username = name;
    u.email = name + "@example.fr";
    u.first_name = name;
    u.last_name = "Test";
    u.password_hash = "x";
    u.role_id = qn::models::Role::find_by_name(s, "Admin")->id;
    const auto id = qn::models::User::create(s, u).id;
    s.commit();
    return id;
  }

  std::optional<CabinetKey> row(std::int64_t user_id, std::int64_t cabinet_id) {
    auto s = db->session();
    return CabinetKey::get_for_user(s, user_id, cabinet_id);
  }
  std::int64_t copies(std::int64_t cabinet_id) {
    auto s = db->session();
    return CabinetKey::count_users_with_key(s, cabinet_id);
  }

  std::optional<qn::test::RedisDatabaseLease> lease;
  std::shared_ptr<KeyStore> key_store;
  std::shared_ptr<qn::sql::Database> db;
  std::unique_ptr<KeyManager> km;
  std::int64_t cabinet = 0, alice = 0, bruno = 0;
};

TEST_P(KeyManagerTest, FirstSignInMakesTheKeyAndASecondUserWithoutCopyGetsNone) {
  EXPECT_FALSE(km->setup_user_login(alice, cabinet, "pw-alice"));  // no copy yet
  ASSERT_TRUE(km->setup_key_at_sign_in(alice, cabinet, "pw-alice"));
  const auto key = km->get_cabinet_key_from_session(alice, cabinet);
  ASSERT_TRUE(key);
  EXPECT_EQ(key->size(), 32u);
  const auto r = row(alice, cabinet);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->key_version, 1);
  EXPECT_EQ(r->encrypted_cabinet_key.size(), 92u);
  EXPECT_EQ(KeyManager::decrypt_cabinet_key(r->encrypted_cabinet_key, "pw-alice"), key);
  {
    auto s = db->session();
    EXPECT_TRUE(CabinetKey::cabinet_has_key(s, cabinet));
    EXPECT_EQ(CabinetKey::get_key_version(s, cabinet), 1);
  }

  EXPECT_FALSE(km->setup_key_at_sign_in(bruno, cabinet, "pw-bruno"));
  EXPECT_FALSE(km->get_cabinet_key_from_session(bruno, cabinet));
  EXPECT_EQ(copies(cabinet), 1);
  EXPECT_EQ(row(alice, cabinet)->encrypted_cabinet_key, r->encrypted_cabinet_key);

  // Signing in again opens the same copy; signing out removes the key.
  km->cleanup_user_logout(alice);
  EXPECT_FALSE(km->get_cabinet_key_from_session(alice, cabinet));
  ASSERT_TRUE(km->setup_key_at_sign_in(alice, cabinet, "pw-alice"));
  EXPECT_EQ(km->get_cabinet_key_from_session(alice, cabinet), key);
  EXPECT_FALSE(km->setup_key_at_sign_in(alice, cabinet, "wrong"));
}

TEST_P(KeyManagerTest, NeverMakesASecondKeyForAPracticeWithAKeyOrEncryptedData) {
  ASSERT_TRUE(km->setup_key_at_sign_in(alice, cabinet, "pw-alice"));
  const auto before = row(alice, cabinet)->encrypted_cabinet_key;
  // Asked for a new key for a user who has a copy, or for another user: refused, nothing changed.
  EXPECT_FALSE(km->create_cabinet_key_for_user(alice, cabinet, "pw-alice"));
  EXPECT_FALSE(km->create_cabinet_key_for_user(bruno, cabinet, "pw-bruno"));
  EXPECT_EQ(row(alice, cabinet)->encrypted_cabinet_key, before);
  EXPECT_FALSE(row(bruno, cabinet));

  // A practice whose copies are gone but whose data is enciphered gets no new key either.
  const auto other = make_cabinet("Cabinet Orthoptie");
  const auto carole = make_user(other, "carole");
  {
    auto s = db->session();
    s.execute("INSERT INTO test_encrypted_notes (cabinet_id, _note_encrypted) VALUES (:c, 'AAAA')", {{"c", other}});
    s.commit();
  }
  EXPECT_FALSE(km->setup_key_at_sign_in(carole, other, "pw-carole"));
  EXPECT_EQ(copies(other), 0);
  EXPECT_FALSE(km->get_cabinet_key_from_session(carole, other));

  EXPECT_FALSE(km->create_cabinet_key_for_user(alice, 999999, "pw"));  // no such practice
}

TEST_P(KeyManagerTest, SimultaneousFirstSignInsMakeOneKey) {
  struct Round {
    const char* name;
    bool same_user;
    bool separate_key_stores;  // only the database lock stands between them
  } rounds[] = {{"two users", false, false}, {"one user twice", true, false}, {"database lock only", false, true}};
  for (const auto& round : rounds) {
    SCOPED_TRACE(round.name);
    const auto cab = make_cabinet(std::string("Cabinet ") + round.name);
    const std::int64_t users[2] = {make_user(cab, std::string("u1-") + round.name),
                                   round.same_user ? 0 : make_user(cab, std::string("u2-") + round.name)};
    KeyManager other(db, round.separate_key_stores ? std::make_shared<KeyStore>(std::make_shared<qn::kv::LocalStore>())
                                                   : key_store,
                     43200);
    KeyManager* managers[2] = {km.get(), &other};
    std::atomic<int> holders{0};
    std::barrier start(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i) {
      threads.emplace_back([&, i] {
        const auto user = round.same_user ? users[0] : users[i];
        start.arrive_and_wait();
        if (managers[i]->setup_key_at_sign_in(user, cab, "pw")) ++holders;
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(copies(cab), 1);
    EXPECT_EQ(holders.load(), round.same_user ? 2 : 1);
  }
}

// Another server (its own key store and connections, so only the database serialises) is half-way through
// making the practice's key: the practice row is locked and its copy written but not committed. A creation
// started meanwhile must wait for it, then see the copy and make nothing.
TEST_P(KeyManagerTest, CreationWaitsForAnotherCreatorsDatabaseLock) {
  auto other = db->session();
  ASSERT_TRUE(other.lock_row("cabinets", cabinet));
  CabinetKey::save(other, alice, cabinet, KeyManager::encrypt_cabinet_key(Bytes(32, 7), "pw-alice"), 1);

  auto second_db = qn::sql::Database::open(qn::test::test_database_url(), qn::sql::PoolOptions{.size = 1, .max_overflow = 0});
  LockWaitProbe waits(*second_db);
  KeyManager second(second_db, std::make_shared<KeyStore>(std::make_shared<qn::kv::LocalStore>()), 43200);
  bool created = true;
  std::thread t([&] {
    created = second.create_cabinet_key_for_user(bruno, cabinet, "pw-bruno");
    waits.finished();
  });
  auto observer = db->session();
  const bool waited = waits.wait(observer);
  other.commit();
  waits.release();
  t.join();
  EXPECT_TRUE(waited) << "the creation did not wait for the other creator's lock";
  EXPECT_FALSE(created);
  EXPECT_EQ(copies(cabinet), 1);
  EXPECT_FALSE(row(bruno, cabinet));
}

TEST_P(KeyManagerTest, PasswordChangeKeepsThePracticeKey) {
  ASSERT_TRUE(km->setup_key_at_sign_in(alice, cabinet, "old-pw"));
  std::optional<std::int64_t> signed_in = alice;
  EncryptionServiceV2 fields(*km, [&] { return signed_in; }, "poivre", std::nullopt);
  const auto enciphered = fields.encrypt_field("Antécédents: strabisme", cabinet);
  ASSERT_TRUE(enciphered);
  const auto blob_before = row(alice, cabinet)->encrypted_cabinet_key;

  EXPECT_FALSE(km->update_password(alice, cabinet, "not-the-old-pw", "new-pw"));
  EXPECT_EQ(row(alice, cabinet)->encrypted_cabinet_key, blob_before);

  ASSERT_TRUE(km->update_password(alice, cabinet, "old-pw", "new-pw"));
  EXPECT_NE(row(alice, cabinet)->encrypted_cabinet_key, blob_before);
  EXPECT_EQ(row(alice, cabinet)->key_version, 1);
  km->cleanup_user_logout(alice);
  EXPECT_FALSE(km->setup_key_at_sign_in(alice, cabinet, "old-pw"));
  ASSERT_TRUE(km->setup_key_at_sign_in(alice, cabinet, "new-pw"));
  EXPECT_EQ(fields.decrypt_field(*enciphered, cabinet), "Antécédents: strabisme");

  EXPECT_TRUE(km->update_password(bruno, cabinet, "a", "b"));  // no copy: nothing to re-wrap
  EXPECT_FALSE(row(bruno, cabinet));
}

TEST_P(KeyManagerTest, AdministratorGivesNewUsersACopy) {
  // A practice without key: the new user's creation makes it.
  ASSERT_TRUE(km->setup_key_for_new_user(alice, bruno, cabinet, "pw-bruno"));
  const auto key = km->get_cabinet_key_from_session(bruno, cabinet);
  ASSERT_TRUE(key);

  // With a key: shared from the administrator who holds it, opening with the new user's password.
  const auto carole = make_user(cabinet, "carole");
  EXPECT_FALSE(km->setup_key_for_new_user(alice, carole, cabinet, "pw-carole"));  // alice holds no key
  EXPECT_FALSE(row(carole, cabinet));
  ASSERT_TRUE(km->setup_key_for_new_user(bruno, carole, cabinet, "pw-carole"));
  km->cleanup_user_logout(carole);
  ASSERT_TRUE(km->setup_key_at_sign_in(carole, cabinet, "pw-carole"));
  EXPECT_EQ(km->get_cabinet_key_from_session(carole, cabinet), key);
  EXPECT_EQ(copies(cabinet), 2);

  // An administrator setting a password re-wraps the existing copy.
  ASSERT_TRUE(km->share_cabinet_key(bruno, carole, cabinet, "reset-pw"));
  EXPECT_EQ(copies(cabinet), 2);
  EXPECT_EQ(KeyManager::decrypt_cabinet_key(row(carole, cabinet)->encrypted_cabinet_key, "reset-pw"), key);

  // Deleting a user deletes the user's copy.
  {
    auto s = db->session();
    qn::models::User::find(s, carole)->remove(s);
    s.commit();
  }
  EXPECT_EQ(copies(cabinet), 1);
}

TEST_P(KeyManagerTest, WithoutALifetimeSignInGoesOnAndNobodyHoldsTheKey) {
  KeyManager no_ttl(db, key_store, 0);
  EXPECT_TRUE(no_ttl.setup_key_at_sign_in(alice, cabinet, "pw"));  // the copy is written
  EXPECT_EQ(copies(cabinet), 1);
  EXPECT_FALSE(no_ttl.get_cabinet_key_from_session(alice, cabinet));
  EXPECT_FALSE(no_ttl.setup_user_login(alice, cabinet, "pw"));
  EXPECT_TRUE(km->setup_user_login(alice, cabinet, "pw"));
}

TEST_P(KeyManagerTest, BlobsAreStoredByteForByte) {
  Bytes salt(32, 0x00), nonce(12, 0xFF);
  salt[5] = 0x80;
  const Bytes blob = cabinet_key::wrap_with(Bytes(32, 0x00), "pw", salt, nonce);
  {
    auto s = db->session();
    CabinetKey::save(s, alice, cabinet, blob, 1);
    s.commit();
    const char* probe = s.is_postgresql() ? "SELECT octet_length(encrypted_cabinet_key) FROM cabinet_keys"
                                          : "SELECT length(encrypted_cabinet_key) FROM cabinet_keys"
                                            " WHERE typeof(encrypted_cabinet_key) = 'blob'";
    EXPECT_EQ(s.scalar(probe)->as_int(), 92);
  }
  EXPECT_EQ(row(alice, cabinet)->encrypted_cabinet_key, blob);
  EXPECT_TRUE(km->setup_user_login(alice, cabinet, "pw"));
  EXPECT_EQ(km->get_cabinet_key_from_session(alice, cabinet), Bytes(32, 0x00));
}

TEST_P(KeyManagerTest, DesktopFirstRunWrapsTheKeyInTheCallersTransaction) {
  {
    auto s = db->session();
    s.begin();
    KeyManager::create_initial_key(s, alice, cabinet, "pw-admin");
    s.rollback();
  }
  EXPECT_EQ(copies(cabinet), 0);
  {
    auto s = db->session();
    s.begin();
    KeyManager::create_initial_key(s, alice, cabinet, "pw-admin");
    EXPECT_THROW(KeyManager::create_initial_key(s, bruno, cabinet, "pw"), std::runtime_error);
    s.commit();
  }
  EXPECT_FALSE(km->get_cabinet_key_from_session(alice, cabinet));
  EXPECT_TRUE(km->setup_key_at_sign_in(alice, cabinet, "pw-admin"));
}

INSTANTIATE_TEST_SUITE_P(KeyStores, KeyManagerTest, ::testing::Values("local", "redis"),
                         [](const auto& info) { return info.param; });

}  // namespace
