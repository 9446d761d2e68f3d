// The planning pages and the calendar API through the real application, signed in through the login page:
// who reaches which route (roles, another practice's appointment, an unshared colleague's), the creation
// page's paths (quick patient, series, extra slots, messages), the feed's range, filters and breaks, the
// drag-and-drop refusals, the batch and the reading of date-times.
#include <chrono>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/models/planning.hpp"
#include "app/models/sharing.hpp"
#include "app/models/user.hpp"
#include "app/planning/planning_queries.hpp"
#include "app/planning/rendezvous_service.hpp"
#include "app/services/cached_reads.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/services/redis_service.hpp"
#include "framework/http/test_client.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/sql/statement_hook.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/patient_records.hpp"

namespace qn {
namespace {

using namespace std::chrono;
using models::RendezVous;
using sql::Timestamp;
using Json = nlohmann::json;

// Builds the wall-clock instant the tests compare stored dates with. No zone enters the sum:
// at(2031, 3, 10, 9, 30) is midnight of 10 March plus 9 hours plus 30 minutes, so it equals a
// stored 09:30 exactly.
Timestamp at(int y, unsigned mo, unsigned d, int h = 0, int mi = 0) {
  return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi};
}

// Page text as a reader sees it: the escaped apostrophes of the templates put back.
std::string planning_text(std::string s) {
  // Three spellings of one apostrophe are replaced in turn. The search resumes at the place just
  // replaced, which ends the loop because the apostrophe put in holds none of the entities.
  // Messages containing an apostrophe, such as "L'email est requis", could not be found in raw
  // page text without this.
  for (const std::string entity : {"&#39;", "&#x27;", "&apos;"})
    for (auto pos = s.find(entity); pos != std::string::npos; pos = s.find(entity, pos)) s.replace(pos, entity.size(), "'");
  return s;
}

// The practice's practitioner `praticien1` with a patient, a colleague who opened nothing, and a service.
class PlanningPages : public test::AppTest {
 protected:
  // The base SetUp must run first, since the application and the ids in `principal` and `voisin`
  // are used from the next line on. The rows are committed at the end because page requests read
  // through other sessions and would not see uncommitted ones.
  void SetUp() override {
    AppTest::SetUp();
    colleague = add_user(principal.id, "colleague", "Praticien");
    auto s = app->db->session();
    patient = test::make_patient(s, principal.id, principal.praticien, "Martin", "Paul");
    voisin_patient = test::make_patient(s, voisin.id, voisin.praticien, "Durand", "Jeanne");
    models::Prestation p;
    p.cabinet_id = principal.id;
    p.nom = "Bilan orthoptique";
    // The 45 minutes show up later in the form's option text "Bilan orthoptique (45min)", so
    // changing the name or the duration here also changes what QueryStringFillsTheForm must look
    // for.
    p.duree_minutes = 45;
    p.categorie = "Bilan";
    p.created_by = principal.admin;
    prestation = models::Prestation::create(s, p).id;
    // The secretary works on the practitioner's planning; the colleague was granted nothing.
    models::PractitionerSharingGrant g;
    // The grant runs from the practitioner to the secretary. The secretary's 200 on the status
    // route and the practitioner's events in the secretary's feed both rest on it, while the
    // colleague, with no such row, serves as the refused case.
    g.cabinet_id = principal.id;
    g.grantor_id = principal.praticien;
    g.grantee_id = principal.secretaire;
    g.can_access_planning = true;
    g.view_planning = true;
    s.insert(models::PractitionerSharingGrant::kTable, models::PractitionerSharingGrant::fields().insert_params(g));
    s.commit();
  }

  // Stores an appointment straight through the model, without the page's form. Zero is the "use
  // the default" value for the three ids: the principal practitioner, the principal practice and
  // the patient Martin. An appointment of another practice therefore needs `who`, `cabinet` and
  // `patient_id` given together.
  std::int64_t rdv(Timestamp start, int length = 30, std::int64_t who = 0, const std::string& statut = "confirmé",
                   std::int64_t cabinet = 0, std::int64_t patient_id = 0) {
    // A session of its own, committed before the id is returned, so that the next request or
    // `reread` finds the row.
    auto s = app->db->session();
    RendezVous r;
    r.cabinet_id = cabinet ? cabinet : principal.id;
    r.patient_id = patient_id ? patient_id : patient;
    r.orthoptiste_id = who ? who : principal.praticien;
    r.date_debut = start;
    r.date_fin = start + minutes{length};
    r.motif = "Séance";
    r.statut = statut;
    r.created_by = r.orthoptiste_id;
    const auto id = RendezVous::create(s, r).id;
    s.commit();
    return id;
  }

  // Reads the row in a new session, so it shows what requests have committed. The result of `find`
  // is dereferenced without a test: the id must belong to an existing appointment.
  RendezVous reread(std::int64_t id) {
    auto s = app->db->session();
    return *RendezVous::find(s, id);
  }

  void set_patient_email(const std::string& email) {
    auto s = app->db->session();
    s.execute("UPDATE patients SET email = :e WHERE id = :id", {{"e", email}, {"id", patient}});
    s.commit();
  }

  // Filled by SetUp for each test; zero would mean "default" if passed to `rdv`, so these ids are
  // usable only after SetUp has run.
  std::int64_t colleague = 0, patient = 0, voisin_patient = 0, prestation = 0;
};

// ---- access ----

struct AccessCase {
  // Becomes the last part of the generated test's name, so it may hold only letters and digits
  // (gtest refuses spaces and punctuation) and must be unique within the suite.
  const char* name;
  const char* login;
  const char* method;
  const char* path;  // "{rdv}": the practitioner's appointment, "{voisin}": another practice's, "{colleague}": the colleague's
  // The expected HTTP status. For a POST, anything other than 200 also makes the test check that
  // the appointment kept its status.
  int status;
};

// gtest finds this by argument-dependent lookup and prints the case's name in failure messages
// instead of a byte dump of the structure.
void PrintTo(const AccessCase& c, std::ostream* os) { *os << c.name; }

// Joins the fixture's practice and helpers with the table of cases: each case gets a fresh SetUp,
// then runs the one TEST_P body below.
class PlanningAccess : public PlanningPages, public ::testing::WithParamInterface<AccessCase> {};

// Creates the three appointments for every case, even when the path names none of them, then swaps
// the placeholder for the real id. The ids are known only at run time, which is why the table
// holds placeholders.
TEST_P(PlanningAccess, RoleAndRecord) {
  const auto& c = GetParam();
  const auto mine = rdv(at(2031, 3, 10, 10));
  const auto theirs = rdv(at(2031, 3, 10, 10), 30, voisin.praticien, "confirmé", voisin.id, voisin_patient);
  const auto colleagues = rdv(at(2031, 3, 10, 11), 30, colleague);
  std::string path = c.path;
  // Replaces the first occurrence of each placeholder; a path in the table holds at most one.
  // "/planning/api/rdv/{rdv}/statut" becomes "/planning/api/rdv/7/statut" if the practitioner's
  // appointment has id 7.
  for (const auto& [k, v] : std::vector<std::pair<std::string, std::int64_t>>{{"{rdv}", mine}, {"{voisin}", theirs}, {"{colleague}", colleagues}})
    if (auto pos = path.find(k); pos != std::string::npos) path.replace(pos, k.size(), std::to_string(v));
  auto& client = as(c.login == std::string("colleague") ? "colleague" : c.login);
  // Each POST carries the same valid status, so a refusal comes from who is asking and for which
  // record, not from the body.
  const auto res = std::string(c.method) == "GET"
                       ? client.get(path)
                       : client.post_json(path, Json{{"statut", "terminé"}});
  EXPECT_EQ(res.status, c.status) << path << "\n" << res.body.substr(0, 300);
  // A refusal status alone would not prove that nothing was written. The stored row is read again
  // and must still hold the "confirmé" it was created with.
  if (std::string(c.method) == "POST" && c.status != 200) {
    EXPECT_EQ(reread(mine).statut, "confirmé");
  }
}

// Two refusals are kept apart. Another practice's appointment answers 404, exactly like the id
// 999999 that does not exist, whereas an unshared colleague's appointment inside the same practice
// answers 403. The super-administrator gets 403 even on the calendar page itself.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlanningAccess,
    ::testing::Values(
        AccessCase{"AdminCalendar", test::login::admin, "GET", "/planning/", 200},
        AccessCase{"SecretaryCalendar", test::login::secretaire, "GET", "/planning/", 200},
        AccessCase{"SecretaryNewPage", test::login::secretaire, "GET", "/planning/rdv/nouveau", 200},
        AccessCase{"SuperAdminCalendar", test::login::superadmin, "GET", "/planning/", 403},
        AccessCase{"SuperAdminNewPage", test::login::superadmin, "GET", "/planning/rdv/nouveau", 403},
        AccessCase{"SuperAdminFeed", test::login::superadmin, "GET", "/planning/api/events?start=2031-03-10&end=2031-03-17", 403},
        AccessCase{"SuperAdminDetails", test::login::superadmin, "GET", "/planning/api/rdv/{rdv}", 403},
        AccessCase{"OwnerDetails", test::login::praticien, "GET", "/planning/api/rdv/{rdv}", 200},
        AccessCase{"SecretaryStatus", test::login::secretaire, "POST", "/planning/api/rdv/{rdv}/statut", 200},
        AccessCase{"OtherPracticeDetails", test::login::voisin, "GET", "/planning/api/rdv/{rdv}", 404},
        AccessCase{"OtherPracticeStatus", test::login::voisin_admin, "POST", "/planning/api/rdv/{rdv}/statut", 404},
        AccessCase{"MissingDetails", test::login::praticien, "GET", "/planning/api/rdv/999999", 404},
        AccessCase{"UnsharedColleagueDetails", "colleague", "GET", "/planning/api/rdv/{rdv}", 403},
        AccessCase{"UnsharedColleagueStatus", "colleague", "POST", "/planning/api/rdv/{rdv}/statut", 403},
        AccessCase{"OwnColleagueRdv", "colleague", "GET", "/planning/api/rdv/{colleague}", 200}),
    [](const auto& info) { return std::string(info.param.name); });

