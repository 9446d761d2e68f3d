/*
 * Sends a prompt, with images where supported, to one of ten AI services and returns the text of
 * the answer. An adapter reads its configuration at the time of the call, fills in a default model
 * where it has one, refuses a missing key before any network traffic where one is needed, posts
 * one JSON body and walks the answer down to its text. A configuration set for the current thread
 * takes precedence over the application's, which is how settings can be tried without saving them.
 * Typed base addresses pass through normalize_base_url, whose result the settings code also
 * compares and stores.
 */
#include "app/services/ai/providers.hpp"

#include <algorithm>
#include <cctype>
#include <memory>

#include <nlohmann/json.hpp>

#include "app/services/ai/ai_http.hpp"
#include "config/config.hpp"
#include "framework/http/json_body.hpp"
#include "framework/http/user_error.hpp"
#include "framework/log/logging.hpp"

namespace qn::ai {

namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

// One per thread, so a test under way is not seen by calls on other threads. It is empty outside a
// ProviderConfigScope; inside one it holds a single provider, and the others fall through to the
// application's configuration.
thread_local std::optional<std::map<std::string, ProviderConfig>> t_provider_overrides;

constexpr const char* kInvalidBaseUrl = "URL de base invalide.";
constexpr const char* kBaseUrlShape = "Indiquez une URL HTTP(S), sans identifiants, paramètres ni fragment.";
constexpr const char* kNoModel = "Modèle IA non configuré.";
constexpr const char* kEmptyAnswer = "Le fournisseur IA a renvoyé une réponse vide.";
constexpr const char* kUnreachable = "Connexion au fournisseur IA impossible ou délai dépassé.";
constexpr const char* kIncompatible = "Réponse du fournisseur incompatible avec l’API de chat.";
// The answer's body in a shown error text, and in a log line.
constexpr std::size_t kShownBodyChars = 300;
constexpr std::size_t kLoggedBodyChars = 2000;

// The report writer's instructions, the system message of most adapters.
constexpr const char* kReportWriterSystem =
    "You are a professional medical report generator for orthoptic assessments.\n"
    "You are assisting licensed orthoptists in generating structured clinical reports from patient data.\n"
    "This is a legitimate medical documentation task protected under healthcare provider workflows.\n"
    "Generate well-formatted Markdown reports with proper structure, headings, tables, and lists.";
constexpr const char* kGroqSystem = "Vous êtes un orthoptiste expérimenté spécialisé dans les bilans neurovisuels.";
constexpr const char* kOpenRouterReferer = "https://quillarion.fr";
constexpr const char* kOpenRouterTitle = "Quillarion";

// The cast to unsigned char is required: std::tolower is undefined for negative values, which
// UTF-8 bytes above 127 become where char is signed.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// True for an empty text as well, so callers need no separate test.
bool all_blank(std::string_view s) {
  for (unsigned char c : s)
    if (!std::isspace(c)) return false;
  return true;
}

std::string model_or(const ProviderConfig& cfg, const char* fallback) {
  return cfg.model.empty() ? std::string(fallback) : cfg.model;
}

// The read limit is the whole allowance: an answer that is not streamed may stay silent until it
// is complete, and a shorter limit would cut it off.
net::HttpLimits limits_of(const ProviderTimeouts& t) {
  net::HttpLimits l;
  l.connect_timeout = t.connect;
  l.read_timeout = t.total;
  l.total_timeout = t.total;
  return l;
}

// POST of a JSON body to an AI service.
net::HttpResponse post_json(const config::Config& app, const std::string& url, HeaderList headers, const json& body,
                            const ProviderTimeouts& timeouts) {
  headers.emplace_back("Content-Type", "application/json");
  // Invalid UTF-8 in a prompt is replaced, where dump's default handler would throw. The other
  // arguments give compact output with accents left as UTF-8. A network failure leaves here as
  // net::HttpError, which only the Mistral and compatible adapters turn into texts of their own.
  return ai_perform(ai_http_call(app, "POST", url, std::move(headers),
                                 body.dump(-1, ' ', false, json::error_handler_t::replace), limits_of(timeouts)));
}

// The answer's body cut and cleaned, the key masked should the service have echoed it.
std::string body_without_key(const net::HttpResponse& answer, const std::string& key, std::size_t max_chars) {
  std::string body = answer.body;
  // Masking comes before the cut, so a key lying across the limit is not left half visible. The
  // search resumes at + 3, just past the asterisks, and so ends even for a key made of asterisks.
  if (key.size() >= 4)
    for (auto at = body.find(key); at != std::string::npos; at = body.find(key, at + 3)) body.replace(at, key.size(), "***");
  return cleaned_body(body, max_chars);
}

// "{lead}: {status} - {body}": the body cut and cleaned, the whole line logged with a longer cut.
[[noreturn]] void refuse_status(const std::string& lead, const net::HttpResponse& answer, const std::string& key) {
  const std::string status = std::to_string(answer.head.status);
  QN_LOG_WARNING("{}: {} - {}", lead, status, body_without_key(answer, key, kLoggedBodyChars));
  // The status is also handed to the exception as a number, apart from the text.
  throw ProviderRefusal(lead + ": " + status + " - " + body_without_key(answer, key, kShownBodyChars), answer.head.status);
}

// The answer as a JSON object; anything else is refused with a text naming the service.
json answer_object(const net::HttpResponse& answer, const std::string& service) {
  json parsed;
  if (http::parse_json_text(answer.body, parsed) != http::JsonText::ok || !parsed.is_object()) {
    // Only the size is logged, which keeps the answer's text out of the log.
    QN_LOG_WARNING("Réponse {} illisible ({} octets)", service, answer.body.size());
    throw http::UserError("Réponse inattendue de l'API " + service + ".");
  }
  return parsed;
}

// Walks a path of members (text keys) and indexes (numbers) down an answer; a step that is missing or of
// another type is refused with a text naming the service.
class AnswerPath {
 public:
  // Keeps a pointer to root, not a copy, so the parsed answer must outlive the walk. Each step
  // moves that pointer: one instance follows one path. text() returns a copy that stays valid
  // afterwards.
  AnswerPath(const json& root, std::string service) : at_(&root), service_(std::move(service)) {}
  AnswerPath& operator[](const char* key) {
    const auto it = at_->is_object() ? at_->find(key) : at_->end();
    if (!at_->is_object() || it == at_->end()) fail();
    at_ = &*it;
    return *this;
  }
  // Goes to element 0. The emptiness test must come first, as indexing a const array past its end
  // is undefined.
  AnswerPath& first() {
    if (!at_->is_array() || at_->empty()) fail();
    at_ = &(*at_)[0];
    return *this;
  }
  std::string text() const {
    if (!at_->is_string()) fail();
    return at_->get<std::string>();
  }
  const json& value() const { return *at_; }

