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
#include "framework/http/request.hpp"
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

constexpr const char* kImagesEtPdf = "Images et PDF uniquement!";

// Where a field's value lives in the record; monostate for the entry fields without a column.
using BilanColumn =
    std::variant<std::monostate, std::optional<std::string> Bilan::*, std::string Bilan::*, std::optional<int> Bilan::*,
                 std::optional<double> Bilan::*, std::optional<bool> Bilan::*, bool Bilan::*,
                 std::optional<sql::Timestamp> Bilan::*, sql::Timestamp Bilan::*>;

enum class Need { none, optional, required };

// One field of the form. Choice lists come from the vocabulary by the field's name.
struct BilanFieldRow {
  const char* name;
  FieldKind kind;
  const char* label;
  BilanColumn column;
  Need need = Need::optional;
  std::optional<double> min{};
  std::optional<double> max{};
  const char* placeholder = nullptr;
  int rows = 0;
  const char* step = nullptr;
  bool hidden = false;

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
  BilanFieldRow shown_hidden() const {
    auto r = *this;
    r.hidden = true;
    return r;
  }
  BilanFieldRow needs(Need n) const {
    auto r = *this;
    r.need = n;
    return r;
  }
};

BilanFieldRow hidden(const char* n, const char* l, BilanColumn c = {}) { return {n, FieldKind::hidden, l, c, Need::none}; }
BilanFieldRow text(const char* n, const char* l, BilanColumn c) { return {n, FieldKind::text, l, c}; }
BilanFieldRow longtext(const char* n, const char* l, BilanColumn c, const char* p, int rows) {
  return BilanFieldRow{n, FieldKind::textarea, l, c}.ph(p).lines(rows);
}
BilanFieldRow integer(const char* n, const char* l, BilanColumn c) { return {n, FieldKind::integer, l, c}; }
BilanFieldRow decimal(const char* n, const char* l, BilanColumn c) { return {n, FieldKind::decimal, l, c}; }
BilanFieldRow yesno(const char* n, const char* l, BilanColumn c = {}) { return {n, FieldKind::checkbox, l, c, Need::none}; }
BilanFieldRow day(const char* n, const char* l, BilanColumn c) { return {n, FieldKind::date, l, c}; }
BilanFieldRow single(const char* n, const char* l, BilanColumn c) { return {n, FieldKind::select, l, c}; }
BilanFieldRow multiple(const char* n, const char* l, BilanColumn c) { return {n, FieldKind::multiselect, l, c}; }
BilanFieldRow file(const char* n, const char* l, std::optional<std::string> Bilan::*c) { return {n, FieldKind::file, l, c}; }
BilanFieldRow button(const char* n, const char* l) { return {n, FieldKind::submit, l, {}, Need::none}; }

using B = Bilan;
constexpr std::monostate kNoColumn{};

