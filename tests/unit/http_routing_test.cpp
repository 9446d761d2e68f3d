/*
 * Checks how a web app maps a method and address to a handler, and how it builds addresses back
 * from endpoint names. A shared handler answers with the endpoint and parameters it received, so a
 * body comparison shows which rule won and what it captured. Routes are declared on page groups,
 * which must be registered on the app before a client sends requests or url_for is called. The
 * table-driven cases and the address tests share one fixture with three groups, while the asset
 * version, malformed rule and guard tests build their own app.
 */
#include <gtest/gtest.h>

#include "framework/http/errors.hpp"
#include "framework/http/test_client.hpp"
#include "framework/http/web_app.hpp"

namespace {

using qn::http::PageGroup;
using qn::http::Request;
using qn::http::Response;
using qn::http::TestClient;
using qn::http::WebApp;
using qn::http::WebAppOptions;

// Each route answers its endpoint and parameters, so a test sees which rule matched.
Response echo(Request& req) {
  // For /patients/42 this gives "patients.detail patient_id=42": the group's name, a dot, the
  // route's name, then a space before each parameter.
  std::string out = req.endpoint;
  for (const auto& [k, v] : req.view_args) out += " " + k + "=" + v;
  return Response::text(out);
}

class Routing : public ::testing::Test {
 protected:
  // The three groups cover the ways to place routes: a prefix given at registration, a prefix held
  // by the group itself, and no prefix. Changing a route here changes the expected strings in both
  // the table and the url_for test.
  Routing() : app(WebAppOptions{}) {
    PageGroup patients("patients");
    patients.get("/", "index", echo)
        .get("/<int:patient_id>", "detail", echo)
        .route("/<int:patient_id>/modifier", "edit", {"GET", "POST"}, echo)
        .get("/recherche/<nom>", "search", echo);
    app.register_group(patients, "/patients");
    PageGroup docs("documents", "/documents");
    docs.get("/fichier/<path:chemin>", "file", echo).post("/upload", "upload", echo);
    app.register_group(docs);
    PageGroup main("main");
    main.get("/", "index", echo);
    app.register_group(main);
  }
  WebApp app;
};

struct RouteCase {
  const char* name;
  const char* method;
  const char* url;
  int status;
  const char* body;  // exact body for 200, else the Location or Allow header
};

// GoogleTest builds a new fixture for each row, so no row sees an app that another row has used.
class RoutingTable : public Routing, public ::testing::WithParamInterface<RouteCase> {};

TEST_P(RoutingTable, Answers) {
  const auto& c = GetParam();
  TestClient client(app);
  qn::http::TestRequest r;
  r.method = c.method;
  r.url = c.url;
  auto res = client.request(r);
  EXPECT_EQ(res.status, c.status);
  // A HEAD answer is checked by status alone, and so is a 404: neither has a body worth comparing
  // in the table.
  if (c.status == 200 && std::string(c.method) != "HEAD") {
    EXPECT_EQ(res.body, c.body);
  } else if (c.status == 308) {
    EXPECT_EQ(res.location(), c.body);
  } else if (c.status == 405) {
    EXPECT_EQ(res.header("Allow"), c.body);
  }
}

// The last argument turns each row's name into the test's name, so names must be unique and hold
// only letters, digits and underscores. Allow is compared as an exact string, so the order of its
// methods matters too: declared ones first, then HEAD where GET is allowed, then OPTIONS.
INSTANTIATE_TEST_SUITE_P(Rules, RoutingTable, ::testing::Values(
    RouteCase{"root", "GET", "/", 200, "main.index"},
    RouteCase{"group_index", "GET", "/patients/", 200, "patients.index"},
    RouteCase{"missing_slash_redirects", "GET", "/patients?page=2", 308, "/patients/?page=2"},
    RouteCase{"int_param", "GET", "/patients/42", 200, "patients.detail patient_id=42"},
    RouteCase{"int_rejects_text", "GET", "/patients/abc", 404, ""},
    RouteCase{"int_rejects_negative", "GET", "/patients/-1", 404, ""},
    RouteCase{"string_param_decoded", "GET", "/patients/recherche/%C3%89lodie", 200, "patients.search nom=Élodie"},
    RouteCase{"no_trailing_slash_on_leaf", "GET", "/patients/42/", 404, ""},
    RouteCase{"post_allowed", "POST", "/patients/7/modifier", 200, "patients.edit patient_id=7"},
    RouteCase{"method_not_allowed", "DELETE", "/patients/7/modifier", 405, "GET, POST, HEAD, OPTIONS"},
    RouteCase{"head_of_get", "HEAD", "/patients/42", 200, ""},
    RouteCase{"post_only", "GET", "/documents/upload", 405, "POST, OPTIONS"},
    RouteCase{"path_param", "GET", "/documents/fichier/a/b/c.pdf", 200, "documents.file chemin=a/b/c.pdf"},
    RouteCase{"unknown", "GET", "/inconnu", 404, ""}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Routing, UrlForBuildsPathsAndQueries) {
  EXPECT_EQ(app.url_for("patients.detail", {{"patient_id", "42"}}), "/patients/42");
  // Neither page nor q is a parameter of the rule, so both move to the query string,
  // percent-encoded: "a b&c" becomes a%20b%26c.
  EXPECT_EQ(app.url_for("patients.index", {{"page", "2"}, {"q", "a b&c"}}), "/patients/?page=2&q=a%20b%26c");
  // A slash inside a plain parameter is encoded as %2F, otherwise it would split the segment. The
  // path parameter below keeps its slashes and encodes only the space.
  EXPECT_EQ(app.url_for("patients.search", {{"nom", "é/x"}}), "/patients/recherche/%C3%A9%2Fx");
  EXPECT_EQ(app.url_for("documents.file", {{"chemin", "a/b c.pdf"}}), "/documents/fichier/a/b%20c.pdf");
  // A missing rule parameter and an unknown endpoint raise the same error, rather than yielding a
  // broken address.
  EXPECT_THROW(app.url_for("patients.detail"), qn::http::BuildError);
  EXPECT_THROW(app.url_for("patients.absent"), qn::http::BuildError);
}

TEST(UrlFor, StaticAddressesCarryTheAssetVersion) {
  WebAppOptions o;
  o.asset_version = "5";
  WebApp app(o);
  PageGroup g("docs");
  g.get("/static/<path:filename>", "static", echo);
  app.register_group(g, "/docs");
  // No "static" route is added here: the app answers for that endpoint itself.
  EXPECT_EQ(app.url_for("static", {{"filename", "css/app.css"}}), "/static/css/app.css?v=5");
  // A v passed by the caller replaces the asset version instead of being added beside it.
  EXPECT_EQ(app.url_for("static", {{"filename", "css/app.css"}, {"v", "9"}}), "/static/css/app.css?v=9");
  EXPECT_EQ(app.url_for("docs.static", {{"filename", "x.js"}}), "/docs/static/x.js?v=5");
  // With the version cleared, addresses still carry a v, which falls back to 1.
  o.asset_version.clear();
  WebApp unversioned(o);
  EXPECT_EQ(unversioned.url_for("static", {{"filename", "a.css"}}), "/static/a.css?v=1");
}

TEST(Router, RejectsMalformedRules) {
  WebApp app(WebAppOptions{});
  // In turn: no leading slash, a converter the router does not accept, a path parameter that is
  // not last, and a parameter sharing its segment with fixed text.
  EXPECT_THROW(app.add_route("sans-barre", "x", {"GET"}, echo), std::invalid_argument);
  EXPECT_THROW(app.add_route("/a/<float:x>", "x", {"GET"}, echo), std::invalid_argument);
  EXPECT_THROW(app.add_route("/a/<path:p>/b", "x", {"GET"}, echo), std::invalid_argument);
  EXPECT_THROW(app.add_route("/a/id-<int:x>", "x", {"GET"}, echo), std::invalid_argument);
  PageGroup g("g");
  app.register_group(g);
  // The group has no routes, so the refusal comes from registering it twice and not from two
  // clashing rules.
  EXPECT_THROW(app.register_group(g), std::invalid_argument);
}

}  // namespace

// A route table row: its methods, its guards in order (the first answer ends the request, the
// handler never runs) and its CSRF exemption.
TEST(RouteTable, GuardsRunInOrderAndTheFirstAnswerStopsTheRequest) {
  using namespace qn::http;
  // The guards hold a reference to this list, so it is declared before the group and the app in
  // order to outlive them.
  std::vector<std::string> seen;
  auto pass = [&](std::string name) {
    // The name is captured by copy because the parameter is gone by the time the guard runs;
    // returning nullopt lets the request go on.
    return BeforeHook([&seen, name](Request&) -> std::optional<Response> {
      seen.push_back(name);
      return std::nullopt;
    });
  };
  auto refuse = [&](std::string name) {
    return BeforeHook([&seen, name](Request&) -> std::optional<Response> {
      seen.push_back(name);
      return Response::text("refusé", 403);
    });
  };
  PageGroup g("essai");
  g.routes({
      {"/libre", "libre", GET | POST, echo},
      {"/garde", "garde", GET, echo, {.guards = {pass("a"), refuse("b"), pass("c")}}},
      {"/rappel", "rappel", POST, echo, {.guards = {pass("d")}, .csrf_exempt = true}},
  });
  WebApp app(WebAppOptions{});
  app.register_group(g, "/essai");
  TestClient client(app);

  EXPECT_EQ(client.post("/essai/libre", {}).body, "essai.libre");
  EXPECT_EQ(client.get("/essai/libre").body, "essai.libre");
  auto refused = client.get("/essai/garde");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.body, "refusé");
  // "c" is absent because "b" answered first. The check has to stay ahead of the /rappel post,
  // whose own guard writes to the same list.
  EXPECT_EQ(seen, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(client.post("/essai/rappel", {}).body, "essai.rappel");
  auto wrong_method = client.get("/essai/rappel");
  EXPECT_EQ(wrong_method.status, 405);
  // HEAD is missing from Allow because this route does not accept GET.
  EXPECT_EQ(wrong_method.header("Allow"), "POST, OPTIONS");
  // Exempt functions are listed by their bare name, without the "essai." that the endpoint
  // carries.
  EXPECT_EQ(g.csrf_exempt_functions(), (std::vector<std::string>{"rappel"}));
}