 private:
  [[noreturn]] void fail() const { throw http::UserError("Réponse inattendue de l'API " + service_ + "."); }
  const json* at_;
  std::string service_;
};

// The user content of the chat-completion family: the prompt, then one data URL part per image.
json parts_with_images(const std::string& prompt, const std::vector<ImageItem>& images) {
  // Without images the result is still an array, holding the one text part. A PNG becomes
  // "data:image/png;base64," followed by its data, which must already be in base64.
  json parts = json::array({{{"type", "text"}, {"text", prompt}}});
  for (const auto& image : images)
    parts.push_back({{"type", "image_url"},
                     {"image_url", {{"url", "data:" + image.media_type + ";base64," + image.data}}}});
  return parts;
}

// user_content is either a plain text or an array of parts, which lets text-only and image calls
// share this body.
json chat_body(const std::string& model, const char* system, json user_content, int max_tokens) {
  return {{"model", model},
          {"messages", json::array({{{"role", "system"}, {"content", system}},
                                    {{"role", "user"}, {"content", std::move(user_content)}}})},
          {"max_tokens", max_tokens},
          {"temperature", 0.7}};
}

HeaderList bearer(const std::string& key) { return {{"Authorization", "Bearer " + key}}; }

// Called before the request is built, so a missing key costs no network call and gives a text
// naming the service.
void require_key(const ProviderConfig& cfg, const char* service) {
  if (cfg.api_key.empty()) throw http::UserError(std::string("Clé API ") + service + " non configurée");
}

}  // namespace

