// Signing in with Pro Santé Connect through the real `main` group and the fake identity provider that
// scripts/test starts (tests/fakes/psc-provider.mjs, whose client identifiers choose how it answers): what
// each branch of the callback tells the user and stores, the authorization request, the discovery cache,
// and the ID token check.
#include <chrono>
#include <cstdlib>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/models/mssante.hpp"
#include "app/main/psc_oauth_service.hpp"
#include "framework/crypto/jwt.hpp"
#include "framework/crypto/settings_cipher.hpp"
#include "framework/http/headers.hpp"
#include "framework/http/test_client.hpp"
#include "framework/net/http_client.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace qn {
namespace {

using http::TestClient;
using models::MSSanteSettings;
using namespace std::chrono_literals;

// These texts are searched for as substrings of the page psc_next_page returns, so they are
// written with plain apostrophes and must match the application's wording, accents included.
constexpr const char* kPscSuccess = "Connexion Pro Santé Connect réussie ! Votre compte MSSanté est maintenant configuré.";
constexpr const char* kPscNoCredentials =
    "Veuillez d'abord configurer vos identifiants Pro Santé Connect (Client ID et Secret).";
constexpr const char* kPscBadState = "Erreur lors de l'authentification: State invalide - possible attaque CSRF";
constexpr const char* kPscBadIdToken = "Erreur lors de l'authentification: Jeton d'identité invalide";
constexpr const char* kPscOldAddress = "ancienne.adresse@ortho.mssante.fr";
constexpr const char* kPscUserinfoAddress = "lea.martin@test.mssante.fr";

// An unset variable reads as an empty string, because building a std::string from the null pointer
// getenv returns is undefined. SetUp turns that empty value into a clear failure.
std::string psc_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// The flashed messages as the next page shows them.
std::string psc_next_page(TestClient& c) {
  std::string body = c.get("/dashboard").body;
  // Each search restarts from the beginning and still ends: every pass removes one entity, and the
  // apostrophe put in its place cannot form another. Only this entity is decoded, so an expected
  // message holding another escaped character would not be found.
  for (auto pos = body.find("&#39;"); pos != std::string::npos; pos = body.find("&#39;")) body.replace(pos, 5, "'");
  return body;
}

// The query of an address as name/value pairs, in order.
std::vector<std::pair<std::string, std::string>> psc_query(const std::string& address) {
  std::vector<std::pair<std::string, std::string>> out;
  const auto q = address.find('?');
  // An address without a query gives an empty list, so psc_query_value then answers "" instead of
  // failing.
  if (q == std::string::npos) return out;
  http::MultiDict values;
  http::parse_urlencoded(std::string_view(address).substr(q + 1), values);
  for (const auto& [k, v] : values) out.emplace_back(k, v);
  return out;
}

// The first match wins. A missing name and an empty value both give "", so a test has to compare
// with a value or a length to notice that a parameter is absent.
std::string psc_query_value(const std::string& address, const std::string& name) {
  for (const auto& [k, v] : psc_query(address))
    if (k == name) return v;
  return {};
}

// Fixture for the whole round trip. SetUp starts the application against the provider, then a test
// calls store_client and callback_path. The last request, the callback itself, is left to the test
// so that it can alter, repeat or delay it.
class PscSignIn : public test::AppTest {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so a missing provider
    // shows as one plain failure and not as a string of refused connections.
    ASSERT_FALSE(psc_env("QN_TEST_PSC_URL").empty()) << "the fake identity provider runs under scripts/test";
    start_with(psc_env("QN_TEST_PSC_URL"));
  }

  // Kept apart from SetUp so that a derived fixture can start the application on another base
  // address. The lambda holds its own copy of `base`.
  void start_with(const std::string& base) {
    start({.configure = [base](config::Config& c) {
      c.psc_base_url = base;
      c.psc_ca_file = psc_env("QN_TEST_PSC_CA_FILE");
      // store_client leaves the account without a relay host, so this default is the host the
      // successful cases expect to find on the account afterwards.
      c.mssante_smtp_host = "relay.default.example";
    }});
  }

