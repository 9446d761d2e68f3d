// Times the rehabilitation session lookup and one patient's figures on a practice of 60,000 sessions
// (2,000 patients, one of them followed over 300 sessions), on the database the URL names. Prints one
// line per measure: median and 95th percentile in milliseconds.
//
//   seance_reeducation_bench DATABASE_URL [SESSIONS] [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include <soci/soci.h>

#include "app/models/cabinet.hpp"
#include "app/models/patient.hpp"
#include "app/models/reeducation.hpp"
#include "app/models/session_type.hpp"
#include "app/models/user.hpp"
#include "app/module.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/schema.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// QUENTIN is deliberately absent from this pool: that surname belongs to the followed patient
// alone, which is what makes the one-patient search single. Adding it here would change that
// measure.
const char* const kNoms[] = {"MARTIN", "BERNARD", "DUBOIS", "THOMAS", "ROBERT", "RICHARD", "PETIT", "DURAND",
                             "LEROY", "MOREAU", "SIMON", "LAURENT", "LEFÈVRE", "MICHEL", "GARCIA", "DAVID",
                             "BERTRAND", "ROUX", "VINCENT", "FOURNIER", "MOREL", "GIRARD", "ANDRÉ", "MERCIER"};
// With 16 names drawn evenly, each falls to about 125 of the 2,000 patients. "Éloïse" must stay in
// the pool, since the many-patients search looks for it, typed without its accents.
const char* const kPrenoms[] = {"Jean", "Marie", "Éloïse", "Lucas", "Léa", "Hugo", "Chloé", "Louis", "Zoé",
                                "Gabriel", "Inès", "Raphaël", "Jade", "Arthur", "Louise", "Jules"};
const char* const kTypes[] = {"vision_binoculaire", "fatigue_visuelle", "neurovisuelle", "basse_vision",
                              "motrice_posturale"};
const char* const kAxes[] = {"Convergence", "Stéréoscopie", "Fusion binoculaire", "Accommodation", "Saccades oculaires",
                             "Poursuites", "Exploration visuelle", "Vergences"};
// Each observation joins two of these phrases. None may contain "nystagmus", which the seeding
// adds to a few rows itself so that the search for a rare word stays rare.
const char* const kPhrases[] = {"Patient coopératif, bonne attention.",
                                "Fatigue en fin de séance, exercices raccourcis.",
                                "Progrès nets sur la convergence de près.",
                                "Difficultés de fixation, reprise des exercices de base.",
                                "Travail sur écran bien toléré, pauses régulières.",
                                "Motivation en hausse, exercices à domicile faits."};

// Returns the practice's id and sets `followed` to the patient with the long history. The
// practice's name marks a seeded database: when it is found, nothing is written and `sessions` is
// ignored, so another size needs a fresh database. The tables must already exist.
std::int64_t ensure_practice(qn::sql::Session& s, int sessions, std::int64_t& followed) {
  if (auto id = s.scalar("SELECT id FROM cabinets WHERE nom = 'Cabinet banc séances'")) {
    followed = s.scalar("SELECT id FROM patients WHERE nom = 'QUENTIN'")->as_int();
    return id->as_int();
  }
  qn::models::Cabinet c;
  c.nom = "Cabinet banc séances";
  c = qn::models::Cabinet::create(s, c);
  // The roles go in before the lookup, because value() on the next line needs "Praticien" to be
  // found.
  qn::models::Role::insert_roles(s);
  const std::int64_t role_id = qn::models::Role::find_by_name(s, "Praticien").value().id;
  qn::models::User u;
  u.cabinet_id = c.id;
  u.username = "praticien_seances";
  u.email = "praticien_seances@exemple.fr";
  u.first_name = "Prénom";
  u.last_name = "Nom";
  u.role_id = role_id;
  u.password_hash = "x";
  const auto user = qn::models::User::create(s, u).id;
  qn::models::SessionType::create_defaults_for_cabinet(s, c);
  // A constant seed makes a new database receive the same draws for the same session count. The
  // draws share one sequence, so adding or moving one changes the data that follows it.
  std::mt19937 rng(42);
  std::vector<std::int64_t> patients;
  for (int i = 0; i < 2000; ++i) {
    qn::models::Patient p;
    p.cabinet_id = c.id;
    p.created_by = user;
    // Patient 0 takes the reserved name without drawing. For the others, every fifth gets its
    // index as a suffix, such as "DUBOIS-15", which adds distinct surnames to the 24 of the pool.
    p.nom = i == 0 ? std::string("QUENTIN") : std::string(kNoms[rng() % std::size(kNoms)]) + (i % 5 == 0 ? "-" + std::to_string(i) : "");
    p.prenom = i == 0 ? "Zoé" : kPrenoms[rng() % std::size(kPrenoms)];
    // Birth years run from 1950 to 2009, always on 1 January.
    p.date_naissance = std::chrono::sys_days(std::chrono::year{1950 + static_cast<int>(rng() % 60)} /
                                             std::chrono::month{1} / std::chrono::day{1});
    p.sexe = i % 2 ? "M" : "F";
    patients.push_back(qn::models::Patient::create(s, p).id);
  }
  followed = patients[0];
  const auto start = std::chrono::sys_days(std::chrono::year{2022} / std::chrono::month{1} / std::chrono::day{1});
  // With 60,000 sessions, indexes 0 to 299 go to the followed patient and the other 59,700 are
  // spread over 1,999 patients, about 30 each. A count below 300 goes entirely to the followed
  // patient.
  for (int i = 0; i < sessions; ++i) {
    qn::models::SeanceReeducation r;
    r.cabinet_id = c.id;
    // The followed patient has 300 sessions; the others share the rest.
    r.patient_id = i < 300 ? followed : patients[1 + rng() % (patients.size() - 1)];
    r.created_by = user;
    // Dates fall 0 to 1,399 days after 1 January 2022, thus up to 31 October 2025. They are drawn
    // at random, so the order of insertion says nothing about which sessions are the latest.
    r.date_seance = start + std::chrono::days(static_cast<int>(rng() % 1400));
    r.type_reeducation = kTypes[rng() % std::size(kTypes)];
    r.axe_travaille = kAxes[rng() % std::size(kAxes)];
    // Gives 30, 45, 60 or 75.
    r.duree = 30 + static_cast<int>(rng() % 4) * 15;
    r.score = static_cast<int>(rng() % 11);
    std::string obs = std::string(kPhrases[rng() % std::size(kPhrases)]) + " " + kPhrases[rng() % std::size(kPhrases)];
    // Matches indexes 7, 3007, 6007 and so on up to 57007: 20 rows out of 60,000. Index 7 is one
    // of the followed patient's sessions.
    if (i % 3000 == 7) obs += " Nystagmus observé en regard latéral.";
    r.observations = obs;
    r.prochain_objectif = "Poursuivre le travail engagé.";
    qn::models::SeanceReeducation::create(s, r);
  }
  // PostgreSQL refuses VACUUM inside a transaction block, so the rows are committed first. ANALYZE
  // then refreshes the planner's statistics, without which the timings could reflect plans chosen
  // for nearly empty tables.
  s.commit();
  if (s.is_postgresql()) s.raw() << "VACUUM ANALYZE";
  else s.execute("ANALYZE");
  return c.id;
}

