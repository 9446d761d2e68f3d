// The practice's e-mail settings, test mail, diagnostic and history pages through the real `main` group:
// who may open them, what a save stores (the password kept or replaced, never shown), what the test
// button and a refused template leave untouched, the test mail through the test relay, and the history's
// filters and pages.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/main/email_model_texts.hpp"
#include "app/models/email.hpp"
#include "app/models/user.hpp"
#include "config/config.hpp"
#include "framework/http/test_client.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/mail_relay.hpp"
#include "tests/support/time_scale.hpp"

namespace qn {
namespace {

using http::TestClient;
using models::ParametresEmail;

// The settings form, its post and the redirect after a save share this path, so it serves both as
// a request path and as an expected location.
constexpr const char* kSettings = "/parametres/email";
// Flashed after a save; the refusal tests also check that it is absent from the page.
constexpr const char* kSaved = "Configuration email sauvegardée avec succès.";

// The tests of the pages and the two fixtures further down share these helpers; those two start
// the application with a configuration of their own.
class EmailPages : public test::AppTest {
 protected:
  // Each call opens a session of its own and answers a copy, so a row read before a request can be
  // compared with one read after it.
  ParametresEmail settings_of(std::int64_t cabinet_id) {
    auto s = app->db->session();
    return ParametresEmail::get_parametres(s, cabinet_id);
  }

  // The settings form as the page posts it with the save button; "<absent>" leaves a field out.
  static http::MultiDict email_form(std::initializer_list<std::pair<std::string, std::string>> changes = {}) {
    // A form that is accepted as it stands. As a browser does with an unticked box, it leaves out
    // rappel_paiement_actif and annulation_rdv_actif, which the save test expects to be stored as
    // false.
    std::vector<std::pair<std::string, std::string>> values{
        {"mail_server", "smtp.cabinet.example"}, {"mail_port", "587"},
        {"mail_username", "cabinet@cabinet.example"}, {"mail_password", ""},
        {"mail_use_tls", "y"}, {"mail_default_sender", ""},
        {"rappel_rdv_actif", "y"}, {"rappel_rdv_heures_avant", "48"},
        {"rappel_paiement_jours_retard", "15"}, {"confirmation_rdv_actif", "y"},
        {"save_config", "1"}};
    for (const auto& [k, v] : changes) {
      // A change to a listed field takes its place, so the field is not posted twice; another name
      // is added at the end. With {"mail_port", "0"} the 587 is replaced, while
      // {"template_rappel_rdv", ...} makes a new entry.
      bool replaced = false;
      for (auto& entry : values)
        if (entry.first == k) entry.second = v, replaced = true;
      if (!replaced) values.emplace_back(k, v);
    }
    // Fields marked "<absent>" are dropped last, once the changes are in. An empty value is still
    // posted: an empty mail_password is a field the page receives, not a missing one.
    http::MultiDict out;
    for (const auto& [k, v] : values)
      if (v != "<absent>") out.add(k, v);
    return out;
  }

  // The page after a redirect, with the flashed message on it.
  static std::string landing(TestClient& c, const http::TestResponse& r) {
    // Asking for this page also uses up the flashed message, so a test that posts several times
    // reads each landing before the next post.
    std::string body = c.get(r.location()).body;
    // The page escapes apostrophes, which the expected French messages contain. Each replacement
    // removes one "&#39;" and adds none, so the search from the start comes to an end.
    for (auto pos = body.find("&#39;"); pos != std::string::npos; pos = body.find("&#39;")) body.replace(pos, 5, "'");
    return body;
  }

  // Subjects and addresses are numbered from 0: ("echec", 2) writes "echec 0" and "echec 1", which
  // the tests look for on the pages. A second call with the same status repeats them.
  void add_logs(std::int64_t cabinet_id, std::int64_t author, const std::string& statut, int n,
                const std::string& type_email = "autre") {
    auto s = app->db->session();
    for (int i = 0; i < n; ++i) {
      models::EmailLog e;
      e.cabinet_id = cabinet_id;
      e.destinataire_email = "patient" + std::to_string(i) + "@exemple.fr";
      e.sujet = statut + " " + std::to_string(i);
      e.corps_message = "<p>x</p>";
      e.type_email = type_email;
      e.statut = statut;
      e.created_by = author;
      // Created through the model and not by plain SQL, so that the kept counts per practice, kind
      // and status move with the rows.
      models::EmailLog::create(s, e);
    }
    // One commit for the whole batch; the pages read through other sessions, which do not see the
    // rows before it.
    s.commit();
  }

