/*
 * Keeps one browser's data as a JSON object, stores it as text through a key-value or in-memory
 * backend, and ties it to the browser by a signed identifier. SessionManager::open checks the
 * signature, then loads and parses the entry; a missing cookie, a bad signature, an absent entry
 * or unreadable text gives a new empty session. Changes made during the request set the modified
 * flag, and SessionManager::save combines it with is_new and the replaced identifier to decide
 * what to write, what to delete and what the cookie needs.
 */
#include "framework/session/session.hpp"

#include <chrono>

#include "framework/http/json_body.hpp"
#include "framework/kv/store.hpp"
#include "framework/log/logging.hpp"

namespace qn::session {

Session::Session(std::string sid, nlohmann::json data, bool is_new)
    : sid_(std::move(sid)), data_(std::move(data)), is_new_(is_new) {
  if (!data_.is_object()) data_ = nlohmann::json::object();
}

const nlohmann::json* Session::find(const std::string& key) const {
  auto it = data_.find(key);
  return it == data_.end() ? nullptr : &*it;
}

// A missing key and a stored null both give the fallback. Other values that are not strings come
// back as JSON text, so the integer 7 reads as "7".
std::string Session::get_string(const std::string& key, const std::string& fallback) const {
  const auto* v = find(key);
  if (!v) return fallback;
  if (v->is_string()) return v->get<std::string>();
  if (v->is_null()) return fallback;
  return v->dump();
}

void Session::set(const std::string& key, nlohmann::json value) {
  data_[key] = std::move(value);
  modified_ = true;
}

std::optional<nlohmann::json> Session::pop(const std::string& key) {
  auto it = data_.find(key);
  if (it == data_.end()) return std::nullopt;
  nlohmann::json v = std::move(*it);
  data_.erase(it);
  modified_ = true;
  return v;
}

void Session::clear() {
  if (!data_.empty()) modified_ = true;
  data_ = nlohmann::json::object();
}

void Session::regenerate(std::string new_sid) {
  // Only the first stored identifier is remembered: going from A to B to C in one request leaves A
  // to be deleted, as B was never saved. A session that was new has no stored entry to replace.
  if (!is_new_ && !replaced_sid_) replaced_sid_ = sid_;
  sid_ = std::move(new_sid);
  is_new_ = true;
  modified_ = true;
}

KvSessionBackend::KvSessionBackend(std::shared_ptr<kv::Store> store, std::string key_prefix)
    : store_(std::move(store)), prefix_(std::move(key_prefix)) {}

std::optional<std::string> KvSessionBackend::load(const std::string& sid) {
  if (!companion_) return store_->get(prefix_ + sid);
  std::vector<kv::Reply> replies;
  try {
    auto calls = store_->pipeline(false);
    calls->get(prefix_ + sid);
    companion_->queue(sid, *calls);
    replies = calls->execute();
  } catch (const kv::KvConnectionError&) {
    throw;
  } catch (const kv::KvError& e) {
    // A reply the store refused (one of the companion's keys of another type, say): the session alone.
    QN_LOG_WARNING("Lecture groupée de session refusée: {}", e.what());
    return store_->get(prefix_ + sid);
  }
  if (replies.empty()) throw kv::KvError("unexpected replies");
  std::optional<std::string> text;
  // The session's own read was queued first, so its reply is at the front. It is taken off so that
  // the companion gets only its own replies; a front reply that is not a string counts as not
  // found.
  if (auto* v = std::get_if<std::string>(&replies.front())) text = std::move(*v);
  replies.erase(replies.begin());
  companion_->take(sid, text.has_value(), std::move(replies));
  return text;
}

void KvSessionBackend::save(const std::string& sid, const std::string& data, std::int64_t lifetime_seconds) {
  store_->setex(prefix_ + sid, lifetime_seconds, data);
}

void KvSessionBackend::remove(const std::string& sid) { store_->del(prefix_ + sid); }

namespace {
double steady_seconds() {
  using namespace std::chrono;
  return duration<double>(steady_clock::now().time_since_epoch()).count();
}
}  // namespace

MemorySessionBackend::MemorySessionBackend(std::size_t threshold, Clock clock)
    : threshold_(threshold), clock_(clock ? std::move(clock) : Clock(steady_seconds)) {}

std::optional<std::string> MemorySessionBackend::load(const std::string& sid) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(sid);
  if (it == entries_.end()) return std::nullopt;
  // A deadline equal to the current time already counts as expired. The list node goes first,
  // because the map entry holds the iterator to it.
  if (it->second.deadline <= clock_()) {
    order_.erase(it->second.order);
    entries_.erase(it);
    return std::nullopt;
  }
  return it->second.data;
}

