// The assistant's registry on both databases: what each kind of resource lets a user read (sharing
// grants, own records only, patients out of reach), snapshots without secrets and with the enciphered
// fields deciphered, search with the pattern characters taken literally, the period filter on a
// date-time, paging and its refusals, and the accounting summary against sums made by hand.
#include <algorithm>
#include <string>
#include <vector>

#include "app/models/bilan.hpp"
#include "app/models/bilan_template.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/form_template.hpp"
#include "app/models/depense.hpp"
#include "app/models/email.hpp"
#include "app/models/patient.hpp"
#include "app/models/patient_file.hpp"
#include "app/models/planning.hpp"
#include "app/models/reeducation.hpp"
#include "app/models/tache.hpp"
#include "app/services/records/patient_service.hpp"
#include "app/utils/dates.hpp"
#include "tests/integration/ai/assistant_fixture.hpp"

namespace qn::ai_test {
namespace {

// Converts whole days, so the time of day is midnight: on(2024, 3, 31) is 2024-03-31 00:00:00. The
// date is not checked; by the rules of std::chrono, on(2024, 2, 30) would quietly become 1 March.
sql::Timestamp on(int y, unsigned m, unsigned d) {
  return std::chrono::sys_days(std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d});
}

// Keeps the order of the rows, so comparing the result with a vector checks order as well as
// content. The page must have "rows" and each row an integer "id": on a const object, operator[]
// with a missing key is undefined.
std::vector<std::int64_t> ids_of(const Json& page) {
  std::vector<std::int64_t> out;
  for (const auto& r : page["rows"]) out.push_back(r["id"].get<std::int64_t>());
  return out;
}

class AssistantRegistry : public AssistantTest {
 protected:
  // The context is asked for at each read, so a test may change user or drop signed_in between two
  // reads.
  Json read(std::int64_t user, Json args) { return ai::read_records(ctx(user), args); }
  // An empty page means "not visible". A refusal is not caught here: its exception goes through
  // and fails the test instead of passing for a false.
  bool sees(std::int64_t user, const std::string& resource, std::int64_t id) {
    const auto rows = ids_of(read(user, {{"resource", resource}, {"id", id}}));
    return rows.size() == 1 && rows[0] == id;
  }
  // Amounts are cents: 3000 is written as 30.00. The session is first made with the helper's own
  // values, then its amounts, date and status are overwritten. Nothing checks that the two shares
  // add up to the total, which lets the accounting test build gaps on purpose. The commit also
  // commits whatever the test left pending on s().
  std::int64_t billing(std::int64_t owner, std::int64_t patient_id, std::int64_t total, std::int64_t ameli,
                       std::int64_t mutuelle, sql::Timestamp day, const std::string& statut = "En attente") {
    // The owner comes first in billing() but last here; both are plain integers, so swapping them
    // with the patient would compile.
    const auto id = test::make_billing_session(s(), a, patient_id, owner);
    s().execute("UPDATE seances SET montant_total = :t, part_ameli = :am, part_mutuelle = :mu, date_seance = :d, statut = :st"
                " WHERE id = :id",
                {{"t", sql::Value::from_cents(total)}, {"am", sql::Value::from_cents(ameli)},
                 {"mu", sql::Value::from_cents(mutuelle)}, {"d", utils::iso_date(day)}, {"st", statut}, {"id", id}});
    s().commit();
    return id;
  }
};

// Who reads what, one row a rule: sharing grants need both flags, tasks, documents and own-kind records
// stay their author's, billing sessions are read through the accounting grant but changed only by their
// owner, and nothing of another practice is ever reached.
TEST_F(AssistantRegistry, ScopingFollowsGrantsOwnershipAndPractice) {
  const auto own = patient(prat, "Martin");
  const auto shared = patient(colleague, "Durand");
  const auto ungranted = patient(admin, "Bernard");
  const auto foreign = patient(other, "Petit", b);
  // The first user opens their records to the second, and the direction counts: prat gains the
  // colleague's patients, while "not shared back" below expects the colleague to gain nothing.
  grant(colleague, prat, "patients");
  grant(admin, prat, "patients", true, false);  // opened by the admin, hidden by the grantee
  // Patients and accounting are separate grants. The colleague gives both, so the session and its
  // patient are within prat's reach.
  grant(colleague, prat, "comptabilite");
  grant(admin, prat, "comptabilite");  // the sessions are shared, their patient is not
  const auto task_of_prat = test::make_task(s(), a, own, prat);
  const auto task_no_patient = test::make_task(s(), a, own, prat);
  // The task was made with a patient because the helper takes one; the link is removed afterwards
  // to get a task that belongs to its author alone.
  s().execute("UPDATE taches SET patient_id = NULL WHERE id = :id", {{"id", task_no_patient}});
  const auto task_on_ungranted = test::make_task(s(), a, ungranted, admin);
  const auto colleague_billing = test::make_billing_session(s(), a, shared, colleague);
  const auto ungranted_billing = test::make_billing_session(s(), a, ungranted, admin);
  s().commit();

  struct Case {
    const char* name;
    std::int64_t user;
    std::string resource;
    std::int64_t id;
    bool visible;
  };
  // The rows come in contrasting pairs: "grant whose view flag is off" differs from the row above
  // it by the grant's flags, and the two "recettes" rows differ by whether the patient behind the
  // session can be read.
  const std::vector<Case> cases{
      {"own patient", prat, "patients", own, true},
      {"patient of a colleague who shares", prat, "patients", shared, true},
      {"grant whose view flag is off", prat, "patients", ungranted, false},
      {"patient of another practice", prat, "patients", foreign, false},
      {"another practice's user reads nothing here", other, "patients", own, false},
      {"not shared back", colleague, "patients", own, false},
      {"own task", prat, "taches", task_of_prat, true},
      {"own task without patient", prat, "taches", task_no_patient, true},
      {"a colleague's task, even for the administrator", admin, "taches", task_of_prat, false},
      {"the administrator's task on its own patient", admin, "taches", task_on_ungranted, true},
      {"billing session shared through accounting", prat, "recettes", colleague_billing, true},
      {"billing session of a patient out of reach", prat, "recettes", ungranted_billing, false},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message; as the check is an EXPECT, the remaining rows still run.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sees(c.user, c.resource, c.id), c.visible);
  }

