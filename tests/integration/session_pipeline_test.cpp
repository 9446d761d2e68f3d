/*
 * Drives the application end to end through an HTTP test client to pin down how sessions, sign-in,
 * CSRF tokens, the remember-me cookie and the page context functions behave. The tests run once
 * per storage kind, and the Redis run is skipped when no test server is configured. SetUp starts
 * the application, mounts a small group of pages under /essai and points the login manager at its
 * connexion page; sign_in then posts to /auth/login and lands on /essai/prive. State passes
 * between requests through the client's cookies, so a second TestClient plays another browser, and
 * a post needs a token taken beforehand from a page of the same client.
 */
#include <cstdlib>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/factory.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/user.hpp"
#include "framework/http/test_client.hpp"
#include "framework/http/web_app.hpp"
#include "framework/kv/store.hpp"
#include "framework/session/login_manager.hpp"
#include "framework/session/session.hpp"
#include "framework/session/web.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/redis_lease.hpp"
#include "tests/support/test_env.hpp"

namespace {

using namespace qn;
using http::MultiDict;
using http::Response;
using http::TestClient;

// Turns an unset variable into an empty string, since building a std::string from a null pointer
// is undefined; callers therefore treat unset and empty alike.
std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Pages that exercise the session layer the way the real page groups do; the sign-in is the login page's.
http::PageGroup essai_group() {
  http::PageGroup g("essai");
  // Printing the messages also consumes them, so any visit here, even one made just for a token,
  // clears what was flashed before.
  g.get("/connexion", "connexion", [](http::Request& req) {
    std::string body = "<h1>Connexion</h1>";
    for (const auto& m : session::get_flashed_messages(req)) body += "<p class=\"" + m.category + "\">" + m.message + "</p>";
    body += "<input name=\"csrf_token\" value=\"" + session::csrf_token(req) + "\">";
    return Response::html(body);
  });
  // login_required turns visitors away before the handler runs, which is why user is dereferenced
  // without a check.
  g.get("/prive", "prive", session::login_required([](http::Request& req) {
    auto user = session::current_user(req);
    std::string body = "Bonjour " + std::to_string(user->auth_id());
    for (const auto& m : session::get_flashed_messages(req)) body += " [" + m.category + "] " + m.message;
    return Response::html(body);
  }));
  g.post("/note", "note", session::login_required([](http::Request& req) {
    session::session(req).set("note", req.form().get("note"));
    return Response::html("ok");
  }));
  // Left open to visitors, so reading the note back tests the stored session alone and not the
  // login guard.
  g.get("/note", "lire_note", [](http::Request& req) { return Response::text(session::session(req).get_string("note")); });
  // Calls the page functions the way a template would, with the arguments packed in a JSON array,
  // and returns the results as JSON so that a test can compare them.
  g.get("/modules", "modules", [](http::Request& req) {
    auto ctx = req.app->page_context(req);
    nlohmann::json out;
    out["taches"] = ctx.functions.at("is_module_enabled")({"taches"});
    out["inconnu"] = ctx.functions.at("is_module_enabled")({"inconnu"});
    out["fond"] = ctx.functions.at("get_cabinet_background_settings")({})["ball1_color1"];
    return Response::json(out);
  });
  g.get("/messages", "messages", [](http::Request& req) {
    auto ctx = req.app->page_context(req);
    // Named arguments travel as one object at the end of the argument array; with_categories makes
    // each entry a pair of category and text.
    nlohmann::ordered_json kwargs{{"with_categories", true}, {"category_filter", {"info"}}};
    return Response::json(ctx.functions.at("get_flashed_messages")({kwargs}));
  });
  g.get("/deconnexion", "deconnexion", [](http::Request& req) {
    session::logout_user(req);
    return Response::redirect("/essai/connexion");
  });
  return g;
}

// Takes the text between the marker and the next quote, so value="abc" gives abc. A page without
// the field gives an empty string rather than a failure.
std::string token_of(const std::string& page) {
  const std::string marker = "name=\"csrf_token\" value=\"";
  auto p = page.find(marker);
  if (p == std::string::npos) return "";
  p += marker.size();
  return page.substr(p, page.find('"', p) - p);
}

// Returns the whole header, attributes included, which the client's cookie jar does not show to
// the tests. The name must stand at the very start and be followed by "=", so "session" cannot
// match a cookie called "session_x".
std::string set_cookie_for(const http::TestResponse& r, const std::string& name) {
  for (const auto& [k, v] : r.headers) {
    if (http::iequals(k, "Set-Cookie") && v.rfind(name + "=", 0) == 0) return v;
  }
  return "";
}

// One application per backend ("memory" or "redis"), with CSRF protection switched on as in
// production; the practice has the task module on and the schedule off.
class SessionPipeline : public test::AppTest, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    // Stays empty for the memory run, which then starts on the fixture's own settings.
    config::Env extra;
    if (GetParam() == "redis") {
      if (env("QN_TEST_REDIS_URL").empty()) GTEST_SKIP() << "no test Redis";
      // A database of its own: the login page's counters of an address live there under fixed names.
      lease.emplace(env("QN_TEST_REDIS_URL"));
      extra["SESSION_TYPE"] = "redis";
      extra["REDIS_URL"] = lease->url();
      extra["CACHE_REDIS_URL"] = lease->url();
    }
    start({.env = extra, .configure = [](config::Config& c) { c.csrf_enabled = true; }});
    // Starts from an empty database, so counters or sessions left by an earlier test cannot change
    // the outcome of this one.
    if (app->session_redis) app->session_redis->flushdb();
    {
      // The inner block ends the database session before the first request is sent, and the commit
      // makes the modules visible to the requests' own connections.
      auto s = app->db->session();
      auto cabinet = models::Cabinet::find(s, principal.id).value();
      cabinet.modules_enabled = {{"taches", true}, {"planning", false}};
      cabinet.save(s);
      s.commit();
    }
    praticien_id = principal.praticien;
    // Only the redirect of visitors goes to the test page; sign_in still posts to the real login
    // address.
    app->login_manager->login_view = "essai.connexion";
    app->web->register_group(essai_group(), "/essai");
    client = visitor();
  }

  std::string fresh_token() { return token_of(client->get("/essai/connexion").body); }

  // Through the login page, back to the private page.
  http::TestResponse sign_in(const std::string& username, bool remember = false) {
    const std::string url = "/auth/login?next=%2Fessai%2Fprive";
    // The token is fetched with the same client that posts it, because it is tied to that client's
    // session.
    MultiDict form{{"username", username}, {"password", test::kUserPassword}, {"csrf_token", test::form_token(*client, url)}};
    if (remember) form.add("remember_me", "y");
    return client->post(url, form);
  }

  std::optional<test::RedisDatabaseLease> lease;
  std::unique_ptr<TestClient> client;
  std::int64_t praticien_id = 0;
};

