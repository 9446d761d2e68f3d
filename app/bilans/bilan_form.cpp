/*
 * Drives the assessment form from one static table of rows, each giving a field's name, kind,
 * label, limits and, where there is one, the Bilan member that holds it. The constructor turns the
 * rows into form fields with their rules and choices. After that, fill() loads a stored record or
 * process() loads a posted request, validate() runs the rules, and populate() writes the values
 * back to a record. Both directions visit the same member pointer, so a column's C++ type decides
 * how its text is read and written. context() and data() export the form's current state as JSON,
 * the first with ready HTML for the page, the second with typed values.
 */
#include "app/bilans/bilan_form.hpp"

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <limits>
#include <stdexcept>
#include <variant>

#include <nlohmann/json.hpp>

#include "app/constants/bilan_vocabulary.hpp"
#include "app/models/assessment_type.hpp"
#include "app/models/bilan.hpp"
#include "app/utils/dates.hpp"
#include "framework/forms/web.hpp"
#include "framework/http/json_body.hpp"
#include "framework/http/request.hpp"
#include "framework/sql/model.hpp"
#include "framework/sql/schema.hpp"
#include "framework/template/value.hpp"

namespace qn::bilans {

namespace {

using forms::Field;
using forms::FieldKind;
using forms::Form;
using forms::Rule;
using forms::RuleResult;
using models::Bilan;
using nlohmann::ordered_json;

// Shown when a file name has none of the four extensions that images_and_pdf_only() accepts.
constexpr const char* kImagesEtPdf = "Images et PDF uniquement!";

// Where a field's value lives in the record; monostate for the entry fields without a column.
using BilanColumn =
    std::variant<std::monostate, std::optional<std::string> Bilan::*, std::string Bilan::*, std::optional<int> Bilan::*,
                 std::optional<double> Bilan::*, std::optional<bool> Bilan::*, bool Bilan::*,
                 std::optional<sql::Timestamp> Bilan::*, sql::Timestamp Bilan::*>;

// Decides which rule bilan_rules() puts first: optional and required each add theirs, none adds
// neither. Range, integer and file rules depend on the row's limits and kind, not on this value.
enum class BilanNeed { none, optional, required };

// One field of the form. Choice lists come from the vocabulary by the field's name.
struct BilanFieldRow {
  // The key that ties everything together: form field name, HTML id and name, vocabulary key and
  // JSON key. It has to outlive the table, because bilan_field_row() keeps views of it; string
  // literals do.
  const char* name;
  FieldKind kind;
  const char* label;
  // With monostate, fill() and populate() match no branch and leave both the form field and the
  // record alone, so such a value has to be read by the caller through value(), checked() or
  // codes().
  BilanColumn column;
  // Optional unless the row says otherwise; the hidden, yes/no and button helpers pass none
  // instead.
  BilanNeed need = BilanNeed::optional;
  // Either end may stay open: range(0, std::nullopt) gives a lower limit only. The pair feeds both
  // the number_range rule and the min and max attributes of the input, so page and server agree.
  std::optional<double> min{};
  std::optional<double> max{};
  const char* placeholder = nullptr;
  // Zero leaves the rows attribute out of the textarea and the "rows" key out of the hint.
  int rows = 0;
  // Read for decimal inputs only: integer inputs are written with step 1 whatever stands here, and
  // a decimal row without a step gets "any".
  const char* step = nullptr;
  // Changes only how the field is drawn. The kind stays as it was, so a hidden integer is still
  // checked and stored as an integer.
  bool hidden = false;

