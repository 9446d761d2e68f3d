// The booking transaction of the public booking site, on a fixed local clock: the refusals of both paths
// with their status, text and members, and what each leaves behind (nothing); what a booking writes; a start
// sent with a zone booked at its wall-clock time; and the races, each on two connections: two newcomers for
// one start, a booking waiting on a staff creation that holds the practitioner's lock, one grant presented
// twice at once.
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/base/connections.hpp"
#include "app/app.hpp"
#include "app/models/audit.hpp"
#include "app/models/patient.hpp"
#include "app/models/planning.hpp"
#include "app/models/portail_patient.hpp"
#include "app/models/roles.hpp"
#include "app/public_booking/booking_service.hpp"
#include "app/public_booking/booking_transaction.hpp"
#include "app/services/scheduling/appointment_rules.hpp"
#include "framework/http/json_body.hpp"
#include "framework/http/user_error.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/patient_records.hpp"

namespace qn::booking_transaction_tests {
namespace {

using namespace std::chrono;
using namespace qn::public_booking;
using Json = nlohmann::ordered_json;

// Goes both to the BookingTransaction built in SetUp and to verify_patient_otp in
// known_patient_with_grant. The two uses must keep the same value, because the grant made by the
// second is what the first has to accept.
constexpr const char* kSecret = "booking-transaction-test-secret-0123456789";
// A Monday; the practitioners work 09:00 to 12:00 every day.
const sql::Timestamp kDay = sys_days{2031y / 3 / 10};

// What a booking answered: 200 with its JSON, or the refusal's status, text and members.
struct Outcome {
  int status = 0;
  std::string error;
  // Starts as an empty object rather than null, so a refusal without members dumps as {} and
  // compares equal to the Json::object() of the tables below.
  Json members = Json::object();
  std::optional<Booked> booked;
};

// Only an http::UserError becomes an outcome; any other exception leaves the function and fails
// the test, or is rethrown by the future's get() when the booking runs through std::async. The
// field booked is filled exactly when status is 200, so a test must check the status before it
// dereferences booked.
Outcome outcome_of(const std::function<Booked()>& book) {
  Outcome out;
  try {
    out.booked = book();
    out.status = 200;
  } catch (const http::UserError& e) {
    out.status = e.status;
    out.error = e.message;
    if (e.members) out.members = *e.members;
  }
  return out;
}

// Sets up one practice with two practitioners on identical hours and one 30-minute service. The
// second practitioner lets a test send two bookings for the same hour that do not compete for the
// same start. The tests go through book_newcomer and book_existing, then read the tables to see
// what was left.
class BookingTransactionTest : public test::AppTest {
 protected:
  void SetUp() override {
    start();
    second = add_user(principal.id, "praticien_deux", models::roles::kPraticien);
    auto s = app->db->session();
    // Both practitioners are opened to online booking here; principal.admin is not, which is why
    // the refusal tables use him as the practitioner who cannot be booked.
    for (auto id : {principal.praticien, second}) {
      s.execute("UPDATE users SET rdv_en_ligne_enabled = :yes WHERE id = :id", {{"yes", true}, {"id", id}});
      // The same hours are written for the numbers 0 to 6, so the Monday of kDay has hours
      // whichever weekday the numbering starts on.
      for (int day = 0; day < 7; ++day) {
        models::HoraireTravail h;
        h.cabinet_id = principal.id;
        h.orthoptiste_id = id;
        h.jour_semaine = day;
        h.heure_debut = "09:00:00";
        h.heure_fin = "12:00:00";
        h.created_by = id;
        models::HoraireTravail::create(s, h);
      }
    }
    models::Prestation p;
    p.cabinet_id = principal.id;
    p.nom = "Bilan orthoptique";
    p.duree_minutes = 30;
    p.categorie = "Bilan";
    p.created_by = principal.praticien;
    prestation = models::Prestation::create(s, p).id;
    // The bookings run on connections of their own, so the hours, the service and the online flag
    // must be committed before a test calls them.
    s.commit();
    booking = std::make_shared<BookingTransaction>(app->email, kSecret);
  }

  // The first value is the wall-clock time on the fixed day, against which starts are judged; the
  // second is the real current UTC time, the same source known_patient_with_grant uses to create
  // and verify its code. Moving only one of the two to another date would put grants and bookings
  // on different clocks.
  BookingClock at(int hour, int minute = 0) const {
    return {kDay + hours(hour) + minutes(minute), sql::utc_now()};
  }