void MemorySessionBackend::save(const std::string& sid, const std::string& data, std::int64_t lifetime_seconds) {
  std::lock_guard lock(mutex_);
  const double now = clock_();
  auto it = entries_.find(sid);
  if (it != entries_.end()) {
    order_.erase(it->second.order);
    entries_.erase(it);
  }
  // Rewriting a session moves it to the back, which keeps the least recently written at the front.
  // The entry stores its list position, so removing it needs no search.
  order_.push_back(sid);
  entries_.emplace(sid, Entry{data, now + static_cast<double>(lifetime_seconds), std::prev(order_.end())});
  if (entries_.size() > threshold_) prune(now);
}

// The caller must hold the mutex. With a threshold of 1000, saving a 1001st entry drops the
// expired ones, and only if more than 1000 remain does the front of the list go.
void MemorySessionBackend::prune(double now) {
  for (auto it = entries_.begin(); it != entries_.end();) {
    if (it->second.deadline <= now) {
      order_.erase(it->second.order);
      it = entries_.erase(it);
    } else {
      ++it;
    }
  }
  while (entries_.size() > threshold_ && !order_.empty()) {
    entries_.erase(order_.front());
    order_.pop_front();
  }
}

void MemorySessionBackend::remove(const std::string& sid) {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(sid);
  if (it == entries_.end()) return;
  order_.erase(it->second.order);
  entries_.erase(it);
}

std::size_t MemorySessionBackend::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

SessionManager::SessionManager(std::shared_ptr<SessionBackend> backend, SessionSettings settings,
                               const std::string& secret_key)
    : backend_(std::move(backend)), settings_(std::move(settings)), signer_(secret_key, "session") {}

std::string SessionManager::new_sid() const { return random_token(32); }

Session SessionManager::open(const std::string* cookie_value) {
  if (cookie_value && !cookie_value->empty()) {
    if (auto sid = signer_.unsign(*cookie_value)) {
      if (auto text = backend_->load(*sid)) {
        nlohmann::json data;
        http::parse_json_text(*text, data);
        if (data.is_object()) return Session(*sid, std::move(data), false);
        QN_LOG_WARNING("Session illisible ignorée");
      }
    }
  }
  return Session(new_sid(), nlohmann::json::object(), true);
}

std::optional<SessionCookie> SessionManager::save(const Session& session) {
  // This comes before the empty check because regenerate sets is_new, so the branch below would
  // leave the old entry in the store.
  if (session.replaced_sid()) backend_->remove(*session.replaced_sid());
  if (session.empty()) {
    if (!session.modified()) return std::nullopt;
    if (!session.is_new()) backend_->remove(session.sid());
    return SessionCookie{SessionCookie::Action::remove, {}};
  }
  // As only modified sessions are written, reading a session does not extend its expiry.
  if (!session.modified()) return std::nullopt;
  // Posted text that is not valid UTF-8 is stored with replacement characters rather than
  // failing the request after the page has run.
  backend_->save(session.sid(), session.data().dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
                 settings_.lifetime_seconds);
  return SessionCookie{SessionCookie::Action::set, signer_.sign(session.sid())};
}

}  // namespace qn::session
