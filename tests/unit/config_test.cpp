/*
 * Checks how environment variables become a Config, and which configurations the application
 * agrees to start with. Most cases copy the base test environment, change a few variables, load a
 * mode and inspect the result or the error. The startup cases go one step further and hand the
 * loaded Config to create_app_from. Tests of the process environment set real variables and unset
 * them again, because that state is shared by the tests of one process.
 */
#include <cstdlib>
#include <fstream>

#include <gtest/gtest.h>

#include "app/factory.hpp"
#include "config/config.hpp"
#include "tests/support/test_env.hpp"

using namespace qn;
using qn::config::Env;

namespace {

// extra is laid over the base environment before mode is loaded, and check then receives the
// finished Config.
struct EnvCase {
  const char* name;
  Env extra;
  std::string mode;
  std::function<void(const config::Config&)> check;
};

class ConfigCases : public ::testing::TestWithParam<EnvCase> {};

// Every case works on its own copy of the environment, so an override can't leak into the next
// one.
TEST_P(ConfigCases, Loads) {
  Env env = test::base_env();
  for (auto& [k, v] : GetParam().extra) env[k] = v;
  GetParam().check(config::mode_config(GetParam().mode, env));
}

// An empty text variable counts as unset and takes its default. Flags are stricter: OPENAI_ENABLED
// is on for "TRUE" but off for "1".
INSTANTIATE_TEST_SUITE_P(
    Modes, ConfigCases,
    ::testing::Values(
        EnvCase{"EmptyRedisUrlMeansLocalDefault", {{"REDIS_URL", ""}, {"CACHE_REDIS_URL", ""}}, "production",
                [](const config::Config& c) {
                  // The two defaults differ in the Redis database number, 0 against 1, which keeps
                  // the cache apart from the other data.
                  EXPECT_EQ(c.redis_url, "redis://localhost:6379/0");
                  EXPECT_EQ(c.cache_redis_url, "redis://localhost:6379/1");
                }},
        EnvCase{"EmptySessionTypeMeansRedis", {{"SESSION_TYPE", ""}}, "production",
                [](const config::Config& c) { EXPECT_EQ(c.session_type, "redis"); }},
        EnvCase{"OpenAiEnabledUpperCaseTrue", {{"OPENAI_ENABLED", "TRUE"}}, "production",
                [](const config::Config& c) { EXPECT_TRUE(c.ai_provider("openai")->enabled); }},
        EnvCase{"OpenAiEnabledOneIsOff", {{"OPENAI_ENABLED", "1"}}, "production",
                [](const config::Config& c) { EXPECT_FALSE(c.ai_provider("openai")->enabled); }},
        EnvCase{"EmptyModelAndOllamaUrlTakeDefaults", {{"OLLAMA_MODEL", ""}, {"OLLAMA_BASE_URL", ""}}, "production",
                [](const config::Config& c) {
                  EXPECT_EQ(c.ai_provider("ollama")->model, "llama2");
                  EXPECT_EQ(c.ai_provider("ollama")->base_url, "http://localhost:11434");
                  EXPECT_EQ(c.ai_provider("anthropic")->model, "claude-3-sonnet-20240229");
                }},
        EnvCase{"DevelopmentWithoutDevUrlUsesDatabaseUrl", {}, "development",
                [](const config::Config& c) {
                  EXPECT_EQ(c.database_url, "postgresql://localhost/quillarion");
                  EXPECT_TRUE(c.debug);
                  // No value means no limit at all, whereas production sets 3600.
                  EXPECT_FALSE(c.csrf_time_limit.has_value());
                  EXPECT_FALSE(c.csrf_ssl_strict);
                  EXPECT_FALSE(c.session_cookie_secure);
                }},
        EnvCase{"DevelopmentWithEmptyDevUrlUsesDatabaseUrl", {{"DEV_DATABASE_URL", ""}}, "development",
                [](const config::Config& c) { EXPECT_EQ(c.database_url, "postgresql://localhost/quillarion"); }},
        EnvCase{"DevelopmentWithDevUrl", {{"DEV_DATABASE_URL", "postgresql://dev/db"}}, "development",
                [](const config::Config& c) { EXPECT_EQ(c.database_url, "postgresql://dev/db"); }},
        EnvCase{"TestingTurnsCsrfOff", {}, "testing",
                [](const config::Config& c) {
                  EXPECT_TRUE(c.testing);
                  EXPECT_FALSE(c.csrf_enabled);
                  EXPECT_FALSE(c.session_cookie_secure);
                }},
        EnvCase{"MailAuthorityFileTrustedInTesting", {{"MAIL_EXTRA_CA_FILE", "/tmp/relay-ca.pem"}}, "testing",
                [](const config::Config& c) { EXPECT_EQ(c.mail_extra_ca_file, "/tmp/relay-ca.pem"); }},
        EnvCase{"PrivateMailHostsOffByDefault", {}, "production",
                [](const config::Config& c) { EXPECT_FALSE(c.mail_allow_private_hosts); }},
        EnvCase{"PrivateMailHostsAllowedByOperator", {{"MAIL_ALLOW_PRIVATE_HOSTS", "true"}}, "production",
                [](const config::Config& c) { EXPECT_TRUE(c.mail_allow_private_hosts); }},
        EnvCase{"MailAuthorityFileIgnoredOutsideTesting", {{"MAIL_EXTRA_CA_FILE", "/tmp/relay-ca.pem"}}, "production",
                [](const config::Config& c) { EXPECT_FALSE(c.mail_extra_ca_file.has_value()); }},
        EnvCase{"ProductionDefaults", {}, "production",
                [](const config::Config& c) {
                  EXPECT_FALSE(c.debug);
                  EXPECT_TRUE(c.session_cookie_secure);
                  EXPECT_EQ(c.csrf_time_limit, 3600);
                  EXPECT_EQ(c.db_pool_size, 20);
                  EXPECT_EQ(c.encryption_session_ttl, 43200);
                  EXPECT_EQ(c.asset_version, "5");
                  EXPECT_EQ(c.max_content_length, 16777216u);
                  EXPECT_EQ(c.session_key_prefix, "quillarion:");
                }},
        EnvCase{"NumericOverride", {{"DB_POOL_SIZE", "7"}, {"SLOW_QUERY_THRESHOLD_MS", " 50 "}}, "production",
                [](const config::Config& c) {
                  EXPECT_EQ(c.db_pool_size, 7);
                  // Blanks around a number are dropped, so " 50 " reads as 50.
                  EXPECT_EQ(c.slow_query_threshold_ms, 50);
                }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Config, DefaultEqualsProduction) {
  Env env = test::base_env();
  // 12 differs from the production default of 20, so the comparison below also shows that both
  // modes read the variable.
  env["DB_POOL_SIZE"] = "12";
  auto d = config::mode_config("default", env);
  auto p = config::mode_config("production", env);
  EXPECT_EQ(d.debug, p.debug);
  EXPECT_EQ(d.session_cookie_secure, p.session_cookie_secure);
  EXPECT_EQ(d.csrf_time_limit, p.csrf_time_limit);
  EXPECT_EQ(d.csrf_enabled, p.csrf_enabled);
  EXPECT_EQ(d.database_url, p.database_url);
  EXPECT_EQ(d.db_pool_size, p.db_pool_size);
  EXPECT_EQ(d.testing, p.testing);
}

TEST(Config, MissingOrEmptyDatabaseUrlStopsLoading) {
  // nullptr stands for a variable that is absent, as opposed to present but empty; both must fail
  // with the same message.
  for (const char* value : std::initializer_list<const char*>{"", nullptr}) {
    Env env = test::base_env();
    if (value) env["DATABASE_URL"] = value; else env.erase("DATABASE_URL");
    try {
      config::mode_config("production", env);
      // Reached only if loading succeeded; without it a missing exception would let the test pass.
      FAIL() << "expected an error";
    } catch (const config::ConfigError& e) {
      EXPECT_STREQ(e.what(), "DATABASE_URL environment variable is required - SQLite is no longer supported");
    }
  }
}

// The whole text must be an integer, so "12x" and "1.5" fail rather than being read as 12 and 1.
// Unlike an empty REDIS_URL, an empty number is an error and not a default.
TEST(Config, NonNumericVariableNamesTheVariable) {
  for (const char* bad : {"abc", "12x", "", "1.5"}) {
    Env env = test::base_env();
    env["DB_POOL_TIMEOUT"] = bad;
    try {
      config::mode_config("production", env);
      FAIL() << "expected an error for '" << bad << "'";
    } catch (const config::ConfigError& e) {
      EXPECT_NE(std::string(e.what()).find("DB_POOL_TIMEOUT"), std::string::npos);
    }
  }
}

// The mode name is checked both when loading and when looking it up directly in the table.
TEST(Config, UnknownModeIsRefused) {
  EXPECT_THROW(config::mode_config("staging", test::base_env()), config::ConfigError);
  EXPECT_THROW(config::config_table().get("staging"), config::ConfigError);
}

TEST(Config, DesktopDatabaseAlwaysInDataFolder) {
  Env env = test::base_env();
  env["DATABASE_URL"] = "postgresql://elsewhere/db";
  auto c = config::desktop_config("/tmp/qn data", env);
  EXPECT_EQ(c.database_url, "sqlite:////tmp/qn data/quillarion.sqlite3");
  EXPECT_TRUE(c.local_runtime);
  EXPECT_EQ(c.session_type, "memory");
  EXPECT_FALSE(c.session_cookie_secure);
  EXPECT_FALSE(c.remember_cookie_secure);
  EXPECT_EQ(c.trusted_hosts, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(c.upload_folder, std::filesystem::path("/tmp/qn data/uploads"));
  EXPECT_EQ(c.export_folder, std::filesystem::path("/tmp/qn data/exports"));
  // Even without DATABASE_URL the desktop mode loads.
  env.erase("DATABASE_URL");
  EXPECT_NO_THROW(config::desktop_config("/tmp/qn", env));
}

TEST(Config, EnvironmentIsCapturedOnce) {
  // This first call must precede setenv: if the capture happened later, it would contain
  // QN_LATE_VARIABLE. Comparing addresses shows that the same object is returned each time.
  const auto& before = config::process_env();
  ::setenv("QN_LATE_VARIABLE", "x", 1);
  EXPECT_EQ(config::process_env().count("QN_LATE_VARIABLE"), 0u);
  EXPECT_EQ(&before, &config::process_env());
  // SUPERADMIN_DOMAIN is read at each use.
  ::setenv("SUPERADMIN_DOMAIN", "admin.example.fr", 1);
  EXPECT_EQ(config::superadmin_domain(), "admin.example.fr");
  ::unsetenv("SUPERADMIN_DOMAIN");
  EXPECT_EQ(config::superadmin_domain(), "");
  ::unsetenv("QN_LATE_VARIABLE");
}

// An explicit name wins over APP_CONFIG, and production is used when neither is given.
TEST(Config, ChooseMode) {
  ::unsetenv("APP_CONFIG");
  EXPECT_EQ(config::choose_mode(std::nullopt), "production");
  ::setenv("APP_CONFIG", "development", 1);
  EXPECT_EQ(config::choose_mode(std::nullopt), "development");
  EXPECT_EQ(config::choose_mode(std::string("testing")), "testing");
  ::unsetenv("APP_CONFIG");
}

// The reader skips comments and lines without "=", trims blanks around the name and value, and
// strips the quotes. QN_DOTENV_SET is already "process", so the file's value is dropped.
TEST(Config, DotenvNeverOverrides) {
  auto file = std::filesystem::temp_directory_path() / "qn-dotenv-test";
  {
    // The inner block closes the stream, so the text is on disk before load_dotenv reads it.
    std::ofstream out(file);
    out << "# comment\nQN_DOTENV_A=one\nQN_DOTENV_B = \"two words\"\nnot a line\nQN_DOTENV_SET=file\n";
  }
  ::setenv("QN_DOTENV_SET", "process", 1);
  config::load_dotenv(file);
  EXPECT_STREQ(std::getenv("QN_DOTENV_A"), "one");
  EXPECT_STREQ(std::getenv("QN_DOTENV_B"), "two words");
  EXPECT_STREQ(std::getenv("QN_DOTENV_SET"), "process");
  for (const char* n : {"QN_DOTENV_A", "QN_DOTENV_B", "QN_DOTENV_SET"}) ::unsetenv(n);
  std::filesystem::remove(file);
}

// error is the exact message expected from the refusal, so rewording it in the factory breaks
// these cases.
struct StartupCase {
  const char* name;
  std::string mode;
  Env extra;
  const char* error;  // nullptr: starts
};

class StartupRefusals : public ::testing::TestWithParam<StartupCase> {};

// Debug and the session type are changed after loading, so the mode's own choices are made first.
// The production cases must therefore be refused even with debug on.
TEST_P(StartupRefusals, Checks) {
  Env env = test::base_env();
  for (auto& [k, v] : GetParam().extra) env[k] = v;
  auto cfg = config::mode_config(GetParam().mode, env);
  cfg.debug = true;  // keep the file log out of unit tests
  cfg.session_type = "memory";  // no session Redis in unit tests
  if (GetParam().error) {
    try {
      create_app_from(cfg);
      FAIL() << "expected refusal";
    } catch (const StartupError& e) {
      EXPECT_STREQ(e.what(), GetParam().error);
    }
  } else {
    EXPECT_NO_THROW(create_app_from(cfg));
  }
}

// The 31-character key is one short of the minimum and passes only in testing. A missing key store
// stops "production" but not "default", so the two modes are not interchangeable at startup.
INSTANTIATE_TEST_SUITE_P(
    Factory, StartupRefusals,
    ::testing::Values(
        StartupCase{"ShortKeyOutsideTesting", "default", {{"SECRET_KEY", std::string(31, 'a')}},
                    "SECRET_KEY must contain at least 32 characters"},
        StartupCase{"ShortKeyInTesting", "testing", {{"SECRET_KEY", std::string(31, 'a')}}, nullptr},
        StartupCase{"DefaultWithoutKeyStore", "default", {}, nullptr},
        StartupCase{"ProductionWithoutKeyStore", "production", {},
                    "ENCRYPTION_REDIS_URL is required in production"},
        StartupCase{"ProductionWithEmptyKeyStore", "production", {{"ENCRYPTION_REDIS_URL", ""}},
                    "ENCRYPTION_REDIS_URL is required in production"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
