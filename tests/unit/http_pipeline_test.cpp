/*
 * Drives a WebApp through an in-process TestClient and checks what comes back: headers, error
 * answers, hooks, request parsing, limits, static files and outages. A request passes the before
 * hooks in order, then its route, then the after hooks, which also run when a hook answered early
 * or a route threw. Fixtures build the application first and the client on top of it, adding
 * routes and hooks before the first request. Log capture, counters, outage state and the statement
 * hook are shared by the process, so tests that touch them install or reset what they need.
 */
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "framework/metrics/counters.hpp"
#include "framework/http/errors.hpp"
#include "framework/http/profiling.hpp"
#include "framework/http/test_client.hpp"
#include "framework/http/unavailable.hpp"
#include "framework/http/web_app.hpp"
#include "framework/kv/store.hpp"
#include "framework/log/outage.hpp"
#include "framework/sql/errors.hpp"
#include "framework/sql/pool_errors.hpp"
#include "framework/template/environment.hpp"
#include "framework/sql/statement_hook.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace qn::http;
using namespace qn::metrics;
namespace fs = std::filesystem;

// Creates the folder before the options are returned, so it already exists when the application is
// constructed from them in the fixture's initialiser list.
WebAppOptions with_static_root(const fs::path& root) {
  fs::create_directories(root);
  WebAppOptions o;
  o.static_root = root;
  return o;
}

class Pipeline : public ::testing::Test {
 protected:
  // The static folder starts empty: files written by a test are served by the application's route.
  Pipeline()
      : static_root(fs::temp_directory_path() / ("qn-pipeline-" + std::to_string(::getpid()))),
        app(with_static_root(static_root)),
        client(app) {
    install_security_headers(app);
    ProfilingOptions p;
    // Replaces the real clock with a number the test controls, so durations are exact and nothing
    // has to sleep.
    p.clock_ms = [this] { return now_ms; };
    register_request_profiling(app, p);
    PageGroup g("main");
    g.get("/page", "page", [](Request&) { return Response::html("<p>ok</p>"); })
        .get("/api", "api", [](Request&) { return Response::json(nlohmann::json{{"ok", true}}); })
        .get("/referrer", "referrer", [](Request&) {
          // Sets its own policy, to show that the security hook fills in a missing header and does
          // not overwrite one.
          auto r = Response::html("x");
          r.set_header("Referrer-Policy", "no-referrer");
          return r;
        })
        .get("/boom", "boom", [](Request&) -> Response { throw std::runtime_error("secret detail 1234"); })
        .get("/slow", "slow", [this](Request&) {
          // Moves the clock by elapsed_ms to simulate a slow route, then reports two statements of
          // 250 and 5 ms as if the database layer had run them. The odd spacing of the first
          // checks that the log collapses it.
          now_ms += elapsed_ms;
          qn::sql::notify_statement("SELECT  *\n  FROM patients\tWHERE id = :id", 250.0);
          qn::sql::notify_statement("SELECT 1", 5.0);
          return Response::html("lent");
        })
        .post("/form", "form", [](Request& req) {
          std::string out;
          for (const auto& [k, v] : req.form()) out += k + "=" + v + ";";
          for (const auto& f : req.files()) out += "file:" + f.field + ":" + f.filename + ":" + f.data + ";";
          return Response::text(out);
        })
        .get("/args", "args", [](Request& req) {
          std::string out;
          for (const auto& [k, v] : req.args()) out += k + "=" + v + ";";
          return Response::text(out);
        })
        .post("/json", "json", [](Request& req) { return Response::json(nlohmann::json{{"got", req.json()["a"]}}); });
    app.register_group(g);
  }
  ~Pipeline() override { fs::remove_all(static_root); }
  void write_static(const std::string& url) {
    // Drops the 8 characters of "/static/" and the query: in "/static/app.css?v=5" the '?' is at
    // 15, so 15 - 8 = 7 characters give "app.css". Without a '?', find() returns npos, the count
    // stays huge and substr() stops at the end.
    auto rel = url.substr(8, url.find('?') - 8);
    fs::create_directories((static_root / rel).parent_path());
    std::ofstream(static_root / rel) << "x";
  }
  double now_ms = 1000;
  double elapsed_ms = 0;
  // Members are initialised in declaration order: the folder's path feeds the application, and the
  // client refers to the application. Moving them would use one before it is built.
  fs::path static_root;
  WebApp app;
  TestClient client;
};

