// The AI report service against the fake OpenAI-compatible provider started by scripts/test
// (QN_TEST_AI_URL): reports stored and counted (a use reserved before the call), names put in place, the
// monthly quota (two reports at once included), the refusals, provider failures and fall-back, the per-call
// provider settings of concurrent calls, and no API key in an answer or a log line.
#include <curl/curl.h>

#include <barrier>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/services/ai/ai_service.hpp"
#include "app/services/ai/providers.hpp"
#include "app/app.hpp"
#include "app/base/connections.hpp"
#include "app/models/bilan.hpp"
#include "app/models/parametres_ia.hpp"
#include "app/models/parametres_orthoptiste.hpp"
#include "app/models/patient.hpp"
#include "app/services/storage/storage_service.hpp"
#include "config/config.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/crypto/settings_cipher.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/patient_records.hpp"

namespace {

using namespace qn;
using json = nlohmann::json;

constexpr const char* kApiKey = "cle-secrete-fournisseur-4242";

std::size_t ai_test_collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// A control call to the fake provider.
json fake_call(const std::string& base, const std::string& path, const std::optional<json>& body = {}) {
  CURL* c = curl_easy_init();
  std::string answer;
  const std::string url = base + path;
  const std::string text = body ? body->dump() : std::string();
  curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, headers);
  if (body) curl_easy_setopt(c, CURLOPT_POSTFIELDS, text.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, ai_test_collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer);
  const CURLcode rc = curl_easy_perform(c);
  curl_slist_free_all(headers);
  curl_easy_cleanup(c);
  if (rc != CURLE_OK) throw std::runtime_error("fake AI provider unreachable");
  return json::parse(answer);
}

class AiReportTest : public ::testing::Test {
 public:  // the refusal cases arrange through the fixture
  void SetUp() override {
    const char* url = std::getenv("QN_TEST_AI_URL");
    if (!url || !*url) GTEST_SKIP() << "QN_TEST_AI_URL unset: run through scripts/test";
    fake = url;
    app = test::fresh_app();
    session.emplace(app->db->session());
    ai_db.emplace(*app->db);
    // A model name of this test alone: the fake keeps its behaviours by model, and runs shared.
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    model = std::string(info->name()) + "-" + (app->db->session().is_postgresql() ? "pg" : "sqlite");
    cabinet = test::make_cabinet(s(), "Cabinet Vision");
    user = test::make_user(s(), cabinet, "praticien", "Praticien");
    const auto patient_id = test::make_patient(s(), cabinet, user, "Martin", "Paul");
    bilan_id = test::make_bilan(s(), cabinet, patient_id, user);
    s().commit();
    enable_compatible(model);
    auto identity = models::ParametresOrthoptiste::get_parametres(s(), cabinet).value();
    s().update("parametres_orthoptiste", identity.id, {{"prenom", "Claire"}, {"nom", "Durand"}});
    s().commit();
  }

  sql::Session& s() { return *session; }

  // AI on for the installation with the compatible provider at the fake (under "/v1").
  void enable_compatible(const std::string& compatible_model, bool extra_openai = false) {
    auto g = models::ParametresGlobauxIA::get_parametres(s());
    g.ia_globally_enabled = true;
    g.compatible_enabled = true;
    g.compatible_base_url = fake + "/v1/";
    g.compatible_model = compatible_model;
    g.set_api_key(*app->settings_cipher, "compatible", kApiKey);
    if (extra_openai) {
      g.openai_enabled = true;
      g.openai_model = compatible_model + "-openai";
      g.set_api_key(*app->settings_cipher, "openai", "cle-openai");
    }
    g.save(s(), *app->settings_cipher);
  }
  void behave(const json& b) {
    json body = b;
    body["model"] = model;
    fake_call(fake, "/__behaviour", body);
  }
  json requests() { return fake_call(fake, "/__requests?model=" + model); }
  models::Bilan bilan() { return models::Bilan::find(s(), bilan_id).value(); }
  models::Patient patient() { return models::Patient::find(s(), bilan().patient_id).value(); }
  models::ParametresIA practice_ai() { return models::ParametresIA::get_parametres(s(), cabinet).value(); }
  // The practice's AI row read by another connection: only what was committed.
  models::ParametresIA committed_practice_ai() {
    auto other = app->db->session();
    return models::ParametresIA::find(other, cabinet).value();
  }

  std::string fake;
  std::string model;
  std::shared_ptr<App> app;
  std::optional<sql::Session> session;
  // The service's own connections: it gives them back to the pool for each provider call.
  std::optional<services::PooledConnections> ai_db;
  std::int64_t cabinet = 0, user = 0, bilan_id = 0;
};