  // Changes to billing sessions apply to the user's own only, shared or not.
  EXPECT_EQ(refusal<ai::PermissionError>([&] {
              // The table above has shown that prat can read this very session, so the refusal
              // comes from the ownership rule and not from a row out of reach.
              ai::prepare_proposal(ctx(prat), {{"resource", "recettes"}, {"operation", "update"},
                                               {"id", colleague_billing}, {"values", {{"commentaire_seance", "Vu"}}}});
            }),
            "Enregistrement inaccessible.");

  // A secretary holds no right on assessments: not in the catalogue, refused on reading.
  const auto catalogue = ai::catalog(ctx(secretaire));
  // The catalogue is what the user is offered; the read of "bilans" further down checks that
  // naming the resource directly does not get round its absence here.
  EXPECT_FALSE(catalogue.contains("bilans"));
  EXPECT_TRUE(catalogue.contains("patients"));
  // A list of plain strings becomes a JSON array, so the order of the names is compared too.
  EXPECT_EQ(catalogue["taches"]["champs_modifiables"], Json({"titre", "description", "date_echeance"}));
  EXPECT_EQ(catalogue["taches"]["creation"], true);
  EXPECT_EQ(catalogue["jours_feries"]["creation"], false);
  EXPECT_EQ(refusal<ai::PermissionError>([&] { read(secretaire, {{"resource", "bilans"}}); }), ai::kForbidden);
  EXPECT_EQ(refusal<ai::ValidationError>([&] { read(prat, {{"resource", "users"}}); }), ai::kUnknownResource);
  // A resource that is not text gets the same refusal as an unknown name, not a JSON type error.
  EXPECT_EQ(refusal<ai::ValidationError>([&] { read(prat, {{"resource", 3}}); }), ai::kUnknownResource);
}

