// The assistant's sessions: one conversation per (practice, user, session token), kept in memory under a
// re-entrant lock. A sign-in or sign-out drops the browser's conversation with its token (the server-side
// session entry `chatbot_session`).
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace qn {
struct App;
}

namespace qn::ai {

// The server-side session entry that holds the browser's conversation token.
inline constexpr const char* kChatbotSessionKey = "chatbot_session";

struct ChatbotKey {
  std::int64_t cabinet_id = 0;
  std::int64_t user_id = 0;
  std::string token;
  auto operator<=>(const ChatbotKey&) const = default;
};

struct ChatbotConversation {
  std::vector<nlohmann::json> messages;
};

class ChatbotRegistry {
 public:
  std::recursive_mutex& lock() { return mutex_; }
  void put(const ChatbotKey& key, ChatbotConversation conversation);
  std::optional<ChatbotConversation> get(const ChatbotKey& key);
  // True when a conversation went.
  bool erase(const ChatbotKey& key);
  std::size_t size();

 private:
  std::recursive_mutex mutex_;
  std::map<ChatbotKey, ChatbotConversation> sessions_;
};

// Puts the registry on the application (App::chatbot) and connects the sign-in and sign-out handler that
// drops the browser's conversation.
void init_chatbot(App& app);

}  // namespace qn::ai
