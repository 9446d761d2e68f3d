// The desktop assistant through the real `ai` group, against the AI services' stand-in: who reaches it,
// the consent and the session store's refusals, turns that read, count and propose, decisions on proposals,
// the event stream, and a browser that leaves mid-stream over a real socket.
#include <sys/socket.h>
#include <unistd.h>
#include <netinet/in.h>
#include <arpa/inet.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/ai/chatbot.hpp"
#include "app/ai/conversation.hpp"
#include "app/app.hpp"
#include "app/models/parametres_ia.hpp"
#include "app/models/patient.hpp"
#include "app/models/sharing.hpp"
#include "framework/http/test_client.hpp"
#include "framework/http/web_app.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/ai_fake.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/live_server.hpp"
#include "tests/support/patient_records.hpp"
#include "tests/support/sign_in.hpp"
#include "tests/support/time_scale.hpp"

namespace qn {
namespace {

using http::TestClient;
using json = nlohmann::json;

// Given when the user has no session at all: never activated, switched off, or out of time.
constexpr const char* kNoSession = "Le binôme est désactivé ou la session a expiré.";
// Kept apart from kNoSession: here the user had consented, but under a configuration whose
// identity has since changed.
constexpr const char* kChanged = "La configuration a changé ou le binôme a été désactivé. Réactivez-le.";
constexpr const char* kBadMessage = "Saisissez un message de 1 à 6 000 caractères.";
// The same words for an unknown token, one already decided and one out of time, so the reply does
// not tell which.
constexpr const char* kExpired = "Proposition expirée ou déjà traitée.";

bool has_text(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class AssistantRoutes : public test::AppTest {
 protected:
  void SetUp() override {
    // GTEST_SKIP returns from SetUp, so no application is started and the test body does not run
    // either.
    if (test::AiFake::url().empty()) GTEST_SKIP() << "QN_TEST_AI_URL unset: run through scripts/test";
    // Without local_runtime the routes do not exist; AssistantServerEdition below checks that
    // side.
    start({.configure = [](config::Config& c) { c.local_runtime = true; }});
    model = test::AiFake::unique("binome");
    configure(model, false);
    app->chatbot->set_clock([this] { return ai::ChatClock::now() + std::chrono::seconds(offset.load()); });
  }

  // The compatible provider at the stand-in, saved through the settings page.
  void configure(const std::string& name, bool anonymize) {
    // Ticked boxes are sent as "on". An unticked one is absent from a web form, which is why
    // anonymize_data is added only when wanted.
    http::MultiDict form{{"ia_enabled", "on"},
                         {"default_provider", "compatible"},
                         {"compatible_enabled", "on"},
                         {"compatible_model", name},
                         {"compatible_base_url", test::AiFake::url() + "/v1"}};
    if (anonymize) form.add("anonymize_data", "on");
    // The settings page answers a successful save with a redirect.
    ASSERT_EQ(as(test::login::admin).post("/parametres/ia", form).status, 302);
  }

  TestClient& user() { return as(test::login::praticien); }

  json configuration() { return user().get("/ai/binome/configuration").json(); }
  // Returns the response as it is, for the tests that expect a refusal; the form without arguments
  // insists on success.
  http::TestResponse activate(TestClient& c, const json& body) { return c.post_json("/ai/binome/activation", body); }
  void activate() {
    // Consent must name the configuration it was given for, so the identity is fetched just before
    // and not kept from an earlier call.
    const auto res = activate(user(), {{"enabled", true}, {"consent", true},
                                       {"configuration_id", configuration()["configuration_id"]}});
    ASSERT_EQ(res.status, 200) << res.body;
  }
  json state() { return user().get("/ai/binome/state").json(); }
  http::TestResponse say(const json& body) { return user().post_json("/ai/binome/message", body); }
  // Needed for string literals: they convert equally well to json and to std::string, and the call
  // would be ambiguous without this overload.
  http::TestResponse say(const char* message) { return say(json{{"message", message}}); }
  // Without it a std::string would turn into json by itself and be posted as a bare JSON string
  // instead of an object.
  http::TestResponse say(const std::string& message) { return say(json{{"message", message}}); }

  // Reads the counter in a new database session, so it sees what the requests have committed. The
  // row exists because SetUp has saved the settings.
  int usage() {
    auto s = app->db->session();
    return models::ParametresIA::find(s, principal.id)->current_month_usage;
  }
  // The prompt of the n-th call the stand-in received.
  std::string prompt(std::size_t n) {
    const json got = fake.requests(model);
    // An empty text makes the caller's expectation fail with a clear message, where indexing past
    // the list would be undefined.
    if (got.size() <= n) return "";
    return got[n]["body"]["messages"][0]["content"].get<std::string>();
  }

  std::string model;
  test::AiFake fake;
  // Seconds added to the chat clock. Atomic because the clock may be read from a server's thread
  // while the test runs in its own.
  std::atomic<long> offset{0};
};

// The visitor is sent to the login page, while a signed-in user without the permission gets a 403
// with its reason in JSON.
TEST_F(AssistantRoutes, WhoReachesTheAssistant) {
  const auto page = user().get("/ai/binome");
  EXPECT_EQ(page.status, 200);
  EXPECT_TRUE(has_text(page.body, "Zavuzi DA"));
  EXPECT_TRUE(has_text(page.body, "Autre fournisseur compatible OpenAI — " + model));
  EXPECT_EQ(page.header("Cache-Control"), "no-store");

  auto anonymous = visitor();
  const auto away = anonymous->get("/ai/binome/state");
  EXPECT_EQ(away.status, 302);
  EXPECT_TRUE(has_text(away.location(), "/auth/login"));

  struct Case {
    const char* login;
    int status;
    const char* text;
  };
  // The superadministrator is refused like the secretary: the permission decides, not the rank.
  for (const Case c : {Case{test::login::secretaire, 403, "Votre rôle ne possède pas la permission d’utiliser l’IA."},
                       Case{test::login::superadmin, 403, "Votre rôle ne possède pas la permission d’utiliser l’IA."},
                       Case{test::login::admin, 200, ""}}) {
    SCOPED_TRACE(c.login);
    const auto res = as(c.login).get("/ai/binome/state");
    EXPECT_EQ(res.status, c.status);
    // Checked before the status is looked at, so refusals too must forbid caching.
    EXPECT_EQ(res.header("Cache-Control"), "no-store");
    if (c.status != 200) {
      EXPECT_EQ(res.json()["error"], c.text);
      // Even switching off, which would take nothing from anyone, is refused to a role without the
      // permission.
      EXPECT_EQ(as(c.login).post_json("/ai/binome/activation", {{"enabled", false}}).status, 403);
    }
  }
}

class AssistantServerEdition : public test::AppTest {};

TEST_F(AssistantServerEdition, EveryRouteIsMissing) {
  // The administrator is allowed in on the desktop edition, so a 404 here means the route is
  // absent and not that the user lacks a right.
  auto& c = as(test::login::admin);
  for (const char* path : {"/ai/binome", "/ai/binome/configuration", "/ai/binome/state"})
    EXPECT_EQ(c.get(path).status, 404) << path;
  for (const char* path : {"/ai/binome/activation", "/ai/binome/reset", "/ai/binome/message", "/ai/binome/propositions/x"})
    EXPECT_EQ(c.post_json(path, {{"enabled", true}}).status, 404) << path;
}

TEST_F(AssistantRoutes, RefusalsChangeNothing) {
  const std::string id = configuration()["configuration_id"];
  ASSERT_EQ(id.size(), 64u);
  struct Case {
    const char* name;
    std::string path;
    std::string body;  // raw JSON text
    int status;
    std::string error;
  };
  // Each row breaks one rule and satisfies those checked before it: "consent as 1" sends the right
  // identity, and "stale identity" sends a true consent. The last row shows an order: without a
  // session, a malformed decision is reported as such and not as a missing session.
  const std::vector<Case> before_activation = {
      {"enabled as text", "/ai/binome/activation", R"({"enabled":"true","consent":true})", 400, "Activation invalide."},
      {"enabled missing", "/ai/binome/activation", R"({"consent":true})", 400, "Activation invalide."},
      {"not an object", "/ai/binome/activation", R"([true])", 400, "Requête JSON invalide."},
      {"not JSON", "/ai/binome/activation", "enabled=true", 400, "Données JSON invalides"},
      {"nested beyond the reader", "/ai/binome/activation",
       R"({"enabled":)" + std::string(5000, '[') + std::string(5000, ']') + "}", 400,
       "Données JSON trop imbriquées (64 niveaux au plus)."},
      {"not UTF-8", "/ai/binome/activation", "{\"enabled\":\"\xff\"}", 400,
       "Données JSON invalides : le texte n'est pas en UTF-8."},
      {"consent as 1", "/ai/binome/activation", R"({"enabled":true,"consent":1,"configuration_id":")" + id + "\"}",
       400, "Confirmez l’accès aux données et leur transmission au fournisseur choisi."},
      {"stale identity", "/ai/binome/activation", R"({"enabled":true,"consent":true,"configuration_id":"0"})", 400,
       "Les réglages ont changé. Rechargez la page avant de consentir."},
      {"message without session", "/ai/binome/message", R"({"message":"Bonjour"})", 400, kNoSession},
      {"reset without session", "/ai/binome/reset", "", 400, kNoSession},
      {"decision without session", "/ai/binome/propositions/abc", R"({"decision":"approve"})", 400, kNoSession},
      {"bad decision", "/ai/binome/propositions/abc", R"({"decision":"oui"})", 400, "Décision invalide."},
  };
  // Sends the text untouched. post_json starts from a JSON value, so it could not carry a body
  // that is not JSON or not UTF-8.
  const auto post_raw = [&](const Case& c) {
    http::TestRequest r;
    r.method = "POST";
    r.url = c.path;
    r.body = c.body;
    r.content_type = "application/json";
    return user().request(r);
  };
  for (const auto& c : before_activation) {
    SCOPED_TRACE(c.name);
    const auto res = post_raw(c);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.json()["error"], c.error);
    // Asked after each row, so a refusal that opened a session anyway is caught at the row that
    // did it.
    EXPECT_EQ(state()["active"], false);
  }

