/*
 * Compile-time tables pair the codes kept for the assessment's choice fields with their French
 * labels, and one master table ties each field to its list and to a single or multiple choice. Two
 * of the accessors read that master table in place and hand out views or pointers into static
 * storage, so nothing is copied or freed. The third serves the display filter: on its first call
 * it converts the whole table into a map of owned strings and JSON values, then only searches that
 * map. Adding a choice means editing one list; adding a field also needs a row in the master
 * table.
 */
#include "app/constants/bilan_vocabulary.hpp"

#include <map>
#include <string>

#include <nlohmann/json.hpp>

namespace qn::constants {

namespace {

// The labels of davis_analyse are sentences of the report; their "n’est" keeps the typographic apostrophe.
constexpr BilanChoice kLieu[] = {
    {"", "Sélectionner..."},
    {"cabinet", "Cabinet"},
    {"domicile", "Domicile"},
    {"telesoin", "Télésoin"},
};
// Codes have meaning only within their own list, so a lookup needs the field as well as the code:
// "autre" appears both here and among the low vision pathologies, and the two entries can evolve
// separately.
constexpr BilanChoice kAntecedentsOphtalmologiques[] = {
    {"", "Sélectionner..."},
    {"amblyopie", "Amblyopie"},
    {"strabisme_convergent", "Strabisme convergent"},
    {"strabisme_divergent", "Strabisme divergent"},
    {"strabisme_convergent_intermittent", "Strabisme convergent intermittent"},
    {"strabisme_divergent_intermittent", "Strabisme divergent intermittent"},
    {"myopie", "Myopie"},
    {"hypermetropie", "Hypermétropie"},
    {"astigmatisme", "Astigmatisme"},
    {"autre", "Autre"},
};
constexpr BilanChoice kGrossesse[] = {
    {"", "Sélectionner..."},
    {"a_terme", "À terme"},
    {"peu_avant_terme", "Peu avant le terme"},
    {"peu_apres_terme", "Peu après le terme"},
    {"premature", "Prématuré"},
    {"grand_premature", "Grand prématuré"},
};
// This list feeds a multiple-choice field, so it has no "" entry: choosing nothing is simply an
// empty selection. Its codes are joined by commas, as in "voie_basse,forceps", so a code
// containing a comma could not be told apart from two codes.
constexpr BilanChoice kAccouchement[] = {
    {"voie_basse", "Voie basse"},
    {"cesarienne", "Césarienne"},
    {"declanche", "Déclenché"},
    {"forceps", "Forceps"},
    {"par_siege", "Par siège"},
    {"sans_instrument", "Sans instrument"},
};
// Code and label are independent texts: "dors_bien" is the key, "Dort bien" is what gets shown. A
// label can be reworded freely, but renaming a code leaves values already stored under the old one
// without a match.
constexpr BilanChoice kSommeil[] = {
    {"", "Sélectionner..."},
    {"dors_bien", "Dort bien"},
    {"dors_peu", "Dort peu"},
    {"sommeil_leger", "Sommeil léger"},
    {"sommeil_perturbe", "Sommeil perturbé"},
    {"mal_sendormir", "A du mal à s'endormir"},
};
constexpr BilanChoice kAlimentation[] = {
    {"", "Sélectionner..."},
    {"mange_tout", "Mange de tout"},
    {"mange_peu", "Mange peu"},
    {"mange_tout_sauf_legumes", "Mange de tout sauf légumes"},
};
constexpr BilanChoice kAcquisitionsMotricesAutonomie[] = {
    {"", "Sélectionner..."},
    {"autonome_maternelle", "Autonome à l'entrée en maternelle"},
    {"retarde", "Retardé"},
    {"tres_retarde", "Très retardé"},
    {"avance", "Avancé"},
    {"tres_avance", "Très avancé"},
};
constexpr BilanChoice kAcquisitionsMotricesGeneral[] = {
    {"ras", "RAS"},
    {"maladresse", "Maladresse"},
    {"se_cogne", "Se cogne"},
    {"tombe", "Tombe"},
    {"en_avance", "En avance"},
    {"en_retard", "En retard"},
};
// "aucun" is an ordinary code that records an explicit answer of no arrangement, which differs
// from a selection left empty. The activities list makes the same distinction with "aucune".
constexpr BilanChoice kAmenagementsScolaires[] = {
    {"aucun", "Aucun"},
    {"pap", "PAP"},
    {"demande_pap", "Demande de PAP"},
    {"aesh_temps_partiel", "AESH temps partiel"},
    {"aesh_temps_complet", "AESH temps complet"},
    {"classe_ulis", "Classe Ulis"},
    {"ordinateur_portable", "Ordinateur portable"},
    {"cours_photocopies", "Cours photocopiés"},
    {"tiers_temps", "Tiers temps"},
    {"allegement_controles", "Allègement des contrôles"},
    {"allegement_devoirs", "Allègement des devoirs à la maison"},
    {"aide_maitresse", "Aide de la maîtresse"},
    {"temps_supplementaire", "Temps supplémentaire"},
};
constexpr BilanChoice kSocialisationEcole[] = {
    {"reserve", "Réservé(e)"},
    {"sociable", "Sociable"},
    {"harcelement_scolaire", "Harcèlement scolaire"},
};
constexpr BilanChoice kActivitesExtraScolaires[] = {
    {"foot", "Football"},
    {"vtt", "VTT"},
    {"peche", "Pêche"},
    {"basket", "Basket"},
    {"tennis", "Tennis"},
    {"natation", "Natation"},
    {"danse", "Danse"},
    {"musique", "Musique"},
    {"arts_plastiques", "Arts plastiques"},
    {"judo", "Judo"},
    {"equitation", "Équitation"},
    {"aucune", "Aucune"},
};
constexpr BilanChoice kCommunicationVisuelle[] = {
    {"regard_fuyant", "Regard fuyant"},
    {"me_regarde_yeux", "Me regarde dans les yeux lors de nos échanges"},
};
// Shared by the eight pursuit and saccade fields, so an edit here changes all of them. Code and
// label are the same text, and the blank entry stands for a score not given, which is distinct
// from the lowest one, "1/5".
constexpr BilanChoice kScaleOutOfFive[] = {
    {"", ""},
    {"1/5", "1/5"},
    {"2/5", "2/5"},
    {"3/5", "3/5"},
    {"4/5", "4/5"},
    {"5/5", "5/5"},
};
constexpr BilanChoice kVisionCouleurs[] = {
    {"", "--"},
    {"normale", "Normale"},
    {"deuteranopie", "Deutéranopie (vert)"},
    {"protanopie", "Protanopie (rouge)"},
    {"tritanopie", "Tritanopie (bleu)"},
    {"achromatopsie", "Achromatopsie"},
};
// The empty code is labelled as a statement, "Non réalisé", rather than as a prompt or dashes: a
// field left untouched reads as an examination not carried out. The Lancaster and Amsler lists
// follow the same convention.
constexpr BilanChoice kChampVisuelType[] = {
    {"", "Non réalisé"},
    {"normal", "Normal"},
    {"goldman", "Goldman (manuel)"},
    {"automatise", "Automatisé"},
};
// The point counts in the labels tell the four answers apart: 4 for fusion, 5 for diplopia, 2 when
// the right eye is suppressed and 3 when the left one is. The same list serves both the distance
// and the near test.
constexpr BilanChoice kWorth[] = {
    {"", "--"},
    {"fusion", "Fusion normale (4 points)"},
    {"diplopie", "Diplopie (5 points)"},
    {"neutralisation_od", "Neutralisation OD (2 points)"},
    {"neutralisation_og", "Neutralisation OG (3 points)"},
};
// "fusion" and "diplopie" are also codes of the Worth list but carry other labels here ("Fusion
// (croix)" against "Fusion normale (4 points)"), so the two lists cannot be merged. Suppression is
// recorded without naming the eye.
constexpr BilanChoice kBagolini[] = {
    {"", "--"},
    {"fusion", "Fusion (croix)"},
    {"diplopie", "Diplopie"},
    {"neutralisation", "Neutralisation"},
};
constexpr BilanChoice kLancasterType[] = {
    {"", "Non réalisé"},
    {"normal", "Normal"},
    {"paralysie", "Paralysie oculomotrice"},
};
constexpr BilanChoice kReflexesPhoto[] = {
    {"", "--"},
    {"present", "Présent"},
    {"absent", "Absent"},
    {"ralenti", "Ralenti"},
};
// Each code combines the area of the sheet with the search pattern, and only the listed
// combinations exist: the top has three patterns, the left two, the right and the whole sheet one
// each. The labels contain commas, which is harmless because only codes are ever joined.
constexpr BilanChoice kDavisAnalyse[] = {
    {"", "Sélectionner..."},
    {"concentre_totalite_anarchique", "On remarque que le patient se concentre sur la totalité de la feuille, avec une recherche anarchique, ce qui signifie que la stratégie visuelle n’est pas encore mise en place."},
    {"concentre_haut_colonne", "On remarque que le patient se concentre sur la partie haute de la feuille avec une recherche en colonne, ce qui peut être en lien avec un trouble oculo-moteur / difficulté de convergence / un strabisme."},
    {"concentre_haut_lineaire", "On remarque que le patient se concentre sur la partie haute de la feuille, avec une recherche linéaire, ce qui signifie que la stratégie visuelle est bien mise en place."},
    {"concentre_haut_anarchique", "On remarque que le patient se concentre sur la partie haute de la feuille, avec une recherche anarchique, ce qui signifie que la stratégie visuelle n’est pas encore mise en place."},
    {"concentre_gauche_colonne", "On remarque que le patient se concentre sur la partie gauche de la feuille avec une recherche en colonne, ce qui peut être en lien avec un trouble oculo-moteur / difficulté de convergence / un strabisme."},
    {"concentre_gauche_anarchique", "On remarque que le patient se concentre sur la partie gauche de la feuille, avec une recherche anarchique, ce qui signifie que la stratégie visuelle n’est pas encore mise en place."},
    {"concentre_droite_anarchique", "On remarque que le patient se concentre sur la partie droite de la feuille, avec une recherche anarchique, ce qui signifie que la stratégie visuelle n’est pas encore mise en place."},
};
constexpr BilanChoice kQualiteLecture[] = {
    {"", "--"},
    {"fluide", "Fluide"},
    {"saccadee", "Saccadée"},
    {"lente", "Lente"},
    {"tres_lente", "Très lente"},
};
constexpr BilanChoice kStrategieLecture[] = {
    {"doigt_curseur", "Doigt curseur"},
    {"mouvements_tete", "Mouvements de tête"},
    {"sauts_lignes", "Sauts de lignes"},
    {"sauts_mots", "Sauts de mots"},
    {"confusions", "Confusions de lettres"},
    {"inversions", "Inversions"},
};
constexpr BilanChoice kQualiteEcriture[] = {
    {"", "--"},
    {"bonne", "Bonne"},
    {"moyenne", "Moyenne"},
    {"difficile", "Difficile à lire"},
    {"tres_difficile", "Très difficile"},
};
constexpr BilanChoice kCoordinationOeilMain[] = {
    {"", "--"},
    {"excellente", "Excellente"},
    {"bonne", "Bonne"},
    {"moyenne", "Moyenne"},
    {"faible", "Faible"},
    {"tres_faible", "Très faible"},
};
constexpr BilanChoice kBvPathologie[] = {
    {"", "--"},
    {"dmla", "DMLA (Dégénérescence Maculaire)"},
    {"glaucome", "Glaucome"},
    {"retinopathie_diabetique", "Rétinopathie diabétique"},
    {"retine_pigmentaire", "Rétinite pigmentaire"},
    {"cataracte", "Cataracte"},
    {"neuropathie_optique", "Neuropathie optique"},
    {"autre", "Autre"},
};
constexpr BilanChoice kBvStade[] = {
    {"", "--"},
    {"debut", "Début"},
    {"moyen", "Moyen"},
    {"avance", "Avancé"},
    {"terminal", "Terminal"},
};
constexpr BilanChoice kBvEvolution[] = {
    {"", "--"},
    {"stable", "Stable"},
    {"lente", "Lente"},
    {"rapide", "Rapide"},
    {"imprevisible", "Imprévisible"},
};
constexpr BilanChoice kBvDifficultes[] = {
    {"lecture", "Lecture"},
    {"ecriture", "Écriture"},
    {"reconnaissance_visages", "Reconnaissance des visages"},
    {"deplacement", "Déplacements"},
    {"cuisine", "Cuisine"},
    {"television", "Télévision"},
    {"autonomie", "Perte d'autonomie"},
    {"conduite", "Conduite"},
};
constexpr BilanChoice kBvAutonomieDeplacements[] = {
    {"", "--"},
    {"totale", "Totale"},
    {"partielle_interieur", "Partielle (intérieur)"},
    {"partielle_exterieur", "Partielle (extérieur)"},
    {"accompagne", "Nécessite accompagnement"},
    {"canne", "Avec canne blanche"},
};
constexpr BilanChoice kBvAmsler[] = {
    {"", "Non réalisé"},
    {"normal", "Normal"},
    {"metamorphopsies", "Métamorphopsies"},
    {"scotome_central", "Scotome central"},
};
// Here the empty code reads "Non déterminée", so an unfilled field says that the zone has not been
// established. The lighting list does the same in the masculine form.
constexpr BilanChoice kBvZrp[] = {
    {"", "Non déterminée"},
    {"parafoveale_temporale", "Parafovéale temporale"},
    {"parafoveale_nasale", "Parafovéale nasale"},
    {"parafoveale_superieure", "Parafovéale supérieure"},
    {"parafoveale_inferieure", "Parafovéale inférieure"},
    {"peripherique", "Périphérique"},
};
constexpr BilanChoice kBvExcentration[] = {
    {"", "--"},
    {"absente", "Absente"},
    {"partielle", "Partielle"},
    {"bonne", "Bonne"},
    {"excellente", "Excellente"},
    {"spontanee", "Spontanée"},
};
constexpr BilanChoice kBvCoordination[] = {
    {"", "--"},
    {"preservee", "Préservée"},
    {"alteree", "Altérée"},
    {"tres_alteree", "Très altérée"},
};
constexpr BilanChoice kBvEclairage[] = {
    {"", "Non déterminé"},
    {"lumiere_naturelle", "Lumière naturelle"},
    {"lumiere_forte", "Lumière forte"},
    {"lumiere_moderee", "Lumière modérée"},
    {"lumiere_tamisee", "Lumière tamisée"},
};
// "" and "aucune" are different answers: the first means nothing was recorded, the second that
// glare was assessed and is absent.
constexpr BilanChoice kBvEblouissement[] = {
    {"", "--"},
    {"aucune", "Aucune"},
    {"legere", "Légère"},
    {"moderee", "Modérée"},
    {"importante", "Importante"},
    {"invalidante", "Invalidante"},
};
constexpr BilanChoice kBvAidesActuelles[] = {
    {"loupe_main", "Loupe à main"},
    {"loupe_eclairante", "Loupe éclairante"},
    {"loupe_electronique", "Loupe électronique"},
    {"systeme_grossissant", "Système grossissant"},
    {"filtres", "Filtres colorés"},
    {"lunettes_loupes", "Lunettes-loupes"},
};
constexpr BilanChoice kBvAdaptations[] = {
    {"eclairage_adapte", "Éclairage adapté"},
    {"contrastes_eleves", "Contrastes élevés"},
    {"agrandissement_textes", "Agrandissement textes"},
    {"livres_audio", "Livres audio"},
    {"synthese_vocale", "Synthèse vocale"},
    {"canne_blanche", "Canne blanche"},
};
// Four outcomes besides the blank one, so this field cannot be reduced to a yes or no:
// "en_attente" and "orientation" are neither.
constexpr BilanChoice kBvReeducationProposee[] = {
    {"", "--"},
    {"oui", "Oui - Rééducation basse vision"},
    {"non", "Non - Pas de rééducation nécessaire"},
    {"en_attente", "En attente d'accord patient"},
    {"orientation", "Orientation vers centre spécialisé"},
};
constexpr BilanChoice kEvalAcuiteVisuelle[] = {
    {"", ""},
    {"normale", "Normale"},
    {"alteree", "Altérée"},
    {"corrigee", "Corrigée"},
    {"non_corrigee", "Non corrigée"},
};
constexpr BilanChoice kEvalVisionStereoscopique[] = {
    {"", ""},
    {"presente", "Présente"},
    {"alteree", "Altérée"},
    {"absente", "Absente"},
};
constexpr BilanChoice kEvalMotilite[] = {
    {"", ""},
    {"normale", "Normale"},
    {"alteree", "Altérée"},
    {"limitee", "Limitée"},
};
constexpr BilanChoice kEvalMotriciteConjuguee[] = {
    {"", ""},
    {"normale", "Normale"},
    {"alteree", "Altérée"},
    {"deficitaire", "Déficitaire"},
};
// The labels are in the feminine plural because the three fields sharing this list are about
// capacities or facilities; the singular lists above cannot stand in for it.
constexpr BilanChoice kEvalCapacites[] = {
    {"", ""},
    {"normales", "Normales"},
    {"alterees", "Altérées"},
    {"deficitaires", "Déficitaires"},
};
// The only single-choice list without an empty entry: an assessment is either a draft or
// validated, and the form is offered no third state.
constexpr BilanChoice kStatut[] = {
    {"brouillon", "Brouillon"},
    {"valide", "Validé"},
};

// Row order is the order callers iterate in. Field names must be unique: with a repeated name,
// bilan_vocabulary_entry would return the first row while bilan_field_choices would append both
// lists under one key. The flag has to suit the list, since the multiple-choice lists are those
// without an empty code. Each row's span takes its length from the array it names, so adding a
// choice needs no count to be updated.
constexpr BilanVocabularyEntry kBilanVocabulary[] = {
    {"lieu", false, kLieu},
    {"antecedents_ophtalmologiques", false, kAntecedentsOphtalmologiques},
    {"grossesse", false, kGrossesse},
    {"accouchement", true, kAccouchement},
    {"sommeil", false, kSommeil},
    {"alimentation", false, kAlimentation},
    {"acquisitions_motrices_autonomie", false, kAcquisitionsMotricesAutonomie},
    {"acquisitions_motrices_general", true, kAcquisitionsMotricesGeneral},
    {"amenagements_scolaires", true, kAmenagementsScolaires},
    {"socialisation_ecole", true, kSocialisationEcole},
    {"activites_extra_scolaires", true, kActivitesExtraScolaires},
    {"communication_visuelle", true, kCommunicationVisuelle},
    {"poursuite_aptitude", false, kScaleOutOfFive},
    {"poursuite_precision", false, kScaleOutOfFive},
    {"poursuite_mouvements_tete", false, kScaleOutOfFive},
    {"poursuite_mouvements_corps", false, kScaleOutOfFive},
    {"saccades_amplitude", false, kScaleOutOfFive},
    {"saccades_precision", false, kScaleOutOfFive},
    {"saccades_mouvements_tete", false, kScaleOutOfFive},
    {"saccades_mouvements_corps", false, kScaleOutOfFive},
    {"vision_couleurs_od", false, kVisionCouleurs},
    {"vision_couleurs_og", false, kVisionCouleurs},
    {"champ_visuel_type", false, kChampVisuelType},
    {"worth_loin", false, kWorth},
    {"worth_pres", false, kWorth},
    {"bagolini", false, kBagolini},
    {"lancaster_type", false, kLancasterType},
    {"reflexes_photo_od", false, kReflexesPhoto},
    {"reflexes_photo_og", false, kReflexesPhoto},
    {"davis_analyse", false, kDavisAnalyse},
    {"qualite_lecture", false, kQualiteLecture},
    {"strategie_lecture", true, kStrategieLecture},
    {"qualite_ecriture", false, kQualiteEcriture},
    {"coordination_oeil_main", false, kCoordinationOeilMain},
    {"bv_pathologie", false, kBvPathologie},
    {"bv_stade", false, kBvStade},
    {"bv_evolution", false, kBvEvolution},
    {"bv_difficultes", true, kBvDifficultes},
    {"bv_autonomie_deplacements", false, kBvAutonomieDeplacements},
    {"bv_amsler", false, kBvAmsler},
    {"bv_zrp", false, kBvZrp},
    {"bv_excentration", false, kBvExcentration},
    {"bv_coordination", false, kBvCoordination},
    {"bv_eclairage", false, kBvEclairage},
    {"bv_eblouissement", false, kBvEblouissement},
    {"bv_aides_actuelles", true, kBvAidesActuelles},
    {"bv_adaptations", true, kBvAdaptations},
    {"bv_reeducation_proposee", false, kBvReeducationProposee},
    {"eval_acuite_visuelle", false, kEvalAcuiteVisuelle},
    {"eval_vision_stereoscopique", false, kEvalVisionStereoscopique},
    {"eval_motilite", false, kEvalMotilite},
    {"eval_motricite_conjuguee", false, kEvalMotriciteConjuguee},
    {"eval_capacites_fusionnelles", false, kEvalCapacites},
    {"eval_facilites_vergences", false, kEvalCapacites},
    {"eval_capacites_accommodatives", false, kEvalCapacites},
    {"statut", false, kStatut},
};

}  // namespace

// The span covers a static constexpr array, so callers may keep it for the life of the program.
std::span<const BilanVocabularyEntry> bilan_vocabulary() { return kBilanVocabulary; }

// Scans the rows in order and compares names exactly, case included. With a few dozen rows no
// index is needed.
const BilanVocabularyEntry* bilan_vocabulary_entry(std::string_view field) {
  // Iterating by reference matters: the address returned must be that of the row in the static
  // table, not of a loop copy that dies on return.
  for (const auto& entry : kBilanVocabulary)
    if (entry.field == field) return &entry;
  return nullptr;
}

// Gives the same choices as bilan_vocabulary_entry, but in the types of the display filter and
// without the multiple flag.
const utils::BilanChoices* bilan_field_choices(std::string_view field) {
  // Built once, on the first call, and the language makes concurrent first callers wait until it
  // is complete. Afterwards the map is const, so lookups need no lock.
  static const auto by_field = [] {
    // The transparent comparator std::less<> lets find take the string_view directly, without
    // building a std::string for each lookup.
    std::map<std::string, utils::BilanChoices, std::less<>> m;
    for (const auto& entry : kBilanVocabulary) {
      // operator[] creates the empty list the first time a field is met. Fields sharing an array,
      // such as "worth_loin" and "worth_pres", each get their own copy.
      auto& list = m[std::string(entry.field)];
      // Appending keeps the display order: "statut" yields "brouillon" then "valide". The explicit
      // std::string turns the code into a JSON string that owns its text.
      for (const auto& [code, label] : entry.choices) list.emplace_back(utils::Json(std::string(code)), std::string(label));
    }
    return m;
  }();
  const auto it = by_field.find(field);
  // The pointer refers to a list inside the static map, which is never modified after being built,
  // so it stays valid and must not be freed by the caller.
  return it == by_field.end() ? nullptr : &it->second;
}

}  // namespace qn::constants
