// The installation's catalogues: the specialties, the external online tests offered by specialty, and
// the four older test links.
#include <nlohmann/json.hpp>

#include "app/models/cabinet.hpp"
#include "app/models/parametres_globaux.hpp"
#include "app/superadmin/group.hpp"
#include "app/superadmin/settings_forms.hpp"
#include "app/superadmin/settings_writer.hpp"
#include "app/superadmin/superadmin_service.hpp"
#include "framework/forms/web.hpp"
#include "framework/sql/model.hpp"
#include "framework/text/ascii.hpp"

namespace qn::superadmin {

namespace {

using http::Response;
using Json = nlohmann::ordered_json;

std::string catalogue_quoted(const std::string& name) { return "\"" + name + "\""; }

std::optional<std::string> catalogue_filled(const forms::Form& f, const std::string& name) {
  std::string v = text::strip_blanks(f.value(name));
  if (v.empty()) return std::nullopt;
  return v;
}

std::vector<std::int64_t> chosen_ids(const forms::Form& f, const std::string& name) {
  std::vector<std::int64_t> out;
  for (const auto& v : f.field(name).values) {
    try {
      out.push_back(std::stoll(v));
    } catch (const std::exception&) {
    }
  }
  return out;
}

std::vector<std::string> as_values(const std::vector<std::int64_t>& ids) {
  std::vector<std::string> out;
  for (const auto id : ids) out.push_back(std::to_string(id));
  return out;
}

// --- Specialties ---

models::Specialty specialty_or_404(AdminPage& page) {
  auto found = models::Specialty::find(page.db(), page.req.param_int("id"));
  if (!found) throw http::HttpError(404);
  return std::move(*found);
}

SpecialtyValues specialty_values(const forms::Form& f) {
  return {.name = text::strip_blanks(f.value("name")),
          .technical_name = text::strip_blanks(f.value("technical_name")),
          .description = catalogue_filled(f, "description"),
          .icon = text::strip_blanks(f.value("icon")),
          .color = f.value("color"),
          .professional_title = text::strip_blanks(f.value("professional_title")),
          .professional_title_female = catalogue_filled(f, "professional_title_female"),
          .is_active = f.checked("is_active"),
          .order = static_cast<int>(f.integer("order").value_or(0))};
}

Response specialty_page(AdminPage& page, const forms::Form& form, const std::string& title, const Json& specialty = nullptr) {
  return page.render("superadmin/specialty_form.html", {{"title", title}, {"form", form.to_json()}, {"specialty", specialty}});
}

Response specialties_list(AdminPage& page) {
  return page.render("superadmin/specialties_list.html",
                     {{"title", "Spécialités"}, {"specialties", superadmin::specialties_list(page.db())}});
}

Response create_specialty(AdminPage& page) {
  forms::Form form = specialty_form();
  if (!forms::is_submitted(page.req)) {
    form.fill("icon", "fas fa-user-md");
    form.fill("color", "blue");
    form.fill("is_active", "y");
    form.fill("order", "0");
  }
  const std::string title = "Créer une spécialité";
  if (!forms::validate_on_submit(form, page.req)) return specialty_page(page, form, title);
  const SpecialtyValues values = specialty_values(form);
  try {
    superadmin::create_specialty(page.db(), values);
  } catch (const http::UserError& e) {
    web::rollback_quietly(page.req);
    page.flash("Erreur lors de la création: " + e.message, "error");
    return specialty_page(page, form, title);
  }
  return page.back("Spécialité " + catalogue_quoted(values.name) + " créée avec succès!", "success",
                   "superadmin.specialties_list");
}

Response edit_specialty(AdminPage& page) {
  const models::Specialty sp = specialty_or_404(page);
  forms::Form form = specialty_form();
  if (!forms::is_submitted(page.req)) {
    form.fill("name", sp.name);
    form.fill("technical_name", sp.technical_name);
    form.fill("description", sp.description.value_or(""));
    form.fill("icon", sp.icon.value_or("fas fa-user-md"));
    form.fill("color", sp.color.value_or("blue"));
    form.fill("professional_title", sp.professional_title);
    form.fill("professional_title_female", sp.professional_title_female.value_or(""));
    form.fill("is_active", sp.is_active ? "y" : "");
    form.fill("order", std::to_string(sp.order));
  }
  const std::string title = "Modifier la spécialité";
  if (!forms::validate_on_submit(form, page.req)) return specialty_page(page, form, title, sp.to_dict());
  const SpecialtyValues values = specialty_values(form);
  try {
    superadmin::update_specialty(page.db(), sp.id, values);
  } catch (const http::UserError& e) {
    web::rollback_quietly(page.req);
    page.flash("Erreur lors de la modification: " + e.message, "error");
    return specialty_page(page, form, title, sp.to_dict());
  }
  return page.back("Spécialité " + catalogue_quoted(values.name) + " modifiée avec succès!", "success",
                   "superadmin.specialties_list");
}

Response delete_specialty(AdminPage& page) {
  const models::Specialty sp = specialty_or_404(page);
  try {
    superadmin::delete_specialty(page.db(), sp.id);
  } catch (const http::UserError& e) {
    web::rollback_quietly(page.req);
    return page.back(e.message, "error", "superadmin.specialties_list");
  }
  return page.back("Spécialité " + catalogue_quoted(sp.name) + " supprimée avec succès!", "success",
                   "superadmin.specialties_list");
}

// --- External tests ---

models::ExternalTest test_or_404(AdminPage& page) {
  auto found = find_external_test(page.db(), page.req.param_int("id"));
  if (!found) throw http::HttpError(404);
  return std::move(*found);
}

ExternalTestValues test_values(const forms::Form& f) {
  return {.name = text::strip_blanks(f.value("name")),
          .code = text::strip_blanks(f.value("code")),
          .description = catalogue_filled(f, "description"),
          .url = catalogue_filled(f, "url"),
          .icon = text::strip_blanks(f.value("icon")),
          .is_active = f.checked("is_active"),
          .order = static_cast<int>(f.integer("order").value_or(0)),
          .specialty_ids = chosen_ids(f, "specialty_ids")};
}

Response test_page(AdminPage& page, const forms::Form& form, const std::string& title, const Json& test = nullptr) {
  return page.render("superadmin/external_test_form.html", {{"title", title}, {"form", form.to_json()}, {"test", test}});
}

Response external_tests_list(AdminPage& page) {
  return page.render("superadmin/external_tests_list.html",
                     {{"title", "Tests externes"}, {"tests", superadmin::external_tests_list(page.db())}});
}

Response create_external_test(AdminPage& page) {
  forms::Form form = external_test_form(specialty_choices(page.db()));
  if (!forms::is_submitted(page.req)) {
    form.fill("icon", "fas fa-external-link-alt");
    form.fill("is_active", "y");
    form.fill("order", "0");
  }
  const std::string title = "Créer un test externe";
  if (!forms::validate_on_submit(form, page.req)) return test_page(page, form, title);
  const ExternalTestValues values = test_values(form);
  try {
    superadmin::create_external_test(page.db(), values, page.user().id);
  } catch (const http::UserError& e) {
    web::rollback_quietly(page.req);
    page.flash("Erreur lors de la création: " + e.message, "error");
    return test_page(page, form, title);
  }
  return page.back("Test externe " + catalogue_quoted(values.name) + " créé avec succès!", "success",
                   "superadmin.external_tests_list");
}

Response edit_external_test(AdminPage& page) {
  const models::ExternalTest test = test_or_404(page);
  forms::Form form = external_test_form(specialty_choices(page.db()));
  const Json shown = models::ExternalTest::fields().to_dict(test);
  if (!forms::is_submitted(page.req)) {
    form.fill("name", test.name);
    form.fill("code", test.code);
    form.fill("description", test.description.value_or(""));
    form.fill("url", test.url.value_or(""));
    form.fill("icon", test.icon.value_or(""));
    form.fill("is_active", test.is_active ? "y" : "");
    form.fill("order", std::to_string(test.order));
    form.fill_values("specialty_ids", as_values(external_test_specialties(page.db(), test.id)));
  }
  const std::string title = "Modifier le test externe";
  if (!forms::validate_on_submit(form, page.req)) return test_page(page, form, title, shown);
  const ExternalTestValues values = test_values(form);
  try {
    superadmin::update_external_test(page.db(), test.id, values, page.user().id);
  } catch (const http::UserError& e) {
    web::rollback_quietly(page.req);
    page.flash("Erreur lors de la modification: " + e.message, "error");
    return test_page(page, form, title, shown);
  }
  return page.back("Test externe " + catalogue_quoted(values.name) + " modifié avec succès!", "success",
                   "superadmin.external_tests_list");
}

Response delete_external_test(AdminPage& page) {
  const models::ExternalTest test = test_or_404(page);
  superadmin::delete_external_test(page.db(), test.id);
  return page.back("Test externe " + catalogue_quoted(test.name) + " supprimé avec succès!", "success",
                   "superadmin.external_tests_list");
}

// --- The older test links ---

Response parametres_tests(AdminPage& page) {
  auto params = models::ParametresGlobauxTests::get_parametres(page.db());
  forms::Form form = tests_links_form();
  if (!forms::is_submitted(page.req)) {
    form.fill("dem_test_url", params.dem_test_url.value_or(""));
    form.fill("pvse_url", params.pvse_url.value_or(""));
    form.fill("mvpt_url", params.mvpt_url.value_or(""));
    form.fill("tvps_url", params.tvps_url.value_or(""));
  }
  if (!forms::validate_on_submit(form, page.req))
    return page.render("superadmin/parametres_tests.html",
                       {{"title", "Liens des tests"}, {"form", form.to_json()}, {"params", params.to_dict()}});
  models::ParametresGlobauxTests::update_parametres(page.db(), form.value("dem_test_url"), form.value("pvse_url"),
                                                    form.value("mvpt_url"), form.value("tvps_url"), page.user().id);
  return page.back("Paramètres des tests mis à jour avec succès!", "success", "superadmin.parametres_tests");
}

}  // namespace

void catalogue_routes(AdminGroup& group, const web::Checks& access) {
  const web::Texts creation{.failure = "Erreur lors de la création: une erreur inattendue est survenue.",
                            .prefix = "Erreur lors de la création: "};
  const web::Texts change{.failure = "Erreur lors de la modification: une erreur inattendue est survenue.",
                          .prefix = "Erreur lors de la modification: "};
  const web::Texts removal{.failure = "Erreur lors de la suppression: une erreur inattendue est survenue.",
                           .prefix = "Erreur lors de la suppression: "};
  const auto to_specialties = web::Policy::redirect("superadmin.specialties_list");
  const auto to_tests = web::Policy::redirect("superadmin.external_tests_list");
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
       .handler = delete_specialty, .checks = access, .texts = removal, .policy = to_specialties,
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