  // Counts occurrences that do not overlap, going on after the end of each match. The text sought
  // must not be empty, or the search would stay at the same place.
  static std::size_t occurrences(const std::string& body, const std::string& what) {
    std::size_t n = 0;
    for (auto pos = body.find(what); pos != std::string::npos; pos = body.find(what, pos + what.size())) ++n;
    return n;
  }
};

// Each page is opened under each login and once without one. No settings have been saved at this
// point, which is why the test mail page sends even an admitted user to the settings.
TEST_F(EmailPages, OnlyAdministratorsAndPractitionersOpenThePages) {
  struct Page {
    const char* path;
    const char* refusal;
    const char* admitted = "";  // where an admitted user lands: the page itself, or the settings to fill first
  };
  const Page pages[] = {
      {"/parametres/email", "Accès refusé. Seuls les administrateurs et orthoptistes peuvent modifier les paramètres email."},
      {"/parametres/email/test", "Accès refusé. Seuls les administrateurs et orthoptistes peuvent tester les emails.",
       kSettings},
      {"/parametres/email/diagnostic",
       "Accès refusé. Seuls les administrateurs et orthoptistes peuvent accéder au diagnostic."},
      {"/parametres/email/logs",
       "Accès refusé. Seuls les administrateurs et orthoptistes peuvent consulter les logs d'emails."},
  };
  // The outcome by role: 200 stands for an admitted user, and the location is where a refused one
  // is sent.
  struct Case {
    const char* login;
    int status;
    std::string location;
  };
  const Case cases[] = {
      {test::login::admin, 200, ""},
      {test::login::praticien, 200, ""},
      {test::login::secretaire, 302, "/dashboard"},
      {test::login::voisin_secretaire, 302, "/dashboard"},
      {test::login::superadmin, 302, "/superadmin/dashboard"},
  };
  for (const auto& page : pages) {
    for (const auto& k : cases) {
      auto& c = as(k.login);
      const auto r = c.get(page.path);
      // For an admitted user the page's own landing replaces the one of the case. The
      // administrator on /parametres/email/test thus expects 302 to the settings although the case
      // says 200; on the other three pages the location is empty and 200 is expected.
      const bool admitted = k.status == 200;
      const std::string location = admitted ? page.admitted : k.location;
      EXPECT_EQ(r.status, location.empty() ? 200 : 302) << page.path << " " << k.login;
      EXPECT_EQ(r.location(), location) << page.path << " " << k.login;
      if (admitted && !location.empty()) {
        EXPECT_NE(landing(c, r).find("Configuration SMTP incomplète. Veuillez d'abord configurer vos paramètres email."),
                  std::string::npos)
            << page.path << " " << k.login;
      }
      // The refusal text is looked for on the practice's dashboard; for the superadmin, sent to
      // another dashboard, the redirect alone is checked.
      if (k.location == "/dashboard") {
        EXPECT_NE(landing(c, r).find(page.refusal), std::string::npos) << page.path << " " << k.login;
      }
    }
    const auto anonymous = visitor()->get(page.path);
    EXPECT_EQ(anonymous.status, 302) << page.path;
    // The start of the address is enough here, whatever follows the login path.
    EXPECT_TRUE(anonymous.location().starts_with("/auth/login")) << anonymous.location();
  }
  // A refused post writes nothing either.
  auto& secretary = as(test::login::secretaire);
  // The form is otherwise valid, so the role alone can stop it.
  EXPECT_EQ(secretary.post(kSettings, email_form({{"mail_password", "secret"}})).location(), "/dashboard");
  // An empty server is what the settings give while nothing has been saved; the other tests rely
  // on the same sign.
  EXPECT_EQ(settings_of(principal.id).mail_server, "");
  EXPECT_EQ(count("audit_logs", "action = 'update_parametres_email'"), 0);
}

TEST_F(EmailPages, SaveStoresTheFormAndKeepsThePasswordUntilANewOneIsTyped) {
  // Opened before the first post, so that the log of all three saves is searched for the
  // passwords.
  test::LogCapture log;
  auto& c = as(test::login::admin);
  struct Step {
    const char* name;
    const char* typed;
    const char* stored;
  };
  // The order matters, since each step starts from the password the one before it left: the second
  // types nothing and must still find "premier-secret".
  const Step steps[] = {
      {"first password", "premier-secret", "premier-secret"},
      {"empty field keeps it", "", "premier-secret"},
      {"new password replaces it", "second-secret", "second-secret"},
  };
  for (const auto& step : steps) {
    const auto r = c.post(kSettings, email_form({{"mail_password", step.typed}}));
    ASSERT_EQ(r.status, 302) << step.name;
    EXPECT_EQ(r.location(), kSettings) << step.name;
    const std::string body = landing(c, r);
    EXPECT_NE(body.find(kSaved), std::string::npos) << step.name;
    const auto row = settings_of(principal.id);
    // Deciphering with the application's own cipher shows which password is kept; the column
    // itself must differ from the clear text.
    EXPECT_EQ(row.decrypt_password(*app->settings_cipher), step.stored) << step.name;
    EXPECT_NE(row.mail_password, step.stored) << step.name;  // enciphered
    EXPECT_EQ(body.find(step.stored), std::string::npos) << step.name;
    // The enciphered form must not reach the page either, not just the clear one.
    EXPECT_EQ(body.find(row.mail_password), std::string::npos) << step.name;
  }
  EXPECT_FALSE(log.contains("premier-secret"));
  EXPECT_FALSE(log.contains("second-secret"));
  const auto row = settings_of(principal.id);
  EXPECT_EQ(row.mail_server, "smtp.cabinet.example");
  EXPECT_EQ(row.mail_default_sender, "cabinet@cabinet.example");  // the user name stands for an empty sender
  EXPECT_EQ(row.rappel_rdv_heures_avant, 48);
  EXPECT_EQ(row.rappel_paiement_jours_retard, 15);
  // Boxes missing from the posted form are stored as false, not left as they were.
  EXPECT_FALSE(row.rappel_paiement_actif);
  EXPECT_FALSE(row.annulation_rdv_actif);
  EXPECT_TRUE(row.confirmation_rdv_actif);
  EXPECT_EQ(row.updated_by, principal.admin);
  // The neighbouring practice's settings stay untouched by the three saves.
  EXPECT_EQ(settings_of(voisin.id).mail_server, "");
  // One audit row per save, including the one with the empty password field. Its text names the
  // server and nothing of the password.
  EXPECT_EQ(count("audit_logs",
                  "action = 'update_parametres_email' AND details = 'Configuration email mise à jour - Serveur: "
                  "smtp.cabinet.example'"),
            3);
}

TEST_F(EmailPages, InvalidFieldsShowThePageAgainAndStoreNothing) {
  auto& c = as(test::login::praticien);
  struct Case {
    const char* field;
    const char* value;
  };
  // Each case spoils one field of a valid form. Port 65536 is one more than 16 bits can hold, 169
  // hours is one more than a week, and 366 days is one more than a common year.
  const Case cases[] = {{"mail_server", ""},           {"mail_port", "0"},
                        {"mail_port", "65536"},        {"mail_username", "pas-une-adresse"},
                        {"rappel_rdv_heures_avant", "169"}, {"rappel_paiement_jours_retard", "366"}};
  for (const auto& k : cases) {
    const auto r = c.post(kSettings, email_form({{k.field, k.value}}));
    // An invalid field gives the page back directly with 200, where a save or a refused template
    // answers with a redirect.
    EXPECT_EQ(r.status, 200) << k.field << "=" << k.value;
    EXPECT_NE(r.body.find("is-invalid"), std::string::npos) << k.field << "=" << k.value;
  }
  EXPECT_EQ(settings_of(principal.id).mail_server, "");
  // The audit count backs up the check above: in the case that posts an empty server, a save would
  // leave mail_server empty too.
  EXPECT_EQ(count("audit_logs", "action = 'update_parametres_email'"), 0);
}

TEST_F(EmailPages, ARefusedTemplateChangesNothingAndTheFirstRefusalIsShown) {
  auto& c = as(test::login::admin);
  // This first save gives the refusals something to spoil: a password, a server, 48 hours and a
  // template whose variable is allowed.
  const auto first =
      c.post(kSettings, email_form({{"mail_password", "garde"}, {"template_rappel_rdv", "<p>{{ patient.prenom }}</p>"}}));
  ASSERT_EQ(first.location(), kSettings);
  ASSERT_NE(landing(c, first).find(kSaved), std::string::npos);  // its message is read before the refusals
  const auto before = settings_of(principal.id);
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> templates;
    const char* message;
  };
  // In the second case both templates are wrong for different reasons, and the message expected is
  // that of the first, the expression, not that of the block in the last.
  const std::vector<Case> cases = {
      {"block in the last", {{"template_annulation_rdv", "{% if rdv.motif %}x{% endif %}"}},
       "Utilisez uniquement les variables de substitution autorisées."},
      {"unknown variable in the first, block in the last",
       {{"template_rappel_rdv", "{{ config.SECRET_KEY }}"}, {"template_annulation_rdv", "{% if x %}{% endif %}"}},
       "Expression de modèle non autorisée."},
      {"unlisted field", {{"template_envoi_bilan", "{{ patient.numero_secu }}"}}, "Variable de modèle non autorisée."},
  };
  for (const auto& k : cases) {
    // The other fields carry new, valid values, so a save that stored them before looking at the
    // templates would show: 72 hours in place of 48, another server, another password.
    auto form = email_form({{"mail_server", "smtp.change.example"}, {"mail_password", "nouveau"},
                            {"rappel_rdv_heures_avant", "72"}});
    // Plain additions are enough, as the base form holds no template field that they could repeat.
    for (const auto& [field, text] : k.templates) form.add(field, text);
    const auto r = c.post(kSettings, form);
    EXPECT_EQ(r.status, 302) << k.name;
    EXPECT_EQ(r.location(), kSettings) << k.name;
    const std::string body = landing(c, r);
    EXPECT_NE(body.find(k.message), std::string::npos) << k.name;
    EXPECT_EQ(body.find(kSaved), std::string::npos) << k.name;
    const auto after = settings_of(principal.id);
    EXPECT_EQ(after.mail_server, before.mail_server) << k.name;
    // The enciphered values are compared, so even the same password enciphered anew would probably
    // be seen as a change.
    EXPECT_EQ(after.mail_password, before.mail_password) << k.name;
    EXPECT_EQ(after.rappel_rdv_heures_avant, before.rappel_rdv_heures_avant) << k.name;
    EXPECT_EQ(after.template_rappel_rdv, before.template_rappel_rdv) << k.name;
    EXPECT_EQ(after.template_annulation_rdv, "") << k.name;
  }
  // The single row is that of the first save; the three refusals add none.
  EXPECT_EQ(count("audit_logs", "action = 'update_parametres_email'"), 1);
}

TEST_F(EmailPages, TheOfferedModelTextsAreAcceptedAsOfferedAndAnEmptiedAreaStoresNothing) {
  auto& c = as(test::login::admin);
  const std::string confirmation(main::model_template_confirmation());
  const std::string annulation(main::model_template_annulation());
  const auto page = c.get(kSettings);
  ASSERT_EQ(page.status, 200);
  // Both texts are offered on the page while the practice has no templates of its own.
  EXPECT_NE(page.body.find("Confirmation de votre rendez-vous"), std::string::npos);
  EXPECT_NE(page.body.find("Annulation de votre rendez-vous"), std::string::npos);

  auto r = c.post(kSettings, email_form({{"template_confirmation_rdv", confirmation},
                                         {"template_annulation_rdv", annulation}}));
  ASSERT_EQ(r.location(), kSettings);
  EXPECT_NE(landing(c, r).find(kSaved), std::string::npos);
  auto row = settings_of(principal.id);
  // The text must come back character for character, so neither the check of the variables nor the
  // storage may alter it.
  EXPECT_EQ(row.template_confirmation_rdv, confirmation);
  EXPECT_EQ(row.template_annulation_rdv, annulation);

  // One area is emptied while the other is posted again. The emptied one is stored as empty, not
  // filled with the offered text, and its neighbour keeps its own.
  r = c.post(kSettings, email_form({{"template_confirmation_rdv", ""}, {"template_annulation_rdv", annulation}}));
  ASSERT_EQ(r.location(), kSettings);
  row = settings_of(principal.id);
  EXPECT_EQ(row.template_confirmation_rdv, "");
  EXPECT_EQ(row.template_annulation_rdv, annulation);
}

TEST_F(EmailPages, TheTestButtonTriesTheTypedValuesAndSavesNothing) {
  test::LogCapture log;
  auto& c = as(test::login::admin);
  // Saved first, so that there are stored values, TLS included, from which the typed ones differ.
  ASSERT_EQ(c.post(kSettings, email_form({{"mail_password", "garde"}})).location(), kSettings);
  const auto before = settings_of(principal.id);
  // Nothing listens on port 1 of the loopback address: the test fails fast with its message.
  const auto r = c.post(kSettings, email_form({{"save_config", "<absent>"}, {"test_config", "1"},
                                               {"mail_server", "127.0.0.1"}, {"mail_port", "1"},
                                               {"mail_use_tls", "<absent>"}, {"mail_password", "essai-secret"}}));
  // The answer is the page itself, with no redirect, which lets it show the typed values again.
  EXPECT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("value=\"127.0.0.1\""), std::string::npos);  // the typed values stay on the page
  EXPECT_NE(r.body.find("alert alert-error"), std::string::npos);
  // The typed values come back except for the password, which must appear neither on the page nor
  // in the log.
  EXPECT_EQ(r.body.find("essai-secret"), std::string::npos);
  EXPECT_FALSE(log.contains("essai-secret"));
  const auto after = settings_of(principal.id);
  EXPECT_EQ(after.mail_server, before.mail_server);
  EXPECT_EQ(after.mail_port, before.mail_port);
  EXPECT_EQ(after.mail_password, before.mail_password);
  // The test post leaves the TLS box out while the saved row has it ticked, so a stray save would
  // turn it off.
  EXPECT_EQ(after.mail_use_tls, before.mail_use_tls);
  EXPECT_EQ(count("audit_logs", "action = 'update_parametres_email'"), 1);
}