  activate();
  // Compared whole: a new session has nothing pending, and a key added to the state would fail
  // here.
  EXPECT_EQ(state(), (json{{"active", true}, {"busy", false}, {"messages", json::array()}, {"proposals", json::array()}}));
  // The blank message contains only spaces, a line break and a tab: its length is fine, yet it
  // counts as empty.
  const std::vector<Case> after_activation = {
      {"empty message", "/ai/binome/message", R"({"message":""})", 400, kBadMessage},
      {"blank message", "/ai/binome/message", R"({"message":"  \n\t "})", 400, kBadMessage},
      {"message as number", "/ai/binome/message", R"({"message":5})", 400, kBadMessage},
      {"6001 characters", "/ai/binome/message", json{{"message", std::string(6001, 'a')}}.dump(), 400, kBadMessage},
      {"unknown edited row", "/ai/binome/message", R"({"message":"Encore","edit_message_id":"inconnu"})", 400,
       "La demande à modifier n’est plus disponible."},
      {"unknown proposal", "/ai/binome/propositions/inconnue", R"({"decision":"reject"})", 400, kExpired},
  };
  for (const auto& c : after_activation) {
    SCOPED_TRACE(c.name);
    const auto res = post_raw(c);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.json()["error"], c.error);
  }
  EXPECT_TRUE(fake.requests(model).empty());
  EXPECT_EQ(usage(), 0);

