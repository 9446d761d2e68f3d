/*
 * Keeps the assistant's conversations in memory and works out the configuration each one runs
 * under. chat_configuration() checks the practice's and the installation's switches, picks the
 * provider and hashes what the user agrees to into an identity; activate() stores such a signature
 * with a new session, so that a later turn can compare the two. The registry's methods share one
 * map and one mutex, which has to be re-entrant because some of them call purge_expired() while
 * holding it. init_chatbot() ties the removal of a conversation to sign-in and sign-out.
 */
#include "app/ai/chatbot.hpp"

#include <algorithm>

#include "app/app.hpp"
#include "app/auth_user.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/parametres_ia.hpp"
#include "app/models/sharing.hpp"
#include "app/models/user.hpp"
#include "app/services/ai/provider_settings.hpp"
#include "config/config.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/crypto/jwt.hpp"
#include "framework/http/user_error.hpp"
#include "framework/session/login_manager.hpp"
#include "framework/session/session.hpp"
#include "framework/sql/database.hpp"

namespace qn::ai {

namespace {

constexpr const char* kTooManySessions = "Trop de sessions IA actives. Fermez une session avant de continuer.";

// The key of the configuration identity, derived from the application secret for this use alone.
crypto::Bytes identity_key(const config::Config& cfg) {
  if (!cfg.secret_key || cfg.secret_key->empty()) throw std::runtime_error("SECRET_KEY absent : identité de configuration impossible");
  return crypto::hmac_sha256(crypto::to_bytes(*cfg.secret_key), crypto::to_bytes("quillarion:binome:configuration"));
}

// Everything the user consents to, as one JSON text with sorted keys, under an HMAC: a page's
// configuration_id tells nothing of the API key it covers.
std::string configuration_identity(sql::Session& s, const config::Config& cfg, const models::User& user,
                                   const models::Cabinet& cabinet, const std::string& provider,
                                   const ProviderConfig& settings, bool anonymize) {
  nlohmann::json permissions = nlohmann::json::array();
  {
    // Sorted so that the same permissions give the same identity whatever order they are read in;
    // the grants below are sorted by id for the same reason.
    std::vector<std::string> names = user.permission_names(s);
    std::sort(names.begin(), names.end());
    for (const auto& n : names) {
      const auto dot = n.find('.');
      // Split at the first dot: "a.b" becomes ["a","b"], "a.b.c" becomes ["a","b.c"], and a name
      // without a dot gets an empty second part.
      permissions.push_back(nlohmann::json::array({n.substr(0, dot), dot == std::string::npos ? "" : n.substr(dot + 1)}));
    }
  }
  std::vector<models::PractitionerSharingGrant> grants = models::PractitionerSharingGrant::get_grants_by_grantee(s, user.id);
  std::sort(grants.begin(), grants.end(), [](const auto& a, const auto& b) { return a.id < b.id; });
  nlohmann::json received = nlohmann::json::array();
  // Grants received in another practice stay out, so a change to them does not end this
  // conversation.
  for (const auto& g : grants)
    if (g.cabinet_id == cabinet.id) received.push_back(nlohmann::json(g.to_dict()));
  // The API key is part of the identity: replacing it, like changing the model or the address,
  // makes the consent given earlier stop matching.
  nlohmann::json provider_settings = {{"model", settings.model},
                                      {"supports_vision", settings.supports_vision},
                                      {"api_key", settings.api_key},
                                      {"base_url", settings.base_url}};
  // nlohmann::json (not ordered) writes every object's keys sorted.
  const nlohmann::json identity = nlohmann::json::array(
      {provider, provider_settings, anonymize, permissions, received, nlohmann::json(cabinet.modules_enabled)});
  return crypto::hex_lower(crypto::hmac_sha256(identity_key(cfg), crypto::to_bytes(identity.dump())));
}

}  // namespace

ChatbotRegistry::ChatbotRegistry() : clock_([] { return ChatClock::now(); }) {}

ChatClock::time_point ChatbotRegistry::now() const { return clock_(); }

void ChatbotRegistry::set_clock(std::function<ChatClock::time_point()> clock) {
  std::lock_guard guard(mutex_);
  clock_ = std::move(clock);
}

void ChatbotRegistry::purge_expired() {
  std::lock_guard guard(mutex_);
  const auto t = now();
  // A session whose expiry equals the present instant is already gone, which agrees with the
  // strict comparison in is_current().
  std::erase_if(sessions_, [t](const auto& item) { return !item.second || t >= item.second->expires; });
}

std::shared_ptr<ChatbotSession> ChatbotRegistry::find(const ChatbotKey& key) {
  std::lock_guard guard(mutex_);
  purge_expired();
  auto it = sessions_.find(key);
  return it == sessions_.end() ? nullptr : it->second;
}

// Compares the object and not just the key: after a new activate() under the same key, a turn
// still holding the former session gets false, although its shared pointer keeps that object
// alive.
bool ChatbotRegistry::is_current(const ChatbotKey& key, const ChatbotSession* session) {
  std::lock_guard guard(mutex_);
  auto it = sessions_.find(key);
  return it != sessions_.end() && it->second.get() == session && now() < session->expires;
}

std::shared_ptr<ChatbotSession> ChatbotRegistry::activate(const ChatbotKey& key, std::string signature) {
  std::lock_guard guard(mutex_);
  // The key's own session goes before the count, so a user can restart a conversation when the
  // store is full: with 50 stored, 49 are left and the new one fits. The refusal below therefore
  // comes after the former session is already dropped.
  sessions_.erase(key);
  purge_expired();
  if (sessions_.size() >= kMaxSessions) throw http::UserError(kTooManySessions, 400);
  auto session = std::make_shared<ChatbotSession>();
  session->signature = std::move(signature);
  session->expires = now() + kSessionTtl;
  sessions_[key] = session;
  return session;
}

// Neither purges nor applies the session limit, and a given session keeps the expiry it came with.
void ChatbotRegistry::put(const ChatbotKey& key, std::shared_ptr<ChatbotSession> session) {
  std::lock_guard guard(mutex_);
  if (!session) {
    session = std::make_shared<ChatbotSession>();
    session->expires = now() + kSessionTtl;
  }
  sessions_[key] = std::move(session);
}

std::shared_ptr<ChatbotSession> ChatbotRegistry::get(const ChatbotKey& key) {
  std::lock_guard guard(mutex_);
  auto it = sessions_.find(key);
  return it == sessions_.end() ? nullptr : it->second;
}

bool ChatbotRegistry::erase(const ChatbotKey& key) {
  std::lock_guard guard(mutex_);
  return sessions_.erase(key) > 0;
}

std::size_t ChatbotRegistry::size() {
  std::lock_guard guard(mutex_);
  return sessions_.size();
}

std::string new_token(std::size_t bytes) {
  // Base64 without padding makes 43 characters of 32 bytes and 22 of 16.
  const crypto::Bytes raw = crypto::random_bytes(bytes);
  return crypto::jwt::base64url_encode(std::string_view(reinterpret_cast<const char*>(raw.data()), raw.size()));
}

Json public_proposal(const Json& proposal) {
  Json out = Json::object();
  for (auto it = proposal.begin(); it != proposal.end(); ++it)
    if (it.key() != "version" && it.key() != "references" && it.key() != "expires") out[it.key()] = it.value();
  return out;
}

void keep_last(std::vector<Json>& items, std::size_t n) {
  // The oldest elements are at the front: with 14 items and n = 12, the first two go. A shorter
  // list is left alone.
  if (items.size() > n) items.erase(items.begin(), items.end() - static_cast<std::ptrdiff_t>(n));
}

ChatConfiguration chat_configuration(sql::Session& s, const config::Config& cfg, const crypto::SettingsCipher& cipher,
                                     const models::User& user, bool quota_check) {
  const auto cabinet = models::Cabinet::find(s, user.cabinet_id);
  if (!cabinet || !cabinet->is_module_enabled("ia"))
    throw http::UserError(
        "Le module IA est désactivé. Activez l’IA dans Réglages IA puis enregistrez les paramètres du cabinet.", 400);
  constexpr const char* kAiOff = "Activez et configurez l’IA dans les paramètres du cabinet.";
  const auto practice = models::ParametresIA::find(s, user.cabinet_id);
  // The installation's row is read only when it exists: this check creates no record.
  if (!practice || !s.scalar("SELECT id FROM parametres_globaux_ia ORDER BY id LIMIT 1")) throw http::UserError(kAiOff, 400);
  const auto global = models::ParametresGlobauxIA::get_parametres(s);
  if (!practice->ia_enabled || !global.ia_globally_enabled) throw http::UserError(kAiOff, 400);

  // The practice's own choice comes first, then the installation's default. When both are empty,
  // the name stays empty and has to pass the same look-up and enabled list as any other.
  std::string provider = practice->ia_provider.value_or("");
  if (provider.empty()) provider = global.default_provider.value_or("");
  const ProviderEntry* entry = find_provider(provider);
  const auto enabled = global.enabled_provider_keys();
  if (!entry || std::find(enabled.begin(), enabled.end(), provider) == enabled.end())
    throw http::UserError("Le fournisseur sélectionné est désactivé.", 400);
  // Only callers that ask for it are stopped by the quota, so the configuration can still be read
  // once the limit is reached.
  if (quota_check && practice->has_reached_usage_limit(sql::utc_now()))
    throw http::UserError("La limite d’utilisation IA du cabinet est atteinte.", 400);

  ChatConfiguration out;
  out.settings = provider_config(global, cipher, provider, nullptr, {});
  out.provider = provider;
  out.label = std::string(entry->name) + " — " + out.settings.model;
  out.anonymize = practice->anonymize_data;
  // Computed last, from the very settings returned in `out`, so identity and settings describe the
  // same state.
  out.identity = configuration_identity(s, cfg, user, *cabinet, provider, out.settings, out.anonymize);
  return out;
}

void init_chatbot(App& app) {
  if (!app.chatbot) app.chatbot = std::make_shared<ChatbotRegistry>();
  // The handlers stay with the login manager; a weak pointer keeps them from prolonging the
  // registry's life.
  std::weak_ptr<ChatbotRegistry> weak = app.chatbot;
  auto drop_conversation = [weak](session::Session& s, const session::AuthUser& user) {
    // The token is taken out of the browser session before anything else is tested, so it goes
    // even when the registry no longer exists.
    auto token = s.pop(kChatbotSessionKey);
    auto registry = weak.lock();
    if (!token || !token->is_string() || !registry) return;
    const auto* u = dynamic_cast<const AuthenticatedUser*>(&user);
    // A user of another type has no practice to read, so 0 stands in the key; erasing a key that
    // is not stored does nothing.
    const std::int64_t cabinet_id = u ? u->user.cabinet_id : 0;
    registry->erase({cabinet_id, user.auth_id(), token->get<std::string>()});
  };
  app.login_manager->on_login(drop_conversation);
  app.login_manager->on_logout(drop_conversation);
}

}  // namespace qn::ai
