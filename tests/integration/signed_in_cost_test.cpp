// What a signed-in page costs and what it holds: the pool stays within its bound and answers 503 past its
// wait; a warm signed-in page runs the statements and Redis round trips of its budget, counted through
// the data layer's statement hook and the store's round-trip counter; the practice values of the page
// shell are cached per practice and dropped when the practice or its settings change.
#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/parametres_orthoptiste.hpp"
#include "app/models/patient.hpp"
#include "app/models/planning.hpp"
#include "app/models/roles.hpp"
#include "app/models/support.hpp"
#include "app/models/user.hpp"
#include "app/page_shell.hpp"
#include "app/services/redis_service.hpp"
#include "app/user_cache.hpp"
#include "app/utils/dates.hpp"
#include "framework/http/test_client.hpp"
#include "framework/kv/round_trips.hpp"
#include "framework/kv/store.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/sql/pool_errors.hpp"
#include "framework/sql/statement_hook.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/redis_lease.hpp"
#include "tests/support/sign_in.hpp"
#include "tests/support/test_env.hpp"

namespace qn {
namespace {

using http::TestClient;

// Statements run by this thread, with their text, while a Counting is alive.
thread_local std::vector<std::string>* counted = nullptr;

struct Counting {
  Counting() {
    static const int observer = sql::add_statement_observer([](std::string_view sql, double) {
      if (counted) counted->emplace_back(sql);
    });
    (void)observer;
    counted = &statements;
    trips_at_start = kv::thread_round_trips();
  }
  ~Counting() { counted = nullptr; }
  std::uint64_t round_trips() const { return kv::thread_round_trips() - trips_at_start; }
  std::string listing() const {
    std::string out;
    for (const auto& s : statements) out += "\n  " + s;
    return out;
  }
  std::vector<std::string> statements;
  std::uint64_t trips_at_start = 0;
};

// --- the pool ---

sql::PoolOptions small_pool(int size, int overflow, int timeout_seconds, int overflow_idle_seconds = 60) {
  sql::PoolOptions o;
  o.size = size;
  o.max_overflow = overflow;
  o.timeout_seconds = timeout_seconds;
  o.overflow_idle_seconds = overflow_idle_seconds;
  return o;
}

TEST(DatabasePool, OpensOverflowUpToItsBoundThenRefuses) {
  // No wait: past the kept connections an overflow one at once, past the bound a refusal at once.
  auto db = sql::Database::open(test::test_database_url(), small_pool(2, 1, 0));
  std::vector<sql::Session> held;
  for (int i = 0; i < 3; ++i) held.push_back(db->session());
  EXPECT_EQ(db->open_connections(), 3);
  EXPECT_THROW(db->session(), sql::PoolExhausted);
  EXPECT_EQ(db->open_connections(), 3);
  EXPECT_EQ(db->stats().refused, 1u);
}

TEST(DatabasePool, OverflowConnectionsStayOpenForTheLoadThenCloseOnceIdle) {
  struct Case {
    int overflow_idle_seconds;
    int open_after;  // once every session is given back
  };
  for (const Case c : {Case{60, 3}, Case{0, 2}}) {
    auto db = sql::Database::open(test::test_database_url(), small_pool(2, 1, 0, c.overflow_idle_seconds));
    {
      std::vector<sql::Session> held;
      for (int i = 0; i < 3; ++i) held.push_back(db->session());
    }
    EXPECT_EQ(db->open_connections(), c.open_after) << c.overflow_idle_seconds;
    // The same load again opens nothing more when the overflow connection was kept.
    const auto opened = db->stats().opened;
    {
      std::vector<sql::Session> held;
      for (int i = 0; i < 3; ++i) held.push_back(db->session());
    }
    EXPECT_EQ(db->stats().opened - opened, c.open_after == 3 ? 0u : 1u) << c.overflow_idle_seconds;
    EXPECT_EQ(db->stats().most_open, 3);
  }
}

TEST(DatabasePool, WaitersAreServedInArrivalOrder) {
  auto db = sql::Database::open(test::test_database_url(), small_pool(1, 0, 30));
  std::optional<sql::Session> held = db->session();
  std::mutex order_mutex;
  std::vector<int> order;
  auto wait_until_queued = [&](int n) {
    while (db->stats().waiting < n) std::this_thread::yield();
  };
  std::vector<std::thread> threads;
  for (int i = 0; i < 3; ++i) {
    threads.emplace_back([&, i] {
      auto s = db->session();
      // The first served keeps the connection until the newcomer queues behind the other two, so that
      // the newcomer waits whatever the machine's speed.
      if (i == 0) wait_until_queued(3);
      std::lock_guard g(order_mutex);
      order.push_back(i);
    });
    wait_until_queued(i + 1);
  }
  // A newcomer while others queue does not take the connection ahead of them.
  held.reset();
  auto late = db->session();
  {
    std::lock_guard g(order_mutex);
    order.push_back(3);
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2, 3}));
  EXPECT_EQ(db->stats().waited, 3u + 1u);
}