struct HeaderCase {
  const char* name;
  const char* url;
  const char* scheme;
  const char* forwarded_proto;  // null: no header
  const char* header;
  const char* expected;         // null: absent
};

// Pipeline is already a test fixture, so the parameter comes from WithParamInterface;
// TestWithParam would bring in a second testing::Test base.
class SecurityHeaders : public Pipeline, public ::testing::WithParamInterface<HeaderCase> {};

TEST_P(SecurityHeaders, Table) {
  const auto& c = GetParam();
  TestRequest r;
  r.url = c.url;
  r.scheme = c.scheme;
  if (c.forwarded_proto) r.headers.add("X-Forwarded-Proto", c.forwarded_proto);
  auto res = client.request(r);
  if (c.expected) EXPECT_EQ(res.header(c.header), c.expected);
  else EXPECT_FALSE(res.has_header(c.header)) << res.header(c.header);
}

// Strict-Transport-Security appears only for requests that count as HTTPS. With several
// X-Forwarded-Proto values the last decides: "https, http" gives no header, "http, https" gives
// one. The security headers are on 404 answers as well.
INSTANTIATE_TEST_SUITE_P(Rules, SecurityHeaders, ::testing::Values(
    HeaderCase{"nosniff", "/page", "http", nullptr, "X-Content-Type-Options", "nosniff"},
    HeaderCase{"referrer", "/page", "http", nullptr, "Referrer-Policy", "same-origin"},
    HeaderCase{"referrer_kept", "/referrer", "http", nullptr, "Referrer-Policy", "no-referrer"},
    HeaderCase{"csp", "/api", "http", nullptr, "Content-Security-Policy", "frame-ancestors 'self'"},
    HeaderCase{"on_404_too", "/absent", "http", nullptr, "Content-Security-Policy", "frame-ancestors 'self'"},
    HeaderCase{"no_hsts_plain_http", "/page", "http", nullptr, "Strict-Transport-Security", nullptr},
    HeaderCase{"hsts_over_tls", "/page", "https", nullptr, "Strict-Transport-Security", "max-age=31536000"},
    HeaderCase{"hsts_behind_proxy", "/page", "http", "https", "Strict-Transport-Security", "max-age=31536000"},
    HeaderCase{"last_proxy_value_wins", "/page", "http", "https, http", "Strict-Transport-Security", nullptr},
    HeaderCase{"last_proxy_value_https", "/page", "http", "http, https", "Strict-Transport-Security", "max-age=31536000"}),
    [](const auto& info) { return std::string(info.param.name); });

struct CacheCase {
  const char* name;
  const char* url;
  const char* cache_control;  // null: absent
  const char* vary;
  const char* pragma;
};

class CacheHeaders : public Pipeline, public ::testing::WithParamInterface<CacheCase> {};

TEST_P(CacheHeaders, Table) {
  const auto& c = GetParam();
  // The file is written after the application started, so it is served by the application's route
  // and not from the files held at start-up.
  if (std::string_view(c.url).starts_with("/static/")) write_static(c.url);
  auto res = client.get(c.url);
  if (c.cache_control) EXPECT_EQ(res.header("Cache-Control"), c.cache_control);
  else EXPECT_FALSE(res.has_header("Cache-Control")) << res.header("Cache-Control");
  EXPECT_EQ(res.header("Vary"), c.vary);
  EXPECT_EQ(res.header("Pragma"), c.pragma);
}

