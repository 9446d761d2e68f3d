// An AI report written in Markdown, as each reader meets it: the assessment page, its print view, the
// report's print page and the rich-text editor's delta show formatting (a table, emphasis, the practice's
// own picture), never the Markdown marks; a picture from elsewhere is not fetched; script and HTML written
// in the report stay text.
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/bilans/ai_reports.hpp"
#include "app/models/parametres_ia.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/crypto/settings_cipher.hpp"
#include "framework/net/http_client.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/patient_records.hpp"

namespace qn::printed_report {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

class PrintedReport : public test::AppTest {
 protected:
  void SetUp() override {
    const char* url = std::getenv("QN_TEST_AI_URL");
    if (!url || !*url) GTEST_SKIP() << "QN_TEST_AI_URL unset: run through scripts/test";
    fake = url;
    const char* tmp = std::getenv("QN_TEST_TMP");
    root = fs::path(tmp && *tmp ? tmp : fs::temp_directory_path().string()) /
           ("printed-report-" + crypto::hex_lower(crypto::random_bytes(8)));
    start({.configure = [this](config::Config& c) { c.upload_folder = root / "uploads"; }});
    auto s = app->db->session();
    model = std::string("printed-") + (s.is_postgresql() ? "pg" : "sqlite") + "-" +
            crypto::hex_lower(crypto::random_bytes(4));
    patient = test::make_patient(s, principal.id, principal.praticien, "MARTIN", "Lucie");
    bilan = test::make_bilan(s, principal.id, patient, principal.praticien);
    s.commit();
    auto g = models::ParametresGlobauxIA::get_parametres(s);
    g.ia_globally_enabled = true;
    g.compatible_enabled = true;
    g.compatible_base_url = fake + "/v1/";
    g.compatible_model = model;
    g.set_api_key(*app->settings_cipher, "compatible", "cle-rapport-imprime");
    g.save(s, *app->settings_cipher);
    models::ParametresIA::get_parametres(s, principal.id);
    s.commit();
    picture = "/uploads/bilans/" + std::to_string(principal.id) + "/cabinet/patients/" + std::to_string(patient) +
              "/bilans/dem_courbe.png";
    report = "# Bilan de **Lucie**\n\n"
             "**Conclusion** : vision *normale*.\n\n"
             "| Test | **OD** | OG |\n"
             "|------|----|----|\n"
             "| **Acuité** | 10/10 | 9/10 |\n\n"
             "---\n\n"
             "![Courbe DEM](" + picture + ")\n\n"
             "![Pixel](https://traceur.example/pixel.png)\n\n"
             "<script>alert('rapport')</script>\n\n"
             "Texte <img src=\"https://traceur.example/b.png\" onerror=\"alert(1)\"> fin\n";
    net::HttpCall call;
    call.request.method = "POST";
    call.request.url = fake + "/__behaviour";
    call.request.headers.push_back({"Content-Type", "application/json"});
    call.request.body = Json{{"model", model}, {"markdown", report}}.dump();
    ASSERT_EQ(net::perform(call).head.status, 200);
  }
  void TearDown() override {
    AppTest::TearDown();
    std::error_code ec;
    if (!root.empty()) fs::remove_all(root, ec);
  }

  std::string url(const std::string& action = {}) const {
    return "/bilans/bilan/" + std::to_string(bilan) + (action.empty() ? "" : "/" + action);
  }

