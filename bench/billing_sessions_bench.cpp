// The application in the `testing` mode behind the real HTTP server on a practice seeded here for
// billing_sessions_bench.sh: a practitioner `bench` (password "mot de passe du banc") credited with
// BENCH_SEANCES billing sessions (40,000) of BENCH_PATIENTS patients (2,000). Before serving, it times
// BENCH_CERTIFICATES certificates of care (200) drawn with a PNG logo read through the storage, and prints
// their mean and 99th percentile.
// Usage: billing_sessions_bench DATABASE_URL REDIS_URL|memory [THREADS=16]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include <gd.h>
#include <soci/soci.h>

#include "bench/bench_server.hpp"
#include "app/services/billing/attestation_service.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/parametres_orthoptiste.hpp"
#include "app/models/patient.hpp"
#include "app/services/storage/storage_service.hpp"
#include "app/utils/dates.hpp"
#include "framework/sql/database.hpp"

namespace {

using namespace qn;

// gdImagePngPtr hands back a buffer that gd allocated, so the bytes are copied into the vector
// before gdFree releases it. The image is a separate allocation with its own destroy call.
std::vector<std::uint8_t> logo_png() {
  gdImagePtr im = gdImageCreateTrueColor(300, 200);
  gdImageFilledRectangle(im, 0, 0, 299, 199, gdImageColorAllocate(im, 30, 90, 160));
  gdImageFilledEllipse(im, 150, 100, 160, 120, gdImageColorAllocate(im, 240, 240, 240));
  int size = 0;
  void* data = gdImagePngPtr(im, &size);
  std::vector<std::uint8_t> out(static_cast<const std::uint8_t*>(data), static_cast<const std::uint8_t*>(data) + size);
  gdFree(data);
  gdImageDestroy(im);
  return out;
}

// Order matters here: the roles come before bench_user, which looks up "Praticien", and the
// patients and the act come before the sessions that carry their ids. The certificates are timed
// last, on committed rows with fresh statistics. An exception leaves through serve_benchmark,
// which prints it and returns 1 without ever listening.
void seed(App& app, int patients, int seances, int certificates) {
  auto s = app.db->session();
  models::Role::insert_roles(s);
  models::Permission::insert_permissions(s);
  const auto cabinet = models::Cabinet::create_default_cabinet(s).id;
  const auto user = bench::bench_user(s, cabinet, "bench");
  static const char* const kNoms[] = {"MARTIN", "BERNARD", "THOMAS", "PETIT", "ROBERT", "RICHARD", "DURAND",
                                      "DUBOIS", "MOREAU", "LAURENT", "SIMON", "MICHEL", "LEFEBVRE", "LEROY"};
  static const char* const kPrenoms[] = {"Jean", "Marie", "Paul", "Claire", "Louis", "Emma", "Hugo", "Léa"};
  std::vector<std::int64_t> ids;
  for (int i = 0; i < patients; ++i) {
    models::Patient p;
    p.cabinet_id = cabinet;
    // The number added after each round of 14 keeps the surnames distinct: 0 gives "MARTIN", 14
    // gives "MARTIN 1", 28 gives "MARTIN 2".
    p.nom = std::string(kNoms[i % 14]) + (i >= 14 ? " " + std::to_string(i / 14) : "");
    p.prenom = kPrenoms[i % 8];
    // Birth years run from 1940 to 2019, always in January; days stop at 28.
    p.date_naissance = std::chrono::sys_days{std::chrono::year{1940 + i % 80} / 1 / (1 + i % 28)};
    p.created_by = user;
    ids.push_back(models::Patient::create(s, p).id);
  }
  models::ActeType acte;
  acte.cabinet_id = cabinet;
  acte.nom = "Rééducation orthoptique";
  acte.categorie = "reeducation";
  acte.tarif_ngap_ccam = 2080;
  acte.created_by = user;
  const auto acte_id = models::ActeType::create(s, acte).id;
  static const char* const kStatuts[] = {"En attente", "Télétransmis", "Payé", "Rejeté", "Réémis"};
  for (int i = 0; i < seances; ++i) {
    models::Seance se;
    se.cabinet_id = cabinet;
    // Sessions are dealt to the patients in turn, 20 each with the default 40,000 and 2,000. This
    // needs at least one patient as soon as there is a session.
    se.patient_id = ids[static_cast<std::size_t>(i % patients)];
    se.acte_type_id = acte_id;
    se.acte_categorie = "reeducation";
    se.orthoptiste_id = user;
    // Dates cycle through 2,200 consecutive days, from 1 January 2020 to 8 January 2026, so 40,000
    // sessions put 18 or 19 on each day.
    se.date_seance = std::chrono::sys_days{std::chrono::year{2020} / 1 / 1} + std::chrono::days{i % 2200};
    se.montant_total = 2080;
    // The two shares must add up to the total: 1456 + 624 = 2080.
    se.part_ameli = 1456;
    se.part_mutuelle = 624;
    // Since 2,000 is a multiple of 5, the default counts give all the sessions of one patient the
    // same status.
    se.statut = kStatuts[i % 5];
    models::Seance::create(s, se);
  }
  s.commit();
  // What the autovacuum does to tables that stopped changing: statistics, and the visibility map that lets
  // the count read the index alone. (VACUUM runs outside a transaction, so on the driver's session.)
  if (s.is_postgresql()) {
    s.raw() << "VACUUM ANALYZE seances, patients";
  } else {
    s.execute("ANALYZE");
    s.commit();
  }
  std::printf("Seeded %d billing sessions of %d patients\n", seances, patients);

  // The same key is used to store the image and as logo_filename below; the two must stay equal
  // for the certificate to find its logo.
  const std::string logo = std::to_string(cabinet) + "/cabinet/logo.png";
  if (!app.storage->save_file(logo_png(), logo)) throw std::runtime_error("logo not stored");
  models::ParametresOrthoptiste::Identity identity;
  identity.cabinet_id = cabinet;
  identity.prenom = "Léa";
  identity.nom = "Banc";
  identity.numero_rpps = "10001234567";
  identity.telephone = "01 02 03 04 05";
  identity.email = "lea@exemple.fr";
  identity.adresse = "12 rue des Lilas\n75000 Paris";
  identity.logo_filename = logo;
  models::ParametresOrthoptiste::update_parametres(s, identity);
  // The loop below counts on consecutive ids from this one, and on at least 100 sessions when 100
  // or more certificates are asked for. 200 runs draw each of the first 100 sessions twice.
  const auto first = s.scalar("SELECT MIN(id) FROM seances")->as<std::int64_t>();
  const services::AttestationService service(app.storage);
  std::vector<double> ms;
  std::size_t bytes = 0;
  for (int i = 0; i < certificates; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    bytes = service.generate_attestation_pdf(s, first + i % 100, cabinet, utils::local_today()).size();
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
  }
  // With no certificate there is no mean to divide and no element to index. For 200 runs the 99th
  // percentile is index 198, the second slowest.
  if (!ms.empty()) {
    double sum = 0;
    for (double v : ms) sum += v;
    std::sort(ms.begin(), ms.end());
    std::printf("Certificate with logo: %d runs, mean %.2f ms, p99 %.2f ms, %zu bytes\n", certificates,
                sum / static_cast<double>(ms.size()), ms[std::min(ms.size() - 1, ms.size() * 99 / 100)], bytes);
  }
}

}  // namespace

int main(int argc, char** argv) {
  return qn::bench::serve_benchmark("billing_sessions_bench", argc, argv, 16, [](qn::App& app) {
    seed(app, qn::bench::env_int("BENCH_PATIENTS", 2000), qn::bench::env_int("BENCH_SEANCES", 40000),
         qn::bench::env_int("BENCH_CERTIFICATES", 200));
  });
}