  // The practitioner's account with Pro Santé Connect identifiers: no relay host, implicit TLS ticked
  // (which the sign-in must keep) and an earlier address.
  void store_client(const std::string& client_id) {
    auto s = app->db->session();
    // The cases of a loop share one database. Removing the account and the earlier sign-in rows
    // makes the exact audit counts, 0 or 1, hold for each case alone.
    s.execute("DELETE FROM mssante_settings");
    s.execute("DELETE FROM audit_logs WHERE action LIKE 'psc_oauth%'");
    auto a = MSSanteSettings::with_defaults(principal.praticien, "");
    a.smtp_host = "";
    // Port 0, STARTTLS off and an inactive account all differ from what a success must leave (587,
    // on, active), so those later checks can pass only if the sign-in wrote the values.
    a.smtp_port = 0;
    a.smtp_user = kPscOldAddress;
    a.psc_client_id = client_id;
    a.set_psc_client_secret(*app->settings_cipher, "secret-du-client");
    a.use_ssl = true;
    a.use_starttls = false;
    a.is_active = false;
    a.save(s, *app->settings_cipher);
    // Other sessions, such as the one account() opens, see the row only once it is committed.
    s.commit();
  }

  // Reads through a new session at each call, so the tests see what a request stored. It is the
  // practitioner's row in all cases, whoever was signed in for the request.
  MSSanteSettings account() {
    auto s = app->db->session();
    return MSSanteSettings::get_for_user(s, principal.praticien);
  }

  // The provider's answer to the browser sent to `address`: where it sends the browser back.
  static std::string provider_redirect(const std::string& address) {
    net::HttpCall call;
    call.request.url = address;
    call.ca_file = psc_env("QN_TEST_PSC_CA_FILE");
    const auto answer = net::perform(call);
    // EXPECT and not ASSERT, because GoogleTest's fatal checks cannot be used in a function that
    // returns a value. On another status the failure is recorded and the header is still read. The
    // 302 itself is the answer wanted here, so the call must not follow it.
    EXPECT_EQ(answer.head.status, 302) << answer.body;
    return answer.head.header("location");
  }

  // Starts the flow and goes through the provider: the callback's path and query for the test client.
  std::string callback_path(TestClient& c) {
    // The start is made with the client the caller passes, and that same client must play the
    // returned path: the callback compares the state with the one kept for this sign-in.
    const auto started = c.get("/parametres/mssante/oauth/authorize");
    EXPECT_EQ(started.status, 302);
    const std::string back = provider_redirect(started.location());
    const auto path = back.find("/parametres/mssante/oauth/callback");
    EXPECT_NE(path, std::string::npos) << back;
    return path == std::string::npos ? std::string() : back.substr(path);
  }

  // Cuts the path at the first "state=" and writes the new value there, so whatever followed the
  // state is dropped: "/cb?code=abc&state=x" with "etat-forge" becomes
  // "/cb?code=abc&state=etat-forge". The code before it stays genuine.
  static std::string with_state(std::string path, const std::string& state) {
    const auto at = path.find("state=");
    return path.substr(0, at) + "state=" + state;
  }
};

