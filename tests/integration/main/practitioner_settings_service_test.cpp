// The practitioner settings service without HTTP: the colleague a switch may name, the switches' audit
// rows, and a save whose failure is rolled back and worded for the user without the database's text.
#include <gtest/gtest.h>

#include "app/models/cabinet.hpp"
#include "app/models/parametres_orthoptiste.hpp"
#include "app/models/user.hpp"
#include "app/main/practitioner_settings_service.hpp"
#include "framework/http/user_error.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sign_in.hpp"

namespace qn {
namespace {

namespace settings = main::practitioner_settings;
using test::count_rows;

// Two practices: chef and lea share the first, voisin is alone in the second, so a test can tell
// "same practice" from "exists elsewhere".
class PractitionerSettingsService : public test::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    cabinet = models::Cabinet::create_default_cabinet(s()).id;
    models::Cabinet other;
    other.nom = "Cabinet Voisin";
    voisin_cabinet = models::Cabinet::create(s(), other).id;
    chef = test::make_user(s(), cabinet, "chef", "Admin");
    lea = test::make_user(s(), cabinet, "lea", "Praticien");
    voisin = test::make_user(s(), voisin_cabinet, "voisin", "Praticien");
    // Committed so that a rollback during a test cannot take the practices and users with it.
    s().commit();
  }
  // Reads the row afresh at each call; value() throws if the id is unknown.
  models::User user(std::int64_t id) { return models::User::find(s(), id).value(); }
  // The practice comes from the user's own row, so an actor cannot be paired with the wrong one.
  services::Actor actor_of(std::int64_t id) { return {id, {}, user(id).cabinet_id}; }

  std::int64_t cabinet = 0, voisin_cabinet = 0, chef = 0, lea = 0, voisin = 0;
};

TEST_F(PractitionerSettingsService, ColleagueIsFoundOnlyInThePractice) {
  EXPECT_EQ(settings::colleague(s(), cabinet, lea).id, lea);
  struct Case {
    const char* name;
    std::int64_t id;
    int status;
    const char* text;
  };
  // The two refusals differ: 403 for a user who exists in another practice, 404 for an id nobody
  // has.
  for (const auto& c : {Case{"another practice's user", voisin, 403, "Accès non autorisé"},
                        Case{"no such user", 999999, 404, "Utilisateur non trouvé"}}) {
    try {
      settings::colleague(s(), cabinet, c.id);
      // Reached only when the call returns normally, so a missing refusal fails the test instead
      // of passing silently.
      ADD_FAILURE() << c.name << ": not refused";
    } catch (const http::UserError& e) {
      EXPECT_EQ(e.status, c.status) << c.name;
      EXPECT_EQ(e.message, c.text) << c.name;
    }
  }
}

// The audit row names the colleague and, for a change made for someone else, who made it.
TEST_F(PractitionerSettingsService, SwitchesAuditWhoChangedWhoseSwitch) {
  const auto admin = user(chef);
  const auto colleague = user(lea);
  // The result is the switch's new state. Passing the admin adds "par" and a name to the audit
  // text; the null pointer on the next call leaves that part out.
  EXPECT_FALSE(settings::set_rdv_en_ligne(s(), colleague, false, &admin, actor_of(chef)));
  EXPECT_TRUE(settings::set_rdv_en_ligne(s(), colleague, true, nullptr, actor_of(lea)));
  EXPECT_TRUE(settings::set_notifications_paiement(s(), colleague, true, actor_of(lea)));
  // Matches author, action and the exact details, so a count of 1 also rules out a duplicate row.
  const auto audited = [&](std::int64_t by, const char* action, const std::string& details) {
    return count_rows(*db, "audit_logs", "user_id = :u AND action = :a AND details = :d",
                      {{"u", by}, {"a", action}, {"d", details}});
  };
  // Both users carry the same name here, so it is user_id that shows who made the change.
  EXPECT_EQ(audited(chef, "toggle_rdv_en_ligne", "RDV en ligne désactivé pour Prénom Nom par Prénom Nom"), 1);
  EXPECT_EQ(audited(lea, "toggle_rdv_en_ligne", "RDV en ligne activé pour Prénom Nom"), 1);
  EXPECT_EQ(audited(lea, "toggle_notifications_paiement", "Notifications de paiement activées pour Prénom Nom"), 1);
  // The switch went off and then on, so the stored value has to be the later one.
  EXPECT_EQ(count_rows(*db, "users", "id = :id AND rdv_en_ligne_enabled = :t", {{"id", lea}, {"t", true}}), 1);
  EXPECT_EQ(count_rows(*db, "users", "id = :id AND notifications_paiement_actives = :t", {{"id", lea}, {"t", true}}),
            1);
}

