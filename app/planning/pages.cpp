// The calendar page and the new-appointment page with its quick patient, series and extra slots.
#include <nlohmann/json.hpp>

#include "app/models/user.hpp"
#include "app/planning/forms.hpp"
#include "app/planning/group.hpp"
#include "app/planning/planning_queries.hpp"
#include "app/planning/rendezvous_service.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/utils/local_time.hpp"
#include "framework/forms/web.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/log/logging.hpp"

namespace qn::planning {

namespace {

using http::Response;
using Json = nlohmann::ordered_json;

std::string id_list(const std::vector<std::int64_t>& ids) {
  std::string out = "[";
  for (std::size_t i = 0; i < ids.size(); ++i) out += (i ? ", " : "") + std::to_string(ids[i]);
  return out + "]";
}

Response calendar(PlanningPage& page) {
  const auto shown = calendar_practitioners(page.db(), page.deps.redis.get(), page.viewer(), page.cabinet_id());
  if (shown.narrowed) QN_LOG_INFO("[PLANNING] Filtre praticien actif : accessible_ids={}", id_list(shown.accessible_ids));
  return page.render("planning/calendar.html",
                     {{"title", "Planning"},
                      {"orthoptistes", shown.list},
                      {"selected_orthoptiste_id", shown.narrowed ? Json(page.user().id) : Json(nullptr)},
                      {"is_praticien", shown.narrowed},
                      {"can_delete", page.role_may("planning", "delete")}});
}

// A whole number of the query string, or nothing.
std::optional<std::int64_t> query_id(const PlanningPage& page, std::string_view name) {
  const std::string text = page.req.args().get(name);
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

Response nouveau_rdv(PlanningPage& page) {
  auto& s = page.db();
  const auto cabinet_id = page.cabinet_id();
  Choices practitioners, services_choices;
  for (const auto& p : page.deps.rendezvous->get_orthoptistes_cached(s, cabinet_id))
    practitioners.emplace_back(std::to_string(p["id"].get<std::int64_t>()), p["full_name"].get<std::string>());
  Json prestations_data = Json::object();
  for (const auto& svc : active_services(s, cabinet_id)) {
    services_choices.emplace_back(std::to_string(svc.id), svc.nom + " (" + std::to_string(svc.duree_minutes) + "min)");
    prestations_data[std::to_string(svc.id)] =
        Json{{"duree", svc.duree_minutes}, {"couleur", svc.couleur.empty() ? "#3B82F6" : svc.couleur}, {"nom", svc.nom}};
  }
  forms::Form form = rdv_avec_prestation_form(practitioners, services_choices);

  Json preselected = nullptr;
  if (const auto id = query_id(page, "patient_id")) {
    form.fill("patient_id", std::to_string(*id));
    preselected = active_patient(s, cabinet_id, *id);
  }
  if (const auto id = query_id(page, "orthoptiste_id")) form.fill("orthoptiste_id", std::to_string(*id));
  const auto prestation = query_id(page, "prestation_id");
  if (prestation && prestations_data.contains(std::to_string(*prestation)))
    form.fill("prestation_id", std::to_string(*prestation));
  const std::string date = page.req.args().get("date");
  if (const auto read = utils::read_iso_datetime(date)) form.fill("date_debut", sql::format_iso(read->wall).substr(0, 16));
  const bool from_calendar = !date.empty() && !page.req.args().contains("prestation_id");

  if (forms::validate_on_submit(form, page.req)) {
    // The choices the page offers through the lookup are checked here, in one query each.
    const bool creating = form.checked("create_patient");
    if (!creating) {
      const auto id = form.integer("patient_id");
      if (!id || !active_patient_exists(s, cabinet_id, *id)) form.add_error("patient_id", "Choix invalide.");
    } else if (const auto other = patient_with_email(s, cabinet_id, form.value("patient_email"))) {
      form.add_error("patient_email", "Un patient avec cette adresse email existe déjà : " + *other +
                                          ". Sélectionnez-le dans la liste au lieu de créer un nouveau patient.");
    }
    if (form.errors().empty()) {
      try {
        const auto done = page.deps.rendezvous->create(s, appointment_input(form), page.user(), page.actor());
        for (const auto& m : done.messages) page.flash(m.text, m.category);
        if (done.rdv) return page.redirect("planning.index");
      } catch (const http::UserError& e) {
        web::rollback_quietly(page.req);
        page.flash(e.message, "error");
      }
    }
  }
  return page.render("planning/rdv_form.html",
                     {{"title", "Nouveau rendez-vous"},
                      {"form", form.to_json()},
                      {"action", "Créer"},
                      {"prestations_data", prestations_data},
                      {"from_calendar", from_calendar},
                      {"preselected_patient", preselected}});
}

}  // namespace

void page_routes(PlanningGroup& group, const web::Guard& guard) {
  group.routes({
      {"/", "index", http::GET, calendar, planning_right(guard, "read")},
      {"/rdv/nouveau", "nouveau_rdv", http::GET | http::POST, nouveau_rdv, planning_right(guard, "create"),
       {.failure = "Erreur lors de la création."}},
  });
}

}  // namespace qn::planning
