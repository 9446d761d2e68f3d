/*
 * Asks AI services for the models they offer and turns each answer into the entries of a choice
 * list. fetch_models_for_provider picks the fetch method for a provider key; that method makes its
 * GETs through get_json, picks out and labels the items, and sorts them where the service's own
 * order is not kept. The methods for named services run inside guarded, which cuts the list to its
 * maximum size and turns a failure into a log line and an empty list. A refused address is the
 * exception: it is raised through every layer to the caller.
 */
#include "app/services/ai/model_lists.hpp"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>

#include <nlohmann/json.hpp>

#include "app/services/ai/ai_http.hpp"
#include "app/services/ai/providers.hpp"
#include "config/config.hpp"
#include "framework/http/json_body.hpp"
#include "framework/log/logging.hpp"

namespace qn::ai {

namespace {

using json = nlohmann::json;
using Clock = std::chrono::steady_clock;

constexpr const char* kDash = " \u2014 ";

// A failure inside one list operation, logged by the operation itself.
struct ListFailed : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// A status other than 200.
struct ListStatus {
  // The type has no std::exception base, so a handler for std::exception does not see it: code
  // calling get_json must name ListStatus or let it pass.
  long status;
};

HeaderList bearer_json(const std::string& key) {
  return {{"Authorization", "Bearer " + key}, {"Content-Type", "application/json"}};
}

// A missing member and one that is not text both give an empty string, so callers test empty() to
// choose a fallback such as the id.
std::string text_member(const json& item, const char* key) {
  const auto it = item.find(key);
  return it != item.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The objects of `data` that carry a text `id`.
std::vector<const json*> data_items(const json& answer, const char* list = "data", const char* id_key = "id") {
  // The pointers lead into `answer`, which must outlive them; each caller therefore holds the
  // answer in a local variable rather than passing a temporary.
  std::vector<const json*> out;
  const auto it = answer.find(list);
  // A missing list is a failure, while an empty array is a valid answer with no models. Single
  // items without a text id are merely skipped.
  if (it == answer.end() || !it->is_array()) throw ListFailed("liste absente");
  for (const auto& item : *it)
    if (item.is_object() && item.contains(id_key) && (*item.find(id_key)).is_string()) out.push_back(&item);
  return out;
}

// The cut keeps the front of the list, so it has to come after sorting: the order decides which
// entries survive.
void cap(std::vector<ModelEntry>& entries) {
  if (entries.size() > ModelFetcher::kMaxEntries) entries.resize(ModelFetcher::kMaxEntries);
}

// Compares bytes, so capitals come before lower case; entries with equal ids keep the order in
// which the service sent them.
void by_id(std::vector<ModelEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const ModelEntry& a, const ModelEntry& b) { return a.id < b.id; });
}

// Reads a price as a number the way a lenient parser would: surrounding blanks allowed, nothing else.
std::optional<double> read_number(const json& value) {
  if (value.is_number()) return value.get<double>();
  if (!value.is_string()) return std::nullopt;
  std::string s = value.get<std::string>();
  const auto b = s.find_first_not_of(" \t\r\n");
  // Text that is empty or blank is no number; without this test it could not be trimmed by
  // position.
  if (b == std::string::npos) return std::nullopt;
  s = s.substr(b, s.find_last_not_of(" \t\r\n") - b + 1);
  char* end = nullptr;
  const double d = std::strtod(s.c_str(), &end);
  // strtod stops at the first character it cannot use, so the end must be the end of the text:
  // "0.5" is read, "0.5 USD" is not.
  if (end != s.c_str() + s.size()) return std::nullopt;
  return d;
}

}  // namespace

// The timeout covers a whole list operation, not one request: each fetch method turns it into a
// deadline when it starts.
ModelFetcher::ModelFetcher(std::shared_ptr<const config::Config> app, std::chrono::milliseconds timeout)
    : app_(std::move(app)), timeout_(timeout) {}

