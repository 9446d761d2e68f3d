/*
 * Renders pages through the template environment and searches the resulting HTML for fragments
 * that must or must not be there. The fixture builds a fresh environment for each test from a
 * configuration whose asset version is "5", and that value comes back as v=5 in the addresses
 * checked. Error pages are rendered either bare or with locals that supply a user, module
 * switches, permissions and flashed messages. The last test takes url_for out of the same
 * environment and calls it from a template of its own.
 */
#include <gtest/gtest.h>

#include "app/utils/templating.hpp"
#include "config/config.hpp"
#include "framework/template/environment.hpp"

namespace qn::utils {
namespace {

using Json = nlohmann::ordered_json;

class PageShell : public testing::Test {
 protected:
  PageShell() {
    // Set before the environment is made from the configuration, since the tests expect this value
    // in the addresses it writes.
    cfg_.asset_version = "5";
    env_ = make_template_environment(cfg_);
  }
  config::Config cfg_;
  std::shared_ptr<tmpl::Environment> env_;
};

TEST_F(PageShell, ErrorPagesRenderTheShellWithStyleSheetsAndIcon) {
  const struct {
    int code;
    const char* heading;
  } cases[] = {{404, "Page introuvable"}, {429, "Trop de requêtes"}, {500, "Erreur interne du serveur"}, {503, "Erreur interne du serveur"}};
  for (const auto& c : cases) {
    const std::string html = render_error_page(*env_, c.code);
    EXPECT_NE(html.find(std::string("<h1>") + c.heading + "</h1>"), std::string::npos) << c.code;
    EXPECT_NE(html.find("href=\"/static/css/design-system.css?v=5\""), std::string::npos) << c.code;
    EXPECT_NE(html.find("href=\"/static/css/fontawesome.all.min.css?v=5\""), std::string::npos) << c.code;
    EXPECT_NE(html.find("class=\"fa-solid fa-"), std::string::npos) << c.code;
    EXPECT_NE(html.find("--ball1-from: #1845ad"), std::string::npos) << c.code;
  }
}

TEST_F(PageShell, NavigationFollowsTheUserAndTheModuleSwitches) {
  tmpl::Locals locals;
  locals.set("current_user", Json{{"is_authenticated", true}});
  // Only "planning" is switched on, so the page must hold that link and lack the one to
  // /comptabilite/.
  locals.set_function("is_module_enabled", [](const tmpl::CallArgs& a) {
    return tmpl::Value(Json(a.get(0).to_string() == "planning"));
  });
  locals.set_function("has_permission", [](const tmpl::CallArgs&) { return tmpl::Value(Json(false)); });
  locals.set_function("get_flashed_messages", [](const tmpl::CallArgs& a) {
    EXPECT_TRUE(a.get(0).truthy());
    // The angle brackets check that message text is escaped, and the second category has no alert
    // class of its own.
    return tmpl::Value(Json::parse(R"([["success", "Patient <créé>"], ["bizarre", "x"]])"));
  });
  const std::string html = render_error_page(*env_, 404, &locals);
  EXPECT_NE(html.find("href=\"/planning/\""), std::string::npos);
  EXPECT_EQ(html.find("href=\"/comptabilite/\""), std::string::npos);
  EXPECT_NE(html.find("Déconnexion"), std::string::npos);
  EXPECT_NE(html.find("class=\"alert alert-success\""), std::string::npos);
  EXPECT_NE(html.find("Patient &lt;créé&gt;"), std::string::npos);
  EXPECT_NE(html.find("class=\"alert alert-info\""), std::string::npos);  // unknown category

  // No locals at all: the shell must still render, offering the login and no module link.
  const std::string anonymous = render_error_page(*env_, 404);
  EXPECT_NE(anonymous.find("Se connecter"), std::string::npos);
  EXPECT_EQ(anonymous.find("/planning/"), std::string::npos);
}

TEST_F(PageShell, StaticAddressesCarryTheAssetVersionUnlessGiven) {
  // The loader ignores the requested name and returns the same source, so "t" below is arbitrary.
  tmpl::Environment probe([](const std::string&) {
    return std::optional<std::string>("{{ url_for('static', filename='css/a.css') }}|{{ url_for('static', filename='b.js', v=9) }}");
  });
  // A v given by the template replaces the asset version instead of joining it: v=9 yields only
  // ?v=9.
  probe.register_function("url_for", *env_->find_global("url_for")->callable());
  EXPECT_EQ(probe.render("t", Json::object()), "/static/css/a.css?v=5|/static/b.js?v=9");
}

}  // namespace
}  // namespace qn::utils