  // The fields are padded to two digits, so start_at(9, 5) gives 2031-03-10T09:05:00. That is 19
  // characters and a terminator, well within the buffer.
  static std::string start_at(int hour, int minute) {
    char text[32];
    std::snprintf(text, sizeof text, "2031-03-10T%02d:%02d:00", hour, minute);
    return text;
  }

  // A complete, valid request that tests alter one point at a time. The e-mail address is derived
  // from the phone, so a new phone gives a new address too, but the social security number is
  // constant: two newcomers in one test share it unless the test erases or replaces it. A
  // practitioner of 0 stands for principal.praticien.
  Json newcomer_body(const std::string& slot, const std::string& nom = "Nouveau", const std::string& phone = "0700000001",
                     std::int64_t practitioner = 0) const {
    return {{"practitioner_id", practitioner ? practitioner : principal.praticien},
            {"prestation_id", prestation},
            {"slot_datetime", slot},
            {"patient_data",
             {{"nom", nom},
              {"prenom", "léa"},
              {"date_naissance", "1990-04-02"},
              {"sexe", "F"},
              {"telephone", phone},
              {"email", "n" + phone + "@exemple.fr"},
              {"numero_secu", "190047512345678"},
              {"allergies", "Pollen"},
              {"motif_consultation", "Fatigue visuelle"}}}};
  }

  Outcome book_newcomer(const Json& body, const BookingClock& clock) const {
    // Each call opens its own PooledConnections, which lets the race tests call this helper from
    // two threads without sharing a connection. book_existing does the same.
    services::PooledConnections db(*app->db);
    // The user agent is 600 characters long on purpose: the stored record is expected to keep 500
    // of them.
    const BookingRequest in{principal.id, body, {"203.0.113.7", std::string(600, 'u')}};
    return outcome_of([&] { return booking->book_newcomer(db, in, clock); });
  }

  // A cabinet of 0 means the test's own practice; another id presents the same body under the
  // address of a different practice.
  Outcome book_existing(const Json& body, const BookingClock& clock, std::int64_t cabinet = 0) const {
    services::PooledConnections db(*app->db);
    const BookingRequest in{cabinet ? cabinet : principal.id, body, {"203.0.113.8", "Navigateur"}};
    return outcome_of([&] { return booking->book_existing_patient(db, in, clock); });
  }

  // A known patient with an address and a grant from a verified code.
  std::pair<std::int64_t, std::string> known_patient_with_grant(const std::string& nom = "CONNU") const {
    auto s = app->db->session();
    const auto patient = test::make_patient(s, principal.id, principal.praticien, nom, "Paul");
    // This SQL update bypasses the model, so the phone as typed and its digits-only form are both
    // written by hand and must agree.
    s.execute("UPDATE patients SET email = :e, telephone = :t, telephone_digits = :d WHERE id = :id",
              {{"e", "connu@exemple.fr"}, {"t", "06 11 22 33 44"}, {"d", "0611223344"}, {"id", patient}});
    const auto code = models::PatientOTPVerification::create_for_patient(s, principal.id, patient, "connu@exemple.fr",
                                                                         "203.0.113.8", "Navigateur", sql::utc_now());
    s.commit();
    const auto checked = verify_patient_otp(s, kSecret, principal.id, patient, code.code, sql::utc_now());
    // An EXPECT, since gtest's ASSERT macros cannot be used in a function that returns a value. If
    // the verification fails, the grant comes back empty and the booking that uses it is refused
    // as well.
    EXPECT_TRUE(checked.valid) << checked.message;
    return {patient, checked.booking_token.value_or("")};
  }

  Json existing_body(std::int64_t patient, const std::string& grant, const std::string& slot,
                     std::int64_t practitioner = 0) const {
    return {{"practitioner_id", practitioner ? practitioner : principal.praticien},
            {"prestation_id", prestation},
            {"slot_datetime", slot},
            {"patient_id", patient},
            {"booking_token", grant}};
  }

  std::int64_t appointments() const { return count("rendezvous"); }
  // The default is in capitals because the family name is stored that way: the "Nouveau" of
  // newcomer_body becomes NOUVEAU. Patients made directly by a test, such as DEJA, are not
  // counted.
  std::int64_t newcomers(const std::string& nom = "NOUVEAU") const {
    return count("patients", "nom = :n", {{"n", nom}});
  }