// The fields in their declared order; the page posts these names, and those with a column share its name.
const std::vector<BilanFieldRow>& bilan_field_rows() {
  static const std::vector<BilanFieldRow> rows = [] {
    return std::vector<BilanFieldRow>{
        // Header.
        hidden("patient_id", "Patient ID"),
        single("type_bilan", "Type de bilan", kNoColumn).needs(Need::required),
        day("date_bilan", "Date du bilan", &B::date_bilan),
        text("prescripteur", "Prescripteur", &B::prescripteur),
        text("ordonnance_ref", "Référence ordonnance", &B::ordonnance_ref),
        day("ordonnance_date", "Date de l'ordonnance", &B::ordonnance_date),
        single("lieu", "Lieu", &B::lieu),
        integer("duree_minutes", "Durée (minutes)", &B::duree_minutes).range(1, 240),
        yesno("ajouter_en_comptabilite", "Ajouter en comptabilité"),
        // Anamnesis.
        text("bilan_recommande_par", "Bilan recommandé par", &B::bilan_recommande_par).ph("Médecin, école, famille..."),
        longtext("symptomes_visuels", "Symptômes visuels", &B::symptomes_visuels,
                 "Décrivez les symptômes visuels rapportés...", 3),
        longtext("antecedents_generaux", "Antécédents généraux", &B::antecedents_generaux,
                 "Antécédents médicaux généraux...", 3),
        longtext("antecedents_familiaux", "Antécédents familiaux", &B::antecedents_familiaux,
                 "Antécédents familiaux pertinents...", 3),
        single("antecedents_ophtalmologiques", "Antécédents ophtalmologiques", &B::antecedents_ophtalmologiques),
        text("antecedents_ophtalmologiques_autre", "Précisions antécédents ophtalmologiques", kNoColumn)
            .ph("Précisez si autre..."),
        longtext("traitement", "Traitement actuel", &B::traitement, "Traitements en cours...", 2),
        text("derniere_visite_ophtalmo_od", "Résultat OD", &B::derniere_visite_ophtalmo_od).ph("ex: +2.00 (-1.00) 90°"),
        text("derniere_visite_ophtalmo_og", "Résultat OG", &B::derniere_visite_ophtalmo_og).ph("ex: +1.50 (-0.75) 85°"),
        yesno("sous_cycloplegique", "Sous Cyclopégique", &B::sous_cycloplegique),
        longtext("bilan_orl", "Bilan ORL", &B::bilan_orl, "Résultats du bilan ORL si réalisé...", 2),
        single("grossesse", "Grossesse", &B::grossesse),
        longtext("grossesse_details", "Détails grossesse", kNoColumn, "Précisions sur la grossesse...", 2),
        multiple("accouchement", "Accouchement", &B::accouchement),
        longtext("accouchement_details", "Détails accouchement", kNoColumn, "Précisions sur l'accouchement...", 2),
        decimal("poids_naissance", "Poids de naissance (kg)", &B::poids_naissance).range(0, 10).ph("ex: 3.2").stepped("0.1"),
        decimal("taille_naissance", "Taille de naissance (cm)", &B::taille_naissance).range(20, 70).ph("ex: 50").stepped("0.5"),
        integer("apgar", "APGAR", &B::apgar).range(1, 10).ph("Score de 1 à 10"),
        decimal("perimetre_cranien", "Périmètre crânien (cm)", &B::perimetre_cranien).range(20, 60).ph("ex: 35").stepped("0.5"),
        single("sommeil", "Sommeil", &B::sommeil),
        longtext("sommeil_details", "Détails sommeil", kNoColumn, "Précisions sur le sommeil...", 2),
        single("alimentation", "Alimentation", &B::alimentation),
        longtext("alimentation_details", "Détails alimentation", kNoColumn, "Précisions sur l'alimentation...", 2),
        single("acquisitions_motrices_autonomie", "Acquisitions motrices - Autonomie", &B::acquisitions_motrices_autonomie),
        multiple("acquisitions_motrices_general", "Acquisitions motrices - Général", &B::acquisitions_motrices_general),
        longtext("acquisitions_motrices_details", "Détails acquisitions motrices", kNoColumn,
                 "Précisions sur les acquisitions motrices...", 2),
        multiple("amenagements_scolaires", "Aménagements scolaires", &B::amenagements_scolaires),
        text("amenagements_scolaires_autre", "Autres aménagements", kNoColumn).ph("Précisez si autre..."),
        multiple("socialisation_ecole", "Socialisation à l'école", &B::socialisation_ecole),
        multiple("activites_extra_scolaires", "Activités extra-scolaires", &B::activites_extra_scolaires),
        text("activites_extra_scolaires_autre", "Autres activités", kNoColumn).ph("Précisez si autre..."),
        decimal("temps_ecran_heures", "Temps d'écran par jour (heures)", &B::temps_ecran_heures)
            .range(0, 24).ph("ex: 2.5").stepped("0.5"),
        longtext("comportement", "Comportement", &B::comportement, "Description du comportement de l'enfant...", 4),
        multiple("communication_visuelle", "Communication visuelle", &B::communication_visuelle),
        // Visual tests.
        text("acuite_visuelle_od_sc", "Acuité visuelle OD (SC)", &B::acuite_visuelle_od_sc).ph("ex: 12/10ème (5/5)"),
        text("acuite_visuelle_og_sc", "Acuité visuelle OG (SC)", &B::acuite_visuelle_og_sc).ph("ex: 12/10ème (5/5)"),
        text("acuite_visuelle_od_p", "Acuité visuelle OD (P)", &B::acuite_visuelle_od_p).ph("ex: P1,5"),
        text("acuite_visuelle_og_p", "Acuité visuelle OG (P)", &B::acuite_visuelle_og_p).ph("ex: P1,5"),
        text("acuite_visuelle_od_ac", "Acuité visuelle OD (AC)", kNoColumn).ph("ex: 12/10ème (5/5)"),
        text("acuite_visuelle_og_ac", "Acuité visuelle OG (AC)", kNoColumn).ph("ex: 12/10ème (5/5)"),
        text("acuite_visuelle_od_p_ac", "Acuité visuelle OD (P - AC)", kNoColumn).ph("ex: P1,5"),
        text("acuite_visuelle_og_p_ac", "Acuité visuelle OG (P - AC)", kNoColumn).ph("ex: P1,5"),
        text("acuite_visuelle_echelle", "Échelle utilisée", kNoColumn).ph("ex: Échelle de Monoyer, Dessins..."),
        text("acuite_binoculaire", "Acuité binoculaire", &B::acuite_binoculaire).ph("ex: 12/10 P1,5"),
        text("swaine_od", "Swaine OD", &B::swaine_od).ph("ex: 7/10ème"),
        text("swaine_og", "Swaine OG", &B::swaine_og).ph("ex: 10/10ème"),
        text("refraction_od", "Réfraction OD", &B::refraction_od).ph("Mesure Handy Ref-K Nidek"),
        text("refraction_og", "Réfraction OG", &B::refraction_og).ph("Mesure Handy Ref-K Nidek"),
        text("vision_stereoscopique_tno", "Vision stéréoscopique (Test de TNO)", &B::vision_stereoscopique_tno),
        text("position_tete", "Position de tête", &B::position_tete),
        text("test_lang_i", "Test de LANG I", &B::test_lang_i),
        text("asc_vision_loin", "ASC: Vision de loin", &B::asc_vision_loin),
        text("asc_vision_pres", "ASC: Vision de près", &B::asc_vision_pres),
        text("mobilite", "Mobilité", &B::mobilite),
        text("test_convergence_ppc_rdc", "Test de convergence (PPC/RDC)", &B::test_convergence_ppc_rdc),
        text("verre_rouge_loin", "Verre rouge: Vision de loin", &B::verre_rouge_loin),
        text("verre_rouge_pres", "Verre rouge: Vision de près", &B::verre_rouge_pres),
        text("divergence_loin", "Divergence de loin", &B::divergence_loin).ph("r"),
        text("divergence_pres", "Divergence de près", &B::divergence_pres).ph("r"),
        text("convergence_loin", "Convergence de loin", &B::convergence_loin).ph("r"),
        text("convergence_pres", "Convergence de près", &B::convergence_pres).ph("r"),
        text("facilite_vergence", "Facilité de vergence", &B::facilite_vergence),
        text("odg", "ODG", &B::odg),
        text("fixation", "Fixation (secondes)", &B::fixation).ph("secondes / secondes / secondes"),
        single("poursuite_aptitude", "Poursuite: Aptitude", &B::poursuite_aptitude),
        single("poursuite_precision", "Poursuite: Précision", &B::poursuite_precision),
        single("poursuite_mouvements_tete", "Poursuite: Mouvements de tête", &B::poursuite_mouvements_tete),
        single("poursuite_mouvements_corps", "Poursuite: Mouvements du corps", &B::poursuite_mouvements_corps),
        single("saccades_amplitude", "Saccades: Amplitude", &B::saccades_amplitude),
        single("saccades_precision", "Saccades: Précision", &B::saccades_precision),
        single("saccades_mouvements_tete", "Saccades: Mouvements de tête", &B::saccades_mouvements_tete),
        single("saccades_mouvements_corps", "Saccades: Mouvements du corps", &B::saccades_mouvements_corps),
        single("vision_couleurs_od", "Vision des couleurs (Ishihara) OD", &B::vision_couleurs_od),
        single("vision_couleurs_og", "Vision des couleurs (Ishihara) OG", &B::vision_couleurs_og),
        text("sensibilite_contrastes", "Sensibilité aux contrastes", &B::sensibilite_contrastes)
            .ph("Ex: 1.65 log (Pelli-Robson)"),
        single("champ_visuel_type", "Type de champ visuel", &B::champ_visuel_type),
        longtext("champ_visuel_resultats", "Résultats du champ visuel", &B::champ_visuel_resultats,
                 "Résultats du champ visuel, anomalies détectées...", 3),
        single("worth_loin", "Test de Worth (loin)", &B::worth_loin),
        single("worth_pres", "Test de Worth (près)", &B::worth_pres),
        single("bagolini", "Test de Bagolini", &B::bagolini),
        text("maddox", "Test de Maddox", &B::maddox).ph("Ex: Hyperphorie droite 2Δ"),
        single("lancaster_type", "Lancaster / Hess-Weiss", &B::lancaster_type),
        longtext("lancaster_resultats", "Résultats Lancaster", &B::lancaster_resultats, "Résultats détaillés...", 2),
        single("reflexes_photo_od", "Réflexe photomoteur OD", &B::reflexes_photo_od),
        single("reflexes_photo_og", "Réflexe photomoteur OG", &B::reflexes_photo_og),
        // Neurovisual tests.
        longtext("attention_visuelle", "Attention visuelle", &B::attention_visuelle,
                 "Description de l'attention visuelle...", 4),
        text("ecart_type", "Écart type", &B::ecart_type),
        file("resultat_dem_test", "Résultat DEM Test", &B::resultat_dem_test),
        file("resultat_pvse", "Résultat PVSE", &B::resultat_pvse),
        file("resultat_tvps", "Résultat TVPS", &B::resultat_tvps),
        file("resultat_mvpt4", "Résultat MVPT4", &B::resultat_mvpt4),
        file("resultat_dtvp", "Résultat DTVP", &B::resultat_dtvp),
        decimal("resultat_davis", "Résultat DAVIS", &B::resultat_davis).range(0, std::nullopt)
            .ph("Nombre de O reliés en 1 minute"),
        single("davis_analyse", "Analyse DAVIS", &B::davis_analyse),
        longtext("test_barrage_h", "Test de barrage des H", &B::test_barrage_h, "Stratégie, erreurs, temps...", 4),
        integer("test_cloches_score", "Test des cloches - Score (/35)", &B::test_cloches_score).range(0, 35).ph("Score /35"),
        longtext("test_cloches_strategie", "Test des cloches - Stratégie", &B::test_cloches_strategie,
                 "Stratégie d'exploration...", 3),
        integer("vitesse_lecture", "Vitesse de lecture (mots/min)", &B::vitesse_lecture).range(0, std::nullopt).ph("Ex: 120"),
        single("qualite_lecture", "Qualité de lecture", &B::qualite_lecture),
        integer("distance_lecture", "Distance de lecture (cm)", &B::distance_lecture).range(0, std::nullopt).ph("Ex: 30"),
        multiple("strategie_lecture", "Stratégies de lecture", &B::strategie_lecture),
        single("qualite_ecriture", "Qualité de l'écriture", &B::qualite_ecriture),
        longtext("ecriture_observations", "Observations écriture", &B::ecriture_observations,
                 "Copie lente, oublis de lettres, fautes de copie...", 3),
        longtext("etoile_thomas", "Test de l'étoile de Thomas (piquage)", &B::etoile_thomas,
                 "Résultats du test de piquage dans les différentes directions du regard...", 3),
        longtext("structuration_spatiale", "Structuration spatiale", &B::structuration_spatiale,
                 "Capacité d'orientation, repérage, déplacement dans l'environnement...", 3),
        single("coordination_oeil_main", "Coordination œil-main", &B::coordination_oeil_main),
        // DEM test: the calculator's measures and results travel through the page in hidden inputs.
        integer("dem_age", "Âge DEM", &B::dem_age).shown_hidden(),
        decimal("dem_vertical_a", "Vertical A", &B::dem_vertical_a).range(0, std::nullopt).shown_hidden(),
        decimal("dem_vertical_b", "Vertical B", &B::dem_vertical_b).range(0, std::nullopt).shown_hidden(),
        decimal("dem_horizontal", "Horizontal", &B::dem_horizontal).range(0, std::nullopt).shown_hidden(),
        integer("dem_substitution", "Substitutions", &B::dem_substitution).range(0, std::nullopt).shown_hidden(),
        integer("dem_omission", "Omissions", &B::dem_omission).range(0, std::nullopt).shown_hidden(),
        integer("dem_addition", "Additions", &B::dem_addition).range(0, std::nullopt).shown_hidden(),
        integer("dem_transposition", "Transpositions", &B::dem_transposition).range(0, std::nullopt).shown_hidden(),
        hidden("dem_chart_type", "Type de graphique", &B::dem_chart_type),
        hidden("dem_classification", "Classification DEM", &B::dem_classification),
        hidden("dem_results_json", "Résultats JSON", &B::dem_results_json),
        hidden("dem_charts_json", "Graphiques JSON", &B::dem_charts_json),
        // Low vision.
        single("bv_pathologie", "Pathologie en cause", &B::bv_pathologie),
        single("bv_stade", "Stade de la maladie", &B::bv_stade),
        single("bv_evolution", "Évolution", &B::bv_evolution),
        longtext("bv_activites_abandonnees", "Activités abandonnées", &B::bv_activites_abandonnees,
                 "Ex: lecture, conduite, tricot, jeux de société...", 3),
        multiple("bv_difficultes", "Difficultés principales", &B::bv_difficultes),
        single("bv_autonomie_deplacements", "Autonomie dans les déplacements", &B::bv_autonomie_deplacements),
        longtext("bv_attentes_objectifs", "Attentes et objectifs du patient", &B::bv_attentes_objectifs,
                 "Que souhaite retrouver le patient ? Quels sont ses objectifs prioritaires ?", 3),
        text("bv_acuite_od_logmar", "Acuité OD (LogMAR)", &B::bv_acuite_od_logmar).ph("Ex: 1.0"),
        text("bv_acuite_og_logmar", "Acuité OG (LogMAR)", &B::bv_acuite_og_logmar).ph("Ex: 1.2"),
        text("bv_acuite_bino_logmar", "Acuité binoculaire (LogMAR)", &B::bv_acuite_bino_logmar).ph("Ex: 0.9"),
        text("bv_champ_visuel_od", "Champ visuel OD (degrés)", &B::bv_champ_visuel_od).ph("OD: Ex: 20°"),
        text("bv_champ_visuel_og", "Champ visuel OG (degrés)", &B::bv_champ_visuel_og).ph("OG: Ex: 15°"),
        longtext("bv_champ_visuel_details", "Champ visuel - détails", &B::bv_champ_visuel_details,
                 "Scotomes, amputation, rétrécissement...", 2),
        text("bv_contrastes", "Sensibilité aux contrastes (Pelli-Robson)", &B::bv_contrastes).ph("Ex: 0.75 log"),
        single("bv_amsler", "Test d'Amsler", &B::bv_amsler),
        longtext("bv_amsler_details", "Détails Amsler", &B::bv_amsler_details,
                 "Description des métamorphopsies, localisation du scotome...", 2),
        single("bv_zrp", "Zone rétinienne préférentielle (ZRP)", &B::bv_zrp),
        single("bv_excentration", "Capacités d'excentration", &B::bv_excentration),
        longtext("bv_excentration_details", "Détails excentration", &B::bv_excentration_details,
                 "Le patient utilise-t-il spontanément une zone périphérique ?", 2),
        longtext("bv_strategies_exploration", "Stratégies d'exploration visuelle", &B::bv_strategies_exploration,
                 "Comment le patient explore-t-il son environnement ? Mouvements de tête ? Balayage ?", 3),
        single("bv_coordination", "Coordination oculo-manuelle", &B::bv_coordination),
        single("bv_eclairage", "Éclairage optimal", &B::bv_eclairage),
        single("bv_eblouissement", "Sensibilité à l'éblouissement", &B::bv_eblouissement),
        text("bv_contrastes_optimaux", "Contrastes optimaux", &B::bv_contrastes_optimaux)
            .ph("Ex: Fond blanc / écriture noire"),
        multiple("bv_aides_actuelles", "Aides optiques déjà utilisées", &B::bv_aides_actuelles),
        longtext("bv_aides_testees", "Aides testées lors du bilan", &B::bv_aides_testees,
                 "Ex: Loupe x10 : amélioration lecture mais fatigue. Lampe LED : très efficace...", 4),
        longtext("bv_aides_recommandees", "Aides recommandées", &B::bv_aides_recommandees,
                 "Préconisations d'aides techniques...", 4),
        multiple("bv_adaptations", "Adaptations environnementales", &B::bv_adaptations),
        yesno("bv_orientation_opticien", "Orienter vers un opticien spécialisé basse vision", &B::bv_orientation_opticien),
        longtext("bv_orientation_centre", "Orientation vers centre spécialisé", &B::bv_orientation_centre,
                 "Centre de rééducation pluriprofessionnel, association...", 2),
        longtext("bv_objectifs_reeducation", "Objectifs de rééducation", &B::bv_objectifs_reeducation,
                 "Ex: Retrouver la lecture du journal 30 min/jour, améliorer l'autonomie dans les déplacements...", 4),
        integer("bv_nb_seances", "Nombre de séances prévu", &B::bv_nb_seances).range(1, 60).ph("10"),
        single("bv_reeducation_proposee", "Rééducation proposée", &B::bv_reeducation_proposee),
        // Conclusions.
        longtext("conclusion_plan_visuel", "Sur le plan visuel", &B::conclusion_plan_visuel,
                 "Conclusion sur le plan visuel...", 4),
        longtext("conclusion_plan_neurovisuel", "Sur le plan neurovisuel", &B::conclusion_plan_neurovisuel,
                 "Conclusion sur le plan neurovisuel...", 4),
        longtext("prise_en_charge", "Prise en charge", &B::prise_en_charge, "Recommandations de prise en charge...", 3),
        longtext("prise_en_charge_reeducation", "Prise en charge rééducation", &B::prise_en_charge_reeducation,
                 "Plan de rééducation...", 3),
        longtext("conclusion_generale", "Conclusion générale", &B::conclusion_generale,
                 "Conclusion générale du bilan...", 4),
        yesno("difficultes_lecture", "Présente certaines difficultés: Lecture", &B::difficultes_lecture),
        yesno("difficultes_ecriture", "Présente certaines difficultés: Écriture", &B::difficultes_ecriture),
        yesno("trouble_attentionnel", "Un trouble attentionnel", &B::trouble_attentionnel),
        yesno("haut_potentiel_intellectuel", "Un haut potentiel intellectuel est suspecté", &B::haut_potentiel_intellectuel),
        yesno("bilan_psychomotricite", "Bilans réalisés en psychomotricité", &B::bilan_psychomotricite),
        yesno("bilan_ergotherapie", "Bilans réalisés en ergothérapie", &B::bilan_ergotherapie),
        yesno("bilan_orthophonie", "Bilans réalisés en orthophonie", &B::bilan_orthophonie),
        yesno("bilan_psychologie", "Bilans réalisés en psychologie", &B::bilan_psychologie),
        single("eval_acuite_visuelle", "Acuité visuelle", &B::eval_acuite_visuelle),
        single("eval_vision_stereoscopique", "Vision stéréoscopique", &B::eval_vision_stereoscopique),
        single("eval_motilite", "La motilité", &B::eval_motilite),
        single("eval_motricite_conjuguee", "La motricité conjuguée", &B::eval_motricite_conjuguee),
        single("eval_capacites_fusionnelles", "Les capacités fusionnelles", &B::eval_capacites_fusionnelles),
        single("eval_facilites_vergences", "Les facilités de vergences", &B::eval_facilites_vergences),
        single("eval_capacites_accommodatives", "Les capacités accommodatives", &B::eval_capacites_accommodatives),
        // Status and actions.
        single("statut", "Statut du bilan", &B::statut).needs(Need::required),
        button("submit", "Enregistrer le bilan"),
        button("valider", "Valider le bilan"),
        button("generer_rapport_ia", "Générer un rapport IA"),
    };
  }();
  return rows;
}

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

