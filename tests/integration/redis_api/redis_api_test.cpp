// The Redis administration API on a real application: its permission pairs, its refusals, its answers
// on the user's own practice, and the health probe with a Redis that went away.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/redis_api/redis_api.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/user.hpp"
#include "app/module.hpp"
#include "app/services/redis_service.hpp"
#include "framework/http/test_client.hpp"
#include "framework/http/web_app.hpp"
#include "framework/kv/store.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/redis_lease.hpp"
#include "tests/support/redis_process.hpp"

namespace qn {
namespace {

using http::Response;
using http::TestClient;
using http::TestResponse;
using nlohmann::json;

// Fixture for cases that talk to the running application over HTTP and prepare or check its state
// through app->redis and the database. `client` is the browser the next request leaves from: one
// without login after start, the login's own browser after sign_in. Permissions are written
// straight to their table, so a case settles what the role may do before it sends a request. The
// practices are `principal`, to which test::login::admin belongs, and `voisin`, the other one,
// whose data must stay out of reach.
class RedisApi : public test::AppTest {
 protected:
  void SetUp() override { start({}); }
  // The base class builds the application first, then the visitor's browser is made for it. A case
  // that starts with other options goes through here too; otherwise `client` would still be null
  // at its first request.
  void start(const test::AppOptions& options) {
    AppTest::start(options);
    anonymous = visitor();
    client = anonymous.get();
  }

  // The case's further requests go through that login's browser.
  void sign_in(const char* login) { client = &as(login); }

  // Adds one permission row for the role, found by its name. The commit has to come before the
  // next request, because the application works in sessions of its own and an uncommitted row is
  // not there for them.
  void grant(const std::string& role, const std::string& resource, const std::string& action) {
    auto s = app->db->session();
    s.insert("permissions", {{"role_id", models::Role::find_by_name(s, role).value().id},
                             {"resource", resource},
                             {"action", action}});
    s.commit();
  }
  // Deletes all the role's rows, seeded ones included, so the role ends with no permission at all
  // and not with those the application started with.
  void revoke_all(const std::string& role) {
    auto s = app->db->session();
    s.execute("DELETE FROM permissions WHERE role_id = :r", {{"r", models::Role::find_by_name(s, role).value().id}});
    s.commit();
  }
  // These are the six distinct pairs of the route table in
  // EachGuardedRouteAsksItsOwnPermissionPairOfEveryRole. A route that asks a new pair needs it
  // here as well, or the cases below would meet its 403 instead of the answer they check.
  void grant_every_pair(const std::string& role) {
    for (const auto& [r, a] : std::vector<std::pair<std::string, std::string>>{{"dashboard", "read"},
                                                                               {"admin", "read"},
                                                                               {"admin", "manage"},
                                                                               {"patients", "manage"},
                                                                               {"planning", "manage"},
                                                                               {"notifications", "send"}})
      grant(role, r, a);
  }

  // Picks the form of the request from `body`: a value goes out as JSON, an empty optional leaves
  // both body and content type unset. Passing {} therefore means no body, while json::object()
  // sends an empty object. `c` lends another browser for this request alone and leaves `client`
  // where it was.
  TestResponse call(const std::string& method, const std::string& url, const std::optional<json>& body = {},
                    TestClient* c = nullptr) {
    TestClient& cl = c ? *c : *client;
    if (body) return cl.send_json(method, url, *body);
    http::TestRequest r;
    r.method = method;
    r.url = url;
    return cl.request(r);
  }
  // Sends text that a json value could not produce, such as an unfinished object or nothing at
  // all, while still announcing it as JSON, so that the refusal under check is the one for the
  // body's content.
  TestResponse raw_post(const std::string& url, std::string body) {
    http::TestRequest r;
    r.method = "POST";
    r.url = url;
    r.body = std::move(body);
    r.content_type = "application/json";
    return client->request(r);
  }

  // Practice 5 and key export make cabinet_5_export, the name the API hands out and expects back
  // on release. In the store the same lock sits under that name with lock: in front.
  std::string lock_of(std::int64_t cab, const std::string& key) { return "cabinet_" + std::to_string(cab) + "_" + key; }

