// The e-mail service's templated mails and reminder batches against the test mail relay that scripts/test
// starts: subjects, log rows and their links, the switches, patients without address, custom templates
// and their fall-back, the calendar attachment read back, and which appointments and billing sessions
// the batches pick, as whom they write, and what they count.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/models/bilan.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/email.hpp"
#include "app/models/patient.hpp"
#include "app/models/planning.hpp"
#include "app/models/portail_patient.hpp"
#include "app/models/user.hpp"
#include "app/services/mail/email_service.hpp"
#include "app/utils/dates.hpp"
#include "config/config.hpp"
#include "framework/crypto/settings_cipher.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/mail_relay.hpp"
#include "tests/support/patient_records.hpp"

namespace qn::email_mails {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono;
using models::EmailLog;
using models::ParametresEmail;
using services::EmailResult;
using services::MailCall;
using test::MailRelay;
using Json = nlohmann::json;

// 2026-03-02 09:00:00 UTC, a Monday: the batches' "now".
constexpr sys_seconds kMailsNow{sys_days{year{2026} / 3 / 2} + hours{9}};

class EmailMails : public test::AppTest {
 protected:
  // GTEST_SKIP returns from SetUp and gtest then leaves out the test body, so no test meets the
  // empty `service` pointer.
  void SetUp() override {
    auto found = MailRelay::from_env();
    if (!found) GTEST_SKIP() << "test mail relay not started (run through scripts/test)";
    relay = *found;
    // The certificate path is copied into the lambda. The application and the service built below
    // both need it to accept the relay's certificate.
    start({.configure = [ca = relay.ca_file](config::Config& c) { c.mail_extra_ca_file = ca; }});
    // A service of the test's own, sharing the application's cipher and mssante. Its clock stands
    // still at kMailsNow, so the batches' windows and the dates they write can be compared
    // exactly; private hosts are allowed so that it may connect to the relay.
    service = std::make_unique<services::EmailService>(
        app->settings_cipher, app->mssante,
        services::EmailService::Options{.transport = {.extra_ca_file = relay.ca_file, .allow_private_hosts = true},
                                        .clock = [] { return system_clock::time_point(kMailsNow); }});
    // The form's link is made by this callback from the token text, and the self-completion case
    // looks for the link's fixed beginning in the mail.
    service->bind({.pages = app->templates,
                   .formulaire_url = [](const std::string& t) { return "https://cabinet.exemple.fr/formulaire/" + t; }});
    auto s = app->db->session();
    // The neighbouring practice gets the relay too, because the appointment batch also mails for
    // it.
    for (auto cabinet : {principal.id, voisin.id}) relay.serve_practice(s, *app->settings_cipher, cabinet);
    // The defaults must be inserted before the lookup, whose value() throws when the specialty is
    // absent. The expected subjects carry this practice's specialty, as in "Confirmation RDV
    // Orthoptiste".
    models::Specialty::insert_default_specialties(s);
    const auto orthoptie = models::Specialty::get_by_technical_name(s, "orthoptiste").value();
    s.execute("UPDATE cabinets SET specialty_id = :sp WHERE id = :id", {{"sp", orthoptie.id}, {"id", principal.id}});
    // The custom template test expects this name, "Léa Martin", from the practitioner's
    // get_full_name().
    s.execute("UPDATE users SET first_name = :f, last_name = :l WHERE id = :id",
              {{"f", "Léa"}, {"l", "Martin"}, {"id", principal.praticien}});
    // The relay is asked for mail by recipient, so a fresh address keeps the mails of one test out
    // of another's.
    patient_id = patient_in(s, principal.id, "DURAND", "Chloé", MailRelay::unique_address());
    s.commit();
  }

  // The local wall clock of the batches' "now", as appointments keep their times.
  static sys_seconds local_now() { return utils::local_reading(system_clock::time_point(kMailsNow)); }

