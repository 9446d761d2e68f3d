#include "app/session_setup.hpp"

#include <iterator>
#include <map>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <unordered_map>
#include <variant>

#include "app/auth_user.hpp"
#include "app/context_processors.hpp"
#include "app/factory.hpp"
#include "app/options.hpp"
#include "app/page_shell.hpp"
#include "app/middleware/session_tracker.hpp"
#include "app/services/cached_reads.hpp"
#include "app/services/records/patient_lookup_names.hpp"
#include "app/services/redis_service.hpp"
#include "app/services/support/support_service.hpp"
#include "app/services/user_session_service.hpp"
#include "app/user_cache.hpp"
#include "app/web/page.hpp"
#include "config/config.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/parametres_orthoptiste.hpp"
#include "app/models/user.hpp"
#include "framework/text/number.hpp"
#include "app/models/remember_token.hpp"
#include "framework/http/unavailable.hpp"
#include "framework/http/web_app.hpp"
#include "framework/kv/local_store.hpp"
#include "framework/kv/redis_store.hpp"
#include "framework/log/logging.hpp"
#include "framework/session/csrf.hpp"
#include "framework/session/login_manager.hpp"
#include "framework/session/session.hpp"
#include "framework/session/web.hpp"
#include "framework/sql/database.hpp"

namespace qn {

namespace {
// After the session is saved: by then the request's transaction is over.
constexpr int kShellDropOrder = http::hook_order::session_save + 50;

// The versions a signed-in request reads from the main store before anything cached: the users', the page
// shell's, the patients', the grants' and the support tables'. One list, queued and read in this order.
struct Versions {
  std::string users, shell, patients, grants, support;

  static void queue(kv::Pipeline& calls) {
    calls.get(user_cache::kVersionKey).get(page_shell::kVersionKey).get(services::patient_lookup_names::kVersionKey);
    calls.get(services::data_sharing::kGrantsVersionKey).get(services::support::kPollVersionKey);
  }
  // From the replies of queue's calls (first in `replies`); false when they are not all there.
  bool take(std::vector<kv::Reply>& replies) {
    std::string* values[] = {&users, &shell, &patients, &grants, &support};
    if (replies.size() < std::size(values)) return false;
    for (std::size_t i = 0; i < std::size(values); ++i)
      if (auto* v = std::get_if<std::string>(&replies[i])) *values[i] = std::move(*v);
    return true;
  }
};

// The versions users_version reads, as the session's read brought them (VersionsWithSession). Used once.
struct VersionsRead {
  const services::RedisService* store = nullptr;
  bool read = false;  // false until the replies came
  Versions values;
  std::string renewed;  // the tracked record renewed in that round trip, "" when none
};

// Whether this request renews its tracked session's record with the versions' round trip.
bool renews_with_versions(http::Request& req) {
  return session::login_manager(req) && !middleware::is_untracked_path(req.path) &&
         !req.context.get<middleware::SessionRenewed>();
}

// The versions users_version needs, sent with the read of the session on tracked pages, so that a warm
// signed-in request makes one round trip to the main store instead of two. The tracked record's renewal
// goes with them too, for the record this process last saw in that session's data: that data is what the
// round trip reads, so the id cannot come from it. users_version then checks the guess against the
// session; when they differ, the tracker renews the right record itself. A guess that went wrong named a
// record that was ended meanwhile (ending one is what takes it out of its session), and the store had
// removed it then: renewing it changed nothing.
class VersionsWithSession final : public session::KvSessionBackend::Companion {
 public:
  VersionsWithSession(std::weak_ptr<services::RedisService> redis,
                      std::weak_ptr<services::UserSessionService> sessions)
      : redis_(std::move(redis)), sessions_(std::move(sessions)) {}

  void queue(const std::string& sid, kv::Pipeline& calls) override {
    http::Request* req = http::current_request();
    auto redis = redis_.lock();
    auto sessions = sessions_.lock();
    if (!req || !redis || !sessions || !renews_with_versions(*req)) return;
    auto& read = req->context.emplace<VersionsRead>();
    read.store = redis.get();
    Versions::queue(calls);
    read.renewed = known_record(sid);
    if (!read.renewed.empty()) calls.expire("user_session:" + read.renewed, sessions->settings().record_ttl);
  }

  void take(const std::string& sid, bool found, std::vector<kv::Reply> replies) override {
    // A session gone from the store holds no record any more: no guess for the next read of it.
    if (!found) learn(sid, "");
    http::Request* req = http::current_request();
    auto* read = req ? req->context.get<VersionsRead>() : nullptr;
    if (read) read->read = read->values.take(replies);
  }