INSTANTIATE_TEST_SUITE_P(Rules, CacheHeaders, ::testing::Values(
    CacheCase{"css", "/static/app.css?v=5", "public, max-age=31536000, immutable", "Accept-Encoding", ""},
    CacheCase{"js", "/static/js/app.js", "public, max-age=31536000, immutable", "Accept-Encoding", ""},
    CacheCase{"upper_case_css", "/static/app.CSS", "public, max-age=3600", "", ""},
    CacheCase{"woff2", "/static/f.woff2", "public, max-age=31536000, immutable", "", ""},
    CacheCase{"svg", "/static/i.svg", "public, max-age=31536000, immutable", "", ""},
    CacheCase{"other_static", "/static/doc.pdf", "public, max-age=3600", "", ""},
    CacheCase{"html", "/page", "no-cache, no-store, must-revalidate", "", "no-cache"},
    CacheCase{"error_page", "/absent", "no-cache, no-store, must-revalidate", "", "no-cache"},
    CacheCase{"json", "/api", nullptr, "", ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Pipeline, HtmlPagesExpireAtOnce) {
  auto res = client.get("/page");
  EXPECT_EQ(res.header("Expires"), "0");
}

TEST_F(Pipeline, UnexpectedExceptionIsALogged500WithoutItsText) {
  qn::test::LogCapture log;
  std::exception_ptr seen;
  // The teardown receives the exception even though the client gets an ordinary answer, so
  // clean-up code can tell a failed request from a good one.
  app.add_teardown([&](Request&, std::exception_ptr e) { seen = e; });
  auto res = client.get("/boom");
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.body.find("secret detail"), std::string::npos);
  EXPECT_NE(res.body.find("Erreur interne du serveur"), std::string::npos);
  EXPECT_TRUE(log.contains("Exception on /boom [GET]: secret detail 1234"));
  EXPECT_TRUE(seen);
  // The after hooks still run on the 500, so the error page has its headers too.
  EXPECT_EQ(res.header("X-Content-Type-Options"), "nosniff");
}

TEST_F(Pipeline, FailuresAnswerJsonWhenTheClientAsksForJson) {
  auto res = client.get("/absent", {{"Accept", "application/json"}});
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.json(), (nlohmann::json{{"error", "Page introuvable"}}));
  // No Accept header is sent here: a path under /api is enough to get JSON errors.
  EXPECT_EQ(client.get("/api/absent").json(), (nlohmann::json{{"error", "Page introuvable"}}));
  auto bad = client.request({"POST", "/json", {}, "{pas du json", "application/json"});
  // The parse error is raised inside the route by req.json() and must become a 400, not a 500.
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.json()["error"], "Données JSON invalides");
  EXPECT_EQ(client.post_json("/json", {{"a", 3}}).json()["got"], 3);
}

// A query string's bytes that are not UTF-8 read as the replacement character; well-formed text is kept.
TEST_F(Pipeline, QueryStringBytesThatAreNotUtf8ReadAsReplacementCharacters) {
  // U+FFFD in UTF-8. Each undecodable byte gives one, so %FF%FE gives two. In %C3%28 the second
  // byte is a plain "(", which is kept; that case also shows that names are decoded like values.
  const std::string r = "\xEF\xBF\xBD";
  const std::pair<std::string, std::string> cases[] = {
      {"q=caf%C3%A9&n=1", "q=caf\xC3\xA9;n=1;"},
      {"q=%FF%FEx", "q=" + r + r + "x;"},
      {"q=%C3", "q=" + r + ";"},
      {"%C3%28=1", r + "(=1;"},
  };
  for (const auto& [query, read] : cases) {
    auto res = client.get("/args?" + query);
    EXPECT_EQ(res.status, 200) << query;
    EXPECT_EQ(res.body, read) << query;
  }
}

TEST_F(Pipeline, ErrorPagesGoThroughTheRendererWhenOneIsSet) {
  app.set_error_renderer([](Request&, int status, const std::string& msg) -> std::optional<Response> {
    // Returning nothing hands the failure back to the built-in page. The renderer does not set a
    // status, yet the answer must still be a 404.
    if (status != 404) return std::nullopt;
    return Response::html("gabarit errors/404.html: " + msg);
  });
  auto res = client.get("/absent");
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "gabarit errors/404.html: Page introuvable");
}