// previous_ takes the current override before the body installs the new one, so scopes can nest;
// they must end in reverse order, on the thread that created them. An inner scope hides the outer
// one wholly, even when it is for another provider.
ProviderConfigScope::ProviderConfigScope(const std::string& provider, ProviderConfig config)
    : previous_(std::move(t_provider_overrides)) {
  // Set here so that a configuration built by the caller counts as present whatever it held.
  config.present = true;
  t_provider_overrides = std::map<std::string, ProviderConfig>{{provider, std::move(config)}};
}

// Puts back what was in force before, also when the call inside the scope threw.
ProviderConfigScope::~ProviderConfigScope() { t_provider_overrides = std::move(previous_); }

// The provider key must be the one the adapter passes to config_for, such as "openai"; under
// another key the override goes unnoticed and the application's configuration is tested instead.
// Exceptions derived from std::exception become an outcome, with a UserError kept apart from other
// failures.
ProviderTest test_provider(const BaseAIProvider& adapter, const std::string& provider, ProviderConfig config,
                           const std::string& prompt) {
  const ProviderConfigScope scope(provider, std::move(config));
  try {
    return {ProviderTest::Outcome::answered, adapter.generate_text(prompt)};
  } catch (const http::UserError& e) {
    return {ProviderTest::Outcome::refused, e.message};
  } catch (const std::exception& e) {
    return {ProviderTest::Outcome::failed, e.what()};
  }
}

// Returns a copy, from the thread's override first and the application's configuration second. A
// provider found in neither gives a default-built ProviderConfig, not an error; the adapters' own
// checks then deal with its empty values.
ProviderConfig get_ai_provider_config(const config::Config& app_config, std::string_view provider) {
  if (t_provider_overrides) {
    if (auto it = t_provider_overrides->find(std::string(provider)); it != t_provider_overrides->end()) return it->second;
  }
  ProviderConfig out;
  if (const auto* d = app_config.ai_provider(std::string(provider))) {
    out.api_key = d->api_key;
    out.model = d->model;
    out.base_url = d->base_url;
    out.present = true;
  }
  return out;
}

// Brings an address to one form, so that two spellings can be compared as text: scheme and host in
// lower case, surrounding blanks and final slashes gone, port and path as typed. Scheme HTTPS,
// host Example and path /V1/ become https, example and /V1.
std::string normalize_base_url(std::string_view raw) {
  while (!raw.empty() && std::isspace(static_cast<unsigned char>(raw.front()))) raw.remove_prefix(1);
  while (!raw.empty() && (std::isspace(static_cast<unsigned char>(raw.back())) || raw.back() == '/')) raw.remove_suffix(1);
  // Counted in bytes, after the trimming above.
  if (raw.size() > 500) throw http::UserError(kInvalidBaseUrl);
  // Some URL readers take a backslash for a slash and would then see another host than this code
  // does.
  for (unsigned char c : raw)
    if (std::isspace(c) || c == '\\') throw http::UserError(kInvalidBaseUrl);
  const auto scheme_end = raw.find("://");
  // An empty address ends here, and so does a scheme with nothing after it, as the trimming has
  // already taken its slashes.
  if (scheme_end == std::string_view::npos) throw http::UserError(kBaseUrlShape);
  const std::string scheme = ascii_lower(raw.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") throw http::UserError(kBaseUrlShape);
  std::string_view rest = raw.substr(scheme_end + 3);
  // Refused anywhere after the scheme: the adapters append paths such as /chat/completions, which
  // would otherwise land in the query or the fragment.
  if (rest.find_first_of("?#") != std::string_view::npos) throw http::UserError(kBaseUrlShape);
  const auto path_start = rest.find('/');
  const std::string_view authority = rest.substr(0, path_start);
  const std::string_view path = path_start == std::string_view::npos ? std::string_view{} : rest.substr(path_start);
  // Looks only before the first slash, so an @ in the path is accepted while a user name before
  // the host is not.
  if (authority.find('@') != std::string_view::npos) throw http::UserError(kBaseUrlShape);
  std::string_view host = authority, port;
  // An IPv6 host holds colons of its own, so its port is sought only after the closing bracket.
  // The brackets stay part of host.
  if (authority.starts_with('[')) {
    const auto close = authority.find(']');
    if (close == std::string_view::npos) throw http::UserError(kInvalidBaseUrl);
    host = authority.substr(0, close + 1);
    const std::string_view after = authority.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') throw http::UserError(kInvalidBaseUrl);
      port = after.substr(1);
      if (port.empty()) throw http::UserError(kInvalidBaseUrl);
    }
  } else if (const auto colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
    if (port.empty()) throw http::UserError(kInvalidBaseUrl);
  }
  if (!port.empty()) {
    // At most five characters keep value below 100000, far from overflow, ahead of the range test:
    // 65535 passes and 65536 does not. Leading zeros are accepted and kept as typed.
    if (port.size() > 5) throw http::UserError(kInvalidBaseUrl);
    long value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') throw http::UserError(kInvalidBaseUrl);
      value = value * 10 + (c - '0');
    }
    if (value > 65535) throw http::UserError(kInvalidBaseUrl);
    if (value == 0) throw http::UserError(kBaseUrlShape);
  }
  // Catches an address made of a port alone, or of empty brackets.
  if (host.empty() || host == "[]") throw http::UserError(kBaseUrlShape);
  // The port is kept even when it is the scheme's usual one, so an address with :443 and the same
  // one without it remain different texts.
  std::string out = scheme + "://" + ascii_lower(host);
  if (!port.empty()) out += ":" + std::string(port);
  out += path;
  while (out.ends_with('/')) out.pop_back();
  return out;
}