  // An absent address is written as SQL NULL and not as an empty text. Nothing is committed here;
  // the caller does that once its records are complete.
  std::int64_t patient_in(sql::Session& s, std::int64_t cabinet, const std::string& nom, const std::string& prenom,
                          std::optional<std::string> email) {
    const auto id = test::make_patient(s, cabinet, principal.admin, nom, prenom);
    s.execute("UPDATE patients SET email = :e WHERE id = :id", {{"e", email ? sql::Value(*email) : sql::Value()},
                                                                {"id", id}});
    return id;
  }

  // The appointment lasts 45 minutes, the figure the custom template test expects for the
  // duration. By default it is confirmed and not yet reminded, so the batch would pick it if its
  // start falls in the window. The caller commits.
  models::RendezVous appointment(sql::Session& s, std::int64_t cabinet, std::int64_t patient, std::int64_t practitioner,
                                 sys_seconds start, std::string statut = "confirmé", bool reminded = false) {
    models::RendezVous r;
    r.cabinet_id = cabinet;
    r.patient_id = patient;
    r.orthoptiste_id = practitioner;
    r.date_debut = start;
    r.date_fin = start + minutes{45};
    r.motif = "Bilan orthoptique";
    r.statut = std::move(statut);
    r.rappel_envoye = reminded;
    r.created_by = practitioner;
    return models::RendezVous::create(s, r);
  }

  // Opens a session of its own, so it sees the patient as last committed; changes still pending in
  // a test's session don't show.
  models::Patient patient() {
    auto s = app->db->session();
    return models::Patient::find(s, patient_id).value();
  }
  // Dereferences without a check, which holds because SetUp gives this patient an address. It must
  // not be used for the patients created without one.
  std::string address() { return *patient().email; }

  // Loads the practice's row, lets the caller change it and saves it, so each setting the caller
  // doesn't touch keeps its value, the relay's included.
  void set_email_settings(std::int64_t cabinet, const std::function<void(ParametresEmail&)>& change) {
    auto s = app->db->session();
    auto p = ParametresEmail::get_parametres(s, cabinet);
    change(p);
    p.save(s);
  }

  // The condition is pasted into the SQL as text, while its values go through the parameters.
  // Ordering by id puts the newest mail last, which the callers taking back() rely on.
  std::vector<EmailLog> rows(const std::string& where, const sql::Params& params) {
    auto s = app->db->session();
    std::vector<EmailLog> out;
    for (const auto& r :
         s.query("SELECT " + EmailLog::fields().select_list() + " FROM email_logs WHERE " + where + " ORDER BY id", params))
      out.push_back(EmailLog::fields().from_row(r));
    return out;
  }

