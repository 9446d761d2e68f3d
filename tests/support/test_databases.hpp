// The integration suite's databases. Each test runs on a database of its own, so that tests run side by
// side (ctest -j) never meet, and gets it as a copy of a template made once per run instead of building
// the schema again: on PostgreSQL `CREATE DATABASE ... TEMPLATE` on the server of QN_TEST_PG_URL (the
// browser tests' database there is left alone), on SQLite a file copied under QN_TEST_TMP.
// A test's database is dropped when the test ends.
#pragma once

#include <string>

namespace qn::test {

// What a test's database holds when it is handed out.
enum class Contents {
  empty,
  tables,  // every declared table, no rows
  seeded,  // every declared table and the reference rows: roles, permissions, specialties
};

// The address of this test's database; an empty one is made when the test has none yet.
std::string case_database_url();

// Replaces this test's database by a new one holding `contents`; answers its address.
std::string renew_case_database(Contents contents);

// Drops this test's database, if the test made one.
void drop_case_database();

// Makes the templates of this build of the suite when they are missing: the run's set-up step calls it
// once, and a test run alone makes them on first use. Tests running side by side may race to make them;
// each builds under a name of its own and the first to rename its copy wins.
void make_templates();
// Drops the templates of this build of the suite (the run's clean-up step).
void drop_templates();

}  // namespace qn::test
