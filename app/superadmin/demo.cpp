// The demo practice "Cabinet Démo Formation", created once and refilled with fictitious data by every use
// of its page, for trainers and testers.
#include <chrono>
#include <random>
#include <sstream>

#include "app/superadmin/forms.hpp"
#include "app/superadmin/group.hpp"
#include "app/superadmin/seed_generator.hpp"
#include "app/utils/dates.hpp"
#include "app/web/submit.hpp"
#include "framework/forms/binding.hpp"
#include "framework/forms/form.hpp"
#include "framework/forms/web.hpp"
#include "framework/log/logging.hpp"
#include "framework/text/ascii.hpp"

namespace qn::superadmin {

namespace {

using http::Response;

// CabinetDemoForm.
forms::Form cabinet_demo_form() {
  using forms::FieldKind;
  const forms::Rule tag_rule = [](const forms::Field& field, const forms::Form&) -> forms::RuleResult {
    // The tag is judged without its surrounding blanks because demo_binding strips it too: the
    // text checked is the text the run will use.
    if (!is_valid_tag(text::strip_blanks(field.value))) return {kBadTag, false};
    return {};
  };
  forms::Form f;
  f.add("patients_count", "Nombre de patients fictifs", FieldKind::integer,
        {forms::required(), forms::number_range(1, 200, "Le nombre de patients doit être compris entre 1 et 200.")})
      .add("with_rdv", "Générer des rendez-vous (planning)", FieldKind::checkbox)
      .add("with_compta", "Générer des séances comptables", FieldKind::checkbox)
      .add("with_reeducation", "Générer des séances de rééducation", FieldKind::checkbox)
      .add("tag", "Tag de formation (optionnel)", FieldKind::text,
           {forms::optional(), forms::length(std::nullopt, 50), tag_rule})
      .add("submit", "Créer le cabinet fictif de formation", FieldKind::submit);
  // Repeats the 50 of the length rule above; change the two together, or the field and its
  // validation will disagree.
  f.field("tag").max_length = 50;
  return f;
}

// The form's fields, bound to the run's values; a new form shows their defaults (15 patients, every kind of
// data).
const forms::Binding<DemoValues>& demo_binding() {
  using V = DemoValues;
  // No table is given to this binding, since the values describe one run and are not the columns
  // of a row.
  static const auto binding = [] {
    forms::Binding<V> b;
    b.field(whole("patients_count", &V::patients_count, 15))
        .flag("with_rdv", &V::with_rdv)
        .flag("with_compta", &V::with_compta)
        .flag("with_reeducation", &V::with_reeducation)
        .field(stripped("tag", &V::tag));
    return b;
  }();
  return binding;
}

Response demo_form_page(AdminPage& page, const forms::Form& form) {
  return page.render("superadmin/cabinet_demo.html",
                     {{"title", "Cabinet fictif de formation"}, {"form", form.to_json()}});
}

// The form, or after a run a redirect to the practice list with its outcome flashed.
Response create_demo_cabinet(AdminPage& page) {
  forms::Form form = cabinet_demo_form();
  // DemoValues{} supplies the defaults for a first display; a posted form is left as it came.
  if (!forms::is_submitted(page.req)) demo_binding().fill(form, DemoValues{});
  return web::submit(page, form, [&] { return demo_form_page(page, form); }, [&] {
    const DemoValues values = demo_binding().read(form);
    // A fresh seed for each run, so the same form values normally give different fictitious data.
    SeedRandom random(std::random_device{}());
    // The date and time are read here and passed in, so the generator works from one fixed moment
    // instead of asking the clock as it goes.
    const SeedClock clock{utils::local_today(), utils::local_reading(std::chrono::system_clock::now())};
    // The generator writes its progress into this buffer, which becomes one log entry after it
    // returns, whether or not the data was generated.
    std::ostringstream progress;
    const DemoOutcome outcome = fill_demo_cabinet(page.db(), values, random, clock, progress);
    QN_LOG_INFO("Cabinet de formation « {} »: {}", outcome.cabinet_nom, progress.str());
    // A run can fail without throwing: `generated` is then false and the practice may hold part of
    // the data, as the message says. Exceptions take another path, through the route's texts and
    // redirect policy.
    if (!outcome.generated)
      return page.back(
          "Erreur lors de la génération des données de formation. Certaines données partielles peuvent avoir été "
          "créées.",
          "error", "superadmin.cabinets_list");
    // The number quoted is the one requested in the form, not a count of rows.
    return page.back("Données de formation générées pour \"" + outcome.cabinet_nom + "\" avec " +
                         std::to_string(values.patients_count) + " patients et données associées.",
                     "success", "superadmin.cabinets_list");
  });
}

}  // namespace

// One rule covers both uses: GET shows the form, POST runs the generator. Failures and finished
// runs alike end on the practice list.
void demo_routes(AdminGroup& group, const web::Checks& access) {
  group.routes({
      {.rule = "/cabinets/create-demo", .function = "create_demo_cabinet", .methods = http::GET | http::POST,
       .handler = create_demo_cabinet, .checks = access,
       .texts = {.failure = "Erreur lors de la création du cabinet de formation: la génération a échoué.",
                 .log = "Erreur création cabinet de formation: "},
       .policy = web::Policy::redirect("superadmin.cabinets_list"), .retry = web::retried("cabinet_create_demo")},
  });
}

}  // namespace qn::superadmin
