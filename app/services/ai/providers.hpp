// The AI provider adapters: one prompt (and images) in, one generated text out, by a single blocking
// HTTP request. An adapter holds no state: it reads its settings at each call through
// get_ai_provider_config, from the configuration that the caller installed for that call on its own
// thread (ProviderConfigScope), else from the application's configuration. The per-call configuration
// is thread-local: a request runs on one thread from start to end, so two requests never see each
// other's provider settings, and the application's configuration is never changed at run time.
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qn::config {
struct Config;
}

namespace qn::ai {

// One provider's settings. `present` is false for a provider that has no settings at all.
struct ProviderConfig {
  std::string api_key;
  std::string model;
  std::string base_url;
  bool supports_vision = false;
  bool present = false;
};

// An image sent with a prompt: its MIME type and its bytes in standard Base64.
struct ImageItem {
  std::string media_type;
  std::string data;
};

// Installs provider key -> settings for the calls this thread makes while the scope lives; the
// previous per-call configuration (or none) comes back when it ends, success or failure.
class ProviderConfigScope {
 public:
  ProviderConfigScope(const std::string& provider, ProviderConfig config);
  ~ProviderConfigScope();
  ProviderConfigScope(const ProviderConfigScope&) = delete;
  ProviderConfigScope& operator=(const ProviderConfigScope&) = delete;

 private:
  std::optional<std::map<std::string, ProviderConfig>> previous_;
};

// The per-call entry of that provider when one is installed on this thread, else the application's
// configured entry (AI_PROVIDERS), else an empty configuration. Never fails.
ProviderConfig get_ai_provider_config(const config::Config& app_config, std::string_view provider);

// The base address of an OpenAI-compatible server, trimmed of blanks and trailing slashes and
// re-assembled from its parts; refused (http::UserError) with "URL de base invalide." or "Indiquez une
// URL HTTP(S), sans identifiants, paramètres ni fragment.".
std::string normalize_base_url(std::string_view raw);

struct ProviderTimeouts {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds total{180'000};
};

class BaseAIProvider {
 public:
  explicit BaseAIProvider(std::shared_ptr<const config::Config> app_config) : app_config_(std::move(app_config)) {}
  virtual ~BaseAIProvider() = default;

  // Errors are http::UserError whose text may be shown; it never holds a key or an address.
  std::string generate_text(const std::string& prompt) const { return generate_text_with_images(prompt, {}); }
  virtual std::string generate_text_with_images(const std::string& prompt, const std::vector<ImageItem>& images) const;

 protected:
  ProviderConfig config_for(std::string_view provider) const;

 private:
  std::shared_ptr<const config::Config> app_config_;
};

// Any server that speaks OpenAI's chat completions: POST {base_url}/chat/completions, the key as a
// bearer token when one is set, redirects not followed.
class CompatibleAIProvider : public BaseAIProvider {
 public:
  explicit CompatibleAIProvider(std::shared_ptr<const config::Config> app_config, ProviderTimeouts timeouts = {})
      : BaseAIProvider(std::move(app_config)), timeouts_(timeouts) {}
  std::string generate_text_with_images(const std::string& prompt, const std::vector<ImageItem>& images) const override;

 private:
  ProviderTimeouts timeouts_;
};

}  // namespace qn::ai