TEST_F(EmailPages, TheDiagnosticOfIncompleteSettingsTestsNothingAndCountsTheWeek) {
  // The practice has 3 sent and 2 failed rows. One sent row is then aged to 8 days and leaves the
  // week: 2 sent + 2 failed = 4. The neighbour's 4 failures must not be added.
  add_logs(principal.id, principal.admin, "envoye", 3);
  add_logs(principal.id, principal.admin, "echec", 2);
  add_logs(voisin.id, voisin.admin, "echec", 4);
  {
    auto s = app->db->session();
    // The subject picks out a single row, as the neighbour's rows are all failures. The date is
    // set by SQL after the creation.
    s.execute("UPDATE email_logs SET created_at = :old WHERE sujet = 'envoye 0'",
              {{"old", sql::utc_now() - std::chrono::days(8)}});
    s.commit();
  }
  auto& c = as(test::login::praticien);
  const auto r = c.get("/parametres/email/diagnostic");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("Configuration incomplète"), std::string::npos);
  // Without complete settings no SMTP attempt is made, so the page has no result block.
  EXPECT_EQ(r.body.find("id=\"test-result\""), std::string::npos);
  EXPECT_NE(r.body.find("Envoyés au total : <strong>4</strong>"), std::string::npos);
  EXPECT_NE(r.body.find("Réussis : <strong>2</strong>"), std::string::npos);
  EXPECT_NE(r.body.find("Échecs : <strong>2</strong>"), std::string::npos);
  EXPECT_NE(r.body.find("echec 1"), std::string::npos);
  EXPECT_EQ(r.body.find("envoye 1"), std::string::npos);  // only failures are listed
}