  // 6,000 characters are a message.
  fake.behave(model, {{"markdown", R"({"answer":"Reçu."})"}});
  // 6,000 characters but 6,001 bytes, as "é" takes two in UTF-8: the limit counts characters, not
  // bytes.
  const auto long_message = say(std::string(5999, 'a') + "é");
  ASSERT_EQ(long_message.status, 200) << long_message.body;
  EXPECT_EQ(long_message.json()["answer"], "Reçu.");

  // Switching off drops the session.
  EXPECT_EQ(activate(user(), {{"enabled", false}}).json(), (json{{"active", false}}));
  EXPECT_EQ(state()["active"], false);
  // Back to kNoSession and not kChanged: the user ended the session, the configuration did not.
  EXPECT_EQ(say("Bonjour").json()["error"], kNoSession);
}

// Consent is tied to an identity covering more than the model: a new model and a newly received
// grant both end the session. The steps build on each other, as each activation is undone by the
// change that follows it.
TEST_F(AssistantRoutes, AChangedConfigurationEndsTheSession) {
  activate();
  const std::string before = configuration()["configuration_id"];
  // The administrator changes the model: the page shows the new identity, the old consent is dead.
  configure(model + "-autre", false);
  EXPECT_NE(configuration()["configuration_id"], before);
  // The page sees an inactive assistant, while the next message still explains why, with kChanged.
  EXPECT_EQ(state()["active"], false);
  EXPECT_EQ(say("Bonjour").json()["error"], kChanged);
  // Still kChanged after the refused message above: that first refusal did not reduce the session
  // to an unknown one.
  EXPECT_EQ(user().post_json("/ai/binome/reset", json::object()).json()["error"], kChanged);
  // A page loaded before the change cannot consent to the new one.
  EXPECT_EQ(activate(user(), {{"enabled", true}, {"consent", true}, {"configuration_id", before}}).json()["error"],
            "Les réglages ont changé. Rechargez la page avant de consentir.");

  // A grant received changes the identity too.
  model = model + "-autre";
  // Succeeds where the old identity has just been refused, because activate() fetches the current
  // one. model now holds the name saved by the administrator.
  activate();
  {
    auto s = app->db->session();
    // The administrator is the giver and the practitioner the receiver. The practitioner changed
    // nothing, but the data the assistant may reach has grown since the consent.
    auto g = models::PractitionerSharingGrant::get_or_create(s, principal.admin, principal.praticien, principal.id);
    g.can_access_patients = true;
    g.save(s);
    s.commit();
  }
  EXPECT_EQ(state()["active"], false);

  // The module switched off: the configuration says why.
  ASSERT_EQ(as(test::login::admin).post("/parametres/ia", http::MultiDict{{"compatible_model", model}}).status, 302);
  // The form just posted contains only the model's name; the missing ia_enabled means an unticked
  // box, which switches the module off.
  const json off = configuration();
  EXPECT_EQ(off["ready"], false);
  EXPECT_EQ(off["provider"], "Non configuré");
  EXPECT_TRUE(has_text(off["error"].get<std::string>(), "Le module IA est désactivé."));
  // The catalogue is still supplied when the assistant is not ready.
  EXPECT_TRUE(off["catalog"].contains("patients"));
}

