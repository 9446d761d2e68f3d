/*
 * Renders pages of an application in testing mode through the HTTP test client and looks for
 * fragments of the HTML. One test asks for an unknown address, as a browser and as a JSON client.
 * The other adds a context processor, whose values and functions reach the layout of the error
 * page, then a route that renders its own template with the locals of the request. Each test
 * builds its own application, so these additions stay within one test.
 */
#include <gtest/gtest.h>

#include "app/factory.hpp"
#include "app/utils/templating.hpp"
#include "framework/http/test_client.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/http/web_app.hpp"
#include "framework/template/environment.hpp"
#include "tests/support/test_env.hpp"

namespace {

using namespace qn;
using Json = nlohmann::ordered_json;

// Both settings are assigned after the base environment is copied, so they win over its values.
std::shared_ptr<App> shell_testing_app() {
  auto e = test::base_env();
  e["DATABASE_URL"] = test::test_database_url();
  e["SESSION_TYPE"] = "memory";
  return create_app_from(config::mode_config("testing", e));
}

TEST(PageShell, UnknownAddressAnswersTheStyledErrorPage) {
  auto app = shell_testing_app();
  http::TestClient client(*app->web);
  auto res = client.get("/adresse-inconnue");
  EXPECT_EQ(res.status, 404);
  EXPECT_NE(res.body.find("<h1>Page introuvable</h1>"), std::string::npos);
  EXPECT_NE(res.body.find("href=\"/static/css/design-system.css?v=5\""), std::string::npos);
  EXPECT_NE(res.body.find("<i class=\"fa-solid fa-compass\"></i>"), std::string::npos);
  // A JSON client still gets the JSON error.
  auto json = client.get("/adresse-inconnue", {{"Accept", "application/json"}});
  EXPECT_EQ(json.status, 404);
  EXPECT_EQ(json.body.find("<html"), std::string::npos);
}

TEST(PageShell, PagesSeeTheContextProcessorsAndTheRouter) {
  auto app = shell_testing_app();
  app->web->add_context_processor([](http::Request&, http::PageContext& ctx) {
    ctx.values["current_user"] = {{"is_authenticated", true}};
    ctx.functions["is_module_enabled"] = [](const std::vector<Json>& args) {
      // Only `taches` is enabled, which is why the page below must link to /taches/ and not to
      // /planning/.
      return Json(!args.empty() && args[0] == "taches");
    };
    ctx.functions["get_flashed_messages"] = [](const std::vector<Json>& args) {
      // Only a first positional argument equal to true yields the category and message pair; any
      // other call gets an empty list.
      const bool with_categories = !args.empty() && args[0] == true;
      return with_categories ? Json::parse(R"([["warning", "Attention <ici>"]])") : Json::array();
    };
    // Keywords arrive as a trailing object.
    ctx.functions["echo"] = [](const std::vector<Json>& args) { return Json(args).dump(); };
  });
  http::TestClient client(*app->web);
  auto res = client.get("/encore-inconnue");
  EXPECT_EQ(res.status, 404);
  EXPECT_NE(res.body.find("href=\"/taches/\""), std::string::npos);
  EXPECT_EQ(res.body.find("href=\"/planning/\""), std::string::npos);
  EXPECT_NE(res.body.find("<div class=\"alert alert-warning\">"), std::string::npos);
  EXPECT_NE(res.body.find("Attention &lt;ici&gt;"), std::string::npos);

  // A page rendered for a request sees the keywords of url_for and of the context's functions.
  auto env = std::make_shared<tmpl::Environment>([](const std::string&) {
    // The loader ignores the name it is given, so rendering "t" gets this text.
    return std::optional<std::string>("{{ url_for('static', filename='css/x.css') }} {{ echo(1, 'a', k=true) }}");
  });
  // `app` is captured by reference because a copy held by a route of that same application would
  // keep it alive for good.
  app->web->add_route("/essai-page", "essai_page", {"GET"}, [&app, env](http::Request& req) {
    const tmpl::Locals locals = utils::page_locals(*app->web, req);
    return http::Response::html(env->render("t", Json::object(), &locals));
  });
  auto page = client.get("/essai-page");
  EXPECT_EQ(page.status, 200);
  // echo receives 1, "a" and {"k":true}, and returns their compact JSON as a string. The template
  // then escapes its quotes as &#34;.
  EXPECT_EQ(page.body, app->web->url_for("static", {{"filename", "css/x.css"}}) + " [1,&#34;a&#34;,{&#34;k&#34;:true}]");
}

}  // namespace
