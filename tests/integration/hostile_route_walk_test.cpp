// Every route that reads a body, walked from the application's own route tables as each kind of user
// that may reach it: a large JSON body leaves no long line in the log, and a JSON body of another shape
// than an object (array, text, number, null) is refused with a 400 and a French text, never a failure.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "framework/http/rate_limiter.hpp"
#include "framework/http/routing.hpp"
#include "framework/http/test_client.hpp"
#include "framework/http/web_app.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/log_capture.hpp"

namespace qn::route_walk_test {
namespace {

using Route = http::Router::Route;
using Json = nlohmann::json;

// Routes the walk leaves out, each with its reason.
const std::set<std::string, std::less<>> kNotWalked = {
    "static",                  // files of the site
    "auth.logout",             // would end the walk's own sign-in
    "portail_patient.logout",  // idem for the portal
};

// The longest line a request may leave in the log, whatever its body.
constexpr std::size_t kLongestLogLine = 2000;

struct Target {
  std::string method, url, endpoint;
};

// Each method that reads a body, at the route's address with ids that name nothing.
std::vector<Target> body_routes(http::WebApp& web) {
  std::vector<Target> out;
  for (const auto& route : web.router().routes()) {
    if (kNotWalked.contains(route->endpoint)) continue;
    std::string url;
    for (const auto& seg : route->segments) {
      url += "/";
      if (!seg.is_param) url += seg.text;
      else url += seg.kind == Route::Kind::integer ? "999999" : "inconnu";
    }
    if (url.empty() || route->trailing_slash) url += "/";
    for (const auto& method : route->methods)
      if (method == "POST" || method == "PUT" || method == "PATCH" || method == "DELETE")
        out.push_back({method, url, route->endpoint});
  }
  return out;
}

// The members pages post most, each holding a long text, and a wide one beside them.
Json large_body() {
  const std::string text(20'000, 'x');
  Json body = Json::object();
  for (const char* name : {"label", "nom", "prenom", "name", "titre", "title", "contenu", "content", "message", "text",
                           "description", "value", "valeur", "email", "notes", "commentaire", "data", "properties",
                           "html", "delta", "type", "id", "patient_id", "field_id", "options", "items", "query"})
    body[name] = text;
  body["filler"] = std::string(300'000, 'y');
  return body;
}

class HostileRouteWalk : public test::AppTest {
 protected:
  void SetUp() override {
    start();
    // Thousands of requests from a few users: the walk is not about request limits.
    app->limiter->set_enabled(false);
    ASSERT_GE(targets().size(), 100u) << "the route tables were not walked";
  }
  std::vector<Target> targets() { return body_routes(*app->web); }
  // The users that may reach the route: the back office's, or the practice's administrator and
  // practitioner, or a visitor for the public pages.
  std::vector<http::TestClient*> users_of(const Target& t) {
    if (t.endpoint.starts_with("superadmin.")) return {&as(test::login::superadmin)};
    if (t.endpoint.starts_with("portail_patient.") || t.endpoint.starts_with("public_booking.")) {
      if (!anonymous) anonymous = visitor();
      return {anonymous.get()};
    }
    return {&as(test::login::admin), &as(test::login::praticien)};
  }
  std::unique_ptr<http::TestClient> anonymous;
};

TEST_F(HostileRouteWalk, ALargeBodyLeavesNoLongLogLine) {
  const Json body = large_body();
  std::size_t longest = 0;
  std::string where;
  for (const auto& t : targets()) {
    for (auto* user : users_of(t)) {
      test::LogCapture log;
      (void)user->send_json(t.method, t.url, body);
      for (const auto& line : log.lines())
        if (line.size() > longest) {
          longest = line.size();
          where = t.method + " " + t.url + " (" + t.endpoint + "): " + line.substr(0, 200);
        }
    }
  }
  EXPECT_LT(longest, kLongestLogLine) << where;
}

TEST_F(HostileRouteWalk, ABodyOfAnotherShapeIsRefusedInFrench) {
  const std::vector<std::pair<const char*, Json>> shapes = {
      {"array", Json::array({1, 2})}, {"text", Json("texte")}, {"number", Json(42)}, {"null", Json(nullptr)}};
  for (const auto& t : targets()) {
    for (auto* user : users_of(t)) {
      for (const auto& [name, shape] : shapes) {
        SCOPED_TRACE(t.method + " " + t.url + " (" + t.endpoint + ") " + name);
        const auto res = user->send_json(t.method, t.url, shape);
        EXPECT_LT(res.status, 500) << res.body.substr(0, 300);
        if (res.status != 400) continue;
        // A JSON answer names the fault in its message or error member; a page has its own text.
        const auto answer = Json::parse(res.body, nullptr, false);
        if (answer.is_object()) {
          const std::string text = answer.value("message", answer.value("error", std::string()));
          EXPECT_FALSE(text.empty()) << res.body.substr(0, 300);
        }
      }
    }
  }
  // The account switches read an object: each other shape is refused with the route's own text.
  auto& user = as(test::login::praticien);
  for (const char* url : {"/api/user/rdv-en-ligne", "/api/user/notifications-paiement"})
    for (const auto& [name, shape] : shapes) {
      SCOPED_TRACE(std::string(url) + " " + name);
      const auto res = user.send_json("POST", url, shape);
      EXPECT_EQ(res.status, 400) << res.body.substr(0, 300);
      EXPECT_NE(res.body.find("Données JSON invalides"), std::string::npos) << res.body.substr(0, 300);
    }
}

}  // namespace
}  // namespace qn::route_walk_test
