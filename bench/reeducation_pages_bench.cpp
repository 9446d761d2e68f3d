// The application in the `testing` mode behind the real HTTP server, on a practice seeded here for
// reeducation_pages_bench.sh: a practitioner `bench` (password "mot de passe du banc") who recorded
// BENCH_SESSIONS rehabilitation sessions (60,000) of 2,000 patients.
// Usage: reeducation_pages_bench DATABASE_URL REDIS_URL|memory [THREADS=16]
// Prints "Listening on http://127.0.0.1:PORT" and serves until SIGTERM.
#include <random>
#include <string>
#include <vector>

#include "bench/bench_server.hpp"
#include "app/app.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/patient.hpp"
#include "app/models/reeducation.hpp"
#include "app/models/user.hpp"
#include "framework/sql/database.hpp"

namespace {

using namespace qn;

// Inserts everything the pages need, parents first: roles and permissions, the practice, its user,
// the patients, then the sessions that refer to them. It does not look for an earlier seeding, so
// each call inserts another 2,000 patients and `sessions` sessions.
void seed(App& app, int sessions) {
  static const char* const kNoms[] = {"MARTIN", "BERNARD", "DUBOIS", "THOMAS", "ROBERT", "RICHARD", "PETIT",
                                      "DURAND", "LEROY",  "MOREAU",  "SIMON",  "LAURENT", "MICHEL", "GARCIA"};
  static const char* const kPrenoms[] = {"Jean", "Marie", "Éloïse", "Lucas", "Léa", "Hugo", "Chloé", "Louis"};
  static const char* const kAxes[] = {"Convergence", "Stéréoscopie", "Fusion binoculaire", "Accommodation"};
  auto s = app.db->session();
  models::Role::insert_roles(s);
  models::Permission::insert_permissions(s);
  const auto cabinet = models::Cabinet::create_default_cabinet(s).id;
  const auto user = qn::bench::bench_user(s, cabinet, "bench");
  // The fixed seed repeats the same draws at each start, which keeps measurements from separate
  // runs comparable.
  std::mt19937 rng(11);
  std::vector<std::int64_t> patients;
  for (int i = 0; i < 2000; ++i) {
    models::Patient p;
    p.cabinet_id = cabinet;
    p.created_by = user;
    // Patients 0, 5, 10 and so on carry their number, as in DURAND-10, which adds variety beyond
    // the fourteen surnames.
    p.nom = std::string(kNoms[rng() % std::size(kNoms)]) + (i % 5 == 0 ? "-" + std::to_string(i) : "");
    p.prenom = kPrenoms[rng() % std::size(kPrenoms)];
    p.date_naissance = std::chrono::sys_days(std::chrono::year{1970} / std::chrono::month{1} / std::chrono::day{1});
    p.sexe = i % 2 ? "M" : "F";
    patients.push_back(models::Patient::create(s, p).id);
  }
  const auto start = std::chrono::sys_days(std::chrono::year{2022} / std::chrono::month{1} / std::chrono::day{1});
  for (int i = 0; i < sessions; ++i) {
    models::SeanceReeducation r;
    r.cabinet_id = cabinet;
    r.patient_id = patients[rng() % patients.size()];
    r.created_by = user;
    // Dates spread over 1,400 days, from 1 January 2022 to 31 October 2025 at the latest.
    r.date_seance = start + std::chrono::days(static_cast<int>(rng() % 1400));
    r.type_reeducation = "vision_binoculaire";
    r.axe_travaille = kAxes[rng() % std::size(kAxes)];
    // Gives 30, 45, 60 or 75; the score below runs from 0 to 10 inclusive.
    r.duree = 30 + static_cast<int>(rng() % 4) * 15;
    r.score = static_cast<int>(rng() % 11);
    r.observations = "Patient coopératif, bonne attention; exercices faits à domicile.";
    models::SeanceReeducation::create(s, r);
  }
  // The rows are committed before ANALYZE, and its result is committed in turn: on PostgreSQL,
  // other connections see the new statistics only after that.
  s.commit();
  s.execute("ANALYZE");
  s.commit();
}

}  // namespace

// The seeding is handed over as a callback because it needs the App that serve_benchmark passes to
// it. 16 is the default thread count, and BENCH_SESSIONS overrides the number of sessions.
int main(int argc, char** argv) {
  return qn::bench::serve_benchmark("reeducation_pages_bench", argc, argv, 16,
                                    [](qn::App& app) { seed(app, qn::bench::env_int("BENCH_SESSIONS", 60000)); });
}
