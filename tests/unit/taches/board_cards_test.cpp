// The board's cards as written straight into the page, checked against the same card drawn by the
// template engine (the macro the page used before, kept here as the reference): every branch of a card,
// texts with markup and quotes, a priority with an accented capital, and ill-formed UTF-8, which the
// page's output replaces in both.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/taches/board_service.hpp"
#include "framework/template/environment.hpp"

namespace {

using qn::taches::BoardCard;
using Json = nlohmann::ordered_json;

// Renders the same cards along two paths and requires identical text. The reference path turns
// each BoardCard into JSON and runs this macro over the list; the other calls write_board_cards
// and passes its text through a one-line template. Whitespace counts: the dashes in the tags and
// the six spaces before the macro call are part of what the written cards must reproduce. A change
// to the card's markup therefore has to be made both here and in the writer. The sequence of a
// closing parenthesis and a double quote would end this raw literal early.
constexpr const char* kReferenceCard = R"(
{%- macro card(t) %}
<article class="tache-card{% if t.is_completed %} is-completed{% endif %}{% if t.is_en_retard %} is-overdue{% endif %}"
         data-tache-id="{{ t.id }}" data-priorite="{{ t.priorite }}" data-patient-id="{{ t.patient_id if t.patient_id else '' }}"
         data-assignes="{{ t.assignes | join('|') }}" data-etiquettes="{% for e in t.etiquettes %}{{ e.id }}{% if not loop.last %}|{% endif %}{% endfor %}"
         data-completed="{{ 'true' if t.is_completed else 'false' }}" data-overdue="{{ 'true' if t.is_en_retard else 'false' }}"
         data-search="{{ t.titre }} {{ t.description or '' }} {{ t.patient or '' }}">
  <header class="tache-card-head">
    <input type="checkbox" class="tache-select" data-select aria-label="Sélectionner {{ t.titre }}">
    <span class="tache-priorite priorite-{{ t.priorite | lower }}">{{ t.priorite }}</span>
    {%- if t.is_completed %}<span class="badge badge-success tache-done-badge">Terminée</span>{% endif %}
  </header>
  <h3 class="tache-titre">{{ t.titre }}</h3>
  {%- if t.patient %}<p class="tache-patient"><i class="fa-solid fa-user" aria-hidden="true"></i> {{ t.patient }}</p>{% endif %}
  {%- if t.etiquettes %}
  <p class="tache-etiquettes">{% for e in t.etiquettes %}<span class="tache-etiquette" style="background-color: {{ e.couleur }}">{{ e.nom }}</span>{% endfor %}</p>
  {%- endif %}
  <footer class="tache-card-foot">
    {%- if t.date_echeance %}<span class="tache-echeance"><i class="fa-regular fa-calendar" aria-hidden="true"></i> {{ t.date_echeance }}</span>{% endif %}
    {%- if t.nb_sous_taches %}<span class="tache-sous-taches"><i class="fa-solid fa-list-check" aria-hidden="true"></i> {{ t.nb_sous_taches_completed }}/{{ t.nb_sous_taches }}</span>{% endif %}
    {%- if t.assignes %}<span class="tache-assignes"><i class="fa-solid fa-users" aria-hidden="true"></i> {{ t.assignes | join(', ') }}</span>{% endif %}
  </footer>
  <div class="tache-actions">
    <a class="btn btn-link btn-sm" href="/taches/{{ t.id }}/edit" aria-label="Modifier {{ t.titre }}"><i class="fa-solid fa-pen" aria-hidden="true"></i></a>
    <button type="button" class="btn btn-link btn-sm" data-action="details" aria-label="Détails de {{ t.titre }}"><i class="fa-solid fa-sliders" aria-hidden="true"></i></button>
    {%- if not t.is_completed %}
    <button type="button" class="btn btn-link btn-sm" data-action="complete" aria-label="Marquer comme terminée"><i class="fa-solid fa-check" aria-hidden="true"></i></button>
    {%- endif %}
    <button type="button" class="btn btn-link btn-sm" data-action="delete" aria-label="Supprimer {{ t.titre }}"><i class="fa-solid fa-trash" aria-hidden="true"></i></button>
  </div>
</article>
{%- endmacro %}
{%- for t in cards %}
      {{ card(t) }}
{%- endfor %})";

// Gives the macro the fields under the names it reads. The day is turned round by position:
// "2099-03-04" becomes "04/03/2099". A date of another length is passed on as it is, so an empty
// one stays empty and the macro draws no date.
Json card_json(const BoardCard& c) {
  // Tests whether a value is present, not whether it is zero or empty: an absent one becomes null,
  // while a patient id of 0 reaches the template as 0, where it counts as false.
  const auto opt = [](const auto& v) { return v ? Json(*v) : Json(nullptr); };
  Json labels = Json::array();
  for (const auto& e : c.etiquettes) labels.push_back({{"id", e.id}, {"nom", e.nom}, {"couleur", e.couleur}});
  return {{"id", c.id},
          {"titre", c.titre},
          {"description", opt(c.description)},
          {"priorite", c.priorite},
          // The card shows the day as a person reads it.
          {"date_echeance", c.date_echeance && c.date_echeance->size() == 10
                                ? Json(c.date_echeance->substr(8, 2) + "/" + c.date_echeance->substr(5, 2) + "/" +
                                       c.date_echeance->substr(0, 4))
                                : opt(c.date_echeance)},
          {"is_completed", c.is_completed},
          {"is_en_retard", c.is_en_retard},
          {"patient", opt(c.patient)},
          {"patient_id", opt(c.patient_id)},
          {"assignes", c.assignes},
          {"etiquettes", std::move(labels)},
          {"nb_sous_taches", c.nb_sous_taches},
          {"nb_sous_taches_completed", c.nb_sous_taches_completed}};
}

