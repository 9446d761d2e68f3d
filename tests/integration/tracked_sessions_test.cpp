// Tracked login sessions: the rows the login opens and ends, the tracker's refreshes on an injected clock,
// the clean-up in batches and the statistics.
#include <chrono>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/middleware/session_tracker.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/user.hpp"
#include "app/models/user_session.hpp"
#include "app/services/redis_service.hpp"
#include "app/services/user_session_service.hpp"
#include "framework/http/test_client.hpp"
#include "framework/http/web_app.hpp"
#include "framework/kv/store.hpp"
#include "framework/session/session.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/redis_lease.hpp"
#include "tests/support/sign_in.hpp"

namespace qn {
namespace {

using namespace std::chrono_literals;
using http::TestClient;
using models::UserSession;
using sql::Timestamp;
using test::count_rows;
using test::sign_in;

// Runs the whole application against a clock that stands at 09:00 on 10 March 2025 and moves only
// when a test changes it. Test browsers or direct service calls create sessions, and the tests
// then read back the user_sessions rows, the service's lists and the key-value records to see what
// changed. The base fixture holds the clock, the user ids and the recorded pauses, which the
// service reaches through lambdas. One derived fixture repeats the clean-up over a table of sizes,
// the other repeats its tests over two stores. The application has to be started before its ids or
// services are used.
class TrackedSessions : public test::AppTest {
 protected:
  void SetUp() override { start(); }

  // Kept apart from SetUp so that a derived fixture can pass its own environment. It hides the
  // base method of the same name, hence the qualified call.
  void start(const config::Env& extra = {}) {
    AppTest::start({.env = extra});
    cabinet = principal.id;
    admin = principal.admin;
    secretaire = principal.secretaire;
    now = sql::parse_timestamp("2025-03-10 09:00:00").value();
    // The lambda reads the member at each call, so a plain "now += 60s" in a test is seen by the
    // service at once.
    sessions().set_clock([this] { return now; });
    // Pauses are noted instead of slept, which keeps the clean-up tests fast and lets them count
    // the waits.
    sessions().set_sleep([this](std::chrono::milliseconds d) { pauses.push_back(d); });
  }

  services::UserSessionService& sessions() { return *app->user_sessions; }

  // Oldest first, so index 0 is the earlier login. Rows created at the same instant fall back to
  // the order of their random ids, so tests that index two rows move the clock between the logins.
  std::vector<UserSession> rows_of(std::int64_t user_id) {
    auto s = app->db->session();
    std::vector<UserSession> out;
    for (const auto& r : s.query("SELECT " + UserSession::fields().select_list() +
                                     " FROM user_sessions WHERE user_id = :u ORDER BY created_at, id",
                                 {{"u", user_id}}))
      out.push_back(UserSession::from_row(r));
    return out;
  }

  // A row written directly, as an earlier login would have left it.
  std::string insert_row(std::int64_t user_id, Timestamp created, Timestamp expires, bool active = true) {
    // This goes round the service, so nothing is done to the user's other rows and several active
    // ones can exist side by side.
    auto s = app->db->session();
    UserSession row;
    row.id = models::new_uuid4();
    row.user_id = user_id;
    row.cabinet_id = cabinet;
    row.ip_address = "192.0.2.1";
    row.created_at = row.last_activity = created;
    row.expires_at = expires;
    row.is_active = active;
    s.execute(UserSession::fields().insert_sql(s.backend()), UserSession::fields().insert_params(row));
    // Without the commit the service, working through its own database session, would not see the
    // row.
    s.commit();
    return row.id;
  }

