// The appointment e-mails of the planning pages, read from the test mail relay: the creation's message for
// each outcome of the confirmation (sent, refused by the server, switched off by the practice), the quick
// patient's self-completion link, and the move's change notice with its calendar attachment.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/models/email.hpp"
#include "app/models/parametres_orthoptiste.hpp"
#include "app/models/planning.hpp"
#include "app/services/mail/email_service.hpp"
#include "config/config.hpp"
#include "framework/http/test_client.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/mail_relay.hpp"
#include "tests/support/patient_records.hpp"
#include "tests/support/sign_in.hpp"

namespace qn {
namespace {

using test::MailRelay;
using Json = nlohmann::json;

// Turns three escaped spellings of the apostrophe back into a plain one, so that the French texts
// can be searched as they are written here: "l&#39;email" becomes "l'email". Page bodies and mail
// HTML both go through it before a find; other entities stay escaped, so an expected text must not
// depend on them.
std::string planning_mail_text(std::string s) {
  // Each search resumes where the last replacement was made. The apostrophe put there cannot start
  // another entity, so the loop moves on and ends at npos.
  for (const std::string entity : {"&#39;", "&#x27;", "&apos;"})
    for (auto pos = s.find(entity); pos != std::string::npos; pos = s.find(entity, pos)) s.replace(pos, entity.size(), "'");
  return s;
}

// Fixture for tests that act through the signed-in client and then ask the relay what arrived. The
// recipient address is what ties a mail to its appointment, so each patient gets a fresh one from
// MailRelay::unique_address; a shared address would mix the results.
class PlanningMail : public test::AppTest {
 protected:
  void SetUp() override {
    auto found = MailRelay::from_env();
    // A skip in SetUp leaves the function at once and keeps the test body from running, so no test
    // works with a relay that was not found.
    if (!found) GTEST_SKIP() << "test mail relay not started (run through scripts/test)";
    relay = *found;
    // The relay must be assigned before this call, since its CA file is captured here. The path is
    // copied into the lambda and handed to the application's configuration at start.
    start({.configure = [ca = relay.ca_file](config::Config& c) { c.mail_extra_ca_file = ca; }});
    // The self-completion page's address, as the application builds it once that page is served.
    app->email->bind({.pages = app->templates, .formulaire_url = [](const std::string& token) {
                        // The path matters to QuickPatientGetsTheCompletionLink, which looks for
                        // "/patients/external-edit/" in the logged mail body.
                        return "https://cabinet.exemple.fr/patients/external-edit/" + token;
                      }});
    auto s = app->db->session();
    relay.serve_practice(s, *app->settings_cipher, principal.id);
    s.commit();
  }

  std::int64_t patient_with(const std::string& address) {
    auto s = app->db->session();
    const auto id = test::make_patient(s, principal.id, principal.praticien, "Durand", "Chloé");
    // make_patient is given no address, so it is set afterwards in the same session. The commit
    // comes before the return because the caller's next request has to find the patient with that
    // address.
    s.execute("UPDATE patients SET email = :e WHERE id = :id", {{"e", address}, {"id", id}});
    s.commit();
    return id;
  }

  // Creates an appointment through the page and answers the calendar page's text that follows.
  std::string create_for(std::int64_t patient, const std::string& day) {
    auto& client = as(test::login::praticien);
    const auto res = client.post("/planning/rdv/nouveau", {{"patient_id", std::to_string(patient)},
                                                           {"orthoptiste_id", std::to_string(principal.praticien)},
                                                           {"date_debut", day + "T10:00"},
                                                           {"date_fin", day + "T10:30"},
                                                           {"motif", "Bilan"}});
    // EXPECT rather than ASSERT, because a fatal assertion returns without a value and cannot be
    // used in a function that returns a string. A failed post therefore still goes on to load the
    // calendar page.
    EXPECT_EQ(res.status, 302) << res.body.substr(0, 500);
    // The post only answers a redirect, so the outcome message is read from the page loaded next
    // with the same client.
    return planning_mail_text(client.get("/planning/").body);
  }

