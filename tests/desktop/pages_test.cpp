// The desktop edition's pages as its users reach them: the main workstation's administrator finds the
// local-network page in the settings navigation and opens the report template and an assessment's report in
// the local office editor from their pages; a secondary workstation is offered neither; the support desk
// says that its tickets stay on this computer.
#include <deque>
#include <set>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "desktop/backend.hpp"
#include "desktop/network/controller.hpp"
#include "desktop/runtime.hpp"
#include "framework/http/test_client.hpp"
#include "framework/http/web_app.hpp"
#include "framework/sql/database.hpp"
#include "tests/desktop/desktop_fixture.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/html_elements.hpp"
#include "tests/support/patient_records.hpp"
#include "tests/support/sign_in.hpp"

namespace qn::desktop {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kAdminPassword = "mot de passe solide";
constexpr const char* kNetworkPage = "/desktop/reseau/";
constexpr const char* kOpenLabel = "Ouvrir dans l'éditeur";
constexpr std::size_t kMaxPages = 400;

// The elements of `html` with tag `tag` whose attribute `name` is `value`.
std::vector<test::HtmlElement> elements_with(const std::string& html, const std::string& tag, const std::string& name,
                                             const std::string& value) {
  std::vector<test::HtmlElement> out;
  for (auto& e : test::html_elements(html))
    if (e.tag == tag && e.attributes.contains(name) && e.attributes.at(name) == value) out.push_back(std::move(e));
  return out;
}

std::vector<test::HtmlElement> open_buttons(const std::string& html) {
  std::vector<test::HtmlElement> out;
  for (auto& e : test::html_elements(html))
    if (e.attributes.contains("data-editeur-local-open")) out.push_back(std::move(e));
  return out;
}

// The text a reader sees in the page's body, entities decoded.
std::string body_text(const std::string& html) {
  for (const auto& e : test::html_elements(html))
    if (e.tag == "body") return e.text;
  return "";
}

bool loads_script(const std::string& html, const std::string& file) {
  for (const auto& e : test::html_elements(html))
    if (e.tag == "script" && e.attributes.contains("src") && e.attributes.at("src").find(file) != std::string::npos) return true;
  return false;
}

class DesktopPages : public ::testing::Test {
 public:
  void SetUp() override {
    fs::create_directories(folder.data());
    // An editor chosen once from the menu and since removed: the opening says it is not found.
    (void)load_settings(folder.data());
    save_onlyoffice_path(folder.data(), (folder.root() / "supprime" / "DesktopEditors").string());
    app = test::desktop_backend(folder.data());
    // Requests carrying this cookie pass as coming from a paired secondary workstation.
    app->web->add_before_request(http::hook_order::desktop_scope - 1, [](http::Request& req) -> std::optional<http::Response> {
      if (req.cookie("test_remote")) req.context.values[kRemoteDevice] = "poste|Accueil";
      return std::nullopt;
    });
    ASSERT_TRUE(create_local_practice(*app->db, {"Cabinet des Lilas", "orthoptiste", "Zoé", "Martin",
                                                 "zoe@exemple.fr", kAdminPassword}));
    auto s = app->db->session();
    const auto cabinet = s.scalar("SELECT id FROM cabinets")->as_int();
    const auto admin = s.scalar("SELECT id FROM users")->as_int();
    test::make_user(s, cabinet, "secretariat", "Secrétaire");
    bilan = test::make_bilan(s, cabinet, test::make_patient(s, cabinet, admin, "Durand"), admin);
    s.commit();
    controller = std::make_unique<network::NetworkController>(*app, folder.data(), "127.0.0.1");
  }
  void TearDown() override {
    if (controller) controller->close();
  }

  // Signed in on the main workstation, or with `remote` on a secondary one (every request then comes
  // through the local-network listener).
  http::TestClient signed_in(const std::string& login = "zoe@exemple.fr", bool remote = false) {
    http::TestClient c(*app->web);
    c.host = "127.0.0.1";
    if (remote) c.set_cookie("test_remote", "1");
    EXPECT_EQ(test::sign_in(c, login, login == "zoe@exemple.fr" ? kAdminPassword : test::kUserPassword).status, 302);
    return c;
  }

  std::string page(http::TestClient& c, const std::string& path) {
    const auto res = c.get(path);
    EXPECT_EQ(res.status, 200) << path << " " << res.location();
    return res.body;
  }

