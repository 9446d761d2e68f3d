// A busy practice's year of scheduling: eight practitioners "agenda0" to "agenda7", each with working
// hours (Monday to Friday 09:00-18:00, break 12:00-14:00), a weekly availability grid (Monday to Friday
// 09:00-18:00), 24 appointments of 15 minutes on every weekday of the year around today (about 50,000 in
// all, one in ten cancelled, one in six a "Bilan orthoptique", the others a "Séance"), a week of leave
// each quarter and a free Wednesday afternoon every week; and the practice's eleven holidays of the year.
// Shared by the benchmarks of the calendar's slot rules and of the planning's pages.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "app/app.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/patient.hpp"
#include "app/models/planning.hpp"
#include "app/models/user.hpp"
#include "framework/sql/database.hpp"

namespace qn::bench {

struct BusyPractice {
  std::int64_t cabinet_id = 0;
  std::vector<std::int64_t> practitioners;
  std::chrono::sys_days first_day, last_day;
  std::int64_t appointments = 0;
};

inline BusyPractice seed_busy_practice(App& app, int patients = 2000) {
  using namespace std::chrono;
  BusyPractice out;
  auto s = app.db->session();
  models::Role::insert_roles(s);
  models::Permission::insert_permissions(s);
  out.cabinet_id = models::Cabinet::create_default_cabinet(s).id;
  const auto cab = out.cabinet_id;
  for (int i = 0; i < 8; ++i) {
    models::User u;
    u.cabinet_id = cab;
    u.username = "agenda" + std::to_string(i);
    u.email = u.username + "@exemple.fr";
    u.first_name = "Prénom";
    u.last_name = "Agenda" + std::to_string(i);
    u.role_id = models::Role::find_by_name(s, "Praticien").value().id;
    u.set_password("mot de passe du banc");
    out.practitioners.push_back(models::User::create(s, u).id);
  }
  s.begin();
  std::vector<std::int64_t> patient_ids;
  for (int i = 0; i < patients; ++i) {
    models::Patient p;
    p.cabinet_id = cab;
    p.nom = "Patient" + std::to_string(i);
    p.prenom = "Banc";
    p.date_naissance = sys_days{year{1950 + i % 60} / 1 / 1};
    p.sexe = i % 2 ? "F" : "M";
    p.created_by = out.practitioners[0];
    patient_ids.push_back(models::Patient::create(s, p).id);
  }
  const auto today = floor<days>(system_clock::now());
  out.first_day = today - days{182};
  out.last_day = today + days{182};
  std::size_t next_patient = 0;
  for (std::size_t pi = 0; pi < out.practitioners.size(); ++pi) {
    const auto who = out.practitioners[pi];
    models::HoraireTravail::creer_horaires_defaut(s, who, cab, who);
    s.execute("UPDATE horaires_travail SET pause_debut = '12:00:00', pause_fin = '14:00:00' WHERE orthoptiste_id = :o "
              "AND is_active = :yes",
              {{"o", who}, {"yes", true}});
    for (int jour = 0; jour < 5; ++jour) {
      models::DisponibiliteOrthoptiste d;
      d.cabinet_id = cab;
      d.orthoptiste_id = who;
      d.jour_semaine = jour;
      d.heure_debut = "09:00:00";
      d.heure_fin = "18:00:00";
      d.created_by = who;
      models::DisponibiliteOrthoptiste::create(s, d);
    }
    for (auto d = out.first_day; d <= out.last_day; d += days{1}) {
      const int jour = models::jour_semaine_of(sql::Timestamp{d});
      if (jour >= 5) continue;
      if (jour == 2) {  // a free Wednesday afternoon, as hours
        models::Absence a;
        a.cabinet_id = cab;
        a.orthoptiste_id = who;
        a.date_debut = sql::Timestamp{d};
        a.date_fin = sql::Timestamp{d};
        a.is_all_day = false;
        a.heure_debut = "14:00:00";
        a.heure_fin = "18:00:00";
        a.type_absence = "autre";
        a.motif = "Après-midi libre";
        a.created_by = who;
        models::Absence::create(s, a);
      }
      for (int k = 0; k < 24; ++k) {
        models::RendezVous r;
        r.cabinet_id = cab;
        r.patient_id = patient_ids[next_patient++ % patient_ids.size()];
        r.orthoptiste_id = who;
        r.date_debut = sql::Timestamp{d} + (k < 12 ? hours{9} : hours{14}) + minutes{15 * (k % 12)};
        r.date_fin = r.date_debut + minutes{15};
        r.motif = k % 6 == 0 ? "Bilan orthoptique" : "Séance";
        r.statut = (k + static_cast<int>(pi)) % 10 == 0 ? models::kStatutAnnule : models::kStatutConfirme;
        r.created_by = who;
        models::RendezVous::create(s, r);
        ++out.appointments;
      }
    }
    for (int q = 0; q < 4; ++q) {  // a week of leave each quarter
      models::Absence a;
      a.cabinet_id = cab;
      a.orthoptiste_id = who;
      a.date_debut = sql::Timestamp{out.first_day + days{30 + 91 * q + 7 * static_cast<int>(pi)}};
      a.date_fin = a.date_debut + days{4};
      a.type_absence = "congé";
      a.motif = "Congés";
      a.created_by = who;
      models::Absence::create(s, a);
    }
  }
  for (int i = 0; i < 11; ++i) {
    models::JourFerie j;
    j.cabinet_id = cab;
    j.date = sql::Timestamp{out.first_day + days{17 + 33 * i}};
    j.nom = "Férié " + std::to_string(i);
    j.created_by = out.practitioners[0];
    models::JourFerie::create(s, j);
  }
  s.commit();
  // Fresh statistics, as the server's automatic analysis would have them after such a load.
  // ANALYZE runs in the session's open transaction: its statistics last only once committed.
  s.execute("ANALYZE");
  s.commit();
  return out;
}

}  // namespace qn::bench