const Choices& vocabulary_choices(std::string_view name) {
  static const auto lists = [] {
    std::map<std::string_view, Choices> m;
    for (const auto& entry : constants::bilan_vocabulary()) {
      auto& list = m[entry.field];
      for (const auto& c : entry.choices) list.emplace_back(std::string(c.code), std::string(c.label));
    }
    return m;
  }();
  static const Choices none;
  const auto it = lists.find(name);
  return it == lists.end() ? none : it->second;
}

bool ends_with_ci(std::string_view s, std::string_view suffix) {
  if (s.size() < suffix.size()) return false;
  return std::equal(suffix.begin(), suffix.end(), s.end() - static_cast<std::ptrdiff_t>(suffix.size()),
                    [](char a, char b) { return a == std::tolower(static_cast<unsigned char>(b)); });
}

Rule images_and_pdf_only() {
  return [](const Field& f, const Form&) -> RuleResult {
    for (const char* ext : {".jpg", ".jpeg", ".png", ".pdf"})
      if (ends_with_ci(f.value, ext)) return {};
    return {kImagesEtPdf, false};
  };
}

// The columns are 32-bit integers: a longer whole number is refused rather than cut.
Rule fits_int_column() {
  return [](const Field& f, const Form& form) -> RuleResult {
    const auto v = form.integer(f.name);
    if (v && (*v > std::numeric_limits<int>::max() || *v < std::numeric_limits<int>::min()))
      return {"Nombre entier invalide.", false};
    return {};
  };
}