  // Like the other modifiers below, returns a changed copy and leaves the row itself untouched, so
  // calls can be chained on the temporary that a row helper returns, as in text_row(...).ph("...")
  // inside the table.
  BilanFieldRow ph(const char* text) const {
    auto r = *this;
    r.placeholder = text;
    return r;
  }
  BilanFieldRow lines(int n) const {
    auto r = *this;
    r.rows = n;
    return r;
  }
  BilanFieldRow range(std::optional<double> lo, std::optional<double> hi) const {
    auto r = *this;
    r.min = lo;
    r.max = hi;
    return r;
  }
  BilanFieldRow stepped(const char* s) const {
    auto r = *this;
    r.step = s;
    return r;
  }
  // Used for the DEM measures: the page's calculator fills them, but they keep their numeric kind
  // and with it the range and integer rules, which a plain hidden_row would not have.
  BilanFieldRow shown_hidden() const {
    auto r = *this;
    r.hidden = true;
    return r;
  }
  BilanFieldRow needs(BilanNeed n) const {
    auto r = *this;
    r.need = n;
    return r;
  }
};

// No column by default, as for patient_id, which fill() sets by hand. With no need, no limits and
// a kind without rules of its own, such a field gets an empty rule list.
BilanFieldRow hidden_row(const char* n, const char* l, BilanColumn c = {}) { return {n, FieldKind::hidden, l, c, BilanNeed::none}; }
BilanFieldRow text_row(const char* n, const char* l, BilanColumn c) { return {n, FieldKind::text, l, c}; }
// The aggregate is completed through ph() and lines() because the placeholder and row count sit
// behind members that keep their defaults here.
BilanFieldRow longtext_row(const char* n, const char* l, BilanColumn c, const char* p, int rows) {
  return BilanFieldRow{n, FieldKind::textarea, l, c}.ph(p).lines(rows);
}
BilanFieldRow integer_row(const char* n, const char* l, BilanColumn c) { return {n, FieldKind::integer, l, c}; }
BilanFieldRow decimal_row(const char* n, const char* l, BilanColumn c) { return {n, FieldKind::decimal, l, c}; }
// A box left unticked is a valid answer, hence no need rule. The column may be a plain or an
// optional bool; both fill() and populate() handle the two.
BilanFieldRow yesno_row(const char* n, const char* l, BilanColumn c = {}) { return {n, FieldKind::checkbox, l, c, BilanNeed::none}; }
BilanFieldRow day_row(const char* n, const char* l, BilanColumn c) { return {n, FieldKind::date, l, c}; }
BilanFieldRow single_row(const char* n, const char* l, BilanColumn c) { return {n, FieldKind::select, l, c}; }
BilanFieldRow multiple_row(const char* n, const char* l, BilanColumn c) { return {n, FieldKind::multiselect, l, c}; }
// Takes the optional text member directly rather than a BilanColumn, so a file row on a column of
// another type does not compile. The column is declared for the table's sake: fill() and
// populate() skip file rows.
BilanFieldRow file_row(const char* n, const char* l, std::optional<std::string> Bilan::*c) { return {n, FieldKind::file, l, c}; }
BilanFieldRow button_row(const char* n, const char* l) { return {n, FieldKind::submit, l, {}, BilanNeed::none}; }

// Passed where a helper has no default for its column, so that a row without one says so in the
// table.
constexpr std::monostate kBilanNoColumn{};

// The fields in their declared order; the page posts these names, and those with a column share its name.
const std::vector<BilanFieldRow>& bilan_field_rows() {
  // Built once, on first use, and not changed afterwards. That matters because bilan_field_row()
  // keeps pointers into this vector, which a later insertion could leave dangling. A new field
  // needs just a row here; the form, the JSON exports and the lists of file and multiple-choice
  // fields follow from it.
  static const std::vector<BilanFieldRow> rows = [] {
    return std::vector<BilanFieldRow>{
        // Header.
        hidden_row("patient_id", "Patient ID"),
        single_row("type_bilan", "Type de bilan", kBilanNoColumn).needs(BilanNeed::required),
        day_row("date_bilan", "Date du bilan", &Bilan::date_bilan),
        text_row("prescripteur", "Prescripteur", &Bilan::prescripteur),
        text_row("ordonnance_ref", "Référence ordonnance", &Bilan::ordonnance_ref),
        day_row("ordonnance_date", "Date de l'ordonnance", &Bilan::ordonnance_date),
        single_row("lieu", "Lieu", &Bilan::lieu),
        integer_row("duree_minutes", "Durée (minutes)", &Bilan::duree_minutes).range(1, 240),
        yesno_row("ajouter_en_comptabilite", "Ajouter en comptabilité"),
        // Anamnesis.
        text_row("bilan_recommande_par", "Bilan recommandé par", &Bilan::bilan_recommande_par).ph("Médecin, école, famille..."),
        longtext_row("symptomes_visuels", "Symptômes visuels", &Bilan::symptomes_visuels,
                 "Décrivez les symptômes visuels rapportés...", 3),
        longtext_row("antecedents_generaux", "Antécédents généraux", &Bilan::antecedents_generaux,
                 "Antécédents médicaux généraux...", 3),
        longtext_row("antecedents_familiaux", "Antécédents familiaux", &Bilan::antecedents_familiaux,
                 "Antécédents familiaux pertinents...", 3),
        single_row("antecedents_ophtalmologiques", "Antécédents ophtalmologiques", &Bilan::antecedents_ophtalmologiques),
        text_row("antecedents_ophtalmologiques_autre", "Précisions antécédents ophtalmologiques", kBilanNoColumn)
            .ph("Précisez si autre..."),
        longtext_row("traitement", "Traitement actuel", &Bilan::traitement, "Traitements en cours...", 2),
        text_row("derniere_visite_ophtalmo_od", "Résultat OD", &Bilan::derniere_visite_ophtalmo_od).ph("ex: +2.00 (-1.00) 90°"),
        text_row("derniere_visite_ophtalmo_og", "Résultat OG", &Bilan::derniere_visite_ophtalmo_og).ph("ex: +1.50 (-0.75) 85°"),
        yesno_row("sous_cycloplegique", "Sous Cyclopégique", &Bilan::sous_cycloplegique),
        longtext_row("bilan_orl", "Bilan ORL", &Bilan::bilan_orl, "Résultats du bilan ORL si réalisé...", 2),
        single_row("grossesse", "Grossesse", &Bilan::grossesse),
        longtext_row("grossesse_details", "Détails grossesse", kBilanNoColumn, "Précisions sur la grossesse...", 2),
        multiple_row("accouchement", "Accouchement", &Bilan::accouchement),
        longtext_row("accouchement_details", "Détails accouchement", kBilanNoColumn, "Précisions sur l'accouchement...", 2),
        decimal_row("poids_naissance", "Poids de naissance (kg)", &Bilan::poids_naissance).range(0, 10).ph("ex: 3.2").stepped("0.1"),
        decimal_row("taille_naissance", "Taille de naissance (cm)", &Bilan::taille_naissance).range(20, 70).ph("ex: 50").stepped("0.5"),
        integer_row("apgar", "APGAR", &Bilan::apgar).range(1, 10).ph("Score de 1 à 10"),
        decimal_row("perimetre_cranien", "Périmètre crânien (cm)", &Bilan::perimetre_cranien).range(20, 60).ph("ex: 35").stepped("0.5"),
        single_row("sommeil", "Sommeil", &Bilan::sommeil),
        longtext_row("sommeil_details", "Détails sommeil", kBilanNoColumn, "Précisions sur le sommeil...", 2),
        single_row("alimentation", "Alimentation", &Bilan::alimentation),
        longtext_row("alimentation_details", "Détails alimentation", kBilanNoColumn, "Précisions sur l'alimentation...", 2),
        single_row("acquisitions_motrices_autonomie", "Acquisitions motrices - Autonomie", &Bilan::acquisitions_motrices_autonomie),
        multiple_row("acquisitions_motrices_general", "Acquisitions motrices - Général", &Bilan::acquisitions_motrices_general),
        longtext_row("acquisitions_motrices_details", "Détails acquisitions motrices", kBilanNoColumn,
                 "Précisions sur les acquisitions motrices...", 2),
        multiple_row("amenagements_scolaires", "Aménagements scolaires", &Bilan::amenagements_scolaires),
        text_row("amenagements_scolaires_autre", "Autres aménagements", kBilanNoColumn).ph("Précisez si autre..."),
        multiple_row("socialisation_ecole", "Socialisation à l'école", &Bilan::socialisation_ecole),
        multiple_row("activites_extra_scolaires", "Activités extra-scolaires", &Bilan::activites_extra_scolaires),
        text_row("activites_extra_scolaires_autre", "Autres activités", kBilanNoColumn).ph("Précisez si autre..."),
        decimal_row("temps_ecran_heures", "Temps d'écran par jour (heures)", &Bilan::temps_ecran_heures)
            .range(0, 24).ph("ex: 2.5").stepped("0.5"),
        longtext_row("comportement", "Comportement", &Bilan::comportement, "Description du comportement de l'enfant...", 4),
        multiple_row("communication_visuelle", "Communication visuelle", &Bilan::communication_visuelle),
        // Visual tests.
        text_row("acuite_visuelle_od_sc", "Acuité visuelle OD (SC)", &Bilan::acuite_visuelle_od_sc).ph("ex: 12/10ème (5/5)"),
        text_row("acuite_visuelle_og_sc", "Acuité visuelle OG (SC)", &Bilan::acuite_visuelle_og_sc).ph("ex: 12/10ème (5/5)"),
        text_row("acuite_visuelle_od_p", "Acuité visuelle OD (P)", &Bilan::acuite_visuelle_od_p).ph("ex: P1,5"),
        text_row("acuite_visuelle_og_p", "Acuité visuelle OG (P)", &Bilan::acuite_visuelle_og_p).ph("ex: P1,5"),
        text_row("acuite_visuelle_od_ac", "Acuité visuelle OD (AC)", kBilanNoColumn).ph("ex: 12/10ème (5/5)"),
        text_row("acuite_visuelle_og_ac", "Acuité visuelle OG (AC)", kBilanNoColumn).ph("ex: 12/10ème (5/5)"),
        text_row("acuite_visuelle_od_p_ac", "Acuité visuelle OD (P - AC)", kBilanNoColumn).ph("ex: P1,5"),
        text_row("acuite_visuelle_og_p_ac", "Acuité visuelle OG (P - AC)", kBilanNoColumn).ph("ex: P1,5"),
        text_row("acuite_visuelle_echelle", "Échelle utilisée", kBilanNoColumn).ph("ex: Échelle de Monoyer, Dessins..."),
        text_row("acuite_binoculaire", "Acuité binoculaire", &Bilan::acuite_binoculaire).ph("ex: 12/10 P1,5"),
        text_row("swaine_od", "Swaine OD", &Bilan::swaine_od).ph("ex: 7/10ème"),
        text_row("swaine_og", "Swaine OG", &Bilan::swaine_og).ph("ex: 10/10ème"),
        text_row("refraction_od", "Réfraction OD", &Bilan::refraction_od).ph("Mesure Handy Ref-K Nidek"),
        text_row("refraction_og", "Réfraction OG", &Bilan::refraction_og).ph("Mesure Handy Ref-K Nidek"),
        text_row("vision_stereoscopique_tno", "Vision stéréoscopique (Test de TNO)", &Bilan::vision_stereoscopique_tno),
        text_row("position_tete", "Position de tête", &Bilan::position_tete),
        text_row("test_lang_i", "Test de LANG I", &Bilan::test_lang_i),
        text_row("asc_vision_loin", "ASC: Vision de loin", &Bilan::asc_vision_loin),
        text_row("asc_vision_pres", "ASC: Vision de près", &Bilan::asc_vision_pres),
        text_row("mobilite", "Mobilité", &Bilan::mobilite),
        text_row("test_convergence_ppc_rdc", "Test de convergence (PPC/RDC)", &Bilan::test_convergence_ppc_rdc),
        text_row("verre_rouge_loin", "Verre rouge: Vision de loin", &Bilan::verre_rouge_loin),
        text_row("verre_rouge_pres", "Verre rouge: Vision de près", &Bilan::verre_rouge_pres),
        text_row("divergence_loin", "Divergence de loin", &Bilan::divergence_loin).ph("r"),
        text_row("divergence_pres", "Divergence de près", &Bilan::divergence_pres).ph("r"),
        text_row("convergence_loin", "Convergence de loin", &Bilan::convergence_loin).ph("r"),
        text_row("convergence_pres", "Convergence de près", &Bilan::convergence_pres).ph("r"),
        text_row("facilite_vergence", "Facilité de vergence", &Bilan::facilite_vergence),
        text_row("odg", "ODG", &Bilan::odg),
        text_row("fixation", "Fixation (secondes)", &Bilan::fixation).ph("secondes / secondes / secondes"),
        single_row("poursuite_aptitude", "Poursuite: Aptitude", &Bilan::poursuite_aptitude),
        single_row("poursuite_precision", "Poursuite: Précision", &Bilan::poursuite_precision),
        single_row("poursuite_mouvements_tete", "Poursuite: Mouvements de tête", &Bilan::poursuite_mouvements_tete),
        single_row("poursuite_mouvements_corps", "Poursuite: Mouvements du corps", &Bilan::poursuite_mouvements_corps),
        single_row("saccades_amplitude", "Saccades: Amplitude", &Bilan::saccades_amplitude),
        single_row("saccades_precision", "Saccades: Précision", &Bilan::saccades_precision),
        single_row("saccades_mouvements_tete", "Saccades: Mouvements de tête", &Bilan::saccades_mouvements_tete),
        single_row("saccades_mouvements_corps", "Saccades: Mouvements du corps", &Bilan::saccades_mouvements_corps),
        single_row("vision_couleurs_od", "Vision des couleurs (Ishihara) OD", &Bilan::vision_couleurs_od),
        single_row("vision_couleurs_og", "Vision des couleurs (Ishihara) OG", &Bilan::vision_couleurs_og),
        text_row("sensibilite_contrastes", "Sensibilité aux contrastes", &Bilan::sensibilite_contrastes)
            .ph("Ex: 1.65 log (Pelli-Robson)"),
        single_row("champ_visuel_type", "Type de champ visuel", &Bilan::champ_visuel_type),
        longtext_row("champ_visuel_resultats", "Résultats du champ visuel", &Bilan::champ_visuel_resultats,
                 "Résultats du champ visuel, anomalies détectées...", 3),
        single_row("worth_loin", "Test de Worth (loin)", &Bilan::worth_loin),
        single_row("worth_pres", "Test de Worth (près)", &Bilan::worth_pres),
        single_row("bagolini", "Test de Bagolini", &Bilan::bagolini),
        text_row("maddox", "Test de Maddox", &Bilan::maddox).ph("Ex: Hyperphorie droite 2Δ"),
        single_row("lancaster_type", "Lancaster / Hess-Weiss", &Bilan::lancaster_type),
        longtext_row("lancaster_resultats", "Résultats Lancaster", &Bilan::lancaster_resultats, "Résultats détaillés...", 2),
        single_row("reflexes_photo_od", "Réflexe photomoteur OD", &Bilan::reflexes_photo_od),
        single_row("reflexes_photo_og", "Réflexe photomoteur OG", &Bilan::reflexes_photo_og),
        // Neurovisual tests.
        longtext_row("attention_visuelle", "Attention visuelle", &Bilan::attention_visuelle,
                 "Description de l'attention visuelle...", 4),
        text_row("ecart_type", "Écart type", &Bilan::ecart_type),
        file_row("resultat_dem_test", "Résultat DEM Test", &Bilan::resultat_dem_test),
        file_row("resultat_pvse", "Résultat PVSE", &Bilan::resultat_pvse),
        file_row("resultat_tvps", "Résultat TVPS", &Bilan::resultat_tvps),
        file_row("resultat_mvpt4", "Résultat MVPT4", &Bilan::resultat_mvpt4),
        file_row("resultat_dtvp", "Résultat DTVP", &Bilan::resultat_dtvp),
        decimal_row("resultat_davis", "Résultat DAVIS", &Bilan::resultat_davis).range(0, std::nullopt)
            .ph("Nombre de O reliés en 1 minute"),
        single_row("davis_analyse", "Analyse DAVIS", &Bilan::davis_analyse),
        longtext_row("test_barrage_h", "Test de barrage des H", &Bilan::test_barrage_h, "Stratégie, erreurs, temps...", 4),
        integer_row("test_cloches_score", "Test des cloches - Score (/35)", &Bilan::test_cloches_score).range(0, 35).ph("Score /35"),
        longtext_row("test_cloches_strategie", "Test des cloches - Stratégie", &Bilan::test_cloches_strategie,
                 "Stratégie d'exploration...", 3),
        integer_row("vitesse_lecture", "Vitesse de lecture (mots/min)", &Bilan::vitesse_lecture).range(0, std::nullopt).ph("Ex: 120"),
        single_row("qualite_lecture", "Qualité de lecture", &Bilan::qualite_lecture),
        integer_row("distance_lecture", "Distance de lecture (cm)", &Bilan::distance_lecture).range(0, std::nullopt).ph("Ex: 30"),
        multiple_row("strategie_lecture", "Stratégies de lecture", &Bilan::strategie_lecture),
        single_row("qualite_ecriture", "Qualité de l'écriture", &Bilan::qualite_ecriture),
        longtext_row("ecriture_observations", "Observations écriture", &Bilan::ecriture_observations,
                 "Copie lente, oublis de lettres, fautes de copie...", 3),
        longtext_row("etoile_thomas", "Test de l'étoile de Thomas (piquage)", &Bilan::etoile_thomas,
                 "Résultats du test de piquage dans les différentes directions du regard...", 3),
        longtext_row("structuration_spatiale", "Structuration spatiale", &Bilan::structuration_spatiale,
                 "Capacité d'orientation, repérage, déplacement dans l'environnement...", 3),
        single_row("coordination_oeil_main", "Coordination œil-main", &Bilan::coordination_oeil_main),
        // DEM test: the calculator's measures and results travel through the page in hidden inputs.
        integer_row("dem_age", "Âge DEM", &Bilan::dem_age).shown_hidden(),
        decimal_row("dem_vertical_a", "Vertical A", &Bilan::dem_vertical_a).range(0, std::nullopt).shown_hidden(),
        decimal_row("dem_vertical_b", "Vertical B", &Bilan::dem_vertical_b).range(0, std::nullopt).shown_hidden(),
        decimal_row("dem_horizontal", "Horizontal", &Bilan::dem_horizontal).range(0, std::nullopt).shown_hidden(),
        integer_row("dem_substitution", "Substitutions", &Bilan::dem_substitution).range(0, std::nullopt).shown_hidden(),
        integer_row("dem_omission", "Omissions", &Bilan::dem_omission).range(0, std::nullopt).shown_hidden(),
        integer_row("dem_addition", "Additions", &Bilan::dem_addition).range(0, std::nullopt).shown_hidden(),
        integer_row("dem_transposition", "Transpositions", &Bilan::dem_transposition).range(0, std::nullopt).shown_hidden(),
        hidden_row("dem_chart_type", "Type de graphique", &Bilan::dem_chart_type),
        hidden_row("dem_classification", "Classification DEM", &Bilan::dem_classification),
        hidden_row("dem_results_json", "Résultats JSON", &Bilan::dem_results_json),
        hidden_row("dem_charts_json", "Graphiques JSON", &Bilan::dem_charts_json),
        // Low vision.
        single_row("bv_pathologie", "Pathologie en cause", &Bilan::bv_pathologie),
        single_row("bv_stade", "Stade de la maladie", &Bilan::bv_stade),
        single_row("bv_evolution", "Évolution", &Bilan::bv_evolution),
        longtext_row("bv_activites_abandonnees", "Activités abandonnées", &Bilan::bv_activites_abandonnees,
                 "Ex: lecture, conduite, tricot, jeux de société...", 3),
        multiple_row("bv_difficultes", "Difficultés principales", &Bilan::bv_difficultes),
        single_row("bv_autonomie_deplacements", "Autonomie dans les déplacements", &Bilan::bv_autonomie_deplacements),
        longtext_row("bv_attentes_objectifs", "Attentes et objectifs du patient", &Bilan::bv_attentes_objectifs,
                 "Que souhaite retrouver le patient ? Quels sont ses objectifs prioritaires ?", 3),
        text_row("bv_acuite_od_logmar", "Acuité OD (LogMAR)", &Bilan::bv_acuite_od_logmar).ph("Ex: 1.0"),
        text_row("bv_acuite_og_logmar", "Acuité OG (LogMAR)", &Bilan::bv_acuite_og_logmar).ph("Ex: 1.2"),
        text_row("bv_acuite_bino_logmar", "Acuité binoculaire (LogMAR)", &Bilan::bv_acuite_bino_logmar).ph("Ex: 0.9"),
        text_row("bv_champ_visuel_od", "Champ visuel OD (degrés)", &Bilan::bv_champ_visuel_od).ph("OD: Ex: 20°"),
        text_row("bv_champ_visuel_og", "Champ visuel OG (degrés)", &Bilan::bv_champ_visuel_og).ph("OG: Ex: 15°"),
        longtext_row("bv_champ_visuel_details", "Champ visuel - détails", &Bilan::bv_champ_visuel_details,
                 "Scotomes, amputation, rétrécissement...", 2),
        text_row("bv_contrastes", "Sensibilité aux contrastes (Pelli-Robson)", &Bilan::bv_contrastes).ph("Ex: 0.75 log"),
        single_row("bv_amsler", "Test d'Amsler", &Bilan::bv_amsler),
        longtext_row("bv_amsler_details", "Détails Amsler", &Bilan::bv_amsler_details,
                 "Description des métamorphopsies, localisation du scotome...", 2),
        single_row("bv_zrp", "Zone rétinienne préférentielle (ZRP)", &Bilan::bv_zrp),
        single_row("bv_excentration", "Capacités d'excentration", &Bilan::bv_excentration),
        longtext_row("bv_excentration_details", "Détails excentration", &Bilan::bv_excentration_details,
                 "Le patient utilise-t-il spontanément une zone périphérique ?", 2),
        longtext_row("bv_strategies_exploration", "Stratégies d'exploration visuelle", &Bilan::bv_strategies_exploration,
                 "Comment le patient explore-t-il son environnement ? Mouvements de tête ? Balayage ?", 3),
        single_row("bv_coordination", "Coordination oculo-manuelle", &Bilan::bv_coordination),
        single_row("bv_eclairage", "Éclairage optimal", &Bilan::bv_eclairage),
        single_row("bv_eblouissement", "Sensibilité à l'éblouissement", &Bilan::bv_eblouissement),
        text_row("bv_contrastes_optimaux", "Contrastes optimaux", &Bilan::bv_contrastes_optimaux)
            .ph("Ex: Fond blanc / écriture noire"),
        multiple_row("bv_aides_actuelles", "Aides optiques déjà utilisées", &Bilan::bv_aides_actuelles),
        longtext_row("bv_aides_testees", "Aides testées lors du bilan", &Bilan::bv_aides_testees,
                 "Ex: Loupe x10 : amélioration lecture mais fatigue. Lampe LED : très efficace...", 4),
        longtext_row("bv_aides_recommandees", "Aides recommandées", &Bilan::bv_aides_recommandees,
                 "Préconisations d'aides techniques...", 4),
        multiple_row("bv_adaptations", "Adaptations environnementales", &Bilan::bv_adaptations),
        yesno_row("bv_orientation_opticien", "Orienter vers un opticien spécialisé basse vision", &Bilan::bv_orientation_opticien),
        longtext_row("bv_orientation_centre", "Orientation vers centre spécialisé", &Bilan::bv_orientation_centre,
                 "Centre de rééducation pluriprofessionnel, association...", 2),
        longtext_row("bv_objectifs_reeducation", "Objectifs de rééducation", &Bilan::bv_objectifs_reeducation,
                 "Ex: Retrouver la lecture du journal 30 min/jour, améliorer l'autonomie dans les déplacements...", 4),
        integer_row("bv_nb_seances", "Nombre de séances prévu", &Bilan::bv_nb_seances).range(1, 60).ph("10"),
        single_row("bv_reeducation_proposee", "Rééducation proposée", &Bilan::bv_reeducation_proposee),
        // Conclusions.
        longtext_row("conclusion_plan_visuel", "Sur le plan visuel", &Bilan::conclusion_plan_visuel,
                 "Conclusion sur le plan visuel...", 4),
        longtext_row("conclusion_plan_neurovisuel", "Sur le plan neurovisuel", &Bilan::conclusion_plan_neurovisuel,
                 "Conclusion sur le plan neurovisuel...", 4),
        longtext_row("prise_en_charge", "Prise en charge", &Bilan::prise_en_charge, "Recommandations de prise en charge...", 3),
        longtext_row("prise_en_charge_reeducation", "Prise en charge rééducation", &Bilan::prise_en_charge_reeducation,
                 "Plan de rééducation...", 3),
        longtext_row("conclusion_generale", "Conclusion générale", &Bilan::conclusion_generale,
                 "Conclusion générale du bilan...", 4),
        yesno_row("difficultes_lecture", "Présente certaines difficultés: Lecture", &Bilan::difficultes_lecture),
        yesno_row("difficultes_ecriture", "Présente certaines difficultés: Écriture", &Bilan::difficultes_ecriture),
        yesno_row("trouble_attentionnel", "Un trouble attentionnel", &Bilan::trouble_attentionnel),
        yesno_row("haut_potentiel_intellectuel", "Un haut potentiel intellectuel est suspecté", &Bilan::haut_potentiel_intellectuel),
        yesno_row("bilan_psychomotricite", "Bilans réalisés en psychomotricité", &Bilan::bilan_psychomotricite),
        yesno_row("bilan_ergotherapie", "Bilans réalisés en ergothérapie", &Bilan::bilan_ergotherapie),
        yesno_row("bilan_orthophonie", "Bilans réalisés en orthophonie", &Bilan::bilan_orthophonie),
        yesno_row("bilan_psychologie", "Bilans réalisés en psychologie", &Bilan::bilan_psychologie),
        single_row("eval_acuite_visuelle", "Acuité visuelle", &Bilan::eval_acuite_visuelle),
        single_row("eval_vision_stereoscopique", "Vision stéréoscopique", &Bilan::eval_vision_stereoscopique),
        single_row("eval_motilite", "La motilité", &Bilan::eval_motilite),
        single_row("eval_motricite_conjuguee", "La motricité conjuguée", &Bilan::eval_motricite_conjuguee),
        single_row("eval_capacites_fusionnelles", "Les capacités fusionnelles", &Bilan::eval_capacites_fusionnelles),
        single_row("eval_facilites_vergences", "Les facilités de vergences", &Bilan::eval_facilites_vergences),
        single_row("eval_capacites_accommodatives", "Les capacités accommodatives", &Bilan::eval_capacites_accommodatives),
        // Status and actions.
        single_row("statut", "Statut du bilan", &Bilan::statut).needs(BilanNeed::required),
        button_row("submit", "Enregistrer le bilan"),
        button_row("valider", "Valider le bilan"),
        button_row("generer_rapport_ia", "Générer un rapport IA"),
    };
  }();
  return rows;
}

// Finds a row by name through an index built on first use. An unknown name throws
// std::out_of_range. Since emplace() keeps the first entry for a key, a name repeated in the table
// would resolve to its first row.
const BilanFieldRow& bilan_field_row(std::string_view name) {
  static const auto by_name = [] {
    std::map<std::string_view, const BilanFieldRow*> m;
    for (const auto& r : bilan_field_rows()) m.emplace(r.name, &r);
    return m;
  }();
  const auto it = by_name.find(name);
  if (it == by_name.end()) throw std::out_of_range("champ de bilan inconnu : " + std::string(name));
  return *it->second;
}

// Indexes the vocabulary by field once and returns a reference that stays valid for the life of
// the program. A field absent from the vocabulary gets the shared empty list, not an error, so a
// select row whose name has no entry there would be drawn without options.
const Choices& vocabulary_choices(std::string_view name) {
  static const auto lists = [] {
    std::map<std::string_view, Choices> m;
    for (const auto& entry : constants::bilan_vocabulary()) {
      // Several entries for the same field add to one list, in vocabulary order.
      auto& list = m[entry.field];
      for (const auto& c : entry.choices) list.emplace_back(std::string(c.code), std::string(c.label));
    }
    return m;
  }();
  static const Choices none;
  const auto it = lists.find(name);
  return it == lists.end() ? none : it->second;
}

// Ignores case in `s` only: its characters are lowered, the suffix is compared as it stands. The
// suffix must therefore be given in lower case; "SCAN.PDF" ends with ".pdf", but nothing would
// match ".PDF".
bool bilan_ends_with_ci(std::string_view s, std::string_view suffix) {
  // Has to come first: with a shorter text the start position computed below would lie before the
  // beginning of `s`.
  if (s.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), s.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

// Judges the posted file name by its ending. An empty name matches no extension and would be
// refused by this rule alone, which is why bilan_rules() puts the need rule ahead of it.
Rule images_and_pdf_only() {
  return [](const Field& f, const Form&) -> RuleResult {
    for (const char* ext : {".jpg", ".jpeg", ".png", ".pdf"})
      if (bilan_ends_with_ci(f.value, ext)) return {};
    return {kImagesEtPdf, false};
  };
}

// The columns are 32-bit integers: a longer whole number is refused rather than cut.
Rule fits_int_column() {
  // A value that form.integer() cannot give passes here, since there is nothing to measure. With
  // 32-bit int, 3000000000 is above 2147483647 and is refused, so the narrowing cast in populate()
  // loses nothing on a validated form.
  return [](const Field& f, const Form& form) -> RuleResult {
    const auto v = form.integer(f.name);
    if (v && (*v > std::numeric_limits<int>::max() || *v < std::numeric_limits<int>::min()))
      return {"Nombre entier invalide.", false};
    return {};
  };
}

// Accepts a text only if it is one whole integer. "7" and "007" both give 7; "7a" stops before the
// end, " 7" and "+7" do not start with a digit or minus, and a number beyond 64 bits sets an error
// code, so these four give nothing.
std::optional<std::int64_t> parse_type_id(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Reads the exact form YYYY-MM-DD that a date input posts and returns midnight of that day.
// Anything else, the empty text included, gives nothing, which populate() stores as no date or,
// for a column that must have one, as no change.
std::optional<sql::Timestamp> parse_bilan_day(std::string_view text) {
  // The length is tested before the dashes are looked at; it also guarantees that the fixed
  // positions 0, 5 and 8 read below stay inside the text.
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int y = 0;
  unsigned m = 0, d = 0;
  // Requires the number to use up its whole slot: for a month written "1a" from_chars stops after
  // the 1, the end pointer differs, and the date is refused.
  const auto num = [&text](std::size_t pos, std::size_t len, auto& out) {
    auto [p, ec] = std::from_chars(text.data() + pos, text.data() + pos + len, out);
    return ec == std::errc() && p == text.data() + pos + len;
  };
  if (!num(0, 4, y) || !num(5, 2, m) || !num(8, 2, d)) return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{year{y}, month{m}, std::chrono::day{d}};
  // Digits alone do not make a day: 2023-02-29 parses into three numbers and is turned down here,
  // while 2024-02-29 passes.
  if (!ymd.ok()) return std::nullopt;
  return sql::Timestamp{sys_days{ymd}.time_since_epoch()};
}

// Gives the shortest text that reads back to the same double, with a dot whatever the locale, as a
// number input expects: 3.2 gives "3.2" and 240.0 gives "240". std::to_string would write
// "3.200000" and serves only if to_chars fails.
std::string bilan_number_text(double v) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, p) : std::to_string(v);
}

// The word the page receives as "kind". It follows the row's kind alone, so a row drawn as a
// hidden input still reports "integer" or "decimal"; its hint carries the hidden mark instead.
const char* bilan_kind_name(const BilanFieldRow& r) {
  switch (r.kind) {
    case FieldKind::hidden: return "hidden";
    case FieldKind::textarea: return "textarea";
    case FieldKind::integer: return "integer";
    case FieldKind::decimal: return "decimal";
    case FieldKind::checkbox: return "checkbox";
    case FieldKind::date: return "date";
    case FieldKind::select: return "select";
    case FieldKind::multiselect: return "multi_checkbox";
    case FieldKind::file: return "file";
    case FieldKind::submit: return "submit";
    default: return "text";
  }
}

// Starts with a space, so it can be appended straight after a tag name or another attribute. The
// value is escaped; the name is written as given and must therefore be a fixed attribute name, as
// in the calls here.
void bilan_attr(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  tmpl::html_escape_append(out, value);
  out += '"';
}

// Draws one control: the row supplies the layout (limits, rows, placeholder), the form field the
// live state (value, errors, choices). The tick is passed in because it is the form that works it
// out. Text, number and date inputs break out of the switch with their tag still open, so that the
// placeholder and the closing bracket are added once at the end; the other kinds return complete.
std::string bilan_input_html(const BilanFieldRow& r, const Field& f, bool is_checked) {
  std::string out;
  const bool invalid = !f.errors.empty();
  // Writes the part common to the input types and leaves the tag open for more attributes; each
  // caller must close it. An empty css drops the class altogether, and with it the is-invalid
  // mark.
  const auto input = [&](std::string_view type, std::string_view css) {
    out += "<input";
    bilan_attr(out, "type", type);
    if (!css.empty()) bilan_attr(out, "class", invalid ? std::string(css) + " is-invalid" : std::string(css));
    bilan_attr(out, "id", f.name);
    bilan_attr(out, "name", f.name);
  };
  // Must precede the switch: a row such as dem_age has kind integer and would otherwise come out
  // as a visible number input. Limits are not written on the hidden input, but the rules still
  // check them when the form is posted.
  if (r.hidden || r.kind == FieldKind::hidden) {
    input("hidden", "");
    bilan_attr(out, "value", f.value);
    out += '>';
    return out;
  }
  switch (r.kind) {
    case FieldKind::textarea:
      out += "<textarea";
      bilan_attr(out, "class", invalid ? "form-control is-invalid" : "form-control");
      bilan_attr(out, "id", f.name);
      bilan_attr(out, "name", f.name);
      if (r.rows > 0) bilan_attr(out, "rows", std::to_string(r.rows));
      // A limit of zero means that none is known, and no attribute is written; maxlength="0" would
      // block all typing.
      if (f.max_length > 0) bilan_attr(out, "maxlength", std::to_string(f.max_length));
      if (r.placeholder) bilan_attr(out, "placeholder", r.placeholder);
      out += '>';
      // A leading newline would be swallowed by the parser: keep the value's own.
      out += '\n';
      tmpl::html_escape_append(out, f.value);
      out += "</textarea>";
      return out;
    case FieldKind::checkbox:
      input("checkbox", "form-check-input");
      // The same "y" that fill() and the constructor use for a ticked box. A browser posts nothing
      // at all for an unticked one.
      bilan_attr(out, "value", "y");
      if (is_checked) out += " checked";
      out += '>';
      return out;
    case FieldKind::select:
      out += "<select";
      bilan_attr(out, "class", invalid ? "form-select form-control is-invalid" : "form-select form-control");
      bilan_attr(out, "id", f.name);
      bilan_attr(out, "name", f.name);
      // Selects are the only controls that get the browser's own required check; for other kinds a
      // required need would be enforced by the server rule alone.
      if (r.need == BilanNeed::required) out += " required";
      out += '>';
      for (const auto& [code, label] : f.choices) {
        out += "<option";
        bilan_attr(out, "value", code);
        // If no code equals the value, no option is marked and the browser shows the first one of
        // the list.
        if (code == f.value) out += " selected";
        out += '>';
        tmpl::html_escape_append(out, label);
        out += "</option>";
      }
      out += "</select>";
      return out;
    case FieldKind::multiselect:
      return MultiCheckboxField::render(f);
    case FieldKind::file:
      input("file", "form-control");
      // The same four extensions as images_and_pdf_only(); change both together. The attribute
      // only steers the browser's file picker, so the rule has to check the name again. The
      // current value is not written, since browsers ignore one on a file input.
      bilan_attr(out, "accept", ".jpg,.jpeg,.png,.pdf");
      out += '>';
      return out;
    case FieldKind::submit:
      input("submit", "btn btn-primary");
      // For a button the value is its caption, so the label goes there. Whether it was used is
      // read from its presence in the post, by pressed().
      bilan_attr(out, "value", f.label);
      out += '>';
      return out;
    case FieldKind::integer:
    case FieldKind::decimal:
      input("number", "form-control");
      bilan_attr(out, "value", f.value);
      // An open end leaves its attribute out: resultat_davis, with range(0, std::nullopt), gets
      // min="0" and no max.
      if (r.min) bilan_attr(out, "min", bilan_number_text(*r.min));
      if (r.max) bilan_attr(out, "max", bilan_number_text(*r.max));
      // Without a step attribute browsers count in whole steps and reject 2.5, so a decimal row
      // without its own step says "any". poids_naissance asks for "0.1".
      bilan_attr(out, "step", r.kind == FieldKind::integer ? "1" : (r.step ? r.step : "any"));
      break;
    case FieldKind::date:
      input("date", "form-control");
      bilan_attr(out, "value", f.value);
      break;
    default:
      input("text", "form-control");
      bilan_attr(out, "value", f.value);
      if (f.max_length > 0) bilan_attr(out, "maxlength", std::to_string(f.max_length));
      break;
  }
  // Reached by text, number and date inputs only. Textareas write their placeholder themselves,
  // and the remaining kinds return without one.
  if (r.placeholder) bilan_attr(out, "placeholder", r.placeholder);
  out += '>';
  return out;
}

// The "for" attribute repeats the id that bilan_input_html() writes, so a click on the label
// reaches the control. Escapes the label text like any other value.
std::string bilan_label_html(const BilanFieldRow& r, const Field& f) {
  std::string out = "<label";
  bilan_attr(out, "for", f.name);
  bilan_attr(out, "class", r.kind == FieldKind::checkbox ? "form-check-label" : "form-label");
  out += '>';
  tmpl::html_escape_append(out, f.label);
  out += "</label>";
  return out;
}

// Builds the rules in the order they are added to the field, the need rule first so that it meets
// an empty field before the checks on its content. For apgar the list is optional, range 1 to 10,
// fits_int_column; for a checkbox or a button it is empty. The choice check of type_bilan is
// appended later by the constructor.
std::vector<Rule> bilan_rules(const BilanFieldRow& r) {
  std::vector<Rule> rules;
  if (r.need == BilanNeed::optional) rules.push_back(forms::optional());
  if (r.need == BilanNeed::required) rules.push_back(forms::required());
  if (r.min || r.max) rules.push_back(forms::number_range(r.min, r.max));
  if (r.kind == FieldKind::integer) rules.push_back(fits_int_column());
  if (r.kind == FieldKind::file) rules.push_back(images_and_pdf_only());
  return rules;
}

}  // namespace

// Declares the field and its choices in one go. The choices are needed by render(), which draws
// one box per choice.
void MultiCheckboxField::add(Form& form, std::string name, std::string label, Choices choices, std::vector<Rule> rules) {
  // Copied before `name` is moved into the form, because choices() below still needs it.
  const std::string key = name;
  form.add(std::move(name), std::move(label), FieldKind::multiselect, std::move(rules));
  form.choices(key, std::move(choices));
}

// Draws the choices as a list of checkboxes that share the field's name, so the browser posts one
// value per ticked box and the form collects them in `values`. The error mark goes on the list
// itself, not on the single boxes.
std::string MultiCheckboxField::render(const Field& f) {
  std::string out = "<ul";
  bilan_attr(out, "class", f.errors.empty() ? "multi-checkbox" : "multi-checkbox is-invalid");
  bilan_attr(out, "id", f.name);
  out += '>';
  for (std::size_t i = 0; i < f.choices.size(); ++i) {
    const auto& [code, label] = f.choices[i];
    // The shared name cannot serve as id for several boxes, so the position is appended:
    // accouchement-0, accouchement-1 and so on. Each label points at its own box through it.
    const std::string id = f.name + "-" + std::to_string(i);
    out += "<li><input";
    bilan_attr(out, "type", "checkbox");
    bilan_attr(out, "class", "form-check-input");
    bilan_attr(out, "id", id);
    bilan_attr(out, "name", f.name);
    bilan_attr(out, "value", code);
    // Several boxes may be ticked, so the test looks in the list of values and not in the single
    // `value`.
    if (std::find(f.values.begin(), f.values.end(), code) != f.values.end()) out += " checked";
    out += "> <label";
    bilan_attr(out, "for", id);
    bilan_attr(out, "class", "form-check-label");
    out += '>';
    tmpl::html_escape_append(out, label);
    out += "</label></li>";
  }
  out += "</ul>";
  return out;
}

// Turns ticked codes into the one text a column holds. fill() undoes it with models::split_codes,
// so the two must agree on the format.
std::string handle_multi_checkbox_field(const std::vector<std::string>& codes) { return models::join_codes(codes); }

// The same for a JSON value. Anything but an array comes back unchanged, so a text that is already
// joined passes through. Elements that are not strings are written as JSON text: [1, "a"] gives
// the codes "1" and "a".
ordered_json handle_multi_checkbox_field(const ordered_json& value) {
  if (!value.is_array()) return value;
  std::vector<std::string> codes;
  for (const auto& v : value) codes.push_back(v.is_string() ? v.get<std::string>() : v.dump());
  // `codes` is a vector of strings, so this picks the overload above and does not call itself
  // again; the joined text then becomes a JSON string.
  return handle_multi_checkbox_field(codes);
}

// Builds the fields row by row, then gives type_bilan its choices and its own check. The types
// come from the caller because they depend on the practice; the other lists are fixed vocabulary.
// The vector is taken by value so that the names can be moved out of it.
BilanForm::BilanForm(std::vector<TypeChoice> types) {
  for (const auto& r : bilan_field_rows()) {
    // Handled apart because MultiCheckboxField::add() already sets the choices along with the
    // field.
    if (r.kind == FieldKind::multiselect) {
      MultiCheckboxField::add(form_, r.name, r.label, vocabulary_choices(r.name), bilan_rules(r));
      continue;
    }
    form_.add(r.name, r.label, r.kind, bilan_rules(r));
    // type_bilan is a select too, but it gets its list further down; the vocabulary is not
    // consulted for it.
    if (r.kind == FieldKind::select && std::string_view(r.name) != "type_bilan")
      form_.choices(r.name, vocabulary_choices(r.name));
  }
  Choices type_choices;
  // Identifiers become text because posted values are compared as text, which is also why
  // process() rewrites the posted type in plain decimal form.
  for (auto& t : types) type_choices.emplace_back(std::to_string(t.id), std::move(t.name));
  // Without types the list stays empty, and the choice check refuses every posted value.
  form_.field("type_bilan").rules.push_back([](const Field& f, const Form&) -> RuleResult {
    // Reads the choices from the field when the rule runs, not when it is added, so it may be
    // registered before the list is set below.
    if (std::none_of(f.choices.begin(), f.choices.end(), [&](const auto& c) { return c.first == f.value; }))
      return {"Choix invalide.", true};
    return {};
  });
  form_.choices("type_bilan", std::move(type_choices));
  form_.bind(Bilan::fields().table());
  // The defaults of a new form.
  form_.fill("ajouter_en_comptabilite", "y");
  // fill() replaces this by the record's status. ajouter_en_comptabilite has no column, so its
  // tick from the line above survives a fill().
  form_.fill("statut", "brouillon");
}

// The usual way to get a form: offers the assessment types that get_for_cabinet() returns for this
// practice, which also makes them the only ones validation accepts.
BilanForm BilanForm::for_cabinet(sql::Session& s, std::int64_t cabinet_id) {
  std::vector<TypeChoice> types;
  for (auto& t : models::AssessmentType::get_for_cabinet(s, cabinet_id)) types.push_back({t.id, std::move(t.name)});
  return BilanForm(std::move(types));
}

// Files take part by name only; their content is not touched by the form.
void BilanForm::process(const http::Request& req) {
  process(forms::request_input(req), forms::request_file_names(req));
}

// Loads posted values without judging them, apart from the two JSON texts; validate() has to
// follow. Taking plain inputs rather than a request lets a caller run the form on values from
// elsewhere.
void BilanForm::process(const forms::FormInput& input, const forms::FormInput& file_names) {
  // Comes first, as the steps below read and rewrite the values it has loaded.
  form_.process(input, file_names);
  // The DEM panel reads these back as JSON: a text nested too deep is refused before it can be stored.
  for (const char* name : {"dem_results_json", "dem_charts_json"}) {
    const std::string& text = form_.value(name);
    // An empty text is no JSON document but is a legitimate value here: no DEM result was
    // calculated.
    if (text.empty()) continue;
    nlohmann::ordered_json ignored;
    // Only the outcome of the parse counts. The parsed document is dropped and the field keeps the
    // text exactly as posted.
    http::refuse_unsafe_json(http::parse_json_text(text, ignored));
  }
  // The type is an integer identifier: "007" names type 7.
  auto& type = form_.field("type_bilan");
  // The choice check compares texts, so "007" would not equal the choice "7" without this. A text
  // that is no integer stays as posted and finds no matching choice.
  if (const auto id = parse_type_id(type.value)) type.value = std::to_string(*id);
}

// Loads a stored record into the form, for example before it is shown for editing. Every typed
// column becomes the text its input expects, and an absent value becomes an empty text. Fields
// without a column keep what they had, apart from the two set at the end.
void BilanForm::fill(const Bilan& b) {
  for (const auto& r : bilan_field_rows()) {
    // A file input cannot be pre-filled and a button has no stored state.
    if (r.kind == FieldKind::file || r.kind == FieldKind::submit) continue;
    // The member pointer's type is known only inside the visitor, where `if constexpr` keeps the
    // one branch that compiles for it. A type added to BilanColumn needs a branch here and in
    // populate(), or its fields are skipped silently.
    std::visit(
        [&](auto member) {
          using M = decltype(member);
          if constexpr (std::is_same_v<M, std::optional<std::string> Bilan::*>) {
            const auto& v = b.*member;
            if (r.kind == FieldKind::multiselect) {
              // The stored text is split back into codes, so that render() can tick the boxes.
              // Without a stored text the list is emptied rather than left alone.
              form_.fill_values(r.name, v ? models::split_codes(*v) : std::vector<std::string>{});
            } else {
              form_.fill(r.name, v.value_or(""));
            }
          } else if constexpr (std::is_same_v<M, std::string Bilan::*>) {
            form_.fill(r.name, b.*member);
          } else if constexpr (std::is_same_v<M, std::optional<int> Bilan::*>) {
            const auto& v = b.*member;
            form_.fill(r.name, v ? std::to_string(*v) : "");
          } else if constexpr (std::is_same_v<M, std::optional<double> Bilan::*>) {
            const auto& v = b.*member;
            form_.fill(r.name, v ? bilan_number_text(*v) : "");
          } else if constexpr (std::is_same_v<M, std::optional<bool> Bilan::*>) {
            // Unknown and false look the same on the page, an unticked box. populate() then stores
            // false, so an unknown value does not survive an edit that writes this field.
            form_.fill(r.name, (b.*member).value_or(false) ? "y" : "");
          } else if constexpr (std::is_same_v<M, bool Bilan::*>) {
            form_.fill(r.name, b.*member ? "y" : "");
          } else if constexpr (std::is_same_v<M, std::optional<sql::Timestamp> Bilan::*>) {
            form_.fill(r.name, utils::iso_day(b.*member));
          } else if constexpr (std::is_same_v<M, sql::Timestamp Bilan::*>) {
            // A value-initialised timestamp, the epoch, stands for a date not yet set and is shown
            // as an empty input, not as 1970-01-01.
            form_.fill(r.name, b.*member == sql::Timestamp{} ? "" : utils::iso_date(utils::day_of(b.*member)));
          }
        },
        r.column);
  }
  // These two carry no column in the table: the patient is an identifier of the record, and the
  // type is stored under another name, assessment_type_id. Both are therefore filled by hand.
  form_.fill("patient_id", std::to_string(b.patient_id));
  form_.fill("type_bilan", b.assessment_type_id ? std::to_string(*b.assessment_type_id) : "");
}

bool BilanForm::validate() { return form_.validate(); }

// False has two meanings: the request was no submission, and then the form is left untouched with
// its defaults or filled values, or the rules refused the values, and then errors() tells why.
// Callers that must tell them apart look at errors().
bool BilanForm::validate_on_submit(const http::Request& req) {
  if (!forms::is_submitted(req)) return false;
  process(req);
  return validate();
}

std::map<std::string, std::vector<std::string>> BilanForm::errors() const { return form_.errors(); }

void BilanForm::add_error(const std::string& field, std::string message) { form_.add_error(field, std::move(message)); }

// Copies the form into the record, field by field, and is meant to run after validate(), since it
// checks nothing itself. `write` limits it to the fields it accepts by name; an empty function
// lets every field through. patient_id has no column, so the record's patient is left as it was.
void BilanForm::populate(Bilan& b, const std::function<bool(std::string_view)>& write) const {
  for (const auto& r : bilan_field_rows()) {
    // File columns keep their stored value; a new upload has to be recorded by the caller, who can
    // use file_fields() to find them.
    if (r.kind == FieldKind::file || r.kind == FieldKind::submit) continue;
    if (write && !write(r.name)) continue;
    const Field& f = form_.field(r.name);
    const std::string& v = f.value;
    std::visit(
        [&](auto member) {
          using M = decltype(member);
          if constexpr (std::is_same_v<M, std::optional<std::string> Bilan::*>) {
            const std::string stored = r.kind == FieldKind::multiselect ? handle_multi_checkbox_field(f.values) : v;
            // An emptied text, or a multiple choice without a tick, is stored as null and not as
            // an empty string, which fill() shows the same way.
            b.*member = stored.empty() ? std::nullopt : std::optional<std::string>(stored);
          } else if constexpr (std::is_same_v<M, std::string Bilan::*>) {
            // A column that cannot be null takes the text as it is, empty or not.
            b.*member = v;
          } else if constexpr (std::is_same_v<M, std::optional<int> Bilan::*>) {
            const auto n = form_.integer(r.name);
            // An input without a readable number clears the column. The cast relies on
            // fits_int_column having passed during validation.
            b.*member = n ? std::optional<int>(static_cast<int>(*n)) : std::nullopt;
          } else if constexpr (std::is_same_v<M, std::optional<double> Bilan::*>) {
            b.*member = form_.decimal(r.name);
          } else if constexpr (std::is_same_v<M, std::optional<bool> Bilan::*>) {
            // Always stores true or false, even where the column could stay null: an unticked box
            // counts as an answer.
            b.*member = form_.checked(r.name);
          } else if constexpr (std::is_same_v<M, bool Bilan::*>) {
            b.*member = form_.checked(r.name);
          } else if constexpr (std::is_same_v<M, std::optional<sql::Timestamp> Bilan::*>) {
            // An emptied date clears the column, unlike the mandatory timestamp below.
            b.*member = parse_bilan_day(v);
          } else if constexpr (std::is_same_v<M, sql::Timestamp Bilan::*>) {
            // The assessment always has a date: an emptied one keeps the stored date.
            if (auto d = parse_bilan_day(v)) b.*member = *d;
          }
        },
        r.column);
  }
  if (!write || write("type_bilan")) {
    // As with the mandatory date, a missing or unreadable type keeps the record's current one
    // instead of clearing it.
    if (const auto id = type_id()) b.assessment_type_id = id;
  }
}

bool BilanForm::has(std::string_view field) const { return form_.has(std::string(field)); }

const std::string& BilanForm::value(std::string_view field) const { return form_.value(std::string(field)); }

std::vector<std::string> BilanForm::codes(std::string_view field) const { return form_.field(std::string(field)).values; }

bool BilanForm::checked(std::string_view field) const { return form_.checked(std::string(field)); }

// A browser posts only the button that was used, so the presence of its name tells which action
// was asked for: submit, valider or generer_rapport_ia. A field that is no button gives false,
// even when it was posted.
bool BilanForm::pressed(std::string_view button) const {
  const auto& f = form_.field(std::string(button));
  return f.kind == FieldKind::submit && f.present;
}

// Gives the type as a number, or nothing when the field is empty or holds something else. It does
// not look whether the type is among the choices; validate() does.
std::optional<std::int64_t> BilanForm::type_id() const { return parse_type_id(form_.value("type_bilan")); }

// Exports the form's values with JSON types instead of input texts: numbers, booleans, and arrays
// of codes. An empty or unreadable number becomes null, and so does an empty date or file; an
// empty text stays "".
ordered_json BilanForm::data() const {
  ordered_json out = ordered_json::object();
  for (const auto& f : form_.fields()) {
    // The text is the starting value; kinds not listed in the switch, such as text, textarea,
    // hidden and select, keep it.
    ordered_json v = f.value;
    switch (f.kind) {
      case FieldKind::integer:
        v = form_.integer(f.name) ? ordered_json(*form_.integer(f.name)) : ordered_json(nullptr);
        break;
      case FieldKind::decimal:
        v = form_.decimal(f.name) ? ordered_json(*form_.decimal(f.name)) : ordered_json(nullptr);
        break;
      case FieldKind::checkbox:
        v = form_.checked(f.name);
        break;
      case FieldKind::submit:
        v = pressed(f.name);
        break;
      case FieldKind::multiselect:
        v = f.values;
        break;
      case FieldKind::date:
      case FieldKind::file:
        if (f.value.empty()) v = nullptr;
        break;
      default:
        break;
    }
    out[f.name] = std::move(v);
  }
  const auto type = type_id();
  // type_bilan is a select and was exported above as text, for example "7". This replaces it under
  // the same key by the number 7, or by null if it is no identifier.
  out["type_bilan"] = type ? ordered_json(*type) : ordered_json(nullptr);
  return out;
}

const Choices& BilanForm::choices(std::string_view field) const { return form_.field(std::string(field)).choices; }

// Taken from the table on first use, so a new file_row is included without a change here. The list
// is shared by all forms and stays valid for the life of the program.
const std::vector<std::string>& BilanForm::file_fields() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& r : bilan_field_rows())
      if (r.kind == FieldKind::file) out.emplace_back(r.name);
    return out;
  }();
  return names;
}