// ---- creation page ----

TEST_F(PlanningPages, CreationFormRefusalsKeepValuesAndStoreNothing) {
  auto& client = as(test::login::secretaire);
  // Taken before the three refused posts and compared after the last one, so a row stored by any
  // of them fails the test.
  const auto before = count("rendezvous");
  // Two faults in one post: no patient and no box ticked to create one, and an end an hour before
  // the start. Both messages must be on the same page, so validation may not stop at the first
  // error.
  auto res = client.post("/planning/rdv/nouveau", {{"orthoptiste_id", std::to_string(principal.praticien)},
                                                   {"date_debut", "2031-03-10T10:00"},
                                                   {"date_fin", "2031-03-10T09:00"},
                                                   {"motif", "Contrôle"}});
  // A refused form is shown again with status 200; a creation that worked answers 302. The status
  // is therefore what tells the two outcomes apart throughout these tests.
  EXPECT_EQ(res.status, 200);
  const auto page = planning_text(res.body);
  EXPECT_NE(page.find("Veuillez sélectionner un patient existant ou créer un nouveau patient"), std::string::npos);
  EXPECT_NE(page.find("La date de fin doit être après la date de début"), std::string::npos);
  EXPECT_NE(page.find("value=\"Contrôle\""), std::string::npos) << "the typed reason comes back";

  // A patient of another practice is no choice of this one.
  res = client.post("/planning/rdv/nouveau", {{"patient_id", std::to_string(voisin_patient)},
                                              {"orthoptiste_id", std::to_string(principal.praticien)},
                                              {"date_debut", "2031-03-10T10:00"},
                                              {"date_fin", "2031-03-10T10:30"},
                                              {"motif", "Contrôle"}});
  EXPECT_EQ(res.status, 200);
  // The foreign patient's id exists in the database, so the refusal has to come from the list of
  // choices being limited to the practice.
  EXPECT_NE(res.body.find("Choix invalide."), std::string::npos);

  // The quick patient's missing fields, each with its message.
  res = client.post("/planning/rdv/nouveau", {{"create_patient", "y"},
                                              {"orthoptiste_id", std::to_string(principal.praticien)},
                                              {"date_debut", "2031-03-10T10:00"},
                                              {"date_fin", "2031-03-10T10:30"},
                                              {"motif", "Contrôle"},
                                              {"patient_motif_consultation", "   "}});
  // The consultation reason was sent as three spaces and must count as missing, like the six
  // fields that were not sent.
  const auto quick = planning_text(res.body);
  for (const char* message : {"Le nom est requis pour créer un patient", "Le prénom est requis pour créer un patient",
                              "La date de naissance est requise pour créer un patient",
                              "Le sexe est requis pour créer un patient", "Le téléphone est requis pour créer un patient",
                              "L'email est requis pour créer un patient",
                              "Le motif de consultation est requis pour créer un patient"})
    EXPECT_NE(quick.find(message), std::string::npos) << message;
  EXPECT_EQ(count("rendezvous"), before);
}

TEST_F(PlanningPages, SeriesWithExtraSlotsGivesItsSuffix) {
  // Dates to keep in mind: 3 March 2031 is a Monday, so a weekly series ending on 31 March adds
  // the 10th, 17th, 24th and 31st. The end date itself is included, which gives the "4 récurrents"
  // of the message.
  auto& client = as(test::login::praticien);
  // A weekly series of four more weeks; two extra slots, one of them on a taken slot.
  rdv(at(2031, 3, 12, 10));
  // Of the three extra slots, 12 March 10:15 overlaps the 10:00 to 10:30 appointment stored above,
  // 13 March 14:00 is free, and the third repeats that same wall-clock time. One is booked, hence
  // "1 supplémentaire", and the refused ones do not undo the series.
  auto res = client.post(
      "/planning/rdv/nouveau",
      {{"patient_id", std::to_string(patient)},
       {"orthoptiste_id", std::to_string(principal.praticien)},
       {"prestation_id", std::to_string(prestation)},
       {"date_debut", "2031-03-03T09:00"},
       {"date_fin", "2031-03-03T09:45"},
       {"motif", "Rééducation"},
       {"statut", "confirmé"},
       {"is_recurrent", "y"},
       {"recurrence_type", "hebdomadaire"},
       {"recurrence_interval", "1"},
       {"recurrence_end_date", "2031-03-31"},
       {"additional_slots", R"(["2031-03-12T10:15:00Z", "2031-03-13T14:00:00+05:00", "2031-03-13T14:00"])"}});
  // ASSERT rather than EXPECT: without the redirect the message and the counts below would have no
  // meaning.
  ASSERT_EQ(res.status, 302) << res.body.substr(0, 500);
  EXPECT_EQ(res.location(), "/planning/");
  // The success message is carried over to the page the redirect leads to, so it has to be read
  // from a following request with the same client.
  const auto page = planning_text(client.get("/planning/").body);
  EXPECT_NE(page.find("Rendez-vous créé avec succès + 4 récurrents et 1 supplémentaire. (Pas d'email patient pour confirmation)"),
            std::string::npos)
      << page.substr(0, 2000);
  // The extra slot keeps its wall-clock reading, its zone dropped; the identical one is refused by the first.
  EXPECT_EQ(count("rendezvous", "date_debut = :d", {{"d", at(2031, 3, 13, 14)}}), 1);
  // Seven rows: the first appointment, its four repeats, the one extra slot accepted, and the
  // appointment stored by the test itself on 12 March, which is for the same patient and after 3
  // March.
  EXPECT_EQ(count("rendezvous", "patient_id = :p AND date_debut >= :d", {{"p", patient}, {"d", at(2031, 3, 3)}}), 1 + 4 + 1 + 1);
}

TEST_F(PlanningPages, SeriesRules) {
  auto& client = as(test::login::praticien);
  // Posts an otherwise valid form in which only the three recurrence fields vary, so each message
  // below can be put down to one of them.
  const auto post = [&](const std::string& type, const std::string& interval, const std::string& end) {
    return client.post("/planning/rdv/nouveau", {{"patient_id", std::to_string(patient)},
                                                 {"orthoptiste_id", std::to_string(principal.praticien)},
                                                 {"date_debut", "2031-03-03T09:00"},
                                                 {"date_fin", "2031-03-03T09:30"},
                                                 {"motif", "Rééducation"},
                                                 {"is_recurrent", "y"},
                                                 {"recurrence_type", type},
                                                 {"recurrence_interval", interval},
                                                 {"recurrence_end_date", end}});
  };
  // An end on the very day of the first appointment leaves no room for a repeat and is refused
  // like an earlier one.
  auto res = post("hebdomadaire", "1", "2031-03-03");
  EXPECT_NE(planning_text(res.body).find("La date de fin de récurrence doit être après la date de début"), std::string::npos);
  // The end date is valid here; 60 alone breaks the limit of 52.
  res = post("hebdomadaire", "60", "2031-06-03");
  EXPECT_NE(planning_text(res.body).find("L'intervalle de récurrence doit être compris entre 1 et 52."), std::string::npos);
  // Three years after the first appointment, with a valid type and interval, so that the two-year
  // limit is the rule that answers.
  res = post("mensuel", "1", "2034-03-03");
  EXPECT_NE(planning_text(res.body).find("La fin de la récurrence ne peut pas dépasser deux ans après le premier rendez-vous."),
            std::string::npos);
  // The refused posts store nothing, not even the first appointment of the series. The count of
  // one further down also relies on this.
  EXPECT_EQ(count("rendezvous"), 0);

  // Ticked without a type: one appointment, marked recurrent, and no suffix.
  res = post("", "1", "2031-06-03");
  ASSERT_EQ(res.status, 302);
  // The full stop directly after "succès" is the point of the check: with repeats or extra slots,
  // " + 4 récurrents" would stand there instead.
  EXPECT_NE(planning_text(client.get("/planning/").body).find("Rendez-vous créé avec succès. (Pas d'email"), std::string::npos);
  EXPECT_EQ(count("rendezvous"), 1);
  EXPECT_EQ(count("rendezvous", "is_recurrent = :yes", {{"yes", true}}), 1);
}

