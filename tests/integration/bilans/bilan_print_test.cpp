// The assessment print pages, their layout, the report download and the act lookup, through the real
// application: who reaches which page, what the layout saves, where the report is found, which act a
// type brings.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/models/assessment_type.hpp"
#include "app/models/bilan.hpp"
#include "app/models/comptabilite.hpp"
#include "app/services/data_sharing_service.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/patient_records.hpp"
#include "tests/support/sign_in.hpp"

namespace qn::bilan_print {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Fixture that starts the real application on its own upload folder, with one assessment (bilan)
// written by the practitioner of the principal practice and a colleague in the same practice who
// has no grant yet. Tests change state through short sessions of their own, then read the result
// through HTTP requests or through row().
class BilanPrint : public test::AppTest {
 protected:
  void SetUp() override {
    const char* tmp = std::getenv("QN_TEST_TMP");
    // The random suffix, 8 bytes written as 16 hex characters, keeps runs sharing the same
    // temporary folder apart. QN_TEST_TMP is used when set and not empty, otherwise the system's
    // temporary directory.
    root = fs::path(tmp && *tmp ? tmp : fs::temp_directory_path().string()) /
           ("bilan-print-" + crypto::hex_lower(crypto::random_bytes(8)));
    fs::create_directories(root);
    // The upload folder is set while the application is being configured, so the storage it builds
    // already points under root. The report download test places its files in that same folder.
    start({.configure = [this](config::Config& c) { c.upload_folder = root / "uploads"; }});
    cabinet = principal.id;
    colleague = add_user(cabinet, "praticien2", "Praticien");
    auto s = app->db->session();
    patient = test::make_patient(s, cabinet, principal.praticien, "MARTIN", "Lucie");
    bilan = test::make_bilan(s, cabinet, patient, principal.praticien);
    // These texts give the page something recognisable to print: the first test looks for the
    // conclusion word for word in the HTML.
    s.update("bilans", bilan, {{"conclusion_generale", "Insuffisance de convergence."},
                               {"symptomes_visuels", "Maux de tête en fin de journée"}});
    // Without the commit the rows would stay inside this session, unseen by row() and by requests,
    // which work through other sessions.
    s.commit();
  }
  void TearDown() override {
    // The application is taken down before its upload folder is deleted. The error_code overload
    // keeps a failed deletion from throwing out of TearDown.
    AppTest::TearDown();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  std::string url(const std::string& rest) const { return "/bilans/bilan/" + std::to_string(bilan) + rest; }
  // Opens a new session on each call, so the columns come from the database as the last request
  // left them. value() throws if the assessment is gone.
  models::Bilan row() {
    auto s = app->db->session();
    return models::Bilan::find(s, bilan).value();
  }
  // Lets the grantee see the grantor's assessments, in that direction only. The cached grants must
  // be dropped after the commit: the grantee may already have been refused a page in the same
  // test, and that earlier answer could otherwise still be used.
  void grant_bilans(std::int64_t grantor, std::int64_t grantee) {
    auto s = app->db->session();
    s.insert("practitioner_sharing_grants", {{"cabinet_id", cabinet},
                                             {"grantor_id", grantor},
                                             {"grantee_id", grantee},
                                             {"can_access_bilans", true},
                                             {"view_bilans", true}});
    s.commit();
    services::data_sharing::invalidate_grants_cache(s, app->redis.get(), grantee);
  }
  // The role of the user loses one right.
  void withdraw_from(std::int64_t user, const char* resource, const char* action) {
    // The deleted row belongs to the role and not to the user, so other users holding the same
    // role lose the right too. There is no way back within a test, which is why withdrawals come
    // after the requests that need the right.
    auto s = app->db->session();
    s.execute("DELETE FROM permissions WHERE resource = :r AND action = :a AND role_id = "
              "(SELECT role_id FROM users WHERE id = :u)",
              {{"r", std::string(resource)}, {"a", std::string(action)}, {"u", user}});
    s.commit();
  }
  void withdraw(const char* action) { withdraw_from(principal.praticien, "bilans", action); }

  fs::path root;
  std::int64_t cabinet = 0, colleague = 0, patient = 0, bilan = 0;
};

// One request for a print page and its expected answer. An empty location means that no redirect
// is expected, and the loop then skips the redirect and message checks.
struct PageCase {
  const char* label;
  const char* login;
  std::string path;
  int status;
  std::string location;  // for redirects
};

TEST_F(BilanPrint, WhoReachesThePrintPages) {
  const std::vector<PageCase> cases{
      {"author, print", test::login::praticien, "/print", 200, ""},
      {"author, editable", test::login::praticien, "/print/edit", 200, ""},
      {"unshared colleague, print", "praticien2", "/print", 302, "/bilans/"},
      {"unshared colleague, editable", "praticien2", "/print/edit", 302, "/bilans/"},
      {"another practice", test::login::voisin, "/print", 403, ""},
      {"another practice, editable", test::login::voisin, "/print/edit", 403, ""},
  };
  // Refusals take two forms. A colleague of the same practice is redirected to the list with a
  // message, while a user of another practice gets a bare 403.
  for (const auto& c : cases) {
    const auto res = as(c.login).get(url(c.path));
    EXPECT_EQ(res.status, c.status) << c.label;
    if (!c.location.empty()) {
      EXPECT_EQ(res.location(), c.location) << c.label;
      // The reason for the refusal is not in the 302 itself. It appears on the page the redirect
      // leads to, so the redirect is followed with the same login.
      EXPECT_NE(as(c.login).follow(res).body.find("Accès refusé. Ce bilan ne vous appartient pas."), std::string::npos)
          << c.label;
    }
  }
  const auto page = as(test::login::praticien).get(url("/print"));
  EXPECT_NE(page.body.find("Insuffisance de convergence."), std::string::npos);
  EXPECT_NE(page.body.find("Lucie MARTIN"), std::string::npos);
  EXPECT_NE(as(test::login::praticien).get(url("/print/edit")).body.find("data-save-url"), std::string::npos);

  // The author grants the colleague access to the assessments. The same request that gave 302 in
  // the table above must now give 200, which shows that the missing grant was the cause of the
  // refusal.
  grant_bilans(principal.praticien, colleague);
  EXPECT_EQ(as("praticien2").get(url("/print")).status, 200);
}

TEST_F(BilanPrint, TheEditablePageNeedsTheRightToEdit) {
  // The two rights are withdrawn one after the other. Without "update" the editable page is
  // refused but the plain page still opens; once "read" goes too, the plain page answers 403.
  withdraw("update");
  const auto res = as(test::login::praticien).get(url("/print/edit"));
  ASSERT_EQ(res.status, 302);
  // Someone who may read but not edit is sent to the read-only print page of the same assessment,
  // not to the list.
  EXPECT_EQ(res.location(), url("/print"));
  EXPECT_NE(as(test::login::praticien).follow(res).body.find(
                "les permissions nécessaires pour modifier un bilan."),  // the apostrophe comes escaped
            std::string::npos);
  EXPECT_EQ(as(test::login::praticien).get(url("/print")).status, 200);

  withdraw("read");
  EXPECT_EQ(as(test::login::praticien).get(url("/print")).status, 403);
}

TEST_F(BilanPrint, HiddenSectionsAreLeftOutAndTheOrderFollowed) {
  {
    auto s = app->db->session();
    // Both columns hold JSON lists as text. The order puts the conclusion before the anamnesis and
    // says nothing of "informations", which is hidden.
    s.update("bilans", bilan, {{"sections_order", R"(["conclusion", "anamnese"])"},
                               {"hidden_sections", R"(["informations"])"}});
    s.commit();
  }
  const std::string body = as(test::login::praticien).get(url("/print")).body;
  // Sections are located by their position in the HTML, so comparing two offsets compares their
  // order on the page.
  const auto conclusion = body.find("data-section-id=\"conclusion\"");
  const auto anamnese = body.find("data-section-id=\"anamnese\"");
  // Both sections must be present before the offsets are compared. npos is the largest possible
  // value, so a missing anamnesis would otherwise satisfy the "less than" check below.
  ASSERT_NE(conclusion, std::string::npos);
  ASSERT_NE(anamnese, std::string::npos);
  EXPECT_LT(conclusion, anamnese);
  EXPECT_EQ(body.find("data-section-id=\"informations\""), std::string::npos);
  // The editable page keeps the hidden section, marked.
  EXPECT_NE(as(test::login::praticien).get(url("/print/edit")).body.find("is-hidden\" data-section-id=\"informations\""),
            std::string::npos);
}

// One raw body sent to the layout route. For a refusal the error text is compared; for a success
// the two columns are compared, and nullopt means that the column must be empty.
struct LayoutCase {
  const char* label;
  std::string body;  // sent as it is
  const char* content_type;
  int status;
  std::string error;
  std::optional<std::string> order, hidden;  // the columns after a success
};

TEST_F(BilanPrint, LayoutSave) {
  // The successes depend on their order. "both" fills the two columns, the next case must empty
  // the hidden sections it left, and the last must empty the order written just before it.
  const std::vector<LayoutCase> cases{
      {"not declared as JSON", R"({"sections_order": []})", "text/plain", 400, "Content-Type doit être application/json"},
      {"empty object", "{}", "application/json", 400, "Données JSON requises"},
      {"order not a list", R"({"sections_order": "conclusion"})", "application/json", 400,
       "sections_order doit être une liste"},
      {"hidden not a list", R"({"sections_order": [], "hidden_sections": "anamnese"})", "application/json", 400,
       "hidden_sections doit être une liste"},
      {"both", R"({"sections_order": ["conclusion", "anamnese"], "hidden_sections": ["informations"]})",
       "application/json", 200, "", R"(["conclusion","anamnese"])", R"(["informations"])"},
      {"only the order clears the hidden ones", R"({"sections_order": ["anamnese"]})", "application/json", 200, "",
       R"(["anamnese"])", std::nullopt},
      {"nulls clear both", R"({"sections_order": null, "hidden_sections": null})", "application/json", 200, "",
       std::nullopt, std::nullopt},
  };
  auto& client = as(test::login::praticien);
  for (const auto& c : cases) {
    // The request is built by hand because the table needs control over the content type and the
    // exact body text, including a JSON body declared as text/plain.
    http::TestRequest request;
    request.method = "POST";
    request.url = url("/save-sections-layout");
    request.body = c.body;
    request.content_type = c.content_type;
    const auto res = client.request(request);
    ASSERT_EQ(res.status, c.status) << c.label << ": " << res.body;
    const Json answer = res.json();
    if (c.status != 200) {
      EXPECT_EQ(answer["error"], c.error) << c.label;
      // A refusal has no message, timestamp or saved columns to check, so the loop goes on to the
      // next case.
      continue;
    }
    EXPECT_EQ(answer["message"], "Organisation des sections sauvegardée avec succès");
    EXPECT_TRUE(answer["timestamp"].is_string());
    const auto after = row();
    // The list is compared as stored text, in compact form. The "both" case sends ["conclusion",
    // "anamnese"] with a space after the comma and expects ["conclusion","anamnese"] without it.
    EXPECT_EQ(after.sections_order, c.order) << c.label;
    EXPECT_EQ(after.hidden_sections, c.hidden) << c.label;
  }

  // The body holds a proper list and goes out as JSON, so these refusals come from who is asking
  // and not from the shape of the request.
  const Json body{{"sections_order", Json::array()}};
  EXPECT_EQ(as("praticien2").post_json(url("/save-sections-layout"), body).json()["error"], "Accès refusé");
  EXPECT_EQ(as(test::login::voisin).post_json(url("/save-sections-layout"), body).status, 403);
  // Withdrawn only now, because the cases above save as this same practitioner. The answer is a
  // JSON error with 403, where the editable page redirects instead.
  withdraw("update");
  const auto refused = as(test::login::praticien).post_json(url("/save-sections-layout"), body);
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json()["error"], "Permissions insuffisantes");
}

// One lookup and its complete JSON answer. The whole object is compared, so an extra or missing
// key fails the case as much as a wrong value does.
struct ActCase {
  const char* label;
  std::string type_bilan;
  Json expected;
};

TEST_F(BilanPrint, ActLookup) {
  std::int64_t tied_type = 0, lapsed_type = 0, ortho_type = 0, tied_act = 0, ortho_act = 0;
  {
    auto s = app->db->session();
    // Creates an act of the practice and returns its id. The fee is given in whole cents while the
    // route answers in units: 4560 becomes 45.6 and 3000 becomes 30.0. The lambda uses the session
    // of this block and cannot outlive it.
    const auto act = [&](const std::string& nom, std::int64_t cents, bool active) {
      models::ActeType a;
      a.cabinet_id = cabinet;
      a.nom = nom;
      a.categorie = "bilan";
      a.tarif_ngap_ccam = cents;
      a.is_active = active;
      a.created_by = principal.praticien;
      return models::ActeType::create(s, a).id;
    };
    const auto type = [&](const std::string& name, const std::string& technical, std::optional<std::int64_t> acte) {
      models::AssessmentType t;
      t.cabinet_id = cabinet;
      t.name = name;
      t.technical_name = technical;
      t.acte_type_id = acte;
      return models::AssessmentType::create(s, t).id;
    };
    tied_act = act("Bilan vision binoculaire", 4560, true);
    ortho_act = act("Bilan orthoptique", 3000, true);
    tied_type = type("Vision binoculaire", "vision_binoculaire", tied_act);
    // The tied act is created inactive and its id is not kept, since the lookup must not offer it
    // as found. The expected answer names the type and proposes the active "Bilan orthoptique" as
    // a fallback.
    lapsed_type = type("Bilan du sportif", "sportif", act("Ancien acte sportif", 2000, false));
    // A built-in name whose type ties no act falls back on the act of its usual name.
    ortho_type = type("Orthoptique", "orthoptique", std::nullopt);
    s.commit();
  }
  // The table is built after the block above because its queries and expected answers contain the
  // identifiers created there.
  const std::vector<ActCase> cases{
      {"blank", "  ", {{"found", false}, {"message", "type_bilan manquant"}}},
      {"by identifier", std::to_string(tied_type),
       {{"found", true}, {"id", tied_act}, {"nom", "Bilan vision binoculaire"}, {"tarif", 45.6}}},
      {"by technical name, padded", " vision_binoculaire ",
       {{"found", true}, {"id", tied_act}, {"nom", "Bilan vision binoculaire"}, {"tarif", 45.6}}},
      // Automatic billing would still bill it, with the practice's act of a built-in name: the form is told.
      {"tied act deactivated", std::to_string(lapsed_type),
       {{"found", false},
        {"expected_nom", "Bilan du sportif"},
        {"fallback", {{"id", ortho_act}, {"nom", "Bilan orthoptique"}, {"tarif", 30.0}}}}},
      {"built-in name through its act", "orthoptique",
       {{"found", true}, {"id", ortho_act}, {"nom", "Bilan orthoptique"}, {"tarif", 30.0}}},
      {"built-in type by identifier", std::to_string(ortho_type),
       {{"found", true}, {"id", ortho_act}, {"nom", "Bilan orthoptique"}, {"tarif", 30.0}}},
      {"built-in name without act", "neurovisuel", {{"found", false}, {"expected_nom", "Bilan neurovisuel"}}},
      {"unknown name", "inconnu", {{"found", false}, {"expected_nom", "inconnu"}}},
      {"another practice's identifier", "999999", {{"found", false}, {"expected_nom", "999999"}}},
  };
  for (const auto& c : cases) {
    // Encoding keeps the spaces of the blank and padded cases in the query string, so the trimming
    // is left to the route.
    const auto res = as(test::login::praticien).get("/bilans/api/acte-for-type?type_bilan=" + http::url_encode(c.type_bilan));
    // A lookup that finds nothing still answers 200. The outcome is in "found", not in the status.
    ASSERT_EQ(res.status, 200) << c.label << ": " << res.body;
    EXPECT_EQ(res.json(), c.expected) << c.label;
  }
}

TEST_F(BilanPrint, SeedingTheDefaultActsAddsOnlyTheMissingOnes) {
  {
    auto s = app->db->session();
    models::ActeType a;
    a.cabinet_id = cabinet;
    // This act bears the name of a default one but has its own fee and is inactive. It must still
    // count as present, so seeding adds no second act of that name.
    a.nom = "Bilan orthoptique";
    a.categorie = "bilan";
    a.tarif_ngap_ccam = 4200;
    a.is_active = false;
    a.created_by = principal.praticien;
    models::ActeType::create(s, a);
    s.commit();
  }
  const auto acts = [&] { return count("acte_types", "cabinet_id = :c", {{"c", cabinet}}); };
  const auto first = as(test::login::admin).post_json("/bilans/api/seed-actes-defaults", Json::object());
  ASSERT_EQ(first.status, 200) << first.body;
  // The extra parentheses are needed because the commas inside the braces would otherwise split
  // the macro's arguments.
  EXPECT_EQ(first.json(), (Json{{"success", true}, {"added", 9}}));
  // The act created above plus the 9 added make 10. The second call then adds 0, so seeding can be
  // repeated without creating duplicates.
  EXPECT_EQ(acts(), 10);
  EXPECT_EQ(as(test::login::admin).post_json("/bilans/api/seed-actes-defaults", Json::object()).json()["added"], 0);
  // The other practice is left alone.
  EXPECT_EQ(count("acte_types", "cabinet_id = :c", {{"c", voisin.id}}), 0);

  // Seeding depends on the "update" right of "comptabilite", not of "bilans", although the route
  // lies under /bilans.
  withdraw_from(principal.praticien, "comptabilite", "update");
  const auto refused = as(test::login::praticien).post_json("/bilans/api/seed-actes-defaults", Json::object());
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json()["error"], "Permissions insuffisantes");
}

