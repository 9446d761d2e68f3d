#include "app/auth/user_admin.hpp"

#include <ctime>
#include <functional>

#include <nlohmann/json.hpp>

#include "app/auth/forms.hpp"
#include "app/web/submit.hpp"
#include "app/models/account_rules.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/user.hpp"
#include "app/services/audit_service.hpp"
#include "app/auth/user_admin_service.hpp"
#include "app/middleware/session_tracker.hpp"
#include "app/utils/access.hpp"
#include "app/utils/pagination.hpp"
#include "framework/forms/web.hpp"
#include "framework/http/response.hpp"
#include "framework/sql/database.hpp"

namespace qn::auth {

namespace {

using http::Response;
using Json = nlohmann::ordered_json;
using models::User;
namespace roles = models::roles;

constexpr const char* kDashboard = "/dashboard";

std::string names(const User& u) { return u.first_name + " " + u.last_name; }

Json user_item(const User& u) {
  return {{"id", u.id},
          {"username", u.username},
          {"email", u.email},
          {"first_name", u.first_name},
          {"last_name", u.last_name},
          {"full_name", u.get_full_name()},
          {"role", u.role_name},
          {"cabinet_id", u.cabinet_id},
          {"is_active", u.is_active},
          {"phone", u.phone.value_or("")},
          {"last_login", u.last_login ? Json(sql::format_iso(*u.last_login)) : Json()}};
}

// After a change: a super-administrator goes back to its page of the target's practice users.
Response after_change(AuthPage& page, const User& target) {
  if (page.user().is_super_admin())
    return access::superadmin_redirect(page.req, "superadmin.cabinet_users", {{"id", std::to_string(target.cabinet_id)}});
  return page.redirect("auth.users");
}

// A super-administrator is nobody's practice user: only another one may reach it through these pages;
// anyone else reads "Utilisateur introuvable." after an audit row of the attempt.
web::Checks not_a_superadmin(const char* action, std::string details_prefix) {
  return {[action, details_prefix = std::move(details_prefix)](web::PageBase& page) {
    const User& me = page.user();
    const std::int64_t id = page.req.param_int("user_id");
    if (me.is_super_admin() || !User::is_user_superadmin(page.db(), id)) return;
    services::audit::log_action(page.db(), me.id, action,
                                {.resource_type = "user", .resource_id = id, .details = details_prefix + me.username},
                                page.actor().ctx);
    throw http::NotFound("Utilisateur introuvable.");
  }};
}

// The target user of the edit, password and delete pages, read by the handler with page.record<User>():
// a super-administrator reaches the users of every practice (its back office lists them per practice);
// anyone else those of its own practice, through `own`.
web::Checks practice_user(web::Checks own) {
  return {[own = std::move(own)](web::PageBase& page) {
    if (!page.user().is_super_admin()) {
      for (const auto& check : own) check(page);
      return;
    }
    auto found = User::find(page.db(), page.req.param_int("user_id"));
    if (!found) throw http::HttpError(404);
    page.req.context.emplace<access::detail::GuardedRecord<User>>(access::detail::GuardedRecord<User>{std::move(*found)});
  }};
}

// The signed-in user's practice, read by the handler with page.record<models::Cabinet>().
web::Checks own_practice() {
  return {[](web::PageBase& page) {
    if (page.cabinet_id() == 0) throw web::Refusal("Aucun cabinet associé à votre compte.", kDashboard);
    auto cabinet = models::Cabinet::find(page.db(), page.cabinet_id());
    if (!cabinet) throw web::Refusal("Cabinet introuvable.", kDashboard);
    page.req.context.emplace<access::detail::GuardedRecord<models::Cabinet>>(
        access::detail::GuardedRecord<models::Cabinet>{std::move(*cabinet)});
  }};
}

// Another user's account is the practice's Admin's and the super-administrator's to edit, to give a password
// or to delete; anyone else reaches their own account alone (and deletes not even that). A refusal is
// audited, then answered as the pages' access test answers.
web::Checks account_managed(const char* attempt) {
  return {[attempt](web::PageBase& page) {
    const User& me = page.user();
    const User& target = page.record<User>();
    if (models::manages_accounts(me) || target.id == me.id) return;
    const auto actor = page.actor();
    UserAdminService::audit_refusal(page.db(), actor, me, target.id,
                                    std::string(attempt) + " de l'utilisateur " + target.username);
    throw web::Refusal(kAccountRefusedMessage, kDashboard);
  }};
}

// A creation or edit form through the kit's form step: once posted, a role the acting user may not give
// (SuperAdmin first) is refused before anything else, then the form's checks run with the uniqueness rules
// beside them, then `write` answers. `show` answers a first visit, a refusal and a form its checks or those
// rules refuse.
Response submit_user_form(AuthPage& page, forms::Form& form, const User* current, const web::ShowForm& show,
                          const web::WriteForm& write) {
  return web::submit(page, forms::is_submitted(page.req), show, [&] {
    form.process(forms::request_input(page.req));
    const auto& users = *page.deps.users;
    users.refuse_role(page.db(), page.user(), form.integer("role").value_or(0), current, page.actor());
    for (const auto& clash : users.clashes(page.db(), page.user(), form.value("username"), form.value("email"), current))
      form.add_error(clash.field, clash.message);
    if (!form.validate()) return show();
    return write();
  });
}

Response users(AuthPage& page) {
  const auto result = page.deps.users->list(page.db(), page.int_arg("page", 1), page.actor());
  Json items = Json::array();
  for (const auto& u : result.items) items.push_back(user_item(u));
  // This page has never shown page numbers: its object stops at next_num.
  auto listed = utils::Pagination(result.page, result.per_page, result.total).to_json(std::move(items));
  listed.erase("iter_pages");
  return page.render("auth/users_list.html",
                     {{"title", "Gestion des utilisateurs"},
                      {"users", listed},
                      {"manages_accounts", models::manages_accounts(page.user())},
                      {"has_manager", page.deps.users->has_active_manager(page.db(), page.cabinet_id())}});
}

Response create_user(AuthPage& page) {
  auto form = create_user_form(page.deps.users->role_choices(page.db(), page.user(), nullptr));
  return submit_user_form(
      page, form, nullptr,
      [&] { return page.render("auth/create_user.html", {{"title", "Créer un utilisateur"}, {"form", form.to_json()}}); },
      [&] {
        const User created =
            page.deps.users->create(page.db(), user_values(form, true), form.value("password"), page.actor());
        return page.back("Utilisateur " + names(created) + " créé avec succès.", "success", "auth.users");
      });
}

Response edit_user(AuthPage& page) {
  User& user = page.record<User>();
  // The role and the active flag are a manager's to change; on their own account anyone else keeps both.
  const bool manages = models::manages_accounts(page.user());
  auto form = edit_user_form(page.deps.users->role_choices(page.db(), page.user(), &user), manages);
  if (!forms::is_submitted(page.req)) fill_user_form(form, user, manages);
  return submit_user_form(
      page, form, &user,
      [&] {
        return page.render("auth/edit_user.html", {{"title", "Modifier un utilisateur"},
                                                   {"form", form.to_json()},
                                                   {"user", user_item(user)},
                                                   {"manages_accounts", manages}});
      },
      [&] {
        page.deps.users->update(page.db(), user, user_values(form, manages ? form.checked("is_active") : user.is_active),
                                page.actor());
        page.flash("Utilisateur " + names(user) + " modifié avec succès.", "success");
        return after_change(page, user);
      });
}

// The reset form as it stands, for the user.
Response reset_password_page(AuthPage& page, const forms::Form& form, const User& user) {
  // The super-administrator holds no practice key: a copy the user holds stays wrapped under the old password.
  const bool key_copy_kept =
      page.user().is_super_admin() && page.deps.users->holds_key_copy(page.db(), user);
  return page.render("auth/reset_password.html", {{"title", "Réinitialiser le mot de passe"},
                                                  {"form", form.to_json()},
                                                  {"user", user_item(user)},
                                                  {"own_password", user.id == page.user().id},
                                                  {"key_copy_kept", key_copy_kept}});
}

Response reset_user_password(AuthPage& page) {
  User& user = page.record<User>();
  auto form = reset_password_form();
  return web::submit(page, form, [&] { return reset_password_page(page, form, user); }, [&] {
    page.deps.users->reset_password(page.db(), user, form.value("current_password"), form.value("new_password"),
                                    page.actor());
    if (user.id == page.user().id) middleware::keep_signed_in(page.req, user);
    page.flash("Mot de passe réinitialisé pour " + names(user) + ".", "success");
    return after_change(page, user);
  });
}

Response delete_user(AuthPage& page) {
  const User& user = page.record<User>();
  page.deps.users->remove(page.db(), user, page.actor());
  page.flash("Utilisateur " + names(user) + " supprimé avec succès.", "success");
  return after_change(page, user);
}

// The code is the practice key itself: no cache, shared or private, may keep it.
Response generate_recovery_key(AuthPage& page) {
  const auto& cabinet = page.record<models::Cabinet>();
  const auto now = std::chrono::system_clock::now();
  auto pdf = page.deps.users->recovery_code(page.db(), cabinet, page.user(), page.actor(), now);
  if (!pdf) return page.back("Clé de chiffrement non disponible. Veuillez vous reconnecter.", "error", "auth.login");
  auto res = Response::download(std::move(*pdf), "application/pdf", recovery_file_name(cabinet.id, now));
  res.set_header("Cache-Control", "no-store");
  res.set_header("Pragma", "no-cache");
  return res;
}

}  // namespace

std::string recovery_file_name(std::int64_t cabinet_id, std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  localtime_r(&t, &local);
  char day[16];
  std::strftime(day, sizeof day, "%Y%m%d", &local);
  return "code_secours_cabinet_" + std::to_string(cabinet_id) + "_" + day + ".pdf";
}

std::vector<web::Route<Deps>> user_admin_routes(const web::Guard& guard) {
  const char* refused = "Accès refusé. Permissions insuffisantes.";
  const auto administrators = guard.roles({roles::kAdmin, roles::kPraticien, roles::kOrthoptiste}, refused, kDashboard);
  // Edits, passwords and deletions also serve the super-administrator's pages of a practice's users.
  const auto administrators_or_superadmin =
      guard.roles({roles::kAdmin, roles::kPraticien, roles::kOrthoptiste, roles::kSuperAdmin}, refused, kDashboard);
  // Another practice's user answers the 403 page after the security event, a missing one the 404 page.
  const auto target = [&](const char* action, const char* details_prefix, const char* attempt) {
    return administrators_or_superadmin + not_a_superadmin(action, details_prefix) +
           practice_user(guard.record<User>("user_id", {})) + account_managed(attempt);
  };
  return {
      {"/users", "users", http::GET, users, administrators},
      {"/user/create", "create_user", http::GET | http::POST, create_user, administrators},
      {"/user/<int:user_id>/edit", "edit_user", http::GET | http::POST, edit_user,
       target("unauthorized_superadmin_access_attempt", "Tentative d'accès non autorisé au SuperAdmin par ",
              "Tentative de modification")},
      {"/user/<int:user_id>/reset_password", "reset_user_password", http::GET | http::POST, reset_user_password,
       target("unauthorized_superadmin_access_attempt", "Tentative de réinitialisation mot de passe SuperAdmin par ",
              "Tentative de réinitialisation du mot de passe")},
      {"/user/<int:user_id>/delete", "delete_user", http::POST, delete_user,
       target("unauthorized_superadmin_delete_attempt", "Tentative de suppression SuperAdmin par ",
              "Tentative de suppression")},
      {"/cabinet/recovery-key", "generate_recovery_key", http::GET | http::POST, generate_recovery_key,
       guard.roles({roles::kAdmin, roles::kPraticien},
                   "Accès refusé. Seuls les administrateurs peuvent générer le code de secours.", kDashboard) +
           own_practice(),
       {.failure = "Erreur lors de la génération du code de secours: erreur interne, veuillez réessayer.",
        .prefix = "Erreur lors de la génération du code de secours: "},
       web::Policy::redirect("main.parametres_orthoptiste")},
  };
}

}  // namespace qn::auth
