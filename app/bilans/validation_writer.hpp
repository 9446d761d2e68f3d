// The validation of an assessment: its status becomes "valide" in one unit of work, then the audit row.
#pragma once

#include "app/base/actor.hpp"

namespace qn::sql {
class Session;
}
namespace qn::models {
struct Bilan;
}

namespace qn::bilans::validation_writer {

void validate_bilan(sql::Session& s, const services::Actor& actor, const models::Bilan& bilan);

}  // namespace qn::bilans::validation_writer
