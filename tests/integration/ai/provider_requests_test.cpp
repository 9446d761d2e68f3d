// The ten adapters against the AI services' stand-in: what each sends (address, headers, body, with and
// without images), what each makes of refusals, odd answers and silence, and no key in a text or a log.
#include <gtest/gtest.h>

#include <functional>

#include <nlohmann/json.hpp>

#include "app/services/ai/providers.hpp"
#include "config/config.hpp"
#include "framework/http/user_error.hpp"
#include "framework/net/http_client.hpp"
#include "tests/support/ai_fake.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace qn;
using namespace qn::ai;
using json = nlohmann::json;

// Distinctive enough that finding it in a message or a log line can only mean that the key leaked.
constexpr const char* kKey = "cle-tres-secrete-9876";
// Compared character for character with what the OpenAI, OpenRouter, Cerebras and Anthropic
// adapters send, so a change to their prompt has to be repeated here.
constexpr const char* kReportWriter =
    "You are a professional medical report generator for orthoptic assessments.\n"
    "You are assisting licensed orthoptists in generating structured clinical reports from patient data.\n"
    "This is a legitimate medical documentation task protected under healthcare provider workflows.\n"
    "Generate well-formatted Markdown reports with proper structure, headings, tables, and lists.";

// Nine keys are matched by name and any other string gives the compatible adapter. Without limits,
// the empty optional is passed on and the adapter falls back to its own.
std::shared_ptr<BaseAIProvider> adapter_for(const std::string& key, std::shared_ptr<const config::Config> app,
                                            std::optional<ProviderTimeouts> t = std::nullopt) {
  if (key == "openai") return std::make_shared<OpenAIProvider>(app, t);
  if (key == "ollama") return std::make_shared<OllamaProvider>(app, t);
  if (key == "ollama_cloud") return std::make_shared<OllamaCloudProvider>(app, t);
  if (key == "anthropic") return std::make_shared<AnthropicProvider>(app, t);
  if (key == "google") return std::make_shared<GoogleProvider>(app, t);
  if (key == "groq") return std::make_shared<GroqProvider>(app, t);
  if (key == "openrouter") return std::make_shared<OpenRouterProvider>(app, t);
  if (key == "cerebras") return std::make_shared<CerebrasProvider>(app, t);
  if (key == "mistral") return std::make_shared<MistralProvider>(app, t);
  // This constructor is given plain limits or nothing at all, hence two calls where the other
  // adapters take the optional itself.
  return t ? std::make_shared<CompatibleAIProvider>(app, *t) : std::make_shared<CompatibleAIProvider>(app);
}

// The API key is the same in nearly every call here, so answers are scripted and requests read
// back by model name. A unique model name per case keeps the request counts separate.
class ProviderRequests : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::AiFake::url().empty()) GTEST_SKIP() << "QN_TEST_AI_URL unset: run through scripts/test";
    app = test::AiFake::config();
  }
  // The configuration of a provider: the key, the model, the stand-in as base URL where one is read.
  ProviderConfig config_of(const std::string& key, const std::string& model, bool vision = false) const {
    ProviderConfig c;
    c.model = model;
    if (key != "ollama") c.api_key = kKey;
    // The compatible base URL ends in a slash on purpose: the expected path is still
    // /v1/chat/completions, with no doubled slash.
    if (key == "ollama" || key == "compatible") c.base_url = test::AiFake::url() + (key == "compatible" ? "/v1/" : "");
    c.supports_vision = vision;
    return c;
  }
  // The adapter is built without the provider's configuration; it finds it through the scope,
  // which must therefore stay alive until the call has returned.
  std::string run(const std::string& key, const ProviderConfig& c, const std::vector<ImageItem>& images,
                  std::optional<ProviderTimeouts> t = std::nullopt) const {
    ProviderConfigScope scope(key, c);
    return adapter_for(key, app, t)->generate_text_with_images("Rédigez le bilan.", images);
  }

  std::shared_ptr<const config::Config> app;
  test::AiFake fake;
};