  std::int64_t second = 0, prestation = 0;
  std::shared_ptr<BookingTransaction> booking;
};

TEST_F(BookingTransactionTest, NewcomerRefusalsLeaveNothing) {
  {
    auto s = app->db->session();
    const auto known = test::make_patient(s, principal.id, principal.praticien, "DEJA", "Paul", "290047512345678");
    // The stored phone has dots and the request below writes the same digits with spaces, so the
    // refusal can only come from comparing digits, not the text as typed.
    s.execute("UPDATE patients SET telephone = :t, telephone_digits = :d WHERE id = :id",
              {{"t", "07.00.00.00.09"}, {"d", "0700000009"}, {"id", known}});
    s.commit();
  }
  // Each case starts from a body that would be booked at 09:30 and changes one thing, so the
  // refusal it gets is due to that change alone.
  const auto with = [this](const std::function<void(Json&)>& change) {
    Json body = newcomer_body(start_at(9, 30));
    change(body);
    return body;
  };
  struct Case {
    const char* name;
    Json body;
    BookingClock clock;
    int status;
    const char* error;
    Json members;
  };
  // With the clock at 08:00 the usual 09:30 start is 90 minutes away, so the minimum notice does
  // not interfere. The case at 09:10 asks for 10:00, only 50 minutes ahead. The 11:45 start would
  // end at 12:15, after the noon closing, although it begins within working hours.
  const Case cases[] = {
      {"nothing", Json::object(), at(8), 400,
       "Données incomplètes: practitioner_id, prestation_id, slot_datetime, patient_data", Json::object()},
      {"empty data", with([](Json& b) { b["patient_data"] = Json::object(); }), at(8), 400,
       "Données incomplètes: patient_data", Json::object()},
      {"empty start", with([](Json& b) { b["slot_datetime"] = ""; }), at(8), 400, "Données incomplètes: slot_datetime",
       Json::object()},
      {"booking off", with([this](Json& b) { b["practitioner_id"] = principal.admin; }), at(8), 400,
       "Praticien non disponible", Json::object()},
      {"another practice's", with([this](Json& b) { b["practitioner_id"] = voisin.praticien; }), at(8), 400,
       "Praticien non disponible", Json::object()},
      {"unknown service", with([](Json& b) { b["prestation_id"] = 999999; }), at(8), 400, "Prestation non disponible",
       Json::object()},
      {"bad address", with([](Json& b) { b["patient_data"]["email"] = "n@"; }), at(8), 400, "Format d'email invalide",
       Json::object()},
      {"no birth date", with([](Json& b) { b["patient_data"].erase("date_naissance"); }), at(8), 400,
       "La date de naissance est obligatoire", Json::object()},
      {"dotted phone of a patient", with([](Json& b) { b["patient_data"]["telephone"] = "07 00 00 00 09"; }), at(8),
       409, "Un patient avec ce numéro de téléphone existe déjà. Veuillez contacter directement votre praticien.",
       Json{{"patient_exists", true}}},
      // The staff form's bound of the column, with its message.
      {"allergies past their bound",
       with([](Json& b) { b["patient_data"]["allergies"] = std::string(models::kMedicalTextMaxChars + 1, 'a'); }),
       at(8), 400, "Les allergies ne peuvent pas dépasser 5000 caractères", Json::object()},
      {"family history past its bound",
       with([](Json& b) { b["patient_data"]["antecedents_familiaux"] = std::string(5001, 'e'); }), at(8), 400,
       "Les antécédents familiaux ne peuvent pas dépasser 5000 caractères", Json::object()},
      {"treatments past their bound",
       with([](Json& b) { b["patient_data"]["traitements_actuels"] = std::string(5001, 't'); }), at(8), 400,
       "Les traitements en cours ne peuvent pas dépasser 5000 caractères", Json::object()},
      {"unreadable start", with([](Json& b) { b["slot_datetime"] = "10/03/2031 09:30"; }), at(8), 400,
       "Format de date invalide", Json::object()},
      {"start as a number", with([](Json& b) { b["slot_datetime"] = 20310310; }), at(8), 400,
       "Format de date invalide", Json::object()},
      {"off the grid", with([](Json& b) { b["slot_datetime"] = start_at(10, 5); }), at(8), 409,
       "Créneau non disponible", Json{{"slot_taken", true}}},
      {"a fraction of a second", with([](Json& b) { b["slot_datetime"] = "2031-03-10T10:00:00.5"; }), at(8), 409,
       "Créneau non disponible", Json{{"slot_taken", true}}},
      {"less than an hour ahead", with([](Json& b) { b["slot_datetime"] = start_at(10, 0); }), at(9, 10), 409,
       "Créneau non disponible", Json{{"slot_taken", true}}},
      {"ending after closing", with([](Json& b) { b["slot_datetime"] = start_at(11, 45); }), at(8), 409,
       "Créneau non disponible", Json{{"slot_taken", true}}},
  };
  for (const auto& c : cases) {
    const auto got = book_newcomer(c.body, c.clock);
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.error, c.error) << c.name;
    // Comparing the dumped text checks the names, values and types of the members together, and
    // prints them readably on failure.
    EXPECT_EQ(got.members.dump(), c.members.dump()) << c.name;
  }
  // Checked once after the loop: the cases share one database, so a row left behind by any of them
  // shows up here. The last booking then proves that the setup itself can be booked and that the
  // refusals were not caused by it.
  EXPECT_EQ(newcomers(), 0);
  EXPECT_EQ(appointments(), 0);
  EXPECT_EQ(count("public_booking_requests"), 0);
  // The first start offered at 09:10 is 10:30, and it books.
  EXPECT_EQ(book_newcomer(newcomer_body(start_at(10, 30)), at(9, 10)).status, 200);
}

TEST_F(BookingTransactionTest, NewcomerBookingWritesAppointmentRecordAndAudit) {
  // The name carries outer spaces and lower case to show both being normalised: it is stored as DE
  // LA TOUR, and the first name "léa" as Léa.
  const auto got = book_newcomer(newcomer_body(start_at(9, 30), "  de la tour "), at(8));
  ASSERT_EQ(got.status, 200) << got.error;
  const auto& b = *got.booked;
  EXPECT_EQ(b.booking.confirmation_token.size(), 64u);
  EXPECT_FALSE(b.email_sent) << "the practice has no mail account";

  auto s = app->db->session();
  const auto rdv = models::RendezVous::find(s, b.rdv.id);
  ASSERT_TRUE(rdv);
  EXPECT_EQ(rdv->date_debut, kDay + hours(9) + minutes(30));
  // The request sends no end; it follows from the 30 minutes of the service, 09:30 to 10:00.
  EXPECT_EQ(rdv->date_fin, kDay + hours(10));
  EXPECT_EQ(rdv->statut, models::kStatutEnAttente);
  EXPECT_EQ(rdv->motif, "Fatigue visuelle");
  EXPECT_EQ(rdv->notes, "[Prise de RDV en ligne]");
  EXPECT_EQ(rdv->created_by, principal.praticien);

  const auto patient = models::Patient::find(s, rdv->patient_id);
  ASSERT_TRUE(patient);
  EXPECT_EQ(patient->nom, "DE LA TOUR");
  EXPECT_EQ(patient->prenom, "Léa");
  EXPECT_EQ(patient->numero_securite_sociale, "190047512345678");
  EXPECT_EQ(patient->allergies, "Pollen");
  EXPECT_EQ(patient->created_by, principal.praticien);

  const auto record = models::PublicBookingRequest::find_by_token(s, b.booking.confirmation_token);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->rdv_id, rdv->id);
  EXPECT_EQ(record->patient_id, patient->id);
  EXPECT_EQ(record->status, "confirmed");
  EXPECT_EQ(record->ip_address, "203.0.113.7");
  EXPECT_EQ(record->user_agent->size(), 500u);
  EXPECT_TRUE(record->confirmed_at.has_value());
  EXPECT_EQ(record->email_sent, false);
  EXPECT_EQ(record->get_patient_phone(), "0700000001");
  // The number and the allergies were found in the patient's own file above; the copy of the form
  // kept with the booking request must not repeat them.
  EXPECT_FALSE(record->patient_data.contains("numero_secu")) << record->patient_data.dump();
  EXPECT_FALSE(record->patient_data.contains("allergies")) << record->patient_data.dump();

