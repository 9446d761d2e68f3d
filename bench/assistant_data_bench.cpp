// The desktop assistant's data side on a busy year of one practice (5,000 patients with enciphered fields,
// 40,000 billing sessions, 1,500 expenses, 3,000 tasks) in an SQLite file, as the desktop edition keeps it:
// a page of 20 patients found by a search, the year's accounting summary, and a patient update prepared
// then applied under the write lock.
// Usage: assistant_data_bench DATA_FOLDER. Prints the median and the 95th percentile of each, in ms.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "app/ai/proposals.hpp"
#include "app/ai/registry.hpp"
#include "app/factory.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/depense.hpp"
#include "app/models/patient.hpp"
#include "app/models/tache.hpp"
#include "app/models/user.hpp"
#include "app/services/keys/encryption_service_v2.hpp"
#include "app/services/keys/key_manager.hpp"
#include "app/services/keys/key_store.hpp"
#include "app/services/records/patient_service.hpp"
#include "app/services/redis_service.hpp"
#include "config/config.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/kv/local_store.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"

namespace {

using namespace std::chrono;
using namespace qn;

// These counts fix how seeded rows relate, because later loops wrap with a modulo: 40,000 sessions
// over 5,000 patients give each patient eight, while the 3,000 tasks reach only the first 3,000
// patients, one each.
constexpr int kPatients = 5000, kSessions = 40000, kExpenses = 1500, kTasks = 3000;

// Wraps at 365, so a running index stays within 2025, which is not a leap year: 0 and 365 both
// give 1 January, 364 gives 31 December. The accounting range below relies on this to cover every
// seeded row.
sql::Timestamp bench_day(int day_of_year) {
  return sys_days(year{2025} / January / day{1}) + days{day_of_year % 365};
}

// Calls fn with the run index and times each call separately, the first included, with no warm-up.
// Needs at least one run, as the sorted times are indexed without an empty check. With 50 runs the
// median is index 25 and the p95 index 47; with 20 runs the p95 is index 19, the slowest run.
template <class F>
void assistant_timed(const char* what, int runs, F&& fn) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto start = steady_clock::now();
    fn(i);
    ms.push_back(duration<double, std::milli>(steady_clock::now() - start).count());
  }
  std::sort(ms.begin(), ms.end());
  std::printf("%-52s median %6.2f ms   p95 %6.2f ms   (%d runs)\n", what, ms[ms.size() / 2],
              ms[std::min(ms.size() - 1, ms.size() * 95 / 100)], runs);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DATA_FOLDER\n", argv[0]);
    return 2;
  }
  const std::string url = "sqlite:///" + std::string(argv[1]) + "/assistant_data_bench.sqlite3";
  log::init_console(false);
  auto cfg = config::mode_config("testing", {{"DATABASE_URL", url}, {"SECRET_KEY", std::string(48, 'b')},
                                             {"SESSION_TYPE", "memory"}});
  auto app = create_app_from(cfg);
  prepare_database(*app);

  auto cache = std::make_shared<services::RedisService>(std::make_shared<kv::LocalStore>(true),
                                                        std::make_shared<kv::LocalStore>(true),
                                                        std::make_shared<kv::LocalStore>(false));
  services::KeyManager keys(nullptr, std::make_shared<services::KeyStore>(std::make_shared<kv::LocalStore>(false)), 3600);
  // Empty until the user row exists. The cipher's callback captures it by reference, so the id
  // assigned during seeding is what later calls see; it must outlive the cipher.
  std::optional<std::int64_t> signed_in;
  services::EncryptionServiceV2 cipher(keys, [&] { return signed_in; }, "poivre-du-banc", std::string(40, 's'));

  static const char* const kSurnames[] = {"Martin", "Bernard", "Thomas", "Petit", "Robert", "Richard", "Durand",
                                          "Dubois", "Moreau",  "Laurent", "Simon", "Michel", "Lefebvre", "Leroy",
                                          "Roux",   "David"};
  std::int64_t cabinet_id = 0, user_id = 0, sample_patient = 0;
  const auto seed_start = steady_clock::now();
  {
    auto s = app->db->session();
    // Roles go in before the user, whose role_id is looked up by name and would throw on a missing
    // role.
    models::Role::insert_roles(s);
    models::Permission::insert_permissions(s);
    cabinet_id = models::Cabinet::create_default_cabinet(s).id;
    user_id = s.insert("users", {{"cabinet_id", cabinet_id}, {"username", "praticien"},
                                 {"email", "praticien@exemple.fr"}, {"password_hash", "x"}, {"first_name", "Banc"},
                                 {"last_name", "Praticien"},
                                 {"role_id", models::Role::find_by_name(s, "Praticien").value().id},
                                 {"is_active", true}});
    // The key is stored under this user and practice, and signed_in set, before the first patient
    // field is handed to the cipher.
    keys.store_cabinet_key_in_session(user_id, cabinet_id, crypto::Bytes(32, 7));
    signed_in = user_id;
    std::vector<std::int64_t> patients;
    for (int i = 0; i < kPatients; ++i) {
      models::Patient p;
      p.cabinet_id = cabinet_id;
      p.created_by = user_id;
      // The modulo must match the 16 surnames. Only "Martin" contains "mar", and it falls on every
      // sixteenth index, which makes 313 patients for the search below.
      p.nom = std::string(kSurnames[i % 16]) + " " + std::to_string(i);
      p.prenom = "Prénom";
      p.sexe = i % 2 ? "F" : "M";
      // Days stop at 28 and years run from 1950 to 2009, so each date is valid: index 61 gives 6
      // March 1951.
      p.date_naissance = sys_days(year{1950 + i % 60} / March / day{static_cast<unsigned>(1 + i % 28)});
      // Adding 10 keeps the varying group at two digits, from 10 to 99.
      services::assign_patient_field(p, "telephone", "06 12 34 " + std::to_string(10 + i % 90) + " 00", &cipher, true);
      services::assign_patient_field(p, "email", "patient" + std::to_string(i) + "@exemple.fr", &cipher, true);
      services::assign_patient_field(p, "antecedents_medicaux", "Strabisme convergent", &cipher, true);
      // The ids are kept in seeding order, since sessions and tasks pick their patient by index.
      patients.push_back(models::Patient::create(s, std::move(p)).id);
    }
    sample_patient = patients[17];
    models::ActeType acte;
    acte.cabinet_id = cabinet_id;
    acte.nom = "Séance";
    acte.tarif_ngap_ccam = 2800;
    acte.created_by = user_id;
    const auto acte_id = models::ActeType::create(s, acte).id;
    static const char* const kStatuts[] = {"En attente", "Télétransmis", "Payé", "Rejeté", "Réémis"};
    for (int i = 0; i < kSessions; ++i) {
      models::Seance b;
      b.cabinet_id = cabinet_id;
      b.patient_id = patients[i % kPatients];
      b.acte_type_id = acte_id;
      b.orthoptiste_id = user_id;
      b.date_seance = bench_day(i);
      b.montant_total = 2800;
      b.part_ameli = 1680;
      // The two parts add up to 2800, except on every fiftieth session, where 1680 + 1000 leaves
      // 120 uncovered.
      b.part_mutuelle = i % 50 ? 1120 : 1000;
      // Five divides both 365 and 5,000, so all sessions of one day, and all those of one patient,
      // share a status. The sessions with an uncovered 120 all fall on "En attente".
      b.statut = kStatuts[i % 5];
      models::Seance::create(s, b);
    }
    models::DepenseCategorie cat;
    cat.cabinet_id = cabinet_id;
    cat.nom = "Fournitures";
    const auto categorie_id = models::DepenseCategorie::create(s, cat).id;
    for (int i = 0; i < kExpenses; ++i) {
      models::Depense d;
      d.cabinet_id = cabinet_id;
      d.categorie_id = categorie_id;
      d.created_by = user_id;
      d.fournisseur = "Fournisseur " + std::to_string(i % 40);
      d.date_depense = bench_day(i);
      d.montant_ht = 1000 + i;
      d.montant_ttc = 1200 + i;
      s.insert("depenses", models::Depense::fields().insert_params(d));
    }
    models::TacheColonne col;
    col.cabinet_id = cabinet_id;
    col.nom = "À faire";
    const auto colonne = models::TacheColonne::create(s, col).id;
    for (int i = 0; i < kTasks; ++i) {
      models::Tache t;
      t.cabinet_id = cabinet_id;
      t.titre = "Rappeler " + std::to_string(i);
      t.colonne_id = colonne;
      t.patient_id = patients[i % kPatients];
      t.created_by = user_id;
      t.date_echeance = bench_day(i);
      models::Tache::create(s, t);
    }
    // One commit covers the whole seed, and the session goes out of scope before the measurements
    // open their own.
    s.commit();
  }
  std::printf("seeded %d patients, %d billing sessions, %d expenses, %d tasks in %.1f s\n", kPatients, kSessions,
              kExpenses, kTasks, duration<double>(steady_clock::now() - seed_start).count());

  auto s = app->db->session();
  const auto user = models::User::find(s, user_id).value();
  // The context receives the session, cache and cipher that all three measurements share, so these
  // must stay alive until the last one ends.
  ai::Context ctx(s, user, cache.get(), &cipher);
  std::size_t shown = 0;
  // Offsets cycle through 0, 20, 40, 60 and 80, ten runs each, well inside the 313 matching
  // surnames. The row total is kept to prove that the search found something.
  assistant_timed("read_records patients, search \"mar\", page of 20", 50, [&](int i) {
    const auto page = ai::read_records(ctx, {{"resource", "patients"}, {"search", "mar"}, {"offset", (i % 5) * 20}});
    shown += page["rows"].size();
  });
  if (shown == 0) std::printf("no patient found: the search measured nothing\n");
  assistant_timed("accounting_summary of the year", 20, [&](int) {
    ai::accounting_summary(ctx, {{"date_from", "2025-01-01"}, {"date_to", "2025-12-31"}});
  });
  // Each run writes a different number, ending in 10 to 59, and the seeded one ends in 00, so no
  // update repeats the stored value.
  assistant_timed("prepare + apply a patient update (telephone)", 50, [&](int i) {
    // Opened before the proposal is prepared, so SQLite takes the write lock up front and the
    // timing includes acquiring it.
    s.begin(sql::TxMode::immediate);
    const auto proposal = ai::prepare_proposal(ctx, {{"resource", "patients"}, {"operation", "update"},
                                                     {"id", sample_patient},
                                                     {"values", {{"telephone", "06 00 00 00 " + std::to_string(10 + i)}}}});
    ai::apply_proposal(ctx, proposal);
  });
  return 0;
}
