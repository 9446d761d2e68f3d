// The application in the `testing` mode behind the real HTTP server on a busy practice's year
// (bench/year_practice.hpp: BENCH_PATIENTS patients, 6,667, so 40,002 billing sessions; the assessments cut to
// BENCH_ASSESSMENTS, 5,000), with BENCH_TASKS tasks (3,000): BENCH_BOARD (500) on the board in six columns
// with labels, assignees and subtasks, the others archived, a third of them naming a billing session. Two
// automatic rules (unpaid sessions after 30 days, unvalidated assessments at once) are run twice before
// the server starts and their times printed, the tasks they open then archived; then the board page is served to "praticien0" (password
// "mot de passe du banc").
// Usage: task_board_bench DATABASE_URL REDIS_URL|memory [THREADS=16]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "bench/bench_server.hpp"
#include "bench/year_practice.hpp"
#include "app/models/tache.hpp"
#include "app/taches/board_service.hpp"
#include "app/taches/rules_service.hpp"
#include "app/utils/dates.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/statement_hook.hpp"

namespace {

using namespace qn;

// The statements of a rule run, by their first words: how many and their time in the database.
struct StatementLog {
  std::mutex lock;
  bool on = false;
  std::map<std::string, std::pair<int, double>> by_kind;
};
StatementLog statement_log;

void print_statements() {
  std::vector<std::pair<std::string, std::pair<int, double>>> kinds(statement_log.by_kind.begin(),
                                                                     statement_log.by_kind.end());
  std::sort(kinds.begin(), kinds.end(), [](const auto& a, const auto& b) { return a.second.second > b.second.second; });
  for (std::size_t i = 0; i < kinds.size() && i < 5; ++i)
    std::printf("  %6d statements %8.1f ms  %s\n", kinds[i].second.first, kinds[i].second.second, kinds[i].first.c_str());
  statement_log.by_kind.clear();
}

// Each phase of the board page's work timed on its own over `runs` runs, p50 and p99 in ms: the columns,
// the counters, the cards' statements with building them, and writing the cards' text. What the wrk
// figures add to these is the page's other reads, the template and the answer's writing.
void time_phases(sql::Session& s, std::int64_t cabinet_id, int runs) {
  if (runs <= 0) return;
  std::map<std::string, std::vector<double>> times;
  const auto timed = [&](const char* phase, auto&& work) {
    const auto start = std::chrono::steady_clock::now();
    work();
    times[phase].push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  };
  const auto today = utils::local_today();
  std::size_t bytes = 0;
  for (int i = 0; i < runs; ++i) {
    std::vector<models::TacheColonne> colonnes;
    std::vector<taches::BoardColumn> board;
    timed("1 columns", [&] { colonnes = taches::BoardService::columns(s, cabinet_id); });
    timed("2 counters", [&] { (void)taches::BoardService::stats(s, cabinet_id, today); });
    timed("3 cards read and built",
          [&] { board = taches::BoardService::board(s, colonnes, cabinet_id, today, {"1 = 1", {}}); });
    timed("4 cards written", [&] {
      bytes = 0;
      for (const auto& c : board) {
        std::string html;
        taches::write_board_cards(html, c.cards);
        bytes += html.size();
      }
    });
    s.rollback();
  }
  for (auto& [phase, ms] : times) {
    std::sort(ms.begin(), ms.end());
    std::printf("Board phase %-24s p50 %6.2f ms  p99 %6.2f ms\n", phase.c_str(), ms[ms.size() / 2],
                ms[std::min(ms.size() - 1, ms.size() * 99 / 100)]);
  }
  std::printf("Board phase cards' text: %zu bytes\n", bytes);
}

void seed(App& app, int patients, int assessments, int tasks, int on_board) {
  auto practice = bench::seed_year_practice(app, patients);
  auto s = app.db->session();
  s.begin();
  s.execute("DELETE FROM bilans WHERE cabinet_id = :c AND id >= (SELECT MIN(id) FROM bilans) + :n",
            {{"c", practice.cabinet_id}, {"n", assessments}});
  // A fifth of the sessions and half of the assessments are still open.
  s.execute("UPDATE seances SET statut = CASE WHEN id % 5 = 0 THEN 'En attente' ELSE 'Payé' END WHERE cabinet_id = :c",
            {{"c", practice.cabinet_id}});
  s.execute("UPDATE bilans SET statut = CASE WHEN id % 2 = 0 THEN 'valide' ELSE 'brouillon' END WHERE cabinet_id = :c",
            {{"c", practice.cabinet_id}});
  s.commit();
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
  std::vector<std::int64_t> session_ids;
  for (const auto& r : s.query("SELECT id FROM seances WHERE cabinet_id = :c ORDER BY id", {{"c", practice.cabinet_id}}))
    session_ids.push_back(r.get<std::int64_t>("id"));
  s.begin();
  for (int i = 0; i < tasks; ++i) {
    models::Tache t;
    t.cabinet_id = practice.cabinet_id;
    t.titre = "Tâche " + std::to_string(i);
    t.colonne_id = cols[static_cast<std::size_t>(i) % cols.size()].id;
    t.created_by = practice.practitioners[static_cast<std::size_t>(i) % practice.practitioners.size()];
    t.priorite = i % 7 == 0 ? "Urgent" : "Normal";
    t.is_archived = i >= on_board;
    t.ordre = i;
    if (i % 3 == 0 && !session_ids.empty())
      t.description = "Relance\nSéance #" + std::to_string(session_ids[static_cast<std::size_t>(i) % session_ids.size()]) +
                      " du 2026-01-01";
    const auto id = models::Tache::create(s, t).id;
    if (i < on_board) {
      s.execute("INSERT INTO tache_etiquette_associations (tache_id, etiquette_id) VALUES (:t, :e)",
                {{"t", id}, {"e", labels[static_cast<std::size_t>(i) % labels.size()]}});
      s.execute("INSERT INTO tache_assignations (tache_id, user_id, assigned_by) VALUES (:t, :u, :u)",
                {{"t", id}, {"u", practice.practitioners[static_cast<std::size_t>(i + 1) % practice.practitioners.size()]}});
      for (int k = 0; k < i % 4; ++k)
        s.execute("INSERT INTO sous_taches (tache_id, titre, is_completed, ordre, created_by) VALUES (:t, 'Étape', :d, :o, :u)",
                  {{"t", id}, {"d", k % 2 == 0}, {"o", k + 1}, {"u", practice.practitioners[0]}});
    }
  }
  for (const auto& [trigger, delay] : {std::pair{models::taches::kTriggerPayment, 30}, {models::taches::kTriggerBilan, 0}}) {
    models::RegleAutomatique r;
    r.cabinet_id = practice.cabinet_id;
    r.nom = trigger;
    r.type_declencheur = trigger;
    r.titre_tache = "Relance {patient}";
    r.colonne_id = cols[0].id;
    r.delai_jours = delay;
    r.created_by = practice.practitioners[0];
    models::RegleAutomatique::create(s, r);
  }
  s.commit();
  s.execute("ANALYZE");
  s.commit();
  // The rules open their tasks on this practice's board: they are archived after the timed runs, so that the
  // page measured is the board of BENCH_BOARD tasks it was seeded with.
  const auto last_seeded = s.scalar("SELECT MAX(id) FROM taches")->as<std::int64_t>();
  static const int observer = sql::add_statement_observer([](std::string_view text, double ms) {
    std::lock_guard<std::mutex> hold(statement_log.lock);
    if (!statement_log.on) return;
    auto& kind = statement_log.by_kind[std::string(text.substr(0, std::min<std::size_t>(text.size(), 60)))];
    ++kind.first;
    kind.second += ms;
  });
  (void)observer;
  for (const char* run : {"first", "second"}) {
    statement_log.on = true;
    const auto start = std::chrono::steady_clock::now();
    const auto paid = taches::check_paiement_non_effectue(s, utils::local_today());
    const auto assessed = taches::check_bilan_non_valide(s, utils::local_today());
    const auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
    statement_log.on = false;
    std::printf("Rule run (%s): %d + %d tasks opened in %.0f ms\n", run, paid.created, assessed.created, ms);
    print_statements();
  }
  s.begin();
  s.execute("UPDATE taches SET is_archived = :on WHERE cabinet_id = :c AND id > :last",
            {{"on", true}, {"c", practice.cabinet_id}, {"last", last_seeded}});
  s.commit();
  const auto n = s.scalar("SELECT COUNT(*) FROM taches")->as<std::int64_t>();
  const auto sessions = s.scalar("SELECT COUNT(*) FROM seances")->as<std::int64_t>();
  const auto bilans = s.scalar("SELECT COUNT(*) FROM bilans")->as<std::int64_t>();
  time_phases(s, practice.cabinet_id, bench::env_int("BENCH_PHASE_RUNS", 200));
  std::printf("Seeded %lld billing sessions, %lld assessments, %lld tasks (%d on the board)\n",
              static_cast<long long>(sessions), static_cast<long long>(bilans), static_cast<long long>(n), on_board);
}

}  // namespace

int main(int argc, char** argv) {
  return qn::bench::serve_benchmark("task_board_bench", argc, argv, 16, [](qn::App& app) {
    seed(app, qn::bench::env_int("BENCH_PATIENTS", 6667), qn::bench::env_int("BENCH_ASSESSMENTS", 5000),
         qn::bench::env_int("BENCH_TASKS", 3000), qn::bench::env_int("BENCH_BOARD", 500));
  });
}