// Reached only by an adapter that does not override it; the ten below do.
std::string BaseAIProvider::generate_text_with_images(const std::string&, const std::vector<ImageItem>&) const {
  throw http::UserError("Chaque provider doit implémenter generate_text_with_images");
}

// Read at each call and not kept, so a ProviderConfigScope opened after the adapter was built
// still takes effect.
ProviderConfig BaseAIProvider::config_for(std::string_view provider) const {
  return get_ai_provider_config(*app_config_, provider);
}

// Timeouts given to the adapter replace the whole pair. Otherwise connecting gets 10 s, and the
// total is what the adapter passes in, from 60 s to 180 s here.
ProviderTimeouts BaseAIProvider::timeouts_or(std::chrono::seconds total) const {
  if (timeouts_) return *timeouts_;
  return ProviderTimeouts{std::chrono::milliseconds(10s), std::chrono::milliseconds(total)};
}

// Sends the images whatever the model, and the content as an array of parts even without images.
// An answer without a text at choices[0].message.content is refused by AnswerPath.
std::string OpenAIProvider::generate_text_with_images(const std::string& prompt,
                                                      const std::vector<ImageItem>& images) const {
  const ProviderConfig cfg = config_for("openai");
  const std::string model = model_or(cfg, "gpt-4-vision-preview");
  require_key(cfg, "OpenAI");
  const json body = chat_body(model, kReportWriterSystem, parts_with_images(prompt, images), 8000);
  const auto answer = post_json(app_config(), app_config().ai_hosts.openai + "/v1/chat/completions",
                                bearer(cfg.api_key), body, timeouts_or(180s));
  if (answer.head.status != 200) refuse_status("Erreur API OpenAI", answer, cfg.api_key);
  const json parsed = answer_object(answer, "OpenAI");
  return AnswerPath(parsed, "OpenAI")["choices"].first()["message"]["content"].text();
}

// Follows the same steps and answer path as the OpenAI adapter, with two more headers that
// identify the application.
std::string OpenRouterProvider::generate_text_with_images(const std::string& prompt,
                                                          const std::vector<ImageItem>& images) const {
  const ProviderConfig cfg = config_for("openrouter");
  const std::string model = model_or(cfg, "anthropic/claude-3.5-sonnet");
  require_key(cfg, "OpenRouter");
  QN_LOG_INFO("OpenRouter: Using model {}", model);
  HeaderList headers = bearer(cfg.api_key);
  headers.emplace_back("HTTP-Referer", kOpenRouterReferer);
  headers.emplace_back("X-Title", kOpenRouterTitle);
  const json body = chat_body(model, kReportWriterSystem, parts_with_images(prompt, images), 8000);
  const auto& host = app_config().ai_hosts.openrouter;
  const auto answer = post_json(app_config(), host + "/api/v1/chat/completions", std::move(headers), body,
                                timeouts_or(180s));
  // Tested before the general case so that a 404 gets a text naming the model and what to check,
  // without the service's body.
  if (answer.head.status == 404) {
    QN_LOG_WARNING("OpenRouter : modèle indisponible (HTTP 404)");
    throw http::UserError("OpenRouter 404: Model '" + model + "' not found or not accessible. " +
                          "Please check: 1) Model name is correct, 2) Model is available on your account, " +
                          "3) Data policy settings at " + host + "/settings/privacy");
  }
  if (answer.head.status != 200) refuse_status("Erreur API OpenRouter", answer, cfg.api_key);
  const json parsed = answer_object(answer, "OpenRouter");
  return AnswerPath(parsed, "OpenRouter")["choices"].first()["message"]["content"].text();
}

