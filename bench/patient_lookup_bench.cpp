// Times the patient lookup and a page of the patient list on one practice of 10,000 patients, as the
// patient service runs them (practice, sharing filter, folded names, count and page), on the database
// the URL names. Prints one line per measure: median and 95th percentile in milliseconds. On PostgreSQL the
// lookup's indexes are created as the schema step does (BENCH_TRIGRAM=0 leaves them out, for comparison)
// and the plan of each lookup is printed (EXPLAIN ANALYZE).
//
//   patient_lookup_bench DATABASE_URL [PATIENTS] [ROUNDS]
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
#include "app/models/patient_lookup_index.hpp"
#include "app/models/user.hpp"
#include "app/module.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/services/records/patient_service.hpp"
#include "app/services/redis_service.hpp"
#include "framework/kv/local_store.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/schema.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// The searches in main count on these names: "mar" begins MARTIN and MARTINEZ, "dup" begins
// DUPONT, and "lefevre" meets LEFÈVRE only once accents are folded. No name here contains "zzz",
// which keeps the no-match measure at zero rows.
const char* const kNoms[] = {"MARTIN", "BERNARD", "DUBOIS", "THOMAS", "ROBERT", "RICHARD", "PETIT", "DURAND",
                             "LEROY", "MOREAU", "SIMON", "LAURENT", "LEFÈVRE", "MICHEL", "GARCIA", "DAVID",
                             "BERTRAND", "ROUX", "VINCENT", "FOURNIER", "MOREL", "GIRARD", "ANDRÉ", "MERCIER",
                             "DUPONT", "LAMBERT", "BONNET", "FRANÇOIS", "MARTINEZ", "LEGRAND", "GARNIER", "FAURE"};
const char* const kPrenoms[] = {"Jean", "Marie", "Éloïse", "Lucas", "Léa", "Hugo", "Chloé", "Louis", "Zoé",
                                "Gabriel", "Inès", "Raphaël", "Jade", "Arthur", "Louise", "Jules", "Ambre",
                                "Noé", "Anaïs", "Théo", "Célia", "Maël", "Emma", "Adèle"};