// One turn of two model calls, with anonymising on: the first reply asks for a page of patients,
// the second answers from it. The names must be masked on the way out, and the turn must count as
// one use.
TEST_F(AssistantRoutes, AReadTurnMasksNamesAndCountsOneUse) {
  configure(model, true);
  std::vector<std::int64_t> ids;
  {
    auto s = app->db->session();
    // The common root "Durand" lets a single search of the prompt prove that none of the names
    // went out.
    for (int i = 0; i < 41; ++i) ids.push_back(test::make_patient(s, principal.id, principal.praticien, "Durand" + std::to_string(i)));
    s.commit();
  }
  activate();
  // One reply per call, in order. The second is wrapped in a Markdown code fence, which must be
  // removed before the JSON is read.
  fake.behave(model, {{"replies",
                       {R"({"tool":"read","args":{"resource":"patients","offset":20}})",
                        "```json\n{\"answer\":\"Voici la deuxième page.\"}\n```"}}});
  const auto res = say("Liste mes patients");
  ASSERT_EQ(res.status, 200) << res.body;
  const json done = res.json();
  EXPECT_EQ(done["answer"], "Voici la deuxième page.");
  // The type belongs to the events of a streamed answer; a plain answer has none.
  EXPECT_FALSE(done.contains("type"));
  EXPECT_EQ(done["user_message_id"].get<std::string>().size(), 22u);
  // Offset 20 with pages of twenty gives positions 20 to 39 in order of creation.
  const std::vector<std::int64_t> second_page(ids.begin() + 20, ids.begin() + 40);
  EXPECT_EQ(done["sources"], (json::array({{{"resource", "patients"}, {"ids", second_page}}})));
  // Two calls to the provider, one use: the quota counts turns.
  EXPECT_EQ(usage(), 1);

  const std::string first = prompt(0), second = prompt(1);
  EXPECT_TRUE(has_text(first, "Tu es le binôme du praticien dans Quillarion. Réponds en français."));
  EXPECT_TRUE(has_text(first, "\nCatalogue : {"));
  // The first prompt holds the question alone; the result of the read joins the conversation only
  // for the second call.
  EXPECT_TRUE(has_text(first, "\nConversation et résultats : [{\"user\":\"Liste mes patients\"}]"));
  // 20 + 20 = 40: the model is told where the next page starts, so it can ask for it.
  EXPECT_TRUE(has_text(second, R"("next_offset":40)"));
  EXPECT_TRUE(has_text(second, R"("total":41)"));
  EXPECT_TRUE(has_text(second, R"("nom":"[masqué]")"));
  EXPECT_FALSE(has_text(second, "Durand"));
  EXPECT_TRUE(has_text(second, "[masqué]"));

  // The conversation as the page reloads it.
  const json st = state();
  // The question and the answer only: the read between them is not displayed.
  ASSERT_EQ(st["messages"].size(), 2u);
  EXPECT_EQ(st["messages"][0]["role"], "user");
  // The same id in both places, since the page sends it back as edit_message_id to change a
  // question.
  EXPECT_EQ(st["messages"][0]["id"], done["user_message_id"]);
  EXPECT_EQ(st["messages"][1]["text"], "Voici la deuxième page.");

  // The month's quota reached: the next message is refused before any call, and the page says why.
  {
    auto s = app->db->session();
    // One use is already counted, so a limit of 1 is reached and not merely approached.
    s.execute("UPDATE parametres_ia SET usage_limit_per_month = 1 WHERE cabinet_id = :c", {{"c", principal.id}});
    s.commit();
  }
  // Noted before the refused message, to show afterwards that the provider was not called.
  const auto calls = fake.requests(model).size();
  const auto refused = say("Encore");
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json()["error"], "La limite d’utilisation IA du cabinet est atteinte.");
  EXPECT_EQ(fake.requests(model).size(), calls);
  EXPECT_EQ(usage(), 1);
  EXPECT_EQ(configuration()["error"], "La limite d’utilisation IA du cabinet est atteinte.");
}

