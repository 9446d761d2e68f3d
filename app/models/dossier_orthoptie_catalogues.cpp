// The fixed catalogues of the orthoptic follow-up dossier: exercises by category, the two protocols with
// their session-table columns, and the fields of the initial assessment block. Their order is what the
// page shows.
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/models/reeducation.hpp"

namespace qn::models {

namespace {

using Json = nlohmann::ordered_json;

// Builds one object with a category name as key and an array of exercise names as value. The
// source is a vector of pairs and Json is ordered_json, so both levels keep the order written
// here; a std::map or plain nlohmann::json would sort the categories. The category names are also
// lookup keys for the protocol columns, so renaming one means changing the matching ColumnSpec
// too. An exercise may sit under several categories, as LYNX does under MOTRICITE and STRATEGIE,
// so its name alone does not tell the category.
Json exercices_catalogue() {
  const std::vector<std::pair<const char*, std::vector<const char*>>> categories = {
      {"CONVERGENCE",
       {"D D' C C' D D'", "RACC +/- 2 bino", "FVG", "RACC mono", "TRANAGLYPHES", "STEREOGRAMMES", "FUSION TEXTE RV",
        "CORDON DE BROCK"}},
      {"ACCOMMODATION", {"RACC +/- 2 bino", "RACC mono", "HART CHART", "FLIPPERS"}},
      {"STEREO", {"ROND", "CARRE", "TRIANGLE", "OLIVIER", "MOTS", "TNO", "LANG"}},
      {"MOTRICITE",
       {"EYE MOVE TRAINING", "BERNELL p", "SACC SOULIGNEES p", "DIFFERENCE", "DOBBLE", "LYNX", "BATAILLE",
        "RELIER DEUX COLONNES", "LASER", "LETTRE MYSTERE"}},
      {"STRATEGIE",
       {"BARRAGE", "ATTENTION LITE", "ROBOT", "LYNX", "ISPY", "MOTS MELES", "LETTER TRACKING", "SPEED READING",
        "INTRUS", "CHERCHE ET TROUVE"}},
      {"EVA", {"PEPIT", "LETTRE MYSTERE", "COREVA", "P/PP", "RELIER DEUX COLONNES", "AMAZING TABLE"}},
      {"PERCEPTIF",
       {"CACHE CACHE", "A UN DETAIL PRES", "UPBILITY", "MATCH 3D", "SAERA", "DIFFERENCE", "DOUBLE ENTREE"}},
      {"SPATIAL",
       {"UPBILITY", "CLASSEUR GRIS", "CACTUS", "SUPERPOSITION", "CODE COULEUR", "TANGRAM", "DOMINO",
        "BATAILLE NAVALE", "MAGNETIQUE"}},
      {"MOTEUR",
       {"LABYRINTHE", "PERLE HAMA", "EYE HAND COORDINATION", "PIQUAGE", "POINT A POINT", "LES POINTS", "CHAISE",
        "PASTEQUE", "LETTER TRACKING"}},
      {"CONSTRUCTIF",
       {"PUZZLE GOKI", "TANGRAM", "CHAPERON ROUGE", "IQ PUZZLE", "CASTLE LOGIX", "CUBE GOKI", "GAGNE TON PAPA"}},
  };
  Json out = Json::object();
  for (const auto& [category, names] : categories) {
    Json list = Json::array();
    for (const char* n : names) list.push_back(n);
    out[category] = std::move(list);
  }
  return out;
}

// One column of a protocol's session table. The category must be a key of the exercise catalogue
// or null, and it decides the column's type as well as its options.
struct ColumnSpec {
  const char* key;
  const char* label;
  const char* category;  // null: the free-text column
};

// Turns the column specs into JSON and wraps them with the protocol's display data. A column with
// a category becomes a "select" carrying its exercises, one without becomes "text" and gets no
// "options" key at all.
Json protocol_entry(const Json& exercices, const char* name, const char* short_name, const char* color,
                    const char* light, const char* border, int duree, int nb,
                    std::initializer_list<ColumnSpec> columns) {
  Json cols = Json::array();
  for (const auto& c : columns) {
    Json col{{"key", c.key}, {"label", c.label}, {"type", c.category ? "select" : "text"}};
    // The list is copied into the column, so a reader of the protocol needs no second lookup. With
    // at(), a category missing from the catalogue throws while the protocols are being built,
    // instead of giving a column without choices.
    if (c.category) col["options"] = exercices.at(c.category);
    cols.push_back(std::move(col));
  }
  return Json{{"name", name},         {"shortName", short_name}, {"color", color},
              {"lightColor", light},  {"borderColor", border},   {"duree_seance", duree},
              {"nb_seances_type", nb}, {"columns", std::move(cols)}};
}

// Goes through EXERCICES_REF() and not exercices_catalogue(), so the exercises are built once, and
// before the protocols, whichever accessor is called first. EXERCICES_REF() must therefore never
// depend on PROTOCOLS().
Json protocols_catalogue() {
  const Json& ex = DossierOrthoptie::EXERCICES_REF();
  Json out = Json::object();
  out["IDC"] = protocol_entry(ex, "Insuffisance Convergence", "IDC", "bg-blue-600", "bg-blue-50", "border-blue-200", 20,
                              10,
                              {{"convergence", "Convergence", "CONVERGENCE"},
                               {"accommodation", "Accommodation", "ACCOMMODATION"},
                               {"stereo", "Stéréo", "STEREO"},
                               {"notes", "Notes", nullptr}});
  // Nine select columns and the notes: each exercise category has its column here except STEREO,
  // which only IDC offers.
  out["NV"] = protocol_entry(ex, "Neuro-Vision", "NV", "bg-emerald-600", "bg-emerald-50", "border-emerald-200", 30, 15,
                             {{"convergence", "Conv.", "CONVERGENCE"},
                              {"accommodation", "Acc.", "ACCOMMODATION"},
                              {"motricite", "Motricité Conj.", "MOTRICITE"},
                              {"strategie", "Strat. Explo", "STRATEGIE"},
                              {"eva", "EVA", "EVA"},
                              {"perceptif", "V. Perceptif", "PERCEPTIF"},
                              {"spatial", "V. Spatial", "SPATIAL"},
                              {"moteur", "V. Moteur/Com", "MOTEUR"},
                              {"constructif", "V. Constructif", "CONSTRUCTIF"},
                              {"notes", "Notes", nullptr}});
  return out;
}

// One input of the initial assessment block; the four values pass into the JSON unchanged.
struct FieldSpec {
  const char* key;
  const char* label;
  const char* placeholder;
  int span;
};

Json field_list(std::initializer_list<FieldSpec> fields) {
  Json out = Json::array();
  for (const auto& f : fields) {
    Json field{{"key", f.key}, {"label", f.label}, {"placeholder", f.placeholder}, {"span", f.span}};
    // The key is wrapped in std::string because comparing two const char* with == would compare
    // addresses. Only this field gets "textarea"; on the others the key is absent, not false.
    if (std::string(f.key) == "notes_bilan") field["textarea"] = true;
    out.push_back(std::move(field));
  }
  return out;
}

// Uses the same two keys, IDC and NV, as the protocols, so one protocol code finds both its
// columns and its assessment fields. The field keys differ between them: IDC has separate tno, ese
// and mot, while NV gathers the three under the single key tno.
Json bilan_fields_catalogue() {
  Json out = Json::object();
  out["IDC"] = field_list({{"av_od", "AV OD", "Ex: 10/10", 1},
                           {"av_og", "AV OG", "Ex: 10/10", 1},
                           {"tno", "TNO (Stéréo)", "60''", 1},
                           {"ese", "ESE (Phorie)", "Ortho / Exo...", 1},
                           {"mot", "MOT (Poursuites/Sacc)", "Fluide...", 2},
                           {"ppc_fvg", "PPC / FVG / D D'", "PPC: 5cm...", 2},
                           {"racc", "RACC (Acc.)", "Flexibilité...", 1},
                           {"notes_bilan", "NOTES BILAN", "Observations...", 3}});
  out["NV"] = field_list({{"av_od", "AV OD", "", 1},
                          {"av_og", "AV OG", "", 1},
                          {"ppc_fvg", "PPC / FVG / D D'", "", 1},
                          {"racc", "RACC", "", 1},
                          {"tno", "TNO / ESE / MOT", "", 1},
                          {"nsuco", "NSUCO", "Score...", 1},
                          {"dem", "DEM", "Ratio...", 1},
                          {"eda", "EDA", "Note...", 1},
                          {"evadys", "EVADYS", "Résultat...", 1},
                          {"beery", "BEERY VMI", "Standard score...", 1},
                          {"pvse", "PVSE", "Score...", 1},
                          {"dtvp", "DTVP", "Score...", 1},
                          {"bmti", "BMTI", "Score...", 1},
                          {"notes_bilan", "NOTES BILAN", "Synthèse...", 2}});
  return out;
}

}  // namespace

// The function-local static is built on the first call, once even if several threads arrive
// together, and the returned reference stays valid until the program ends. The two accessors below
// work the same way.
const nlohmann::ordered_json& DossierOrthoptie::EXERCICES_REF() {
  static const Json catalogue = exercices_catalogue();
  return catalogue;
}

const nlohmann::ordered_json& DossierOrthoptie::PROTOCOLS() {
  static const Json catalogue = protocols_catalogue();
  return catalogue;
}

const nlohmann::ordered_json& DossierOrthoptie::BILAN_FIELDS() {
  static const Json catalogue = bilan_fields_catalogue();
  return catalogue;
}

// Fields common to both protocols, hence a plain array and not an object by code. The date entry
// has a "type" and no "placeholder", the other two the reverse, so a reader has to test for either
// key before using it.
const nlohmann::ordered_json& DossierOrthoptie::BILAN_HEADER_FIELDS() {
  static const Json catalogue = Json::array({
      Json{{"key", "date_bilan"}, {"label", "Date Bilan"}, {"type", "date"}, {"span", 1}},
      Json{{"key", "correction"}, {"label", "Correction"}, {"placeholder", "Lunettes..."}, {"span", 1}},
      Json{{"key", "plaintes"}, {"label", "Plaintes (SF)"}, {"placeholder", "Maux de tête..."}, {"span", 1}},
  });
  return catalogue;
}

}  // namespace qn::models