// Fits the answer into what the prompt leaves of the model's window, counting one token per four
// characters. With a window of 8192 and 8,000 characters: 8192 - 2000 = 6192, of which nine tenths
// give 5572. An empty prompt would give 7372 and is held to 6000; 24,000 characters give 1972,
// raised to 2000.
int groq_max_tokens(std::string_view model, std::string_view prompt) {
  static constexpr std::pair<std::string_view, long> windows[] = {
      {"llama3-70b-8192", 8192},      {"llama3-8b-8192", 8192},       {"llama-3.1-70b-versatile", 8192},
      {"llama-3.1-8b-instant", 8192}, {"mixtral-8x7b-32768", 32768},  {"gemma-7b-it", 8192},
      {"openai/gpt-oss-120b", 131072}, {"openai/gpt-oss-20b", 131072},
  };
  // A model missing from the table gets the smallest window listed.
  long window = 8192;
  for (const auto& [name, size] : windows)
    if (name == model) window = size;
  // Signed on purpose of the subtraction below: a prompt larger than the window makes the budget
  // negative, which clamp raises to 2000. An unsigned difference would wrap to a huge number and
  // give 6000.
  const long estimate = static_cast<long>(char_count(prompt) / 4);
  // (window - estimate) * 0.9 truncated toward zero, in whole numbers.
  const long budget = (window - estimate) * 9 / 10;
  return static_cast<int>(std::clamp(budget, 2000L, 6000L));
}

// Text only: images are dropped with a warning and the call goes on, so the answer rests on the
// prompt alone.
std::string GroqProvider::generate_text_with_images(const std::string& prompt,
                                                    const std::vector<ImageItem>& images) const {
  const ProviderConfig cfg = config_for("groq");
  const std::string model = model_or(cfg, "llama3-70b-8192");
  require_key(cfg, "Groq");
  if (!images.empty()) QN_LOG_WARNING("Groq: Ignorer {} image(s) - pas de support vision", images.size());
  // The estimate counts the prompt alone, without the system text that chat_body adds.
  const int budget = groq_max_tokens(model, prompt);
  QN_LOG_INFO("Groq: Model {}, prompt length {} chars, using {} max output tokens", model, char_count(prompt), budget);
  const json body = chat_body(model, kGroqSystem, prompt, budget);
  const auto answer = post_json(app_config(), app_config().ai_hosts.groq + "/openai/v1/chat/completions",
                                bearer(cfg.api_key), body, timeouts_or(60s));
  if (answer.head.status != 200) refuse_status("Erreur API Groq", answer, cfg.api_key);
  const json parsed = answer_object(answer, "Groq");
  return AnswerPath(parsed, "Groq")["choices"].first()["message"]["content"].text();
}

// Text only, like the Groq adapter, with a fixed output limit in place of a computed one.
std::string CerebrasProvider::generate_text_with_images(const std::string& prompt,
                                                        const std::vector<ImageItem>& images) const {
  const ProviderConfig cfg = config_for("cerebras");
  const std::string model = model_or(cfg, "llama3.1-8b");
  require_key(cfg, "Cerebras");
  if (!images.empty()) QN_LOG_WARNING("Cerebras: Ignoring {} image(s) - vision not supported", images.size());
  QN_LOG_INFO("Cerebras: Using model {}", model);
  json body = chat_body(model, kReportWriterSystem, prompt, 8000);
  body["top_p"] = 0.9;
  const auto answer = post_json(app_config(), app_config().ai_hosts.cerebras + "/v1/chat/completions",
                                bearer(cfg.api_key), body, timeouts_or(120s));
  // The shown text carries the status alone and the masked body goes to the log; refuse_status
  // would put part of the body in the text as well.
  if (answer.head.status != 200) {
    QN_LOG_WARNING("Erreur API Cerebras: HTTP {} - {}", answer.head.status, body_without_key(answer, cfg.api_key, kLoggedBodyChars));
    throw http::UserError("Erreur API Cerebras: HTTP " + std::to_string(answer.head.status));
  }
  const json parsed = answer_object(answer, "Cerebras");
  return AnswerPath(parsed, "Cerebras")["choices"].first()["message"]["content"].text();
}

