// The pool's refusal when no connection came free within its wait: a database error of the operational
// kind, which the server adapter and the page kit answer with 503 rather than a failure of the page. And
// the pool's connections opened ahead of the load.
#pragma once

#include <string>

#include "framework/sql/errors.hpp"

namespace qn::sql {

struct PoolExhausted : DatabaseError {
  explicit PoolExhausted(const std::string& message) : DatabaseError(ErrorKind::operational, message) {}
};

class Database;

// Opens connections side by side until `count` are open (at most the pool's size) and leaves them idle in
// the pool; returns once each is open or has failed (a failure is logged). Run after start, off the
// serving path, so that the first burst of requests finds its connections open rather than opening one
// per request under the load.
void open_ahead(Database& db, int count);

}  // namespace qn::sql