TEST_F(AiReportTest, MarkdownReportIsStoredCountedAndNamed) {
  behave({{"markdown", "## ANAMNÈSE\n{{PRENOM}} {{NOM}} ({NOM_PATIENT}), vu par {{PRATICIEN}}.\n"
                       "Signé {{PRENOM_PRATICIEN}} {{NOM_PRATICIEN}}"}});
  test::LogCapture log;
  auto b = bilan();
  const std::string report = app->ai->generate_bilan_report(*ai_db, b, patient());
  EXPECT_EQ(report, "## ANAMNÈSE\nPaul Martin (Paul Martin), vu par Claire Durand.\nSigné Claire Durand");

  auto other = app->db->session();
  const auto stored = models::Bilan::find(other, bilan_id).value();
  EXPECT_EQ(stored.rapport_ia_genere, report);
  EXPECT_EQ(stored.ia_provider_utilise, "compatible");
  EXPECT_TRUE(stored.date_generation_ia.has_value());
  EXPECT_EQ(committed_practice_ai().usage_this_month(sql::utc_now()), 1);

  // One request, to the chat path under the base address, with the key as a bearer token; the prompt
  // names the patient through placeholders only.
  const auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["path"], "/v1/chat/completions");
  EXPECT_EQ(seen[0]["authorization"], std::string("Bearer ") + kApiKey);
  EXPECT_EQ(seen[0]["body"]["stream"], false);
  const std::string prompt = seen[0]["body"]["messages"][0]["content"];
  EXPECT_NE(prompt.find("- Prénom du patient: {{PRENOM}}"), std::string::npos);
  EXPECT_EQ(prompt.find("Martin"), std::string::npos);
  EXPECT_EQ(prompt.find("Paul"), std::string::npos);

  // The key: enciphered at rest, absent from the log and from the settings' dictionary.
  const auto raw = other.scalar("SELECT compatible_api_key FROM parametres_globaux_ia")->as_string();
  EXPECT_TRUE(raw.starts_with("enc:v1:"));
  EXPECT_FALSE(log.contains(kApiKey));
  EXPECT_FALSE(log.contains(fake));
  const std::string dict = models::ParametresGlobauxIA::get_parametres(other).to_dict().dump();
  EXPECT_EQ(dict.find(kApiKey), std::string::npos);
  EXPECT_EQ(dict.find(raw), std::string::npos);
}