// Colours are written only when one is given; the theme only when named.
TEST_F(PractitionerSettingsService, SaveWritesTheIdentityAndOnlyTheGivenColoursThenAudits) {
  settings::SettingsUpdate update;
  update.nom = "Martin";
  update.prenom = "Léa";
  update.use_gradient = false;  // ignored: no colour given
  settings::save(s(), nullptr, update, std::nullopt, actor_of(lea), std::chrono::system_clock::now());
  auto row = models::ParametresOrthoptiste::find(s(), cabinet).value();
  EXPECT_EQ(row.nom, "Martin");
  EXPECT_EQ(row.updated_by_id, lea);
  // Still true although the update said false: without a colour the gradient choice is not
  // written.
  EXPECT_TRUE(row.background_use_gradient);
  EXPECT_EQ(row.get_ui_theme(), "design_system");

  // The same update object goes in again, and its use_gradient of false now counts because a
  // colour comes with it.
  update.ball1_color1 = "#112233";
  update.ui_theme = "design_system_dark";
  settings::save(s(), nullptr, update, std::nullopt, actor_of(lea), std::chrono::system_clock::now());
  row = models::ParametresOrthoptiste::find(s(), cabinet).value();
  EXPECT_EQ(row.background_ball1_color1, "#112233");
  EXPECT_FALSE(row.background_use_gradient);
  EXPECT_EQ(row.get_ui_theme(), "design_system_dark");
  // Both saves carry the same name and so the same details, hence two matching rows.
  EXPECT_EQ(count_rows(*db, "audit_logs", "action = 'update_parametres_orthoptiste' AND details = :d",
                       {{"d", "Modification paramètres orthoptiste - Léa Martin"}}),
            2);
}

TEST_F(PractitionerSettingsService, AFailedSaveIsRefusedWithoutTheDatabaseTextAndLogged) {
  s().execute("DROP TABLE parametres_orthoptiste");
  // The drop is committed, otherwise the rollback after the failure would bring the table back.
  s().commit();
  test::LogCapture log;
  settings::SettingsUpdate update;
  update.nom = "Martin";
  try {
    settings::save(s(), nullptr, update, std::nullopt, actor_of(lea), std::chrono::system_clock::now());
    ADD_FAILURE() << "not refused";
  } catch (const http::UserError& e) {
    EXPECT_EQ(e.status, 500);
    // The whole message is compared, so any database text added to it would fail here.
    EXPECT_EQ(e.message, "erreur interne");
  }
  EXPECT_TRUE(log.contains("E: Erreur mise à jour paramètres orthoptiste")) << "the detail goes to the log";
  // A save that failed must leave no audit row claiming the change was made.
  EXPECT_EQ(count_rows(*db, "audit_logs", "action = 'update_parametres_orthoptiste'"), 0);
}

TEST_F(PractitionerSettingsService, StartGuideSeenMarksOnlyThatPractice) {
  settings::mark_start_guide_seen(s(), cabinet);
  // Counted over all practices first, then for this one: both being 1 means the neighbouring
  // practice was left unmarked.
  EXPECT_EQ(count_rows(*db, "cabinets", "onboarding_completed = :yes", {{"yes", true}}), 1);
  EXPECT_EQ(count_rows(*db, "cabinets", "id = :id AND onboarding_completed = :yes", {{"id", cabinet}, {"yes", true}}),
            1);
}

}  // namespace
}  // namespace qn