TEST_F(PlanningPages, PractitionerListIsCachedUntilItsKeyIsDropped) {
  auto s = app->db->session();
  // This first call fills the cache. The two entries are the practitioner and the colleague; the
  // administrator and the secretary are not in the list.
  const auto first = app->rendezvous->get_orthoptistes_cached(s, principal.id);
  ASSERT_EQ(first.size(), 2u) << first.dump();
  // Changes the row by a plain statement, which leaves the cached list untouched. The next read
  // must therefore still equal the first one, old first name included.
  s.execute("UPDATE users SET first_name = :f WHERE id = :id", {{"f", "Zoé"}, {"id", colleague}});
  s.commit();
  EXPECT_EQ(app->rendezvous->get_orthoptistes_cached(s, principal.id), first) << "served from the cache";
  // The user pages drop the practice's key when users change.
  app->redis->delete_cache("orthoptistes_list:" + std::to_string(principal.id));
  const auto fresh = app->rendezvous->get_orthoptistes_cached(s, principal.id);
  EXPECT_NE(fresh.dump().find("Zoé"), std::string::npos) << fresh.dump();
}

// The patient page's « Plusieurs rendez-vous » offers the practitioners the single appointment form offers,
// and nobody else (no administrator, no secretary).
TEST_F(PlanningPages, PatientPageSeriesFormOffersTheAppointmentFormsPractitioners) {
  // Cuts out one select element, from the marker to its closing tag, so that ids elsewhere on the
  // page cannot match. A missing marker gives an empty string; a missing closing tag gives the
  // rest of the page, since substr stops at the end of the text.
  const auto options_after = [](const std::string& body, const std::string& marker) {
    const auto start = body.find(marker);
    if (start == std::string::npos) return std::string();
    return body.substr(start, body.find("</select>", start) - start);
  };
  auto& praticien = as(test::login::praticien);
  const auto single = options_after(praticien.get("/planning/rdv/nouveau").body, "name=\"orthoptiste_id\"");
  const auto patient_page = praticien.get("/patients/patient/" + std::to_string(patient));
  ASSERT_EQ(patient_page.status, 200);
  const auto series = options_after(patient_page.body, "id=\"multi-rdv-orthoptiste\"");
  // Needed before the loop: in an empty text no id is found, and the two rows that expect an
  // absence would pass for the wrong reason.
  ASSERT_FALSE(single.empty());
  ASSERT_FALSE(series.empty());
  for (const auto& [who, offered] : std::vector<std::pair<std::int64_t, bool>>{
           {principal.praticien, true}, {colleague, true}, {principal.admin, false}, {principal.secretaire, false}}) {
    // The closing quote is part of the search, so practitioner 1 is not found inside value="12".
    const std::string value = "value=\"" + std::to_string(who) + "\"";
    EXPECT_EQ(single.find(value) != std::string::npos, offered) << who;
    EXPECT_EQ(series.find(value) != std::string::npos, offered) << who;
  }
}

TEST_F(PlanningPages, ExtraSlotsStopAtTheFirstBadTextAndRefuseANonText) {
  auto& client = as(test::login::praticien);
  // The day is a parameter so that the second post falls in another month and cannot collide with
  // the appointments left by the first.
  const auto post = [&](const std::string& day, const std::string& slots) {
    return client.post("/planning/rdv/nouveau", {{"patient_id", std::to_string(patient)},
                                                 {"orthoptiste_id", std::to_string(principal.praticien)},
                                                 {"date_debut", day + "T09:00"},
                                                 {"date_fin", day + "T09:30"},
                                                 {"motif", "Contrôle"},
                                                 {"additional_slots", slots}});
  };
  // Reading stops at "demain": the two slots before it are booked and the valid one after it is
  // not. With the main appointment that makes three rows, and the creation still counts as a
  // success.
  auto res = post("2031-04-01", R"(["2031-04-02T09:00", "2031-04-03T09:00", "demain", "2031-04-04T09:00"])");
  ASSERT_EQ(res.status, 302);
  EXPECT_EQ(count("rendezvous", "patient_id = :p", {{"p", patient}}), 3);

  // A number in the list is treated differently from an unreadable text: the whole creation is
  // refused. The main appointment of 1 May and the valid slot of 2 May must both be absent, which
  // is why the count stays at three.
  res = post("2031-05-01", R"(["2031-05-02T09:00", 12])");
  EXPECT_EQ(res.status, 200) << "the form again";
  EXPECT_NE(planning_text(res.body).find("Erreur lors de la création : Créneau supplémentaire invalide."), std::string::npos)
      << res.body;
  EXPECT_EQ(count("rendezvous", "patient_id = :p", {{"p", patient}}), 3) << "nothing of the refused creation stays";
}

TEST_F(PlanningPages, QuickPatientStaysWhenTheSlotIsRefused) {
  // Occupies 10:00 to 10:30, so the 10:15 to 10:45 asked for below overlaps it by a quarter of an
  // hour.
  rdv(at(2031, 3, 10, 10));
  auto& client = as(test::login::praticien);
  // Kept in a variable because the same form is posted twice, as a user would by submitting the
  // returned page again.
  const http::MultiDict form{{"create_patient", "y"},
                             {"patient_nom", "Leroy"},
                             {"patient_prenom", "Anna"},
                             {"patient_date_naissance", "1990-05-04"},
                             {"patient_sexe", "F"},
                             {"patient_telephone", "0601020304"},
                             {"patient_email", "anna.leroy@exemple.fr"},
                             {"patient_motif_consultation", "Fatigue visuelle"},
                             {"orthoptiste_id", std::to_string(principal.praticien)},
                             {"date_debut", "2031-03-10T10:15"},
                             {"date_fin", "2031-03-10T10:45"},
                             {"motif", "Bilan"}};
  auto res = client.post("/planning/rdv/nouveau", form);
  EXPECT_EQ(res.status, 200);
  const auto page = planning_text(res.body);
  EXPECT_NE(page.find("Créneau non disponible : Créneau occupé par Paul Martin"), std::string::npos) << page.substr(0, 3000);
  // The patient outlives the refused appointment, together with the external link and the audit
  // line checked next. The name typed as "Leroy" is stored in capitals, so the search uses
  // "LEROY".
  EXPECT_EQ(count("patients", "nom = :n", {{"n", "LEROY"}}), 1);
  EXPECT_EQ(count("patient_external_tokens"), 1) << "the link is made for the new patient";
  EXPECT_EQ(count("audit_logs", "action = :a", {{"a", "creation_patient"}}), 1);
  // Looks for the refused start time only, because the appointment stored by the test at 10:00 is
  // still there.
  EXPECT_EQ(count("rendezvous", "date_debut = :d", {{"d", at(2031, 3, 10, 10, 15)}}), 0);

  // Posted again with the box still ticked: the address now names the patient just created.
  res = client.post("/planning/rdv/nouveau", form);
  // The e-mail address is what stops a second Anna Leroy from being created. The count after it
  // proves the refusal came before any new row.
  EXPECT_NE(planning_text(res.body).find("Un patient avec cette adresse email existe déjà : Anna LEROY."), std::string::npos);
  EXPECT_EQ(count("patients", "nom = :n", {{"n", "LEROY"}}), 1);
}

TEST_F(PlanningPages, QueryStringFillsTheForm) {
  auto& client = as(test::login::praticien);
  // The calendar page hands over the clicked time with a Z. Applying that zone would show 10:30 in
  // Paris in March; the field must show 09:30.
  const auto res = client.get("/planning/rdv/nouveau?date=2031-03-10T09:30:00Z&patient_id=" + std::to_string(patient) +
                              "&orthoptiste_id=" + std::to_string(principal.praticien));
  ASSERT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("value=\"2031-03-10T09:30\""), std::string::npos) << "the wall clock of the click, no zone applied";
  EXPECT_NE(res.body.find("Paul Martin"), std::string::npos);
  EXPECT_NE(res.body.find("Bilan orthoptique (45min)"), std::string::npos);
}

// ---- feed ----

struct FeedCase {
  // Like the access cases, the name goes into the generated test's name and must stay letters and
  // digits.
  const char* name;
  const char* login;
  const char* query;
  // Held as text because the feed mixes two kinds of id: numbers for appointments, and prefixed
  // texts such as "absence_3" or "indispo_2_2031-03-10_pause" for the rest. The placeholders are
  // filled in once the rows exist.
  std::vector<std::string> ids;  // the events' ids, in order
};

// Makes failure messages show the case's name; the structure holds a vector and pointers whose
// default print would say little.
void PrintTo(const FeedCase& c, std::ostream* os) { *os << c.name; }