namespace {

// One GET within what is left of `deadline`; the answer as a JSON object. ListStatus for a status other
// than 200; anything else raises.
json get_json(const config::Config& app, const std::string& url, HeaderList headers, Clock::time_point deadline) {
  // The cast drops fractions of a millisecond, so 0.6 ms left becomes 0 and counts as expired; no
  // request is sent with a zero or negative limit.
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
  if (left <= std::chrono::milliseconds(0)) throw ListFailed("délai dépassé");
  net::HttpLimits limits;
  // Each limit gets all the remaining time, and the total limit keeps their sum from passing the
  // deadline.
  limits.connect_timeout = left;
  limits.read_timeout = left;
  limits.total_timeout = left;
  const auto answer = ai_perform(ai_http_call(app, "GET", url, std::move(headers), {}, limits));
  if (answer.head.status != 200) throw ListStatus{answer.head.status};
  json parsed;
  if (http::parse_json_text(answer.body, parsed) != http::JsonText::ok || !parsed.is_object())
    throw ListFailed("réponse illisible");
  return parsed;
}

// Runs one keyed list operation: "Erreur {service} API: {status}" for a refused status (when the service
// logs one), "Erreur lors de la récupération des modèles {service}" for any other failure.
template <typename F>
std::vector<ModelEntry> guarded(const char* service, bool log_status, F&& body) {
  // The body returns its entries already in final order. A caller gets the same empty list for a
  // failure and for a service with no models; only the log tells them apart.
  try {
    auto entries = body();
    cap(entries);
    return entries;
  } catch (const AddressRefused&) {
    // A refused address is the answer itself, not an empty list.
    throw;
  } catch (const ListStatus& s) {
    if (log_status) {
      QN_LOG_WARNING("Erreur {} API: {}", service, s.status);
    } else {
      QN_LOG_WARNING("Erreur lors de la récupération des modèles {}", service);
    }
  } catch (const std::exception& e) {
    QN_LOG_WARNING("Erreur lors de la récupération des modèles {}", service);
    // The cause goes to the debug log only; the warning above names just the service.
    QN_LOG_DEBUG("Liste des modèles {} : {}", service, e.what());
  }
  return {};
}

}  // namespace

std::vector<ModelEntry> ModelFetcher::fetch_openai_models(const std::string& api_key) const {
  return guarded("OpenAI", true, [&] {
    const json answer = get_json(*app_, app_->ai_hosts.openai + "/v1/models", {{"Authorization", "Bearer " + api_key}},
                                 Clock::now() + timeout_);
    std::vector<ModelEntry> out;
    for (const json* item : data_items(answer)) {
      std::string id = text_member(*item, "id");
      // The match is case-sensitive and may be anywhere in the id: "gpt-4o" is kept,
      // "text-embedding-3-small" is dropped.
      if (id.find("gpt") != std::string::npos) out.push_back({id, id, {}, {}});
    }
    by_id(out);
    return out;
  });
}

std::vector<ModelEntry> ModelFetcher::fetch_anthropic_models(const std::string& api_key) const {
  return guarded("Anthropic", true, [&] {
    const json answer = get_json(*app_, app_->ai_hosts.anthropic + "/v1/models",
                                 {{"x-api-key", api_key}, {"anthropic-version", "2023-06-01"}}, Clock::now() + timeout_);
    std::vector<ModelEntry> out;
    for (const json* item : data_items(answer)) {
      const std::string id = text_member(*item, "id");
      out.push_back({id, id + kDash + text_member(*item, "display_name"), {}, {}});
    }
    return out;
  });
}

std::vector<ModelEntry> ModelFetcher::fetch_google_models(const std::string& api_key) const {
  return guarded("Google", false, [&] {
    // Taken once, before the loop, so all pages share one time allowance. If a later page fails or
    // runs out of time, the exception also discards the entries already gathered.
    const auto deadline = Clock::now() + timeout_;
    std::vector<ModelEntry> out;
    std::string token;
    // The size is tested between pages only, so the last page may pass the maximum; guarded trims
    // the excess. The page limit ends the loop even if the service keeps sending tokens.
    for (int page = 0; page < kMaxGooglePages && out.size() < kMaxEntries; ++page) {
      std::string url = app_->ai_hosts.google + "/v1beta/models?pageSize=1000";
      // The token comes from the service and is percent-encoded so that its characters cannot
      // alter the query.
      if (!token.empty()) url += "&pageToken=" + percent_encode_segment(token);
      // The key travels in its header only, never in the address.
      const json answer = get_json(*app_, url, {{"x-goog-api-key", api_key}}, deadline);
      const auto models = answer.find("models");
      // A page without the list counts as empty and its token is still followed, whereas a list of
      // another type fails the operation.
      if (models != answer.end()) {
        if (!models->is_array()) throw ListFailed("liste absente");
        for (const auto& m : *models) {
          if (!m.is_object()) continue;
          const auto methods = m.find("supportedGenerationMethods");
          if (methods == m.end() || !methods->is_array()) continue;
          // Keeps only models that can generate content; one that offers just "embedContent", for
          // example, is left out.
          if (std::find(methods->begin(), methods->end(), json("generateContent")) == methods->end()) continue;
          std::string id = text_member(m, "name");
          // The prefix has 7 characters: "models/gemini-pro" becomes "gemini-pro".
          if (id.starts_with("models/")) id.erase(0, 7);
          out.push_back({id, id + kDash + text_member(m, "displayName"), {}, {}});
        }
      }
      token = text_member(answer, "nextPageToken");
      if (token.empty()) break;
    }
    return out;
  });
}