// A tool call that fails is handed back to the model, which may try again, up to eight calls in a
// turn. A reply that cannot be used ends the turn at once. Only the first kind counts a use.
TEST_F(AssistantRoutes, EightCallsWithoutAnAnswerGiveTheLimitAnswer) {
  activate();
  fake.behave(model, {{"markdown", R"({"tool":"read","args":{"resource":"inconnue"}})"}});
  const auto res = say("Cherche");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["answer"], "La limite de recherche est atteinte. Précisez votre demande pour poursuivre.");
  EXPECT_EQ(fake.requests(model).size(), 8u);
  // The refusal reaches the model as a tool result; the user does not see it.
  EXPECT_TRUE(has_text(prompt(1), R"({"tool_result":{"error":"Ressource inconnue."}})"));
  EXPECT_EQ(usage(), 1);

  // Unusable replies end the turn and count nothing.
  struct Case {
    const char* name;
    json behaviour;
    std::string error;
  };
  // The 60,000-character answer is valid JSON, so only its length can have it refused. "arguments
  // not an object" gets its own message and ends the turn, unlike the unknown resource above,
  // which went back to the model.
  const std::vector<Case> cases = {
      {"not JSON", {{"markdown", "Bonjour !"}}, ai::kUnusableReply},
      {"a list", {{"markdown", "[1,2]"}}, ai::kUnusableReply},
      {"too deep", {{"markdown", std::string(100, '[') + std::string(100, ']')}}, ai::kUnusableReply},
      {"too long", {{"markdown", R"({"answer":")" + std::string(60'000, 'a') + "\"}"}}, ai::kUnusableReply},
      {"provider error", {{"status", 500}}, ai::kUnusableReply},
      {"arguments not an object", {{"markdown", R"({"tool":"read","args":[1]})"}}, "Arguments d’outil invalides."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fake.behave(model, c.behaviour);
    const auto refused = say("Encore");
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json()["error"], c.error);
  }
  EXPECT_EQ(usage(), 1);
  // The two messages of the first turn: none of the refused questions has stayed in the
  // conversation.
  EXPECT_EQ(state()["messages"].size(), 2u);

  // An empty answer is no answer: the model reads the refusal of a call without a tool.
  fake.behave(model, {{"replies", {R"({"answer":""})", R"({"answer":"Compris."})"}}});
  EXPECT_EQ(say("Et alors ?").json()["answer"], "Compris.");
  // The second prompt holds what the model was told after its empty answer: it counts as a call
  // naming no known tool.
  EXPECT_TRUE(has_text(prompt(1), "Outil inconnu. Utilisez read, accounting, propose ou answer."));
}

