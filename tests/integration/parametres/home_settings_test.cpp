// The entry pages of the workspace through the real `main` group: the home address, the offline page,
// the start guide and its flag, the practitioner settings page (form errors, letterhead, logo), the
// colour endpoint and the two user switches.
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/factory.hpp"
#include "app/models/cabinet.hpp"
#include "app/models/parametres_orthoptiste.hpp"
#include "app/models/user.hpp"
#include "app/services/redis_service.hpp"
#include "framework/http/test_client.hpp"
#include "framework/http/web_app.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/sign_in.hpp"

namespace qn {
namespace {

namespace fs = std::filesystem;
using http::TestClient;
using models::ParametresOrthoptiste;
using test::count_rows;

// The length is passed because the literal holds zero bytes: a constructor given only the pointer
// would stop at the first of them and keep 8 bytes, the signature alone, instead of the 20 that
// reach into the IHDR chunk.
const std::string kPng("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x01", 20);

// Fixture of the whole suite: each test gets its own upload folder and a freshly started
// application. Tests act through signed-in clients and then check the outcome beside the response,
// with row() or count_rows for the database and the upload folder for files. The ids kept here
// name two practices, so a test can check that an action in one leaves the other alone.
class HomeSettings : public test::AppTest {
 protected:
  // The order matters: the folder exists before start() hands its path to the application, and the
  // accounts are read or added once the application is up.
  void SetUp() override {
    // Process id and test name together keep test processes that run at the same time out of each
    // other's folder.
    uploads = fs::temp_directory_path() / ("qn-home-" + std::to_string(::getpid()) + "-" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
    // A process id can come round again, so whatever an earlier run left under the same name is
    // cleared first.
    fs::remove_all(uploads);
    // The plural form is needed: the name of a parameterised test contains a slash, as in
    // "…FollowsIt/server", which makes the path two levels deep.
    fs::create_directories(uploads);
    // The lambda reads desktop_edition through this while the application is being configured, so
    // a value set after SetUp has no effect on the pages served.
    start({.configure = [this](config::Config& c) {
      c.upload_folder = uploads;
      c.local_runtime = desktop_edition;
    }});
    cabinet = principal.id;
    voisin_cabinet = voisin.id;
    praticien = principal.praticien;
    secretaire = principal.secretaire;
    // A second practitioner in the same practice, used where a rule belongs to the practice and
    // not to one account.
    collegue = add_user(cabinet, "noe", "Praticien");
    voisin_praticien = voisin.praticien;
  }
  void TearDown() override {
    // The base fixture is torn down before the upload folder is deleted, the reverse of the order
    // in SetUp.
    AppTest::TearDown();
    fs::remove_all(uploads);
  }

  bool desktop_edition = false;  // set before SetUp by a suite that runs the desktop edition's pages
  // Gives the address of the client that as() refers to; the caller does not own it and must not
  // delete it.
  TestClient* client_for(const std::string& login) { return &as(login); }
  // Opens a new session at each call, so it reads what the request has committed and not an object
  // loaded earlier. The practice must already have its settings row, because value() is called
  // without a check.
  ParametresOrthoptiste row() {
    auto s = app->db->session();
    return ParametresOrthoptiste::find(s, cabinet).value();
  }
  // The settings form as the page posts it, with some fields changed.
  http::MultiDict form(std::initializer_list<std::pair<std::string, std::string>> changes = {}) {
    // A map holds one value per name, so a change replaces the default instead of posting the
    // field twice. The defaults are meant to pass validation: a test for a refusal changes only
    // the fields it is about.
    std::map<std::string, std::string> values{{"nom", "Martin"},
                                              {"prenom", "Léa"},
                                              {"numero_rpps", "10101010101"},
                                              {"telephone", "0102030405"},
                                              {"email", "lea@exemple.fr"},
                                              {"site_internet", "https://lea.exemple.fr"},
                                              {"adresse", "1 rue Haute\n75001 Paris"},
                                              {"header_html", "<p>{nom_complet}</p>"},
                                              {"footer_html", ""},
                                              {"background_ball1_color1", "#112233"},
                                              {"background_ball1_color2", "#445566"},
                                              {"background_ball2_color1", "#778899"},
                                              {"background_ball2_color2", "#aabbcc"},
                                              {"background_use_gradient", "y"},
                                              {"background_spheres_enabled", "y"},
                                              {"ui_theme", "design_system"}};
    for (const auto& [k, v] : changes) values[k] = v;
    http::MultiDict out;
    // "<absent>" leaves the field out altogether, which is how a browser posts an unticked
    // checkbox; an empty string would still be sent as a field. With background_use_gradient
    // absent, 15 of the 16 fields go out.
    for (const auto& [k, v] : values)
      if (v != "<absent>") out.add(k, v);
    return out;
  }

  fs::path uploads;
  std::int64_t cabinet = 0, voisin_cabinet = 0, praticien = 0, secretaire = 0, collegue = 0, voisin_praticien = 0;
};

TEST_F(HomeSettings, HomeSendsEachVisitorWhereHeBelongs) {
  TestClient visitor(*app->web);
  EXPECT_EQ(visitor.get("/").location(), "/auth/login");
  EXPECT_EQ(visitor.get("/index").location(), "/auth/login");
  EXPECT_EQ(visitor.get("/dashboard").status, 302);
  const auto offline = visitor.get("/offline");
  EXPECT_EQ(offline.status, 200);
  EXPECT_NE(offline.body.find("<title>Mode hors ligne"), std::string::npos);

  // The redirect is read but not followed, so the dashboard itself is not opened here and the
  // cache check further down is not disturbed by this visit.
  auto user = client_for(test::login::praticien);
  EXPECT_EQ(user->get("/").location(), "/dashboard");

  auto super = client_for(test::login::superadmin);
  for (const char* page : {"/", "/dashboard", "/parametres/guide-demarrage", "/parametres/praticien"})
    EXPECT_EQ(super->get(page).location(), "/superadmin/dashboard") << page;
  // Nothing computed for him: no figure was cached.
  EXPECT_EQ(app->redis->delete_cache("dashboard_stats:*"), 0);
  // The search answers with a status and a JSON error where the pages redirect.
  const auto search = super->get("/search?q=a");
  EXPECT_EQ(search.status, 403);
  EXPECT_EQ(search.json()["error"], "Accès refusé pour les SuperAdmin");
}

TEST_F(HomeSettings, StartGuideIsShownAfterSignInUntilTheFirstVisit) {
  // A bare client is used here because the response to the sign-in is itself what is tested;
  // client_for would hand back a client without it.
  TestClient c(*app->web);
  auto first = test::sign_in(c, test::login::praticien);
  EXPECT_EQ(first.location(), "/parametres/guide-demarrage");
  const auto guide = c.get("/parametres/guide-demarrage");
  EXPECT_EQ(guide.status, 200);
  EXPECT_NE(guide.body.find("Guide de démarrage"), std::string::npos);
  EXPECT_NE(guide.body.find("Bienvenue, Prénom Nom !"), std::string::npos);
  // The GET of the guide is what sets the flag: nothing is posted between the sign-in and this
  // check.
  EXPECT_EQ(count_rows(*app->db, "cabinets", "id = :id AND onboarding_completed = :yes",
                       {{"id", cabinet}, {"yes", true}}),
            1);
  // A second visit changes nothing; the next sign-in lands on the dashboard.
  EXPECT_EQ(c.get("/parametres/guide-demarrage").status, 200);
  TestClient again(*app->web);
  again.remote_addr = "10.1.1.1";
  // The colleague has not opened the guide himself. He lands on the dashboard because the flag is
  // on the practice's row, not on the user's.
  EXPECT_EQ(test::sign_in(again, "noe").location(), "/dashboard");
  // Another practice still has its guide to see.
  EXPECT_EQ(count_rows(*app->db, "cabinets", "id = :id AND onboarding_completed = :no",
                       {{"id", voisin_cabinet}, {"no", false}}),
            1);
}

TEST_F(HomeSettings, SettingsPageShowsTheRowAndRefusesOtherRoles) {
  auto c = client_for(test::login::praticien);
  const auto page = c->get("/parametres/praticien");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<title>Paramètres Praticien"), std::string::npos);
  // Nothing has been saved yet, so this colour is a default; the colour endpoint test gets the
  // same one back when the stored value is unusable.
  EXPECT_NE(page.body.find("value=\"#1845ad\""), std::string::npos);
  EXPECT_NE(page.body.find("Clair (Design System)"), std::string::npos);

  auto sec = client_for(test::login::secretaire);
  const auto refused = sec->get("/parametres/praticien");
  EXPECT_EQ(refused.location(), "/dashboard");
  // The refusal is a redirect, so its message can only be read on the page that follows.
  EXPECT_NE(sec->follow(refused).body.find("Accès refusé. Permissions insuffisantes."), std::string::npos);
}

TEST_F(HomeSettings, ValidPostSavesCleansTheLetterheadAndAudits) {
  auto c = client_for(test::login::praticien);
  // Each letterhead field carries something to strip next to a placeholder to keep: an event
  // attribute and a script in the header, a script address in the footer. The gradient box is left
  // out to post it as unticked.
  const auto saved = c->post("/parametres/praticien",
                             form({{"header_html", "<p onclick=\"x()\">{nom_complet}<script>alert(1)</script></p>"},
                                   {"footer_html", "<a href=\"javascript:alert(1)\">{telephone}</a>"},
                                   {"ui_theme", "design_system_dark"},
                                   {"background_use_gradient", "<absent>"}}));
  ASSERT_EQ(saved.status, 302);
  EXPECT_EQ(saved.location(), "/parametres/praticien");
  EXPECT_NE(c->follow(saved).body.find("Paramètres orthoptiste mis à jour avec succès."), std::string::npos);

  const auto p = row();
  EXPECT_EQ(p.nom, "Martin");
  // The script element goes with its content, while the paragraph and its placeholder stay. The
  // placeholder is stored as typed and not replaced by the name at this point.
  EXPECT_EQ(p.header_html, "<p>{nom_complet}</p>");
  // Only the href is dropped; the link element and its text remain.
  EXPECT_EQ(p.footer_html, "<a>{telephone}</a>");
  EXPECT_EQ(p.get_ui_theme(), "design_system_dark");
  EXPECT_EQ(p.background_ball2_color2, "#aabbcc");
  // A checkbox missing from the form is saved as false; it does not keep the former value.
  EXPECT_FALSE(p.background_use_gradient);
  EXPECT_EQ(p.updated_by_id, praticien);
  // The audit text carries the name just posted, first name before last name.
  EXPECT_EQ(count_rows(*app->db, "audit_logs",
                       "action = 'update_parametres_orthoptiste' AND details = :d",
                       {{"d", "Modification paramètres orthoptiste - Léa Martin"}}),
            1);
  // Every page now wears the practice's colours.
  EXPECT_NE(c->get("/parametres/praticien").body.find("--ball1-from: #112233;"), std::string::npos);
}

TEST_F(HomeSettings, InvalidPostShowsTheFieldMessagesAndSavesNothing) {
  auto c = client_for(test::login::praticien);
  // Three fields are wrong at once, so the page must gather all the messages and not stop at the
  // first. The telephone has 30 characters for a limit of 20.
  const auto page = c->post("/parametres/praticien", form({{"email", "pas-une-adresse"},
                                                           {"background_ball1_color1", "red;background:url(x)"},
                                                           {"telephone", std::string(30, '1')}}));
  // A refused form comes back with status 200 as the page itself, where a saved one redirects with
  // 302.
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Adresse e-mail invalide."), std::string::npos);
  EXPECT_NE(page.body.find("Couleur invalide : format #rrggbb attendu."), std::string::npos);
  EXPECT_NE(page.body.find("Ce champ ne peut dépasser 20 caractères."), std::string::npos);
  EXPECT_NE(page.body.find("value=\"pas-une-adresse\""), std::string::npos);  // the posted values come back
  // The name in this form was valid. Its absence from the table shows that the valid fields are
  // not saved when others fail.
  EXPECT_EQ(count_rows(*app->db, "parametres_orthoptiste", "nom = 'Martin'"), 0);
}

// Calls replace_variables directly on a changed object. The session is never committed, so these
// values stay out of the table.
TEST_F(HomeSettings, PlaceholdersAreFilledOnceWithEscapedValues) {
  auto s = app->db->session();
  auto p = ParametresOrthoptiste::get_parametres(s, cabinet).value();
  p.titre_professionnel = "Orthoptiste";
  p.nom = "<script>alert(1)</script>";
  // A value that looks like a placeholder: if the result were scanned again after the replacement,
  // this first name would turn into the logo image.
  p.prenom = "{logo}";
  p.site_internet = "javascript:alert(1)";
  p.logo_filename = "1/cabinet/config/a\".png";
  // The inserted first name keeps its braces, and the markup in the last name is escaped while the
  // template's own paragraph is left alone.
  EXPECT_EQ(p.replace_variables(s, "<p>{prenom} {nom}</p>"), "<p>{logo} &lt;script&gt;alert(1)&lt;/script&gt;</p>");
  // A value that makes an address a script address is dropped with the attribute.
  EXPECT_EQ(p.replace_variables(s, "<a href=\"{site_internet}\">site</a>"), "<a>site</a>");
  // The quote in the file name becomes &#34;, so it cannot close the src attribute early.
  EXPECT_EQ(p.replace_variables(s, "{logo}"),
            "<img src=\"/uploads/1/cabinet/config/a&#34;.png\" alt=\"Logo\" style=\"display: block; margin: 0 auto; "
            "height: 60px; max-width: 200px;\">");
  // An unknown name and a brace that is never closed are both left in the text as they are.
  EXPECT_EQ(p.replace_variables(s, "{inconnu} {nom"), "{inconnu} {nom");
}

TEST_F(HomeSettings, LogoIsStoredAndReplacesThePreviousOne) {
  auto c = client_for(test::login::praticien);
  // The name has a space and a capital extension on purpose: the stored name ends in
  // "_Mon_Logo.PNG", with the space replaced and the case kept.
  ASSERT_EQ(c->post_multipart("/parametres/praticien", form(), {{"logo", "Mon Logo.PNG", kPng, "image/png"}}).status, 302);
  const auto first = row().logo_filename.value_or("");
  // The column holds a path relative to the upload folder that starts with the practice's id,
  // which is why it can be joined to uploads below.
  EXPECT_TRUE(first.starts_with(std::to_string(cabinet) + "/cabinet/config/")) << first;
  EXPECT_TRUE(first.ends_with("_Mon_Logo.PNG")) << first;
  ASSERT_TRUE(fs::exists(uploads / first));

  ASSERT_EQ(c->post_multipart("/parametres/praticien", form(), {{"logo", "nouveau.png", kPng, "image/png"}}).status, 302);
  const auto second = row().logo_filename.value_or("");
  EXPECT_TRUE(second.ends_with("_nouveau.png")) << second;
  EXPECT_TRUE(fs::exists(uploads / second));
  // Replacing the logo also removes the old file from the disk, not only its name from the row.
  EXPECT_FALSE(fs::exists(uploads / first));
  // Without a file the logo stays.
  ASSERT_EQ(c->post("/parametres/praticien", form()).status, 302);
  EXPECT_EQ(row().logo_filename, second);
}

TEST_F(HomeSettings, LogoThatIsNotAnImageIsRefusedAndNothingSaved) {
  auto c = client_for(test::login::praticien);
  // The first file fails with a .gif name and GIF data; the second has an accepted extension but
  // SVG text inside. Both are declared as image/png, so the declared type does not decide. The
  // first element spells out the pair type because the loop cannot deduce it from bare braces.
  for (const auto& [name, data] : {std::pair<std::string, std::string>{"logo.gif", "GIF89a...."},
                                   {"logo.png", "<svg onload=alert(1)></svg>"}}) {
    const auto page = c->post_multipart("/parametres/praticien", form({{"nom", "Refusé"}}), {{"logo", name, data, "image/png"}});
    EXPECT_EQ(page.status, 200) << name;
    EXPECT_NE(page.body.find("Images uniquement!"), std::string::npos) << name;
  }
  EXPECT_EQ(count_rows(*app->db, "parametres_orthoptiste", "nom = 'Refusé'"), 0);
  // The folder is new for each test, so being empty means that neither a file nor a practice
  // folder was created by the refused posts.
  EXPECT_TRUE(fs::is_empty(uploads));
}

TEST_F(HomeSettings, LogoTheStorageRefusesKeepsThePreviousOneAndTheRestIsSaved) {
  auto c = client_for(test::login::praticien);
  ASSERT_EQ(c->post_multipart("/parametres/praticien", form(), {{"logo", "ancien.png", kPng, "image/png"}}).status, 302);
  const auto previous = row().logo_filename.value();
  // The practice's folder becomes a file: no new logo can be written there.
  const auto config_dir = uploads / std::to_string(cabinet) / "cabinet" / "config";
  const auto moved = uploads / "mis-de-cote";
  // The directory is moved and not deleted, so the old logo can still be looked for at the end.
  // The stream on the next line then creates a plain file under the freed name, and its block
  // closes it before the request.
  fs::rename(config_dir, moved);
  { std::ofstream(config_dir) << "bloque"; }
  // The failed write does not fail the form: it still redirects, the new name is saved and the
  // logo column keeps its former value.
  ASSERT_EQ(c->post_multipart("/parametres/praticien", form({{"nom", "Durand"}}), {{"logo", "autre.png", kPng, "image/png"}})
                .status,
            302);
  EXPECT_EQ(row().logo_filename, previous);
  EXPECT_EQ(row().nom, "Durand");
  EXPECT_TRUE(fs::exists(moved / fs::path(previous).filename()));
}

TEST_F(HomeSettings, ColourEndpointAnswersThePracticeColoursOrTheDefaults) {
  auto c = client_for(test::login::praticien);
  EXPECT_EQ(c->get("/api/background-colors").json()["ball2_color1"], "#ff512f");
  {
    auto s = app->db->session();
    // Written by SQL because the form refuses such a value. It shows that colours are checked
    // again when they are read: printed as it is, "red;}" would end the style rule.
    s.execute("UPDATE parametres_orthoptiste SET background_ball1_color1 = 'red;}' WHERE cabinet_id = :c",
              {{"c", cabinet}});
    // Without the commit the request, which does not use this session, would not see the change.
    s.commit();
  }
  EXPECT_EQ(c->get("/api/background-colors").json()["ball1_color1"], "#1845ad");
  // The style printed in the pages falls back to the same default as the endpoint.
  EXPECT_NE(c->get("/offline").body.find("--ball1-from: #1845ad;"), std::string::npos);

  auto super = client_for(test::login::superadmin);
  const auto colours = super->get("/api/background-colors").json();
  // The superadmin gets a set of defaults of its own: this colour is #424040 where a practice gets
  // #ff512f.
  EXPECT_EQ(colours["ball2_color1"], "#424040");
  EXPECT_EQ(colours["use_gradient"], true);
}

TEST_F(HomeSettings, SwitchesTakeTheirDefaultsAndAudit) {
  auto c = client_for(test::login::praticien);
  {
    auto s = app->db->session();
    // Each switch starts at the opposite of its default, so the empty posts below must change both
    // values to pass.
    s.execute("UPDATE users SET rdv_en_ligne_enabled = :t, notifications_paiement_actives = :f WHERE id = :id",
              {{"t", true}, {"f", false}, {"id", praticien}});
    s.commit();
  }
  // A body without "enabled" means off for online booking, but on for the payment alerts.
  auto rdv = c->post_json("/api/user/rdv-en-ligne", nlohmann::json::object());
  EXPECT_EQ(rdv.json(), (nlohmann::json{{"success", true}, {"enabled", false}, {"message", "RDV en ligne désactivé"}}));
  auto alerts = c->post_json("/api/user/notifications-paiement", nlohmann::json::object());
  EXPECT_EQ(alerts.json()["message"], "Notifications de paiement activées");
  // The number 1 is accepted as true, and the answer gives a real boolean back.
  EXPECT_EQ(c->post_json("/api/user/rdv-en-ligne", nlohmann::json{{"enabled", 1}}).json()["enabled"], true);
  // The same empty post a second time still answers true: a missing field applies the default and
  // does not flip the stored value.
  EXPECT_EQ(c->post_json("/api/user/notifications-paiement", nlohmann::json::object()).json()["enabled"], true);
  // A JSON null is refused, unlike the empty object, which is a valid request for the default.
  EXPECT_EQ(c->post_json("/api/user/notifications-paiement", nullptr).status, 400);
  EXPECT_EQ(count_rows(*app->db, "users",
                       "id = :id AND rdv_en_ligne_enabled = :t AND notifications_paiement_actives = :t",
                       {{"id", praticien}, {"t", true}}),
            1);
  EXPECT_EQ(count_rows(*app->db, "audit_logs", "action = 'toggle_rdv_en_ligne' AND details = :d",
                       {{"d", "RDV en ligne activé pour Prénom Nom"}}),
            1);
  // Built by hand because post_json takes a JSON value and could not send a body that does not
  // parse.
  http::TestRequest bad{.method = "POST", .url = "/api/user/rdv-en-ligne", .body = "pas du json",
                        .content_type = "application/json"};
  const auto refused = c->request(bad);
  EXPECT_EQ(refused.status, 400);
  EXPECT_EQ(refused.json()["error"], "Données JSON invalides");

  auto sec = client_for(test::login::secretaire);
  const auto secretary = sec->post_json("/api/user/notifications-paiement", nlohmann::json::object());
  EXPECT_EQ(secretary.status, 403);
  EXPECT_EQ(secretary.json()["error"], "Permissions insuffisantes");
}

TEST_F(HomeSettings, ColleagueSwitchStaysInThePractice) {
  auto c = client_for(test::login::praticien);
  const auto on = c->post_json("/api/user/" + std::to_string(collegue) + "/rdv-en-ligne", {{"enabled", true}});
  EXPECT_EQ(on.json()["message"], "RDV en ligne activé pour Prénom Nom");
  // The text names the person switched and then, after "par", the person who did it. When a user
  // switches his own account, that second part is missing.
  EXPECT_EQ(count_rows(*app->db, "audit_logs", "action = 'toggle_rdv_en_ligne' AND details = :d",
                       {{"d", "RDV en ligne activé pour Prénom Nom par Prénom Nom"}}),
            1);
  // An account of another practice answers 403 and an id that does not exist answers 404; the row
  // count below confirms that the refused request wrote nothing.
  const auto other = c->post_json("/api/user/" + std::to_string(voisin_praticien) + "/rdv-en-ligne", {{"enabled", true}});
  EXPECT_EQ(other.status, 403);
  EXPECT_EQ(other.json()["error"], "Accès non autorisé");
  EXPECT_EQ(count_rows(*app->db, "users", "id = :id AND rdv_en_ligne_enabled = :t", {{"id", voisin_praticien}, {"t", true}}), 0);
  const auto missing = c->post_json("/api/user/999999/rdv-en-ligne", {{"enabled", true}});
  EXPECT_EQ(missing.status, 404);
  EXPECT_EQ(missing.json()["error"], "Utilisateur non trouvé");

  auto sec = client_for(test::login::secretaire);
  // The secretary belongs to the same practice as the colleague, so it is the role that is refused
  // here, and with another message than on the route for one's own account.
  const auto refused = sec->post_json("/api/user/" + std::to_string(collegue) + "/rdv-en-ligne", {{"enabled", true}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json()["error"], "Permissions insuffisantes - Admin requis");
}

// The practitioner's own booking switch and the addresses patients use, on the settings page; an
// administrator also switches each practitioner of the practice. The booking site follows the switch.
TEST_F(HomeSettings, SettingsPageSwitchesOnlineBookingAndGivesThePatientsAddresses) {
  const std::string booking = "/public/rdv/" + std::to_string(cabinet);
  TestClient visitor(*app->web);
  // No practitioner of the practice has online booking on at the start, so the public page says
  // that there is none.
  EXPECT_NE(visitor.get(booking).body.find("Aucun praticien n"), std::string::npos);

  auto c = client_for(test::login::praticien);
  auto page = c->get("/parametres/praticien");
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("id=\"acces-patients\""), std::string::npos);
  // The closing quote is part of the search: without it, the address of practice 1 would also be
  // found in that of practice 12.
  EXPECT_NE(page.body.find(booking + "\""), std::string::npos) << "booking address";
  EXPECT_NE(page.body.find("/portail-patient/login?cabinet_id=" + std::to_string(cabinet) + "\""), std::string::npos);
  // The bracket right after the attribute means an unticked box; a ticked one has " checked"
  // there. The searches below tell the two states apart in the same way.
  EXPECT_NE(page.body.find("data-rdv-switch=\"/api/user/rdv-en-ligne\">"), std::string::npos) << "switched off";
  // The Praticien role administers its practice: the practitioners' switches are his too.
  EXPECT_NE(page.body.find("rdv-en-ligne-praticiens"), std::string::npos);

  ASSERT_EQ(c->post_json("/api/user/rdv-en-ligne", {{"enabled", true}}).status, 200);
  EXPECT_NE(c->get("/parametres/praticien").body.find("data-rdv-switch=\"/api/user/rdv-en-ligne\" checked"),
            std::string::npos);
  const auto site = visitor.get(booking);
  EXPECT_EQ(site.status, 200);
  EXPECT_EQ(site.body.find("Aucun praticien n"), std::string::npos) << site.body.substr(0, 400);

  auto admin = client_for(test::login::admin);
  const auto listed = admin->get("/parametres/praticien").body;
  // The row is found by the practitioner's id, yet it was switched through the route without an
  // id: both routes change the same flag.
  const std::string own_row = "data-rdv-switch=\"/api/user/" + std::to_string(praticien) + "/rdv-en-ligne\" checked";
  const std::string colleague_row = "data-rdv-switch=\"/api/user/" + std::to_string(collegue) + "/rdv-en-ligne\">";
  EXPECT_NE(listed.find(own_row), std::string::npos);
  EXPECT_NE(listed.find(colleague_row), std::string::npos);
  // The table leaves out the secretary, who is of the practice but holds no appointments, and the
  // practitioner of the other practice.
  EXPECT_EQ(listed.find("/api/user/" + std::to_string(secretaire) + "/rdv-en-ligne"), std::string::npos);
  EXPECT_EQ(listed.find("/api/user/" + std::to_string(voisin_praticien) + "/rdv-en-ligne"), std::string::npos);
}

// Online booking is for the accounts that hold appointments: per role, whether the administrator's table
// lists the account, whether its switch turns on, and whether the booking site offers it (a flag left on
// from an earlier role included).
TEST_F(HomeSettings, BookingSwitchesAndTheBookingSiteOfferOnlyTheRolesThatHoldAppointments) {
  // One expectation per role, used for each check in the loop: the row in the table, the answer to
  // the switch, the stored flag, the public list and the services address.
  struct Case {
    const char* role;
    bool offered;
  };
  const std::vector<Case> cases{{"Admin", false}, {"Praticien", true}, {"Orthoptiste", true}, {"Secrétaire", false}};
  auto c = client_for(test::login::praticien);
  TestClient visitor(*app->web);
  const std::string site = "/public/rdv/api/" + std::to_string(cabinet) + "/practitioners";
  int n = 0;
  for (const auto& k : cases) {
    const std::string login = "compte" + std::to_string(++n);
    std::int64_t id = 0;
    {
      auto s = app->db->session();
      // The role is added only if the database does not have it yet, so the loop does not create
      // it twice.
      if (!models::Role::find_by_name(s, k.role)) s.insert("roles", {{"name", std::string(k.role)}});
      id = test::make_user(s, cabinet, login, k.role);
      // Committed before the requests, which would otherwise not find the new account.
      s.commit();
    }
    const std::string path = "/api/user/" + std::to_string(id) + "/rdv-en-ligne";
    EXPECT_EQ(c->get("/parametres/praticien").body.find(path) != std::string::npos, k.offered) << k.role;
    const auto on = c->post_json(path, {{"enabled", true}});
    EXPECT_EQ(on.status, k.offered ? 200 : 400) << k.role << on.body;
    if (!k.offered) {
      EXPECT_EQ(on.json()["error"], "La prise de rendez-vous en ligne est réservée aux praticiens qui reçoivent des patients.");
    }
    // The refusal must also leave the flag unset, which the status alone would not show.
    EXPECT_EQ(count_rows(*app->db, "users", "id = :id AND rdv_en_ligne_enabled = :t", {{"id", id}, {"t", true}}),
              k.offered ? 1 : 0)
        << k.role;
    {
      auto s = app->db->session();
      // Forces the flag on for each role, past the refusal of the route. The public checks that
      // follow can then only pass if the role is looked at as well as the flag.
      s.execute("UPDATE users SET rdv_en_ligne_enabled = :t WHERE id = :id", {{"t", true}, {"id", id}});
      s.commit();
    }
    const auto listed = visitor.get(site).json()["practitioners"];
    bool found = false;
    for (const auto& p : listed) found = found || p["id"] == id;
    EXPECT_EQ(found, k.offered) << k.role << listed.dump();
    // The services address is asked for directly by id, so an account left out of the list cannot
    // be reached that way either: it answers 404.
    const auto prestations = visitor.get("/public/rdv/api/" + std::to_string(cabinet) + "/prestations/" + std::to_string(id));
    EXPECT_EQ(prestations.status, k.offered ? 200 : 404) << k.role;
    // Switching off stays open to every account.
    EXPECT_EQ(c->post_json(path, {{"enabled", false}}).status, 200) << k.role;
  }
  // One's own switch is shown only to an account that holds appointments.
  EXPECT_NE(c->get("/parametres/praticien").body.find("id=\"rdv-en-ligne\""), std::string::npos);
  EXPECT_EQ(client_for(test::login::admin)->get("/parametres/praticien").body.find("id=\"rdv-en-ligne\""),
            std::string::npos);
}

// The payment-alert switch of the settings page: beside the booking switches on the server, in a card of its
// own on the desktop (which has no online booking); it shows the stored state, and the header's late-payment
// answer follows it.
struct AlertsEdition {
  const char* name;
  bool desktop;
  const char* card;
};

class PaymentAlertsSwitch : public HomeSettings, public ::testing::WithParamInterface<AlertsEdition> {
 protected:
  // Set in the constructor because GoogleTest builds the fixture before it calls SetUp, where the
  // application's configuration reads this value.
  PaymentAlertsSwitch() { desktop_edition = GetParam().desktop; }
};

TEST_P(PaymentAlertsSwitch, ShowsTheStoredStateAndTheHeaderAnswerFollowsIt) {
  auto c = client_for(test::login::praticien);
  const std::string box = "data-paiement-switch=\"/api/user/notifications-paiement\"";
  // Loads the page anew and checks both the state of the box and its place: the box must come
  // after the card's id and before the first closing section tag that follows it.
  const auto shown = [&](bool on) {
    const auto page = c->get("/parametres/praticien");
    EXPECT_EQ(page.status, 200);
    const auto card = page.body.find(std::string("id=\"") + GetParam().card + "\"");
    // The search text ends with the bracket in both states, so an unticked box cannot match a
    // ticked one.
    const auto at = page.body.find(box + (on ? " checked>" : ">"));
    EXPECT_NE(card, std::string::npos) << page.body;
    EXPECT_NE(at, std::string::npos) << (on ? "checked" : "unchecked");
    EXPECT_LT(card, at) << "inside the card";
    EXPECT_LT(at, page.body.find("</section>", card)) << "inside the card";
  };
  // Nothing has been posted yet: the alerts are on from the start for this account.
  shown(true);

  const auto off = c->post_json("/api/user/notifications-paiement", {{"enabled", false}});
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(off.json()["message"], "Notifications de paiement désactivées");
  shown(false);
  // With the alerts off, the endpoint reports that state in place of a colour; switched on again,
  // it answers "vert".
  EXPECT_EQ(c->get("/api/notifications/retards-paiement/count").json()["statut"], "desactive");

  ASSERT_EQ(c->post_json("/api/user/notifications-paiement", {{"enabled", true}}).status, 200);
  shown(true);
  EXPECT_EQ(c->get("/api/notifications/retards-paiement/count").json()["statut"], "vert");
}

// The generator turns the edition's name into the test suffix, giving "…/server" and "…/desktop".
// GoogleTest needs these names to be unique and made of letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(Editions, PaymentAlertsSwitch,
                         ::testing::Values(AlertsEdition{"server", false, "acces-patients"},
                                           AlertsEdition{"desktop", true, "alertes-paiement"}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace qn
