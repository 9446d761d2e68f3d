/*
 * Maps a practice's assessment records to the table bilans, works out the name of their type, and
 * interprets two of their tests, DAVIS and DEM. fields() is the one list of columns: reading,
 * inserting, the JSON form and the SELECT text all derive from it. A record's type comes from a
 * linked assessment_types row when that resolves, else from the older free text, else from
 * "orthoptique"; type_bilan, type_label and type_names share this path and must stay in agreement.
 * The DAVIS methods compute from the record alone, while the DEM check also looks at the disk.
 */
#include "app/models/bilan.hpp"

#include <algorithm>
#include <charconv>
#include <system_error>

#include <nlohmann/json.hpp>

#include "app/models/assessment_type.hpp"
#include "framework/http/json_body.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/sql/schema.hpp"
#include "framework/template/text.hpp"

namespace qn::models {

using namespace qn::sql;
using nlohmann::ordered_json;

namespace {

// Cuts the ISO text after its tenth character, which leaves the day: 2024-03-05T00:00:00 becomes
// "2024-03-05". An absent date becomes a JSON null.
ordered_json bilan_day(const std::optional<Timestamp>& t) {
  if (!t) return nullptr;
  return format_iso(*t).substr(0, 10);
}
// The functions given to dict_as receive the whole record rather than one value, hence one small
// function per column.
ordered_json date_bilan_dict(const Bilan& b) { return bilan_day(b.date_bilan); }
ordered_json ordonnance_date_dict(const Bilan& b) { return bilan_day(b.ordonnance_date); }

// A JSON column as its list; text that is not JSON shows as null rather than failing the whole record.
ordered_json bilan_json_list(const std::optional<std::string>& text) {
  // An absent column and unreadable text both end as JSON null, so a reader of the dictionary
  // cannot tell them apart.
  if (!text) return nullptr;
  ordered_json list;
  // The parse status is not looked at: list starts as null, and that is the value shown when
  // parsing fails. has_dem_charts, by contrast, tests the status.
  http::parse_json_text(*text, list);
  return list;
}
ordered_json sections_order_dict(const Bilan& b) { return bilan_json_list(b.sections_order); }
ordered_json hidden_sections_dict(const Bilan& b) { return bilan_json_list(b.hidden_sections); }

}  // namespace

// Deleting a patient deletes their assessments, while the references to the practice, the author
// and the type declare no such action. The member rapport_ia_quill_delta is stored in the column
// rapport_ia_lexical_state, so SQL written by hand must use the latter name. hidden_by_archive is
// the one column kept out of to_dict; the two plain dates and the two print lists go through the
// functions above.
const Model<Bilan>& Bilan::fields() {
  // A function-local static: built on first use, which lets bilan_statements() and bilan_tables()
  // call it without depending on the order in which globals are initialised.
  static const Model<Bilan> m{
      "bilans",
      {{&Bilan::id, col::id()},
       {&Bilan::cabinet_id, col::integer("cabinet_id").not_null().refs("cabinets")},
       {&Bilan::patient_id, col::integer("patient_id").indexed().not_null().refs("patients", OnDelete::cascade)},
       {&Bilan::orthophoniste_id, col::integer("orthophoniste_id").indexed().not_null().refs("users")},
       {&Bilan::date_creation, col::date_time("date_creation")},
       {&Bilan::date_modification, col::date_time("date_modification")},
       {&Bilan::statut, col::string("statut", 50).default_to("brouillon")},
       {&Bilan::is_visible, col::boolean("is_visible").not_null().default_to(true)},
       field(&Bilan::hidden_by_archive, col::boolean("hidden_by_archive").not_null().default_to(false)).not_in_dict(),
       {&Bilan::assessment_type_id, col::integer("assessment_type_id").indexed().refs("assessment_types")},
       {&Bilan::type_bilan_legacy, col::string("type_bilan_legacy", 20)},
       field(&Bilan::date_bilan, col::date("date_bilan").not_null()).dict_as(&date_bilan_dict),
       {&Bilan::prescripteur, col::string("prescripteur", 120)},
       {&Bilan::ordonnance_ref, col::string("ordonnance_ref", 80)},
       field(&Bilan::ordonnance_date, col::date("ordonnance_date")).dict_as(&ordonnance_date_dict),
       {&Bilan::lieu, col::string("lieu", 30)},
       {&Bilan::duree_minutes, col::integer("duree_minutes")},
       // Anamnesis.
       {&Bilan::bilan_recommande_par, col::string("bilan_recommande_par", 200)},
       {&Bilan::symptomes_visuels, col::text("symptomes_visuels")},
       {&Bilan::antecedents_generaux, col::text("antecedents_generaux")},
       {&Bilan::antecedents_familiaux, col::text("antecedents_familiaux")},
       {&Bilan::antecedents_ophtalmologiques, col::string("antecedents_ophtalmologiques", 100)},
       {&Bilan::traitement, col::text("traitement")},
       {&Bilan::derniere_visite_ophtalmo_od, col::string("derniere_visite_ophtalmo_od", 100)},
       {&Bilan::derniere_visite_ophtalmo_og, col::string("derniere_visite_ophtalmo_og", 100)},
       {&Bilan::sous_cycloplegique, col::boolean("sous_cycloplegique")},
       {&Bilan::bilan_orl, col::text("bilan_orl")},
       {&Bilan::grossesse, col::string("grossesse", 50)},
       {&Bilan::accouchement, col::string("accouchement", 200)},
       {&Bilan::poids_naissance, col::real("poids_naissance")},
       {&Bilan::taille_naissance, col::real("taille_naissance")},
       {&Bilan::apgar, col::integer("apgar")},
       {&Bilan::perimetre_cranien, col::real("perimetre_cranien")},
       {&Bilan::sommeil, col::string("sommeil", 50)},
       {&Bilan::alimentation, col::string("alimentation", 50)},
       {&Bilan::acquisitions_motrices_autonomie, col::string("acquisitions_motrices_autonomie", 50)},
       {&Bilan::acquisitions_motrices_general, col::string("acquisitions_motrices_general", 200)},
       {&Bilan::amenagements_scolaires, col::string("amenagements_scolaires", 300)},
       {&Bilan::socialisation_ecole, col::string("socialisation_ecole", 100)},
       {&Bilan::activites_extra_scolaires, col::string("activites_extra_scolaires", 200)},
       {&Bilan::temps_ecran_heures, col::real("temps_ecran_heures")},
       {&Bilan::comportement, col::text("comportement")},
       {&Bilan::communication_visuelle, col::string("communication_visuelle", 100)},
       // Visual tests (OD the right eye, OG the left).
       {&Bilan::acuite_visuelle_od_sc, col::string("acuite_visuelle_od_sc", 50)},
       {&Bilan::acuite_visuelle_og_sc, col::string("acuite_visuelle_og_sc", 50)},
       {&Bilan::acuite_visuelle_od_p, col::string("acuite_visuelle_od_p", 50)},
       {&Bilan::acuite_visuelle_og_p, col::string("acuite_visuelle_og_p", 50)},
       {&Bilan::acuite_binoculaire, col::string("acuite_binoculaire", 50)},
       {&Bilan::swaine_od, col::string("swaine_od", 50)},
       {&Bilan::swaine_og, col::string("swaine_og", 50)},
       {&Bilan::refraction_od, col::string("refraction_od", 100)},
       {&Bilan::refraction_og, col::string("refraction_og", 100)},
       {&Bilan::vision_stereoscopique_tno, col::string("vision_stereoscopique_tno", 100)},
       {&Bilan::position_tete, col::string("position_tete", 100)},
       {&Bilan::test_lang_i, col::string("test_lang_i", 100)},
       {&Bilan::asc_vision_loin, col::string("asc_vision_loin", 100)},
       {&Bilan::asc_vision_pres, col::string("asc_vision_pres", 100)},
       {&Bilan::mobilite, col::string("mobilite", 100)},
       {&Bilan::test_convergence_ppc_rdc, col::string("test_convergence_ppc_rdc", 100)},
       {&Bilan::verre_rouge_loin, col::string("verre_rouge_loin", 100)},
       {&Bilan::verre_rouge_pres, col::string("verre_rouge_pres", 100)},
       {&Bilan::vision_couleurs_od, col::string("vision_couleurs_od", 50)},
       {&Bilan::vision_couleurs_og, col::string("vision_couleurs_og", 50)},
       {&Bilan::sensibilite_contrastes, col::string("sensibilite_contrastes", 100)},
       {&Bilan::champ_visuel_type, col::string("champ_visuel_type", 50)},
       {&Bilan::champ_visuel_resultats, col::text("champ_visuel_resultats")},
       {&Bilan::worth_loin, col::string("worth_loin", 100)},
       {&Bilan::worth_pres, col::string("worth_pres", 100)},
       {&Bilan::bagolini, col::string("bagolini", 100)},
       {&Bilan::maddox, col::string("maddox", 200)},
       {&Bilan::lancaster_type, col::string("lancaster_type", 50)},
       {&Bilan::lancaster_resultats, col::text("lancaster_resultats")},
       {&Bilan::reflexes_photo_od, col::string("reflexes_photo_od", 30)},
       {&Bilan::reflexes_photo_og, col::string("reflexes_photo_og", 30)},
       {&Bilan::divergence_loin, col::string("divergence_loin", 50)},
       {&Bilan::divergence_pres, col::string("divergence_pres", 50)},
       {&Bilan::convergence_loin, col::string("convergence_loin", 50)},
       {&Bilan::convergence_pres, col::string("convergence_pres", 50)},
       {&Bilan::facilite_vergence, col::string("facilite_vergence", 100)},
       {&Bilan::odg, col::string("odg", 100)},
       {&Bilan::fixation, col::string("fixation", 100)},
       {&Bilan::poursuite_aptitude, col::string("poursuite_aptitude", 10)},
       {&Bilan::poursuite_precision, col::string("poursuite_precision", 10)},
       {&Bilan::poursuite_mouvements_tete, col::string("poursuite_mouvements_tete", 10)},
       {&Bilan::poursuite_mouvements_corps, col::string("poursuite_mouvements_corps", 10)},
       {&Bilan::saccades_amplitude, col::string("saccades_amplitude", 10)},
       {&Bilan::saccades_precision, col::string("saccades_precision", 10)},
       {&Bilan::saccades_mouvements_tete, col::string("saccades_mouvements_tete", 10)},
       {&Bilan::saccades_mouvements_corps, col::string("saccades_mouvements_corps", 10)},
       // Neurovisual tests, result files (stored paths), DEM and DAVIS.
       {&Bilan::attention_visuelle, col::text("attention_visuelle")},
       {&Bilan::ecart_type, col::string("ecart_type", 50)},
       {&Bilan::resultat_dem_test, col::string("resultat_dem_test", 200)},
       {&Bilan::resultat_pvse, col::string("resultat_pvse", 200)},
       {&Bilan::resultat_tvps, col::string("resultat_tvps", 200)},
       {&Bilan::resultat_mvpt4, col::string("resultat_mvpt4", 200)},
       {&Bilan::resultat_dtvp, col::string("resultat_dtvp", 200)},
       {&Bilan::images_tests, col::text("images_tests")},
       {&Bilan::dem_age, col::integer("dem_age")},
       {&Bilan::dem_vertical_a, col::real("dem_vertical_a")},
       {&Bilan::dem_vertical_b, col::real("dem_vertical_b")},
       {&Bilan::dem_horizontal, col::real("dem_horizontal")},
       {&Bilan::dem_substitution, col::integer("dem_substitution")},
       {&Bilan::dem_omission, col::integer("dem_omission")},
       {&Bilan::dem_addition, col::integer("dem_addition")},
       {&Bilan::dem_transposition, col::integer("dem_transposition")},
       {&Bilan::dem_results_json, col::text("dem_results_json")},
       {&Bilan::dem_charts_json, col::text("dem_charts_json")},
       {&Bilan::dem_chart_type, col::string("dem_chart_type", 20)},
       {&Bilan::dem_classification, col::string("dem_classification", 100)},
       {&Bilan::resultat_davis, col::real("resultat_davis")},
       {&Bilan::davis_analyse, col::text("davis_analyse")},
       {&Bilan::test_barrage_h, col::text("test_barrage_h")},
       {&Bilan::test_cloches_score, col::integer("test_cloches_score")},
       {&Bilan::test_cloches_strategie, col::text("test_cloches_strategie")},
       {&Bilan::vitesse_lecture, col::integer("vitesse_lecture")},
       {&Bilan::qualite_lecture, col::string("qualite_lecture", 50)},
       {&Bilan::distance_lecture, col::integer("distance_lecture")},
       {&Bilan::strategie_lecture, col::string("strategie_lecture", 200)},
       {&Bilan::qualite_ecriture, col::string("qualite_ecriture", 50)},
       {&Bilan::ecriture_observations, col::text("ecriture_observations")},
       {&Bilan::etoile_thomas, col::text("etoile_thomas")},
       {&Bilan::structuration_spatiale, col::text("structuration_spatiale")},
       {&Bilan::coordination_oeil_main, col::string("coordination_oeil_main", 50)},
       // Low vision.
       {&Bilan::bv_pathologie, col::string("bv_pathologie", 50)},
       {&Bilan::bv_stade, col::string("bv_stade", 20)},
       {&Bilan::bv_evolution, col::string("bv_evolution", 20)},
       {&Bilan::bv_activites_abandonnees, col::text("bv_activites_abandonnees")},
       {&Bilan::bv_difficultes, col::string("bv_difficultes", 200)},
       {&Bilan::bv_autonomie_deplacements, col::string("bv_autonomie_deplacements", 30)},
       {&Bilan::bv_attentes_objectifs, col::text("bv_attentes_objectifs")},
       {&Bilan::bv_acuite_od_logmar, col::string("bv_acuite_od_logmar", 10)},
       {&Bilan::bv_acuite_og_logmar, col::string("bv_acuite_og_logmar", 10)},
       {&Bilan::bv_acuite_bino_logmar, col::string("bv_acuite_bino_logmar", 10)},
       {&Bilan::bv_champ_visuel_od, col::string("bv_champ_visuel_od", 20)},
       {&Bilan::bv_champ_visuel_og, col::string("bv_champ_visuel_og", 20)},
       {&Bilan::bv_champ_visuel_details, col::text("bv_champ_visuel_details")},
       {&Bilan::bv_contrastes, col::string("bv_contrastes", 20)},
       {&Bilan::bv_amsler, col::string("bv_amsler", 30)},
       {&Bilan::bv_amsler_details, col::text("bv_amsler_details")},
       {&Bilan::bv_zrp, col::string("bv_zrp", 40)},
       {&Bilan::bv_excentration, col::string("bv_excentration", 20)},
       {&Bilan::bv_excentration_details, col::text("bv_excentration_details")},
       {&Bilan::bv_strategies_exploration, col::text("bv_strategies_exploration")},
       {&Bilan::bv_coordination, col::string("bv_coordination", 20)},
       {&Bilan::bv_eclairage, col::string("bv_eclairage", 30)},
       {&Bilan::bv_eblouissement, col::string("bv_eblouissement", 20)},
       {&Bilan::bv_contrastes_optimaux, col::string("bv_contrastes_optimaux", 80)},
       {&Bilan::bv_aides_actuelles, col::string("bv_aides_actuelles", 200)},
       {&Bilan::bv_aides_testees, col::text("bv_aides_testees")},
       {&Bilan::bv_aides_recommandees, col::text("bv_aides_recommandees")},
       {&Bilan::bv_adaptations, col::string("bv_adaptations", 200)},
       {&Bilan::bv_orientation_opticien, col::boolean("bv_orientation_opticien").default_to(false)},
       {&Bilan::bv_orientation_centre, col::text("bv_orientation_centre")},
       {&Bilan::bv_objectifs_reeducation, col::text("bv_objectifs_reeducation")},
       {&Bilan::bv_nb_seances, col::integer("bv_nb_seances")},
       {&Bilan::bv_reeducation_proposee, col::string("bv_reeducation_proposee", 20)},
       // Conclusions.
       {&Bilan::conclusion_plan_visuel, col::text("conclusion_plan_visuel")},
       {&Bilan::conclusion_plan_neurovisuel, col::text("conclusion_plan_neurovisuel")},
       {&Bilan::prise_en_charge, col::text("prise_en_charge")},
       {&Bilan::prise_en_charge_reeducation, col::text("prise_en_charge_reeducation")},
       {&Bilan::conclusion_generale, col::text("conclusion_generale")},
       {&Bilan::difficultes_lecture, col::boolean("difficultes_lecture").default_to(false)},
       {&Bilan::difficultes_ecriture, col::boolean("difficultes_ecriture").default_to(false)},
       {&Bilan::trouble_attentionnel, col::boolean("trouble_attentionnel").default_to(false)},
       {&Bilan::haut_potentiel_intellectuel, col::boolean("haut_potentiel_intellectuel").default_to(false)},
       {&Bilan::bilan_psychomotricite, col::boolean("bilan_psychomotricite").default_to(false)},
       {&Bilan::bilan_ergotherapie, col::boolean("bilan_ergotherapie").default_to(false)},
       {&Bilan::bilan_orthophonie, col::boolean("bilan_orthophonie").default_to(false)},
       {&Bilan::bilan_psychologie, col::boolean("bilan_psychologie").default_to(false)},
       {&Bilan::eval_acuite_visuelle, col::string("eval_acuite_visuelle", 50)},
       {&Bilan::eval_vision_stereoscopique, col::string("eval_vision_stereoscopique", 50)},
       {&Bilan::eval_motilite, col::string("eval_motilite", 50)},
       {&Bilan::eval_motricite_conjuguee, col::string("eval_motricite_conjuguee", 50)},
       {&Bilan::eval_capacites_fusionnelles, col::string("eval_capacites_fusionnelles", 50)},
       {&Bilan::eval_facilites_vergences, col::string("eval_facilites_vergences", 50)},
       {&Bilan::eval_capacites_accommodatives, col::string("eval_capacites_accommodatives", 50)},
       // The AI report.
       {&Bilan::rapport_ia_genere, col::text("rapport_ia_genere")},
       {&Bilan::ia_provider_utilise, col::string("ia_provider_utilise", 50)},
       {&Bilan::date_generation_ia, col::date_time("date_generation_ia")},
       {&Bilan::rapport_ia_quill_delta, col::text("rapport_ia_lexical_state")},
       {&Bilan::rapport_ia_quill_html, col::text("rapport_ia_quill_html")},
       {&Bilan::rapport_ia_onlyoffice_json, col::text("rapport_ia_onlyoffice_json")},
       {&Bilan::rapport_ia_docx_path, col::string("rapport_ia_docx_path", 300)},
       {&Bilan::rapport_ia_tiptap_json, col::text("rapport_ia_tiptap_json")},
       {&Bilan::rapport_ia_tiptap_html, col::text("rapport_ia_tiptap_html")},
       // Print layout: lists of print-section identifiers, as JSON text.
       field(&Bilan::sections_order, col::json("sections_order")).dict_as(&sections_order_dict),
       field(&Bilan::hidden_sections, col::json("hidden_sections")).dict_as(&hidden_sections_dict)},
      {},
      // The practice's lists and statistics: by patient, by author, by creation date, by type and date.
      {{"idx_bilan_cabinet_patient", {"cabinet_id", "patient_id"}},
       {"idx_bilan_cabinet_ortho", {"cabinet_id", "orthophoniste_id"}},
       {"idx_bilan_cabinet_date", {"cabinet_id", "date_creation"}},
       {"idx_bilan_cabinet_type_date", {"cabinet_id", "assessment_type_id", "date_bilan"}}}};
  return m;
}

// The assessment types come first because bilans.assessment_type_id refers to them: a referenced
// table precedes the one that points to it.
std::vector<Table> bilan_tables() { return {AssessmentType::fields().table(), Bilan::fields().table()}; }

// Compares the exact column name, case included, against the short fixed list.
bool is_multi_choice_column(std::string_view column) {
  for (std::string_view c : kBilanMultiChoiceColumns)
    if (c == column) return true;
  return false;
}

// Joins with commas and no escaping, so {"a", "b"} gives "a,b" and an empty list gives "".
// split_codes restores the same list as long as the codes are non-empty and contain no comma.
std::string join_codes(const std::vector<std::string>& codes) {
  std::string out;
  for (const auto& code : codes) {
    if (!out.empty()) out += ',';
    out += code;
  }
  return out;
}

// The inverse of join_codes. Pieces are kept as they stand, without trimming or dropping blanks:
// "a,,b" gives "a", "" and "b", and "a," gives "a" and "".
std::vector<std::string> split_codes(std::string_view stored) {
  std::vector<std::string> out;
  // Without this test the loop would answer one empty code for empty text, where join_codes meant
  // an empty list.
  if (stored.empty()) return out;
  std::size_t start = 0;
  while (true) {
    const auto comma = stored.find(',', start);
    // For the last piece comma is npos, and npos - start is a count far beyond the end, which
    // substr cuts down to what remains.
    out.emplace_back(stored.substr(start, comma - start));
    // Tested after the piece is added, so the last one is kept, and before start moves on: npos +
    // 1 wraps to 0 and would begin the text again.
    if (comma == std::string_view::npos) break;
    // When the text ends with a comma, start now equals its length; substr accepts that position
    // and yields an empty piece.
    start = comma + 1;
  }
  return out;
}

namespace {
// The SELECT takes its column list from the model, so a column added to fields() is read without
// touching this text. That list is known at run time, hence a member built once, whereas the type
// query is a fixed literal. The type query also filters on the practice, so an id belonging to
// another practice finds nothing.
struct BilanSql {
  const std::string find = "SELECT " + Bilan::fields().select_list() + " FROM bilans WHERE id = :id";
  static constexpr const char* kType =
      "SELECT technical_name, name FROM assessment_types WHERE id = :id AND cabinet_id = :cabinet_id";
};
// Built on the first call, as it needs fields(), then shared by later lookups.
const BilanSql& bilan_statements() {
  static const BilanSql q;
  return q;
}

// The linked type's technical name and name, when the link resolves within the practice.
std::optional<Row> linked_type(Session& s, const Bilan& b) {
  // A record without a link costs no query. With one, each call queries again, since nothing is
  // cached on the record.
  if (!b.assessment_type_id) return std::nullopt;
  return s.query_one(BilanSql::kType, {{"id", *b.assessment_type_id}, {"cabinet_id", b.cabinet_id}});
}

// Null and "" both count as no text, so a form field saved empty behaves like one never filled.
bool bilan_has_text(const std::optional<std::string>& v) { return v && !v->empty(); }

// A double as Python writes it: 32.0, 32.5, 0.1.
std::string davis_number(double v) {
  // Without a precision, to_chars writes the shortest text that reads back as the same double.
  // That is at most a few dozen characters, so 64 bytes suffice and the error code needs no test.
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  std::string out(buf, r.ptr);
  // A whole number comes out bare, as "32", and gets ".0". Text with a dot or an exponent stays as
  // it is, and the "n" in the set keeps "inf" and "nan" from receiving the suffix.
  if (out.find_first_of(".eEn") == std::string::npos) out += ".0";
  return out;
}

// True for empty text too, since find_first_not_of then finds nothing either.
bool bilan_blank(std::string_view s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string_view::npos; }

// Tells whether the stored chart text holds at least one chart. Absent text, text that does not
// parse, an empty list or object, and JSON of another kind such as a number or null all count as
// none.
bool has_dem_charts(const std::optional<std::string>& text) {
  if (!text) return false;
  ordered_json charts;
  if (http::parse_json_text(*text, charts) != http::JsonText::ok) return false;
  // A list is judged by its length alone; its elements are not examined.
  if (charts.is_array()) return !charts.empty();
  if (!charts.is_object() || charts.empty()) return false;
  // What an empty form field once stored: {"": ""}.
  if (charts.size() == 1 && charts.begin().key().empty() && charts.begin().value() == "") return false;
  return true;
}

}  // namespace

Bilan Bilan::from_row(const Row& r) { return fields().from_row(r); }

// Looks up by id alone: the row may belong to any practice and may be hidden, so a caller bound to
// one practice has to compare cabinet_id itself. An unknown id gives an empty optional.
std::optional<Bilan> Bilan::find(Session& s, std::int64_t id) {
  auto r = s.query_one(bilan_statements().find, {{"id", id}});
  if (!r) return std::nullopt;
  return from_row(*r);
}

// Works on its own copy, so the filled-in dates and the new id are found on the returned record
// and not on the caller's.
Bilan Bilan::create(Session& s, Bilan b) {
  // Read once, so that the creation time and the assessment's day come from the same instant.
  const auto now = utc_now();
  if (!b.date_creation) b.date_creation = now;
  // Must follow the line above: it copies the creation date, given or just filled in. A record
  // created with a creation date in 2020 and no modification date is thus marked as modified in
  // 2020, not today.
  if (!b.date_modification) b.date_modification = b.date_creation;
  // A default Timestamp stands for "not given", so 1 January 1970 itself cannot be stored through
  // here. The replacement is the current UTC day with its time cut off: 14:30 on 5 March becomes
  // 00:00 on 5 March.
  if (b.date_bilan == Timestamp{}) b.date_bilan = std::chrono::floor<std::chrono::days>(now);
  b.id = s.insert("bilans", fields().insert_params(b));
  return b;
}

// Works from the text alone, without the database. Case is ignored by lowering the input first, so
// the technical names in TYPE_BILAN_LABELS have to be in lower case to be found.
std::string Bilan::get_type_label(std::optional<std::string_view> technical_name) {
  std::string name = tmpl::utf8_lower(technical_name.value_or(""));
  // Absent and empty names take the same default that type_bilan ends with.
  if (name.empty()) name = "orthoptique";
  for (const auto& [technical, label] : TYPE_BILAN_LABELS)
    if (technical == name) return std::string(label);
  // A name outside the list is made readable: "suivi_annuel" becomes "Suivi annuel". Replacing
  // byte by byte leaves accented letters intact, because '_' is ASCII and never occurs inside a
  // multi-byte UTF-8 character.
  std::replace(name.begin(), name.end(), '_', ' ');
  return tmpl::utf8_capitalize(name);
}

// Tries the linked type, then the older text, then the default. It may run a query at each call;
// where the label is needed as well, type_names gets both from one query.
std::string Bilan::type_bilan(Session& s) const {
  if (auto type = linked_type(s, *this)) {
    const std::string name = (*type)["technical_name"].as_string();
    // A linked row whose technical name is empty does not end the search; the older text is tried
    // next.
    if (!name.empty()) return name;
  }
  if (bilan_has_text(type_bilan_legacy)) return *type_bilan_legacy;
  return "orthoptique";
}

// The practice's own name for the type wins and is returned as stored, without passing through the
// fixed labels. Those serve only when no link resolves.
std::string Bilan::type_label(Session& s) const {
  if (auto type = linked_type(s, *this)) return (*type)["name"].as_string();
  if (bilan_has_text(type_bilan_legacy)) return get_type_label(*type_bilan_legacy);
  // Reached with neither a resolved link nor older text, so type_bilan answers "orthoptique" and
  // the label is the one for that name.
  return get_type_label(type_bilan(s));
}

// Gives the same two answers as type_bilan and type_label with a single query; a change to the
// fallbacks in one of the three belongs in the others.
Bilan::TypeNames Bilan::type_names(Session& s) const {
  TypeNames out;
  const auto type = linked_type(s, *this);
  if (type) {
    out.technical_name = (*type)["technical_name"].as_string();
    out.label = (*type)["name"].as_string();
  }
  if (out.technical_name.empty()) out.technical_name = bilan_has_text(type_bilan_legacy) ? *type_bilan_legacy : "orthoptique";
  // Tests the link and not the label, so a linked type keeps its own name even when that is empty,
  // as type_label does. It must come after the technical name is settled, since the label is
  // derived from it.
  if (!type) out.label = get_type_label(out.technical_name);
  return out;
}

// Changes the record in memory only; storing it is a separate step for the caller. A null name
// clears both the link and the older text, after which type_bilan answers "orthoptique".
void Bilan::set_type_bilan(Session& s, const std::optional<std::string>& technical_name) {
  if (!technical_name) {
    assessment_type_id.reset();
    type_bilan_legacy.reset();
    return;
  }
  // An id of 0 means that no practice is set yet, and a type can be searched for only within a
  // practice. Set cabinet_id before calling this, or the name is kept as plain text even where a
  // matching type exists.
  if (cabinet_id != 0) {
    // The search includes deactivated types, so a record can still be linked to a kind the
    // practice no longer offers.
    if (auto type = AssessmentType::get_by_technical_name(s, cabinet_id, *technical_name)) {
      assessment_type_id = type->id;
      return;
    }
  }
  // The column behind this text is declared with 20 characters, against 50 for a type's technical
  // name.
  type_bilan_legacy = *technical_name;
}

ordered_json Bilan::to_dict() const { return fields().to_dict(*this); }

// The norm rises by 3 for each year from 20 at age 5: age 8 gives 20 + 3 * 3 = 29 and age 15 gives
// 50. Ages outside 5 to 15 give 0, which cannot be mistaken for a norm because the lowest one is
// 20.
int Bilan::calculer_davis_norme(int age) {
  if (age < 5 || age > 15) return 0;
  return 20 + 3 * (age - 5);
}

// Compares the result with the norm for the age. At age 8 the norm is 29, so 32 is above average,
// exactly 29 is average and 28.5 is below; there is no tolerance around the norm.
std::string Bilan::analyser_davis(std::optional<int> age) const {
  // A stored 0 counts as missing, for the result and for the age alike. The null tests come first
  // in each pair, so an empty optional is never dereferenced.
  if (!resultat_davis || *resultat_davis == 0 || !age || *age == 0) return "Résultat ou âge manquant";
  const int norme = calculer_davis_norme(*age);
  // Has to precede the comparisons: any positive result would otherwise count as above a norm of
  // 0.
  if (norme == 0) return "Âge hors normes disponibles";
  if (*resultat_davis > norme) return "Résultats au-dessus de la moyenne pour l'âge";
  if (*resultat_davis == norme) return "Résultats dans la moyenne pour l'âge";
  return "Résultats en-dessous de la moyenne pour l'âge";
}

// Without a result the text is empty, so a caller can test it before printing a section. A result
// of 32 at age 8 reads "A relié 32.0 O en 1 minute.", followed by the verdict in brackets and
// "Norme = 29".
std::string Bilan::generer_rapport_davis(std::optional<int> age) const {
  if (!resultat_davis || *resultat_davis == 0) return {};
  // A missing age is passed on as 0, which gives a norm of 0 next to the verdict that the result
  // or the age is missing.
  std::string out = "Résultat: A relié " + davis_number(*resultat_davis) + " O en 1 minute. (" + analyser_davis(age) +
                    ")\nNorme = " + std::to_string(calculer_davis_norme(age.value_or(0))) + "\n\n";
  // The text above already ends with a blank line, so the remark starts a paragraph of its own.
  if (bilan_has_text(davis_analyse)) out += "Remarque:\n" + *davis_analyse;
  return out;
}

// True when the record has charts and its result file exists with some content; either one alone
// is not enough. The checks on the record come first, so the disk is not touched for records
// without DEM data.
bool Bilan::has_dem_test_data(const std::filesystem::path& upload_folder) const {
  // Building and joining paths can throw, for instance on a failed conversion or allocation. Such
  // a failure is answered as "no data" instead of reaching the caller.
  try {
    if (!has_dem_charts(dem_charts_json)) return false;
    if (!resultat_dem_test || bilan_blank(*resultat_dem_test)) return false;
    // A stored path is relative to the upload folder; one that would leave it counts as no file.
    const std::filesystem::path relative(*resultat_dem_test);
    // Joining with "/" drops the left side when the right side is absolute, so such a path would
    // ignore the upload folder altogether.
    if (relative.is_absolute()) return false;
    // Compares whole path components: "dem/../x.png" is refused, while a file named "a..b.png"
    // passes.
    for (const auto& part : relative)
      if (part == "..") return false;
    // An empty folder setting falls back to "uploads", relative to the process's working
    // directory.
    const auto file = (upload_folder.empty() ? std::filesystem::path("uploads") : upload_folder) / relative;
    std::error_code ec;
    // The error_code overload makes a missing or unreadable file a plain false rather than an
    // exception. Directories are turned down here as well.
    if (!std::filesystem::is_regular_file(file, ec)) return false;
    const auto size = std::filesystem::file_size(file, ec);
    // The error must be tested along with the size: on failure file_size returns the largest
    // unsigned value, which would pass as greater than 0. An empty file counts as no result.
    return !ec && size > 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace qn::models