// A role that may read tasks but not patients reads no resource that has a patient field.
TEST_F(AssistantRegistry, WithoutPatientReadingNoRecordWithAPatientIsRead) {
  models::Role role;
  role.name = "Stagiaire";
  // The new id is needed at once: each permission below points to the role by it.
  role.id = s().insert("roles", models::Role::fields().insert_params(role));
  // Reading tasks is granted here, so the refusal on "taches" below cannot come from a missing
  // right on tasks; what the role lacks is any right on patients.
  for (const char* resource : {"taches", "planning"}) {
    models::Permission p;
    p.role_id = role.id;
    p.resource = resource;
    p.action = "read";
    s().insert("permissions", models::Permission::fields().insert_params(p));
  }
  const auto stagiaire = test::make_user(s(), a, "stagiaire", "Stagiaire");
  s().commit();
  for (const char* resource : {"taches", "rendezvous"})
    EXPECT_EQ(refusal<ai::PermissionError>([&] { read(stagiaire, {{"resource", resource}}); }), ai::kForbidden)
        << resource;
  // A resource without patient field stays readable.
  EXPECT_EQ(read(stagiaire, {{"resource", "colonnes_taches"}})["total"], 0);
}

// One patient is read with the practice key, then without it. The mail settings and the stored
// file are read afterwards, still without the key, to show that these two resources do not depend
// on it.
TEST_F(AssistantRegistry, SnapshotsDropSecretsAndDecipherThePatientsFields) {
  unlock(prat);
  auto p = models::Patient::find(s(), patient(prat, "Martin")).value();
  // Filled so that the check on hidden fields has a real value to catch, not an empty column.
  p.numero_securite_sociale = "180017512345678";
  // Set through the service with the cipher, not on the model directly, because the enciphered
  // companion is what the snapshot must read. unlock() has to come first.
  services::assign_patient_field(p, "telephone", std::string("06 11 22 33 44"), cipher.get(), true);
  services::assign_patient_field(p, "allergies", std::string("Pollen"), cipher.get(), true);
  s().update("patients", p.id, models::Patient::fields().update_params(p));
  // The plain column lags behind: the snapshot reads the enciphered companion.
  s().execute("UPDATE patients SET telephone = 'ancien' WHERE id = :id", {{"id", p.id}});
  s().commit();

  const auto page = read(prat, {{"resource", "patients"}, {"id", p.id}});
  // An ASSERT, since the next line takes the first row: indexing an empty const array would be
  // undefined.
  ASSERT_EQ(page["rows"].size(), 1u);
  const auto& snap = page["rows"][0];
  EXPECT_EQ(snap["telephone"], "06 11 22 33 44");
  EXPECT_EQ(snap["allergies"], "Pollen");
  EXPECT_EQ(snap["date_naissance"], "1980-01-01");
  // nlohmann does not hold the number 1 equal to true, so a 0/1 column passed on raw would fail
  // here.
  EXPECT_EQ(snap["is_active"], true);
  // The key itself must be missing; a hidden field present with null fails too. The search text
  // and the telephone digits are on the list because they would repeat patient data in another
  // form.
  for (const char* hidden : {"cabinet_id", "numero_securite_sociale", "numero_ss_hash", "_telephone_encrypted",
                             "search_text", "telephone_digits"})
    EXPECT_FALSE(snap.contains(hidden)) << hidden;

  // Without the practice key nothing is shown in plain instead.
  signed_in.reset();
  // The plain column still holds "ancien", so a fallback would have had something to show. The
  // whole read is refused; the enciphered fields are not merely left out.
  EXPECT_EQ(refusal<ai::ValidationError>([&] { read(prat, {{"resource", "patients"}, {"id", p.id}}); }),
            "Dossier verrouillé : reconnectez-vous pour déverrouiller les données.");

  // Mail settings: the listed fields only, never the server account.
  models::ParametresEmail mail;
  mail.cabinet_id = a;
  mail.mail_server = "smtp.exemple.fr";
  mail.mail_password = "secret-smtp";
  s().insert(models::ParametresEmail::kTable, models::ParametresEmail::fields().insert_params(mail));
  models::PatientFile file;
  file.cabinet_id = a;
  file.patient_id = p.id;
  // The uploader is the reader, because documents are shown to their author.
  file.uploaded_by_id = prat;
  file.filename = "ordonnance.pdf";
  file.storage_path = "1/patients/ordonnance.pdf";
  file.file_type = "pdf";
  file.description = "Ordonnance";
  s().insert("patient_files", models::PatientFile::fields().insert_params(file));
  s().commit();
  const auto settings = read(prat, {{"resource", "parametres_email"}})["rows"].at(0);
  std::vector<std::string> keys;
  for (auto it = settings.begin(); it != settings.end(); ++it) keys.push_back(it.key());
  // An exact list, so a field added to the snapshot fails here until it is named. It is not
  // alphabetical: the order in which the snapshot writes its fields counts as well.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "rappel_rdv_actif", "rappel_rdv_heures_avant", "rappel_paiement_actif",
                                            "rappel_paiement_jours_retard", "confirmation_rdv_actif",
                                            "modification_rdv_actif", "annulation_rdv_actif", "ics_rappel_minutes"}));
  const auto stored = read(prat, {{"resource", "fichiers_patient"}})["rows"].at(0);
  // The description shows that the row was really read, which gives the two missing keys below
  // their meaning.
  EXPECT_EQ(stored["description"], "Ordonnance");
  EXPECT_FALSE(stored.contains("filename"));
  EXPECT_FALSE(stored.contains("storage_path"));
}

