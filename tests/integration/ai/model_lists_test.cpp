// The model lists against the AI services' stand-in: what each service is asked, the entries kept, their
// labels and order, Gemini's pages, the caps, and the failures that all end in an empty list.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/services/ai/model_lists.hpp"
#include "app/services/ai/providers.hpp"
#include "config/config.hpp"
#include "tests/support/ai_fake.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using namespace qn;
using namespace qn::ai;
using json = nlohmann::json;

// Each test scripts an answer in the fake under an API key of its own, calls a ModelFetcher with
// that key, then reads back by the same key what reached the service. The key is therefore both
// the credential being sent and the handle that keeps one case's requests apart from another's.
class ModelLists : public ::testing::Test {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp and the test body does not run, so no test sees the null app
    // that is left here.
    if (test::AiFake::url().empty()) GTEST_SKIP() << "QN_TEST_AI_URL unset: run through scripts/test";
    app = test::AiFake::config();
  }
  // An empty base URL leaves the address to the configuration; the "compatible" cases are the ones
  // that pass their own.
  static ProviderConfig keyed(const std::string& key, const std::string& base_url = {}) {
    ProviderConfig c;
    c.api_key = key;
    c.base_url = base_url;
    return c;
  }
  // Order is kept, so a single vector comparison checks which entries were kept and in what
  // sequence.
  static std::vector<std::string> ids(const std::vector<ModelEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.id);
    return out;
  }
  static std::vector<std::string> names(const std::vector<ModelEntry>& entries) {
    std::vector<std::string> out;
    for (const auto& e : entries) out.push_back(e.name);
    return out;
  }

  std::shared_ptr<const config::Config> app;
  test::AiFake fake;
};