  const auto audit = s.query_one(
      "SELECT user_id, details, cabinet_id FROM audit_logs WHERE action = 'public_booking_created' AND resource_id = :p",
      {{"p", patient->id}});
  ASSERT_TRUE(audit);
  // Nobody is signed in on the public site, so the entry names no user, yet it must still carry
  // the practice.
  EXPECT_TRUE(audit->is_null("user_id"));
  EXPECT_EQ(audit->get<std::int64_t>("cabinet_id"), principal.id);
  Json details;
  // The details column holds JSON as text and has to be parsed before its fields can be compared.
  ASSERT_EQ(http::parse_json_text(audit->get<std::string>("details"), details), http::JsonText::ok);
  EXPECT_EQ(details["rdv_id"], rdv->id);
  EXPECT_EQ(details["date_debut"], "2031-03-10T09:30:00");
  EXPECT_EQ(details["ip_address"], "203.0.113.7");

  const auto answer = b.to_json();
  // The members are ordered and compared as text, so their order is part of what is checked, as is
  // the split of the start into a day/month/year date and an hour.
  EXPECT_EQ(answer["appointment"].dump(),
            Json({{"date", "10/03/2031"}, {"time", "09:30"}, {"practitioner", b.practitioner_name},
                  {"prestation", "Bilan orthoptique"}, {"duration", 30}})
                .dump());
}

