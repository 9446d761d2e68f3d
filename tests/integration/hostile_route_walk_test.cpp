// Every route that reads a body, walked from the application's own route tables as each kind of user
// that may reach it: a large JSON body leaves no long line in the log; a JSON body of another shape
// than an object (array, text, number, null), a malformed one, or one of millions of empty arrays is
// refused with a 400 (a 413 past the JSON body limit) and a French text, never a failure.
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "framework/http/json_body.hpp"
#include "framework/http/rate_limiter.hpp"
#include "framework/http/routing.hpp"
#include "framework/http/test_client.hpp"
#include "framework/http/web_app.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/patient_records.hpp"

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

// "[[],[],...]" of about `bytes` bytes: one value every three bytes.
std::string walk_empty_arrays(std::size_t bytes) {
  std::string out;
  out.reserve(bytes + 3);
  out += "[[]";
  while (out.size() + 4 <= bytes) out += ",[]";
  out += ']';
  return out;
}

// The text of a JSON answer (its message or error member); empty for a page.
std::string walk_answer_text(const std::string& body) {
  const auto answer = Json::parse(body, nullptr, false);
  if (!answer.is_object()) return {};
  const auto message = answer.find("message");
  if (message != answer.end() && message->is_string()) return message->get<std::string>();
  const auto error = answer.find("error");
  return error != answer.end() && error->is_string() ? error->get<std::string>() : std::string();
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

  // Each route, as each of its users, with `body` declared JSON: never a failure; a JSON answer with the
  // status `refused` carries `text`.
  void walk_raw_json(const std::string& name, const std::string& body, int refused, const std::string& text) {
    for (const auto& t : targets()) {
      for (auto* user : users_of(t)) {
        SCOPED_TRACE(t.method + " " + t.url + " (" + t.endpoint + ") " + name);
        const auto res = user->request({.method = t.method, .url = t.url, .body = body, .content_type = "application/json"});
        EXPECT_LT(res.status, 500) << res.body.substr(0, 300);
        const std::string answered = walk_answer_text(res.body);
        if (res.status == refused && !answered.empty()) {
          EXPECT_EQ(answered, text) << res.body.substr(0, 300);
        }
      }
    }
  }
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

// Malformed text declared JSON is refused by the kit with its one text, whether the route reads its body
// or not; a refusal of the route's guards comes first with its own status.
TEST_F(HostileRouteWalk, AMalformedBodyIsRefusedWithTheKitsText) {
  const std::vector<std::string> malformed = {R"({"enabled":)", "enabled=true", "1e400"};
  for (const auto& text : malformed) walk_raw_json(text, text, 400, http::json_refusal_text(http::JsonText::malformed));

  // The routes that once answered a failure (500), each by name: the kit's 400 and its text; a well-formed
  // body gets the route's own refusal with its own status.
  std::int64_t bilan = 0;
  {
    auto s = app->db->session();
    const auto patient = test::make_patient(s, principal.id, principal.praticien, "MARTIN", "Lucie");
    bilan = test::make_bilan(s, principal.id, patient, principal.praticien);
    s.commit();
  }
  auto& user = as(test::login::praticien);
  const struct {
    std::string url;
    int status;  // of a well-formed body {}
    const char* text;
  } routes[] = {
      {"/api/user/rdv-en-ligne", 200, nullptr},
      {"/api/user/notifications-paiement", 200, nullptr},
      {"/api/sync/config", 200, nullptr},
      {"/api/sync/resolve-conflict/999999", 400, "Stratégie de résolution requise"},
      {"/api/sync/store-offline-action", 400, "Champ action_type requis"},
      {"/api/sync/toggle-online", 200, nullptr},
      {"/bilans/bilan/" + std::to_string(bilan) + "/generer-ia", 400, "IA désactivée pour ce cabinet"},
  };
  for (const auto& r : routes) {
    for (const auto& text : malformed) {
      SCOPED_TRACE(r.url + " " + text);
      const auto res = user.request({.method = "POST", .url = r.url, .body = text, .content_type = "application/json"});
      EXPECT_EQ(res.status, 400) << res.body.substr(0, 300);
      EXPECT_EQ(walk_answer_text(res.body), "Données JSON invalides") << res.body.substr(0, 300);
    }
    SCOPED_TRACE(r.url + " {}");
    const auto res = user.request({.method = "POST", .url = r.url, .body = "{}", .content_type = "application/json"});
    EXPECT_EQ(res.status, r.status) << res.body.substr(0, 300);
    if (r.text) {
      EXPECT_EQ(walk_answer_text(res.body), r.text) << res.body.substr(0, 300);
    }
  }
}

// Millions of empty arrays: past the JSON body limit the body is never read (413); within it, the
// reader stops at its bound on values (400) before any route builds them.
TEST_F(HostileRouteWalk, MillionsOfEmptyArraysAreRefusedOnEveryRoute) {
  // Refused from the request's head, with the server's own text for the status.
  walk_raw_json("15.6 MB", walk_empty_arrays(15'600'000), 413, "Requête trop volumineuse");
  walk_raw_json("1.9 MB", walk_empty_arrays(1'900'000), 400, http::json_refusal_text(http::JsonText::too_many_values));
}

}  // namespace
}  // namespace qn::route_walk_test