  // A post as the page's script makes it: the page's CSRF token in its header.
  http::TestResponse script_post(http::TestClient& c, const std::string& path, const std::string& from) {
    const std::string body = page(c, from);
    const std::string marker = "name=\"csrf-token\" content=\"";
    const auto at = body.find(marker);
    std::string token;
    if (at != std::string::npos) token = body.substr(at + marker.size(), body.find('"', at + marker.size()) - at - marker.size());
    return c.post(path, {}, {{"X-CSRFToken", token}, {"X-Requested-With", "XMLHttpRequest"}, {"Accept", "application/json"}});
  }

  // Every page reached from the dashboard by following the links shown, and the buttons that open the
  // local editor on any of them.
  struct Crawl {
    std::set<std::string> reached;
    std::set<std::string> editor_buttons;
  };
  Crawl crawl(http::TestClient& c) {
    Crawl out;
    std::set<std::string> seen{"/dashboard"};
    std::deque<std::string> queue{"/dashboard"};
    std::size_t visited = 0;
    while (!queue.empty() && visited++ < kMaxPages) {
      const std::string url = queue.front();
      queue.pop_front();
      auto res = c.get(url);
      for (int hop = 0; hop < 5 && (res.status == 301 || res.status == 302 || res.status == 303); ++hop) res = c.follow(res);
      if (res.status != 200 || !res.header("Content-Type").starts_with("text/html")) continue;
      out.reached.insert(url.substr(0, url.find('?')));
      for (const auto& e : test::html_elements(res.body)) {
        if (e.attributes.contains("data-editeur-local-open")) out.editor_buttons.insert(url);
        if (e.tag != "a" || !e.attributes.contains("href")) continue;
        std::string href = e.attributes.at("href");
        href = href.substr(0, href.find('#'));
        if (href.size() < 2 || href[0] != '/' || href[1] == '/' || href.starts_with("/static/") ||
            href == "/auth/logout" || href == "/auth/cabinet/recovery-key")
          continue;
        if (seen.insert(href).second) queue.push_back(href);
      }
    }
    EXPECT_TRUE(queue.empty()) << "the crawl stopped at " << kMaxPages << " pages";
    return out;
  }

