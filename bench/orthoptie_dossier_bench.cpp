// Times the orthoptic follow-up service on a dossier of 60 session rows, each linked to its
// rehabilitation and billing sessions: a save that edits the notes of 5 rows (their carry-over
// included) and an add-session (document, rehabilitation and billing sessions in one unit of work), on
// the database the URL names. The cipher stands in for the practice key's (no key store here).
// Prints median and 99th percentile in milliseconds.
//
//   orthoptie_dossier_bench DATABASE_URL [ROUNDS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/models/cabinet.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/patient.hpp"
#include "app/models/reeducation.hpp"
#include "app/models/secure_field_cipher.hpp"
#include "app/models/session_type.hpp"
#include "app/models/user.hpp"
#include "app/module.hpp"
#include "app/orthoptie/orthoptie_service.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/schema.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using Json = nlohmann::ordered_json;

// Marks a value with a "b:" prefix instead of enciphering it, so the timings leave out the cost of
// real encryption. Both directions ignore the integer argument, so a text reads back whatever
// number it was written with.
class BenchCipher final : public qn::models::SecureFieldCipher {
 public:
  std::optional<std::string> encrypt_field(std::string_view v, std::int64_t) const override {
    return "b:" + std::string(v);
  }
  // Undoes encrypt_field: "b:abc" gives "abc", while "abc" or an empty text gives nullopt. The
  // prefix test comes first, so substr(2) runs only on a text of at least two characters.
  std::optional<std::string> decrypt_field(std::string_view t, std::int64_t) const override {
    return t.substr(0, 2) == "b:" ? std::optional<std::string>(std::string(t.substr(2))) : std::nullopt;
  }
  std::optional<std::string> compute_blind_index(std::string_view, std::int64_t) const override { return {}; }
};

// Times each call of run in elapsed time and keeps them all, as the percentiles need the full set.
// Of the statuses, the last one is printed, which shows how the final round ended.
void measure(const char* label, int rounds, const std::function<int()>& run) {
  std::vector<double> ms;
  int status = 0;
  for (int i = 0; i < rounds; ++i) {
    const auto t0 = Clock::now();
    status = run();
    ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  // Reads the percentiles by position in the sorted times: with 200 rounds, the median is ms[100]
  // and the 99th percentile ms[198], so the slowest time is left out.
  std::printf("%-52s median %7.3f ms   p99 %7.3f ms   (last status %d)\n", label, ms[ms.size() / 2],
              ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], status);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s DATABASE_URL [ROUNDS]\n", argv[0]);
    return 2;
  }
  const int rounds = argc > 2 ? std::atoi(argv[2]) : 200;
  qn::register_module_tables();
  auto db = qn::sql::Database::open(argv[1]);
  auto s = db->session();
  qn::sql::sync_schema(s);
  s.commit();

  using namespace qn::models;
  Cabinet c;
  // The clock count sets the name apart from that of an earlier run on the same database.
  c.nom = "Cabinet banc orthoptie " + std::to_string(std::chrono::system_clock::now().time_since_epoch().count());
  c = Cabinet::create(s, c);
  Role::insert_roles(s);
  User u;
  u.cabinet_id = c.id;
  // Built from the practice's id, so the practice has to be created first; the e-mail address
  // follows from it.
  u.username = "ortho_" + std::to_string(c.id);
  u.email = u.username + "@exemple.fr";
  u.first_name = "Prénom";
  u.last_name = "Nom";
  u.role_id = Role::find_by_name(s, "Praticien").value().id;
  // The run calls the service directly and signs nobody in, so no real hash is computed.
  u.password_hash = "x";
  const auto user = User::create(s, u).id;
  ActeType act;
  act.cabinet_id = c.id;
  act.nom = "Rééducation orthoptique";
  act.categorie = "reeducation";
  act.tarif_ngap_ccam = 2800;
  act.created_by = user;
  act = ActeType::create(s, act);
  SessionType::create_defaults_for_cabinet(s, c);
  auto type = SessionType::get_by_technical_name(s, c.id, "vision_binoculaire");
  if (!type) {
    SessionType t;
    t.cabinet_id = c.id;
    t.name = "Vision binoculaire";
    t.technical_name = "vision_binoculaire";
    type = SessionType::create(s, t);
  }
  // Set whether the type was found or just created, so both paths end with it linked to the act
  // above.
  type->acte_type_id = act.id;
  type->save(s);
  const auto make_patient = [&](const char* nom) {
    Patient p;
    p.cabinet_id = c.id;
    p.created_by = user;
    p.nom = nom;
    p.prenom = "Léa";
    p.date_naissance = std::chrono::sys_days(std::chrono::year{2014} / 1 / 1);
    p.sexe = "F";
    return Patient::create(s, p).id;
  };
  const auto saved_patient = make_patient("SAUVE");
  const auto added_patient = make_patient("AJOUT");
  s.commit();

  const qn::orthoptie::OrthoptieService service(std::make_shared<BenchCipher>());
  const qn::services::Actor actor{user, {}, c.id};
  // Fills a new dossier through the service's own add_seance, one row at a time, with notes from
  // "séance 0" to "séance 59".
  const auto dossier_with_rows = [&](std::int64_t patient) {
    const auto id = DossierOrthoptie::create_for_patient(s, service.cipher(), patient, c.id, user, "IDC").id;
    for (int i = 0; i < 60; ++i) {
      // Loaded again for each row, so that expected_version is the version stored at that moment
      // and not the one from before the previous addition.
      auto d = DossierOrthoptie::find_active_locked(s, id, c.id);
      const Json body{{"expected_version", d->data_version},
                      {"seance", {{"date", "2024-03-05"}, {"convergence", "FVG"}, {"notes", "séance " + std::to_string(i)}}}};
      service.add_seance(s, actor, *d, body);
    }
    return id;
  };
  const auto saved = dossier_with_rows(saved_patient);
  // A second dossier takes the additions, so the one used for the saves keeps its 60 rows.
  const auto added = dossier_with_rows(added_patient);
  std::printf("%s\n", s.is_postgresql() ? "PostgreSQL" : "SQLite");

  int round = 0;
  // The time covers the locked load and the reading of the dossier's data as well as the save
  // itself.
  measure("save, 60 rows, notes of 5 rows changed", rounds, [&] {
    auto d = DossierOrthoptie::find_active_locked(s, saved, c.id);
    Json doc = d->data(service.cipher());
    // Gives the notes a new text in each round ("tour 1", then "tour 2"), so every save has a real
    // change to store.
    ++round;
    // Rows 0, 12, 24, 36 and 48: spread over the dossier and within its 60 rows.
    for (int k = 0; k < 5; ++k) doc["seances"][k * 12]["notes"] = "tour " + std::to_string(round);
    return service.save(s, actor, *d, Json{{"expected_version", d->data_version}, {"data", doc}}).status;
  });
  // Each successful round leaves one more row: 200 of them take the dossier from 60 rows to 260,
  // so later rounds work on a larger one.
  measure("add-session (60 rows and more)", rounds, [&] {
    auto d = DossierOrthoptie::find_active_locked(s, added, c.id);
    const Json body{{"expected_version", d->data_version}, {"seance", {{"date", "2024-03-06"}, {"notes", "ajout"}}}};
    return service.add_seance(s, actor, *d, body).status;
  });
  return 0;
}