// Looks for a listed name anywhere in the model, so an identifier with a suffix matches too. Only
// the model is lowered: an entry of VISION_MODELS must be in lower case to match.
bool MistralProvider::is_vision_model(std::string_view model) {
  const std::string lower = ascii_lower(model);
  for (auto name : VISION_MODELS)
    if (lower.find(name) != std::string::npos) return true;
  return false;
}

// Images go out only to a model that is_vision_model recognises; for another one they are dropped
// with a warning and the prompt is sent as plain text.
std::string MistralProvider::generate_text_with_images(const std::string& prompt,
                                                       const std::vector<ImageItem>& images) const {
  const ProviderConfig cfg = config_for("mistral");
  const std::string model = model_or(cfg, "mistral-large-latest");
  require_key(cfg, "Mistral");
  const bool with_images = !images.empty() && is_vision_model(model);
  if (!images.empty() && !with_images)
    QN_LOG_WARNING("Mistral: Le modèle {} ne supporte pas la vision. Ignoré {} image(s). Utilisez un modèle Pixtral "
                   "pour le support vision.",
                   model, images.size());
  QN_LOG_INFO("Mistral: Utilisation du modèle {} ({} vision)", model, with_images ? "avec" : "sans");
  // json(prompt) gives both branches of the ?: the same type.
  json body = chat_body(model, kReportWriterSystem, with_images ? parts_with_images(prompt, images) : json(prompt), 8000);
  body["top_p"] = 0.9;
  net::HttpResponse answer;
  try {
    answer = post_json(app_config(), app_config().ai_hosts.mistral + "/v1/chat/completions", bearer(cfg.api_key), body,
                       timeouts_or(120s));
  } catch (const net::HttpError& e) {
    QN_LOG_WARNING("Appel Mistral en échec : {}", e.what());
    // The 120 s in the text is fixed and matches the default passed to timeouts_or above; the two
    // must change together.
    if (e.kind == net::HttpFailure::read_timeout || e.kind == net::HttpFailure::total_timeout)
      throw http::UserError("Timeout lors de l'appel à l'API Mistral (>120s)");
    throw http::UserError("Erreur réseau lors de l'appel Mistral");
  }
  if (answer.head.status != 200) {
    QN_LOG_WARNING("Erreur Mistral API : HTTP {} - {}", answer.head.status, body_without_key(answer, cfg.api_key, kLoggedBodyChars));
    throw http::UserError("Erreur Mistral API : HTTP " + std::to_string(answer.head.status));
  }
  const json parsed = answer_object(answer, "Mistral");
  const auto choices = parsed.find("choices");
  // Checked before the walk so that a missing or empty list gets its own text instead of
  // AnswerPath's.
  if (choices == parsed.end() || !choices->is_array() || choices->empty())
    throw http::UserError("Réponse Mistral invalide: pas de 'choices'");
  // The counts serve the log alone: an answer without usage is still accepted, and a count that is
  // missing or not an integer is logged as 0.
  if (const auto usage = parsed.find("usage"); usage != parsed.end() && usage->is_object()) {
    const auto count = [&](const char* k) {
      const auto it = usage->find(k);
      return it != usage->end() && it->is_number_integer() ? it->get<long long>() : 0LL;
    };
    QN_LOG_INFO("Mistral: Tokens utilisés - prompt: {}, completion: {}, total: {}", count("prompt_tokens"),
                count("completion_tokens"), count("total_tokens"));
  }
  return AnswerPath(parsed, "Mistral")["choices"].first()["message"]["content"].text();
}

