// The `auth` page group: sign-in, sign-out and the signed-in user's own password change.
#include <nlohmann/json.hpp>

#include "app/auth/forms.hpp"
#include "app/auth/user_admin.hpp"
#include "app/auth_user.hpp"
#include "app/middleware/session_tracker.hpp"
#include "app/models/cabinet.hpp"
#include "app/module.hpp"
#include "app/services/audit_service.hpp"
#include "app/services/auth_service.hpp"
#include "app/services/encryption_service.hpp"
#include "app/services/key_manager.hpp"
#include "app/services/user_session_service.hpp"
#include "app/utils/access.hpp"
#include "app/utils/templating.hpp"
#include "framework/forms/web.hpp"
#include "framework/http/web_app.hpp"
#include "framework/log/logging.hpp"
#include "framework/session/session.hpp"
#include "framework/session/web.hpp"
#include "framework/sql/database.hpp"

namespace qn::modules {

namespace {

using http::Response;

struct AuthServices {
  std::shared_ptr<sql::Database> db;
  std::shared_ptr<const tmpl::Environment> pages;
  std::shared_ptr<services::KeyManager> keys;          // null without a key store
  std::shared_ptr<services::EncryptionService> files;  // null without a key store
  std::shared_ptr<services::UserSessionService> sessions;
};

// The address of a page of another group, or its path while that group serves no such route yet.
std::string page_url(http::Request& req, std::string_view endpoint, std::string_view path) {
  if (req.app && req.app->router().has_endpoint(endpoint)) return req.app->url_for(endpoint);
  return std::string(path);
}

std::string dashboard_url(http::Request& req) { return page_url(req, "main.dashboard", "/dashboard"); }

Response render_login(http::Request& req, const AuthServices& d, const forms::Form& form, int failed_attempts) {
  return Response::html(utils::render_page(*d.pages, req, "auth/login.html",
                                           {{"title", "Connexion"},
                                            {"form", form.to_json()},
                                            {"failed_attempts", failed_attempts}}));
}

// The practice key of the user's practice into the key store, then the legacy file key; nothing here
// stops the sign-in.
void set_up_encryption(const AuthServices& d, const models::User& user, const std::string& password) {
  try {
    if (!d.keys || !d.files) throw std::runtime_error("Dedicated volatile key store is required");
    d.keys->setup_key_at_sign_in(user.id, user.cabinet_id, password);
    d.files->setup_user_encryption(user.id, user.cabinet_id, password);
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur configuration chiffrement pour utilisateur {}: {}", user.id, e.what());
  }
}

// Where a signed-in user goes: a `next` path of this site, else the start guide until the practice has
// seen it, else the dashboard.
std::string destination_after_login(http::Request& req, sql::Session& s, const models::User& user) {
  const std::string next = req.args().get("next");
  if (services::auth::is_safe_next(next)) return next;
  auto cabinet = models::Cabinet::find(s, user.cabinet_id);
  if (cabinet && !cabinet->onboarding_completed)
    return page_url(req, "main.guide_demarrage", "/parametres/guide-demarrage");
  return dashboard_url(req);
}

Response login(http::Request& req, const AuthServices& d) {
  if (access::current_or_null(req)) return Response::redirect(dashboard_url(req));
  if (req.args().get("error") == "admin_required")
    session::flash(req, "Accès réservé aux administrateurs. Connectez-vous sur le portail dédié.", "warning");
  auto form = auth::login_form();
  if (!forms::validate_on_submit(form, req)) return render_login(req, d, form, 0);

  auto s = d.db->session();
  const auto ctx = access::request_context(req);
  const std::string login_text = form.value("username");
  const auto result = services::auth::authenticate(s, login_text, form.value("password"));

  if (result.user) {
    models::User user = *result.user;
    if (user.is_super_admin()) {
      const std::string domain = access::get_superadmin_domain();
      if (!services::auth::superadmin_host_allowed(req.host(), domain)) {
        services::audit::log_login(s, user.id, false, ctx);
        session::flash(req, "Les administrateurs doivent se connecter via " + domain, "warning");
        return Response::redirect(req.app->url_for("auth.login"));
      }
    }
    session::login_user(req, std::make_shared<AuthenticatedUser>(user), form.checked("remember_me"));
    user.update_last_login(s);
    set_up_encryption(d, user, form.value("password"));
    try {
      auto tracked = d.sessions->create_session(user, ctx.ip_address.value_or("0.0.0.0"), ctx.user_agent.value_or(""));
      session::session(req).set(middleware::kUserSessionId, tracked.id);
    } catch (const std::exception& e) {
      QN_LOG_ERROR("Erreur création session utilisateur temps réel: {}", e.what());
    }
    services::audit::log_login(s, user.id, true, ctx);
    const std::string destination = destination_after_login(req, s, user);
    session::flash(req, "Bienvenue, " + user.first_name + " " + user.last_name + " !", "success");
    return Response::redirect(destination);
  }

  session::flash(req, "Nom d'utilisateur/email ou mot de passe incorrect.", "error");
  const std::string ip = ctx.ip_address.value_or("0.0.0.0");
  const int attempts = services::auth::failed_attempt_count(s, ip, d.sessions->now());
  services::audit::log_login(s, result.candidate_id, false, ctx);
  services::audit::log_failed_login_attempts(s, login_text, attempts, ctx);
  return render_login(req, d, form, attempts);
}

Response logout(http::Request& req, const AuthServices& d) {
  const auto& user = access::current(req).user;
  const std::int64_t user_id = user.id;
  const auto ctx = access::request_context(req);
  try {
    if (d.keys) d.keys->cleanup_user_logout(user_id);
    if (d.files) d.files->cleanup_user_encryption(user_id);
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur lors du nettoyage du chiffrement pour l'utilisateur {}: {}", user_id, e.what());
  }
  try {
    middleware::invalidate_current_session(req, *d.sessions);
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur lors de l'invalidation de la session temps réel: {}", e.what());
  }
  auto s = d.db->session();
  services::audit::log_logout(s, user_id, ctx);
  session::logout_user(req);
  session::flash(req, "Vous avez été déconnecté avec succès.", "info");
  return Response::redirect(req.app->url_for("auth.login"));
}

Response change_password(http::Request& req, const AuthServices& d) {
  auto form = auth::change_password_form();
  auto render = [&] {
    return Response::html(utils::render_page(*d.pages, req, "auth/change_password.html",
                                             {{"title", "Changer le mot de passe"}, {"form", form.to_json()}}));
  };
  if (!forms::validate_on_submit(form, req)) return render();
  auto s = d.db->session();
  // The user as stored now, not as loaded at the start of the request.
  auto user = models::User::find(s, access::current(req).user.id).value();
  const std::string old_password = form.value("current_password");
  const std::string new_password = form.value("new_password");
  if (!user.check_password(old_password)) {
    session::flash(req, "Mot de passe actuel incorrect.", "error");
    return render();
  }
  user.set_password(new_password);
  if (user.first_use) user.first_use = false;
  user.save(s);
  s.commit();
  if (d.keys) {
    try {
      if (!d.keys->update_password(user.id, user.cabinet_id, old_password, new_password))
        QN_LOG_WARNING("Erreur rechiffrement clé cabinet: la copie de l'utilisateur {} n'a pas été rechiffrée", user.id);
    } catch (const std::exception& e) {
      QN_LOG_ERROR("Erreur rechiffrement clé cabinet: {}", e.what());
    }
  }
  services::audit::log_action(s, user.id, "password_change", {.details = "Mot de passe modifié par l'utilisateur"},
                              access::request_context(req));
  session::flash(req, "Votre mot de passe a été modifié avec succès.", "success");
  return Response::redirect(dashboard_url(req));
}

http::PageGroup make_group(std::shared_ptr<sql::Database> db, std::shared_ptr<const tmpl::Environment> pages,
                           std::shared_ptr<services::KeyManager> keys, std::shared_ptr<services::EncryptionService> files,
                           std::shared_ptr<services::UserSessionService> sessions,
                           std::shared_ptr<services::RedisService> redis) {
  auto admin = std::make_shared<const auth::UserAdminServices>(auth::UserAdminServices{db, pages, keys, redis, sessions});
  auto d = std::make_shared<const AuthServices>(
      AuthServices{std::move(db), std::move(pages), std::move(keys), std::move(files), std::move(sessions)});
  http::PageGroup group("auth");
  group.routes({
      {"/login", "login", http::GET | http::POST, [d](http::Request& req) { return login(req, *d); },
       access::public_route()},
      {"/logout", "logout", http::GET, [d](http::Request& req) { return logout(req, *d); }, access::signed_in()},
      {"/change_password", "change_password", http::GET | http::POST,
       [d](http::Request& req) { return change_password(req, *d); }, access::signed_in()},
  });
  group.routes(auth::user_admin_routes(admin));
  return group;
}

}  // namespace

Module auth() {
  return {.name = "auth", .group = page_group<&make_group>(), .prefix = "/auth"};
}

}  // namespace qn::modules