TEST_F(EmailPages, TheHistoryFiltersAndPagesByFifty) {
  add_logs(principal.id, principal.admin, "echec", 60);
  add_logs(principal.id, principal.admin, "envoye", 5, "rappel_rdv");
  add_logs(voisin.id, voisin.admin, "echec", 7);
  auto& c = as(test::login::admin);
  struct Case {
    const char* query;
    std::size_t rows;
  };
  // The practice has 60 + 5 = 65 rows: 50 on the first page and 15 on the second; its failures
  // alone give 50 then 10. A page past the end, such as page 9, is an empty one and not an error.
  const Case cases[] = {
      {"", 50},
      {"?page=2", 15},
      {"?statut=echec", 50},
      {"?statut=echec&page=2", 10},
      {"?statut=envoye", 5},
      {"?type_email=rappel_rdv", 5},
      {"?type_email=rappel_rdv&statut=echec", 0},
      {"?statut=echec&page=9", 0},
  };
  for (const auto& k : cases) {
    const auto r = c.get(std::string("/parametres/email/logs") + k.query);
    ASSERT_EQ(r.status, 200) << k.query;
    EXPECT_EQ(occurrences(r.body, "class=\"email-log\""), k.rows) << k.query;
    // The three totals keep the same values under each filter and page: they count the practice's
    // log, not the rows shown. The neighbour's 7 rows are in none of them.
    EXPECT_NE(r.body.find("id=\"stat-total\">65<"), std::string::npos) << k.query;
    EXPECT_NE(r.body.find("id=\"stat-echecs\">60<"), std::string::npos) << k.query;
    EXPECT_NE(r.body.find("id=\"stat-envoyes\">5<"), std::string::npos) << k.query;
  }
  const auto envoyes = c.get("/parametres/email/logs?statut=envoye").body;
  // Subjects read "echec 0", "echec 1" and so on, so the trailing space aims at a row's subject
  // and not at the bare word elsewhere on the page.
  EXPECT_EQ(envoyes.find(">echec "), std::string::npos);
}