TEST_F(Pipeline, HooksRunInOrderAndAShortCircuitStillGetsTheAfterHooks) {
  std::vector<std::string> trace;
  // Registered first but expected second: the order number decides, not the order of registration.
  app.add_before_request(hook_order::session_tracker, [&](Request&) -> std::optional<Response> {
    trace.push_back("tracker");
    return std::nullopt;
  });
  app.add_before_request(hook_order::rate_limit, [&](Request& req) -> std::optional<Response> {
    trace.push_back("limiter");
    // An answer from a before hook stops the chain, so the tracker and the route are skipped. The
    // after hooks still run and complete the 429.
    if (req.args().contains("bloque")) return Response::json_error("Trop de requêtes", 429);
    return std::nullopt;
  });
  app.add_after_request(hook_order::rate_limit_headers, [&](Request&, Response& res) {
    trace.push_back("limit headers");
    // The profiling hook ran before, the security hook after.
    EXPECT_TRUE(res.headers.contains("X-Content-Type-Options"));
    EXPECT_FALSE(res.headers.contains("Referrer-Policy"));
  });
  EXPECT_EQ(client.get("/page").status, 200);
  EXPECT_EQ(trace, (std::vector<std::string>{"limiter", "tracker", "limit headers"}));
  trace.clear();
  auto res = client.get("/page?bloque=1");
  EXPECT_EQ(res.status, 429);
  EXPECT_EQ(res.header("Referrer-Policy"), "same-origin");
  EXPECT_EQ(trace, (std::vector<std::string>{"limiter", "limit headers"}));
}

TEST_F(Pipeline, RequestContextCarriesValuesBetweenHooksAndRoutes) {
  struct CurrentUser {
    int id = 0;
  };
  app.add_before_request(hook_order::session_open, [](Request& req) -> std::optional<Response> {
    // The context is keyed by type: the before hook stores a CurrentUser, and the after hook finds
    // it by the same type on the same request. get() returns null when none was stored, hence the
    // test there.
    req.context.emplace<CurrentUser>().id = 7;
    return std::nullopt;
  });
  int seen = 0;
  app.add_after_request(hook_order::session_save, [&](Request& req, Response&) {
    if (auto* u = req.context.get<CurrentUser>()) seen = u->id;
  });
  client.get("/page");
  EXPECT_EQ(seen, 7);
}

TEST_F(Pipeline, CookieJarKeepsAndDeletesCookies) {
  app.add_route("/set", "set", {"GET"}, [](Request&) {
    auto r = Response::text("ok");
    Cookie c;
    c.name = "session";
    c.value = "abc";
    r.set_cookie(c);
    return r;
  });
  app.add_route("/echo", "echo", {"GET"}, [](Request& req) {
    const auto* c = req.cookie("session");
    return Response::text(c ? *c : "-");
  });
  app.add_route("/del", "del", {"GET"}, [](Request&) {
    auto r = Response::text("ok");
    r.delete_cookie("session");
    return r;
  });
  auto set = client.get("/set");
  // Only name and value were set, so the path, HttpOnly and SameSite=Lax are the defaults of
  // Cookie.
  EXPECT_EQ(set.header("Set-Cookie"), "session=abc; Path=/; HttpOnly; SameSite=Lax");
  EXPECT_EQ(client.get("/echo").body, "abc");
  // Nothing is read from this answer; what matters is that the client's jar obeys the deletion, so
  // the next request sends no cookie.
  client.get("/del");
  EXPECT_EQ(client.get("/echo").body, "-");
}

