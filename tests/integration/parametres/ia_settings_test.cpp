// The desktop edition's AI settings page through the real `parametres` group: who reaches it, what a save
// writes (both records and the module switch in one commit, or nothing), the keys that never reach a page,
// and the model list and connection test against the AI services' stand-in.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/parametres_ia.hpp"
#include "framework/crypto/settings_cipher.hpp"
#include "framework/http/test_client.hpp"
#include "framework/http/web_app.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/ai_fake.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/sign_in.hpp"

namespace qn {
namespace {

using http::MultiDict;
using http::TestClient;
using test::count_rows;

// Compares raw bytes, so accented text is found only when the page holds the same UTF-8 sequence
// as the test.
bool has_text(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Starts the application with local_runtime on, the setting under which these routes exist;
// ServerAiSettings at the end starts without it and gets 404. The tests write through HTTP
// requests and read the records back through sessions of their own, so they check what was
// committed rather than what a request held in memory.
class DesktopAiSettings : public test::AppTest {
 protected:
  void SetUp() override {
    start({.configure = [](config::Config& c) { c.local_runtime = true; }});
  }

  TestClient& admin() { return as(test::login::admin); }

  // Opens a new session at each call, so a row read after a save comes from the database. The
  // record is returned by value and outlives the session that read it.
  models::ParametresGlobauxIA global_row() {
    auto s = app->db->session();
    return models::ParametresGlobauxIA::get_parametres(s);
  }
  // A missing practice record makes value() throw, which ends the test instead of letting it
  // compare defaults.
  models::ParametresIA practice_row() {
    auto s = app->db->session();
    return models::ParametresIA::get_parametres(s, principal.id).value();
  }
  // Stores keys as a save of the page would, enciphered.
  void store_key(const std::string& provider, const std::string& key) {
    auto s = app->db->session();
    auto g = models::ParametresGlobauxIA::get_parametres(s);
    g.set_api_key(*app->settings_cipher, provider, key);
    g.save(s, *app->settings_cipher);
  }
  // The fields stand for the whole form: a box left out counts as unticked, not as unchanged. A
  // success answers 302, a refusal 400 with the page itself.
  http::TestResponse save(const MultiDict& fields) { return admin().post("/parametres/ia", fields); }
  // parse throws on anything that is not JSON, so an HTML error page fails the test here.
  nlohmann::json answer(const http::TestResponse& r) { return nlohmann::json::parse(r.body); }
};

// Goes from no session to the administrator, then the other roles, and last the administrator
// without the right. That last step stays at the end because the deleted permission would spoil
// the checks before it.
TEST_F(DesktopAiSettings, WhoReachesThePage) {
  auto anonymous = visitor();
  const auto away = anonymous->get("/parametres/ia");
  EXPECT_EQ(away.status, 302);
  EXPECT_TRUE(has_text(away.location(), "/auth/login"));

  const auto page = admin().get("/parametres/ia");
  EXPECT_EQ(page.status, 200);
  // no-store keeps browsers and proxies from holding a copy of a page that deals with API keys.
  EXPECT_TRUE(has_text(page.header("Cache-Control"), "no-store"));
  EXPECT_TRUE(has_text(page.body, "Intelligence artificielle"));
  // Reached from the settings navigation.
  EXPECT_TRUE(has_text(admin().get("/parametres/praticien").body, "href=\"/parametres/ia\""));
  EXPECT_FALSE(has_text(as(test::login::secretaire).get("/parametres/praticien").body, "href=\"/parametres/ia\""));

  struct Case {
    const char* login;
    int status;
  };
  // The superadmin is refused like the secretary while a practitioner is let in, so access does
  // not simply grow with the rank of the account.
  for (const Case c :
       {Case{test::login::secretaire, 403}, Case{test::login::superadmin, 403}, Case{test::login::praticien, 200}}) {
    SCOPED_TRACE(c.login);
    EXPECT_EQ(as(c.login).get("/parametres/ia").status, c.status);
    if (c.status != 200) {
      // The two JSON routes are posted to as well, since refusing the page does not by itself
      // refuse them.
      EXPECT_EQ(as(c.login).post("/parametres/ia/modeles", {{"provider", "ollama"}}).status, c.status);
      EXPECT_EQ(as(c.login).post("/parametres/ia/test", {{"provider", "ollama"}}).status, c.status);
    }
  }
  // An administrator whose role lost the right to change the settings.
  {
    auto s = app->db->session();
    // The right is removed while the application is running, and the next requests must already go
    // without it.
    s.execute(
        "DELETE FROM permissions WHERE resource = 'parametres' AND action = 'update' AND role_id = "
        "(SELECT id FROM roles WHERE name = 'Admin')");
    // The requests below read through other sessions and would still find the permission without
    // this commit.
    s.commit();
  }
  EXPECT_EQ(admin().get("/parametres/ia").status, 403);
  EXPECT_EQ(admin().post("/parametres/ia", {{"ia_enabled", "on"}}).status, 403);
}

// Three saves in a row, each starting from what the one before left: a single provider, two
// providers without a chosen default, then AI switched off with a chosen default.
TEST_F(DesktopAiSettings, SaveWritesBothRecordsAndTheModuleSwitch) {
  // Ollama alone, with its local address: the default of both records.
  const auto saved = save({{"ia_enabled", "on"},
                           {"anonymize_data", "on"},
                           {"ollama_enabled", "on"},
                           {"ollama_model", "llama3.2"},
                           {"ollama_base_url", "http://localhost:11434/"}});
  // The redirection is followed on the next line, so there is no point going on without it.
  ASSERT_EQ(saved.status, 302);
  EXPECT_TRUE(has_text(admin().follow(saved).body, "Paramètres IA enregistrés."));
  auto g = global_row();
  EXPECT_TRUE(g.ia_globally_enabled);
  EXPECT_TRUE(g.ollama_enabled);
  EXPECT_EQ(g.ollama_model, "llama3.2");
  // The address was typed with a final slash and is stored without it.
  EXPECT_EQ(g.ollama_base_url, "http://localhost:11434");
  // No default was posted; the only enabled provider becomes the default, here and in the
  // practice's record below.
  EXPECT_EQ(g.default_provider, "ollama");
  EXPECT_EQ(g.updated_by_id, principal.admin);
  auto p = practice_row();
  EXPECT_TRUE(p.ia_enabled);
  EXPECT_EQ(p.ia_provider, "ollama");
  {
    auto s = app->db->session();
    EXPECT_TRUE(models::Cabinet::find(s, principal.id)->is_module_enabled("ia"));
    // The save may touch only the "ia" entry: the other modules of the practice keep their switch.
    EXPECT_TRUE(models::Cabinet::find(s, principal.id)->is_module_enabled("planning"));
  }

  // Two enabled, no default chosen: the first in table order (ollama_cloud before openai).
  ASSERT_EQ(save({{"ia_enabled", "on"},
                  {"openai_enabled", "on"},
                  {"openai_model", "gpt-4o"},
                  {"openai_api_key", "sk-openai-1"},
                  {"ollama_cloud_enabled", "on"},
                  {"ollama_cloud_model", "gpt-oss:120b"},
                  {"ollama_cloud_api_key", "oc-key-1"}})
                .status,
            302);
  // openai was posted first and ollama_cloud still wins, so the order comes from the provider
  // table and not from the form.
  EXPECT_EQ(global_row().default_provider, "ollama_cloud");
  EXPECT_EQ(practice_row().ia_provider, "ollama_cloud");
  // The second form has no anonymize_data, and the "on" of the first save is overwritten with
  // false.
  EXPECT_FALSE(practice_row().anonymize_data);

  // AI switched off: the practice's module switch follows.
  ASSERT_EQ(save({{"openai_enabled", "on"}, {"openai_model", "gpt-4o"}, {"default_provider", "openai"}}).status, 302);
  EXPECT_FALSE(global_row().ia_globally_enabled);
  EXPECT_FALSE(practice_row().ia_enabled);
  EXPECT_EQ(practice_row().ia_provider, "openai");
  auto s = app->db->session();
  EXPECT_FALSE(models::Cabinet::find(s, principal.id)->is_module_enabled("ia"));
}

// Makes one valid save, then sends forms that each break one rule. The page must show the message
// and the typed text, while the stored record stays as the valid save left it.
TEST_F(DesktopAiSettings, RefusedSaveChangesNothingAndKeepsWhatWasTyped) {
  ASSERT_EQ(save({{"ia_enabled", "on"},
                  {"ollama_enabled", "on"},
                  {"ollama_model", "llama3"},
                  {"ollama_base_url", "http://localhost:11434"}})
                .status,
            302);
  // Taken once and never refreshed, so a write let through by one case would also show in the
  // cases after it.
  const auto before = global_row();
  struct Case {
    const char* name;
    MultiDict fields;
    std::string message;
  };
  // Every form types "llama-changé" where "llama3" is stored, which tells the typed value from the
  // saved one. The first case has 101 characters against a limit of 100, for a provider that is
  // not enabled: the fields of disabled providers are checked too.
  const std::vector<Case> cases = {
      {"a disabled provider's model over 100 characters",
       {{"ia_enabled", "on"},
        {"ollama_enabled", "on"},
        {"ollama_model", "llama-changé"},
        {"ollama_base_url", "http://localhost:11434"},
        {"cerebras_model", std::string(101, 'c')}},
       "Cerebras : Identifiant de modèle invalide (100 caractères maximum)."},
      {"the address emptied",
       {{"ia_enabled", "on"}, {"ollama_enabled", "on"}, {"ollama_model", "llama-changé"}, {"ollama_base_url", ""}},
       "Ollama local : Indiquez une URL HTTP(S), sans identifiants, paramètres ni fragment."},
      {"a default that is not enabled",
       {{"ia_enabled", "on"},
        {"ollama_enabled", "on"},
        {"ollama_model", "llama-changé"},
        {"ollama_base_url", "http://localhost:11434"},
        {"default_provider", "mistral"}},
       "Le fournisseur par défaut doit être activé et configuré."},
      {"AI on without provider",
       {{"ia_enabled", "on"}, {"ollama_model", "llama-changé"}},
       "Activez et configurez au moins un fournisseur."},
      {"a second provider without its key",
       {{"ia_enabled", "on"},
        {"ollama_enabled", "on"},
        {"ollama_model", "llama-changé"},
        {"ollama_base_url", "http://localhost:11434"},
        {"groq_enabled", "on"},
        {"groq_model", "llama3"},
        {"groq_api_key", ""}},
       "Groq : Une clé API est nécessaire pour ce fournisseur."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MultiDict fields = c.fields;
    // A key for a provider that no case complains about: it must be neither echoed in the refused
    // page nor stored on its own.
    fields.add("mistral_api_key", "sk-mistral-typed-never-shown");
    const auto refused = save(fields);
    EXPECT_EQ(refused.status, 400);
    EXPECT_TRUE(has_text(refused.body, c.message)) << refused.body.substr(0, 400);
    EXPECT_TRUE(has_text(refused.body, "llama-changé"));  // what was typed stays on the page
    EXPECT_FALSE(has_text(refused.body, "sk-mistral-typed-never-shown"));
    const auto after = global_row();
    EXPECT_EQ(after.ollama_model, before.ollama_model);
    // An equal timestamp also rules out a save that wrote the same values again.
    EXPECT_EQ(after.updated_at, before.updated_at);
    EXPECT_FALSE(after.has_api_key("mistral"));
  }
}

// Follows one key through its life: stored, kept by a save without a key, refused when replaced
// and removed at once, then removed.
TEST_F(DesktopAiSettings, KeysAreKeptReplacedOrRemovedAndNeverShown) {
  // Holds no key field, so posting it unchanged means "keep the stored key".
  const MultiDict base{{"ia_enabled", "on"}, {"openai_enabled", "on"}, {"openai_model", "gpt-4o"}};
  MultiDict first = base;
  first.add("openai_api_key", "sk-premiere-cle-secrete");
  ASSERT_EQ(save(first).status, 302);
  const std::string stored = global_row().openai_api_key.value();
  EXPECT_FALSE(has_text(stored, "sk-premiere"));  // enciphered at rest

  ASSERT_EQ(save(base).status, 302);  // an empty field keeps the key
  auto g = global_row();
  // The deciphered key is compared, so the check does not depend on whether a save enciphers it
  // again.
  EXPECT_EQ(app->settings_cipher->decipher(g.openai_api_key.value()), "sk-premiere-cle-secrete");
  const auto page = admin().get("/parametres/ia");
  EXPECT_FALSE(has_text(page.body, "sk-premiere"));
  // The enciphered form is kept off the page as well; only the notice checked next tells that a
  // key exists.
  EXPECT_FALSE(has_text(page.body, stored));
  EXPECT_TRUE(has_text(page.body, "Clé enregistrée"));

  MultiDict both = base;
  both.add("openai_api_key", "sk-autre");
  both.add("openai_remove_key", "on");
  const auto refused = save(both);
  EXPECT_EQ(refused.status, 400);
  EXPECT_TRUE(has_text(refused.body, "OpenAI : Choisissez entre remplacer et supprimer la clé API."));

  // openai_enabled is left out along with the key, since an enabled provider without a key is
  // refused, as the Groq case above shows.
  MultiDict removed{{"openai_model", "gpt-4o"}, {"openai_remove_key", "on"}};
  ASSERT_EQ(save(removed).status, 302);
  EXPECT_FALSE(global_row().has_api_key("openai"));
}

class DesktopAiSettingsCalls : public DesktopAiSettings {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so the application is not started and the test body does not
    // run.
    if (test::AiFake::url().empty()) GTEST_SKIP() << "QN_TEST_AI_URL unset: run through scripts/test";
    DesktopAiSettings::SetUp();
  }
  // The compatible provider's card as the page posts it, pointed at the stand-in.
  MultiDict compatible(const std::string& model, const std::string& key, const std::string& path = "/v1") {
    return {{"provider", "compatible"},
            {"compatible_enabled", "on"},
            {"compatible_model", model},
            {"compatible_base_url", test::AiFake::url() + path},
            {"compatible_api_key", key}};
  }
  test::AiFake fake;
};

TEST_F(DesktopAiSettingsCalls, ModelListAnswersTheListOrAFixedText) {
  const std::string key = test::AiFake::unique("liste");
  // The entries give only an id; the answer to the page fills the name from it, as checked below.
  fake.behave(key, {{"json", {{"data", {{{"id", "mistral-7b"}}, {{"id", "qwen2"}}}}}}});
  const auto listed = admin().post("/parametres/ia/modeles", compatible("", key));
  ASSERT_EQ(listed.status, 200) << listed.body;
  const auto models = answer(listed)["models"];
  ASSERT_EQ(models.size(), 2u);
  EXPECT_EQ(models[0]["id"], "mistral-7b");
  EXPECT_EQ(models[0]["name"], "mistral-7b");

  const std::string empty = test::AiFake::unique("vide");
  fake.behave(empty, {{"json", {{"data", nlohmann::json::array()}}}});
  const auto none = admin().post("/parametres/ia/modeles", compatible("", empty));
  // An empty list counts as a failure of the provider, 502, whereas a field refused by the page's
  // own checks gives 400.
  EXPECT_EQ(none.status, 502);
  EXPECT_EQ(answer(none)["error"], "Aucun modèle récupéré. Vérifiez la connexion ou saisissez le modèle manuellement.");

  // The key has a working behaviour, so the refusal can only come from the query string in the
  // address.
  const auto invalid = admin().post("/parametres/ia/modeles", compatible("", key, "/v1?x=1"));
  EXPECT_EQ(invalid.status, 400);
  EXPECT_EQ(answer(invalid)["error"], "Indiquez une URL HTTP(S), sans identifiants, paramètres ni fragment.");

  // A stored key is never sent to another address than its own: it must be typed again.
  ASSERT_EQ(save({{"compatible_model", "m"},
                  {"compatible_base_url", test::AiFake::url() + "/v1"},
                  {"compatible_api_key", key}})
                .status,
            302);
  // The key field is empty and only the path differs from the stored address, "/autre/v1" against
  // "/v1". The same host is not enough for the stored key to be used.
  const auto moved = admin().post("/parametres/ia/modeles", compatible("", "", "/autre/v1"));
  EXPECT_EQ(moved.status, 400);
  EXPECT_TRUE(has_text(answer(moved)["error"].get<std::string>(), "Saisissez de nouveau la clé API"));
  EXPECT_FALSE(has_text(moved.body, key));
  const auto same = admin().post("/parametres/ia/modeles", compatible("", ""));
  EXPECT_EQ(same.status, 200) << same.body;  // the stored key, for its own address
}

// The first half checks a successful test, what it sent and that no record changed; the second
// half checks how each kind of failure is reported.
TEST_F(DesktopAiSettingsCalls, ConnectionTestStoresNothing) {
  const std::string model = test::AiFake::unique("test");
  const auto before = global_row();
  const auto passed = admin().post("/parametres/ia/test", compatible(model, "sk-test-typed"));
  ASSERT_EQ(passed.status, 200) << passed.body;
  EXPECT_EQ(answer(passed)["message"], "Connexion et génération réussies. Le test ne contient aucune donnée patient.");
  // The model name is unique to this test, so it also picks out this test's requests.
  const auto seen = fake.requests(model);
  // A single request: a successful test neither repeats the call nor asks for the model list under
  // that name.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0]["authorization"], "Bearer sk-test-typed");
  // The last message is a fixed text, which bears out the claim in the answer that no patient data
  // is sent.
  EXPECT_EQ(seen[0]["body"]["messages"].back()["content"], "Test de connexion Quillarion. Réponds uniquement : OK.");
  const auto after = global_row();
  EXPECT_EQ(after.updated_at, before.updated_at);
  // The card was posted with compatible_enabled on, and the stored record still says off.
  EXPECT_FALSE(after.compatible_enabled);

  struct Case {
    const char* name;
    std::string provider;
    nlohmann::json behaviour;
    int status;
    std::string error;
  };
  const std::string impossible = "Test impossible. Vérifiez le fournisseur, le modèle, l’URL et la clé API.";
  const std::string no_answer =
      "Le fournisseur n’a pas répondu correctement. Vérifiez sa disponibilité et la configuration.";
  // An error status or a reply of an unexpected shape gives 400 with the general text; a
  // well-formed but blank reply gives 502. The first case puts the key in the provider's own error
  // body, so relaying that body would show it.
  const Case cases[] = {
      {"refused by the provider",
       "compatible",
       {{"status", 401}, {"body", "clé refusée sk-test-typed"}},
       400,
       impossible},
      {"refused by a hosted service", "openai", {{"status", 429}, {"body", "quota"}}, 400, impossible},
      {"blank reply", "openai", {{"markdown", "   "}}, 502, no_answer},
      {"answer of another API", "compatible", {{"json", {{"rien", true}}}}, 400, impossible},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = test::AiFake::unique(c.name);
    fake.behave(name, c.behaviour);
    // Only the compatible provider takes an address from the form; the hosted one is posted with
    // its model and key alone.
    const MultiDict card = c.provider == "compatible" ? compatible(name, "sk-test-typed")
                                                      : MultiDict{{"provider", c.provider},
                                                                  {c.provider + "_model", name},
                                                                  {c.provider + "_api_key", "sk-test-typed"}};
    const auto failed = admin().post("/parametres/ia/test", card);
    EXPECT_EQ(failed.status, c.status);
    EXPECT_EQ(answer(failed)["error"], c.error);
    EXPECT_FALSE(has_text(failed.body, "sk-test-typed"));
  }
  // An empty model gets the same general text as a refusal by the provider.
  const auto no_model = admin().post("/parametres/ia/test", compatible("", "sk-test-typed"));
  EXPECT_EQ(no_model.status, 400);
  EXPECT_EQ(answer(no_model)["error"], impossible);
}

class DesktopAiSettingsPrivateHosts : public DesktopAiSettings {
 protected:
  // Replaces the parent's SetUp rather than calling it, because start takes the whole
  // configuration at once.
  void SetUp() override {
    start({.configure = [](config::Config& c) {
      c.local_runtime = true;
      c.ai_allow_private_hosts = false;
    }});
  }
};

TEST_F(DesktopAiSettingsPrivateHosts, LoopbackAddressIsRefusedUnlessAllowed) {
  const MultiDict card{{"provider", "compatible"},
                       {"compatible_model", "m"},
                       {"compatible_base_url", "http://127.0.0.1:9/v1"},
                       {"compatible_api_key", "k"}};
  const auto test = admin().post("/parametres/ia/test", card);
  EXPECT_EQ(test.status, 400);
  EXPECT_EQ(answer(test)["error"], "Test impossible. Vérifiez le fournisseur, le modèle, l’URL et la clé API.");
  const auto models = admin().post("/parametres/ia/modeles", card);
  EXPECT_EQ(models.status, 400);
  EXPECT_EQ(answer(models)["error"], "Adresse du fournisseur IA non autorisée.");
}

class ServerAiSettings : public test::AppTest {};

// Signed in as the administrator, who is let in on the desktop edition, so 404 means the routes
// are absent and not that the account lacks a right.
TEST_F(ServerAiSettings, TheServerEditionServesNoneOfIt) {
  auto& admin = as(test::login::admin);
  EXPECT_EQ(admin.get("/parametres/ia").status, 404);
  EXPECT_EQ(admin.post("/parametres/ia/modeles", {{"provider", "ollama"}}).status, 404);
  EXPECT_EQ(admin.post("/parametres/ia/test", {{"provider", "ollama"}}).status, 404);
  EXPECT_FALSE(has_text(admin.get("/parametres/praticien").body, "href=\"/parametres/ia\""));
}

}  // namespace
}  // namespace qn