TEST_F(PscSignIn, CallbackAnswersEachOutcome) {
  enum class Stored { nothing, tokens };
  struct Case {
    const char* name;
    const char* client_id;
    bool forged_state;
    const char* message;
    Stored stored;
    // The stored expiry is a minute earlier than the provider's: 3600 s gives 3540 s, while 30 s
    // would give -30 and is held at 0. An answer without expires_in is counted as 3600 s.
    std::chrono::seconds lifetime;  // of the stored tokens
    const char* address;            // smtp_user afterwards
  };
  const Case cases[] = {
      {"the good flow", "psc-praticien", false, kPscSuccess, Stored::tokens, 3540s, kPscUserinfoAddress},
      {"another state", "psc-praticien", true, kPscBadState, Stored::nothing, 0s, kPscOldAddress},
      {"the provider refuses the code", "psc-refus", false, "Erreur lors de l'authentification: Erreur PSC: Code expiré",
       Stored::nothing, 0s, kPscOldAddress},
      {"an ID token with another nonce", "psc-autre-nonce", false, kPscBadIdToken, Stored::nothing, 0s, kPscOldAddress},
      {"an ID token from another issuer", "psc-autre-emetteur", false, kPscBadIdToken, Stored::nothing, 0s,
       kPscOldAddress},
      {"expires_in 30 expires at once", "psc-expire-30", false, kPscSuccess, Stored::tokens, 0s, kPscUserinfoAddress},
      {"no expires_in counts an hour", "psc-sans-duree", false, kPscSuccess, Stored::tokens, 3540s,
       kPscUserinfoAddress},
      {"userinfo failing keeps the address", "psc-userinfo-ko", false, kPscSuccess, Stored::tokens, 3540s,
       kPscOldAddress},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    store_client(k.client_id);
    auto& c = as(test::login::praticien);
    // The real exchange with the provider comes first even for the forged case, so that the
    // callback holds a valid code and the state is the only thing wrong with it.
    std::string path = callback_path(c);
    if (k.forged_state) path = with_state(path, "etat-forge");
    // The moment the application reads its clock is unknown, so it is enclosed between two
    // readings. The stored expiry must then lie from before + lifetime to after + lifetime.
    const auto before = sql::utc_now();
    const auto answer = c.get(path);
    const auto after = sql::utc_now();
    EXPECT_EQ(answer.status, 302);
    EXPECT_EQ(answer.location(), "/parametres/email");
    EXPECT_NE(psc_next_page(c).find(k.message), std::string::npos);

    const auto a = account();
    EXPECT_EQ(a.smtp_user, k.address);
    EXPECT_TRUE(a.use_ssl);
    // A refused sign-in must leave the account as store_client wrote it. The `continue` also keeps
    // the checks below, which dereference the optional tokens, away from an account that has none.
    if (k.stored == Stored::nothing) {
      EXPECT_NE(a.auth_mode, "oauth2");
      EXPECT_FALSE(a.oauth_access_token);
      EXPECT_FALSE(a.is_active);
      EXPECT_EQ(count("audit_logs", "action = 'psc_oauth_success'"), 0);
      continue;
    }
    EXPECT_EQ(a.auth_mode, "oauth2");
    const auto access = a.decrypt_access_token(*app->settings_cipher);
    // Fatal, because the lines below dereference the token.
    ASSERT_TRUE(access);
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    EXPECT_EQ(access->rfind("at-", 0), 0u);
    // The refresh token must be "rt-" followed by the whole access token, so a swapped pair, or
    // one mixed from two exchanges, is noticed.
    EXPECT_EQ(a.decrypt_refresh_token(*app->settings_cipher), "rt-" + *access);
    // Looks at the column as stored: the clear token must not be what the database holds.
    EXPECT_TRUE(crypto::SettingsCipher::is_enciphered(*a.oauth_access_token));
    ASSERT_TRUE(a.oauth_token_expiry);
    EXPECT_GE(*a.oauth_token_expiry, before + k.lifetime);
    EXPECT_LE(*a.oauth_token_expiry, after + k.lifetime);
    // With a lifetime of 0 the expiry is no later than `after`, so the token already counts as
    // expired. With 3540 s it does not.
    EXPECT_EQ(a.is_token_expired(after), k.lifetime == 0s);
    EXPECT_EQ(a.smtp_host, "relay.default.example");
    EXPECT_EQ(a.smtp_port, 587);
    EXPECT_TRUE(a.use_starttls);
    EXPECT_TRUE(a.is_active);
    // The audit text carries the address kept in the end, which is the earlier one when userinfo
    // failed.
    EXPECT_EQ(count("audit_logs", "action = 'psc_oauth_success' AND user_id = :u AND details = :d",
                    {{"u", principal.praticien},
                     {"d", std::string("Authentification Pro Santé Connect réussie - Email: ") + k.address}}),
              1);
    // The state went with the exchange: the same answer cannot be played again.
    c.get(path);
    EXPECT_NE(psc_next_page(c).find(kPscBadState), std::string::npos);
  }
}

