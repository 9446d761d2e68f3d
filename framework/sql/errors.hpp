// Database errors, classified so that callers can react to the kind rather than to driver texts.
#pragma once

#include <stdexcept>
#include <string>

namespace qn::sql {

enum class ErrorKind {
  unique_violation,
  foreign_key_violation,
  not_null_violation,
  value_too_long,
  deadlock,
  serialization_failure,
  lock_timeout,
  connection_lost,
  operational,   // other failures of the database itself (SQLite's "database is locked", ...)
  programming,   // bad SQL, missing table or column
  other,
};

struct DatabaseError : std::runtime_error {
  DatabaseError(ErrorKind k, const std::string& message) : std::runtime_error(message), kind(k) {}
  DatabaseError(ErrorKind k, const std::string& message, std::string col)
      : std::runtime_error(message), kind(k), column(std::move(col)) {}
  ErrorKind kind;
  std::string column;  // the column at fault when the layer knows it (over-long values checked before writing)

  // True when the database's text names this constraint or column (the texts differ between backends).
  bool mentions(const std::string& word) const { return std::string(what()).find(word) != std::string::npos; }
};

}  // namespace qn::sql