TEST_P(SessionPipeline, VisitorIsSentToTheLoginPageWithTheMessage) {
  // The query string has to survive inside next, so its own "?" and "=" arrive encoded as %3F and
  // %3D.
  auto r = client->get("/essai/prive?x=1");
  EXPECT_EQ(r.status, 302);
  EXPECT_EQ(r.location(), "/essai/connexion?next=%2Fessai%2Fprive%3Fx%3D1");
  auto listed = client->get("/essai/messages").json();
  EXPECT_EQ(listed, nlohmann::json::parse(R"([["info", "Veuillez vous connecter pour accéder à cette page."]])"));
  // The JSON read above used up the first message, so a second refused visit is needed to flash a
  // new one for the page.
  auto page = client->follow(client->get("/essai/prive"));
  EXPECT_NE(page.body.find("<p class=\"info\">Veuillez vous connecter pour accéder à cette page.</p>"),
            std::string::npos)
      << page.body;
  // Shown once.
  EXPECT_EQ(client->get("/essai/connexion").body.find("Veuillez vous connecter"), std::string::npos);
}

TEST_P(SessionPipeline, SignsInAndOutWithANewSessionIdentifier) {
  // Rendering the form stores a token in the session, which gives the visitor an identifier to
  // compare with the one held after sign-in.
  client->get("/essai/connexion");
  const std::string before = client->cookies()["session"];
  ASSERT_FALSE(before.empty());

  auto r = sign_in(test::login::praticien);
  ASSERT_EQ(r.status, 302) << r.body;
  const auto cookie = set_cookie_for(r, "session");
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("SameSite=Lax"), std::string::npos) << cookie;
  EXPECT_EQ(cookie.find("Max-Age"), std::string::npos) << "a browser-session cookie: " << cookie;
  EXPECT_EQ(cookie.find("Secure"), std::string::npos) << "testing mode: " << cookie;
  const std::string after = client->cookies()["session"];
  // The identifier must change at sign-in; otherwise whoever knew the visitor's one would share
  // the signed-in session.
  EXPECT_NE(after, before);

  auto page = client->follow(r);
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.body, "Bonjour " + std::to_string(praticien_id) + " [success] Bienvenue, Prénom Nom !");

  // The old identifier no longer reaches the signed-in session.
  TestClient other(*app->web);
  other.set_cookie("session", before);
  EXPECT_EQ(other.get("/essai/prive").status, 302);

  if (GetParam() == "redis") {
    auto& store = static_cast<session::KvSessionBackend&>(app->sessions->backend()).store();
    // The cookie holds the identifier, a dot and a suffix, and the store key uses only the part
    // before the last dot: "abc.def" gives "abc".
    const std::string sid = after.substr(0, after.rfind('.'));
    const auto ttl = store.ttl("quillarion:" + sid);
    // The lifetime starts at 7200 seconds and is already running down; the lower bound leaves 200
    // seconds for a slow run.
    EXPECT_GT(ttl, 7000);
    EXPECT_LE(ttl, 7200);
  }

  auto out = client->get("/essai/deconnexion");
  EXPECT_EQ(out.status, 302);
  EXPECT_EQ(client->get("/essai/prive").status, 302);
}

