// The AI report endpoints of an assessment against the fake OpenAI-compatible provider started by
// scripts/test (QN_TEST_AI_URL): the report in its three forms, the three answers to a used-up quota,
// provider failures, the editor's form saved and read back (a corrupted delta cleared, hostile HTML
// stored clean), reformulation, the providers offered, the print page, and who may reach them.
#include <curl/curl.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/bilans/ai_reports.hpp"
#include "app/models/bilan.hpp"
#include "app/models/parametres_ia.hpp"
#include "app/models/parametres_orthoptiste.hpp"
#include "app/models/sharing.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/bilans/markdown_delta.hpp"
#include "app/services/office/report_template_service.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/crypto/settings_cipher.hpp"
#include "framework/docx/document.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/patient_records.hpp"
#include "tests/support/time_scale.hpp"

namespace qn::ai_pages {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;

// Distinctive enough to be searched for in response bodies, which is how the tests check that the
// key does not leak.
constexpr const char* kApiKey = "cle-rapport-ia-7781";
// One heading and one raw tag: enough to tell Markdown conversion from HTML escaping in the
// expected results.
constexpr const char* kReport = "# Titre\nTexte<b>";

// libcurl may deliver an answer in several pieces, hence the append. Returning anything but the
// byte count received would make it abort the transfer.
std::size_t ai_pages_collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A control call to the fake provider.
Json ai_pages_fake(const std::string& url, const std::optional<Json>& body = {}) {
  CURL* c = curl_easy_init();
  std::string answer;
  // CURLOPT_POSTFIELDS keeps the pointer without copying the data, so this string has to live
  // until the transfer is done.
  const std::string text = body ? body->dump() : std::string();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  // Setting the fields turns the request into a POST; without a body it stays a GET.
  if (body) curl_easy_setopt(c, CURLOPT_POSTFIELDS, text.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, ai_pages_collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  // The result is kept until the header list and the handle are freed, so the throw below leaks
  // neither. An HTTP error status still counts as CURLE_OK here; an answer that is not JSON makes
  // the parse throw.
  const CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) throw std::runtime_error("fake AI provider unreachable");
  return Json::parse(answer);
}

std::vector<std::string> docx_paragraphs(const fs::path& file) {
  std::vector<std::string> out;
  auto doc = docx::Document::open(file);
  for (const auto& p : doc.body().paragraphs()) out.push_back(p.text());
  return out;
}

// Looks for the text inside single paragraphs; a phrase split over two of them is not found.
bool holds(const std::vector<std::string>& lines, const std::string& text) {
  for (const auto& l : lines)
    if (l.find(text) != std::string::npos) return true;
  return false;
}

// Runs the application against the fake provider, with the model name as the link between them:
// SetUp stores a name unique to the test in the global settings, behave() sets the provider's
// answer for that name, and requests() lists the calls received under it. Checks on stored data go
// through row(), uses() and execute(), each with its own session, so they see what the handlers
// committed.
class AiReportPages : public test::AppTest {
 public:  // the cases arrange through the fixture
  void SetUp() override {
    const char* url = std::getenv("QN_TEST_AI_URL");
    // Skipping here leaves SetUp at once and the test body does not run, but TearDown still does,
    // with root empty.
    if (!url || !*url) GTEST_SKIP() << "QN_TEST_AI_URL unset: run through scripts/test";
    fake = url;
    const char* tmp = std::getenv("QN_TEST_TMP");
    // The random suffix, 16 hexadecimal digits from 8 bytes, keeps runs that share a temporary
    // directory apart.
    root = fs::path(tmp && *tmp ? tmp : fs::temp_directory_path().string()) /
           ("ai-pages-" + crypto::hex_lower(crypto::random_bytes(8)));
    fs::create_directories(root);
    start({.configure = [this](config::Config& c) {
      c.upload_folder = root / "uploads";
      // Zero leaves the configured pool alone. Otherwise overflow is set to 0, so the pool cannot
      // grow past pool_size, and the timeout bounds how long a request waits for a connection.
      if (pool_size > 0) {
        c.db_pool_size = pool_size;
        c.db_max_overflow = 0;
        c.db_pool_timeout = 5;
      }
    }});
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    auto s = app->db->session();
    // Test name plus database kind, for example pages-ReportRules-sqlite: the same provider can
    // serve several tests and both databases without mixing their behaviours or recorded requests.
    model = std::string("pages-") + info->name() + "-" + (s.is_postgresql() ? "pg" : "sqlite");
    patient = test::make_patient(s, principal.id, principal.praticien, "MARTIN", "Lucie");
    bilan = test::make_bilan(s, principal.id, patient, principal.praticien);
    s.commit();
    auto g = models::ParametresGlobauxIA::get_parametres(s);
    g.ia_globally_enabled = true;
    g.compatible_enabled = true;
    // The application calls the provider under /v1/, while the tests' control calls go to paths at
    // its root.
    g.compatible_base_url = fake + "/v1/";
    g.compatible_model = model;
    g.set_api_key(*app->settings_cipher, "compatible", kApiKey);
    g.save(s, *app->settings_cipher);
    models::ParametresIA::get_parametres(s, principal.id);  // on, with the compatible provider
  }
  void TearDown() override {
    AppTest::TearDown();
    std::error_code ec;
    // An empty root means SetUp was skipped and there is nothing to remove. The error_code
    // overload keeps a failed removal from throwing out of the teardown.
    if (!root.empty()) fs::remove_all(root, ec);
  }

