// The configuration becomes the framework's options in one place; these are the rules that differ
// by edition.
#include <gtest/gtest.h>

#include "app/options.hpp"
#include "config/config.hpp"
#include "framework/http/web_app.hpp"
#include "framework/kv/redis_store.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/test_env.hpp"

namespace {

using namespace qn;

TEST(Options, PoolFollowsTheSettingsExceptInTheDesktopEdition) {
  auto env = test::base_env();
  env["DB_POOL_SIZE"] = "7";
  env["DB_MAX_OVERFLOW"] = "3";
  env["DB_POOL_RECYCLE"] = "60";
  const auto server = options::pool(config::mode_config("production", env));
  EXPECT_EQ(server.size, 7);
  EXPECT_EQ(server.max_overflow, 3);
  EXPECT_EQ(server.recycle_seconds, 60);

  // The desktop edition keeps a small pool of never-recycled SQLite connections whatever the variables.
  const auto desktop = options::pool(config::desktop_config("/tmp/qn-options", env));
  EXPECT_EQ(desktop.size, 5);
  EXPECT_EQ(desktop.max_overflow, 10);
  EXPECT_EQ(desktop.recycle_seconds, 365 * 24 * 3600);
  EXPECT_EQ(desktop.sqlite_busy_timeout, 20);
}

TEST(Options, StaticFilesComeFromTheProgramRootNotTheSourceTree) {
  const auto web = options::web(config::mode_config("testing", test::base_env()));
  EXPECT_EQ(web.static_root, config::program_root() / "app" / "static");
  // The build folder's share/quillarion, found from the test program's own location.
  EXPECT_EQ(config::program_root().filename(), "quillarion");
  EXPECT_EQ(config::program_root().parent_path().filename(), "share");
  EXPECT_TRUE(std::filesystem::exists(config::program_root() / "app" / "templates" / "base.html"));
}

// Over loopback to its own window, compressed copies would only cost the desktop edition start-up time.
TEST(Options, StaticFilesAreCompressedAtStartUpOnlyByTheServerEdition) {
  EXPECT_TRUE(options::web(config::mode_config("production", test::base_env())).compress_static);
  EXPECT_FALSE(options::web(config::desktop_config("/tmp/qn-options", test::base_env())).compress_static);
}

TEST(Options, KeyStoreAnswersQuicklyOrNotAtAll) {
  auto env = test::base_env();
  env["ENCRYPTION_REDIS_URL"] = "redis://127.0.0.1:6390/0";
  const auto o = options::key_store_redis(config::mode_config("production", env));
  EXPECT_EQ(o.url, "redis://127.0.0.1:6390/0");
  EXPECT_EQ(o.connect_timeout, std::chrono::milliseconds(3000));
  EXPECT_EQ(o.socket_timeout, std::chrono::milliseconds(3000));
}

}  // namespace
