// The assistant's sessions: one conversation per (practice, user, session token), kept in memory under a
// re-entrant lock, never on disk. A session holds the configuration identity the user consented to, its
// monotonic expiry, the model-side history, the approval notes, the rows the page shows and the pending
// proposals; its turn lock lets one turn or reset run at a time. The store lock is taken briefly (a look-up,
// the final update of a turn, an approval's write), never across a model call.
//
// A sign-in or sign-out drops the browser's conversation with its token (the browser session's entry
// `chatbot_session`).
#pragma once

#include <chrono>
#include <compare>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/services/ai/providers.hpp"

namespace qn {
struct App;
}
namespace qn::config {
struct Config;
}
namespace qn::crypto {
class SettingsCipher;
}
namespace qn::sql {
class Session;
}
namespace qn::models {
struct User;
}

namespace qn::ai {

using Json = nlohmann::ordered_json;
using ChatClock = std::chrono::steady_clock;

// The browser session's entry that holds the conversation's token.
inline constexpr const char* kChatbotSessionKey = "chatbot_session";

inline constexpr std::chrono::seconds kSessionTtl{1800};
inline constexpr std::chrono::seconds kProposalTtl{600};
inline constexpr std::size_t kMaxSessions = 50;
inline constexpr std::size_t kMaxPendingProposals = 10;
inline constexpr std::size_t kMaxHistory = 12;
inline constexpr std::size_t kMaxApprovals = 20;
inline constexpr std::size_t kMaxDisplay = 40;

inline constexpr const char* kNoSession = "Le binôme est désactivé ou la session a expiré.";
inline constexpr const char* kConfigurationChanged =
    "La configuration a changé ou le binôme a été désactivé. Réactivez-le.";
inline constexpr const char* kAccessRefused = "Accès refusé à cette opération ou à ces données.";

struct ChatbotKey {
  std::int64_t cabinet_id = 0;
  std::int64_t user_id = 0;
  std::string token;
  auto operator<=>(const ChatbotKey&) const = default;
};

struct PendingProposal {
  Json proposal;  // prepare_proposal's object plus `token`
  ChatClock::time_point expires;
};

struct ChatbotSession {
  std::string signature;  // the configuration identity consented to
  ChatClock::time_point expires;
  std::vector<Json> history;    // one-key objects: user, assistant, tool_result, validation_utilisateur
  std::vector<Json> validated;  // {"validation_utilisateur": note}
  std::vector<Json> display;    // {"id", "role", "text"}
  std::map<std::string, PendingProposal> proposals;  // by token
  std::mutex turn_lock;
};

class ChatbotRegistry {
 public:
  ChatbotRegistry();
  std::recursive_mutex& lock() { return mutex_; }

  // The monotonic clock the lifetimes are read on (a test moves it).
  ChatClock::time_point now() const;
  void set_clock(std::function<ChatClock::time_point()> clock);

  // Drops every expired session (takes the store lock).
  void purge_expired();
  // The live session of the key, expired ones purged first; null when none.
  std::shared_ptr<ChatbotSession> find(const ChatbotKey& key);
  // Whether `session` is still the key's stored, unexpired session (the store lock held by the caller or not).
  bool is_current(const ChatbotKey& key, const ChatbotSession* session);
  // Drops the key's session, purges the expired ones and stores a new one for `signature`; refused
  // (http::UserError 400) when 50 sessions or more are left.
  std::shared_ptr<ChatbotSession> activate(const ChatbotKey& key, std::string signature);

  // Stores a session as it is (a new empty one, alive for the session lifetime, when none is given).
  void put(const ChatbotKey& key, std::shared_ptr<ChatbotSession> session = {});
  // The stored session, expired or not; null when none.
  std::shared_ptr<ChatbotSession> get(const ChatbotKey& key);
  // True when a session went.
  bool erase(const ChatbotKey& key);
  std::size_t size();

 private:
  std::recursive_mutex mutex_;
  std::function<ChatClock::time_point()> clock_;
  std::map<ChatbotKey, std::shared_ptr<ChatbotSession>> sessions_;
};

// 32 random bytes in URL-safe Base64 without padding (session and proposal tokens); 16 for message ids.
std::string new_token(std::size_t bytes = 32);

// The proposal as the page sees it: without `version` and `references`.
Json public_proposal(const Json& proposal);

// What the assistant runs under for the signed-in user: the practice's AI record's choices, the provider's
// settings and the identity of everything the user consents to.
struct ChatConfiguration {
  std::string provider;    // a key of PROVIDERS
  std::string label;       // "OpenAI — gpt-4o"
  std::string identity;    // configuration_id
  bool anonymize = true;
  ProviderConfig settings;  // the provider's configuration (holds the key: never shown)
};

// The configuration of the user's practice, or http::UserError 400 with the reason (the module switch,
// AI off, the provider disabled, the quota with `quota_check`, the provider's settings). Creates no record.
ChatConfiguration chat_configuration(sql::Session& s, const config::Config& cfg, const crypto::SettingsCipher& cipher,
                                     const models::User& user, bool quota_check);

// Keeps the last `n` elements.
void keep_last(std::vector<Json>& items, std::size_t n);

// Puts the store on the application (App::chatbot, when not there yet) and connects the sign-in and
// sign-out handler that drops the browser's conversation.
void init_chatbot(App& app);

}  // namespace qn::ai