  // Works on a copy because the model has to be added: the behaviour then applies to this test's
  // calls.
  void behave(const Json& b) {
    Json body = b;
    body["model"] = model;
    ai_pages_fake(fake + "/__behaviour", body);
  }
  // Gives the cases a second enabled provider beside the compatible one, with its own key.
  void enable_openai() {
    auto s = app->db->session();
    auto g = models::ParametresGlobauxIA::get_parametres(s);
    g.openai_enabled = true;
    g.set_api_key(*app->settings_cipher, "openai", "cle-openai-99");
    g.save(s, *app->settings_cipher);
  }
  // The calls recorded for this test's model, latest last. An empty list is how the refusal tests
  // prove that nothing was sent.
  Json requests() { return ai_pages_fake(fake + "/__requests?model=" + model); }
  void execute(const std::string& sql, const sql::Params& params = {}) {
    auto s = app->db->session();
    s.execute(sql, params);
    s.commit();
  }
  // Reads through a new session at each call, so two calls around a request can return different
  // values.
  models::Bilan row() {
    auto s = app->db->session();
    return models::Bilan::find(s, bilan).value();
  }
  // Throws when the practice has no settings row, so it cannot be used after a case that deletes
  // parametres_ia.
  int uses() {
    auto s = app->db->session();
    return models::ParametresIA::find(s, principal.id).value().usage_this_month(sql::utc_now());
  }
  // An id of 0 selects the fixture's assessment, so this cannot build an address for id 0 itself.
  std::string url(const std::string& action, std::int64_t id = 0) const {
    return "/bilans/bilan/" + std::to_string(id ? id : bilan) + "/" + action;
  }
  static Json choice() { return Json{{"ia_provider_choice", "compatible"}}; }

