// The `reeducation` page group: the list of rehabilitation sessions, the session form (creation and
// edit, each followed by its billing session), deletion, a patient's follow-up page, the form's patient
// search and axis list, and the exports (exports.cpp). Rules live in reeducation_service.
#include <map>
#include <algorithm>

#include <nlohmann/json.hpp>

#include "app/models/patient.hpp"
#include "app/models/reeducation.hpp"
#include "app/models/roles.hpp"
#include "app/models/session_type.hpp"
#include "app/models/user.hpp"
#include "app/module.hpp"
#include "app/reeducation/forms.hpp"
#include "app/reeducation/group.hpp"
#include "app/reeducation/reeducation_service.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/services/records/patient_service.hpp"
#include "app/utils/access.hpp"
#include "app/utils/dates.hpp"
#include "app/utils/pagination.hpp"
#include "app/web/submit.hpp"
#include "app/services/auth/safe_next.hpp"
#include "config/config.hpp"
#include "framework/http/user_error.hpp"
#include "framework/sql/schema.hpp"
#include "framework/text/ascii.hpp"
#include "framework/text/utf8.hpp"

namespace qn::reeducation {

namespace {

using http::Response;
using Json = nlohmann::ordered_json;
using models::SeanceReeducation;

// Used for the query and again for the pagination shown; with two different values the page links
// would not match the rows.
constexpr int kSeancesPerPage = 20;
// The group's name and the route's name joined by a dot. It must follow any renaming in
// make_group(), as the redirects and the fallback of the deletion rely on it.
constexpr const char* kListEndpoint = "reeducation.seances_list";

// Accepts digits only: "42" gives 42, while "", "-5" and "12a" give nothing, and callers then act
// as if the argument were absent.
std::optional<std::int64_t> whole_arg(std::string_view v) {
  // Eighteen digits reach at most 999999999999999999, which fits in 64 signed bits, so the
  // multiplication below cannot overflow.
  if (v.empty() || v.size() > 18) return std::nullopt;
  std::int64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + (c - '0');
  }
  return n;
}

Choices act_choices(const std::vector<ActOption>& acts) {
  Choices out;
  for (const auto& a : acts) out.emplace_back(std::to_string(a.id), act_label(a));
  return out;
}

// An absent value becomes an explicit JSON null, so the key is present in the data the page's
// script reads.
Json optional_int(const std::optional<int>& v) { return v ? Json(*v) : Json(nullptr); }

// What the form page's script reads: the types with their act and its duration, the acts.
struct FormData {
  std::vector<ActOption> acts;
  Choices types;
  Json session_types = Json::array();
  Json session_types_json = Json::array();
  Json acte_types_json = Json::array();
  Json template_fields = Json::object();  // type technical name to its enabled extra fields
};

// The session form's own fields: a template field of the same name is not asked twice.
bool form_field_name(std::string_view name) {
  // Must list each name seance_form() uses for its own inputs: a field added there and not here
  // could be asked a second time by a template.
  static constexpr std::string_view kNames[] = {"patient_id", "patient_display", "acte_type_id", "date_seance",
                                                "type_reeducation", "axe_travaille", "sous_axe", "duree",
                                                "observations", "adaptations", "prochain_objectif", "score",
                                                "evaluation"};
  return std::find(std::begin(kNames), std::end(kNames), name) != std::end(kNames);
}

// Gathers in one go what both form pages need, for a first display as for a post, since the
// choices must exist before the form can be validated. The acts are read first because the types
// take their duration from them.
FormData form_data(sql::Session& s, std::int64_t cabinet_id) {
  FormData d;
  d.acts = reeducation_acts(s, cabinet_id);
  d.types = type_choices(s, cabinet_id);
  for (const auto& a : d.acts) d.acte_types_json.push_back({{"id", a.id}, {"nom", a.nom}, {"duree", optional_int(a.duree)}});
  std::vector<models::SessionType> types;
  try {
    types = models::SessionType::get_for_cabinet(s, cabinet_id);
  } catch (const std::exception&) {
    // The rollback makes the connection usable again for the template query below. `types` stays
    // empty, so the script gets no session types while the select still offers the legacy labels.
    s.rollback();  // type_choices already logged it and fell back on the legacy labels
  }
  // The act's duration comes from the practice's rehabilitation acts (inactive or other acts give none).
  for (const auto& t : types) {
    if (!t.is_active) continue;
    // Stays null when the type has no act, when its act is not in d.acts, or when that act has no
    // duration.
    Json duree = nullptr;
    if (t.acte_type_id)
      for (const auto& a : d.acts)
        if (a.id == *t.acte_type_id) duree = optional_int(a.duree);
    d.session_types.push_back(models::SessionType::fields().to_dict(t));
    // Here "id" is the technical name, the same value the type select posts, and not the row's
    // number; session_types above carries the whole dictionary instead.
    d.session_types_json.push_back({{"id", t.technical_name},
                                    {"name", t.name},
                                    {"acte_type_id", t.acte_type_id ? Json(*t.acte_type_id) : Json(nullptr)},
                                    {"duree", duree}});
  }
  for (const auto& f : default_template_fields(s, cabinet_id)) {
    if (!f.enabled || form_field_name(f.name)) continue;
    auto& list = d.template_fields[f.type];
    // The first field of a type finds a null and turns it into an array. Types whose fields are
    // all disabled or already on the form get no entry at all.
    if (list.is_null()) list = Json::array();
    list.push_back({{"name", f.name}, {"label", f.label}, {"kind", f.kind}});
  }
  return d;
}

// `seance` takes three shapes: null for a new form, an object holding only the posted details
// after a refused creation, and the whole record when editing. The *_json values are dumped to
// text for the page's script, and details_json falls back to "{}" when there are no details.
Response render_form(ReeducationPage& page, const forms::Form& form, const FormData& d, bool creating,
                     const Json& seance = nullptr, const std::string& next = {}) {
  Json context{{"title", creating ? "Nouvelle séance de rééducation" : "Modifier la séance de rééducation"},
               {"form", form.to_json()},
               {"action", creating ? "create" : "edit"},
               {"session_types", d.session_types},
               {"session_types_json", d.session_types_json.dump()},
               {"acte_types_json", d.acte_types_json.dump()},
               {"template_fields_json", d.template_fields.dump()},
               {"details_json", seance.is_object() && seance.contains("details") ? seance["details"].dump() : "{}"}};
  if (!creating) {
    context["seance"] = seance;
    context["next_page"] = next;
  }
  return page.render("reeducation/seance_form.html", context);
}

std::string full_name_of(const models::Patient& p) { return p.prenom + " " + p.nom; }

// Reads the filters from the query string, fetches one page through list_seances(), then shows the
// same filters in the search form and in the page links.
Response seances_list(ReeducationPage& page) {
  const auto& user = page.user();
  const auto& args = page.req.args();
  ListFilters filters;
  filters.query = text::strip_blanks(args.get("query"));
  filters.date_debut = utils::parse_day(args.get("date_debut"));
  filters.date_fin = utils::parse_day(args.get("date_fin"));
  filters.type_reeducation = args.get("type_reeducation");
  // For a practitioner the argument is not read and the form below gets no practitioner choices.
  // Text that is not a whole number counts as no filter.
  if (!user.is_orthoptiste()) filters.orthoptiste_id = whole_arg(args.get("orthoptiste_id"));
  const auto result = list_seances(page.db(), page.deps.redis.get(), page.viewer(), user, filters,
                                   std::max(page.int_arg("page", 1), 1), kSeancesPerPage);
  const auto types = type_choices(page.db(), user.cabinet_id);
  // Each session's type by its name, as the filter offers it, not by its technical code.
  const std::map<std::string, std::string> type_labels(types.begin(), types.end());
  Json items = Json::array();
  for (const auto& item : result.items) {
    items.push_back(item);
    // A reference to the copy just pushed, so the label is added to what the page shows. It is not
    // used past this turn, as the next push_back may move the elements.
    auto& added = items.back();
    if (const auto t = added.find("type_reeducation"); t != added.end() && t->is_string())
      if (const auto label = type_labels.find(t->get<std::string>()); label != type_labels.end() && !label->first.empty())
        added["type_label"] = label->second;
  }
  const Choices practitioners =
      user.is_orthoptiste() ? Choices{} : practitioner_choices(page.db(), user.cabinet_id);
  forms::Form form = search_form(types, practitioners);
  // Must run before the loop below, which takes its values from the form and not from the request.
  fill_search_form(form, filters);
  // The filters again for the page links.
  std::string filter_query;
  // Empty values are skipped and each part starts with "&", to be appended after a page number: a
  // search for "dupont" alone gives "&query=dupont".
  for (const char* name : {"query", "date_debut", "date_fin", "type_reeducation", "orthoptiste_id"})
    if (const auto& v = form.value(name); !v.empty()) filter_query += std::string("&") + name + "=" + http::url_encode(v);
  return page.render("reeducation/seances_list.html",
                     {{"title", "Séances de rééducation"},
                      {"seances", utils::Pagination(result.page, kSeancesPerPage, result.total).to_json(items)},
                      {"form", form.to_json()},
                      {"filter_query", filter_query}});
}

// Serves the empty form and its submission. A GET may be prefilled from patient_id in the query
// string; a POST is validated, then either shown again with its errors or saved.
Response create_seance_page(ReeducationPage& page) {
  const auto cabinet_id = page.cabinet_id();
  const FormData data = form_data(page.db(), cabinet_id);
  // Built on each request with the practice's current acts and types, so a posted value is checked
  // against the choices of that practice.
  forms::Form form = seance_form(act_choices(data.acts), data.types);
  // Read from the query string on a POST as well, where it decides the page shown after saving;
  // the patient saved is the one in the form.
  const auto from_patient = whole_arg(page.req.args().get("patient_id"));
  if (!forms::is_submitted(page.req)) {
    // An id that is malformed or belongs to another practice is ignored, and the form opens with
    // no patient chosen.
    if (from_patient)
      if (auto p = models::Patient::find_in_cabinet(page.db(), *from_patient, cabinet_id)) {
        form.fill("patient_id", std::to_string(p->id));
        form.fill("patient_display", full_name_of(*p));
      }
    return render_form(page, form, data, true);
  }
  // A refusal (a patient of another practice) is shown on the patient field.
  return web::submit(
      page, validate_seance_post(form, page.req),
      [&] { return render_form(page, form, data, true, Json{{"details", posted_details(page.req)}}); },
      [&] {
      const auto done = create_seance(page.db(), page.deps.redis.get(), seance_input(form, posted_details(page.req)), page.actor());
      // Either way the clinical session is saved: a missing billing session changes the message to
      // a warning but not the page that follows.
      if (done.billed)
        page.flash("Séance de rééducation créée avec succès pour " + done.patient_name +
                       ". Séance comptable générée automatiquement.",
                   "success");
      else
        page.flash("Séance de rééducation créée avec succès pour " + done.patient_name +
                       ". (Attention: séance comptable non créée)",
                   "warning");
      if (from_patient) return page.redirect("patients.view_patient", {{"id", std::to_string(*from_patient)}});
      return page.redirect(kListEndpoint);
      },
      {.refusal_field = "patient_display", .form = &form, .not_found_refused = true});
}

// The session comes from the route's record guard, already loaded and checked. A GET fills the
// form from it; a POST overwrites it through update_seance().
Response edit_seance_page(ReeducationPage& page) {
  const auto& seance = page.record<SeanceReeducation>();
  const auto cabinet_id = page.cabinet_id();
  const std::string next = page.req.args().get("next");
  const FormData data = form_data(page.db(), cabinet_id);
  forms::Form form = seance_form(act_choices(data.acts), data.types);
  // The page's copy of the record. Its date is replaced by the ISO day, and a refused post later
  // replaces its details, without touching the stored session.
  Json record = SeanceReeducation::fields().to_dict(seance);
  record["date_seance"] = utils::iso_date(seance.date_seance);
  if (!forms::is_submitted(page.req)) {
    const auto patient = models::Patient::find_in_cabinet(page.db(), seance.patient_id, cabinet_id);
    // A patient who is no longer found gives an empty name, and a session without a billing
    // session gives act 0; the page still opens.
    fill_seance_form(form, seance, patient ? full_name_of(*patient) : std::string(), billed_act(page.db(), seance));
    return render_form(page, form, data, false, record, next);
  }
  return web::submit(
      page, validate_seance_post(form, page.req),
      [&] {
        // What was typed comes back, the details_ entries included.
        record["details"] = posted_details(page.req);
        return render_form(page, form, data, false, record, next);
      },
      [&] {
      // Passing `seance` makes a copy, as the parameter is taken by value, so the guard's record
      // is left unchanged.
      const auto done = update_seance(page.db(), page.deps.redis.get(), seance, seance_input(form, posted_details(page.req)), page.actor());
      if (done.billed)
        page.flash("Séance de rééducation modifiée avec succès. Séance comptable mise à jour.", "success");
      else
        page.flash("Séance de rééducation modifiée. (Attention: séance comptable non mise à jour)", "warning");
      // The `next` value comes from the query string, so it is followed only if is_safe_next()
      // accepts it; otherwise the list is shown.
      if (services::auth::is_safe_next(next)) return Response::redirect(next);
      return page.redirect(kListEndpoint);
      },
      {.refusal_field = "patient_display", .form = &form, .not_found_refused = true});
}

Response delete_seance_page(ReeducationPage& page) {
  delete_seance(page.db(), page.deps.redis.get(), page.record<SeanceReeducation>(), page.actor());
  return page.back("Séance de rééducation supprimée avec succès.", "success", kListEndpoint);
}

// Combines follow_up() with the active session types, given both as an ordered list and as a
// dictionary by technical name, so the page can look up a session's type directly.
Response patient_seances(ReeducationPage& page) {
  const auto& patient = page.record<models::Patient>();
  const auto cabinet_id = page.cabinet_id();
  auto data = follow_up(page.db(), page.deps.redis.get(), page.viewer(), cabinet_id, patient.id);
  Json seances = Json::array();
  // Moves the sessions out of `data`, so data.seances must not be read afterwards; the stats,
  // series and labels remain intact for the page.
  for (auto& s : data.seances) seances.push_back(std::move(s));
  Json types = Json::array(), by_name = Json::object(), labels = Json::object();
  for (const auto& t : models::SessionType::get_for_cabinet(page.db(), cabinet_id)) {
    if (!t.is_active) continue;
    auto dict = models::SessionType::fields().to_dict(t);
    // The copy into the dictionary has to precede the move into the list, which leaves `dict`
    // without its content.
    by_name[t.technical_name] = dict;
    types.push_back(std::move(dict));
  }
  for (const auto& [name, label] : data.field_labels) labels[name] = label;
  Json patient_json{{"id", patient.id},
                    {"nom", patient.nom},
                    {"prenom", patient.prenom},
                    {"full_name", full_name_of(patient)},
                    {"date_naissance", utils::iso_day(patient.date_naissance)}};
  return page.render("reeducation/patient_seances.html",
                     {{"title", "Suivi rééducation - " + full_name_of(patient)},
                      {"patient", patient_json},
                      {"seances", seances},
                      {"stats", data.stats},
                      {"progress_data", data.progress_data},
                      {"progress_json", data.progress_data.dump()},
                      {"session_types", types},
                      {"session_types_dict", by_name},
                      {"field_labels", labels}});
}

Response api_search_patients(ReeducationPage& page) {
  const std::string q = text::strip_blanks(page.req.args().get("q"));
  // Ten by default, and kept between 1 and 50: a request for 200 gets at most 50 rows, and one for
  // 0 gets at most 1.
  const int limit = std::clamp(page.int_arg("limit", 10), 1, 50);
  Json rows = Json::array();
  // Counts characters and not bytes, so a lone "é", two bytes in UTF-8, is still too short. Such a
  // search answers with an empty list and no lookup.
  if (text::utf8_length(q) < 2) return Response::json(Json{{"patients", rows}});
  const auto answer = page.deps.patients->lookup(page.database(), page.connections(), page.viewer(),
                                                 page.cabinet_id(), q, limit);
  // Copies just these six fields into the answer; other keys of the lookup's rows do not reach the
  // browser.
  for (const auto& row : answer->rows)
    rows.push_back({{"id", row["id"]},
                    {"nom", row["nom"]},
                    {"prenom", row["prenom"]},
                    {"full_name", row["full_name"]},
                    {"date_naissance", row["date_naissance"]},
                    {"age", row["age"]}});
  return Response::json(Json{{"patients", rows}});
}

// The value and the label are the same text, because a session stores its axis under that text and
// has no separate code for it.
Response api_get_axes(ReeducationPage& page) {
  Json axes = Json::array();
  for (const auto& axis : SeanceReeducation::get_axes_by_type(page.req.view_args.at("type_reeducation")))
    axes.push_back({{"value", axis}, {"label", axis}});
  return Response::json(Json{{"axes", axes}});
}

}  // namespace

