// The public booking site as a visitor sees it, without login: the booking page and its JSON calls with
// their refusals, a newcomer's booking through the routes, the confirmation page and the calendar download
// found by the token alone, the lookup's limit, and the confirmation mail read from the test relay.
#include <atomic>
#include <chrono>
#include <functional>
#include <random>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/models/parametres_orthoptiste.hpp"
#include "app/models/email.hpp"
#include "app/models/planning.hpp"
#include "app/models/portail_patient.hpp"
#include "app/services/redis_service.hpp"
#include "app/utils/dates.hpp"
#include "config/config.hpp"
#include "framework/http/test_client.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/statement_hook.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/mail_relay.hpp"
#include "tests/support/patient_records.hpp"
#include "tests/support/sign_in.hpp"

namespace qn::public_booking_pages {
namespace {

using namespace std::chrono;
using Json = nlohmann::json;

// An address of its own for each request, so that no limit of one test reaches another.
std::string fresh_address() {
  // Seeded once per process. Both octets run from 1 to 254, which gives 254 x 254 = 64516
  // addresses to draw from.
  static std::mt19937 gen{std::random_device{}()};
  std::uniform_int_distribution<int> octet(1, 254);
  return "198.18." + std::to_string(octet(gen)) + "." + std::to_string(octet(gen));
}

// Fixture with one practitioner open to online booking, working 09:00 to 12:00, and one service of
// 30 minutes. The start times and counts expected in the tests all follow from these values, so
// changing them here changes the numbers below.
class BookingPages : public test::AppTest {
 protected:
  // Goes straight to this class's start, without AppTest::SetUp, so that a derived fixture can
  // start the same data with options of its own.
  void SetUp() override { start(); }

  // Hides AppTest::start and calls it first, since the session, the practice and the practitioner
  // used for the rows exist only once the application is up.
  void start(const test::AppOptions& options = {}) {
    AppTest::start(options);
    auto s = app->db->session();
    // Only this practitioner is switched on. The neighbouring practice stays without any, which
    // the page test needs for its "Aucun praticien" text, and the admin account stays unavailable
    // for the refusal cases.
    s.execute("UPDATE users SET rdv_en_ligne_enabled = :yes WHERE id = :id", {{"yes", true}, {"id", principal.praticien}});
    // All seven weekdays get the same hours, so the day chosen below is a working day whatever the
    // date of the run.
    for (int day = 0; day < 7; ++day) {
      models::HoraireTravail h;
      h.cabinet_id = principal.id;
      h.orthoptiste_id = principal.praticien;
      h.jour_semaine = day;
      h.heure_debut = "09:00:00";
      h.heure_fin = "12:00:00";
      h.created_by = principal.praticien;
      models::HoraireTravail::create(s, h);
    }
    models::Prestation p;
    p.cabinet_id = principal.id;
    p.nom = "Bilan orthoptique";
    p.duree_minutes = 30;
    p.categorie = "Bilan";
    p.created_by = principal.praticien;
    prestation = models::Prestation::create(s, p).id;
    // The requests read through sessions of their own, so the rows must be committed before the
    // first one.
    s.commit();
    // A week ahead: well past the one-hour lead, within the 30 days the dates cover.
    day = utils::iso_date(utils::local_today() + days(7));
  }

  // A cabinet of 0 stands for the principal practice; the refusal cases pass 999999 to name one
  // that does not exist.
  std::string api(const std::string& rest, std::int64_t cabinet = 0) const {
    return "/public/rdv/api/" + std::to_string(cabinet ? cabinet : principal.id) + rest;
  }

  // Each call is a new browser with no cookies, so a page that opens on a later call was found by
  // its URL alone.
  http::TestResponse get(const std::string& url) {
    auto b = visitor();
    b->remote_addr = fresh_address();
    return b->get(url);
  }
  http::TestResponse post(const std::string& url, const Json& body, http::Headers headers = {}) {
    auto b = visitor();
    b->remote_addr = fresh_address();
    return b->post_json(url, body, std::move(headers));
  }
  // Sends the text untouched under a JSON content type, so that an empty or malformed body reaches
  // the route's own parsing.
  http::TestResponse post_raw(const std::string& url, const std::string& body) {
    auto b = visitor();
    b->remote_addr = fresh_address();
    http::TestRequest r;
    r.method = "POST";
    r.url = url;
    r.body = body;
    r.headers.add("Content-Type", "application/json");
    return b->request(r);
  }