// The order is the point: the wrong state comes first, the genuine answer second, on one client.
// If a mismatch used up the kept state, the second answer would be refused too.
TEST_F(PscSignIn, RefusedExchangeKeepsTheStateForTheGenuineAnswer) {
  store_client("psc-praticien");
  auto& c = as(test::login::praticien);
  const std::string path = callback_path(c);
  c.get(with_state(path, "etat-forge"));
  EXPECT_NE(psc_next_page(c).find(kPscBadState), std::string::npos);
  c.get(path);
  EXPECT_NE(psc_next_page(c).find(kPscSuccess), std::string::npos);
  EXPECT_EQ(account().auth_mode, "oauth2");
}

// With the discovery document down, the built-in endpoints serve and the ID token's issuer is still
// checked, against the realm's address on the provider's host.
class PscSignInWithoutDiscovery : public PscSignIn {
 protected:
  // Replaces the parent's SetUp instead of calling it, because the application must be started
  // once, with the longer base address.
  void SetUp() override {
    ASSERT_FALSE(psc_env("QN_TEST_PSC_URL").empty()) << "the fake identity provider runs under scripts/test";
    start_with(psc_env("QN_TEST_PSC_URL") + "/sans-decouverte");
  }
};

TEST_F(PscSignInWithoutDiscovery, BuiltInEndpointsServeWithTheIssuerChecked) {
  // The second case proves that the fallback supplies an issuer to compare with. An empty expected
  // issuer would let any issuer through, as the ID token test below shows.
  const std::pair<const char*, const char*> cases[] = {{"psc-praticien", kPscSuccess},
                                                       {"psc-autre-emetteur", kPscBadIdToken}};
  for (const auto& [client_id, message] : cases) {
    SCOPED_TRACE(client_id);
    store_client(client_id);
    auto& c = as(test::login::praticien);
    c.get(callback_path(c));
    EXPECT_NE(psc_next_page(c).find(message), std::string::npos);
  }
}

TEST_F(PscSignIn, AuthorizationRequestCarriesTheFlowInOrder) {
  store_client("psc-praticien");
  auto& c = as(test::login::praticien);
  const auto started = c.get("/parametres/mssante/oauth/authorize");
  ASSERT_EQ(started.status, 302);
  const std::string address = started.location();
  EXPECT_EQ(address.rfind(psc_env("QN_TEST_PSC_URL") + "/auth/realms/esante-wallet/protocol/openid-connect/auth?", 0),
            0u);
  std::vector<std::string> names;
  for (const auto& [k, v] : psc_query(address)) names.push_back(k);
  // Compared as a whole list, so a missing, added or moved parameter fails.
  EXPECT_EQ(names, (std::vector<std::string>{"response_type", "client_id", "redirect_uri", "scope", "state", "nonce",
                                             "acr_values"}));
  // Searched in the raw address, because decoding would hide how the spaces are written. The "&"
  // on both sides ties the match to the whole value.
  EXPECT_NE(address.find("&scope=openid+profile+email&"), std::string::npos);
  EXPECT_EQ(psc_query_value(address, "client_id"), "psc-praticien");
  EXPECT_EQ(psc_query_value(address, "redirect_uri").rfind("http://", 0), 0u);
  EXPECT_NE(psc_query_value(address, "redirect_uri").find("/parametres/mssante/oauth/callback"), std::string::npos);
  // The length check also catches a missing parameter, which psc_query_value reads as "".
  EXPECT_EQ(psc_query_value(address, "state").size(), 43u);
  EXPECT_EQ(psc_query_value(address, "nonce").size(), 43u);
  EXPECT_NE(psc_query_value(address, "state"), psc_query_value(address, "nonce"));
  EXPECT_EQ(psc_query_value(address, "acr_values"), "eidas1");
  // Must stay ahead of the two callback_path calls below: each of them starts a flow again, and
  // the count of 1 holds only for the first start.
  EXPECT_EQ(count("audit_logs", "action = 'psc_oauth_initiate' AND user_id = :u AND details = :d",
                  {{"u", principal.praticien}, {"d", "Initiation du flux OAuth Pro Santé Connect"}}),
            1);

  // Starting again replaces the state: only the flow started last can finish.
  const std::string first = callback_path(c);
  // Both flows are started before either is finished. The older answer is then played first, which
  // also shows that its refusal does not harm the newer one.
  const std::string last = callback_path(c);
  c.get(first);
  EXPECT_NE(psc_next_page(c).find(kPscBadState), std::string::npos);
  c.get(last);
  EXPECT_NE(psc_next_page(c).find(kPscSuccess), std::string::npos);
}

