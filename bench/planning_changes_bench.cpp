// The appointment changes behind the real server on a busy practice's year (bench/busy_practice.hpp: eight
// practitioners "agenda0" to "agenda7", password "mot de passe du banc", about 50,000 appointments), for
// planning_changes_bench.sh: the edit page's save, the cancellation page, and the declaration of a
// two-week absence that cancels a practitioner's appointments, the practice's change and cancellation
// mails switched off. Usage: planning_changes_bench DATABASE_URL REDIS_URL|memory [THREADS=4]
// Writes, in its working folder, edits.txt ("ID PATIENT PRACTITIONER START END" per line: agenda0's
// appointment and the shorter interval it gets, always free), cancels.txt (agenda0's appointment ids) and absences.txt
// ("PRACTITIONER FIRST_DAY LAST_DAY" per line, for the secretary "secretariat"); prints the mean number
// of appointments each absence cancels; then serves until SIGTERM.
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "app/models/email.hpp"
#include "app/models/roles.hpp"
#include "app/planning/availability.hpp"
#include "app/utils/dates.hpp"
#include "bench/bench_server.hpp"
#include "bench/busy_practice.hpp"
#include "framework/sql/database.hpp"

namespace {

using namespace std::chrono;

constexpr int kChangeRuns = 300;  // edits and cancellations, each on an appointment of its own
constexpr int kAbsenceRuns = 21;  // three fortnights for each of seven practitioners

std::string changes_minute(qn::sql::Timestamp t) { return qn::sql::format_iso(t).substr(0, 16); }

}  // namespace

int main(int argc, char** argv) {
  return qn::bench::serve_benchmark("planning_changes_bench", argc, argv, 4, [](qn::App& app) {
    const auto practice = qn::bench::seed_busy_practice(app);
    auto s = app.db->session();
    {
      auto mails = qn::models::ParametresEmail::get_parametres(s, practice.cabinet_id);
      mails.modification_rdv_actif = false;
      mails.annulation_rdv_actif = false;
      mails.save(s);
    }
    qn::models::User secretary;
    secretary.cabinet_id = practice.cabinet_id;
    secretary.username = "secretariat";
    secretary.email = "secretariat@exemple.fr";
    secretary.first_name = "Sam";
    secretary.last_name = "Secrétariat";
    secretary.role_id = qn::models::Role::find_by_name(s, qn::models::roles::kSecretaire).value().id;
    secretary.set_password("mot de passe du banc");
    qn::models::User::create(s, secretary);
    s.commit();

    // agenda0's appointments from tomorrow on: the first that a shorter interval keeps free are edited,
    // the next ones cancelled.
    const qn::sql::Timestamp tomorrow{floor<days>(qn::utils::local_today()) + days{1}};
    const auto who = practice.practitioners[0];
    std::ofstream edits("edits.txt"), cancels("cancels.txt"), absences("absences.txt");
    int edited = 0, cancelled = 0;
    for (const auto& r : s.query("SELECT id, patient_id, date_debut, date_fin FROM rendezvous WHERE cabinet_id = :c AND "
                                 "orthoptiste_id = :o AND statut = :st AND date_debut >= :from ORDER BY date_debut, id",
                                 {{"c", practice.cabinet_id}, {"o", who}, {"st", qn::models::kStatutConfirme}, {"from", tomorrow}})) {
      if (edited == kChangeRuns && cancelled == kChangeRuns) break;
      const auto id = r.get<std::int64_t>("id");
      const auto start = r.get<qn::sql::Timestamp>("date_debut");
      const auto end = r.get<qn::sql::Timestamp>("date_fin") - minutes{5};
      if (edited < kChangeRuns) {
        if (!qn::planning::check_disponibilite(s, practice.cabinet_id, who, start, end, id).available) continue;
        edits << id << ' ' << r.get<std::int64_t>("patient_id") << ' ' << who << ' ' << changes_minute(start) << ' '
              << changes_minute(end) << '\n';
        ++edited;
      } else {
        cancels << id << '\n';
        ++cancelled;
      }
    }
    // Two weeks from the week after next, for agenda1 to agenda7 in turn.
    std::int64_t covered = 0;
    for (int i = 0; i < kAbsenceRuns; ++i) {
      const auto practitioner = practice.practitioners[1 + static_cast<std::size_t>(i) % 7];
      const qn::sql::Timestamp first = tomorrow + days{14 + 14 * (i / 7)};
      const qn::sql::Timestamp last = first + days{13};
      covered += s.scalar("SELECT COUNT(*) FROM rendezvous WHERE cabinet_id = :c AND orthoptiste_id = :o AND statut IN "
                          "(:a, :b) AND date_debut >= :from AND date_debut < :to",
                          {{"c", practice.cabinet_id}, {"o", practitioner}, {"a", qn::models::kStatutConfirme},
                           {"b", qn::models::kStatutEnAttente}, {"from", first}, {"to", last + days{1}}})
                     ->as_int();
      absences << practitioner << ' ' << qn::utils::iso_date(first) << ' ' << qn::utils::iso_date(last) << '\n';
    }
    s.rollback();
    std::printf("Edits: %d\nCancellations: %d\nAbsences: %d, cancelling %.0f appointments each on average\n", edited,
                cancelled, kAbsenceRuns, static_cast<double>(covered) / kAbsenceRuns);
  });
}