// The test mail page with the practice's account on the relay that scripts/test starts.
class EmailTestPage : public EmailPages {
 protected:
  void SetUp() override {
    auto found = test::MailRelay::from_env();
    // The skip leaves SetUp at once and the test body does not run, so the relay is read only when
    // it was found.
    if (!found) GTEST_SKIP() << "test mail relay not started (run through scripts/test)";
    relay = *found;
    // The relay's certificate authority has to be in the configuration before the application
    // starts, for the STARTTLS connections to be verified against it.
    start({.configure = [ca = relay.ca_file](config::Config& c) { c.mail_extra_ca_file = ca; }});
    auto s = app->db->session();
    auto p = ParametresEmail::get_parametres(s, principal.id);
    p.mail_server = "localhost";
    p.mail_port = relay.starttls_port;
    p.mail_use_tls = true;
    p.mail_username = test::MailRelay::kUser;
    p.set_password(*app->settings_cipher, test::MailRelay::kPassword);
    p.mail_default_sender = "Cabinet Principal <cabinet@exemple.fr>";
    p.save(s);
    // The pages read the settings through sessions of their own, so the account must be committed
    // before the first request.
    s.commit();
  }

  // Takes the values as they are, empty or invalid ones included, so the same form serves the
  // refused cases.
  static http::MultiDict test_form(const std::string& to, const std::string& sujet, const std::string& message) {
    http::MultiDict out;
    out.add("destinataire", to);
    out.add("sujet", sujet);
    out.add("message", message);
    out.add("envoyer", "1");
    return out;
  }