// Every row takes the same path: script the answer, fetch, compare ids and labels, then inspect
// the one request. The inputs are arranged so that a wrong sort or a missing filter changes the
// result.
TEST_F(ModelLists, EachServiceListIsFilteredLabelledAndOrdered) {
  struct Case {
    std::string provider;
    json answer;
    std::string path;
    std::vector<std::string> ids;
    std::vector<std::string> names;
  };
  // Taking a vector makes the outer braces at the call sites a list of items, while the inner ones
  // still build JSON objects from key and value pairs.
  const auto data = [](std::vector<json> items) { return json{{"data", items}}; };
  // Shared by two services to show their different rules: openai drops dall-e-3 and sorts the
  // rest, groq keeps all three in the order received.
  const json data_abc = data({{{"id", "gpt-4o"}}, {{"id", "dall-e-3"}}, {{"id", "gpt-3.5-turbo"}}});
  // Sent in reverse alphabetical order and expected unchanged, which shows that this list is not
  // sorted. The entry without a display name still gets the dash, giving a label that ends in a
  // dash and a space.
  const json anthropic = data({{{"id", "claude-b"}, {"display_name", "Claude B"}}, {{"id", "claude-a"}}});
  // Expected as alpha, zeta. Sorting on the bytes of the labels would give the reverse, because
  // the 'Z' of "Zeta 70B" comes before the 'a' of "alpha".
  const json cerebras = data({{{"id", "zeta"}, {"name", "Zeta 70B"}}, {{"id", "alpha"}}});
  // Pixtral-Large is expected first, which a case-insensitive sort by id would not give. Its
  // capital P does not prevent the "(vision)" mark.
  const json mistral = data({{{"id", "mistral-small"}}, {{"id", "Pixtral-Large"}, {"name", "Pixtral L"}}});
  // The expected order follows the length of the ids: 3, 3, 5 and 9 characters. "a/b" has no price
  // and counts as free; "a/bb:free" is free by its suffix although its price is 0.5. The context
  // of 131072 is shown as 131k, so it is divided by 1000, not 1024.
  const json openrouter = data({
      {{"id", "aa/bb"}, {"pricing", {{"prompt", "0.000001"}}}},
      {{"id", "a/bb:free"}, {"name", "B libre"}, {"context_length", 131072}, {"pricing", {{"prompt", "0.5"}}}},
      {{"id", "a/b"}},
      {{"id", "x/y"}, {"pricing", {{"prompt", "gratuit ?"}}}},
  });
  // This service lists under "models" and identifies by "name"; the part after the colon stays in
  // the id.
  const json tags = {{"models", json::array({{{"name", "gpt-oss:120b"}}, {{"name", "qwen3"}}})}};
  // The bare string and the numeric id are skipped one by one: a bad element costs its own entry,
  // not the whole list.
  const json compatible = data({{{"id", "local-b"}}, json("pas un objet"), {{"id", 7}}, {{"id", "local-a"}}});
  using Names = std::vector<std::string>;
  const Case cases[] = {
      {"openai", data_abc, "/v1/models", {"gpt-3.5-turbo", "gpt-4o"}, {"gpt-3.5-turbo", "gpt-4o"}},
      {"anthropic", anthropic, "/v1/models", {"claude-b", "claude-a"}, {"claude-b \u2014 Claude B", "claude-a \u2014 "}},
      {"groq", data_abc, "/openai/v1/models", Names{"gpt-4o", "dall-e-3", "gpt-3.5-turbo"},
       Names{"gpt-4o", "dall-e-3", "gpt-3.5-turbo"}},
      {"cerebras", cerebras, "/v1/models", {"alpha", "zeta"}, {"alpha", "Zeta 70B"}},
      {"mistral", mistral, "/v1/models", {"Pixtral-Large", "mistral-small"}, {"Pixtral L (vision)", "mistral-small"}},
      {"openrouter", openrouter, "/api/v1/models", {"a/b", "x/y", "aa/bb", "a/bb:free"},
       {"a/b (gratuit)", "x/y", "aa/bb", "B libre (131k ctx) (gratuit)"}},
      {"ollama_cloud", tags, "/api/tags", {"gpt-oss:120b", "qwen3"}, {"gpt-oss:120b", "qwen3"}},
      {"compatible", compatible, "/v1/models", {"local-b", "local-a"}, {"local-b", "local-a"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.provider);
    const std::string key = test::AiFake::unique(c.provider);
    fake.behave(key, {{"json", c.answer}});
    const ModelFetcher fetcher(app);
    const auto entries =
        fetcher.fetch_models_for_provider(c.provider, keyed(key, c.provider == "compatible" ? test::AiFake::url() + "/v1" : ""));
    EXPECT_EQ(ids(entries), c.ids);
    EXPECT_EQ(names(entries), c.names);
    const json seen = fake.requests(key);
    // An assertion rather than an expectation, because the lines below index seen[0], which must
    // exist.
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_EQ(seen[0]["method"], "GET");
    EXPECT_EQ(seen[0]["path"], c.path);
    if (c.provider == "anthropic") {
      EXPECT_EQ(seen[0]["headers"].value("x-api-key", ""), key);
      EXPECT_EQ(seen[0]["headers"].value("anthropic-version", ""), "2023-06-01");
    } else {
      EXPECT_EQ(seen[0]["authorization"], "Bearer " + key);
    }
    if (c.provider == "openrouter") {
      EXPECT_EQ(entries[0].is_free, true);
      EXPECT_EQ(entries[1].is_free, false);  // a price that is no number leaves the id's verdict
      EXPECT_EQ(entries[2].is_free, false);  // one millionth is not free
    }
    // The flag has to agree with the label: entry 0 is Pixtral-Large, the one marked "(vision)".
    if (c.provider == "mistral") {
      EXPECT_EQ(entries[0].is_vision, true);
      EXPECT_EQ(entries[1].is_vision, false);
    }
  }
}

// Two pages give two models: the "models/" prefix is removed from the ids, and the embedding model
// is dropped because generateContent is not among its methods.
TEST_F(ModelLists, GeminiListingFollowsItsPagesWithTheKeyInAHeader) {
  const std::string key = test::AiFake::unique("google");
  const auto model = [](const char* name, const char* label, json methods) {
    return json{{"name", name}, {"displayName", label}, {"supportedGenerationMethods", methods}};
  };
  // The first page's token "1" must come back as pageToken=1 in the second request; the second
  // page has no token, which ends the listing.
  fake.behave(key, {{"pages",
                     {{{"models", {model("models/gemini-1.5-pro", "Gemini 1.5 Pro", {"generateContent", "countTokens"}),
                                   model("models/embedding-001", "Embedding", {"embedContent"})}},
                       {"nextPageToken", "1"}},
                      {{"models", {model("models/gemini-2.0-flash", "Gemini 2.0 Flash", {"generateContent"})}}}}}});
  const auto entries = ModelFetcher(app).fetch_models_for_provider("google", keyed(key));
  EXPECT_EQ(ids(entries), (std::vector<std::string>{"gemini-1.5-pro", "gemini-2.0-flash"}));
  EXPECT_EQ(entries[0].name, "gemini-1.5-pro \u2014 Gemini 1.5 Pro");
  const json seen = fake.requests(key);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0]["headers"].value("x-goog-api-key", ""), key);
  // Checked on both requests, since the query changes from one page to the next.
  for (const auto& r : seen) EXPECT_EQ(r["query"].get<std::string>().find(key), std::string::npos);
  EXPECT_NE(seen[1]["query"].get<std::string>().find("pageToken=1"), std::string::npos);

  // A listing whose every page points to another stops at twenty pages.
  const std::string endless = test::AiFake::unique("google-endless");
  // Thirty pages are more than the limit, so the scripted pages cannot run out first. They hold no
  // models, which leaves the request count as the evidence of the stop.
  json pages = json::array();
  for (int i = 0; i < 30; ++i)
    pages.push_back({{"models", json::array()}, {"nextPageToken", std::to_string(i + 1)}});
  fake.behave(endless, {{"pages", pages}});
  EXPECT_TRUE(ModelFetcher(app).fetch_google_models(endless).empty());
  EXPECT_EQ(fake.requests(endless).size(), 20u);
}

