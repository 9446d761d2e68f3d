// Database addresses as the configuration gives them, turned into what SOCI's backends expect.
#pragma once

#include <stdexcept>
#include <string>

namespace qn::sql {

enum class Backend { postgresql, sqlite };

struct DatabaseUrl {
  Backend backend;
  std::string connect;  // libpq keyword string, or "db=<path>" for SQLite
  std::string sqlite_path;
};

// Accepts postgresql://, postgres:// (with user, password, host, port, database and query
// options) and sqlite:///absolute/path or sqlite:///:memory:. Throws std::invalid_argument.
DatabaseUrl parse_database_url(const std::string& url, int connect_timeout = 10,
                               const std::string& application_name = "Quillarion");

}  // namespace qn::sql
