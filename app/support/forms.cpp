/*
 * Declares the ticket creation form with its rules and messages, and turns the submitted values
 * into the service's ticket input.
 */
#include "app/support/forms.hpp"

namespace qn::support {

forms::Form create_ticket_form() {
  forms::Form f;
  // The description has two separate length rules so that each limit has its own message: 19
  // characters fail the first, 5001 the second.
  f.add("subject", "Sujet", forms::FieldKind::text,
        {forms::required("Le sujet est requis"),
         forms::length(5, 255, "Le sujet doit contenir entre 5 et 255 caractères")})
      .add("category", "Catégorie", forms::FieldKind::select, {forms::required()})
      .add("priority", "Priorité", forms::FieldKind::select, {forms::required()})
      .add("description", "Description", forms::FieldKind::textarea,
           {forms::required("La description est requise"),
            forms::length(20, std::nullopt, "Veuillez fournir plus de détails (minimum 20 caractères)"),
            forms::length(std::nullopt, kMaxDescription, kDescriptionTooLong)});
  f.choices("category", {{"technique", "Problème technique"},
                         {"facturation", "Facturation"},
                         {"fonctionnalite", "Demande de fonctionnalité"},
                         {"formation", "Formation / Aide à l'utilisation"},
                         {"autre", "Autre"}});
  f.choices("priority", {{"low", "Faible"}, {"medium", "Normale"}, {"high", "Haute"}, {"urgent", "Urgente"}});
  // Preselects the priority shown on a fresh form.
  f.fill("priority", "medium");
  return f;
}

// The order is positional: description comes before category here, unlike in the form. All four
// are texts, so a swap would still compile.
services::support::TicketInput ticket_input(const forms::Form& form) {
  return {form.value("subject"), form.value("description"), form.value("category"), form.value("priority")};
}

}  // namespace qn::support
