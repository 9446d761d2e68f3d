// Every route of the desktop edition's back end is called from a page, a page script, a menu or a link
// built in C++, or stands in the short table of routes for outside callers.
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "framework/http/web_app.hpp"
#include "tests/desktop/desktop_fixture.hpp"
#include "tests/support/route_callers.hpp"

namespace qn::desktop {
namespace {

namespace fs = std::filesystem;

// The tree's root: the tests start in it, before a data folder becomes the working folder.
const fs::path kSourceRoot = fs::current_path();

TEST(DesktopRouteCallers, EveryRouteHasACaller) {
  test::DesktopFolder folder;
  fs::create_directories(folder.data());
  const auto app = test::desktop_backend(folder.data());
  const test::RouteReferences references(kSourceRoot);
  const auto found = test::check_route_callers(app->web->router(), references, test::Edition::desktop);
  std::string uncalled, missing, listed;
  for (const auto& r : found.uncalled) uncalled += "\n  " + r;
  for (const auto& r : found.listed_missing) missing += "\n  " + r;
  for (const auto& r : found.listed_called) listed += "\n  " + r;
  EXPECT_TRUE(found.uncalled.empty()) << "routes no page, script, menu or link calls:" << uncalled;
  EXPECT_TRUE(found.listed_missing.empty()) << "listed for outside callers, not registered:" << missing;
  EXPECT_TRUE(found.listed_called.empty()) << "listed for outside callers, yet a page calls them:" << listed;
}

}  // namespace
}  // namespace qn::desktop