class PlanningFeed : public PlanningPages, public ::testing::WithParamInterface<FeedCase> {};

// Stores one set of rows for every case and lets the login and the query decide what comes back.
// Rows that appear in no expected list, such as the colleague's appointment, check that they are
// left out.
TEST_P(PlanningFeed, RangeFiltersAndBreaks) {
  const auto& c = GetParam();
  {
    auto s = app->db->session();
    // Appointments: one starting exactly at the range's end, one starting before it, a colleague's.
    s.execute("DELETE FROM rendezvous");
    s.commit();
  }
  // Starts at 09:00 on the 16th, the exact end of the widest range used. It is expected when the
  // range ends at 09:00 and absent when it ends at 08:59, so the end of the range is inclusive.
  const auto at_end = rdv(at(2031, 3, 16, 9));
  // Runs from 23:00 on the 9th to midnight, touching the start of the range without lying in it.
  // Its id is not kept because no case may return it; if one did, the comparison of lists would
  // fail.
  rdv(at(2031, 3, 9, 23), 60);
  const auto colleagues = rdv(at(2031, 3, 11, 9), 30, colleague);
  auto s = app->db->session();
  models::Absence a;
  a.cabinet_id = principal.id;
  a.orthoptiste_id = principal.praticien;
  // The absence begins before the range and ends on its first day, 10 March. It is expected in the
  // feed, so absences are chosen by overlap and not by their start alone.
  a.date_debut = at(2031, 3, 5);
  a.date_fin = at(2031, 3, 10);
  a.type_absence = "congé";
  a.motif = "Vacances";
  a.created_by = principal.praticien;
  const auto absence = models::Absence::create(s, a).id;
  models::JourFerie f;
  f.cabinet_id = principal.id;
  // The 16th lies inside the ranges that end that day and outside the break case, which ends on
  // the 14th and so lists no holiday.
  f.date = at(2031, 3, 16);
  f.nom = "Fête locale";
  f.created_by = principal.admin;
  const auto ferie = models::JourFerie::create(s, f).id;
  for (int jour = 0; jour < 7; ++jour) {
    models::HoraireTravail h;
    h.cabinet_id = principal.id;
    h.orthoptiste_id = principal.praticien;
    h.jour_semaine = jour;
    // Day 0 is Monday, so the active days are Monday, Tuesday, Thursday and Friday. Each row has a
    // break, the inactive ones too: a missing break on Wednesday the 12th then shows that inactive
    // days are skipped.
    h.is_active = jour != 2 && jour < 5;  // no Wednesday, no week-end
    h.heure_debut = "08:00:00";
    h.heure_fin = "19:00:00";
    h.pause_debut = "12:00:00";
    h.pause_fin = "13:30:00";
    h.created_by = principal.praticien;
    models::HoraireTravail::create(s, h);
  }
  // Must come before the request, which reads through another session and would otherwise find
  // neither absence, holiday nor working hours.
  s.commit();
  std::string query = c.query;
  for (const auto& [k, v] : std::vector<std::pair<std::string, std::int64_t>>{{"{praticien}", principal.praticien}, {"{colleague}", colleague}})
    if (auto pos = query.find(k); pos != std::string::npos) query.replace(pos, k.size(), std::to_string(v));
  const auto res = as(c.login).get("/planning/api/events?" + query);
  ASSERT_EQ(res.status, 200) << res.body;
  std::vector<std::string> got;
  // Brings numeric and text ids to one form, so both can be compared with the expected texts.
  for (const auto& e : res.json()) got.push_back(e["id"].is_string() ? e["id"].get<std::string>() : std::to_string(e["id"].get<std::int64_t>()));
  std::vector<std::string> want;
  for (auto id : c.ids) {
    for (const auto& [k, v] : std::vector<std::pair<std::string, std::int64_t>>{
             {"{at_end}", at_end}, {"{colleagues}", colleagues}, {"{absence}", absence}, {"{ferie}", ferie}, {"{praticien}", principal.praticien}})
      if (auto pos = id.find(k); pos != std::string::npos) id.replace(pos, k.size(), std::to_string(v));
    // The id is taken by value in the loop, so the substitution changes a copy and leaves the
    // shared table of cases as it is.
    want.push_back(id);
  }
  // Compares order as well as content: appointments first, then absences, holidays and breaks.
  EXPECT_EQ(got, want);
}

// Naming an unshared colleague is no error: the answer is 200 with the practice's holiday alone.
// The administrator, who has no appointments, likewise gets only the holiday. Breaks appear when
// one practitioner is named; the same practitioner's feed without orthoptiste_id lists none.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlanningFeed,
    ::testing::Values(
        FeedCase{"AdminSeesOwnPlanningOnly", test::login::admin, "start=2031-03-10T00:00:00Z&end=2031-03-16T09:00:00",
                 {"ferie_{ferie}"}},
        FeedCase{"PractitionerSeesOwnOnly", test::login::praticien, "start=2031-03-10T00:00:00&end=2031-03-16T09:00:00",
                 {"{at_end}", "absence_{absence}", "ferie_{ferie}"}},
        FeedCase{"GrantedSecretarySeesThePractitioner", test::login::secretaire,
                 "start=2031-03-10T00:00:00&end=2031-03-16T09:00:00", {"{at_end}", "absence_{absence}", "ferie_{ferie}"}},
        FeedCase{"EndBeforeTheLastStart", test::login::praticien, "start=2031-03-10T00:00:00&end=2031-03-16T08:59:00",
                 {"absence_{absence}", "ferie_{ferie}"}},
        FeedCase{"UnsharedColleagueNamed", test::login::praticien,
                 "start=2031-03-10T00:00:00&end=2031-03-16T09:00:00&orthoptiste_id={colleague}", {"ferie_{ferie}"}},
        FeedCase{"BreaksForOnePractitioner", test::login::praticien,
                 "start=2031-03-10T00:00:00&end=2031-03-14T23:59:00&orthoptiste_id={praticien}",
                 {"absence_{absence}", "indispo_{praticien}_2031-03-10_pause", "indispo_{praticien}_2031-03-11_pause",
                  "indispo_{praticien}_2031-03-13_pause", "indispo_{praticien}_2031-03-14_pause"}}),
    [](const auto& info) { return std::string(info.param.name); });

// The feed writes the appointments' events itself: they must read exactly as the model's events.
TEST_F(PlanningPages, FeedEventsReadAsTheModelWritesThem) {
  // Three shapes of appointment: the default one, one with a service, a colour and notes, and one
  // with an empty reason. They start an hour apart, so the order of the events is known.
  const auto plain = rdv(at(2031, 3, 10, 9));
  const auto with_service = rdv(at(2031, 3, 10, 10), 45, 0, "en_attente");
  const auto no_motif = rdv(at(2031, 3, 10, 11));
  {
    auto s = app->db->session();
    s.execute("UPDATE prestations SET couleur = :c WHERE id = :id", {{"c", "#10B981"}, {"id", prestation}});
    // The notes hold quotes, a line break, a tab and a backslash, the characters a JSON text must
    // escape. A feed that writes its JSON by hand would break on them first.
    s.execute("UPDATE rendezvous SET prestation_id = :p, notes = :n WHERE id = :id",
              {{"p", prestation}, {"n", "Apporter l'ordonnance \"récente\"\net les lunettes\t\\ ok"}, {"id", with_service}});
    s.execute("UPDATE rendezvous SET motif = '' WHERE id = :id", {{"id", no_motif}});
    s.commit();
  }
  const auto res = as(test::login::praticien).get("/planning/api/events?start=2031-03-10T00:00:00&end=2031-03-10T23:00:00");
  ASSERT_EQ(res.status, 200);
  const auto events = res.json();
  ASSERT_EQ(events.size(), 3u);
  for (std::size_t i = 0; i < 3; ++i) {
    // Relies on the events coming in order of start time: index 0 is the 09:00 appointment, 1 the
    // one with the service, 2 the one without a reason.
    const auto r = reread(std::vector<std::int64_t>{plain, with_service, no_motif}[i]);
    // The model takes names from other tables through this structure. The service's name and
    // colour are filled only when the row has a service, matching what a join would find.
    RendezVous::Related rel;
    rel.patient_nom = "Paul Martin";
    if (r.prestation_id) {
      rel.prestation_nom = "Bilan orthoptique";
      rel.prestation_couleur = "#10B981";
    }
    // Both sides are parsed JSON, so the comparison covers keys, types and values but not the
    // order of keys or the spacing of the text.
    EXPECT_EQ(events[i], Json::parse(r.get_calendar_event(rel).dump())) << i;
  }
}

// Statements that read appointments, counted while `feed_counting` is set.
std::atomic<bool> feed_counting{false};
// Shared by the two kept-feed tests, each of which registers its own observer. When both have run
// in one process a statement may be counted twice, so compare this with zero and never with an
// exact number.
std::atomic<int> feed_appointment_reads{0};