TEST(DatabasePool, ManyThreadsNeverHoldMoreThanTheBound) {
  auto db = sql::Database::open(test::test_database_url(), small_pool(2, 2, 30));
  std::atomic<int> failures{0};
  std::mutex failure_mutex;
  std::string first_failure;
  std::vector<std::thread> threads;
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 40; ++i) {
        try {
          auto s = db->session();
          s.scalar("SELECT 1");
        } catch (const std::exception& e) {
          std::lock_guard g(failure_mutex);
          if (failures++ == 0) first_failure = e.what();
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0) << first_failure;
  const auto stats = db->stats();
  EXPECT_LE(stats.most_open, 4);
  EXPECT_LE(stats.open, 4);
  // Overflow connections are kept while the load lasts, not opened and closed for each hand-out.
  EXPECT_LE(stats.opened, 4u);
  EXPECT_EQ(stats.closed, 0u);
}

TEST(DatabasePool, OpensAheadUpToItsSizeAndHandsThoseOut) {
  auto db = sql::Database::open(test::test_database_url(), small_pool(3, 2, 30));
  std::optional<sql::Session> held = db->session();
  sql::open_ahead(*db, 10);  // the size bounds it, the connection in use counted
  auto stats = db->stats();
  EXPECT_EQ(stats.open, 3);
  EXPECT_EQ(stats.idle, 2);
  EXPECT_EQ(stats.opened, 3u);
  sql::open_ahead(*db, 3);  // already open: nothing more
  EXPECT_EQ(db->stats().opened, 3u);
  held.reset();
  {
    std::vector<sql::Session> sessions;
    for (int i = 0; i < 3; ++i) {
      sessions.push_back(db->session());
      EXPECT_EQ(sessions.back().scalar("SELECT 1")->as_int(), 1);
    }
    EXPECT_EQ(db->stats().opened, 3u) << "the connections opened ahead are the ones handed out";
  }
}

