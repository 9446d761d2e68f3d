// Server-side sessions: the data lives in a store (Redis or in-process), the browser holds only
// the session identifier, signed with SECRET_KEY, in a cookie.
#pragma once

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "framework/kv/store.hpp"
#include "framework/session/signer.hpp"

namespace qn::session {

// One browser's session data (a JSON object). Every change marks it modified, so that it is
// written back at the end of the request.
class Session {
 public:
  Session() = default;
  Session(std::string sid, nlohmann::json data, bool is_new);

  const std::string& sid() const { return sid_; }
  bool is_new() const { return is_new_; }
  bool modified() const { return modified_; }
  bool empty() const { return data_.empty(); }
  const nlohmann::json& data() const { return data_; }

  const nlohmann::json* find(const std::string& key) const;
  bool contains(const std::string& key) const { return find(key) != nullptr; }
  std::string get_string(const std::string& key, const std::string& fallback = {}) const;
  void set(const std::string& key, nlohmann::json value);
  // The removed value, or nothing when the key was absent.
  std::optional<nlohmann::json> pop(const std::string& key);
  void clear();
  // Marks a change made through `mutable_data`.
  void mark_modified() { modified_ = true; }
  nlohmann::json& mutable_data() {
    modified_ = true;
    return data_;
  }

  // A new identifier for the same data (at sign-in, against session fixation): the old entry
  // is removed from the store when the session is saved.
  void regenerate(std::string new_sid);
  const std::optional<std::string>& replaced_sid() const { return replaced_sid_; }

 private:
  std::string sid_;
  nlohmann::json data_ = nlohmann::json::object();
  bool is_new_ = true;
  bool modified_ = false;
  std::optional<std::string> replaced_sid_;
};

// Where session data is kept, as JSON text under the session identifier.
class SessionBackend {
 public:
  virtual ~SessionBackend() = default;
  virtual std::optional<std::string> load(const std::string& sid) = 0;
  virtual void save(const std::string& sid, const std::string& data, std::int64_t lifetime_seconds) = 0;
  virtual void remove(const std::string& sid) = 0;
};

// Redis (or any key-value store): one key per session, prefix + identifier, with its expiry.
class KvSessionBackend : public SessionBackend {
 public:
  // Calls sent to the store in the same round trip as a session's read, for what the application reads
  // from that store on nearly every request (so that it does not ask again). Called from any thread.
  class Companion {
   public:
    virtual ~Companion() = default;
    // Queues the calls that go with the read of session `sid` (none is fine).
    virtual void queue(const std::string& sid, kv::Pipeline& calls) = 0;
    // Their replies, in the order queued, and whether the session was found. Not called when the round
    // trip failed: the session is then read alone, and the application asks for its values itself.
    virtual void take(const std::string& sid, bool found, std::vector<kv::Reply> replies) = 0;
  };

  KvSessionBackend(std::shared_ptr<kv::Store> store, std::string key_prefix);
  std::optional<std::string> load(const std::string& sid) override;
  void save(const std::string& sid, const std::string& data, std::int64_t lifetime_seconds) override;
  void remove(const std::string& sid) override;
  kv::Store& store() { return *store_; }
  // Set once, before the first request.
  void set_companion(std::shared_ptr<Companion> companion) { companion_ = std::move(companion); }

 private:
  std::shared_ptr<kv::Store> store_;
  std::string prefix_;
  std::shared_ptr<Companion> companion_;
};

// In-process sessions of the desktop edition, shared by all request threads. Beyond `threshold`
// entries it discards the expired ones, then the least recently written.
class MemorySessionBackend : public SessionBackend {
 public:
  using Clock = std::function<double()>;  // seconds, monotonic
  explicit MemorySessionBackend(std::size_t threshold = 1000, Clock clock = {});
  std::optional<std::string> load(const std::string& sid) override;
  void save(const std::string& sid, const std::string& data, std::int64_t lifetime_seconds) override;
  void remove(const std::string& sid) override;
  std::size_t size() const;

 private:
  struct Entry {
    std::string data;
    double deadline;
    std::list<std::string>::iterator order;
  };
  void prune(double now);
  std::size_t threshold_;
  Clock clock_;
  mutable std::mutex mutex_;
  std::unordered_map<std::string, Entry> entries_;
  std::list<std::string> order_;  // least recently written first
};

struct SessionSettings {
  std::string cookie_name = "session";
  std::string key_prefix = "quillarion:";
  std::int64_t lifetime_seconds = 7200;
  bool permanent = false;  // false: the cookie lasts as long as the browser session
  bool cookie_secure = true;
  bool cookie_httponly = true;
  std::string cookie_samesite = "Lax";
  std::string cookie_path = "/";
};

// What the response must do with the session cookie.
struct SessionCookie {
  enum class Action { set, remove } action = Action::set;
  std::string value;  // the signed identifier
};

class SessionManager {
 public:
  SessionManager(std::shared_ptr<SessionBackend> backend, SessionSettings settings, const std::string& secret_key);

  const SessionSettings& settings() const { return settings_; }

  // The session of a request from its cookie value (null: no cookie). A missing, forged or
  // expired identifier gives a new empty session.
  Session open(const std::string* cookie_value);
  // Writes a modified session back and tells what to do with the cookie: nothing for an
  // untouched session, removal for a session emptied during the request.
  std::optional<SessionCookie> save(const Session& session);
  std::string new_sid() const;

  SessionBackend& backend() { return *backend_; }

 private:
  std::shared_ptr<SessionBackend> backend_;
  SessionSettings settings_;
  Signer signer_;
};

}  // namespace qn::session