  MailRelay relay;
};

TEST_F(PlanningMail, CreationMessageFollowsTheMailOutcome) {
  const auto sent_to = MailRelay::unique_address();
  auto page = create_for(patient_with(sent_to), "2031-03-10");
  EXPECT_NE(page.find("Rendez-vous créé avec succès. Email de confirmation envoyé."), std::string::npos);
  const auto got = relay.received(sent_to);
  ASSERT_FALSE(got.is_null());
  bool ics = false;
  // One matching attachment is enough, whatever its position. The empty default lets an attachment
  // without a filename count as no match instead of throwing.
  for (const auto& a : got["attachments"]) ics = ics || a.value("filename", "") == "rendez-vous.ics";
  EXPECT_TRUE(ics) << got.dump().substr(0, 500);

  // An address made with "refuse" stands for the server's refusal. The appointment must still be
  // created, with a warning in place of the claim that a mail was sent; the text after "Attention:
  // " is left open.
  page = create_for(patient_with(MailRelay::unique_address("refuse")), "2031-03-11");
  EXPECT_NE(page.find("Rendez-vous créé avec succès. Attention: "), std::string::npos) << page.substr(0, 3000);

  {
    auto s = app->db->session();
    auto p = models::ParametresEmail::get_parametres(s, principal.id);
    // The switch is saved and committed in a session of its own, closed before the next request,
    // so that the creation below reads the new value.
    p.confirmation_rdv_actif = false;
    p.save(s);
    s.commit();
  }
  const auto off = MailRelay::unique_address();
  page = create_for(patient_with(off), "2031-03-12");
  // The "</" directly after the full stop proves that nothing follows. Without it the search would
  // also match the two longer messages, which begin with the same sentence.
  EXPECT_NE(page.find("Rendez-vous créé avec succès.</"), std::string::npos) << "the plain message, no claim, no warning";
  EXPECT_EQ(page.find("Email de confirmation envoyé"), std::string::npos);
  EXPECT_TRUE(relay.received(off).is_null());
  // Three appointments for three outcomes: neither the refused mail nor the one switched off
  // undoes the creation.
  EXPECT_EQ(count("rendezvous"), 3);
}

// A mail states the appointment's own status: a pending request is mailed as a request, and its later
// confirmation at the same time as a confirmation rather than a change; the visit's address is the
// practitioner's settings address.
TEST_F(PlanningMail, APendingRequestIsMailedAsSuchAndItsConfirmationAsAConfirmation) {
  {
    auto s = app->db->session();
    models::ParametresOrthoptiste::get_parametres(s, principal.id);  // the row, created when missing
    // The UPDATE needs an existing row, which is why get_parametres is called first and its result
    // dropped. The address has two lines, of which the mail check below looks for the first.
    s.execute("UPDATE parametres_orthoptiste SET adresse = :a WHERE cabinet_id = :c",
              {{"a", "3 place Verte\n69001 Lyon"}, {"c", principal.id}});
    s.commit();
  }
  const auto address = MailRelay::unique_address();
  const auto patient = patient_with(address);
  auto& client = as(test::login::praticien);
  // Both posts are built from these same fields, so only the status differs between them. A
  // changed time would make the second post a move as well.
  const std::map<std::string, std::string> fields{{"patient_id", std::to_string(patient)},
                                                  {"orthoptiste_id", std::to_string(principal.praticien)},
                                                  {"date_debut", "2031-03-10T10:00"},
                                                  {"date_fin", "2031-03-10T10:30"},
                                                  {"motif", "Bilan"}};
  http::MultiDict pending;
  for (const auto& [k, v] : fields) pending.add(k, v);
  pending.add("statut", "en_attente");
  ASSERT_EQ(client.post("/planning/rdv/nouveau", pending).status, 302);
  auto got = relay.received(address);
  ASSERT_FALSE(got.is_null());
  auto html = planning_mail_text(got["html"].get<std::string>());
  EXPECT_NE(html.find("est bien enregistrée"), std::string::npos) << html;
  EXPECT_NE(html.find("en attente de confirmation par le cabinet"), std::string::npos);
  EXPECT_EQ(html.find("est confirmé"), std::string::npos);
  EXPECT_NE(html.find("3 place Verte"), std::string::npos);

  std::int64_t id = 0;
  {
    auto s = app->db->session();
    // The creation answers with a redirect, so the id is looked up by patient. The patient is new
    // and has this one appointment, which makes the result unambiguous.
    id = s.scalar("SELECT id FROM rendezvous WHERE patient_id = :p", {{"p", patient}})->as_int();
  }
  const std::string edit = "/planning/rdv/" + std::to_string(id) + "/modifier";
  http::MultiDict confirmed;
  for (const auto& [k, v] : fields) confirmed.add(k, v);
  confirmed.add("statut", "confirmé");
  confirmed.add("csrf_token", test::form_token(client, edit));
  ASSERT_EQ(client.post(edit, confirmed).status, 302);
  EXPECT_NE(planning_mail_text(client.get("/planning/").body).find("Email de confirmation envoyé."), std::string::npos);
  // The same address now holds two mails and the relay gives back the last, so this is the
  // confirmation and not the request read earlier.
  got = relay.received(address);
  html = planning_mail_text(got["html"].get<std::string>());
  EXPECT_NE(html.find("Votre rendez-vous est confirmé le"), std::string::npos) << html;
  EXPECT_EQ(html.find("a été modifié"), std::string::npos);
  // Both mails are logged under the type confirmation_rdv, the pending request as well as the
  // confirmation, hence two.
  EXPECT_EQ(count("email_logs", "destinataire_email = :a AND type_email = :t", {{"a", address}, {"t", std::string("confirmation_rdv")}}),
            2);
}

// The calendar's status change confirms a pending appointment like the edit page does: the patient is mailed
// the confirmation once, however often « Confirmé » is chosen again, and not at all with the switch off.
TEST_F(PlanningMail, ConfirmingFromTheCalendarMailsTheConfirmationOnce) {
  struct Case {
    std::string name;
    bool switch_on;
    std::string message;
  };
  // These are compared as whole strings, so punctuation counts: the message without a mail has no
  // final full stop.
  const std::vector<Case> cases{
      {"switch on", true, "Statut mis à jour avec succès. Email de confirmation envoyé."},
      {"switch off", false, "Statut mis à jour avec succès"},
  };
  // Both cases share one practice, so the switch is written again on each turn, while the patient
  // and the appointment are new.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    {
      auto s = app->db->session();
      auto p = models::ParametresEmail::get_parametres(s, principal.id);
      p.confirmation_rdv_actif = c.switch_on;
      p.save(s);
      s.commit();
    }
    const auto address = MailRelay::unique_address();
    const auto patient = patient_with(address);
    std::int64_t id = 0;
    {
      auto s = app->db->session();
      // Stored through the model rather than the creation page, so that the single log entry
      // expected below can only come from the status change.
      models::RendezVous r;
      r.cabinet_id = principal.id;
      r.patient_id = patient;
      r.orthoptiste_id = principal.praticien;
      r.date_debut = std::chrono::sys_days{std::chrono::year{2031} / 4 / 7} + std::chrono::hours{9};
      r.date_fin = r.date_debut + std::chrono::minutes{30};
      r.motif = "Bilan";
      r.statut = models::kStatutEnAttente;
      r.created_by = principal.praticien;
      id = models::RendezVous::create(s, r).id;
      s.commit();
    }
    const std::string url = "/planning/api/rdv/" + std::to_string(id) + "/statut";
    auto& client = as(test::login::praticien);
    const auto first = client.post_json(url, Json{{"statut", models::kStatutConfirme}});
    ASSERT_EQ(first.status, 200) << first.body;
    EXPECT_EQ(first.json()["message"], c.message);
    EXPECT_EQ(first.json()["email_sent"], c.switch_on);
    // The status is already confirmed here, so this post succeeds but sends nothing: the mail
    // depends on leaving the pending state, not on the status asked for.
    const auto again = client.post_json(url, Json{{"statut", models::kStatutConfirme}});
    ASSERT_EQ(again.status, 200) << again.body;
    EXPECT_EQ(again.json()["message"], "Statut mis à jour avec succès");
    EXPECT_EQ(again.json()["email_sent"], false);