// Finds the practice by its name and seeds only when it is absent. The patients argument counts
// only on that first run: to measure another size, start from an empty database.
std::int64_t ensure_practice(qn::sql::Session& s, int patients) {
  // The doubled quote is SQL's escape for the apostrophe. The text must stay equal to c.nom below,
  // or each run would seed one more practice.
  if (auto id = s.scalar("SELECT id FROM cabinets WHERE nom = 'Cabinet banc d''essai'")) return id->as_int();
  qn::models::Cabinet c;
  c.nom = "Cabinet banc d'essai";
  const auto cabinet = qn::models::Cabinet::create(s, c).id;
  // Roles go in first, because value() on the next line throws if "Praticien" is not found.
  qn::models::Role::insert_roles(s);
  const std::int64_t role_id = qn::models::Role::find_by_name(s, "Praticien").value().id;
  std::vector<std::int64_t> users;
  for (int i = 0; i < 3; ++i) {
    qn::models::User u;
    u.cabinet_id = cabinet;
    u.username = "praticien" + std::to_string(i);
    u.email = u.username + "@exemple.fr";
    u.first_name = "Prénom";
    u.last_name = "Nom";
    u.role_id = role_id;
    u.password_hash = "x";
    users.push_back(qn::models::User::create(s, u).id);
  }
  // The practitioner 0 was opened the patients of practitioner 1; practitioner 2's stay hidden.
  s.insert("practitioner_sharing_grants", {{"cabinet_id", cabinet},
                                           {"grantor_id", users[1]},
                                           {"grantee_id", users[0]},
                                           {"can_access_patients", true},
                                           {"created_at", qn::sql::utc_now()},
                                           {"updated_at", qn::sql::utc_now()}});
  // A fixed seed gives the same surnames and first names on each seeding, so timings can be
  // compared between runs. Each patient takes five draws; one more draw in the loop would change
  // the patients that follow.
  std::mt19937 rng(42);
  for (int i = 0; i < patients; ++i) {
    qn::models::Patient p;
    p.cabinet_id = cabinet;
    // Patients go to the three practitioners in turn. With 10,000 patients, practitioner 0 created
    // 3,334 and reaches 3,333 more through the grant, so the sharing filter has a third of the
    // table to reject.
    p.created_by = users[static_cast<std::size_t>(i % 3)];
    // One patient in seven gets a surname of its own, such as one ending in "-14" for i = 14. The
    // rest share 32 surnames, so sorting by name meets many ties.
    p.nom = std::string(kNoms[rng() % std::size(kNoms)]) + (i % 7 == 0 ? "-" + std::to_string(i) : "");
    p.prenom = kPrenoms[rng() % std::size(kPrenoms)];
    // Days stop at 28 so that each drawn date exists in whichever month comes with it; years run
    // from 1940 to 2019.
    p.date_naissance = std::chrono::sys_days(std::chrono::year{1940 + static_cast<int>(rng() % 80)} /
                                             std::chrono::month{static_cast<unsigned>(1 + rng() % 12)} /
                                                 std::chrono::day{static_cast<unsigned>(1 + rng() % 28)});
    p.sexe = i % 2 ? "M" : "F";
    p.telephone = "06" + std::to_string(10000000 + i);
    // Fifteen characters and the terminator: "1", then i padded to 14 digits, so i = 42 gives
    // 100000000000042 and no two patients share a number.
    char nir[16];
    std::snprintf(nir, sizeof nir, "1%014d", i);
    p.numero_securite_sociale = nir;
    p.is_active = i % 10 != 0;
    qn::models::Patient::create(s, p);
  }
  // PostgreSQL refuses VACUUM inside a transaction block, so the seeding has to be committed
  // before the statement below.
  s.commit();
  // What the autovacuum does to a table that stopped changing: statistics and the visibility map.
  // (VACUUM runs outside a transaction, so on the driver's session itself.)
  if (s.is_postgresql()) s.raw() << "VACUUM ANALYZE patients";
  else s.execute("ANALYZE");
  return cabinet;
}

// The plan of the lookup's statement as Patient::search writes it, with its values.
void explain(qn::sql::Session& s, const qn::services::data_sharing::Viewer& viewer, std::int64_t cabinet,
             const std::string& term) {
  const auto scope = qn::services::data_sharing::patient_lookup_scope(s, nullptr, &viewer, cabinet);
  qn::models::PatientSearch args;
  args.query = term;
  args.cabinet_id = cabinet;
  auto lookup = qn::models::Patient::search_condition({scope->condition, scope->params}, args);
  // Added after search_condition, whose parameters are kept beside it. The value equals the limit
  // main gives to service.search; with another limit the planner could choose another plan.
  lookup.params.emplace_back("lookup_limit", 10);
  std::printf("plan of the lookup \"%s\":\n", term.c_str());
  // ANALYZE really runs the query, and each returned row is one line of the plan. This form of
  // EXPLAIN is PostgreSQL's, which is why main calls explain only on that database.
  for (const auto& r : s.query("EXPLAIN (ANALYZE, COSTS OFF) SELECT p.id FROM patients p WHERE " + lookup.condition +
                                   " ORDER BY p.nom, p.prenom, p.id LIMIT :lookup_limit",
                               lookup.params))
    std::printf("    %s\n", r.at(0).as_string().c_str());
}

