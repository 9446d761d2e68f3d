// Bilan: one assessment of a patient (table bilans), one wide row whose columns cover every field of the
// built-in assessment forms. The field list in bilan.cpp is the one place the columns are spelled: the
// transfer records, the form binding and the autosave read it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "framework/sql/value.hpp"

namespace qn::sql {
class Row;
class Session;
struct Table;
template <typename T>
class Model;
}  // namespace qn::sql

namespace qn::models {

struct TypeBilanLabel {
  std::string_view technical_name;
  std::string_view label;
};

// The labels of the built-in assessment kinds, by technical name.
inline constexpr TypeBilanLabel TYPE_BILAN_LABELS[] = {
    {"orthoptique", "Bilan orthoptique"},
    {"neurovisuel", "Bilan orthoptique neurovisuel"},
    {"basse_vision", "Bilan basse vision"},
};

// The columns that hold several codes of their choice list, joined by "," without blanks in the order
// they were ticked ("voie_basse,forceps"); every other code column holds one code. "" is no choice.
inline constexpr std::string_view kBilanMultiChoiceColumns[] = {
    "accouchement",       "acquisitions_motrices_general", "amenagements_scolaires", "socialisation_ecole",
    "activites_extra_scolaires", "communication_visuelle",  "strategie_lecture",      "bv_difficultes",
    "bv_aides_actuelles", "bv_adaptations",
};
bool is_multi_choice_column(std::string_view column);
std::string join_codes(const std::vector<std::string>& codes);
std::vector<std::string> split_codes(std::string_view stored);  // "" gives no code

struct Bilan {
  static constexpr const char* kModelName = "Bilan";
  std::int64_t id = 0;
  std::int64_t cabinet_id = 0;
  std::int64_t patient_id = 0;
  std::int64_t orthophoniste_id = 0;
  std::optional<sql::Timestamp> date_creation;
  std::optional<sql::Timestamp> date_modification;
  std::string statut = "brouillon";
  bool is_visible = true;
  // Set when archiving the patient hid the assessment, so that restoring shows only those again.
  bool hidden_by_archive = false;
  std::optional<std::int64_t> assessment_type_id;
  std::optional<std::string> type_bilan_legacy;
  sql::Timestamp date_bilan{};  // a date
  std::optional<std::string> prescripteur;
  std::optional<std::string> ordonnance_ref;
  std::optional<sql::Timestamp> ordonnance_date;  // a date
  std::optional<std::string> lieu;
  std::optional<int> duree_minutes;
  // Anamnesis.
  std::optional<std::string> bilan_recommande_par;
  std::optional<std::string> symptomes_visuels;
  std::optional<std::string> antecedents_generaux;
  std::optional<std::string> antecedents_familiaux;
  std::optional<std::string> antecedents_ophtalmologiques;
  std::optional<std::string> traitement;
  std::optional<std::string> derniere_visite_ophtalmo_od;
  std::optional<std::string> derniere_visite_ophtalmo_og;
  std::optional<bool> sous_cycloplegique;
  std::optional<std::string> bilan_orl;
  std::optional<std::string> grossesse;
  std::optional<std::string> accouchement;
  std::optional<double> poids_naissance;
  std::optional<double> taille_naissance;
  std::optional<int> apgar;
  std::optional<double> perimetre_cranien;
  std::optional<std::string> sommeil;
  std::optional<std::string> alimentation;
  std::optional<std::string> acquisitions_motrices_autonomie;
  std::optional<std::string> acquisitions_motrices_general;
  std::optional<std::string> amenagements_scolaires;
  std::optional<std::string> socialisation_ecole;
  std::optional<std::string> activites_extra_scolaires;
  std::optional<double> temps_ecran_heures;
  std::optional<std::string> comportement;
  std::optional<std::string> communication_visuelle;
  // Visual tests (OD the right eye, OG the left).
  std::optional<std::string> acuite_visuelle_od_sc;
  std::optional<std::string> acuite_visuelle_og_sc;
  std::optional<std::string> acuite_visuelle_od_p;
  std::optional<std::string> acuite_visuelle_og_p;
  std::optional<std::string> acuite_binoculaire;
  std::optional<std::string> swaine_od;
  std::optional<std::string> swaine_og;
  std::optional<std::string> refraction_od;
  std::optional<std::string> refraction_og;
  std::optional<std::string> vision_stereoscopique_tno;
  std::optional<std::string> position_tete;
  std::optional<std::string> test_lang_i;
  std::optional<std::string> asc_vision_loin;
  std::optional<std::string> asc_vision_pres;
  std::optional<std::string> mobilite;
  std::optional<std::string> test_convergence_ppc_rdc;
  std::optional<std::string> verre_rouge_loin;
  std::optional<std::string> verre_rouge_pres;
  std::optional<std::string> vision_couleurs_od;
  std::optional<std::string> vision_couleurs_og;
  std::optional<std::string> sensibilite_contrastes;
  std::optional<std::string> champ_visuel_type;
  std::optional<std::string> champ_visuel_resultats;
  std::optional<std::string> worth_loin;
  std::optional<std::string> worth_pres;
  std::optional<std::string> bagolini;
  std::optional<std::string> maddox;
  std::optional<std::string> lancaster_type;
  std::optional<std::string> lancaster_resultats;
  std::optional<std::string> reflexes_photo_od;
  std::optional<std::string> reflexes_photo_og;
  std::optional<std::string> divergence_loin;
  std::optional<std::string> divergence_pres;
  std::optional<std::string> convergence_loin;
  std::optional<std::string> convergence_pres;
  std::optional<std::string> facilite_vergence;
  std::optional<std::string> odg;
  std::optional<std::string> fixation;
  std::optional<std::string> poursuite_aptitude;
  std::optional<std::string> poursuite_precision;
  std::optional<std::string> poursuite_mouvements_tete;
  std::optional<std::string> poursuite_mouvements_corps;
  std::optional<std::string> saccades_amplitude;
  std::optional<std::string> saccades_precision;
  std::optional<std::string> saccades_mouvements_tete;
  std::optional<std::string> saccades_mouvements_corps;
  // Neurovisual tests, result files (stored paths), DEM and DAVIS.
  std::optional<std::string> attention_visuelle;
  std::optional<std::string> ecart_type;
  std::optional<std::string> resultat_dem_test;
  std::optional<std::string> resultat_pvse;
  std::optional<std::string> resultat_tvps;
  std::optional<std::string> resultat_mvpt4;
  std::optional<std::string> resultat_dtvp;
  std::optional<std::string> images_tests;
  std::optional<int> dem_age;
  std::optional<double> dem_vertical_a;
  std::optional<double> dem_vertical_b;
  std::optional<double> dem_horizontal;
  std::optional<int> dem_substitution;
  std::optional<int> dem_omission;
  std::optional<int> dem_addition;
  std::optional<int> dem_transposition;
  std::optional<std::string> dem_results_json;
  std::optional<std::string> dem_charts_json;
  std::optional<std::string> dem_chart_type;
  std::optional<std::string> dem_classification;
  std::optional<double> resultat_davis;
  std::optional<std::string> davis_analyse;
  std::optional<std::string> test_barrage_h;
  std::optional<int> test_cloches_score;
  std::optional<std::string> test_cloches_strategie;
  std::optional<int> vitesse_lecture;
  std::optional<std::string> qualite_lecture;
  std::optional<int> distance_lecture;
  std::optional<std::string> strategie_lecture;
  std::optional<std::string> qualite_ecriture;
  std::optional<std::string> ecriture_observations;
  std::optional<std::string> etoile_thomas;
  std::optional<std::string> structuration_spatiale;
  std::optional<std::string> coordination_oeil_main;
  // Low vision.
  std::optional<std::string> bv_pathologie;
  std::optional<std::string> bv_stade;
  std::optional<std::string> bv_evolution;
  std::optional<std::string> bv_activites_abandonnees;
  std::optional<std::string> bv_difficultes;
  std::optional<std::string> bv_autonomie_deplacements;
  std::optional<std::string> bv_attentes_objectifs;
  std::optional<std::string> bv_acuite_od_logmar;
  std::optional<std::string> bv_acuite_og_logmar;
  std::optional<std::string> bv_acuite_bino_logmar;
  std::optional<std::string> bv_champ_visuel_od;
  std::optional<std::string> bv_champ_visuel_og;
  std::optional<std::string> bv_champ_visuel_details;
  std::optional<std::string> bv_contrastes;
  std::optional<std::string> bv_amsler;
  std::optional<std::string> bv_amsler_details;
  std::optional<std::string> bv_zrp;
  std::optional<std::string> bv_excentration;
  std::optional<std::string> bv_excentration_details;
  std::optional<std::string> bv_strategies_exploration;
  std::optional<std::string> bv_coordination;
  std::optional<std::string> bv_eclairage;
  std::optional<std::string> bv_eblouissement;
  std::optional<std::string> bv_contrastes_optimaux;
  std::optional<std::string> bv_aides_actuelles;
  std::optional<std::string> bv_aides_testees;
  std::optional<std::string> bv_aides_recommandees;
  std::optional<std::string> bv_adaptations;
  bool bv_orientation_opticien = false;
  std::optional<std::string> bv_orientation_centre;
  std::optional<std::string> bv_objectifs_reeducation;
  std::optional<int> bv_nb_seances;
  std::optional<std::string> bv_reeducation_proposee;
  // Conclusions.
  std::optional<std::string> conclusion_plan_visuel;
  std::optional<std::string> conclusion_plan_neurovisuel;
  std::optional<std::string> prise_en_charge;
  std::optional<std::string> prise_en_charge_reeducation;
  std::optional<std::string> conclusion_generale;
  bool difficultes_lecture = false;
  bool difficultes_ecriture = false;
  bool trouble_attentionnel = false;
  bool haut_potentiel_intellectuel = false;
  bool bilan_psychomotricite = false;
  bool bilan_ergotherapie = false;
  bool bilan_orthophonie = false;
  bool bilan_psychologie = false;
  std::optional<std::string> eval_acuite_visuelle;
  std::optional<std::string> eval_vision_stereoscopique;
  std::optional<std::string> eval_motilite;
  std::optional<std::string> eval_motricite_conjuguee;
  std::optional<std::string> eval_capacites_fusionnelles;
  std::optional<std::string> eval_facilites_vergences;
  std::optional<std::string> eval_capacites_accommodatives;
  // The AI report.
  std::optional<std::string> rapport_ia_genere;
  std::optional<std::string> ia_provider_utilise;
  std::optional<sql::Timestamp> date_generation_ia;
  std::optional<std::string> rapport_ia_quill_delta;  // column rapport_ia_lexical_state
  std::optional<std::string> rapport_ia_quill_html;
  std::optional<std::string> rapport_ia_onlyoffice_json;
  std::optional<std::string> rapport_ia_docx_path;
  std::optional<std::string> rapport_ia_tiptap_json;
  std::optional<std::string> rapport_ia_tiptap_html;
  // Print layout: lists of print-section identifiers, as JSON text.
  std::optional<std::string> sections_order;
  std::optional<std::string> hidden_sections;