// The dossier is made with the practice key, read back in plain, then refused once the key is
// gone. Its identifier is not the integer used elsewhere, so the rows are examined directly and
// not through sees().
TEST_F(AssistantRegistry, AFollowUpDossierShowsItsDecipheredContent) {
  unlock(prat);
  const auto p = patient(prat, "Martin");
  // The cipher is dereferenced, so unlock() must have run before.
  const auto dossier = models::DossierOrthoptie::create_for_patient(s(), *cipher, p, a, prat, "IDC");
  const auto page = read(prat, {{"resource", "dossiers_orthoptie"}, {"id", dossier.id}});
  ASSERT_EQ(page["rows"].size(), 1u);
  // The clinical content arrives as a JSON object, neither as cipher text nor as a string still to
  // be parsed.
  EXPECT_TRUE(page["rows"][0]["donnees_cliniques"].is_object());
  EXPECT_FALSE(page["rows"][0].contains("_data_encrypted"));
  // 1 would be a well-formed identifier for patients; here the number is refused before any row is
  // looked for.
  EXPECT_EQ(refusal<ai::ValidationError>([&] { read(prat, {{"resource", "dossiers_orthoptie"}, {"id", 1}}); }),
            "Identifiant invalide.");
  signed_in.reset();
  // Without an id as well: listing dossiers needs the key as much as opening one.
  EXPECT_EQ(refusal<ai::ValidationError>([&] { read(prat, {{"resource", "dossiers_orthoptie"}}); }),
            "Dossier verrouillé : reconnectez-vous.");
}

// An assessment lists its custom values with the label of their field, from the practice's templates only.
TEST_F(AssistantRegistry, AnAssessmentShowsItsCustomFieldsWithTheirLabels) {
  using K = models::TemplateField<models::kAssessmentTemplates>;
  const auto p = patient(prat, "Martin");
  const auto bilan = test::make_bilan(s(), a, p, prat);
  // Built from the top down, since each level stores the id of the one above: template, tab,
  // field, then the value. The assessment already exists and is not linked to the template; its
  // label can be reached only through the value's field_id.
  models::BilanTemplate tpl;
  tpl.cabinet_id = a;
  tpl.user_id = prat;
  tpl.created_at = tpl.updated_at = sql::utc_now();
  tpl.id = s().insert("bilan_templates", models::BilanTemplate::fields().insert_params(tpl));
  models::TemplateTab<models::kAssessmentTemplates> tab;
  tab.template_id = tpl.id;
  tab.name = "Vision";
  tab.technical_name = "vision";
  // create() returns the stored tab; without taking it back, tab.id would not be the one the field
  // needs.
  tab = models::TemplateTab<models::kAssessmentTemplates>::create(s(), tab);
  K field;
  field.tab_id = tab.id;
  field.field_type = "text";
  field.label = "Acuité de loin";
  field.technical_name = "acuite_loin";
  field = K::create(s(), field);
  models::FieldValue<models::kAssessmentTemplates> labelled;
  labelled.record_id = bilan;
  labelled.field_id = field.id;
  labelled.set_value("10/10");
  models::FieldValue<models::kAssessmentTemplates>::create(s(), labelled);
  s().commit();

  const auto snap = read(prat, {{"resource", "bilans"}, {"id", bilan}})["rows"].at(0);
  ASSERT_EQ(snap["champs_personnalises"].size(), 1u);
  // Compared as a whole, so an extra key such as the technical name would fail.
  EXPECT_EQ(snap["champs_personnalises"][0], Json({{"field_id", field.id}, {"label", "Acuité de loin"}, {"value", "10/10"}}));
  EXPECT_EQ(snap["statut"], "brouillon");
  // at() throws when the field has no label, which also fails the test.
  EXPECT_EQ(ai::field_labels(ctx(prat), "bilans").at(field.id), "Acuité de loin");
  EXPECT_TRUE(ai::field_labels(ctx(other), "bilans").empty());  // another practice's templates
}

