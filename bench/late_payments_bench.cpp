// The application in the `testing` mode behind the real HTTP server on a busy practice's year
// (bench/year_practice.hpp: BENCH_PATIENTS patients, 6,667, billing 40,002 sessions; BENCH_EXPENSES
// expenses, 1,500) of which BENCH_UNPAID (5,000) are left unpaid, all under "praticien0", so that the
// practitioner's own answer (computed on every call) and the practice-wide one of the administrator
// "bench_admin" (cached) hold the same sessions. Password "mot de passe du banc".
// Usage: late_payments_bench DATABASE_URL REDIS_URL|memory [THREADS=16]
#include <cstdio>
#include <string>

#include "bench/bench_server.hpp"
#include "bench/year_practice.hpp"
#include "app/models/user.hpp"
#include "framework/sql/database.hpp"

namespace {

using namespace qn;

void seed(App& app, int patients, int expenses, int unpaid) {
  auto practice = bench::seed_year_practice(app, patients);
  bench::seed_busy_accounting(app, practice, expenses);
  auto s = app.db->session();
  s.begin();
  // The first `unpaid` sessions made are left unpaid (a quarter rejected) under the first practitioner;
  // every other one is paid.
  s.execute("UPDATE seances SET statut = 'Payé' WHERE cabinet_id = :c AND id >= (SELECT MIN(id) FROM seances) + :n",
            {{"c", practice.cabinet_id}, {"n", unpaid}});
  s.execute("UPDATE seances SET statut = CASE WHEN id % 4 = 0 THEN 'Rejeté' ELSE 'En attente' END, orthoptiste_id = :u"
            " WHERE cabinet_id = :c AND id < (SELECT MIN(id) FROM seances) + :n",
            {{"u", practice.practitioners.front()}, {"c", practice.cabinet_id}, {"n", unpaid}});
  models::User admin;
  admin.cabinet_id = practice.cabinet_id;
  admin.username = "bench_admin";
  admin.email = "bench_admin@exemple.fr";
  admin.first_name = "Léa";
  admin.last_name = "Banc";
  admin.role_id = models::Role::find_by_name(s, "Admin").value().id;
  admin.set_password("mot de passe du banc");
  models::User::create(s, admin);
  s.commit();
  s.execute("ANALYZE");
  s.commit();
  const auto n = s.scalar("SELECT COUNT(*) FROM seances WHERE statut <> 'Payé'")->as<std::int64_t>();
  const auto all = s.scalar("SELECT COUNT(*) FROM seances")->as<std::int64_t>();
  std::printf("Seeded %lld billing sessions, %lld unpaid\n", static_cast<long long>(all), static_cast<long long>(n));
}

}  // namespace

int main(int argc, char** argv) {
  return qn::bench::serve_benchmark("late_payments_bench", argc, argv, 16, [](qn::App& app) {
    seed(app, qn::bench::env_int("BENCH_PATIENTS", 6667), qn::bench::env_int("BENCH_EXPENSES", 1500),
         qn::bench::env_int("BENCH_UNPAID", 5000));
  });
}
