// Three read-only pages beside the board: the search over the practice's tasks, the statistics and the
// CSV export of the tasks with the columns the user ticks.
#include <chrono>
#include <map>

#include <nlohmann/json.hpp>

#include "app/models/tache.hpp"
#include "app/taches/board_queries.hpp"
#include "app/taches/board_service.hpp"
#include "app/taches/forms.hpp"
#include "app/taches/group.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/utils/dates.hpp"
#include "app/utils/pagination.hpp"
#include "app/web/submit.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/http/user_error.hpp"
#include "framework/text/utf8.hpp"

namespace qn::taches {

namespace {

using http::Response;
using Json = nlohmann::ordered_json;

// Given to both the query and the pagination, which must agree for the page count to match the
// rows shown.
constexpr int kPerPage = 20;
// Counted in characters, not bytes. The refusal message in search_taches states the same figure
// and must change with it.
constexpr std::size_t kMaxQuery = 100;

// Searches the practice's tasks, one page at a time. A refused query still renders the page, with
// a message, no rows and a total of 0; an empty one is accepted and titled as the list of all
// tasks.
Response search_taches(TachePage& page) {
  const std::string q = page.req.args().get("q");
  int number = page.int_arg("page", 1);
  // A page number out of range, such as 0 or 100001, falls back to the first page instead of
  // failing. The upper bound also limits how far into the results a request can reach: 100000
  // pages of 20 rows.
  if (number < 1 || number > 100'000) number = 1;
  Json items = Json::array();
  std::int64_t total = 0;
  // Validity is tested first, because a length in characters only has meaning for well-formed
  // UTF-8.
  if (!text::is_utf8(q) || text::utf8_length(q) > kMaxQuery) {
    page.flash("La recherche ne doit pas dépasser 100 caractères.", "error");
  } else {
    auto& s = page.db();
    auto found = search_tasks(s, page.deps.redis.get(), page.viewer(), page.cabinet_id(), q, number, kPerPage);
    total = found.total;
    // The texts are moved out of the rows, which must not be read after this loop.
    for (auto& row : found.rows)
      items.push_back({{"id", row.id},
                       {"titre", std::move(row.titre)},
                       {"is_completed", row.is_completed},
                       {"colonne", std::move(row.colonne)},
                       {"priorite", std::move(row.priorite)},
                       {"date_echeance", row.date_echeance ? Json(std::move(*row.date_echeance)) : Json(nullptr)},
                       {"patient", row.patient ? Json(std::move(*row.patient)) : Json(nullptr)},
                       {"assignes", std::move(row.assignes)}});
  }
  const utils::Pagination pages(number, kPerPage, total);
  return page.render("taches/search_results.html",
                     {{"title", q.empty() ? std::string("Toutes les Tâches") : "Recherche: " + q},
                      {"taches", pages.to_json(items)},
                      {"query", q}});
}

// Combines the cached figures with the practice's list of columns. The two are read separately, so
// a column may have no figure.
Response stats(TachePage& page) {
  auto& s = page.db();
  const auto cabinet = page.cabinet_id();
  const auto figures = cached_stats_figures(s, page.deps.redis.get(), cabinet, utils::local_today());
  std::map<std::int64_t, std::int64_t> per_column(figures.per_column.begin(), figures.per_column.end());
  Json repartition = Json::array();
  // Going through the columns rather than the counts keeps the board's list complete: a column
  // without tasks is shown with 0. A missing or invalid colour is replaced by the default one.
  for (const auto& c : BoardService::columns(s, cabinet)) {
    const auto n = per_column.find(c.id);
    repartition.push_back({{"nom", c.nom},
                           {"couleur", c.couleur && models::taches::is_colour(*c.couleur) ? *c.couleur : "#3B82F6"},
                           {"count", n == per_column.end() ? 0 : n->second}});
  }
  // Both lists share one structure whose `detail` holds a due date in one and a column name in the
  // other; the parameter gives the key under which the template reads it.
  const auto lines = [](const std::vector<StatsLine>& from, const char* detail) {
    Json out = Json::array();
    for (const auto& l : from) out.push_back({{"id", l.id}, {"titre", l.titre}, {detail, l.detail}});
    return out;
  };
  // Tasks in progress are not counted apart but derived: with 12 tasks of which 5 are finished, 7
  // are in progress.
  return page.render(
      "taches/stats.html",
      {{"title", "Statistiques des Tâches"},
       {"stats", {{"total", figures.total},
                  {"terminees", figures.terminees},
                  {"en_cours", figures.total - figures.terminees},
                  {"en_retard", figures.en_retard},
                  {"urgentes", figures.urgentes}}},
       {"taches_retard", lines(figures.overdue, "date_echeance")},
       {"taches_urgentes", lines(figures.urgent, "colonne")},
       {"repartition_colonnes", repartition}});
}

// The CSV of the practice's tasks as the form asks; Excel is refused on the form.
Response export_taches(TachePage& page) {
  auto form = export_form();
  // The first function renders the form, the second builds the file from the checked values.
  return web::submit(
      page, form,
      [&] { return page.render("taches/export_form.html", {{"title", "Exporter les Tâches"}, {"form", form.to_json()}}); },
      [&] {
        if (form.value("format_export") != "csv") throw http::UserError("Format Excel non disponible, choisissez CSV.");
        ExportQuery q;
        // A date left blank leaves its bound unset in the query.
        if (const auto d = form.datetime("date_debut")) q.date_debut = sql::Timestamp{*d};
        if (const auto d = form.datetime("date_fin")) q.date_fin = sql::Timestamp{*d};
        q.inclure_terminees = form.checked("inclure_terminees");
        q.inclure_archivees = form.checked("inclure_archivees");
        q.colonnes = form.field("colonnes_export").values;
        auto& s = page.db();
        // The names are looked up for the viewer, so the export rests on the same patient access
        // as the quick creation's answer.
        auto text = export_csv(s, page.cabinet_id(), q, patient_names(s, page.deps.redis.get(), page.viewer()));
        // The local time in the name tells successive exports apart.
        const auto name =
            "export_taches_" + utils::file_stamp(utils::local_reading(std::chrono::system_clock::now())) + ".csv";
        return Response::download(std::move(text), "text/csv; charset=utf-8", name);
      });
}

}  // namespace

// All three pages need just the read right, the export's POST included, since it carries the
// form's choices and changes no task.
void search_routes(TacheGroup& group, const web::Guard& guard) {
  group.routes({
      {"/search", "search_taches", http::GET, search_taches, taches_right(guard, "read")},
      {"/stats", "stats", http::GET, stats, taches_right(guard, "read")},
      {"/export", "export_taches", http::GET | http::POST, export_taches, taches_right(guard, "read"),
       {.failure = "Erreur lors de l'export: le fichier n'a pas pu être produit.", .log = "Erreur export tâches: "}},
  });
}

}  // namespace qn::taches