// Times each call of `run` separately, after five untimed ones. `run` returns a count so that the
// printed line also shows what was found; the count kept is that of the last round. `rounds` must
// be at least 1, as the figures are read out of `ms`.
void measure(const char* label, int rounds, const std::function<std::size_t()>& run) {
  for (int i = 0; i < 5; ++i) run();  // warm the caches
  std::vector<double> ms;
  std::size_t rows = 0;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    rows = run();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  // The percentiles are positions in the sorted times: with 100 rounds, the median is ms[50] and
  // the 95th percentile ms[95].
  std::sort(ms.begin(), ms.end());
  std::printf("%-48s median %7.3f ms   p95 %7.3f ms   (%zu rows)\n", label, ms[ms.size() / 2],
              ms[std::min(ms.size() - 1, ms.size() * 95 / 100)], rows);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DATABASE_URL [SESSIONS] [ROUNDS]\n", argv[0]);
    return 2;
  }
  const int sessions = argc > 2 ? std::atoi(argv[2]) : 60000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 100;
  // The tables are registered before the schema is synchronised, and the schema is committed
  // before the seeding looks for its practice.
  qn::register_module_tables();
  auto db = qn::sql::Database::open(argv[1]);
  auto s = db->session();
  qn::sql::sync_schema(s);
  s.commit();
  std::int64_t followed = 0;
  const auto cabinet = ensure_practice(s, sessions, followed);
  using qn::models::SeanceReeducation;
  std::printf("%s, %d sessions\n", s.is_postgresql() ? "PostgreSQL" : "SQLite", sessions);
  measure("search \"\" (latest 50)", rounds, [&] { return SeanceReeducation::search(s, "", cabinet).size(); });
  measure("search a name, one patient \"quentin\"", rounds,
          [&] { return SeanceReeducation::search(s, "quentin", cabinet).size(); });
  measure("search a name, many patients \"eloise\"", rounds,
          [&] { return SeanceReeducation::search(s, "eloise", cabinet).size(); });
  // On the default data the word stands in 20 observations, so nearly all of the practice's rows
  // do not match.
  measure("search a word in few observations \"nystagmus\"", rounds,
          [&] { return SeanceReeducation::search(s, "nystagmus", cabinet).size(); });
  measure("search, no match \"zzzz\"", rounds, [&] { return SeanceReeducation::search(s, "zzzz", cabinet).size(); });
  // The count printed here is the total held in the summary, not a number of rows fetched: 300
  // when at least that many sessions were seeded.
  measure("patient summary (300 sessions)", rounds, [&] {
    return SeanceReeducation::get_stats_patient(s, followed)["nb_total"].get<std::size_t>();
  });
  measure("patient score series (300 sessions)", rounds,
          [&] { return SeanceReeducation::get_progress_stats(s, followed).size(); });
  return 0;
}
