#include "app/services/ai/providers.hpp"

#include <curl/curl.h>

#include <cctype>
#include <memory>

#include <nlohmann/json.hpp>

#include "framework/http/user_error.hpp"
#include "config/config.hpp"
#include "framework/http/json_body.hpp"
#include "framework/log/logging.hpp"

namespace qn::ai {

namespace {

using json = nlohmann::json;

thread_local std::optional<std::map<std::string, ProviderConfig>> t_provider_overrides;

constexpr const char* kInvalidBaseUrl = "URL de base invalide.";
constexpr const char* kBaseUrlShape = "Indiquez une URL HTTP(S), sans identifiants, paramètres ni fragment.";
constexpr const char* kNoModel = "Modèle IA non configuré.";
constexpr const char* kEmptyAnswer = "Le fournisseur IA a renvoyé une réponse vide.";
constexpr const char* kUnreachable = "Connexion au fournisseur IA impossible ou délai dépassé.";
constexpr const char* kIncompatible = "Réponse du fournisseur incompatible avec l’API de chat.";
// An answer larger than this is not a report: the transfer stops.
constexpr std::size_t kMaxAnswerBytes = 16 * 1024 * 1024;

std::string ascii_lower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

bool all_blank(std::string_view s) {
  for (unsigned char c : s)
    if (!std::isspace(c)) return false;
  return true;
}

struct CurlEasyDeleter {
  void operator()(CURL* c) const { curl_easy_cleanup(c); }
};
struct CurlListDeleter {
  void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

std::size_t collect_answer(char* data, std::size_t size, std::size_t count, void* user) {
  auto* body = static_cast<std::string*>(user);
  const std::size_t n = size * count;
  if (body->size() + n > kMaxAnswerBytes) return 0;  // aborts the transfer
  body->append(data, n);
  return n;
}

struct HttpAnswer {
  long status = 0;
  std::string body;
};

// One POST of a JSON body; nothing on a failure of the client itself (refused, unresolved, timed out).
std::optional<HttpAnswer> post_json(const std::string& url, const std::string& body,
                                    const std::vector<std::string>& headers, const ProviderTimeouts& timeouts,
                                    std::string& failure) {
  std::unique_ptr<CURL, CurlEasyDeleter> curl(curl_easy_init());
  if (!curl) {
    failure = "curl_easy_init";
    return std::nullopt;
  }
  std::unique_ptr<curl_slist, CurlListDeleter> list;
  for (const auto& h : headers) list.reset(curl_slist_append(list.release(), h.c_str()));
  HttpAnswer answer;
  CURL* c = curl.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(timeouts.connect.count()));
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(timeouts.total.count()));
  curl_easy_setopt(c, CURLOPT_POST, 1L);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.data());
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, list.get());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, collect_answer);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &answer.body);
  const CURLcode rc = curl_easy_perform(c);
  if (rc != CURLE_OK) {
    failure = curl_easy_strerror(rc);
    return std::nullopt;
  }
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &answer.status);
  return answer;
}

}  // namespace

ProviderConfigScope::ProviderConfigScope(const std::string& provider, ProviderConfig config)
    : previous_(std::move(t_provider_overrides)) {
  config.present = true;
  t_provider_overrides = std::map<std::string, ProviderConfig>{{provider, std::move(config)}};
}

ProviderConfigScope::~ProviderConfigScope() { t_provider_overrides = std::move(previous_); }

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