TEST_P(SessionPipeline, PostWithoutOrWithWrongTokenIsRefusedAndChangesNothing) {
  sign_in(test::login::praticien);
  const std::string token = fresh_token();
  // Stores a known value first, so that the refused posts below have something they could wrongly
  // overwrite.
  ASSERT_EQ(client->post("/essai/note", {{"note", "première"}, {"csrf_token", token}}).status, 200);

  auto missing = client->post("/essai/note", {{"note", "pirate"}});
  EXPECT_EQ(missing.status, 400);
  EXPECT_NE(missing.body.find("Le jeton CSRF est manquant."), std::string::npos) << missing.body;
  auto wrong = client->post("/essai/note", {{"note", "pirate"}, {"csrf_token", token + "x"}});
  EXPECT_EQ(wrong.status, 400);
  EXPECT_NE(wrong.body.find("Le jeton CSRF est invalide."), std::string::npos) << wrong.body;
  // A token of another browser's session does not fit this one.
  TestClient other(*app->web);
  const auto foreign = token_of(other.get("/essai/connexion").body);
  EXPECT_EQ(client->post("/essai/note", {{"note", "pirate"}, {"csrf_token", foreign}}).status, 400);
  // Read after the three refusals, so one comparison covers the missing, the altered and the
  // foreign token.
  EXPECT_EQ(client->get("/essai/note").body, "première");

  // Page scripts send the token in a header.
  http::Headers h{{"X-CSRFToken", token}};
  EXPECT_EQ(client->post("/essai/note", {{"note", "seconde"}}, h).status, 200);
  EXPECT_EQ(client->get("/essai/note").body, "seconde");
}

TEST_P(SessionPipeline, RememberMeSignsInAgainAfterTheSessionIsLostUntilLogout) {
  auto r = sign_in(test::login::praticien, true);
  const auto remember = set_cookie_for(r, "remember_token");
  ASSERT_FALSE(remember.empty());
  EXPECT_NE(remember.find("HttpOnly"), std::string::npos);
  EXPECT_NE(remember.find("Max-Age="), std::string::npos);

  // The server-side session is gone, and someone else's identifier was planted in its place:
  // signing in again from the cookie does not hand that identifier a signed-in session.
  TestClient other(*app->web);
  // The visit makes the planted identifier a live one in the store, not just an unknown string.
  other.get("/essai/connexion");
  const std::string planted = other.cookies()["session"];
  ASSERT_FALSE(planted.empty());
  client->set_cookie("session", planted);
  EXPECT_EQ(client->get("/essai/prive").status, 200);
  EXPECT_NE(client->cookies()["session"], planted);
  // The other browser still holds the planted identifier and must remain a visitor.
  EXPECT_EQ(other.get("/essai/prive").status, 302);

  client->get("/essai/deconnexion");
  EXPECT_EQ(client->cookies().count("remember_token"), 0u);
  // With the session cookie removed as well, only a surviving remember cookie could sign the
  // client in, so the redirect shows that none is left.
  client->cookies().erase("session");
  EXPECT_EQ(client->get("/essai/prive").status, 302);
}

TEST_P(SessionPipeline, IsModuleEnabledForVisitorPracticeUserAndSuperAdmin) {
  auto visitor = client->get("/essai/modules").json();
  EXPECT_EQ(visitor["taches"], false);
  // A visitor belongs to no practice, so the background colour must come from the defaults.
  EXPECT_EQ(visitor["fond"], "#1845ad");

  sign_in(test::login::praticien);
  auto praticien = client->get("/essai/modules").json();
  EXPECT_EQ(praticien["taches"], true);
  // A module the practice has no entry for counts as switched off.
  EXPECT_EQ(praticien["inconnu"], false);
  client->get("/essai/deconnexion");

  sign_in(test::login::superadmin);
  auto super = client->get("/essai/modules").json();
  EXPECT_EQ(super["taches"], true);
  // The super admin gets true even for a name that no practice lists.
  EXPECT_EQ(super["inconnu"], true);
}

// The parameter itself becomes the test name's suffix, so any value added here must be unique and
// made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Stores, SessionPipeline, ::testing::Values("memory", "redis"),
                         [](const auto& info) { return info.param; });

}  // namespace
