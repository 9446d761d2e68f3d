// The application in the `testing` mode behind the real HTTP server, server edition (PostgreSQL given,
// sessions and caches in the Redis given), on a practice seeded here for patient_pages_bench.sh: a
// practitioner `bench` (password "mot de passe du banc") who created BENCH_PATIENTS patients (10,000),
// one of whom ("ZZ TIMELINE") has BENCH_TIMELINE timeline entries (200) spread over the five sources.
// Usage: patient_pages_bench DATABASE_URL REDIS_URL [THREADS=64]
// Prints "Timeline patient: ID", then "Listening on http://127.0.0.1:PORT", and serves until SIGTERM.
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "bench/bench_server.hpp"
#include "app/app.hpp"
#include "app/factory.hpp"
#include "app/models/bilan.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/document.hpp"
#include "app/models/patient.hpp"
#include "app/models/patient_file.hpp"
#include "app/models/reeducation.hpp"
#include "app/models/user.hpp"
#include "config/config.hpp"
#include "framework/http/rate_limiter.hpp"
#include "framework/http/server.hpp"
#include "framework/http/web_app.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"

namespace {

using namespace qn;

// Fills the practice through one session and returns the id of the timeline patient, the one value
// main has to print. The ordinary patients give the lists their volume; the timeline entries all
// belong to that last patient.
std::int64_t seed(App& app, int patients, int timeline) {
  auto s = app.db->session();
  models::Role::insert_roles(s);
  models::Permission::insert_permissions(s);
  const auto cabinet = models::Cabinet::create_default_cabinet(s).id;
  const auto user = qn::bench::bench_user(s, cabinet, "bench");

  static const char* const kNoms[] = {"MARTIN", "BERNARD", "THOMAS", "PETIT", "ROBERT", "RICHARD", "DURAND",
                                      "DUBOIS", "MOREAU", "LAURENT", "SIMON", "MICHEL", "LEFEBVRE", "LEROY"};
  static const char* const kPrenoms[] = {"Jean", "Marie", "Paul", "Claire", "Louis", "Emma", "Hugo", "Léa"};
  for (int i = 0; i < patients; ++i) {
    models::Patient p;
    p.cabinet_id = cabinet;
    // The suffix keeps each surname unique: the first 14 patients have the plain names, i = 14 is
    // "MARTIN 1" and i = 29 is "BERNARD 2". The 14 here and the 8 below are the array lengths and
    // must change with them.
    p.nom = std::string(kNoms[i % 14]) + (i >= 14 ? " " + std::to_string(i / 14) : "");
    p.prenom = kPrenoms[i % 8];
    // Birthdays all fall in January, on days 1 to 28: i = 100 gives 17 January 1960.
    p.date_naissance = sql::Timestamp{std::chrono::sys_days{std::chrono::year{1940 + i % 80} / 1 / (1 + i % 28)}.time_since_epoch()};
    p.sexe = i % 2 ? "F" : "M";
    // 10 + i % 90 stays between 10 and 99, so the number keeps its two-digit groups.
    p.telephone = "06 12 34 " + std::to_string(10 + i % 90) + " 00";
    p.created_by = user;
    models::Patient::create(s, p);
  }
  models::Patient p;
  p.cabinet_id = cabinet;
  // Sorts after all the surnames above, so this patient comes last in a list ordered by name.
  p.nom = "ZZ TIMELINE";
  p.prenom = "Chronologie";
  p.date_naissance = sql::Timestamp{std::chrono::sys_days{std::chrono::year{1975} / 5 / 5}.time_since_epoch()};
  p.sexe = "F";
  p.created_by = user;
  const auto patient = models::Patient::create(s, p).id;

  models::ActeType acte;
  acte.cabinet_id = cabinet;
  acte.nom = "Contrôle orthoptique";
  acte.categorie = "controle";
  acte.tarif_ngap_ccam = 2500;
  acte.created_by = user;
  // Created before the loop because the billing sessions there refer to this id.
  const auto acte_id = models::ActeType::create(s, acte).id;
  // Entries stand three days apart from 1 January 2024, so i = 10 falls on 31 January. Nothing
  // depends on today's date, and each seeding gives the same timeline.
  const auto day = [](int i) {
    return sql::Timestamp{std::chrono::sys_days{std::chrono::year{2024} / 1 / 1}.time_since_epoch() +
                          std::chrono::days{i * 3}};
  };
  for (int i = 0; i < timeline; ++i) {
    // Taking the sources in turn gives each a fifth of the entries, 40 out of 200, and puts
    // neighbouring dates in different tables. A page of the timeline therefore has to merge all
    // five.
    switch (i % 5) {
      case 0: {
        models::Bilan b;
        b.cabinet_id = cabinet;
        b.patient_id = patient;
        b.orthophoniste_id = user;
        // Both dates get the same day, so the assessment keeps its place whichever of them is
        // read.
        b.date_creation = day(i);
        b.date_bilan = day(i);
        b.conclusion_generale = "Bilan orthoptique sans particularité, convergence à surveiller.";
        models::Bilan::create(s, b);
        break;
      }
      case 1: {
        models::SeanceReeducation r;
        r.cabinet_id = cabinet;
        r.patient_id = patient;
        r.date_seance = day(i);
        r.type_reeducation = "vision_binoculaire";
        r.axe_travaille = "convergence";
        r.duree = 30;
        // Within this case i ends in 1 or 6, so those are the only two scores seeded.
        r.score = i % 10;
        r.created_by = user;
        models::SeanceReeducation::create(s, r);
        break;
      }
      case 2: {
        models::Seance se;
        se.cabinet_id = cabinet;
        se.patient_id = patient;
        se.acte_type_id = acte_id;
        se.orthoptiste_id = user;
        se.date_seance = day(i);
        se.montant_total = 2500;
        models::Seance::create(s, se);
        break;
      }
      case 3: {
        models::Document d;
        d.cabinet_id = cabinet;
        d.patient_id = patient;
        d.created_by_id = user;
        d.type_document = "ordonnance";
        d.date_document = day(i);
        models::Document::create(s, d);
        break;
      }
      default: {
        models::PatientFile f;
        f.cabinet_id = cabinet;
        f.patient_id = patient;
        f.uploaded_by_id = user;
        f.filename = "courrier-" + std::to_string(i) + ".pdf";
        // seed writes no file at this path, and all the rows share it: they serve to be listed,
        // not downloaded.
        f.storage_path = std::to_string(cabinet) + "/cabinet/patients/" + std::to_string(patient) + "/documents/recus/f.pdf";
        f.file_type = "pdf";
        f.file_size = 120000;
        // The only date set on a file here; it is given explicitly to spread the files over the
        // timeline like the other sources.
        f.created_at = day(i);
        models::PatientFile::create(s, f);
      }
    }
  }
  // Other database sessions cannot see the seeded rows until this commit.
  s.commit();
  return patient;
}

}  // namespace

int main(int argc, char** argv) {
  // The callback prints the patient's id only after seed has committed, so a script that reads the
  // line can ask for that patient's rows.
  return qn::bench::serve_benchmark("patient_pages_bench", argc, argv, 64, [](qn::App& app) {
    const auto patient = seed(app, qn::bench::env_int("BENCH_PATIENTS", 10000), qn::bench::env_int("BENCH_TIMELINE", 200));
    std::printf("Timeline patient: %lld\n", static_cast<long long>(patient));
  });
}
