// The AI providers as the desktop settings page and the assistant configure them: the ordered table of
// the ten providers (`PROVIDERS`), one provider's settings built from the stored row and a posted form
// (`provider_config`), the one-commit save of the installation's and the practice's records
// (`save_settings`) and the values the page is given (`settings_view`), which never hold an API key.
// Every refusal is an http::UserError with status 400 and a French text.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/services/ai/providers.hpp"

namespace qn::crypto {
class SettingsCipher;
}
namespace qn::forms {
class Form;
}
namespace qn::sql {
class Session;
}
namespace qn::models {
struct ParametresGlobauxIA;
struct ParametresIA;
}  // namespace qn::models

namespace qn::ai {

struct ProviderEntry {
  std::string_view key;
  const char* name;
  bool key_required;
  bool url;                 // has a base address (ollama, compatible)
  const char* description;  // null: none
};

// In the order of the page's cards; the first enabled one becomes the default when none is chosen.
inline constexpr ProviderEntry PROVIDERS[] = {
    {"ollama", "Ollama local", false, true, "Serveur Ollama sur cet ordinateur ou votre réseau."},
    {"ollama_cloud", "Ollama Cloud", true, false, "Accès direct au cloud Ollama avec une clé API."},
    {"compatible", "Autre fournisseur compatible OpenAI", false, true,
     "URL de base de l’API de chat (avec /v1 si requis), modèle et clé facultative."},
    {"openai", "OpenAI", true, false, nullptr},
    {"anthropic", "Anthropic", true, false, nullptr},
    {"google", "Google Gemini", true, false, nullptr},
    {"mistral", "Mistral", true, false, nullptr},
    {"groq", "Groq", true, false, nullptr},
    {"openrouter", "OpenRouter", true, false, nullptr},
    {"cerebras", "Cerebras", true, false, nullptr},
};

// The refusals of a provider's typed values, the same on every page that sets them: a model of more than 100
// characters, a key of more than models::kMaxApiKeyBytes bytes (either holding a control character), a key
// both typed and ticked for removal, and an Ollama address longer than 200 characters once normalised.
inline constexpr const char* kBadModel = "Identifiant de modèle invalide (100 caractères maximum).";
inline constexpr const char* kBadKey = "Clé API invalide (300 caractères maximum).";
inline constexpr const char* kReplaceOrRemove = "Choisissez entre remplacer et supprimer la clé API.";
inline constexpr const char* kOllamaUrlTooLong = "URL Ollama trop longue (200 caractères maximum).";

// The refusal of a typed model, key or key change, or null when it passes.
const char* model_refusal(std::string_view model);
const char* key_refusal(std::string_view key);
const char* key_change_refusal(std::string_view typed_key, bool remove_key);
// The Ollama address normalised (normalize_base_url); http::UserError with normalize_base_url's text or
// kOllamaUrlTooLong.
std::string checked_ollama_url(std::string_view url);

// The Ollama server of this computer, when no address is stored.
inline constexpr const char* kOllamaLocalUrl = "http://localhost:11434";

const ProviderEntry* find_provider(std::string_view key);

struct ProviderConfigOptions {
  bool require_model = true;
  bool require_credentials = true;
  // A posted address other than the stored one gets no stored key: the key must be typed again, so that
  // a stored key never leaves for a new host (the model list and the connection test).
  bool stored_key_for_stored_address_only = false;
};

// The fields the settings page posts: ia_enabled, anonymize_data, default_provider, and per provider
// <key>_enabled, _model, _supports_vision, _api_key, _remove_key and, for ollama and compatible, _base_url
// (ollama has no key fields). Checkboxes count as ticked with any value but "" and "false".
forms::Form settings_form();

// One provider's settings: the stored values, replaced by the posted ones when a form is given (an empty
// key field keeps the stored key, deciphered only then). Refused with "Fournisseur inconnu." and the
// texts of the model, key and address rules.
ProviderConfig provider_config(const models::ParametresGlobauxIA& global, const crypto::SettingsCipher& cipher,
                               std::string_view provider, const forms::Form* form, ProviderConfigOptions options = {});

// Checks every provider of the form (a refusal names the provider: "Ollama local : ..."), then writes
// the installation's row, the practice's module switch `ia` and its AI row, and commits once; nothing is
// written on a refusal. `global` and `practice` hold what was written afterwards.
void save_settings(sql::Session& s, const crypto::SettingsCipher& cipher, models::ParametresGlobauxIA& global,
                   models::ParametresIA& practice, const forms::Form& form, std::int64_t user_id);

// providers (one card per provider in table order: key, name, key_required, url, description, enabled,
// model, has_key, supports_vision, base_url), ia_enabled, anonymize_data, default_provider. With a form
// (a refused save), what was typed, keys excepted.
nlohmann::ordered_json settings_view(const models::ParametresGlobauxIA& global, const models::ParametresIA& practice,
                                     const forms::Form* form = nullptr);

}  // namespace qn::ai
