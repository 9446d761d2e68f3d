// A practice of `patients` patients with a year of records (two assessments, six billing sessions and four
// appointments per patient, spread over the year) and four practitioners "praticien0" to "praticien3"
// (password "mot de passe du banc"), shared by the benchmarks of the pages a practice uses every day.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/models/bilan.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/depense.hpp"
#include "app/models/patient.hpp"
#include "app/models/planning.hpp"
#include "app/models/user.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"

namespace qn::bench {

struct YearPractice {
  std::int64_t cabinet_id = 0;
  std::vector<std::int64_t> practitioners;
};

inline YearPractice seed_year_practice(App& app, int patients) {
  using namespace std::chrono;
  static const char* const kSurnames[] = {"Martin", "Bernard", "Thomas", "Petit",    "Robert", "Richard",
                                          "Durand", "Dubois",  "Moreau", "Laurent",  "Simon",  "Michel",
                                          "Lefebvre", "Leroy", "Roux",   "David"};
  YearPractice out;
  auto s = app.db->session();
  models::Role::insert_roles(s);
  models::Permission::insert_permissions(s);
  const auto cab = models::Cabinet::create_default_cabinet(s).id;
  out.cabinet_id = cab;
  for (int i = 0; i < 4; ++i) {
    models::User u;
    u.cabinet_id = cab;
    u.username = "praticien" + std::to_string(i);
    u.email = u.username + "@exemple.fr";
    u.first_name = "Prénom";
    u.last_name = "Nom" + std::to_string(i);
    u.role_id = models::Role::find_by_name(s, "Praticien").value().id;
    u.set_password("mot de passe du banc");
    out.practitioners.push_back(models::User::create(s, u).id);
  }
  models::ActeType acte;
  acte.cabinet_id = cab;
  acte.nom = "Séance";
  acte.created_by = out.practitioners[0];
  const auto acte_id = models::ActeType::create(s, acte).id;

  const auto today = floor<days>(system_clock::now());
  s.begin();
  for (int i = 0; i < patients; ++i) {
    const auto by = out.practitioners[static_cast<std::size_t>(i) % out.practitioners.size()];
    models::Patient p;
    p.cabinet_id = cab;
    p.nom = std::string(kSurnames[i % 16]) + std::to_string(i);
    p.prenom = "Patient";
    p.date_naissance = sys_days{year{1950 + i % 60} / 1 / 1};
    p.sexe = i % 2 ? "F" : "M";
    p.created_by = by;
    const auto pid = models::Patient::create(s, p).id;
    for (int k = 0; k < 2; ++k) {
      models::Bilan b;
      b.cabinet_id = cab;
      b.patient_id = pid;
      b.orthophoniste_id = by;
      b.date_creation = sql::Timestamp{today - days{(i * 7 + k * 180) % 365}};
      models::Bilan::create(s, b);
    }
    for (int k = 0; k < 6; ++k) {
      models::Seance se;
      se.cabinet_id = cab;
      se.patient_id = pid;
      se.acte_type_id = acte_id;
      se.orthoptiste_id = by;
      se.date_seance = sql::Timestamp{today - days{(i * 3 + k * 61) % 365}};
      se.montant_total = 2500 + k * 100;
      se.statut = k % 3 == 0 ? "En attente" : "Payé";
      models::Seance::create(s, se);
    }
    for (int k = 0; k < 4; ++k) {
      models::RendezVous r;
      r.cabinet_id = cab;
      r.patient_id = pid;
      r.orthoptiste_id = by;
      r.date_debut = sql::Timestamp{today - days{180} + days{(i + k * 90) % 365} + hours{8 + k}};
      r.date_fin = r.date_debut + minutes{30};
      r.motif = "Séance";
      r.statut = "confirmé";
      r.created_by = by;
      models::RendezVous::create(s, r);
    }
  }
  s.commit();
  // Fresh statistics, as the server's automatic analysis would have them after such a load.
  // ANALYZE runs in the session's open transaction: its statistics last only once committed.
  s.execute("ANALYZE");
  s.commit();
  return out;
}

// A busy accounting year on top of seed_year_practice: four more practitioners "praticien4" to
// "praticien7" who take over their share of the billing sessions (eight in all), an FSE date on every
// session sent (a fifth of them still unpaid, so the late list is never empty) and `expenses` expenses
// spread over the year. With 6,667 patients the practice bills 40,002 sessions.
inline void seed_busy_accounting(App& app, YearPractice& practice, int expenses) {
  using namespace std::chrono;
  auto s = app.db->session();
  const auto role = models::Role::find_by_name(s, "Praticien").value().id;
  for (int i = 4; i < 8; ++i) {
    models::User u;
    u.cabinet_id = practice.cabinet_id;
    u.username = "praticien" + std::to_string(i);
    u.email = u.username + "@exemple.fr";
    u.first_name = "Prénom";
    u.last_name = "Nom" + std::to_string(i);
    u.role_id = role;
    u.set_password("mot de passe du banc");
    practice.practitioners.push_back(models::User::create(s, u).id);
  }
  s.commit();
  s.begin();
  for (int k = 4; k < 8; ++k)
    s.execute("UPDATE seances SET orthoptiste_id = :u WHERE cabinet_id = :c AND id % 8 = :k",
              {{"u", practice.practitioners[static_cast<std::size_t>(k)]}, {"c", practice.cabinet_id}, {"k", k}});
  s.execute("UPDATE seances SET date_envoi_fse = date_seance, statut = CASE WHEN id % 5 = 0 THEN 'Télétransmis' "
            "ELSE statut END WHERE cabinet_id = :c AND id % 2 = 0",
            {{"c", practice.cabinet_id}});
  models::DepenseCategorie c;
  c.cabinet_id = practice.cabinet_id;
  c.nom = "Fonctionnement";
  const auto categorie = models::DepenseCategorie::create(s, c).id;
  const auto today = floor<days>(system_clock::now());
  for (int i = 0; i < expenses; ++i) {
    models::Depense d;
    d.cabinet_id = practice.cabinet_id;
    d.categorie_id = categorie;
    d.fournisseur = "Fournisseur " + std::to_string(i % 40);
    d.montant_ht = 1000 + (i * 37) % 50000;
    d.tva_taux = 2000;
    d.apply_montants();
    d.date_depense = sql::Timestamp{today - days{(i * 7) % 365}};
    d.created_by = practice.practitioners[static_cast<std::size_t>(i) % practice.practitioners.size()];
    s.insert("depenses", models::Depense::fields().insert_params(d));
  }
  s.commit();
  // ANALYZE runs in the session's open transaction: its statistics last only once committed.
  s.execute("ANALYZE");
  s.commit();
}

}  // namespace qn::bench