std::vector<ModelEntry> ModelFetcher::fetch_groq_models(const std::string& api_key) const {
  return guarded("Groq", true, [&] {
    const json answer = get_json(*app_, app_->ai_hosts.groq + "/openai/v1/models", bearer_json(api_key), Clock::now() + timeout_);
    std::vector<ModelEntry> out;
    for (const json* item : data_items(answer)) {
      const std::string id = text_member(*item, "id");
      out.push_back({id, id, {}, {}});
    }
    return out;
  });
}

std::vector<ModelEntry> ModelFetcher::fetch_ollama_models(const std::string& base_url, const std::string& api_key) const {
  return guarded("Ollama", true, [&] {
    HeaderList headers;
    // An empty key sends no Authorization header at all, which lets this method serve both a local
    // server and the hosted service.
    if (!api_key.empty()) headers.emplace_back("Authorization", "Bearer " + api_key);
    const json answer = get_json(*app_, normalize_base_url(base_url) + "/api/tags", std::move(headers), Clock::now() + timeout_);
    std::vector<ModelEntry> out;
    for (const json* item : data_items(answer, "models", "name")) {
      const std::string name = text_member(*item, "name");
      out.push_back({name, name, {}, {}});
    }
    return out;
  });
}

std::vector<ModelEntry> ModelFetcher::fetch_openrouter_models(const std::string& api_key) const {
  return guarded("OpenRouter", true, [&] {
    const json answer = get_json(*app_, app_->ai_hosts.openrouter + "/api/v1/models", bearer_json(api_key), Clock::now() + timeout_);
    const auto data = answer.find("data");
    if (data == answer.end() || !data->is_array()) throw ListFailed("liste absente");
    std::vector<ModelEntry> out;
    for (const auto& item : *data) {
      if (!item.is_object()) continue;
      ModelEntry e;
      e.id = text_member(item, "id");
      const std::string name = text_member(item, "name");
      e.name = name.empty() ? e.id : name;
      bool free = e.id.ends_with(":free");
      // With no prompt price given, this default stands and the model counts as free. A price that
      // is present but unreadable does not, unless the id ends in ":free".
      json price = "0";
      if (const auto pricing = item.find("pricing"); pricing != item.end() && pricing->is_object()) {
        if (const auto prompt = pricing->find("prompt"); prompt != pricing->end()) price = *prompt;
      }
      if (const auto value = read_number(price); value && *value == 0) free = true;
      e.is_free = free;
      if (const auto ctx = item.find("context_length"); ctx != item.end() && ctx->is_number()) {
        // Rounds down to whole thousands: 131072 gives 131, shown as " (131k ctx)".
        const double k = std::floor(ctx->get<double>() / 1000.0);
        if (std::isfinite(k)) e.name += " (" + std::to_string(static_cast<long long>(k)) + "k ctx)";
      }
      if (free) e.name += " (gratuit)";
      out.push_back(std::move(e));
    }
    // Shorter ids come first and equal lengths go alphabetically, so "z/ab" precedes "a/abc".
    std::stable_sort(out.begin(), out.end(), [](const ModelEntry& a, const ModelEntry& b) {
      return a.id.size() != b.id.size() ? a.id.size() < b.id.size() : a.id < b.id;
    });
    return out;
  });
}