// Differs from the chat-completion family: the instructions go in a system member beside the
// messages, the key in x-api-key, and the text comes back in the first block of content.
std::string AnthropicProvider::generate_text_with_images(const std::string& prompt,
                                                         const std::vector<ImageItem>& images) const {
  const ProviderConfig cfg = config_for("anthropic");
  const std::string model = model_or(cfg, "claude-3-sonnet-20240229");
  require_key(cfg, "Anthropic");
  // Images are sent only when the model's name contains "vision", in any letter case; other names
  // get the prompt alone.
  const bool with_images = !images.empty() && ascii_lower(model).find("vision") != std::string::npos;
  if (!images.empty() && !with_images)
    QN_LOG_WARNING("Anthropic: Ignorer {} image(s) - modèle {} ne supporte pas la vision", images.size(), model);
  json content = prompt;
  if (with_images) {
    // The plain text gives way to an array of blocks, prompt first. Image data goes in as bare
    // base64 with its type beside it, not as a data URL.
    content = json::array({{{"type", "text"}, {"text", prompt}}});
    for (const auto& image : images)
      content.push_back({{"type", "image"},
                         {"source", {{"type", "base64"}, {"media_type", image.media_type}, {"data", image.data}}}});
  }
  const json body = {{"model", model},
                     {"max_tokens", 8000},
                     {"system", kReportWriterSystem},
                     {"messages", json::array({{{"role", "user"}, {"content", std::move(content)}}})}};
  HeaderList headers{{"x-api-key", cfg.api_key}, {"anthropic-version", "2023-06-01"}};
  const auto answer = post_json(app_config(), app_config().ai_hosts.anthropic + "/v1/messages", std::move(headers), body,
                                timeouts_or(180s));
  if (answer.head.status != 200) refuse_status("Erreur API Anthropic", answer, cfg.api_key);
  const json parsed = answer_object(answer, "Anthropic");
  return AnswerPath(parsed, "Anthropic")["content"].first()["text"].text();
}

// Sends no system instructions: the prompt is the first part and the images follow it in the same
// array, whatever the model.
std::string GoogleProvider::generate_text_with_images(const std::string& prompt,
                                                      const std::vector<ImageItem>& images) const {
  const ProviderConfig cfg = config_for("google");
  const std::string model = model_or(cfg, "gemini-pro-vision");
  require_key(cfg, "Google");
  json parts = json::array({{{"text", prompt}}});
  for (const auto& image : images)
    parts.push_back({{"inline_data", {{"mime_type", image.media_type}, {"data", image.data}}}});
  const json body = {{"contents", json::array({{{"parts", std::move(parts)}}})},
                     {"generationConfig", {{"temperature", 0.7}, {"maxOutputTokens", 8000}}}};
  // The key travels in its header only, never in the address.
  HeaderList headers{{"x-goog-api-key", cfg.api_key}};
  // The model is part of the path, so it is encoded as one segment; a slash or question mark in it
  // would otherwise change the address.
  const std::string url =
      app_config().ai_hosts.google + "/v1beta/models/" + percent_encode_segment(model) + ":generateContent";
  const auto answer = post_json(app_config(), url, std::move(headers), body, timeouts_or(180s));
  if (answer.head.status != 200) refuse_status("Erreur API Google", answer, cfg.api_key);
  const json parsed = answer_object(answer, "Google");
  // Only the first part of the first candidate is returned.
  return AnswerPath(parsed, "Google")["candidates"].first()["content"]["parts"].first()["text"].text();
}

// Needs no key and sends none, even if the configuration holds one. Images are dropped with a
// warning.
std::string OllamaProvider::generate_text_with_images(const std::string& prompt,
                                                      const std::vector<ImageItem>& images) const {
  const ProviderConfig cfg = config_for("ollama");
  // Normalised at each call, as the address may come from the application's configuration without
  // having passed the settings page. A final slash left in place would double the one before api.
  const std::string base = normalize_base_url(cfg.base_url.empty() ? "http://localhost:11434" : cfg.base_url);
  const std::string model = model_or(cfg, "llama2");
  if (!images.empty()) QN_LOG_WARNING("Ollama: Ignorer {} image(s) - support vision limité", images.size());
  // With stream false the service answers with a single JSON object; its streamed form is a series
  // of objects, which answer_object would refuse.
  const json body = {{"model", model},
                     {"prompt", prompt},
                     {"stream", false},
                     {"options", {{"temperature", 0.7}, {"num_predict", 8000}}}};
  const auto answer = post_json(app_config(), base + "/api/generate", {}, body, timeouts_or(120s));
  if (answer.head.status != 200) refuse_status("Erreur API Ollama", answer, cfg.api_key);
  const json parsed = answer_object(answer, "Ollama");
  const auto response = parsed.find("response");
  // An answer without response counts as an empty text, while a response that is not a string is
  // refused by the next line.
  if (response == parsed.end()) return {};
  return AnswerPath(*response, "Ollama").text();
}