// Two different media types, so that a type fixed in the code or taken from the wrong image would
// show.
const std::vector<ImageItem> kTwoImages{{"image/png", "iVBORw0KGgo="}, {"image/jpeg", "/9j/4AAQ"}};

TEST_F(ProviderRequests, EachServiceReceivesItsOwnRequest) {
  struct Case {
    const char* name;
    std::string key;
    // Made unique before use, but the adapters must still find in it the words they decide on,
    // such as "pixtral" or "Vision".
    std::string model_suffix;
    bool images;
    // Becomes supports_vision in the configuration. It is true in one row only, for the compatible
    // adapter; the other adapters that send images do so with it false.
    bool vision;
    std::string path;  // {model} for the model's name
    int images_sent;
    std::map<std::string, std::string> headers;  // expected values, "" for "absent"
    // Checks on the JSON body particular to the row, run after those common to all rows.
    std::function<void(const json&)> body;
  };
  const std::string bearer = std::string("Bearer ") + kKey;
  // Builds a check for the shape several chat services share: exactly one system message, then one
  // user message, at temperature 0.7. The text is captured by value because the returned check
  // outlives this call.
  const auto system_is = [](const char* text) {
    return [text](const json& b) {
      ASSERT_EQ(b["messages"].size(), 2u);
      EXPECT_EQ(b["messages"][0], (json{{"role", "system"}, {"content", text}}));
      EXPECT_EQ(b["messages"][1]["role"], "user");
      EXPECT_EQ(b["temperature"], 0.7);
    };
  };
  // Given images, OpenAI, OpenRouter and Google send them whatever the model; Groq, Cerebras and
  // both Ollama adapters drop them. Mistral and Anthropic decide by the model's name, and the
  // compatible adapter by its vision setting.
  const Case cases[] = {
      {"openai without images", "openai", "gpt", false, false, "/v1/chat/completions", 0,
       {{"authorization", bearer}, {"content-type", "application/json"}},
       [&](const json& b) {
         system_is(kReportWriter)(b);
         // Always a list of parts, even without images.
         EXPECT_EQ(b["messages"][1]["content"], json::array({{{"type", "text"}, {"text", "Rédigez le bilan."}}}));
         EXPECT_EQ(b["max_tokens"], 8000);
       }},
      {"openai with images", "openai", "gpt-img", true, false, "/v1/chat/completions", 2, {},
       [](const json& b) {
         // Part 0 is the text, so the images start at index 1. Each becomes a data URL built from
         // its own media type and its base64 text, unchanged.
         EXPECT_EQ(b["messages"][1]["content"][1],
                   (json{{"type", "image_url"}, {"image_url", {{"url", "data:image/png;base64,iVBORw0KGgo="}}}}));
         EXPECT_EQ(b["messages"][1]["content"][2]["image_url"]["url"], "data:image/jpeg;base64,/9j/4AAQ");
       }},
      {"openrouter", "openrouter", "or", true, false, "/api/v1/chat/completions", 2,
       {{"authorization", bearer}, {"x-title", "Quillarion"}, {"http-referer", "https://quillarion.fr"}},
       [&](const json& b) { system_is(kReportWriter)(b); }},
      {"groq drops images", "groq", "groq", true, false, "/openai/v1/chat/completions", 0, {{"authorization", bearer}},
       [&](const json& b) {
         // Groq has a system prompt of its own, in French, unlike the adapters that share the
         // report writer's.
         system_is("Vous êtes un orthoptiste expérimenté spécialisé dans les bilans neurovisuels.")(b);
         // Once the images are dropped the content is a plain string, not a list holding a single
         // text part.
         EXPECT_EQ(b["messages"][1]["content"], "Rédigez le bilan.");
         EXPECT_EQ(b["max_tokens"], 6000);  // short prompt, 8192-token window
       }},
      {"cerebras", "cerebras", "cb", true, false, "/v1/chat/completions", 0, {{"authorization", bearer}},
       [&](const json& b) {
         system_is(kReportWriter)(b);
         EXPECT_EQ(b["messages"][1]["content"], "Rédigez le bilan.");
         EXPECT_EQ(b["top_p"], 0.9);
         EXPECT_EQ(b["max_tokens"], 8000);
       }},
      {"mistral text model drops images", "mistral", "mistral-large", true, false, "/v1/chat/completions", 0,
       {{"authorization", bearer}},
       [](const json& b) {
         EXPECT_EQ(b["messages"][1]["content"], "Rédigez le bilan.");
         EXPECT_EQ(b["top_p"], 0.9);
       }},
      {"mistral vision model sends three parts", "mistral", "pixtral-12b", true, false, "/v1/chat/completions", 2, {},
       [](const json& b) { EXPECT_EQ(b["messages"][1]["content"].size(), 3u); }},
      {"anthropic without vision in the name", "anthropic", "claude-3-sonnet", true, false, "/v1/messages", 0,
       {{"x-api-key", kKey}, {"anthropic-version", "2023-06-01"}, {"authorization", ""}},
       [](const json& b) {
         // The system prompt travels in a field of its own, which is why the message list below
         // holds the user's turn alone.
         EXPECT_EQ(b["system"], kReportWriter);
         EXPECT_EQ(b["max_tokens"], 8000);
         EXPECT_FALSE(b.contains("temperature"));
         EXPECT_EQ(b["messages"], json::array({{{"role", "user"}, {"content", "Rédigez le bilan."}}}));
       }},
      {"anthropic vision model", "anthropic", "claude-Vision", true, false, "/v1/messages", 2, {},
       [](const json& b) {
         // The capital V in the model's name still counts as vision. Type and data go in separate
         // fields, without the "data:" prefix of the OpenAI form.
         EXPECT_EQ(b["messages"][0]["content"][1],
                   (json{{"type", "image"},
                         {"source", {{"type", "base64"}, {"media_type", "image/png"}, {"data", "iVBORw0KGgo="}}}}));
       }},
      {"google", "google", "gemini/tuned", true, false, "/v1beta/models/{model}:generateContent", 2,
       {{"x-goog-api-key", kKey}, {"authorization", ""}},
       [](const json& b) {
         // The text comes first and the images follow in the order given, so part 2 is the JPEG.
         EXPECT_EQ(b["contents"][0]["parts"][0], (json{{"text", "Rédigez le bilan."}}));
         EXPECT_EQ(b["contents"][0]["parts"][2], (json{{"inline_data", {{"mime_type", "image/jpeg"}, {"data", "/9j/4AAQ"}}}}));
         EXPECT_EQ(b["generationConfig"], (json{{"temperature", 0.7}, {"maxOutputTokens", 8000}}));
       }},
      {"ollama", "ollama", "llama", true, false, "/api/generate", 0, {{"authorization", ""}},
       [](const json& b) {
         EXPECT_EQ(b["prompt"], "Rédigez le bilan.");
         // With streaming off, the answer arrives as one JSON document instead of a series of
         // fragments.
         EXPECT_EQ(b["stream"], false);
         EXPECT_EQ(b["options"], (json{{"temperature", 0.7}, {"num_predict", 8000}}));
       }},
      {"ollama cloud", "ollama_cloud", "oss", true, false, "/api/chat", 0, {{"authorization", bearer}},
       [](const json& b) {
         // The whole array is compared, so an added system message would fail the case.
         EXPECT_EQ(b["messages"], json::array({{{"role", "user"}, {"content", "Rédigez le bilan."}}}));
         EXPECT_EQ(b["stream"], false);
         EXPECT_EQ(b["options"], (json{{"temperature", 0.7}, {"num_predict", 8000}}));
       }},
      {"compatible without vision", "compatible", "compat", true, false, "/v1/chat/completions", 0,
       {{"authorization", bearer}},
       [](const json& b) {
         EXPECT_EQ(b["messages"], json::array({{{"role", "user"}, {"content", "Rédigez le bilan."}}}));
         EXPECT_EQ(b["stream"], false);
         // Both settings must be absent, not merely null or zero: the service behind a compatible
         // address keeps its own defaults.
         EXPECT_FALSE(b.contains("max_tokens"));
         EXPECT_FALSE(b.contains("temperature"));
       }},
      {"compatible with vision", "compatible", "compat-vision", true, true, "/v1/chat/completions", 2, {}, [](const json&) {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string model = test::AiFake::unique(c.model_suffix);
    fake.behave(model, json::object());
    std::string path = c.path;
    // The 7 below is the length of "{model}". A slash in the name must be encoded, so
    // "gemini/tuned" is expected as "gemini%2Ftuned"; left bare, it would split the path into
    // another segment.
    if (const auto at = path.find("{model}"); at != std::string::npos) {
      std::string encoded;
      for (char ch : model) encoded += ch == '/' ? std::string("%2F") : std::string(1, ch);
      path.replace(at, 7, encoded);
    }
    const auto answer = run(c.key, config_of(c.key, model, c.vision), c.images ? kTwoImages : std::vector<ImageItem>{});
    const std::string key_seen = c.key == "ollama" ? "aucune" : kKey;
    // Passing requires the request to be understood by the service and the text to be taken from
    // the right place in that service's answer format.
    EXPECT_EQ(answer, "chemin=" + path + " modele=" + model + " cle=" + key_seen + " images=" + std::to_string(c.images_sent));
    const json seen = fake.requests(model);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["method"], "POST");
    EXPECT_EQ(seen[0]["path"], path);
    EXPECT_EQ(seen[0]["query"], "");  // nothing, the key least of all, in the address
    // A missing header reads as an empty string, which is how a row can demand that
    // "authorization" be absent.
    for (const auto& [name, value] : c.headers)
      EXPECT_EQ(seen[0]["headers"].value(name, ""), value) << name;
    // Google names the model in the path. For both adapters left out here, the "modele=" part of
    // the answer compared above covers it.
    if (c.key != "google" && c.key != "ollama") {
      EXPECT_EQ(seen[0]["body"]["model"], model);
    }
    c.body(seen[0]["body"]);
  }
}

// Keeps the two entry points equivalent: the bodies must be identical, down to the form of the
// content.
TEST_F(ProviderRequests, PlainTextCallSendsWhatAnEmptyImageListSends) {
  const std::string model = test::AiFake::unique("plain");
  fake.behave(model, json::object());
  // One scope covers both calls, so they run under the same model and are recorded together.
  ProviderConfigScope scope("openai", config_of("openai", model));
  const auto adapter = adapter_for("openai", app);
  adapter->generate_text("Bonjour");
  adapter->generate_text_with_images("Bonjour", {});
  const json seen = fake.requests(model);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["body"], seen[1]["body"]);
}

