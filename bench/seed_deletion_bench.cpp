// Two back-office operations on large data: the fictitious-data generator writing GEN patients with all
// their records (rows per second, peak resident memory it added), then the deletion of one practice of
// DEL_PATIENTS patients and DEL_ROWS further rows beside PRACTICES - 1 others of the same size (wall time,
// and the statements it ran, which do not depend on the data's size). Rows of the deletion's practices are
// seeded in bulk by the database itself.
//
//   seed_deletion_bench DATABASE_URL [GEN] [DEL_PATIENTS] [DEL_ROWS] [PRACTICES]
//
// Defaults: 10,000 generated patients; 10 practices of 50,000 patients and 2,000,000 rows.
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>

#include "app/models/cabinet.hpp"
#include "app/models/user.hpp"
#include "app/module.hpp"
#include "app/superadmin/practice_deletion.hpp"
#include "app/superadmin/seed_generator.hpp"
#include "app/utils/dates.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/schema.hpp"
#include "framework/sql/statement_hook.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Returns the number that follows `field` in the process's status file, where a line looks like
// "VmHWM:   123456 kB". atol skips the blanks and stops at the unit, so `field` must include the
// colon. A missing file or field gives 0.
long resident_kb(const char* field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + std::strlen(field));
  return 0;
}

// Builds a FROM item whose column `i` runs from 1 to n, under the same name on both databases so
// that the callers' SELECT lists need no variant. The SQLite form always yields its first row, so
// n should be at least 1.
std::string series(qn::sql::Session& s, long n) {
  if (s.is_postgresql()) return "generate_series(1, " + std::to_string(n) + ") AS g(i)";
  return "(WITH RECURSIVE r(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM r WHERE i < " + std::to_string(n) +
         ") SELECT i FROM r) AS g";
}

// Raised by the observer that main installs. It counts every statement from then on, seeding
// included, so a single operation's share is the difference between two readings.
std::atomic<long> statements{0};