  // The tracked record's id the session `sid` held when last read here ("" when none is known).
  std::string known_record(const std::string& sid) const {
    std::shared_lock lock(mutex_);
    const auto it = records_.find(sid);
    return it == records_.end() ? std::string() : it->second;
  }

  // What the session `sid` holds now ("" for no record).
  void learn(const std::string& sid, const std::string& record) {
    std::unique_lock lock(mutex_);
    if (record.empty()) {
      records_.erase(sid);
      return;
    }
    // Past the bound, the sessions of the moment are learnt again (one round trip more each, once).
    if (records_.size() >= kMaxKnown && !records_.contains(sid)) records_.clear();
    records_.insert_or_assign(sid, record);
  }

 private:
  static constexpr std::size_t kMaxKnown = 10000;
  std::weak_ptr<services::RedisService> redis_;
  std::weak_ptr<services::UserSessionService> sessions_;
  mutable std::shared_mutex mutex_;
  std::unordered_map<std::string, std::string> records_;  // session id -> tracked record's id
};

// The users' version for the cache check, and beside it the page shell's version (kept on the request
// for the shell's values, page_shell::SeenVersion), the patients' (for the lookup's kept names,
// patient_lookup_names::SeenVersion), the grants' (data_sharing::SeenGrantsVersion) and the support
// tables' (for the ticket polls, support::SeenPollVersion), read from the main store in one round trip, or taken from the session's read when they came with it. On a tracked
// page of a tracked session, that round trip also renews the session's record ("user_session:{id}", as
// RedisService::update_session_activity does), which the session tracker then leaves out. Nothing when
// the store fails (logged).
std::optional<std::string> users_version(services::RedisService& redis,
                                         const std::weak_ptr<services::UserSessionService>& weak_sessions,
                                         VersionsWithSession* with_session) {
  http::Request* req = http::current_request();
  std::string session_id, renewed_record;
  int record_ttl = 0;
  auto sessions = weak_sessions.lock();
  if (req && sessions && renews_with_versions(*req)) {
    const session::Session& web_session = session::session(*req);
    session_id = web_session.get_string(middleware::kUserSessionId);
    if (with_session && with_session->known_record(web_session.sid()) != session_id)
      with_session->learn(web_session.sid(), session_id);
    if (!session_id.empty()) {
      renewed_record = "user_session:" + session_id;
      record_ttl = sessions->settings().record_ttl;
    }
  }
  Versions versions;
  auto* read = req ? req->context.get<VersionsRead>() : nullptr;
  if (read && read->read && read->store == &redis) {
    versions = std::move(read->values);
    // Renewed only when the guess was the session's record: else the tracker renews it.
    if (read->renewed.empty() || read->renewed != session_id) renewed_record.clear();
    req->context.erase<VersionsRead>();
  } else {
    try {
      auto pipe = redis.redis_client().pipeline(false);
      Versions::queue(*pipe);
      if (!renewed_record.empty()) pipe->expire(renewed_record, record_ttl);
      auto replies = pipe->execute();
      if (!versions.take(replies)) throw std::runtime_error("unexpected replies");
    } catch (const std::exception& e) {
      QN_LOG_ERROR("Erreur Redis users_version: {}", e.what());
      return std::nullopt;
    }
  }
  if (!req) return versions.users;
  if (!renewed_record.empty()) req->context.emplace<middleware::SessionRenewed>();
  req->context.emplace<page_shell::SeenVersion>(page_shell::SeenVersion{std::move(versions.shell)});
  req->context.emplace<services::data_sharing::SeenGrantsVersion>(
      services::data_sharing::SeenGrantsVersion{std::move(versions.grants), &redis});
  if (!versions.support.empty())
    req->context.emplace<services::support::SeenPollVersion>(
        services::support::SeenPollVersion{std::move(versions.support), &redis});
  if (!versions.patients.empty())
    req->context.emplace<services::patient_lookup_names::SeenVersion>(
        services::patient_lookup_names::SeenVersion{std::move(versions.patients), &redis});
  return versions.users;
}

// Remember-me tokens in the database, so that ending them reaches every process and survives a restart.
// Each call is its own unit of work: a sign-in and a sign-out have committed their own writes by then.
class DatabaseRememberTokens final : public session::RememberTokens {
 public:
  explicit DatabaseRememberTokens(std::weak_ptr<sql::Database> db) : db_(std::move(db)) {}