  test::DesktopFolder folder;
  std::shared_ptr<App> app;
  std::unique_ptr<network::NetworkController> controller;
  std::int64_t bilan = 0;
};

// The administrator of the main workstation reaches « Réseau local » from the settings navigation, and the
// report pages offer the local editor; the same administrator on a secondary workstation, and a secretary
// on the main one, are shown no link to the page.
TEST_F(DesktopPages, LocalNetworkLinkInTheSettingsOnlyForTheMainWorkstationsAdministrator) {
  auto admin = signed_in();
  const auto links = elements_with(page(admin, "/parametres/praticien"), "a", "href", kNetworkPage);
  ASSERT_EQ(links.size(), 1u);
  EXPECT_NE(links[0].text.find("Réseau local"), std::string::npos) << links[0].text;

  const Crawl main = crawl(admin);
  EXPECT_TRUE(main.reached.contains(kNetworkPage)) << "the page is reached from the menus";
  for (const char* p : {"/parametres/ia", "/bilans/template-rapport", "/support/", "/support/nouveau"})
    EXPECT_TRUE(main.reached.contains(p)) << p;
  EXPECT_TRUE(main.editor_buttons.contains("/bilans/template-rapport"));

  auto remote = signed_in("zoe@exemple.fr", true);
  const Crawl secondary = crawl(remote);
  EXPECT_TRUE(secondary.reached.contains("/bilans/template-rapport"));
  EXPECT_FALSE(secondary.reached.contains(kNetworkPage)) << "no page of a secondary workstation links to it";
  EXPECT_TRUE(secondary.editor_buttons.empty()) << *secondary.editor_buttons.begin();

  // A secretary, sent from the settings to the dashboard, finds no link to the page either.
  auto secretary = signed_in("secretariat");
  const auto landing = secretary.follow(secretary.get("/parametres/praticien"));
  EXPECT_EQ(landing.status, 200);
  EXPECT_TRUE(elements_with(landing.body, "a", "href", kNetworkPage).empty());
  EXPECT_FALSE(crawl(secretary).reached.contains(kNetworkPage));
}

// « Ouvrir dans l'éditeur » on the report template and on an assessment (its page and its report's page):
// each button names the route that opens that document, and the script that posts to it is loaded; with no
// editor found, the post the script makes answers the message the page then shows, and the page says where
// the editor is chosen. A secondary workstation is told to open the template from the main workstation, and
// nobody is sent to an administrator.
TEST_F(DesktopPages, ReportPagesOpenTheLocalEditorOnTheMainWorkstation) {
  auto admin = signed_in();
  const std::string bilan_route = "/desktop/office/bilan/" + std::to_string(bilan) + "/open";
  const std::string bilan_page = "/bilans/bilan/" + std::to_string(bilan);
  struct Case {
    std::string page;
    std::string route;
  };
  for (const Case& c : {Case{"/bilans/template-rapport", "/desktop/office/template/open"}, Case{bilan_page, bilan_route},
                        Case{bilan_page + "/rapport-ia", bilan_route}}) {
    const std::string body = page(admin, c.page);
    const auto buttons = open_buttons(body);
    ASSERT_EQ(buttons.size(), 1u) << c.page;
    EXPECT_EQ(buttons[0].attributes.at("data-open-url"), c.route) << c.page;
    EXPECT_NE(buttons[0].text.find(kOpenLabel), std::string::npos) << c.page;
    EXPECT_TRUE(loads_script(body, "js/bilans/editeur_local.js")) << c.page;
    EXPECT_NE(body.find("data-editeur-local-message"), std::string::npos) << c.page;
    EXPECT_NE(body.find("« Choisir ONLYOFFICE… »"), std::string::npos) << c.page;
    EXPECT_EQ(body_text(body).find("Contactez l'administrateur"), std::string::npos) << c.page;

    const auto res = script_post(admin, c.route, c.page);
    EXPECT_EQ(res.status, 503) << c.page;
    EXPECT_EQ(json::parse(res.body),
              json({{"success", false},
                    {"error", "ONLYOFFICE Desktop Editors est introuvable. Installez-le, puis utilisez le menu "
                              "Quillarion → Choisir ONLYOFFICE si nécessaire."}}))
        << c.page;
  }

  auto remote = signed_in("zoe@exemple.fr", true);
  const std::string tpl = page(remote, "/bilans/template-rapport");
  EXPECT_TRUE(open_buttons(tpl).empty());
  EXPECT_NE(body_text(tpl).find("depuis le poste principal du cabinet"), std::string::npos);
  EXPECT_EQ(body_text(tpl).find("Contactez l'administrateur"), std::string::npos);
  for (const std::string& p : {bilan_page, bilan_page + "/rapport-ia"}) {
    const std::string body = page(remote, p);
    EXPECT_TRUE(open_buttons(body).empty()) << p;
    EXPECT_FALSE(loads_script(body, "js/bilans/editeur_local.js")) << p;
  }
}

// The desk's page and creation form say that the tickets stay on this computer and reach no agent, the
// creation's message says the same, and neither the presence line nor the unread counter shows an agent.
TEST_F(DesktopPages, SupportDeskSaysNobodyReceivesTheTickets) {
  auto admin = signed_in();
  constexpr const char* kNotice = "aucun agent de support ne les reçoit";
  const std::string desk = page(admin, "/support/");
  const std::string form = page(admin, "/support/nouveau");
  for (const std::string* body : {&desk, &form}) {
    const auto notice = elements_with(*body, "p", "id", "support-local");
    ASSERT_EQ(notice.size(), 1u);
    EXPECT_NE(notice[0].text.find(kNotice), std::string::npos) << notice[0].text;
  }

  const std::string marker = "name=\"csrf_token\" value=\"";
  const auto at = form.find(marker);
  ASSERT_NE(at, std::string::npos);
  const std::string token = form.substr(at + marker.size(), form.find('"', at + marker.size()) - at - marker.size());
  const auto created = admin.post("/support/nouveau", {{"csrf_token", token},
                                                       {"subject", "Impression des factures"},
                                                       {"category", "technique"},
                                                       {"priority", "medium"},
                                                       {"description", "Les factures sortent sans en-tête depuis hier."}});
  ASSERT_EQ(created.status, 302) << created.body;
  const std::string ticket = body_text(admin.follow(created).body);
  EXPECT_NE(ticket.find("Votre demande a été enregistrée sur cet ordinateur. Dans l'édition de bureau, aucun agent "
                        "de support ne la reçoit."),
            std::string::npos);
  EXPECT_EQ(ticket.find("envoyée avec succès"), std::string::npos);

  EXPECT_EQ(json::parse(admin.get("/support/api/presence").body),
            json({{"online", false}, {"message", "Aucun agent disponible actuellement"}}));
  EXPECT_EQ(json::parse(admin.get("/support/api/unread-count").body), json({{"count", 0}}));
}

}  // namespace
}  // namespace qn::desktop