TEST_F(BookingTransactionTest, AppointmentFromTheDayBeforeStillCountsAsOverlap) {
  {
    // Written by the staff across midnight: the day's starts, read from the appointments of that day, miss it.
    auto s = app->db->session();
    models::RendezVous r;
    r.cabinet_id = principal.id;
    r.patient_id = test::make_patient(s, principal.id, principal.praticien, "NUIT");
    r.orthoptiste_id = principal.praticien;
    // Runs from 23:30 on the 9th to 09:45 on the 10th. A booking of 09:30 to 10:00 shares its
    // first 15 minutes with it, while one starting at 09:45 only touches its end.
    r.date_debut = kDay - minutes(30);
    r.date_fin = kDay + hours(9) + minutes(45);
    r.motif = "Bilan";
    r.statut = models::kStatutConfirme;
    r.created_by = principal.praticien;
    models::RendezVous::create(s, r);
    s.commit();
  }
  const auto got = book_newcomer(newcomer_body(start_at(9, 30)), at(8));
  EXPECT_EQ(got.status, 409);
  // This text differs from "Créneau non disponible", the refusal of a start that is not offered.
  // It shows that the start passed that first check and was stopped by the overlap check.
  EXPECT_EQ(got.error, "Ce créneau vient d'être réservé. Veuillez en choisir un autre.");
  EXPECT_EQ(got.members.dump(), Json({{"slot_taken", true}}).dump());
  EXPECT_EQ(newcomers(), 0);
  EXPECT_EQ(book_newcomer(newcomer_body(start_at(9, 45)), at(8)).status, 200) << "touching ends do not overlap";
}

TEST_F(BookingTransactionTest, StartWithAZoneIsBookedAtItsWallClockTime) {
  const struct {
    const char* text;
    int hour, minute;
  } cases[] = {{"2031-03-10T09:30:00Z", 9, 30},
               {"2031-03-10T10:00:00+05:00", 10, 0},
               {"2031-03-10T10:30-0800", 10, 30},
               {"2031-03-10 11:00", 11, 0}};
  int n = 0;
  for (const auto& c : cases) {
    // The counter gives each newcomer a phone of his own, 0700000010 and up, since a phone already
    // on file is refused. The four starts are 30 minutes apart, exactly the length of the service,
    // so all of them fit in one practitioner's morning.
    auto body = newcomer_body(c.text, "Zone", "070000001" + std::to_string(n++));
    body["patient_data"].erase("numero_secu");
    const auto got = book_newcomer(body, at(8));
    ASSERT_EQ(got.status, 200) << c.text << ": " << got.error;
    // The offset is dropped, not converted: 10:00 with +05:00 is 05:00 in UTC, yet the appointment
    // must start at 10:00. The appointment and the booking record are both checked, so they cannot
    // drift apart.
    EXPECT_EQ(got.booked->rdv.date_debut, kDay + hours(c.hour) + minutes(c.minute)) << c.text;
    EXPECT_EQ(got.booked->booking.date_debut, kDay + hours(c.hour) + minutes(c.minute)) << c.text;
  }
}

