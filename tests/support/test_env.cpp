#include "tests/support/test_env.hpp"

#include <cstdlib>
#include <filesystem>
#include <unistd.h>

namespace qn::test {

config::Env base_env() {
  return {{"DATABASE_URL", "postgresql://localhost/quillarion"},
          {"SECRET_KEY", std::string(40, 'k')}};
}

std::string test_db_kind() {
  const char* v = std::getenv("QN_TEST_DB");
  return (v && *v) ? v : "sqlite";
}

std::string test_database_url() {
  if (test_db_kind() == "postgresql") {
    const char* env_url = std::getenv("QN_TEST_PG_URL");
    std::string url = env_url ? env_url : "postgresql://127.0.0.1:5432/quillarion_test";
    url += url.find('?') == std::string::npos ? '?' : '&';
    return url + "options=-c%20search_path%3D" + kIntegrationSchema;
  }
  auto dir = std::filesystem::temp_directory_path() / ("qn-test-" + std::to_string(::getpid()));
  std::filesystem::create_directories(dir);
  return "sqlite:///" + (dir / "test.sqlite3").generic_string();
}

}  // namespace qn::test
