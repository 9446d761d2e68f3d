// The AI settings: the installation's single row (global switch, and per provider whether it is
// enabled, its API key, model, vision flag and address) and one row per practice (switch, provider,
// preprompt, anonymisation, monthly quota and its counter). API keys are kept enciphered through
// crypto::SettingsCipher, handed in clear only to the code that calls a provider, and never leave in a
// dictionary.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "framework/sql/value.hpp"

namespace qn::sql {
class Session;
struct Table;
template <typename T>
class Model;
}  // namespace qn::sql

namespace qn::crypto {
class SettingsCipher;
}

namespace qn::models {

// The longest AI key the settings pages accept, in bytes: enciphered (nonce, tag, base64 and marker) it
// must fit its 500-character column, which holds at most 341.
inline constexpr std::size_t kMaxApiKeyBytes = 300;

inline constexpr const char* kIaUsageLimitExceededMessage =
    "Vous avez atteint la limite mensuelle d'utilisation de l'IA pour ce cabinet. Le compteur sera "
    "réinitialisé en début de mois.";

struct ParametresGlobauxIA {
  static constexpr const char* kTable = "parametres_globaux_ia";
  std::int64_t id = 0;
  bool ia_globally_enabled = false;
  bool openai_enabled = false;
  std::optional<std::string> openai_api_key;  // stored forms of the keys: enciphered (or clear from an older version)
  std::optional<std::string> openai_model = std::string("gpt-4");
  bool openai_supports_vision = true;
  bool anthropic_enabled = false;
  std::optional<std::string> anthropic_api_key;
  std::optional<std::string> anthropic_model = std::string("claude-3-sonnet-20240229");
  bool anthropic_supports_vision = true;
  bool google_enabled = false;
  std::optional<std::string> google_api_key;
  std::optional<std::string> google_model = std::string("gemini-pro");
  bool google_supports_vision = true;
  bool groq_enabled = false;
  std::optional<std::string> groq_api_key;
  std::optional<std::string> groq_model = std::string("llama3-70b-8192");
  bool groq_supports_vision = false;
  bool ollama_enabled = false;
  std::optional<std::string> ollama_base_url = std::string("http://localhost:11434");
  std::optional<std::string> ollama_model = std::string("llama2");
  bool ollama_supports_vision = false;
  bool openrouter_enabled = false;
  std::optional<std::string> openrouter_api_key;
  std::optional<std::string> openrouter_model = std::string("anthropic/claude-3.5-sonnet");
  bool openrouter_supports_vision = true;
  bool cerebras_enabled = false;
  std::optional<std::string> cerebras_api_key;
  std::optional<std::string> cerebras_model = std::string("llama3.1-8b");
  bool cerebras_supports_vision = false;
  bool mistral_enabled = false;
  std::optional<std::string> mistral_api_key;
  std::optional<std::string> mistral_model = std::string("mistral-large-latest");
  bool mistral_supports_vision = false;
  bool ollama_cloud_enabled = false;
  std::optional<std::string> ollama_cloud_api_key;
  std::optional<std::string> ollama_cloud_model = std::string("gpt-oss:120b");
  bool ollama_cloud_supports_vision = false;
  bool compatible_enabled = false;
  std::optional<std::string> compatible_api_key;
  std::optional<std::string> compatible_base_url;
  std::optional<std::string> compatible_model;
  bool compatible_supports_vision = false;
  std::optional<int> default_usage_limit;
  std::optional<std::string> default_provider;
  std::optional<sql::Timestamp> created_at, updated_at;
  std::optional<std::int64_t> updated_by_id;

  static const sql::Model<ParametresGlobauxIA>& fields();
  // The single row; created with its defaults and committed when there is none.
  static ParametresGlobauxIA get_parametres(sql::Session& s);

  // Provider key to {enabled, model, name, supports_vision, api_key and/or base_url}, in the order of
  // kIaProviders (ia_providers.hpp), for the providers that count as enabled; empty when AI is off for the
  // installation. Carries the keys in clear: for the adapters only, never for a page or a log.
  nlohmann::ordered_json get_enabled_providers(const crypto::SettingsCipher& cipher) const;
  // The same keys, without deciphering anything.
  std::vector<std::string> enabled_provider_keys() const;
  static std::string display_name(std::string_view provider);

  // Stores the key enciphered (empty: none); throws SettingsSecretError without SECRET_KEY. False for a
  // provider without a key column (ollama) or an unknown one.
  bool set_api_key(const crypto::SettingsCipher& cipher, std::string_view provider, const std::string& plain);
  bool has_api_key(std::string_view provider) const;
  // Writes the row back with updated_at now; keys still in clear are enciphered on the way. Commits.
  void save(sql::Session& s, const crypto::SettingsCipher& cipher);

  nlohmann::ordered_json to_dict() const;
};

struct ParametresIA {
  static constexpr const char* kTable = "parametres_ia";
  static constexpr const char* IA_USAGE_LIMIT_EXCEEDED_MESSAGE = kIaUsageLimitExceededMessage;
  std::int64_t id = 0;
  std::int64_t cabinet_id = 0;
  bool ia_enabled = false;
  std::optional<std::string> ia_provider;
  std::optional<std::string> custom_preprompt;
  bool anonymize_data = true;
  std::optional<int> usage_limit_per_month;
  int current_month_usage = 0;
  std::optional<sql::Timestamp> last_reset_date;
  std::optional<sql::Timestamp> created_at, updated_at;
  std::optional<std::int64_t> updated_by_id;

  static const sql::Model<ParametresIA>& fields();
  // The practice's row, created from the installation's settings and committed at the first read (two
  // first reads at once make one row). Without an identifier, the signed-in user's practice of the
  // request served on this thread, or nothing.
  static std::optional<ParametresIA> get_parametres(sql::Session& s, std::optional<std::int64_t> cabinet_id = std::nullopt);
  static std::optional<ParametresIA> find(sql::Session& s, std::int64_t cabinet_id);

  // The counter when it was last reset in the month of `now` (UTC), else 0.
  int usage_this_month(sql::Timestamp now) const;
  bool has_reached_usage_limit(sql::Timestamp now) const;
  // (available, message), checked against the installation's enabled providers.
  std::pair<bool, std::string> is_ia_available(const ParametresGlobauxIA& global, sql::Timestamp now) const;
  // Counts one use in the current month in one statement (concurrent uses all count), then commits the
  // caller's whole unit of work.
  void increment_usage(sql::Session& s);
  // Takes one use of the current month in one conditional statement, only while the limit allows it,
  // and commits the caller's unit of work; false, nothing counted, at the limit. Reports running at
  // once cannot pass the limit together.
  bool reserve_usage(sql::Session& s);
  // Gives a reserved use of the current month back (never below 0) and commits.
  void release_usage(sql::Session& s);
  // The instruction text that heads a report of that assessment type.
  std::string get_preprompt(sql::Session& s, const std::string& type_technical_name = "orthoptique") const;

  nlohmann::ordered_json to_dict(sql::Session& s) const;
};

// The default instruction text for an assessment type in a practice of that specialty (technical name,
// name and professional title; none: orthoptics).
std::string default_preprompt(const std::string& type_technical_name, const std::optional<std::string>& specialty_technical,
                              const std::optional<std::string>& specialty_name,
                              const std::optional<std::string>& professional_title);

// parametres_globaux_ia, parametres_ia.
std::vector<sql::Table> parametres_ia_tables();

}  // namespace qn::models