TEST_F(BookingTransactionTest, KnownPatientRefusalsAndGrantKeptUntilBooked) {
  const auto [patient, grant] = known_patient_with_grant();
  const auto other = known_patient_with_grant("AUTRE").first;
  struct Case {
    const char* name;
    Json body;
    std::int64_t cabinet;
    int status;
    const char* error;
  };
  // The last two cases carry a valid grant and fail on something else, with 400 and 409. Together
  // with the wrong-patient and wrong-practice cases they are attempts after which the real grant
  // must still work.
  const Case cases[] = {
      {"no patient", existing_body(0, grant, start_at(9, 30)), 0, 400, "Données incomplètes"},
      {"no grant, unknown patient", existing_body(999999, "", start_at(9, 30)), 0, 403, "Vérification OTP requise"},
      // Without a grant of his, nobody learns whether a patient id exists.
      {"forged grant, unknown patient", existing_body(999999, "forged.grant", start_at(9, 30)), 0, 403,
       "Vérification OTP expirée ou déjà utilisée"},
      {"another patient's grant", existing_body(other, grant, start_at(9, 30)), 0, 403,
       "Vérification OTP expirée ou déjà utilisée"},
      {"another practice's url", existing_body(patient, grant, start_at(9, 30)), voisin.id, 403,
       "Vérification OTP expirée ou déjà utilisée"},
      {"practitioner unavailable", existing_body(patient, grant, start_at(9, 30), principal.admin), 0, 400,
       "Praticien non disponible"},
      {"off the grid", existing_body(patient, grant, start_at(9, 35)), 0, 409, "Créneau non disponible"},
  };
  for (const auto& c : cases) {
    const auto got = book_existing(c.body, at(8), c.cabinet);
    EXPECT_EQ(got.status, c.status) << c.name;
    EXPECT_EQ(got.error, c.error) << c.name;
  }
  EXPECT_EQ(appointments(), 0);

  // None of the refusals used the grant up: it books once, then never again.
  const auto first = book_existing(existing_body(patient, grant, start_at(9, 30)), at(8));
  ASSERT_EQ(first.status, 200) << first.error;
  EXPECT_EQ(first.booked->rdv.motif, "Consultation (prise de RDV en ligne)");
  EXPECT_EQ(first.booked->rdv.notes, "[Patient existant - Vérifié par OTP]");
  EXPECT_EQ(first.booked->booking.patient_data["existing_patient"], true);
  EXPECT_EQ(first.booked->booking.patient_data["nom"], "CONNU");
  // Asks for 10:30, a start that is still free, so the 403 can come only from the used grant and
  // not from the slot.
  const auto again = book_existing(existing_body(patient, grant, start_at(10, 30)), at(8));
  EXPECT_EQ(again.status, 403);
  EXPECT_EQ(again.error, "Vérification OTP expirée ou déjà utilisée");
  EXPECT_EQ(appointments(), 1);
  // The pattern matches the stored JSON as text, so it relies on there being no space after the
  // colon.
  EXPECT_EQ(count("audit_logs", "action = 'public_booking_existing_patient' AND user_id IS NULL AND details LIKE :v",
                  {{"v", "%\"otp_verified\":true%"}}),
            1);
}

// Runs both bookings at once, each on its own connection, and answers their outcomes.
std::pair<Outcome, Outcome> at_once(const std::function<Outcome()>& a, const std::function<Outcome()>& b) {
  // Both threads block on one shared future, and set_value releases them together, so neither gets
  // a head start from being created first. The promise and the future are declared before the
  // tasks and therefore outlive them, even if the first get() throws.
  std::promise<void> go;
  std::shared_future<void> ready = go.get_future().share();
  // The async policy is required: with the default one a task may be deferred until its get(), and
  // the two bookings would run one after the other.
  auto fa = std::async(std::launch::async, [&] { ready.wait(); return a(); });
  auto fb = std::async(std::launch::async, [&] { ready.wait(); return b(); });
  go.set_value();
  return {fa.get(), fb.get()};
}

// Either text is right for the loser of a race. Depending on timing, it finds the start no longer
// offered, or passes that check and is stopped by the overlap check.
bool slot_refusal(const Outcome& o) {
  return o.status == 409 && o.members.value("slot_taken", false) &&
         (o.error == "Créneau non disponible" || o.error == "Ce créneau vient d'être réservé. Veuillez en choisir un autre.");
}