    const auto got = relay.received(address);
    // With the switch off the relay has nothing for this address, and the turn ends before the
    // null result is read for its HTML.
    if (!c.switch_on) {
      EXPECT_TRUE(got.is_null());
      continue;
    }
    ASSERT_FALSE(got.is_null());
    const auto html = planning_mail_text(got["html"].get<std::string>());
    EXPECT_NE(html.find("Votre rendez-vous est confirmé le"), std::string::npos) << html;
    EXPECT_EQ(count("email_logs", "destinataire_email = :a AND type_email = :t",
                    {{"a", address}, {"t", std::string("confirmation_rdv")}}),
              1);
    auto s = app->db->session();
    EXPECT_EQ(models::RendezVous::find(s, id)->statut, models::kStatutConfirme);
  }
}

TEST_F(PlanningMail, QuickPatientGetsTheCompletionLink) {
  const auto address = MailRelay::unique_address();
  auto& client = as(test::login::praticien);
  // With create_patient set, the patient's own fields take the place of patient_id, and one post
  // creates both the patient and the appointment.
  const auto res = client.post("/planning/rdv/nouveau", {{"create_patient", "y"},
                                                         {"patient_nom", "Leroy"},
                                                         {"patient_prenom", "Anna"},
                                                         {"patient_date_naissance", "1990-05-04"},
                                                         {"patient_sexe", "F"},
                                                         {"patient_telephone", "0601020304"},
                                                         {"patient_email", address},
                                                         {"patient_motif_consultation", "Fatigue visuelle"},
                                                         {"orthoptiste_id", std::to_string(principal.praticien)},
                                                         {"date_debut", "2031-03-10T10:00"},
                                                         {"date_fin", "2031-03-10T10:30"},
                                                         {"motif", "Bilan"}});
  ASSERT_EQ(res.status, 302) << res.body.substr(0, 500);
  // The page is loaded once and both messages are sought in that same text. The surname posted as
  // "Leroy" is shown as "LEROY".
  const auto page = planning_mail_text(client.get("/planning/").body);
  EXPECT_NE(page.find("Patient Anna LEROY créé. Email avec lien de complétion envoyé."), std::string::npos);
  EXPECT_NE(page.find("Rendez-vous créé avec succès. Email de confirmation envoyé."), std::string::npos);
  // Two mails went to the new patient: the link first, then the confirmation (the relay keeps the last).
  EXPECT_FALSE(relay.received(address).is_null());
  // The link mail is no longer the relay's last one, so it is checked in the log instead: exactly
  // one sent entry for this address whose body contains the link's path.
  EXPECT_EQ(count("email_logs", "destinataire_email = :a AND statut = :sent AND corps_message LIKE :link",
                  {{"a", address}, {"sent", models::email_status::kSent}, {"link", "%/patients/external-edit/%"}}),
            1);
}

