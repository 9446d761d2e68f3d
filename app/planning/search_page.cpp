// The appointment search page: its criteria from the query string, a page of results.
#include <string>

#include <nlohmann/json.hpp>

#include "app/models/planning.hpp"
#include "app/planning/group.hpp"
#include "app/planning/planning_queries.hpp"
#include "app/planning/rdv_search.hpp"
#include "app/planning/rendezvous_service.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/utils/dates.hpp"
#include "framework/forms/binding.hpp"
#include "framework/forms/form.hpp"
#include "framework/http/headers.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/text/ascii.hpp"

namespace qn::planning {

namespace {

using Json = nlohmann::ordered_json;

// Far past any practice's appointments: a larger page number is read as this one.
constexpr int kRdvSearchLastPage = 100000;

// A whole number written with digits only (at most nine), or nothing.
std::optional<std::int64_t> search_number(const std::string& text) {
  // Nine digits stay far below the limit of int64, so the sum below cannot overflow; a tenth digit
  // gives nothing instead of a truncated number.
  if (text.empty() || text.size() > 9) return std::nullopt;
  std::int64_t v = 0;
  // Signs, spaces and points end the reading, so "-3" and "12a" give nothing. "407" builds up as
  // 4, 40, 407.
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// One list serves both the select of the form and the test in read_criteria, so a status added
// here is at once offered and accepted. It is built on the first call and lives as long as the
// process, which keeps the returned reference valid.
const std::vector<std::pair<std::string, std::string>>& statut_choices() {
  static const std::vector<std::pair<std::string, std::string>> choices{{"", "Tous"},
                                                                        {models::kStatutEnAttente, "En attente"},
                                                                        {models::kStatutConfirme, "Confirmé"},
                                                                        {models::kStatutAnnule, "Annulé"},
                                                                        {models::kStatutTermine, "Terminé"}};
  return choices;
}

// The criteria as they parse: a value that does not is read as empty (no field error).
RdvCriteria read_criteria(const http::MultiDict& args) {
  RdvCriteria c;
  c.query = text::strip_blanks(args.get("query"));
  // 0 is the value of the "Tous" choice, so it sets no practitioner, just like an unreadable id.
  if (const auto id = search_number(args.get("orthoptiste_id")); id && *id != 0) c.orthoptiste_id = *id;
  const std::string statut = args.get("statut");
  // Only an exact match with a listed status is kept. The empty value of "Tous" is skipped, so
  // c.statut stays unset and does not become an empty text to search for.
  for (const auto& [value, label] : statut_choices())
    if (!value.empty() && value == statut) c.statut = statut;
  // An unreadable day leaves its bound unset while the other criteria still apply.
  if (const auto day = forms::read_local_date(args.get("date_debut"))) c.date_debut = *day;
  if (const auto day = forms::read_local_date(args.get("date_fin"))) c.date_fin = *day;
  // Absent, unreadable, 0 and 1 all leave the page member at its default. The minimum is taken in
  // 64 bits before the cast, so 250000 becomes 100000 and always fits an int.
  if (const auto page = search_number(args.get("page")); page && *page > 1)
    c.page = static_cast<int>(std::min<std::int64_t>(*page, kRdvSearchLastPage));
  return c;
}

// The criteria shown in the search form; they are read from the query string (read_criteria), never
// from the form.
const forms::Binding<RdvCriteria>& criteria_binding() {
  static const auto binding = [] {
    // Takes a pointer to the date member, so both bounds share one reader; an unset date shows as
    // an empty input.
    const auto day = [](std::optional<sql::Timestamp> RdvCriteria::*member) {
      return [member](const RdvCriteria& c) { return (c.*member) ? utils::iso_date(*(c.*member)) : std::string(); };
    };
    forms::Binding<RdvCriteria> b;
    // An unset practitioner is shown as 0, the reverse of read_criteria, so the select falls back
    // on "Tous".
    b.shown("query", [](const RdvCriteria& c) { return c.query; })
        .shown("orthoptiste_id", [](const RdvCriteria& c) { return std::to_string(c.orthoptiste_id.value_or(0)); })
        .shown("statut", [](const RdvCriteria& c) { return c.statut.value_or(""); })
        .shown("date_debut", day(&RdvCriteria::date_debut))
        .shown("date_fin", day(&RdvCriteria::date_fin));
    return b;
  }();
  return binding;
}

// The search's address for another page of the same criteria.
std::string page_address(const http::MultiDict& args, int page) {
  // The values come from the request as typed, not from the parsed criteria, so the next page
  // reads them exactly as this one did. The old page number is left out of the names and the new
  // one added last: query=martin&...&page=3. Encoding keeps an "&" or "=" typed by the user from
  // splitting the address.
  std::string out = "/planning/recherche?";
  for (const char* name : {"query", "orthoptiste_id", "statut", "date_debut", "date_fin"})
    out += std::string(name) + "=" + http::url_encode(args.get(name)) + "&";
  return out + "page=" + std::to_string(page);
}

http::Response recherche(PlanningPage& page) {
  auto& s = page.db();
  const auto cabinet_id = page.cabinet_id();
  const auto shown = calendar_practitioners(s, page.deps.redis.get(), page.viewer(), cabinet_id);
  // The "0" entry comes first and matches what criteria_binding writes when no practitioner is
  // chosen.
  std::vector<std::pair<std::string, std::string>> who{{"0", "Tous"}};
  for (const auto& p : page.deps.rendezvous->get_orthoptistes_cached(s, cabinet_id))
    who.emplace_back(std::to_string(p["id"].get<std::int64_t>()), p["full_name"].get<std::string>());
  forms::Form form;
  form.add("query", "Recherche");
  form.add("orthoptiste_id", "Praticien(ne)", forms::FieldKind::select).choices("orthoptiste_id", who);
  form.add("statut", "Statut", forms::FieldKind::select).choices("statut", statut_choices());
  form.add("date_debut", "Du", forms::FieldKind::date);
  form.add("date_fin", "Au", forms::FieldKind::date);

  const auto& args = page.req.args();
  // These two keep their values, an empty list and null, when no search is run, so the template
  // receives the same keys in both cases.
  Json rdv_list = Json::array();
  Json pages = nullptr;
  // Opened without any argument, the page shows the form alone, on every practitioner.
  const RdvCriteria criteria = args.empty() ? RdvCriteria{} : read_criteria(args);
  criteria_binding().fill(form, criteria);
  // The test is on the arguments, not on the criteria: an address with one unknown argument still
  // runs a search, with no criterion set.
  if (!args.empty()) {
    auto found = search_rendezvous(s, page.deps.redis.get(), page.viewer(), cabinet_id, criteria);
    rdv_list = std::move(found.list);
    // The links start from the page number the search returned, not the one requested. Page 1 has
    // no previous address, and a null next address marks the last page.
    pages = Json{{"page", found.page},
                 {"prev_url", found.page > 1 ? Json(page_address(args, found.page - 1)) : Json(nullptr)},
                 {"next_url", found.has_next ? Json(page_address(args, found.page + 1)) : Json(nullptr)}};
  }
  return page.render("planning/recherche.html",
                     {{"title", "Recherche de rendez-vous"},
                      {"form", form.to_json()},
                      {"searched", !args.empty()},
                      {"rdv_list", rdv_list},
                      {"pages", pages},
                      {"orthoptistes", shown.list},
                      {"selected_orthoptiste_id", shown.narrowed ? Json(page.user().id) : Json(nullptr)},
                      {"is_praticien", shown.narrowed}});
}

}  // namespace

void search_routes(PlanningGroup& group, const web::Guard& guard) {
  group.routes({
      {"/recherche", "recherche_rdv", http::GET, recherche, planning_right(guard, "read")},
  });
}

}  // namespace qn::planning
