// The print sections of an assessment: which columns each shows, under which label.
#include <algorithm>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/bilans/print.hpp"
#include "app/bilans/report_html.hpp"
#include "app/constants/bilan_vocabulary.hpp"
#include "app/models/bilan.hpp"
#include "framework/http/json_body.hpp"

namespace qn::bilans {

namespace {

using Json = nlohmann::ordered_json;

// The column must be spelled as the key in Bilan::to_dict and in the choice vocabulary. A
// misspelled one raises no error: the row is simply missing from the print.
struct PrintRow {
  std::string_view column;
  std::string_view label;
};

// The id is what sections_order and hidden_sections store. Renaming one makes saved layouts lose
// that section's place and its hidden state, because unknown identifiers are ignored.
struct PrintSection {
  std::string_view id;
  std::string_view title;
  std::vector<PrintRow> rows;
};

// The table lives as long as the program, and print_sections relies on this when it keeps pointers
// to its elements. Its order is the usual order of the print, used for every section the stored
// order does not name.
const std::vector<PrintSection>& print_section_table() {
  // The views point at string literals, so they never dangle. The last entry has no rows because
  // its content is the generated report, which print_sections fills in by its id.
  static const std::vector<PrintSection> table{
      {"informations",
       "Informations du bilan",
       {{"prescripteur", "Prescripteur"},
        {"ordonnance_ref", "Référence de l'ordonnance"},
        {"lieu", "Lieu"},
        {"bilan_recommande_par", "Bilan recommandé par"}}},
      {"anamnese",
       "Anamnèse",
       {{"symptomes_visuels", "Symptômes visuels"},
        {"antecedents_generaux", "Antécédents généraux"},
        {"antecedents_familiaux", "Antécédents familiaux"},
        {"antecedents_ophtalmologiques", "Antécédents ophtalmologiques"},
        {"traitement", "Traitement"},
        {"comportement", "Comportement"}}},
      {"examen_sensoriel",
       "Examen sensoriel",
       {{"acuite_visuelle_od_sc", "Acuité visuelle OD sans correction"},
        {"acuite_visuelle_og_sc", "Acuité visuelle OG sans correction"},
        {"acuite_visuelle_od_p", "Acuité visuelle OD de près"},
        {"acuite_visuelle_og_p", "Acuité visuelle OG de près"},
        {"acuite_binoculaire", "Acuité binoculaire"},
        {"refraction_od", "Réfraction OD"},
        {"refraction_og", "Réfraction OG"},
        {"vision_stereoscopique_tno", "Vision stéréoscopique (TNO)"},
        {"test_lang_i", "Test de Lang I"},
        {"vision_couleurs_od", "Vision des couleurs OD"},
        {"vision_couleurs_og", "Vision des couleurs OG"}}},
      {"examen_moteur",
       "Examen moteur",
       {{"position_tete", "Position de la tête"},
        {"mobilite", "Mobilité"},
        {"test_convergence_ppc_rdc", "Convergence (PPC / RDC)"},
        {"verre_rouge_loin", "Verre rouge de loin"},
        {"verre_rouge_pres", "Verre rouge de près"},
        {"worth_loin", "Worth de loin"},
        {"worth_pres", "Worth de près"},
        {"bagolini", "Bagolini"},
        {"maddox", "Maddox"},
        {"divergence_loin", "Divergence de loin"},
        {"divergence_pres", "Divergence de près"},
        {"convergence_loin", "Convergence de loin"},
        {"convergence_pres", "Convergence de près"},
        {"facilite_vergence", "Facilité de vergence"}}},
      {"oculomotricite",
       "Oculomotricité",
       {{"fixation", "Fixation"},
        {"poursuite_aptitude", "Poursuite : aptitude"},
        {"poursuite_precision", "Poursuite : précision"},
        {"saccades_amplitude", "Saccades : amplitude"},
        {"saccades_precision", "Saccades : précision"},
        {"attention_visuelle", "Attention visuelle"}}},
      {"tests_neurovisuels",
       "Tests neurovisuels",
       {{"dem_classification", "DEM"},
        {"resultat_davis", "DAVIS"},
        {"test_cloches_score", "Test des cloches"},
        {"vitesse_lecture", "Vitesse de lecture"},
        {"qualite_lecture", "Qualité de lecture"},
        {"qualite_ecriture", "Qualité d'écriture"},
        {"structuration_spatiale", "Structuration spatiale"},
        {"coordination_oeil_main", "Coordination œil-main"}}},
      {"conclusion",
       "Conclusion",
       {{"conclusion_plan_visuel", "Sur le plan visuel"},
        {"conclusion_plan_neurovisuel", "Sur le plan neurovisuel"},
        {"conclusion_generale", "Conclusion générale"},
        {"prise_en_charge", "Prise en charge"},
        {"prise_en_charge_reeducation", "Rééducation proposée"}}},
      {"rapport_ia", "Compte rendu", {}},
  };
  return table;
}

// A stored value as the page shows it: choice codes as their labels, numbers plainly, true as "Oui".
std::string shown_value(const Json& value, std::string_view column) {
  if (value.is_null()) return {};
  // False gives an empty string, which drops the row, so an unticked box leaves no trace on the
  // print.
  if (value.is_boolean()) return value.get<bool>() ? "Oui" : "";
  // Zero is shown as "0" and keeps its row, unlike false or null.
  if (value.is_number_integer()) return std::to_string(value.get<long long>());
  if (value.is_number()) {
    // The point becomes the French decimal comma: 1.5 is shown as "1,5", and a whole floating
    // value such as 10.0 as "10,0".
    std::string text = value.dump();
    std::replace(text.begin(), text.end(), '.', ',');
    return text;
  }
  if (!value.is_string()) return value.dump();
  const std::string& text = value.get_ref<const std::string&>();
  // Columns without a vocabulary entry hold free text and are returned as stored.
  const auto* entry = constants::bilan_vocabulary_entry(column);
  if (!entry || text.empty()) return text;
  // A code the vocabulary does not know is shown as it stands, so older or free values still
  // appear on the print.
  const auto label_of = [&](std::string_view code) -> std::string {
    for (const auto& choice : entry->choices)
      if (choice.code == code) return std::string(choice.label);
    return std::string(code);
  };
  // For a single choice the whole text is one code, commas included; only multiple choices are
  // split below.
  if (!entry->multiple) return label_of(text);
  std::string out;
  std::size_t start = 0;
  // With "a,,b" the codes are "a", an empty one that is skipped, and "b", joined by a comma and a
  // space. The bound includes the size itself because a trailing comma puts start there; substr
  // accepts that position and returns an empty code.
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    const std::string_view code =
        std::string_view(text).substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!code.empty()) out += (out.empty() ? "" : ", ") + label_of(code);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

// A stored list of section identifiers; anything else reads as none.
std::vector<std::string> stored_list(const std::optional<std::string>& text) {
  std::vector<std::string> out;
  if (!text || text->empty()) return out;
  Json parsed;
  // Unreadable text or JSON that is not a list counts as nothing stored, so a damaged layout falls
  // back to the usual order with nothing hidden and the page still prints.
  if (http::parse_json_text(*text, parsed) != http::JsonText::ok || !parsed.is_array()) return out;
  for (const auto& item : parsed)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

}  // namespace

// The sections are first put in order, then each is filled from the assessment's columns, and last
// the hidden or empty ones are left out unless all is set.
Json print_sections(const models::Bilan& bilan, const std::optional<std::string>& davis_conclusion, bool all) {
  const Json values = bilan.to_dict();
  const auto& table = print_section_table();
  std::vector<const PrintSection*> ordered;
  // The stored order comes first, with unknown identifiers and repeats skipped. For example
  // ["conclusion", "x", "anamnese", "conclusion"] gives conclusion, then anamnese.
  for (const auto& id : stored_list(bilan.sections_order)) {
    const auto it = std::find_if(table.begin(), table.end(), [&](const PrintSection& p) { return p.id == id; });
    if (it != table.end() && std::find(ordered.begin(), ordered.end(), &*it) == ordered.end()) ordered.push_back(&*it);
  }
  // The sections not yet placed follow in table order; in that example informations comes next,
  // then examen_sensoriel. A section added to the table later thus shows up even for assessments
  // with a saved layout.
  for (const auto& section : table)
    if (std::find(ordered.begin(), ordered.end(), &section) == ordered.end()) ordered.push_back(&section);
  const auto hidden = stored_list(bilan.hidden_sections);

  Json out = Json::array();
  for (const PrintSection* section : ordered) {
    const bool is_hidden = std::find(hidden.begin(), hidden.end(), section->id) != hidden.end();
    if (is_hidden && !all) continue;
    Json rows = Json::array();
    for (const auto& row : section->rows) {
      const std::string column(row.column);
      // The key is tested first because operator[] on a const JSON object requires it to exist; an
      // absent column is treated like a null one and yields no row.
      std::string value = shown_value(values.contains(column) ? values[column] : Json(nullptr), row.column);
      // The conclusion is attached only to a result that is itself shown, and only when the caller
      // passes one.
      if (row.column == "resultat_davis" && !value.empty() && davis_conclusion) value += " — " + *davis_conclusion;
      if (!value.empty()) rows.push_back(Json{{"label", row.label}, {"value", std::move(value)}});
    }
    const std::string text =
        section->id == "rapport_ia" ? bilan.rapport_ia_genere.value_or("") : std::string();
    // A section with neither rows nor text is dropped from the print page, so no bare title is
    // printed. The editable page keeps it, so that it can still be moved or hidden.
    if (!all && rows.empty() && text.empty()) continue;
    // The report is Markdown: the page shows it rendered, never its marks.
    out.push_back(Json{{"id", section->id},
                       {"title", section->title},
                       {"rows", std::move(rows)},
                       {"text", text},
                       {"html", text.empty() ? std::string() : report_html(text, bilan.cabinet_id)},
                       {"hidden", is_hidden}});
  }
  return out;
}

}  // namespace qn::bilans