// Follows a proposal through its possible ends: approved, approved a second time, rejected, and
// out of time. The patient and the audit log are read from the database at each stage, as the
// replies alone would not prove what was written.
TEST_F(AssistantRoutes, ProposalsAreWrittenOnlyByTheUsersApproval) {
  std::int64_t martin = 0;
  {
    auto s = app->db->session();
    martin = test::make_patient(s, principal.id, principal.praticien, "Martin");
    s.commit();
  }
  activate();
  const std::string propose = json{{"tool", "propose"},
                                   {"args",
                                    {{"resource", "patients"},
                                     {"operation", "update"},
                                     {"id", martin},
                                     {"values", {{"ville", "Lyon"}}}}}}
                                  .dump();
  // The second reply must remain unused: a proposal ends the turn, and the answer shown is the
  // application's own sentence, not the model's.
  fake.behave(model, {{"replies", {propose, R"({"answer":"ne doit pas être demandé"})"}}});
  const json done = say("Mets Lyon comme ville").json();
  EXPECT_EQ(done["answer"],
            "Voici la modification proposée. Vérifiez chaque champ avant de la valider. Rien n’a encore été enregistré.");
  EXPECT_EQ(fake.requests(model).size(), 1u);
  ASSERT_EQ(done["proposals"].size(), 1u);
  const json p = done["proposals"][0];
  EXPECT_EQ(p["values"], (json{{"ville", "Lyon"}}));
  // The test gives only the surname; "Paul" comes from the helper's patient.
  EXPECT_EQ(p["patient_label"], "Paul Martin");
  // What the server keeps to check the proposal later is not sent to the browser.
  EXPECT_FALSE(p.contains("version"));
  EXPECT_FALSE(p.contains("references"));
  const std::string token = p["token"];
  EXPECT_EQ(token.size(), 43u);
  // The state returns the very same object, so a reloaded page can still show and decide the
  // proposal.
  EXPECT_EQ(state()["proposals"], json::array({p}));
  {
    auto s = app->db->session();
    // Read in a new database session after the turn: proposing has written nothing.
    EXPECT_NE(models::Patient::find(s, martin)->ville, "Lyon");
  }

  const auto approved = user().post_json("/ai/binome/propositions/" + token, {{"decision", "approve"}});
  ASSERT_EQ(approved.status, 200) << approved.body;
  const std::string note = "Modification validée et enregistrée : patients #" + std::to_string(martin) + ".";
  EXPECT_EQ(approved.json()["message"], note);
  {
    auto s = app->db->session();
    EXPECT_EQ(models::Patient::find(s, martin)->ville, "Lyon");
  }
  // One audit row for one approved change; the count is taken again after the repeated approval
  // and at the end.
  EXPECT_EQ(test::count_rows(*app->db, "audit_logs", "action = 'chatbot_update'"), 1);
  const json after = state();
  EXPECT_EQ(after["proposals"], json::array());
  // The approval is also added to the conversation, word for word as the reply gave it.
  EXPECT_EQ(after["messages"].back()["text"], note);
  // Twice: nothing more is written.
  const auto twice = user().post_json("/ai/binome/propositions/" + token, {{"decision", "approve"}});
  // Deciding uses the token up, so a double click cannot write twice.
  EXPECT_EQ(twice.status, 400);
  EXPECT_EQ(twice.json()["error"], kExpired);
  EXPECT_EQ(test::count_rows(*app->db, "audit_logs", "action = 'chatbot_update'"), 1);

  // The next turn's prompt carries the approval note.
  fake.behave(model, {{"replies", {propose}}});
  const json second = say("Encore").json();
  // Approval happens outside any turn, so this entry is how the model learns that the change was
  // made.
  EXPECT_TRUE(has_text(prompt(0), R"({"validation_utilisateur":")" + note));
  const std::string rejected = second["proposals"][0]["token"];
  // Another user's browser does not reach it.
  EXPECT_EQ(as(test::login::admin).post_json("/ai/binome/propositions/" + rejected, {{"decision", "reject"}}).json()["error"],
            kNoSession);
  // The practitioner can still decide it: the administrator's attempt, refused for want of a
  // session, did not use the token up.
  EXPECT_EQ(user().post_json("/ai/binome/propositions/" + rejected, {{"decision", "reject"}}).json()["message"],
            "Proposition refusée. Aucune modification.");
  EXPECT_EQ(state()["proposals"], json::array());

  // A proposal past its 600 seconds is gone.
  fake.behave(model, {{"replies", {propose}}});
  const std::string stale = say("Encore").json()["proposals"][0]["token"];
  // 601 seconds pass the proposal's 600 but not the session's 1800, which is why the refusal is
  // kExpired and not kNoSession.
  offset += 601;
  EXPECT_EQ(state()["proposals"], json::array());
  EXPECT_EQ(user().post_json("/ai/binome/propositions/" + stale, {{"decision", "approve"}}).json()["error"], kExpired);
  EXPECT_EQ(test::count_rows(*app->db, "audit_logs", "action = 'chatbot_update'"), 1);
}

// The limit is on proposals awaiting a decision. The test first fills it, then frees it by editing
// the first question, which discards whatever came after that question.
TEST_F(AssistantRoutes, TenPendingProposalsRefuseAnEleventhWithoutCountingAUse) {
  std::int64_t martin = 0;
  {
    auto s = app->db->session();
    martin = test::make_patient(s, principal.id, principal.praticien, "Martin");
    s.commit();
  }
  activate();
  fake.behave(model, {{"markdown", json{{"tool", "propose"},
                                        {"args",
                                         {{"resource", "patients"},
                                          {"operation", "update"},
                                          {"id", martin},
                                          {"values", {{"ville", "Lyon"}}}}}}
                                       .dump()}});
  // The same change ten times gives ten proposals: identical ones are not merged.
  for (int i = 0; i < 10; ++i) ASSERT_EQ(say("Propose").status, 200);
  EXPECT_EQ(usage(), 10);
  const auto eleventh = say("Propose");
  EXPECT_EQ(eleventh.status, 400);
  EXPECT_EQ(eleventh.json()["error"], "Validez ou refusez les propositions en attente avant de continuer.");
  // Still 10: the refused turn costs nothing.
  EXPECT_EQ(usage(), 10);
  EXPECT_EQ(state()["proposals"].size(), 10u);

  // Editing an earlier question drops them and replaces the display from that question on.
  const std::string first_question = state()["messages"][0]["id"];
  fake.behave(model, {{"markdown", R"({"answer":"Reprise."})"}});
  const auto edited = say(json{{"message", "Autre chose"}, {"edit_message_id", first_question}});
  ASSERT_EQ(edited.status, 200) << edited.body;
  const json st = state();
  EXPECT_EQ(st["proposals"], json::array());
  // Ten questions and their ten answers give way to the edited question and its answer.
  ASSERT_EQ(st["messages"].size(), 2u);
  EXPECT_EQ(st["messages"][0]["text"], "Autre chose");
  // The model's conversation is cut back too, not just the display: nothing of the ten earlier
  // turns is left in the prompt.
  EXPECT_TRUE(has_text(prompt(0), R"(Conversation et résultats : [{"user":"Autre chose"}])"));
}

TEST_F(AssistantRoutes, TheStoreRefusesAFiftyFirstSessionAndForgetsExpiredOnes) {
  // Put straight into the store, under users of another practice. The limit of fifty is therefore
  // for the whole store and not for each practice.
  for (int i = 0; i < 50; ++i) app->chatbot->put({voisin.id, 1000 + i, "jeton"});
  const std::string id = configuration()["configuration_id"];
  const auto full = activate(user(), {{"enabled", true}, {"consent", true}, {"configuration_id", id}});
  EXPECT_EQ(full.status, 400);
  EXPECT_EQ(full.json()["error"], "Trop de sessions IA actives. Fermez une session avant de continuer.");
  EXPECT_EQ(state()["active"], false);
  offset += 1800;  // the fifty expire
  activate();
  // The fifty expired entries are removed, not just ignored: the new session is alone.
  EXPECT_EQ(app->chatbot->size(), 1u);
  // The session itself lasts 30 minutes from its last completed turn; reading the state renews nothing.
  offset += 1799;
  EXPECT_EQ(state()["active"], true);
  // 1799 + 1 = 1800 seconds: the session ends exactly at its limit, although its state was read
  // one second earlier.
  offset += 1;
  EXPECT_EQ(state()["active"], false);
}

// The NDJSON lines of a streamed answer.
std::vector<json> events_of(const std::string& body) {
  std::vector<json> out;
  std::size_t start = 0;
  while (start < body.size()) {
    const auto end = body.find('\n', start);
    // Each event must end with a line break, the last one too. The break that follows is needed:
    // going on from npos would read the wrong text.
    EXPECT_NE(end, std::string::npos) << "line without its end";
    if (end == std::string::npos) break;
    const std::string line = body.substr(start, end - start);
    for (unsigned char c : line) EXPECT_LT(c, 0x80) << line;
    out.push_back(json::parse(line));
    start = end + 1;
  }
  return out;
}

// Two status events, then the growing text, then one "done" holding the complete answer. Sent
// again with a reply that is not JSON, the stream must end with a single error event and leave
// both the counter and the conversation as they were.
TEST_F(AssistantRoutes, AStreamedTurnGrowsTheAnswerAndEndsWithDone) {
  activate();
  // Line breaks, accents, quotation marks and an emoji are there because they are escaped in JSON
  // or take several bytes, which is where text cut into pieces goes wrong.
  const std::string answer = "# Bilan\n\nLe patient « Martin » a été vu **trois fois** 😀.";
  fake.behave(model, {{"replies",
                       {json{{"markdown", R"({"tool":"accounting","args":{}})"}},
                        json{{"markdown", json{{"answer", answer}}.dump()}, {"chunk_chars", 3}}}}});
  const auto res = say(json{{"message", "Résume"}, {"stream", true}});
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.header("Content-Type"), "application/x-ndjson");
  // Tells a proxy such as nginx not to hold the stream back until it is complete.
  EXPECT_EQ(res.header("X-Accel-Buffering"), "no");
  EXPECT_EQ(res.header("Cache-Control"), "no-store");
  const auto events = events_of(res.body);
  // Two statuses, at least one delta and the end. An ASSERT, as the lines below index the list.
  ASSERT_GE(events.size(), 4u);
  EXPECT_EQ(events.front(), (json{{"type", "status"}, {"message", "Analyse en cours…"}}));
  // Sent when the model has asked for the accounting tool, so the user sees what is being done
  // before any text comes.
  EXPECT_EQ(events[1], (json{{"type", "status"}, {"message", "Vérification de la comptabilité…"}}));
  std::string grown;
  std::size_t deltas = 0;
  // Starts after the two statuses and stops before the last event. Writing i + 1 on the left
  // avoids subtracting from an unsigned size.
  for (std::size_t i = 2; i + 1 < events.size(); ++i) {
    EXPECT_EQ(events[i]["type"], "delta");
    grown += events[i]["text"].get<std::string>();
    ++deltas;
  }
  // One large delta would also add up to the answer; this makes sure that it really grew.
  EXPECT_GT(deltas, 5u);
  const json& done = events.back();
  EXPECT_EQ(done["type"], "done");
  EXPECT_EQ(done["answer"], answer);
  EXPECT_EQ(grown, answer);
  // A summary rests on no single record, so its source has a name but an empty list of ids.
  EXPECT_EQ(done["sources"], json::array({{{"resource", "synthèse comptable"}, {"ids", json::array()}}}));
  EXPECT_EQ(usage(), 1);

  // A failed streamed turn ends with one error event and changes nothing.
  fake.behave(model, {{"markdown", "pas du JSON"}});
  const auto failed = events_of(say(json{{"message", "Encore"}, {"stream", true}}).body);
  ASSERT_FALSE(failed.empty());
  // A streamed turn reports a general interruption, where the same unusable reply without
  // streaming gives ai::kUnusableReply.
  EXPECT_EQ(failed.back(), (json{{"type", "error"}, {"error", ai::kStreamInterrupted}}));
  EXPECT_EQ(usage(), 1);
  EXPECT_EQ(state()["messages"].size(), 2u);
}