// The feed is kept between requests; every kind of write of what it shows appears in the next answer,
// whoever writes and however the statement is written, and that answer is the one read afresh.
TEST_F(PlanningPages, KeptFeedFollowsEveryWriteOfWhatItShows) {
  // The static makes registration happen once per process, even if the test is repeated. The
  // observer can outlive the test, so it captures nothing and touches only the two atomics above.
  static const int observer = sql::add_statement_observer([](std::string_view sql, double) {
    if (feed_counting && sql.find("FROM rendezvous") != std::string_view::npos) ++feed_appointment_reads;
  });
  (void)observer;
  const auto first = rdv(at(2031, 3, 10, 9));
  {
    auto s = app->db->session();
    // Gives the appointment a service, so that renaming or recolouring the service further down
    // changes something this feed shows.
    s.execute("UPDATE rendezvous SET prestation_id = :p WHERE id = :id", {{"p", prestation}, {"id", first}});
    // Hours with a break on each day, so the feed holds break events and the "break moved" case
    // has something to move.
    for (int jour = 0; jour < 7; ++jour) {
      models::HoraireTravail h;
      h.cabinet_id = principal.id;
      h.orthoptiste_id = principal.praticien;
      h.jour_semaine = jour;
      h.heure_debut = "08:00:00";
      h.heure_fin = "19:00:00";
      h.pause_debut = "12:00:00";
      h.pause_fin = "13:00:00";
      h.created_by = principal.praticien;
      models::HoraireTravail::create(s, h);
    }
    s.commit();
  }
  // Must describe the same range and practitioner as the address below; otherwise the feed and the
  // direct reading would differ for reasons unrelated to what is kept.
  const planning::FeedRange range{at(2031, 3, 10), at(2031, 3, 16, 23, 59), principal.praticien};
  const std::string url = "/planning/api/events?start=2031-03-10T00:00:00&end=2031-03-16T23:59:00&orthoptiste_id=" +
                          std::to_string(principal.praticien);
  auto& client = as(test::login::praticien);
  const auto feed = [&] {
    const auto res = client.get(url);
    EXPECT_EQ(res.status, 200) << res.body;
    return res.body;
  };
  // The reference answer: the feed computed directly in a new session for the same viewer, without
  // passing through the route.
  const auto afresh = [&] {
    auto s = app->db->session();
    const auto viewer = services::data_sharing::Viewer::of(*models::User::find(s, principal.praticien));
    return planning::calendar_feed(s, nullptr, viewer, principal.id, range);
  };
  // Plain SQL with its own commit, which lets the cases below write in ways the models do not.
  const auto run = [this](const std::string& sql, sql::Params params) {
    auto s = app->db->session();
    s.execute(sql, params);
    s.commit();
  };
  const auto read = feed();
  ASSERT_EQ(read, afresh());
  // Counting is switched on for this one request. The reference reading and the setup also query
  // appointments and would spoil the count.
  feed_counting = true;
  feed_appointment_reads = 0;
  EXPECT_EQ(feed(), read);
  feed_counting = false;
  // Kept on PostgreSQL; an SQLite file, which other programs may write, is read each time.
  if (app->db->backend() == sql::Backend::postgresql)
    EXPECT_EQ(feed_appointment_reads, 0) << "served from what was kept";
  else
    EXPECT_GT(feed_appointment_reads, 0) << "read afresh";
  if (app->db->backend() == sql::Backend::postgresql) {
    // The kept feed is served without a database connection: with every idle one held here, the request
    // neither opens one nor queues for one.
    std::vector<sql::Session> held;
    while (app->db->stats().idle > 0) held.push_back(app->db->session());
    // Taken after the idle connections have been claimed, so that taking them does not count. The
    // claimed sessions go back when this block ends, which the cases below need.
    const auto before = app->db->stats();
    EXPECT_EQ(feed(), read);
    const auto after = app->db->stats();
    EXPECT_EQ(after.opened, before.opened) << "no connection opened";
    EXPECT_EQ(after.waited, before.waited) << "no connection awaited";
  }

  struct Case {
    const char* name;
    std::function<void()> write;
    // Chosen so that it can be found only if the write has reached the feed or, for the deletion,
    // if the other appointment is still there.
    const char* shows;  // a text the next answer holds
  };
  // The cases run in this order on the same rows and build on one another. The first adds a second
  // appointment with the status "en_attente"; the last deletes the original one and then looks for
  // that status, which only the added appointment carries. Reordering them would break this.
  const Case cases[] = {
      {"created through the model", [&] { rdv(at(2031, 3, 11, 10), 30, 0, "en_attente"); }, "\"statut\":\"en_attente\""},
      {"moved by a statement",
       [&] {
         // The new time stays inside the week asked for, so the appointment moves within the feed
         // and does not leave it.
         run("UPDATE rendezvous SET date_debut = :d, date_fin = :f WHERE id = :id",
             {{"d", at(2031, 3, 12, 15)}, {"f", at(2031, 3, 12, 15, 30)}, {"id", first}});
       },
       "2031-03-12T15:00:00"},
      {"patient renamed", [&] { run("update \"patients\" set prenom = 'Paulin' where id = :id", {{"id", patient}}); },
       "Paulin Martin"},
      {"service renamed", [&] { run("UPDATE prestations SET nom = 'Rééducation', couleur = '#123456'", {}); },
       "#123456"},
      {"absence added",
       [&] {
         auto s = app->db->session();
         models::Absence a;
         a.cabinet_id = principal.id;
         a.orthoptiste_id = principal.praticien;
         // Start and end on the same day: an absence of one day, inside the range.
         a.date_debut = a.date_fin = at(2031, 3, 14);
         a.type_absence = "congé";
         a.motif = "Congrès annuel";
         a.created_by = principal.praticien;
         models::Absence::create(s, a);
         s.commit();
       },
       "Congrès annuel"},
      {"holiday added",
       [&] {
         // Uses a session and the model, where other cases use plain statements, so both ways of
         // writing are covered.
         auto s = app->db->session();
         models::JourFerie f;
         f.cabinet_id = principal.id;
         f.date = at(2031, 3, 15);
         f.nom = "Fête du village";
         f.created_by = principal.admin;
         models::JourFerie::create(s, f);
         s.commit();
       },
       "Fête du village"},
      {"break moved", [&] { run("UPDATE horaires_travail SET pause_debut = '12:30:00'", {}); }, "T12:30:00"},
      {"deleted through a common table expression",
       [&] {
         // The statement begins with WITH, not DELETE. Whatever notices writes has to recognise
         // the table being changed even when the first word does not say so.
         run("WITH gone AS (SELECT id FROM rendezvous WHERE id = :id) DELETE FROM rendezvous WHERE id IN "
             "(SELECT id FROM gone)",
             {{"id", first}});
       },
       "\"statut\":\"en_attente\""},
  };
  // Each round reads twice to have a kept answer in place, writes, then asks three things of the
  // next answer: it differs, it shows the new text, and it equals a direct reading. The last one
  // catches an answer that is only partly renewed.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto before = feed();
    EXPECT_EQ(feed(), before) << "kept";
    c.write();
    const auto after = feed();
    EXPECT_NE(after, before);
    EXPECT_NE(after.find(c.shows), std::string::npos) << after;
    EXPECT_EQ(after, afresh());
  }
}

// A sign-in, in the practice or in another, and another practice's page writes leave the kept feed as it
// was: the next answer is the kept one (on PostgreSQL; SQLite's is read each time), byte for byte; a write of
// the practice's own page is in the next answer.
TEST_F(PlanningPages, KeptFeedOutlivesSignInsAndOtherPracticesWrites) {
  // Registered here as well because either test may run alone; it feeds the same counter as the
  // observer of the test before.
  static const int observer = sql::add_statement_observer([](std::string_view sql, double) {
    if (feed_counting && sql.find("FROM rendezvous") != std::string_view::npos) ++feed_appointment_reads;
  });
  (void)observer;
  const auto mine = rdv(at(2031, 3, 10, 9));
  // Belongs to the other practice in all three respects: practitioner, practice and patient.
  // Changing its status is a genuine write to the same table that this feed must not react to.
  const auto theirs = rdv(at(2031, 3, 10, 10), 30, voisin.praticien, "confirmé", voisin.id, voisin_patient);
  const std::string url = "/planning/api/events?start=2031-03-10T00:00:00&end=2031-03-16T23:59:00&orthoptiste_id=" +
                          std::to_string(principal.praticien);
  const auto feed = [&] {
    const auto res = as(test::login::praticien).get(url);
    EXPECT_EQ(res.status, 200) << res.body;
    return res.body;
  };
  // Changes a status through the real route and returns the HTTP status, so that the caller can
  // insist the write took place.
  const auto status = [&](const char* login, std::int64_t id) {
    return as(login).post_json("/planning/api/rdv/" + std::to_string(id) + "/statut", Json{{"statut", "terminé"}}).status;
  };
  const bool kept = app->db->backend() == sql::Backend::postgresql;
  const std::string read = feed();
  // Each action asserts its own success: a refused request would leave the feed unchanged too and
  // prove nothing. An ASSERT inside a lambda leaves only the lambda, so the loop below still
  // carries on.
  const std::pair<const char*, std::function<void()>> others[] = {
      {"sign-in in another practice", [&] { ASSERT_EQ(as(test::login::voisin).get("/planning/").status, 200); }},
      {"sign-in in the practice", [&] { ASSERT_EQ(as(test::login::secretaire).get("/dashboard").status, 200); }},
      {"another practice's appointment changed", [&] { ASSERT_EQ(status(test::login::voisin, theirs), 200); }},
  };
  for (const auto& [what, write] : others) {
    SCOPED_TRACE(what);
    write();
    feed_counting = true;
    feed_appointment_reads = 0;
    // The bodies are compared as text, which holds on both databases; the count of reads is
    // checked on PostgreSQL alone.
    EXPECT_EQ(feed(), read);
    feed_counting = false;
    if (kept) {
      EXPECT_EQ(feed_appointment_reads, 0) << "served from what was kept";
    }
  }
  // The counterpart of the loop above: the secretary, allowed by the grant, writes inside the
  // practice, and the very next answer must show it.
  ASSERT_EQ(status(test::login::secretaire, mine), 200);
  const auto after = feed();
  EXPECT_NE(after, read);
  EXPECT_NE(after.find("terminé"), std::string::npos) << after;
}

