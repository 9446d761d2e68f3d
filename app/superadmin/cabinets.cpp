// The practices of the installation: the list, the creation (alone, or with its first practitioner),
// the edit with its specialty and module switches, the practice's page and its switch.
#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/models/cabinet.hpp"
#include "app/superadmin/cabinet_writer.hpp"
#include "app/superadmin/forms.hpp"
#include "app/superadmin/group.hpp"
#include "app/superadmin/superadmin_service.hpp"
#include "app/web/submit.hpp"
#include "framework/forms/web.hpp"

namespace qn::superadmin {

namespace {

using http::Response;
using Json = nlohmann::ordered_json;

std::string in_quotes(const std::string& name) { return "\"" + name + "\""; }

// Loads the practice named by the route's id, or ends the request with a 404, so the handlers that
// use it never deal with a missing one.
models::Cabinet cabinet_or_404(AdminPage& page) {
  auto found = models::Cabinet::find(page.db(), page.req.param_int("id"));
  if (!found) throw http::HttpError(404);
  return std::move(*found);
}

// The name check of the form: another practice than `except` bearing that name.
auto name_check(AdminPage& page, std::optional<std::int64_t> except = std::nullopt) {
  // The page is captured by reference, so the form holding this check must not outlive the
  // request's page; `except` is copied because the parameter is gone once the function returns.
  return [&page, except](const std::string& nom) { return cabinet_name_taken(page.db(), nom, except); };
}

Response cabinets_list(AdminPage& page) {
  return page.render("superadmin/cabinets_list.html",
                     {{"title", "Cabinets"}, {"cabinets", cabinets_page(page.db(), page.int_arg("page", 1))}});
}

// Shared by creation and edit. Creation passes no practice, and the template then receives a null
// `cabinet`.
Response cabinet_form_page(AdminPage& page, const forms::Form& form, const std::string& title,
                           const Json& cabinet = nullptr) {
  return page.render("superadmin/cabinet_form.html",
                     {{"title", title}, {"form", form.to_json()}, {"cabinet", cabinet}});
}

Response create_cabinet(AdminPage& page) {
  forms::Form form = cabinet_form(specialty_choices(page.db()), name_check(page));
  // Defaults are filled in only on first display, so that they do not replace what was submitted.
  // An empty CabinetValues means active, with the five modules on.
  if (!forms::is_submitted(page.req)) cabinet_binding().fill(form, CabinetValues{});
  return web::submit(
      page, form, [&] { return cabinet_form_page(page, form, "Créer un cabinet"); },
      [&] {
        // The qualifier selects the writer declared in cabinet_writer.hpp, which bears the same
        // name as this handler.
        const auto created = superadmin::create_cabinet(page.db(), cabinet_binding().read(form));
        return page.back("Cabinet " + in_quotes(created.nom) + " créé avec succès!", "success",
                         "superadmin.cabinets_list");
      });
}

// Unlike the plain creation, this form gets no name check: a taken name is found by the writer
// inside its transaction and comes back as a refusal.
Response create_cabinet_with_admin(AdminPage& page) {
  forms::Form form = cabinet_admin_form(specialty_choices(page.db()));
  // The "cabinet_" prefix keeps the practice's fields apart from the practitioner's, and must be
  // the same here and where the values are read back.
  if (!forms::is_submitted(page.req)) cabinet_binding("cabinet_").fill(form, CabinetValues{});
  const auto shown = [&] { return page.render("superadmin/cabinet_admin_form.html",
                                              {{"title", "Créer un cabinet avec son praticien"}, {"form", form.to_json()}}); };
  // A refusal (a name or a login taken) is flashed as the service words it; the password slots all busy
  // answer the page's 503.
  return web::submit(page, form, shown, [&] {
    const auto created = create_cabinet_with_practitioner(page.db(), *page.deps.documents,
                                                          cabinet_binding("cabinet_").read(form),
                                                          practitioner_binding().read(form));
    page.flash("Cabinet " + in_quotes(created.cabinet.nom) + " et praticien créés avec succès!", "success");
    // A second message beside the success one, recalling the user name and the e-mail but not the
    // password.
    return page.back("Identifiants praticien - Username: " + created.practitioner.username +
                         ", Email: " + created.practitioner.email,
                     "info", "superadmin.cabinets_list");
  });
}

Response edit_cabinet(AdminPage& page) {
  models::Cabinet cabinet = cabinet_or_404(page);
  // The practice's own id is excepted, otherwise saving it without changing its name would be
  // refused as a duplicate.
  forms::Form form = cabinet_form(specialty_choices(page.db()), name_check(page, cabinet.id));
  if (!forms::is_submitted(page.req)) cabinet_binding().fill(form, cabinet_shown(cabinet));
  // Taken before any change, so a form shown again still describes the stored practice while its
  // fields hold the submitted values.
  const Json shown = cabinet.to_dict();
  return web::submit(
      page, form,
      [&] {
        const auto& errors = form.field("nom").errors;
        // Repeats the field's error as a page message. The match is on the text, so the form's
        // name check has to report exactly kNameTaken for this to happen.
        if (std::find(errors.begin(), errors.end(), kNameTaken) != errors.end()) page.flash(kNameTaken, "error");
        return cabinet_form_page(page, form, "Modifier le cabinet", shown);
      },
      [&] {
        // The acting user's practice is passed along so that the writer can refuse to switch it
        // off.
        update_cabinet(page.db(), cabinet, cabinet_binding().read(form), page.cabinet_id());
        return page.back("Cabinet " + in_quotes(cabinet.nom) + " modifié avec succès!", "success",
                         "superadmin.cabinets_list");
      });
}

Response view_cabinet(AdminPage& page) {
  auto found = cabinet_view(page.db(), page.req.param_int("id"));
  if (!found) throw http::HttpError(404);
  // A reference, so the title is added to the very object handed to the template.
  Json& values = *found;
  values["title"] = "Cabinet " + values["cabinet"]["nom"].get<std::string>();
  return page.render("superadmin/cabinet_view.html", values);
}

Response toggle_cabinet_status(AdminPage& page) {
  models::Cabinet cabinet = cabinet_or_404(page);
  // Returns the state after the switch, which chooses between "activé" and "désactivé" in the
  // message.
  const bool on = toggle_cabinet(page.db(), *page.deps.sessions, cabinet, page.cabinet_id());
  return page.back("Cabinet " + in_quotes(cabinet.nom) + " " + (on ? "activé" : "désactivé") + " avec succès!", "success",
                   "superadmin.cabinets_list");
}

}  // namespace

// Registers the pages under the group, each with the same access checks. Every route but the list
// has a redirect policy towards the list; giving the list that policy too would send it back to
// itself.
void cabinet_routes(AdminGroup& group, const web::Checks& access) {
  const web::Texts creation{.failure = "Erreur lors de la création: une erreur inattendue est survenue.",
                            .prefix = "Erreur lors de la création: "};
  const web::Texts update{.failure = "Erreur lors de la mise à jour: une erreur inattendue est survenue.",
                          .prefix = "Erreur lors de la mise à jour: "};
  // The edit and the creation with a practitioner flash a service's refusal as it is worded.
  const web::Texts edit{.failure = update.failure};
  // "Rien n'a été enregistré" holds because the writer commits once, after its last insert.
  const web::Texts creation_with_practitioner{
      .failure = "Erreur lors de la création: la création du cabinet a échoué, rien n'a été enregistré.",
      .log = "Erreur création cabinet avec praticien: "};
  // The switch accepts POST only, since following a link must not change a practice's state. It
  // and the creation with a practitioner are the two routes given a retry name.
  group.routes({
      {.rule = "/cabinets", .function = "cabinets_list", .methods = http::GET, .handler = cabinets_list,
       .checks = access},
      {.rule = "/cabinets/create", .function = "create_cabinet", .methods = http::GET | http::POST,
       .handler = create_cabinet, .checks = access, .texts = creation,
       .policy = web::Policy::redirect("superadmin.cabinets_list")},
      {.rule = "/cabinets/create-with-admin", .function = "create_cabinet_with_admin",
       .methods = http::GET | http::POST, .handler = create_cabinet_with_admin, .checks = access, .texts = creation_with_practitioner,
       .policy = web::Policy::redirect("superadmin.cabinets_list"), .retry = web::retried("cabinet_create_with_admin")},
      {.rule = "/cabinets/<int:id>/edit", .function = "edit_cabinet", .methods = http::GET | http::POST,
       .handler = edit_cabinet, .checks = access, .texts = edit,
       .policy = web::Policy::redirect("superadmin.cabinets_list")},
      {.rule = "/cabinets/<int:id>/view", .function = "view_cabinet", .methods = http::GET, .handler = view_cabinet,
       .checks = access, .policy = web::Policy::redirect("superadmin.cabinets_list")},
      {.rule = "/cabinets/<int:id>/toggle-status", .function = "toggle_cabinet_status", .methods = http::POST,
       .handler = toggle_cabinet_status, .checks = access, .texts = update,
       .policy = web::Policy::redirect("superadmin.cabinets_list"), .retry = web::retried("cabinet_toggle_status")},
  });
}

}  // namespace qn::superadmin