  test::MailRelay relay;
};

TEST_F(EmailTestPage, TheFormOffersTheUsersOwnAddressAndTheDefaultTexts) {
  std::string own;
  {
    auto s = app->db->session();
    own = models::User::find(s, principal.praticien)->email;
  }
  // With an empty address the search below would be satisfied by a blank field.
  ASSERT_FALSE(own.empty());
  const auto r = as(test::login::praticien).get("/parametres/email/test");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.body.find("name=\"destinataire\" value=\"" + own + "\""), std::string::npos);
  EXPECT_NE(r.body.find("value=\"Test SMTP Quillarion\""), std::string::npos);
  EXPECT_NE(r.body.find("Ceci est un email de test pour vérifier la configuration SMTP."), std::string::npos);
  EXPECT_NE(r.body.find("class=\"btn btn-success\""), std::string::npos);
  EXPECT_EQ(count("email_logs"), 0);  // showing the form sends nothing
}

TEST_F(EmailTestPage, SendingGoesThroughTheServiceAndTellsTheOutcome) {
  // A null text marks a case stopped by the form itself: no row in the history, no audit and no
  // mail. The relay's refusal is different: the attempt leaves a failed row.
  struct Case {
    const char* name;
    std::string to;
    const char* sujet;
    const char* shown;        // the flashed text, followed by the recipient on success
    const char* log_statut;   // the history's row, none when nothing was sent
    bool audited;
  };
  // The relay refuses the addresses made with "refuse". Each address is unique, so the rows and
  // audits found by recipient belong to one case.
  const Case cases[] = {
      {"reached", test::MailRelay::unique_address("essai"), "Essai <b>réglages</b> & cie",
       "Email de test envoyé avec succès à ", "envoye", true},
      {"refused by the relay", test::MailRelay::unique_address("refuse"), "Essai refusé",
       "Erreur lors de l'envoi: ", "echec", false},
      {"not an address", "pas-une-adresse", "Essai invalide", nullptr, nullptr, false},
      {"no subject", test::MailRelay::unique_address("essai"), "", nullptr, nullptr, false},
  };
  auto& c = as(test::login::admin);
  for (const auto& k : cases) {
    // Counted before the post, as the case that succeeds has already left an audit row when the
    // invalid ones run.
    const auto audits = count("audit_logs", "action = 'test_email'");
    const auto r = c.post("/parametres/email/test", test_form(k.to, k.sujet, "Bonjour <script>alert(1)</script>"));
    ASSERT_EQ(r.status, 200) << k.name;  // the page again, never a redirect
    std::string body = r.body;
    // The same unescaping as for a landing page, done here because the answer is the page itself;
    // "Erreur lors de l'envoi" would not be found otherwise.
    for (auto pos = body.find("&#39;"); pos != std::string::npos; pos = body.find("&#39;")) body.replace(pos, 5, "'");
    const auto rows = count("email_logs", "destinataire_email = :to", {{"to", k.to}});
    if (!k.shown) {
      EXPECT_NE(body.find("form-error"), std::string::npos) << k.name;
      EXPECT_EQ(rows, 0) << k.name;
      EXPECT_EQ(count("audit_logs", "action = 'test_email'"), audits) << k.name;
      continue;
    }
    EXPECT_NE(body.find(k.shown), std::string::npos) << k.name << "\n" << body;
    EXPECT_EQ(count("email_logs", "destinataire_email = :to AND statut = :statut AND type_email = 'autre' AND created_by = :by",
                    {{"to", k.to}, {"statut", std::string(k.log_statut)}, {"by", principal.admin}}),
              1)
        << k.name;
    // The audit row is searched by its full text with the recipient: one for a mail that was sent,
    // none for one the relay refused.
    EXPECT_EQ(count("audit_logs", "action = 'test_email' AND details = :d",
                    {{"d", "Email de test envoyé à " + k.to}}),
              k.audited ? 1 : 0)
        << k.name;
    if (k.audited) {
      EXPECT_NE(body.find(std::string(k.shown) + k.to), std::string::npos) << k.name;
      const auto mail = relay.received(k.to);
      ASSERT_FALSE(mail.is_null()) << k.name;
      // The subject header carries the typed text as it is; in the HTML body the same text must
      // arrive escaped, as the next checks show with "<b>" and "<script>".
      EXPECT_EQ(mail["subject"], k.sujet);
      const std::string html = mail["html"];
      EXPECT_NE(html.find("<h2>Essai &lt;b&gt;réglages&lt;/b&gt; &amp; cie</h2>"), std::string::npos) << html;
      EXPECT_NE(html.find("Bonjour &lt;script&gt;alert(1)&lt;/script&gt;"), std::string::npos) << html;
      EXPECT_NE(html.find("Cabinet: Cabinet Principal"), std::string::npos) << html;
      EXPECT_NE(html.find("Email de test envoyé depuis Quillarion"), std::string::npos) << html;
    }
  }
}