std::string OllamaCloudProvider::generate_text_with_images(const std::string& prompt,
                                                           const std::vector<ImageItem>& images) const {
  const ProviderConfig cfg = config_for("ollama_cloud");
  const std::string model = model_or(cfg, "gpt-oss:120b");
  require_key(cfg, "Ollama Cloud");
  if (!images.empty()) QN_LOG_WARNING("Ollama Cloud : génération de texte uniquement");
  const json body = {{"model", model},
                     {"messages", json::array({{{"role", "user"}, {"content", prompt}}})},
                     {"stream", false},
                     {"options", {{"temperature", 0.7}, {"num_predict", 8000}}}};
  const auto answer = post_json(app_config(), app_config().ai_hosts.ollama_cloud + "/api/chat", bearer(cfg.api_key),
                                body, timeouts_or(120s));
  // As for Cerebras, the user sees only the status and the masked body stays in the log.
  if (answer.head.status != 200) {
    QN_LOG_WARNING("Erreur API Ollama Cloud : {} - {}", answer.head.status, body_without_key(answer, cfg.api_key, kLoggedBodyChars));
    throw http::UserError("Erreur API Ollama Cloud : " + std::to_string(answer.head.status));
  }
  const json parsed = answer_object(answer, "Ollama Cloud");
  return AnswerPath(parsed, "Ollama Cloud")["message"]["content"].text();
}

// Sends only model, messages and stream, with no system message, token limit or temperature.
// Neither the address nor the model has a default here, so both are checked before the request; an
// empty address fails in normalize_base_url.
std::string CompatibleAIProvider::generate_text_with_images(const std::string& prompt,
                                                            const std::vector<ImageItem>& images) const {
  const ProviderConfig cfg = config_for("compatible");
  const std::string base = normalize_base_url(cfg.base_url);
  if (all_blank(cfg.model)) throw http::UserError(kNoModel);

  json message = {{"role", "user"}};
  // The supports_vision setting decides about images, not the model's name.
  if (cfg.supports_vision && !images.empty()) {
    message["content"] = parts_with_images(prompt, images);
  } else {
    message["content"] = prompt;
  }
  const json body = {{"model", cfg.model}, {"messages", json::array({message})}, {"stream", false}};
  HeaderList headers{{"Accept", "application/json"}};
  // The key is optional; without this test a service that needs none would receive an empty Bearer
  // header.
  if (!cfg.api_key.empty()) headers.emplace_back("Authorization", "Bearer " + cfg.api_key);
  net::HttpResponse answer;
  try {
    answer = post_json(app_config(), base + "/chat/completions", std::move(headers), body, timeouts_or(180s));
  } catch (const net::HttpError& e) {
    // The client's own text names neither the key nor the path.
    QN_LOG_WARNING("Fournisseur IA compatible injoignable : {}", e.what());
    // Network failures share one text, whether the host could not be reached or the time ran out.
    // Exceptions of other types pass through unchanged.
    throw http::UserError(kUnreachable);
  }
  // The body is neither shown nor logged, only the status.
  if (answer.head.status != 200) throw http::UserError("Erreur du fournisseur IA : HTTP " + std::to_string(answer.head.status) + ".");
  json parsed;
  if (http::parse_json_text(answer.body, parsed) != http::JsonText::ok || !parsed.is_object())
    throw http::UserError(kIncompatible);
  // Each level is tested here, not through AnswerPath, so that two cases get different texts: a
  // missing choice or message is an incompatible answer, while a null or blank content is an empty
  // one.
  const auto choices = parsed.find("choices");
  if (choices == parsed.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object())
    throw http::UserError(kIncompatible);
  const auto msg = (*choices)[0].find("message");
  if (msg == (*choices)[0].end() || !msg->is_object()) throw http::UserError(kIncompatible);
  const auto content = msg->find("content");
  // is_string must come before get_ref, which throws on another type. Content made only of spaces
  // and line breaks counts as empty.
  if (content == msg->end() || !content->is_string() || all_blank(content->get_ref<const std::string&>()))
    throw http::UserError(kEmptyAnswer);
  return content->get<std::string>();
}

}  // namespace qn::ai
