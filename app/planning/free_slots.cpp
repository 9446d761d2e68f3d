// The free-slot page: one practitioner's free start times on one day, from the weekly availability.
#include <string>

#include <nlohmann/json.hpp>

#include "app/planning/availability.hpp"
#include "app/planning/group.hpp"
#include "app/planning/planning_queries.hpp"
#include "app/planning/rendezvous_service.hpp"
#include "app/utils/dates.hpp"
#include "framework/forms/form.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/sql/database.hpp"

namespace qn::planning {

namespace {

using Json = nlohmann::ordered_json;

constexpr int kDureeMin = 5, kDureeMax = 480;

// A whole number written with digits only (at most nine), or nothing.
std::optional<std::int64_t> whole_number(const std::string& text) {
  // At most nine digits keeps the sum far inside 64 bits and lets the duration be narrowed to int
  // later. A sign, a space or a decimal point gives nothing, while leading zeros pass: "045" reads
  // as 45.
  if (text.empty() || text.size() > 9) return std::nullopt;
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The form gets its defaults first and the query's values over them, so the page shows what was
// asked. Slots are looked up only when both the practitioner and the date are given; otherwise the
// list stays empty.
http::Response creneaux_disponibles(PlanningPage& page) {
  auto& s = page.db();
  const auto cabinet_id = page.cabinet_id();
  std::vector<std::pair<std::string, std::string>> who;
  for (const auto& p : page.deps.rendezvous->get_orthoptistes_cached(s, cabinet_id))
    who.emplace_back(std::to_string(p["id"].get<std::int64_t>()), p["full_name"].get<std::string>());
  forms::Form form;
  form.add("orthoptiste_id", "Praticien(ne)", forms::FieldKind::select).choices("orthoptiste_id", who);
  form.add("date", "Date", forms::FieldKind::date);
  form.add("duree", "Durée", forms::FieldKind::select)
      .choices("duree", {{"30", "30 minutes"}, {"45", "45 minutes"}, {"60", "1 heure"}, {"90", "1h30"}});
  form.fill("date", utils::iso_date(utils::local_today()));
  form.fill("duree", "30");

  const auto& args = page.req.args();
  Json creneaux = Json::array();
  if (args.contains("orthoptiste_id") && args.contains("date")) {
    // A missing duration counts as 30, like the preset above, but one that is present and empty is
    // kept as it is and refused below as invalid.
    const std::string id_text = args.get("orthoptiste_id"), date_text = args.get("date"),
                      duree_text = args.contains("duree") ? args.get("duree") : std::string("30");
    // The raw texts go back into the form before they are checked, so that a refused value is
    // still on the page beside its message.
    form.fill("orthoptiste_id", id_text);
    form.fill("date", date_text);
    form.fill("duree", duree_text);
    const auto day = forms::read_local_date(date_text);
    const auto duree = whole_number(duree_text);
    const auto id = whole_number(id_text);
    if (!day) {
      page.flash("Format de date invalide.", "error");
    } else if (!duree || *duree < kDureeMin || *duree > kDureeMax) {
      // Below one minute the finder would never move on; the page keeps to the durations a service may have.
      page.flash("Durée invalide.", "error");
    } else if (id && active_user(s, cabinet_id, *id)) {
      // A practitioner who is malformed, unknown or inactive never gets here and yields an empty
      // list without a message. The cast loses nothing, since the duration was just held between 5
      // and 480.
      for (const auto& t : get_creneaux_disponibles(s, cabinet_id, *id, *day, static_cast<int>(*duree))) {
        // Sixteen characters keep the date and the minutes, as in "2025-03-10T09:30"; from
        // position 11 on, that leaves "09:30" for display.
        const auto iso = sql::format_iso(t).substr(0, 16);
        creneaux.push_back(Json{{"debut", iso}, {"heure", iso.substr(11)}});
      }
    }
  }
  return page.render("planning/creneaux_disponibles.html",
                     {{"title", "Créneaux disponibles"}, {"form", form.to_json()}, {"creneaux", creneaux}});
}

}  // namespace

void free_slot_routes(PlanningGroup& group, const web::Guard& guard) {
  group.routes({
      {"/creneaux-disponibles", "creneaux_disponibles", http::GET, creneaux_disponibles, planning_right(guard, "read")},
  });
}

}  // namespace qn::planning