  // Asks the site for the day's earliest free start, so a second call after a booking gives a
  // later one. The checks are EXPECT because ASSERT cannot be used in a function that returns a
  // value; on an empty list the caller gets an empty string instead of a read past the end.
  std::string first_slot() {
    const auto res = get(api("/slots?practitioner_id=" + std::to_string(principal.praticien) +
                             "&prestation_id=" + std::to_string(prestation) + "&date=" + day));
    EXPECT_EQ(res.status, 200) << res.body;
    const auto slots = res.json()["slots"];
    EXPECT_FALSE(slots.empty()) << res.body;
    return slots.empty() ? std::string() : slots[0]["datetime"].get<std::string>();
  }

  // The practitioner goes as a number and the service as a string, so a booking that passes shows
  // both forms are accepted. The tags in the name and the lower-case first name are there for the
  // confirmation page, which must escape the first and capitalise the second.
  Json newcomer(const std::string& slot, const std::string& email = "nouveau@exemple.fr") const {
    return {{"practitioner_id", principal.praticien},
            {"prestation_id", std::to_string(prestation)},
            {"slot_datetime", slot},
            {"patient_data",
             {{"nom", "<b>Nouveau</b>"},
              {"prenom", "léa"},
              {"date_naissance", "1990-04-02"},
              {"sexe", "F"},
              {"telephone", "07 00 00 00 01"},
              {"email", email}}}};
  }

  std::int64_t prestation = 0;
  std::string day;
};

TEST_F(BookingPages, PageOffersThePractitionersOrSaysThereIsNone) {
  const auto page = get("/public/rdv/" + std::to_string(principal.id));
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("data-practitioner=\"" + std::to_string(principal.praticien) + "\""), std::string::npos);
  EXPECT_NE(page.body.find("js/public_booking/booking.js"), std::string::npos);

  const auto none = get("/public/rdv/" + std::to_string(voisin.id));
  EXPECT_EQ(none.status, 200);
  // The apostrophe appears as &#39; because the template escapes it; searching for the plain
  // character would find nothing.
  EXPECT_NE(none.body.find("Aucun praticien n&#39;a activé la prise de rendez-vous en ligne pour le moment."),
            std::string::npos)
      << none.body.substr(0, 2000);

