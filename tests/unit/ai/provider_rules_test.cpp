// The adapters' rules that need no service: Groq's output budget, Mistral's vision test, the refusals made
// before any request, the per-thread configuration, the connection test's outcomes and what of a service's
// answer may be shown.
#include <gtest/gtest.h>

#include <barrier>
#include <memory>
#include <stdexcept>
#include <thread>

#include "app/services/ai/ai_http.hpp"
#include "app/services/ai/providers.hpp"
#include "config/config.hpp"
#include "framework/http/user_error.hpp"

namespace {

using namespace qn::ai;

TEST(GroqBudget, LeavesRoomForThePromptWithinItsBounds) {
  struct Case {
    const char* model;
    std::size_t prompt_chars;
    int budget;
  };
  const Case cases[] = {
      {"llama3-70b-8192", 20'000, 2872},    // (8192 - 5000) * 0.9
      {"llama3-70b-8192", 40'000, 2000},    // nothing left: the floor
      {"openai/gpt-oss-120b", 100, 6000},   // a large window: the ceiling
      {"mixtral-8x7b-32768", 120'000, 2491},  // (32768 - 30000) * 0.9
      {"mixtral-8x7b-32768", 100'000, 6000},
      {"modele-inconnu", 4'000, 6000},      // 8192 by default: (8192 - 1000) * 0.9 = 6472
      {"modele-inconnu", 16'000, 3772},     // (8192 - 4000) * 0.9 = 3772.8, truncated
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.model) + " " + std::to_string(c.prompt_chars));
    EXPECT_EQ(groq_max_tokens(c.model, std::string(c.prompt_chars, 'a')), c.budget);
  }
  // Characters, not bytes: 20,000 accented letters are 40,000 bytes.
  std::string accented;
  for (int i = 0; i < 20'000; ++i) accented += "é";
  EXPECT_EQ(groq_max_tokens("llama3-70b-8192", accented), 2872);
}

TEST(MistralVision, RecognisesPixtralModelsInAnyCase) {
  EXPECT_TRUE(MistralProvider::is_vision_model("pixtral-12b"));
  EXPECT_TRUE(MistralProvider::is_vision_model("Pixtral-Large-2411"));
  EXPECT_FALSE(MistralProvider::is_vision_model("mistral-large-latest"));
  EXPECT_FALSE(MistralProvider::is_vision_model("pix"));
}

// No key, no model, no valid address: refused with the adapter's text before any request (the hosts
// point at an address nothing listens on, so a request would fail otherwise).
TEST(AdapterRefusals, ComeBeforeAnyRequest) {
  auto app = std::make_shared<qn::config::Config>();
  const std::string nowhere = "http://192.0.2.1";
  app->ai_hosts = {nowhere, nowhere, nowhere, nowhere, nowhere, nowhere, nowhere, nowhere};
  struct Case {
    const char* key;
    std::shared_ptr<BaseAIProvider> adapter;
    ProviderConfig config;
    const char* error;
  };
  const Case cases[] = {
      {"openai", std::make_shared<OpenAIProvider>(app), {}, "Clé API OpenAI non configurée"},
      {"openrouter", std::make_shared<OpenRouterProvider>(app), {}, "Clé API OpenRouter non configurée"},
      {"groq", std::make_shared<GroqProvider>(app), {}, "Clé API Groq non configurée"},
      {"cerebras", std::make_shared<CerebrasProvider>(app), {}, "Clé API Cerebras non configurée"},
      {"mistral", std::make_shared<MistralProvider>(app), {}, "Clé API Mistral non configurée"},
      {"anthropic", std::make_shared<AnthropicProvider>(app), {}, "Clé API Anthropic non configurée"},
      {"google", std::make_shared<GoogleProvider>(app), {}, "Clé API Google non configurée"},
      {"ollama_cloud", std::make_shared<OllamaCloudProvider>(app), {}, "Clé API Ollama Cloud non configurée"},
      {"compatible", std::make_shared<CompatibleAIProvider>(app), {.model = "m", .base_url = "ftp://x"},
       "Indiquez une URL HTTP(S), sans identifiants, paramètres ni fragment."},
      {"compatible", std::make_shared<CompatibleAIProvider>(app), {.model = " ", .base_url = nowhere},
       "Modèle IA non configuré."},
      {"ollama", std::make_shared<OllamaProvider>(app), {.base_url = "http://a b"}, "URL de base invalide."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    ProviderConfigScope scope(c.key, c.config);
    try {
      c.adapter->generate_text("Bonjour");
      ADD_FAILURE() << "no refusal";
    } catch (const qn::http::UserError& e) {
      EXPECT_EQ(e.message, c.error);
    }
  }
  // The base operation is for subclasses only.
  EXPECT_THROW(BaseAIProvider(app).generate_text("x"), qn::http::UserError);
}

TEST(ProviderOverride, IsSeenByItsOwnThreadOnly) {
  qn::config::Env env{{"DATABASE_URL", "postgresql://localhost/x"}, {"SECRET_KEY", std::string(40, 'k')},
                      {"OPENAI_API_KEY", "cle-globale"}, {"OPENAI_MODEL", "gpt-4"}};
  const auto app = qn::config::mode_config("production", env);
  std::barrier both_set(2), both_read(2);
  std::string seen[2];
  std::thread other([&] {
    both_set.arrive_and_wait();  // the main thread's override is in place
    seen[1] = get_ai_provider_config(app, "openai").api_key;
    both_read.arrive_and_wait();
  });
  {
    ProviderConfigScope scope("openai", {.api_key = "cle-de-la-requete", .model = "gpt-4o"});
    both_set.arrive_and_wait();
    seen[0] = get_ai_provider_config(app, "openai").api_key;
    both_read.arrive_and_wait();
    // Another provider's entry is not in the override: the application's entry answers.
    EXPECT_EQ(get_ai_provider_config(app, "groq").model, "llama3-70b-8192");
  }
  other.join();
  EXPECT_EQ(seen[0], "cle-de-la-requete");
  EXPECT_EQ(seen[1], "cle-globale");
  EXPECT_EQ(get_ai_provider_config(app, "openai").api_key, "cle-globale");  // restored at the scope's end
  EXPECT_FALSE(get_ai_provider_config(app, "mistral").present);            // nothing configured: empty
}

// Answers with the model its call runs under, or fails as the prompt asks.
class ScriptedProvider : public BaseAIProvider {
 public:
  using BaseAIProvider::BaseAIProvider;
  std::string generate_text_with_images(const std::string& prompt, const std::vector<ImageItem>&) const override {
    if (prompt == "refuse") throw qn::http::UserError("Clé refusée", 400);
    if (prompt == "fail") throw std::runtime_error("connexion perdue");
    return "modèle " + config_for("openai").model;
  }
};

TEST(ProviderTestCall, RunsUnderTheGivenSettingsAndNamesItsOutcome) {
  qn::config::Env env{{"DATABASE_URL", "postgresql://localhost/x"}, {"SECRET_KEY", std::string(40, 'k')},
                      {"OPENAI_API_KEY", "cle-globale"}, {"OPENAI_MODEL", "gpt-4"}};
  const auto app = std::make_shared<const qn::config::Config>(qn::config::mode_config("production", env));
  const ScriptedProvider adapter(app);
  struct Case {
    const char* prompt;
    ProviderTest::Outcome outcome;
    const char* text;
  };
  const Case cases[] = {
      {"bonjour", ProviderTest::Outcome::answered, "modèle gpt-4o-du-test"},
      {"refuse", ProviderTest::Outcome::refused, "Clé refusée"},
      {"fail", ProviderTest::Outcome::failed, "connexion perdue"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.prompt);
    const auto test = test_provider(adapter, "openai", {.api_key = "cle-du-test", .model = "gpt-4o-du-test"}, c.prompt);
    EXPECT_EQ(test.outcome, c.outcome);
    EXPECT_EQ(test.text, c.text);
    // The settings under test served that call alone, whatever its outcome.
    EXPECT_EQ(get_ai_provider_config(*app, "openai").api_key, "cle-globale");
  }
}

TEST(ShownAnswerBody, IsCutAndCleaned) {
  EXPECT_EQ(cleaned_body("a\nb\tc\x1b[31m", 300), "a b c [31m");
  EXPECT_EQ(cleaned_body("\xff" "ok", 300), "\xEF\xBF\xBD" "ok");
  std::string long_text;
  for (int i = 0; i < 400; ++i) long_text += "é";
  EXPECT_EQ(char_count(cleaned_body(long_text, 300)), 300u);
  EXPECT_EQ(percent_encode_segment("tuned/../x y~_.-"), "tuned%2F..%2Fx%20y~_.-");
}

}  // namespace
