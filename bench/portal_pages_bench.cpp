// The application in the `testing` mode behind the real HTTP server, on a practice seeded here for
// portal_pages_bench.sh: a patient with a portal account (portail@exemple.fr, password "mot de passe du
// banc") who has BENCH_BILANS assessments (300) and BENCH_SEANCES billing sessions (600), beside
// BENCH_OTHERS other patients (200) with 10 assessments and 20 billing sessions each. The request
// limiter is off: the sign-in page's own budget would refuse a run's requests, and the page's work is
// what is measured.
// Usage: portal_pages_bench DATABASE_URL REDIS_URL|memory [THREADS=16]
// Prints "Portal practice: ID", then "Listening on http://127.0.0.1:PORT", and serves until SIGTERM.
#include <chrono>
#include <cstdio>
#include <string>

#include "app/app.hpp"
#include "app/models/bilan.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/patient.hpp"
#include "app/models/portail_patient.hpp"
#include "app/models/user.hpp"
#include "bench/bench_server.hpp"
#include "framework/http/rate_limiter.hpp"
#include "framework/sql/database.hpp"

namespace {

using namespace qn;

sql::Timestamp portal_day(int i) {
  return sql::Timestamp{std::chrono::sys_days{std::chrono::year{2020} / 1 / 1}.time_since_epoch() + std::chrono::days{i}};
}

std::int64_t portal_patient(sql::Session& s, std::int64_t cabinet, std::int64_t user, const std::string& nom) {
  models::Patient p;
  p.cabinet_id = cabinet;
  p.nom = nom;
  p.prenom = "Camille";
  p.date_naissance = portal_day(0) - std::chrono::days{365 * 30};
  p.sexe = "F";
  p.created_by = user;
  return models::Patient::create(s, p).id;
}

void portal_records(sql::Session& s, std::int64_t cabinet, std::int64_t user, std::int64_t patient, std::int64_t acte,
                    int bilans, int seances) {
  for (int i = 0; i < bilans; ++i) {
    models::Bilan b;
    b.cabinet_id = cabinet;
    b.patient_id = patient;
    b.orthophoniste_id = user;
    b.date_bilan = portal_day(i * 5);
    b.date_creation = b.date_bilan;
    b.statut = i % 3 ? "valide" : "brouillon";
    b.conclusion_generale = "Bilan orthoptique sans particularité, convergence à surveiller.";
    b.rapport_ia_genere = std::string(2000, 'r');
    models::Bilan::create(s, b);
  }
  for (int i = 0; i < seances; ++i) {
    models::Seance se;
    se.cabinet_id = cabinet;
    se.patient_id = patient;
    se.acte_type_id = acte;
    se.orthoptiste_id = user;
    se.date_seance = portal_day(i * 2);
    se.montant_total = 2500;
    se.part_ameli = 1750;
    se.part_mutuelle = 750;
    se.statut = i % 4 ? "Payé" : "En attente";
    models::Seance::create(s, se);
  }
}

std::int64_t seed(App& app, int bilans, int seances, int others) {
  auto s = app.db->session();
  models::Role::insert_roles(s);
  models::Permission::insert_permissions(s);
  const auto cabinet = models::Cabinet::create_default_cabinet(s).id;
  const auto user = qn::bench::bench_user(s, cabinet, "bench");
  models::ActeType acte;
  acte.cabinet_id = cabinet;
  acte.nom = "Séance orthoptique";
  acte.categorie = "reeducation";
  acte.tarif_ngap_ccam = 2500;
  acte.created_by = user;
  const auto acte_id = models::ActeType::create(s, acte).id;
  for (int i = 0; i < others; ++i)
    portal_records(s, cabinet, user, portal_patient(s, cabinet, user, "VOISIN " + std::to_string(i)), acte_id, 10, 20);
  const auto patient = portal_patient(s, cabinet, user, "PORTAIL");
  s.execute("UPDATE patients SET email = :e WHERE id = :id", {{"e", std::string("portail@exemple.fr")}, {"id", patient}});
  portal_records(s, cabinet, user, patient, acte_id, bilans, seances);
  models::PatientAccount::create_account(s, patient, cabinet, "portail@exemple.fr", "mot de passe du banc",
                                         sql::utc_now());
  s.commit();
  return cabinet;
}

}  // namespace

int main(int argc, char** argv) {
  return qn::bench::serve_benchmark("portal_pages_bench", argc, argv, 16, [](qn::App& app) {
    const auto cabinet = seed(app, qn::bench::env_int("BENCH_BILANS", 300), qn::bench::env_int("BENCH_SEANCES", 600),
                              qn::bench::env_int("BENCH_OTHERS", 200));
    app.limiter->set_enabled(false);
    std::printf("Portal practice: %lld\n", static_cast<long long>(cabinet));
  });
}