TEST_F(PscSignIn, AnswersBeforeAnyExchange) {
  // Only the practitioner gets identifiers. The two secretary cases depend on that account having
  // none.
  store_client("psc-praticien");
  struct Case {
    const char* name;
    const char* login;
    const char* path;
    const char* location;
    const char* message;  // on the next page; none for the super-administrator
  };
  // The cases also fix the order of the checks. A provider error is reported although no state
  // came with it, and missing identifiers or a missing code are reported although the state "x"
  // was never issued. An empty error_description falls back to the error code.
  const Case cases[] = {
      {"a secretary without identifiers starts", test::login::secretaire, "/parametres/mssante/oauth/authorize",
       "/parametres/email", kPscNoCredentials},
      {"the super-administrator starts", test::login::superadmin, "/parametres/mssante/oauth/authorize",
       "/superadmin/dashboard", nullptr},
      {"the super-administrator comes back", test::login::superadmin,
       "/parametres/mssante/oauth/callback?code=abc&state=x", "/superadmin/dashboard", nullptr},
      {"a provider error without description shows its code", test::login::praticien,
       "/parametres/mssante/oauth/callback?error=access_denied&error_description=", "/parametres/email",
       "Erreur d'authentification: access_denied"},
      {"a provider error with its description", test::login::praticien,
       "/parametres/mssante/oauth/callback?error=access_denied&error_description=Refus+de+l%27utilisateur",
       "/parametres/email", "Erreur d'authentification: Refus de l'utilisateur"},
      {"no code", test::login::praticien, "/parametres/mssante/oauth/callback?state=x", "/parametres/email",
       "Code d'autorisation manquant."},
      {"a callback without identifiers", test::login::secretaire, "/parametres/mssante/oauth/callback?code=abc&state=x",
       "/parametres/email", "Configuration PSC incomplète."},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    auto& c = as(k.login);
    const auto answer = c.get(k.path);
    EXPECT_EQ(answer.status, 302);
    EXPECT_EQ(answer.location(), k.location);
    if (k.message) {
      EXPECT_NE(psc_next_page(c).find(k.message), std::string::npos);
    }
  }
  // store_client removed the earlier rows, so 0 means that none of these requests was recorded as
  // a start or a success.
  EXPECT_EQ(count("audit_logs", "action LIKE 'psc_oauth%'"), 0);
  EXPECT_NE(account().auth_mode, "oauth2");
}