// Names the fields whose values are lists, to be read with codes() rather than value(). Derived
// from the table like the list above.
const std::vector<std::string>& BilanForm::multi_choice_fields() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& r : bilan_field_rows())
      if (r.kind == FieldKind::multiselect) out.emplace_back(r.name);
    return out;
  }();
  return names;
}

std::vector<std::string> BilanForm::field_names() const {
  std::vector<std::string> out;
  for (const auto& f : form_.fields()) out.push_back(f.name);
  return out;
}

// Gives the page one object per field, under the field's name, with the raw parts (value, choices,
// errors, hint) and finished HTML for control and label. A template can print the HTML or build
// its own markup from the parts.
ordered_json BilanForm::context() const {
  ordered_json out = ordered_json::object();
  for (const auto& f : form_.fields()) {
    // Field and row are matched by name. The constructor creates the fields from the same table,
    // so the lookup finds a row for each of them.
    const auto& r = bilan_field_row(f.name);
    // Holds only the settings that the row really has, so the presence of a key is itself the
    // information; a field without any gets an empty object, not null.
    ordered_json hint = ordered_json::object();
    if (r.placeholder) hint["placeholder"] = r.placeholder;
    if (r.rows > 0) hint["rows"] = r.rows;
    if (r.step) hint["step"] = r.step;
    if (r.hidden) hint["hidden"] = true;
    ordered_json choices = ordered_json::array();
    // The list is created as an array above on purpose: appending a braced pair then adds the
    // two-element array [code, label], whereas on a JSON object the same call would insert a key
    // with a value.
    for (const auto& [code, label] : f.choices) choices.push_back({code, label});
    ordered_json value;
    // The form is asked only for checkboxes; for other kinds the flag stays false and
    // bilan_input_html() does not read it.
    const bool is_checked = f.kind == FieldKind::checkbox && form_.checked(f.name);
    if (f.kind == FieldKind::multiselect) {
      value = f.values;
    } else if (f.kind == FieldKind::checkbox) {
      value = is_checked;
    } else if (f.kind == FieldKind::file) {
      value = "";  // a file input is never pre-filled
    } else {
      value = f.value;
    }
    // Moving the local JSON values is harmless to the HTML built in the same expression, because
    // the two helpers read the field and the row, not these copies.
    out[f.name] = ordered_json{{"name", f.name},
                               {"label", f.label},
                               {"hint", std::move(hint)},
                               {"kind", bilan_kind_name(r)},
                               {"value", std::move(value)},
                               {"choices", std::move(choices)},
                               {"errors", f.errors},
                               {"input_html", bilan_input_html(r, f, is_checked)},
                               {"label_html", bilan_label_html(r, f)}};
  }
  return out;
}

}  // namespace qn::bilans
