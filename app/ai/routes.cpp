// The `ai` page group: the desktop assistant's page and JSON routes under /ai/binome, behind one guard
// (the desktop edition only, a practice, the right to use AI), every answer marked no-store.
#include <nlohmann/json.hpp>

#include "app/ai/group.hpp"
#include "app/ai/registry.hpp"
#include "app/app.hpp"
#include "app/models/parametres_ia.hpp"
#include "app/models/user.hpp"
#include "app/module.hpp"
#include "config/config.hpp"
#include "framework/http/json_body.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/http/web_app.hpp"
#include "framework/session/session.hpp"
#include "framework/session/web.hpp"
#include "framework/sql/database.hpp"

namespace qn::ai {

namespace {

// Every route: signed in (the kit's rows require it), the desktop edition, a practice, the right (ai, use)
// of the role, no role exempt.
web::Checks guarded(bool desktop) {
  return {[desktop](web::PageBase& page) {
    if (!desktop) throw http::HttpError(404);
    if (page.user().cabinet_id <= 0) throw http::UserError("Ce compte n’est associé à aucun cabinet.", 403);
    if (!page.role_may("ai", "use"))
      throw http::UserError("Votre rôle ne possède pas la permission d’utiliser l’IA.", 403);
  }};
}

}  // namespace

ChatbotKey chat_key(ChatPage& page) {
  const nlohmann::json* token = session::session(page.req).find(kChatbotSessionKey);
  return {page.cabinet_id(), page.user().id, token && token->is_string() ? token->get<std::string>() : std::string()};
}

std::shared_ptr<ChatbotSession> chat_state(ChatPage& page, const ChatbotKey& key, bool required) {
  std::shared_ptr<ChatbotSession> session = key.token.empty() ? nullptr : page.deps.services.store->find(key);
  if (!session) {
    page.deps.services.store->purge_expired();
    if (required) throw http::UserError(kNoSession, 400);
  }
  return session;
}

ChatConfiguration ensure_active(ChatPage& page, const ChatbotKey& key, const ChatbotSession& session) {
  const auto& sv = page.deps.services;
  if (!sv.store->is_current(key, &session)) throw http::UserError(kConfigurationChanged, 400);
  ChatConfiguration conf;
  try {
    conf = chat_configuration(page.db(), *sv.config, *sv.settings_cipher, page.user(), false);
  } catch (const http::UserError&) {
    throw http::UserError(kConfigurationChanged, 400);
  }
  if (conf.identity != session.signature) throw http::UserError(kConfigurationChanged, 400);
  return conf;
}

Json payload(ChatPage& page) {
  Json body;
  if (http::parse_json_text(page.req.body, body) != http::JsonText::ok || !body.is_object())
    throw http::UserError("Requête JSON invalide.", 400);
  return body;
}

void answer_tool_error(const std::exception& e) {
  if (dynamic_cast<const PermissionError*>(&e)) throw http::UserError(kAccessRefused, 403);
  throw http::UserError(e.what(), 400);
}

http::PageGroup make_group(const config::Config& cfg, TurnServices services, std::shared_ptr<const tmpl::Environment> pages) {
  auto db = services.db;
  ChatGroup group("ai", db, std::move(pages), Deps{std::move(services)}, web::Policy::json(web::error_envelope));
  const web::Checks access = guarded(cfg.local_runtime);
  page_routes(group, access);
  turn_routes(group, access);
  return group.build();
}

namespace {

// Every answer of the group, refusals and the login redirect included, stays out of every cache.
void install_no_store(App& app) {
  app.web->add_after_request(http::hook_order::security_headers - 1, [](http::Request& req, http::Response& res) {
    if (req.endpoint.starts_with("ai.")) res.set_header("Cache-Control", "no-store");
  });
}

}  // namespace

}  // namespace qn::ai

namespace qn::modules {

Module ai() {
  return {.name = "ai",
          // The store is made here, before the module's install connects it to the sign-in events, so the
          // group and the handler share it.
          .group =
              [](App& app) {
                if (!app.chatbot) app.chatbot = std::make_shared<ai::ChatbotRegistry>();
                ai::TurnServices services{app.config, app.db,  app.chatbot, app.settings_cipher,
                                          app.redis,  app.key_manager, app.ai};
                return ai::make_group(*app.config, std::move(services), app.templates);
              },
          .prefix = "/ai",
          .tables = models::parametres_ia_tables,
          .install =
              [](App& app) {
                ai::init_chatbot(app);
                ai::install_no_store(app);
              }};
}

}  // namespace qn::modules