// Each special character stands in one surname only, and "Ordinaire" has none of them. Taken as a
// pattern, "%" would return all four patients instead of one.
TEST_F(AssistantRegistry, SearchTakesThePatternCharactersLiterally) {
  const auto percent = patient(prat, "Cent%Pour");
  const auto underscore = patient(prat, "Sous_Tiret");
  // One backslash in the stored name: the doubling belongs to the C++ literal.
  const auto backslash = patient(prat, "Barre\\Oblique");
  patient(prat, "Ordinaire");
  const auto search = [&](const std::string& term) { return ids_of(read(prat, {{"resource", "patients"}, {"search", term}})); };
  EXPECT_EQ(search("%"), std::vector<std::int64_t>{percent});
  EXPECT_EQ(search("_"), std::vector<std::int64_t>{underscore});
  EXPECT_EQ(search("\\"), std::vector<std::int64_t>{backslash});
  EXPECT_EQ(search("e%o"), std::vector<std::int64_t>{});  // as a pattern it would match two names
  EXPECT_EQ(search("ordin").size(), s().is_postgresql() ? 0u : 1u);  // SQLite ignores ASCII case
  // The limit is inclusive: 100 characters make a valid search that finds nothing, 101 are
  // refused.
  EXPECT_EQ(search(std::string(100, 'x')).size(), 0u);
  EXPECT_EQ(refusal<ai::ValidationError>([&] { search(std::string(101, 'x')); }), "Recherche invalide.");
  EXPECT_EQ(refusal<ai::ValidationError>([&] { read(prat, {{"resource", "patients"}, {"search", 5}}); }),
            "Recherche invalide.");

  models::JourFerie ferie;
  ferie.cabinet_id = a;
  ferie.date = on(2024, 5, 1);
  ferie.nom = "Fête du travail";
  ferie.created_by = admin;
  s().insert("jours_feries", models::JourFerie::fields().insert_params(ferie));
  s().commit();
  // The word stands at the end of "Fête du travail", so the search finds a part of the name and
  // not only its beginning.
  EXPECT_EQ(read(prat, {{"resource", "jours_feries"}, {"search", "travail"}})["total"], 1);
  EXPECT_EQ(refusal<ai::ValidationError>([&] { read(prat, {{"resource", "horaires"}, {"search", "lundi"}}); }),
            "Recherche textuelle indisponible pour cette ressource.");
}

