#include "app/ai/chatbot.hpp"

#include "app/app.hpp"
#include "app/auth_user.hpp"
#include "framework/session/login_manager.hpp"
#include "framework/session/session.hpp"

namespace qn::ai {

void ChatbotRegistry::put(const ChatbotKey& key, ChatbotConversation conversation) {
  std::lock_guard guard(mutex_);
  sessions_[key] = std::move(conversation);
}

std::optional<ChatbotConversation> ChatbotRegistry::get(const ChatbotKey& key) {
  std::lock_guard guard(mutex_);
  auto it = sessions_.find(key);
  if (it == sessions_.end()) return std::nullopt;
  return it->second;
}

bool ChatbotRegistry::erase(const ChatbotKey& key) {
  std::lock_guard guard(mutex_);
  return sessions_.erase(key) > 0;
}

std::size_t ChatbotRegistry::size() {
  std::lock_guard guard(mutex_);
  return sessions_.size();
}

void init_chatbot(App& app) {
  app.chatbot = std::make_shared<ChatbotRegistry>();
  std::weak_ptr<ChatbotRegistry> weak = app.chatbot;
  auto drop_conversation = [weak](session::Session& s, const session::AuthUser& user) {
    auto token = s.pop(kChatbotSessionKey);
    auto registry = weak.lock();
    if (!token || !token->is_string() || !registry) return;
    const auto* u = dynamic_cast<const AuthenticatedUser*>(&user);
    const std::int64_t cabinet_id = u ? u->user.cabinet_id : 0;
    std::lock_guard guard(registry->lock());
    registry->erase({cabinet_id, user.auth_id(), token->get<std::string>()});
  };
  app.login_manager->on_login(drop_conversation);
  app.login_manager->on_logout(drop_conversation);
}

}  // namespace qn::ai