  std::int64_t cabinet = 0, admin = 0, secretaire = 0;
  Timestamp now{};
  std::vector<std::chrono::milliseconds> pauses;
};

TEST_F(TrackedSessions, ASecondBrowserEndsTheFirstTrackedSessionWhileTheFirstStaysSignedIn) {
  TestClient a(*app->web), b(*app->web);
  b.remote_addr = "198.51.100.20";
  ASSERT_EQ(sign_in(a, "admin1").status, 302);
  // The minute fixes the order of the two rows and gives the second login its own time, 09:01:00,
  // which the first row must then carry as its logout time.
  now += 60s;
  ASSERT_EQ(sign_in(b, "admin1").status, 302);

  auto rows = rows_of(admin);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_FALSE(rows[0].is_active);
  EXPECT_EQ(rows[0].logout_time, now);
  EXPECT_TRUE(rows[1].is_active);
  EXPECT_EQ(rows[1].ip_address, "198.51.100.20");

  // Browser A still works, is not listed online, and its ended row is neither revived nor replaced.
  now += 400s;
  // At 400 seconds after the second login a refresh would be due, so a tracker that overlooked the
  // ended state would show up here.
  EXPECT_EQ(a.get("/auth/change_password").status, 200);
  rows = rows_of(admin);
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_FALSE(rows[0].is_active);
  const auto online = sessions().get_active_sessions();
  ASSERT_EQ(online.size(), 1u);
  EXPECT_EQ(online[0].session.id, rows[1].id);
}

TEST_F(TrackedSessions, TheTrackerRefreshesTheRowAtMostOnceAnInterval) {
  TestClient a(*app->web);
  ASSERT_EQ(sign_in(a, "admin1").status, 302);
  const Timestamp login = now;
  // Queries the database again at each call, and at() throws if the row is missing.
  auto activity = [&] { return rows_of(admin).at(0).last_activity; };
  ASSERT_EQ(activity(), login);

  struct Step {
    std::chrono::seconds after_login;
    const char* path;
    std::chrono::seconds expected_activity;
  };
  // The first request after login refreshes; one 100 s later does not; one 300 s after the refresh does.
  // Static files and the notifications API renew nothing.
  const Step steps[] = {{10s, "/auth/change_password", 10s},
                        {110s, "/auth/change_password", 10s},
                        {400s, "/static/css/design-system.css", 10s},
                        {400s, "/api/notifications/anything", 10s},
                        {310s, "/auth/change_password", 310s},
                        {320s, "/auth/change_password", 310s}};
  // Offsets count from the login, not from the step before, so the clock goes back from +400 s to
  // +310 s. That works because the two requests at +400 s renewed nothing: the last refresh is
  // still the one at +10 s, and 310 - 10 is exactly the 300 s interval.
  for (const auto& step : steps) {
    now = login + step.after_login;
    a.get(step.path);
    EXPECT_EQ(activity(), login + step.expected_activity) << step.path << " at +" << step.after_login.count() << "s";
    // The expiry moves with the activity, always 30 minutes ahead: a refresh at +10 s gives
    // 09:30:10.
    EXPECT_EQ(rows_of(admin).at(0).expires_at, login + step.expected_activity + 30min);
  }
}

TEST_F(TrackedSessions, AnIdleRowLeavesTheOnlineListUntilItsBrowserComesBack) {
  TestClient a(*app->web);
  ASSERT_EQ(sign_in(a, "admin1").status, 302);
  ASSERT_EQ(sessions().get_active_sessions().size(), 1u);
  // One minute past the 30-minute life. The test runs no clean-up, so the lists themselves have to
  // leave out a row whose expiry has passed. The next page moves that expiry to 10:01 and the same
  // browser is listed again.
  now += 31min;
  EXPECT_TRUE(sessions().get_active_sessions().empty());
  EXPECT_TRUE(sessions().get_user_active_sessions(admin).empty());
  a.get("/auth/change_password");
  EXPECT_EQ(sessions().get_active_sessions().size(), 1u);
}

TEST_F(TrackedSessions, ABrowserSignedInAgainByItsRememberCookieGetsANewTrackedSession) {
  TestClient first(*app->web);
  ASSERT_EQ(first.post("/auth/login", {{"username", "admin1"}, {"password", test::kUserPassword}, {"remember_me", "y"}})
                .status,
            302);
  // A browser whose server-side session is gone but whose remember-me cookie is valid.
  TestClient returning(*app->web);
  // Only this cookie is copied, so the second browser arrives without a session and has to be
  // signed in by the token.
  returning.set_cookie("remember_token", first.cookies().at("remember_token"));
  now += 5s;
  ASSERT_EQ(returning.get("/auth/change_password").status, 200);
  const auto rows = rows_of(admin);
  ASSERT_EQ(rows.size(), 2u);
  // A return by cookie counts as a new login here: the user's earlier row is ended.
  EXPECT_FALSE(rows[0].is_active);
  EXPECT_TRUE(rows[1].is_active);
  EXPECT_EQ(rows[1].created_at, now);
}

TEST_F(TrackedSessions, EndingASessionTwiceChangesNothingTheSecondTime) {
  auto s = app->db->session();
  const auto id = sessions().create_session(models::User::find(s, admin).value(), "192.0.2.1", "navigateur").id;
  now += 10s;
  // The result tells whether this call ended the row. The second call comes at 09:00:20 and must
  // leave the logout time at 09:00:10.
  EXPECT_TRUE(sessions().end_session(id));
  const auto ended_at = rows_of(admin).at(0).logout_time;
  now += 10s;
  EXPECT_FALSE(sessions().end_session(id));
  EXPECT_EQ(rows_of(admin).at(0).logout_time, ended_at);
  // An ended row cannot be refreshed either, and the caller learns it from the false result.
  EXPECT_FALSE(sessions().update_activity(id));
}

// One clean-up run: how many rows have expired, the limit passed in, and the total, the logged
// batch sizes and the number of pauses expected from it.
struct CleanupCase {
  const char* name;
  int expired_rows;
  int limit;
  std::int64_t ended;
  std::vector<std::string> batches;
  std::size_t pauses;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// struct. Failures then show the case name instead of raw bytes.
void PrintTo(const CleanupCase& c, std::ostream* os) { *os << c.name; }

class CleanupTable : public TrackedSessions, public ::testing::WithParamInterface<CleanupCase> {};

TEST_P(CleanupTable, EndsExpiredRowsInBatchesOfAHundred) {
  const auto& c = GetParam();
  // Rows alternate between two users and expire one second apart, from 08:00:00 for the first back
  // to 07:55:51 for the 250th.
  for (int i = 0; i < c.expired_rows; ++i) insert_row(i % 2 ? admin : secretaire, now - 2h, now - 1h - std::chrono::seconds(i));
  // Belongs to a user who also has expired rows, so ending by user instead of by expiry would be
  // caught.
  const auto alive = insert_row(admin, now, now + 10min);
  test::LogCapture log;
  EXPECT_EQ(sessions().cleanup_expired_sessions(c.limit), c.ended);
  for (std::size_t i = 0; i < c.batches.size(); ++i)
    EXPECT_TRUE(log.contains("[CLEANUP] Lot " + std::to_string(i + 1) + ": " + c.batches[i] + " sessions nettoyées"));
  // No batch may be logged beyond the expected ones, not even an empty one.
  EXPECT_FALSE(log.contains("[CLEANUP] Lot " + std::to_string(c.batches.size() + 1) + ":"));
  // The logout time must be the injected now, which ties the count to rows ended by this run.
  EXPECT_EQ(count_rows(*app->db, "user_sessions", "is_active = :off AND logout_time = :now", {{"off", false}, {"now", now}}),
            c.ended);
  EXPECT_EQ(count_rows(*app->db, "user_sessions", "id = :id AND is_active = :on", {{"id", alive}, {"on", true}}), 1);
  EXPECT_EQ(pauses.size(), c.pauses);
}

// A pause follows a full batch when the limit leaves room for another. 250 rows give 100, 100 and
// a short 50 that ends the run, so two pauses. 200 rows also give two, since only a further look
// shows that nothing is left. A limit of 150 has no room for a second hundred, so it stops at 100
// without pausing.
INSTANTIATE_TEST_SUITE_P(Cases, CleanupTable,
                         ::testing::Values(CleanupCase{"ThreeBatches", 250, 5000, 250, {"100", "100", "50"}, 2},
                                           CleanupCase{"LimitOfOneBatch", 250, 150, 100, {"100"}, 0},
                                           CleanupCase{"TwoFullBatches", 200, 5000, 200, {"100", "100"}, 2},
                                           CleanupCase{"NothingExpired", 0, 5000, 0, {}, 0}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(TrackedSessions, StatisticsCountByCalendarDay) {
  // Midnight of the clock's day, so the offsets below fall on known dates: three logins by two
  // users on 9 March, one on 10 March and one on 28 February.
  const Timestamp today = std::chrono::floor<std::chrono::days>(now);
  insert_row(admin, today - 24h + 8h, today);
  insert_row(admin, today - 24h + 20h, today);
  insert_row(secretaire, today - 24h + 21h, today);
  insert_row(admin, today + 1h, today + 2h);
  insert_row(admin, today - 10 * 24h, today);  // outside the 7 days
  {
    auto s = app->db->session();
    s.execute("INSERT INTO audit_logs (cabinet_id, action, \"timestamp\") VALUES (:c, 'login_failed', :t)",
              {{"c", cabinet}, {"t", today + 30min}});
    // A successful login in the same table and at the same minute, which the count of failures
    // must leave out.
    s.execute("INSERT INTO audit_logs (cabinet_id, action, \"timestamp\") VALUES (:c, 'login_success', :t)",
              {{"c", cabinet}, {"t", today + 30min}});
    s.commit();
  }
  // Turns the results into pairs, which compare with == and print readably on failure.
  auto pairs = [](const std::vector<services::DayCount>& v) {
    std::vector<std::pair<std::string, std::int64_t>> out;
    for (const auto& d : v) out.emplace_back(d.date, d.count);
    return out;
  };
  using Days = std::vector<std::pair<std::string, std::int64_t>>;
  // Days without a login are left out of the result, not listed with a zero.
  EXPECT_EQ(pairs(sessions().get_connection_stats()), (Days{{"2025-03-09", 3}, {"2025-03-10", 1}}));
  EXPECT_EQ(pairs(sessions().get_unique_users_stats()), (Days{{"2025-03-09", 2}, {"2025-03-10", 1}}));
  // A practice id without rows gives an empty list.
  EXPECT_EQ(pairs(sessions().get_connection_stats(cabinet + 1)), Days{});
  EXPECT_EQ(pairs(sessions().get_failed_connections_stats(cabinet)), (Days{{"2025-03-10", 1}}));
  // A span of one day reaches back into yesterday.
  EXPECT_EQ(pairs(sessions().get_connection_stats(std::nullopt, 1)), (Days{{"2025-03-09", 2}, {"2025-03-10", 1}}));
}

TEST_F(TrackedSessions, TheOnlineListShowsUserPracticeAndDuration) {
  TestClient a(*app->web);
  a.remote_addr = "203.0.113.9";
  ASSERT_EQ(a.get("/auth/login", {{"User-Agent", std::string(300, 'x')}}).status, 200);
  ASSERT_EQ(a.post("/auth/login", {{"username", "admin1"}, {"password", test::kUserPassword}},
                   {{"User-Agent", std::string(300, 'x')}})
                .status,
            302);
  now += 90s;
  const auto online = sessions().get_active_sessions(cabinet);
  ASSERT_EQ(online.size(), 1u);
  const auto j = sessions().to_dict(online[0]);
  EXPECT_EQ(j["username"], "admin1");
  EXPECT_EQ(j["user_name"], "admin1");
  EXPECT_EQ(j["full_name"], "Prénom Nom");
  EXPECT_EQ(j["cabinet"], "Cabinet Principal");
  EXPECT_EQ(j["role"], "Admin");
  EXPECT_EQ(j["ip_address"], "203.0.113.9");
  // The browser sent 300 characters; the session keeps 255.
  EXPECT_EQ(j["user_agent"].get<std::string>().size(), 255u);
  // For a session still open the duration runs up to the clock: 90 seconds are 1.5 minutes.
  EXPECT_DOUBLE_EQ(j["duration_minutes"].get<double>(), 1.5);
  EXPECT_EQ(j["created_at"], "2025-03-10T09:00:00");
  EXPECT_TRUE(j["logout_time"].is_null());
  EXPECT_EQ(j["last_seen"], j["last_activity"]);
}

// The record of the main Redis beside each row, in the desktop edition's in-process store and in Redis.
class TrackedSessionRecords : public TrackedSessions, public ::testing::WithParamInterface<std::string> {
 protected:
  void SetUp() override {
    if (GetParam() == "memory") return start();
    const char* server = std::getenv("QN_TEST_REDIS_URL");
    if (!server || !*server) GTEST_SKIP() << "QN_TEST_REDIS_URL not set";
    // A database of its own: the login page's counters of an address live there under fixed names.
    lease.emplace(server);
    // The lease comes first because its URL is needed here. The main and the cache connection
    // share the one database.
    start({{"SESSION_TYPE", "redis"}, {"REDIS_URL", lease->url()}, {"CACHE_REDIS_URL", lease->url()}});
    app->session_redis->flushdb();
  }

  // Stays empty for the in-process store. As a member it holds the database until the test is
  // over.
  std::optional<test::RedisDatabaseLease> lease;

  // Remaining life in seconds; -2 means that the key does not exist.
  std::int64_t record_ttl(const std::string& id) { return app->main_store->ttl("user_session:" + id); }
};

TEST_P(TrackedSessionRecords, TheRecordLivesAsLongAsItsRowAndTheTrackerRenewsIt) {
  TestClient a(*app->web), b(*app->web);
  a.remote_addr = "192.0.2.44";
  ASSERT_EQ(sign_in(a, "admin1").status, 302);
  const std::string first = rows_of(admin).at(0).id;
  const auto record = app->redis->get_user_session(first);
  ASSERT_TRUE(record);
  EXPECT_EQ((*record)["user_id"], admin);
  EXPECT_EQ((*record)["cabinet_id"], cabinet);
  EXPECT_EQ((*record)["ip_address"], "192.0.2.44");
  EXPECT_TRUE((*record)["created_at"].is_string());
  // A full life is 1800 seconds. The margin of 100 allows for real time, which Redis counts
  // whatever the injected clock says.
  EXPECT_GT(record_ttl(first), 1700);

  // Requests for static files and for the Redis administration API renew nothing; pages renew it.
  ASSERT_TRUE(app->main_store->expire("user_session:" + first, 10));
  a.get("/static/css/design-system.css");
  a.get("/api/redis/counters/1");
  EXPECT_LE(record_ttl(first), 10);
  a.get("/auth/change_password");
  EXPECT_GT(record_ttl(first), 1700);

  // Another sign-in of the user ends the row and its record; sign-out ends the new one.
  now += 60s;
  ASSERT_EQ(sign_in(b, "admin1").status, 302);
  const std::string second = rows_of(admin).at(1).id;
  EXPECT_FALSE(app->redis->get_user_session(first));
  EXPECT_TRUE(app->redis->get_user_session(second));
  ASSERT_EQ(b.get("/auth/logout").status, 302);
  EXPECT_FALSE(app->redis->get_user_session(second));
}

// Each page renews the record its session holds at that moment: the one it held at the page before, and
// the one another server put in its place meanwhile, after ending the first.
TEST_P(TrackedSessionRecords, EachPageRenewsTheRecordItsSessionHoldsNow) {
  TestClient a(*app->web);
  ASSERT_EQ(sign_in(a, "admin1").status, 302);
  // Uses up the refresh that the first request after a login brings. The next page falls within
  // the 300 s interval and must still renew the record, so the record is not held back the way the
  // row is.
  ASSERT_EQ(a.get("/auth/change_password").status, 200);
  const std::string first = rows_of(admin).at(0).id;
  ASSERT_TRUE(app->main_store->expire("user_session:" + first, 10));
  ASSERT_EQ(a.get("/auth/change_password").status, 200);
  EXPECT_GT(record_ttl(first), 1700) << "the record of the page before";

  // Ended through the service, so the browser's stored session still names the old row.
  ASSERT_TRUE(sessions().end_session(first));
  std::string second;
  {
    auto s = app->db->session();
    second = sessions().create_session(models::User::find(s, admin).value(), "192.0.2.5", "autre").id;
  }
  const std::string cookie = a.cookies().at("session");
  // The stored session's key is the part of the cookie before its last dot: "abc.xyz" gives "abc".
  const std::string sid = cookie.substr(0, cookie.rfind('.'));
  auto& stored = app->sessions->backend();
  auto data = nlohmann::json::parse(stored.load(sid).value());
  // Only this entry changes, so the browser stays signed in while its session points to the new
  // row.
  data[middleware::kUserSessionId] = second;
  stored.save(sid, data.dump(), 3600);
  ASSERT_TRUE(app->main_store->expire("user_session:" + second, 10));
  ASSERT_EQ(a.get("/auth/change_password").status, 200);
  EXPECT_GT(record_ttl(second), 1700) << "the record the session holds now";
  EXPECT_EQ(record_ttl(first), -2) << "an ended record stays gone";
}

TEST_P(TrackedSessionRecords, TheCleanUpRemovesTheRecordsOfTheRowsItEnds) {
  auto s = app->db->session();
  const auto user = models::User::find(s, admin).value();
  const auto expiring = sessions().create_session(user, "192.0.2.1", "navigateur").id;
  const auto other = sessions().create_session(models::User::find(s, secretaire).value(), "192.0.2.2", "autre").id;
  ASSERT_TRUE(app->redis->get_user_session(expiring));
  now += 20min;
  // Both rows would expire at 09:30. This refresh at 09:20 moves the second to 09:50, so at 09:35
  // only the first is due and the clean-up returns 1.
  ASSERT_TRUE(sessions().update_activity(other));
  now += 15min;
  EXPECT_EQ(sessions().cleanup_expired_sessions(), 1);
  EXPECT_FALSE(app->redis->get_user_session(expiring));
  EXPECT_TRUE(app->redis->get_user_session(other));
}

// Each test of the fixture runs once per store, and the value doubles as the test name. The Redis
// runs are skipped when no server is configured.
INSTANTIATE_TEST_SUITE_P(Stores, TrackedSessionRecords, ::testing::Values("memory", "redis"),
                         [](const auto& info) { return info.param; });

}  // namespace
}  // namespace qn
