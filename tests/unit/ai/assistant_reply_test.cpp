// The assistant's handling of the model's untrusted reply and of what it sends back: the reply read as one
// JSON object (a fenced one too, nothing else), the identifying keys masked at any depth, texts cut by
// characters, and the store's lifetimes and cap on a test clock.
#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "app/ai/chatbot.hpp"
#include "app/ai/conversation.hpp"
#include "framework/http/user_error.hpp"

namespace qn::ai {
namespace {

// Runs the assistant's text and JSON helpers on fixed inputs, then its session store on a clock
// the test moves by hand. The store test is one sequence in which each step relies on the sessions
// left by the step before, so its order matters.
TEST(AssistantReply, OnlyOneJsonObjectIsAReply) {
  struct Case {
    const char* name;
    std::string reply;
    bool object;
  };
  // The 70 brackets are balanced, so only the reader's depth limit can refuse them. The bare
  // nested list would be refused as a list anyway; the row that wraps it in an object tests the
  // limit by itself. The byte 0xff never occurs in UTF-8.
  const Case cases[] = {
      {"plain", R"(  {"answer":"Oui"}  )", true},
      {"fenced with json", "```json\n{\"tool\":\"read\",\"args\":{}}\n```", true},
      {"fenced without json", "```\n{\"answer\":\"x\"}\n```\n", true},
      {"text", "Bonjour", false},
      {"list", "[1]", false},
      {"two objects", R"({"a":1}{"b":2})", false},
      {"fence never closed", "```json\n{\"answer\":\"x\"}", false},
      {"nested beyond the reader", std::string(70, '[') + std::string(70, ']'), false},
      {"object nested beyond the reader", "{\"a\":" + std::string(70, '[') + std::string(70, ']') + "}", false},
      {"not UTF-8", "{\"answer\":\"\xff\"}", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(parse_reply(c.reply).has_value(), c.object);
  }
  EXPECT_EQ((*parse_reply("```json\n{\"answer\":\"x\"}\n```"))["answer"], "x");
}

TEST(AssistantReply, RedactMasksIdentifyingKeysAtAnyDepthButKeepsEmptyValues) {
  const Json rows = Json::parse(R"({"resource":"patients","rows":[
      {"id":4,"nom":"Martin","prenom":"Paul","email":"","telephone":null,"date_naissance":"1980-01-01",
       "antecedents_medicaux":"Strabisme","contact":{"ville":"Lyon","code_postal":"69000"}}],"total":1})");
  // The result is a separate value: `rows` stays unmasked and serves again in the last comparison.
  const Json masked = redact(rows, true);
  const Json& row = masked["rows"][0];
  EXPECT_EQ(row["id"], 4);
  EXPECT_EQ(row["nom"], "[masqué]");
  EXPECT_EQ(row["prenom"], "[masqué]");
  EXPECT_EQ(row["date_naissance"], "[masqué]");
  // An empty or null value stays as it is, so a missing email can still be told from a hidden one.
  EXPECT_EQ(row["email"], "");
  EXPECT_TRUE(row["telephone"].is_null());
  EXPECT_EQ(row["antecedents_medicaux"], "Strabisme");
  EXPECT_EQ(row["contact"]["ville"], "[masqué]");
  EXPECT_EQ(row["contact"]["code_postal"], "[masqué]");
  EXPECT_EQ(masked["total"], 1);
  EXPECT_EQ(redact(rows, false), rows);
}

TEST(AssistantReply, TextsAreCutByCharactersNotBytes) {
  // Six bytes in, four out: a cut counted in bytes would keep only the first letter.
  EXPECT_EQ(utf8_prefix("éèà", 2), "éè");
  EXPECT_EQ(utf8_prefix("abc", 10), "abc");
  EXPECT_EQ(utf8_prefix("😀a", 1), "😀");
  EXPECT_EQ(utf8_prefix("", 3), "");
}

TEST(AssistantStore, LifetimesAndTheCapFollowTheMonotonicClock) {
  ChatbotRegistry store;
  auto now = ChatClock::now();
  // The lambda holds `now` by reference, so each later `now +=` moves the store's clock.
  store.set_clock([&now] { return now; });
  // Fills the store to its cap of 50, all at the same instant, so that all of them expire
  // together.
  for (std::int64_t u = 1; u <= 50; ++u) store.activate({1, u, "jeton"}, "id");
  try {
    store.activate({1, 51, "jeton"}, "id");
    ADD_FAILURE() << "a 51st session was stored";
  } catch (const http::UserError& e) {
    EXPECT_EQ(e.message, "Trop de sessions IA actives. Fermez une session avant de continuer.");
  }
  // Activating again replaces the user's own session rather than adding one.
  const auto renewed = store.activate({1, 50, "jeton"}, "id2");
  EXPECT_EQ(store.size(), 50u);
  EXPECT_EQ(store.find({1, 50, "jeton"}), renewed);

  // One second short of the lifetime, the sessions are still alive.
  now += kSessionTtl - std::chrono::seconds(1);
  EXPECT_TRUE(store.find({1, 1, "jeton"}));
  EXPECT_TRUE(store.is_current({1, 1, "jeton"}, store.get({1, 1, "jeton"}).get()));
  now += std::chrono::seconds(1);
  // Dead at its expiry; looking any session up purges every expired one.
  EXPECT_FALSE(store.find({1, 2, "jeton"}));
  // User 1's session was looked up one second earlier and is gone as well: a lookup does not
  // extend a lifetime.
  EXPECT_EQ(store.size(), 0u);
  // The user refused above is accepted now that the purge has made room.
  EXPECT_NO_THROW(store.activate({1, 51, "jeton"}, "id"));
  // Another browser of the same user is another session.
  store.activate({1, 51, "autre"}, "id");
  EXPECT_EQ(store.size(), 2u);
}

TEST(AssistantStore, TokensAreUrlSafeAndUnpadded) {
  const std::string t = new_token();
  // Unpadded base64 carries 6 bits a character, so 32 bytes take 43 characters (256 / 6, rounded
  // up) and 16 bytes take 22.
  EXPECT_EQ(t.size(), 43u);
  EXPECT_EQ(t.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_EQ(new_token(16).size(), 22u);
  EXPECT_NE(new_token(), new_token());
}

TEST(AssistantStore, ThePageNeverSeesTheProposalsFingerprints) {
  const Json p = Json::parse(R"({"resource":"patients","operation":"update","id":3,"values":{"ville":"Lyon"},
      "before":{"ville":null},"version":"abc","references":{"patient_id":"def"},"patient_label":"Paul Martin",
      "token":"t"})");
  const Json shown = public_proposal(p);
  // The version and the references are removed, while the token and the proposed values stay.
  EXPECT_FALSE(shown.contains("version"));
  EXPECT_FALSE(shown.contains("references"));
  EXPECT_EQ(shown["token"], "t");
  EXPECT_EQ(shown["values"]["ville"], "Lyon");
}

}  // namespace
}  // namespace qn::ai
