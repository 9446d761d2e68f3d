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
#include "framework/template/text.hpp"
#include "framework/template/value.hpp"

namespace qn::taches {

namespace {

using http::Response;
using Json = nlohmann::ordered_json;

// The columns as the board draws them, each with its cards already written.
Json board_columns(const std::vector<models::TacheColonne>& colonnes, std::vector<BoardColumn>& cards) {
  // The two vectors are read by the same index, so cards[i] must hold the tasks of colonnes[i].
  // BoardService::board is handed the same column list in index, and its result has to keep that
  // order and at least that length.
  auto out = Json::array();
  for (std::size_t i = 0; i < colonnes.size(); ++i) {
    const auto& c = colonnes[i];
    std::string html;
    write_board_cards(html, cards[i].cards);
    // The count is the size of the card vector, not something read back from the markup. A column
    // without tasks gives 0 and an empty text. The finished markup is moved into the JSON because
    // it can be large.
    out.push_back({{"id", c.id},
                   {"nom", c.nom},
                   {"couleur", c.couleur && models::taches::is_colour(*c.couleur) ? *c.couleur : "#3B82F6"},
                   {"ordre", c.ordre},
                   {"is_done", c.is_done_column()},
                   {"nb_cartes", cards[i].cards.size()},
                   {"cartes", std::move(html)}});
  }
  return out;
}

// The board: the practice's active columns (the default ones on a first visit), their tasks, the
// counters and the quick, filter and search forms.
Response index(TachePage& page) {
  auto& s = page.db();
  const auto cabinet = page.cabinet_id();
  // This one list feeds the form choices, the card query and the JSON below. Reading it again for
  // one of them could pair cards with the wrong column if a column changed in between.
  const auto colonnes = BoardService::columns(s, cabinet);
  const auto today = utils::local_today();
  const auto choices = board_choices(s, cabinet, colonnes);
  Choices patients;
  // The empty term means no search text, so the filter form offers up to 50 of the patients this
  // viewer may see, with ids turned into text for the option values.
  for (const auto& p : visible_patients(s, page.deps.redis.get(), page.viewer(), cabinet, "", 50))
    patients.emplace_back(std::to_string(p.id), p.name);
  const auto stats = BoardService::stats(s, cabinet, today);
  auto cards = BoardService::board(s, colonnes, cabinet, today, patient_names(s, page.deps.redis.get(), page.viewer()));
  Json context{{"title", "Tableau des Tâches"},
               {"colonnes", board_columns(colonnes, cards)},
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

// Titles, names, labels and colours are written by this helper, whether they land in an attribute
// or between tags. A new text field on the card should go through it too.
void card_text(std::string& out, std::string_view text) { tmpl::html_escape_append(out, text); }

// Digits and a minus sign mean nothing special in HTML, so numbers are appended without escaping.
void card_number(std::string& out, std::int64_t n) { out += std::to_string(n); }

// A YYYY-MM-DD day as a person reads it, dd/mm/YYYY; any other text as it is.
void card_day(std::string& out, std::string_view iso) {
  // Only the length and the two dashes are tested: 2024-03-05 is cut into 05, 03 and 2024 and
  // written 05/03/2024. The pieces are not known to be digits, which is why each one is still
  // escaped.
  if (iso.size() == 10 && iso[4] == '-' && iso[7] == '-') {
    card_text(out, iso.substr(8, 2));
    out += '/';
    card_text(out, iso.substr(5, 2));
    out += '/';
    card_text(out, iso.substr(0, 4));
    return;
  }
  card_text(out, iso);
}

}  // namespace

// Each card is written straight into the column's text, as the page template once drew it card by card:
// the same bytes, without a template call, a JSON object or a UTF-8 check per card (the page's output
// checks the whole column's text once). The board script draws the same card from a task's JSON
// (js/taches/board.js): keep the two alike.
void write_board_cards(std::string& out, const std::vector<BoardCard>& cards) {
  // The 1400 bytes per card are an estimate that spares repeated reallocation while appending. A
  // longer card is still written whole, as the string grows when needed.
  out.reserve(out.size() + cards.size() * 1400);
  for (const auto& t : cards) {
    const std::string id = std::to_string(t.id);
    out += "\n      \n<article class=\"tache-card";
    if (t.is_completed) out += " is-completed";
    if (t.is_en_retard) out += " is-overdue";
    out += "\"\n         data-tache-id=\"";
    out += id;
    out += "\" data-priorite=\"";
    card_text(out, t.priorite);
    out += "\" data-patient-id=\"";
    // A missing patient and the id 0 both leave the attribute empty, so a reader of the attribute
    // sees one form of "no patient".
    if (t.patient_id && *t.patient_id != 0) card_number(out, *t.patient_id);
    out += "\"\n         data-assignes=\"";
    // Several names share one attribute with a bar between them, as in A|B. No bar comes before
    // the first, so a task without assignees gives an empty value. The label ids below follow the
    // same form.
    for (std::size_t i = 0; i < t.assignes.size(); ++i) {
      if (i) out += '|';
      card_text(out, t.assignes[i]);
    }
    out += "\" data-etiquettes=\"";
    for (std::size_t i = 0; i < t.etiquettes.size(); ++i) {
      if (i) out += '|';
      card_number(out, t.etiquettes[i].id);
    }
    // Both literals start with the quote that closes data-etiquettes, so this line cannot be moved
    // or made conditional without breaking the tag.
    out += t.is_completed ? "\"\n         data-completed=\"true\"" : "\"\n         data-completed=\"false\"";
    out += t.is_en_retard ? " data-overdue=\"true\"" : " data-overdue=\"false\"";
    // The searchable text is title, description and patient. The separating spaces are written
    // even when a part is missing, so the end of one part never runs into the start of the next.
    out += "\n         data-search=\"";
    card_text(out, t.titre);
    out += ' ';
    if (t.description) card_text(out, *t.description);
    out += ' ';
    if (t.patient) card_text(out, *t.patient);
    out += "\">\n  <header class=\"tache-card-head\">\n    <input type=\"checkbox\" class=\"tache-select\" data-select"
           " aria-label=\"Sélectionner ";
    card_text(out, t.titre);
    out += "\">\n    <span class=\"tache-priorite priorite-";
    // The class name uses the lower-case priority while the visible badge keeps the stored
    // spelling: Urgent gives the class priorite-urgent and the text Urgent.
    card_text(out, tmpl::utf8_lower(t.priorite));
    out += "\">";
    card_text(out, t.priorite);
    out += "</span>";
    if (t.is_completed) out += "<span class=\"badge badge-success tache-done-badge\">Terminée</span>";
    out += "\n  </header>\n  <h3 class=\"tache-titre\">";
    card_text(out, t.titre);
    out += "</h3>";
    // A patient may be absent or present with an empty name. Both cases leave the line out, so no
    // icon stands alone.
    if (t.patient && !t.patient->empty()) {
      out += "<p class=\"tache-patient\"><i class=\"fa-solid fa-user\" aria-hidden=\"true\"></i> ";
      card_text(out, *t.patient);
      out += "</p>";
    }
    if (!t.etiquettes.empty()) {
      out += "\n  <p class=\"tache-etiquettes\">";
      for (const auto& e : t.etiquettes) {
        out += "<span class=\"tache-etiquette\" style=\"background-color: ";
        card_text(out, e.couleur);
        out += "\">";
        card_text(out, e.nom);
        out += "</span>";
      }
      out += "</p>";
    }
    out += "\n  <footer class=\"tache-card-foot\">";
    if (t.date_echeance && !t.date_echeance->empty()) {
      out += "<span class=\"tache-echeance\"><i class=\"fa-regular fa-calendar\" aria-hidden=\"true\"></i> ";
      card_day(out, *t.date_echeance);
      out += "</span>";
    }
    // Progress is shown as done/total, for example 2/5. With no subtasks the whole span is left
    // out instead of showing 0/0.
    if (t.nb_sous_taches != 0) {
      out += "<span class=\"tache-sous-taches\"><i class=\"fa-solid fa-list-check\" aria-hidden=\"true\"></i> ";
      card_number(out, t.nb_sous_taches_completed);
      out += '/';
      card_number(out, t.nb_sous_taches);
      out += "</span>";
    }
    if (!t.assignes.empty()) {
      out += "<span class=\"tache-assignes\"><i class=\"fa-solid fa-users\" aria-hidden=\"true\"></i> ";
      for (std::size_t i = 0; i < t.assignes.size(); ++i) {
        if (i) out += ", ";
        card_text(out, t.assignes[i]);
      }
      out += "</span>";
    }
    out += "\n  </footer>\n  <div class=\"tache-actions\">\n    <a class=\"btn btn-link btn-sm\" href=\"/taches/";
    out += id;
    out += "/edit\" aria-label=\"Modifier ";
    card_text(out, t.titre);
    out += "\"><i class=\"fa-solid fa-pen\" aria-hidden=\"true\"></i></a>";
    out += "\n    <button type=\"button\" class=\"btn btn-link btn-sm\" data-action=\"details\" aria-label=\"Détails de ";
    card_text(out, t.titre);
    out += "\"><i class=\"fa-solid fa-sliders\" aria-hidden=\"true\"></i></button>";
    // Only an open task gets the button that completes it. The edit, details and delete actions
    // are there in either state.
    if (!t.is_completed)
      out += "\n    <button type=\"button\" class=\"btn btn-link btn-sm\" data-action=\"complete\" aria-label=\"Marquer comme"
             " terminée\"><i class=\"fa-solid fa-check\" aria-hidden=\"true\"></i></button>";
    out += "\n    <button type=\"button\" class=\"btn btn-link btn-sm\" data-action=\"delete\" aria-label=\"Supprimer ";
    card_text(out, t.titre);
    out += "\"><i class=\"fa-solid fa-trash\" aria-hidden=\"true\"></i></button>\n  </div>\n</article>";
  }
}

void board_routes(TacheGroup& group, const web::Guard& guard) {
  // The page only reads, so the "read" right is what its route asks of the guard.
  group.routes({
      {"/", "index", http::GET, index, taches_right(guard, "read")},
  });
}

}  // namespace qn::taches
