// The application in the `testing` mode behind the real HTTP server on a practice (bench/year_practice.hpp,
// BENCH_PATIENTS patients, 500) with BENCH_TASKS tasks (10,000) in six columns: labels, assignees and
// subtasks on each; as a practice's board fills over the years: the oldest 80 % done, a fifth with a due
// date (from 5 days ago to 55 days ahead), one in 25 urgent, one in 20 archived, a fifth linked to a patient. Served to "praticien0" (password "mot de passe du banc").
// Usage: task_pages_bench DATABASE_URL REDIS_URL|memory [THREADS=16]
#include <chrono>
#include <cstdio>
#include <string>

#include "bench/bench_server.hpp"
#include "bench/year_practice.hpp"
#include "app/models/tache.hpp"
#include "app/taches/board_service.hpp"
#include "app/utils/dates.hpp"
#include "framework/sql/database.hpp"

namespace {

using namespace qn;

void seed(App& app, int patients, int tasks) {
  auto practice = bench::seed_year_practice(app, patients);
  auto s = app.db->session();
  auto cols = taches::BoardService::columns(s, practice.cabinet_id);
  for (const char* extra : {"Secrétariat", "Facturation"}) {
    models::TacheColonne c;
    c.cabinet_id = practice.cabinet_id;
    c.nom = extra;
    c.ordre = static_cast<int>(cols.size());
    cols.push_back(models::TacheColonne::create(s, c));
  }
  std::vector<std::int64_t> labels;
  for (const char* nom : {"Administratif", "Patient", "Urgent", "Mutuelle"}) {
    models::TacheEtiquette e;
    e.cabinet_id = practice.cabinet_id;
    e.nom = nom;
    e.created_by = practice.practitioners[0];
    labels.push_back(models::TacheEtiquette::create(s, e).id);
  }
  std::vector<std::int64_t> patient_ids;
  for (const auto& r : s.query("SELECT id FROM patients WHERE cabinet_id = :c ORDER BY id", {{"c", practice.cabinet_id}}))
    patient_ids.push_back(r.get<std::int64_t>("id"));
  s.commit();
  const auto today = utils::local_today();
  const auto now = sql::utc_now();
  s.begin();
  for (int i = 0; i < tasks; ++i) {
    const auto n = static_cast<std::size_t>(i);
    models::Tache t;
    t.cabinet_id = practice.cabinet_id;
    t.titre = "Tâche " + std::to_string(i);
    t.description = i % 2 ? std::optional<std::string>("Rappeler, relancer; dossier " + std::to_string(i)) : std::nullopt;
    t.colonne_id = cols[n % cols.size()].id;
    t.created_by = practice.practitioners[n % practice.practitioners.size()];
    t.priorite = i % 25 == 0 ? "Urgent" : (i % 3 == 0 ? "Faible" : "Normal");
    t.is_archived = i % 20 == 0;
    t.ordre = i % 50;
    if (i % 5 == 0) t.date_echeance = today + std::chrono::days((i / 5) % 60 - 5);
    t.created_at = t.updated_at = now - std::chrono::minutes(tasks - i);
    if (i < tasks * 8 / 10) t.completed_at = now - std::chrono::minutes(tasks - i - 1);
    if (i % 5 == 0 && !patient_ids.empty()) t.patient_id = patient_ids[n % patient_ids.size()];
    const auto id = models::Tache::create(s, t).id;
    s.execute("INSERT INTO tache_etiquette_associations (tache_id, etiquette_id) VALUES (:t, :e)",
              {{"t", id}, {"e", labels[n % labels.size()]}});
    s.execute("INSERT INTO tache_assignations (tache_id, user_id, assigned_by) VALUES (:t, :u, :u)",
              {{"t", id}, {"u", practice.practitioners[(n + 1) % practice.practitioners.size()]}});
    for (int k = 0; k < i % 4; ++k)
      s.execute("INSERT INTO sous_taches (tache_id, titre, is_completed, ordre, created_by) VALUES (:t, 'Étape', :d, :o, :u)",
                {{"t", id}, {"d", k % 2 == 0}, {"o", k + 1}, {"u", practice.practitioners[0]}});
  }
  s.commit();
  s.execute("ANALYZE");
  s.commit();
  // The ids of 200 tasks for the bulk action, and the filtered list's size, for the script.
  std::string ids;
  for (const auto& r : s.query("SELECT id FROM taches WHERE cabinet_id = :c ORDER BY id LIMIT 200", {{"c", practice.cabinet_id}}))
    ids += (ids.empty() ? "" : ",") + std::to_string(r.get<std::int64_t>("id"));
  std::printf("Bulk ids: %s\n", ids.c_str());
  std::printf("Seeded %lld tasks, %lld patients\n",
              static_cast<long long>(s.scalar("SELECT COUNT(*) FROM taches")->as<std::int64_t>()),
              static_cast<long long>(patient_ids.size()));
}

}  // namespace

int main(int argc, char** argv) {
  return qn::bench::serve_benchmark("task_pages_bench", argc, argv, 16, [](qn::App& app) {
    seed(app, qn::bench::env_int("BENCH_PATIENTS", 500), qn::bench::env_int("BENCH_TASKS", 10000));
  });
}