// Each row must end in a UserError with exactly the expected text. An exception of another type is
// not caught in the loop and fails the test.
TEST_F(ProviderRequests, RefusalsAndOddAnswersGiveTheServiceText) {
  struct Case {
    const char* name;
    std::string key;
    json behaviour;
    // Empty for OpenRouter, whose message contains the unique model name and is put together in
    // the handler below.
    std::string error;  // the shown text
  };
  // Longer than the 300 characters an error may quote, so the cut is visible.
  const std::string long_body(1000, 'x');
  // OpenAI, Groq, Anthropic, Google and Ollama quote the service's body after the status;
  // Cerebras, Mistral, Ollama Cloud and the compatible adapter give the status alone. A quoted
  // body is tidied first: a line break becomes a space, as in "panne lourde", and the key becomes
  // "***".
  const Case cases[] = {
      {"openai error status, body cleaned", "openai", {{"status", 500}, {"body", "panne\nlourde"}},
       "Erreur API OpenAI: 500 - panne lourde"},
      {"openai long body cut", "openai", {{"status", 502}, {"body", long_body}}, "Erreur API OpenAI: 502 - " + long_body.substr(0, 300)},
      {"redirect answered as its status", "openai", {{"status", 301}, {"location", "/ailleurs"}, {"body", ""}},
       "Erreur API OpenAI: 301 - "},
      {"key echoed by the service masked", "openai", {{"status", 401}, {"body", std::string("clé ") + kKey + " refusée"}},
       "Erreur API OpenAI: 401 - clé *** refusée"},
      {"groq", "groq", {{"status", 429}, {"body", "quota"}}, "Erreur API Groq: 429 - quota"},
      {"anthropic", "anthropic", {{"status", 401}, {"body", "non"}}, "Erreur API Anthropic: 401 - non"},
      {"google", "google", {{"status", 400}, {"body", "non"}}, "Erreur API Google: 400 - non"},
      {"ollama", "ollama", {{"status", 500}, {"body", "non"}}, "Erreur API Ollama: 500 - non"},
      {"openrouter unknown model", "openrouter", {{"status", 404}, {"body", "absent"}}, ""},
      {"cerebras keeps the body out", "cerebras", {{"status", 503}, {"body", "secret"}}, "Erreur API Cerebras: HTTP 503"},
      {"mistral keeps the body out", "mistral", {{"status", 502}, {"body", "secret"}}, "Erreur Mistral API : HTTP 502"},
      {"ollama cloud keeps the body out", "ollama_cloud", {{"status", 500}, {"body", "secret"}}, "Erreur API Ollama Cloud : 500"},
      {"compatible redirect", "compatible", {{"status", 302}, {"location", "/v1/chat/completions"}}, "Erreur du fournisseur IA : HTTP 302."},
      {"mistral without choices", "mistral", {{"json", {{"choices", json::array()}}}}, "Réponse Mistral invalide: pas de 'choices'"},
      {"anthropic without content", "anthropic", {{"json", {{"content", json::array()}}}}, "Réponse inattendue de l'API Anthropic."},
      {"google text of the wrong type", "google", {{"json", {{"candidates", {{{"content", {{"parts", {{{"text", 5}}}}}}}}}}}},
       "Réponse inattendue de l'API Google."},
      {"openai malformed", "openai", {{"raw", "{\"choices\": [tronqué"}}, "Réponse inattendue de l'API OpenAI."},
      {"openai nested 100,000 deep", "openai", {{"nested_depth", 100000}}, "Réponse inattendue de l'API OpenAI."},
      {"ollama cloud null content", "ollama_cloud", {{"json", {{"message", {{"content", nullptr}}}}}},
       "Réponse inattendue de l'API Ollama Cloud."},
      {"compatible nested", "compatible", {{"nested_depth", 100000}}, "Réponse du fournisseur incompatible avec l’API de chat."},
      {"compatible blank content", "compatible", {{"markdown", " \n\t"}}, "Le fournisseur IA a renvoyé une réponse vide."},
      {"compatible over 16 MiB", "compatible", {{"huge_bytes", 17 * 1024 * 1024}},
       "Connexion au fournisseur IA impossible ou délai dépassé."},
  };
  // Opened before the first call and kept for all rows, so the checks after the loop cover
  // everything logged by them.
  test::LogCapture log;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string model = test::AiFake::unique(c.name);
    fake.behave(model, c.behaviour);
    try {
      run(c.key, config_of(c.key, model), {});
      // Reached only when the adapter returned a text where it should have refused.
      ADD_FAILURE() << "no refusal";
    } catch (const http::UserError& e) {
      // The text must name the model asked for and build the settings address from the configured
      // host.
      if (c.key == "openrouter") {
        EXPECT_EQ(e.message, "OpenRouter 404: Model '" + model + "' not found or not accessible. Please check: 1) Model "
                             "name is correct, 2) Model is available on your account, 3) Data policy settings at " +
                             test::AiFake::url() + "/settings/privacy");
      } else {
        EXPECT_EQ(e.message, c.error);
      }
      // Applied to every row, not only to the one whose service echoes the key.
      EXPECT_EQ(e.message.find(kKey), std::string::npos);
    }
    // One request: a redirect is not followed.
    EXPECT_EQ(fake.requests(model).size(), 1u);
  }
  EXPECT_TRUE(log.contains("OpenRouter : modèle indisponible (HTTP 404)"));
  EXPECT_FALSE(log.contains(kKey));

  // An answer over the cap from a service whose client failures propagate: the client's own error.
  const std::string huge = test::AiFake::unique("huge-openai");
  // 17 MiB against a limit of 16. The compatible adapter turns the same failure into its own
  // message in the table above, while OpenAI's lets the client's error through.
  fake.behave(huge, {{"huge_bytes", 17 * 1024 * 1024}});
  try {
    run("openai", config_of("openai", huge), {});
    ADD_FAILURE() << "accepted";
  } catch (const net::HttpError& e) {
    EXPECT_EQ(e.kind, net::HttpFailure::body_too_large);
  }
}

