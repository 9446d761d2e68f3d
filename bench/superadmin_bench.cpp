// The application in the `testing` mode behind the real HTTP server on an installation of BENCH_CABINETS
// practices (500), BENCH_USERS users (5,000), BENCH_PATIENTS patients (200,000) and BENCH_AUDIT audit rows
// (1,000,000, spread over the last 100 days, a tenth of them sign-ins), and its super-administrator
// "superadmin" (password "mot de passe du banc"). Rows are written by set statements, in chunks.
// Usage: superadmin_bench DATABASE_URL REDIS_URL|memory [THREADS=16]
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

// Numbers from `from` to `to` as the rows of n(i), for INSERT ... SELECT on both databases.
std::string numbers(long from, long to) {
  return "WITH RECURSIVE n(i) AS (SELECT " + std::to_string(from) + " UNION ALL SELECT i + 1 FROM n WHERE i < " +
         std::to_string(to) + ") ";
}

void seed(App& app, int cabinets, int users, int patients, int audit_rows) {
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
  s.execute(numbers(1, cabinets) +
                "INSERT INTO cabinets (nom, ville, is_active, specialty_type, onboarding_completed, created_at, updated_at)"
                " SELECT 'Cabinet ' || CAST(i AS VARCHAR(12)), 'Ville', :on, 'orthoptiste', :on, :now, :now FROM n",
            {{"on", true}, {"now", now}});
  const auto first_cabinet =
      s.scalar("SELECT MIN(id) FROM cabinets WHERE nom LIKE 'Cabinet %' AND nom <> 'Cabinet Principal'")->as_int();
  s.execute(numbers(1, users) +
                "INSERT INTO users (cabinet_id, username, email, password_hash, first_name, last_name, role_id,"
                " is_active, created_at, updated_at)"
                " SELECT :c0 + i % :nc, 'u' || CAST(i AS VARCHAR(12)), 'u' || CAST(i AS VARCHAR(12)) || '@exemple.fr',"
                " :hash, 'Prénom', 'Nom', :role, :on, :now, :now FROM n",
            {{"c0", first_cabinet}, {"nc", cabinets}, {"hash", sample.password_hash}, {"role", role}, {"on", true},
             {"now", now}});
  s.commit();
  const auto first_user = s.scalar("SELECT MIN(id) FROM users WHERE username = 'u1'")->as_int();
  const sql::Timestamp born = sys_days{1980y / 1 / 1};
  for (long from = 1; from <= patients; from += 10000) {
    const long to = std::min<long>(from + 9999, patients);
    s.execute(numbers(from, to) +
                  "INSERT INTO patients (cabinet_id, nom, prenom, date_naissance, sexe, is_active, created_by,"
                  " created_at, updated_at)"
                  " SELECT :c0 + i % :nc, 'Nom' || CAST(i AS VARCHAR(12)), 'Prénom', :born, 'F', :on,"
                  " :u0 + i % :nc, :now, :now FROM n",
              {{"c0", first_cabinet}, {"nc", cabinets}, {"born", born}, {"on", true}, {"u0", first_user - 1},
               {"now", now}});
    s.commit();
  }
  // A tenth of the rows are sign-ins; one in fifty is the system's (no user, no practice).
  constexpr const char* kActions =
      "CASE i % 10 WHEN 0 THEN 'login_success' WHEN 1 THEN 'patient_view' WHEN 2 THEN 'patient_update'"
      " WHEN 3 THEN 'bilan_view' WHEN 4 THEN 'ai_report_generated' WHEN 5 THEN 'document_created'"
      " WHEN 6 THEN 'seance_created' WHEN 7 THEN 'rdv_created' WHEN 8 THEN 'export_created' ELSE 'settings_updated' END";
  const int chunk = 10000;
  for (long from = 1, part = 0; from <= audit_rows; from += chunk, ++part) {
    const long to = std::min<long>(from + chunk - 1, audit_rows);
    // Each chunk a few minutes apart, the newest now: 100 days over a million rows.
    const sql::Timestamp at = now - minutes(144 * part);
    s.execute(numbers(from, to) +
                  "INSERT INTO audit_logs (cabinet_id, user_id, action, details, ip_address, \"timestamp\")"
                  " SELECT CASE WHEN i % 50 = 0 THEN NULL ELSE :c0 + i % :nc END,"
                  " CASE WHEN i % 50 = 0 THEN NULL ELSE :u0 + i % :nu END, " +
                  std::string(kActions) + ", 'Détail ' || CAST(i AS VARCHAR(12)), '10.0.0.1', :at FROM n",
              {{"c0", first_cabinet}, {"nc", cabinets}, {"u0", first_user}, {"nu", users}, {"at", at}});
    s.commit();
  }
  s.execute("ANALYZE");
  s.commit();
  std::printf("Seeded %lld practices, %lld users, %lld patients, %lld audit rows\n",
              static_cast<long long>(s.scalar("SELECT COUNT(*) FROM cabinets")->as_int()),
              static_cast<long long>(s.scalar("SELECT COUNT(*) FROM users")->as_int()),
              static_cast<long long>(s.scalar("SELECT COUNT(*) FROM patients")->as_int()),
              static_cast<long long>(s.scalar("SELECT COUNT(*) FROM audit_logs")->as_int()));
}

}  // namespace

int main(int argc, char** argv) {
  return qn::bench::serve_benchmark("superadmin_bench", argc, argv, 16, [](qn::App& app) {
    seed(app, qn::bench::env_int("BENCH_CABINETS", 500), qn::bench::env_int("BENCH_USERS", 5000),
         qn::bench::env_int("BENCH_PATIENTS", 200000), qn::bench::env_int("BENCH_AUDIT", 1000000));
  });
}