std::vector<ModelEntry> ModelFetcher::fetch_cerebras_models(const std::string& api_key) const {
  return guarded("Cerebras", true, [&] {
    const json answer = get_json(*app_, app_->ai_hosts.cerebras + "/v1/models", bearer_json(api_key), Clock::now() + timeout_);
    std::vector<ModelEntry> out;
    for (const json* item : data_items(answer)) {
      const std::string id = text_member(*item, "id");
      const std::string name = text_member(*item, "name");
      out.push_back({id, name.empty() ? id : name, {}, {}});
    }
    by_id(out);
    return out;
  });
}

std::vector<ModelEntry> ModelFetcher::fetch_mistral_models(const std::string& api_key) const {
  return guarded("Mistral", true, [&] {
    const json answer = get_json(*app_, app_->ai_hosts.mistral + "/v1/models", bearer_json(api_key), Clock::now() + timeout_);
    std::vector<ModelEntry> out;
    for (const json* item : data_items(answer)) {
      const std::string id = text_member(*item, "id");
      std::string lower = id;
      // Only the copy is lowered, the id stays as sent. The cast to unsigned char is needed
      // because tolower is undefined for negative values, which bytes beyond ASCII can have.
      for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      const bool vision = lower.find("pixtral") != std::string::npos;
      const std::string name = text_member(*item, "name");
      out.push_back({id, (name.empty() ? id : name) + (vision ? " (vision)" : ""), {}, vision});
    }
    by_id(out);
    return out;
  });
}

// Runs outside guarded, so a direct caller receives the failures as exceptions; only
// fetch_models_for_provider turns them into an empty list.
std::vector<ModelEntry> ModelFetcher::fetch_compatible_models(const ProviderConfig& config) const {
  const std::string base = normalize_base_url(config.base_url);
  HeaderList headers;
  if (!config.api_key.empty()) headers.emplace_back("Authorization", "Bearer " + config.api_key);
  json answer;
  try {
    answer = get_json(*app_, base + "/models", std::move(headers), Clock::now() + timeout_);
  } catch (const ListStatus& s) {
    // ListStatus is private to this source, so it is changed into a std::runtime_error, which
    // callers can catch and whose text carries the status.
    throw ListFailed("HTTP " + std::to_string(s.status));
  }
  std::vector<ModelEntry> out;
  for (const json* item : data_items(answer)) {
    const std::string id = text_member(*item, "id");
    out.push_back({id, id, {}, {}});
  }
  cap(out);
  return out;
}

std::vector<ModelEntry> ModelFetcher::fetch_models_for_provider(std::string_view provider,
                                                                 const ProviderConfig& config) const {
  const std::string key(provider);
  try {
    if (key == "compatible") return fetch_compatible_models(config);
    // Neither this provider nor "compatible" needs a key, so both are handled before the empty-key
    // test.
    if (key == "ollama") return fetch_ollama_models(config.base_url.empty() ? "http://localhost:11434" : config.base_url);
    static constexpr std::string_view keyed[] = {"openai", "anthropic", "google", "groq",
                                                 "openrouter", "cerebras", "mistral", "ollama_cloud"};
    // Tested before the key, so an unknown provider is logged even when no key is set, while a
    // known one without a key quietly gives an empty list.
    if (std::find(std::begin(keyed), std::end(keyed), provider) == std::end(keyed)) {
      QN_LOG_WARNING("Provider non supporté: {}", key);
      return {};
    }
    if (config.api_key.empty()) return {};
    const std::string& k = config.api_key;
    if (key == "openai") return fetch_openai_models(k);
    if (key == "anthropic") return fetch_anthropic_models(k);
    if (key == "google") return fetch_google_models(k);
    if (key == "groq") return fetch_groq_models(k);
    if (key == "openrouter") return fetch_openrouter_models(k);
    if (key == "cerebras") return fetch_cerebras_models(k);
    if (key == "mistral") return fetch_mistral_models(k);
    // Only "ollama_cloud" is left here. A name added to `keyed` without its own test above would
    // end up at this address with its key.
    return fetch_ollama_models(app_->ai_hosts.ollama_cloud, k);
  } catch (const AddressRefused&) {
    // Must stay ahead of the catch-all below, which would turn the refusal into an empty list.
    throw;
  } catch (...) {
    QN_LOG_ERROR("Erreur générale lors de la récupération des modèles pour {}", key);
    return {};
  }
}

}  // namespace qn::ai
