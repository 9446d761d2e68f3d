// The pool's refusal when no connection came free within its wait: a database error of the operational
// kind, which the server adapter and the page kit answer with 503 rather than a failure of the page.
#pragma once

#include <string>

#include "framework/sql/errors.hpp"

namespace qn::sql {

struct PoolExhausted : DatabaseError {
  explicit PoolExhausted(const std::string& message) : DatabaseError(ErrorKind::operational, message) {}
};

}  // namespace qn::sql
