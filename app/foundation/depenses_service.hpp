// The expense service's generation of a recurring expense: one due date of a template becomes one expense.
#pragma once

#include <cstdint>
#include <optional>

#include "app/models/depense.hpp"

namespace qn::sql {
class Session;
}

namespace qn::commands::depenses {

// Claims the template's current due date (one conditional update that succeeds only while
// next_occurrence still holds that date, moving it to the following due date and recording it as
// last_generation), then creates the expense of that date copied from the template, created and updated
// by `user_id`, and commits both together. When another generator took the date first (or the template
// changed or went), rolls the unit of work back and answers nothing. Errors propagate after a rollback.
std::optional<models::Depense> create_from_recurrence(sql::Session& s, const models::DepenseRecurrente& recurrence,
                                                      std::int64_t user_id);

}  // namespace qn::commands::depenses