// A kept read past its minute is read again by one reader while the others are still answered it; a new
// version, or ten minutes without a reading done, drops it.
TEST_F(PlanningPages, AKeptReadPastItsMinuteIsReadAgainByOneReader) {
  namespace reads = qn::services::planning_reads;
  using std::chrono::seconds;
  const auto& store = *app->redis;
  // Times are passed in, not read from the clock, so the test steps through ten minutes without
  // sleeping. They all count from this one instant.
  const auto t0 = std::chrono::steady_clock::now();
  // The checks below compare shared pointers, so they require the very object that was kept and
  // not merely an equal text.
  const auto first = std::make_shared<const std::string>("premier");
  const auto second = std::make_shared<const std::string>("second");
  const std::string key = "test:kept-past-its-minute";
  reads::keep(store, key, "v1", first, first->size(), t0);
  // Hides the date helper of the same name within this test. Asking is not neutral: an answer of
  // null past the minute makes the asker the reader, so the order of the calls below is part of
  // the test.
  const auto at = [&](seconds after, const char* version = "v1") {
    return std::static_pointer_cast<const std::string>(reads::kept(store, key, version, t0 + after));
  };
  EXPECT_EQ(at(seconds(30)), first);
  EXPECT_EQ(at(seconds(61)), nullptr) << "the first reader past the minute reads it again";
  EXPECT_EQ(at(seconds(62)), first) << "the others meanwhile are answered the kept value";
  // Five seconds after the reader was chosen at 61 its turn still holds; at 67, six seconds after,
  // the next asker takes over.
  EXPECT_EQ(at(seconds(66)), first);
  EXPECT_EQ(at(seconds(67)), nullptr) << "a reading not done after a few seconds is taken over";
  EXPECT_EQ(at(seconds(68)), first);
  // The turn given at 67 has long run out by 180, so this asker is told to read. The one a second
  // later is answered the old value again.
  EXPECT_EQ(at(seconds(180)), nullptr) << "a reader again, the last one having failed";
  EXPECT_EQ(at(seconds(181)), first) << "an entry two minutes old is still answered while it is read again";
  EXPECT_EQ(at(seconds(601)), nullptr) << "never past ten minutes";
  // This line tells "dropped" from "your turn to read". Had the null at 601 only chosen a reader,
  // the asker at 602 would be given the old value.
  EXPECT_EQ(at(seconds(602)), nullptr) << "dropped, not kept for the next reader";

  reads::keep(store, key, "v1", second, second->size(), t0 + seconds(700));
  // The age counts from the new keeping at 700, so 761 is 61 seconds old and makes this asker the
  // reader.
  EXPECT_EQ(at(seconds(761)), nullptr);
  // Plays the reader bringing back its result one second later. This both replaces the value and
  // ends the reader's turn, so the next asker gets it at once.
  reads::keep(store, key, "v1", first, first->size(), t0 + seconds(762));
  EXPECT_EQ(at(seconds(763)), first) << "the reader's new value replaces the old one";
  EXPECT_EQ(at(seconds(764), "v2"), nullptr) << "another version is never answered what was kept";
  // Asked again with "v1", the version it was kept under: the request for "v2" removed the entry
  // and did not just pass it by.
  EXPECT_EQ(at(seconds(765)), nullptr) << "and the entry is gone";
}

TEST_F(PlanningPages, FeedRefusals) {
  auto& client = as(test::login::praticien);
  // In order: a missing end, an unreadable start, and a span of 367 days. From 1 January 2030, 2
  // January 2031 is 366 days away and is accepted after the loop; the 3rd is one day too many.
  const std::vector<std::pair<std::string, std::string>> cases{
      {"start=2031-03-10T00:00:00", "Paramètres start et end requis"},
      {"start=demain&end=2031-03-10T00:00:00", "Format de date invalide"},
      {"start=2030-01-01T00:00:00&end=2031-01-03T00:00:00", "Période trop longue"},
  };
  for (const auto& [query, text] : cases) {
    const auto res = client.get("/planning/api/events?" + query);
    EXPECT_EQ(res.status, 400) << query;
    EXPECT_EQ(res.json()["error"], text) << query;
  }
  EXPECT_EQ(client.get("/planning/api/events?start=2030-01-01T00:00:00&end=2031-01-02T00:00:00").status, 200)
      << "366 days are answered";
}

// ---- drag and drop ----

TEST_F(PlanningPages, MoveResizeStatusRefusals) {
  auto& client = as(test::login::praticien);
  const auto id = rdv(at(2031, 3, 10, 10));
  // Occupies 14:00 to 14:30 for the same practitioner, which the move to 14:15 below runs into.
  rdv(at(2031, 3, 10, 14));
  // Two appointments closed to changes for different reasons: this one by its status, the next by
  // its date, though its status is still "confirmé".
  const auto done = rdv(at(2031, 3, 11, 10), 30, 0, "terminé");
  const auto past = rdv(at(2020, 1, 6, 10), 30, 0, "confirmé");
  const std::string base = "/planning/api/rdv/";
  struct Refusal {
    std::string path;
    Json body;
    std::string error;
  };
  // The finished appointment is moved with an empty body and must give the "ne peut plus être
  // modifié" message, not the one about dates: whether it may change is checked before the dates
  // are read. An end equal to the start is refused for a move and for a resize alike.
  const std::vector<Refusal> refusals{
      {base + std::to_string(done) + "/move", Json::object(), "Ce rendez-vous ne peut plus être modifié"},
      {base + std::to_string(past) + "/resize", Json{{"end", "2020-01-06T11:00:00"}}, "Ce rendez-vous ne peut plus être modifié"},
      {base + std::to_string(id) + "/move", Json{{"start", "2031-03-10T11:00:00"}}, "Dates invalides"},
      {base + std::to_string(id) + "/move", Json{{"start", "2031-03-10T11:00:00"}, {"end", "2031-03-10T11:00:00"}},
       "La date de fin doit être après la date de début"},
      {base + std::to_string(id) + "/move", Json{{"start", "2031-03-10T14:15:00"}, {"end", "2031-03-10T14:45:00"}},
       "Créneau occupé par Paul Martin de 14:00 à 14:30"},
      {base + std::to_string(id) + "/resize", Json{{"end", "hier"}}, "Date de fin invalide"},
      {base + std::to_string(id) + "/resize", Json{{"end", "2031-03-10T10:00:00"}}, "La date de fin doit être après la date de début"},
      {base + std::to_string(id) + "/statut", Json{{"statut", "perdu"}}, "Statut invalide"},
  };
  for (const auto& r : refusals) {
    const auto res = client.post_json(r.path, r.body);
    EXPECT_EQ(res.status, 400) << r.path << " " << r.body.dump();
    EXPECT_EQ(res.json()["error"], r.error) << r.path << " " << r.body.dump();
  }
  // The appointment that took most of the refused requests must hold its original times, and none
  // of the refusals may have left an audit line.
  const auto unchanged = reread(id);
  EXPECT_EQ(unchanged.date_debut, at(2031, 3, 10, 10));
  EXPECT_EQ(unchanged.date_fin, at(2031, 3, 10, 10, 30));
  EXPECT_EQ(count("audit_logs", "action IN ('deplacement_rdv', 'redimensionnement_rdv', 'statut_rdv')"), 0);

  // A past appointment still changes status.
  auto res = client.post_json(base + std::to_string(past) + "/statut", Json{{"statut", "annulé"}});
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(reread(past).statut, "annulé");
}

