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

#include "framework/http/user_error.hpp"

namespace qn::config {
struct Config;
}

namespace qn::ai {

// A provider's answer other than 200: the text names the service, its status and the start of its body
// (the settings pages show it to whoever configures the key); pages of patients' records show only
// `remote_status` and leave the body to the log.
struct ProviderRefusal : http::UserError {
  ProviderRefusal(std::string text, int status) : http::UserError(std::move(text)), remote_status(status) {}
  int remote_status;
};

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

// A connection test of one provider: the adapter asked `prompt` under `config` (this call alone runs
// under it). Never throws for what the provider does: its refusal (an http::UserError, `text` its
// message) and any other failure (`text` what failed, as the exception says it) are outcomes, so that
// each page words them; `text` is the reply when the provider answered.
class BaseAIProvider;
struct ProviderTest {
  enum class Outcome { answered, refused, failed };
  Outcome outcome = Outcome::failed;
  std::string text;
};
ProviderTest test_provider(const BaseAIProvider& adapter, const std::string& provider, ProviderConfig config,
                           const std::string& prompt);

// The per-call entry of that provider when one is installed on this thread, else the application's
// configured entry (AI_PROVIDERS), else an empty configuration. Never fails.
ProviderConfig get_ai_provider_config(const config::Config& app_config, std::string_view provider);

// The base address of an OpenAI-compatible server, trimmed of blanks and trailing slashes and
// re-assembled from its parts; refused (http::UserError) with "URL de base invalide." or "Indiquez une
// URL HTTP(S), sans identifiants, paramètres ni fragment.".
std::string normalize_base_url(std::string_view raw);

// The time limits of one call: the connection within `connect`, the whole answer within `total`. Each
// adapter has its own total (180 s for most); a test gives shorter ones.
struct ProviderTimeouts {
  std::chrono::milliseconds connect{10'000};
  std::chrono::milliseconds total{180'000};
};

// The adapters. Errors a user may read are http::UserError (a missing key, a refused status, an answer
// without the expected member, an address that is not allowed); they never hold a key. A failure of the
// HTTP client itself (refused connection, time-out) propagates as net::HttpError, except for the
// compatible and Mistral adapters, which turn it into their own texts.
class BaseAIProvider {
 public:
  explicit BaseAIProvider(std::shared_ptr<const config::Config> app_config,
                          std::optional<ProviderTimeouts> timeouts = std::nullopt)
      : app_config_(std::move(app_config)), timeouts_(timeouts) {}
  virtual ~BaseAIProvider() = default;

  std::string generate_text(const std::string& prompt) const { return generate_text_with_images(prompt, {}); }
  virtual std::string generate_text_with_images(const std::string& prompt, const std::vector<ImageItem>& images) const;

 protected:
  ProviderConfig config_for(std::string_view provider) const;
  const config::Config& app_config() const { return *app_config_; }
  // The limits given at construction, else the connection within 10 s and the answer within `total`.
  ProviderTimeouts timeouts_or(std::chrono::seconds total) const;

 private:
  std::shared_ptr<const config::Config> app_config_;
  std::optional<ProviderTimeouts> timeouts_;
};

#define QN_AI_PROVIDER(Name)                                                                                    \
  class Name : public BaseAIProvider {                                                                         \
   public:                                                                                                     \
    using BaseAIProvider::BaseAIProvider;                                                                      \
    std::string generate_text_with_images(const std::string& prompt,                                           \
                                          const std::vector<ImageItem>& images) const override;                \
  }

QN_AI_PROVIDER(OpenAIProvider);
QN_AI_PROVIDER(OllamaProvider);
QN_AI_PROVIDER(OllamaCloudProvider);
QN_AI_PROVIDER(AnthropicProvider);
QN_AI_PROVIDER(GoogleProvider);
QN_AI_PROVIDER(GroqProvider);
QN_AI_PROVIDER(OpenRouterProvider);
QN_AI_PROVIDER(CerebrasProvider);

#undef QN_AI_PROVIDER

class MistralProvider : public BaseAIProvider {
 public:
  using BaseAIProvider::BaseAIProvider;
  // A model whose name, in lower case, contains one of these takes images.
  static constexpr std::string_view VISION_MODELS[] = {"pixtral-large", "pixtral-12b", "pixtral"};
  static bool is_vision_model(std::string_view model);
  std::string generate_text_with_images(const std::string& prompt, const std::vector<ImageItem>& images) const override;
};

// Any server that speaks OpenAI's chat completions: POST {base_url}/chat/completions, the key as a
// bearer token when one is set, redirects not followed.
class CompatibleAIProvider : public BaseAIProvider {
 public:
  explicit CompatibleAIProvider(std::shared_ptr<const config::Config> app_config, ProviderTimeouts timeouts = {})
      : BaseAIProvider(std::move(app_config), timeouts) {}
  std::string generate_text_with_images(const std::string& prompt, const std::vector<ImageItem>& images) const override;
};

// Groq's output budget for a model and a prompt: 90 % of what the model's context window leaves after the
// prompt (estimated at four characters a token), between 2000 and 6000.
int groq_max_tokens(std::string_view model, std::string_view prompt);

}  // namespace qn::ai