// Four appointments stand around both midnights of 4 March. A period of that single day must take
// the one at 00:00:00 and the one at 23:30, and leave the neighbours at 23:59 the day before and
// 00:00:00 the day after.
TEST_F(AssistantRegistry, ThePeriodKeepsWholeDaysAlsoForDateTimes) {
  const auto p = patient(prat, "Martin");
  const auto appointment = [&](const std::string& start) {
    models::RendezVous r;
    r.cabinet_id = a;
    r.patient_id = p;
    r.orthoptiste_id = prat;
    r.date_debut = sql::parse_timestamp(start).value();
    // Thirty minutes later, so the appointment of 3 March at 23:59 runs into the 4th. It must
    // still be left out: the period looks at the start.
    r.date_fin = r.date_debut + std::chrono::minutes(30);
    r.motif = "Contrôle";
    r.created_by = prat;
    return models::RendezVous::create(s(), r).id;
  };
  appointment("2024-03-03 23:59:00");
  const auto morning = appointment("2024-03-04 00:00:00");
  const auto late = appointment("2024-03-04 23:30:00");
  appointment("2024-03-05 00:00:00");
  s().commit();
  const auto page = read(prat, {{"resource", "rendezvous"}, {"date_from", "2024-03-04"}, {"date_to", "2024-03-04"}});
  EXPECT_EQ(ids_of(page), (std::vector<std::int64_t>{morning, late}));
  // Stored with a space between date and time, shown with the ISO "T".
  EXPECT_EQ(page["rows"][1]["date_debut"], "2024-03-04T23:30:00");
  // A null bound counts as no bound. The end day is included up to its last minute, which takes in
  // the 23:59 appointment.
  EXPECT_EQ(read(prat, {{"resource", "rendezvous"}, {"date_from", nullptr}, {"date_to", "2024-03-03"}})["total"], 1);

  struct Refused {
    Json args;
    const char* message;
  };
  // "2024-02-30" is well written but does not exist, "2024-3-04" lacks a digit, and a number is
  // not parsed as a date. "9999-12-31" does exist, but its following midnight falls in the year
  // 10000.
  const std::vector<Refused> refused{
      {{{"resource", "rendezvous"}, {"date_from", "2024-02-30"}}, "Période invalide (AAAA-MM-JJ)."},
      {{{"resource", "rendezvous"}, {"date_from", "2024-3-04"}}, "Période invalide (AAAA-MM-JJ)."},
      {{{"resource", "rendezvous"}, {"date_to", 20240304}}, "Période invalide (AAAA-MM-JJ)."},
      {{{"resource", "patients"}, {"date_from", "2024-03-04"}}, "Filtre de période indisponible pour cette ressource."},
      {{{"resource", "rendezvous"}, {"date_from", "2024-03-05"}, {"date_to", "2024-03-04"}},
       "La fin de période précède le début."},
      {{{"resource", "rendezvous"}, {"date_to", "9999-12-31"}}, "Date de fin hors limites."},
  };
  for (const auto& r : refused)
    EXPECT_EQ(refusal<ai::ValidationError>([&] { read(prat, r.args); }), r.message) << r.args.dump();
}

TEST_F(AssistantRegistry, PagesOfTwentyWithTotalAndNextOffset) {
  // 41 gives two full pages and a third with a single row.
  for (int i = 0; i < 41; ++i) test::make_patient(s(), a, prat, "Patient " + std::to_string(i));
  s().commit();
  auto page = read(prat, {{"resource", "patients"}, {"offset", 20}});
  EXPECT_EQ(page["rows"].size(), 20u);
  // 20 + 20 = 40, still below the total of 41, so another page follows.
  EXPECT_EQ(page["next_offset"], 40);
  EXPECT_EQ(page["total"], 41);
  page = read(prat, {{"resource", "patients"}, {"offset", 40}});
  EXPECT_EQ(page["rows"].size(), 1u);
  // 40 + 1 reaches the total: null, not 41, tells the caller to stop.
  EXPECT_TRUE(page["next_offset"].is_null());
  // The highest offset accepted. Past the end the page is empty, but the total remains true.
  page = read(prat, {{"resource", "patients"}, {"offset", 100000}});
  EXPECT_EQ(page["rows"].size(), 0u);
  EXPECT_EQ(page["total"], 41);
  s().execute("DELETE FROM patients WHERE id = (SELECT MAX(id) FROM patients)");
  s().commit();
  // With 40 patients left, the page at 20 is full and yet the last. A next offset deduced from a
  // full page would wrongly announce another.
  EXPECT_TRUE(read(prat, {{"resource", "patients"}, {"offset", 20}})["next_offset"].is_null());

  // Only an integer from 0 to 100000 is an offset: the text "5", 1.5 and true are refused and not
  // converted.
  for (const Json& offset : {Json(-1), Json(100001), Json("5"), Json(1.5), Json(true)})
    EXPECT_EQ(refusal<ai::ValidationError>([&] { read(prat, {{"resource", "patients"}, {"offset", offset}}); }),
              "Page invalide.")
        << offset.dump();
  // 1.0 is refused though its value is whole, and true is not taken for 1: the JSON type decides
  // before the range.
  for (const Json& id : {Json(true), Json(1.0), Json(0), Json(-3), Json("1"), Json::array({1})})
    EXPECT_EQ(refusal<ai::ValidationError>([&] { read(prat, {{"resource", "patients"}, {"id", id}}); }),
              "Identifiant invalide.")
        << id.dump();
  EXPECT_EQ(refusal<ai::ValidationError>([&] { read(prat, {{"resource", "contacts"}, {"patient_id", 1}}); }),
            "Identifiant invalide.");
}

