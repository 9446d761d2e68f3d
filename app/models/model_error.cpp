/*
 * Ends a failed write: the session is rolled back, then the kind of database error picks either a
 * ModelError carrying a French text or the database error itself.
 */
#include "app/models/model_error.hpp"

#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"

namespace qn::models {

void refuse(sql::Session& s, const sql::DatabaseError& e, const std::string& unique_message) {
  // Comes before the switch because every branch below throws, so no outcome skips the rollback.
  s.rollback();
  using sql::ErrorKind;
  switch (e.kind) {
    case ErrorKind::unique_violation:
      QN_LOG_INFO("Écriture refusée (unicité): {}", e.what());
      throw ModelError(unique_message);
    case ErrorKind::foreign_key_violation:
      QN_LOG_INFO("Écriture refusée (référence): {}", e.what());
      throw ModelError("Un enregistrement lié est introuvable ou encore utilisé.");
    case ErrorKind::value_too_long:
      if (!e.column.empty()) throw ModelError("Le champ « " + e.column + " » est trop long.");
      throw ModelError("Une valeur dépasse la longueur autorisée.");
    case ErrorKind::not_null_violation:
      throw ModelError("Une valeur obligatoire est manquante.");
    default:
      throw e;
  }
}

}  // namespace qn::models
