// Helpers shared by the suites: environments for configuration, the database under test.
#pragma once

#include <string>

#include "config/config.hpp"

namespace qn::test {

// A minimal environment that loads in every mode.
config::Env base_env();

// "sqlite" or "postgresql", from QN_TEST_DB (sqlite when unset).
std::string test_db_kind();

// The address of this test's own database: on the PostgreSQL server of QN_TEST_PG_URL (never its
// database, which the browser tests' servers use) or a SQLite file under QN_TEST_TMP. Made empty on
// first use in a test, kept for the rest of the test, dropped when the test ends.
std::string test_database_url();

}  // namespace qn::test
