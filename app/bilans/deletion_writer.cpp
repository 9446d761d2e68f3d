/*
 * Deletes an assessment in an order that keeps its files until the database has committed, so a
 * failed statement ends the function before any file is touched.
 */
#include "app/bilans/deletion_writer.hpp"

#include "app/models/bilan.hpp"
#include "app/services/audit_service.hpp"
#include "app/services/storage/storage_service.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"

namespace qn::bilans::deletion_writer {

void delete_bilan(sql::Session& s, services::StorageService* storage, const services::Actor& actor,
                  const models::Bilan& bilan) {
  const sql::Params id{{"id", bilan.id}};
  // Rows that refer to the assessment are unlinked or deleted first, so none of them points at it
  // when the record goes.
  s.execute("UPDATE email_logs SET bilan_id = NULL WHERE bilan_id = :id", id);
  s.execute("UPDATE seances SET bilan_id = NULL WHERE bilan_id = :id", id);
  s.execute("DELETE FROM bilan_field_values WHERE bilan_id = :id", id);
  s.execute("DELETE FROM bilans WHERE id = :id", id);
  s.commit();
  // The paths come from the caller's object, still readable after its row is gone.
  for (const auto* path : {&bilan.resultat_dem_test, &bilan.resultat_pvse, &bilan.resultat_tvps, &bilan.resultat_mvpt4,
                           &bilan.resultat_dtvp, &bilan.rapport_ia_docx_path}) {
    if (!*path || (*path)->empty() || !storage) continue;
    // Caught per file, so one failure doesn't stop the remaining files or the audit row.
    try {
      storage->delete_file(**path);
    } catch (const std::exception& e) {
      QN_LOG_WARNING("Erreur suppression fichier {}: {}", **path, e.what());
    }
  }
  services::audit::log_bilan_access(s, actor.user_id, bilan.id, "delete", actor.ctx);
}

}  // namespace qn::bilans::deletion_writer
