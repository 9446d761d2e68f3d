// One provider's settings built from the stored row and a posted form: every refusal with its text, what
// the stored and typed keys and addresses become, and the page's values, which never hold a key.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/models/parametres_ia.hpp"
#include "app/services/ai/provider_settings.hpp"
#include "framework/crypto/settings_cipher.hpp"
#include "framework/forms/form.hpp"
#include "framework/http/user_error.hpp"

namespace {

using namespace qn;
using Posted = std::map<std::string, std::string>;

// Builds one provider's settings from a stored row and a posted form, and compares either the
// refusal's text or the resulting values; the last test reads the JSON made for the settings page.
// One cipher, created on first use, serves all the tests, because the keys put into the stored row
// can only be read back with the cipher that wrote them. The form helper fills the real settings
// form from a map, and the refusal helper joins row, cipher and form and turns a thrown UserError
// into its text, empty when the settings are accepted.
const crypto::SettingsCipher& settings_test_cipher() {
  static const crypto::SettingsCipher cipher(std::string("clé de test des paramètres IA"));
  return cipher;
}

// Runs the map through the form's own processing. A name missing from the map gives no value, as a
// browser sends nothing for an unticked box, so a test unticks a box by leaving it out.
forms::Form posted_form(const Posted& values) {
  forms::Form form = ai::settings_form();
  form.process([&](std::string_view name) -> std::vector<std::string> {
    const auto it = values.find(std::string(name));
    if (it == values.end()) return {};
    return {it->second};
  });
  return form;
}

// A row with a stored key for openai and compatible, and compatible's address.
models::ParametresGlobauxIA stored_row() {
  models::ParametresGlobauxIA g;
  // Only these two providers get a key: the refusal for groq and the card of anthropic without a
  // key depend on the others having none.
  g.set_api_key(settings_test_cipher(), "openai", "sk-stored-openai");
  g.set_api_key(settings_test_cipher(), "compatible", "sk-stored-compatible");
  g.compatible_base_url = "https://llm.exemple.fr/v1";
  g.compatible_model = "mixtral";
  return g;
}

// Returns the text of the refusal, or an empty string when the settings are accepted; the settings
// themselves are dropped. The status is checked here, so every refusal in the table must also be a
// 400.
std::string refusal_of(const std::string& provider, const Posted& posted, ai::ProviderConfigOptions options) {
  const auto g = stored_row();
  const forms::Form form = posted_form(posted);
  try {
    ai::provider_config(g, settings_test_cipher(), provider, &form, options);
  } catch (const http::UserError& e) {
    EXPECT_EQ(e.status, 400);
    return e.message;
  }
  return "";
}

TEST(ProviderConfig, RefusalsCarryTheirTexts) {
  const std::string shape = "Indiquez une URL HTTP(S), sans identifiants, paramètres ni fragment.";
  const std::string invalid = "URL de base invalide.";
  // Asks for neither a model nor a key, so that a row can post just the field it is about, such as
  // an address, without being refused for what it leaves out.
  const ai::ProviderConfigOptions loose{.require_model = false, .require_credentials = false};
  struct Case {
    const char* name;
    std::string provider;
    Posted posted;
    // Left as {}, the options require a model, and a key for openai and groq; compatible is
    // accepted without one.
    ai::ProviderConfigOptions options;
    std::string refusal;  // empty: accepted
  };
  const Case cases[] = {
      {"unknown provider", "skynet", {}, {}, "Fournisseur inconnu."},
      {"key typed and removal ticked",
       "openai",
       {{"openai_model", "gpt-4o"}, {"openai_api_key", "sk-new"}, {"openai_remove_key", "on"}},
       loose,
       "Choisissez entre remplacer et supprimer la clé API."},
      {"model of 101 characters",
       "openai",
       {{"openai_model", std::string(101, 'm')}},
       loose,
       "Identifiant de modèle invalide (100 caractères maximum)."},
      {"model of 100 accented characters",
       "openai",
       {{"openai_model",
         [] {
           std::string s;
           // 200 bytes but 100 characters, accepted where 101 plain letters are refused: the limit
           // is in characters.
           for (int i = 0; i < 100; ++i) s += "é";
           return s;
         }()}},
       loose,
       ""},
      {"model with a control character",
       "openai",
       {{"openai_model", "gpt\x01-4"}},
       loose,
       "Identifiant de modèle invalide (100 caractères maximum)."},
      {"key of 301 characters",
       "openai",
       {{"openai_model", "gpt-4o"}, {"openai_api_key", std::string(301, 'k')}},
       loose,
       "Clé API invalide (300 caractères maximum)."},
      {"key of 300 characters",
       "openai",
       {{"openai_model", "gpt-4o"}, {"openai_api_key", std::string(300, 'k')}},
       loose,
       ""},
      {"key with a control character",
       "openai",
       {{"openai_model", "gpt-4o"}, {"openai_api_key", "sk-a\x7f\x02z"}},
       loose,
       "Clé API invalide (300 caractères maximum)."},
      {"model required", "openai", {{"openai_api_key", "sk-new"}}, {}, "Indiquez le modèle à utiliser."},
      {"model list without a model", "openai", {}, {.require_model = false}, ""},
      {"key removed while required",
       "openai",
       {{"openai_model", "gpt-4o"}, {"openai_remove_key", "on"}},
       {},
       "Une clé API est nécessaire pour ce fournisseur."},
      {"stored key serves", "openai", {{"openai_model", "gpt-4o"}}, {}, ""},
      {"no key stored for groq",
       "groq",
       {{"groq_model", "llama3"}},
       {},
       "Une clé API est nécessaire pour ce fournisseur."},
      {"compatible needs an address", "compatible", {{"compatible_model", "m"}}, {}, shape},
      {"compatible without key",
       "compatible",
       {{"compatible_model", "m"}, {"compatible_base_url", "https://a.fr"}, {"compatible_remove_key", "on"}},
       {},
       ""},
      {"disabled compatible may lack an address", "compatible", {}, loose, ""},
      {"address with credentials", "compatible", {{"compatible_base_url", "https://u:p@a.fr/v1"}}, loose, shape},
      {"address with a query", "compatible", {{"compatible_base_url", "https://a.fr/v1?x=1"}}, loose, shape},
      {"address with a fragment", "compatible", {{"compatible_base_url", "https://a.fr/v1#x"}}, loose, shape},
      {"address with port 0", "compatible", {{"compatible_base_url", "https://a.fr:0/v1"}}, loose, shape},
      {"address with a space", "compatible", {{"compatible_base_url", "https://a .fr/v1"}}, loose, invalid},
      {"ftp address", "compatible", {{"compatible_base_url", "ftp://a.fr"}}, loose, shape},
      {"address over 500",
       "compatible",
       {{"compatible_base_url", "https://a.fr/" + std::string(500, 'p')}},
       loose,
       invalid},
      {"ollama address emptied while enabled", "ollama", {{"ollama_model", "llama3"}}, {}, shape},
      {"ollama address over 200",
       "ollama",
       {{"ollama_model", "llama3"}, {"ollama_base_url", "http://a.fr/" + std::string(190, 'p')}},
       {},
       "URL Ollama trop longue (200 caractères maximum)."},
      {"stored key never leaves for a new address",
       "compatible",
       {{"compatible_model", "m"}, {"compatible_base_url", "https://ailleurs.fr/v1"}},
       {.stored_key_for_stored_address_only = true},
       "Saisissez de nouveau la clé API : la clé enregistrée n’est jamais envoyée à une autre adresse que la sienne."},
      {"stored key for its own address",
       "compatible",
       {{"compatible_model", "m"}, {"compatible_base_url", "HTTPS://LLM.exemple.fr/v1/"}},
       {.stored_key_for_stored_address_only = true},
       ""},
      {"typed key for a new address",
       "compatible",
       {{"compatible_model", "m"},
        {"compatible_base_url", "https://ailleurs.fr/v1"},
        {"compatible_api_key", "sk-typed"}},
       {.stored_key_for_stored_address_only = true},
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(refusal_of(c.provider, c.posted, c.options), c.refusal);
  }
}

TEST(ProviderConfig, KeysAddressesAndVisionFromStoredAndPostedValues) {
  const auto g = stored_row();
  const auto& cipher = settings_test_cipher();
  // Stored values alone: the key deciphered, ollama's address the local server.
  auto stored = ai::provider_config(g, cipher, "openai", nullptr);
  // Comes back in clear, which shows that the row and the call use the same cipher.
  EXPECT_EQ(stored.api_key, "sk-stored-openai");
  // The stored row never sets this model or the vision flag, so both are the defaults of the row's
  // type.
  EXPECT_EQ(stored.model, "gpt-4");
  EXPECT_TRUE(stored.supports_vision);
  EXPECT_EQ(ai::provider_config(g, cipher, "ollama", nullptr).base_url, "http://localhost:11434");

  // No key is posted: an absent key means that the stored one is kept, not that it is erased. The
  // spaces around the model are trimmed.
  const forms::Form kept = posted_form({{"openai_model", "  gpt-4o  "}});
  const auto with_kept = ai::provider_config(g, cipher, "openai", &kept);
  EXPECT_EQ(with_kept.api_key, "sk-stored-openai");
  EXPECT_EQ(with_kept.model, "gpt-4o");
  EXPECT_FALSE(with_kept.supports_vision);  // the box is not ticked

  // A typed key replaces the stored one, after the spaces and the line break around it are
  // removed.
  const forms::Form typed = posted_form({{"openai_model", "gpt-4o"}, {"openai_api_key", " sk-typed \n"}});
  EXPECT_EQ(ai::provider_config(g, cipher, "openai", &typed).api_key, "sk-typed");

  // Erasing a key takes the removal box, since an empty field keeps the stored one. The address is
  // posted with a final slash, which the result must not have.
  const forms::Form removed = posted_form({{"compatible_model", "m"},
                                           {"compatible_base_url", "https://llm.exemple.fr/v1/"},
                                           {"compatible_remove_key", "on"}});
  const auto without_key = ai::provider_config(g, cipher, "compatible", &removed);
  EXPECT_EQ(without_key.api_key, "");
  EXPECT_EQ(without_key.base_url, "https://llm.exemple.fr/v1");

  const forms::Form vision = posted_form({{"ollama_model", "llava"},
                                          {"ollama_base_url", "http://10.0.0.2:11434/"},
                                          {"ollama_supports_vision", "on"},
                                          {"ollama_cloud_model", "gpt-oss"},
                                          {"ollama_cloud_api_key", "k"},
                                          {"ollama_cloud_supports_vision", "on"}});
  const auto ollama = ai::provider_config(g, cipher, "ollama", &vision);
  // Both vision boxes were ticked, yet the flag stays false: for ollama and ollama_cloud the
  // posted box does not decide it.
  EXPECT_FALSE(ollama.supports_vision);
  EXPECT_EQ(ollama.base_url, "http://10.0.0.2:11434");
  EXPECT_FALSE(ai::provider_config(g, cipher, "ollama_cloud", &vision).supports_vision);
}

TEST(ProviderSettingsView, CardsInTableOrderWithoutAnyKey) {
  const auto g = stored_row();
  // The assistant's switch and the default provider come from this second row, the cards from the
  // global one.
  models::ParametresIA practice;
  practice.ia_enabled = true;
  practice.ia_provider = "compatible";
  const auto view = ai::settings_view(g, practice);
  // Searching the whole serialised page catches a key in whatever field it might appear;
  // "sk-stored" is the start of both stored keys.
  const std::string text = view.dump();
  EXPECT_EQ(text.find("sk-stored"), std::string::npos);
  EXPECT_EQ(text.find("enc:v1:"), std::string::npos);
  std::vector<std::string> keys;
  for (const auto& card : view["providers"]) keys.push_back(card["key"]);
  // The order is part of the contract, and the checks below use it by index: 0 is ollama, 2
  // compatible, 3 openai and 4 anthropic.
  EXPECT_EQ(keys, (std::vector<std::string>{"ollama", "ollama_cloud", "compatible", "openai", "anthropic", "google",
                                            "mistral", "groq", "openrouter", "cerebras"}));
  EXPECT_EQ(view["providers"][0]["base_url"], "http://localhost:11434");
  // The page learns only whether a key exists: true for compatible, stored above, and false for
  // anthropic.
  EXPECT_EQ(view["providers"][2]["has_key"], true);
  EXPECT_EQ(view["providers"][4]["has_key"], false);
  EXPECT_EQ(view["default_provider"], "compatible");
  EXPECT_EQ(view["ia_enabled"], true);

  // After a refused save: what was typed, the key excepted.
  const forms::Form refused = posted_form({{"openai_enabled", "on"},
                                           {"openai_model", "mon-modèle"},
                                           {"openai_api_key", "sk-typed-secret"},
                                           {"default_provider", "openai"}});
  // With a form, the values come from what was posted instead of the rows: openai's model and
  // enabled box, and the default provider, which replaces compatible.
  const auto again = ai::settings_view(g, practice, &refused);
  EXPECT_EQ(again.dump().find("sk-typed-secret"), std::string::npos);
  EXPECT_EQ(again["providers"][3]["model"], "mon-modèle");
  EXPECT_EQ(again["providers"][3]["enabled"], true);
  EXPECT_EQ(again["providers"][0]["base_url"], "");  // the address the user emptied stays empty
  EXPECT_EQ(again["default_provider"], "openai");
  // The practice's row has the assistant enabled, but its box is not in the posted form, so it
  // shows as unticked.
  EXPECT_EQ(again["ia_enabled"], false);
}

}  // namespace