  {
    auto s = app->db->session();
    // This practice answered 200 just above with no practitioner to offer, so the 404 that follows
    // comes from is_active alone.
    s.execute("UPDATE cabinets SET is_active = :no WHERE id = :id", {{"no", false}, {"id", voisin.id}});
    s.commit();
  }
  EXPECT_EQ(get("/public/rdv/" + std::to_string(voisin.id)).status, 404);
  EXPECT_EQ(get("/public/rdv/999999").status, 404);
}

TEST_F(BookingPages, JsonCallsAnswerTheirListsAndRefusals) {
  const auto practitioners = get(api("/practitioners")).json();
  ASSERT_EQ(practitioners["practitioners"].size(), 1u) << practitioners.dump();
  EXPECT_EQ(practitioners["practitioners"][0]["id"], principal.praticien);
  const auto prestations = get(api("/prestations/" + std::to_string(principal.praticien))).json();
  ASSERT_EQ(prestations["prestations"].size(), 1u);
  EXPECT_EQ(prestations["prestations"][0]["nom"], "Bilan orthoptique");
  // Shared by the dates and slots calls; the slots call adds its date, and leaving that out is one
  // of the refusals below.
  const auto ids = "practitioner_id=" + std::to_string(principal.praticien) + "&prestation_id=" + std::to_string(prestation);
  const auto dates = get(api("/available-dates?" + ids)).json();
  EXPECT_FALSE(dates["dates"].empty()) << dates.dump();
  const auto slots = get(api("/slots?" + ids + "&date=" + day)).json();
  EXPECT_EQ(slots["date"], day);
  // The last start must leave 30 minutes before 12:00, so it is 11:30: 150 minutes in steps of 15
  // give 10 intervals and 11 starts.
  EXPECT_EQ(slots["slots"].size(), 11u) << "09:00 to 11:30 every 15 minutes";
  // A date that is no UTF-8 is no day: no start, and the text sent back made valid.
  const auto garbled = get(api("/slots?" + ids + "&date=%ff2026"));
  ASSERT_EQ(garbled.status, 200) << garbled.body;
  // The literal is split in two because a hexadecimal escape takes every hex digit after it:
  // written in one piece, \xbd would swallow the 2026.
  EXPECT_EQ(garbled.json(), (Json{{"slots", Json::array()}, {"date", "\xef\xbf\xbd" "2026"}}));

  struct Case {
    const char* name;
    http::TestResponse res;
    int status;
    const char* error;
  };
  // The requests run while the array is built, in the order written; the loop only compares. Where
  // a case has two things wrong, such as a missing service at an unknown practice, the status
  // expected tells which check comes first.
  const Case cases[] = {
      {"unknown practice", get(api("/practitioners", 999999)), 404, "Cabinet non trouvé"},
      {"practitioner without booking", get(api("/prestations/" + std::to_string(principal.admin))), 404,
       "Praticien non disponible"},
      {"another practice's practitioner", get(api("/prestations/" + std::to_string(voisin.praticien))), 404,
       "Praticien non disponible"},
      // Parameters are checked before the practice.
      {"dates without service", get(api("/available-dates?practitioner_id=1", 999999)), 400, "Paramètres manquants"},
      {"dates with a word", get(api("/available-dates?practitioner_id=1&prestation_id=x")), 400, "Paramètres manquants"},
      {"slots without date", get(api("/slots?" + ids, 999999)), 400, "Paramètres manquants"},
      {"slots of an unknown practice", get(api("/slots?" + ids + "&date=" + day, 999999)), 404, "Cabinet non trouvé"},
      {"lookup without body", post_raw(api("/check-patient", 999999), ""), 400, "Données manquantes"},
      {"lookup with an empty object", post(api("/check-patient"), Json::object()), 400, "Données manquantes"},
      {"lookup of an unknown practice", post(api("/check-patient", 999999), {{"telephone", "0601"}}), 404,
       "Cabinet non trouvé"},
      {"booking with a body that is no JSON", post_raw(api("/book"), "not json"), 400, "Données JSON invalides"},
      {"booking of an unknown practice", post(api("/book", 999999), newcomer("2031-01-01T09:00:00")), 404,
       "Cabinet non trouvé"},
      {"known patient without grant", post(api("/book-existing"),
                                           {{"practitioner_id", 1}, {"prestation_id", 1}, {"slot_datetime", "x"},
                                            {"patient_id", 999999}}),
       403, "Vérification OTP requise"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.res.status, c.status) << c.name << ": " << c.res.body;
    // The whole body is compared, so a refusal that carried any member besides its error would
    // fail here.
    EXPECT_EQ(c.res.body, Json({{"error", c.error}}).dump()) << c.name;
  }
}

// Statements that read appointments, counted while `counting` is set.
std::atomic<bool> counting{false};
// Atomic, so the count holds whichever thread runs the statement.
std::atomic<int> appointment_reads{0};

// The day's start times are kept between requests; every kind of write of what they rest on shows in the
// next answer, whoever writes and however the statement is written: a start just booked is never offered.
TEST_F(BookingPages, StartTimesFollowEveryWriteOfWhatTheyRestOn) {
  // The static registers the observer once per process, even if the test is repeated. It touches
  // only the two variables above, which outlive the test, so it can stay registered; while
  // counting is false it adds nothing.
  static const int observer = sql::add_statement_observer([](std::string_view sql, double) {
    if (counting && sql.find("FROM rendezvous") != std::string_view::npos) ++appointment_reads;
  });
  (void)observer;
  const auto ids = "practitioner_id=" + std::to_string(principal.praticien) + "&prestation_id=" + std::to_string(prestation);
  // "status count first-start dates-count" of the day, as the slots and the coming days' calls answer them.
  const auto answer = [&] {
    // The same day is asked through two routes, so a write that reached only one of them would
    // show as two different counts.
    const auto slots = get(api("/slots?" + ids + "&date=" + day));
    // A refusal is reduced to its status, as the closed practice gives "404" in the last case.
    if (slots.status != 200) return std::to_string(slots.status);
    const auto list = slots.json()["slots"];
    std::string out = "200 " + std::to_string(list.size()) + " " + (list.empty() ? "-" : list[0]["time"].get<std::string>());
    // Stays 0 when the day is missing from the list, so a day without starts reads "200 0 - 0".
    int on_day = 0;
    const auto dates = get(api("/available-dates?" + ids)).json();
    for (const auto& d : dates["dates"])
      if (d["date"] == day) on_day = d["slots_count"].get<int>();
    return out + " " + std::to_string(on_day);
  };
  // Writes with plain SQL in a session of its own, past the models, so nothing a model does on
  // saving can account for the new answer.
  const auto run = [this](const std::string& sql, sql::Params params) {
    auto s = app->db->session();
    s.execute(sql, params);
    s.commit();
  };
  // This first call computes the day, which lets the next one show whether the result was kept.
  ASSERT_EQ(answer(), "200 11 09:00 11");
  counting = true;
  // Reset before the one call measured; counting goes off right after it, so the bookings further
  // down do not disturb the figure.
  appointment_reads = 0;
  EXPECT_EQ(answer(), "200 11 09:00 11");
  counting = false;
  // Kept on PostgreSQL; an SQLite file, which other programs may write, is read each time.
  if (app->db->backend() == sql::Backend::postgresql)
    EXPECT_EQ(appointment_reads, 0) << "served from what was kept";
  else
    EXPECT_GT(appointment_reads, 0) << "read afresh";

  std::int64_t booked = 0;
  // Gives a time on the tested day from a whole hour: "10" is 10:00 and "0" is midnight, the form
  // the holiday and the absence use.
  const auto day_at = [&](const char* hour) { return *utils::parse_day(day) + std::chrono::hours(std::stoi(hour)); };
  struct Case {
    const char* name;
    std::function<void()> write;
    std::string after;
  };
  // The cases build on each other and must keep this order: each expected answer starts from what
  // the earlier writes left. Hours ending at 11:00 leave starts from 09:00 to 10:30, which is 7; a
  // service of 60 minutes then leaves 09:00 to 10:00, which is 5. A practitioner switched off
  // gives an empty day, a closed practice a 404.
  const Case cases[] = {
      {"booked through the site",
       [&] {
         // Takes 09:00 to 09:30, so the starts at 09:00 and 09:15 go: 11 becomes 9 and the first
         // is 09:30.
         const auto res = post(api("/book"), newcomer(first_slot()));
         ASSERT_EQ(res.status, 200) << res.body;
         auto s = app->db->session();
         // The newest id is the booking just made. The next case reads the variable when it runs,
         // not when the array is built, and cancels that appointment.
         booked = s.scalar("SELECT MAX(id) FROM rendezvous")->as_int();
       },
       "200 9 09:30 9"},
      {"cancelled", [&] { run("UPDATE rendezvous SET statut = 'annulé' WHERE id = :id", {{"id", booked}}); },
       "200 11 09:00 11"},
      {"booked by the staff",
       [&] {
         auto s = app->db->session();
         models::RendezVous r;
         r.cabinet_id = principal.id;
         r.patient_id = test::make_patient(s, principal.id, principal.praticien, "Martin", "Paul");
         r.orthoptiste_id = principal.praticien;
         r.date_debut = day_at("10");
         // From 10:00 to 11:00, with a service of 30 minutes: 09:00, 09:15 and 09:30 still end in
         // time, and 11:00, 11:15 and 11:30 come after, so 6 starts remain.
         r.date_fin = r.date_debut + std::chrono::minutes(60);
         r.motif = "Séance";
         // An appointment still waiting for confirmation holds its time too, and the next case
         // finds this row by its status.
         r.statut = "en_attente";
         r.created_by = principal.praticien;
         models::RendezVous::create(s, r);
         s.commit();
       },
       "200 6 09:00 6"},
      {"deleted through a common table expression",
       [&] {
         // The statement begins with WITH, so recognising a write by its first word would miss it.
         // The cancelled appointment stays in the table and blocks nothing, hence the return to 11
         // starts.
         run("WITH gone AS (SELECT id FROM rendezvous WHERE statut = 'en_attente') DELETE FROM rendezvous WHERE id IN "
             "(SELECT id FROM gone)", {});
       },
       "200 11 09:00 11"},
      {"hours shortened", [&] { run("UPDATE horaires_travail SET heure_fin = '11:00:00'", {}); }, "200 7 09:00 7"},
      {"service lengthened", [&] { run("UPDATE prestations SET duree_minutes = 60", {}); }, "200 5 09:00 5"},
      {"holiday on the day",
       [&] {
         auto s = app->db->session();
         models::JourFerie f;
         f.cabinet_id = principal.id;
         // Midnight of the tested day; the hours and the service are as the two cases before left
         // them, so removing the holiday brings back 5 starts and not 11.
         f.date = day_at("0");
         f.nom = "Fête locale";
         f.created_by = principal.admin;
         models::JourFerie::create(s, f);
         s.commit();
       },
       "200 0 - 0"},
      {"holiday removed", [&] { run("DELETE FROM jours_feries", {}); }, "200 5 09:00 5"},
      {"absence over the day",
       [&] {
         auto s = app->db->session();
         models::Absence a;
         a.cabinet_id = principal.id;
         a.orthoptiste_id = principal.praticien;
         // Start and end are the same midnight, and the absence still covers the day entirely.
         a.date_debut = a.date_fin = day_at("0");
         a.type_absence = "congé";
         a.motif = "Vacances";
         a.created_by = principal.praticien;
         models::Absence::create(s, a);
         s.commit();
       },
       "200 0 - 0"},
      {"absence removed", [&] { run("DELETE FROM absences", {}); }, "200 5 09:00 5"},
      {"online booking switched off",
       [&] { run("UPDATE users SET rdv_en_ligne_enabled = :no WHERE id = :id", {{"no", false}, {"id", principal.praticien}}); },
       "200 0 - 0"},
      {"practice closed", [&] { run("UPDATE cabinets SET is_active = :no WHERE id = :id", {{"no", false}, {"id", principal.id}}); },
       "404"},
  };
  // Carries the last answer from case to case, so each one is compared with the state its
  // predecessor left.
  std::string before = answer();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Asked again before the write, so that there is a kept answer for the write to make stale;
    // without this call a missed invalidation could pass unnoticed.
    EXPECT_EQ(answer(), before) << "kept";
    c.write();
    before = answer();
    EXPECT_EQ(before, c.after);
  }
}