std::optional<std::int64_t> parse_type_id(std::string_view s) {
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

std::optional<sql::Timestamp> parse_bilan_day(std::string_view text) {
  if (text.size() != 10 || text[4] != '-' || text[7] != '-') return std::nullopt;
  int y = 0;
  unsigned m = 0, d = 0;
  const auto num = [&text](std::size_t pos, std::size_t len, auto& out) {
    auto [p, ec] = std::from_chars(text.data() + pos, text.data() + pos + len, out);
    return ec == std::errc() && p == text.data() + pos + len;
  };
  if (!num(0, 4, y) || !num(5, 2, m) || !num(8, 2, d)) return std::nullopt;
  using namespace std::chrono;
  const year_month_day ymd{year{y}, month{m}, std::chrono::day{d}};
  if (!ymd.ok()) return std::nullopt;
  return sql::Timestamp{sys_days{ymd}.time_since_epoch()};
}

std::string number_text(double v) {
  char buf[64];
  auto [p, ec] = std::to_chars(buf, buf + sizeof buf, v);
  return ec == std::errc() ? std::string(buf, p) : std::to_string(v);
}

const char* kind_name(const BilanFieldRow& r) {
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

void attr(std::string& out, std::string_view name, std::string_view value) {
  out += ' ';
  out += name;
  out += "=\"";
  tmpl::html_escape_append(out, value);
  out += '"';
}

std::string input_html(const BilanFieldRow& r, const Field& f, bool is_checked) {
  std::string out;
  const bool invalid = !f.errors.empty();
  const auto input = [&](std::string_view type, std::string_view css) {
    out += "<input";
    attr(out, "type", type);
    if (!css.empty()) attr(out, "class", invalid ? std::string(css) + " is-invalid" : std::string(css));
    attr(out, "id", f.name);
    attr(out, "name", f.name);
  };
  if (r.hidden || r.kind == FieldKind::hidden) {
    input("hidden", "");
    attr(out, "value", f.value);
    out += '>';
    return out;
  }
  switch (r.kind) {
    case FieldKind::textarea:
      out += "<textarea";
      attr(out, "class", invalid ? "form-control is-invalid" : "form-control");
      attr(out, "id", f.name);
      attr(out, "name", f.name);
      if (r.rows > 0) attr(out, "rows", std::to_string(r.rows));
      if (r.placeholder) attr(out, "placeholder", r.placeholder);
      out += '>';
      // A leading newline would be swallowed by the parser: keep the value's own.
      out += '\n';
      tmpl::html_escape_append(out, f.value);
      out += "</textarea>";
      return out;
    case FieldKind::checkbox:
      input("checkbox", "form-check-input");
      attr(out, "value", "y");
      if (is_checked) out += " checked";
      out += '>';
      return out;
    case FieldKind::select:
      out += "<select";
      attr(out, "class", invalid ? "form-select form-control is-invalid" : "form-select form-control");
      attr(out, "id", f.name);
      attr(out, "name", f.name);
      if (r.need == Need::required) out += " required";
      out += '>';
      for (const auto& [code, label] : f.choices) {
        out += "<option";
        attr(out, "value", code);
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
      attr(out, "accept", ".jpg,.jpeg,.png,.pdf");
      out += '>';
      return out;
    case FieldKind::submit:
      input("submit", "btn btn-primary");
      attr(out, "value", f.label);
      out += '>';
      return out;
    case FieldKind::integer:
    case FieldKind::decimal:
      input("number", "form-control");
      attr(out, "value", f.value);
      if (r.min) attr(out, "min", number_text(*r.min));
      if (r.max) attr(out, "max", number_text(*r.max));
      attr(out, "step", r.kind == FieldKind::integer ? "1" : (r.step ? r.step : "any"));
      break;
    case FieldKind::date:
      input("date", "form-control");
      attr(out, "value", f.value);
      break;
    default:
      input("text", "form-control");
      attr(out, "value", f.value);
      break;
  }
  if (r.placeholder) attr(out, "placeholder", r.placeholder);
  out += '>';
  return out;
}

std::string label_html(const BilanFieldRow& r, const Field& f) {
  std::string out = "<label";
  attr(out, "for", f.name);
  attr(out, "class", r.kind == FieldKind::checkbox ? "form-check-label" : "form-label");
  out += '>';
  tmpl::html_escape_append(out, f.label);
  out += "</label>";
  return out;
}

std::vector<Rule> bilan_rules(const BilanFieldRow& r) {
  std::vector<Rule> rules;
  if (r.need == Need::optional) rules.push_back(forms::optional());
  if (r.need == Need::required) rules.push_back(forms::required());
  if (r.min || r.max) rules.push_back(forms::number_range(r.min, r.max));
  if (r.kind == FieldKind::integer) rules.push_back(fits_int_column());
  if (r.kind == FieldKind::file) rules.push_back(images_and_pdf_only());
  return rules;
}

}  // namespace

void MultiCheckboxField::add(Form& form, std::string name, std::string label, Choices choices, std::vector<Rule> rules) {
  const std::string key = name;
  form.add(std::move(name), std::move(label), FieldKind::multiselect, std::move(rules));
  form.choices(key, std::move(choices));
}

std::string MultiCheckboxField::render(const Field& f) {
  std::string out = "<ul";
  attr(out, "class", f.errors.empty() ? "multi-checkbox" : "multi-checkbox is-invalid");
  attr(out, "id", f.name);
  out += '>';
  for (std::size_t i = 0; i < f.choices.size(); ++i) {
    const auto& [code, label] = f.choices[i];
    const std::string id = f.name + "-" + std::to_string(i);
    out += "<li><input";
    attr(out, "type", "checkbox");
    attr(out, "class", "form-check-input");
    attr(out, "id", id);
    attr(out, "name", f.name);
    attr(out, "value", code);
    if (std::find(f.values.begin(), f.values.end(), code) != f.values.end()) out += " checked";
    out += "> <label";
    attr(out, "for", id);
    attr(out, "class", "form-check-label");
    out += '>';
    tmpl::html_escape_append(out, label);
    out += "</label></li>";
  }
  out += "</ul>";
  return out;
}

std::string handle_multi_checkbox_field(const std::vector<std::string>& codes) { return models::join_codes(codes); }

ordered_json handle_multi_checkbox_field(const ordered_json& value) {
  if (!value.is_array()) return value;
  std::vector<std::string> codes;
  for (const auto& v : value) codes.push_back(v.is_string() ? v.get<std::string>() : v.dump());
  return handle_multi_checkbox_field(codes);
}

BilanForm::BilanForm(std::vector<TypeChoice> types) {
  for (const auto& r : bilan_field_rows()) {
    if (r.kind == FieldKind::multiselect) {
      MultiCheckboxField::add(form_, r.name, r.label, vocabulary_choices(r.name), bilan_rules(r));
      continue;
    }
    form_.add(r.name, r.label, r.kind, bilan_rules(r));
    if (r.kind == FieldKind::select && std::string_view(r.name) != "type_bilan")
      form_.choices(r.name, vocabulary_choices(r.name));
  }
  Choices type_choices;
  for (auto& t : types) type_choices.emplace_back(std::to_string(t.id), std::move(t.name));
  // Without types the list stays empty, and the choice check refuses every posted value.
  form_.field("type_bilan").rules.push_back([](const Field& f, const Form&) -> RuleResult {
    if (std::none_of(f.choices.begin(), f.choices.end(), [&](const auto& c) { return c.first == f.value; }))
      return {"Choix invalide.", true};
    return {};
  });
  form_.choices("type_bilan", std::move(type_choices));
  // The defaults of a new form.
  form_.fill("ajouter_en_comptabilite", "y");
  form_.fill("statut", "brouillon");
}

BilanForm BilanForm::for_cabinet(sql::Session& s, std::int64_t cabinet_id) {
  std::vector<TypeChoice> types;
  for (auto& t : models::AssessmentType::get_for_cabinet(s, cabinet_id)) types.push_back({t.id, std::move(t.name)});
  return BilanForm(std::move(types));
}

void BilanForm::process(const http::Request& req) {
  process(forms::request_input(req), forms::request_file_names(req));
}

void BilanForm::process(const forms::FormInput& input, const forms::FormInput& file_names) {
  form_.process(input, file_names);
  // The type is an integer identifier: "007" names type 7.
  auto& type = form_.field("type_bilan");
  if (const auto id = parse_type_id(type.value)) type.value = std::to_string(*id);
}

void BilanForm::fill(const Bilan& b) {
  for (const auto& r : bilan_field_rows()) {
    if (r.kind == FieldKind::file || r.kind == FieldKind::submit) continue;
    std::visit(
        [&](auto member) {
          using M = decltype(member);
          if constexpr (std::is_same_v<M, std::optional<std::string> Bilan::*>) {
            const auto& v = b.*member;
            if (r.kind == FieldKind::multiselect) {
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
            form_.fill(r.name, v ? number_text(*v) : "");
          } else if constexpr (std::is_same_v<M, std::optional<bool> Bilan::*>) {
            form_.fill(r.name, (b.*member).value_or(false) ? "y" : "");
          } else if constexpr (std::is_same_v<M, bool Bilan::*>) {
            form_.fill(r.name, b.*member ? "y" : "");
          } else if constexpr (std::is_same_v<M, std::optional<sql::Timestamp> Bilan::*>) {
            form_.fill(r.name, utils::iso_day(b.*member));
          } else if constexpr (std::is_same_v<M, sql::Timestamp Bilan::*>) {
            form_.fill(r.name, b.*member == sql::Timestamp{} ? "" : utils::iso_date(utils::day_of(b.*member)));
          }
        },
        r.column);
  }
  form_.fill("patient_id", std::to_string(b.patient_id));
  form_.fill("type_bilan", b.assessment_type_id ? std::to_string(*b.assessment_type_id) : "");
}

bool BilanForm::validate() { return form_.validate(); }

bool BilanForm::validate_on_submit(const http::Request& req) {
  if (!forms::is_submitted(req)) return false;
  process(req);
  return validate();
}

std::map<std::string, std::vector<std::string>> BilanForm::errors() const { return form_.errors(); }

void BilanForm::add_error(const std::string& field, std::string message) { form_.add_error(field, std::move(message)); }

void BilanForm::populate(Bilan& b, const std::function<bool(std::string_view)>& write) const {
  for (const auto& r : bilan_field_rows()) {
    if (r.kind == FieldKind::file || r.kind == FieldKind::submit) continue;
    if (write && !write(r.name)) continue;
    const Field& f = form_.field(r.name);
    const std::string& v = f.value;
    std::visit(
        [&](auto member) {
          using M = decltype(member);
          if constexpr (std::is_same_v<M, std::optional<std::string> Bilan::*>) {
            const std::string stored = r.kind == FieldKind::multiselect ? handle_multi_checkbox_field(f.values) : v;
            b.*member = stored.empty() ? std::nullopt : std::optional<std::string>(stored);
          } else if constexpr (std::is_same_v<M, std::string Bilan::*>) {
            b.*member = v;
          } else if constexpr (std::is_same_v<M, std::optional<int> Bilan::*>) {
            const auto n = form_.integer(r.name);
            b.*member = n ? std::optional<int>(static_cast<int>(*n)) : std::nullopt;
          } else if constexpr (std::is_same_v<M, std::optional<double> Bilan::*>) {
            b.*member = form_.decimal(r.name);
          } else if constexpr (std::is_same_v<M, std::optional<bool> Bilan::*>) {
            b.*member = form_.checked(r.name);
          } else if constexpr (std::is_same_v<M, bool Bilan::*>) {
            b.*member = form_.checked(r.name);
          } else if constexpr (std::is_same_v<M, std::optional<sql::Timestamp> Bilan::*>) {
            b.*member = parse_bilan_day(v);
          } else if constexpr (std::is_same_v<M, sql::Timestamp Bilan::*>) {
            // The assessment always has a date: an emptied one keeps the stored date.
            if (auto d = parse_bilan_day(v)) b.*member = *d;
          }
        },
        r.column);
  }
  if (!write || write("type_bilan")) {
    if (const auto id = type_id()) b.assessment_type_id = id;
  }
}

bool BilanForm::has(std::string_view field) const { return form_.has(std::string(field)); }

const std::string& BilanForm::value(std::string_view field) const { return form_.value(std::string(field)); }

std::vector<std::string> BilanForm::codes(std::string_view field) const { return form_.field(std::string(field)).values; }

bool BilanForm::checked(std::string_view field) const { return form_.checked(std::string(field)); }

bool BilanForm::pressed(std::string_view button) const {
  const auto& f = form_.field(std::string(button));
  return f.kind == FieldKind::submit && f.present;
}

std::optional<std::int64_t> BilanForm::type_id() const { return parse_type_id(form_.value("type_bilan")); }

const Choices& BilanForm::choices(std::string_view field) const { return form_.field(std::string(field)).choices; }

const std::vector<std::string>& BilanForm::file_fields() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto& r : bilan_field_rows())
      if (r.kind == FieldKind::file) out.emplace_back(r.name);
    return out;
  }();
  return names;
}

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

ordered_json BilanForm::context() const {
  ordered_json out = ordered_json::object();
  for (const auto& f : form_.fields()) {
    const auto& r = bilan_field_row(f.name);
    ordered_json hint = ordered_json::object();
    if (r.placeholder) hint["placeholder"] = r.placeholder;
    if (r.rows > 0) hint["rows"] = r.rows;
    if (r.step) hint["step"] = r.step;
    if (r.hidden) hint["hidden"] = true;
    ordered_json choices = ordered_json::array();
    for (const auto& [code, label] : f.choices) choices.push_back({code, label});
    ordered_json value;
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
    out[f.name] = ordered_json{{"name", f.name},
                               {"label", f.label},
                               {"hint", std::move(hint)},
                               {"kind", kind_name(r)},
                               {"value", std::move(value)},
                               {"choices", std::move(choices)},
                               {"errors", f.errors},
                               {"input_html", input_html(r, f, is_checked)},
                               {"label_html", label_html(r, f)}};
  }
  return out;
}

}  // namespace qn::bilans
