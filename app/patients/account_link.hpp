// The portal account link the self-completion form's thank-you page offers: one of the patient's own for
// the account creation, beside the mailed link (which the save used up for the form only).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "framework/sql/value.hpp"

namespace qn::sql {
class Session;
}
namespace qn::models {
struct Patient;
}

namespace qn::patients {

// A new link token of `days` days for the patient, committed; nothing when he already has a portal
// account. Raises on a database failure (the caller rolls back).
std::optional<std::string> issue_account_link(sql::Session& s, const models::Patient& patient, int days,
                                              sql::Timestamp now);

}  // namespace qn::patients
