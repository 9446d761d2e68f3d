// What each role reaches by following the links it is shown, from its home page: every page the role
// may open is linked from a page it sees, and no link it is shown ends on a refusal (a 403, or a
// redirection whose landing page flashes an error).
#include <deque>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/models/sharing.hpp"
#include "framework/http/test_client.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/html_elements.hpp"
#include "tests/support/patient_records.hpp"

namespace qn {
namespace {

constexpr std::size_t kMaxPages = 400;

// The same-site page behind an href, without its fragment; empty for what a crawl does not follow.
std::string same_site_path(const std::string& href) {
  if (href.size() < 2 || href[0] != '/' || href[1] == '/') return href == "/" ? href : "";
  std::string path = href.substr(0, href.find('#'));
  // Signing out ends the crawl; the recovery code is a file made on each request from the practice key.
  if (path.starts_with("/static/") || path == "/auth/logout" || path == "/auth/cabinet/recovery-key") return "";
  return path;
}

bool is_html(const http::TestResponse& r) { return r.header("Content-Type").starts_with("text/html"); }

bool flashes_error(const std::string& body) { return body.find("alert alert-error") != std::string::npos; }

struct Crawl {
  std::set<std::string> reached;            // pages that answered 200 through a shown link
  std::map<std::string, std::string> refused;  // link -> how it ended
};

Crawl crawl(http::TestClient& browser, const std::string& start) {
  Crawl out;
  std::set<std::string> seen{start};
  std::deque<std::string> queue{start};
  std::size_t visited = 0;
  while (!queue.empty() && visited < kMaxPages) {
    const std::string url = queue.front();
    queue.pop_front();
    ++visited;
    auto res = browser.get(url);
    std::string landing = url;
    for (int hop = 0; hop < 5 && (res.status == 301 || res.status == 302 || res.status == 303); ++hop) {
      landing = res.location();
      res = browser.follow(res);
    }
    if (res.status == 403 || res.status >= 500 || (landing != url && flashes_error(res.body))) {
      out.refused[url] = std::to_string(res.status) + " at " + landing;
      continue;
    }
    if (res.status != 200) continue;
    out.reached.insert(url.substr(0, url.find('?')));
    if (landing != url) out.reached.insert(landing.substr(0, landing.find('?')));
    if (!is_html(res)) continue;
    for (const auto& e : test::html_elements(res.body)) {
      if (e.tag != "a") continue;
      const auto href = e.attributes.find("href");
      if (href == e.attributes.end()) continue;
      const std::string path = same_site_path(href->second);
      if (!path.empty() && seen.insert(path).second) queue.push_back(path);
    }
  }
  EXPECT_TRUE(queue.empty()) << "the crawl stopped at " << kMaxPages << " pages";
  return out;
}

enum Role { kAdmin, kPraticien, kSecretaire };

struct Viewer {
  const char* name;
  const char* login;
  Role role;
  std::int64_t test::PracticeUsers::*user;  // who records the patient the role follows
};

void PrintTo(const Viewer& v, std::ostream* os) { *os << v.name; }

// The pages and which roles their routes admit (admin, practitioner, secretary).
struct PageRight {
  const char* path;
  bool admitted[3];
};

const PageRight kPages[] = {
    {"/dashboard", {true, true, true}},
    {"/patients/patients", {true, true, true}},
    {"/parametres/contacts", {true, true, true}},
    {"/bilans/", {true, true, false}},
    {"/parametres/praticien", {true, true, false}},
    {"/parametres/types-bilans", {true, true, false}},
    {"/bilans/parametrage", {true, true, false}},
    {"/bilans/template-rapport", {true, true, false}},
    {"/documents/settings", {true, true, false}},
    {"/parametres/email", {true, true, false}},
    {"/parametres/email/diagnostic", {true, true, false}},
    {"/parametres/email/logs", {true, true, false}},
    {"/auth/users", {true, true, false}},
    {"/comptabilite/depenses", {true, true, true}},
    {"/comptabilite/depenses/recurrentes", {true, true, true}},
    {"/comptabilite/depenses/categories", {true, true, true}},
    {"/comptabilite/seances", {true, true, true}},
    {"/comptabilite/seance/create", {true, true, true}},
    {"/parametres/partage-praticien", {true, true, false}},
    {"/seances/types-seances/templates", {true, true, false}},
};

class ReachabilityCrawl : public test::AppTest, public ::testing::WithParamInterface<Viewer> {
 protected:
  // The patient's page lists his records of both practitioners (the practitioner's own and the
  // administrator's): each is linked only for a viewer its page admits.
  void SetUp() override {
    start();
    auto s = app->db->session();
    patient_id = test::make_patient(s, principal.id, principal.*GetParam().user, "Martin");
    // Everyone of the practice opens everything to the others, so that each viewer sees both owners' records.
    for (const std::int64_t grantor : {principal.admin, principal.praticien})
      for (const std::int64_t grantee : {principal.admin, principal.praticien, principal.secretaire}) {
        if (grantor == grantee) continue;
        models::PractitionerSharingGrant g;
        g.cabinet_id = principal.id;
        g.grantor_id = grantor;
        g.grantee_id = grantee;
        g.can_access_patients = g.can_access_planning = g.can_access_bilans = g.can_access_seances =
            g.can_access_comptabilite = g.can_access_actes = true;
        s.insert(models::PractitionerSharingGrant::kTable, models::PractitionerSharingGrant::fields().insert_params(g));
      }
    for (const std::int64_t owner : {principal.praticien, principal.admin}) {
      bilans.push_back(test::make_bilan(s, principal.id, patient_id, owner));
      sessions.push_back(test::make_seance_reeducation(s, principal.id, patient_id, owner));
      test::make_billing_session(s, principal.id, patient_id, owner);
      test::make_patient_record(s, "documents", principal.id, patient_id, owner);
    }
    s.commit();
  }
  std::int64_t patient_id = 0;
  std::vector<std::int64_t> bilans, sessions;
};

class SuperAdminCrawl : public test::AppTest {
 protected:
  void SetUp() override { start(); }
};

TEST_P(ReachabilityCrawl, EveryAdmittedPageIsLinkedAndNoShownLinkRefuses) {
  const Viewer& v = GetParam();
  auto& browser = as(v.login);
  const Crawl c = crawl(browser, "/dashboard");

  for (const auto& [link, how] : c.refused) ADD_FAILURE() << v.name << " is shown " << link << ", which ends " << how;

  const std::string patient_page = "/patients/patient/" + std::to_string(patient_id);
  EXPECT_TRUE(c.reached.contains(patient_page)) << patient_page;
  // The records stay listed for everyone who sees the patient; their pages are reached by the roles that
  // open them: the practitioner's own and, for the administrator, all.
  const std::string shown = browser.get(patient_page).body;
  const std::string own_bilan = "/bilans/bilan/" + std::to_string(bilans[0]);
  const std::string own_session = "/reeducation/seance/" + std::to_string(sessions[0]) + "/edit";
  EXPECT_NE(shown.find("Bilan #" + std::to_string(bilans[0])), std::string::npos);
  EXPECT_EQ(c.reached.contains(own_bilan), v.role != kSecretaire) << own_bilan;
  EXPECT_EQ(c.reached.contains(own_session), v.role != kSecretaire) << own_session;
  if (v.role == kAdmin) {
    EXPECT_TRUE(c.reached.contains("/reeducation/seance/" + std::to_string(sessions[1]) + "/edit"));
  }
  for (const auto& page : kPages) {
    const bool admitted = page.admitted[v.role];
    EXPECT_EQ(c.reached.contains(page.path), admitted) << page.path << (admitted ? " not linked" : " reached");
    // The route itself agrees with the table, so that a page missing from the menus is not mistaken
    // for one the role may not open.
    auto direct = browser.get(page.path);
    if (!admitted) {
      EXPECT_NE(direct.status, 200) << page.path;
    }
  }
}

// The super-administrator's menu holds his own pages only: none of its links ends on a refusal, and no
// practice page is offered to him.
TEST_F(SuperAdminCrawl, ShownLinksNeverRefuseAndOfferNoPracticePage) {
  auto& browser = as(test::login::superadmin);
  const Crawl c = crawl(browser, "/superadmin/dashboard");
  for (const auto& [link, how] : c.refused) ADD_FAILURE() << "superadmin is shown " << link << ", which ends " << how;
  EXPECT_TRUE(c.reached.contains("/superadmin/dashboard"));
  for (const auto& page : kPages) EXPECT_FALSE(c.reached.contains(page.path)) << page.path;
}

// Menu items wait for their pages: the task board serves; the assistant, a page of the desktop edition, is
// not offered by the server edition. The browser's icon request answers with the application's icon.
TEST_F(SuperAdminCrawl, MenusOfferNoEmptyModuleAndTheIconAnswers) {
  const auto home = as(test::login::admin).get("/dashboard");
  ASSERT_EQ(home.status, 200);
  EXPECT_NE(home.body.find("href=\"/taches/\""), std::string::npos);
  EXPECT_EQ(home.body.find("href=\"/ai/binome\""), std::string::npos);
  auto icon = visitor()->get("/favicon.ico");
  ASSERT_EQ(icon.status, 301);
  auto followed = visitor()->get(icon.location());
  EXPECT_EQ(followed.status, 200);
  EXPECT_TRUE(followed.header("Content-Type").starts_with("image/png"));
}

INSTANTIATE_TEST_SUITE_P(Pages, ReachabilityCrawl,
                         ::testing::Values(
                             Viewer{"admin", test::login::admin, kAdmin, &test::PracticeUsers::admin},
                             Viewer{"praticien", test::login::praticien, kPraticien, &test::PracticeUsers::praticien},
                             Viewer{"secretaire", test::login::secretaire, kSecretaire,
                                    &test::PracticeUsers::secretaire}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qn
