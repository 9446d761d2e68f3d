/*
 * Gives the suites a minimal configuration and chooses the database backend from the environment.
 */
#include "tests/support/test_env.hpp"

#include <cstdlib>

#include "tests/support/test_databases.hpp"

namespace qn::test {

config::Env base_env() {
  return {{"DATABASE_URL", "postgresql://localhost/quillarion"},
          {"SECRET_KEY", std::string(40, 'k')}};
}

std::string test_db_kind() {
  const char* v = std::getenv("QN_TEST_DB");
  // A variable set to an empty string counts as unset.
  return (v && *v) ? v : "sqlite";
}

std::string test_database_url() { return case_database_url(); }

}  // namespace qn::test