  std::string issue(std::int64_t user_id, std::int64_t expires) override {
    auto db = database();
    auto s = db->session();
    auto token = models::RememberToken::issue(s, user_id, sql::Timestamp(std::chrono::seconds(expires)));
    s.commit();
    return token;
  }

  bool holds(std::int64_t user_id, const std::string& token, std::int64_t now) override {
    auto db = database();
    auto s = db->session();
    return models::RememberToken::holds(s, user_id, token, sql::Timestamp(std::chrono::seconds(now)));
  }

  void end_all(std::int64_t user_id) override {
    auto db = database();
    auto s = db->session();
    models::RememberToken::end_all(s, user_id);
    s.commit();
  }

 private:
  std::shared_ptr<sql::Database> database() const {
    auto d = db_.lock();
    if (!d) throw std::runtime_error("database closed");
    return d;
  }

  std::weak_ptr<sql::Database> db_;
};

}  // namespace

void setup_sessions(App& app) {
  const auto& c = *app.config;
  std::shared_ptr<session::SessionBackend> backend;
  if (c.local_runtime || c.session_type == "memory") {
    backend = std::make_shared<session::MemorySessionBackend>(1000);
  } else {
    try {
      auto redis = std::make_shared<kv::RedisStore>(options::session_redis(c));
      redis->ping();
      app.session_redis = redis;
    } catch (const std::exception& e) {
      QN_LOG_ERROR("Erreur de connexion Redis pour les sessions: {}", e.what());
      throw StartupError(e.what());
    }
    QN_LOG_INFO("Connexion Redis pour les sessions établie avec succès");
    backend = std::make_shared<session::KvSessionBackend>(app.session_redis, c.session_key_prefix);
  }

  app.main_store = app.session_redis ? app.session_redis : std::make_shared<kv::LocalStore>(true);

  if (c.local_runtime) {
    app.encryption_redis = std::make_shared<kv::LocalStore>(false);
  } else if (c.encryption_redis_url && !c.encryption_redis_url->empty()) {
    app.encryption_redis = std::make_shared<kv::RedisStore>(options::key_store_redis(c));
  }

  const std::string secret = c.secret_key.value_or("");
  app.sessions = std::make_shared<session::SessionManager>(backend, options::session(c), secret);
  app.csrf = std::make_shared<session::Csrf>(secret, options::csrf(c));
  app.login_manager = std::make_shared<session::LoginManager>(secret, options::remember(c));
}

void install_session_pipeline(App& app) {
  auto& lm = *app.login_manager;
  std::weak_ptr<sql::Database> db = app.db;
  auto users = std::make_shared<user_cache::Cache>(app.redis);
  user_cache::watch(users);
  if (app.redis) services::data_sharing::watch_grants(app.redis);
  std::weak_ptr<services::UserSessionService> user_sessions = app.user_sessions;
  // The versions come with the session's read when the sessions live in the main store.
  std::shared_ptr<VersionsWithSession> with_session;
  auto* kv_sessions = app.sessions ? dynamic_cast<session::KvSessionBackend*>(&app.sessions->backend()) : nullptr;
  if (kv_sessions && app.redis && &kv_sessions->store() == &app.redis->redis_client()) {
    with_session = std::make_shared<VersionsWithSession>(app.redis, app.user_sessions);
    kv_sessions->set_companion(with_session);
  }
  lm.set_user_loader([db, users, user_sessions, with_session](const std::string& user_id) -> std::shared_ptr<session::AuthUser> {
    auto d = db.lock();
    if (!d) return nullptr;
    const auto id = text::parse_int64(user_id);
    if (!id) return nullptr;
    // Read before the row, so that a change made meanwhile leaves the entry stale, never the reverse.
    std::optional<std::string> version;
    if (auto redis = users->redis()) version = users_version(*redis, user_sessions, with_session.get());
    http::Request* req = http::current_request();
    if (version && req) req->context.emplace<user_cache::SeenVersion>(user_cache::SeenVersion{*version, users});
    if (version)
      if (auto cached = users->find(*id, *version)) return std::make_shared<AuthenticatedUser>(std::move(*cached));
    std::optional<models::User> u;
    // Through the request's session when one is open, so that a request never holds two connections.
    if (sql::Session* held = req ? web::held_session(*req) : nullptr) {
      u = models::User::find(*held, *id);
    } else {
      auto s = d->session();
      u = models::User::find(s, *id);
    }
    if (!u) return nullptr;
    if (version) users->put(*u, *version);
    return std::make_shared<AuthenticatedUser>(std::move(*u));
  });
  lm.set_remember_tokens(std::make_shared<DatabaseRememberTokens>(db));
  lm.login_view = "auth.login";
  lm.login_message = "Veuillez vous connecter pour accéder à cette page.";
  lm.login_message_category = "info";

  session::install_web_sessions(*app.web, app.sessions, app.csrf, app.login_manager);

  // The practice row (module switches) and its settings record (background colours, read without
  // creating it; a practice without that row gets the defaults) are read once per request, from the
  // practice's cached values when present, through the request's session otherwise.
  std::weak_ptr<services::RedisService> redis = app.redis;
  page_shell::drop_on_change(app.redis);
  app.web->add_after_request(kShellDropOrder, [](http::Request&, http::Response&) { page_shell::after_request(); });
  app.web->add_context_processor([db, redis, users](http::Request& req, http::PageContext& ctx) {
    // An error page rendered before the session hooks ran (refused host, oversized body) shows
    // the visitor's globals.
    const bool ready = session::login_manager(req) != nullptr;
    auto user = ready ? session::current_user_as<AuthenticatedUser>(req) : nullptr;
    std::optional<PageUser> page_user;
    if (user) page_user = user->page_user();
    // Read now, while the request still holds its connection (the page kit gives it back before rendering).
    auto d = db.lock();
    const nlohmann::json* shell = nullptr;
    if (d && page_user && page_user->cabinet_id) {
      try {
        shell = &page_shell::for_request(req, *d, redis.lock().get(), *page_user->cabinet_id);
      } catch (const std::exception& e) {
        // No connection within the pool's wait, or the database out of reach: the request answers 503,
        // never a page without its menus.
        if (http::unavailable(e)) throw;
        // Left to the globals below, which read again and answer a failure as they always have.
      }
    }
    PageSources per_page;
    http::Request* r = &req;
    if (shell) {
      per_page.cabinet_module_enabled = [shell](std::int64_t, const std::string& module) {
        return page_shell::module_enabled(*shell, module);
      };
      per_page.background_row = [shell](std::int64_t) { return page_shell::background(*shell); };
    } else {
      // The values could not be read: each global tries again, with its own answer to a failure.
      per_page.cabinet_module_enabled = [db, r](std::int64_t cabinet_id, const std::string& module) {
        auto d2 = db.lock();
        if (!d2) return false;
        return page_shell::module_enabled(page_shell::read_for(*r, *d2, cabinet_id), module);
      };
      per_page.background_row = [db, r](std::int64_t cabinet_id) -> std::optional<BackgroundRow> {
        auto d2 = db.lock();
        if (!d2) return std::nullopt;
        return page_shell::background(page_shell::read_for(*r, *d2, cabinet_id));
      };
    }
    const PageSources sources = per_page;
    // The role's rights, read once with the rest so that the menus show only what the user may open;
    // a failed read shows none of the guarded items rather than failing the page.
    // They come from the user cache when the request saw a version; read and kept there otherwise.
    auto rights = std::make_shared<std::set<std::string>>();
    if (user && d) {
      const auto* seen = req.context.get<user_cache::SeenVersion>();
      const std::int64_t role_id = user->user.role_id;
      if (auto cached = seen ? users->rights(role_id, seen->value) : nullptr) {
        rights->insert(cached->begin(), cached->end());
      } else {
        try {
          std::vector<std::string> names;
          if (sql::Session* held = web::held_session(req)) {
            names = user->user.permission_names(*held);
          } else {
            auto s = d->session();
            names = user->user.permission_names(s);
          }
          rights->insert(names.begin(), names.end());
          if (seen)
            users->put_rights(role_id, std::make_shared<const std::vector<std::string>>(std::move(names)), seen->value);
        } catch (const std::exception& e) {
          if (http::unavailable(e)) throw;
          QN_LOG_WARNING("Erreur lecture des permissions pour le menu: {}", e.what());
        }
      }
    }
    ctx.functions["has_permission"] = [rights](const std::vector<nlohmann::ordered_json>& args) {
      if (args.size() < 2 || !args[0].is_string() || !args[1].is_string()) return nlohmann::ordered_json(false);
      return nlohmann::ordered_json(rights->contains(args[0].get<std::string>() + "." + args[1].get<std::string>()));
    };
    // The links offered to the practice's specialty (every active one without a practice): from the values
    // read above, else read when a page first asks (a visitor's page, under practice 0, or after the read
    // above failed). Like the background, a reading error is logged and shows no links rather than
    // failing the page (an error page included).
    const std::int64_t links_cabinet = page_user && page_user->cabinet_id ? *page_user->cabinet_id : 0;
    auto link_values = [shell, db, redis, r, links_cabinet]() -> const nlohmann::json* {
      if (shell) return shell;
      auto d2 = db.lock();
      if (!d2) return nullptr;
      try {
        return &page_shell::for_request(*r, *d2, redis.lock().get(), links_cabinet);
      } catch (const std::exception& e) {
        QN_LOG_WARNING("Erreur récupération liens de navigation: {}", e.what());
        return nullptr;
      }
    };
    ctx.functions["get_liens_tests_actifs"] = [link_values](const std::vector<nlohmann::ordered_json>&) {
      const nlohmann::json* values = link_values();
      return values ? page_shell::liens_tests(*values) : nlohmann::ordered_json::object();
    };
    ctx.functions["get_liens_personnalises_actifs"] = [link_values](const std::vector<nlohmann::ordered_json>&) {
      const nlohmann::json* values = link_values();
      return values ? page_shell::liens_personnalises(*values) : nlohmann::ordered_json::array();
    };
    ctx.functions["is_module_enabled"] = [per_page, page_user](const std::vector<nlohmann::ordered_json>& args) {
      const std::string module = !args.empty() && args[0].is_string() ? args[0].get<std::string>() : "";
      return nlohmann::ordered_json(is_module_enabled(page_user ? &*page_user : nullptr, module, per_page));
    };
    // Whether a page group serves an endpoint yet: a menu item waits for its page.
    ctx.functions["serves"] = [r](const std::vector<nlohmann::ordered_json>& args) {
      const std::string endpoint = !args.empty() && args[0].is_string() ? args[0].get<std::string>() : "";
      return nlohmann::ordered_json(r->app && r->app->router().has_endpoint(endpoint));
    };
    ctx.functions["get_cabinet_background_settings"] = [sources, page_user](const std::vector<nlohmann::ordered_json>&) {
      return cabinet_background_settings(page_user ? &*page_user : nullptr, sources);
    };
    ctx.functions["csrf_token"] = [r, ready](const std::vector<nlohmann::ordered_json>&) {
      return nlohmann::ordered_json(ready ? session::csrf_token(*r) : std::string());
    };
    // get_flashed_messages(with_categories=false, category_filter=[]), positional or by name
    // (names arrive as a trailing object).
    ctx.functions["get_flashed_messages"] = [r, ready](const std::vector<nlohmann::ordered_json>& args) {
      bool with_categories = false;
      nlohmann::ordered_json filter_arg;
      for (std::size_t i = 0; i < args.size(); ++i) {
        const auto& a = args[i];
        if (a.is_object()) {
          if (a.contains("with_categories")) with_categories = a["with_categories"].is_boolean() && a["with_categories"].get<bool>();
          if (a.contains("category_filter")) filter_arg = a["category_filter"];
        } else if (i == 0) {
          with_categories = a.is_boolean() && a.get<bool>();
        } else if (i == 1) {
          filter_arg = a;
        }
      }
      std::vector<std::string> filter;
      if (filter_arg.is_array()) {
        for (const auto& c : filter_arg) {
          if (c.is_string()) filter.push_back(c.get<std::string>());
        }
      }
      nlohmann::ordered_json out = nlohmann::ordered_json::array();
      if (!ready) return out;
      for (const auto& m : session::get_flashed_messages(*r, filter)) {
        if (with_categories) {
          out.push_back(nlohmann::ordered_json::array({m.category, m.message}));
        } else {
          out.push_back(m.message);
        }
      }
      return out;
    };
    ctx.values["current_user"] = user ? user->page_json() : AuthenticatedUser::anonymous_page_json();
  });
}

void check_key_store(App& app) {
  if (app.config->mode_name != "production") return;
  if (!app.encryption_redis) throw StartupError("ENCRYPTION_REDIS_URL is required in production");
  std::optional<std::string> appendonly, save;
  try {
    appendonly = app.encryption_redis->config_get("appendonly");
    save = app.encryption_redis->config_get("save");
  } catch (const std::exception& e) {
    throw StartupError(e.what());
  }
  if (appendonly.value_or("") != "no" || !save.value_or("").empty()) {
    throw StartupError("Encryption Redis must have AOF and snapshots disabled");
  }
}

}  // namespace qn
