/*
 * Inserts rows for a practice, its patients and the records that point to them, each through its
 * model's create, and hands back the new id where a test may need it. Parents come first: a
 * billing session gets an act type, a task its column, an appointment its service, because the
 * child row stores the parent's id. The caller supplies the practice, patient and user ids, and
 * the session in which everything is written. make_patient_record chooses a record by table name
 * and reuses the helpers for two of them.
 */
#include "tests/support/patient_records.hpp"

#include <atomic>
#include <stdexcept>

#include "app/models/bilan.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/document.hpp"
#include "app/models/email.hpp"
#include "app/models/patient.hpp"
#include "app/models/patient_file.hpp"
#include "app/models/planning.hpp"
#include "app/models/portail_patient.hpp"
#include "app/models/reeducation.hpp"
#include "app/models/tache.hpp"
#include "framework/sql/database.hpp"

namespace qn::test {

namespace {
// Midnight UTC of that date: day(2024, 3, 4) is 2024-03-04 00:00, to which callers add hours.
sql::Timestamp day(int y, unsigned m, unsigned d) {
  return std::chrono::sys_days(std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d});
}
// Gives 1, 2, 3... over the whole process, shared by act types, columns and booking tokens, so
// each number is used once. Being atomic, it also holds when threads call it together.
int next_number() {
  static std::atomic<int> n{0};
  return ++n;
}
}  // namespace

std::int64_t make_cabinet(sql::Session& s, const std::string& nom) {
  models::Cabinet c;
  c.nom = nom;
  return models::Cabinet::create(s, c).id;
}

// Without a nir the social security number stays unset. The birth date and sex are the same for
// every patient made here, so tests tell patients apart by name or id.
std::int64_t make_patient(sql::Session& s, std::int64_t cabinet_id, std::int64_t created_by, const std::string& nom,
                          const std::string& prenom, std::optional<std::string> nir, bool active) {
  models::Patient p;
  p.cabinet_id = cabinet_id;
  p.created_by = created_by;
  p.nom = nom;
  p.prenom = prenom;
  p.date_naissance = day(1980, 1, 1);
  p.sexe = "F";
  p.numero_securite_sociale = std::move(nir);
  p.is_active = active;
  return models::Patient::create(s, p).id;
}

// The user becomes the assessment's orthophoniste_id, whereas the billing session and the
// appointment store the user in orthoptiste_id.
std::int64_t make_bilan(sql::Session& s, std::int64_t cabinet_id, std::int64_t patient_id, std::int64_t user_id) {
  models::Bilan b;
  b.cabinet_id = cabinet_id;
  b.patient_id = patient_id;
  b.orthophoniste_id = user_id;
  return models::Bilan::create(s, b).id;
}

// The user is recorded only as the creator. The date is the same fixed day as the billing
// session's, so two records made here do not differ by date.
std::int64_t make_seance_reeducation(sql::Session& s, std::int64_t cabinet_id, std::int64_t patient_id,
                                     std::int64_t user_id) {
  models::SeanceReeducation r;
  r.cabinet_id = cabinet_id;
  r.patient_id = patient_id;
  r.created_by = user_id;
  r.date_seance = day(2024, 3, 4);
  r.type_reeducation = "vision_binoculaire";
  return models::SeanceReeducation::create(s, r).id;
}

// Each call creates an act type of its own, so two billing sessions never share one. Both origin
// ids are optional and passed on unchanged: with neither given, the session stands alone.
std::int64_t make_billing_session(sql::Session& s, std::int64_t cabinet_id, std::int64_t patient_id,
                                  std::int64_t user_id, std::optional<std::int64_t> bilan_id,
                                  std::optional<std::int64_t> seance_reeducation_id) {
  models::ActeType a;
  a.cabinet_id = cabinet_id;
  a.nom = "Acte " + std::to_string(next_number());
  // Amounts are in cents: 2500 is 25.00.
  a.tarif_ngap_ccam = 2500;
  a.created_by = user_id;
  const auto acte = models::ActeType::create(s, a);
  models::Seance b;
  b.cabinet_id = cabinet_id;
  b.patient_id = patient_id;
  b.acte_type_id = acte.id;
  b.orthoptiste_id = user_id;
  b.bilan_id = bilan_id;
  b.seance_reeducation_id = seance_reeducation_id;
  b.date_seance = day(2024, 3, 4);
  b.montant_total = 2500;
  // The two shares add up to the total, 1500 + 1000 = 2500; change the three amounts together.
  b.part_ameli = 1500;
  b.part_mutuelle = 1000;
  return models::Seance::create(s, b).id;
}

// Each call also creates a column, since the task stores a column id; two tasks made here
// therefore sit in different columns. Only the task's id is returned.
std::int64_t make_task(sql::Session& s, std::int64_t cabinet_id, std::int64_t patient_id, std::int64_t user_id) {
  models::TacheColonne c;
  c.cabinet_id = cabinet_id;
  c.nom = "À faire " + std::to_string(next_number());
  const auto colonne = models::TacheColonne::create(s, c);
  models::Tache t;
  t.cabinet_id = cabinet_id;
  t.titre = "Rappeler le patient";
  t.colonne_id = colonne.id;
  t.patient_id = patient_id;
  t.created_by = user_id;
  return models::Tache::create(s, t).id;
}

