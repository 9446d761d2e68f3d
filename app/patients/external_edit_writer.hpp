// What the self-completion form saves: the columns the patient's form wrote, the link used up and the audit
// row, in one unit of work.
#pragma once

#include <string>
#include <vector>

#include "app/base/request_context.hpp"
#include "framework/sql/value.hpp"

namespace qn::sql {
class Session;
}
namespace qn::models {
struct Patient;
struct PatientExternalToken;
}

namespace qn::patients {

// Writes `written` (column names) of `changed`, marks `token` used from the request's address and agent,
// and writes the audit row "external_patient_update" naming the link by `shown_token`; the audit writer
// commits the three together. A database refusal propagates, nothing committed (the caller rolls back).
void record_external_update(sql::Session& s, const models::Patient& changed, const std::vector<std::string>& written,
                            models::PatientExternalToken& token, const services::audit::RequestContext& ctx,
                            const std::string& shown_token, sql::Timestamp now);

}  // namespace qn::patients
