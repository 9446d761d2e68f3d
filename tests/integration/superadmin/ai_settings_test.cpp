// The back office's AI pages through the real login and routes: the access rule with its audit row, the
// installation's settings (keys kept, replaced, removed, never shown; the form's refusals), their
// application to every active practice, a practice's page and live test, and the model lists against the
// AI services' stand-in.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/models/parametres_ia.hpp"
#include "config/config.hpp"
#include "framework/crypto/settings_cipher.hpp"
#include "framework/http/test_client.hpp"
#include "framework/http/web_app.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/ai_fake.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/patient_records.hpp"
#include "tests/support/sign_in.hpp"

namespace qn {
namespace {

using http::MultiDict;
using http::TestClient;
using models::ParametresGlobauxIA;
using models::ParametresIA;
using test::count_rows;

bool contains_text(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class BackOfficeAi : public test::AppTest {
 protected:
  TestClient& super() { return as(test::login::superadmin); }

  ParametresGlobauxIA global_row() {
    auto s = app->db->session();
    return ParametresGlobauxIA::get_parametres(s);
  }
  std::optional<ParametresIA> practice_row(std::int64_t cabinet_id) {
    auto s = app->db->session();
    return ParametresIA::find(s, cabinet_id);
  }
  // The installation's row changed in place and saved (keys enciphered).
  template <class F>
  void change_global(F&& change) {
    auto s = app->db->session();
    auto g = ParametresGlobauxIA::get_parametres(s);
    change(g);
    g.save(s, *app->settings_cipher);
  }
  // The global form as the page posts it, every model filled.
  MultiDict global_post(const MultiDict& extra = {}) {
    MultiDict f{{"openai_model", "gpt-4o"},  {"anthropic_model", "claude"},
                {"google_model", "gemini"},  {"groq_model", "llama3"},
                {"ollama_model", "llama2"},  {"ollama_base_url", "http://localhost:11434"},
                {"openrouter_model", "a/b"}, {"cerebras_model", "c"},
                {"mistral_model", "m"},      {"ollama_cloud_model", "o"}};
    for (const auto& [k, v] : extra) f.set(k, v);
    return f;
  }
  nlohmann::json answer(const http::TestResponse& r) { return nlohmann::json::parse(r.body); }
};

TEST_F(BackOfficeAi, OnlyTheSuperAdministratorWithAnAuditRowForOthers) {
  const std::string p = std::to_string(principal.id);
  struct Route {
    const char* method;
    std::string path;
  };
  const std::vector<Route> routes{{"GET", "/superadmin/parametres-ia"},
                                  {"POST", "/superadmin/api/apply-global-ia-settings"},
                                  {"GET", "/superadmin/cabinets/" + p + "/parametres-ia"},
                                  {"POST", "/superadmin/cabinets/" + p + "/test-ia"},
                                  {"GET", "/superadmin/api/models/openai"},
                                  {"POST", "/superadmin/api/models/openai/fetch"}};
  auto anonymous = visitor();
  for (const auto& r : routes) {
    SCOPED_TRACE(r.path);
    const bool get = std::string(r.method) == "GET";
    const auto away = get ? anonymous->get(r.path) : anonymous->post(r.path, {});
    EXPECT_EQ(away.status, 302);
    EXPECT_TRUE(contains_text(away.location(), "/auth/login"));
    auto& admin = as(test::login::admin);
    EXPECT_EQ((get ? admin.get(r.path) : admin.post(r.path, {})).status, 403);
  }
  EXPECT_EQ(count_rows(*app->db, "audit_logs", "action = 'unauthorized_role_access' AND details = :d",
                       {{"d", "Tentative d'accès avec rôle Admin requis: SuperAdmin pour superadmin.parametres_ia"}}),
            1);
  EXPECT_EQ(super().get("/superadmin/parametres-ia").status, 200);
  EXPECT_TRUE(contains_text(super().get("/superadmin/dashboard").body, "href=\"/superadmin/parametres-ia\""));
  EXPECT_EQ(super().get("/superadmin/cabinets/999999/parametres-ia").status, 404);
  EXPECT_EQ(super().post("/superadmin/cabinets/999999/parametres-ia", {}).status, 404);
  EXPECT_EQ(super().post("/superadmin/cabinets/999999/test-ia", {}).status, 404);
}

TEST_F(BackOfficeAi, GlobalSettingsKeepReplaceAndRemoveKeysNeverShown) {
  auto saved = super().post("/superadmin/parametres-ia", global_post({{"ia_globally_enabled", "y"},
                                                                      {"openai_enabled", "y"},
                                                                      {"openai_api_key", "sk-cle-openai-secrete"},
                                                                      {"mistral_api_key", "mk-secret"},
                                                                      {"default_usage_limit", "40"},
                                                                      {"groq_model", ""}}));
  ASSERT_EQ(saved.status, 302);
  EXPECT_TRUE(contains_text(super().follow(saved).body, "Paramètres IA mis à jour avec succès!"));
  auto g = global_row();
  EXPECT_TRUE(g.ia_globally_enabled);
  EXPECT_EQ(app->settings_cipher->decipher(g.openai_api_key.value()), "sk-cle-openai-secrete");
  EXPECT_EQ(g.default_usage_limit, 40);
  EXPECT_EQ(g.groq_model, "llama3-70b-8192");  // an empty model takes the default one
  EXPECT_EQ(g.updated_by_id, superadmin);

  // Saved again without typing a key: both keys stay; the page never holds them.
  ASSERT_EQ(super()
                .post("/superadmin/parametres-ia", global_post({{"ia_globally_enabled", "y"}, {"openai_enabled", "y"}}))
                .status,
            302);
  g = global_row();
  EXPECT_EQ(app->settings_cipher->decipher(g.openai_api_key.value()), "sk-cle-openai-secrete");
  EXPECT_TRUE(g.has_api_key("mistral"));
  EXPECT_EQ(g.default_usage_limit, std::nullopt);
  const auto page = super().get("/superadmin/parametres-ia");
  EXPECT_FALSE(contains_text(page.body, "sk-cle-openai"));
  EXPECT_FALSE(contains_text(page.body, "mk-secret"));
  EXPECT_FALSE(contains_text(page.body, *g.openai_api_key));

  // The removal box alone removes.
  ASSERT_EQ(super().post("/superadmin/parametres-ia", global_post({{"mistral_remove_key", "y"}})).status, 302);
  EXPECT_FALSE(global_row().has_api_key("mistral"));
  EXPECT_TRUE(global_row().has_api_key("openai"));
}

// A provider switched on and made the default in one save keeps both at once, and the page shows it chosen.
TEST_F(BackOfficeAi, ADefaultProviderSwitchedOnInTheSameSaveSticks) {
  const auto saved = super().post("/superadmin/parametres-ia", global_post({{"ia_globally_enabled", "y"},
                                                                            {"mistral_enabled", "y"},
                                                                            {"default_provider", "mistral"}}));
  ASSERT_EQ(saved.status, 302) << saved.body.substr(0, 300);
  EXPECT_EQ(global_row().default_provider, "mistral");
  EXPECT_TRUE(contains_text(super().get("/superadmin/parametres-ia").body, "<option value=\"mistral\" selected>"));
}

// A key at the bound is stored and reads back whole: its enciphered text fits the column on both
// databases; one byte more is refused with the form's message.
TEST_F(BackOfficeAi, AKeyAtTheBoundIsStored) {
  const std::string key(models::kMaxApiKeyBytes, 'k');
  const auto saved = super().post("/superadmin/parametres-ia", global_post({{"groq_api_key", key}}));
  ASSERT_EQ(saved.status, 302);
  EXPECT_TRUE(contains_text(super().follow(saved).body, "Paramètres IA mis à jour avec succès!"));
  EXPECT_EQ(app->settings_cipher->decipher(global_row().groq_api_key.value()), key);
  const auto refused = super().post("/superadmin/parametres-ia", global_post({{"groq_api_key", key + "k"}}));
  EXPECT_TRUE(contains_text(refused.body, "Clé API invalide (300 caractères maximum).")) << refused.status;
  EXPECT_EQ(app->settings_cipher->decipher(global_row().groq_api_key.value()), key);
}

TEST_F(BackOfficeAi, GlobalFormRefusalsStoreNothing) {
  const auto before = global_row();
  struct Case {
    const char* name;
    MultiDict fields;
    std::string message;
  };
  const std::vector<Case> cases{
      {"key typed and removal ticked",
       {{"openai_api_key", "sk-x"}, {"openai_remove_key", "y"}},
       "Choisissez entre remplacer et supprimer la clé API."},
      {"default provider left switched off", {{"default_provider", "openai"}},
       "Activez ce fournisseur pour le choisir par défaut."},
      {"default provider unknown", {{"default_provider", "inconnu"}}, "Choix invalide."},
      {"limit that is no number", {{"default_usage_limit", "beaucoup"}}, "Indiquez un nombre entier positif ou nul."},
      {"negative limit", {{"default_usage_limit", "-1"}}, "Indiquez un nombre entier positif ou nul."},
      {"model over 100",
       {{"groq_model", std::string(101, 'g')}},
       "Identifiant de modèle invalide (100 caractères maximum)."},
      {"key over 300", {{"groq_api_key", std::string(301, 'k')}}, "Clé API invalide (300 caractères maximum)."},
      {"key of 151 accented characters (302 bytes)", {{"groq_api_key", [] {
         std::string e;
         for (int i = 0; i < 151; ++i) e += "é";
         return e;
       }()}}, "Clé API invalide (300 caractères maximum)."},
      {"Ollama address with credentials",
       {{"ollama_base_url", "http://moi:secret@ollama.lan:11434"}},
       "Indiquez une URL HTTP(S), sans identifiants, paramètres ni fragment."},
      {"Ollama address over 200",
       {{"ollama_base_url", "http://ollama.lan/" + std::string(190, 'p')}},
       "URL Ollama trop longue (200 caractères maximum)."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MultiDict fields = global_post({{"ia_globally_enabled", "y"}});
    for (const auto& [k, v] : c.fields) fields.set(k, v);
    const auto refused = super().post("/superadmin/parametres-ia", fields);
    EXPECT_EQ(refused.status, 200);
    EXPECT_TRUE(contains_text(refused.body, c.message)) << refused.body.substr(0, 300);
    const auto after = global_row();
    EXPECT_EQ(after.updated_at, before.updated_at);
    EXPECT_FALSE(after.ia_globally_enabled);
  }
}

TEST_F(BackOfficeAi, ApplyToAllPracticesTouchesOnlyThoseOffOrWithoutProvider) {
  const auto refused_off = super().post("/superadmin/api/apply-global-ia-settings", {});
  EXPECT_EQ(refused_off.status, 400);
  EXPECT_EQ(answer(refused_off)["message"], "L'IA n'est pas activée globalement. Activez-la d'abord.");
  change_global([](ParametresGlobauxIA& g) { g.ia_globally_enabled = true; });
  const auto refused_none = super().post("/superadmin/api/apply-global-ia-settings", {});
  EXPECT_EQ(refused_none.status, 400);
  EXPECT_EQ(answer(refused_none)["message"], "Aucun provider IA n'est configuré globalement.");

  // The default names a provider that is not enabled: the first enabled one is given.
  change_global([](ParametresGlobauxIA& g) {
    g.ollama_enabled = true;
    g.mistral_enabled = true;  // no key: not enabled
    g.default_provider = "mistral";
    g.default_usage_limit = 25;
  });
  std::int64_t off = 0, configured = 0, inactive = 0;
  {
    auto s = app->db->session();
    off = test::make_cabinet(s, "Cabinet Éteint");
    configured = test::make_cabinet(s, "Cabinet Configuré");
    inactive = test::make_cabinet(s, "Cabinet Fermé");
    s.execute("UPDATE cabinets SET is_active = :off WHERE id = :id", {{"off", false}, {"id", inactive}});
    s.insert("parametres_ia", {{"cabinet_id", off},
                               {"ia_enabled", false},
                               {"ia_provider", std::string("groq")},
                               {"anonymize_data", true},
                               {"current_month_usage", 3}});
    s.insert("parametres_ia", {{"cabinet_id", configured},
                               {"ia_enabled", true},
                               {"ia_provider", std::string("openai")},
                               {"anonymize_data", true},
                               {"usage_limit_per_month", 7},
                               {"current_month_usage", 0}});
    s.commit();
  }
  const std::int64_t active = count_rows(*app->db, "cabinets", "is_active = :on", {{"on", true}});
  const auto applied = super().post("/superadmin/api/apply-global-ia-settings", {});
  ASSERT_EQ(applied.status, 200) << applied.body;
  const auto body = answer(applied);
  EXPECT_EQ(body["success"], true);
  EXPECT_EQ(body["total_cabinets"], active);
  EXPECT_EQ(body["updated_count"], active - 1);  // all but the configured one
  EXPECT_EQ(body["message"], std::to_string(active - 1) + " cabinet(s) mis à jour avec les paramètres globaux.");

  const auto created = practice_row(principal.id).value();
  EXPECT_TRUE(created.ia_enabled);
  EXPECT_EQ(created.ia_provider, "ollama");
  EXPECT_EQ(created.usage_limit_per_month, 25);
  EXPECT_EQ(created.updated_by_id, superadmin);
  const auto switched = practice_row(off).value();
  EXPECT_TRUE(switched.ia_enabled);
  EXPECT_EQ(switched.ia_provider, "groq");  // kept: it had one
  EXPECT_EQ(switched.usage_limit_per_month, 25);
  EXPECT_EQ(switched.current_month_usage, 3);
  const auto untouched = practice_row(configured).value();
  EXPECT_EQ(untouched.usage_limit_per_month, 7);
  EXPECT_EQ(untouched.updated_by_id, std::nullopt);
  EXPECT_FALSE(practice_row(inactive).has_value());

  // Again: nothing left to change.
  EXPECT_EQ(answer(super().post("/superadmin/api/apply-global-ia-settings", {}))["updated_count"], 0);
}

TEST_F(BackOfficeAi, PracticePageSavesItsSettings) {
  change_global([](ParametresGlobauxIA& g) {
    g.ia_globally_enabled = true;
    g.ollama_enabled = true;
  });
  const std::string url = "/superadmin/cabinets/" + std::to_string(voisin.id) + "/parametres-ia";
  const auto page = super().get(url);
  ASSERT_EQ(page.status, 200);
  EXPECT_TRUE(contains_text(page.body, "Ollama (Local)"));
  const auto saved = super().post(url, {{"ia_enabled", "y"},
                                        {"ia_provider", "ollama"},
                                        {"custom_preprompt", "Soyez bref."},
                                        {"usage_limit_per_month", "12"}});
  ASSERT_EQ(saved.status, 302);
  const std::string shown = super().follow(saved).body;
  EXPECT_TRUE(contains_text(shown, "Paramètres IA du cabinet &#34;Cabinet Voisin&#34; mis à jour avec succès!") ||
              contains_text(shown, "Paramètres IA du cabinet &quot;Cabinet Voisin&quot; mis à jour avec succès!"))
      << shown.substr(0, 500);
  auto row = practice_row(voisin.id).value();
  EXPECT_TRUE(row.ia_enabled);
  EXPECT_EQ(row.ia_provider, "ollama");
  EXPECT_EQ(row.custom_preprompt, "Soyez bref.");
  EXPECT_FALSE(row.anonymize_data);
  EXPECT_EQ(row.usage_limit_per_month, 12);

  for (const auto& [limit, message] :
       std::vector<std::pair<std::string, std::string>>{{"douze", "Indiquez un nombre entier positif ou nul."},
                                                        {"-3", "Indiquez un nombre entier positif ou nul."}}) {
    const auto refused = super().post(url, {{"ia_enabled", "y"}, {"usage_limit_per_month", limit}});
    EXPECT_EQ(refused.status, 200);
    EXPECT_TRUE(contains_text(refused.body, message));
    EXPECT_EQ(practice_row(voisin.id)->usage_limit_per_month, 12);
  }
  const auto refused = super().post(url, {{"ia_provider", "openai"}});  // not enabled for the installation
  EXPECT_TRUE(contains_text(refused.body, "Choix invalide."));
  EXPECT_EQ(practice_row(voisin.id)->ia_provider, "ollama");

  ASSERT_EQ(super().post(url, {{"ia_enabled", "y"}, {"anonymize_data", "y"}, {"usage_limit_per_month", ""}}).status,
            302);
  row = practice_row(voisin.id).value();
  EXPECT_EQ(row.ia_provider, std::nullopt);
  EXPECT_EQ(row.usage_limit_per_month, std::nullopt);
  EXPECT_EQ(row.custom_preprompt, std::nullopt);
  EXPECT_TRUE(row.anonymize_data);
}

class BackOfficeAiCalls : public BackOfficeAi {
 protected:
  void SetUp() override {
    if (test::AiFake::url().empty()) GTEST_SKIP() << "QN_TEST_AI_URL unset: run through scripts/test";
    BackOfficeAi::SetUp();
  }
  test::AiFake fake;
};

TEST_F(BackOfficeAiCalls, PracticeTestRunsTheStoredProvider) {
  const std::string test_url = "/superadmin/cabinets/" + std::to_string(principal.id) + "/test-ia";
  const auto unavailable = super().post(test_url, {});
  EXPECT_EQ(unavailable.status, 400);
  EXPECT_EQ(answer(unavailable)["message"], "IA désactivée pour ce cabinet");

  const std::string model = test::AiFake::unique("cabinet");
  const std::string key = "sk-openai-du-test";
  change_global([&](ParametresGlobauxIA& g) {
    g.ia_globally_enabled = true;
    g.openai_enabled = true;
    g.openai_model = model;
    g.set_api_key(*app->settings_cipher, "openai", key);
  });
  {
    auto s = app->db->session();
    auto row = ParametresIA::get_parametres(s, principal.id).value();
    s.execute("UPDATE parametres_ia SET ia_enabled = :on, ia_provider = :p WHERE id = :id",
              {{"on", true}, {"p", std::string("openai")}, {"id", row.id}});
    s.commit();
  }
  fake.behave(model, {{"markdown", "Test réussi " + std::string(300, 'x')}});
  const auto passed = super().post(test_url, {});
  ASSERT_EQ(passed.status, 200) << passed.body;
  const auto body = answer(passed);
  EXPECT_EQ(body["message"], "Test réussi avec openai");
  EXPECT_EQ(body["response"], "Test réussi " + std::string(188, 'x') + "...");
  const auto seen = fake.requests(model);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["authorization"], "Bearer " + key);
  EXPECT_EQ(practice_row(principal.id)->current_month_usage, 0);  // a test counts no use

  fake.behave(model, {{"status", 401}, {"body", std::string(1000, 'r') + " " + key}});
  const auto failed = super().post(test_url, {});
  EXPECT_EQ(failed.status, 500);
  const std::string message = answer(failed)["message"];
  EXPECT_TRUE(message.starts_with("Erreur lors du test: Erreur API OpenAI: 401 - ")) << message;
  EXPECT_LT(message.size(), 400u);  // the provider's body cut
  EXPECT_FALSE(contains_text(failed.body, key));
}

TEST_F(BackOfficeAiCalls, ModelListsWithStoredOrTypedSettings) {
  const auto off = super().get("/superadmin/api/models/openai");
  EXPECT_EQ(off.status, 400);
  EXPECT_EQ(answer(off)["message"], "IA globalement désactivée");
  const std::string key = test::AiFake::unique("cle");
  fake.behave(key, {{"json", {{"data", {{{"id", "gpt-4o"}}, {{"id", "gpt-4o-mini"}}}}}}});
  change_global([&](ParametresGlobauxIA& g) {
    g.ia_globally_enabled = true;
    g.openai_enabled = true;
    g.set_api_key(*app->settings_cipher, "openai", key);
  });
  struct Case {
    std::string path;
    int status;
    std::string message;
  };
  for (const Case& c : {Case{"/superadmin/api/models/compatible", 400, "Provider non supporté: compatible"},
                        Case{"/superadmin/api/models/anthropic", 400, "Anthropic désactivé"},
                        Case{"/superadmin/api/models/ollama_cloud", 400, "Ollama_cloud désactivé"}}) {
    SCOPED_TRACE(c.path);
    const auto r = super().get(c.path);
    EXPECT_EQ(r.status, c.status);
    EXPECT_EQ(answer(r)["message"], c.message);
  }
  const auto stored = super().get("/superadmin/api/models/openai");
  ASSERT_EQ(stored.status, 200) << stored.body;
  EXPECT_EQ(answer(stored)["models"].size(), 2u);
  EXPECT_FALSE(contains_text(stored.body, key));

  const auto typed = super().post_json("/superadmin/api/models/openai/fetch", {{"api_key", " " + key + " "}});
  ASSERT_EQ(typed.status, 200) << typed.body;
  EXPECT_EQ(answer(typed)["provider"], "openai");
  EXPECT_EQ(answer(typed)["models"][0]["id"], "gpt-4o");

  struct Refusal {
    std::string provider;
    nlohmann::json body;
    std::string message;
  };
  for (const auto& r :
       {Refusal{"groq", {{"api_key", "  "}}, "Clé API Groq requise"},
        Refusal{"compatible", {{"api_key", "k"}}, "Provider non supporté: compatible"},
        Refusal{"ollama",
                {{"base_url", "http://u:p@ollama.lan"}},
                "Indiquez une URL HTTP(S), sans identifiants, paramètres ni fragment."},
        Refusal{"groq", {{"api_key", std::string(301, 'k')}}, "Clé API invalide (300 caractères maximum)."}}) {
    SCOPED_TRACE(r.provider);
    const auto refused = super().post_json("/superadmin/api/models/" + r.provider + "/fetch", r.body);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(answer(refused)["success"], false);
    EXPECT_EQ(answer(refused)["message"], r.message);
  }
}

// An installation that keeps the AI services on public addresses (the suite's own setting allows its
// stand-in on loopback): the model lists towards a private address answer the refusal, not an empty list.
class BackOfficeAiPublicOnly : public BackOfficeAi {
 protected:
  void SetUp() override {
    start({.configure = [](config::Config& c) {
      c.ai_allow_private_hosts = false;
      const std::string nowhere = "http://127.0.0.1:9";
      c.ai_hosts = {nowhere, nowhere, nowhere, nowhere, nowhere, nowhere, nowhere, nowhere};
    }});
  }
};

TEST_F(BackOfficeAiPublicOnly, ModelListsTowardsAPrivateAddressAreRefused) {
  change_global([&](ParametresGlobauxIA& g) {
    g.ia_globally_enabled = true;
    g.openai_enabled = true;
    g.set_api_key(*app->settings_cipher, "openai", "sk-stocke");
  });
  struct Case {
    const char* label;
    std::string provider;
    std::optional<nlohmann::json> typed;  // none: the stored settings
  };
  const std::vector<Case> cases{
      {"stored key, service on loopback", "openai", std::nullopt},
      {"typed key, service on loopback", "mistral", nlohmann::json{{"api_key", "k"}}},
      {"Ollama on loopback", "ollama", nlohmann::json{{"base_url", "http://127.0.0.1:11434"}}},
      {"Ollama on a private network", "ollama", nlohmann::json{{"base_url", "http://192.168.1.20:11434"}}},
      {"Ollama on IPv6 loopback", "ollama", nlohmann::json{{"base_url", "http://[::1]:11434"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto r = c.typed ? super().post_json("/superadmin/api/models/" + c.provider + "/fetch", *c.typed)
                           : super().get("/superadmin/api/models/" + c.provider);
    EXPECT_EQ(r.status, 400) << r.body;
    EXPECT_EQ(answer(r)["success"], false);
    EXPECT_EQ(answer(r)["message"], "Adresse du fournisseur IA non autorisée.");
  }
}

}  // namespace
}  // namespace qn
