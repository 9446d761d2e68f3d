// Streamed answers from the AI services' stand-in: each service's request and stream, the pieces handed on
// in order, refusals checked before a piece, streams that end early, and a consumer that leaves.
#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/services/ai/providers.hpp"
#include "app/services/ai/streaming.hpp"
#include "config/config.hpp"
#include "framework/http/user_error.hpp"
#include "tests/support/ai_fake.hpp"

namespace {

using namespace qn;
using namespace qn::ai;
using json = nlohmann::json;

constexpr const char* kStreamKey = "cle-flux-5555";

std::string sse(const json& event) { return "data: " + event.dump() + "\n\n"; }
std::string nd(const json& event) { return event.dump() + "\n"; }

class StreamText : public ::testing::Test {
 protected:
  void SetUp() override {
    if (test::AiFake::url().empty()) GTEST_SKIP() << "QN_TEST_AI_URL unset: run through scripts/test";
    app = test::AiFake::config();
  }
  ProviderConfig config_of(const std::string& key, const std::string& model) const {
    ProviderConfig c;
    c.model = model;
    c.api_key = kStreamKey;
    c.base_url = test::AiFake::url() + (key == "compatible" ? "/v1" : "");
    return c;
  }
  // The pieces of a whole stream, or the text of the failure that ended it (after "!").
  std::vector<std::string> read_all(const std::string& key, const std::string& model) const {
    auto stream = stream_text(*app, key, config_of(key, model), "Bonjour");
    std::vector<std::string> out;
    std::string piece;
    try {
      while (stream.next(piece)) out.push_back(piece);
    } catch (const http::UserError& e) {
      out.push_back("!" + e.message);
    }
    return out;
  }