TEST_F(AiReportTest, RefusalsComeBeforeAnyProviderCall) {
  struct Case {
    const char* name;
    std::function<void(AiReportTest&)> arrange;
    std::optional<std::string> chosen;
    int status;
    std::string text;
  };
  const Case cases[] = {
      {"quota used up this month",
       [](AiReportTest& t) {
         t.s().execute("UPDATE parametres_ia SET usage_limit_per_month = 2, current_month_usage = 2, last_reset_date = :now",
                       {{"now", sql::utc_now()}});
       },
       {}, 429, models::kIaUsageLimitExceededMessage},
      {"chosen provider not enabled", [](AiReportTest&) {}, "openai", 400,
       "Provider openai non disponible ou non configuré"},
      {"practice switched off",
       [](AiReportTest& t) { t.s().execute("UPDATE parametres_ia SET ia_enabled = :off", {{"off", false}}); }, {}, 400,
       "IA désactivée pour ce cabinet"},
      {"practice provider disabled for the installation",
       [](AiReportTest& t) {
         t.s().execute("UPDATE parametres_globaux_ia SET compatible_enabled = :off", {{"off", false}});
       },
       {}, 400, "Provider compatible non disponible"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    practice_ai();  // the row exists before a case changes it
    c.arrange(*this);
    s().commit();
    for (bool structured : {false, true}) {
      auto b = bilan();
      try {
        if (structured) app->ai->generate_bilan_report_onlyoffice(*ai_db, b, patient(), std::nullopt, c.chosen);
        else app->ai->generate_bilan_report(*ai_db, b, patient(), std::nullopt, c.chosen);
        ADD_FAILURE() << "not refused";
      } catch (const http::UserError& e) {
        EXPECT_EQ(e.status, c.status);
        EXPECT_EQ(e.message, c.text);
        EXPECT_EQ(dynamic_cast<const ai::IAUsageLimitExceeded*>(&e) != nullptr, c.status == 429);
      }
    }
    EXPECT_TRUE(requests().empty());
    // Back to a practice that may use AI.
    s().execute("DELETE FROM parametres_ia");
    s().commit();
    enable_compatible(model);
  }
  EXPECT_FALSE(bilan().rapport_ia_genere.has_value());
}

TEST_F(AiReportTest, LastMonthsFullCounterDoesNotBlockAndRestartsAtOne) {
  practice_ai();
  const auto last_month = sql::utc_now() - std::chrono::days(40);
  s().execute("UPDATE parametres_ia SET usage_limit_per_month = 1, current_month_usage = 1, last_reset_date = :t",
              {{"t", last_month}});
  s().commit();
  behave({{"markdown", "Rapport"}});
  auto b = bilan();
  EXPECT_EQ(app->ai->generate_bilan_report(*ai_db, b, patient()), "Rapport");
  const auto row = committed_practice_ai();
  EXPECT_EQ(row.current_month_usage, 1);
  EXPECT_GT(row.last_reset_date.value(), last_month);
  // Now at its limit for this month.
  b = bilan();
  EXPECT_THROW(app->ai->generate_bilan_report(*ai_db, b, patient()), ai::IAUsageLimitExceeded);
}

TEST_F(AiReportTest, ProviderFailuresStoreAndCountNothing) {
  struct Case {
    const char* name;
    json behaviour;
    std::string error;
  };
  const Case cases[] = {
      {"error status", {{"status", 503}, {"body", std::string("panne chez ") + kApiKey}},
       "Erreur du fournisseur IA : HTTP 503."},
      {"blank answer", {{"markdown", "  \n "}}, "Le fournisseur IA a renvoyé une réponse vide."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    behave(c.behaviour);
    test::LogCapture log;
    auto b = bilan();
    try {
      app->ai->generate_bilan_report(*ai_db, b, patient());
      ADD_FAILURE() << "no failure";
    } catch (const http::UserError& e) {
      EXPECT_EQ(e.message, "Erreur lors de la génération du rapport: " + c.error);
    }
    EXPECT_FALSE(log.contains(kApiKey));
    EXPECT_FALSE(log.contains(fake));
    auto other = app->db->session();
    EXPECT_FALSE(models::Bilan::find(other, bilan_id)->rapport_ia_genere.has_value());
    EXPECT_EQ(committed_practice_ai().current_month_usage, 0);
  }
}

// A named service's refusal reaches the assessment's page as a French text with its status; its body stays
// in the log.
TEST_F(AiReportTest, AServicesRefusalShowsItsStatusAndLogsItsBody) {
  enable_compatible(model, /*extra_openai=*/true);
  fake_call(fake, "/__behaviour", json{{"model", model + "-openai"}, {"status", 503}, {"body", "indisponible-interne"}});
  test::LogCapture log;
  auto b = bilan();
  try {
    app->ai->generate_bilan_report(*ai_db, b, patient(), std::nullopt, std::string("openai"));
    ADD_FAILURE() << "no failure";
  } catch (const http::UserError& e) {
    EXPECT_EQ(e.message, "Erreur lors de la génération du rapport: le service d'IA a refusé la demande (code 503).");
  }
  EXPECT_TRUE(log.contains("indisponible-interne"));
}

TEST_F(AiReportTest, StructuredReportFallsBackAndNamesTheLastError) {
  // openai is enabled too and, being first in the settings' order, it is the practice's provider: compatible
  // is chosen per call, and openai (at the stand-in, under its own model) follows it in the chain.
  enable_compatible(model, /*extra_openai=*/true);
  const std::optional<std::string> chosen = "compatible";
  behave({{"status", 500}});
  fake_call(fake, "/__behaviour", json{{"model", model + "-openai"}, {"status", 503}, {"body", "indisponible"}});
  auto b = bilan();
  try {
    app->ai->generate_bilan_report_onlyoffice(*ai_db, b, patient(), std::nullopt, chosen);
    ADD_FAILURE() << "no failure";
  } catch (const http::UserError& e) {
    EXPECT_EQ(e.message, "All 2 provider(s) failed. Last error: Erreur API OpenAI: 503 - indisponible");
  }
  // Both were called, each under its own settings.
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_EQ(fake_call(fake, "/__requests?model=" + model + "-openai")[0]["authorization"], "Bearer cle-openai");
  EXPECT_EQ(committed_practice_ai().current_month_usage, 0);

  behave({{"markdown", "## CONCLUSION\nBilan de {{PRENOM}} {{NOM}}, {{PRATICIEN}}"}});
  b = bilan();
  const auto report = app->ai->generate_bilan_report_onlyoffice(*ai_db, b, patient(), std::nullopt, chosen);
  ASSERT_TRUE(report["sections"].is_array());
  EXPECT_NE(report.dump().find("Bilan de Paul Martin, Claire Durand"), std::string::npos);
  EXPECT_EQ(report.dump().find("{{"), std::string::npos);
  auto other = app->db->session();
  const auto stored = models::Bilan::find(other, bilan_id).value();
  EXPECT_EQ(nlohmann::ordered_json::parse(stored.rapport_ia_onlyoffice_json.value()), report);
  EXPECT_EQ(stored.ia_provider_utilise, "compatible");
  EXPECT_EQ(committed_practice_ai().current_month_usage, 1);
}

// A stored test image of the practice goes with the prompt, declared with its own type, to a provider
// that takes images, and the report that does not show it gets it as an annex with its link.
TEST_F(AiReportTest, StoredTestImageIsSentAndAddedAsAnAnnex) {
  const std::string stored = std::to_string(cabinet) + "/bilans/pvse-" + model + ".png";
  const std::string png = std::string("\x89PNG\r\n\x1a\n", 8) + "pixels";
  ASSERT_TRUE(app->storage->save_file(crypto::Bytes(png.begin(), png.end()), stored));
  s().update("bilans", bilan_id, {{"resultat_pvse", stored}});
  s().execute("UPDATE parametres_globaux_ia SET compatible_supports_vision = :on", {{"on", true}});
  s().commit();
  auto b = bilan();
  const std::string report = app->ai->generate_bilan_report(*ai_db, b, patient());
  app->storage->delete_file(stored);
  const std::string echo = "chemin=/v1/chat/completions modele=" + model + " cle=" + kApiKey + " images=1";
  EXPECT_EQ(report, echo + "\n\n### Annexe B : Résultats PVSE\n\n![Résultats PVSE](/uploads/bilans/" + stored + ")\n");
  const auto seen = requests();
  ASSERT_EQ(seen.size(), 1u);
  const auto& parts = seen[0]["body"]["messages"][0]["content"];
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[1]["image_url"]["url"], "data:image/png;base64," + crypto::base64_encode(crypto::Bytes(png.begin(), png.end())));
  const std::string prompt = parts[0]["text"];
  EXPECT_NE(prompt.find("[IMAGE UPLOADÉE: resultat_pvse]"), std::string::npos);
  EXPECT_NE(prompt.find("### Annexe B : Résultats PVSE\\n![Résultats PVSE](/uploads/bilans/" + stored + ")"),
            std::string::npos);
  EXPECT_EQ(prompt.find("Martin"), std::string::npos);
  EXPECT_EQ(prompt.find("Paul"), std::string::npos);
}

// The structured form tries the chosen provider, then the practice's own: the first answers 500, the
// second writes the report, which names it, and one use is counted.
TEST_F(AiReportTest, StructuredReportFallsBackToThePracticesOwnProvider) {
  auto g = models::ParametresGlobauxIA::get_parametres(s());
  g.openai_enabled = true;
  g.openai_model = model + "-openai";
  g.set_api_key(*app->settings_cipher, "openai", "cle-openai");
  g.anthropic_enabled = true;  // enabled for the installation, not chosen by the practice: never tried
  g.anthropic_model = model + "-anthropic";
  g.set_api_key(*app->settings_cipher, "anthropic", "cle-anthropic");
  g.save(s(), *app->settings_cipher);
  s().execute("UPDATE parametres_ia SET ia_provider = :p WHERE cabinet_id = :c", {{"p", "openai"}, {"c", cabinet}});
  s().commit();
  behave({{"status", 500}});
  fake_call(fake, "/__behaviour", json{{"model", model + "-openai"}, {"markdown", "## CONCLUSION\nRapport de {{PRENOM}}"}});
  fake_call(fake, "/__behaviour", json{{"model", model + "-anthropic"}, {"markdown", "jamais"}});
  auto b = bilan();
  const auto report = app->ai->generate_bilan_report_onlyoffice(*ai_db, b, patient(), std::nullopt, "compatible");
  EXPECT_NE(report.dump().find("Rapport de Paul"), std::string::npos);
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_EQ(fake_call(fake, "/__requests?model=" + model + "-openai").size(), 1u);
  EXPECT_EQ(fake_call(fake, "/__requests?model=" + model + "-anthropic").size(), 0u);
  auto other = app->db->session();
  EXPECT_EQ(models::Bilan::find(other, bilan_id)->ia_provider_utilise, "openai");
  EXPECT_EQ(committed_practice_ai().current_month_usage, 1);
}

// With one use left, two reports at once: the second is refused while the first is at the provider,
// before any call of its own, and only one use is counted.
TEST_F(AiReportTest, TwoReportsAtOnceCannotPassTheLimit) {
  practice_ai();  // the row exists before the limit is set
  s().execute("UPDATE parametres_ia SET usage_limit_per_month = 1, current_month_usage = 0 WHERE cabinet_id = :c",
              {{"c", cabinet}});
  s().commit();
  behave({{"hold", true}, {"markdown", "Rapport"}});
  std::string first_answer;
  std::thread first([&] {
    services::PooledConnections own(*app->db);
    auto other = app->db->session();
    auto b = models::Bilan::find(other, bilan_id).value();
    const auto p = models::Patient::find(other, b.patient_id).value();
    try {
      first_answer = app->ai->generate_bilan_report(own, b, p);
    } catch (const std::exception& e) {
      first_answer = e.what();
    }
  });
  // Wait for the state: the first report's request is at the provider (or the first report failed).
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  while (requests().empty() && std::chrono::steady_clock::now() < give_up)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(requests().size(), 1u) << first_answer;
  auto b = bilan();
  EXPECT_THROW(app->ai->generate_bilan_report(*ai_db, b, patient()), ai::IAUsageLimitExceeded);
  fake_call(fake, "/__release", json{{"model", model}});
  first.join();
  EXPECT_EQ(first_answer, "Rapport");
  EXPECT_EQ(requests().size(), 1u);
  EXPECT_EQ(committed_practice_ai().current_month_usage, 1);
}

// Two calls at once, each under its own per-call settings, on the shared adapter: each request reaches
// the provider with its own address, model and key, and each answer is its own.
TEST_F(AiReportTest, ConcurrentCallsEachRunUnderTheirOwnSettings) {
  const auto* adapter = app->ai->provider("compatible");
  ASSERT_NE(adapter, nullptr);
  const std::string models_[2] = {model + "-a", model + "-b"};
  for (const auto& m : models_) fake_call(fake, "/__behaviour", json{{"model", m}, {"delay_ms", 300}});
  std::barrier start(2);
  std::string answers[2];
  std::vector<std::thread> threads;
  for (int i = 0; i < 2; ++i)
    threads.emplace_back([&, i] {
      ai::ProviderConfig cfg;
      cfg.base_url = fake + (i == 0 ? "/a/v1" : "/b/v1");
      cfg.model = models_[i];
      cfg.api_key = i == 0 ? "cle-a" : "cle-b";
      start.arrive_and_wait();
      ai::ProviderConfigScope scope("compatible", cfg);
      answers[i] = adapter->generate_text("Bonjour");
    });
  for (auto& t : threads) t.join();
  EXPECT_EQ(answers[0], "chemin=/a/v1/chat/completions modele=" + models_[0] + " cle=cle-a images=0");
  EXPECT_EQ(answers[1], "chemin=/b/v1/chat/completions modele=" + models_[1] + " cle=cle-b images=0");
  // The scope ended with the call: this thread is back on the application's configuration.
  EXPECT_FALSE(ai::get_ai_provider_config(*app->config, "compatible").present);
}

TEST_F(AiReportTest, AdapterRefusesBeforeCallingAndStopsAtItsTimeLimit) {
  ai::CompatibleAIProvider slow(app->config, {std::chrono::milliseconds(2000), std::chrono::milliseconds(400)});
  behave({{"delay_ms", 3000}});
  struct Case {
    const char* name;
    std::string base_url, model;
    std::string error;
  };
  const Case cases[] = {
      {"slow provider", fake + "/v1", model, "Connexion au fournisseur IA impossible ou délai dépassé."},
      {"no model", fake + "/v1", "", "Modèle IA non configuré."},
      {"address with credentials", "http://moi:secret@127.0.0.1/v1", model,
       "Indiquez une URL HTTP(S), sans identifiants, paramètres ni fragment."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ai::ProviderConfig cfg;
    cfg.base_url = c.base_url;
    cfg.model = c.model;
    ai::ProviderConfigScope scope("compatible", cfg);
    const auto started = std::chrono::steady_clock::now();
    try {
      slow.generate_text("Bonjour");
      ADD_FAILURE() << "no failure";
    } catch (const http::UserError& e) {
      EXPECT_EQ(e.message, c.error);
    }
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(2500));
  }
  // Only the slow call reached the provider.
  EXPECT_EQ(requests().size(), 1u);
}

}  // namespace
