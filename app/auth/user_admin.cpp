#include "app/auth/user_admin.hpp"

#include <ctime>
#include <stdexcept>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/auth/forms.hpp"
#include "app/auth_user.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/model_error.hpp"
#include "app/models/roles.hpp"
#include "app/models/user.hpp"
#include "app/services/audit_service.hpp"
#include "app/services/key_manager.hpp"
#include "app/services/recovery_key_service.hpp"
#include "app/services/redis_service.hpp"
#include "app/services/user_admin_service.hpp"
#include "app/utils/access.hpp"
#include "app/utils/pagination.hpp"
#include "app/utils/templating.hpp"
#include "framework/forms/web.hpp"
#include "framework/http/web_app.hpp"
#include "framework/log/logging.hpp"
#include "framework/session/web.hpp"
#include "framework/sql/database.hpp"

namespace qn::auth {

namespace {

using http::Response;
using models::User;
namespace ua = services::user_admin;
using Deps = UserAdminServices;

constexpr const char* kRefused = "Accès refusé. Permissions insuffisantes.";

std::string page_url(http::Request& req, std::string_view endpoint, std::string_view path) {
  if (req.app && req.app->router().has_endpoint(endpoint)) return req.app->url_for(endpoint);
  return std::string(path);
}

std::string dashboard_url(http::Request& req) { return page_url(req, "main.dashboard", "/dashboard"); }

const User& acting(http::Request& req) { return access::current(req).user; }

bool is_administrator(const User& u) { return u.is_admin() || u.is_orthoptiste(); }

// The refusal of a user who may not open these pages: the message and the dashboard.
std::optional<Response> refuse_unless_admin(http::Request& req, bool superadmin_admitted) {
  const User& me = acting(req);
  if (is_administrator(me) || (superadmin_admitted && me.is_super_admin())) return std::nullopt;
  session::flash(req, kRefused, "error");
  return Response::redirect(dashboard_url(req));
}

std::string list_url(http::Request& req) { return req.app->url_for("auth.users"); }

// After a change: a super-administrator goes back to its page of the target's practice users.
Response after_change(http::Request& req, const User& target) {
  if (acting(req).is_super_admin())
    return access::superadmin_redirect(req, "superadmin.cabinet_users", {{"id", std::to_string(target.cabinet_id)}});
  return Response::redirect(list_url(req));
}

// The target of an edit, password or deletion: a super-administrator only for another one (else an
// audit row and "Utilisateur introuvable."), and within the acting user's practice (404, or 403 and a
// security event).
std::variant<User, Response> load_target(http::Request& req, sql::Session& s, const char* action,
                                         const std::string& details_prefix) {
  const std::int64_t id = req.param_int("user_id");
  const User& me = acting(req);
  if (!me.is_super_admin() && User::is_user_superadmin(s, id)) {
    services::audit::log_action(s, me.id, action,
                                {.resource_type = "user", .resource_id = id, .details = details_prefix + me.username},
                                access::request_context(req));
    session::flash(req, "Utilisateur introuvable.", "error");
    return Response::redirect(list_url(req));
  }
  return access::get_or_404_cabinet<User>(req, s, id);
}

std::string names(const User& u) { return u.first_name + " " + u.last_name; }

nlohmann::ordered_json user_item(const User& u) {
  return {{"id", u.id},
          {"username", u.username},
          {"email", u.email},
          {"first_name", u.first_name},
          {"last_name", u.last_name},
          {"full_name", u.get_full_name()},
          {"role", u.role_name},
          {"is_active", u.is_active},
          {"phone", u.phone.value_or("")},
          {"last_login", u.last_login ? nlohmann::ordered_json(sql::format_iso(*u.last_login)) : nlohmann::ordered_json()}};
}

std::optional<std::string> optional_text(const forms::Form& f, const char* name) {
  const auto& v = f.value(name);
  if (v.empty()) return std::nullopt;
  return v;
}

ua::UserValues values_of(const forms::Form& f, bool is_active) {
  ua::UserValues v;
  v.username = f.value("username");
  v.email = f.value("email");
  v.first_name = f.value("first_name");
  v.last_name = f.value("last_name");
  v.role_id = f.integer("role").value_or(0);
  v.phone = optional_text(f, "phone");
  v.adresse = optional_text(f, "adresse");
  v.numero_rpps = optional_text(f, "numero_rpps");
  v.is_active = is_active;
  return v;
}

// The SuperAdmin role posted in the role field (it is not among the choices, but say so plainly).
bool posted_superadmin_role(http::Request& req, sql::Session& s) {
  if (!forms::is_submitted(req)) return false;
  const auto role = models::Role::find_by_name(s, models::roles::kSuperAdmin);
  const auto posted = forms::request_input(req)("role");
  return role && !posted.empty() && posted.front() == std::to_string(role->id);
}

// The uniqueness rules: within the acting user's practice, or anywhere for a super-administrator;
// an edit tests only the values that change.
void check_unique(sql::Session& s, const User& me, forms::Form& form, const User* current) {
  const std::optional<std::int64_t> scope =
      me.is_super_admin() ? std::nullopt : std::optional<std::int64_t>(me.cabinet_id);
  const auto& username = form.value("username");
  if (!username.empty() && (!current || username != current->username) && ua::username_taken(s, username, scope))
    form.add_error("username", "Ce nom d'utilisateur existe déjà. Veuillez en choisir un autre.");
  const auto& email = form.value("email");
  if (!email.empty() && (!current || email != current->email) && ua::email_taken(s, email, scope))
    form.add_error("email", "Cette adresse email est déjà utilisée. Veuillez en choisir une autre.");
}

// Validation with the uniqueness rules run on a submission, their messages beside the others.
bool validate_user_form(http::Request& req, sql::Session& s, forms::Form& form, const User* current) {
  if (!forms::is_submitted(req)) return false;
  form.process(forms::request_input(req));
  check_unique(s, acting(req), form, current);
  return form.validate();
}

void hand_key_to_new_user(const Deps& d, const User& admin, const User& created, const std::string& password) {
  try {
    if (!d.keys) throw std::runtime_error("Dedicated volatile key store is required");
    if (!d.keys->setup_key_for_new_user(admin.id, created.id, created.cabinet_id, password))
      QN_LOG_WARNING("Utilisateur {} créé sans copie de la clé du cabinet {}", created.id, created.cabinet_id);
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur partage/création clé cabinet: {}", e.what());
  }
}

Response users_list(http::Request& req, const Deps& d) {
  if (auto refused = refuse_unless_admin(req, false)) return *refused;
  const User& me = acting(req);
  int page = 1;
  try {
    page = std::stoi(req.args().get("page", "1"));
  } catch (const std::exception&) {
  }
  auto s = d.db->session();
  const auto result = ua::list_users(s, me.cabinet_id, page);
  nlohmann::ordered_json items = nlohmann::ordered_json::array();
  for (const auto& u : result.items) items.push_back(user_item(u));
  // This page has never shown page numbers: its object stops at next_num.
  auto users = utils::Pagination(result.page, result.per_page, result.total).to_json(std::move(items));
  users.erase("iter_pages");
  services::audit::log_action(s, me.id, "view_users_list", {.details = "Consultation de la liste des utilisateurs"},
                              access::request_context(req));
  return Response::html(utils::render_page(*d.pages, req, "auth/users_list.html",
                                           {{"title", "Gestion des utilisateurs"}, {"users", users}}));
}

Response create_user(http::Request& req, const Deps& d) {
  if (auto refused = refuse_unless_admin(req, false)) return *refused;
  const User me = acting(req);
  auto s = d.db->session();
  auto form = create_user_form(ua::role_choices(s));
  auto render = [&] {
    return Response::html(utils::render_page(*d.pages, req, "auth/create_user.html",
                                             {{"title", "Créer un utilisateur"}, {"form", form.to_json()}}));
  };
  if (posted_superadmin_role(req, s)) {
    form.process(forms::request_input(req));
    session::flash(req, "Erreur : impossible d'attribuer le rôle SuperAdmin à un utilisateur de cabinet.", "error");
    return render();
  }
  if (!validate_user_form(req, s, form, nullptr)) return render();

  const std::string password = form.value("password");
  User created;
  try {
    created = ua::create_user(s, me.cabinet_id, values_of(form, true), password);
  } catch (const models::ModelError& e) {
    session::flash(req, e.what(), "error");
    return render();
  }
  hand_key_to_new_user(d, me, created, password);
  ua::drop_practitioner_lists(d.redis.get(), me.cabinet_id);
  services::audit::log_action(s, me.id, "create_user",
                              {.resource_type = "user",
                               .resource_id = created.id,
                               .details = "Création de l'utilisateur " + created.username + " (" + names(created) + ")"},
                              access::request_context(req));
  session::flash(req, "Utilisateur " + names(created) + " créé avec succès.", "success");
  return Response::redirect(list_url(req));
}

Response edit_user(http::Request& req, const Deps& d) {
  if (auto refused = refuse_unless_admin(req, true)) return *refused;
  const User me = acting(req);
  auto s = d.db->session();
  auto loaded = load_target(req, s, "unauthorized_superadmin_access_attempt",
                            "Tentative d'accès non autorisé au SuperAdmin par ");
  if (auto* r = std::get_if<Response>(&loaded)) return std::move(*r);
  User user = std::get<User>(std::move(loaded));

  auto form = edit_user_form(ua::role_choices(s));
  auto render = [&] {
    return Response::html(utils::render_page(*d.pages, req, "auth/edit_user.html",
                                             {{"title", "Modifier un utilisateur"},
                                              {"form", form.to_json()},
                                              {"user", user_item(user)}}));
  };
  if (!forms::is_submitted(req)) {
    form.fill("username", user.username);
    form.fill("email", user.email);
    form.fill("first_name", user.first_name);
    form.fill("last_name", user.last_name);
    form.fill("role", std::to_string(user.role_id));
    form.fill("is_active", user.is_active ? "y" : "");
    form.fill("phone", user.phone.value_or(""));
    form.fill("adresse", user.adresse.value_or(""));
    form.fill("numero_rpps", user.numero_rpps.value_or(""));
    return render();
  }
  if (posted_superadmin_role(req, s)) {
    form.process(forms::request_input(req));
    session::flash(req, "Erreur : impossible d'attribuer le rôle SuperAdmin à un utilisateur de cabinet.", "error");
    return render();
  }
  if (!validate_user_form(req, s, form, &user)) return render();
  try {
    ua::update_user(s, user, values_of(form, form.checked("is_active")));
  } catch (const ua::UserAdminError& e) {
    session::flash(req, e.what(), "error");
    return render();
  } catch (const models::ModelError& e) {
    session::flash(req, e.what(), "error");
    return render();
  }
  ua::drop_practitioner_lists(d.redis.get(), user.cabinet_id);
  services::audit::log_action(s, me.id, "update_user",
                              {.resource_type = "user",
                               .resource_id = user.id,
                               .details = "Modification de l'utilisateur " + user.username + " (" + names(user) + ")"},
                              access::request_context(req));
  session::flash(req, "Utilisateur " + names(user) + " modifié avec succès.", "success");
  return after_change(req, user);
}

Response reset_password(http::Request& req, const Deps& d) {
  if (auto refused = refuse_unless_admin(req, true)) return *refused;
  const User me = acting(req);
  auto s = d.db->session();
  auto loaded = load_target(req, s, "unauthorized_superadmin_access_attempt",
                            "Tentative de réinitialisation mot de passe SuperAdmin par ");
  if (auto* r = std::get_if<Response>(&loaded)) return std::move(*r);
  User user = std::get<User>(std::move(loaded));

  auto form = reset_password_form();
  auto render = [&] {
    return Response::html(utils::render_page(*d.pages, req, "auth/reset_password.html",
                                             {{"title", "Réinitialiser le mot de passe"},
                                              {"form", form.to_json()},
                                              {"user", user_item(user)},
                                              {"own_password", user.id == me.id}}));
  };
  if (!forms::validate_on_submit(form, req)) return render();
  const bool own = user.id == me.id;
  const std::string current = form.value("current_password");
  const std::string password = form.value("new_password");
  if (own && (current.empty() || !user.check_password(current))) {
    session::flash(req, "Mot de passe actuel incorrect.", "error");
    return render();
  }
  ua::set_password(s, user, password);
  // The target's copy of the practice key, re-wrapped for the new password; the password stands
  // whatever happens here.
  try {
    if (!d.keys) throw std::runtime_error("Dedicated volatile key store is required");
    const bool ok = own ? d.keys->update_password(user.id, user.cabinet_id, current, password)
                        : d.keys->share_cabinet_key(me.id, user.id, user.cabinet_id, password);
    if (!ok) QN_LOG_WARNING("Copie de la clé cabinet de l'utilisateur {} non rechiffrée", user.id);
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur rechiffrement clé cabinet: {}", e.what());
  }
  services::audit::log_action(
      s, me.id, "reset_user_password",
      {.resource_type = "user",
       .resource_id = user.id,
       .details = "Réinitialisation du mot de passe pour " + user.username + " (" + names(user) + ")"},
      access::request_context(req));
  session::flash(req, "Mot de passe réinitialisé pour " + names(user) + ".", "success");
  return after_change(req, user);
}

Response delete_user(http::Request& req, const Deps& d) {
  if (auto refused = refuse_unless_admin(req, true)) return *refused;
  const User me = acting(req);
  auto s = d.db->session();
  auto loaded =
      load_target(req, s, "unauthorized_superadmin_delete_attempt", "Tentative de suppression SuperAdmin par ");
  if (auto* r = std::get_if<Response>(&loaded)) return std::move(*r);
  const User user = std::get<User>(std::move(loaded));
  if (user.id == me.id) {
    session::flash(req, "Vous ne pouvez pas supprimer votre propre compte.", "error");
    return Response::redirect(list_url(req));
  }
  services::audit::log_action(s, me.id, "delete_user",
                              {.resource_type = "user",
                               .resource_id = user.id,
                               .details = "Suppression de l'utilisateur " + user.username + " (" + names(user) + ")"},
                              access::request_context(req));
  std::vector<std::string> ended;
  try {
    ended = ua::delete_user(s, user);
  } catch (const ua::UserAdminError& e) {
    session::flash(req, e.what(), "error");
    return Response::redirect(list_url(req));
  } catch (const models::ModelError&) {
    // Records that still name the user (patients, assessments...) keep the account.
    session::flash(req, "Impossible de supprimer l'utilisateur " + names(user) +
                            " : des données du cabinet lui sont rattachées. Désactivez plutôt son compte.",
                   "error");
    return Response::redirect(list_url(req));
  }
  if (d.redis)
    for (const auto& id : ended) d.redis->remove_user_session(id);
  if (d.keys) d.keys->clear_session_key(user.id);
  ua::drop_practitioner_lists(d.redis.get(), user.cabinet_id);
  session::flash(req, "Utilisateur " + names(user) + " supprimé avec succès.", "success");
  return after_change(req, user);
}

Response recovery_key(http::Request& req, const Deps& d) {
  const User me = acting(req);
  if (!me.is_admin()) {
    session::flash(req, "Accès refusé. Seuls les administrateurs peuvent générer le code de secours.", "error");
    return Response::redirect(dashboard_url(req));
  }
  if (me.cabinet_id == 0) {
    session::flash(req, "Aucun cabinet associé à votre compte.", "error");
    return Response::redirect(dashboard_url(req));
  }
  auto s = d.db->session();
  const auto cabinet = models::Cabinet::find(s, me.cabinet_id);
  if (!cabinet) {
    session::flash(req, "Cabinet introuvable.", "error");
    return Response::redirect(dashboard_url(req));
  }
  auto key = d.keys ? d.keys->get_cabinet_key_from_session(me.id, cabinet->id) : std::nullopt;
  if (!key) {
    session::flash(req, "Clé de chiffrement non disponible. Veuillez vous reconnecter.", "error");
    return Response::redirect(req.app->url_for("auth.login"));
  }
  try {
    const auto now = std::chrono::system_clock::now();
    std::string pdf = services::RecoveryKeyService::generate_emergency_pdf(cabinet->nom, cabinet->id, *key,
                                                                          me.get_full_name(), now);
    services::audit::log_action(s, me.id, "generate_recovery_key",
                                {.resource_type = "cabinet",
                                 .resource_id = cabinet->id,
                                 .details = "Génération du code de secours pour le cabinet " + cabinet->nom},
                                access::request_context(req));
    auto res = Response::download(std::move(pdf), "application/pdf", recovery_file_name(cabinet->id, now));
    // The code is the practice key itself: no cache, shared or private, may keep it.
    res.set_header("Cache-Control", "no-store");
    res.set_header("Pragma", "no-cache");
    return res;
  } catch (const std::exception& e) {
    QN_LOG_ERROR("Erreur génération code de secours: {}", e.what());
    // Only this service's own texts are shown; anything else (the database's) stays in the log.
    const bool own_text = dynamic_cast<const services::RecoveryKeyError*>(&e) != nullptr;
    session::flash(req,
                   std::string("Erreur lors de la génération du code de secours: ") +
                       (own_text ? e.what() : "erreur interne, veuillez réessayer."),
                   "error");
    return Response::redirect(page_url(req, "main.parametres_orthoptiste", "/parametres/praticien"));
  }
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

std::vector<http::RouteSpec> user_admin_routes(std::shared_ptr<const UserAdminServices> d) {
  return {
      {"/users", "users", http::GET, [d](http::Request& req) { return users_list(req, *d); }, access::signed_in()},
      {"/user/create", "create_user", http::GET | http::POST, [d](http::Request& req) { return create_user(req, *d); },
       access::signed_in()},
      {"/user/<int:user_id>/edit", "edit_user", http::GET | http::POST,
       [d](http::Request& req) { return edit_user(req, *d); }, access::signed_in()},
      {"/user/<int:user_id>/reset_password", "reset_user_password", http::GET | http::POST,
       [d](http::Request& req) { return reset_password(req, *d); }, access::signed_in()},
      {"/user/<int:user_id>/delete", "delete_user", http::POST, [d](http::Request& req) { return delete_user(req, *d); },
       access::signed_in()},
      {"/cabinet/recovery-key", "generate_recovery_key", http::GET | http::POST,
       [d](http::Request& req) { return recovery_key(req, *d); }, access::signed_in()},
  };
}

}  // namespace qn::auth
