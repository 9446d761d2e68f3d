// The assistant's page and its session routes: the configuration the user consents to, the activation
// with consent, the state of the conversation, its reset and the decision on a proposal.
#include <nlohmann/json.hpp>

#include "app/ai/group.hpp"
#include "app/ai/proposals.hpp"
#include "app/ai/registry.hpp"
#include "app/models/secure_field_cipher.hpp"
#include "app/models/user.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/log/logging.hpp"
#include "framework/session/session.hpp"
#include "framework/session/web.hpp"
#include "framework/sql/database.hpp"

namespace qn::ai {

namespace {

using http::Response;

// Shown in place of the provider's label when chat_configuration refuses, by the page and by the
// configuration route alike.
constexpr const char* kNotConfigured = "Non configuré";

// The catalogue of what the user may read and change.
Json page_catalog(ChatPage& page) {
  // The null last argument means the catalogue is built without a field cipher: no enciphered
  // value can be opened through this context.
  const Context ctx(page.db(), page.user(), page.deps.services.cache.get(), nullptr);
  return catalog(ctx);
}

// The configuration as the page and the configuration route show it: ready, or the reason it is not.
struct ShownConfiguration {
  // Callers decide on conf, not on error: when conf is empty, error holds the refusal's text to
  // show.
  std::optional<ChatConfiguration> conf;
  std::string error;
};

ShownConfiguration shown_configuration(ChatPage& page) {
  const auto& sv = page.deps.services;
  try {
    return {chat_configuration(page.db(), *sv.config, *sv.settings_cipher, page.user(), true), {}};
  } catch (const http::UserError& e) {
    // The handlers go on to build the catalogue on the same database session, so whatever
    // transaction the refused configuration left open is ended first.
    web::rollback_quietly(page.req);
    return {std::nullopt, e.message};
  }
}

Response chatbot_page(ChatPage& page) {
  const ShownConfiguration shown = shown_configuration(page);
  // The decision route takes a token, so the page gets only the part before it and appends the
  // token of the proposal clicked. The text added below must stay in step with the rule
  // "/binome/propositions/<token>" in page_routes.
  const std::string base = page.url("ai.chatbot_page");
  Json values{{"title", "Zavuzi DA"},
              {"provider", shown.conf ? shown.conf->label : kNotConfigured},
              {"catalog", page_catalog(page)},
              {"configuration_id", shown.conf ? shown.conf->identity : ""},
              {"configuration_error", shown.error},
              {"chatbot_fullpage", true},
              {"urls",
               {{"configuration", page.url("ai.chatbot_configuration")},
                {"state", page.url("ai.chatbot_state")},
                {"activation", page.url("ai.chatbot_activation")},
                {"reset", page.url("ai.chatbot_reset")},
                {"message", page.url("ai.chatbot_message")},
                {"decision", base + "/propositions/"}}}};
  return page.render("ai/chatbot.html", values);
}

Response chatbot_configuration(ChatPage& page) {
  const ShownConfiguration shown = shown_configuration(page);
  // A missing configuration is an ordinary answer here, not an error: the client reads ready and
  // shows the reason.
  if (!shown.conf)
    return Response::json(
        Json{{"ready", false}, {"error", shown.error}, {"provider", kNotConfigured}, {"catalog", page_catalog(page)}});
  return Response::json(Json{{"ready", true},
                             {"configuration_id", shown.conf->identity},
                             {"provider", shown.conf->label},
                             {"catalog", page_catalog(page)}});
}

Response chatbot_activation(ChatPage& page) {
  const Json body = payload(page);
  // An absent key becomes null, which the next test refuses along with texts such as "true": only
  // a real JSON boolean passes.
  const Json enabled = body.value("enabled", Json());
  if (!enabled.is_boolean()) throw http::UserError("Activation invalide.", 400);
  auto& store = *page.deps.services.store;
  const ChatbotKey key = chat_key(page);
  // Switching off comes before the consent and configuration checks, so a user can leave even when
  // the provider is no longer configured.
  if (!enabled.get<bool>()) {
    if (!key.token.empty()) store.erase(key);
    session::session(page.req).pop(kChatbotSessionKey);
    return Response::json(Json{{"active", false}});
  }
  const Json consent = body.value("consent", Json());
  if (!consent.is_boolean() || !consent.get<bool>())
    throw http::UserError("Confirmez l’accès aux données et leur transmission au fournisseur choisi.", 400);
  const auto& sv = page.deps.services;
  // The settings are read again rather than taken from the page. The posted identity must equal
  // the current one, so consent given to settings that changed after the page was displayed is
  // refused.
  const ChatConfiguration conf = chat_configuration(page.db(), *sv.config, *sv.settings_cipher, page.user(), false);
  const Json posted = body.value("configuration_id", Json());
  if (!posted.is_string() || !crypto::equal_constant_time(crypto::to_bytes(posted.get<std::string>()),
                                                          crypto::to_bytes(conf.identity)))
    throw http::UserError("Les réglages ont changé. Rechargez la page avant de consentir.", 400);
  // Each activation gets a new token, so the conversation starts empty under a key the browser did
  // not hold before.
  const std::string token = new_token();
  {
    // Erasing the old session and activating the new one happen under one lock, so no other holder
    // of it sees the state in between. The browser's session receives the token only once the
    // store knows it.
    std::lock_guard guard(store.lock());
    if (!key.token.empty()) store.erase(key);
    store.activate({key.cabinet_id, key.user_id, token}, conf.identity);
  }
  session::session(page.req).set(kChatbotSessionKey, token);
  return Response::json(Json{{"active", true}});
}

Response chatbot_state(ChatPage& page) {
  const ChatbotKey key = chat_key(page);
  // Not required here: a browser without a conversation gets active false and empty lists instead
  // of an error.
  std::shared_ptr<ChatbotSession> session = chat_state(page, key, false);
  if (session) {
    try {
      ensure_active(page, key, *session);
    } catch (const http::UserError&) {
      // A session whose consent no longer matches the configuration is reported as inactive, and
      // its messages and proposals are left out of the answer. This handler does not erase it.
      session = nullptr;
    }
  }
  Json messages = Json::array(), proposals = Json::array();
  bool busy = false;
  if (session) {
    auto& store = *page.deps.services.store;
    std::lock_guard guard(store.lock());
    // A running turn holds this lock, so failing to take it means busy. The attempt does not wait,
    // and a lock obtained is released at the end of the block.
    std::unique_lock probe(session->turn_lock, std::try_to_lock);
    busy = !probe.owns_lock();
    for (const auto& row : session->display) messages.push_back(row);
    // One reading of the clock serves the whole list. Expired proposals stay in the map but are
    // not shown.
    const auto t = store.now();
    for (const auto& [token, p] : session->proposals)
      if (p.expires > t) proposals.push_back(public_proposal(p.proposal));
  }
  return Response::json(
      Json{{"active", session != nullptr}, {"busy", busy}, {"messages", std::move(messages)}, {"proposals", std::move(proposals)}});
}

Response chatbot_reset(ChatPage& page) {
  const ChatbotKey key = chat_key(page);
  const auto session = chat_state(page, key);
  // The turn lock is taken before the store lock, the reverse of chatbot_state. Neither handler
  // waits for the turn lock, so the two orders cannot deadlock.
  std::unique_lock turn(session->turn_lock, std::try_to_lock);
  if (!turn.owns_lock()) throw http::UserError("Attendez la fin de la réponse avant de recommencer.", 409);
  ensure_active(page, key, *session);
  auto& store = *page.deps.services.store;
  std::lock_guard guard(store.lock());
  // ensure_active ran before the store lock was taken, so the session may have been replaced
  // since. Clearing a replaced one would answer success while the current conversation kept its
  // content.
  if (!store.is_current(key, session.get())) throw http::UserError(kConfigurationChanged, 400);
  // The content goes but the token and the consent stay: the user continues without activating
  // again, with a full lifetime from now.
  session->history.clear();
  session->validated.clear();
  session->display.clear();
  session->proposals.clear();
  session->expires = store.now() + kSessionTtl;
  return Response::json(Json{{"active", true}});
}

// The pending proposal of that token, compared in constant time; the map's end when none.
std::map<std::string, PendingProposal>::iterator pending_proposal(ChatbotSession& session, const std::string& token) {
  auto found = session.proposals.end();
  const crypto::Bytes wanted = crypto::to_bytes(token);
  // The loop does not stop at a match, so its length does not tell where in the map the token was
  // found.
  for (auto it = session.proposals.begin(); it != session.proposals.end(); ++it)
    if (crypto::equal_constant_time(crypto::to_bytes(it->first), wanted)) found = it;
  return found;
}

Response chatbot_decision(ChatPage& page) {
  const Json body = payload(page);
  const Json decision = body.value("decision", Json());
  if (!decision.is_string() || (decision != "reject" && decision != "approve"))
    throw http::UserError("Décision invalide.", 400);
  const ChatbotKey key = chat_key(page);
  const auto session = chat_state(page, key);
  auto& store = *page.deps.services.store;
  // Held for the length of the write: approvals are serialised with each other and with the ends of turns.
  std::lock_guard guard(store.lock());
  ensure_active(page, key, *session);
  const auto it = pending_proposal(*session, page.req.param("token"));
  // Tested under the store lock: of two clicks on one proposal, the second finds it already
  // erased. A proposal expiring exactly now counts as expired, as in chatbot_state.
  if (it == session->proposals.end() || it->second.expires <= store.now())
    throw http::UserError("Proposition expirée ou déjà traitée.", 400);
  if (decision == "reject") {
    session->proposals.erase(it);
    return Response::json(Json{{"message", "Proposition refusée. Aucune modification."}});
  }

  sql::Session& s = page.db();
  // The checks above may have left a transaction open on this session, and SQLite refuses BEGIN
  // IMMEDIATE inside another one.
  s.rollback();
  // The context below keeps only the raw pointer, so this owner must live until apply_proposal
  // returns.
  const auto cipher = user_cipher(page.deps.services, page.user().id);
  std::int64_t id = 0;
  try {
    s.begin(sql::TxMode::immediate);
    const Context ctx(s, page.user(), page.deps.services.cache.get(), cipher.get());
    // apply_proposal commits by itself. If it throws, the proposal has not been erased and can be
    // decided again until it expires.
    id = apply_proposal(ctx, it->second.proposal);
  } catch (const ValidationError& e) {
    web::rollback_quietly(page.req);
    answer_tool_error(e);
  } catch (const PermissionError& e) {
    web::rollback_quietly(page.req);
    answer_tool_error(e);
  } catch (const std::exception& e) {
    web::rollback_quietly(page.req);
    QN_LOG_ERROR("Zavuzi DA : enregistrement de la proposition impossible: {}", e.what());
    throw http::UserError("Enregistrement impossible. Aucune modification appliquée.", 409);
  }
  // Copied before the erase, which destroys the proposal that the iterator points to.
  const std::string resource = it->second.proposal.value("resource", "");
  session->proposals.erase(it);
  const std::string note = "Modification validée et enregistrée : " + resource + " #" + std::to_string(id) + ".";
  const Json approval{{"validation_utilisateur", note}};
  // The approval enters the history so that the model's next turn knows the change was made; the
  // separate validated list has its own limit.
  session->history.push_back(approval);
  keep_last(session->history, kMaxHistory);
  session->validated.push_back(approval);
  keep_last(session->validated, kMaxApprovals);
  // The same sentence becomes a row of the visible conversation with an id of its own, so a later
  // state request returns it too.
  session->display.push_back(Json{{"id", new_token(16)}, {"role", "assistant"}, {"text", note}});
  keep_last(session->display, kMaxDisplay);
  return Response::json(Json{{"message", note}});
}

}  // namespace

void page_routes(ChatGroup& group, const web::Checks& access) {
  // Every route carries the same access checks. Those that change the conversation or the records
  // are POST; the GET ones only report.
  group.routes({
      {.rule = "/binome", .function = "chatbot_page", .methods = http::GET, .handler = chatbot_page, .checks = access,
       .policy = web::Policy::page()},
      {.rule = "/binome/configuration", .function = "chatbot_configuration", .methods = http::GET,
       .handler = chatbot_configuration, .checks = access},
      {.rule = "/binome/reset", .function = "chatbot_reset", .methods = http::POST, .handler = chatbot_reset,
       .checks = access},
      {.rule = "/binome/state", .function = "chatbot_state", .methods = http::GET, .handler = chatbot_state,
       .checks = access},
      {.rule = "/binome/activation", .function = "chatbot_activation", .methods = http::POST,
       .handler = chatbot_activation, .checks = access},
      {.rule = "/binome/propositions/<token>", .function = "chatbot_decision", .methods = http::POST,
       .handler = chatbot_decision, .checks = access},
  });
}

}  // namespace qn::ai
