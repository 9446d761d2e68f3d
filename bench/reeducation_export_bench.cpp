// Times the rehabilitation export (selection, then the CSV or the spreadsheet written to a file) of
// EXPORT sessions (10,000) in one month, and the session list's page (the first, and one with a search)
// through the service on a practice of SESSIONS sessions (60,000), on the database the URL names.
// Prints the median and 95th percentile in milliseconds of each measure.
//
//   reeducation_export_bench DATABASE_URL [SESSIONS] [EXPORT] [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <soci/soci.h>

#include "app/models/cabinet.hpp"
#include "app/models/patient.hpp"
#include "app/models/reeducation.hpp"
#include "app/models/user.hpp"
#include "app/module.hpp"
#include "app/reeducation/reeducation_service.hpp"
#include "app/services/data_sharing_service.hpp"
#include "framework/export/csv.hpp"
#include "framework/export/xlsx.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/schema.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Surnames are drawn evenly from these sixteen, so about one patient in sixteen is a MARTIN. The
// search measure in main looks for "martin": keep that name here, or change both together.
const char* const kNoms[] = {"MARTIN", "BERNARD", "DUBOIS", "THOMAS", "ROBERT", "RICHARD", "PETIT", "DURAND",
                             "LEROY", "MOREAU", "SIMON", "LAURENT", "LEFÈVRE", "MICHEL", "GARCIA", "DAVID"};
const char* const kPrenoms[] = {"Jean", "Marie", "Éloïse", "Lucas", "Léa", "Hugo", "Chloé", "Louis"};
const char* const kAxes[] = {"Convergence", "Stéréoscopie", "Fusion binoculaire", "Accommodation"};

// What the measured calls need: export_table, list_seances and Viewer::of all take the whole user,
// not just an id.
struct Practice {
  std::int64_t cabinet = 0;
  qn::models::User user;
};

// Seeds once and finds the result again on later runs, with the practice's name as the marker. The
// two counts therefore take effect only when the practice is not there yet; to measure other
// sizes, start from a fresh database. If `exported` is larger than `sessions`, all the sessions
// fall in March.
Practice ensure_practice(qn::sql::Session& s, int sessions, int exported) {
  Practice out;
  auto existing = s.scalar("SELECT id FROM cabinets WHERE nom = 'Cabinet banc export'");
  if (!existing) {
    qn::models::Cabinet c;
    c.nom = "Cabinet banc export";
    c = qn::models::Cabinet::create(s, c);
    // The roles must exist before the lookup by name below, since value() throws when "Praticien"
    // is not found.
    qn::models::Role::insert_roles(s);
    qn::models::User u;
    u.cabinet_id = c.id;
    u.username = "praticien_export";
    u.email = "praticien_export@exemple.fr";
    u.first_name = "Prénom";
    u.last_name = "Nom";
    u.role_id = qn::models::Role::find_by_name(s, "Praticien").value().id;
    // A placeholder is enough, because this program calls the service directly and never logs in.
    u.password_hash = "x";
    const auto user = qn::models::User::create(s, u).id;
    // A fixed seed, and plain remainders instead of the library's distributions, give the same
    // draws on every platform, so runs on different databases compare the same data.
    std::mt19937 rng(7);
    std::vector<std::int64_t> patients;
    for (int i = 0; i < 2000; ++i) {
      qn::models::Patient p;
      p.cabinet_id = c.id;
      p.created_by = user;
      // Every fifth patient gets a numbered name, such as MARTIN-5 or PETIT-10, so that the 2,000
      // patients do not share only sixteen surnames.
      p.nom = std::string(kNoms[rng() % std::size(kNoms)]) + (i % 5 == 0 ? "-" + std::to_string(i) : "");
      p.prenom = kPrenoms[rng() % std::size(kPrenoms)];
      p.date_naissance = std::chrono::sys_days(std::chrono::year{1960} / std::chrono::month{1} / std::chrono::day{1});
      p.sexe = i % 2 ? "M" : "F";
      patients.push_back(qn::models::Patient::create(s, p).id);
    }
    // The exported month (March 2026) holds `exported` sessions; the others lie in the years before.
    const auto march = std::chrono::sys_days(std::chrono::year{2026} / std::chrono::month{3} / std::chrono::day{1});
    // The offsets run from 0 to 1399 days, so the last possible date is 31 October 2025. None of
    // these sessions can slip into the exported month.
    const auto before = std::chrono::sys_days(std::chrono::year{2022} / std::chrono::month{1} / std::chrono::day{1});
    for (int i = 0; i < sessions; ++i) {
      qn::models::SeanceReeducation r;
      r.cabinet_id = c.id;
      r.patient_id = patients[rng() % patients.size()];
      r.created_by = user;
      // An offset of 0 to 30 days covers 1 to 31 March. With the defaults, sessions 0 to 9,999
      // land there and the other 50,000 go to the earlier years.
      r.date_seance = i < exported ? march + std::chrono::days(static_cast<int>(rng() % 31))
                                   : before + std::chrono::days(static_cast<int>(rng() % 1400));
      r.type_reeducation = "vision_binoculaire";
      r.axe_travaille = kAxes[rng() % std::size(kAxes)];
      r.sous_axe = "De près";
      r.duree = 30 + static_cast<int>(rng() % 4) * 15;
      // The semicolon and the double quotes are deliberate content: they are characters a CSV
      // field may need quoting for, so the export measure includes that work.
      r.observations = "Patient coopératif, bonne attention; exercices \"crayon\" faits.";
      r.adaptations = "Pauses plus fréquentes.";
      r.prochain_objectif = "Poursuivre le travail engagé.";
      qn::models::SeanceReeducation::create(s, r);
    }
    // The commit has to come first: PostgreSQL refuses VACUUM inside a transaction block. Fresh
    // statistics let the planner choose its plans from the seeded volume and not from empty
    // tables.
    s.commit();
    if (s.is_postgresql()) s.raw() << "VACUUM ANALYZE";
    else s.execute("ANALYZE");
    // Read again so that a new practice and a found one both reach the dereference below with a
    // value.
    existing = s.scalar("SELECT id FROM cabinets WHERE nom = 'Cabinet banc export'");
  }
  out.cabinet = existing->as_int();
  out.user = qn::models::User::query(s, "u.username = :u", {{"u", "praticien_export"}}).at(0);
  return out;
}

