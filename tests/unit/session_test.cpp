/*
 * Exercises the session layer from signed values up to signing in. The SessionManager hands out a
 * signed identifier as the cookie while the data stay in a backend; Csrf, the flash messages and
 * the LoginManager then work on the Session they are handed. Time is passed as an argument or read
 * through lambdas from a plain variable, so a test ages stored values by adding to it and nothing
 * waits. Where a cookie is returned as an optional, an absent one means the browser's cookie is
 * left alone, which differs from a result that orders its removal.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "framework/kv/local_store.hpp"
#include "framework/session/csrf.hpp"
#include "framework/session/flash.hpp"
#include "framework/session/login_manager.hpp"
#include "framework/session/session.hpp"
#include "framework/session/signer.hpp"

namespace {

using namespace qn::session;
// The fixtures and most signers share this key, so a refusal under it comes from the salt, the
// content or the date. Tests about a foreign key build one of the same length from another letter,
// so that only the key differs.
const std::string kSecret(40, 's');

TEST(Signer, RefusesTamperingOtherSaltsAndOtherKeys) {
  Signer s(kSecret, "session");
  // The payload has a dot of its own, and unsign must give it back whole instead of cutting it
  // there.
  const auto signed_value = s.sign("abc.def");
  EXPECT_EQ(s.unsign(signed_value), "abc.def");
  std::string tampered = signed_value;
  tampered[0] = 'x';
  EXPECT_EQ(s.unsign(tampered), std::nullopt);
  EXPECT_EQ(s.unsign("abc"), std::nullopt);
  // The key is the same and only the salt differs: a value signed for one purpose must not pass
  // for another, such as a session cookie presented as a CSRF token.
  EXPECT_EQ(Signer(kSecret, "csrf-token").unsign(signed_value), std::nullopt);
  EXPECT_EQ(Signer(std::string(40, 't'), "session").unsign(signed_value), std::nullopt);
}

TEST(Signer, TimedValuesExpire) {
  Signer s(kSecret, "csrf-token");
  const auto token = s.sign_timed("secret", 1000);
  // The age limit is inclusive. Signed at 1000 with a limit of 3600, the token is still good at
  // 4600, when its age is exactly 3600, and expired at 4601.
  EXPECT_EQ(s.unsign_timed(token, 3600, 4600).status, Signer::Status::ok);
  EXPECT_EQ(s.unsign_timed(token, 3600, 4601).status, Signer::Status::expired);
  EXPECT_EQ(s.unsign_timed(token, std::nullopt, 10'000'000).status, Signer::Status::ok);
  EXPECT_EQ(s.unsign_timed(token, 3600, 4600).value, "secret");
  // Checked at the very second it claims to be signed, this value cannot be too old, so the status
  // has to come from its signature.
  EXPECT_EQ(s.unsign_timed("secret.1000.forged", 3600, 1000).status, Signer::Status::bad_signature);
}

TEST(Base64Url, RoundTripsEveryLength) {
  std::string bytes;
  // Lengths 0 to 69 cover each remainder modulo 3, where the last base64 group differs.
  // Multiplying by 37 also brings in bytes above 127 from i = 4 on (148), which a signed char
  // holds as negative numbers.
  for (int i = 0; i < 70; ++i) {
    EXPECT_EQ(b64url_decode(b64url_encode(bytes)), bytes) << i;
    bytes.push_back(static_cast<char>(i * 37));
  }
  // Plus and slash belong to the standard base64 alphabet; the URL form uses a hyphen and an
  // underscore instead, so the decoder refuses them.
  EXPECT_EQ(b64url_decode("a+b/"), std::nullopt);
  EXPECT_NE(random_token(), random_token());
}

// Sessions over either backend, with the manager that signs the cookie.
struct SessionFixture : ::testing::TestWithParam<bool> {
  // Clock of whichever backend is built, in seconds. The lambdas capture the fixture and read this
  // at each call, so a test moves time on after the backend exists.
  double t = 100.0;
  // Kept beside the manager so that a test can look into the storage directly or give the same
  // storage to a second manager.
  std::shared_ptr<SessionBackend> backend;
  std::unique_ptr<SessionManager> manager;
  void SetUp() override {
    if (GetParam()) {
      backend = std::make_shared<MemorySessionBackend>(1000, [this] { return t; });
    } else {
      auto store = std::make_shared<qn::kv::LocalStore>(true, [this] { return t; });
      backend = std::make_shared<KvSessionBackend>(store, "quillarion:");
    }
    manager = std::make_unique<SessionManager>(backend, SessionSettings{}, kSecret);
  }
};

TEST_P(SessionFixture, SurvivesAcrossRequestsAndExpiresAfterTwoHours) {
  Session s = manager->open(nullptr);
  EXPECT_TRUE(s.is_new());
  EXPECT_EQ(manager->save(s), std::nullopt);  // nothing stored for an untouched session
  s.set("a", 1);
  auto cookie = manager->save(s);
  ASSERT_TRUE(cookie);
  EXPECT_EQ(cookie->action, SessionCookie::Action::set);
  EXPECT_EQ(cookie->value.find(s.sid()), 0u);

  Session again = manager->open(&cookie->value);
  EXPECT_FALSE(again.is_new());
  EXPECT_EQ(again.data()["a"], 1);

  t += 7199;
  EXPECT_FALSE(manager->open(&cookie->value).is_new());
  // Age 7199 is still valid and age 7200 is not, so the lifetime ends on the exact second. The
  // open just before did not extend it: reading a session without saving it leaves its end where
  // it was.
  t += 1;
  EXPECT_TRUE(manager->open(&cookie->value).empty());
}

TEST_P(SessionFixture, ForgedOrUnknownCookiesGiveANewSession) {
  Session s = manager->open(nullptr);
  s.set("user", "7");
  auto cookie = manager->save(s);
  // The bare identifier, without its signature, is refused.
  const std::string bare = s.sid();
  EXPECT_TRUE(manager->open(&bare).is_new());
  const std::string forged = s.sid() + ".AAAA";
  EXPECT_TRUE(manager->open(&forged).is_new());
  // The second manager shares the backend, so a record does exist under this identifier; only the
  // key behind the signature tells the two cookies apart.
  const std::string other = SessionManager(backend, {}, std::string(40, 'o')).save(s)->value;
  EXPECT_TRUE(manager->open(&other).is_new());
}

TEST_P(SessionFixture, EmptiedSessionIsRemovedAndItsCookieDropped) {
  Session s = manager->open(nullptr);
  s.set("a", 1);
  auto cookie = manager->save(s);
  Session again = manager->open(&cookie->value);
  again.clear();
  // This session was stored before being emptied, so save has a record to delete and a cookie to
  // withdraw. A new session that was never touched gives no cookie action at all.
  auto out = manager->save(again);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->action, SessionCookie::Action::remove);
  EXPECT_EQ(backend->load(s.sid()), std::nullopt);
}

TEST_P(SessionFixture, RegenerateMovesTheDataToANewIdentifier) {
  Session s = manager->open(nullptr);
  s.set("a", 1);
  auto old_cookie = manager->save(s);
  Session again = manager->open(&old_cookie->value);
  const std::string old_sid = again.sid();
  // The identifier comes from the manager, and the test looks for the move only after the save
  // that follows.
  again.regenerate(manager->new_sid());
  auto cookie = manager->save(again);
  ASSERT_TRUE(cookie);
  EXPECT_NE(again.sid(), old_sid);
  // The old cookie still carries a genuine signature. It yields a new session because the backend
  // no longer holds anything under the old identifier.
  EXPECT_TRUE(manager->open(&old_cookie->value).is_new());
  EXPECT_EQ(manager->open(&cookie->value).data()["a"], 1);
}

TEST_P(SessionFixture, InvalidUtf8IsStoredReplacedInsteadOfFailing) {
  Session s = manager->open(nullptr);
  // The byte E9 is "é" in Latin-1 but an incomplete sequence in UTF-8, which JSON text cannot
  // hold. It comes back as U+FFFD, the three bytes EF BF BD, and the letters before it are kept.
  s.set("note", std::string("caf\xe9"));
  auto cookie = manager->save(s);
  ASSERT_TRUE(cookie);
  EXPECT_EQ(manager->open(&cookie->value).get_string("note"), "caf\xef\xbf\xbd");
}

INSTANTIATE_TEST_SUITE_P(Backends, SessionFixture, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "memory" : "kv"; });

TEST(MemorySessionBackend, DiscardsExpiredThenOldestBeyondThreshold) {
  double t = 0;
  MemorySessionBackend b(3, [&] { return t; });
  b.save("old", "{}", 10);
  t = 1;
  b.save("a", "{}", 7200);
  b.save("b", "{}", 7200);
  t = 11;  // "old" has expired
  b.save("c", "{}", 7200);
  EXPECT_EQ(b.size(), 3u);
  EXPECT_EQ(b.load("old"), std::nullopt);
  b.save("a", "{\"x\":1}", 7200);  // rewriting makes "a" the most recent
  // A fourth live entry exceeds the threshold of 3. Since "a" was rewritten after "b" and "c", the
  // order from the oldest is b, c, a, and "b" is the one dropped.
  b.save("d", "{}", 7200);
  EXPECT_EQ(b.size(), 3u);
  EXPECT_EQ(b.load("b"), std::nullopt);
  EXPECT_EQ(b.load("a"), "{\"x\":1}");
  EXPECT_TRUE(b.load("c") && b.load("d"));
}

// Settings are handed over when make builds the checker, so a test that changes them calls make
// again. The clock needs no rebuild, because the lambda reads it at each call.
struct CsrfFixture : ::testing::Test {
  std::int64_t now = 1'700'000'000;
  CsrfSettings settings;
  Session session{"sid", nlohmann::json::object(), true};
  std::unique_ptr<Csrf> csrf;
  void make() { csrf = std::make_unique<Csrf>(kSecret, settings, [this] { return now; }); }
  void SetUp() override { make(); }
  // A plain HTTP request without a referrer, so that the token alone decides. Tests of the other
  // rules start from it and alter one field at a time.
  CsrfRequest post(std::optional<std::string> token) {
    return CsrfRequest{"POST", "patients.create", false, "localhost:5000", std::nullopt, std::move(token)};
  }
  // An empty result means the request was accepted. Only CsrfError is turned into text; another
  // exception would escape and fail the test.
  std::string refusal(const CsrfRequest& r) {
    try {
      csrf->protect(session, r);
      return "";
    } catch (const CsrfError& e) {
      return e.what();
    }
  }
};

TEST_F(CsrfFixture, AcceptsItsOwnTokenAndRefusesTheRestInFrench) {
  const auto token = csrf->generate(session);
  EXPECT_EQ(refusal(post(token)), "");
  EXPECT_EQ(refusal(post(std::nullopt)), "Le jeton CSRF est manquant.");
  EXPECT_EQ(refusal(post(token + "x")), "Le jeton CSRF est invalide.");
  Session other{"sid2", nlohmann::json::object(), true};
  // The token is genuine but this session holds no secret yet. The second attempt, after generate,
  // covers a session whose own secret differs.
  EXPECT_THROW(csrf->protect(other, post(token)), CsrfError);
  csrf->generate(other);
  EXPECT_THROW(csrf->protect(other, post(token)), CsrfError);  // another session's secret
  now += 3601;
  EXPECT_EQ(refusal(post(token)), "Le jeton CSRF a expiré.");
}

TEST_F(CsrfFixture, NeverExpiresWithoutTimeLimit) {
  settings.time_limit = std::nullopt;
  make();
  const auto token = csrf->generate(session);
  now += 10 * 365 * 86400;
  EXPECT_EQ(refusal(post(token)), "");
}

TEST_F(CsrfFixture, SafeMethodsExemptionsAndDisabledProtectionPass) {
  auto get = post(std::nullopt);
  get.method = "GET";
  EXPECT_EQ(refusal(get), "");
  csrf->exempt_endpoint("documents.onlyoffice_callback");
  csrf->exempt_group("public_booking");
  auto r = post(std::nullopt);
  r.endpoint = "documents.onlyoffice_callback";
  EXPECT_EQ(refusal(r), "");
  r.endpoint = "public_booking.reserver";
  EXPECT_EQ(refusal(r), "");
  // Exempting one endpoint does not cover its neighbours under "documents", whereas the exempted
  // group covers "public_booking.reserver" by the part before the dot.
  r.endpoint = "documents.delete";
  EXPECT_NE(refusal(r), "");
  settings.enabled = false;
  make();
  EXPECT_EQ(refusal(post(std::nullopt)), "");
}

TEST_F(CsrfFixture, ReferrerMustNameThisHostOverHttps) {
  const auto token = csrf->generate(session);
  // The token is valid throughout, so each refusal below is due to the referrer alone.
  auto r = post(token);
  r.https = true;
  EXPECT_EQ(refusal(r), "L'en-tête Referer est manquant.");
  r.referrer = "https://evil.example/form";
  EXPECT_EQ(refusal(r), "Le référent ne correspond pas à l'hôte.");
  r.referrer = "http://localhost:5000/patients";
  EXPECT_NE(refusal(r), "");
  // The host is compared without regard to case, and the path and query play no part.
  r.referrer = "https://LOCALHOST:5000/patients?x=1";
  EXPECT_EQ(refusal(r), "");
  settings.ssl_strict = false;
  make();
  r.referrer.reset();
  EXPECT_EQ(refusal(r), "");
}

TEST(Flash, MessagesAreTakenOnceInOrder) {
  Session s;
  flash(s, "Patient créé.", "success");
  flash(s, "Attention", "warning");
  EXPECT_TRUE(s.modified());
  auto all = take_flashes(s);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[0].category, "success");
  EXPECT_EQ(all[1].message, "Attention");
  EXPECT_TRUE(take_flashes(s).empty());
  // Filtering works on the list already taken, since the session no longer holds any message.
  auto warnings = filter_flashes(all, {"warning"});
  ASSERT_EQ(warnings.size(), 1u);
  EXPECT_EQ(warnings[0].message, "Attention");
}

struct TestUser : AuthUser {
  TestUser(std::int64_t i, bool a = true) : id(i), active(a) {}
  std::int64_t auth_id() const override { return id; }
  bool auth_active() const override { return active; }
  std::int64_t id;
  bool active;
};

struct LoginFixture : ::testing::Test {
  std::int64_t now = 1'700'000'000;
  LoginManager lm{kSecret, RememberSettings{}, [this] { return now; }};
  // Keyed by the identifier as text, the form in which the loader receives it. The loader searches
  // this map at each call, so a test may add users after SetUp. User 8 is inactive.
  std::map<std::string, std::shared_ptr<TestUser>> users{{"7", std::make_shared<TestUser>(7)},
                                                          {"8", std::make_shared<TestUser>(8, false)}};
  void SetUp() override {
    lm.set_user_loader([this](const std::string& id) -> std::shared_ptr<AuthUser> {
      auto it = users.find(id);
      return it == users.end() ? nullptr : it->second;
    });
  }
};

TEST_F(LoginFixture, LoginLogoutAndInactiveUsers) {
  Session s;
  std::vector<std::int64_t> seen;
  lm.on_login([&](Session&, const AuthUser& u) { seen.push_back(u.auth_id()); });
  // The negative sign lets one list record both events and their order. The refused sign-in of
  // user 8 must leave no entry, hence exactly 7 then -7.
  lm.on_logout([&](Session&, const AuthUser& u) { seen.push_back(-u.auth_id()); });
  EXPECT_FALSE(lm.login_user(s, *users["8"]));
  EXPECT_EQ(lm.user_for(s, nullptr), nullptr);
  EXPECT_TRUE(lm.login_user(s, *users["7"]));
  EXPECT_EQ(lm.user_for(s, nullptr)->auth_id(), 7);
  EXPECT_EQ(lm.remember_cookie_update(s), std::nullopt);
  lm.logout_user(s, users["7"].get(), false);
  EXPECT_EQ(lm.user_for(s, nullptr), nullptr);
  EXPECT_EQ(seen, (std::vector<std::int64_t>{7, -7}));
}

TEST_F(LoginFixture, RememberCookieSignsInAgainUntilItsDate) {
  Session first;
  lm.login_user(first, *users["7"], true);
  auto cookie = lm.remember_cookie_update(first);
  ASSERT_TRUE(cookie && !cookie->empty());

  Session expired_session;  // the server-side session is gone; the cookie remains
  auto user = lm.user_for(expired_session, &*cookie);
  ASSERT_TRUE(user);
  EXPECT_EQ(user->auth_id(), 7);
  // A session opened from the remember cookie is marked as not fresh, which sets it apart from one
  // where the user has just signed in.
  EXPECT_EQ(expired_session.data()[LoginManager::kFreshKey], false);

  std::string forged = *cookie;
  // Picks another digit when the first is already 8, so the cookie is certain to change.
  forged[0] = forged[0] == '8' ? '9' : '8';
  Session s2;
  EXPECT_EQ(lm.user_for(s2, &forged), nullptr);

  // Logout asks the browser to drop the cookie, and this request no longer signs in with it.
  lm.logout_user(expired_session, user.get(), true);
  EXPECT_EQ(lm.user_for(expired_session, &*cookie), nullptr);
  EXPECT_EQ(lm.remember_cookie_update(expired_session), std::string());

  now += RememberSettings{}.duration_seconds;
  Session s3;
  EXPECT_EQ(lm.user_for(s3, &*cookie), nullptr);
}

TEST_F(LoginFixture, SigningOutAnywhereEndsEveryCopiedRememberCookieOfTheUser) {
  Session laptop, phone, colleague;
  lm.login_user(laptop, *users["7"], true);
  const auto copied = lm.remember_cookie_update(laptop).value();
  lm.login_user(phone, *users["7"], true);
  const auto phone_cookie = lm.remember_cookie_update(phone).value();
  users["9"] = std::make_shared<TestUser>(9);
  lm.login_user(colleague, *users["9"], true);
  const auto colleague_cookie = lm.remember_cookie_update(colleague).value();

  Session thief;
  // The copy must work at this point; otherwise its refusal after the sign-out would prove
  // nothing.
  ASSERT_TRUE(lm.user_for(thief, &copied));

  // Signing out on the phone also ends the laptop's cookie, because remember tokens are ended per
  // user and not per device. User 9 shows that the effect stops at that user.
  lm.logout_user(phone, users["7"].get(), true);
  for (const auto* cookie : {&copied, &phone_cookie}) {
    Session later;
    EXPECT_EQ(lm.user_for(later, cookie), nullptr);
  }
  Session other_user;
  ASSERT_TRUE(lm.user_for(other_user, &colleague_cookie));
  EXPECT_EQ(lm.user_for(other_user, &colleague_cookie)->auth_id(), 9);
}

// A token store whose every operation throws, to show which parts of signing in and out go on
// without it.
struct BrokenTokens : RememberTokens {
  std::string issue(std::int64_t, std::int64_t) override { throw std::runtime_error("base indisponible"); }
  bool holds(std::int64_t, const std::string&, std::int64_t) override { throw std::runtime_error("base indisponible"); }
  void end_all(std::int64_t) override { throw std::runtime_error("base indisponible"); }
};

TEST_F(LoginFixture, WithoutItsTokenStoreTheSignInLastsTheSessionOnly) {
  Session before;
  lm.login_user(before, *users["7"], true);
  const auto cookie = lm.remember_cookie_update(before).value();

  lm.set_remember_tokens(std::make_shared<BrokenTokens>());
  Session s;
  EXPECT_TRUE(lm.login_user(s, *users["7"], true));
  EXPECT_EQ(lm.user_for(s, nullptr)->auth_id(), 7);
  EXPECT_EQ(lm.remember_cookie_update(s), std::nullopt);
  Session returning;
  // When the store cannot confirm a cookie issued earlier, the visitor stays signed out; the
  // exception does not reach the caller.
  EXPECT_EQ(lm.user_for(returning, &cookie), nullptr);
  // Although ending the tokens throws, the session is still signed out and the browser is still
  // told to drop its cookie.
  lm.logout_user(s, users["7"].get(), true);
  EXPECT_EQ(lm.user_for(s, nullptr), nullptr);
  EXPECT_EQ(lm.remember_cookie_update(s), std::string());
}

}  // namespace