  MailRelay relay;
  std::unique_ptr<services::EmailService> service;
  std::int64_t patient_id = 0;
};

// One templated mail to the fixture's patient: what it is sent with, and the link its row carries.
struct MailCase {
  // One row of the table below. The last two fields have defaults, so a case names them when it
  // has an alarm or leaves the personal message out.
  const char* name;
  std::function<EmailResult(sql::Session&, const MailCall&)> send;
  std::string subject;
  const char* type_email;
  const char* link;         // the log column linking the mail to its record
  const char* body_text;    // a text of the standard template's wording
  const char* ics_method;   // the calendar attachment's method; null: none
  bool alarm = false;
  bool shows_message = true;  // the personal message is in the context
};

TEST_F(EmailMails, EachMailWithItsStandardTemplate) {
  auto s = app->db->session();
  // 14:30 is wall-clock time: the subjects show 14:30 and the calendar entry 143000 with its time
  // zone, without any shift.
  const auto start = sys_days{year{2026} / 3 / 10} + hours{14} + minutes{30};
  const auto rdv = appointment(s, principal.id, patient_id, principal.praticien, start);
  const auto bilan_id = test::make_bilan(s, principal.id, patient_id, principal.praticien);
  const auto bilan = models::Bilan::find(s, bilan_id).value();
  // make_billing_session gives back an id, while the payment mail takes the whole session, so the
  // row is read again.
  auto seance = models::Seance::fields().from_row(
      *s.query_one("SELECT " + models::Seance::fields().select_list() + " FROM seances WHERE id = :id",
                   {{"id", test::make_billing_session(s, principal.id, patient_id, principal.praticien)}}));
  // Valid from the fixed "now" for seven days, not from the real date. The variable is replaced by
  // what create returns, and that row is what the mail is sent with.
  models::PatientExternalToken token;
  token.patient_id = patient_id;
  token.cabinet_id = principal.id;
  token.date_creation = kMailsNow;
  token.date_expiration = kMailsNow + days{7};
  token = models::PatientExternalToken::create(s, token);
  // The helpers patient() and rows() open other sessions, so the records have to be committed
  // before they are used.
  s.commit();
  const auto p = patient();

  // Three of the seven mails carry a calendar entry: confirmation and change with REQUEST and an
  // alarm, cancellation with CANCEL and none. The self-completion mail is logged against the
  // appointment passed with it, not against the token, and is the one that leaves the personal
  // message out.
  const std::vector<MailCase> cases{
      {"assessment",
       [&](sql::Session& ss, const MailCall& call) {
         // The attachment is given as bytes in memory; the form taking a file path has its own
         // test below.
         return service->send_bilan_email(ss, p, bilan, {*p.email}, services::InlineAttachment{"%PDF-1.4", "bilan.pdf", "application/pdf"}, call);
       },
       "Bilan orthoptique - Chloé DURAND", "bilan", "bilan_id", "compte rendu du bilan", nullptr},
      {"reminder", [&](sql::Session& ss, const MailCall& call) { return service->send_rappel_rdv(ss, rdv, call); },
       "Rappel RDV - 10/03/2026 à 14:30", "rappel_rdv", "rdv_id", "Nous vous rappelons votre rendez-vous", nullptr},
      {"confirmation",
       [&](sql::Session& ss, const MailCall& call) { return service->send_confirmation_rdv(ss, rdv, call); },
       "Confirmation RDV Orthoptiste - 10/03/2026 à 14:30", "confirmation_rdv", "rdv_id", "Votre rendez-vous est confirmé",
       "REQUEST", true},
      {"change",
       [&](sql::Session& ss, const MailCall& call) { return service->send_modification_rdv(ss, rdv, call); },
       "Modification RDV Orthoptiste - 10/03/2026 à 14:30", "modification_rdv", "rdv_id", "Votre rendez-vous a été modifié",
       "REQUEST", true},
      {"cancellation",
       [&](sql::Session& ss, const MailCall& call) { return service->send_annulation_rdv(ss, rdv, call); },
       "Annulation RDV Orthoptiste - 10/03/2026 à 14:30", "annulation_rdv", "rdv_id", "est annulé", "CANCEL", false},
      {"payment",
       [&](sql::Session& ss, const MailCall& call) { return service->send_rappel_paiement(ss, seance, call); },
       "Rappel de paiement - Séance du 04/03/2024", "rappel_paiement", "seance_id", "25.00 €", nullptr},
      {"self-completion",
       [&](sql::Session& ss, const MailCall& call) {
         return service->send_patient_external_form_email(ss, p, token, &rdv, call);
       },
       "Compléter vos informations - RDV du 10/03/2026 à 14:30", "formulaire_externe", "rdv_id",
       "https://cabinet.exemple.fr/formulaire/", nullptr, false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The seven mails go to the same address, so each case compares with the count before it:
    // exactly one row more.
    const auto before = rows("destinataire_email = :to", {{"to", *p.email}}).size();
    // The third value is the user who sends. It is the secretary, while the records belong to the
    // practitioner, so created_by shows whose id was taken.
    const auto result = c.send(s, MailCall{"Pensez à vos lunettes.", principal.id, principal.secretaire});
    ASSERT_TRUE(result.success) << result.message.value_or("");
    EXPECT_FALSE(result.message);
    const auto logged = rows("destinataire_email = :to", {{"to", *p.email}});
    ASSERT_EQ(logged.size(), before + 1);
    const auto& row = logged.back();
    EXPECT_EQ(row.sujet, c.subject);
    EXPECT_EQ(row.type_email, c.type_email);
    EXPECT_EQ(row.created_by, principal.secretaire);
    EXPECT_EQ(row.patient_id, patient_id);
    const std::string link = c.link;
    // Picks the column named by the case and the id expected in it; any name other than bilan_id
    // and seance_id means rdv_id.
    EXPECT_EQ(link == "bilan_id" ? row.bilan_id : link == "seance_id" ? row.seance_id : row.rdv_id,
              link == "bilan_id" ? bilan.id : link == "seance_id" ? seance.id : rdv.id);
    EXPECT_NE(row.corps_message.find(c.body_text), std::string::npos) << row.corps_message;
    // An equality of two truths: the message must be there when the case says so and absent when
    // it doesn't.
    EXPECT_EQ(row.corps_message.find("Pensez à vos lunettes.") != std::string::npos, c.shows_message);
    // Null means that the relay holds nothing for the address. Earlier cases have mailed it too,
    // so the subject check shows that this is the present case's mail.
    const auto got = relay.received(*p.email);
    ASSERT_FALSE(got.is_null());
    EXPECT_EQ(got["subject"], c.subject);
    // Points into `got` and stays valid as long as that does. It remains null when no attachment
    // has the calendar's name.
    const Json* ics = nullptr;
    for (const auto& a : got["attachments"])
      if (a["filename"] == "rendez-vous.ics") ics = &a;
    // For mails without a calendar entry the absence itself is the check, and the rest of the loop
    // doesn't apply.
    if (!c.ics_method) {
      EXPECT_EQ(ics, nullptr);
      continue;
    }
    ASSERT_NE(ics, nullptr);
    const std::string text = MailRelay::attachment_content(*ics);
    EXPECT_NE(text.find(std::string("METHOD:") + c.ics_method), std::string::npos) << text;
    EXPECT_NE(text.find("DTSTART;TZID=Europe/Paris:20260310T143000"), std::string::npos) << text;
    // The cancellation must have no alarm block, so this too is checked both ways. The trigger
    // -PT1440M is 1440 minutes, or 24 hours, before the start.
    EXPECT_EQ(text.find("BEGIN:VALARM") != std::string::npos, c.alarm) << text;
    if (c.alarm) {
      EXPECT_NE(text.find("TRIGGER:-PT1440M"), std::string::npos) << text;
    }
  }
}

// The confirmation mail tells the appointment's state: a booking awaiting the practice is mailed as a
// request with a tentative calendar entry; a confirmed one as before.
TEST_F(EmailMails, ConfirmationMailSaysWhetherTheAppointmentIsPendingOrConfirmed) {
  // Each case fixes what one state must give in three places: the mail's subject, the calendar
  // entry's status and the wording of the body.
  struct Case {
    const char* statut;
    const char* subject;
    const char* calendar_status;
    const char* body_text;
  };
  const Case cases[] = {
      {"en_attente", "Demande de RDV Orthoptiste - 11/03/2026 à 09:00", "STATUS:TENTATIVE", "en attente de confirmation"},
      {"confirmé", "Confirmation RDV Orthoptiste - 12/03/2026 à 09:00", "STATUS:CONFIRMED", "Votre rendez-vous est confirmé"},
  };
  unsigned next_day = 11;
  // Counts up once per case: the pending appointment falls on 11 March and the confirmed one on 12
  // March, as the subjects in the table expect. Adding or reordering cases means adjusting those
  // dates.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.statut);
    auto s = app->db->session();
    const auto rdv = appointment(s, principal.id, patient_id, principal.praticien,
                                 sys_days{year{2026} / 3 / next_day++} + hours{9}, c.statut);
    s.commit();
    const auto result = service->send_confirmation_rdv(s, rdv, MailCall{"", principal.id, principal.praticien});
    ASSERT_TRUE(result.success) << result.message.value_or("");
    const auto got = relay.received(address());
    ASSERT_FALSE(got.is_null());
    EXPECT_EQ(got["subject"], c.subject);
    // Each case has a new appointment, so filtering by its id leaves exactly this mail's row,
    // though both go to the same patient.
    const auto logged = rows("rdv_id = :r", {{"r", rdv.id}});
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_EQ(logged.front().sujet, c.subject);
    EXPECT_NE(logged.front().corps_message.find(c.body_text), std::string::npos) << logged.front().corps_message;
    std::string text;
    for (const auto& a : got["attachments"])
      if (a["filename"] == "rendez-vous.ics") text = MailRelay::attachment_content(a);
    // Calendar lines end in CR LF. Including it in the search compares the status to its end, so a
    // longer value starting the same way wouldn't match.
    EXPECT_NE(text.find(std::string(c.calendar_status) + "\r\n"), std::string::npos) << text;
    // The other state's status must be absent. One side is made a std::string so that the texts
    // are compared and not two pointers.
    EXPECT_EQ(text.find(c.statut == std::string("confirmé") ? "STATUS:TENTATIVE" : "STATUS:CONFIRMED"), std::string::npos);
  }
}

TEST_F(EmailMails, AssessmentFileGivenByPathGoesOnlyWhenItExists) {
  auto s = app->db->session();
  const auto bilan = models::Bilan::find(s, test::make_bilan(s, principal.id, patient_id, principal.praticien)).value();
  s.commit();
  // The id alone could repeat between test databases, so the patient's unique address is added to
  // the folder's name.
  const fs::path dir = fs::temp_directory_path() / ("qn-mails-" + std::to_string(bilan.id) + "-" + address());
  fs::create_directories(dir);
  // The stream is a temporary, closed at the end of this statement, so the file is complete before
  // the mail is sent.
  std::ofstream(dir / "bilan.pdf") << "%PDF-1.4 bilan";
  struct Case {
    const char* name;
    std::string path;
    std::vector<std::string> attached;
  } cases[] = {
      {"existing file", (dir / "bilan.pdf").string(), {"bilan.pdf"}},
      {"missing file", (dir / "absent.pdf").string(), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto to = MailRelay::unique_address();
    // A missing file is no failure: the mail is sent and reported as a success, just without the
    // attachment. A new recipient per case makes sure the mail read back is this one's.
    ASSERT_TRUE(service->send_bilan_email(s, patient(), bilan, {to}, c.path, MailCall{"", principal.id, principal.admin})
                    .success);
    const auto got = relay.received(to);
    ASSERT_FALSE(got.is_null());
    std::vector<std::string> names;
    for (const auto& a : got["attachments"]) names.push_back(a["filename"]);
    // Compares the whole list, so an unexpected extra attachment fails as well as a missing one.
    EXPECT_EQ(names, c.attached);
  }
  fs::remove_all(dir);
}

TEST_F(EmailMails, SwitchedOffAndAddresslessMailsWriteNothing) {
  auto s = app->db->session();
  const auto start = sys_days{year{2026} / 3 / 10} + hours{14};
  const auto rdv = appointment(s, principal.id, patient_id, principal.praticien, start);
  const auto silent = patient_in(s, principal.id, "SANS", "Adresse", std::nullopt);
  const auto rdv_silent = appointment(s, principal.id, silent, principal.praticien, start);
  s.commit();
  // Three switches are turned off and the reminder's is left alone, so the reminder case gets as
  // far as the missing address.
  set_email_settings(principal.id, [](ParametresEmail& p) {
    p.confirmation_rdv_actif = false;
    p.modification_rdv_actif = false;
    p.annulation_rdv_actif = false;
  });
  const MailCall call{"", principal.id, principal.admin};
  struct Case {
    const char* name;
    std::function<EmailResult()> send;
    EmailResult want;
  } cases[] = {
      {"confirmation off", [&] { return service->send_confirmation_rdv(s, rdv, call); },
       {true, std::nullopt, "Confirmation de RDV désactivée"}},
      {"change off", [&] { return service->send_modification_rdv(s, rdv, call); },
       {true, std::nullopt, "Notification de modification de RDV désactivée"}},
      {"cancellation off", [&] { return service->send_annulation_rdv(s, rdv, call); },
       {true, std::nullopt, "Notification d'annulation de RDV désactivée"}},
      {"reminder without address", [&] { return service->send_rappel_rdv(s, rdv_silent, call); },
       {false, std::nullopt, "Le patient n'a pas d'adresse email"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = c.send();
    EXPECT_EQ(r.success, c.want.success);
    EXPECT_FALSE(r.email_ids);
    EXPECT_EQ(r.message, c.want.message);
  }
  // Counts the whole table after all four calls, so not even the failed reminder may leave a row.
  EXPECT_EQ(count("email_logs"), 0);
  EXPECT_TRUE(relay.received(address()).is_null());
}

TEST_F(EmailMails, CustomTemplatesAreFilledEscapedOrReplacedByTheStandardOne) {
  auto s = app->db->session();
  // Markup in the first name shows whether values are escaped when a custom template is filled.
  s.execute("UPDATE patients SET prenom = :p WHERE id = :id", {{"p", "<b>Chloé</b>"}, {"id", patient_id}});
  const auto rdv = appointment(s, principal.id, patient_id, principal.praticien, sys_days{year{2026} / 3 / 10} + hours{8});
  s.commit();
  struct Case {
    const char* name;
    std::string custom;
    std::string want;  // found in the body
    // In "filled" the name's tags come out as &lt;b&gt;, so no "<b>" may remain, and the duration
    // is the helper's 45 minutes. The other two templates, one with an if block and one writing
    // the whole rdv object, are replaced by the standard wording; neither may leave its raw braces
    // in the mail.
    std::string absent;
  } cases[] = {
      {"filled",
       "<p>Bonjour {{ patient.prenom }}, RDV le {{ rdv.date_debut.strftime('%d/%m/%Y %H:%M') }} avec "
       "{{ orthoptiste.get_full_name() }} ({{ rdv.duree }} min). {{ message_personnalise }}</p>",
       "<p>Bonjour &lt;b&gt;Chloé&lt;/b&gt;, RDV le 10/03/2026 08:00 avec Léa Martin (45 min). À bientôt</p>", "<b>"},
      {"refused template", "{% if rdv.motif %}Bonjour{% endif %}", "Votre rendez-vous est confirmé", "{%"},
      {"object written whole", "Bonjour {{ patient.prenom }} {{ rdv }}", "Votre rendez-vous est confirmé", "{{"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites the template of the case before, so each case runs with its own.
    set_email_settings(principal.id, [&](ParametresEmail& p) { p.template_confirmation_rdv = c.custom; });
    ASSERT_TRUE(service->send_confirmation_rdv(s, rdv, MailCall{"À bientôt", principal.id, principal.admin}).success);
    // All cases mail the same appointment, so its rows add up and the last one is this case's.
    const auto body = rows("rdv_id = :id", {{"id", rdv.id}}).back().corps_message;
    EXPECT_NE(body.find(c.want), std::string::npos) << body;
    EXPECT_EQ(body.find(c.absent), std::string::npos) << body;
  }
}

TEST_F(EmailMails, AppointmentReminderBatchPicksDueConfirmedAppointmentsAndWritesAsThePractice) {
  auto s = app->db->session();
  // The neighbour's administrator is gone: its practitioner writes its reminders.
  s.execute("UPDATE users SET is_active = :no WHERE id = :id", {{"no", false}, {"id", voisin.admin}});
  // Starts are kept in local wall-clock time, so the plan is built from the local reading; using
  // kMailsNow itself would shift the window by the zone's offset.
  const auto now = local_now();
  const auto silent = patient_in(s, principal.id, "SANS", "Adresse", std::nullopt);
  const auto neighbour = patient_in(s, voisin.id, "VOISIN", "Paul", MailRelay::unique_address());
  // `picked` means that the batch selects the appointment, not that a mail goes out: the patient
  // without address is picked and gets none.
  struct Rdv {
    const char* name;
    std::int64_t cabinet, patient, practitioner;
    sys_seconds start;
    const char* statut;
    bool reminded;
    bool picked;
  };
  // The window includes its end: a start exactly 24 hours ahead is picked and one a second later
  // isn't. An appointment begun five minutes ago, an unconfirmed one and one already reminded are
  // left out.
  const std::vector<Rdv> plan{
      {"in two hours", principal.id, patient_id, principal.praticien, now + hours{2}, "confirmé", false, true},
      {"at the window's end", principal.id, patient_id, principal.praticien, now + hours{24}, "confirmé", false, true},
      {"past the window", principal.id, patient_id, principal.praticien, now + hours{24} + seconds{1}, "confirmé",
       false, false},
      {"already begun", principal.id, patient_id, principal.praticien, now - minutes{5}, "confirmé", false, false},
      {"not confirmed", principal.id, patient_id, principal.praticien, now + hours{3}, "en_attente", false, false},
      {"already reminded", principal.id, patient_id, principal.praticien, now + hours{4}, "confirmé", true, false},
      {"patient without address", principal.id, silent, principal.praticien, now + hours{5}, "confirmé", false, true},
      {"neighbour", voisin.id, neighbour, voisin.praticien, now + hours{6}, "confirmé", false, true},
  };
  // Runs parallel to `plan`: ids[i] is the appointment of plan[i], and the checks below join the
  // two by index.
  std::vector<std::int64_t> ids;
  for (const auto& r : plan)
    ids.push_back(appointment(s, r.cabinet, r.patient, r.practitioner, r.start, r.statut, r.reminded).id);
  s.commit();

  // Called without a practice, the batch goes through both. Four appointments are due: in two
  // hours, at the window's end, without address and the neighbour's. Three are mailed, and the
  // fourth is counted as lacking an address and not as a failure.
  const auto counts = service->send_rappels_rdv_automatiques(s);
  EXPECT_EQ(counts, (nlohmann::ordered_json{
                        {"total_rdv", 4}, {"emails_envoyes", 3}, {"emails_echecs", 0}, {"patients_sans_email", 1}}));
  for (std::size_t i = 0; i < plan.size(); ++i) {
    SCOPED_TRACE(plan[i].name);
    const auto logged = rows("rdv_id = :id", {{"id", ids[i]}});
    // Separates selection from sending, since the patient without address is picked but must have
    // no log row.
    const bool mailed = plan[i].picked && plan[i].patient != silent;
    ASSERT_EQ(logged.size(), mailed ? 1u : 0u);
    const auto flag = s.query_one("SELECT rappel_envoye, rappel_date FROM rendezvous WHERE id = :id", {{"id", ids[i]}});
    // The flag is set after a mail or was set beforehand. For the patient without address it stays
    // unset, which is why the second run counts that appointment again. NULL reads as false.
    EXPECT_EQ(flag->opt<bool>("rappel_envoye").value_or(false), mailed || plan[i].reminded);
    if (!mailed) continue;
    EXPECT_EQ(logged[0].type_email, "rappel_rdv");
    EXPECT_EQ(logged[0].statut, "envoye");
    // The practice's administrator signs its reminders; the neighbour's is inactive, so its
    // practitioner appears instead.
    EXPECT_EQ(logged[0].created_by, plan[i].cabinet == voisin.id ? voisin.praticien : principal.admin);
    // The reminder's date comes from the service's fixed clock in local time, hence the exact
    // equality.
    EXPECT_EQ(flag->opt<sql::Timestamp>("rappel_date"), now);
  }

  // Reached appointments are not reminded again; the patient without address still has none.
  EXPECT_EQ(service->send_rappels_rdv_automatiques(s, principal.id),
            (nlohmann::ordered_json{
                {"total_rdv", 1}, {"emails_envoyes", 0}, {"emails_echecs", 0}, {"patients_sans_email", 1}}));

  // A practice whose reminders are off is skipped, even when named.
  set_email_settings(voisin.id, [](ParametresEmail& p) { p.rappel_rdv_actif = false; });
  // Due in one hour and confirmed, so the zero below comes from the switch and not from a lack of
  // appointments.
  appointment(s, voisin.id, neighbour, voisin.praticien, now + hours{1});
  s.commit();
  EXPECT_EQ(service->send_rappels_rdv_automatiques(s, voisin.id)["total_rdv"], 0);
}

TEST_F(EmailMails, PaymentReminderBatchSkipsPaidRecentAndRecentlyRemindedSessions) {
  auto s = app->db->session();
  // Midnight of the local day, so the ages in the plan are whole days.
  const auto today = floor<days>(local_now());
  // Without a value in `reminded_days_ago` the session has no earlier reminder in the log.
  struct Session {
    const char* name;
    int days_ago;
    const char* statut;
    std::optional<int> reminded_days_ago;  // a successful reminder that long ago
    bool picked;
  };
  // The age limit includes day 30 and leaves out day 29. Both unpaid states, "En attente" and
  // "Télétransmis", are picked, while "Payé" isn't at any age shown. Of two sessions 40 days old,
  // the one reminded 6 days ago waits and the one reminded 8 days ago is due again.
  const std::vector<Session> plan{
      {"awaiting, 30 days", 30, "En attente", std::nullopt, true},
      {"sent, 45 days", 45, "Télétransmis", std::nullopt, true},
      {"awaiting, 29 days", 29, "En attente", std::nullopt, false},
      {"paid", 60, "Payé", std::nullopt, false},
      {"reminded 6 days ago", 40, "En attente", 6, false},
      {"reminded 8 days ago", 40, "En attente", 8, true},
  };
  std::vector<std::int64_t> ids;
  for (const auto& p : plan) {
    const auto id = test::make_billing_session(s, principal.id, patient_id, principal.praticien);
    // The helper sets its own date and state, so both are replaced by the plan's.
    s.execute("UPDATE seances SET date_seance = :d, statut = :st WHERE id = :id",
              {{"d", sys_seconds(today - days{p.days_ago})}, {"st", p.statut}, {"id", id}});
    if (p.reminded_days_ago) {
      // An earlier reminder is known by its log row: type, session, the state "envoye" and the
      // sending date. The recipient differs from the patient's address, so the checks below don't
      // mistake this row for one written by the batch.
      EmailLog e;
      e.cabinet_id = principal.id;
      e.destinataire_email = "ancien@exemple.fr";
      e.sujet = "Rappel de paiement";
      e.corps_message = "<p>Rappel</p>";
      e.type_email = "rappel_paiement";
      e.seance_id = id;
      e.statut = "envoye";
      e.date_envoi = kMailsNow - days{*p.reminded_days_ago};
      e.created_by = principal.admin;
      EmailLog::create(s, e);
    }
    ids.push_back(id);
  }
  s.commit();

  // Selected and mailed are the sessions of 30 and 45 days and the one reminded 8 days ago, three
  // in all.
  const auto counts = service->send_rappels_paiement_automatiques(s, principal.id);
  EXPECT_EQ(counts, (nlohmann::ordered_json{
                        {"total_seances", 3}, {"emails_envoyes", 3}, {"emails_echecs", 0}, {"patients_sans_email", 0}}));
  for (std::size_t i = 0; i < plan.size(); ++i) {
    SCOPED_TRACE(plan[i].name);
    // The address filter is needed for the session reminded 8 days ago, which now has two rows:
    // the one written above and the batch's.
    const auto logged = rows("seance_id = :id AND destinataire_email = :to", {{"id", ids[i]}, {"to", address()}});
    ASSERT_EQ(logged.size(), plan[i].picked ? 1u : 0u);
    if (plan[i].picked) {
      EXPECT_EQ(logged[0].created_by, principal.admin);
      EXPECT_EQ(logged[0].type_email, "rappel_paiement");
    }
  }
  const auto got = relay.received(address());
  ASSERT_FALSE(got.is_null());
  EXPECT_NE(got["html"].get<std::string>().find("30 jours"), std::string::npos);
}

}  // namespace
}  // namespace qn::email_mails
