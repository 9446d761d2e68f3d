/*
 * Marks one assessment as validated and stamps its modification date, committing before the audit
 * service is called, so the status change is already stored when the access is logged.
 */
#include "app/bilans/validation_writer.hpp"

#include <string>

#include "app/models/bilan.hpp"
#include "app/services/audit_service.hpp"
#include "framework/sql/database.hpp"

namespace qn::bilans::validation_writer {

void validate_bilan(sql::Session& s, const services::Actor& actor, const models::Bilan& bilan) {
  s.update("bilans", bilan.id, {{"statut", sql::Value(std::string("valide"))}, {"date_modification", sql::utc_now()}});
  s.commit();
  services::audit::log_bilan_access(s, actor.user_id, bilan.id, "validate", actor.ctx);
}

}  // namespace qn::bilans::validation_writer
