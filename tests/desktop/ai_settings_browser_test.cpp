// The desktop AI settings page in a browser (Chromium, driven by tests/e2e/desktop/ai_settings_page.mjs)
// against the desktop edition's own loopback server and the AI services' stand-in that scripts/test starts.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "desktop/runtime.hpp"
#include "tests/desktop/desktop_fixture.hpp"

namespace qn::desktop {
namespace {

TEST(DesktopAiSettingsBrowser, ProviderPageListsTestsAndSaves) {
  const char* ai = std::getenv("QN_TEST_AI_URL");
  if (!ai || !*ai) GTEST_SKIP() << "QN_TEST_AI_URL unset: run through scripts/test";
  // The script's place in the source tree, before the data folder becomes the working folder.
  const std::string script = (std::filesystem::current_path() / "tests/e2e/desktop/ai_settings_page.mjs").string();
  test::DesktopFolder folder;
  auto app = test::desktop_backend(folder.data());
  const std::string token = make_run_token();
  LocalServer server(app, token);
  server.start();
  // The token is made of URL-safe Base64 characters and the address of digits: nothing for the shell.
  const std::string command =
      "QN_DESKTOP_URL='" + server.url() + "' QN_DESKTOP_TOKEN='" + token + "' node '" + script + "'";
  const int status = std::system(command.c_str());
  server.close();
  EXPECT_EQ(status, 0);
}

}  // namespace
}  // namespace qn::desktop