TEST(BoardCards, WrittenAsTheTemplateDrawsThem) {
  // The base of the sparse cards: no field beyond the id, title and priority is set, so the
  // macro's optional parts can be tried one by one in the copies below.
  BoardCard plain;
  plain.id = 7;
  plain.titre = "Classer";
  plain.priorite = "Normal";

  // Fills the optional parts together. The two people are joined by "|" in the data attribute and
  // by ", " in the footer, the label ids give "2|1" in the order of the list, and the subtasks
  // read "1/3".
  BoardCard full;
  full.id = 12;
  full.titre = "Dossier Martin";
  full.priorite = "Urgent";
  full.description = "Appeler la mutuelle";
  full.date_echeance = "2099-03-04";
  full.patient = "Paul Martin";
  full.patient_id = 3;
  full.assignes = {"Claire Petit", "Anne Roux"};
  full.etiquettes = {{2, "Courrier", "#10B981"}, {1, "Urgent admin", "#EF4444"}};
  full.nb_sous_taches = 3;
  full.nb_sous_taches_completed = 1;

  // Puts markup characters in each free text, both in element content and inside quoted
  // attributes. Joined names must be escaped one by one: "<script>" has to come out as
  // "&lt;script&gt;" in the attribute as well as in the footer.
  BoardCard markup = full;
  markup.id = 13;
  markup.titre = "Relancer <b>\"vite\"</b> & 'bien'";
  markup.description = "L'attestation <i>n°2</i>";
  markup.patient = "Zoé <Dupré> & fils";
  markup.assignes = {"Anne O'Brien", "<script>"};
  markup.etiquettes = {{4, "R&D \"x\"", "#6B7280"}};

  BoardCard done = plain;
  done.id = 14;
  done.is_completed = true;
  done.is_en_retard = true;  // both classes, in this order
  // An empty description must give the same data-search text as an absent one, since the macro
  // falls back to an empty string for both.
  done.description = "";
  done.nb_sous_taches = 2;
  done.nb_sous_taches_completed = 2;

  BoardCard odd = plain;
  odd.id = 15;
  // The class must read "priorite-élevée"; lowering ASCII letters alone would leave the capital É
  // and differ from the macro.
  odd.priorite = "Élevée";  // lowered with its accent
  // Present but zero: the data-patient-id attribute must be empty, not "0".
  odd.patient_id = 0;       // no patient for the page
  odd.titre = std::string("Caf\xC3") + " cr\xE9me \xF0\x9F\x98\x80";  // ill-formed, then a valid emoji
  odd.description = std::string("\xFF");
  // A single space is a non-empty text, hence true for the template, so the patient line is drawn.
  odd.patient = " ";  // a patient without names still shows
  odd.date_echeance = "";

  // The attribute carries 9 while the patient line is left out, because the macro tests the id and
  // the name separately.
  BoardCard linked = plain;  // a patient id without its row
  linked.id = 16;
  linked.patient_id = 9;

  // The first case is an empty board, where the loop draws nothing. The last puts five cards in
  // one list, which checks what stands between two cards and that no card's state leaks into the
  // next.
  const std::vector<std::vector<BoardCard>> cases{
      {}, {plain}, {full}, {markup}, {done}, {odd}, {linked}, {full, done, plain, markup, odd}};
  for (std::size_t i = 0; i < cases.size(); ++i) {
    qn::tmpl::Environment env([](const std::string& name) -> std::optional<std::string> {
      if (name == "reference.html") return kReferenceCard;
      // The written text goes through the engine as well, so that ill-formed UTF-8 is replaced by
      // the same output step; without the safe filter its markup would be escaped.
      if (name == "written.html") return "{{ cartes | safe }}";
      return std::nullopt;
    });
    Json cards = Json::array();
    for (const auto& c : cases[i]) cards.push_back(card_json(c));
    std::string written;
    qn::taches::write_board_cards(written, cases[i]);
    const auto want = env.render("reference.html", Json{{"cards", cards}});
    const auto got = env.render("written.html", Json{{"cartes", written}});
    EXPECT_EQ(got, want) << "case " << i;
    // Equality alone would also hold if both sides lost their cards, so the first card's id is
    // looked for in the result.
    if (!cases[i].empty()) {
      EXPECT_NE(got.find("data-tache-id=\"" + std::to_string(cases[i][0].id) + "\""), std::string::npos) << "case " << i;
    }
  }
}

}  // namespace
