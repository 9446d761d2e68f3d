#include "tests/support/database_fixture.hpp"

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <stdexcept>

#include "app/models/user.hpp"
#include "app/module.hpp"
#include "app/utils/passwords.hpp"
#include "tests/support/test_databases.hpp"
#include "tests/support/test_env.hpp"

namespace qn::test {

void reset_database(const std::string& url) {
  if (renew_case_database(Contents::empty) != url) {
    throw std::invalid_argument("reset_database: only the test's own database can be emptied");
  }
}

std::shared_ptr<sql::Database> fresh_database(bool seed) {
  const std::string url = renew_case_database(seed ? Contents::seeded : Contents::tables);
  // The registry is what the copy holds; a test may sync against it.
  register_module_tables();
  utils::set_password_hash_cost(utils::PasswordHashCost::minimum);
  return sql::Database::open(url, sql::PoolOptions{.size = 5, .max_overflow = 5, .timeout_seconds = 10});
}

namespace {

// The stored and exported files of this test process: a folder of its own under the run's temporary
// folder, so that tests running side by side never write into, or delete, each other's files.
const std::filesystem::path& process_files_folder() {
  namespace fs = std::filesystem;
  static const fs::path folder = [] {
    const char* tmp = std::getenv("QN_TEST_TMP");
    const fs::path base = tmp && *tmp ? fs::path(tmp) : fs::temp_directory_path() / "qn-integration";
    fs::path f = base / ("files-" + std::to_string(::getpid()));
    fs::remove_all(f);
    fs::create_directories(f);
    return f;
  }();
  return folder;
}

}  // namespace

config::Config test_config(const config::Env& extra) {
  config::Env env = base_env();
  env["SESSION_TYPE"] = "memory";
  env["MAIL_ALLOW_PRIVATE_HOSTS"] = "true";  // the test relays listen on loopback
  env["AI_ALLOW_PRIVATE_HOSTS"] = "true";    // so does the AI services' stand-in
  // No test reaches a real AI service: every hosted one is the stand-in when it runs.
  if (const char* ai = std::getenv("QN_TEST_AI_URL"); ai && *ai)
    for (const char* name : {"OPENAI_API_URL", "ANTHROPIC_API_URL", "GOOGLE_API_URL", "GROQ_API_URL", "OPENROUTER_API_URL",
                             "CEREBRAS_API_URL", "MISTRAL_API_URL", "OLLAMA_CLOUD_API_URL"})
      env[name] = ai;
  env["PUBLIC_BASE_URL"] = "http://localhost";  // the test client's own host
  for (const auto& [k, v] : extra) env[k] = v;
  if (!extra.contains("DATABASE_URL")) env["DATABASE_URL"] = test_database_url();
  config::Config c = config::mode_config("testing", env);
  c.upload_folder = process_files_folder() / "uploads";
  c.export_folder = process_files_folder() / "exports";
  return c;
}

std::shared_ptr<App> fresh_app(const config::Env& extra) {
  renew_case_database(Contents::seeded);
  return create_app_from(test_config(extra));
}

std::int64_t make_user(sql::Session& s, std::int64_t cabinet_id, const std::string& username, const std::string& role) {
  models::User u;
  u.cabinet_id = cabinet_id;
  u.username = username;
  u.email = username + "@exemple.fr";
  u.first_name = "Prénom";
  u.last_name = "Nom";
  u.role_id = models::Role::find_by_name(s, role).value().id;
  u.set_password("mot de passe solide");
  return models::User::create(s, u).id;
}

void DatabaseTest::SetUp() {
  db = fresh_database();
  session_.emplace(db->session());
}

void DatabaseTest::TearDown() {
  session_.reset();
  db.reset();
}

}  // namespace qn::test
