#include "app/session_setup.hpp"

#include <map>

#include "app/auth_user.hpp"
#include "app/context_processors.hpp"
#include "app/factory.hpp"
#include "app/options.hpp"
#include "config/config.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/parametres_orthoptiste.hpp"
#include "app/models/remember_token.hpp"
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
  lm.set_user_loader([db](const std::string& user_id) -> std::shared_ptr<session::AuthUser> {
    auto d = db.lock();
    return d ? load_user(*d, user_id) : nullptr;
  });
  lm.set_remember_tokens(std::make_shared<DatabaseRememberTokens>(db));
  lm.login_view = "auth.login";
  lm.login_message = "Veuillez vous connecter pour accéder à cette page.";
  lm.login_message_category = "info";

  session::install_web_sessions(*app.web, app.sessions, app.csrf, app.login_manager);

  // The background colours come from the practice settings record, read without creating it; a
  // practice without that row gets the defaults.
  PageSources sources;
  sources.background_row = [db](std::int64_t cabinet_id) -> std::optional<BackgroundRow> {
    auto d = db.lock();
    if (!d) return std::nullopt;
    auto s = d->session();
    auto row = models::ParametresOrthoptiste::find(s, cabinet_id);
    if (!row) return std::nullopt;
    return BackgroundRow{row->background_ball1_color1, row->background_ball1_color2, row->background_ball2_color1,
                         row->background_ball2_color2, row->background_use_gradient, row->background_spheres_enabled,
                         row->get_ui_theme()};
  };
  sources.cabinet_module_enabled = [db](std::int64_t cabinet_id, const std::string& module) {
    auto d = db.lock();
    if (!d) return false;
    auto s = d->session();
    auto cabinet = models::Cabinet::find(s, cabinet_id);
    return cabinet && cabinet->is_module_enabled(module);
  };
  app.web->add_context_processor([sources](http::Request& req, http::PageContext& ctx) {
    // An error page rendered before the session hooks ran (refused host, oversized body) shows
    // the visitor's globals.
    const bool ready = session::login_manager(req) != nullptr;
    auto user = ready ? session::current_user_as<AuthenticatedUser>(req) : nullptr;
    std::optional<PageUser> page_user;
    if (user) page_user = user->page_user();
    // The practice's module switches are read once per page, however often the page asks.
    auto cached = std::make_shared<std::map<std::string, bool>>();
    PageSources per_page = sources;
    per_page.cabinet_module_enabled = [sources, cached](std::int64_t cabinet_id, const std::string& module) {
      auto it = cached->find(module);
      if (it != cached->end()) return it->second;
      const bool on = sources.cabinet_module_enabled(cabinet_id, module);
      (*cached)[module] = on;
      return on;
    };
    ctx.functions["is_module_enabled"] = [per_page, page_user](const std::vector<nlohmann::ordered_json>& args) {
      const std::string module = !args.empty() && args[0].is_string() ? args[0].get<std::string>() : "";
      return nlohmann::ordered_json(is_module_enabled(page_user ? &*page_user : nullptr, module, per_page));
    };
    ctx.functions["get_cabinet_background_settings"] = [sources, page_user](const std::vector<nlohmann::ordered_json>&) {
      return cabinet_background_settings(page_user ? &*page_user : nullptr, sources);
    };
    http::Request* r = &req;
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