// One state of the stored report: column is the path recorded on the assessment, file_at is where
// a file really lies. They differ in the case that needs the older place.
struct DocxCase {
  const char* label;
  std::optional<std::string> column;
  std::optional<std::string> file_at;  // under the upload folder
  int status;
  std::string flash;
};

TEST_F(BilanPrint, ReportDownloadFindsTheLegacyPlace) {
  const std::string id = std::to_string(bilan);
  // The download hands out stored bytes unchanged, so a short text with a ZIP signature is enough
  // here; it does not have to open as a document.
  const std::string docx = "PK\x03\x04 le rapport";
  const std::vector<DocxCase> cases{
      {"at its path", std::to_string(cabinet) + "/rapports/r.docx", std::to_string(cabinet) + "/rapports/r.docx", 200, ""},
      {"only at the older place", std::to_string(cabinet) + "/rapports/absent.docx", "bilans/rapport_ia/" + id + ".docx",
       200, ""},
      {"no report", std::nullopt, std::nullopt, 302, "Aucun rapport IA DOCX disponible"},
      {"nowhere", std::to_string(cabinet) + "/rapports/absent.docx", std::nullopt, 302, "Le fichier DOCX est introuvable"},
  };
  for (const auto& c : cases) {
    std::error_code ec;
    // The folder is emptied before each case. Otherwise the file left under bilans/rapport_ia by
    // the second case would be found in "nowhere", which must fail.
    fs::remove_all(root / "uploads", ec);
    if (c.file_at) {
      fs::create_directories((root / "uploads" / *c.file_at).parent_path());
      // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
      // before the request reads them. Its folder had to be created first because ofstream creates
      // none.
      std::ofstream(root / "uploads" / *c.file_at, std::ios::binary) << docx;
    }
    {
      auto s = app->db->session();
      // Both branches are spelled as sql::Value so that the conditional has a single type. The
      // default one leaves the assessment without a recorded path.
      s.update("bilans", bilan, {{"rapport_ia_docx_path", c.column ? sql::Value(*c.column) : sql::Value()}});
      s.commit();
    }
    const auto res = as(test::login::praticien).get(url("/rapport-ia-docx"));
    ASSERT_EQ(res.status, c.status) << c.label;
    if (c.status == 200) {
      EXPECT_EQ(res.body, docx) << c.label;
      EXPECT_NE(res.header("Content-Disposition").find("bilan_" + id + "_rapport_ia.docx"), std::string::npos);
      EXPECT_EQ(res.header("Content-Type"), "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
    } else {
      // When there is no report to send, the author is returned to the assessment's own page, and
      // the message there tells a path never recorded from a file not found.
      EXPECT_EQ(res.location(), "/bilans/bilan/" + id) << c.label;
      EXPECT_NE(as(test::login::praticien).follow(res).body.find(c.flash), std::string::npos) << c.label;
    }
  }
  // No grant is made in this test, so the colleague is turned away to the list before the state of
  // the file matters.
  EXPECT_EQ(as("praticien2").get(url("/rapport-ia-docx")).location(), "/bilans/");
}

}  // namespace
}  // namespace qn::bilan_print
