#include "app/main/forms.hpp"

#include "app/utils/letterhead.hpp"

namespace qn::main_pages {

using forms::FieldKind;

namespace {

forms::Rule colour() {
  return [](const forms::Field& f, const forms::Form&) -> forms::RuleResult {
    if (!utils::is_valid_colour(f.value)) return {"Couleur invalide : format #rrggbb attendu.", false};
    return {};
  };
}

// The column's width, so that an over-long value gets the field's message rather than a refused write.
forms::Rule at_most(std::size_t n) {
  return forms::length(std::nullopt, n, "Ce champ ne peut dépasser " + std::to_string(n) + " caractères.");
}

}  // namespace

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
      .add("header_html", "En-tête HTML personnalisé", FieldKind::textarea, {forms::optional()})
      .add("footer_html", "Pied de page HTML personnalisé", FieldKind::textarea, {forms::optional()})
      .add("background_ball1_color1", "Couleur 1 - Boule 1", FieldKind::text, {forms::optional(), colour()})
      .add("background_ball1_color2", "Couleur 2 - Boule 1", FieldKind::text, {forms::optional(), colour()})
      .add("background_ball2_color1", "Couleur 1 - Boule 2", FieldKind::text, {forms::optional(), colour()})
      .add("background_ball2_color2", "Couleur 2 - Boule 2", FieldKind::text, {forms::optional(), colour()})
      .add("background_use_gradient", "Utiliser des dégradés", FieldKind::checkbox)
      .add("background_spheres_enabled", "Afficher les sphères décoratives", FieldKind::checkbox)
      .add("ui_theme", "Thème d'interface", FieldKind::select)
      .choices("ui_theme", {{"design_system", "Clair (Design System)"}, {"design_system_dark", "Sombre"}})
      .add("submit", "Enregistrer", FieldKind::submit);
  f.fill("ui_theme", "design_system");
  f.fill("background_use_gradient", "y");
  f.fill("background_spheres_enabled", "y");
  return f;
}

}  // namespace qn::main_pages