TEST_F(BookingPages, LookupAnswersAndIsLimitedLikeTheIdentification) {
  {
    auto s = app->db->session();
    const auto id = test::make_patient(s, principal.id, principal.praticien, "DEJA");
    // The telephone is stored with dots and asked for with spaces, so the match cannot rest on the
    // text as typed.
    s.execute("UPDATE patients SET telephone = :t, telephone_digits = :d, email = :e WHERE id = :id",
              {{"t", "06.12.34.56.78"}, {"d", "0612345678"}, {"e", "deja@exemple.fr"}, {"id", id}});
    s.commit();
  }
  // One browser with one address for the whole test: the post helper takes a new address on each
  // call and would never reach the limit.
  auto b = visitor();
  b->remote_addr = fresh_address();
  // The telephone is known and the email is not, which shows that one match is enough for "exists"
  // and that each field is reported by itself.
  const auto found = b->post_json(api("/check-patient"), {{"telephone", " 06 12 34 56 78 "}, {"email", "autre@exemple.fr"}});
  ASSERT_EQ(found.status, 200) << found.body;
  EXPECT_EQ(found.json()["exists"], true);
  EXPECT_EQ(found.json()["telephone_exists"], true);
  EXPECT_EQ(found.json()["email_exists"], false);
  // Starts at 1 because the lookup above already counted: nine more make ten, and the eleventh is
  // refused with 429.
  for (int i = 1; i < 10; ++i) ASSERT_EQ(b->post_json(api("/check-patient"), {{"email", "x@exemple.fr"}}).status, 200) << i;
  EXPECT_EQ(b->post_json(api("/check-patient"), {{"email", "x@exemple.fr"}}).status, 429);
}