  static const sql::Model<Bilan>& fields();
  static Bilan from_row(const sql::Row& r);
  static std::optional<Bilan> find(sql::Session& s, std::int64_t id);
  // Inserts the assessment (creation and change times now when empty, the assessment date today when
  // empty) and answers it with its id; does not commit.
  static Bilan create(sql::Session& s, Bilan b);

  // The label of a technical name: TYPE_BILAN_LABELS, else the name in sentence case with blanks for
  // underscores ("bilan_enfant" -> "Bilan enfant"); no name counts as "orthoptique".
  static std::string get_type_label(std::optional<std::string_view> technical_name);
  // The technical name of its assessment type, else its older stored type name, else "orthoptique".
  std::string type_bilan(sql::Session& s) const;
  // The name of its assessment type, else the label of its older stored type name or of "orthoptique".
  std::string type_label(sql::Session& s) const;
  struct TypeNames {
    std::string technical_name;  // as type_bilan
    std::string label;           // as type_label
  };
  // Both from one look-up of the linked type, for a page that shows the label and finds the template.
  TypeNames type_names(sql::Session& s) const;
  // Links the practice's type of that technical name (active or not) once cabinet_id is set; a name
  // that resolves to no type is kept in type_bilan_legacy; nothing clears both.
  void set_type_bilan(sql::Session& s, const std::optional<std::string>& technical_name);

  // Every column but hidden_by_archive by its column name, in column order.
  nlohmann::ordered_json to_dict() const;

  // The DAVIS norm for an age in whole years: 20 + 3 per year above 5, from 5 to 15; else 0.
  static int calculer_davis_norme(int age);
  std::string analyser_davis(std::optional<int> age) const;
  std::string generer_rapport_davis(std::optional<int> age) const;
  // Generated DEM charts and a non-empty result image under the upload folder ("uploads" when empty).
  // Never throws.
  bool has_dem_test_data(const std::filesystem::path& upload_folder) const;
};

std::vector<sql::Table> bilan_tables();  // bilans, assessment_types

}  // namespace qn::models