TEST_F(PlanningPages, MoveKeepsTheWallClockAndAudits) {
  // The start is marked UTC and the end +02:00 on purpose. If the zones were applied, the end
  // would be 06:45 UTC, before the start; read as wall-clock times, the appointment runs from
  // 08:00 to 08:45.
  auto& client = as(test::login::praticien);
  const auto id = rdv(at(2031, 3, 10, 10));
  // The browser's calendar posts UTC readings of wall-clock times: the zone is dropped, never applied.
  auto res = client.post_json("/planning/api/rdv/" + std::to_string(id) + "/move",
                              Json{{"start", "2031-03-12T08:00:00.000Z"}, {"end", "2031-03-12T08:45:00+02:00"}, {"send_email", true}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "Rendez-vous déplacé avec succès. (Patient sans email)");
  // The e-mail was asked for but the patient has no address. The move still succeeds, and the
  // answer says plainly that nothing was sent.
  EXPECT_EQ(res.json()["email_sent"], false);
  EXPECT_EQ(reread(id).date_debut, at(2031, 3, 12, 8));
  EXPECT_EQ(reread(id).date_fin, at(2031, 3, 12, 8, 45));
  // A resize sends the end alone; the start stays at the 08:00 set by the move.
  res = client.post_json("/planning/api/rdv/" + std::to_string(id) + "/resize", Json{{"end", "2031-03-12T09:15:00Z"}});
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.json()["message"], "Durée modifiée avec succès");
  EXPECT_EQ(reread(id).date_fin, at(2031, 3, 12, 9, 15));
  // One line for each action and each carrying the appointment's id, so a move and a resize can be
  // told apart in the log.
  EXPECT_EQ(count("audit_logs", "action = 'deplacement_rdv' AND resource_id = :id", {{"id", id}}), 1);
  EXPECT_EQ(count("audit_logs", "action = 'redimensionnement_rdv' AND resource_id = :id", {{"id", id}}), 1);
}

// ---- lookups ----

TEST_F(PlanningPages, LookupEndpoints) {
  auto& client = as(test::login::praticien);
  {
    auto s = app->db->session();
    // Sets two separate things for the practitioner: bookable time from 09:00 to 10:30 on all
    // seven days, and working hours from 09:00 to 18:00, active from Monday to Friday.
    for (int jour = 0; jour < 7; ++jour) {
      models::DisponibiliteOrthoptiste d;
      d.cabinet_id = principal.id;
      d.orthoptiste_id = principal.praticien;
      d.jour_semaine = jour;
      d.heure_debut = "09:00:00";
      d.heure_fin = "10:30:00";
      d.created_by = principal.praticien;
      models::DisponibiliteOrthoptiste::create(s, d);
      models::HoraireTravail h;
      h.cabinet_id = principal.id;
      h.orthoptiste_id = principal.praticien;
      h.jour_semaine = jour;
      h.is_active = jour < 5;
      h.heure_debut = "09:00:00";
      h.heure_fin = "18:00:00";
      h.created_by = principal.praticien;
      models::HoraireTravail::create(s, h);
    }
    s.commit();
  }
  // Takes the middle half-hour, 09:30 to 10:00. In the window from 09:00 to 10:30, with 30 minutes
  // asked for, that leaves 09:00 and 10:00; the second ends exactly when the window closes and
  // still counts.
  rdv(at(2031, 3, 10, 9, 30));
  const auto who = std::to_string(principal.praticien);

  auto res = client.get("/planning/api/creneaux-disponibles?orthoptiste_id=" + who + "&date=2031-03-10&duree=30");
  ASSERT_EQ(res.status, 200) << res.body;
  auto slots = res.json();
  ASSERT_EQ(slots["creneaux"].size(), 2u) << slots.dump();
  EXPECT_EQ(slots["creneaux"][0]["start"], "2031-03-10T09:00:00");
  EXPECT_EQ(slots["creneaux"][1]["title"], "10:00 - 10:30");
  EXPECT_EQ(slots["date"], "2031-03-10");

  // The practitioner's id is sent as text and must be accepted. The 09:45 to 10:15 asked for
  // overlaps the appointment that ends at 10:00, and the message names the occupied times, not the
  // requested ones.
  res = client.post_json("/planning/api/check-disponibilite",
                         Json{{"orthoptiste_id", who}, {"date_debut", "2031-03-10T09:45:00Z"}, {"date_fin", "2031-03-10T10:15:00"}});
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.json()["disponible"], false);
  EXPECT_EQ(res.json()["erreur"], "Créneau occupé par Paul Martin de 09:30 à 10:00");

  res = client.get("/planning/api/horaires-travail?orthoptiste_id=" + who);
  ASSERT_EQ(res.status, 200);
  // Hours are stored with seconds and answered without them. The keys are weekdays as text, "0"
  // for Monday to "6" for Sunday, and a break that was never set comes back as null.
  EXPECT_EQ(res.json()["horaires"]["0"]["heure_debut"], "09:00");
  EXPECT_EQ(res.json()["horaires"]["6"]["actif"], false);
  EXPECT_TRUE(res.json()["horaires"]["0"]["pause_debut"].is_null());
  // Without a practitioner the answer is keyed by practitioner id. The colleague is present
  // although this test stored no hours for them.
  res = client.get("/planning/api/horaires-travail");
  ASSERT_EQ(res.status, 200);
  EXPECT_TRUE(res.json().contains(who));
  EXPECT_TRUE(res.json().contains(std::to_string(colleague)));

  res = client.get("/planning/api/orthoptistes");
  ASSERT_EQ(res.status, 200);
  EXPECT_EQ(res.json().size(), 2u) << "the practitioners only, not the administrator or the secretary";

  // "m" would match Martin, so the empty list shows that a single letter is too short to search.
  // "mart" in lower case finds the capitalised name.
  EXPECT_EQ(client.get("/planning/api/patients/search?q=m").json(), Json::array());
  const auto found = client.get("/planning/api/patients/search?q=mart").json();
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["nom"], "Paul Martin");

  struct Refusal {
    std::string path;
    int status;
    std::string error;
  };
  // The neighbour's practitioner is a real user but answers 404 like an unknown one, on both
  // routes that take a practitioner.
  for (const auto& r : std::vector<Refusal>{
           {"/planning/api/creneaux-disponibles?date=2031-03-10", 400, "Paramètres orthoptiste_id et date requis"},
           {"/planning/api/creneaux-disponibles?orthoptiste_id=" + who + "&date=10/03/2031", 400,
            "Format de date invalide (YYYY-MM-DD attendu)"},
           {"/planning/api/creneaux-disponibles?orthoptiste_id=" + std::to_string(voisin.praticien) + "&date=2031-03-10", 404,
            "Orthoptiste non trouvé"},
           {"/planning/api/creneaux-disponibles?orthoptiste_id=" + who + "&date=2031-03-10&duree=600", 400,
            "La durée doit être comprise entre 5 et 480 minutes."},
           {"/planning/api/horaires-travail?orthoptiste_id=" + std::to_string(voisin.praticien), 404, "Orthoptiste non trouvé"}}) {
    res = client.get(r.path);
    EXPECT_EQ(res.status, r.status) << r.path;
    EXPECT_EQ(res.json()["error"], r.error) << r.path;
  }
  res = client.post_json("/planning/api/check-disponibilite", Json{{"orthoptiste_id", "x"}});
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.json()["error"], "Paramètres invalides");
}

TEST_F(PlanningPages, WeekFiguresCoverThePractice) {
  // Figures of the week around now: the colleague's appointment in a few minutes counts too.
  const auto now = app->rendezvous->now();
  const auto today = floor<days>(now);
  const auto soon = now + minutes{5};
  rdv(soon, 15, colleague, "en_attente");
  // 400 days ahead is outside any current week, so it must not enter the week's figure, yet it
  // does belong to the list of next appointments.
  rdv(today + days{400}, 30, principal.praticien, "confirmé");
  // Five minutes from now may already be tomorrow. On a Saturday at 23:58 the appointment falls on
  // Sunday, another day in the same week; on a Sunday (day 6) at 23:58 it falls into the next
  // week. Both expected figures follow from these two tests.
  const bool same_day = floor<days>(soon) == today;
  const bool same_week = same_day || models::jour_semaine_of(today) != 6;
  const auto res = as(test::login::praticien).get("/planning/api/stats-planning");
  ASSERT_EQ(res.status, 200);
  const auto stats = res.json();
  EXPECT_EQ(stats["rdv_semaine"], same_week ? 1 : 0);
  EXPECT_EQ(stats["rdv_aujourd_hui"], same_day ? 1 : 0);
  // Read only when the appointment counts: `stats` is const, and operator[] on a const JSON object
  // requires the key to exist.
  if (same_week) {
    EXPECT_EQ(stats["stats_statut"]["en_attente"], 1);
  }
  // Both appointments are listed, the nearest first, whatever week they fall in.
  ASSERT_EQ(stats["prochains_rdv"].size(), 2u);
  EXPECT_EQ(stats["prochains_rdv"][0]["patient"], "Paul Martin");
}

// ---- batch ----

