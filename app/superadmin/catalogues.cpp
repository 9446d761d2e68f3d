// The installation's catalogues: the specialties, the external online tests offered by specialty, and
// the four older test links.
#include <nlohmann/json.hpp>

#include "app/models/cabinet.hpp"
#include "app/models/parametres_globaux.hpp"
#include "app/superadmin/forms.hpp"
#include "app/superadmin/group.hpp"
#include "app/superadmin/settings_forms.hpp"
#include "app/superadmin/settings_writer.hpp"
#include "app/superadmin/superadmin_service.hpp"
#include "app/web/submit.hpp"
#include "framework/forms/web.hpp"
#include "framework/sql/model.hpp"

namespace qn::superadmin {

namespace {

using http::Response;
using Json = nlohmann::ordered_json;

std::string catalogue_quoted(const std::string& name) { return "\"" + name + "\""; }

// Both constants serve twice: they prefill a new specialty, and specialty_shown puts them in place
// of an icon or colour the stored row lacks.
constexpr const char* kSpecialtyIcon = "fas fa-user-md";
constexpr const char* kSpecialtyColour = "blue";

// --- Specialties ---

models::Specialty specialty_or_404(AdminPage& page) {
  // The id comes from the <int:id> part of the route, so this helper fits only rules that have
  // one. Its callers run it first, so an unknown id ends in a 404 before a form is built or a row
  // is touched.
  auto found = models::Specialty::find(page.db(), page.req.param_int("id"));
  if (!found) throw http::HttpError(404);
  // The caller receives the row by value, which lets delete_specialty still quote its name once
  // the row is gone.
  return std::move(*found);
}

// The specialty's fields, each bound once to what the writer saves; a new one shows "fas fa-user-md", blue,
// active, first.
const forms::Binding<SpecialtyValues>& specialty_binding() {
  using V = SpecialtyValues;
  // The lambda runs on the first call only; later requests share the same read-only binding, which
  // lives as long as the program.
  static const auto binding = [] {
    forms::Binding<V> b(models::Specialty::fields().table());
    // Each pairing works in both directions: fill() copies the member into the form, read() copies
    // the form back into the member. A form field missing from this chain would be neither
    // prefilled nor handed to the writer.
    b.field(stripped("name", &V::name))
        .field(stripped("technical_name", &V::technical_name))
        .field(stripped("description", &V::description))
        .field(stripped("icon", &V::icon))
        .text("color", &V::color)
        .field(stripped("professional_title", &V::professional_title))
        .field(stripped("professional_title_female", &V::professional_title_female))
        .flag("is_active", &V::is_active)
        .field(whole("order", &V::order));
    return b;
  }();
  return binding;
}

// Turns the stored row into the values the form shows. value_or replaces only an absent icon or
// colour: a null colour shows as "blue", while a stored empty string stays empty. The substitute
// is an ordinary form value, so submitting the form unchanged passes "blue" on to
// update_specialty.
SpecialtyValues specialty_shown(const models::Specialty& sp) {
  return {.name = sp.name,
          .technical_name = sp.technical_name,
          .description = sp.description,
          .icon = sp.icon.value_or(kSpecialtyIcon),
          .color = sp.color.value_or(kSpecialtyColour),
          .professional_title = sp.professional_title,
          .professional_title_female = sp.professional_title_female,
          .is_active = sp.is_active,
          .order = sp.order};
}

// On creation the default argument makes `specialty` a JSON null, while an edit passes the row's
// dictionary; the shared template can tell the two cases apart by it.
Response specialty_page(AdminPage& page, const forms::Form& form, const std::string& title, const Json& specialty = nullptr) {
  return page.render("superadmin/specialty_form.html", {{"title", title}, {"form", form.to_json()}, {"specialty", specialty}});
}

Response specialties_list(AdminPage& page) {
  return page.render("superadmin/specialties_list.html",
                     {{"title", "Spécialités"}, {"specialties", superadmin::specialties_list(page.db())}});
}

Response create_specialty(AdminPage& page) {
  forms::Form form = specialty_form();
  // Defaults go in only when nothing was posted, since filling a submitted form would replace what
  // the user typed. Members not named here keep the defaults of SpecialtyValues.
  if (!forms::is_submitted(page.req))
    specialty_binding().fill(form, SpecialtyValues{.icon = kSpecialtyIcon, .color = kSpecialtyColour});
  const std::string title = "Créer une spécialité";
  // The first callable renders the form, the second saves and answers with the flashed message.
  // Both capture locals by reference, so they are usable only while this function is running.
  return web::submit(
      page, form, [&] { return specialty_page(page, form, title); },
      [&] {
        const SpecialtyValues values = specialty_binding().read(form);
        superadmin::create_specialty(page.db(), values);
        return page.back("Spécialité " + catalogue_quoted(values.name) + " créée avec succès!", "success",
                         "superadmin.specialties_list");
      });
}

Response edit_specialty(AdminPage& page) {
  const models::Specialty sp = specialty_or_404(page);
  forms::Form form = specialty_form();
  // The row prefills the form on the first display only; a posted form keeps the posted values, so
  // a correction does not start again from the stored ones.
  if (!forms::is_submitted(page.req)) specialty_binding().fill(form, specialty_shown(sp));
  const std::string title = "Modifier la spécialité";
  return web::submit(
      page, form, [&] { return specialty_page(page, form, title, sp.to_dict()); },
      [&] {
        // The message below quotes the name just read from the form, so after a renaming the user
        // sees the new name, not the one in `sp`.
        const SpecialtyValues values = specialty_binding().read(form);
        superadmin::update_specialty(page.db(), sp.id, values);
        return page.back("Spécialité " + catalogue_quoted(values.name) + " modifiée avec succès!", "success",
                         "superadmin.specialties_list");
      });
}

Response delete_specialty(AdminPage& page) {
  // Loaded before the deletion for two reasons: an unknown id answers 404, and the name is still
  // at hand for the message. If delete_specialty throws, the success message is never reached.
  const models::Specialty sp = specialty_or_404(page);
  superadmin::delete_specialty(page.db(), sp.id);  // a refusal (practices use it) is flashed as it is worded
  return page.back("Spécialité " + catalogue_quoted(sp.name) + " supprimée avec succès!", "success",
                   "superadmin.specialties_list");
}

// --- External tests ---

models::ExternalTest test_or_404(AdminPage& page) {
  // Same contract as specialty_or_404, with the lookup done by the service function instead of the
  // model.
  auto found = find_external_test(page.db(), page.req.param_int("id"));
  if (!found) throw http::HttpError(404);
  return std::move(*found);
}

// The test's fields, each bound once to what the writer saves, its specialties included (shown apart: they
// are read from their own table).
const forms::Binding<ExternalTestValues>& test_binding() {
  using V = ExternalTestValues;
  // Built once like the specialty binding. The specialties cannot be paired here with a single
  // member and field text, so test_read and edit_external_test handle them by hand.
  static const auto binding = [] {
    forms::Binding<V> b(models::ExternalTest::fields().table());
    b.field(stripped("name", &V::name))
        .field(stripped("code", &V::code))
        .field(stripped("description", &V::description))
        .field(stripped("url", &V::url))
        .field(stripped("icon", &V::icon))
        .flag("is_active", &V::is_active)
        .field(whole("order", &V::order));
    return b;
  }();
  return binding;
}

// Creation and edit must both read the form through this function. Calling test_binding().read()
// directly would give the writer values whose specialty_ids were never taken from the form.
ExternalTestValues test_read(const forms::Form& form) {
  ExternalTestValues v = test_binding().read(form);
  // Selected values that are not whole numbers are dropped by chosen_ids: "4" and "9x" give the
  // single id 4.
  v.specialty_ids = chosen_ids(form, "specialty_ids");
  return v;
}

Response test_page(AdminPage& page, const forms::Form& form, const std::string& title, const Json& test = nullptr) {
  return page.render("superadmin/external_test_form.html", {{"title", title}, {"form", form.to_json()}, {"test", test}});
}

Response external_tests_list(AdminPage& page) {
  return page.render("superadmin/external_tests_list.html",
                     {{"title", "Tests externes"}, {"tests", superadmin::external_tests_list(page.db())}});
}

Response create_external_test(AdminPage& page) {
  // The specialties on offer are read from the database for each request, for the post as well as
  // for the first display, because the form object does not outlive the request.
  forms::Form form = external_test_form(specialty_choices(page.db()));
  if (!forms::is_submitted(page.req)) test_binding().fill(form, ExternalTestValues{.icon = "fas fa-external-link-alt"});
  const std::string title = "Créer un test externe";
  return web::submit(
      page, form, [&] { return test_page(page, form, title); },
      [&] {
        const ExternalTestValues values = test_read(form);
        superadmin::create_external_test(page.db(), values, page.user().id);
        return page.back("Test externe " + catalogue_quoted(values.name) + " créé avec succès!", "success",
                         "superadmin.external_tests_list");
      });
}

Response edit_external_test(AdminPage& page) {
  const models::ExternalTest test = test_or_404(page);
  forms::Form form = external_test_form(specialty_choices(page.db()));
  // Taken from the row before any change, so a form shown again after a rejected post still
  // describes the stored test beside the typed values.
  const Json shown = models::ExternalTest::fields().to_dict(test);
  if (!forms::is_submitted(page.req)) {
    // Unlike a specialty, a test without an icon shows an empty field here; the default icon is
    // offered on creation only.
    test_binding().fill(form, {.name = test.name,
                               .code = test.code,
                               .description = test.description,
                               .url = test.url,
                               .icon = test.icon.value_or(""),
                               .is_active = test.is_active,
                               .order = test.order});
    // The selected specialties come from their own table and go into the form as text, the reverse
    // of what test_read does: ids 3 and 7 become "3" and "7". Without this step the edit page
    // would open with none selected, and saving it would submit an empty choice.
    form.fill_values("specialty_ids", id_values(external_test_specialties(page.db(), test.id)));
  }
  const std::string title = "Modifier le test externe";
  return web::submit(
      page, form, [&] { return test_page(page, form, title, shown); },
      [&] {
        const ExternalTestValues values = test_read(form);
        superadmin::update_external_test(page.db(), test.id, values, page.user().id);
        return page.back("Test externe " + catalogue_quoted(values.name) + " modifié avec succès!", "success",
                         "superadmin.external_tests_list");
      });
}

Response delete_external_test(AdminPage& page) {
  // As for a specialty, the row is read first to get the 404 and to keep the name for the message.
  const models::ExternalTest test = test_or_404(page);
  superadmin::delete_external_test(page.db(), test.id);
  return page.back("Test externe " + catalogue_quoted(test.name) + " supprimé avec succès!", "success",
                   "superadmin.external_tests_list");
}

// --- The older test links ---

// The four addresses, bound to the settings row.
const forms::Binding<models::ParametresGlobauxTests>& tests_links_binding() {
  using P = models::ParametresGlobauxTests;
  // Here the model itself serves as the form's values, so there is no separate structure to keep
  // in step with it.
  static const auto binding = [] {
    forms::Binding<P> b(P::fields().table());
    b.text("dem_test_url", &P::dem_test_url)
        .text("pvse_url", &P::pvse_url)
        .text("mvpt_url", &P::mvpt_url)
        .text("tvps_url", &P::tvps_url);
    return b;
  }();
  return binding;
}

Response parametres_tests(AdminPage& page) {
  // Read on every request, because the page needs the stored row even when a posted form is shown
  // again: `params` holds what is saved, `form` what was typed.
  auto params = models::ParametresGlobauxTests::get_parametres(page.db());
  forms::Form form = tests_links_form();
  if (!forms::is_submitted(page.req)) tests_links_binding().fill(form, params);
  return web::submit(
      page, form,
      [&] {
        return page.render("superadmin/parametres_tests.html",
                           {{"title", "Liens des tests"}, {"form", form.to_json()}, {"params", params.to_dict()}});
      },
      [&] {
        // `typed` is only a carrier for the four links read from the form. It is not saved as a
        // row; its links are passed one by one to the update.
        const auto typed = tests_links_binding().read(form);
        // The four links are passed by position and share one type, so swapping two would compile
        // and store them under the wrong test. A link without a value is sent as an empty string.
        models::ParametresGlobauxTests::update_parametres(page.db(), typed.dem_test_url.value_or(""),
                                                          typed.pvse_url.value_or(""), typed.mvpt_url.value_or(""),
                                                          typed.tvps_url.value_or(""), page.user().id);
        return page.back("Paramètres des tests mis à jour avec succès!", "success", "superadmin.parametres_tests");
      });
}

}  // namespace

void catalogue_routes(AdminGroup& group, const web::Checks& access) {
  const web::Texts creation{.failure = "Erreur lors de la création: une erreur inattendue est survenue.",
                            .prefix = "Erreur lors de la création: "};
  const web::Texts change{.failure = "Erreur lors de la modification: une erreur inattendue est survenue.",
                          .prefix = "Erreur lors de la modification: "};
  // The test deletion uses both texts, but the specialty deletion takes only .failure. It leaves
  // out the prefix so that a refusal appears exactly as the service worded it.
  const web::Texts removal{.failure = "Erreur lors de la suppression: une erreur inattendue est survenue.",
                           .prefix = "Erreur lors de la suppression: "};
  // Creation, edit and deletion share this policy, so a failure leads back to the list the user
  // came from, the same place a success leads to.
  const auto to_specialties = web::Policy::redirect("superadmin.specialties_list");
  const auto to_tests = web::Policy::redirect("superadmin.external_tests_list");
  // The two delete rules accept POST only, so opening their address as a plain link deletes
  // nothing. Create and edit accept both methods because one handler shows the form and receives
  // it.
  group.routes({
      {.rule = "/specialties", .function = "specialties_list", .methods = http::GET, .handler = specialties_list,
       .checks = access},
      {.rule = "/specialties/create", .function = "create_specialty", .methods = http::GET | http::POST,
       .handler = create_specialty, .checks = access, .texts = creation, .policy = to_specialties,
       .retry = web::retried("specialty_create")},
      {.rule = "/specialties/<int:id>/edit", .function = "edit_specialty", .methods = http::GET | http::POST,
       .handler = edit_specialty, .checks = access, .texts = change, .policy = to_specialties,
       .retry = web::retried("specialty_edit")},
      {.rule = "/specialties/<int:id>/delete", .function = "delete_specialty", .methods = http::POST,
       .handler = delete_specialty, .checks = access, .texts = {.failure = removal.failure}, .policy = to_specialties,
       .retry = web::retried("specialty_delete")},
      {.rule = "/external-tests", .function = "external_tests_list", .methods = http::GET,
       .handler = external_tests_list, .checks = access},
      {.rule = "/external-tests/create", .function = "create_external_test", .methods = http::GET | http::POST,
       .handler = create_external_test, .checks = access, .texts = creation, .policy = to_tests,
       .retry = web::retried("external_test_create")},
      {.rule = "/external-tests/<int:id>/edit", .function = "edit_external_test", .methods = http::GET | http::POST,
       .handler = edit_external_test, .checks = access, .texts = change, .policy = to_tests,
       .retry = web::retried("external_test_edit")},
      {.rule = "/external-tests/<int:id>/delete", .function = "delete_external_test", .methods = http::POST,
       .handler = delete_external_test, .checks = access, .texts = removal, .policy = to_tests,
       .retry = web::retried("external_test_delete")},
      {.rule = "/parametres-tests", .function = "parametres_tests", .methods = http::GET | http::POST,
       .handler = parametres_tests, .checks = access,
       .texts = {.failure = "Erreur lors de la mise à jour: une erreur inattendue est survenue.",
                 .prefix = "Erreur lors de la mise à jour: "},
       .policy = web::Policy::redirect("superadmin.parametres_tests")},
  });
}

}  // namespace qn::superadmin