std::string normalize_base_url(std::string_view raw) {
  while (!raw.empty() && std::isspace(static_cast<unsigned char>(raw.front()))) raw.remove_prefix(1);
  while (!raw.empty() && (std::isspace(static_cast<unsigned char>(raw.back())) || raw.back() == '/')) raw.remove_suffix(1);
  if (raw.size() > 500) throw http::UserError(kInvalidBaseUrl);
  for (unsigned char c : raw)
    if (std::isspace(c) || c == '\\') throw http::UserError(kInvalidBaseUrl);
  const auto scheme_end = raw.find("://");
  if (scheme_end == std::string_view::npos) throw http::UserError(kBaseUrlShape);
  const std::string scheme = ascii_lower(raw.substr(0, scheme_end));
  if (scheme != "http" && scheme != "https") throw http::UserError(kBaseUrlShape);
  std::string_view rest = raw.substr(scheme_end + 3);
  if (rest.find_first_of("?#") != std::string_view::npos) throw http::UserError(kBaseUrlShape);
  const auto path_start = rest.find('/');
  const std::string_view authority = rest.substr(0, path_start);
  const std::string_view path = path_start == std::string_view::npos ? std::string_view{} : rest.substr(path_start);
  if (authority.find('@') != std::string_view::npos) throw http::UserError(kBaseUrlShape);
  std::string_view host = authority, port;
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
    if (port.size() > 5) throw http::UserError(kInvalidBaseUrl);
    long value = 0;
    for (char c : port) {
      if (c < '0' || c > '9') throw http::UserError(kInvalidBaseUrl);
      value = value * 10 + (c - '0');
    }
    if (value > 65535) throw http::UserError(kInvalidBaseUrl);
    if (value == 0) throw http::UserError(kBaseUrlShape);
  }
  if (host.empty() || host == "[]") throw http::UserError(kBaseUrlShape);
  std::string out = scheme + "://" + ascii_lower(host);
  if (!port.empty()) out += ":" + std::string(port);
  out += path;
  while (out.ends_with('/')) out.pop_back();
  return out;
}

std::string BaseAIProvider::generate_text_with_images(const std::string&, const std::vector<ImageItem>&) const {
  throw http::UserError("Chaque provider doit implémenter generate_text_with_images");
}

ProviderConfig BaseAIProvider::config_for(std::string_view provider) const {
  return get_ai_provider_config(*app_config_, provider);
}

std::string CompatibleAIProvider::generate_text_with_images(const std::string& prompt,
                                                            const std::vector<ImageItem>& images) const {
  const ProviderConfig cfg = config_for("compatible");
  const std::string base = normalize_base_url(cfg.base_url);
  if (all_blank(cfg.model)) throw http::UserError(kNoModel);

  json message = {{"role", "user"}};
  if (cfg.supports_vision && !images.empty()) {
    json parts = json::array({{{"type", "text"}, {"text", prompt}}});
    for (const auto& image : images)
      parts.push_back({{"type", "image_url"},
                       {"image_url", {{"url", "data:" + image.media_type + ";base64," + image.data}}}});
    message["content"] = std::move(parts);
  } else {
    message["content"] = prompt;
  }
  const json body = {{"model", cfg.model}, {"messages", json::array({message})}, {"stream", false}};

  std::vector<std::string> headers{"Content-Type: application/json", "Accept: application/json", "Expect:"};
  if (!cfg.api_key.empty()) headers.push_back("Authorization: Bearer " + cfg.api_key);
  std::string failure;
  const auto answer = post_json(base + "/chat/completions", body.dump(-1, ' ', false, json::error_handler_t::replace),
                                headers, timeouts_, failure);
  if (!answer) {
    // The client's own text names neither the address nor the key.
    QN_LOG_WARNING("Fournisseur IA compatible injoignable : {}", failure);
    throw http::UserError(kUnreachable);
  }
  if (answer->status != 200) throw http::UserError("Erreur du fournisseur IA : HTTP " + std::to_string(answer->status) + ".");
  json parsed;
  if (http::parse_json_text(answer->body, parsed) != http::JsonText::ok || !parsed.is_object())
    throw http::UserError(kIncompatible);
  const auto choices = parsed.find("choices");
  if (choices == parsed.end() || !choices->is_array() || choices->empty() || !(*choices)[0].is_object())
    throw http::UserError(kIncompatible);
  const auto msg = (*choices)[0].find("message");
  if (msg == (*choices)[0].end() || !msg->is_object()) throw http::UserError(kIncompatible);
  const auto content = msg->find("content");
  if (content == msg->end() || !content->is_string() || all_blank(content->get_ref<const std::string&>()))
    throw http::UserError(kEmptyAnswer);
  return content->get<std::string>();
}

}  // namespace qn::ai