// Builds the guards once and combines them per route, registers the pages and the exports, then
// returns the built group. The group redirects to the list by default, while the two API routes
// override this with a JSON policy.
http::PageGroup make_group(std::shared_ptr<sql::Database> db, std::shared_ptr<const tmpl::Environment> pages,
                           std::shared_ptr<services::RedisService> redis,
                           std::shared_ptr<services::PatientService> patient_service, const config::Config& config) {
  const web::Guard guard(db, redis);
  const std::string dashboard = "/dashboard";
  // Pages send a refused user to the dashboard; the JSON variant below carries a message instead.
  const auto may = [&](const char* action) { return guard.permission("bilans", action, "", dashboard); };
  const auto may_json = guard.permission("bilans", "read", "Permissions insuffisantes");
  const web::RecordTexts missing{"", "", "", "", 404};
  const auto seance = guard.record<SeanceReeducation>("seance_id", missing);
  // A practitioner changes only the sessions they created.
  const auto own = [&guard](const char* refusal) {
    // Tests created_by on the record the `seance` guard loads, so routes must list `seance` before
    // this one. The path repeats the prefix set in reeducation() and changes with it.
    return guard.own(&SeanceReeducation::created_by, {refusal, "/reeducation/seances"});
  };
  // The patient's sessions name him: the patient rule applies, as on his own pages.
  const auto patient = guard.patient("patient_id", {"", "", web::kPatientNotYours, kListEndpoint, 404});
  // Deletion is granted by role, where the other session pages ask for a permission on "bilans".
  const auto practitioner =
      guard.roles({models::roles::kAdmin, models::roles::kPraticien, models::roles::kOrthoptiste},
                  "Accès refusé. Seuls les administrateurs et orthoptistes peuvent supprimer définitivement une séance.",
                  dashboard);
  const http::RouteOptions no_superadmin = access::Guards(db).no_superadmin();

  ReeducationGroup group("reeducation", db, pages, Deps{redis, std::move(patient_service), config.export_folder},
                         web::Policy::redirect(kListEndpoint));
  group.routes({
      {"/", "index", http::GET, seances_list, may("read"), {}, {}, false, no_superadmin},
      {"/seances", "seances_list", http::GET, seances_list, may("read"), {}, {}, false, no_superadmin},
      {"/seance/create", "create_seance", http::GET | http::POST, create_seance_page, may("create"),
       {.failure = "Erreur lors de la création de la séance."}, {}, false, no_superadmin},
      {"/seance/<int:seance_id>/edit", "edit_seance", http::GET | http::POST, edit_seance_page,
       may("update") + seance + own(kOwnSessionsOnly), {.failure = "Erreur lors de la modification de la séance."},
       {}, false, no_superadmin},
      {"/seance/<int:seance_id>/delete", "delete_seance", http::POST, delete_seance_page,
       practitioner + seance + own(kOwnDeletionsOnly),
       {.failure = "Erreur lors de la suppression de la séance."}, {}, false, no_superadmin},
      {"/patient/<int:patient_id>/seances", "patient_seances", http::GET, patient_seances, may("read") + patient,
       {.failure = "Erreur lors de l'affichage du suivi."}, {}, false, no_superadmin},
      {"/api/patients/search", "api_search_patients", http::GET, api_search_patients, may_json, {},
       web::Policy::json()},
      {"/api/axes/<type_reeducation>", "api_get_axes", http::GET, api_get_axes, may_json, {}, web::Policy::json()},
  });
  // The exports join the same group and must be added before build(), which produces what is
  // returned.
  export_routes(group, guard, no_superadmin);
  return group.build();
}

}  // namespace qn::reeducation

namespace qn::modules {

// The prefix is put before each route of the group, so "/seances" is served at
// /reeducation/seances.
Module reeducation() {
  return {.name = "reeducation", .group = page_group<&reeducation::make_group>(), .prefix = "/reeducation",
          .tables = models::seance_reeducation_tables};
}

}  // namespace qn::modules
