#include <gtest/gtest.h>

#include "app/superadmin/audit_labels.hpp"

namespace {

using qn::superadmin::audit_action_label;

// The wordings the log's names read as, the first and last of the table among them (its search needs
// it sorted), and the names no wording covers, read word by word with the act first.
TEST(AuditLabels, KnownNamesByTheirWordingOthersWordByWord) {
  struct Case {
    const char* action;
    const char* label;
  };
  const Case cases[] = {
      {"ai_generate_report", "Génération IA d'un rapport"},
      {"login_success", "Connexion réussie"},
      {"login_failed", "Connexion échouée"},
      {"toggle_rdv_en_ligne", "RDV en ligne activé ou désactivé"},
      {"patient_view", "Consultation de patient"},
      {"view_users_list", "Consultation des utilisateurs"},
      {"bilan_create_draft", "Création bilan brouillon"},
      {"bilan_print_ia", "Impression bilan IA"},
      {"offline_sync_archive", "Archivage hors ligne synchronisée"},
      {"export_comptabilite_mensuelle", "Export comptabilité mensuelle"},
      {"rdv_cancelled", "Annulation rendez-vous"},
      {"unknown_word", "Unknown word"},
      {"etiquette", "Étiquette"},
      {"__", "__"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(audit_action_label(c.action), c.label) << c.action;
}

}  // namespace
