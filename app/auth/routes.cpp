// The `auth` page group: sign-in, sign-out, the signed-in user's own password change, and the user
// administration pages (user_admin.cpp).
#include <nlohmann/json.hpp>

#include "app/web/submit.hpp"
#include "app/auth/forms.hpp"
#include "app/auth/user_admin.hpp"
#include "app/auth_user.hpp"
#include "app/middleware/session_tracker.hpp"
#include "app/module.hpp"
#include "app/auth/auth_service.hpp"
#include "app/auth/user_admin_service.hpp"
#include "app/utils/access.hpp"
#include "framework/forms/web.hpp"
#include "framework/http/response.hpp"
#include "framework/session/session.hpp"
#include "framework/session/web.hpp"

namespace qn::auth {

namespace {

using http::Response;

// Serves the first display and the refusals alike; failed_attempts is 0 when no credentials were
// tried.
Response render_login(AuthPage& page, const forms::Form& form, int failed_attempts) {
  return page.render("auth/login.html",
                     {{"title", "Connexion"}, {"form", form.to_json()}, {"failed_attempts", failed_attempts}});
}

// Where a signed-in user goes: a `next` path of this site, else the start guide until the practice has
// seen it, else the dashboard.
std::string destination(AuthPage& page, const auth::SignIn& signed_in) {
  // The value comes from the query string, so it is followed only as a path of this site: "/a" is
  // taken, "//a" is not, as a browser would read it as another host. An absent or rejected value
  // falls through to the practice's own start page.
  const std::string next = page.req.args().get("next");
  if (auth::is_safe_next(next)) return next;
  return page.url(signed_in.start_guide ? "main.guide_demarrage" : "main.dashboard");
}

// Runs the sign-in through AuthService, which checks the password, opens the keys and writes the
// audit rows; the browser session is touched only once the outcome is signed_in.
Response login(AuthPage& page) {
  if (access::current_or_null(page.req)) return page.redirect("main.dashboard");
  if (page.req.args().get("error") == "admin_required")
    page.flash("Accès réservé aux administrateurs. Connectez-vous sur le portail dédié.", "warning");
  auto form = login_form();
  // A plain display and an invalid submission both stop here, before any hash is computed or
  // failure recorded.
  if (!forms::validate_on_submit(form, page.req)) return render_login(page, form, 0);

  const std::string domain = access::get_superadmin_domain();
  // Hands over the connections rather than an open session, so that none is held during the
  // password hashing. The credentials are positional and all strings: login, password, host,
  // domain. Swapping two would still compile.
  const auto result = page.deps.auth->sign_in(
      page.connections(), {form.value("username"), form.value("password"), page.req.host(), domain},
      access::request_context(page.req));
  switch (result.outcome) {
    // This outcome arises only with a non-empty domain, since an empty one lets every host pass,
    // so the message always has a name to show.
    case auth::SignIn::Outcome::wrong_host:
      return page.back("Les administrateurs doivent se connecter via " + domain, "warning", "auth.login");
    case auth::SignIn::Outcome::refused:
      page.flash("Nom d'utilisateur/email ou mot de passe incorrect.", "error");
      // The count includes this attempt: with two failures already recorded today for the address,
      // the page receives 3.
      return render_login(page, form, result.failed_attempts);
    case auth::SignIn::Outcome::practice_inactive:
      page.flash(middleware::kPracticeSwitchedOff, "error");
      return render_login(page, form, result.failed_attempts);
    case auth::SignIn::Outcome::signed_in:
      break;
  }
  // Every other outcome has returned above, and signed_in is the one that sets the user, so the
  // dereference holds.
  const models::User& user = *result.user;
  session::login_user(page.req, std::make_shared<AuthenticatedUser>(user), form.checked("remember_me"));
  // The id is empty when the tracked session could not be created; the sign-in still stands, just
  // without that id in the browser session.
  if (!result.tracked_session.empty())
    session::session(page.req).set(middleware::kUserSessionId, result.tracked_session);
  page.flash("Bienvenue, " + user.first_name + " " + user.last_name + " !", "success");
  return Response::redirect(destination(page, result));
}

// The user and actor are read while the user is still signed in, so logout_user comes last. A
// failure to drop the keys is logged inside sign_out and does not keep the user signed in.
Response logout(AuthPage& page) {
  const std::int64_t user_id = page.user().id;
  middleware::invalidate_current_session(page.req, *page.deps.sessions);
  page.deps.auth->sign_out(page.db(), user_id, page.actor().ctx);
  session::logout_user(page.req);
  return page.back("Vous avez été déconnecté avec succès.", "info", "auth.login");
}

Response change_password(AuthPage& page) {
  auto form = change_password_form();
  return web::submit(
      page, form,
      [&] { return page.render("auth/change_password.html", {{"title", "Changer le mot de passe"}, {"form", form.to_json()}}); },
      [&] {
        // A wrong current password throws out of this step, so neither the session nor the success
        // message is reached.
        const models::User changed = page.deps.auth->change_password(page.db(), form.value("current_password"),
                                                                     form.value("new_password"), page.actor());
        // The stored user has just changed, so the session is given the user as now saved, not the
        // one loaded at the start of the request.
        middleware::keep_signed_in(page.req, changed);
        // The super-administrator's home is the back office, where the practice dashboard is refused.
        return page.back("Votre mot de passe a été modifié avec succès.", "success",
                         page.user().is_super_admin() ? "superadmin.dashboard" : "main.dashboard");
      });
}

}  // namespace

http::PageGroup make_group(std::shared_ptr<sql::Database> db, std::shared_ptr<const tmpl::Environment> pages,
                           std::shared_ptr<services::KeyManager> keys, std::shared_ptr<services::EncryptionService> files,
                           std::shared_ptr<services::UserSessionService> sessions,
                           std::shared_ptr<services::RedisService> redis) {
  const web::Guard guard(db, redis);
  // Braced initialisers run left to right, so the first service copies keys before the second
  // moves it away. The sessions pointer is copied, because AuthService and the page handlers both
  // use it; logout needs it directly.
  Deps deps{std::make_shared<auth::AuthService>(keys, std::move(files), sessions),
            std::make_shared<auth::UserAdminService>(std::move(keys), redis), sessions};
  web::Group<Deps> group("auth", std::move(db), std::move(pages), std::move(deps), web::Policy::redirect("auth.users"));
  // The login page's own request limits are the rate limiter's limits for its path.
  group.routes({
      {"/login", "login", http::GET | http::POST, login, {}, {}, web::Policy::redirect("auth.login"), /*open=*/true,
       access::public_route()},
      {"/logout", "logout", http::GET, logout, {}, {}, web::Policy::redirect("auth.login")},
      {"/change_password", "change_password", http::GET | http::POST, change_password, {}, {},
       web::Policy::redirect("auth.change_password")},
  });
  // The guard was built from copies of db and redis, before db was moved into the group.
  group.routes(user_admin_routes(guard));
  return group.build();
}

}  // namespace qn::auth

namespace qn::modules {

// The name gives the endpoints their "auth." part, as in "auth.login", and the prefix puts
// "/login" at "/auth/login".
Module auth() { return {.name = "auth", .group = page_group<&auth::make_group>(), .prefix = "/auth"}; }

}  // namespace qn::modules
