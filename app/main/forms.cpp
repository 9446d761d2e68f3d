/*
 * Defines the practitioner settings form and carries values between it, the stored row and the
 * settings service. parametres_orthoptiste_form sets the fields, their rules and the defaults of a
 * blank form; fill_form then overwrites those with the practice's values, and settings_update
 * turns the form back into what the service saves. The three agree on field names by plain
 * strings, so renaming a field means changing it in each of them.
 */
#include "app/main/forms.hpp"

#include <nlohmann/json.hpp>

#include "app/models/parametres_orthoptiste.hpp"
#include "app/main/practitioner_settings_service.hpp"
#include "app/utils/letterhead.hpp"
#include "framework/sql/model.hpp"
#include "framework/sql/schema.hpp"
#include "framework/text/html_sanitizer.hpp"

namespace qn::main {

using forms::FieldKind;

namespace {

// Returns a rule that passes with an empty result and refuses with a message. It has no exception
// for a blank value; forms::optional() is listed before it for that.
forms::Rule colour() {
  return [](const forms::Field& f, const forms::Form&) -> forms::RuleResult {
    if (!utils::is_valid_colour(f.value)) return {"Couleur invalide : format #rrggbb attendu.", false};
    return {};
  };
}

// A letterhead the cleaner would have to drop whole is refused where it is typed.
forms::Rule letterhead_bounds() {
  // The limits belong to the sanitizer. This rule tests the value without altering it, so the user
  // gets their own text back to correct.
  return [](const forms::Field& f, const forms::Form&) -> forms::RuleResult {
    if (!text::html_within_bounds(f.value)) return {"Ce contenu HTML est trop imbriqué ou trop long.", false};
    return {};
  };
}

// The column's width, so that an over-long value gets the field's message rather than a refused write.
forms::Rule at_most(std::size_t n) {
  // No lower bound is set, just the upper one, and the number goes into the message: at_most(20)
  // says "Ce champ ne peut dépasser 20 caractères." Keep the numbers in step with the columns.
  return forms::length(std::nullopt, n, "Ce champ ne peut dépasser " + std::to_string(n) + " caractères.");
}

}  // namespace

// Builds a fresh form at each call. The address has no length rule, the two letterhead blocks are
// held by the sanitizer's bounds instead, and the logo field carries no rule of its own.
forms::Form parametres_orthoptiste_form() {
  forms::Form f;
  f.add("nom", "Nom", FieldKind::text, {forms::optional(), at_most(100)})
      .add("prenom", "Prénom", FieldKind::text, {forms::optional(), at_most(100)})
      .add("numero_rpps", "Numéro RPPS", FieldKind::text, {forms::optional(), at_most(20)})
      .add("telephone", "Téléphone", FieldKind::text, {forms::optional(), at_most(20)})
      .add("email", "Email", FieldKind::email, {forms::optional(), forms::email(), at_most(120)})
      .add("site_internet", "Site Internet", FieldKind::text, {forms::optional(), at_most(255)})
      .add("adresse", "Adresse", FieldKind::textarea, {forms::optional()})
      .add("logo", "Logo", FieldKind::text)
      .add("header_html", "En-tête HTML personnalisé", FieldKind::textarea, {forms::optional(), letterhead_bounds()})
      .add("footer_html", "Pied de page HTML personnalisé", FieldKind::textarea,
           {forms::optional(), letterhead_bounds()})
      .add("background_ball1_color1", "Couleur 1 - Boule 1", FieldKind::text, {forms::optional(), colour()})
      .add("background_ball1_color2", "Couleur 2 - Boule 1", FieldKind::text, {forms::optional(), colour()})
      .add("background_ball2_color1", "Couleur 1 - Boule 2", FieldKind::text, {forms::optional(), colour()})
      .add("background_ball2_color2", "Couleur 2 - Boule 2", FieldKind::text, {forms::optional(), colour()})
      .add("background_use_gradient", "Utiliser des dégradés", FieldKind::checkbox)
      .add("background_spheres_enabled", "Afficher les sphères décoratives", FieldKind::checkbox)
      .add("ui_theme", "Thème d'interface", FieldKind::select)
      .choices("ui_theme", {{"design_system", "Clair (Design System)"}, {"design_system_dark", "Sombre"}})
      .add("submit", "Enregistrer", FieldKind::submit)
      .bind(models::ParametresOrthoptiste::fields().table());
  // Defaults for a form not yet filled from a row: light theme, both boxes ticked. "y" is the
  // ticked value fill_form writes too.
  f.fill("ui_theme", "design_system");
  f.fill("background_use_gradient", "y");
  f.fill("background_spheres_enabled", "y");
  return f;
}

// Overwrites the listed fields, defaults included; the logo and submit fields are left alone.
void fill_form(forms::Form& form, const models::ParametresOrthoptiste& p) {
  // A missing column shows as a blank field. settings_update does the reverse and turns a blank
  // back into no value.
  auto text = [&](const char* name, const std::optional<std::string>& v) { form.fill(name, v.value_or("")); };
  text("nom", p.nom);
  text("prenom", p.prenom);
  text("numero_rpps", p.numero_rpps);
  text("telephone", p.telephone);
  text("email", p.email);
  text("site_internet", p.site_internet);
  text("adresse", p.adresse);
  // Cleaned again, so that a letterhead stored by an older version shows its apostrophes as typed.
  form.fill("header_html", p.header_html ? utils::clean_letterhead_html(*p.header_html) : std::string());
  form.fill("footer_html", p.footer_html ? utils::clean_letterhead_html(*p.footer_html) : std::string());
  // The getter's keys are the field names without their prefix: "ball1_color2" fills
  // "background_ball1_color2". A renamed key breaks this loop.
  const auto colours = p.get_background_colors();
  for (const char* ball : {"ball1_color1", "ball1_color2", "ball2_color1", "ball2_color2"})
    form.fill(std::string("background_") + ball, colours[ball].get<std::string>());
  // The unticked state is written out as an empty string, because the form starts with the box
  // ticked and skipping the call would leave it so.
  form.fill("background_use_gradient", colours["use_gradient"].get<bool>() ? "y" : "");
  form.fill("background_spheres_enabled", colours["spheres_enabled"].get<bool>() ? "y" : "");
  form.fill("ui_theme", p.get_ui_theme());
}

// Copies without checking anything, so the form's rules must have passed first. The logo is not
// part of the result: the service receives it as a separate argument.
main::practitioner_settings::SettingsUpdate settings_update(const forms::Form& form) {
  // Blank becomes nullopt, so the service can tell no value from a text. A value made of spaces is
  // not blank here.
  auto text = [&](const char* name) -> std::optional<std::string> {
    std::string v = form.value(name);
    if (v.empty()) return std::nullopt;
    return v;
  };
  main::practitioner_settings::SettingsUpdate u;
  u.nom = text("nom");
  u.prenom = text("prenom");
  u.numero_rpps = text("numero_rpps");
  u.telephone = text("telephone");
  u.email = text("email");
  u.site_internet = text("site_internet");
  u.adresse = text("adresse");
  u.header_html = text("header_html");
  u.footer_html = text("footer_html");
  // Colours and theme stay plain strings, unlike the fields above: the service tests them with
  // empty() to decide whether to write them.
  u.ball1_color1 = form.value("background_ball1_color1");
  u.ball1_color2 = form.value("background_ball1_color2");
  u.ball2_color1 = form.value("background_ball2_color1");
  u.ball2_color2 = form.value("background_ball2_color2");
  u.use_gradient = form.checked("background_use_gradient");
  u.spheres_enabled = form.checked("background_spheres_enabled");
  u.ui_theme = form.value("ui_theme");
  return u;
}

}  // namespace qn::main
