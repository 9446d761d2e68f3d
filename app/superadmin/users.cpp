// The users of every practice: one practice's users with its figures, their switch, and the list of all
// users but the super-administrators (a page, and the fragment the page reloads in place).
#include <nlohmann/json.hpp>

#include "app/models/cabinet.hpp"
#include "app/models/user.hpp"
#include "app/superadmin/cabinet_writer.hpp"
#include "app/superadmin/group.hpp"
#include "app/superadmin/superadmin_service.hpp"

namespace qn::superadmin {

namespace {

using http::Response;
using Json = nlohmann::ordered_json;

// The handler has the same name as the service function it calls. The `superadmin::` qualifier is
// needed, because the plain name would find this handler first and hide the service's version.
Response cabinet_users(AdminPage& page) {
  auto found = superadmin::cabinet_users(page.db(), page.req.param_int("id"));
  if (!found) throw http::HttpError(404);
  // A reference into the optional's value, so the title is added in place, without copying the
  // user list.
  Json& values = *found;
  values["title"] = "Utilisateurs du cabinet " + values["cabinet"]["nom"].get<std::string>();
  return page.render("superadmin/cabinet_users.html", values);
}

// Answers in three ways. An unknown practice or user is a 404, thrown before the try block. A
// refusal by toggle_user (UserError) is rolled back and shown with its own reason. Any other
// exception leaves the handler and gets the route's failure text.
Response toggle_user_status(AdminPage& page) {
  const std::int64_t cabinet_id = page.req.param_int("cabinet_id");
  const std::int64_t user_id = page.req.param_int("user_id");
  if (!models::Cabinet::find(page.db(), cabinet_id) || !models::User::find(page.db(), user_id))
    throw http::HttpError(404);
  // The key is "id", the parameter of the practice's users page, although this route calls the
  // same number `cabinet_id`.
  const http::UrlValues back{{"id", std::to_string(cabinet_id)}};
  try {
    // The user comes back as changed, so `is_active` is the new state and selects the word in the
    // message. The last argument is the user making the request.
    const auto user = toggle_user(page.db(), *page.deps.sessions, cabinet_id, user_id, page.user().id);
    return page.back("Utilisateur \"" + user.username + "\" " + (user.is_active ? "activé" : "désactivé") +
                         " avec succès!",
                     "success", "superadmin.cabinet_users", back);
  } catch (const http::UserError& e) {
    // Refused, nothing changed: back to the practice of the address with the reason.
    web::rollback_quietly(page.req);
    return page.back(e.message, "error", "superadmin.cabinet_users", back);
  }
}

// Shared by the full page and its reloaded fragment, so both read the same arguments and show the
// same rows. A missing, zero or negative `cabinet` means every practice.
Json users_values(AdminPage& page) {
  const int cabinet = page.int_arg("cabinet", 0);
  Json values = users_page(page.db(), page.int_arg("page", 1),
                           cabinet > 0 ? std::optional<std::int64_t>(cabinet) : std::nullopt);
  values["title"] = "Utilisateurs";
  return values;
}

Response users_list(AdminPage& page) { return page.render("superadmin/users_list.html", users_values(page)); }

Response users_table(AdminPage& page) {
  return page.render("superadmin/partials/users_table.html", users_values(page));
}

}  // namespace

// "/users" and "/users_list" share one handler and one function name, so either address gives the
// same page.
void user_routes(AdminGroup& group, const web::Checks& access) {
  group.routes({
      {.rule = "/cabinets/<int:id>/users", .function = "cabinet_users", .methods = http::GET,
       .handler = cabinet_users, .checks = access},
      {.rule = "/cabinets/<int:cabinet_id>/users/<int:user_id>/toggle-status", .function = "toggle_user_status",
       .methods = http::POST, .handler = toggle_user_status, .checks = access,
       .texts = {.failure = "Erreur lors de la mise à jour: une erreur inattendue est survenue.",
                 .prefix = "Erreur lors de la mise à jour: "},
       .retry = web::retried("user_toggle_status")},
      {.rule = "/users", .function = "users_list", .methods = http::GET, .handler = users_list, .checks = access},
      {.rule = "/users_list", .function = "users_list", .methods = http::GET, .handler = users_list, .checks = access},
      {.rule = "/users/table", .function = "users_table", .methods = http::GET, .handler = users_table,
       .checks = access},
  });
}

}  // namespace qn::superadmin
