// The application in the `testing` mode behind the real HTTP server with a support desk of BENCH_CABINETS
// practices (200), each with one user "u{n}" (password "mot de passe du banc"), BENCH_TICKETS tickets
// (50,000) spread over the practices, statuses and priorities, and BENCH_MESSAGES messages (500,000)
// spread over the tickets, one in ten an internal note; and the super-administrator "superadmin". The
// practice of "u1" is the first one. Rows are written by set statements, in chunks.
// BENCH_BIG_DESCRIPTION_MB, BENCH_SEED_ONLY and BENCH_SEED_SKIP: see below.
// Usage: support_bench DATABASE_URL REDIS_URL|memory [THREADS=16]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_server.hpp"
#include "app/models/user.hpp"
#include "framework/sql/database.hpp"

namespace {

using namespace qn;
using namespace std::chrono;

std::string support_numbers(long from, long to) {
  return "WITH RECURSIVE n(i) AS (SELECT " + std::to_string(from) + " UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(to) + ") ";
}

void seed(App& app, int cabinets, int tickets, int messages) {
  setenv("SUPERADMIN_PASSWORD", "mot de passe du banc", 1);
  auto s = app.db->session();
  models::Role::insert_roles(s);
  models::create_super_admin(s);
  s.commit();
  const auto now = sql::utc_now();
  const auto role = models::Role::find_by_name(s, "Praticien").value().id;
  models::User sample;
  sample.set_password("mot de passe du banc");

  s.begin();
  s.execute(support_numbers(1, cabinets) +
                "INSERT INTO cabinets (nom, ville, is_active, specialty_type, onboarding_completed, created_at, updated_at)"
                " SELECT 'Cabinet support ' || CAST(i AS VARCHAR(12)), 'Ville', :on, 'orthoptiste', :on, :now, :now FROM n",
            {{"on", true}, {"now", now}});
  const auto c0 = s.scalar("SELECT MIN(id) FROM cabinets WHERE nom LIKE 'Cabinet support %'")->as_int();
  s.execute(support_numbers(1, cabinets) +
                "INSERT INTO users (cabinet_id, username, email, password_hash, first_name, last_name, role_id,"
                " is_active, created_at, updated_at)"
                " SELECT :c0 + i - 1, 'u' || CAST(i AS VARCHAR(12)), 'u' || CAST(i AS VARCHAR(12)) || '@exemple.fr',"
                " :hash, 'Prénom', 'Nom', :role, :on, :now, :now FROM n",
            {{"c0", c0}, {"hash", sample.password_hash}, {"role", role}, {"on", true}, {"now", now}});
  s.commit();
  const auto u0 = s.scalar("SELECT MIN(id) FROM users WHERE username = 'u1'")->as_int();
  const auto agent = s.scalar("SELECT id FROM users WHERE username = 'superadmin'")->as_int();

  constexpr const char* kStatus =
      "CASE i % 5 WHEN 0 THEN 'open' WHEN 1 THEN 'pending' WHEN 2 THEN 'in_progress' WHEN 3 THEN 'resolved'"
      " ELSE 'closed' END";
  constexpr const char* kPriority =
      "CASE i % 4 WHEN 0 THEN 'low' WHEN 1 THEN 'medium' WHEN 2 THEN 'high' ELSE 'urgent' END";
  for (long from = 1; from <= tickets; from += 10000) {
    const long to = std::min<long>(from + 9999, tickets);
    s.execute(support_numbers(from, to) +
                  "INSERT INTO support_tickets (cabinet_id, user_id, subject, description, category, status, priority,"
                  " is_live_chat, unread_by_user, unread_by_agent, created_at, updated_at)"
                  " SELECT :c0 + i % :nc, :u0 + i % :nc, 'Demande ' || CAST(i AS VARCHAR(12)),"
                  " 'Une description de la demande numéro ' || CAST(i AS VARCHAR(12)), 'technique', " +
                  std::string(kStatus) + ", " + kPriority + ", :off, :off, :on, :now, :now FROM n",
              {{"c0", c0}, {"nc", cabinets}, {"u0", u0}, {"off", false}, {"on", true}, {"now", now}});
    s.commit();
  }
  const auto t0 = s.scalar("SELECT MIN(id) FROM support_tickets")->as_int();
  for (long from = 1; from <= messages; from += 20000) {
    const long to = std::min<long>(from + 19999, messages);
    s.execute(support_numbers(from, to) +
                  "INSERT INTO support_messages (ticket_id, user_id, content, is_internal, is_read, is_from_agent,"
                  " created_at)"
                  " SELECT :t0 + i % :nt, CASE WHEN i % 2 = 0 THEN :agent ELSE :u0 + (i % :nt) % :nc END,"
                  " 'Message ' || CAST(i AS VARCHAR(12)), (i % 10 = 0), :off, (i % 2 = 0), :now FROM n",
              {{"t0", t0}, {"nt", tickets}, {"agent", agent}, {"u0", u0}, {"nc", cabinets}, {"off", false},
               {"now", now}});
    s.commit();
  }
  // BENCH_BIG_DESCRIPTION_MB: u1's newest ticket carries a description of that many megabytes, so that each
  // of its practice's ticket lists answers that much (the description has no upper bound).
  if (const int mb = bench::env_int("BENCH_BIG_DESCRIPTION_MB", 0); mb > 0) {
    s.execute("INSERT INTO support_tickets (cabinet_id, user_id, subject, description, category, status, priority,"
              " is_live_chat, unread_by_user, unread_by_agent, created_at, updated_at)"
              " VALUES (:c, :u, 'Journal complet', :d, 'technique', 'open', 'medium', :off, :off, :on, :at, :at)",
              {{"c", c0}, {"u", u0}, {"d", std::string(static_cast<std::size_t>(mb) << 20, 'x')}, {"off", false},
               {"on", true}, {"at", now + seconds(1)}});
    s.commit();
  }
  s.execute("ANALYZE");
  s.commit();
  std::printf("Seeded %lld practices, %lld tickets, %lld messages; ticket of u1: %lld\n",
              static_cast<long long>(s.scalar("SELECT COUNT(*) FROM cabinets")->as_int()),
              static_cast<long long>(s.scalar("SELECT COUNT(*) FROM support_tickets")->as_int()),
              static_cast<long long>(s.scalar("SELECT COUNT(*) FROM support_messages")->as_int()),
              static_cast<long long>(
                  s.scalar("SELECT MIN(id) FROM support_tickets WHERE cabinet_id = :c", {{"c", c0}})->as_int()));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  return qn::bench::serve_benchmark("support_bench", argc, argv, 16, [](qn::App& app) {
    // BENCH_SEED_SKIP=1: the database was seeded by an earlier run.
    if (qn::bench::env_int("BENCH_SEED_SKIP", 0) == 1) return;
    seed(app, qn::bench::env_int("BENCH_CABINETS", 200), qn::bench::env_int("BENCH_TICKETS", 50000),
         qn::bench::env_int("BENCH_MESSAGES", 500000));
    // BENCH_SEED_ONLY=1: the database is seeded for another program (support_memory_bench.sh serves it with
    // the shipped server); nothing is served. Every write is committed.
    if (qn::bench::env_int("BENCH_SEED_ONLY", 0) == 1) std::_Exit(0);
  });
}
