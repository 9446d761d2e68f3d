// The dashboard and the global search on a practice of 10,000 patients with a year of records (two
// assessments, six billing sessions and four appointments per patient, spread over the year), in the
// `testing` mode with the cache in the process.
// Usage: home_bench DATA_FOLDER [DATABASE_URL]   (default: an SQLite file in DATA_FOLDER; a PostgreSQL
// address takes an empty database). The tables are analysed after the load, as a live server's would be.
// Prints the median and 95th percentile of: the dashboard with its figures cached (warm), the dashboard
// after its figures were dropped (cold), a patient search and a chosen-patient search.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/factory.hpp"
#include "app/models/bilan.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/patient.hpp"
#include "app/models/planning.hpp"
#include "app/models/user.hpp"
#include "app/services/dashboard_service.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/services/search_service.hpp"
#include "config/config.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"

namespace {

using namespace std::chrono;
using namespace qn;

constexpr int kPatients = 10'000;

struct Stats {
  double median, p95;
};

template <class F>
Stats measure(int runs, F&& f) {
  std::vector<double> ms;
  ms.reserve(runs);
  for (int i = 0; i < runs; ++i) {
    const auto start = steady_clock::now();
    f(i);
    ms.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  return {ms[ms.size() / 2], ms[std::min(ms.size() - 1, ms.size() * 95 / 100)]};
}

const char* kSurnames[] = {"Martin", "Bernard", "Thomas", "Petit", "Robert", "Richard", "Durand", "Dubois",
                           "Moreau", "Laurent", "Simon", "Michel", "Lefebvre", "Leroy", "Roux", "David"};

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DATA_FOLDER [DATABASE_URL]\n", argv[0]);
    return 2;
  }
  const std::string folder = argv[1];
  const std::string url = argc > 2 ? argv[2] : "sqlite:///" + folder + "/home_bench.sqlite3";
  log::init_console(false);
  auto cfg = config::mode_config("testing", {{"DATABASE_URL", url}, {"SECRET_KEY", std::string(48, 'b')},
                                             {"SESSION_TYPE", "memory"}});
  auto app = create_app_from(cfg);
  prepare_database(*app);
  auto s = app->db->session();
  models::Role::insert_roles(s);
  models::Permission::insert_permissions(s);
  const auto cab = models::Cabinet::create_default_cabinet(s).id;

  std::vector<std::int64_t> practitioners;
  for (int i = 0; i < 4; ++i) {
    models::User u;
    u.cabinet_id = cab;
    u.username = "praticien" + std::to_string(i);
    u.email = u.username + "@exemple.fr";
    u.first_name = "Prénom";
    u.last_name = "Nom" + std::to_string(i);
    u.role_id = models::Role::find_by_name(s, "Praticien").value().id;
    u.set_password("mot de passe du banc");
    practitioners.push_back(models::User::create(s, u).id);
  }
  models::ActeType acte;
  acte.cabinet_id = cab;
  acte.nom = "Séance";
  acte.created_by = practitioners[0];
  const auto acte_id = models::ActeType::create(s, acte).id;

  const auto seed_start = steady_clock::now();
  const auto today = floor<days>(system_clock::now());
  s.begin();
  for (int i = 0; i < kPatients; ++i) {
    const auto by = practitioners[static_cast<std::size_t>(i) % practitioners.size()];
    models::Patient p;
    p.cabinet_id = cab;
    p.nom = std::string(kSurnames[i % 16]) + std::to_string(i);
    p.prenom = "Patient";
    p.date_naissance = sys_days{year{1950 + i % 60} / 1 / 1};
    p.sexe = i % 2 ? "F" : "M";
    p.created_by = by;
    const auto pid = models::Patient::create(s, p).id;
    for (int k = 0; k < 2; ++k) {
      models::Bilan b;
      b.cabinet_id = cab;
      b.patient_id = pid;
      b.orthophoniste_id = by;
      b.date_creation = sql::Timestamp{today - days{(i * 7 + k * 180) % 365}};
      models::Bilan::create(s, b);
    }
    for (int k = 0; k < 6; ++k) {
      models::Seance se;
      se.cabinet_id = cab;
      se.patient_id = pid;
      se.acte_type_id = acte_id;
      se.orthoptiste_id = by;
      se.date_seance = sql::Timestamp{today - days{(i * 3 + k * 61) % 365}};
      se.montant_total = 2500 + k * 100;
      se.statut = k % 3 == 0 ? "En attente" : "Payé";
      models::Seance::create(s, se);
    }
    for (int k = 0; k < 4; ++k) {
      models::RendezVous r;
      r.cabinet_id = cab;
      r.patient_id = pid;
      r.orthoptiste_id = by;
      r.date_debut = sql::Timestamp{today - days{180} + days{(i + k * 90) % 365} + hours{8 + k}};
      r.date_fin = r.date_debut + minutes{30};
      r.motif = "Séance";
      r.statut = "confirmé";
      r.created_by = by;
      models::RendezVous::create(s, r);
    }
  }
  s.commit();
  // Fresh statistics, as the server's automatic analysis would have them after such a load.
  s.execute("ANALYZE");
  std::printf("seeded %d patients, %d assessments, %d billing sessions, %d appointments in %.1f s\n", kPatients,
              2 * kPatients, 6 * kPatients, 4 * kPatients,
              duration<double>(steady_clock::now() - seed_start).count());

  const auto user = models::User::find(s, practitioners[0]).value();
  const auto viewer = services::data_sharing::Viewer::of(user);
  auto* redis = app->redis.get();
  const auto now = system_clock::now();

  services::dashboard::build(s, redis, viewer, now, 600);  // first figures, grant lists cached
  const auto warm = measure(200, [&](int) { services::dashboard::build(s, redis, viewer, now, 600); });
  const auto cold = measure(50, [&](int) {
    services::dashboard::invalidate(redis, cab);
    services::dashboard::build(s, redis, viewer, now, 600);
  });
  const auto search = measure(100, [&](int i) {
    services::search::run(s, redis, user, {kSurnames[i % 16], std::nullopt, false}, {}, now);
  });
  const auto chosen = measure(100, [&](int i) {
    services::search::run(s, redis, user, {"", std::int64_t{1 + (i * 97) % kPatients}, false}, {}, now);
  });
  std::printf("dashboard, figures cached (warm): median %.2f ms, p95 %.2f ms\n", warm.median, warm.p95);
  std::printf("dashboard, figures dropped (cold): median %.2f ms, p95 %.2f ms\n", cold.median, cold.p95);
  std::printf("search by surname: median %.2f ms, p95 %.2f ms\n", search.median, search.p95);
  std::printf("search of a chosen patient: median %.2f ms, p95 %.2f ms\n", chosen.median, chosen.p95);
  return 0;
}
