// A write refused for a reason the user can act on; the message is French and safe to show.
#pragma once

#include <stdexcept>
#include <string>

namespace qn::sql {
struct DatabaseError;
class Session;
}  // namespace qn::sql

namespace qn::models {

struct ModelError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Rolls the unit of work back and turns a database refusal into a ModelError with the French text
// the caller gives for a uniqueness clash (or a generic one for the other kinds). Connection and
// locking failures are not the user's doing: they are rethrown unchanged.
[[noreturn]] void refuse(sql::Session& s, const sql::DatabaseError& e, const std::string& unique_message);

}  // namespace qn::models