TEST_F(BookingTransactionTest, TwoNewcomersForOneStartGetOneBooking) {
  auto first = newcomer_body(start_at(9, 30), "Premier", "0711111111");
  auto other = newcomer_body(start_at(9, 30), "Second", "0722222222");
  // The shared number is removed and the phones differ, so the start is the only thing the two
  // newcomers compete for.
  first["patient_data"].erase("numero_secu");
  other["patient_data"].erase("numero_secu");
  const auto [a, b] = at_once([&] { return book_newcomer(first, at(8)); }, [&] { return book_newcomer(other, at(8)); });
  EXPECT_EQ((a.status == 200) + (b.status == 200), 1) << a.error << " / " << b.error;
  // Which of the two wins is left to timing, so the test picks the refused one from the statuses
  // instead of expecting a fixed loser.
  const auto& refused = a.status == 200 ? b : a;
  EXPECT_TRUE(slot_refusal(refused)) << refused.status << " " << refused.error;
  EXPECT_EQ(appointments(), 1);
  EXPECT_EQ(newcomers("PREMIER") + newcomers("SECOND"), 1) << "the refused newcomer leaves no record";
}

TEST_F(BookingTransactionTest, OneSocialSecurityNumberAtOnceForTwoPractitionersIsStoredOnce) {
  // The practitioners' locks differ: only the practice's serialises the two before the database's uniqueness.
  const auto [a, b] = at_once(
      [&] { return book_newcomer(newcomer_body(start_at(9, 30), "Premier", "0711111111", principal.praticien), at(8)); },
      [&] { return book_newcomer(newcomer_body(start_at(9, 30), "Second", "0722222222", second), at(8)); });
  EXPECT_EQ(a.status, 200) << a.error;
  EXPECT_EQ(b.status, 200) << b.error;
  EXPECT_EQ(appointments(), 2);
  EXPECT_EQ(newcomers("PREMIER") + newcomers("SECOND"), 2);
  // Either newcomer may be the one who keeps the number, so only totals are checked: two patients,
  // one of them with the number, and one appointment whose notes mention it.
  EXPECT_EQ(count("patients", "numero_securite_sociale = :n", {{"n", "190047512345678"}}), 1);
  EXPECT_EQ(count("rendezvous", "notes LIKE :n", {{"n", "%déjà enregistré%"}}), 1);
}

// A number already on file does not change the answer (it would tell a visitor whose number the practice
// holds): the newcomer is booked, his record made without the number, the appointment's notes say why.
TEST_F(BookingTransactionTest, SocialSecurityNumberOnFileBooksAndLeavesTheMatchToTheStaff) {
  std::int64_t known = 0;
  {
    auto s = app->db->session();
    known = test::make_patient(s, principal.id, principal.praticien, "DEJA", "Paul", "290047512345678");
    s.commit();
  }
  auto with_number = newcomer_body(start_at(9, 30));
  // The same digits as the number on file, written with spaces: the match has to ignore them.
  with_number["patient_data"]["numero_secu"] = "2 90 04 75 123 456 78";
  // The counterpart: a number one digit away from the usual one and not on file, which must be
  // stored as sent and add no note.
  auto other_number = newcomer_body(start_at(10, 30), "Autre", "0700000002");
  other_number["patient_data"]["numero_secu"] = "190047512345679";
  const auto on_file = book_newcomer(with_number, at(8));
  const auto fresh = book_newcomer(other_number, at(8));
  ASSERT_EQ(on_file.status, 200) << on_file.error;
  ASSERT_EQ(fresh.status, 200) << fresh.error;
  EXPECT_EQ(on_file.booked->to_json().dump().find("numero"), std::string::npos);
  EXPECT_EQ(count("patients", "numero_securite_sociale = :n", {{"n", "290047512345678"}}), 1);
  EXPECT_EQ(count("patients", "id = :id AND nom = 'DEJA'", {{"id", known}}), 1);
  EXPECT_EQ(count("patients", "nom = 'NOUVEAU' AND numero_securite_sociale IS NULL"), 1);
  EXPECT_EQ(count("patients", "nom = 'AUTRE' AND numero_securite_sociale = :n", {{"n", "190047512345679"}}), 1);
  EXPECT_EQ(count("rendezvous", "notes LIKE :n", {{"n", "%Numéro de sécurité sociale déjà enregistré%"}}), 1);
}

