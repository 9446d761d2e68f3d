// The assistant's data side on a fresh database: two practices, a practitioner with a colleague, an
// administrator and a secretary in the first, a practitioner in the second; the field cipher over an
// in-process key store (the practice key is in hand once `unlock` ran) and the in-process cache.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/ai/proposals.hpp"
#include "app/ai/registry.hpp"
#include "app/models/sharing.hpp"
#include "app/models/user.hpp"
#include "app/services/keys/encryption_service_v2.hpp"
#include "app/services/keys/key_manager.hpp"
#include "app/services/keys/key_store.hpp"
#include "app/services/redis_service.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/kv/local_store.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/patient_records.hpp"

namespace qn::ai_test {

using Json = nlohmann::ordered_json;

class AssistantTest : public test::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    cache = std::make_shared<services::RedisService>(std::make_shared<kv::LocalStore>(true),
                                                     std::make_shared<kv::LocalStore>(true),
                                                     std::make_shared<kv::LocalStore>(false));
    keys = std::make_shared<services::KeyManager>(
        nullptr, std::make_shared<services::KeyStore>(std::make_shared<kv::LocalStore>(false)), 3600);
    cipher = std::make_shared<services::EncryptionServiceV2>(*keys, [this] { return signed_in; }, "poivre-de-test",
                                                             std::string(40, 's'));
    a = test::make_cabinet(s(), "Cabinet A");
    b = test::make_cabinet(s(), "Cabinet B");
    prat = test::make_user(s(), a, "praticien_a", "Praticien");
    colleague = test::make_user(s(), a, "collegue_a", "Praticien");
    admin = test::make_user(s(), a, "admin_a", "Admin");
    secretaire = test::make_user(s(), a, "secretaire_a", "Secrétaire");
    other = test::make_user(s(), b, "praticien_b", "Praticien");
    s().commit();
  }

  // The user holds its practice's key from now on.
  void unlock(std::int64_t user) {
    const auto u = models::User::find(s(), user).value();
    ASSERT_TRUE(keys->store_cabinet_key_in_session(user, u.cabinet_id,
                                                   crypto::Bytes(32, static_cast<std::uint8_t>(u.cabinet_id))));
    signed_in = user;
  }

  // The context of a user (the user row is kept for the context's life).
  ai::Context& ctx(std::int64_t user) {
    auto& slot = users[user];
    if (!slot) slot = std::make_unique<models::User>(models::User::find(s(), user).value());
    auto& c = contexts[user];
    c = std::make_unique<ai::Context>(s(), *slot, cache.get(), cipher.get());
    return *c;
  }

  void grant(std::int64_t grantor, std::int64_t grantee, const std::string& kind, bool access = true,
             bool view = true) {
    auto g = models::PractitionerSharingGrant::get_or_create(s(), grantor, grantee, a);
    *g.access_flag(kind) = access;
    *g.view_flag(kind) = view;
    g.save(s());
    s().commit();
    cache->delete_cache("sharing_grants:*");
  }

  std::int64_t patient(std::int64_t owner, const std::string& nom, std::int64_t cabinet = 0) {
    const auto id = test::make_patient(s(), cabinet ? cabinet : a, owner, nom);
    s().commit();
    return id;
  }

  std::int64_t scalar(const std::string& sql, const sql::Params& params = {}) {
    return s().scalar(sql, params).value_or(sql::Value(0)).as_int();
  }

  // The French text of the refusal `fn` raises, or "" when it raises none.
  template <class Error, class F>
  static std::string refusal(F&& fn) {
    try {
      fn();
    } catch (const Error& e) {
      return e.what();
    }
    return "";
  }

  std::shared_ptr<services::RedisService> cache;
  std::shared_ptr<services::KeyManager> keys;
  std::shared_ptr<services::EncryptionServiceV2> cipher;
  std::optional<std::int64_t> signed_in;
  std::map<std::int64_t, std::unique_ptr<models::User>> users;
  std::map<std::int64_t, std::unique_ptr<ai::Context>> contexts;
  std::int64_t a = 0, b = 0, prat = 0, colleague = 0, admin = 0, secretaire = 0, other = 0;
};

}  // namespace qn::ai_test