TEST(DatabasePool, RequestsDuringTheOpeningAheadAllAnswerWithinTheBound) {
  auto db = sql::Database::open(test::test_database_url(), small_pool(4, 2, 30));
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  threads.emplace_back([&] { sql::open_ahead(*db, 4); });
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 10; ++i) {
        try {
          auto s = db->session();
          if (s.scalar("SELECT 1")->as_int() != 1) ++failures;
        } catch (const std::exception&) {
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(failures.load(), 0);
  const auto stats = db->stats();
  EXPECT_LE(stats.most_open, 6);
  EXPECT_GE(stats.open, 4);
  EXPECT_EQ(stats.waiting, 0);
  EXPECT_EQ(stats.idle, stats.open) << "every connection given back";
}

TEST(DatabasePool, OpeningAheadAnUnreachableDatabaseLeavesNoSlotTaken) {
  auto db = test::test_db_kind() == "postgresql"
                ? sql::Database::open("postgresql://nobody@127.0.0.1:1/none", sql::PoolOptions{.connect_timeout = 2})
                : sql::Database::open("sqlite:////nonexistent-folder/x/db.sqlite3");
  sql::open_ahead(*db, 3);
  EXPECT_EQ(db->open_connections(), 0);
  EXPECT_EQ(db->stats().opened, 0u);
  try {
    db->session();
    ADD_FAILURE() << "the database cannot be reached";
  } catch (const sql::DatabaseError& e) {
    EXPECT_EQ(e.kind, sql::ErrorKind::connection_lost);
  }
}

// --- signed-in pages ---

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

class SignedInPage : public ::testing::Test {
 protected:
  // `server`: sessions, cache and counters in a Redis database of the test's own (the server edition's
  // stores); otherwise the in-process stores.
  void start(bool server, config::Env extra = {}) {
    if (server) {
      if (env("QN_TEST_REDIS_URL").empty()) GTEST_SKIP() << "no test Redis";
      lease.emplace(env("QN_TEST_REDIS_URL"));
      extra["SESSION_TYPE"] = "redis";
      extra["REDIS_URL"] = lease->url();
      extra["CACHE_REDIS_URL"] = lease->url();
    }
    app = test::fresh_app(extra);
    auto s = app->db->session();
    cabinet = models::Cabinet::create_default_cabinet(s).id;
    test::make_user(s, cabinet, "praticien1", "Praticien");
    s.commit();
    client.emplace(*app->web);
    ASSERT_EQ(test::sign_in(*client, "praticien1").status, 302);
  }

  std::optional<test::RedisDatabaseLease> lease;
  std::shared_ptr<App> app;
  std::int64_t cabinet = 0;
  std::optional<TestClient> client;
};

// The budget of a warm signed-in page that reads nothing of its own: no statement. The signed-in user and
// the role's rights that decide which menu items show come from the user cache, and the page shell's
// practice values from those the process kept, both checked against versions read in the same round trip
// as the session and the tracked session's renewal; the session is not written. Round trips: the session's
// load, with the versions and the renewal.
struct Budget {
  const char* name;
  bool server;
  std::size_t statements;
  std::uint64_t round_trips;
};

class SignedInBudget : public SignedInPage, public ::testing::WithParamInterface<Budget> {};

TEST_P(SignedInBudget, ShellOnlyPageRunsItsBudget) {
  start(GetParam().server);
  if (IsSkipped()) return;
  // A page of the shell alone, and the page of an unknown address drawn in the same shell.
  for (const auto& [path, status] : {std::pair{"/auth/change_password", 200}, std::pair{"/pas-de-page-ici", 404}}) {
    ASSERT_EQ(client->get(path).status, status) << path;  // fills the shell's cache
    Counting counting;
    auto res = client->get(path);
    ASSERT_EQ(res.status, status) << path;
    EXPECT_NE(res.body.find("href=\"/taches/\""), std::string::npos) << path;  // the menus are drawn
    EXPECT_EQ(counting.statements.size(), GetParam().statements) << path << counting.listing();
    EXPECT_EQ(counting.round_trips(), GetParam().round_trips) << path;
    // No session write when nothing changed: no new cookie.
    EXPECT_FALSE(res.has_header("Set-Cookie")) << path;
  }
}

INSTANTIATE_TEST_SUITE_P(Editions, SignedInBudget,
                         ::testing::Values(Budget{"InProcessStores", false, 0, 0}, Budget{"Redis", true, 0, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// The warm dashboard of a practitioner with patients, appointments and unpaid sessions runs no statement.
// Round trips past the shell's one: the grant lists, the day's appointments, the unpaid sessions and the
// figures in one; the figures' hit counter (in the main store, beside the shell's).
class DashboardBudget : public SignedInPage, public ::testing::WithParamInterface<Budget> {};

TEST_P(DashboardBudget, WarmDashboardRunsItsBudget) {
  start(GetParam().server);
  if (IsSkipped()) return;
  {
    auto s = app->db->session();
    const auto user = s.scalar("SELECT id FROM users WHERE username = :u", {{"u", "praticien1"}})->as_int();
    models::Patient p;
    p.cabinet_id = cabinet;
    p.nom = "Martin";
    p.prenom = "Inès";
    p.created_by = user;
    p.id = models::Patient::create(s, p).id;
    models::RendezVous r;
    r.cabinet_id = cabinet;
    r.patient_id = p.id;
    r.orthoptiste_id = user;
    r.created_by = user;
    // Tomorrow: the next appointment, whatever the hour of the run.
    r.date_debut = std::chrono::floor<std::chrono::days>(utils::local_reading(std::chrono::system_clock::now())) +
                   std::chrono::days{1} + std::chrono::hours{10};
    r.date_fin = r.date_debut + std::chrono::minutes{30};
    r.statut = "confirmé";
    models::RendezVous::create(s, r);
    s.commit();
  }
  ASSERT_EQ(client->get("/dashboard").status, 200);  // fills the caches
  Counting counting;
  const auto res = client->get("/dashboard");
  ASSERT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("avec Inès Martin"), std::string::npos) << "the next appointment";
  EXPECT_EQ(counting.statements.size(), GetParam().statements) << counting.listing();
  EXPECT_EQ(counting.round_trips(), GetParam().round_trips);
}

INSTANTIATE_TEST_SUITE_P(Editions, DashboardBudget,
                         ::testing::Values(Budget{"InProcessStores", false, 0, 0}, Budget{"Redis", true, 0, 3}),
                         [](const auto& info) { return std::string(info.param.name); });

// The warm patient lookup asked again is answered from the process (the answer kept under the patients'
// version, which comes with the shell's, and the viewer's grant list kept too): no statement and the
// shell's one round trip. On SQLite nothing is kept: its one statement (the rows the kept names chose).
class LookupBudget : public SignedInPage, public ::testing::WithParamInterface<Budget> {};

TEST_P(LookupBudget, WarmLookupRunsItsBudget) {
  start(GetParam().server);
  if (IsSkipped()) return;
  {
    auto s = app->db->session();
    const auto user = s.scalar("SELECT id FROM users WHERE username = :u", {{"u", "praticien1"}})->as_int();
    for (const char* nom : {"MARTIN", "MARCHAND", "DUPONT"}) {
      models::Patient p;
      p.cabinet_id = cabinet;
      p.nom = nom;
      p.prenom = "Inès";
      p.created_by = user;
      models::Patient::create(s, p);
    }
    s.commit();
  }
  const std::string path = "/patients/api/patients/search?q=mar";
  ASSERT_EQ(client->get(path).status, 200);  // keeps the practice's names, and the answer on PostgreSQL
  const bool kept = app->db->session().is_postgresql();
  Counting counting;
  const auto res = client->get(path);
  ASSERT_EQ(res.status, 200);
  const auto rows = nlohmann::json::parse(res.body).at("patients");
  ASSERT_EQ(rows.size(), 2u) << res.body;
  EXPECT_EQ(rows[0].at("nom"), "MARCHAND");
  EXPECT_EQ(rows[1].at("nom"), "MARTIN");
  EXPECT_EQ(counting.statements.size(), kept ? 0u : GetParam().statements) << counting.listing();
  EXPECT_EQ(counting.round_trips(), GetParam().round_trips);
}

INSTANTIATE_TEST_SUITE_P(Editions, LookupBudget,
                         ::testing::Values(Budget{"InProcessStores", false, 1, 0}, Budget{"Redis", true, 1, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// A ticket poll that finds nothing new is answered from what the process keeps of the ticket: no
// statement, and the support tables' version comes with the session's round trip.
class PollBudget : public SignedInPage, public ::testing::WithParamInterface<Budget> {};

TEST_P(PollBudget, WarmPollWithNothingNewRunsItsBudget) {
  start(GetParam().server);
  if (IsSkipped()) return;
  std::int64_t ticket = 0, last = 0;
  {
    auto s = app->db->session();
    const auto user = s.scalar("SELECT id FROM users WHERE username = :u", {{"u", "praticien1"}})->as_int();
    models::SupportTicket t;
    t.cabinet_id = cabinet;
    t.user_id = user;
    t.subject = "Impression";
    t.description = "L'impression des factures échoue.";
    t.status = "open";
    t.created_at = t.updated_at = sql::utc_now();
    ticket = s.insert(models::SupportTicket::kTable, models::SupportTicket::fields().insert_params(t));
    models::SupportMessage m;
    m.ticket_id = ticket;
    m.user_id = user;
    m.content = "Depuis ce matin.";
    m.created_at = sql::utc_now();
    last = models::SupportMessage::create(s, m).id;
    s.commit();
  }
  const std::string path =
      "/support/api/tickets/" + std::to_string(ticket) + "/messages?after=" + std::to_string(last);
  ASSERT_EQ(client->get(path).status, 200);  // keeps what the poll read of the ticket
  Counting counting;
  const auto res = client->get(path);
  ASSERT_EQ(res.status, 200) << res.body;
  const auto body = nlohmann::json::parse(res.body);
  EXPECT_TRUE(body.at("messages").empty()) << res.body;
  EXPECT_EQ(body.at("ticket_status"), "open");
  EXPECT_EQ(counting.statements.size(), GetParam().statements) << counting.listing();
  EXPECT_EQ(counting.round_trips(), GetParam().round_trips);
}

INSTANTIATE_TEST_SUITE_P(Editions, PollBudget,
                         ::testing::Values(Budget{"InProcessStores", false, 0, 0}, Budget{"Redis", true, 0, 1}),
                         [](const auto& info) { return std::string(info.param.name); });

// The viewer's grant lists are kept in the process under a version every grant write moves: a warm lookup
// reads no grant, and each write, by the sharing page or by a plain statement, shows in the next lookup.
class KeptGrants : public SignedInPage, public ::testing::WithParamInterface<bool> {};

TEST_P(KeptGrants, EachGrantWriteShowsInTheNextLookup) {
  start(GetParam());
  if (IsSkipped()) return;
  std::int64_t own = 0, colleague = 0;
  {
    auto s = app->db->session();
    own = s.scalar("SELECT id FROM users WHERE username = :u", {{"u", "praticien1"}})->as_int();
    colleague = test::make_user(s, cabinet, "praticien2", "Praticien");
    for (const auto& [nom, owner] : {std::pair{"MARTIN", own}, std::pair{"MARCHAND", colleague}}) {
      models::Patient p;
      p.cabinet_id = cabinet;
      p.nom = nom;
      p.prenom = "Inès";
      p.created_by = owner;
      models::Patient::create(s, p);
    }
    s.commit();
  }
  TestClient colleague_client(*app->web);
  ASSERT_EQ(test::sign_in(colleague_client, "praticien2").status, 302);
  const auto lookup = [&] {
    const auto res = client->get("/patients/api/patients/search?q=mar");
    EXPECT_EQ(res.status, 200) << res.body;
    const auto body = nlohmann::json::parse(res.body);
    std::string names;
    for (const auto& row : body.at("patients"))
      names += (names.empty() ? "" : " ") + row.at("nom").get<std::string>();
    return names;
  };
  const auto run = [&](const std::string& sql, const sql::Params& params) {
    auto s = app->db->session();
    s.execute(sql, params);
    s.commit();
  };
  ASSERT_EQ(lookup(), "MARTIN");
  {
    Counting counting;
    EXPECT_EQ(lookup(), "MARTIN");
    for (const auto& statement : counting.statements)
      EXPECT_EQ(statement.find("practitioner_sharing_grants"), std::string::npos) << counting.listing();
  }
  struct Write {
    const char* name;
    std::function<void()> write;
    const char* seen;
  };
  const std::vector<Write> writes{
      {"opened by the sharing page",
       [&] {
         const auto r = colleague_client.send_json("PUT", "/parametres/partage-praticien/api/grant/" + std::to_string(own),
                                                   {{"patients", true}});
         EXPECT_EQ(r.status, 200) << r.body;
       },
       "MARCHAND MARTIN"},
      {"hidden by a plain update",
       [&] { run("UPDATE practitioner_sharing_grants SET view_patients = :off", {{"off", false}}); }, "MARTIN"},
      {"shown again", [&] { run("UPDATE practitioner_sharing_grants SET view_patients = :on", {{"on", true}}); },
       "MARCHAND MARTIN"},
      {"deleted", [&] { run("DELETE FROM practitioner_sharing_grants WHERE grantee_id = :grantee", {{"grantee", own}}); },
       "MARTIN"},
      {"inserted by a plain statement",
       [&] {
         run("INSERT INTO practitioner_sharing_grants (cabinet_id, grantor_id, grantee_id, can_access_patients,"
             " view_patients) VALUES (:cabinet, :grantor, :grantee, :on, :on)",
             {{"cabinet", cabinet}, {"grantor", colleague}, {"grantee", own}, {"on", true}});
       },
       "MARCHAND MARTIN"},
      {"revoked by the sharing page",
       [&] {
         const auto r = colleague_client.send_json(
             "POST", "/parametres/partage-praticien/api/revoke-all/" + std::to_string(own), nlohmann::json::object());
         EXPECT_EQ(r.status, 200) << r.body;
       },
       "MARTIN"},
  };
  for (const auto& w : writes) {
    SCOPED_TRACE(w.name);
    ASSERT_EQ(lookup(), lookup());  // the list is kept before the write
    w.write();
    EXPECT_EQ(lookup(), w.seen);
  }
}

INSTANTIATE_TEST_SUITE_P(Editions, KeptGrants, ::testing::Values(false, true),
                         [](const auto& info) { return std::string(info.param ? "Redis" : "InProcessStores"); });

TEST_F(SignedInPage, PoolExhaustedPastItsWaitAnswersTheServiceUnavailablePage) {
  start(false, {{"DB_POOL_SIZE", "4"}, {"DB_MAX_OVERFLOW", "0"}, {"DB_POOL_TIMEOUT", "1"}});
  std::vector<sql::Session> held;  // every connection of the pool
  for (int i = 0; i < 4; ++i) held.push_back(app->db->session());
  auto res = client->get("/auth/change_password");
  EXPECT_EQ(res.status, 503);
  EXPECT_NE(res.body.find("Service indisponible"), std::string::npos) << res.body;
  EXPECT_NE(res.body.find("momentanément occupée"), std::string::npos) << res.body;
  EXPECT_TRUE(res.has_header("Retry-After"));
  EXPECT_EQ(app->db->open_connections(), 4);
}

TEST_F(SignedInPage, ConcurrentRequestsOnASmallPoolAllAnswerWithinItsWait) {
  start(false, {{"DB_POOL_SIZE", "4"}, {"DB_MAX_OVERFLOW", "0"}, {"DB_POOL_TIMEOUT", "1"}});
  const auto cookies = client->cookies();
  constexpr int kRequests = 128;
  std::atomic<bool> go{false};
  std::atomic<int> ok{0}, busy{0};
  std::mutex other_mutex;
  std::vector<std::string> other;
  std::vector<std::thread> threads;
  for (int i = 0; i < kRequests; ++i) {
    threads.emplace_back([&] {
      TestClient c(*app->web);
      c.cookies() = cookies;
      while (!go) std::this_thread::yield();
      auto res = c.get("/auth/change_password");
      if (res.status == 200) {
        ++ok;
      } else if (res.status == 503 && res.body.find("momentanément occupée") != std::string::npos) {
        ++busy;
      } else {
        std::lock_guard g(other_mutex);
        other.push_back(std::to_string(res.status) + " " + res.body.substr(0, 200));
      }
    });
  }
  go = true;
  for (auto& t : threads) t.join();
  EXPECT_TRUE(other.empty()) << other.front();
  EXPECT_EQ(ok + busy, kRequests);
  EXPECT_GT(ok.load(), 0);
  const auto stats = app->db->stats();
  EXPECT_LE(stats.most_open, 4);
  // Every busy page is a refusal of the pool; a refusal may also fall on the session's best-effort activity
  // refresh (logged), whose page still answers.
  EXPECT_GE(stats.refused, static_cast<std::uint64_t>(busy.load()));
  // A wait ends at its bound (with room for the scheduler), never later.
  EXPECT_LE(stats.longest_wait, std::chrono::milliseconds(1000 + 500));
}

class CachedUser : public SignedInPage, public ::testing::WithParamInterface<bool> {};

TEST_P(CachedUser, AChangeToTheUserReachesTheNextRequest) {
  start(GetParam());
  if (IsSkipped()) return;
  ASSERT_EQ(client->get("/auth/change_password").status, 200);
  {
    Counting counting;  // the user comes from the cache: no statement reads the users table
    ASSERT_EQ(client->get("/auth/change_password").status, 200);
    for (const auto& statement : counting.statements)
      EXPECT_EQ(statement.find("FROM users"), std::string::npos) << counting.listing();
  }
  auto set_role = [&](const char* role) {
    auto s = app->db->session();
    auto u = models::User::query(s, "u.username = :n", {{"n", "praticien1"}}).at(0);
    u.role_id = models::Role::find_by_name(s, role).value().id;
    u.save(s);
    return s;
  };
  // The practice's user list is for its administrators and practitioners; a secretary is sent away.
  auto users_page = [&] { return client->get("/auth/users").status; };
  EXPECT_EQ(users_page(), 200);
  set_role(models::roles::kSecretaire).commit();
  EXPECT_EQ(users_page(), 302);
  set_role(models::roles::kPraticien).commit();
  EXPECT_EQ(users_page(), 200);

  // A request served while the change is not yet committed reads the former row; once committed, the
  // next request must not be answered from what that request kept.
  {
    auto s = set_role(models::roles::kSecretaire);
    EXPECT_EQ(client->get("/auth/change_password").status, 200);
    s.commit();
  }
  EXPECT_EQ(users_page(), 302);
}

TEST_P(CachedUser, AChangeToTheRolesRightsReachesTheNextMenus) {
  start(GetParam());
  if (IsSkipped()) return;
  auto bilans_item = [&] {
    auto res = client->get("/auth/change_password");
    EXPECT_EQ(res.status, 200);
    return res.body.find("href=\"/bilans/\"") != std::string::npos;
  };
  ASSERT_TRUE(bilans_item());
  {
    Counting counting;  // the rights come from the cache: no statement reads the permissions table
    ASSERT_TRUE(bilans_item());
    for (const auto& statement : counting.statements)
      EXPECT_EQ(statement.find("FROM permissions"), std::string::npos) << counting.listing();
  }
  const auto role = [&] {
    auto s = app->db->session();
    return models::Role::find_by_name(s, models::roles::kPraticien).value().id;
  }();
  {
    // Uncommitted, the change is not seen; the request must not keep the former rights past the commit.
    auto s = app->db->session();
    s.execute("DELETE FROM permissions WHERE role_id = :r AND resource = 'bilans' AND action = 'read'", {{"r", role}});
    EXPECT_TRUE(bilans_item());
    s.commit();
  }
  EXPECT_FALSE(bilans_item());
  {
    auto s = app->db->session();
    s.execute("INSERT INTO permissions (role_id, resource, action, created_at) VALUES (:r, 'bilans', 'read', CURRENT_TIMESTAMP)",
              {{"r", role}});
    s.commit();
  }
  EXPECT_TRUE(bilans_item());
}

INSTANTIATE_TEST_SUITE_P(Editions, CachedUser, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Redis" : "InProcessStores"; });

TEST(UserCacheStatements, WritesOfUsersOrRolesCount) {
  struct Case {
    const char* sql;
    bool writes;
  };
  const Case cases[] = {
      {"UPDATE \"users\" SET \"is_active\" = :is_active WHERE \"id\" = :qn_row_id", true},
      {"update public.users set role_id = :r", true},
      {"INSERT INTO users(username) VALUES (:u)", true},
      {"DELETE FROM \"roles\" WHERE id = :id", true},
      {"TRUNCATE patients, users RESTART IDENTITY CASCADE", true},
      {"WITH gone AS (SELECT id FROM x) DELETE FROM users WHERE id IN (SELECT id FROM gone)", true},
      {"SELECT * FROM users WHERE id = :id", false},
      {"UPDATE user_sessions SET is_active = :off", false},
      {"INSERT INTO patients (created_by) SELECT id FROM users", false},
      {"DELETE FROM remember_tokens WHERE user_id = :id", false},
      {"INSERT INTO \"permissions\" (\"role_id\", \"resource\", \"action\") VALUES (:r, :res, :a)", true},
      {"DELETE FROM permissions WHERE role_id = :r", true},
  };
  for (const auto& c : cases) EXPECT_EQ(user_cache::writes_user_tables(c.sql), c.writes) << c.sql;
}

class ShellCache : public SignedInPage, public ::testing::WithParamInterface<bool> {};

TEST_P(ShellCache, ValuesAreCachedPerPracticeAndDroppedWhenThePracticeOrItsSettingsChange) {
  start(GetParam());
  if (IsSkipped()) return;
  ASSERT_EQ(client->get("/auth/change_password").status, 200);
  ASSERT_TRUE(app->redis->get_cache(page_shell::cache_key(cabinet)).has_value());
  EXPECT_NE(client->get("/auth/change_password").body.find("href=\"/taches/\""), std::string::npos);

  {
    auto s = app->db->session();
    auto c = models::Cabinet::find(s, cabinet).value();
    c.enable_module("taches", false);
    c.save(s);
    s.commit();
  }
  EXPECT_FALSE(app->redis->get_cache(page_shell::cache_key(cabinet)).has_value());
  EXPECT_EQ(client->get("/auth/change_password").body.find("href=\"/taches/\""), std::string::npos);

  ASSERT_TRUE(app->redis->get_cache(page_shell::cache_key(cabinet)).has_value());
  {
    auto s = app->db->session();
    auto p = models::ParametresOrthoptiste::get_parametres(s, cabinet).value();
    models::ParametresOrthoptiste::Background b;
    b.ball1_color1 = "#123456";
    p.update_background_colors(s, b);
    s.commit();
  }
  EXPECT_FALSE(app->redis->get_cache(page_shell::cache_key(cabinet)).has_value());
  EXPECT_NE(client->get("/auth/change_password").body.find("#123456"), std::string::npos);
}

TEST_P(ShellCache, KeptValuesFollowTheVersionInTheStore) {
  start(GetParam());
  if (IsSkipped()) return;
  {
    auto s = app->db->session();
    auto p = models::ParametresOrthoptiste::get_parametres(s, cabinet).value();
    models::ParametresOrthoptiste::Background b;
    b.ball1_color1 = "#123456";
    p.update_background_colors(s, b);
    s.commit();
  }
  auto page = [&] {
    auto res = client->get("/auth/change_password");
    EXPECT_EQ(res.status, 200);
    return res.body;
  };
  ASSERT_NE(page().find("#123456"), std::string::npos);
  ASSERT_NE(page().find("#123456"), std::string::npos);  // now from the values kept in the process

  // A change this process's statements do not recognise (the statement watch reads the verb, and a
  // WITH clause is not one it knows) stands for a change made by another server process: the values
  // kept here and in the cache stay as they were until the version in the store moves...
  {
    auto s = app->db->session();
    s.execute("WITH chosen AS (SELECT 1 AS one) UPDATE parametres_orthoptiste SET background_ball1_color1 = '#abcdef'"
              " WHERE cabinet_id = :c",
              {{"c", cabinet}});
    s.commit();
  }
  ASSERT_NE(page().find("#123456"), std::string::npos);
  // ...which the other process's drop does first: even with the cache entry still in place, neither it
  // nor the values kept here are used under the new version.
  app->redis->redis_client().incr(page_shell::kVersionKey);
  ASSERT_TRUE(app->redis->get_cache(page_shell::cache_key(cabinet)).has_value());
  const auto after = page();
  EXPECT_NE(after.find("#abcdef"), std::string::npos);
  EXPECT_EQ(after.find("#123456"), std::string::npos);
}

INSTANTIATE_TEST_SUITE_P(Editions, ShellCache, ::testing::Values(false, true),
                         [](const auto& info) { return info.param ? "Redis" : "InProcessStores"; });

TEST(PageShellStatements, OnlyWritesOfThePracticeOrItsSettingsCount) {
  struct Case {
    const char* sql;
    bool writes;
  };
  const Case cases[] = {
      {"UPDATE \"cabinets\" SET \"modules_enabled\" = :modules_enabled WHERE \"id\" = :qn_row_id", true},
      {"update cabinets set onboarding_completed = :yes", true},
      {"INSERT INTO \"parametres_orthoptiste\" (\"cabinet_id\") VALUES (:cabinet_id) ON CONFLICT DO NOTHING", true},
      {"  DELETE FROM parametres_orthoptiste WHERE cabinet_id = :id", true},
      {"SELECT * FROM cabinets WHERE id = :id", false},
      {"UPDATE cabinet_keys SET encrypted_cabinet_key = :k", false},
      {"INSERT INTO \"patients\" (\"cabinet_id\") VALUES (:cabinet_id)", false},
      {"UPDATE cabinet_sharing_settings SET is_locked = :locked", false},
      // The external tests and custom links of the navigation, and their specialty associations.
      {"UPDATE \"external_tests\" SET \"is_active\" = :off WHERE \"id\" = :qn_row_id", true},
      {"INSERT INTO specialty_external_tests (specialty_id, external_test_id) VALUES (:s, :t)", true},
      {"INSERT INTO \"liens_personnalises\" (\"label\") VALUES (:label)", true},
      {"DELETE FROM specialty_custom_links WHERE lien_personnalise_id = :id", true},
      {"SELECT * FROM liens_personnalises WHERE actif = :on", false},
      {"INSERT INTO specialties (name) VALUES (:name)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(page_shell::writes_shell_tables(c.sql), c.writes) << c.sql;
}

}  // namespace
}  // namespace qn
