// The model lists of the AI services, for the settings pages' model choosers: one operation per service and
// the dispatcher `fetch_models_for_provider`. An address the configuration refuses (loopback, private or
// link-local without AI_ALLOW_PRIVATE_HOSTS) raises AddressRefused ("Adresse du fournisseur IA non autorisée."), as every other call to
// an AI service does; every other failure (no key, network, time-out, a status other than 200, unexpected
// JSON, an invalid base URL) is logged, without the key or the service's body, and gives an empty list. Each request is a GET bounded by 10 s (the Gemini
// listing's pages all within those 10 s, at most 20 pages); a list keeps at most 2,000 entries.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qn::config {
struct Config;
}

namespace qn::ai {

struct ProviderConfig;

struct ModelEntry {
  std::string id;    // what is stored as the provider's model
  std::string name;  // what is shown
  std::optional<bool> is_free;    // OpenRouter entries
  std::optional<bool> is_vision;  // Mistral entries
};

class ModelFetcher {
 public:
  static constexpr std::size_t kMaxEntries = 2000;
  static constexpr int kMaxGooglePages = 20;

  explicit ModelFetcher(std::shared_ptr<const config::Config> app,
                        std::chrono::milliseconds timeout = std::chrono::seconds(10));

  // By provider key: compatible with its whole configuration; ollama with its base URL (the local server
  // when none) and no key; the keyed services with their key, an empty list at once without one; an unknown
  // key: an empty list and a warning.
  std::vector<ModelEntry> fetch_models_for_provider(std::string_view provider, const ProviderConfig& config) const;

  std::vector<ModelEntry> fetch_openai_models(const std::string& api_key) const;
  std::vector<ModelEntry> fetch_anthropic_models(const std::string& api_key) const;
  std::vector<ModelEntry> fetch_google_models(const std::string& api_key) const;
  std::vector<ModelEntry> fetch_groq_models(const std::string& api_key) const;
  std::vector<ModelEntry> fetch_ollama_models(const std::string& base_url, const std::string& api_key = {}) const;
  std::vector<ModelEntry> fetch_openrouter_models(const std::string& api_key) const;
  std::vector<ModelEntry> fetch_cerebras_models(const std::string& api_key) const;
  std::vector<ModelEntry> fetch_mistral_models(const std::string& api_key) const;
  // Raises on failure (the dispatcher logs it); the others raise only the refused address.
  std::vector<ModelEntry> fetch_compatible_models(const ProviderConfig& config) const;

 private:
  std::shared_ptr<const config::Config> app_;
  std::chrono::milliseconds timeout_;
};

}  // namespace qn::ai