TEST_F(BookingTransactionTest, BookingWaitsForAStaffCreationHoldingTheLock) {
  // This session keeps its transaction open from the lock to staff.commit(). Until then its
  // appointment of 09:45 to 10:15, which overlaps the requested 09:30 to 10:00, is not committed.
  auto staff = app->db->session();
  services::scheduling::lock_practitioner(staff, principal.praticien);
  const auto patient = test::make_patient(staff, principal.id, principal.praticien, "SECRETARIAT");
  models::RendezVous r;
  r.cabinet_id = principal.id;
  r.patient_id = patient;
  r.orthoptiste_id = principal.praticien;
  r.date_debut = kDay + hours(9) + minutes(45);
  r.date_fin = r.date_debut + minutes(30);
  r.motif = "Bilan";
  r.statut = models::kStatutConfirme;
  r.created_by = principal.praticien;
  models::RendezVous::create(staff, r);

  auto online = std::async(std::launch::async, [&] { return book_newcomer(newcomer_body(start_at(9, 30)), at(8)); });
  if (app->db->backend() == sql::Backend::postgresql) {
    // Commit only once the booking waits on the practitioner's row.
    auto watcher = app->db->session();
    // The loop also ends when the booking finishes, otherwise one that never took the lock would
    // leave it spinning for ever; the expectations below would then report it. The query looks
    // only at the current database, so waits in others do not count. On another backend the commit
    // follows at once, and no order is forced.
    while (online.wait_for(seconds(0)) != std::future_status::ready &&
           !watcher.scalar("SELECT 1 FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND datname = current_database()"))
      std::this_thread::yield();
  }
  staff.commit();
  const auto got = online.get();
  EXPECT_TRUE(slot_refusal(got)) << got.status << " " << got.error;
  EXPECT_EQ(newcomers(), 0);
  EXPECT_EQ(appointments(), 1);
}

TEST_F(BookingTransactionTest, OneGrantPresentedTwiceAtOnceBooksOnce) {
  const auto [patient, grant] = known_patient_with_grant();
  // The two requests name different practitioners, so both starts can be booked and neither blocks
  // the other. Only the single use of the grant can refuse one of them, hence 403 below and not
  // 409.
  const auto [a, b] = at_once(
      [&] { return book_existing(existing_body(patient, grant, start_at(9, 30), principal.praticien), at(8)); },
      [&] { return book_existing(existing_body(patient, grant, start_at(9, 30), second), at(8)); });
  EXPECT_EQ((a.status == 200) + (b.status == 200), 1) << a.error << " / " << b.error;
  const auto& refused = a.status == 200 ? b : a;
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.error, "Vérification OTP expirée ou déjà utilisée");
  EXPECT_EQ(appointments(), 1);
  EXPECT_EQ(count("public_booking_requests"), 1);
}

TEST(SlotStartReading, ZonesDroppedAndNonsenseRefused) {
  const auto day = sys_days{2031y / 3 / 10};
  // Every spelling means 09:30 on the wall clock, whatever its separator, missing seconds or
  // offset form (+02:00, -0330, +01 or Z). A fraction of zeros still counts as a whole second.
  for (const char* text : {"2031-03-10T09:30:00", "2031-03-10T09:30", "2031-03-10 09:30:00", "2031-03-10T09:30:00Z",
                           "2031-03-10T09:30:00+02:00", "2031-03-10T09:30:00-0330", "2031-03-10T09:30+01",
                           "2031-03-10T09:30:00.000"}) {
    const auto got = read_slot_start(text);
    ASSERT_TRUE(got) << text;
    EXPECT_EQ(got->start, day + hours(9) + minutes(30)) << text;
    EXPECT_TRUE(got->whole_second) << text;
  }
  // A date alone is read as midnight.
  EXPECT_EQ(read_slot_start("2031-03-10")->start, day);
  // A real fraction is still read, only flagged; the booking then refuses it as a slot that is not
  // available rather than as a bad format.
  EXPECT_FALSE(read_slot_start("2031-03-10T09:30:00.250")->whole_second);
  // Covers days, hours, minutes and offsets out of range, a wrong separator, a named zone, a point
  // without digits, an unpadded month, and text left over after a complete value, line break
  // included. The whole string has to be consumed for a start to be accepted.
  for (const char* text : {"", "2031-02-30T09:30", "2031-03-10T24:00", "2031-03-10T09:60", "2031-03-10X09:30",
                           "2031-03-10T09:30:00+25:00", "2031-03-10T09:30:00 Europe/Paris", "10/03/2031 09:30",
                           "2031-03-10T09:30:00.", "2031-3-10T09:30", "2031-03-10T09:30:00Z\nBcc: x"})
    EXPECT_FALSE(read_slot_start(text)) << text;
}

}  // namespace
}  // namespace qn::booking_transaction_tests