TEST_F(BookingPages, NewcomerBooksThenOpensTheConfirmationAndTheCalendarFile) {
  const auto slot = first_slot();
  // The practitioner's calendar as the staff pages cached it: the booking makes it stale.
  ASSERT_TRUE(app->redis->set_cache_rdv_calendar(principal.id, principal.praticien, day, day, Json::array()));
  // Makes sure the entry can be read before the booking, so that its absence afterwards is the
  // booking's doing.
  ASSERT_TRUE(app->redis->cache_rdv_calendar(principal.id, principal.praticien, day, day));
  // A long agent with a byte that is no UTF-8 is kept, cleaned, to its first 500 characters.
  const auto res = post(api("/book"), newcomer(slot), {{"User-Agent", "\xff" + std::string(700, 'a')}});
  ASSERT_EQ(res.status, 200) << res.body;
  const auto answer = res.json();
  {
    auto s = app->db->session();
    // No condition is needed: the table holds this one request.
    const auto agent = s.scalar("SELECT user_agent FROM public_booking_requests")->as_string();
    // The limit counts characters, not bytes: the replacement character takes three bytes but
    // counts as one, which leaves room for 499 letters.
    EXPECT_EQ(agent, "\xef\xbf\xbd" + std::string(499, 'a'));
  }
  EXPECT_EQ(answer["success"], true);
  EXPECT_EQ(answer["message"], "Votre rendez-vous a été enregistré avec succès.");
  EXPECT_EQ(answer["appointment"]["time"], "09:00");
  EXPECT_EQ(answer["appointment"]["duration"], 30);
  // The token is taken from the answer, the column in the database holding another value, as the
  // wrong tokens below show.
  const std::string token = answer["confirmation_token"];
  // Same key as the entry stored above: had it survived, the staff calendar would go on showing
  // the day without this appointment.
  EXPECT_FALSE(app->redis->cache_rdv_calendar(principal.id, principal.praticien, day, day));

  const auto page = get("/public/rdv/confirmation/" + token);
  ASSERT_EQ(page.status, 200);
  // The names as the record keeps them, still as text.
  EXPECT_NE(page.body.find("Léa &lt;B&gt;NOUVEAU&lt;/B&gt;"), std::string::npos) << page.body.substr(0, 3000);
  // The tags come out upper-case because the whole surname is, so this is the form an unescaped
  // name would take on the page.
  EXPECT_EQ(page.body.find("<B>NOUVEAU"), std::string::npos);
  EXPECT_NE(page.body.find("/public/rdv/ics/" + token), std::string::npos);

  const auto ics = get("/public/rdv/ics/" + token);
  ASSERT_EQ(ics.status, 200);
  EXPECT_EQ(ics.header("Content-Type"), "text/calendar; charset=utf-8");
  std::string compact = day;
  // Calendar files write dates without dashes: 2031-01-08 becomes 20310108, in the file name as
  // well as in DTSTART.
  std::erase(compact, '-');
  EXPECT_EQ(ics.header("Content-Disposition"), "attachment; filename=rdv_" + compact + ".ics");
  // rfind with position 0 tests only the start of the text, so nothing may come before the
  // calendar's first line, which ends in CR LF.
  EXPECT_EQ(ics.body.rfind("BEGIN:VCALENDAR\r\n", 0), 0u) << ics.body;
  // The time is the practice's local 09:00 with its zone named; a time converted to UTC would not
  // match.
  EXPECT_NE(ics.body.find("DTSTART;TZID=Europe/Paris:" + compact + "T090000\r\n"), std::string::npos) << ics.body;
  EXPECT_NE(ics.body.find("Bilan orthoptique"), std::string::npos);

  std::string digest;
  {
    auto s = app->db->session();
    digest = s.scalar("SELECT confirmation_token FROM public_booking_requests")->as_string();
  }
  auto other = token;
  // Swaps the first character for one that surely differs, keeping the length, so only the value
  // is wrong.
  other[0] = other[0] == 'A' ? 'B' : 'A';
  // Four ways to miss: another token of the right length, the value stored in the database, a
  // token short of one character, and a very short text. Neither route may tell them apart from an
  // unknown booking.
  for (const auto& wrong : {other, digest, token.substr(1), std::string("abc")}) {
    EXPECT_EQ(get("/public/rdv/confirmation/" + wrong).status, 404) << wrong;
    EXPECT_EQ(get("/public/rdv/ics/" + wrong).status, 404) << wrong;
  }

  // The same start again: taken, said with its member.
  auto other_person = newcomer(slot, "autre@exemple.fr");
  // With another email and telephone this is a different person, so the 409 is about the start and
  // not about someone booking twice.
  other_person["patient_data"]["telephone"] = "07 00 00 00 03";
  const auto again = post(api("/book"), other_person);
  EXPECT_EQ(again.status, 409);
  EXPECT_EQ(again.json()["slot_taken"], true) << again.body;
}