  // What a reader must never meet: Markdown marks, a picture fetched from elsewhere and, on a page,
  // active content (the editor's delta is text: there, the report's tags are letters to show).
  static void expect_rendered(const std::string& where, const std::string& text, bool page = true) {
    SCOPED_TRACE(where);
    for (const char* mark : {"|---", "**", "![", "\"image\":\"https://traceur"})
      EXPECT_EQ(text.find(mark), std::string::npos) << mark;
    if (!page) return;
    // Inside a tag, these load or run something; shown as escaped text, they are only letters.
    for (const char* active : {"src=\"https://traceur", "onerror=\""})
      for (auto at = text.find(active); at != std::string::npos; at = text.find(active, at + 1))
        EXPECT_FALSE(in_tag(text, at)) << active << " in " << text.substr(text.rfind('<', at), 120);
    for (const char* active : {"<script>alert", "<img src=\"https://"})
      EXPECT_EQ(text.find(active), std::string::npos) << active;
  }
  // Whether `at` lies between a '<' and its '>' (escaped text has neither).
  static bool in_tag(const std::string& text, std::size_t at) {
    const auto open = text.rfind('<', at), close = text.rfind('>', at);
    return open != std::string::npos && (close == std::string::npos || close < open);
  }
  std::string stored_delta() {
    auto s = app->db->session();
    return s.query_one("SELECT rapport_ia_lexical_state AS d FROM bilans WHERE id = :id", {{"id", bilan}})
        ->get<std::string>("d");
  }

  std::string fake, model, picture, report;
  fs::path root;
  std::int64_t patient = 0, bilan = 0;
};

TEST_F(PrintedReport, EveryReaderGetsFormattingNeverMarks) {
  auto& client = as(test::login::praticien);
  const auto generated = client.post_json(url("generer-ia-quill"), Json{{"ia_provider_choice", "compatible"}});
  ASSERT_EQ(generated.status, 200) << generated.body;
  const Json answer = generated.json();
  const std::string delta = stored_delta();
  EXPECT_EQ(Json::parse(delta), answer["delta"]);
  expect_rendered("editor delta", delta, false);
  EXPECT_NE(delta.find(R"({"insert":{"image":")" + picture + R"("},"attributes":{"alt":"Courbe DEM"}})"),
            std::string::npos)
      << delta;
  EXPECT_NE(delta.find(R"({"insert":"Acuité","attributes":{"bold":true}})"), std::string::npos) << delta;
  EXPECT_NE(delta.find(R"({"insert":"Pixel"})"), std::string::npos) << delta;  // its description only

  const std::string own_picture = "<img src=\"" + picture + "\" alt=\"Courbe DEM\"";
  struct Reader {
    const char* name;
    std::string path;
  };
  for (const auto& reader : std::vector<Reader>{{"assessment page", url()},
                                                {"print view", url("print")},
                                                {"report print page", url("print-ia")}}) {
    SCOPED_TRACE(reader.name);
    const auto page = client.get(reader.path);
    ASSERT_EQ(page.status, 200) << page.body.substr(0, 400);
    expect_rendered(reader.name, page.body);
    for (const std::string& shown : {std::string("<th>Test</th>"), std::string("<td><strong>Acuité</strong></td>"),
                                    std::string("<strong>Conclusion</strong>"), own_picture,
                                    std::string("&lt;script&gt;alert")})
      EXPECT_NE(page.body.find(shown), std::string::npos) << shown;
  }

  // A row whose editor form is still the plain one the generation used to store prints the Markdown
  // rendered; once saved from the editor, the editor's HTML is printed, cleaned.
  {
    auto s = app->db->session();
    s.execute("UPDATE bilans SET rapport_ia_quill_html = :h WHERE id = :id",
              {{"h", bilans::report_editor_html(report)}, {"id", bilan}});
    s.commit();
  }
  auto printed = client.get(url("print-ia"));
  expect_rendered("report print page of an older row", printed.body);
  EXPECT_NE(printed.body.find("<th>Test</th>"), std::string::npos);

  const auto saved = client.post_json(
      url("save-rapport-ia-quill"),
      Json{{"delta", Json{{"ops", answer["delta"]}}}, {"html", "<h2>Revu</h2><p><img src=\"" + picture + "\"><img src=\"https://traceur.example/c.png\"></p>"}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  printed = client.get(url("print-ia"));
  expect_rendered("report print page after an editor save", printed.body);
  EXPECT_NE(printed.body.find("<h2>Revu</h2><p><img src=\"" + picture + "\"><img></p>"), std::string::npos);
}

}  // namespace
}  // namespace qn::printed_report