// The service alone, on a clock the test moves.
TEST_F(PscSignIn, DiscoveryIsCachedForAnHourAndAFailureIsNot) {
  auto clock_now = std::chrono::system_clock::now();
  // The clock reads clock_now by reference, so adding to the variable moves the time for both
  // services. It must therefore outlive them.
  const auto clock = [&clock_now] { return clock_now; };
  main::PSCOAuthService live({psc_env("QN_TEST_PSC_URL"), "https://cabinet.example", psc_env("QN_TEST_PSC_CA_FILE")},
                                 clock);
  main::PSCOAuthService down(
      {psc_env("QN_TEST_PSC_URL") + "/sans-decouverte", "https://cabinet.example", psc_env("QN_TEST_PSC_CA_FILE")},
      clock);
  const std::string realm = psc_env("QN_TEST_PSC_URL") + "/auth/realms/esante-wallet";
  test::LogCapture log;
  // A cached answer looks the same as a fetched one, so fetches are counted by the line logged for
  // each successful retrieval.
  const auto fetched = [&log] { return log.count("Configuration OIDC Pro Santé Connect récupérée"); };

  EXPECT_EQ(live.get_oidc_config().token_endpoint, realm + "/protocol/openid-connect/token");
  // 59 minutes after the first fetch the cached document still serves. The 2 minutes added below
  // make 61, past the hour, and cause the second fetch.
  clock_now += 59min;
  EXPECT_EQ(live.get_oidc_config().issuer, realm);
  EXPECT_EQ(fetched(), 1);
  clock_now += 2min;
  live.get_oidc_config();
  EXPECT_EQ(fetched(), 2);

  const auto fallback = down.get_oidc_config();
  EXPECT_EQ(fallback.issuer, psc_env("QN_TEST_PSC_URL") + "/sans-decouverte/auth/realms/esante-wallet");
  EXPECT_EQ(fallback.authorization_endpoint, fallback.issuer + "/protocol/openid-connect/auth");
  EXPECT_EQ(fallback.end_session_endpoint, fallback.issuer + "/protocol/openid-connect/logout");
  // The clock has not moved since the previous call, so a second logged error can only mean that
  // the failure was not cached and the document was asked for again.
  down.get_oidc_config();
  EXPECT_EQ(log.count("Erreur lors de la récupération de la config OIDC"), 2);
  EXPECT_EQ(fetched(), 2);

  EXPECT_EQ(live.get_redirect_uri(nullptr), "https://cabinet.example/parametres/mssante/oauth/callback");
  // The service returns whole seconds, so the test's time is rounded down before it is compared.
  // Both 30 and -5 fall below the one-minute margin and give the present time, never an earlier
  // one.
  const auto now = std::chrono::floor<std::chrono::seconds>(clock_now);
  EXPECT_EQ(live.calculate_token_expiry(30), now);
  EXPECT_EQ(live.calculate_token_expiry(-5), now);
  EXPECT_EQ(live.calculate_token_expiry(3600), now + 3540s);
}

TEST(PscIdToken, ChecksIssuerAudienceExpiryAndNonce) {
  // A fixed time that is handed to the check, so the results do not depend on the day the test
  // runs. The good token expires 60 s after it.
  const std::int64_t now = 1'800'000'000;
  const auto token = [](nlohmann::ordered_json claims) { return crypto::jwt::sign_hs256(claims, "k"); };
  const nlohmann::ordered_json good{{"iss", "https://psc/realm"}, {"aud", "client"}, {"exp", now + 60}, {"nonce", "n"}};
  const auto with = [&good](const char* key, nlohmann::ordered_json value) {
    auto c = good;
    // A null value removes the claim altogether, which is how the "no issuer", "no expiry" and "no
    // nonce" tokens are made. Each variant starts from a copy, so the good claims stay intact.
    if (value.is_null()) c.erase(key);
    else c[key] = std::move(value);
    return c;
  };
  const main::IdTokenExpectations expected{"https://psc/realm", "client", "n", now};
  struct Case {
    const char* name;
    std::string id_token;
    main::IdTokenExpectations expected;
    bool accepted;
  };
  // Two empty expectations act in opposite ways: without an expected issuer any issuer passes, but
  // without an expected nonce even a good token is refused. The expiry must be later than now, so
  // exp equal to now fails.
  const Case cases[] = {
      {"as issued", token(good), expected, true},
      {"an audience list holding the client", token(with("aud", nlohmann::ordered_json::array({"autre", "client"}))), expected, true},
      {"no issuer expected", token(with("iss", "https://ailleurs")), {"", "client", "n", now}, true},
      {"another issuer", token(with("iss", "https://ailleurs")), expected, false},
      {"no issuer", token(with("iss", nullptr)), expected, false},
      {"another audience", token(with("aud", "autre")), expected, false},
      {"expired this second", token(with("exp", now)), expected, false},
      {"no expiry", token(with("exp", nullptr)), expected, false},
      {"another nonce", token(with("nonce", "m")), expected, false},
      {"no nonce", token(with("nonce", nullptr)), expected, false},
      {"no nonce in the session", token(good), {"https://psc/realm", "client", "", now}, false},
      {"not a token", "abc.def", expected, false},
      {"a payload that is no JSON", "e30.bm9u.sig", expected, false},
      {"absent", "", expected, false},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    // id_token_problem returns the reason for a refusal, and an empty text means accepted. The
    // wording of the reason is not fixed here.
    EXPECT_EQ(main::id_token_problem(k.id_token, k.expected).empty(), k.accepted);
  }
}

}  // namespace
}  // namespace qn
