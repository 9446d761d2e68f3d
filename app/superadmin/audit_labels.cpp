/*
 * Turns the action names of the audit log into French labels for display. An action is first
 * sought by binary search among the whole names of kLabels, and a hit returns that wording
 * unchanged. Otherwise the name is cut at its underscores and each piece is translated through
 * kActs or kWords, the first act found leading the label and the other pieces following in their
 * own order. A piece in neither table passes through untranslated, so an unfamiliar name still
 * yields a readable label. The tables are compile-time constants, and nothing is kept between
 * calls.
 */
#include "app/superadmin/audit_labels.hpp"

#include <algorithm>
#include <array>
#include <utility>
#include <vector>

#include "framework/template/text.hpp"

namespace qn::superadmin {

namespace {

using Pair = std::pair<std::string_view, std::string_view>;

// The names the program writes, sorted for the binary search below.
constexpr auto kLabels = std::to_array<Pair>({
    {"ai_generate_report", "Génération IA d'un rapport"},
    {"annulation_rdv", "Annulation de rendez-vous"},
    {"bilan_autosave", "Enregistrement automatique d'un bilan"},
    {"cabinet_deleted", "Suppression d'un cabinet"},
    {"chatbot_create", "Création par l'assistant"},
    {"configuration_disponibilites", "Configuration des disponibilités"},
    {"configuration_horaires_travail", "Configuration des horaires de travail"},
    {"create_bilan", "Création de bilan"},
    {"create_depense", "Création de dépense"},
    {"create_depense_recurrente", "Création de dépense récurrente"},
    {"create_dossier_orthoptie", "Création de dossier orthoptique"},
    {"create_seance", "Création de séance"},
    {"create_seance_reeducation", "Création de séance de rééducation"},
    {"create_user", "Création d'utilisateur"},
    {"creation_absence", "Création d'absence"},
    {"creation_horaires_defaut", "Création des horaires par défaut"},
    {"creation_patient", "Création de patient"},
    {"creation_prestation", "Création de prestation"},
    {"creation_rdv", "Création de rendez-vous"},
    {"creation_rdv_batch", "Création de rendez-vous en série"},
    {"data_export", "Export de données"},
    {"delete_bilan", "Suppression de bilan"},
    {"delete_depense", "Suppression de dépense"},
    {"delete_depense_recurrente", "Suppression de dépense récurrente"},
    {"delete_ordonnance", "Suppression d'ordonnance"},
    {"delete_patient_complete", "Suppression complète d'un patient"},
    {"delete_patient_data", "Suppression des données d'un patient"},
    {"delete_patient_file", "Suppression d'un fichier patient"},
    {"delete_regle", "Suppression de règle"},
    {"delete_seance", "Suppression de séance"},
    {"delete_seance_reeducation", "Suppression de séance de rééducation"},
    {"delete_tache", "Suppression de tâche"},
    {"delete_user", "Suppression d'utilisateur"},
    {"deplacement_rdv", "Déplacement de rendez-vous"},
    {"desactivation_prestation", "Désactivation de prestation"},
    {"document_create", "Création de document"},
    {"document_delete", "Suppression de document"},
    {"document_template_create", "Création de modèle de document"},
    {"document_template_delete", "Suppression de modèle de document"},
    {"document_template_update", "Modification de modèle de document"},
    {"document_update", "Modification de document"},
    {"download_rgpd_export", "Téléchargement de l'export RGPD"},
    {"edit_user", "Modification d'utilisateur"},
    {"export_comptabilite", "Export de la comptabilité"},
    {"export_depenses", "Export des dépenses"},
    {"export_reeducation", "Export de la rééducation"},
    {"export_rgpd", "Export RGPD"},
    {"export_statistiques", "Export des statistiques"},
    {"external_patient_access", "Accès au formulaire patient externe"},
    {"external_patient_update", "Mise à jour par le formulaire patient externe"},
    {"generate_attestation", "Génération d'attestation"},
    {"generate_depenses_recurrentes", "Génération des dépenses récurrentes"},
    {"generate_recovery_key", "Génération de la clé de secours"},
    {"import_prestations_from_actes", "Import des prestations depuis les actes"},
    {"init_template_rapport", "Initialisation du modèle de rapport"},
    {"login_failed", "Connexion échouée"},
    {"login_success", "Connexion réussie"},
    {"logout", "Déconnexion"},
    {"modification_absence", "Modification d'absence"},
    {"modification_prestation", "Modification de prestation"},
    {"modification_rdv", "Modification de rendez-vous"},
    {"offline_sync_create", "Création hors ligne synchronisée"},
    {"offline_sync_delete", "Suppression hors ligne synchronisée"},
    {"offline_sync_update", "Modification hors ligne synchronisée"},
    {"password_change", "Changement de mot de passe"},
    {"patient_account_created", "Création d'un espace patient"},
    {"patient_archive", "Archivage de patient"},
    {"patient_create", "Création de patient"},
    {"patient_delete", "Suppression de patient"},
    {"patient_download_attestation", "Téléchargement d'attestation par le patient"},
    {"patient_password_login", "Connexion patient par mot de passe"},
    {"patient_restore", "Restauration de patient"},
    {"patient_token_login", "Connexion patient par lien"},
    {"patient_update", "Modification de patient"},
    {"patient_view", "Consultation de patient"},
    {"psc_oauth_initiate", "Connexion Pro Santé Connect demandée"},
    {"psc_oauth_success", "Connexion Pro Santé Connect réussie"},
    {"public_booking_created", "Réservation en ligne"},
    {"public_booking_existing_patient", "Réservation en ligne d'un patient connu"},
    {"redimensionnement_rdv", "Changement de durée de rendez-vous"},
    {"reorder_etiquettes", "Réordonnancement des étiquettes"},
    {"reset_template_rapport", "Réinitialisation du modèle de rapport"},
    {"reset_user_password", "Réinitialisation de mot de passe"},
    {"search_global", "Recherche globale"},
    {"session_template_reset", "Réinitialisation de modèle de séance"},
    {"session_template_update", "Modification de modèle de séance"},
    {"statut_rdv", "Changement de statut de rendez-vous"},
    {"superadmin_unauthorized_access", "Accès refusé au back-office"},
    {"suppression_absence", "Suppression d'absence"},
    {"suppression_cabinet_reference", "Suppression d'un cabinet"},
    {"suppression_prestation", "Suppression de prestation"},
    {"suppression_rdv", "Suppression de rendez-vous"},
    {"template_reset", "Réinitialisation de modèle de bilan"},
    {"template_update", "Modification de modèle de bilan"},
    {"test_email", "Test d'envoi d'e-mail"},
    {"toggle_notifications_paiement", "Notifications de paiement activées ou désactivées"},
    {"toggle_rdv_en_ligne", "RDV en ligne activé ou désactivé"},
    {"toggle_regle", "Règle activée ou désactivée"},
    {"unauthorized_permission_access", "Accès refusé (permission)"},
    {"unauthorized_role_access", "Accès refusé (rôle)"},
    {"unauthorized_superadmin_access_attempt", "Tentative d'accès refusée (super-administrateur)"},
    {"unauthorized_superadmin_delete_attempt", "Tentative de suppression refusée (super-administrateur)"},
    {"unauthorized_user_admin_attempt", "Tentative refusée sur un compte utilisateur"},
    {"update_bilan", "Modification de bilan"},
    {"update_depense", "Modification de dépense"},
    {"update_depense_recurrente", "Modification de dépense récurrente"},
    {"update_dossier_orthoptie", "Modification de dossier orthoptique"},
    {"update_mssante_settings", "Modification des paramètres MSSanté"},
    {"update_parametres_comptabilite", "Modification des paramètres de comptabilité"},
    {"update_parametres_email", "Modification des paramètres e-mail"},
    {"update_parametres_orthoptiste", "Modification des paramètres praticien"},
    {"update_seance", "Modification de séance"},
    {"update_seance_reeducation", "Modification de séance de rééducation"},
    {"upload_patient_file", "Dépôt d'un fichier patient"},
    {"view_comptabilite_dashboard", "Consultation du tableau de bord comptable"},
    {"view_depenses_categories", "Consultation des catégories de dépenses"},
    {"view_depenses_list", "Consultation des dépenses"},
    {"view_depenses_recurrentes", "Consultation des dépenses récurrentes"},
    {"view_statistiques_dashboard", "Consultation des statistiques"},
    {"view_users_list", "Consultation des utilisateurs"},
});

// Words of the names, for a name the table does not hold: the acts come first, as a French label starts.
constexpr auto kActs = std::to_array<Pair>({
    {"access", "Accès"},          {"annulation", "Annulation"},   {"archive", "Archivage"},
    {"assign", "Attribution"},    {"autosave", "Enregistrement automatique"},
    {"cancelled", "Annulation"},  {"created", "Création"},        {"deleted", "Suppression"},
    {"updated", "Modification"},
    {"create", "Création"},       {"creation", "Création"},       {"delete", "Suppression"},
    {"download", "Téléchargement"}, {"edit", "Modification"},     {"export", "Export"},
    {"generate", "Génération"},   {"import", "Import"},           {"init", "Initialisation"},
    {"login", "Connexion"},       {"logout", "Déconnexion"},      {"modification", "Modification"},
    {"move", "Déplacement"},      {"print", "Impression"},        {"reorder", "Réordonnancement"},
    {"reset", "Réinitialisation"}, {"restore", "Restauration"},   {"search", "Recherche"},
    {"suppression", "Suppression"}, {"toggle", "Activation ou désactivation"},
    {"update", "Modification"},   {"upload", "Dépôt"},            {"validate", "Validation"},
    {"view", "Consultation"},
});

// The other words of a name, tried when kActs has no entry for a piece. They are in lower case
// because they usually follow an act; when one opens the label, audit_action_label raises its
// first character. Two keys may share a wording, as "ai" and "ia" do. Order does not matter here
// or in kActs, unlike in kLabels, because lookup reads from the front until it matches.
constexpr auto kWords = std::to_array<Pair>({
    {"absence", "absence"},      {"actes", "actes"},             {"ai", "IA"},
    {"bilan", "bilan"},          {"cabinet", "cabinet"},         {"categories", "catégories"},
    {"comptabilite", "comptabilité"}, {"dashboard", "tableau de bord"}, {"data", "données"},
    {"depense", "dépense"},      {"depenses", "dépenses"},       {"document", "document"},
    {"draft", "brouillon"},      {"email", "e-mail"},            {"etiquette", "étiquette"},
    {"etiquettes", "étiquettes"}, {"failed", "échouée"},         {"file", "fichier"},
    {"ia", "IA"},                {"list", "liste"},              {"offline", "hors ligne"},
    {"ordonnance", "ordonnance"}, {"parametres", "paramètres"},  {"password", "mot de passe"},
    {"patient", "patient"},      {"prestation", "prestation"},   {"prestations", "prestations"},
    {"rapport", "rapport"},      {"rdv", "rendez-vous"},         {"recurrente", "récurrente"},
    {"recurrentes", "récurrentes"}, {"reeducation", "rééducation"}, {"regle", "règle"},
    {"report", "rapport"},       {"seance", "séance"},           {"settings", "paramètres"},
    {"statistiques", "statistiques"}, {"success", "réussie"},    {"sync", "synchronisée"},
    {"tache", "tâche"},          {"taches", "tâches"},           {"template", "modèle"},
    {"user", "utilisateur"},     {"users", "utilisateurs"},
});

// Linear search by exact, case-sensitive key, so the table need not be sorted; if a key stood
// twice, the first entry would win. The answer points at the wording inside the table itself,
// which stays valid because the tables passed here have static storage. Passing a temporary array
// would leave the pointer dangling.
template <std::size_t N>
const std::string_view* lookup(const std::array<Pair, N>& table, std::string_view key) {
  // The binding must stay a reference: with a copy, &v would point at a local that dies with the
  // loop.
  for (const auto& [k, v] : table)
    if (k == key) return &v;
  // Null means "no such key", which the caller tests before it dereferences.
  return nullptr;
}

}  // namespace

// Builds the label in two stages, the whole name first and the pieces second. For example
// "login_success" is in kLabels and gives "Connexion réussie", while "patient_export" is not:
// "patient" goes to the rest, "export" becomes the act, and the label reads "Export patient". A
// new action therefore needs an entry in kLabels only when this word-by-word reading is not good
// enough.
std::string audit_action_label(std::string_view action) {
  // Finds the first entry whose name is not less than the action. This relies on kLabels being in
  // byte order of its names: an entry inserted out of place can make itself or its neighbours
  // unfindable, and their labels would silently fall back to the word-by-word reading.
  const auto* exact = std::lower_bound(kLabels.begin(), kLabels.end(), action,
                                       [](const Pair& p, std::string_view a) { return p.first < a; });
  // lower_bound gives a position, not a match, so both tests are needed. "login" lands on
  // "login_failed", differs from it and goes on to the pieces, where it becomes "Connexion"; a
  // name sorting after the last entry lands on end(), which must not be dereferenced.
  if (exact != kLabels.end() && exact->first == action) return std::string(exact->second);

  std::string act;
  // Views into `action` or into the tables, both of which outlive this call, so no piece is copied
  // before the label is assembled.
  std::vector<std::string_view> rest;
  // The bound includes size() so that an empty name or one ending in an underscore gets a last,
  // empty piece. substr accepts a start equal to the size but throws beyond it, and the loop stops
  // before that.
  for (std::size_t start = 0; start <= action.size();) {
    std::size_t end = action.find('_', start);
    // The last piece has no underscore after it and runs to the end of the name.
    if (end == std::string_view::npos) end = action.size();
    const std::string_view word = action.substr(start, end - start);
    // Advanced before the empty-piece test, since the `continue` below would otherwise repeat the
    // same piece forever.
    start = end + 1;
    // Leading, trailing and doubled underscores give empty pieces; dropping them avoids doubled
    // spaces in the label.
    if (word.empty()) continue;
    // Only the first act word takes the lead. A later one fails the act.empty() test and, as
    // kWords holds none of the act keys, is kept as written: "create_export" gives "Création
    // export", with the raw word "export" and not its label.
    if (const auto* a = lookup(kActs, word); a && act.empty()) act = *a;
    else if (const auto* w = lookup(kWords, word)) rest.push_back(*w);
    else rest.push_back(word);
  }
  // The act goes first wherever it stood in the name; without one, the label starts with the first
  // remaining word.
  std::string out = act;
  for (const auto w : rest) {
    // The space is added only after existing text, so a label without an act does not begin with
    // one.
    if (!out.empty()) out += ' ';
    out += w;
  }
  // Reached with nothing to show when the name is empty or made of underscores alone; "__" is
  // returned as it is. It also guarantees that out[0] exists below.
  if (out.empty()) return std::string(action);
  // The first character in capitals, the others as they are ("IA" stays).
  const auto lead = static_cast<unsigned char>(out[0]);
  // Length in bytes of the first UTF-8 character, read from its lead byte: below 0x80 one byte,
  // from 0xF0 four, from 0xE0 three, otherwise two. "etiquettes_list" becomes "étiquettes liste",
  // whose "é" is the bytes C3 A9, so two bytes are raised together; taking one would split the
  // character.
  const std::size_t first = lead < 0x80 ? 1 : lead >= 0xF0 ? 4 : lead >= 0xE0 ? 3 : 2;
  // The length is capped at the size of the text because a name cut in the middle of a character
  // may hold fewer bytes than its lead byte announces, and substr throws when its start lies past
  // the end.
  return tmpl::utf8_upper(std::string_view(out).substr(0, std::min(first, out.size()))) + out.substr(std::min(first, out.size()));
}

}  // namespace qn::superadmin