TEST_F(PlanningPages, BatchReadsOffsetsAsParisTimeAndReportsRefusals) {
  auto& client = as(test::login::secretaire);
  // The part shared by the valid batch and the refused ones, so each refused body below differs
  // from a valid one in a single respect.
  const Json base{{"patient_id", patient}, {"orthoptiste_id", principal.praticien}, {"prestation_id", prestation}};
  Json body = base;
  body["duration"] = 45;
  // 08:00 UTC in March (winter time) is 09:00 in Paris; the second slot overlaps the first.
  body["slots"] = {"2031-03-05T08:00:00Z", "2031-03-05T09:30", "2031-03-05T11:00", "plus tard"};
  auto res = client.post_json("/planning/api/rdv/batch", body);
  ASSERT_EQ(res.status, 200) << res.body;
  const auto answer = res.json();
  EXPECT_EQ(answer["created"], 2);
  ASSERT_EQ(answer["errors"].size(), 2u);
  // rfind with position 0 checks that the text begins this way; the rest of the message, with the
  // occupied times, is left open.
  EXPECT_EQ(answer["errors"][0].get<std::string>().rfind("05/03 09:30: Créneau occupé par Paul Martin", 0), 0u) << answer.dump();
  EXPECT_EQ(answer["errors"][1], "plus tard: Format de date invalide");
  // Proves the offset was applied: the slot sent as 08:00Z is stored at 09:00. The form, move and
  // resize routes drop the zone instead.
  EXPECT_EQ(count("rendezvous", "date_debut = :d", {{"d", at(2031, 3, 5, 9)}}), 1);
  // One audit line for the whole batch, not one for each appointment created.
  EXPECT_EQ(count("audit_logs", "action = 'creation_rdv_batch'"), 1);

  struct Refused {
    Json body;
    int status;
    std::string error;
  };
  Json too_long = base;
  too_long["slots"] = {"2031-03-06T09:00"};
  // One minute over the limit of 480.
  too_long["duration"] = 481;
  Json many = base;
  many["slots"] = Json::array();
  // 53 slots, one over the limit. They are identical, so the answer must come from their number
  // and not from their overlapping.
  for (int i = 0; i < 53; ++i) many["slots"].push_back("2031-04-01T09:00");
  Json stranger = base;
  stranger["patient_id"] = voisin_patient;
  stranger["slots"] = {"2031-03-06T09:00"};
  Json empty = base;
  empty["slots"] = Json::array();
  for (const auto& r : std::vector<Refused>{{too_long, 400, "La durée doit être comprise entre 5 et 480 minutes."},
                                            {many, 400, "Au plus 52 créneaux par envoi."},
                                            {stranger, 404, "Patient introuvable"},
                                            {empty, 400, "Paramètres invalides"},
                                            {Json::array(), 400, "Données manquantes"}}) {
    res = client.post_json("/planning/api/rdv/batch", r.body);
    EXPECT_EQ(res.status, r.status) << r.body.dump().substr(0, 100);
    EXPECT_EQ(res.json()["error"], r.error);
  }
  // Still the two of the first batch: each refused request was turned away whole.
  EXPECT_EQ(count("rendezvous"), 2);
}

// ---- concurrency ----

// Where the two bookings of the concurrency test stand: the first books on `booking_thread`, and once it has
// checked the slot it waits until the second has checked it too or is held waiting for a lock, so that
// without the practitioner's lock both would insert.
struct BookingRace {
  // Guards the three members below and goes with `cv`. The observer, the booking threads and the
  // watcher all take it before reading or changing them.
  std::mutex m;
  std::condition_variable cv;
  // Set by the booking thread itself before it posts; the observer compares thread ids with it to
  // know which booking a statement belongs to.
  std::thread::id first;
  // `second_checked` means "the first may go on": it is set when the second booking has checked
  // the slot, or by the watcher when that booking is held on a lock.
  bool first_paused = false, second_checked = false;
};
// Null outside a staged round, which turns the observer into a no-op for every other test. It
// points at a local of the test, so it has to be cleared before that local is gone.
std::atomic<BookingRace*> booking_race{nullptr};

// Recognises the service's availability query by a piece of its text. The two must change
// together: if the query no longer contains it, the first booking is never seen to pause and the
// test waits for that without end.
bool is_slot_check(std::string_view sql) { return sql.find("FROM rendezvous r JOIN patients p") != std::string_view::npos; }

// Two staff members book the same slot at once: the practitioner's lock lets one check and insert at a
// time, so exactly one of them gets it. On PostgreSQL the first booking waits after its check until the
// second has checked too or waits for the lock (read from pg_stat_activity); on SQLite they simply race.
TEST_F(PlanningPages, ConcurrentCreationsOfOneSlotBookItOnce) {
  // Runs on the thread that executes the statement, which is how one booking can be held in the
  // middle of its transaction. It lasts beyond the test, so it reaches the race through the global
  // pointer and captures nothing.
  static const int observer = sql::add_statement_observer([](std::string_view sql, double) {
    BookingRace* race = booking_race;
    if (!race || !is_slot_check(sql)) return;
    std::unique_lock lock(race->m);
    // Any thread other than the first booking's is taken for the second. This depends on a request
    // running its statements on the thread that posts it.
    if (std::this_thread::get_id() != race->first) {
      race->second_checked = true;
      race->cv.notify_all();
      return;
    }
    // The first booking pauses once; further slot checks in the same request go straight through.
    if (race->first_paused) return;
    race->first_paused = true;
    race->cv.notify_all();
    // Waiting releases the mutex, so the second booking or the watcher can set the flag. Clearing
    // the pointer would satisfy the condition as well, once a notification wakes this thread.
    race->cv.wait(lock, [&] { return race->second_checked || !booking_race; });
  });
  (void)observer;
  // Both clients are obtained before any thread starts, so signing in takes no part in the race.
  auto& first = as(test::login::praticien);
  auto& second = as(test::login::secretaire);
  const auto post = [&](http::TestClient& client) {
    return client.post("/planning/rdv/nouveau", {{"patient_id", std::to_string(patient)},
                                                 {"orthoptiste_id", std::to_string(principal.praticien)},
                                                 {"date_debut", "2031-06-02T10:00"},
                                                 {"date_fin", "2031-06-02T10:30"},
                                                 {"motif", "Contrôle"}});
  };
  const bool postgresql = app->db->backend() == sql::Backend::postgresql;
  // On PostgreSQL the overlap is arranged, so two rounds are enough; on SQLite the bookings meet
  // by chance, and more rounds give more chances.
  for (int round = 0; round < (postgresql ? 2 : 5); ++round) {
    {
      auto s = app->db->session();
      s.execute("DELETE FROM rendezvous");
      s.commit();
    }
    BookingRace race;
    // Each response is written by a single thread. `a` is read only after the join, so it needs no
    // lock.
    http::TestResponse a, b;
    std::thread t;
    if (postgresql) {
      // Set before the thread starts, so the observer is already active when the first booking
      // checks its slot.
      booking_race = &race;
      t = std::thread([&] {
        {
          std::lock_guard lock(race.m);
          race.first = std::this_thread::get_id();
        }
        a = post(first);
      });
      {
        // Holds the second booking back until the first has found the slot free and stands between
        // its check and its insert, the moment at which a missing lock would allow a double
        // booking.
        std::unique_lock lock(race.m);
        race.cv.wait(lock, [&] { return race.first_paused; });
      }
      // The main thread will be blocked inside the second post, so noticing that it waits for a
      // lock takes a third thread with a database session of its own.
      std::thread watcher([&] {
        // Released once the second booking is held on a lock (or has checked the slot itself).
        auto s = app->db->session();
        while (true) {
          {
            // If the second booking got as far as checking the slot, the observer has already
            // released the first one and there is nothing left to watch.
            std::lock_guard lock(race.m);
            if (race.second_checked) return;
          }
          if (s.scalar("SELECT 1 FROM pg_stat_activity WHERE datname = current_database() AND wait_event_type = 'Lock' "
                       "LIMIT 1"))
            break;
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        std::lock_guard lock(race.m);
        // Releases the first booking although the second has not checked anything: it is waiting
        // for a lock, and only the first one finishing can free it.
        race.second_checked = true;
        race.cv.notify_all();
      });
      // Normally returns only after the first booking has finished, because it waits for the
      // practitioner's lock until then.
      b = post(second);
      watcher.join();
    } else {
      t = std::thread([&] { a = post(first); });
      b = post(second);
    }
    // Both threads must be done before the pointer is cleared and `race` goes out of scope at the
    // end of the round, as the observer uses it through that pointer.
    t.join();
    booking_race = nullptr;
    EXPECT_EQ(count("rendezvous"), 1) << "round " << round;
    // Adds two truth values: exactly one answer may be the redirect of a successful booking.
    // Together with the row count this rules out both a double booking and a success reported to
    // the loser.
    EXPECT_EQ((a.status == 302) + (b.status == 302), 1) << a.status << " " << b.status;
  }
}

}  // namespace
}  // namespace qn