  // Owns the browser without login, which has to live as long as `client` may point at it.
  std::unique_ptr<TestClient> anonymous;
  // Borrowed, not owned: points at `anonymous` or at a browser obtained from as(), and is null
  // until start has run.
  TestClient* client = nullptr;
};

// A lifetime just after writing: the seconds given, truncated once a fraction of a second has passed.
::testing::AssertionResult lives(kv::Store& store, const std::string& key, std::int64_t seconds) {
  // Read once, so that both comparisons and the failure text speak of the same value. For 30
  // seconds, 30 and 29 pass; 28, or the -1 of a key without expiry, fails.
  const std::int64_t ttl = store.ttl(key);
  if (ttl == seconds || ttl == seconds - 1) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << key << " lives " << ttl << " s, expected " << seconds;
}

// One request together with the permission pair it should ask for. An empty `body` sends none.
// `resource` and `action` are plain character pointers, so comparing two rows needs a std::string
// on one side; == on the pointers would compare addresses.
struct GuardedRoute {
  const char* method;
  std::string path;
  std::optional<json> body;
  const char* resource;
  const char* action;
};

// Runs the table twice over. The first pass expects 403 from all twelve routes; the second grants
// one row's pair at a time and sends the twelve requests again, 144 in all, expecting 403 exactly
// where the pair differs.
TEST_F(RedisApi, EachGuardedRouteAsksItsOwnPermissionPairOfEveryRole) {
  // The counter path and the lock name below use the user's own practice on purpose. Another
  // practice's number is answered with 403 as well, and the second pass could not tell that
  // refusal from a missing permission.
  const std::string c = std::to_string(principal.id);
  const std::vector<GuardedRoute> routes = {
      {"GET", "/api/redis/stats/daily", {}, "dashboard", "read"},
      {"POST", "/api/redis/cache/clear", {}, "admin", "manage"},
      {"GET", "/api/redis/jobs/stats", {}, "admin", "read"},
      {"POST", "/api/redis/jobs/enqueue", json{{"type", "t"}}, "admin", "manage"},
      {"GET", "/api/redis/redis/info", {}, "admin", "read"},
      {"GET", "/api/redis/counters/" + c, {}, "dashboard", "read"},
      {"POST", "/api/redis/maintenance/cleanup", {}, "admin", "manage"},
      {"POST", "/api/redis/cache/patients/invalidate", {}, "patients", "manage"},
      {"POST", "/api/redis/cache/rdv/invalidate", {}, "planning", "manage"},
      {"POST", "/api/redis/publish/notification", json{{"channel", "c"}, {"message", "m"}}, "notifications", "send"},
      {"POST", "/api/redis/locks/acquire", json{{"key", "k"}}, "admin", "manage"},
      {"POST", "/api/redis/locks/release", json{{"lock_key", lock_of(principal.id, "k")}}, "admin", "manage"},
  };
  // The administrator's role is not exempt: with only the seeded rows every route refuses.
  sign_in(test::login::admin);
  for (const auto& r : routes) {
    SCOPED_TRACE(std::string(r.method) + " " + r.path);
    auto res = call(r.method, r.path, r.body);
    EXPECT_EQ(res.status, 403);
    // The extra parentheses around the json value are needed: the preprocessor does not treat
    // braces as grouping, so the commas inside would otherwise split the macro's arguments.
    EXPECT_EQ(res.json(), (json{{"error", "Permissions insuffisantes"}}));
  }
  // Each pair opens its own routes and no other.
  for (const auto& granted : routes) {
    SCOPED_TRACE(std::string("granted ") + granted.resource + "/" + granted.action);
    // The browser stays signed in while the rows change, so the case also requires that a grant
    // counts from the next request on, without a new sign-in.
    grant("Admin", granted.resource, granted.action);
    for (const auto& r : routes) {
      // Both halves must match. With admin/read granted, the job statistics and the Redis
      // information open, while the five admin/manage routes stay shut although the resource is
      // the same.
      const bool same = std::string(r.resource) == granted.resource && std::string(r.action) == granted.action;
      // Whether the status is 403 is all that counts here. An opened route may answer something
      // else than 200, depending on what earlier rounds left in the stores.
      EXPECT_EQ(call(r.method, r.path, r.body).status == 403, !same) << r.method << " " << r.path;
    }
    // Clearing between rounds keeps one row's grant from opening routes in the next. It also keeps
    // the admin/manage pair, which five rows share, from being inserted again on top of itself.
    revoke_all("Admin");
  }
}

// The sign-in check has to come before the others: the token is posted here without a body and the
// daily statistics are asked without any grant, yet both answer 401 and not 400 or 403.
TEST_F(RedisApi, SignInIsRequiredExceptForTheHealthProbe) {
  for (const auto& [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/api/redis/notifications"},
           {"POST", "/api/redis/notifications/0/read"},
           {"POST", "/api/redis/tokens/temp"},
           {"GET", "/api/redis/tokens/temp/t"},
           {"DELETE", "/api/redis/tokens/temp/t"},
           {"GET", "/api/redis/stats/daily"}}) {
    SCOPED_TRACE(method + " " + path);
    EXPECT_EQ(call(method, path).status, 401);
  }
  // The same browser without login gets an answer here, so a monitoring tool needs no account.
  auto health = client->get("/api/redis/health");
  EXPECT_EQ(health.status, 200);
  EXPECT_EQ(health.json()["status"], "healthy");
}

// One request and the exact refusal it must meet. `name` serves the trace alone, to tell which row
// failed.
struct Refusal {
  const char* name;
  std::string method;
  std::string path;
  std::variant<std::monostate, json, std::string> body;  // none, JSON, or raw text sent as JSON
  int status;
  std::string error;
};

TEST_F(RedisApi, RefusalsAnswerTheirStatusAndFrenchError) {
  // With all pairs granted, a 403 in this table comes from the check on the practice and not from
  // a missing permission.
  grant_every_pair("Admin");
  // State of the other practice: a lock and a token.
  ASSERT_TRUE(app->redis->acquire_lock(lock_of(voisin.id, "export")));
  // The cabinet_id inside the token's data is what marks its owner; the API's refusals for this
  // token rest on it.
  ASSERT_TRUE(app->redis->store_temp_token("partage", {{"cabinet_id", voisin.id}}));
  app->redis->store_temp_token("mien", {{"cabinet_id", principal.id}});
  sign_in(test::login::admin);

  // 17 * 1024 = 17408 characters, past the 16 Ko that the refusal names, even before the JSON
  // around them is counted.
  const std::string big(17 * 1024, 'x');
  // The type of the body decides how a row is sent: json is serialised, std::string goes out as it
  // stands, {} sends no body. In the lock row with a 0 after the practice's number, practice 1
  // would give cabinet_10_export, which begins with cabinet_1 but not with cabinet_1_, so an
  // ownership check has to include the closing underscore. The lock that has simply expired
  // answers 500, unlike the missing token's 404.
  const std::vector<Refusal> rows = {
      {"LockOfAnotherPractice", "POST", "/api/redis/locks/release", json{{"lock_key", lock_of(voisin.id, "export")}},
       403, "Accès refusé"},
      {"LockOfAPracticeWhoseNumberStartsLikeMine", "POST", "/api/redis/locks/release",
       json{{"lock_key", "cabinet_" + std::to_string(principal.id) + "0_export"}}, 403, "Accès refusé"},
      {"LockNameMissing", "POST", "/api/redis/locks/release", json::object(), 400, "Clé de verrou requise"},
      {"ExpiredLock", "POST", "/api/redis/locks/release", json{{"lock_key", lock_of(principal.id, "absent")}}, 500,
       "Erreur lors de la libération du verrou"},
      {"LockKeyMissing", "POST", "/api/redis/locks/acquire", json{{"key", ""}}, 400, "Clé requise"},
      {"LockTimeoutNotANumber", "POST", "/api/redis/locks/acquire", json{{"key", "k"}, {"timeout", "long"}}, 400,
       "Durée du verrou invalide"},
      {"LockTimeoutZero", "POST", "/api/redis/locks/acquire", json{{"key", "k"}, {"timeout", 0}}, 400,
       "Durée du verrou invalide"},
      {"TokenOfAnotherPracticeRead", "GET", "/api/redis/tokens/temp/partage", {}, 403, "Accès refusé"},
      {"TokenOfAnotherPracticeDeleted", "DELETE", "/api/redis/tokens/temp/partage", {}, 403, "Accès refusé"},
      {"TokenOfAnotherPracticeOverwritten", "POST", "/api/redis/tokens/temp", json{{"token", "partage"}}, 403,
       "Accès refusé"},
      {"TokenMissing", "POST", "/api/redis/tokens/temp", json{{"data", {{"a", 1}}}}, 400, "Token requis"},
      {"TokenLifetimeZero", "POST", "/api/redis/tokens/temp", json{{"token", "t"}, {"ttl", 0}}, 400,
       "La durée de vie du token doit être un nombre entier positif de secondes"},
      {"TokenLifetimeBeyondWhatTheStoreCounts", "POST", "/api/redis/tokens/temp",
       json{{"token", "t"}, {"ttl", 9'000'000'000'001}}, 400,
       "La durée de vie du token doit être un nombre entier positif de secondes"},
      {"TokenDataNotAnObject", "POST", "/api/redis/tokens/temp", json{{"token", "t"}, {"data", "x"}}, 400,
       "Le champ « data » doit être un objet JSON"},
      {"TokenDataTooLarge", "POST", "/api/redis/tokens/temp", json{{"token", "t"}, {"data", {{"x", big}}}}, 413,
       "Données trop volumineuses (16 Ko au plus)"},
      {"TokenNotFound", "GET", "/api/redis/tokens/temp/inconnu", {}, 404, "Token non trouvé ou expiré"},
      {"TokenNotDeleted", "DELETE", "/api/redis/tokens/temp/inconnu", {}, 404, "Token non trouvé"},
      {"PriorityAboveThree", "POST", "/api/redis/jobs/enqueue", json{{"type", "t"}, {"priority", 4}}, 400,
       "La priorité doit être un nombre entier entre 0 et 3"},
      {"PriorityNegative", "POST", "/api/redis/jobs/enqueue", json{{"type", "t"}, {"priority", -1}}, 400,
       "La priorité doit être un nombre entier entre 0 et 3"},
      {"PriorityFraction", "POST", "/api/redis/jobs/enqueue", json{{"type", "t"}, {"priority", 1.5}}, 400,
       "La priorité doit être un nombre entier entre 0 et 3"},
      {"PriorityText", "POST", "/api/redis/jobs/enqueue", json{{"type", "t"}, {"priority", "urgent"}}, 400,
       "La priorité doit être un nombre entier entre 0 et 3"},
      {"JobWithoutType", "POST", "/api/redis/jobs/enqueue", json{{"data", json::object()}}, 400, "Type de job requis"},
      {"JobDelayNotANumber", "POST", "/api/redis/jobs/enqueue", json{{"type", "t"}, {"delay", "demain"}}, 400,
       "Le délai doit être un nombre entier de secondes"},
      {"JobDataNotAnObject", "POST", "/api/redis/jobs/enqueue", json{{"type", "t"}, {"data", json::array()}}, 400,
       "Le champ « data » doit être un objet JSON"},
      {"CounterIdNotANumber", "GET", "/api/redis/counters/abc", {}, 404, "Page introuvable"},
      {"CounterOfAnotherPractice", "GET", "/api/redis/counters/" + std::to_string(voisin.id), {}, 403,
       "Accès refusé"},
      {"PractitionerIdPattern", "POST", "/api/redis/cache/rdv/invalidate", json{{"orthoptiste_id", "7*"}}, 400,
       "Identifiant de praticien invalide"},
      {"PractitionerIdNegative", "POST", "/api/redis/cache/rdv/invalidate", json{{"orthoptiste_id", -2}}, 400,
       "Identifiant de praticien invalide"},
      {"PublishWithoutMessage", "POST", "/api/redis/publish/notification", json{{"channel", "c"}}, 400,
       "Channel et message requis"},
      {"PublishEmptyChannel", "POST", "/api/redis/publish/notification", json{{"channel", ""}, {"message", "m"}}, 400,
       "Channel et message requis"},
      {"NotificationIndexOutOfRange", "POST", "/api/redis/notifications/0/read", {}, 404, "Notification non trouvée"},
      {"BodyIsAList", "POST", "/api/redis/locks/acquire", std::string("[1, 2]"), 400,
       "Données JSON invalides : un objet est attendu"},
      {"BodyIsText", "POST", "/api/redis/tokens/temp", std::string("\"t\""), 400,
       "Données JSON invalides : un objet est attendu"},
      {"BodyIsNotJson", "POST", "/api/redis/jobs/enqueue", std::string("{type:"), 400, "Données JSON invalides"},
      {"BodyMissing", "POST", "/api/redis/publish/notification", std::string(), 400, "Données JSON invalides"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    TestResponse res;
    // A row without body holds std::monostate, matches neither get_if and falls through to the
    // last branch.
    if (const auto* j = std::get_if<json>(&row.body)) res = call(row.method, row.path, *j);
    else if (const auto* raw = std::get_if<std::string>(&row.body)) res = raw_post(row.path, *raw);
    else res = call(row.method, row.path);
    EXPECT_EQ(res.status, row.status) << res.body;
    // The whole object is compared, so a refusal that carried any further field would fail too.
    EXPECT_EQ(res.json(), (json{{"error", row.error}})) << res.body;
  }
  // Nothing of the other practice was touched, nothing was queued.
  EXPECT_TRUE(app->redis->redis_client().get("lock:" + lock_of(voisin.id, "export")));
  // Reading, deleting and overwriting this token were all refused above; its data must still be
  // what was stored before the rows ran.
  EXPECT_EQ(app->redis->get_temp_token("partage"), (json{{"cabinet_id", voisin.id}}));
  EXPECT_EQ(app->redis->get_temp_token("mien"), (json{{"cabinet_id", principal.id}}));
  // The refused job rows must not leave a record behind, which would show here as a pending job.
  EXPECT_EQ(app->redis->get_job_stats().pending_jobs, 0);
  // Several rows tried to store a token named t, with a bad lifetime, bad data or too much data.
  // None may have got as far as the store.
  EXPECT_EQ(app->redis->get_temp_token("t"), std::nullopt);
}

// Counters are written for two practices and the cache is filled for both; the API is then used as
// the first practice's administrator, and the second one's values must neither show up in an
// answer nor disappear.
TEST_F(RedisApi, CountersAndCacheDropsWorkOnTheUsersPractice) {
  grant_every_pair("Admin");
  auto& redis = *app->redis;
  // The first ten characters of the ISO time are the date. Taking it from the service itself makes
  // the case and the API's default day rest on the same clock.
  const std::string today = redis.now_iso().substr(0, 10);
  redis.increment_counter("rdv_created:" + today, principal.id);
  redis.increment_counter("rdv_created:" + today, principal.id);
  redis.increment_counter("rdv_cancelled:2024-06-11", principal.id);
  // Same counter name and day for the other practice: if practices were added together, the figure
  // below would be 3 and not 2.
  redis.increment_counter("rdv_created:" + today, voisin.id);
  sign_in(test::login::admin);

  // All eight counters are listed in an answer, and one that was never incremented reads 0 instead
  // of being left out.
  const json zeros = {{"rdv_created", 0}, {"rdv_cancelled", 0}, {"patients_created", 0}, {"bilans_created", 0},
                      {"seances_created", 0}, {"emails_sent", 0}, {"logins", 0}, {"exports", 0}};
  json today_stats = zeros;
  today_stats["rdv_created"] = 2;
  EXPECT_EQ(client->get("/api/redis/stats/daily").json(), today_stats);
  json past = zeros;
  past["rdv_cancelled"] = 1;
  EXPECT_EQ(client->get("/api/redis/stats/daily?date=2024-06-11").json(), past);
  EXPECT_EQ(client->get("/api/redis/counters/" + std::to_string(principal.id) + "?date=2024-06-11").json(), past);
  // Compared as text, because nlohmann::json sorts its keys and two parsed objects would be equal
  // whatever order the answer was written in. This line is what fixes the order.
  EXPECT_EQ(client->get("/api/redis/counters/" + std::to_string(principal.id)).body,
            R"({"rdv_created":2,"rdv_cancelled":0,"patients_created":0,"bilans_created":0,"seances_created":0,"emails_sent":0,"logins":0,"exports":0})");

  const json v = json::array();
  // Six entries for each practice: one patients list, two calendars, one accounting period, one
  // assessments list and one dashboard value. The counts expected further down follow from this.
  for (std::int64_t cab : {principal.id, voisin.id}) {
    redis.set_cache_patients_list(services::PatientsListKey(cab, principal.admin), v);
    redis.set_cache_rdv_calendar(cab, 7, "2024-06-01", "2024-06-30", v);
    redis.set_cache_rdv_calendar(cab, 8, "2024-06-01", "2024-06-30", v);
    redis.set_cache_stats_comptabilite(cab, "2024-06-01", "2024-06-30", {}, v);
    redis.set_cache_bilans_list(cab, {}, 1, 20, v);
    redis.set_cache("dashboard_stats:" + std::to_string(cab) + ":2024-06", v);
  }
  // The practice's cached keys: the field after the family's prefix is the practice. The page shell's values,
  // which every signed-in request reads (and keeps again right after a clear), are not the API's to drop.
  auto left = [&](std::int64_t cab) {
    std::vector<std::string> keys;
    for (const auto& k : redis.redis_cache().keys("*")) {
      if (k.rfind("page_shell:", 0) == 0) continue;
      const auto first = k.find(':');
      // Takes the text between the first and second colon. In rdv_calendar:3:7:… the first colon
      // is at 12 and the next at 14, so one character is read from 13: "3". Comparing the whole
      // field keeps practice 1 apart from practice 10.
      if (k.substr(first + 1, k.find(':', first + 1) - first - 1) == std::to_string(cab)) keys.push_back(k);
    }
    // The store gives its keys in no particular order, so they are sorted before being compared
    // with a list.
    std::sort(keys.begin(), keys.end());
    return keys;
  };
  // The practitioner may be given as text. Calendar 7 goes, calendar 8 stays for the clear below.
  EXPECT_EQ(call("POST", "/api/redis/cache/rdv/invalidate", json{{"orthoptiste_id", "7"}}).json(),
            (json{{"success", true}, {"invalidated_keys", 1}, {"message", "Cache des rendez-vous invalidé"}}));
  EXPECT_EQ(call("POST", "/api/redis/cache/patients/invalidate").json(),
            (json{{"success", true}, {"invalidated_keys", 1}, {"message", "Cache des patients invalidé"}}));
  // Drops what is left of calendar 8, the accounting and the assessments. The answer carries no
  // count, so `left` shows the effect.
  EXPECT_EQ(call("POST", "/api/redis/cache/clear").json(),
            (json{{"success", true}, {"message", "Cache vidé avec succès"}}));
  // The dashboard figures stay; the other practice keeps everything.
  EXPECT_EQ(left(principal.id), std::vector<std::string>{"dashboard_stats:" + std::to_string(principal.id) + ":2024-06"});
  EXPECT_EQ(left(voisin.id).size(), 6u);
  // No calendar remains, hence 0. The request has no body, which this route accepts and takes as
  // naming no practitioner.
  EXPECT_EQ(call("POST", "/api/redis/cache/rdv/invalidate").json()["invalidated_keys"], 0);

  // Nothing written in this case is due for cleaning, so the count is 0, and the message repeats
  // the count.
  const auto cleanup = call("POST", "/api/redis/maintenance/cleanup").json();
  EXPECT_EQ(cleanup, (json{{"success", true}, {"cleaned_keys", 0}, {"message", "0 clés nettoyées"}}));
}

// Notifications belong to a user within a practice. The two extra records differ from the three
// expected ones by the user alone and by the practice alone, so a mix-up of either would change
// the count.
TEST_F(RedisApi, NotificationsOfTheSignedInUserAndMarkingRead) {
  auto& redis = *app->redis;
  for (int i = 1; i <= 3; ++i) redis.add_notification_to_queue(principal.id, principal.praticien, "rdv_created", "n" + std::to_string(i));
  redis.add_notification_to_queue(principal.id, principal.admin, "rdv_created", "pour l'admin");
  redis.add_notification_to_queue(voisin.id, principal.praticien, "rdv_created", "même id, autre cabinet");
  sign_in(test::login::praticien);

  auto list = client->get("/api/redis/notifications").json();
  EXPECT_EQ(list["count"], 3);
  ASSERT_EQ(list["notifications"].size(), 3u);
  // Newest first: position 0 is the last one added.
  EXPECT_EQ(list["notifications"][0]["message"], "n3");
  EXPECT_EQ(list["notifications"][0]["user_id"], principal.praticien);
  EXPECT_EQ(client->get("/api/redis/notifications?limit=2").json()["count"], 2);
  // A limit of 0 means no limit, not an empty list.
  EXPECT_EQ(client->get("/api/redis/notifications?limit=0").json()["count"], 3);
  EXPECT_EQ(client->get("/api/redis/notifications?limit=deux").json()["count"], 3);  // counts as 50

  // The number in the path is a position counted from the newest, starting at 0. With three
  // records, 2 is the oldest, n1.
  EXPECT_EQ(call("POST", "/api/redis/notifications/2/read").json(), (json{{"success", true}}));
  list = client->get("/api/redis/notifications").json();
  EXPECT_EQ(list["notifications"][2]["read"], true);
  EXPECT_EQ(list["notifications"][1]["read"], false);
  // Position 3 is one past the end of three records.
  EXPECT_EQ(call("POST", "/api/redis/notifications/3/read").status, 404);
}

// Follows each kind of object through its life with the API, looking into the service in between
// to see what was really stored.
TEST_F(RedisApi, JobsLocksTokensAndPublishing) {
  grant_every_pair("Admin");
  sign_in(test::login::admin);
  auto& redis = *app->redis;

  // A priority given as the text "2" is accepted and stored as the number 2, as the dequeued
  // record shows; text that is no number is refused in the table above.
  EXPECT_EQ(call("POST", "/api/redis/jobs/enqueue",
                 json{{"type", "process_ai_request"}, {"data", {{"bilan_id", 9}}}, {"priority", "2"}})
                .json(),
            (json{{"success", true}, {"message", "Job ajouté à la file d'attente"}}));
  // A job with a delay does not join a priority queue at once, so it counts as delayed and not as
  // pending in the statistics that follow.
  call("POST", "/api/redis/jobs/enqueue", json{{"type", "rappel"}, {"delay", 120}});
  EXPECT_EQ(client->get("/api/redis/jobs/stats").body,
            R"({"pending_jobs":1,"delayed_jobs":1,"jobs_by_priority":{"0":0,"1":0,"2":1,"3":0}})");
  const auto job = redis.dequeue_job();
  ASSERT_TRUE(job);
  // The route adds the practice and the user to the caller's data, so whoever runs the job knows
  // on whose behalf it was queued.
  EXPECT_EQ((*job)["data"], (json{{"bilan_id", 9}, {"cabinet_id", principal.id}, {"created_by", principal.admin}}));
  EXPECT_EQ((*job)["priority"], 2);

  const auto info = client->get("/api/redis/redis/info").json();
  // Started without Redis settings, the application runs on the in-process stores, and the
  // information route says so.
  EXPECT_EQ(info["redis_queue"], (json{{"backend", "local-memory"}, {"persistent", false}}));

  // Locks: named within the practice, taken once, released by name.
  const std::string name = lock_of(principal.id, "export");
  EXPECT_EQ(call("POST", "/api/redis/locks/acquire", json{{"key", "export"}}).json(),
            (json{{"success", true}, {"lock_key", name}}));
  // 30 seconds is the lifetime when the request gives none.
  EXPECT_TRUE(lives(redis.redis_client(), "lock:" + name, 30));
  // Even the user who holds the lock cannot take it again before it is released or has expired.
  auto again = call("POST", "/api/redis/locks/acquire", json{{"key", "export"}});
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.json(), (json{{"error", "Impossible d'acquérir le verrou"}}));
  call("POST", "/api/redis/locks/acquire", json{{"key", "court"}, {"timeout", 5}});
  EXPECT_TRUE(lives(redis.redis_client(), "lock:" + lock_of(principal.id, "court"), 5));
  // Release wants the full lock_key that acquire answered, not the short key that was asked for.
  EXPECT_EQ(call("POST", "/api/redis/locks/release", json{{"lock_key", name}}).json(),
            (json{{"success", true}, {"message", "Verrou libéré"}}));
  EXPECT_EQ(call("POST", "/api/redis/locks/release", json{{"lock_key", name}}).status, 500);

  // Tokens: stored with their owner, read and deleted by the practice alone.
  EXPECT_EQ(call("POST", "/api/redis/tokens/temp", json{{"token", "t1"}, {"data", {{"doc", 4}}}, {"ttl", 600}}).json(),
            (json{{"success", true}, {"message", "Token stocké"}}));
  EXPECT_TRUE(lives(redis.redis_client(), "temp_token:t1", 600));
  // The caller's fields come back beside the ones the route added: practice, user and time of
  // creation.
  const auto stored = client->get("/api/redis/tokens/temp/t1").json();
  EXPECT_EQ(stored["doc"], 4);
  EXPECT_EQ(stored["cabinet_id"], principal.id);
  EXPECT_EQ(stored["created_by"], principal.admin);
  EXPECT_TRUE(stored["created_at"].is_string());
  // Stored again by its practice, the token is replaced, for as long as asked (two days here).
  EXPECT_EQ(call("POST", "/api/redis/tokens/temp", json{{"token", "t1"}, {"data", {{"doc", 5}}}, {"ttl", 172800}}).json(),
            (json{{"success", true}, {"message", "Token stocké"}}));
  EXPECT_TRUE(lives(redis.redis_client(), "temp_token:t1", 172800));
  EXPECT_EQ(client->get("/api/redis/tokens/temp/t1").json()["doc"], 5);
  // as() returns the other login's browser without touching `client`, so the two practices can
  // take turns below.
  TestClient& neighbour = as(test::login::voisin_admin);
  EXPECT_EQ(call("POST", "/api/redis/tokens/temp", json{{"token", "t1"}, {"data", {{"doc", 6}}}}, &neighbour).status, 403);
  // The refused overwrite must leave the value from the second write, 5 and not 6.
  EXPECT_EQ(client->get("/api/redis/tokens/temp/t1").json()["doc"], 5);
  EXPECT_EQ(call("GET", "/api/redis/tokens/temp/t1", {}, &neighbour).status, 403);
  EXPECT_EQ(call("DELETE", "/api/redis/tokens/temp/t1").json(), (json{{"success", true}, {"message", "Token supprimé"}}));
  EXPECT_EQ(client->get("/api/redis/tokens/temp/t1").status, 404);
  // Once gone, the name is free for the other practice.
  EXPECT_EQ(call("POST", "/api/redis/tokens/temp", json{{"token", "t1"}}, &neighbour).status, 200);

  // Publishing reaches the practice's channel.
  auto sub = redis.subscribe_notifications(principal.id, {"annonces"});
  // The subscription has to exist before anything is published: a message goes to those listening
  // at that moment and is not kept for later ones.
  ASSERT_TRUE(sub);
  EXPECT_EQ(call("POST", "/api/redis/publish/notification", json{{"channel", "annonces"}, {"message", {{"t", 1}}}}).json(),
            (json{{"success", true}, {"message", "Notification publiée"}}));
  auto message = sub->get_message(std::chrono::milliseconds(2000));
  ASSERT_TRUE(message);
  // The caller names a short channel and the API puts the practice in front, so equal names in two
  // practices stay separate.
  EXPECT_EQ(message->channel, "notifications:" + std::to_string(principal.id) + ":annonces");
  EXPECT_EQ(json::parse(message->data)["data"], (json{{"t", 1}}));
}

// For the cases that build their application with other settings.
class RedisApiOwnSettings : public RedisApi {
 protected:
  // Starts nothing, so that the case can choose its settings first. `client` is null until the
  // case calls start.
  void SetUp() override {}
};

TEST_F(RedisApiOwnSettings, StateChangingRequestsCarryTheCsrfToken) {
  // The setting is changed before the application is built; the other cases here do not send a
  // token.
  start({.configure = [](config::Config& c) { c.csrf_enabled = true; }});
  sign_in(test::login::admin);
  auto refused = client->send_json("POST", "/api/redis/tokens/temp", json{{"token", "t"}});
  EXPECT_EQ(refused.status, 400);
  // A status alone would not show that the refusal came before the write.
  EXPECT_EQ(app->redis->get_temp_token("t"), std::nullopt);
  // The token is read from a form served to the same signed-in browser that then sends it back in
  // the header. It serves for more than one request: the deletion below uses it again.
  const std::string token = test::form_token(*client, "/auth/change_password");
  auto accepted = client->send_json("POST", "/api/redis/tokens/temp", json{{"token", "t"}}, {{"X-CSRFToken", token}});
  EXPECT_EQ(accepted.status, 200) << accepted.body;
  EXPECT_EQ(client->send_json("DELETE", "/api/redis/tokens/temp/t", json::object()).status, 400);
  EXPECT_EQ(client->send_json("DELETE", "/api/redis/tokens/temp/t", json::object(), {{"X-CSRFToken", token}}).status,
            200);
}

TEST_F(RedisApiOwnSettings, HealthProbeReportsACacheRedisThatWentAwayWithoutItsAddress) {
  const char* server = std::getenv("QN_TEST_REDIS_URL");
  if (!server || !*server || !test::RedisProcess::available()) GTEST_SKIP() << "no test Redis";
  test::RedisDatabaseLease sessions(server);
  // A server of its own for the cache, because this case stops it and must not disturb the shared
  // test server that holds the leased database.
  test::RedisProcess cache;
  // Sessions and the main store use the lease, the cache uses the private server. Stopping the
  // latter therefore takes away the cache and leaves the rest of the application at work.
  start({.env = {{"SESSION_TYPE", "redis"}, {"REDIS_URL", sessions.url()}, {"CACHE_REDIS_URL", cache.url(1)}}});
  auto healthy = client->get("/api/redis/health");
  EXPECT_EQ(healthy.status, 200);
  const auto body = healthy.json();
  EXPECT_EQ(body["status"], "healthy");
  EXPECT_EQ(body["redis_client"], "ok");
  EXPECT_EQ(body["redis_cache"], "ok");
  EXPECT_TRUE(body["timestamp"].is_string());

  cache.stop();
  // Capturing starts after the stop, so that the lines looked at below belong to the failing
  // probe.
  test::LogCapture log;
  auto sick = client->get("/api/redis/health");
  EXPECT_EQ(sick.status, 500);
  const auto failed = sick.json();
  EXPECT_EQ(failed["status"], "unhealthy");
  EXPECT_EQ(failed["error"], "Service Redis indisponible");
  EXPECT_TRUE(failed["timestamp"].is_string());
  // Anyone may call the probe without login, so neither port nor host may appear in its answer.
  // The operator finds the port in the log, checked just below.
  EXPECT_EQ(sick.body.find(std::to_string(cache.port())), std::string::npos) << sick.body;
  EXPECT_EQ(sick.body.find("127.0.0.1"), std::string::npos) << sick.body;
  EXPECT_TRUE(log.contains("Sonde de santé Redis en échec: ") && log.contains(std::to_string(cache.port())))
      << ::testing::PrintToString(log.lines());
  // The pages that only read the cache carry on without it.
  EXPECT_EQ(app->redis->get_cache("x"), std::nullopt);
}

// Calls the path check directly, without an application. The prefix must end at a path boundary:
// /api/redisx begins with the same characters and still renews the session.
TEST(RedisApiSessionTracking, OnlyThisApisAddressesSkipTheRenewal) {
  for (const auto& [path, skips] : std::vector<std::pair<std::string, bool>>{{"/api/redis", true},
                                                                            {"/api/redis/notifications", true},
                                                                            {"/api/redis/health", true},
                                                                            {"/api/redisx", false},
                                                                            {"/api/notifications", false},
                                                                            {"/patients/", false}}) {
    EXPECT_EQ(redis_api::skips_tracked_session_renewal(path), skips) << path;
  }
}

}  // namespace
}  // namespace qn
