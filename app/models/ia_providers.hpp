// The one map of the ten AI providers' fields on the installation's settings row, read by the row itself,
// the settings pages and the assistant.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "app/models/parametres_ia.hpp"

namespace qn::models {

// One AI provider's fields on the installation's row: the one map of the ten providers, in the order of the
// row and of the enabled providers. `api_key` is null for ollama (no key), `base_url` set for ollama and
// compatible only.
struct IaProviderFields {
  std::string_view key;
  const char* name;  // the name pages and lists show
  bool ParametresGlobauxIA::*enabled;
  std::optional<std::string> ParametresGlobauxIA::*api_key;
  std::optional<std::string> ParametresGlobauxIA::*model;
  bool ParametresGlobauxIA::*supports_vision;
  std::optional<std::string> ParametresGlobauxIA::*base_url;
};

inline constexpr IaProviderFields kIaProviders[] = {
    {"openai", "OpenAI GPT", &ParametresGlobauxIA::openai_enabled, &ParametresGlobauxIA::openai_api_key,
     &ParametresGlobauxIA::openai_model, &ParametresGlobauxIA::openai_supports_vision, nullptr},
    {"anthropic", "Anthropic Claude", &ParametresGlobauxIA::anthropic_enabled, &ParametresGlobauxIA::anthropic_api_key,
     &ParametresGlobauxIA::anthropic_model, &ParametresGlobauxIA::anthropic_supports_vision, nullptr},
    {"google", "Google Gemini", &ParametresGlobauxIA::google_enabled, &ParametresGlobauxIA::google_api_key,
     &ParametresGlobauxIA::google_model, &ParametresGlobauxIA::google_supports_vision, nullptr},
    {"groq", "Groq", &ParametresGlobauxIA::groq_enabled, &ParametresGlobauxIA::groq_api_key,
     &ParametresGlobauxIA::groq_model, &ParametresGlobauxIA::groq_supports_vision, nullptr},
    {"ollama", "Ollama (Local)", &ParametresGlobauxIA::ollama_enabled, nullptr, &ParametresGlobauxIA::ollama_model,
     &ParametresGlobauxIA::ollama_supports_vision, &ParametresGlobauxIA::ollama_base_url},
    {"openrouter", "OpenRouter (Multi-modèles)", &ParametresGlobauxIA::openrouter_enabled,
     &ParametresGlobauxIA::openrouter_api_key, &ParametresGlobauxIA::openrouter_model,
     &ParametresGlobauxIA::openrouter_supports_vision, nullptr},
    {"cerebras", "Cerebras (Ultra-rapide)", &ParametresGlobauxIA::cerebras_enabled,
     &ParametresGlobauxIA::cerebras_api_key, &ParametresGlobauxIA::cerebras_model,
     &ParametresGlobauxIA::cerebras_supports_vision, nullptr},
    {"mistral", "Mistral AI", &ParametresGlobauxIA::mistral_enabled, &ParametresGlobauxIA::mistral_api_key,
     &ParametresGlobauxIA::mistral_model, &ParametresGlobauxIA::mistral_supports_vision, nullptr},
    {"ollama_cloud", "Ollama Cloud", &ParametresGlobauxIA::ollama_cloud_enabled,
     &ParametresGlobauxIA::ollama_cloud_api_key, &ParametresGlobauxIA::ollama_cloud_model,
     &ParametresGlobauxIA::ollama_cloud_supports_vision, nullptr},
    {"compatible", "Fournisseur compatible OpenAI", &ParametresGlobauxIA::compatible_enabled,
     &ParametresGlobauxIA::compatible_api_key, &ParametresGlobauxIA::compatible_model,
     &ParametresGlobauxIA::compatible_supports_vision, &ParametresGlobauxIA::compatible_base_url},
};

// The provider of that key, or null.
const IaProviderFields* ia_provider(std::string_view key);

}  // namespace qn::models