// A practice with one practitioner, `patients` patients and `rows` rows spread over assessments (40 %),
// billing sessions (30 %), appointments (15 %) and rehabilitation sessions (15 %).
std::int64_t bulk_practice(qn::sql::Session& s, const std::string& nom, long patients, long rows) {
  qn::models::Cabinet c;
  c.nom = nom;
  c = qn::models::Cabinet::create(s, c);
  qn::models::User u;
  u.cabinet_id = c.id;
  // The practice's id keeps the username and the email distinct from one seeded practice to the
  // next.
  u.username = "bench_" + std::to_string(c.id);
  u.email = u.username + "@exemple.test";
  u.first_name = "Prénom";
  u.last_name = "Nom";
  // Needs the roles to be in the database already; main inserts them before the first call.
  u.role_id = qn::models::Role::find_by_name(s, "Praticien").value().id;
  u.password_hash = "x";
  const std::string cab = std::to_string(c.id), usr = std::to_string(qn::models::User::create(s, u).id);
  // PostgreSQL does not take the integer 1 for a boolean column, hence a literal for each
  // database.
  const std::string on = s.is_postgresql() ? "true" : "1";
  s.execute("INSERT INTO patients (cabinet_id, nom, prenom, date_naissance, sexe, is_active, created_by) SELECT " + cab +
            ", 'NOM' || i, 'Prénom', '1980-01-01', 'F', " + on + ", " + usr + " FROM " + series(s, patients));
  const std::string first = std::to_string(s.scalar("SELECT MIN(id) FROM patients WHERE cabinet_id = " + cab)->as_int());
  // Spreads the rows evenly by computing patient ids instead of looking them up. With first = 101
  // and 50,000 patients, i = 1 gives 102 and i = 50,000 wraps to 101. This relies on the single
  // INSERT above having received consecutive ids, so nothing else should insert patients
  // meanwhile.
  const std::string patient = first + " + (i % " + std::to_string(patients) + ")";
  s.execute("INSERT INTO acte_types (cabinet_id, nom, categorie, tarif_ngap_ccam, is_active, created_by) VALUES (" + cab +
            ", 'Bilan', 'bilan', 45.00, " + on + ", " + usr + ")");
  const std::string acte = std::to_string(s.scalar("SELECT id FROM acte_types WHERE cabinet_id = " + cab)->as_int());
  // Multiplying before dividing keeps the integer share exact for round totals: 2,000,000 rows
  // give 800,000 assessments, then 600,000, 300,000 and 300,000 below. Each share is rounded down
  // on its own, so a small total may lose a few rows.
  s.execute("INSERT INTO bilans (cabinet_id, patient_id, orthophoniste_id, date_bilan) SELECT " + cab + ", " + patient +
            ", " + usr + ", '2026-02-01' FROM " + series(s, rows * 40 / 100));
  // The two parts, 31.50 and 13.50, add up to the 45.00 total, which is also the price of the act
  // type created above.
  s.execute("INSERT INTO seances (cabinet_id, patient_id, acte_type_id, orthoptiste_id, date_seance, montant_total, "
            "part_ameli, part_mutuelle, statut) SELECT " + cab + ", " + patient + ", " + acte + ", " + usr +
            ", '2026-03-01', 45.00, 31.50, 13.50, 'Payé' FROM " + series(s, rows * 30 / 100));
  s.execute("INSERT INTO rendezvous (cabinet_id, patient_id, orthoptiste_id, date_debut, date_fin, motif, created_by) "
            "SELECT " + cab + ", " + patient + ", " + usr + ", '2026-04-01 09:00:00', '2026-04-01 09:30:00', 'Bilan', " +
            usr + " FROM " + series(s, rows * 15 / 100));
  s.execute("INSERT INTO seances_reeducation (cabinet_id, patient_id, date_seance, type_reeducation, axe_travaille, "
            "created_by) SELECT " + cab + ", " + patient + ", '2026-03-02', 'Basse vision', 'Axe général', " + usr +
            " FROM " + series(s, rows * 15 / 100));
  s.commit();
  return c.id;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DATABASE_URL [GEN] [DEL_PATIENTS] [DEL_ROWS] [PRACTICES]\n", argv[0]);
    return 2;
  }
  const long gen = argc > 2 ? std::atol(argv[2]) : 10000;
  const long del_patients = argc > 3 ? std::atol(argv[3]) : 50000;
  const long del_rows = argc > 4 ? std::atol(argv[4]) : 2000000;
  const long practices = argc > 5 ? std::atol(argv[5]) : 10;
  std::setvbuf(stdout, nullptr, _IOLBF, 0);  // each figure as soon as it is known
  qn::register_module_tables();
  auto db = qn::sql::Database::open(argv[1]);
  auto s = db->session();
  qn::sql::sync_schema(s);
  s.commit();
  // bulk_practice looks up "Praticien" and requires it, so the roles come before any seeding.
  qn::models::Role::insert_roles(s);
  qn::sql::add_statement_observer([](std::string_view, double) { ++statements; });

  // The generator.
  qn::models::Cabinet target;
  // The process id in the name tells this run's practice from those left by earlier runs on the
  // same database.
  target.nom = "Cabinet banc seed " + std::to_string(::getpid());
  target = qn::models::Cabinet::create(s, target);
  s.commit();
  qn::superadmin::SeedRandom random(20261216);
  // The date and time are read once, so the generator works from one fixed moment however long it
  // runs.
  const qn::superadmin::SeedClock clock{qn::utils::local_today(),
                                        qn::utils::local_reading(std::chrono::system_clock::now())};
  qn::superadmin::SeedCounts counts;
  std::ostringstream progress;
  // VmHWM is the peak since the process started and does not fall during the run. The difference
  // taken afterwards is therefore how far the generator raised that peak, and 0 if it stayed under
  // it. Measuring before the bulk seeding keeps that work out of the figure. The text gathered in
  // `progress` counts too.
  const long rss_before = resident_kb("VmHWM:");
  const auto t0 = Clock::now();
  const bool ok = qn::superadmin::seed_patients(
      s, {.cabinet_id = target.id, .count = static_cast<int>(gen), .bilans_for = static_cast<int>(gen), .tag = "banc"},
      random, clock, progress, &counts);
  const double gen_s = std::chrono::duration<double>(Clock::now() - t0).count();
  const long written = counts.patients + counts.bilans + counts.rdv + counts.seances + counts.reeducation;
  std::printf("generator: %s, %ld patients, %ld rows in %.1f s: %.0f rows/s; peak resident memory +%ld KB\n",
              ok ? "ok" : "FAILED", static_cast<long>(counts.patients), written, gen_s, written / gen_s,
              resident_kb("VmHWM:") - rss_before);

  // The deletion.
  const auto t1 = Clock::now();
  // The first practice is the one deleted; the later ones stay, so that its rows have to be found
  // among those of the others in the same tables.
  std::int64_t first = 0;
  for (long p = 0; p < practices; ++p) {
    const auto id = bulk_practice(s, "Cabinet banc " + std::to_string(::getpid()) + "-" + std::to_string(p), del_patients,
                                  del_rows);
    if (p == 0) first = id;
  }
  std::printf("seeded %ld practices of %ld patients and %ld rows in %.1f s\n", practices, del_patients, del_rows,
              std::chrono::duration<double>(Clock::now() - t1).count());
  // Read after the seeding, so that only the deletion's statements enter the difference.
  const long before = statements.load();
  const auto t2 = Clock::now();
  const auto summary = qn::superadmin::delete_practice(s, first);
  const double del_s = std::chrono::duration<double>(Clock::now() - t2).count();
  std::printf("deletion: %lld patients, %lld assessments, %lld billing sessions in %.2f s, %ld statements\n",
              static_cast<long long>(summary.patients), static_cast<long long>(summary.bilans),
              static_cast<long long>(summary.seances), del_s, statements.load() - before);
  // The exit status reflects the generator's result. A failure there does not stop the deletion
  // from being measured.
  return ok ? 0 : 1;
}