// Runs the work `rounds` times and prints one line of results; the row count is that of the last
// run. `rounds` must be at least 1, because the median and the percentile index into the samples.
void measure(const char* label, int rounds, const std::function<std::size_t()>& run) {
  // Two untimed runs first, so that cold caches and first-use costs stay out of the figures.
  for (int i = 0; i < 2; ++i) run();
  std::vector<double> ms;
  std::size_t rows = 0;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    rows = run();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  // Both figures are picked from the sorted samples without interpolation. With 20 rounds the
  // median is ms[10] and the 95th percentile ms[19], the slowest run; with 100 rounds they are
  // ms[50] and ms[95].
  std::printf("%-44s median %8.2f ms   p95 %8.2f ms   (%zu rows)\n", label, ms[ms.size() / 2],
              ms[std::min(ms.size() - 1, ms.size() * 95 / 100)], rows);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DATABASE_URL [SESSIONS] [EXPORT] [ROUNDS]\n", argv[0]);
    return 2;
  }
  const int sessions = argc > 2 ? std::atoi(argv[2]) : 60000;
  const int exported = argc > 3 ? std::atoi(argv[3]) : 10000;
  const int rounds = argc > 4 ? std::atoi(argv[4]) : 20;
  qn::register_module_tables();
  auto db = qn::sql::Database::open(argv[1]);
  auto s = db->session();
  qn::sql::sync_schema(s);
  s.commit();
  const auto practice = ensure_practice(s, sessions, exported);
  // The process id keeps two simultaneous runs from writing to the same files; each measure adds
  // its own extension.
  const auto out = std::filesystem::temp_directory_path() / ("reeducation_export_bench_" + std::to_string(::getpid()));
  std::printf("%s, %d sessions, %d in the exported month\n", s.is_postgresql() ? "PostgreSQL" : "SQLite", sessions,
              exported);
  qn::reeducation::ExportFilters filters;
  // These bounds must name the month ensure_practice fills, or the export measures would select
  // other sessions than the `exported` ones.
  filters.date_debut = std::chrono::sys_days(std::chrono::year{2026} / std::chrono::month{3} / std::chrono::day{1});
  filters.date_fin = std::chrono::sys_days(std::chrono::year{2026} / std::chrono::month{3} / std::chrono::day{31});
  // The selection alone is the baseline: the CSV and XLSX measures repeat it, so subtracting this
  // line leaves the cost of formatting and writing.
  measure("export selection (full columns)", rounds,
          [&] { return qn::reeducation::export_table(s, practice.user, filters).rows.size(); });
  measure("export CSV (selection + file)", rounds, [&] {
    const auto table = qn::reeducation::export_table(s, practice.user, filters);
    qn::csv::Writer w(true);
    w.row(table.header);
    for (const auto& r : table.rows) w.row(r);
    // The stream is a temporary, closed at the end of this statement, so handing the data to the
    // system falls inside the timed run.
    std::ofstream(out.string() + ".csv", std::ios::binary) << w.text();
    return table.rows.size();
  });
  measure("export XLSX (selection + file)", rounds, [&] {
    const auto table = qn::reeducation::export_table(s, practice.user, filters);
    qn::xlsx::Sheet sheet{.name = "Export Rééducation", .header = table.header};
    for (const auto& r : table.rows) sheet.rows.emplace_back(r.begin(), r.end());
    qn::xlsx::write(out.string() + ".xlsx", {sheet});
    return table.rows.size();
  });
  const auto viewer = qn::services::data_sharing::Viewer::of(practice.user);
  // Five times the rounds, 100 by default, so that the 95th percentile is no longer simply the
  // slowest run.
  measure("list page 1 (20 of all)", rounds * 5, [&] {
    return qn::reeducation::list_seances(s, nullptr, viewer, practice.user, {}, 1, 20).items.size();
  });
  qn::reeducation::ListFilters search;
  search.query = "martin";
  measure("list page 1, search \"martin\"", rounds * 5, [&] {
    return qn::reeducation::list_seances(s, nullptr, viewer, practice.user, search, 1, 20).items.size();
  });
  std::filesystem::remove(out.string() + ".csv");
  std::filesystem::remove(out.string() + ".xlsx");
  return 0;
}
