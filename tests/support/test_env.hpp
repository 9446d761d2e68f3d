// Helpers shared by the suites: environments for configuration, the database under test.
#pragma once

#include <string>

#include "config/config.hpp"

namespace qn::test {

// A minimal environment that loads in every mode.
config::Env base_env();

// "sqlite" or "postgresql", from QN_TEST_DB (sqlite when unset).
std::string test_db_kind();

// The database address for the integration suites: QN_TEST_PG_URL for PostgreSQL,
// a fresh SQLite file in a temporary folder otherwise.
std::string test_database_url();

}  // namespace qn::test
