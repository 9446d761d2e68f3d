// The board page.
#include <nlohmann/json.hpp>

#include "app/taches/board_queries.hpp"
#include "app/taches/board_service.hpp"
#include "app/taches/forms.hpp"
#include "app/taches/group.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/utils/dates.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"

namespace qn::taches {

namespace {

using http::Response;
using Json = nlohmann::ordered_json;

// The columns as the board draws them (their task counts are those of the cards drawn).
Json board_columns(const std::vector<models::TacheColonne>& colonnes) {
  auto out = Json::array();
  for (const auto& c : colonnes)
    out.push_back({{"id", c.id},
                   {"nom", c.nom},
                   {"couleur", c.couleur && models::taches::is_colour(*c.couleur) ? *c.couleur : "#3B82F6"},
                   {"ordre", c.ordre},
                   {"is_done", c.is_done_column()}});
  return out;
}

// The board: the practice's active columns (the default ones on a first visit), their tasks, the
// counters and the quick, filter and search forms.
Response index(TachePage& page) {
  auto& s = page.db();
  const auto cabinet = page.cabinet_id();
  const auto colonnes = BoardService::columns(s, cabinet);
  const auto today = utils::local_today();
  const auto choices = board_choices(s, cabinet);
  Choices patients;
  for (const auto& p : visible_patients(s, page.deps.redis.get(), page.viewer(), cabinet, "", 50))
    patients.emplace_back(std::to_string(p.id), p.name);
  const auto stats = BoardService::stats(s, cabinet, today);
  Json context{{"title", "Tableau des Tâches"},
               {"colonnes", board_columns(colonnes)},
               {"taches_par_colonne", BoardService::board(s, colonnes, cabinet, today)},
               {"stats", {{"total", stats.total},
                          {"terminees", stats.terminees},
                          {"en_cours", stats.en_cours},
                          {"en_retard", stats.en_retard},
                          {"urgentes", stats.urgentes}}},
               {"forme_rapide", tache_rapide_form(choices.colonnes).to_json()},
               {"forme_filtre", tache_filtre_form(choices, patients).to_json()},
               {"forme_recherche", tache_recherche_form().to_json()}};
  return page.render("taches/kanban_board.html", context);
}

}  // namespace

void board_routes(TacheGroup& group, const web::Guard& guard) {
  group.routes({
      {"/", "index", http::GET, index, taches_right(guard, "read")},
  });
}

}  // namespace qn::taches