  std::shared_ptr<const config::Config> app;
  test::AiFake fake;
};

TEST_F(StreamText, EachServiceStreamsItsOwnFormat) {
  struct Case {
    std::string key;
    std::string path;  // {model}: the model's name
    std::function<void(const json& headers, const json& body)> check;
  };
  const std::string bearer = std::string("Bearer ") + kStreamKey;
  const auto default_body = [&](const json& h, const json& b) {
    EXPECT_EQ(h.value("authorization", ""), bearer);
    EXPECT_EQ(b["messages"], json::array({{{"role", "user"}, {"content", "Bonjour"}}}));
    EXPECT_EQ(b["stream"], true);
    EXPECT_FALSE(b.contains("temperature"));
  };
  const Case cases[] = {
      {"openai", "/v1/chat/completions", default_body},
      {"groq", "/openai/v1/chat/completions", default_body},
      {"openrouter", "/api/v1/chat/completions", default_body},
      {"cerebras", "/v1/chat/completions", default_body},
      {"mistral", "/v1/chat/completions", default_body},
      {"compatible", "/v1/chat/completions", default_body},
      {"ollama_cloud", "/api/chat",
       [&](const json& h, const json& b) {
         default_body(h, b);
         EXPECT_EQ(b["options"], (json{{"num_predict", 8000}}));
       }},
      {"ollama", "/api/generate",
       [](const json&, const json& b) {
         EXPECT_EQ(b["prompt"], "Bonjour");
         EXPECT_EQ(b["stream"], true);
         EXPECT_EQ(b["options"], (json{{"num_predict", 8000}}));
       }},
      {"anthropic", "/v1/messages",
       [](const json& h, const json& b) {
         EXPECT_EQ(h.value("x-api-key", ""), kStreamKey);
         EXPECT_EQ(h.value("anthropic-version", ""), "2023-06-01");
         EXPECT_FALSE(h.contains("authorization"));
         EXPECT_EQ(b["max_tokens"], 8000);
       }},
      {"google", "/v1beta/models/{model}:streamGenerateContent",
       [](const json& h, const json& b) {
         EXPECT_EQ(h.value("x-goog-api-key", ""), kStreamKey);
         EXPECT_FALSE(h.contains("authorization"));
         EXPECT_EQ(b, (json{{"contents", {{{"parts", {{{"text", "Bonjour"}}}}}}},
                            {"generationConfig", {{"maxOutputTokens", 8000}}}}));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    // A slash in the model's name: Gemini's is sent percent-encoded.
    const std::string model = test::AiFake::unique(c.key + "/m");
    fake.behave(model, {{"markdown", "Le patient voit bien de loin."}});
    std::string path = c.path;
    if (const auto at = path.find("{model}"); at != std::string::npos)
      path.replace(at, 7, std::string(model).replace(model.find('/'), 1, "%2F"));
    const auto pieces = read_all(c.key, model);
    // The stand-in cuts the text into three pieces: each is handed on as it came.
    EXPECT_EQ(pieces, (std::vector<std::string>{"Le pa", "tient v", "oit bien de loin."}));
    const json seen = fake.requests(model);
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["path"], path);
    EXPECT_EQ(seen[0]["query"], c.key == "google" ? "?alt=sse" : "");
    c.check(seen[0]["headers"], seen[0]["body"]);
  }
}

TEST_F(StreamText, ScriptedStreamsEndAsTheirEventsSay) {
  const auto chat = [](const json& delta, const json& finish = nullptr) {
    return sse({{"choices", {{{"index", 0}, {"delta", delta}, {"finish_reason", finish}}}}});
  };
  const auto gemini = [](const json& parts, const json& finish = nullptr) {
    json candidate = {{"content", {{"parts", parts}}}};
    if (!finish.is_null()) candidate["finishReason"] = finish;
    return sse({{"candidates", {candidate}}});
  };
  const auto claude = [](const json& delta) { return sse({{"type", "content_block_delta"}, {"delta", delta}}); };
  struct Case {
    const char* name;
    std::string key;
    std::vector<json> events;
    std::vector<std::string> pieces;  // then "!" and the failure's text, if any
  };
  // data: {"choices": [{"delta": {"content": "<0xff>"}}]} and an empty line, as bytes.
  const json not_utf8 = {{"base64", "ZGF0YTogeyJjaG9pY2VzIjogW3siZGVsdGEiOiB7ImNvbnRlbnQiOiAi/yJ9fV19Cgo="}};
  const Case cases[] = {
      {"data of one event over two lines", "openai",
       {"data: {\"choices\": [{\"delta\":\ndata: {\"content\": \"joint\"}}]}\n\n", "data: [DONE]\n\n"}, {"joint"}},
      {"null content skipped", "openai", {chat({{"content", nullptr}}), chat({{"content", "a"}}), "data: [DONE]\n\n"}, {"a"}},
      {"end before [DONE]", "groq", {chat({{"content", "déjà dit"}})},
       {"déjà dit", "!Connexion interrompue avant la fin de la réponse."}},
      {"length stop refused before its piece", "mistral", {chat({{"content", "a"}}), chat({{"content", "b"}}, "length")},
       {"a", "!Le fournisseur n’a pas terminé la réponse."}},
      {"content filter", "compatible", {chat({{"content", "x"}}, "content_filter")}, {"!Le fournisseur n’a pas terminé la réponse."}},
      {"piece that is not text", "openai", {chat({{"content", 42}})}, {"!Format de flux IA invalide."}},
      {"error event", "openrouter", {chat({{"content", "a"}}), sse({{"error", {{"message", "surcharge"}}}})},
       {"a", "!Le fournisseur a interrompu la génération."}},
      {"event that is not JSON", "cerebras", {"data: {pas du json\n\n"}, {"!Flux IA interrompu ou incompatible. Réessayez."}},
      {"event that is not an object", "cerebras", {"data: [1, 2]\n\n"}, {"!Flux IA interrompu ou incompatible. Réessayez."}},
      {"bytes that are not UTF-8", "openai", {not_utf8},
       {"!Flux IA interrompu ou incompatible. Réessayez."}},
      {"gemini thought parts skipped", "google",
       {gemini({{{"text", "je réfléchis"}, {"thought", true}}, {{"text", "Réponse"}}}), gemini({{{"text", "."}}}, "STOP")},
       {"Réponse", "."}},
      {"gemini max tokens refused before its text", "google",
       {gemini({{{"text", "a"}}}), gemini({{{"text", "b"}}}, "MAX_TOKENS")}, {"a", "!Le fournisseur n’a pas terminé la réponse."}},
      {"anthropic reasoning deltas skipped", "anthropic",
       {claude({{"type", "thinking_delta"}, {"thinking", "hmm"}}), claude({{"type", "text_delta"}, {"text", "Oui"}}),
        sse({{"type", "message_stop"}})},
       {"Oui"}},
      {"anthropic max tokens", "anthropic",
       {claude({{"type", "text_delta"}, {"text", "a"}}), sse({{"type", "message_delta"}, {"delta", {{"stop_reason", "max_tokens"}}}})},
       {"a", "!Le fournisseur n’a pas terminé la réponse."}},
      {"anthropic error event", "anthropic", {sse({{"type", "error"}, {"error", {{"type", "overloaded_error"}}}})},
       {"!Le fournisseur a interrompu la génération."}},
      {"ollama length limit", "ollama", {nd({{"response", "a"}, {"done", false}}), nd({{"response", "b"}, {"done", true}, {"done_reason", "length"}})},
       {"a", "!Réponse interrompue : limite du modèle atteinte."}},
      {"ollama done with a last piece", "ollama", {nd({{"response", "a"}}), "\n", nd({{"response", "b"}, {"done", true}})}, {"a", "b"}},
      {"ollama cloud end before done", "ollama_cloud", {nd({{"message", {{"content", "a"}}}, {"done", false}})},
       {"a", "!Connexion interrompue avant la fin de la réponse."}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string model = test::AiFake::unique(c.name);
    fake.behave(model, {{"events", c.events}});
    EXPECT_EQ(read_all(c.key, model), c.pieces);
  }
}

TEST_F(StreamText, RefusesBeforeReadingABody) {
  struct Case {
    const char* name;
    std::string key;
    json behaviour;
    std::string base_url;  // for compatible; the stand-in when empty
    std::string error;
  };
  const Case cases[] = {
      {"error status", "openai", {{"status", 503}}, "", "Flux IA indisponible (HTTP 503)."},
      {"redirect not followed", "compatible", {{"status", 301}, {"location", "/v1/chat/completions"}}, "",
       "Flux IA indisponible (HTTP 301)."},
      {"invalid base URL", "compatible", json::object(), "http://moi:mdp@exemple.fr",
       "Indiquez une URL HTTP(S), sans identifiants, paramètres ni fragment."},
      {"unknown provider", "inconnu", json::object(), "", "Fournisseur IA inconnu."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string model = test::AiFake::unique(c.name);
    fake.behave(model, c.behaviour);
    ProviderConfig cfg = config_of(c.key, model);
    if (!c.base_url.empty()) cfg.base_url = c.base_url;
    auto stream = stream_text(*app, c.key, cfg, "Bonjour");
    std::string piece;
    try {
      stream.next(piece);
      ADD_FAILURE() << "no refusal";
    } catch (const http::UserError& e) {
      EXPECT_EQ(e.message, c.error);
    }
    EXPECT_FALSE(stream.next(piece)) << "a failed stream stays ended";
  }
}

// Nothing is sent before the first piece is asked for; a consumer that leaves mid-stream closes the
// exchange, and the service sees the connection go.
TEST_F(StreamText, ConsumerControlsTheExchange) {
  const std::string model = test::AiFake::unique("held");
  fake.behave(model, {{"hold_at", 1},
                      {"events", {sse({{"choices", {{{"delta", {{"content", "premier"}}}}}}}),
                                  sse({{"choices", {{{"delta", {{"content", "jamais lu"}}}}}}}), "data: [DONE]\n\n"}}});
  auto stream = stream_text(*app, "openai", config_of("openai", model), "Bonjour");
  EXPECT_TRUE(fake.requests(model).empty()) << "sent before the first piece was asked for";
  std::string piece;
  ASSERT_TRUE(stream.next(piece));
  EXPECT_EQ(piece, "premier");  // handed on while the stream is held
  stream.close();
  EXPECT_FALSE(stream.next(piece));
  // The stand-in notices the closed connection on its own schedule: wait for that state.
  bool closed = false;
  for (int i = 0; i < 500 && !closed; ++i) {
    closed = fake.requests(model)[0].value("closed_early", false);
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(closed);
  fake.release(model);
}

TEST_F(StreamText, StreamOverTheCapIsRefused) {
  const std::string model = test::AiFake::unique("huge");
  // A line that never ends, far beyond the cap.
  fake.behave(model, {{"huge_bytes", 3'000'000}});
  // huge_bytes answers without streaming: the body is read as a stream all the same.
  EXPECT_EQ(read_all("ollama", model), (std::vector<std::string>{"!Flux du fournisseur trop volumineux."}));
}

}  // namespace