// Sorts the timings and reads the figures by position: 200 rounds give ms[100] as the median and
// ms[190] as the 95th percentile. rounds must be at least 1, since both are read without a test
// for an empty vector.
void measure(const char* label, int rounds, const std::function<std::size_t()>& run) {
  for (int i = 0; i < 5; ++i) run();  // warm the caches
  std::vector<double> ms;
  std::size_t rows = 0;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    // Keeps the last run's row count for the printed line, where an unexpected zero shows that a
    // search matched nothing.
    rows = run();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-44s median %6.3f ms   p95 %6.3f ms   (%zu rows)\n", label, ms[ms.size() / 2],
              ms[std::min(ms.size() - 1, ms.size() * 95 / 100)], rows);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DATABASE_URL [PATIENTS] [ROUNDS]\n", argv[0]);
    return 2;
  }
  const int patients = argc > 2 ? std::atoi(argv[2]) : 10000;
  const int rounds = argc > 3 ? std::atoi(argv[3]) : 200;
  qn::register_module_tables();
  auto db = qn::sql::Database::open(argv[1]);
  auto s = db->session();
  // The schema has to exist before ensure_practice, whose first statement already reads cabinets.
  qn::sql::sync_schema(s);
  s.commit();
  const auto cabinet = ensure_practice(s, patients);
  const char* trigram = std::getenv("BENCH_TRIGRAM");
  // Only the exact value "0" leaves the indexes out; unset or any other text creates them. The
  // pointer is tested first because getenv returns null for an unset variable. main drops no
  // index, so the comparison needs a database where they were not created before.
  if (s.is_postgresql() && !(trigram && std::string(trigram) == "0")) {
    std::printf("trigram index: %s\n", qn::models::install_patient_lookup_indexes(s) ? "yes" : "refused");
    // The ANALYZE done while seeding came before these indexes, and PostgreSQL gathers statistics
    // on an index's expressions only once the index exists.
    s.raw() << "ANALYZE patients";
  }
  // Looked up again because ensure_practice returns only the practice's id, and creates no user
  // when the practice was already there. praticien0 is the one who received the grant.
  const auto user = s.scalar("SELECT id FROM users WHERE username = 'praticien0' AND cabinet_id = :c", {{"c", cabinet}});
  const qn::services::data_sharing::Viewer viewer{user->as_int(), cabinet, "Praticien"};

  auto cache = std::make_shared<qn::services::RedisService>(std::make_shared<qn::kv::LocalStore>(true),
                                                            std::make_shared<qn::kv::LocalStore>(true),
                                                            std::make_shared<qn::kv::LocalStore>(false));
  qn::services::PatientService service(cache, nullptr);
  std::printf("%s, %d patients\n", s.is_postgresql() ? "PostgreSQL" : "SQLite", patients);
  if (s.is_postgresql())
    for (const char* term : {"mar", "dup", "eloise mar", "zzz"}) explain(s, viewer, cabinet, term);
  measure("autocomplete \"mar\" (10 rows)", rounds, [&] { return service.search(s, viewer, cabinet, "mar", 10).size(); });
  measure("autocomplete \"dup\" (10 rows)", rounds, [&] { return service.search(s, viewer, cabinet, "dup", 10).size(); });
  // Two words typed without accents: a first name, Éloïse, and the start of a surname.
  measure("autocomplete \"eloise mar\" (10 rows)", rounds,
          [&] { return service.search(s, viewer, cabinet, "eloise mar", 10).size(); });
  measure("autocomplete, no match", rounds, [&] { return service.search(s, viewer, cabinet, "zzz", 10).size(); });
  // The printed row count is the number of items on the page, not the total that the count finds.
  measure("list page 1 (20 rows + count)", rounds, [&] { return service.list(s, viewer, cabinet, "", true, 1, 20).items.size(); });
  // Page 150 holds rows 2,981 to 3,000, which shows the cost of skipping the earlier ones. A much
  // smaller PATIENTS leaves this page empty.
  measure("list page 150 (20 rows + count)", rounds,
          [&] { return service.list(s, viewer, cabinet, "", true, 150, 20).items.size(); });
  measure("list searching \"lefevre\" (page 1 + count)", rounds,
          [&] { return service.list(s, viewer, cabinet, "lefevre", true, 1, 20).items.size(); });
  return 0;
}