// Writes the log row only and sends nothing itself. Patient and assessment are both optional, so a
// mail tied to neither can be recorded too.
std::int64_t make_email_log(sql::Session& s, std::int64_t cabinet_id, std::optional<std::int64_t> patient_id,
                            std::int64_t user_id, std::optional<std::int64_t> bilan_id) {
  models::EmailLog e;
  e.cabinet_id = cabinet_id;
  e.destinataire_email = "patient@exemple.fr";
  e.sujet = "Votre bilan";
  e.corps_message = "<p>Bonjour</p>";
  e.patient_id = patient_id;
  e.bilan_id = bilan_id;
  e.created_by = user_id;
  return models::EmailLog::create(s, e).id;
}

// One branch per table name, each filling a minimal row for the given patient. Nothing is
// returned: a test that needs the new row's id must query for it or call a helper above.
void make_patient_record(sql::Session& s, const std::string& table, std::int64_t cabinet_id, std::int64_t patient_id,
                         std::int64_t user_id) {
  const auto now = sql::utc_now();
  if (table == "seances") {
    make_billing_session(s, cabinet_id, patient_id, user_id);
  } else if (table == "seances_reeducation") {
    make_seance_reeducation(s, cabinet_id, patient_id, user_id);
  } else if (table == "documents") {
    models::Document d;
    d.cabinet_id = cabinet_id;
    d.patient_id = patient_id;
    d.created_by_id = user_id;
    d.type_document = "ordonnance";
    models::Document::create(s, d);
  } else if (table == "patient_files") {
    models::PatientFile f;
    f.cabinet_id = cabinet_id;
    f.patient_id = patient_id;
    f.uploaded_by_id = user_id;
    f.filename = "courrier.pdf";
    // Just a path for the row, beginning with the practice's id; this function writes no file
    // there.
    f.storage_path = std::to_string(cabinet_id) + "/cabinet/patients/courrier.pdf";
    f.file_type = "pdf";
    models::PatientFile::create(s, f);
  } else if (table == "rendezvous" || table == "public_booking_requests") {
    // Both tables refer to a service, so it is created before the branch splits. Each call
    // therefore adds a service row as well as the record asked for.
    models::Prestation p;
    p.cabinet_id = cabinet_id;
    p.nom = "Bilan orthoptique";
    p.categorie = "Bilan";
    p.created_by = user_id;
    const auto prestation = models::Prestation::create(s, p);
    if (table == "rendezvous") {
      models::RendezVous r;
      r.cabinet_id = cabinet_id;
      r.patient_id = patient_id;
      r.orthoptiste_id = user_id;
      r.prestation_id = prestation.id;
      r.date_debut = day(2024, 3, 4) + std::chrono::hours(9);
      // The appointment runs from 9:00 to 9:30 UTC; the end is derived from the start, so moving
      // the start keeps the half hour.
      r.date_fin = r.date_debut + std::chrono::minutes(30);
      r.motif = "Bilan";
      r.created_by = user_id;
      models::RendezVous::create(s, r);
    } else {
      models::PublicBookingRequest b;
      b.cabinet_id = cabinet_id;
      b.practitioner_id = user_id;
      b.prestation_id = prestation.id;
      b.date_debut = day(2024, 3, 4) + std::chrono::hours(9);
      b.date_fin = b.date_debut + std::chrono::minutes(30);
      // The request carries the patient's details as JSON in addition to the link to the patient's
      // row.
      b.patient_data = {{"nom", "MARTIN"}};
      b.patient_id = patient_id;
      // Numbered so that several requests in one run have different tokens, such as "jeton-3" and
      // "jeton-4".
      b.confirmation_token = "jeton-" + std::to_string(next_number());
      models::PublicBookingRequest::create(s, b);
    }
  } else if (table == "dossiers_orthoptie") {
    models::DossierOrthoptie d;
    d.cabinet_id = cabinet_id;
    d.patient_id = patient_id;
    d.type_protocole = "IDC";
    d.created_by = user_id;
    models::DossierOrthoptie::create(s, d);
  } else if (table == "patient_accounts") {
    models::PatientAccount a;
    a.cabinet_id = cabinet_id;
    a.patient_id = patient_id;
    a.email = "patient@exemple.fr";
    a.password_hash = "x";
    models::PatientAccount::create(s, a);
  } else if (table == "patient_external_tokens") {
    models::PatientExternalToken t;
    t.cabinet_id = cabinet_id;
    t.patient_id = patient_id;
    // Counted from the current time, unlike the fixed dates of 2024 above, so the token has not
    // expired while the test runs.
    t.date_expiration = now + std::chrono::hours(72);
    models::PatientExternalToken::create(s, t);
  } else if (table == "patient_otp_verifications") {
    models::PatientOTPVerification v;
    v.cabinet_id = cabinet_id;
    v.patient_id = patient_id;
    v.code = "123456";
    v.email_sent_to = "patient@exemple.fr";
    models::PatientOTPVerification::create(s, v);
  } else {
    // A misspelt name stops the test here; otherwise it would go on without the record it is
    // about.
    throw std::invalid_argument("table inconnue: " + table);
  }
}

}  // namespace qn::test
