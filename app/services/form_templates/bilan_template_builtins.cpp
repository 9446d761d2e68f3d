// Transcribed once from the reference layouts; the tests check its shape (tabs, kinds, widths, orders).
#include "app/services/form_templates/bilan_template_builtins.hpp"

namespace qn::services::bilan_builtins {

namespace {

// Each row gives a technical name, a kind, a French label, the options as JSON text ("{}" for
// none), the order in the tab, a width and a flag. In all the field tables the order equals the
// row's index from 0, so a row put in the middle means renumbering those after it. Row 0 is a
// section, and sections take the full width. This tab has five of them, at orders 0, 8, 13, 22 and
// 32, and ends at 38. The min and max of temps_ecran_heures are JSON strings, not JSON numbers.
constexpr BuiltinField kOrthoptiqueAnamnese[] = {
    {"section_info_gen", "section", "Informations générales", "{\"style\":\"h2\",\"icon\":\"fa-solid fa-file-pen\"}", 0, "full", true},
    {"bilan_recommande_par", "text", "Bilan recommandé par", "{\"placeholder\":\"Prescripteur\"}", 1, "left", true},
    {"antecedents_ophtalmologiques", "select", "Antécédents ophtalmologiques", "{\"options\":[\"RAS\",\"Amblyopie\",\"Strabisme\",\"Nystagmus\",\"Autre\"]}", 2, "right", true},
    {"antecedents_ophtalmologiques_autre", "text", "Précisez (Autre)", "{}", 3, "right", true},
    {"symptomes_visuels", "textarea", "Symptômes visuels", "{\"rows\":3}", 4, "full", true},
    {"antecedents_generaux", "textarea", "Antécédents généraux", "{\"rows\":3}", 5, "left", true},
    {"antecedents_familiaux", "textarea", "Antécédents familiaux", "{\"rows\":3}", 6, "right", true},
    {"traitement", "textarea", "Traitement en cours", "{\"rows\":2}", 7, "full", true},
    {"section_ophtalmo", "section", "Dernière visite ophtalmologie", "{\"style\":\"h2\",\"icon\":\"fa-solid fa-eye\"}", 8, "full", true},
    {"derniere_visite_ophtalmo_od", "text", "Dernière visite Ophtalmo (OD)", "{}", 9, "left", true},
    {"derniere_visite_ophtalmo_og", "text", "Dernière visite Ophtalmo (OG)", "{}", 10, "left", true},
    {"sous_cycloplegique", "checkbox", "Sous cycloplégique", "{}", 11, "left", true},
    {"bilan_orl", "textarea", "Bilan ORL", "{\"rows\":2}", 12, "full", true},
    {"section_prenatal", "section", "Développement prénatal et néonatal", "{\"style\":\"h2\",\"icon\":\"fa-solid fa-baby\"}", 13, "full", true},
    {"grossesse", "select", "Grossesse", "{\"options\":[\"Normale\",\"Pathologique\"]}", 14, "left", true},
    {"grossesse_details", "textarea", "Détails grossesse", "{\"rows\":2}", 15, "left", true},
    {"accouchement", "select", "Accouchement", "{\"options\":[\"Voie basse\",\"Césarienne\",\"Forceps\",\"Ventouse\"]}", 16, "right", true},
    {"accouchement_details", "textarea", "Détails accouchement", "{\"rows\":2}", 17, "right", true},
    {"poids_naissance", "text", "Poids de naissance (g)", "{\"placeholder\":\"Ex: 3500\"}", 18, "left", true},
    {"taille_naissance", "text", "Taille de naissance (cm)", "{\"placeholder\":\"Ex: 50\"}", 19, "left", true},
    {"apgar", "text", "Score APGAR", "{\"placeholder\":\"Ex: 9/10\"}", 20, "left", true},
    {"perimetre_cranien", "text", "Périmètre crânien (cm)", "{\"placeholder\":\"Ex: 35\"}", 21, "left", true},
    {"section_developpement", "section", "Développement et comportement", "{\"style\":\"h2\",\"icon\":\"fa-solid fa-bullseye\"}", 22, "full", true},
    {"sommeil", "select", "Sommeil", "{\"options\":[\"Normal\",\"Perturbé\"]}", 23, "left", true},
    {"sommeil_details", "textarea", "Détails sommeil", "{\"rows\":2}", 24, "left", true},
    {"alimentation", "select", "Alimentation", "{\"options\":[\"Normale\",\"Sélective\",\"Difficultés\"]}", 25, "left", true},
    {"alimentation_details", "textarea", "Détails alimentation", "{\"rows\":2}", 26, "left", true},
    {"acquisitions_motrices_autonomie", "textarea", "Acquisitions motrices et autonomie", "{\"rows\":3}", 27, "right", true},
    {"acquisitions_motrices_general", "select", "Acquisitions motrices (général)", "{\"options\":[\"Normales\",\"Retardées\",\"Avancées\"]}", 28, "left", true},
    {"acquisitions_motrices_details", "textarea", "Détails acquisitions motrices", "{\"rows\":2}", 29, "left", true},
    {"temps_ecran_heures", "number", "Temps écran (heures/jour)", "{\"min\":\"0\",\"max\":\"24\"}", 30, "right", true},
    {"comportement", "textarea", "Comportement", "{\"rows\":3}", 31, "full", true},
    {"section_scolarite", "section", "Scolarité et social", "{\"style\":\"h2\",\"icon\":\"fa-solid fa-graduation-cap\"}", 32, "full", true},
    {"amenagements_scolaires", "textarea", "Aménagements scolaires", "{\"rows\":2}", 33, "full", true},
    {"amenagements_scolaires_autre", "text", "Autres aménagements", "{}", 34, "full", true},
    {"socialisation_ecole", "select", "Socialisation à l'école", "{\"options\":[\"Bonne\",\"Moyenne\",\"Difficile\"]}", 35, "left", true},
    {"activites_extra_scolaires", "textarea", "Activités extra-scolaires", "{\"rows\":2}", 36, "right", true},
    {"activites_extra_scolaires_autre", "text", "Autres activités", "{}", 37, "right", true},
    {"communication_visuelle", "textarea", "Communication visuelle", "{\"rows\":2}", 38, "full", true},
};
// The eight acuity rows differ by suffix: "_sc" and "_ac" for far without and with correction,
// "_p" and "_p_ac" for near without and with it. So acuite_visuelle_od_p pairs with
// acuite_visuelle_od_p_ac, and there is no "_p_sc". OD rows are "left" and OG rows "right", one
// after the other, which keeps both eyes of a measure together. The four "_ac" rows and
// acuite_visuelle_echelle are also named in kWithoutColumn, so a renaming must reach both places.
constexpr BuiltinField kOrthoptiqueAcuite[] = {
    {"section_acuite", "section", "Acuité visuelle", "{\"style\":\"h2\",\"icon\":\"fa-solid fa-eye\"}", 0, "full", true},
    {"acuite_visuelle_od_sc", "text", "AV OD (Sans correction - Loin)", "{\"placeholder\":\"Ex: 10/10\"}", 1, "left", true},
    {"acuite_visuelle_og_sc", "text", "AV OG (Sans correction - Loin)", "{\"placeholder\":\"Ex: 10/10\"}", 2, "right", true},
    {"acuite_visuelle_od_p", "text", "AV OD (Sans correction - Près)", "{\"placeholder\":\"Ex: P2\"}", 3, "left", true},
    {"acuite_visuelle_og_p", "text", "AV OG (Sans correction - Près)", "{\"placeholder\":\"Ex: P2\"}", 4, "right", true},
    {"acuite_visuelle_od_ac", "text", "AV OD (Avec correction - Loin)", "{\"placeholder\":\"Ex: 10/10\"}", 5, "left", true},
    {"acuite_visuelle_og_ac", "text", "AV OG (Avec correction - Loin)", "{\"placeholder\":\"Ex: 10/10\"}", 6, "right", true},
    {"acuite_visuelle_od_p_ac", "text", "AV OD (Avec correction - Près)", "{\"placeholder\":\"Ex: P2\"}", 7, "left", true},
    {"acuite_visuelle_og_p_ac", "text", "AV OG (Avec correction - Près)", "{\"placeholder\":\"Ex: P2\"}", 8, "right", true},
    {"acuite_binoculaire", "text", "Acuité Binoculaire", "{\"placeholder\":\"Ex: 12/10\"}", 9, "left", true},
    {"acuite_visuelle_echelle", "select", "Échelle utilisée", "{\"options\":[\"Monoyer\",\"Snellen\",\"ETDRS\",\"Parinaud\",\"LogMAR\"]}", 10, "left", true},
    {"swaine_od", "textarea", "Swaine OD", "{\"rows\":2}", 11, "full", true},
    {"swaine_og", "textarea", "Swaine OG", "{\"rows\":2}", 12, "full", true},
};
// The OD and OG rows are free text without options. They still hold "{}" rather than empty text,
// so the options entry can be parsed as a JSON object in every row.
constexpr BuiltinField kOrthoptiqueRefraction[] = {
    {"section_refraction", "section", "Réfraction objective", "{\"style\":\"h2\",\"icon\":\"fa-solid fa-magnifying-glass\"}", 0, "full", true},
    {"refraction_od", "text", "Réfraction OD", "{}", 1, "left", true},
    {"refraction_og", "text", "Réfraction OG", "{}", 2, "right", true},
};
// Seven sections split this tab, at orders 0, 10, 14, 17, 21, 25 and 28; a section's fields are
// simply the rows up to the next section, so moving a row can change its group. mobilite and
// test_convergence_ppc_rdc come back in kOrthoptiqueMotricite, hence a technical name is unique
// within a tab but not within the type. The two test_cloches rows also exist in the neurovisuel
// type under other kinds: the score is text here, with "Score /35" as its hint, and a number
// there.
constexpr BuiltinField kOrthoptiqueTestsVisuels[] = {
    {"section_tests_base", "section", "Tests visuels", "{\"style\":\"h2\",\"icon\":\"fa-solid fa-flask\"}", 0, "full", true},
    {"vision_stereoscopique_tno", "text", "Vision stéréoscopique (TNO)", "{}", 1, "left", true},
    {"position_tete", "text", "Position de tête", "{}", 2, "left", true},
    {"test_lang_i", "text", "Test Lang I", "{}", 3, "left", true},
    {"asc_vision_loin", "text", "ASC Vision de loin", "{}", 4, "left", true},
    {"asc_vision_pres", "text", "ASC Vision de près", "{}", 5, "left", true},
    {"mobilite", "text", "Mobilité", "{}", 6, "left", true},
    {"test_convergence_ppc_rdc", "text", "Test de convergence (PPC/RDC)", "{}", 7, "left", true},
    {"verre_rouge_loin", "text", "Verre rouge (Loin)", "{}", 8, "left", true},
    {"verre_rouge_pres", "text", "Verre rouge (Près)", "{}", 9, "right", true},
    {"section_couleurs", "section", "Vision des couleurs et sensibilité", "{\"style\":\"h2\",\"icon\":\"fa-solid fa-palette\"}", 10, "full", true},
    {"vision_couleurs_od", "text", "Vision des couleurs OD", "{}", 11, "left", true},
    {"vision_couleurs_og", "text", "Vision des couleurs OG", "{}", 12, "right", true},
    {"sensibilite_contrastes", "text", "Sensibilité aux contrastes", "{\"placeholder\":\"Ex: 1.65 log (Pelli-Robson)\"}", 13, "full", true},
    {"section_champ_visuel", "section", "Champ visuel", "{\"style\":\"h2\",\"icon\":\"fa-solid fa-globe\"}", 14, "full", true},
    {"champ_visuel_type", "select", "Type de test", "{\"options\":[\"Confrontation\",\"Périmétrie automatisée\",\"Périmétrie manuelle\",\"Goldmann\"]}", 15, "left", true},
    {"champ_visuel_resultats", "textarea", "Résultats du champ visuel", "{\"rows\":2,\"placeholder\":\"Résultats du champ visuel, anomalies détectées...\"}", 16, "right", true},
    {"section_fusion", "section", "Tests de fusion sensorielle", "{\"style\":\"h2\",\"icon\":\"fa-solid fa-link\"}", 17, "full", true},
    {"worth_loin", "text", "Worth (Loin)", "{}", 18, "left", true},
    {"worth_pres", "text", "Worth (Près)", "{}", 19, "left", true},
    {"bagolini", "text", "Bagolini", "{}", 20, "left", true},
    {"section_moteurs", "section", "Tests moteurs complémentaires", "{\"style\":\"h2\",\"icon\":\"fa-solid fa-bullseye\"}", 21, "full", true},
    {"maddox", "text", "Maddox", "{\"placeholder\":\"Ex: Hyperphorie droite 2Δ\"}", 22, "left", true},
    {"lancaster_type", "select", "Type de Lancaster", "{\"options\":[\"Lancaster simple\",\"Lancaster coordimétrie\",\"Non réalisé\"]}", 23, "right", true},
    {"lancaster_resultats", "textarea", "Résultats Lancaster", "{\"rows\":2,\"placeholder\":\"Résultats détaillés...\"}", 24, "full", true},
    {"section_reflexes", "section", "Réflexes photomoteurs", "{\"style\":\"h2\",\"icon\":\"fa-solid fa-lightbulb\"}", 25, "full", true},
    {"reflexes_photo_od", "text", "Réflexes photomoteurs OD", "{}", 26, "left", true},
    {"reflexes_photo_og", "text", "Réflexes photomoteurs OG", "{}", 27, "right", true},
    {"section_barrage", "section", "Tests de barrage et stratégies visuelles", "{\"style\":\"h2\",\"icon\":\"fa-solid fa-bullseye\"}", 28, "full", true},
    {"test_barrage_h", "textarea", "Test de barrage (H)", "{\"rows\":2,\"placeholder\":\"Stratégie, erreurs, temps...\"}", 29, "left", true},
    {"test_cloches_score", "text", "Test des cloches - Score", "{\"placeholder\":\"Score /35\"}", 30, "right", true},
    {"test_cloches_strategie", "textarea", "Test des cloches - Stratégie", "{\"rows\":2,\"placeholder\":\"Stratégie d'exploration...\"}", 31, "right", true},
};
// mobilite and test_convergence_ppc_rdc repeat names from kOrthoptiqueTestsVisuels, with full
// width here and "left" there, and the second also has a shorter label. Code that looks a field up
// by name must know the tab to get the right label and width. The section has a style but no icon,
// so readers of the options cannot count on that key.
constexpr BuiltinField kOrthoptiqueMotricite[] = {
    {"section_motricite", "section", "Motricité & Vergence", "{\"style\":\"h2\"}", 0, "full", true},
    {"mobilite", "text", "Mobilité", "{}", 1, "full", true},
    {"convergence_loin", "text", "Convergence (Loin)", "{}", 2, "left", true},
    {"convergence_pres", "text", "Convergence (Près)", "{}", 3, "right", true},
    {"divergence_loin", "text", "Divergence (Loin)", "{}", 4, "left", true},
    {"divergence_pres", "text", "Divergence (Près)", "{}", 5, "right", true},
    {"facilite_vergence", "text", "Facilité de vergence", "{}", 6, "full", true},
    {"test_convergence_ppc_rdc", "text", "PPC / RDC", "{}", 7, "full", true},
};
// The reading speed and distance are numbers whose unit stands only in the label, words per minute
// and centimetres. The two quality selects repeat the same five options in the same order, each
// with its own copy of the list, so a change to one does not reach the other. The neurovisuel type
// has both quality names as free text.
constexpr BuiltinField kOrthoptiqueLectureEcriture[] = {
    {"section_lecture", "section", "Évaluation de la lecture et écriture", "{\"style\":\"h2\",\"icon\":\"fa-solid fa-book-open\"}", 0, "full", true},
    {"vitesse_lecture", "number", "Vitesse de lecture (mots/min)", "{\"placeholder\":\"Ex: 120\"}", 1, "left", true},
    {"qualite_lecture", "select", "Qualité de lecture", "{\"options\":[\"Excellente\",\"Bonne\",\"Moyenne\",\"Faible\",\"Très faible\"]}", 2, "left", true},
    {"distance_lecture", "number", "Distance de lecture (cm)", "{\"placeholder\":\"Ex: 30\"}", 3, "left", true},
    {"strategie_lecture", "textarea", "Stratégie de lecture", "{\"rows\":2}", 4, "full", true},
    {"qualite_ecriture", "select", "Qualité d'écriture", "{\"options\":[\"Excellente\",\"Bonne\",\"Moyenne\",\"Faible\",\"Très faible\"]}", 5, "left", true},
    {"ecriture_observations", "textarea", "Observations écriture", "{\"rows\":2,\"placeholder\":\"Copie lente, oublis de lettres, fautes de copie...\"}", 6, "right", true},
};
// These three fields return in kNeurovisuelEspace in another order. etoile_thomas is a textarea
// here and a one-line text there, so a value entered here can hold line breaks that the other
// form's kind is not meant for.
constexpr BuiltinField kOrthoptiqueEspace[] = {
    {"section_espace", "section", "Organisation dans l'espace", "{\"style\":\"h2\",\"icon\":\"fa-solid fa-map\"}", 0, "full", true},
    {"etoile_thomas", "textarea", "Étoile de Thomas", "{\"rows\":2,\"placeholder\":\"Résultats du test de piquage dans les différentes directions du regard...\"}", 1, "left", true},
    {"structuration_spatiale", "textarea", "Structuration spatiale", "{\"rows\":2,\"placeholder\":\"Capacité d'orientation, repérage, déplacement dans l'environnement...\"}", 2, "right", true},
    {"coordination_oeil_main", "text", "Coordination Œil-Main", "{}", 3, "full", true},
};
constexpr BuiltinField kOrthoptiqueTestsNumeriques[] = {
    {"section_davis", "section", "Test DAVIS (Evadis)", "{\"style\":\"h2\",\"icon\":\"fa-solid fa-chart-line\"}", 0, "full", true},
    {"resultat_davis", "number", "Résultat DAVIS", "{}", 1, "left", true},
    {"davis_analyse", "textarea", "Analyse DAVIS", "{\"rows\":2}", 2, "right", true},
    {"section_uploads", "section", "Résultats des tests (Upload)", "{\"style\":\"h2\",\"icon\":\"fa-solid fa-chart-column\"}", 3, "full", true},
    {"resultat_dem_test", "image", "Résultat DEM Test", "{\"accept\":\"image/*,.pdf\"}", 4, "full", true},
    {"resultat_pvse", "image", "PVSE", "{\"accept\":\"image/*,.pdf\"}", 5, "left", true},
    {"resultat_tvps", "image", "TVPS", "{\"accept\":\"image/*,.pdf\"}", 6, "right", true},
    {"resultat_mvpt4", "image", "MVPT-4", "{\"accept\":\"image/*,.pdf\"}", 7, "left", true},
    {"resultat_dtvp", "image", "DTVP", "{\"accept\":\"image/*,.pdf\"}", 8, "right", true},
};
// Four sections at orders 0, 6, 11 and 16 group the written conclusions, the difficulties, the
// other assessments done and the final evaluations. The eight checkboxes sit in the second and
// third groups. The options of statut are the French display texts themselves, with accents and no
// separate code, so changing the wording of an option also changes the value a form can offer.
// conclusion_plan_neurovisuel and conclusion_generale are used again by the neurovisuel type.
constexpr BuiltinField kOrthoptiqueConclusion[] = {
    {"section_conclusions", "section", "Conclusions par plan", "{\"style\":\"h2\",\"icon\":\"fa-solid fa-file-pen\"}", 0, "full", true},
    {"conclusion_plan_visuel", "textarea", "Conclusion (Plan Visuel)", "{\"rows\":4}", 1, "left", true},
    {"conclusion_plan_neurovisuel", "textarea", "Conclusion (Plan Neurovisuel)", "{\"rows\":4}", 2, "right", true},
    {"prise_en_charge", "textarea", "Prise en charge", "{\"rows\":4}", 3, "left", true},
    {"prise_en_charge_reeducation", "textarea", "Prise en charge rééducation", "{\"rows\":4}", 4, "right", true},
    {"conclusion_generale", "textarea", "Conclusion générale", "{\"rows\":4}", 5, "full", true},
    {"section_difficultes", "section", "Difficultés et troubles", "{\"style\":\"h2\",\"icon\":\"fa-solid fa-triangle-exclamation\"}", 6, "full", true},
    {"difficultes_lecture", "checkbox", "Difficultés de lecture", "{}", 7, "left", true},
    {"difficultes_ecriture", "checkbox", "Difficultés d'écriture", "{}", 8, "left", true},
    {"trouble_attentionnel", "checkbox", "Trouble attentionnel", "{}", 9, "left", true},
    {"haut_potentiel_intellectuel", "checkbox", "Haut potentiel intellectuel", "{}", 10, "left", true},
    {"section_bilans", "section", "Bilans réalisés", "{\"style\":\"h2\",\"icon\":\"fa-solid fa-clipboard\"}", 11, "full", true},
    {"bilan_psychomotricite", "checkbox", "Bilan psychomotricité", "{}", 12, "left", true},
    {"bilan_ergotherapie", "checkbox", "Bilan ergothérapie", "{}", 13, "left", true},
    {"bilan_orthophonie", "checkbox", "Bilan orthophonie", "{}", 14, "left", true},
    {"bilan_psychologie", "checkbox", "Bilan psychologie", "{}", 15, "left", true},
    {"section_evaluations", "section", "Évaluations finales", "{\"style\":\"h2\",\"icon\":\"fa-solid fa-bullseye\"}", 16, "full", true},
    {"eval_acuite_visuelle", "text", "Évaluation acuité visuelle", "{}", 17, "left", true},
    {"eval_vision_stereoscopique", "text", "Évaluation vision stéréoscopique", "{}", 18, "left", true},
    {"eval_motilite", "text", "Évaluation motilité", "{}", 19, "left", true},
    {"eval_motricite_conjuguee", "text", "Évaluation motricité conjuguée", "{}", 20, "left", true},
    {"eval_capacites_fusionnelles", "text", "Évaluation capacités fusionnelles", "{}", 21, "left", true},
    {"eval_facilites_vergences", "text", "Évaluation facilités vergences", "{}", 22, "left", true},
    {"eval_capacites_accommodatives", "text", "Évaluation capacités accommodatives", "{}", 23, "left", true},
    {"statut", "select", "Statut", "{\"options\":[\"Brouillon\",\"Validé\",\"Archivé\"]}", 24, "left", true},
};
// Apart from the section, every name here also occurs in kOrthoptiqueAnamnese. grossesse,
// accouchement, sommeil and alimentation are selects there and free text here, so a value such as
// "Voie basse" fits both forms, while a sentence typed here matches no option of the other. The
// type has no "_details" rows to go with them.
constexpr BuiltinField kNeurovisuelAnamnese[] = {
    {"section_anamnese_neuro", "section", "Anamnèse Détaillée", "{\"style\":\"h2\"}", 0, "full", true},
    {"bilan_recommande_par", "text", "Recommandé par", "{}", 1, "full", true},
    {"symptomes_visuels", "textarea", "Symptômes", "{\"rows\":3}", 2, "full", true},
    {"grossesse", "text", "Grossesse", "{}", 3, "left", true},
    {"accouchement", "text", "Accouchement", "{}", 4, "right", true},
    {"sommeil", "text", "Sommeil", "{}", 5, "left", true},
    {"alimentation", "text", "Alimentation", "{}", 6, "right", true},
    {"amenagements_scolaires", "textarea", "Aménagements scolaires", "{\"rows\":2}", 7, "full", true},
};
// Only attention_visuelle belongs to this type alone. The DAVIS pair comes from
// kOrthoptiqueTestsNumeriques and the cloches pair from kOrthoptiqueTestsVisuels. The cloches
// score is a number here, so a text such as "30/35", which the orthoptique field can take, does
// not fit this kind.
constexpr BuiltinField kNeurovisuelExploration[] = {
    {"section_exploration", "section", "Exploration Visuelle", "{\"style\":\"h2\"}", 0, "full", true},
    {"attention_visuelle", "textarea", "Attention visuelle", "{\"rows\":3}", 1, "full", true},
    {"resultat_davis", "number", "Score DAVIS", "{}", 2, "left", true},
    {"davis_analyse", "textarea", "Analyse DAVIS", "{\"rows\":2}", 3, "right", true},
    {"test_cloches_score", "number", "Score Cloches", "{}", 4, "left", true},
    {"test_cloches_strategie", "text", "Stratégie Cloches", "{}", 5, "right", true},
};
// A shorter form of kOrthoptiqueLectureEcriture: distance_lecture is left out, and both quality
// fields are text instead of selects. The section keeps the name section_lecture, so section names
// repeat between types too and identify nothing without the type.
constexpr BuiltinField kNeurovisuelLectureEcriture[] = {
    {"section_lecture", "section", "Lecture & Écriture", "{\"style\":\"h2\",\"icon\":\"fa-solid fa-book-open\"}", 0, "full", true},
    {"vitesse_lecture", "number", "Vitesse lecture (Mots/min)", "{}", 1, "left", true},
    {"qualite_lecture", "text", "Qualité lecture", "{}", 2, "right", true},
    {"strategie_lecture", "textarea", "Stratégie lecture", "{\"rows\":2}", 3, "full", true},
    {"qualite_ecriture", "text", "Qualité écriture", "{}", 4, "full", true},
    {"ecriture_observations", "textarea", "Observations écriture", "{\"rows\":2}", 5, "full", true},
};
// The same names as kOrthoptiqueEspace, with etoile_thomas moved to the end and reduced to one
// line. Orders belong to a tab of one type: etoile_thomas is 3 here and 1 there, so an order
// cannot be carried over by name.
constexpr BuiltinField kNeurovisuelEspace[] = {
    {"section_espace", "section", "Espace & Coordination", "{\"style\":\"h2\",\"icon\":\"fa-solid fa-map\"}", 0, "full", true},
    {"structuration_spatiale", "textarea", "Structuration spatiale", "{\"rows\":2}", 1, "full", true},
    {"coordination_oeil_main", "text", "Coordination Œil-Main", "{}", 2, "full", true},
    {"etoile_thomas", "text", "Étoile de Thomas", "{}", 3, "full", true},
};
// Both conclusions are shared by name with kOrthoptiqueConclusion but have their own labels, for
// example "Conclusion Neurovisuelle" against "Conclusion (Plan Neurovisuel)". A label must be read
// from the table of the assessment's own type.
constexpr BuiltinField kNeurovisuelConclusion[] = {
    {"section_conclusion_neuro", "section", "Conclusion", "{\"style\":\"h2\"}", 0, "full", true},
    {"conclusion_plan_neurovisuel", "textarea", "Conclusion Neurovisuelle", "{\"rows\":4}", 1, "full", true},
    {"conclusion_generale", "textarea", "Conclusion Générale", "{\"rows\":4}", 2, "full", true},
};
// Field names of the basse_vision type start with "bv_", its sections excepted, and none of them
// occurs in the other two types. A new field needs the prefix to keep that separation. The
// sections of this type have a style and no icon.
constexpr BuiltinField kBasseVisionAnamnese[] = {
    {"section_pathologie", "section", "Contexte Pathologique", "{\"style\":\"h2\"}", 0, "full", true},
    {"bv_pathologie", "text", "Pathologie", "{}", 1, "left", true},
    {"bv_stade", "select", "Stade", "{\"options\":[\"Début\",\"Moyen\",\"Avancé\",\"Terminal\"]}", 2, "right", true},
    {"bv_evolution", "select", "Évolution", "{\"options\":[\"Stable\",\"Lente\",\"Rapide\",\"Imprévisible\"]}", 3, "full", true},
    {"bv_activites_abandonnees", "textarea", "Activités abandonnées", "{\"rows\":3}", 4, "full", true},
};
// The three LogMAR acuities are text rather than numbers, and they have names of their own instead
// of reusing the acuite_visuelle ones, whose hints are of the form "10/10". The two scales
// therefore never share a field. The OD and OG values form a left and right pair, and the
// binocular one takes the full width below.
constexpr BuiltinField kBasseVisionEvaluation[] = {
    {"section_eval_bv", "section", "Évaluation Fonctionnelle", "{\"style\":\"h2\"}", 0, "full", true},
    {"bv_acuite_od_logmar", "text", "AV OD (LogMAR)", "{}", 1, "left", true},
    {"bv_acuite_og_logmar", "text", "AV OG (LogMAR)", "{}", 2, "right", true},
    {"bv_acuite_bino_logmar", "text", "AV Binoculaire (LogMAR)", "{}", 3, "full", true},
    {"bv_champ_visuel_details", "textarea", "Détails Champ Visuel", "{\"rows\":2}", 4, "full", true},
    {"bv_contrastes", "text", "Sensibilité aux contrastes", "{}", 5, "full", true},
};
// Lighting and glare form a left and right pair. The rows after them are full width, so a row
// added between the two would split the pair as well as shift the orders.
constexpr BuiltinField kBasseVisionStrategies[] = {
    {"section_strategies", "section", "Conditions & Stratégies", "{\"style\":\"h2\"}", 0, "full", true},
    {"bv_eclairage", "text", "Besoin éclairage", "{}", 1, "left", true},
    {"bv_eblouissement", "text", "Sensibilité éblouissement", "{}", 2, "right", true},
    {"bv_strategies_exploration", "textarea", "Stratégies d'exploration", "{\"rows\":2}", 3, "full", true},
    {"bv_zrp", "text", "ZRP", "{}", 4, "full", true},
};
// Current, tested and recommended aids are three separate free texts. Nothing in the table ties an
// aid in one to the same aid in another, so code cannot follow a single aid through them.
constexpr BuiltinField kBasseVisionAides[] = {
    {"section_aides", "section", "Aides & Adaptations", "{\"style\":\"h2\"}", 0, "full", true},
    {"bv_aides_actuelles", "textarea", "Aides actuelles", "{\"rows\":2}", 1, "full", true},
    {"bv_aides_testees", "textarea", "Aides testées", "{\"rows\":3}", 2, "full", true},
    {"bv_aides_recommandees", "textarea", "Aides recommandées", "{\"rows\":3}", 3, "full", true},
};
// bv_nb_seances has the kind number but no min or max in its options, unlike temps_ecran_heures,
// so the table itself sets no range for it.
constexpr BuiltinField kBasseVisionConclusion[] = {
    {"section_conclusion_bv", "section", "Projet de Rééducation", "{\"style\":\"h2\"}", 0, "full", true},
    {"bv_objectifs_reeducation", "textarea", "Objectifs", "{\"rows\":4}", 1, "full", true},
    {"bv_nb_seances", "number", "Nb séances prévues", "{}", 2, "left", true},
    {"bv_reeducation_proposee", "text", "Type rééducation", "{}", 3, "right", true},
};
// Each entry joins a technical name, a display name and one field table, so the tables must be
// declared above. The array order is the order in which tab_names returns the tabs. A field table
// that is not listed here is reachable through none of the functions below.
constexpr BuiltinTab kOrthoptique[] = {
    {"anamnese", "Anamnèse", kOrthoptiqueAnamnese},
    {"acuite", "Acuité", kOrthoptiqueAcuite},
    {"refraction", "Réfraction", kOrthoptiqueRefraction},
    {"tests_visuels", "Tests visuels", kOrthoptiqueTestsVisuels},
    {"motricite", "Motricité", kOrthoptiqueMotricite},
    {"lecture_ecriture", "Lecture/Écriture", kOrthoptiqueLectureEcriture},
    {"espace", "Espace", kOrthoptiqueEspace},
    {"tests_numeriques", "Tests numériques", kOrthoptiqueTestsNumeriques},
    {"conclusion", "Conclusion", kOrthoptiqueConclusion},
};
// Four of these technical names, anamnese, lecture_ecriture, espace and conclusion, are also tabs
// of orthoptique but point to other field tables. A tab name means something only together with
// its type, which is why tab_name takes both.
constexpr BuiltinTab kNeurovisuel[] = {
    {"anamnese", "Anamnèse", kNeurovisuelAnamnese},
    {"exploration", "Exploration", kNeurovisuelExploration},
    {"lecture_ecriture", "Lecture/Écriture", kNeurovisuelLectureEcriture},
    {"espace", "Espace", kNeurovisuelEspace},
    {"conclusion", "Conclusion", kNeurovisuelConclusion},
};
// Shares the tab names anamnese and conclusion with the other two types, but no field table with
// them.
constexpr BuiltinTab kBasseVision[] = {
    {"anamnese", "Anamnèse", kBasseVisionAnamnese},
    {"evaluation", "Évaluation", kBasseVisionEvaluation},
    {"strategies", "Stratégies", kBasseVisionStrategies},
    {"aides", "Aides", kBasseVisionAides},
    {"conclusion", "Conclusion", kBasseVisionConclusion},
};
// The root of the data: type, then tabs, then fields. The names here are the exact keys
// system_tabs compares with, so renaming one makes lookups under the old name come back empty. A
// new type needs its tab array above and one entry here.
constexpr BuiltinType kTypes[] = {
    {"orthoptique", kOrthoptique},
    {"neurovisuel", kNeurovisuel},
    {"basse_vision", kBasseVision},
};
// Technical names kept by hand, with no link to the rows they come from: eight from
// kOrthoptiqueAnamnese and five from kOrthoptiqueAcuite. Renaming a field there without changing
// it here leaves a name that matches nothing, and the compiler does not notice. The entries carry
// no type; at present none of these names occurs in the neurovisuel or basse_vision tables.
constexpr std::string_view kWithoutColumn[] = {"antecedents_ophtalmologiques_autre", "grossesse_details", "accouchement_details", "sommeil_details", "alimentation_details", "acquisitions_motrices_details", "amenagements_scolaires_autre", "activites_extra_scolaires_autre", "acuite_visuelle_od_ac", "acuite_visuelle_og_ac", "acuite_visuelle_od_p_ac", "acuite_visuelle_og_p_ac", "acuite_visuelle_echelle"};

}  // namespace

// The span looks straight into the constant table. It stays valid for the whole run, and the
// caller neither frees nor changes anything.
std::span<const BuiltinType> system_fields_mapping() { return kTypes; }

// The base of both name lookups below. It hands out a view of the constant tabs and copies
// nothing, so calling it again for each lookup costs only the short search.
std::span<const BuiltinTab> system_tabs(std::string_view type) {
  // A linear search that stops at the first match, so type names must be unique in kTypes; a
  // second entry of the same name would never be reached. The comparison is exact: "basse_vision"
  // matches, "Basse vision" does not.
  for (const auto& t : kTypes)
    if (t.technical_name == type) return t.tabs;
  // An unknown type gives an empty span rather than an error. The callers' loops then make no
  // turns, and a caller who must tell a wrong type from a type without tabs has to check against
  // system_fields_mapping.
  return {};
}

// Pairs of technical and display name in the order of the tab array. For "neurovisuel" there are
// five, from ("anamnese", "Anamnèse") to ("conclusion", "Conclusion"). The vector belongs to the
// caller, but its views point into the constant tables, so the text is not copied.
std::vector<std::pair<std::string_view, std::string_view>> tab_names(std::string_view type) {
  std::vector<std::pair<std::string_view, std::string_view>> out;
  // With an unknown type nothing is added and the result is an empty vector.
  for (const auto& tab : system_tabs(type)) out.emplace_back(tab.technical_name, tab.display_name);
  return out;
}

// Needs the type as well as the tab, because tab names repeat between types. For "orthoptique" and
// "acuite" it gives "Acuité"; for "basse_vision" and "acuite" it gives nothing, as that type has
// no such tab.
std::optional<std::string_view> tab_name(std::string_view type, std::string_view tab) {
  // Walks only the tabs of the given type and compares the technical name, not the display name,
  // so "Acuité" as input finds nothing.
  for (const auto& t : system_tabs(type))
    if (t.technical_name == tab) return t.display_name;
  // An unknown type and an unknown tab both end here and cannot be told apart by the caller. The
  // caller must handle the missing value before using the name.
  return std::nullopt;
}

// A view of the constant list in no sorted order, so a membership test has to scan it; a binary
// search would give wrong answers.
std::span<const std::string_view> fields_without_column() { return kWithoutColumn; }

}  // namespace qn::services::bilan_builtins