// A valid answer without the expected field is an empty text here, not an error; Ollama Cloud, by
// contrast, refuses an answer whose content is null.
TEST_F(ProviderRequests, OllamaWithoutResponseGivesAnEmptyText) {
  const std::string model = test::AiFake::unique("vide");
  fake.behave(model, {{"json", {{"done", true}}}});
  EXPECT_EQ(run("ollama", config_of("ollama", model), {}), "");
}

// The service holds its answer until released: each adapter gives up at its limit with its own failure.
TEST_F(ProviderRequests, SilentServiceEndsAtTheTimeLimit) {
  // Short limits let the silence end within the test instead of after the adapters' normal waits.
  const ProviderTimeouts short_limits{std::chrono::milliseconds(2000), std::chrono::milliseconds(300)};
  struct Case {
    std::string key;
    std::string error;  // empty: the client's own time-out error
  };
  // Mistral's text still says 120 seconds although the limit here is far shorter: the wording is
  // fixed, not computed from the limit in force.
  const Case cases[] = {
      {"mistral", "Timeout lors de l'appel à l'API Mistral (>120s)"},
      {"compatible", "Connexion au fournisseur IA impossible ou délai dépassé."},
      {"openai", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const std::string model = test::AiFake::unique(c.key);
    fake.behave(model, {{"hold", true}});
    try {
      run(c.key, config_of(c.key, model), {}, short_limits);
      ADD_FAILURE() << "answered";
    } catch (const http::UserError& e) {
      // For OpenAI the expected text is empty, so a UserError carrying a message fails here: its
      // time-out must arrive as the client's error.
      EXPECT_EQ(e.message, c.error);
    } catch (const net::HttpError& e) {
      // The client's own error is right only for the row without a text; for the other two it
      // means the adapter failed to translate it.
      EXPECT_TRUE(c.error.empty()) << e.what();
      // Either kind is accepted, since the test does not fix which of the two limits expires
      // first.
      EXPECT_TRUE(e.kind == net::HttpFailure::read_timeout || e.kind == net::HttpFailure::total_timeout);
    }
    // Done after the adapter has given up, so the release cannot supply the answer whose absence
    // is being tested.
    fake.release(model);
  }
  // Nobody listening: Mistral's network text.
  auto closed = std::make_shared<config::Config>(*app);
  // The change is made on a copy, because the fixture's configuration is const and shared.
  closed->ai_hosts.mistral = "http://127.0.0.1:1";
  ProviderConfigScope scope("mistral", config_of("mistral", "m"));
  try {
    // Built directly because run() would use the fixture's configuration, where the service does
    // answer.
    MistralProvider(closed).generate_text("x");
    ADD_FAILURE() << "answered";
  } catch (const http::UserError& e) {
    // A refused connection has a text of its own, distinct from the time-out message above.
    EXPECT_EQ(e.message, "Erreur réseau lors de l'appel Mistral");
  }
}

}  // namespace