// A mail server that accepts a connection and says nothing until the test lets it go: the SMTP test waits
// on it as on a slow server.
class SilentMailServer {
 public:
  // The address keeps port 0, so the system picks a free one and getsockname reads it back.
  // Connections are accepted by the system's queue as soon as the socket listens, even before
  // accept is called.
  SilentMailServer() {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof addr;
    // The order is required: a socket is bound, then listens, and its port is read last. The first
    // failure stops the chain and throws.
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), size) != 0 || ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &size) != 0)
      throw std::runtime_error("silent mail server: no listening socket");
    port = ntohs(addr.sin_port);
  }
  ~SilentMailServer() {
    let_go();
    ::close(listener_);
  }
  // Whether a client connected within the (scaled) limit; the connection is then held.
  bool wait_for_client() {
    pollfd p{listener_, POLLIN, 0};
    const auto limit = static_cast<int>(test::scaled(std::chrono::milliseconds(30000)).count());
    // A timeout gives 0 and an error -1; both count as no client. Polling first keeps accept from
    // blocking for ever when nobody connects.
    if (::poll(&p, 1, limit) != 1) return false;
    client_ = ::accept(listener_, nullptr, nullptr);
    return client_ >= 0;
  }
  // Closes the held connection: the client reads the end of the stream.
  void let_go() {
    if (client_ >= 0) ::close(client_);
    // Reset so that a second call, such as the destructor's after the test's own, does not close a
    // descriptor number that may by then belong to something else.
    client_ = -1;
  }
  int port = 0;

 private:
  int listener_ = -1;
  int client_ = -1;
};

