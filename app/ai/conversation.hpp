// One turn of the desktop assistant: the server, not the model, runs the conversation. The model gets the
// instruction text, the catalogue of what the user may read and change, and the conversation so far with
// every tool result; it answers with one JSON object, a tool call (read, accounting, propose) or the final
// answer; the server runs the tool through the registry or the proposals, appends the result and asks again,
// at most 8 times. Nothing the model says is executed but those three tools with checked arguments, and
// nothing is written but the one quota use of a completed turn: proposals wait for the user's click.
//
// The turn emits its events (status, delta while streaming, done) through a callback; a failure is thrown
// (http::UserError with the step's French text), and the callback may throw ClientGone to end the turn at
// once. The turn lock it was given is released when it ends, however it ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>

#include "app/ai/chatbot.hpp"
#include "app/models/user.hpp"

namespace qn::models {
class SecureFieldCipher;
}
namespace qn::sql {
class Database;
}
namespace qn::services {
class RedisService;
class KeyManager;
}  // namespace qn::services

namespace qn::ai {

class AIService;

inline constexpr std::size_t kMaxMessageChars = 6000;
inline constexpr std::size_t kMaxModelCalls = 8;
inline constexpr std::size_t kMaxPromptChars = 180'000;
inline constexpr std::size_t kMaxReplyChars = 60'000;
inline constexpr std::size_t kMaxAnswerChars = 20'000;

inline constexpr const char* kUnusableReply =
    "Le fournisseur n’a pas fourni une réponse exploitable. Réessayez ou changez de modèle.";
inline constexpr const char* kStreamInterrupted =
    "La réponse a été interrompue. Vérifiez l’activation et la connexion au fournisseur, puis réessayez. Aucune "
    "modification appliquée.";
inline constexpr const char* kStreamFailed = "Impossible de terminer la réponse. Aucune modification appliquée.";

// Thrown by an event callback when the client has gone: the turn stops, changing nothing.
struct ClientGone : std::runtime_error {
  ClientGone() : std::runtime_error("client parti") {}
};

// What a turn runs with. Every pointer but `ai` and `keys` is required.
struct TurnServices {
  std::shared_ptr<const config::Config> config;
  std::shared_ptr<sql::Database> db;
  std::shared_ptr<ChatbotRegistry> store;
  std::shared_ptr<const crypto::SettingsCipher> settings_cipher;
  std::shared_ptr<services::RedisService> cache;
  std::shared_ptr<services::KeyManager> keys;  // null: no practice key, enciphered fields stay locked
  std::shared_ptr<AIService> ai;               // the adapters of a plain (not streamed) turn
};

struct Turn {
  ChatbotKey key;
  std::shared_ptr<ChatbotSession> session;
  std::unique_lock<std::mutex> turn_lock;  // held by the caller; released when the turn ends
  models::User user;
  std::string message;
  std::optional<std::string> edit_message_id;  // an earlier user row, checked by the caller
  bool streaming = false;
};

using EmitEvent = std::function<void(const Json& event)>;

// Runs the turn; answers its "done" event (also emitted). Refusals are http::UserError (400, or 403 with
// kAccessRefused).
Json conversation_events(const TurnServices& services, Turn turn, const EmitEvent& emit);

// The field cipher of that user's encryption session (null without a key store): the turn may run after
// its request's handler has returned, so it does not read the request's signed-in user.
std::unique_ptr<models::SecureFieldCipher> user_cipher(const TurnServices& services, std::int64_t user_id);

// The instruction text (read once from its file beside the report instructions).
const std::string& system_text();

// Replaces, at any depth, the non-empty value of an identifying key by "[masqué]" when `enabled`.
Json redact(const Json& data, bool enabled);

// The reply's JSON object: trimmed, a surrounding Markdown code fence dropped, parsed through the bounded
// reader; nothing when it is not one object.
std::optional<Json> parse_reply(std::string_view reply);

// The first `n` characters of a UTF-8 text.
std::string utf8_prefix(std::string_view s, std::size_t n);

}  // namespace qn::ai
