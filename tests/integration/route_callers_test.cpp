// Every route of the server edition is called from a page, a page script, a menu or a link built in C++,
// or stands in the short table of routes for outside callers; a route nobody calls fails the check.
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "framework/http/routing.hpp"
#include "framework/http/web_app.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/route_callers.hpp"

namespace qn::route_callers_test {
namespace {

std::string listing(const std::vector<std::string>& rules) {
  std::string out;
  for (const auto& r : rules) out += "\n  " + r;
  return out;
}

class ServerRouteCallers : public test::AppTest {
 protected:
  void SetUp() override {
    // The route tables are the same on both databases: one walk is enough.
    if (const char* db = std::getenv("QN_TEST_DB"); db && std::string(db) == "postgresql")
      GTEST_SKIP() << "the route tables do not depend on the database";
    start();
  }
};

TEST_F(ServerRouteCallers, EveryRouteHasACaller) {
  const test::RouteReferences references(std::filesystem::current_path());
  const auto found = test::check_route_callers(app->web->router(), references, test::Edition::server);
  EXPECT_TRUE(found.uncalled.empty()) << "routes no page, script, menu or link calls:" << listing(found.uncalled);
  EXPECT_TRUE(found.listed_missing.empty()) << "listed for outside callers, not registered:" << listing(found.listed_missing);
  EXPECT_TRUE(found.listed_called.empty()) << "listed for outside callers, yet a page calls them:" << listing(found.listed_called);
}

// A route planted beside the application's own, called by nobody, is named; one whose path a page script
// builds around its parameter is not.
TEST_F(ServerRouteCallers, APlantedRouteNobodyCallsFails) {
  http::Router router;
  const http::Handler none = [](http::Request&) { return http::Response{}; };
  router.add("/taches/api/plante/<int:id>/jamais", "taches.plante_jamais", {"POST"}, none);
  router.add("/taches/api/taches/<int:id>/priorite", "taches.planted_priorite", {"POST"}, none);
  const test::RouteReferences references(std::filesystem::current_path());
  const auto found = test::check_route_callers(router, references, test::Edition::server);
  ASSERT_EQ(found.uncalled.size(), 1u) << listing(found.uncalled);
  EXPECT_EQ(found.uncalled.front(), "/taches/api/plante/<int:id>/jamais (taches.plante_jamais)");
}

}  // namespace
}  // namespace qn::route_callers_test