// A raw connection that posts the message with the browser's cookies and reads until the first delta.
class LeavingBrowser {
 public:
  // A bare socket, since the test must close the connection in the middle of a response. The
  // cookies are those of the signed-in client, so both share one assistant session.
  LeavingBrowser(unsigned short port, const std::map<std::string, std::string>& cookies, const std::string& body) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    ::inet_pton(AF_INET, "127.0.0.1", &addr.sin_addr);
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) throw std::runtime_error("connect");
    std::string cookie;
    // Joined as "a=1; b=2", with the separator before each pair but the first.
    for (const auto& [k, v] : cookies) cookie += (cookie.empty() ? "" : "; ") + k + "=" + v;
    const std::string request = "POST /ai/binome/message HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                                "Cookie: " + cookie + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
    ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL);
  }
  ~LeavingBrowser() { leave(); }
  // Reads until `text` has arrived; false when the connection ended first.
  bool read_until(const std::string& text) {
    char buf[4096];
    while (received_.find(text) == std::string::npos) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      // 0 means that the server has closed the connection, a negative number that the read failed.
      if (n <= 0) return false;
      received_.append(buf, static_cast<std::size_t>(n));
    }
    return true;
  }
  // May be called twice: the number is cleared after closing, so the destructor does not close a
  // descriptor since given to something else.
  void leave() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  const std::string& received() const { return received_; }

 private:
  int fd_ = -1;
  std::string received_;
};

