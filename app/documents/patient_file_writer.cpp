/*
 * Keeps a patient file's stored object and its database row in step. The caller stores the bytes
 * first, then add_file writes the row and takes the object away again if that fails; delete_file
 * removes the object first and the row second.
 */
#include "app/documents/patient_file_writer.hpp"

#include <string>

#include "app/models/patient_file.hpp"
#include "app/services/audit_service.hpp"
#include "app/services/storage/storage_service.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"

namespace qn::documents::patient_file_writer {

models::PatientFile add_file(sql::Session& s, services::StorageService& storage, const services::Actor& actor,
                             const models::PatientFile& row) {
  models::PatientFile stored;
  try {
    stored = models::PatientFile::create(s, row);
    s.commit();
  } catch (...) {
    storage.delete_file(row.storage_path);
    throw;
  }
  // Stands after the commit and outside the try: a failure to log does not remove the object of a
  // committed row.
  services::audit::log_action(
      s, actor.user_id, "upload_patient_file",
      {.details = "Fichier " + row.filename + " uploadé pour patient " + std::to_string(row.patient_id)}, actor.ctx);
  return stored;
}

void delete_file(sql::Session& s, services::StorageService& storage, const services::Actor& actor,
                 const models::PatientFile& file) {
  if (!storage.delete_file(file.storage_path))
    QN_LOG_WARNING("Objet du fichier patient {} non supprimé: {}", file.id, file.storage_path);
  s.execute("DELETE FROM patient_files WHERE id = :id", {{"id", file.id}});
  s.commit();
  services::audit::log_action(s, actor.user_id, "delete_patient_file",
                              {.details = "Fichier " + file.filename + " supprimé"}, actor.ctx);
}

}  // namespace qn::documents::patient_file_writer