TEST_F(AssistantRegistry, AccountingSummaryMatchesTheSumsInCents) {
  const auto p = patient(prat, "Martin");
  const auto hidden = patient(admin, "Bernard");
  billing(prat, p, 3000, 2100, 900, on(2024, 3, 4), "Payé");
  // 2100 + 600 = 2700 against a total of 3000: the one gap of March.
  const auto gap = billing(prat, p, 3000, 2100, 600, on(2024, 3, 5));
  // 1000 + 999 = 1999, so no gap; its date checks that the last day of the period is counted.
  billing(prat, p, 1999, 1000, 999, on(2024, 3, 31));
  const auto outside = billing(prat, p, 101, 0, 0, on(2024, 4, 1));
  billing(admin, hidden, 5000, 0, 0, on(2024, 3, 6));  // neither shared nor of a readable patient
  models::DepenseCategorie categorie;
  categorie.cabinet_id = a;
  categorie.nom = "Fournitures";
  const auto categorie_id = models::DepenseCategorie::create(s(), categorie).id;
  // The first two fall on the limits of March: 1234 + 66 = 1300 cents. The third, on 29 February,
  // is left for the summary without a period.
  for (const auto& [ttc, day] : std::vector<std::pair<std::int64_t, sql::Timestamp>>{
           {1234, on(2024, 3, 1)}, {66, on(2024, 3, 31)}, {999, on(2024, 2, 29)}}) {
    models::Depense d;
    d.cabinet_id = a;
    d.created_by = prat;
    d.date_depense = day;
    d.fournisseur = "Papeterie";
    d.montant_ht = ttc;
    d.montant_ttc = ttc;
    d.categorie_id = categorie_id;
    s().insert("depenses", models::Depense::fields().insert_params(d));
  }
  s().commit();

  const auto march = ai::accounting_summary(ctx(prat), {{"date_from", "2024-03-01"}, {"date_to", "2024-03-31"}});
  // Keyed by status, so the test does not depend on the order in which the summary lists them.
  std::map<std::string, std::pair<std::int64_t, std::string>> by_status;
  for (const auto& e : march["recettes_par_statut"])
    by_status[e["statut"].get<std::string>()] = {e["nombre"].get<std::int64_t>(), e["montant"].get<std::string>()};
  // Pending: 3000 + 1999 = 4999 cents over two sessions. The administrator's 5000, also pending,
  // would have made it three sessions and 99.99.
  EXPECT_EQ(by_status, (std::map<std::string, std::pair<std::int64_t, std::string>>{
                           {"En attente", {2, "49.99"}}, {"Payé", {1, "30.00"}}}));
  EXPECT_EQ(march["depenses_ttc"], "13.00");
  EXPECT_EQ(march["ecarts_parts_a_verifier"], Json::array({gap}));
  EXPECT_EQ(march["nombre_ecarts"], 1);
  EXPECT_EQ(march["date_from"], "2024-03-01");
  EXPECT_EQ(march["perimetre"], "Toutes les écritures accessibles dans la période demandée (date de séance/dépense)");

  // Without a period every date counts; the 1.01 of April has no insurance share: a gap too.
  const auto all = ai::accounting_summary(ctx(prat));
  // 1234 + 66 + 999 = 2299 cents, February included.
  EXPECT_EQ(all["depenses_ttc"], "22.99");
  auto gaps = all["ecarts_parts_a_verifier"].get<std::vector<std::int64_t>>();
  // Sorted because the order of the gaps is not part of what is checked; gap was created before
  // outside.
  std::sort(gaps.begin(), gaps.end());
  EXPECT_EQ(gaps, (std::vector<std::int64_t>{gap, outside}));
  EXPECT_TRUE(all["date_to"].is_null());
  // A practice without any record answers zeros.
  const auto empty = ai::accounting_summary(ctx(other));
  // "0" and not "0.00": a sum over no record is written without decimals, and callers must accept
  // both forms.
  EXPECT_EQ(empty["depenses_ttc"], "0");
  EXPECT_EQ(empty["recettes_par_statut"], Json::array());
  EXPECT_EQ(refusal<ai::PermissionError>([&] { ai::accounting_summary(ctx(secretaire)); }), "");
  EXPECT_EQ(refusal<ai::ValidationError>([&] { ai::accounting_summary(ctx(prat), {{"date_from", "demain"}}); }),
            "Période invalide (AAAA-MM-JJ).");
}

}  // namespace
}  // namespace qn::ai_test
