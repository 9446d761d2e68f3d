// The `statistiques` page group: the dashboard with its filters and chart, the chart endpoint and the
// exports, all over the practice's billing sessions and expenses.
#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "app/base/actor.hpp"
#include "app/models/comptabilite.hpp"
#include "app/module.hpp"
#include "app/services/audit_service.hpp"
#include "app/statistiques/statistiques_service.hpp"
#include "app/statistiques/stats_export.hpp"
#include "app/utils/access.hpp"
#include "app/utils/dates.hpp"
#include "app/utils/format.hpp"
#include "app/web/page.hpp"
#include "app/web/export_download.hpp"
#include "config/config.hpp"
#include "framework/forms/web.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/log/logging.hpp"

namespace qn::statistiques {

namespace {

struct Deps {
  std::filesystem::path export_folder;
  StatsWriters writers;
  std::shared_ptr<services::RedisService> cache;
};
using StatsPage = web::Page<Deps>;
using Json = nlohmann::ordered_json;

constexpr const char* kStatsRefusal = "Accès refusé. Permissions insuffisantes pour les statistiques.";
constexpr const char* kExportsEndpoint = "statistiques.exports";
constexpr const char* kChartKinds[][2] = {{"evolution", "Évolution temporelle"},
                                          {"repartition_actes", "Répartition par actes"},
                                          {"repartition_statuts", "Répartition par statuts"},
                                          {"repartition_orthoptistes", "Répartition par praticien(ne)"},
                                          {"ca_mensuel", "Chiffre d'affaires mensuel"}};

// A record identifier of the query string; anything else, or nothing, is no filter.
std::optional<std::int64_t> stats_id(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  std::int64_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return v;
}

// The day of the query parameter, `fallback` when it is missing; a malformed one is refused.
sql::Timestamp stats_query_day(const http::Request& req, const char* name, sql::Timestamp fallback) {
  const auto text = req.args().get(name);
  if (text.empty()) return fallback;
  const auto day = utils::parse_day(text);
  if (!day) throw http::UserError("Format de date invalide", 400);
  return *day;
}

http::Response api_data(StatsPage& page) {
  const auto& args = page.req.args();
  const sql::Timestamp today = utils::local_today();
  const auto debut = stats_query_day(page.req, "date_debut", today - std::chrono::days{30});
  const auto fin = stats_query_day(page.req, "date_fin", today);
  StatsFilters filters;
  // An identifier that is not a number matches no session rather than every one.
  if (const auto t = args.get("orthoptiste_id"); !t.empty()) filters.orthoptiste_id = stats_id(t).value_or(-1);
  if (const auto t = args.get("acte_type_id"); !t.empty()) filters.acte_type_id = stats_id(t).value_or(-1);
  if (const auto t = args.get("statut"); !t.empty()) filters.statut = std::string(t);
  std::string kind(args.get("type_graphique"));
  if (kind.empty()) kind = "evolution";
  auto chart = chart_document(page.connections(), kind, debut, fin, filters, page.cabinet_id(), page.deps.cache.get());
  if (!chart) throw http::UserError("Type de graphique non supporté", 400);
  return http::Response::json(*chart);
}

StatsChoices with_all(const char* all, StatsChoices choices) {
  choices.insert(choices.begin(), {"", all});
  return choices;
}

// The two dates every form of the group starts with: the last 30 days.
void stats_period_fields(forms::Form& f, sql::Timestamp today) {
  f.add("date_debut", "Date de début", forms::FieldKind::date, {forms::required("Ce champ est obligatoire.")});
  f.add("date_fin", "Date de fin", forms::FieldKind::date, {forms::required("Ce champ est obligatoire.")});
  f.fill("date_debut", utils::iso_date(today - std::chrono::days{30}));
  f.fill("date_fin", utils::iso_date(today));
}

forms::Form stats_filter_form(sql::Session& s, std::int64_t cabinet_id, sql::Timestamp today) {
  forms::Form f;
  stats_period_fields(f, today);
  f.add("orthoptiste_id", "Praticien(ne)", forms::FieldKind::select)
      .choices("orthoptiste_id", with_all("Tous les praticiens", practitioner_choices(s, cabinet_id)));
  f.add("acte_type_id", "Filtrer par type d'acte", forms::FieldKind::select)
      .choices("acte_type_id", with_all("Tous les types d'actes", act_choices(s, cabinet_id)));
  StatsChoices statuts{{"", "Tous les statuts"}};
  for (const char* st : models::Seance::kStatuts) statuts.emplace_back(st, st);
  f.add("statut", "Filtrer par statut", forms::FieldKind::select).choices("statut", std::move(statuts));
  StatsChoices kinds;
  for (const auto& k : kChartKinds) kinds.emplace_back(k[0], k[1]);
  f.add("type_graphique", "Type de graphique", forms::FieldKind::select).choices("type_graphique", std::move(kinds));
  f.fill("type_graphique", "evolution");
  f.add("filtrer", "Appliquer les filtres", forms::FieldKind::submit);
  return f;
}

forms::Form export_stats_form(sql::Session& s, std::int64_t cabinet_id, sql::Timestamp today) {
  forms::Form f;
  stats_period_fields(f, today);
  f.add("orthoptiste_id", "Filtrer par orthoptiste", forms::FieldKind::select)
      .choices("orthoptiste_id", with_all("Tous les orthoptistes", practitioner_choices(s, cabinet_id)));
  f.add("type_export", "Type d'export", forms::FieldKind::select, {forms::required("Ce champ est obligatoire.")})
      .choices("type_export", {{"comptable", "Export comptable"},
                               {"cnam", "Statistiques CNAM"},
                               {"suivi_interne", "Suivi interne"},
                               {"complet", "Export complet"}});
  f.fill("type_export", "comptable");
  f.add("format_export", "Format", forms::FieldKind::select, {forms::required("Ce champ est obligatoire.")})
      .choices("format_export", {{"excel", "Excel (.xlsx)"}, {"pdf", "PDF"}, {"csv", "CSV (.csv)"}});
  f.fill("format_export", "excel");
  f.add("inclure_details", "Inclure les détails des séances", forms::FieldKind::checkbox);
  f.fill("inclure_details", "y");
  f.add("inclure_graphiques", "Inclure les graphiques (PDF uniquement)", forms::FieldKind::checkbox);
  f.fill("inclure_graphiques", "y");
  f.add("generer", "Générer l'export", forms::FieldKind::submit);
  return f;
}

// The dashboard: a valid post's values; otherwise each value the form holds (the defaults on a GET), a
// date that does not read falling back to the default period and an unknown chart kind to "evolution".
http::Response dashboard(StatsPage& page) {
  const sql::Timestamp today = utils::local_today();
  forms::Form form = stats_filter_form(page.db(), page.cabinet_id(), today);
  forms::validate_on_submit(form, page.req);
  const auto debut = utils::parse_day(form.value("date_debut")).value_or(today - std::chrono::days{30});
  const auto fin = utils::parse_day(form.value("date_fin")).value_or(today);
  StatsFilters filters;
  const std::string orthoptiste_id = form.value("orthoptiste_id"), acte_type_id = form.value("acte_type_id"),
                    statut = form.value("statut");
  // An identifier that is not a number matches no session rather than every one.
  if (!orthoptiste_id.empty()) filters.orthoptiste_id = stats_id(orthoptiste_id).value_or(-1);
  if (!acte_type_id.empty()) filters.acte_type_id = stats_id(acte_type_id).value_or(-1);
  if (!statut.empty()) filters.statut = statut;
  std::string kind = "evolution";
  for (const auto& k : kChartKinds)
    if (form.value("type_graphique") == k[0]) kind = k[0];
  // Every statement of the page runs on the one connection the request takes, in a row: the filter lists
  // above, the expenses, and the audit row's write. It then goes back to the pool before the figures come
  // from the kept billing rows (the cache's round trip and their reading), so that a request queues once for
  // a connection and never holds one while it waits for the cache.
  const auto expenses = read_expenses(page.db(), debut, fin, page.cabinet_id());
  const auto actor = page.actor();
  services::audit::log_action(page.db(), actor.user_id, "view_statistiques_dashboard",
                              {.details = "Consultation statistiques avancées - " + utils::french_date(debut) + " à " +
                                          utils::french_date(fin),
                               .cabinet_id = actor.cabinet_id},
                              actor.ctx);
  page.connections().release();
  const auto stats = get_statistiques_avancees(page.connections(), debut, fin, filters, page.cabinet_id(), today,
                                               page.deps.cache.get(), expenses);
  return page.render("statistiques/dashboard.html", Json{{"title", "Statistiques Avancées"},
                                                         {"form", form.to_json()},
                                                         {"stats", stats},
                                                         {"type_graphique", kind},
                                                         {"date_debut", utils::iso_date(debut)},
                                                         {"date_fin", utils::iso_date(fin)},
                                                         {"orthoptiste_id", orthoptiste_id},
                                                         {"acte_type_id", acte_type_id},
                                                         {"statut", statut}});
}

http::Response render_exports(StatsPage& page, const forms::Form& form) {
  return page.render("statistiques/exports.html", Json{{"title", "Exports Statistiques"}, {"form", form.to_json()}});
}

http::Response exports(StatsPage& page) {
  return render_exports(page, export_stats_form(page.db(), page.cabinet_id(), utils::local_today()));
}

// The file is written under a stored name of its own in the practice's area (two exports of one second
// keep apart) and sent under "statistiques_<type>_<stamp>" with the extension of the file written.
http::Response generate_export(StatsPage& page) {
  const sql::Timestamp today = utils::local_today();
  forms::Form form = export_stats_form(page.db(), page.cabinet_id(), today);
  if (!forms::validate_on_submit(form, page.req)) {
    page.flash("Erreur dans les paramètres d'export.", "error");
    return render_exports(page, form);
  }
  const std::string type = form.value("type_export"), format = form.value("format_export");
  const auto write = [&](const std::filesystem::path& stem) {
    StatsFilters filters;
    filters.orthoptiste_id = form.integer("orthoptiste_id");
    const auto record = get_statistiques_avancees(page.connections(), *utils::parse_day(form.value("date_debut")),
                                                  *utils::parse_day(form.value("date_fin")), filters,
                                                  page.cabinet_id(), today, page.deps.cache.get());
    return write_stats_export(record, stem.parent_path(), stem.filename().string(), format, type, page.deps.writers);
  };
  const auto audit = [&] {
    const auto actor = page.actor();
    services::audit::log_action(page.db(), actor.user_id, "export_statistiques",
                                {.details = "Export " + type + " - Format: " + format, .cabinet_id = actor.cabinet_id},
                                actor.ctx);
  };
  return web::send_export(
      page, {page.deps.export_folder, "statistiques_" + type, kExportsEndpoint, "Erreur génération export statistiques"},
      write, audit);
}

}  // namespace

http::PageGroup make_group(std::shared_ptr<sql::Database> db, std::shared_ptr<const tmpl::Environment> pages,
                           std::shared_ptr<services::RedisService> redis, const config::Config& config) {
  const web::Guard guard(db, redis);
  web::Group<Deps> group("statistiques", db, pages, Deps{config.export_folder, {}, redis},
                         web::Policy::redirect("main.dashboard"));
  const http::RouteOptions no_superadmin = access::Guards(db).no_superadmin();
  const auto may_read = guard.permission("comptabilite", "read", kStatsRefusal, "/dashboard");
  const web::Policy back = web::Policy::redirect(kExportsEndpoint);
  // The chart's script gets 403; the page group's message waits for the next page.
  const auto may_read_json =
      guard.permission("comptabilite", "read", web::PermissionRefusal{.text = "Permissions insuffisantes", .flash = kStatsRefusal});
  group.routes({
      {"/", "index", http::GET, dashboard, may_read, {}, web::Policy::page(), false, no_superadmin},
      {"/dashboard", "dashboard", http::GET | http::POST, dashboard, may_read, {}, web::Policy::page(), false,
       no_superadmin},
      {"/exports", "exports", http::GET, exports, may_read, {}, {}, false, no_superadmin},
      {"/export/generate", "generate_export", http::POST, generate_export, may_read,
       {.failure = "Erreur lors de la génération de l'export."}, back, false, no_superadmin},
      {"/api/data", "api_data", http::GET, api_data, may_read_json,
       {.failure = "Erreur lors du calcul des statistiques", .log = "Erreur API statistiques: "}, web::Policy::json(),
       false, no_superadmin},
  });
  return group.build();
}

}  // namespace qn::statistiques

namespace qn::modules {

Module statistiques() {
  return {.name = "statistiques", .group = page_group<&statistiques::make_group>(), .prefix = "/statistiques"};
}

}  // namespace qn::modules