// The provider's reply never ends, so the turn stays open for as long as the browser listens. Once
// it leaves, the session must become free, the provider's connection must close, and the
// unfinished turn must leave neither a message nor a use.
TEST_F(AssistantRoutes, ABrowserLeavingMidStreamFreesTheTurnAndTheProvidersConnection) {
  activate();
  fake.behave(model, {{"endless", true}, {"markdown", R"({"answer":"Je commence )"}});
  // Serves the same application on a real port, while user() goes on reaching it through the test
  // client.
  test::LiveServer live(*app->web);
  {
    LeavingBrowser browser(live.port(), user().cookies(), R"({"message":"Parle","stream":true})");
    // Waiting for a delta proves that the turn is under way; otherwise the checks on "busy" could
    // run before it had begun.
    ASSERT_TRUE(browser.read_until("\"type\":\"delta\"")) << browser.received();
    EXPECT_TRUE(has_text(browser.received(), "application/x-ndjson"));
    // Meanwhile a second message and a reset are refused.
    EXPECT_EQ(state()["busy"], true);
    // 409 and not 400: the message is valid but comes at the wrong moment.
    EXPECT_EQ(say("Autre").status, 409);
    const auto reset = user().post_json("/ai/binome/reset", json::object());
    EXPECT_EQ(reset.status, 409);
    EXPECT_EQ(reset.json()["error"], "Attendez la fin de la réponse avant de recommencer.");
    browser.leave();
  }
  // The turn notices at its next write: the lock goes, and so does the provider's connection.
  const auto deadline = std::chrono::steady_clock::now() + test::scaled(std::chrono::seconds(20));
  while (state()["busy"] == true && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(state()["busy"], false);
  bool closed = false;
  while (!closed && std::chrono::steady_clock::now() < deadline) {
    const json got = fake.requests(model);
    closed = !got.empty() && got[0]["closed_early"] == true;
    if (!closed) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  EXPECT_TRUE(closed);
  EXPECT_EQ(usage(), 0);
  EXPECT_EQ(state()["messages"], json::array());
  // The session goes on.
  fake.behave(model, {{"markdown", R"({"answer":"Me revoilà."})"}});
  // An answer here shows that the lock was really released and the session kept, not dropped along
  // with the browser.
  EXPECT_EQ(say("Encore").json()["answer"], "Me revoilà.");
}

// The opposite case: the browser stays and the session goes. Switching off is accepted during a
// turn, where a reset is refused with 409, and the open stream must be told of it by an error
// event.
TEST_F(AssistantRoutes, ASessionSwitchedOffMidStreamEndsTheTurn) {
  activate();
  fake.behave(model, {{"endless", true}, {"markdown", R"({"answer":"Je commence )"}});
  test::LiveServer live(*app->web);
  LeavingBrowser browser(live.port(), user().cookies(), R"({"message":"Parle","stream":true})");
  ASSERT_TRUE(browser.read_until("\"type\":\"delta\""));
  EXPECT_EQ(activate(user(), {{"enabled", false}}).status, 200);
  ASSERT_TRUE(browser.read_until("\"type\":\"error\"")) << browser.received();
  // The doubled backslashes look for the escapes as they are written on the wire, since the stream
  // carries only ASCII.
  EXPECT_TRUE(has_text(browser.received(), "La r\\u00e9ponse a \\u00e9t\\u00e9 interrompue."));
  // The text already shown does not count as a use, because the turn never reached its end.
  EXPECT_EQ(usage(), 0);
}

}  // namespace
}  // namespace qn