  std::string fake, model;
  fs::path root;
  std::int64_t patient = 0, bilan = 0;
  int pool_size = 0;  // set: the application's pool holds that many connections, no more
};

TEST_F(AiReportPages, ReportIsWrittenInEachForm) {
  behave({{"markdown", kReport}});
  auto& client = as(test::login::praticien);

  // An empty body is enough for this form: the practice's own provider is used. The other two
  // forms require an explicit choice.
  auto res = client.post_json(url("generer-ia"), Json::object());
  ASSERT_EQ(res.status, 200) << res.body;
  Json answer = res.json();
  EXPECT_EQ(answer["rapport"], kReport);
  EXPECT_EQ(answer["provider"], "compatible");
  EXPECT_EQ(answer["date"], sql::format_iso(row().date_generation_ia.value()));
  EXPECT_EQ(row().rapport_ia_genere, kReport);

  // The editor's form: the delta of the Markdown, and HTML in which the report's own tag stays text.
  for (bool as_form : {false, true}) {
    SCOPED_TRACE(as_form ? "posted as a form" : "posted as JSON");
    // Cleared before each pass, so the second cannot succeed on what the first one stored.
    execute("UPDATE bilans SET rapport_ia_lexical_state = NULL, rapport_ia_quill_html = NULL");
    res = as_form ? client.post(url("generer-ia-quill"), {{"ia_provider_choice", "compatible"}})
                  : client.post_json(url("generer-ia-quill"), choice());
    ASSERT_EQ(res.status, 200) << res.body;
    answer = res.json();
    EXPECT_EQ(answer["html"], "<h1>Titre</h1>\n<p>Texte&lt;b&gt;</p>\n");
    // The answer carries the delta as JSON and the row keeps it as text. Both expected values come
    // from the application's own converter, so this checks that the two agree with it, not the
    // conversion itself.
    EXPECT_EQ(answer["delta"], Json::parse(bilans::markdown_to_quill_delta_text(kReport)));
    EXPECT_EQ(answer["message"], "Rapport IA généré avec succès avec compatible");
    const auto stored = row();
    EXPECT_EQ(stored.rapport_ia_quill_delta, bilans::markdown_to_quill_delta_text(kReport));
    EXPECT_EQ(stored.rapport_ia_quill_html, "<h1>Titre</h1>\n<p>Texte&lt;b&gt;</p>\n");
  }

  // The office form, on a blank document, then on the practice's report template.
  for (bool with_template : {false, true}) {
    SCOPED_TRACE(with_template ? "on the practice template" : "on a blank document");
    // The template stays in the uploads folder once created, which is why the blank document has
    // to be tried first.
    if (with_template) services::report_template::create_default_template(root / "uploads", principal.id);
    res = client.post_json(url("generer-ia-onlyoffice"), choice());
    ASSERT_EQ(res.status, 200) << res.body;
    answer = res.json();
    const auto stored = row();
    ASSERT_TRUE(stored.rapport_ia_docx_path.has_value());
    EXPECT_EQ(answer["docx_path"], *stored.rapport_ia_docx_path);
    EXPECT_EQ(answer["docx_url"], url("rapport-ia-docx"));
    EXPECT_EQ(answer["message"], "Rapport IA OnlyOffice généré avec succès avec compatible");
    EXPECT_EQ(answer["structured_content"], Json::parse(stored.rapport_ia_onlyoffice_json.value()));
    // The stored path is relative to the uploads folder and starts with the practice's id:
    // practice 1 and patient 5 give 1/cabinet/patients/5/bilans/bilan- and the rest of the file
    // name.
    EXPECT_TRUE(stored.rapport_ia_docx_path->starts_with(std::to_string(principal.id) + "/cabinet/patients/" +
                                                         std::to_string(patient) + "/bilans/bilan-"));
    const auto lines = docx_paragraphs(root / "uploads" / *stored.rapport_ia_docx_path);
    EXPECT_TRUE(holds(lines, "Titre"));
    EXPECT_EQ(holds(lines, "Lucie MARTIN"), with_template);  // the template's patient placeholders filled
    for (const char* placeholder : {"{{PATIENT_NOM}}", "{{PATIENT_PRENOM}}", "{{DATE_BILAN}}", "{{TYPE_BILAN}}"})
      EXPECT_FALSE(holds(lines, placeholder)) << placeholder;
  }
}

// Three ways of leaving out the choice (key absent, empty string, form without the field) on two
// routes must give the same 400.
TEST_F(AiReportPages, ProviderMustBeChosenForTheEditorAndOfficeForms) {
  struct Case {
    const char* name;
    std::function<http::TestResponse(http::TestClient&, const std::string&)> post;
  };
  const std::vector<Case> cases{
      {"empty JSON body", [](http::TestClient& c, const std::string& u) { return c.post_json(u, Json::object()); }},
      {"empty choice", [](http::TestClient& c, const std::string& u) {
         return c.post_json(u, Json{{"ia_provider_choice", ""}});
       }},
      {"form without the field", [](http::TestClient& c, const std::string& u) { return c.post(u, {{"x", "y"}}); }},
  };
  for (const auto& c : cases) {
    for (const char* action : {"generer-ia-quill", "generer-ia-onlyoffice"}) {
      SCOPED_TRACE(std::string(c.name) + " " + action);
      const auto res = c.post(as(test::login::praticien), url(action));
      EXPECT_EQ(res.status, 400);
      EXPECT_EQ(res.json(), (Json{{"error", "Provider IA non spécifié"}}));
    }
  }
  // The refusal has to come before the provider is contacted.
  EXPECT_TRUE(requests().empty());
}

TEST_F(AiReportPages, UsedUpQuotaHasThreeShapesAndReformulationStillCounts) {
  behave({{"markdown", "Texte reformulé."}});
  // Limit and usage are both 3, so the quota is exactly reached. The reset date is set to now so
  // that the 3 uses belong to the current month.
  execute("UPDATE parametres_ia SET usage_limit_per_month = 3, current_month_usage = 3, last_reset_date = :now",
          {{"now", sql::utc_now()}});
  // The three routes share this text and differ only in the extra keys around it, which the editor
  // side can test for.
  const std::string message = models::kIaUsageLimitExceededMessage;
  struct Case {
    const char* action;
    Json body;
    Json answer;
  };
  const std::vector<Case> cases{
      {"generer-ia", Json::object(), {{"error", message}}},
      {"generer-ia-quill", choice(), {{"error", message}, {"limit_reached", true}}},
      {"generer-ia-onlyoffice", choice(), {{"error", message}, {"error_type", "usage_limit"}, {"limit_reached", true}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    const auto res = as(test::login::praticien).post_json(url(c.action), c.body);
    EXPECT_EQ(res.status, 429);
    EXPECT_EQ(res.json(), c.answer);
  }
  EXPECT_TRUE(requests().empty());
  const auto stored = row();
  // None of the three forms may leave a partial report behind.
  EXPECT_FALSE(stored.rapport_ia_genere || stored.rapport_ia_quill_delta || stored.rapport_ia_docx_path);

  const auto res = as(test::login::praticien)
                       .post_json(url("reformuler-texte"), Json{{"texte", "texte"}, {"provider", "compatible"}});
  ASSERT_EQ(res.status, 200) << res.body;
  // Reformulation is not stopped by the quota but is counted, taking the usage from 3 to 4.
  EXPECT_EQ(uses(), 4);
}

TEST_F(AiReportPages, ProviderFailuresAreAnsweredWithoutTouchingTheReport) {
  // Every call for this model now fails with a 503, so each route shows how it wraps the same
  // failure.
  behave({{"status", 503}, {"body", "surchargé"}});
  struct Case {
    const char* action;
    Json body;
    int status;
    std::string error_start;
    // Null when the answer is expected to carry no error type.
    Json error_type;
  };
  const std::vector<Case> cases{
      {"generer-ia", Json::object(), 400, "Erreur lors de la génération du rapport: ", nullptr},
      {"generer-ia-quill", choice(), 500, "Erreur du service IA: Erreur lors de la génération du rapport: ", nullptr},
      {"generer-ia-onlyoffice", choice(), 400, "All 1 provider(s) failed. Last error: ", "configuration"},
      {"reformuler-texte", Json{{"texte", "t"}, {"provider", "compatible"}}, 500, "Erreur lors de la reformulation: ",
       nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    const auto res = as(test::login::praticien).post_json(url(c.action), c.body);
    EXPECT_EQ(res.status, c.status);
    const Json answer = res.json();
    const std::string error = answer["error"];
    EXPECT_TRUE(error.starts_with(c.error_start)) << error;
    // The fixed start has to be followed by the cause; an error that ends at the colon would tell
    // the user nothing.
    EXPECT_GT(error.size(), c.error_start.size());
    // The null default makes a missing key compare equal to the null in the table.
    EXPECT_EQ(answer.value("error_type", Json(nullptr)), c.error_type);
    EXPECT_EQ(res.body.find(kApiKey), std::string::npos);
  }
  const auto stored = row();
  EXPECT_FALSE(stored.rapport_ia_genere || stored.rapport_ia_quill_html || stored.rapport_ia_docx_path);
  // Four failed calls leave the counter at 0: a use is counted only when the provider has
  // answered.
  EXPECT_EQ(uses(), 0);
}

// A delta may arrive as an object or as text. A JSON list sent directly is refused, while the same
// kind of list sent as text is accepted and stored unchanged.
TEST_F(AiReportPages, EditorFormSaveRules) {
  struct Case {
    const char* name;
    std::optional<Json> body;  // none: posted as a form
    int status;
    std::string error;                      // exact, or its start when it ends with ": "
    std::optional<std::string> delta, html;  // stored after a success
  };
  // The extra spaces matter: parsing and writing the text again would drop them, so an exact match
  // proves that it was stored as received.
  const std::string delta_text = R"([ {"insert": "Bilan\n"} ])";
  const std::vector<Case> cases{
      {"not JSON", std::nullopt, 400, "Content-Type doit être application/json", {}, {}},
      {"empty object", Json::object(), 400, "Données JSON requises", {}, {}},
      {"delta as a list", Json{{"delta", Json::array({{{"insert", "x"}}})}}, 400, "Format delta invalide", {}, {}},
      {"delta as a number", Json{{"delta", 7}}, 400, "Format delta invalide", {}, {}},
      {"delta text not JSON", Json{{"delta", "{pas du json"}}, 400, "Delta JSON invalide: ", {}, {}},
      {"delta text kept as written", Json{{"delta", delta_text}, {"html", "<p>Bilan</p>"}}, 200, "", delta_text,
       "<p>Bilan</p>"},
      {"delta object written with its accents",
       Json{{"delta", {{"ops", Json::array({{{"insert", "Évaluation\n"}}})}}}, {"html", "<p>Évaluation</p>"}}, 200, "",
       R"({"ops":[{"insert":"Évaluation\n"}]})", "<p>Évaluation</p>"},
      {"only html clears the delta", Json{{"html", "<p>seul</p>"}}, 200, "", std::nullopt, "<p>seul</p>"},
      {"empty delta and no html clear both", Json{{"delta", ""}}, 200, "", std::nullopt, std::nullopt},
      {"hostile html stored clean",
       Json{{"html", "<p onclick=\"vol()\">Bonjour<script>alert(1)</script><img src=x onerror=alert(2)>"
                     "<a href=\"javascript:alert(3)\">lien</a><iframe src=\"https://x.test\"></iframe></p>"}},
       200, "", std::nullopt, "<p>Bonjour<img><a>lien</a></p>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both columns start with known content, so a refused save that writes and a successful save
    // that fails to clear are both noticed.
    execute("UPDATE bilans SET rapport_ia_lexical_state = :d, rapport_ia_quill_html = :h",
            {{"d", "[]"}, {"h", "<p>avant</p>"}});
    auto& client = as(test::login::praticien);
    const auto res = c.body ? client.post_json(url("save-rapport-ia-quill"), *c.body)
                            : client.post(url("save-rapport-ia-quill"), {{"delta", "[]"}});
    ASSERT_EQ(res.status, c.status) << res.body;
    const Json answer = res.json();
    const auto stored = row();
    if (c.status != 200) {
      const std::string error = answer["error"];
      // An expected error that ends with a colon and a space is only a prefix, since a parser
      // message follows it; any other has to match in full.
      if (c.error.ends_with(": ")) {
        EXPECT_TRUE(error.starts_with(c.error) && error.size() > c.error.size()) << error;
      } else {
        EXPECT_EQ(error, c.error);
      }
      EXPECT_EQ(stored.rapport_ia_quill_html, "<p>avant</p>");  // nothing written
      continue;
    }
    EXPECT_EQ(answer["message"], "Rapport sauvegardé avec succès");
    // The time answered is the modification date stored with the row, not a second reading of the
    // clock.
    EXPECT_EQ(answer["timestamp"], sql::format_iso(stored.date_modification.value()));
    // An empty optional stands for a NULL column, so this also checks that a save without a delta
    // clears the old one.
    EXPECT_EQ(stored.rapport_ia_quill_delta, c.delta);
    EXPECT_EQ(stored.rapport_ia_quill_html, c.html);
  }
}

TEST_F(AiReportPages, EditorFormIsReadBackAndACorruptedDeltaCleared) {
  auto& client = as(test::login::praticien);
  const std::string delta_text = R"({"ops": [{"insert": "Relu\n"}]})";
  ASSERT_EQ(client.post_json(url("save-rapport-ia-quill"), Json{{"delta", delta_text}, {"html", "<p>Relu</p>"}}).status,
            200);
  Json answer = client.get(url("get-rapport-ia-quill")).json();
  // The delta comes back as the text that was saved, spaces included, not as a parsed object.
  EXPECT_EQ(answer, (Json{{"success", true}, {"delta", delta_text}, {"html", "<p>Relu</p>"}, {"has_content", true}}));

  // HTML written by an older version is cleaned on its way out too.
  execute("UPDATE bilans SET rapport_ia_quill_html = :h", {{"h", "<p>Vu<script>x()</script></p>"}});
  EXPECT_EQ(client.get(url("get-rapport-ia-quill")).json()["html"], "<p>Vu</p>");

  // Written straight to the table because the save route refuses text that is not JSON.
  execute("UPDATE bilans SET rapport_ia_lexical_state = :d", {{"d", "{\"ops\": [tronqué"}});
  // Has to exist before the request, or the warning would go unrecorded.
  test::LogCapture log;
  answer = client.get(url("get-rapport-ia-quill")).json();
  // The HTML is dropped along with the unreadable delta, although it was valid on its own, and the
  // request still succeeds with has_content false.
  EXPECT_EQ(answer, (Json{{"success", true}, {"delta", nullptr}, {"html", nullptr}, {"has_content", false}}));
  EXPECT_TRUE(log.contains("Données delta corrompues pour bilan " + std::to_string(bilan) + ": "));
  // This GET also writes: both columns must now be NULL in the database, not merely hidden in the
  // answer.
  const auto stored = row();
  EXPECT_FALSE(stored.rapport_ia_quill_delta.has_value());
  EXPECT_FALSE(stored.rapport_ia_quill_html.has_value());
}

TEST_F(AiReportPages, ReformulationSendsItsPromptAndAnswersTheTrimmedText) {
  // Blank space at both ends, which the answer must lose.
  behave({{"markdown", "  \nTexte plus clair.\n  "}});
  auto& client = as(test::login::praticien);
  const std::string texte = "pt voit flou\nde loin";
  // The first pass sends no instruction and expects the default sentence; the second sends its
  // own.
  for (const std::optional<std::string>& instruction : {std::optional<std::string>(), std::optional<std::string>("Abrégez")}) {
    SCOPED_TRACE(instruction.value_or("default instruction"));
    Json body{{"texte", texte}, {"provider", "compatible"}};
    if (instruction) body["instruction"] = *instruction;
    const auto res = client.post_json(url("reformuler-texte"), body);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.json(), (Json{{"success", true},
                                {"texte_reformule", "Texte plus clair."},
                                {"provider", "compatible"},
                                {"message", "Texte reformulé avec succès avec compatible"}}));
    const Json seen = requests();
    ASSERT_FALSE(seen.empty());
    // The list grows with each pass, so the last entry is the current call. The expected prompt is
    // built by the application's function, which checks the instruction and text passed to it, not
    // the wording.
    EXPECT_EQ(seen.back()["body"]["messages"][0]["content"],
              bilans::reformulation_prompt(
                  instruction.value_or("Reformulez ce texte de manière plus claire et professionnelle"), texte));
  }
  // One use for each of the two passes.
  EXPECT_EQ(uses(), 2);
  EXPECT_FALSE(row().rapport_ia_genere.has_value());  // the reformulated text is not stored
}

TEST_F(AiReportPages, ReformulationRefusals) {
  struct Case {
    const char* name;
    std::optional<Json> body;  // none: posted as a form
    std::string error;
    // Left empty by the cases that need no preparation; calling an empty std::function would
    // throw, hence the test before the call.
    std::function<void(AiReportPages&)> arrange;
  };
  const Json ok{{"texte", "t"}, {"provider", "compatible"}};
  // The case that switches the AI off has to stay last: nothing restores the setting, and it would
  // change the answer of a case placed after it.
  const std::vector<Case> cases{
      {"not JSON", std::nullopt, "Content-Type doit être application/json", {}},
      {"empty object", Json::object(), "Données JSON requises", {}},
      {"no text", Json{{"texte", ""}, {"provider", "compatible"}}, "Texte à reformuler requis", {}},
      {"no provider", Json{{"texte", "t"}}, "Provider IA non spécifié", {}},
      {"provider not enabled", Json{{"texte", "t"}, {"provider", "openai"}}, "Provider openai non disponible", {}},
      {"AI switched off for the practice", ok, "IA désactivée pour ce cabinet",
       [](AiReportPages& t) { t.execute("UPDATE parametres_ia SET ia_enabled = :off", {{"off", false}}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.arrange) c.arrange(*this);
    auto& client = as(test::login::praticien);
    const auto res = c.body ? client.post_json(url("reformuler-texte"), *c.body)
                            : client.post(url("reformuler-texte"), {{"texte", "t"}, {"provider", "compatible"}});
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.json(), (Json{{"error", c.error}}));
  }
  EXPECT_TRUE(requests().empty());
  EXPECT_EQ(uses(), 0);
}

// The cases build on one another, because each arrange step works on the database left by the one
// before. Once the practice's settings are deleted in the third case they stay deleted, so
// reordering the table would change the expected defaults.
TEST_F(AiReportPages, ProvidersOfferedWithTheirDefault) {
  struct Case {
    const char* name;
    std::function<void(AiReportPages&)> arrange;
    Json providers;
    // The expected default_provider; null when no provider is enabled.
    Json fallback;
  };
  const Json compatible{{"name", models::ParametresGlobauxIA::display_name("compatible")},
                        {"model", model},
                        {"supports_vision", false}};
  const Json openai{{"name", models::ParametresGlobauxIA::display_name("openai")},
                    {"model", "gpt-4"},
                    {"supports_vision", true}};
  // Repeated by each case that expects two providers, so that its needs can be read from the case
  // itself.
  const auto with_openai = [](AiReportPages& t) { t.enable_openai(); };
  const std::vector<Case> cases{
      {"the practice's provider", [](AiReportPages&) {}, {{"compatible", compatible}}, "compatible"},
      {"the practice's provider before the first",
       [with_openai](AiReportPages& t) { with_openai(t); },
       {{"openai", openai}, {"compatible", compatible}}, "compatible"},
      {"the installation's default without practice settings",
       [with_openai](AiReportPages& t) {
         with_openai(t);
         t.execute("DELETE FROM parametres_ia");
         // With no practice row left, the installation's default decides: compatible is chosen
         // although openai is listed too.
         t.execute("UPDATE parametres_globaux_ia SET default_provider = :p", {{"p", "compatible"}});
       },
       {{"openai", openai}, {"compatible", compatible}}, "compatible"},
      {"the first enabled one otherwise",
       [with_openai](AiReportPages& t) {
         with_openai(t);
         t.execute("DELETE FROM parametres_ia");
         // The default now names a provider that is not enabled, so it is passed over and the
         // choice falls to openai.
         t.execute("UPDATE parametres_globaux_ia SET default_provider = :p", {{"p", "mistral"}});
       },
       {{"openai", openai}, {"compatible", compatible}}, "openai"},
      {"none enabled",
       [](AiReportPages& t) {
         t.execute("UPDATE parametres_globaux_ia SET compatible_enabled = :off, openai_enabled = :off", {{"off", false}});
       },
       Json::object(), nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    c.arrange(*this);
    const auto res = as(test::login::praticien).get("/bilans/api/providers-ia");
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.json(), (Json{{"providers", c.providers}, {"default_provider", c.fallback}}));
    EXPECT_EQ(res.body.find(kApiKey), std::string::npos);
    // The provider's address is as private as its key and must not appear in the list either.
    EXPECT_EQ(res.body.find(fake), std::string::npos);
  }
  // Reading the list made no settings for the practice.
  EXPECT_EQ(count("parametres_ia"), 0);
}

TEST_F(AiReportPages, PrintPageShowsTheCleanReportOnTheLetterhead) {
  {
    auto s = app->db->session();
    models::ParametresOrthoptiste::get_parametres(s, principal.id);  // the practice's row, made at its first read
  }
  // An UPDATE changes nothing when the row is absent, which is why the settings are read once
  // beforehand.
  execute("UPDATE parametres_orthoptiste SET prenom = :p, nom = :n WHERE cabinet_id = :c",
          {{"p", "Claire"}, {"n", "Durand"}, {"c", principal.id}});
  // Written directly to the column, past the filtering done on saving, so the page's own filtering
  // is what gets tested.
  execute("UPDATE bilans SET rapport_ia_quill_html = :h",
          {{"h", "<h2>Conclusion</h2><p>Vision <strong>normale</strong><img src=x onerror=alert(1)></p>"}});
  const auto res = as(test::login::praticien).get(url("print-ia"));
  ASSERT_EQ(res.status, 200) << res.body;
  // A picture from another address than the editor's own embedded ones loses its address.
  EXPECT_NE(res.body.find("<h2>Conclusion</h2><p>Vision <strong>normale</strong><img></p>"), std::string::npos);
  EXPECT_EQ(res.body.find("onerror"), std::string::npos);
  EXPECT_NE(res.body.find("Lucie MARTIN"), std::string::npos);
  EXPECT_NE(res.body.find("Claire Durand"), std::string::npos);  // the letterhead
  // Printing is audited: one page view must give exactly one entry for this assessment.
  EXPECT_EQ(count("audit_logs", "action = :a AND resource_id = :id", {{"a", "bilan_print_ia"}, {"id", bilan}}), 1);
}

// Who reaches the report of an assessment written by praticien1: the right first, then the practice,
// then the sharing grants of its practitioner.
TEST_F(AiReportPages, WhoMayReachTheReport) {
  // The permitted calls need a working provider, otherwise a 200 could not be told from a provider
  // failure.
  behave({{"markdown", kReport}});
  // Belongs to the same practice as the author, so only the sharing grant separates the two
  // colleague cases.
  const auto colleague = add_user(principal.id, "praticien2", "Praticien");
  // Every route is tried under every case. The page flag selects which expectations apply, because
  // pages answer a refusal with their own status or a redirect, while the other routes answer
  // JSON.
  struct Route {
    const char* name;
    std::function<http::TestResponse(http::TestClient&, const std::string& base)> call;
    bool page = false;
  };
  const std::vector<Route> routes{
      {"generer-ia", [](http::TestClient& c, const std::string& b) { return c.post_json(b + "generer-ia", Json::object()); }},
      {"generer-ia-quill",
       [](http::TestClient& c, const std::string& b) { return c.post_json(b + "generer-ia-quill", choice()); }},
      {"generer-ia-onlyoffice",
       [](http::TestClient& c, const std::string& b) { return c.post_json(b + "generer-ia-onlyoffice", choice()); }},
      {"save-rapport-ia-quill",
       [](http::TestClient& c, const std::string& b) {
         return c.post_json(b + "save-rapport-ia-quill", Json{{"html", "<p>x</p>"}});
       }},
      {"get-rapport-ia-quill", [](http::TestClient& c, const std::string& b) { return c.get(b + "get-rapport-ia-quill"); }},
      {"reformuler-texte",
       [](http::TestClient& c, const std::string& b) {
         return c.post_json(b + "reformuler-texte", Json{{"texte", "t"}, {"provider", "compatible"}});
       }},
      {"print-ia", [](http::TestClient& c, const std::string& b) { return c.get(b + "print-ia"); }, true},
      {"rapport-ia", [](http::TestClient& c, const std::string& b) { return c.get(b + "rapport-ia"); }, true},
  };
  struct Case {
    const char* name;
    const char* login;
    bool shared = false;
    // Added to the assessment's id: 100000 gives an id for which no row exists.
    std::int64_t id_offset = 0;  // another identifier than the assessment's
    int status;
    // An empty text means that only the status is compared.
    std::string error;  // JSON routes
    int page_status;
    std::string page_location;
  };
  // For a user without the right, a missing assessment gives 403 on the JSON routes but 404 on the
  // pages: the pages look for the assessment before the right. On an existing one both give 403.
  const std::vector<Case> cases{
      {"author", test::login::praticien, false, 0, 200, "", 200, ""},
      {"colleague with a grant", "praticien2", true, 0, 200, "", 200, ""},
      {"colleague without a grant", "praticien2", false, 0, 403, "Accès refusé", 302, "/bilans/"},
      {"another practice", test::login::voisin, false, 0, 403, "", 403, ""},
      {"no right on assessments", test::login::secretaire, false, 0, 403, "Permissions insuffisantes", 403, ""},
      {"missing assessment", test::login::praticien, false, 100000, 404, "", 404, ""},
      {"no right comes before a missing assessment", test::login::secretaire, false, 100000, 403,
       "Permissions insuffisantes", 404, ""},
  };
  for (const auto& c : cases) {
    {
      auto s = app->db->session();
      // Starts each case without any grant, so the one given to the colleague in the second case
      // does not carry over into the third.
      s.execute("DELETE FROM practitioner_sharing_grants");
      if (c.shared) {
        models::PractitionerSharingGrant g;
        g.cabinet_id = principal.id;
        g.grantor_id = principal.praticien;
        g.grantee_id = colleague;
        // The grant sets both the access flag and the view flag for assessments.
        g.can_access_bilans = true;
        g.view_bilans = true;
        s.insert(models::PractitionerSharingGrant::kTable, models::PractitionerSharingGrant::fields().insert_params(g));
      }
      s.commit();
      // Done after the commit: the colleague's grants may be cached, and an old entry would let
      // the previous case decide this one.
      services::data_sharing::invalidate_grants_cache(s, app->redis.get(), colleague);
    }
    const std::string base = "/bilans/bilan/" + std::to_string(bilan + c.id_offset) + "/";
    for (const auto& r : routes) {
      SCOPED_TRACE(std::string(c.name) + " on " + r.name);
      const auto res = r.call(as(c.login), base);
      if (r.page) {
        EXPECT_EQ(res.status, c.page_status);
        // Only the colleague without a grant is redirected; the other cases stay on the status
        // alone.
        if (!c.page_location.empty()) {
          EXPECT_EQ(res.location(), c.page_location);
        }
        continue;
      }
      EXPECT_EQ(res.status, c.status) << res.body;
      if (!c.error.empty()) {
        EXPECT_EQ(res.json()["error"], c.error);
      }
    }
  }
  // Refused requests never reached the provider: only the author's and the colleague's three generations
  // and reformulation did, once each.
  EXPECT_EQ(requests().size(), 8u);
}

// With the practice's AI switched off, the generations and the reformulation are refused with their own
// answers; the editor's form and the print page stay available.
TEST_F(AiReportPages, PracticeWithItsAiSwitchedOff) {
  // The installation's provider stays enabled, so the practice's own switch is the only reason for
  // the refusals.
  execute("UPDATE parametres_ia SET ia_enabled = :off", {{"off", false}});
  const std::string off = "IA désactivée pour ce cabinet";
  struct Case {
    const char* action;
    std::optional<Json> body;  // none: GET
    int status;
    Json answer;  // compared when not null
  };
  // The same cause is reported differently by each route: a plain 400, a 500 with a prefix for the
  // editor's form, and a 400 with an error type for the office form. Saving, reading back and
  // printing need no provider and answer 200.
  const std::vector<Case> cases{
      {"generer-ia", Json::object(), 400, {{"error", off}}},
      {"generer-ia-quill", choice(), 500, {{"error", "Erreur du service IA: " + off}}},
      {"generer-ia-onlyoffice", choice(), 400, {{"error", off}, {"error_type", "configuration"}}},
      {"reformuler-texte", Json{{"texte", "t"}, {"provider", "compatible"}}, 400, {{"error", off}}},
      {"save-rapport-ia-quill", Json{{"html", "<p>x</p>"}}, 200, nullptr},
      {"get-rapport-ia-quill", std::nullopt, 200, nullptr},
      {"print-ia", std::nullopt, 200, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.action);
    auto& client = as(test::login::praticien);
    // The presence of a body chooses the method: POST with it, GET without.
    const auto res = c.body ? client.post_json(url(c.action), *c.body) : client.get(url(c.action));
    EXPECT_EQ(res.status, c.status) << res.body;
    if (!c.answer.is_null()) {
      EXPECT_EQ(res.json(), c.answer);
    }
  }
  EXPECT_TRUE(requests().empty());
}

// The editor tells, before « Générer avec l'IA » is pressed, that no AI service would answer for the
// practice and where the server's installation sets one up; a practice whose AI answers sees no notice.
TEST_F(AiReportPages, EditorSaysWhenNoAiServiceIsSetUp) {
  struct Case {
    const char* name;
    const char* sql;  // run before the page is read; null: as set up
    bool notice;
  };
  // The loop binds :v for every statement, so the DELETE has to mention it; its condition, equal
  // or different, matches any row whose flag is set either way. The changes add up from case to
  // case, so the untouched state comes first.
  const Case cases[] = {
      {"AI set up", nullptr, false},
      {"practice's AI off", "UPDATE parametres_ia SET ia_enabled = :v", true},
      {"no practice settings", "DELETE FROM parametres_ia WHERE ia_enabled = :v OR ia_enabled <> :v", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.sql) execute(c.sql, {{"v", false}});
    const auto page = as(test::login::praticien).get(url("rapport-ia"));
    ASSERT_EQ(page.status, 200);
    // The notice is recognised by its element id; both its presence and its absence are checked.
    EXPECT_EQ(page.body.find("id=\"rapport-ia-non-configuree\"") != std::string::npos, c.notice);
    if (c.notice) {
      EXPECT_NE(page.body.find("Aucun service d'IA n'est configuré pour le cabinet"), std::string::npos) << page.body;
      EXPECT_NE(page.body.find("dans le back-office"), std::string::npos);
      // The notice must not send the reader to a settings page that does not exist.
      EXPECT_EQ(page.body.find("/parametres/ia"), std::string::npos) << "the server has no such page";
    }
  }
}

// The route answers the assessment id from the address and the id of the signed-in user, which
// shows that both reach the handler.
TEST_F(AiReportPages, DiagnosticRouteEchoesItsIdentifiers) {
  const auto res = as(test::login::praticien).post_json("/bilans/test-ia-json/" + std::to_string(bilan), Json::object());
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.json(), (Json{{"success", true},
                              {"message", "Route de test fonctionnelle"},
                              {"bilan_id", bilan},
                              {"user_id", principal.praticien}}));
}

// The application with one free connection in its pool (of two, the test holds the other once both users
// are signed in): a report call that waits on its provider holds none, so the other users' pages are
// served meanwhile, and the report is written once the provider answers.
class AiReportOneConnection : public AiReportPages {
 public:
  // Set in the constructor because GoogleTest calls SetUp afterwards, and SetUp reads it while
  // configuring the application.
  AiReportOneConnection() { pool_size = 2; }
};

TEST_F(AiReportOneConnection, OtherPagesAreServedWhileTheProviderWrites) {
  // With hold set, the provider records the request but delays its answer until the release call
  // below.
  behave({{"markdown", kReport}, {"hold", true}});
  auto& writer = as(test::login::praticien);
  auto& other = as(test::login::admin);
  // Both clients load a page before a connection is taken away, so signing in does not have to
  // compete for the remaining one.
  ASSERT_EQ(other.get("/dashboard").status, 200);
  ASSERT_EQ(writer.get("/dashboard").status, 200);
  // Kept open to the end of the test: it occupies one of the two connections, and the handlers
  // share the other.
  auto held_by_the_test = app->db->session();

  std::optional<http::TestResponse> generated;
  // The writer client is used by this thread alone until the join; the main thread works with the
  // other client.
  std::thread call([&] { generated = writer.post_json(url("generer-ia-quill"), choice()); });
  // The provider has the request: the call is pending from here until its release.
  const auto limit = std::chrono::steady_clock::now() + test::scaled(std::chrono::seconds(30));
  // This polls the provider directly and takes no connection from the application's pool.
  while (requests().empty() && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  const bool pending = !requests().empty();
  EXPECT_TRUE(pending) << "the provider never received the call";

  // A condition rather than an ASSERT: returning early would destroy a thread that is still
  // joinable, which terminates the program, and would leave the provider's call on hold.
  if (pending) {
    // With one connection held by the test, this page can be served only if the pending report
    // call has given back the other.
    EXPECT_EQ(other.get("/dashboard").status, 200);
    const auto providers = other.get("/bilans/api/providers-ia");
    EXPECT_EQ(providers.status, 200);
    EXPECT_EQ(providers.json()["default_provider"], "compatible");
  }
  // Sent even when the request was not seen in time, so that a late call is not left waiting and
  // the join can finish.
  ai_pages_fake(fake + "/__release", Json{{"model", model}});
  // Has to come before generated is read, since the thread writes to it.
  call.join();
  ASSERT_TRUE(generated.has_value());
  EXPECT_EQ(generated->status, 200) << generated->body;
  // Once the provider has answered, the handler must take a connection again and store the
  // Markdown and the editor's HTML, and count a single use.
  EXPECT_EQ(row().rapport_ia_genere, kReport);
  EXPECT_TRUE(row().rapport_ia_quill_html.has_value());
  EXPECT_EQ(uses(), 1);
}

}  // namespace
}  // namespace qn::ai_pages