// The same data as BookingPages, with the practice's mail going to the test relay. Its SetUp
// replaces the parent's, because the relay's certificate must be in the configuration before the
// application starts.
class BookingMail : public BookingPages {
 protected:
  void SetUp() override {
    auto found = test::MailRelay::from_env();
    // Skipping in SetUp returns at once and the test body is not run, so nothing below needs to
    // allow for a relay that is absent.
    if (!found) GTEST_SKIP() << "test mail relay not started (run through scripts/test)";
    relay = *found;
    // The lambda keeps a copy of the path, so it does not depend on the fixture's member when the
    // configuration is built.
    start({.configure = [ca = relay.ca_file](config::Config& c) { c.mail_extra_ca_file = ca; }});
    auto s = app->db->session();
    // Comes after start, since it needs the running application's session and settings cipher; the
    // commit lets the booking request see the result.
    relay.serve_practice(s, *app->settings_cipher, principal.id);
    s.commit();
  }

  // Looks the request up by its token, as the site does, and wants both the flag and the time of
  // sending. An unknown token fails the test and returns false without reading the empty result.
  bool email_sent(const std::string& token) {
    auto s = app->db->session();
    const auto b = models::PublicBookingRequest::find_by_token(s, token);
    EXPECT_TRUE(b);
    return b && b->email_sent.value_or(false) && b->email_sent_at.has_value();
  }