TEST_F(PlanningMail, MoveMailsTheChangeWhenAsked) {
  const auto address = MailRelay::unique_address();
  const auto patient = patient_with(address);
  std::int64_t id = 0;
  {
    auto s = app->db->session();
    // Stored directly as confirmed, from 10:00 to 10:30, so the move is the only request made
    // before the relay is read.
    models::RendezVous r;
    r.cabinet_id = principal.id;
    r.patient_id = patient;
    r.orthoptiste_id = principal.praticien;
    r.date_debut = std::chrono::sys_days{std::chrono::year{2031} / 3 / 10} + std::chrono::hours{10};
    r.date_fin = r.date_debut + std::chrono::minutes{30};
    r.motif = "Bilan";
    r.statut = "confirmé";
    r.created_by = principal.praticien;
    id = models::RendezVous::create(s, r).id;
    s.commit();
  }
  // Moves the appointment from 10:00 to 15:00 on the same day and keeps its 30 minutes. The mail
  // is asked for with send_email, and the answer reports it both in the message and in email_sent.
  const auto res = as(test::login::praticien)
                       .post_json("/planning/api/rdv/" + std::to_string(id) + "/move",
                                  Json{{"start", "2031-03-10T15:00:00Z"}, {"end", "2031-03-10T15:30:00Z"}, {"send_email", true}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "Rendez-vous déplacé avec succès. Email de modification envoyé au patient.");
  EXPECT_EQ(res.json()["email_sent"], true);
  EXPECT_FALSE(relay.received(address).is_null());
}

}  // namespace
}  // namespace qn
