// Helpers shared by the suites: environments for configuration, the database under test.
#pragma once

#include <string>

#include "config/config.hpp"

namespace qn::test {

// A minimal environment that loads in every mode.
config::Env base_env();

// "sqlite" or "postgresql", from QN_TEST_DB (sqlite when unset).
std::string test_db_kind();

// The database address for the integration suites: QN_TEST_PG_URL for PostgreSQL, with its own
// schema (kIntegrationSchema) first in the search path so that resetting it leaves alone what the
// browser tests' servers keep in `public`; a fresh SQLite file in a temporary folder otherwise.
std::string test_database_url();
inline constexpr const char* kIntegrationSchema = "qn_integration";

}  // namespace qn::test