  test::MailRelay relay;
};

TEST_F(BookingMail, ConfirmationCarriesTheCalendarOrIsSwitchedOff) {
  const auto address = test::MailRelay::unique_address();
  const auto res = post(api("/book"), newcomer(first_slot(), address));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_TRUE(email_sent(res.json()["confirmation_token"]));
  const auto got = relay.received(address);
  ASSERT_FALSE(got.is_null());
  bool calendar = false;
  // The attachment is looked for by name, wherever it stands in the list, and its content must
  // hold an event.
  for (const auto& a : got["attachments"])
    if (a.value("filename", "") == "rendez-vous.ics")
      calendar = test::MailRelay::attachment_content(a).find("BEGIN:VEVENT") != std::string::npos;
  EXPECT_TRUE(calendar) << got.dump().substr(0, 800);

  {
    auto s = app->db->session();
    auto p = models::ParametresEmail::get_parametres(s, principal.id);
    // Switches the confirmation off for the practice; the booking itself must still succeed, with
    // no mail and no mark of one sent.
    p.confirmation_rdv_actif = false;
    p.save(s);
    s.commit();
  }
  const auto off = test::MailRelay::unique_address();
  // 09:00 was taken by the first booking, so this asks the site again and gets the next free
  // start.
  auto body = newcomer(first_slot(), off);
  body["patient_data"]["telephone"] = "07 00 00 00 02";
  const auto quiet = post(api("/book"), body);
  ASSERT_EQ(quiet.status, 200) << quiet.body;
  EXPECT_FALSE(email_sent(quiet.json()["confirmation_token"]));
  EXPECT_TRUE(relay.received(off).is_null());
}