// The application with one free connection in its pool (of two, the test holds the other once the users
// are signed in): the diagnostic's SMTP test waits on the mail server holding none, so other pages are
// served meanwhile.
class EmailDiagnosticOneConnection : public EmailPages {
 protected:
  void SetUp() override {
    start({.configure = [](config::Config& c) {
      // Two connections and no overflow: with one held by the test, a request that kept the other
      // during the SMTP wait would leave none for the other pages.
      c.db_pool_size = 2;
      c.db_max_overflow = 0;
      c.db_pool_timeout = 5;
      c.mail_allow_private_hosts = true;
    }});
    auto s = app->db->session();
    auto p = ParametresEmail::get_parametres(s, principal.id);
    p.mail_server = "127.0.0.1";
    // The server is a member of the fixture, so it is already listening and its port known when
    // SetUp runs.
    p.mail_port = server.port;
    // Without TLS the client waits for the greeting that an SMTP server sends first, and this one
    // never sends it.
    p.mail_use_tls = false;
    p.mail_username = "cabinet@exemple.fr";
    p.set_password(*app->settings_cipher, "mot de passe");
    p.mail_default_sender = "Cabinet Principal <cabinet@exemple.fr>";
    p.save(s);
    s.commit();
  }
  SilentMailServer server;
};

TEST_F(EmailDiagnosticOneConnection, OtherPagesAreServedWhileTheMailServerIsSilent) {
  auto& tester = as(test::login::praticien);
  auto& other = as(test::login::admin);
  // Both users sign in and load a page while both connections are free; after that the test takes
  // one.
  ASSERT_EQ(other.get("/dashboard").status, 200);
  ASSERT_EQ(tester.get("/dashboard").status, 200);
  auto held_by_the_test = app->db->session();

  // Written by the second thread and read after the join, so it needs no lock. Each client is
  // likewise used by one thread at a time.
  std::optional<http::TestResponse> diagnostic;
  std::thread call([&] { diagnostic = tester.get("/parametres/email/diagnostic"); });
  // A connected client shows that the diagnostic has reached its SMTP wait; pages asked for
  // earlier could be served without proving anything.
  const bool pending = server.wait_for_client();
  // A check that does not leave the test: returning here would destroy a thread not yet joined,
  // which ends the whole program.
  EXPECT_TRUE(pending) << "the SMTP test never reached the mail server";
  if (pending) {
    EXPECT_EQ(other.get("/dashboard").status, 200);
    EXPECT_EQ(other.get("/parametres/email/logs").status, 200);
  }
  // Must come before the join: the diagnostic ends once its connection is closed, and the join
  // would otherwise wait on the silent server.
  server.let_go();
  call.join();
  ASSERT_TRUE(diagnostic.has_value());
  // The failed SMTP test is a result shown on the page, not an error of the request.
  EXPECT_EQ(diagnostic->status, 200);
  EXPECT_NE(diagnostic->body.find("Diagnostic Email"), std::string::npos);
}

}  // namespace
}  // namespace qn
