#pragma once
// The `ai` page group (the desktop assistant, /ai/binome): its services, the helpers its two areas share, and
// the areas: the page and the session routes in pages.cpp, the message turn in turn.cpp.
#include <memory>
#include <string>

#include "app/ai/conversation.hpp"
#include "app/web/page.hpp"

namespace qn::ai {

struct Deps {
  TurnServices services;
};
using ChatPage = web::Page<Deps>;
using ChatGroup = web::Group<Deps>;

// The key of the browser's conversation (its token empty when the browser has none).
ChatbotKey chat_key(ChatPage& page);
// The user's live session, expired ones purged first; http::UserError kNoSession when `required` and none.
std::shared_ptr<ChatbotSession> chat_state(ChatPage& page, const ChatbotKey& key, bool required = true);
// The session is still the user's current one and consented to the configuration as it is now; else
// http::UserError kConfigurationChanged. Answers the configuration (without the quota check).
ChatConfiguration ensure_active(ChatPage& page, const ChatbotKey& key, const ChatbotSession& session);
// The request's JSON body, which must be an object: else "Requête JSON invalide." (400).
Json payload(ChatPage& page);
// An error of the registry or the proposals as the group answers it: 400 with its text, or 403.
[[noreturn]] void answer_tool_error(const std::exception& e);

void page_routes(ChatGroup& group, const web::Checks& access);
void turn_routes(ChatGroup& group, const web::Checks& access);

}  // namespace qn::ai