// The page and the mail say the same: a request awaiting the practice, at the practitioner's address (not
// the new installation's placeholder); once the practice confirms, the page says so.
TEST_F(BookingMail, PageAndMailTellTheAppointmentsStatusAndAddress) {
  {
    auto s = app->db->session();
    // Called for its effect: it creates the practice's row when there is none, and without a row
    // the UPDATE below would change nothing.
    models::ParametresOrthoptiste::get_parametres(s, principal.id);
    s.execute("UPDATE parametres_orthoptiste SET adresse = :a WHERE cabinet_id = :c",
              {{"a", "3 place Verte\n69001 Lyon"}, {"c", principal.id}});
    // With the placeholder in the practice's own record, an address read from the wrong table
    // would show on the page.
    s.execute("UPDATE cabinets SET adresse = :a WHERE id = :c", {{"a", "À définir"}, {"c", principal.id}});
    s.commit();
  }
  const auto address = test::MailRelay::unique_address();
  const auto res = post(api("/book"), newcomer(first_slot(), address));
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string token = res.json()["confirmation_token"];
  auto page = get("/public/rdv/confirmation/" + token).body;
  EXPECT_NE(page.find("en attente de confirmation par le cabinet"), std::string::npos);
  EXPECT_NE(page.find("3 place Verte"), std::string::npos);
  EXPECT_EQ(page.find("À définir"), std::string::npos);
  const auto got = relay.received(address);
  ASSERT_FALSE(got.is_null());
  const std::string html = got["html"];
  EXPECT_NE(html.find("en attente de confirmation par le cabinet"), std::string::npos) << html;
  // The mail is sent while the request is still waiting, so it must not say that the appointment
  // is confirmed.
  EXPECT_EQ(html.find("est confirmé"), std::string::npos);
  EXPECT_NE(html.find("3 place Verte"), std::string::npos);

  {
    auto s = app->db->session();
    // Touches every row, which here is the one appointment booked above.
    s.execute("UPDATE rendezvous SET statut = :st", {{"st", std::string("confirmé")}});
    s.commit();
  }
  // The same link is opened again: the page follows the appointment's current status and keeps no
  // text from the time of booking.
  page = get("/public/rdv/confirmation/" + token).body;
  EXPECT_NE(page.find("Votre rendez-vous est confirmé par le cabinet."), std::string::npos);
}

// The request's mail names the service booked, the confirmation page the names as the practice keeps them,
// and the practice's confirmation from its calendar is mailed to the patient once.
TEST_F(BookingMail, PendingMailNamesTheServiceAndTheCalendarsConfirmationIsMailedOnce) {
  const auto address = test::MailRelay::unique_address();
  auto body = newcomer(first_slot(), address);
  // Typed in lower case, so that "Chloé DUBOIS" on the page can only come from the names as
  // stored.
  body["patient_data"]["nom"] = "dubois";
  body["patient_data"]["prenom"] = "chloé";
  const auto res = post(api("/book"), body);
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string token = res.json()["confirmation_token"];
  const auto page = get("/public/rdv/confirmation/" + token).body;
  EXPECT_NE(page.find("data-booking-patient>Chloé DUBOIS</dd>"), std::string::npos) << page.substr(0, 3000);

  auto got = relay.received(address);
  ASSERT_FALSE(got.is_null());
  std::string html = got["html"];
  EXPECT_NE(html.find("Motif : Bilan orthoptique"), std::string::npos) << html;
  // "Consultation" must not stand in for the name of the service that was booked.
  EXPECT_EQ(html.find("Motif : Consultation"), std::string::npos);

  std::int64_t rdv = 0;
  {
    auto s = app->db->session();
    // The request row links to its appointment, whose id the staff's route needs; the site's
    // answer is not used for it.
    rdv = s.scalar("SELECT rdv_id FROM public_booking_requests")->as_int();
  }
  auto& staff = as(test::login::praticien);
  const std::string url = "/planning/api/rdv/" + std::to_string(rdv) + "/statut";
  // Confirms twice on purpose: the second call must succeed like the first, yet change nothing and
  // send nothing.
  for (int time = 0; time < 2; ++time) ASSERT_EQ(staff.post_json(url, Json{{"statut", "confirmé"}}).status, 200);
  // The relay now gives the later mail, the confirmation, in place of the one read above.
  got = relay.received(address);
  html = got["html"].get<std::string>();
  EXPECT_NE(html.find("est confirmé"), std::string::npos) << html;
  EXPECT_NE(html.find("Motif : Bilan orthoptique"), std::string::npos);
  // Both mails are logged under the same type, so the total is 1 for the request plus 1 for the
  // confirmation; a mail on the second call would make it 3.
  EXPECT_EQ(count("email_logs", "destinataire_email = :a AND type_email = :t",
                  {{"a", address}, {"t", std::string("confirmation_rdv")}}),
            2)
      << "the request's mail and one confirmation";
}

}  // namespace
}  // namespace qn::public_booking_pages