TEST_F(Pipeline, MultipartFieldsAndFiles) {
  auto res = client.post_multipart("/form", {{"nom", "Dupont"}, {"prenom", "Zoé"}},
                                   {{"piece", "bilan.pdf", "%PDF-1.4 data", "application/pdf"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "nom=Dupont;prenom=Zoé;file:piece:bilan.pdf:%PDF-1.4 data;");
  EXPECT_EQ(client.post("/form", {{"a", "1 2"}, {"b", "é&="}}).body, "a=1 2;b=é&=;");
}

// The limits: exactly at the limit passes, one byte (or part) over answers 413.
class Limits : public ::testing::Test {
 protected:
  // options() is static because it runs while the fixture is still being constructed, before its
  // members exist.
  Limits() : app(options()), client(app) {
    app.add_route("/form", "form", {"POST"}, [](Request& req) { return Response::text(std::to_string(req.form().size())); });
  }
  static WebAppOptions options() {
    WebAppOptions o;
    o.max_content_length = 4000;
    o.max_form_memory_size = 1000;
    o.max_form_parts = 10;
    return o;
  }
  WebApp app;
  TestClient client;
};

TEST_F(Limits, Body) {
  // The body is not declared as a form, so only the total size limit applies and the smaller form
  // limits do not interfere.
  auto at = client.request({"POST", "/form", {}, std::string(4000, 'a'), "application/octet-stream"});
  EXPECT_EQ(at.status, 200);
  auto over = client.request({"POST", "/form", {}, std::string(4001, 'a'), "application/octet-stream"});
  EXPECT_EQ(over.status, 413);
}

TEST_F(Limits, UrlencodedFieldMemoryAndParts) {
  EXPECT_EQ(client.post("/form", {{"x", std::string(998, 'a')}}).status, 200);  // "x=" + 998 = 1000 bytes
  EXPECT_EQ(client.post("/form", {{"x", std::string(999, 'a')}}).status, 413);
  // A MultiDict keeps the fields as a list of parts; ten small ones stay far below the memory
  // limit, so only their number can cause the refusal.
  qn::http::MultiDict ten, eleven;
  for (int i = 0; i < 10; ++i) ten.add("f" + std::to_string(i), "v");
  eleven = ten;
  eleven.add("f10", "v");
  EXPECT_EQ(client.post("/form", ten).body, "10");
  EXPECT_EQ(client.post("/form", eleven).status, 413);
}

TEST_F(Limits, MultipartFieldMemoryAndParts) {
  // The limit covers the sum of the fields: 600 + 400 = 1000 passes and 600 + 401 does not. Names
  // are not counted here, whereas the urlencoded case above counts "x=" too.
  EXPECT_EQ(client.post_multipart("/form", {{"a", std::string(600, 'a')}, {"b", std::string(400, 'b')}}, {}).status, 200);
  EXPECT_EQ(client.post_multipart("/form", {{"a", std::string(600, 'a')}, {"b", std::string(401, 'b')}}, {}).status, 413);
  // Files do not count against the field memory, but they are parts.
  std::vector<TestFile> files(9, TestFile{"f", "x.bin", std::string(200, 'x')});
  // One field and nine files make exactly 10 parts. The files hold 9 x 200 = 1800 bytes, above the
  // 1000 allowed to fields.
  EXPECT_EQ(client.post_multipart("/form", {{"a", "1"}}, files).status, 200);
  files.push_back(files.back());
  EXPECT_EQ(client.post_multipart("/form", {{"a", "1"}}, files).status, 413);
}

TEST(AllowedHosts, OtherHostsAreRefusedAndThePortIsNotCompared) {
  WebAppOptions o;
  o.trusted_hosts = {"127.0.0.1"};
  WebApp app(o);
  app.add_route("/", "index", {"GET"}, [](Request&) { return Response::text("ok"); });
  TestClient client(app);
  EXPECT_EQ(client.get("/", {{"Host", "127.0.0.1:5000"}}).status, 200);
  EXPECT_EQ(client.get("/", {{"Host", "127.0.0.1"}}).status, 200);
  EXPECT_EQ(client.get("/", {{"Host", "evil.example:5000"}}).status, 400);
  // Hosts are compared as text, not resolved, so "localhost" is refused although it usually names
  // the same machine.
  EXPECT_EQ(client.get("/", {{"Host", "localhost"}}).status, 400);
}

TEST_F(Pipeline, SlowRequestsAreLoggedAboveTheThresholdAndCounted) {
  auto counts = std::make_shared<InMemoryCounters>();
  set_counters(counts);
  qn::test::LogCapture log;
  // Exactly 400.0 ms is not slow; the threshold must be exceeded, which 400.1 does.
  elapsed_ms = 400.0;
  client.get("/slow");
  EXPECT_FALSE(log.contains("Requête lente"));
  elapsed_ms = 400.1;
  client.get("/slow?x=1");
  EXPECT_TRUE(log.contains("W: Requête lente GET /slow (400.1 ms | SQL: 2 requêtes / 255.0 ms)"));
  // Slow statements are logged whatever the request's own duration, so both calls leave a line for
  // the 250 ms one. The 5 ms statement is only part of the total, 250 + 5 = 255.
  EXPECT_EQ(log.count("SQL lent (250.0 ms) endpoint=main.slow : SELECT * FROM patients WHERE id = :id"), 2);
  EXPECT_EQ(counts->value("slow_requests"), 1);
  // Under /static: neither logged nor counted.
  app.add_before_request(0, [this](Request& req) -> std::optional<Response> {
    // Adds 5 seconds inside the request, far over the threshold, so only the /static path can
    // explain the silence.
    if (req.path.starts_with("/static")) now_ms += 5000;
    return std::nullopt;
  });
  write_static("/static/lent.css");
  client.get("/static/lent.css");
  EXPECT_EQ(log.count("Requête lente"), 1);
  EXPECT_EQ(counts->value("slow_requests"), 1);
  // Installs fresh counters so that the figures of this test do not stay in the process-wide set.
  set_counters(std::make_shared<InMemoryCounters>());
}

TEST(Profiling, StatementsOutsideARequestAreNotCounted) {
  qn::test::LogCapture log;
  qn::sql::notify_statement("SELECT pg_sleep(1)", 1000.0);
  EXPECT_FALSE(log.contains("SQL lent"));
  // Collapsed, the text is "a b " plus 600 letters, 604 characters, and is then cut to 500.
  EXPECT_EQ(shorten_statement("  a \n\n b\t" + std::string(600, 'c')).size(), 500u);
  EXPECT_EQ(shorten_statement("  a \n\n b\t c  "), "a b c");
}

class StaticLayer : public ::testing::Test {
 protected:
  StaticLayer() {
    // The file is written before the application is constructed, because files are picked up at
    // start-up. That is why the application is a pointer filled in the body and not a plain
    // member.
    root = fs::temp_directory_path() / ("qn-static-" + std::to_string(::getpid()));
    fs::create_directories(root / "css");
    std::ofstream(root / "css" / "app.css") << "body{}";
    WebAppOptions o;
    o.static_root = root;
    app = std::make_unique<WebApp>(o);
    install_security_headers(*app);
    register_request_profiling(*app);
    // A hook that refuses everything: the static layer answers before it.
    app->add_before_request(0, [](Request&) -> std::optional<Response> { return Response::text("refusé", 403); });
  }
  ~StaticLayer() override { fs::remove_all(root); }
  fs::path root;
  std::unique_ptr<WebApp> app;
};

TEST_F(StaticLayer, HeldFilesAreServedBeforeAnyHook) {
  TestClient client(*app);
  auto res = client.get("/static/css/app.css?v=5");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "body{}");
  EXPECT_EQ(res.header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(res.header("Cache-Control"), "public, max-age=31536000, immutable");
  // Without the version query a held file gets one hour instead of a year, since the same address
  // may later serve other content.
  EXPECT_EQ(client.get("/static/css/app.css").header("Cache-Control"), "public, max-age=3600");
  auto again = client.get("/static/css/app.css", {{"If-None-Match", res.header("ETag")}});
  EXPECT_EQ(again.status, 304);
  EXPECT_TRUE(again.body.empty());
  // A file added after start-up is not held: it goes through the application and its hooks.
  std::ofstream(root / "css" / "new.css") << "p{}";
  // The 403 comes from the refusing hook, which proves that this file took the ordinary path.
  EXPECT_EQ(client.get("/static/css/new.css").status, 403);
}

TEST(StaticRoute, ServesLaterFilesAndRefusesTraversal) {
  auto root = fs::temp_directory_path() / ("qn-static-route-" + std::to_string(::getpid()));
  fs::create_directories(root / "sub");
  WebAppOptions o;
  // The served folder is one level below the temporary one, so secret.txt lies just outside it.
  // The three requests climb there plainly, with encoded dots, and from below a subfolder.
  o.static_root = root / "sub";
  WebApp app(o);
  TestClient client(app);
  std::ofstream(root / "secret.txt") << "secret";
  std::ofstream(root / "sub" / "late.txt") << "late";
  EXPECT_EQ(client.get("/static/late.txt").body, "late");
  EXPECT_EQ(client.get("/static/../secret.txt").status, 404);
  EXPECT_EQ(client.get("/static/%2E%2E/secret.txt").status, 404);
  EXPECT_EQ(client.get("/static/sub/../../secret.txt").status, 404);
  fs::remove_all(root);
}

TEST(Responses, DownloadNamesAndStreams) {
  EXPECT_EQ(content_disposition("attachment", "facture.pdf"), "attachment; filename=\"facture.pdf\"");
  // The é is two bytes in UTF-8, so the plain name gets two underscores and the extended name gets
  // %C3%A9.
  EXPECT_EQ(content_disposition("attachment", "relevé.pdf"),
            "attachment; filename=\"relev__.pdf\"; filename*=UTF-8''relev%C3%A9.pdf");
  WebApp app(WebAppOptions{});
  app.add_route("/events", "events", {"GET"}, [](Request&) {
    return Response::streamed([](ChunkSink& out) {
      out.write("data: 1\n\n");
      out.write("data: 2\n\n");
    });
  });
  TestClient client(app);
  auto res = client.get("/events");
  EXPECT_EQ(res.header("Content-Type"), "text/event-stream");
  EXPECT_EQ(res.body, "data: 1\n\ndata: 2\n\n");
}

// A service out of reach wherever the request meets it: in a hook before the route (the session's load), in
// the route, in a function of its template or in a hook after it (the session's save).
struct OutageCase {
  const char* name;
  const char* path;
  qn::log::Service service;
};

// [[noreturn]] lets the lambdas below promise a Response without a return statement after the
// call.
[[noreturn]] void throw_outage(qn::log::Service service) {
  if (service == qn::log::Service::database)
    throw qn::sql::DatabaseError(qn::sql::ErrorKind::connection_lost, "connexion à la base impossible: refused");
  throw qn::kv::KvConnectionError("Error connecting to Redis at 127.0.0.1:1: refused");
}

class ServiceOutage : public ::testing::TestWithParam<OutageCase> {
 protected:
  ServiceOutage() : client(app) {
    // Outage state belongs to the process: one left open by an earlier test would suppress the
    // first log line expected here.
    reset_outages();
    const auto service = GetParam().service;
    app.add_before_request(10, [service](Request& req) -> std::optional<Response> {
      if (req.path == "/before") throw_outage(service);
      return std::nullopt;
    });
    // Fails once the route has already produced its page, so the 503 must replace a finished
    // answer.
    app.add_after_request(10, [service](Request& req, Response&) {
      if (req.path == "/after") throw_outage(service);
    });
    PageGroup g("main");
    g.get("/before", "before", [](Request&) { return Response::html("jamais"); })
        .get("/route", "route", [service](Request&) -> Response { throw_outage(service); })
        .get("/template", "template", [service](Request&) -> Response {
          std::exception_ptr cause;
          try {
            throw_outage(service);
          } catch (...) {
            cause = std::current_exception();
          }
          // The template engine's error wraps the real one, so the handler has to look at the
          // cause to find the outage; the outer type alone would read as an ordinary failure.
          throw qn::tmpl::TemplateError("page.html", 3, "function failed", cause);
        })
        .get("/after", "after", [](Request&) { return Response::html("écrit"); })
        .get("/fine", "fine", [](Request&) { return Response::html("ok"); });
    app.register_group(g);
  }
  ~ServiceOutage() override { reset_outages(); }
  static void reset_outages() {
    qn::log::service_reached(qn::log::Service::database);
    qn::log::service_reached(qn::log::Service::store);
  }
  static std::size_t lines_with(const qn::test::LogCapture& log, const std::string& text) {
    std::size_t n = 0;
    // The comparison adds 0 or 1, so a line counts once however often it holds the text.
    for (const auto& l : log.lines()) n += l.find(text) != std::string::npos;
    return n;
  }
  WebApp app{WebAppOptions{}};
  TestClient client;
};

TEST_P(ServiceOutage, AnswersTheUnavailablePageOrItsJsonWithRetryAfter) {
  const auto& c = GetParam();
  auto page = client.get(c.path);
  EXPECT_EQ(page.status, 503);
  EXPECT_EQ(page.header("Retry-After"), "5");
  EXPECT_NE(page.body.find("Service indisponible"), std::string::npos) << page.body;
  EXPECT_NE(page.body.find("Veuillez réessayer"), std::string::npos) << page.body;
  // The simulated store error contains the address, so finding it in the page would mean that the
  // exception's text had leaked.
  EXPECT_EQ(page.body.find("127.0.0.1"), std::string::npos) << "the driver's text stays in the log";
  auto json = client.get(c.path, {{"Accept", "application/json"}});
  EXPECT_EQ(json.status, 503);
  EXPECT_EQ(json.header("Retry-After"), "5");
  EXPECT_NE(json.json().value("error", "").find("Veuillez réessayer"), std::string::npos) << json.body;
}

TEST_P(ServiceOutage, LogsOneLinePerOutageAndItsEnd) {
  const auto& c = GetParam();
  const std::string begins = c.service == qn::log::Service::database ? "Base de données injoignable"
                                                                     : "Serveur clé-valeur (Redis) injoignable";
  // Capture starts after the fixture's reset, so the messages counted below come from this test
  // alone.
  qn::test::LogCapture log;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(client.get(c.path).status, 503);
  EXPECT_EQ(lines_with(log, begins), 1u);
  // An outage must not also be reported as an unexpected exception, which would add a line for
  // each request.
  EXPECT_EQ(lines_with(log, "Exception on"), 0u);
  EXPECT_TRUE(qn::log::in_outage(c.service));
  // A connection opened again ends it; the next failure is a new outage, logged again.
  qn::log::service_reached(c.service);
  EXPECT_EQ(lines_with(log, "de nouveau joignable"), 1u);
  EXPECT_EQ(client.get("/fine").status, 200);
  EXPECT_EQ(client.get(c.path).status, 503);
  // The count covers the whole capture: one line for the three first failures and one for the
  // failure after the recovery.
  EXPECT_EQ(lines_with(log, begins), 2u);
}

INSTANTIATE_TEST_SUITE_P(WhereTheRequestMeetsIt, ServiceOutage, ::testing::Values(
    OutageCase{"database_in_hook", "/before", qn::log::Service::database},
    OutageCase{"database_in_route", "/route", qn::log::Service::database},
    OutageCase{"database_in_template", "/template", qn::log::Service::database},
    OutageCase{"store_in_hook", "/before", qn::log::Service::store},
    OutageCase{"store_in_route", "/route", qn::log::Service::store},
    OutageCase{"store_in_template", "/template", qn::log::Service::store},
    OutageCase{"store_after_route", "/after", qn::log::Service::store}),
    [](const auto& info) { return std::string(info.param.name); });

// Other failures keep their answers: the pool's refusal under load is no outage (logged at each request as
// before), the store's own connections all busy neither, and a database error of another kind is a 500.
TEST(ServiceUnavailable, TellsOutagesFromLoadAndFromOtherFailures) {
  const qn::sql::PoolExhausted refused("aucune connexion libre");
  auto u = unavailable(refused);
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->outage);
  EXPECT_NE(u->message.find("occupée"), std::string::npos);
  // This has the same exception type as a lost connection, so the text is what tells a busy store
  // from an unreachable one. Both give an unavailable answer, but only the timeout below is an
  // outage.
  u = unavailable(qn::kv::KvConnectionError("Too many connections"));
  ASSERT_TRUE(u);
  EXPECT_FALSE(u->outage);
  EXPECT_TRUE(unavailable(qn::kv::KvConnectionError("Timeout reading from Redis at 127.0.0.1:1"))->outage);
  // No value means the error is not about availability, and the caller treats it as any other
  // failure.
  EXPECT_FALSE(unavailable(qn::sql::DatabaseError(qn::sql::ErrorKind::programming, "no such table")));
  EXPECT_FALSE(unavailable(qn::kv::KvError("WRONGTYPE")));
  EXPECT_FALSE(unavailable(std::runtime_error("autre")));
}

}  // namespace