// Groq keeps the service's order, so a last id of m1999 shows that the first 2000 of the 2500
// entries were kept. Had the ids been sorted as text after the cut, the last would be m999.
TEST_F(ModelLists, ListsAreCappedAtTwoThousandEntries) {
  const std::string key = test::AiFake::unique("groq-big");
  json data = json::array();
  for (int i = 0; i < 2500; ++i) data.push_back({{"id", "m" + std::to_string(i)}});
  fake.behave(key, {{"json", {{"data", data}}}});
  const auto entries = ModelFetcher(app).fetch_groq_models(key);
  ASSERT_EQ(entries.size(), 2000u);
  EXPECT_EQ(entries.back().id, "m1999");
}

// A failure must not escape as an exception: the caller gets an empty list, and the log is where
// the cause can be read.
TEST_F(ModelLists, EveryFailureGivesAnEmptyList) {
  test::LogCapture log;
  struct Case {
    const char* name;
    std::string provider;
    json behaviour;  // null: no request expected
    std::string base_url;
    std::string logged;
  };
  // The redirect points to a path that lists models, so following it would show as a second
  // request. The deeply nested answer must end as an ordinary parse failure.
  const Case cases[] = {
      {"refused status", "openai", {{"status", 401}, {"body", "secret-body"}}, "", "Erreur OpenAI API: 401"},
      {"redirect", "mistral", {{"status", 301}, {"location", "/v1/models"}}, "", "Erreur Mistral API: 301"},
      {"malformed", "cerebras", {{"raw", "{\"data\": ["}}, "", "Erreur lors de la récupération des modèles Cerebras"},
      {"nested 100,000 deep", "groq", {{"nested_depth", 100000}}, "", "Erreur lors de la récupération des modèles Groq"},
      {"list of the wrong type", "anthropic", {{"json", {{"data", "rien"}}}}, "",
       "Erreur lors de la récupération des modèles Anthropic"},
      {"gemini status", "google", {{"status", 500}}, "", "Erreur lors de la récupération des modèles Google"},
      {"compatible status", "compatible", {{"status", 404}}, "/v1", "Erreur générale lors de la récupération des modèles pour compatible"},
      {"compatible invalid base URL", "compatible", nullptr, "ftp://exemple.fr",
       "Erreur générale lors de la récupération des modèles pour compatible"},
      {"unknown provider", "inconnu", nullptr, "", "Provider non supporté: inconnu"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string key = test::AiFake::unique(c.name);
    if (!c.behaviour.is_null()) fake.behave(key, c.behaviour);
    const std::string base = c.base_url.starts_with("/") ? test::AiFake::url() + c.base_url : c.base_url;
    EXPECT_TRUE(ModelFetcher(app).fetch_models_for_provider(c.provider, keyed(key, base)).empty());
    EXPECT_TRUE(log.contains(c.logged));
    // A count of one also shows that a failed call is not tried again.
    if (!c.behaviour.is_null()) {
      EXPECT_EQ(fake.requests(key).size(), 1u);
    }
  }
  // The body of the 401 answer stays out of the log, which records the status alone.
  EXPECT_FALSE(log.contains("secret-body"));

  // No key, no request: the stand-in would answer a keyless call under "aucune".
  fake.behave("aucune", json::object());
  for (const char* provider : {"openai", "ollama_cloud", "anthropic", "google", "groq", "openrouter", "cerebras", "mistral"})
    EXPECT_TRUE(ModelFetcher(app).fetch_models_for_provider(provider, keyed("")).empty()) << provider;
  // An empty list alone could also come from a failed call; the absence of requests shows that
  // none was made.
  EXPECT_TRUE(fake.requests("aucune").empty());
  // Keys never reach the log.
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("ModelLists."), std::string::npos) << line;
}

TEST_F(ModelLists, SlowServiceEndsWithinTheLimit) {
  const std::string key = test::AiFake::unique("lent");
  fake.behave(key, {{"hold", true}});
  // The stand-in holds every answer under this key; a short limit ends the wait.
  EXPECT_TRUE(ModelFetcher(app, std::chrono::milliseconds(300)).fetch_openai_models(key).empty());
  // Releasing earlier would let the answer through before the limit had been tested.
  fake.release(key);
}

}  // namespace
