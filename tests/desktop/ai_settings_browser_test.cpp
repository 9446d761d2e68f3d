// The desktop AI pages in a browser (Chromium, driven by the scripts of tests/e2e/desktop/) against the
// desktop edition's own loopback server and the AI services' stand-in that scripts/test starts: the AI
// settings page, the assistant page reached from the menu, and every role's pages in a 1280-pixel window.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "desktop/runtime.hpp"
#include "tests/desktop/desktop_fixture.hpp"

namespace qn::desktop {
namespace {

// Runs tests/e2e/desktop/<name> on a new data folder's server and answers its exit status (0 when it passed).
int run_browser_script(const std::string& name) {
  // The script's place in the source tree, before the data folder becomes the working folder.
  const std::string script = (std::filesystem::current_path() / "tests/e2e/desktop" / name).string();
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
  return status;
}

bool ai_stand_in() {
  const char* ai = std::getenv("QN_TEST_AI_URL");
  return ai && *ai;
}

TEST(DesktopAiSettingsBrowser, ProviderPageListsTestsAndSaves) {
  if (!ai_stand_in()) GTEST_SKIP() << "QN_TEST_AI_URL unset: run through scripts/test";
  EXPECT_EQ(run_browser_script("ai_settings_page.mjs"), 0);
}

TEST(DesktopAssistantBrowser, ConsentStreamedAnswerApprovalEditAndReset) {
  if (!ai_stand_in()) GTEST_SKIP() << "QN_TEST_AI_URL unset: run through scripts/test";
  EXPECT_EQ(run_browser_script("assistant_page.mjs"), 0);
}

TEST(DesktopPagesBrowser, EveryRolesPagesFit1280AndShowNoRefusedLink) {
  if (!ai_stand_in()) GTEST_SKIP() << "QN_TEST_AI_URL unset: run through scripts/test";
  EXPECT_EQ(run_browser_script("pages_fit.mjs"), 0);
}

}  // namespace
}  // namespace qn::desktop
