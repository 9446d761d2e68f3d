// The practice report template's routes through the application: who may call them, init (twice),
// reset with its backup, and the audit rows and settings they leave; the editor's configuration, the
// file the document server fetches and its save callback, against the fake document server that
// scripts/test starts (QN_TEST_DOCSERVER_URL).
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/factory.hpp"
#include "app/models/parametres_globaux.hpp"
#include "app/models/parametres_orthoptiste.hpp"
#include "app/services/office/office_security.hpp"
#include "app/services/office/report_template_service.hpp"
#include "framework/crypto/jwt.hpp"
#include "framework/crypto/settings_cipher.hpp"
#include "framework/http/test_client.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/office_pdf.hpp"
#include "tests/support/sign_in.hpp"

namespace qn {
namespace {

namespace fs = std::filesystem;
namespace tpl = services::report_template;
using nlohmann::json;

constexpr const char* kInit = "/parametres/orthoptiste/template/init";
constexpr const char* kConfig = "/parametres/orthoptiste/template/config";
constexpr const char* kReset = "/parametres/orthoptiste/template/reset";

// Read in binary so that contents can be compared byte for byte. A file that cannot be opened
// gives an empty string, so a check on its first bytes fails instead of throwing.
std::string template_file_text(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Each test gets its own fixture object, and with it its own scratch folder holding the uploads,
// so a template written by one test is not there for the next.
class ReportTemplatePages : public test::AppTest {
 protected:
  void SetUp() override {
    start({.configure = [this](config::Config& c) { c.upload_folder = dir.path() / "uploads"; }});
  }
  // The part after "uploads/" is also what the application stores in template_docx_path, with the
  // practice's number as its first folder.
  fs::path local_template(std::int64_t cabinet) const {
    return dir.path() / "uploads" / std::to_string(cabinet) / "cabinet/templates/rapport.docx";
  }
  models::ParametresOrthoptiste settings(std::int64_t cabinet) {
    auto s = app->db->session();
    // value() throws when the practice has no settings row, which fails the test at once.
    return models::ParametresOrthoptiste::get_parametres(s, cabinet).value();
  }
  // Counts this practice's rows only, so what the neighbouring practice does in the same test
  // leaves the figure alone.
  std::int64_t audit_rows(const std::string& action) {
    return count("audit_logs", "action = :a AND cabinet_id = :c", {{"a", action}, {"c", principal.id}});
  }

  test::ScratchDir dir{"qn-template-pages"};
};

TEST_F(ReportTemplatePages, OnlyThePracticesPractitionersReachTheSignedInRoutes) {
  struct Case {
    const char* who;
    int status;
    const char* error;
  };
  for (const char* url : {kInit, kConfig, kReset}) {
    // The configuration is read with GET, the two others are posted. The difference also decides
    // how a visitor who is not signed in is turned away.
    const bool post = std::string(url) != kConfig;
    for (const auto& c : {Case{test::login::superadmin, 403, "Accès refusé pour les SuperAdmin"},
                          Case{test::login::secretaire, 403, "Permissions insuffisantes"}}) {
      SCOPED_TRACE(std::string(url) + " as " + c.who);
      auto& client = as(c.who);
      const auto res = post ? client.post_json(url, json::object()) : client.get(url);
      EXPECT_EQ(res.status, c.status);
      EXPECT_EQ(res.json(), json({{"error", c.error}}));
    }
    // Without sign-in: a JSON post is answered 401, a page request sent to the login page.
    const auto anonymous = post ? visitor()->post_json(url, json::object()) : visitor()->get(url);
    EXPECT_EQ(anonymous.status, post ? 401 : 302) << url;
    if (!post) {
      EXPECT_NE(anonymous.location().find("/auth/login"), std::string::npos) << url;
    }
  }
  // A refusal must come before any work: neither practice has received a file, and no init or
  // reset has been recorded.
  EXPECT_FALSE(fs::exists(local_template(principal.id)));
  EXPECT_FALSE(fs::exists(local_template(systeme)));
  EXPECT_EQ(count("audit_logs", "action IN ('init_template_rapport', 'reset_template_rapport')"), 0);
}

TEST_F(ReportTemplatePages, InitWritesTheDefaultTemplateOnceAndRecordsIt) {
  // Taken before the request, so an updated_at no earlier than this shows that the request itself
  // wrote the row.
  const auto before = sql::utc_now();
  const auto first = as(test::login::praticien).post_json(kInit, json::object());
  ASSERT_EQ(first.status, 200) << first.body;
  const std::string rel = std::to_string(principal.id) + "/cabinet/templates/rapport.docx";
  EXPECT_EQ(first.json(), json({{"success", true}, {"message", "Template initialisé avec succès"}, {"template_path", rel}}));
  // A DOCX is a ZIP package, and those begin with the letters "PK".
  EXPECT_EQ(template_file_text(local_template(principal.id)).substr(0, 2), "PK");
  const auto row = settings(principal.id);
  EXPECT_EQ(row.template_docx_path, rel);
  EXPECT_EQ(row.updated_by_id, principal.praticien);
  ASSERT_TRUE(row.updated_at);
  EXPECT_GE(*row.updated_at, before);
  EXPECT_EQ(count("audit_logs", "action = 'init_template_rapport' AND user_id = :u AND details = :d",
                  {{"u", principal.praticien}, {"d", "Initialisation template rapport pour cabinet " +
                                                         std::to_string(principal.id)}}),
            1);

  // The admin of the same practice finds it there; the neighbouring practice has none yet.
  const auto again = as(test::login::admin).post_json(kInit, json::object());
  // A second init is refused and does not replace the file, so a template already edited cannot be
  // lost this way. Replacing it is left to the reset route, which makes a backup.
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.json(), json({{"error", "Un template existe déjà pour ce cabinet"}}));
  EXPECT_EQ(audit_rows("init_template_rapport"), 1);
  EXPECT_EQ(as(test::login::voisin).post_json(kInit, json::object()).status, 200);
  EXPECT_TRUE(fs::exists(local_template(voisin.id)));
}

TEST_F(ReportTemplatePages, ResetKeepsTheEditedFileAsATimeStampedBackup) {
  // Without a template in place the reset would have nothing to back up.
  ASSERT_EQ(as(test::login::admin).post_json(kInit, json::object()).status, 200);
  const fs::path local = local_template(principal.id);
  // The temporary stream is closed at the end of this statement, before the time is set below. A
  // later flush would put the present time back on the file. The text needs no valid DOCX behind
  // its "PK", since only its bytes are compared.
  std::ofstream(local, std::ios::binary | std::ios::trunc) << "PK version modifiée";
  // Thirty hours back is far from the time of the reset, so the check on the backup's time can
  // tell a kept time from a new one.
  const auto edited_time = fs::file_time_type::clock::now() - std::chrono::hours(30);
  fs::last_write_time(local, edited_time);

  const auto res = as(test::login::praticien).post_json(kReset, json::object());
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json(),
            json({{"success", true},
                  {"message", "Template réinitialisé avec succès. Veuillez recharger la page pour voir les modifications."}}));

  std::vector<fs::path> backups;
  for (const auto& e : fs::directory_iterator(local.parent_path()))
    if (e.path().filename().string().starts_with("rapport.docx.backup.")) backups.push_back(e.path());
  // Fatal, because backups[0] is used from here on.
  ASSERT_EQ(backups.size(), 1u);
  // "rapport.docx.backup." then YYYYmmdd_HHMMSS.
  const std::string stamp = backups[0].filename().string().substr(20);
  // Eight digits for the date, the underscore at index 8 and six digits for the time make 15
  // characters. The prefix cut off above is 20 long.
  ASSERT_EQ(stamp.size(), 15u) << stamp;
  EXPECT_EQ(stamp[8], '_');
  EXPECT_EQ(stamp.find_first_not_of("0123456789_"), std::string::npos) << stamp;
  EXPECT_EQ(template_file_text(backups[0]), "PK version modifiée");
  EXPECT_EQ(fs::last_write_time(backups[0]), edited_time);

  // The template is the default one again, and the reset is on the row and in the audit log.
  const std::string fresh = template_file_text(local);
  // "PK" alone would not tell the two files apart, since the edited text starts with it too. The
  // {{CONTENU_IA}} marker in the document part is what shows the default template.
  EXPECT_EQ(fresh.substr(0, 2), "PK");
  EXPECT_NE(test::docx_part(docx::Bytes(fresh.begin(), fresh.end()), "word/document.xml").find("{{CONTENU_IA}}"),
            std::string::npos);
  EXPECT_EQ(settings(principal.id).updated_by_id, principal.praticien);
  EXPECT_EQ(audit_rows("reset_template_rapport"), 1);

  // A second reset within the same second keeps the first backup: the edited file is never lost.
  ASSERT_EQ(as(test::login::praticien).post_json(kReset, json::object()).status, 200);
  // The path found earlier is read again. Had the second reset written over that name, the default
  // template would be there now. If the clock has passed to another second, a further backup is
  // made and this check still holds.
  EXPECT_EQ(template_file_text(backups[0]), "PK version modifiée");
}

TEST_F(ReportTemplatePages, ResetWithoutTemplateWritesTheDefaultOneWithoutBackup) {
  const auto res = as(test::login::admin).post_json(kReset, json::object());
  ASSERT_EQ(res.status, 200) << res.body;
  const fs::path local = local_template(principal.id);
  EXPECT_EQ(template_file_text(local).substr(0, 2), "PK");
  // Goes through the whole folder, so a stray backup or a leftover temporary file under another
  // name fails as well.
  for (const auto& e : fs::directory_iterator(local.parent_path()))
    EXPECT_EQ(e.path().filename(), "rapport.docx") << e.path();
  EXPECT_EQ(settings(principal.id).template_docx_path,
            std::to_string(principal.id) + "/cabinet/templates/rapport.docx");
}

// The online editor enabled on the fake document server with its shared secret.
class ReportTemplateEditor : public ReportTemplatePages {
 protected:
  void SetUp() override {
    docserver = env_or_empty("QN_TEST_DOCSERVER_URL");
    secret = env_or_empty("QN_TEST_DOCSERVER_SECRET");
    // GTEST_SKIP leaves SetUp at once and the test body is not run. A secret under 32 characters
    // also skips, because the application refuses one that short and all these tests would fail
    // for that reason alone.
    if (docserver.empty() || secret.size() < 32) GTEST_SKIP() << "QN_TEST_DOCSERVER_URL not set";
    ReportTemplatePages::SetUp();
    // Comes after the parent's SetUp, because writing the settings needs the application's
    // database and cipher.
    set_secret(secret);
  }
  static std::string env_or_empty(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
  }
  // Turns the editor on along with storing the secret, so a test that calls it again with another
  // value changes the secret and nothing else. The value goes through the cipher before the row is
  // saved.
  void set_secret(const std::string& value) {
    auto s = app->db->session();
    auto row = models::ParametresGlobauxEditeur::get_parametres(s);
    row.editor_type = "onlyoffice";
    row.onlyoffice_url = docserver;
    row.set_jwt_secret(*app->settings_cipher, value);
    row.save(s, *app->settings_cipher);
  }
  // The path and query of an absolute address the configuration holds.
  static std::string target_of(const std::string& url) {
    const auto scheme = url.find("://");
    return url.substr(url.find('/', scheme + 3));
  }
  // Not a mere read: the first call for a practice also creates its template, which several tests
  // rely on.
  json config_of(const char* login) {
    const auto res = as(login).get(kConfig);
    EXPECT_EQ(res.status, 200) << res.body;
    return res.json();
  }
  // A save callback as the document server posts it: the data and its token in the body.
  http::TestResponse post_callback(const std::string& target, nlohmann::ordered_json data) {
    // The right side of an assignment is evaluated first, so the token signs the data without a
    // "token" entry. `data` is a copy, and the caller's object stays unsigned.
    data["token"] = crypto::jwt::sign_hs256(data, secret);
    // Sent without sign-in, as the document server has no account. The capability in the target is
    // what admits it.
    return visitor()->post_json(target, data);
  }
  // `text` goes into the query as it is: letters and underscores only.
  std::string edited_url(const std::string& text) { return docserver + "/files/edited.docx?text=" + text; }
  std::string capability_url(const char* kind_route, std::int64_t cabinet, const std::string& purpose) {
    // Signs the capability directly instead of taking it from the configuration route, so a test
    // can choose the purpose and can ask for a file before any template has been created.
    const auto token = app->office->sign_capability(
        {services::office::kKindTemplate, cabinet, cabinet, "cle", purpose});
    return std::string(kind_route) + "?capability=" + token;
  }

  std::string docserver, secret;
};

TEST_F(ReportTemplateEditor, ConfigurationCreatesTheTemplateAndCarriesCapabilities) {
  // A file already there would make the creation check below meaningless.
  ASSERT_FALSE(fs::exists(local_template(principal.id)));
  const json body = config_of(test::login::praticien);
  EXPECT_EQ(body["success"], true);
  EXPECT_EQ(body["onlyoffice_url"], docserver);
  EXPECT_EQ(template_file_text(local_template(principal.id)).substr(0, 2), "PK");
  EXPECT_EQ(settings(principal.id).template_docx_path, std::to_string(principal.id) + "/cabinet/templates/rapport.docx");

  // Refers into `body`, which must stay alive. Both are const, and reading an absent key of a
  // const JSON object with [] is undefined, so the keys used here have to exist.
  const json& config = body["config"];
  EXPECT_EQ(config["document"]["title"], "Template_Rapport_Cabinet_" + std::to_string(principal.id));
  EXPECT_EQ(config["document"]["permissions"]["edit"], true);
  EXPECT_EQ(config["editorConfig"]["mode"], "edit");
  EXPECT_EQ(config["editorConfig"]["user"]["id"], std::to_string(principal.praticien));
  const std::string file = config["document"]["url"], callback = config["editorConfig"]["callbackUrl"];
  const std::string file_route = "/parametres/orthoptiste/template/file?capability=";
  EXPECT_EQ(target_of(file).substr(0, file_route.size()), file_route) << file;
  // Unlike the file route, the callback route names the practice in its path, ahead of the
  // capability.
  const std::string callback_route =
      "/parametres/orthoptiste/template/callback/" + std::to_string(principal.id) + "?capability=";
  EXPECT_EQ(target_of(callback).substr(0, callback_route.size()), callback_route) << callback;
  // The capability ends the address, so everything after the prefix is the token.
  const auto file_claims = app->office->verify_capability(target_of(file).substr(file_route.size()));
  ASSERT_TRUE(file_claims);
  EXPECT_EQ((*file_claims)["kind"], "template");
  EXPECT_EQ((*file_claims)["purpose"], "file");
  EXPECT_EQ((*file_claims)["cabinet_id"], principal.id);
  // The capability carries the same key as the document, which ties the address to the version
  // being opened.
  EXPECT_EQ((*file_claims)["key"], config["document"]["key"]);
  // The whole configuration is signed with the shared secret.
  nlohmann::ordered_json claims;
  ASSERT_EQ(crypto::jwt::verify_hs256(config["token"].get<std::string>(), secret, 0, claims),
            crypto::jwt::Verdict::ok);
  // The callback address is among the signed claims, so changing it in the page would no longer
  // agree with the token.
  EXPECT_EQ(claims["editorConfig"]["callbackUrl"], callback);

  // The document server fetches the template with the file address it was given.
  const auto fetched = visitor()->get(target_of(file));
  ASSERT_EQ(fetched.status, 200) << fetched.body;
  // The bytes served must be the stored file itself, unaltered.
  EXPECT_EQ(fetched.body, template_file_text(local_template(principal.id)));
  EXPECT_EQ(fetched.header("Content-Type"), "application/vnd.openxmlformats-officedocument.wordprocessingml.document");
  EXPECT_EQ(fetched.header("Content-Disposition"),
            "inline; filename=\"template_rapport_cabinet_" + std::to_string(principal.id) + ".docx\"");
}

TEST_F(ReportTemplateEditor, ConfigurationNeedsTheEditorAndTheSharedSecret) {
  // One character short of the 32 the message asks for, so this tests the limit itself.
  set_secret(std::string(31, 'c'));
  auto res = as(test::login::admin).get(kConfig);
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.json(), json({{"error", "Erreur: Configurer un secret OnlyOffice partagé de 32 caractères minimum."}}));

  {
    // The block ends the session before the next request is made.
    auto s = app->db->session();
    auto row = models::ParametresGlobauxEditeur::get_parametres(s);
    row.editor_type = "quill";
    row.save(s, *app->settings_cipher);
  }
  // The secret is still the short one, yet the answer is now 400 and not 500: the editor's type is
  // checked before the secret.
  res = as(test::login::admin).get(kConfig);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.json(), json({{"error", "OnlyOffice non configuré"}}));
}

TEST_F(ReportTemplateEditor, ASavedCallbackStoresTheFileAndChangesTheKey) {
  // This first call creates both the template and the settings row that the update below changes.
  const json first = config_of(test::login::praticien)["config"];
  // The first configuration's change time, made older so that the save's is another second.
  {
    auto s = app->db->session();
    s.execute("UPDATE parametres_orthoptiste SET updated_at = :t WHERE cabinet_id = :c",
              {{"t", sql::utc_now() - std::chrono::hours(1)}, {"c", principal.id}});
    s.commit();
  }
  // Asked for again after the time was moved back, because the key follows the change time.
  // Comparing with the first key would mix the effect of the update with that of the save.
  const std::string old_key = config_of(test::login::praticien)["config"]["document"]["key"];
  const std::string callback = target_of(first["editorConfig"]["callbackUrl"]);
  // Address and key both come from the first configuration, and so belong together. The save is
  // accepted even though the row's time has been changed since.
  const std::string key = first["document"]["key"];

  // Status 2 is the document server's notice that the edited document is ready, and the file is
  // fetched from the address sent with it.
  const auto saved = post_callback(callback, {{"key", key}, {"status", 2}, {"url", edited_url("Modele_enregistre")}});
  ASSERT_EQ(saved.status, 200) << saved.body;
  EXPECT_EQ(saved.json(), json({{"error", 0}}));
  const std::string stored = template_file_text(local_template(principal.id));
  // The answer alone would not prove the save. The text asked for in the address must be found
  // inside the stored document.
  EXPECT_NE(test::docx_part(docx::Bytes(stored.begin(), stored.end()), "word/document.xml").find("Modele_enregistre"),
            std::string::npos);
  const std::string new_key = config_of(test::login::praticien)["config"]["document"]["key"];
  // The document server recognises a version by its key, so keeping the old one could bring back
  // its cached copy in place of the saved file.
  EXPECT_NE(new_key, old_key);
}

TEST_F(ReportTemplateEditor, CallbackAnswersAsTheSaveWent) {
  const json config = config_of(test::login::admin)["config"];
  const std::string callback = target_of(config["editorConfig"]["callbackUrl"]);
  const std::string key = config["document"]["key"];
  // The reference for every case below: `stored` states whether the file differs from these bytes
  // after the callback.
  const std::string original = template_file_text(local_template(principal.id));
  struct Case {
    const char* name;
    nlohmann::ordered_json data;
    int status;
    json answer;
    bool stored;
  };
  // The one case that stores comes last, because all are compared with the same original and an
  // earlier save would make the following ones fail. An address to fetch that is missing gets
  // status 200 with error 1, while a download refused or unusable gets 500 with a message. Status
  // 4 is ignored even when it brings an address.
  const std::vector<Case> cases = {
      {"still being edited", {{"key", key}, {"status", 1}}, 200, {{"error", 0}}, false},
      {"closed without change", {{"key", key}, {"status", 4}, {"url", edited_url("ignore")}}, 200, {{"error", 0}}, false},
      // Nothing to fetch: the server must not believe the edit is kept.
      {"ready without address", {{"key", key}, {"status", 2}}, 200, {{"error", 1}}, false},
      {"forced save without address", {{"key", key}, {"status", 6}}, 200, {{"error", 1}}, false},
      {"not a DOCX", {{"key", key}, {"status", 2}, {"url", docserver + "/files/not-zip"}}, 500,
       {{"error", 1}, {"message", "Document DOCX requis"}}, false},
      {"another origin", {{"key", key}, {"status", 2}, {"url", "http://192.0.2.1:9/x.docx"}}, 500,
       {{"error", 1}, {"message", "Origine du document non autorisée"}}, false},
      {"redirected", {{"key", key}, {"status", 2}, {"url", docserver + "/files/redirect"}}, 500,
       {{"error", 1}, {"message", "Téléchargement du document refusé"}}, false},
      {"forced save from fileUrl", {{"key", key}, {"status", 6}, {"fileUrl", edited_url("force")}}, 200,
       {{"error", 0}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same address and key serve for all the cases, so a callback capability is not used up by
    // its first request, nor by one that fails.
    const auto res = post_callback(callback, c.data);
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.json(), c.answer);
    EXPECT_EQ(template_file_text(local_template(principal.id)) != original, c.stored);
  }
}

TEST_F(ReportTemplateEditor, FileRouteServesOnlyAStoredDocx) {
  const std::string file_route = "/parametres/orthoptiste/template/file";
  // A valid capability, so the 404 and 400 below come from the state of the file and not from a
  // lack of rights. The same address is used before and after the file exists.
  const auto url = capability_url(file_route.c_str(), principal.id, "file");
  auto res = visitor()->get(url);
  // Unlike the configuration route, this one does not create the missing template.
  EXPECT_EQ(res.status, 404);
  EXPECT_EQ(res.body, "Template non trouvé");

  // Called for its effect on the disk: an ofstream makes no folders, so the template's folder has
  // to exist before the next line writes there.
  tpl::get_template_path_for_cabinet(dir.path() / "uploads", principal.id);
  // Replaces the contents but keeps the .docx name, so the refusal must come from looking at the
  // file's contents.
  std::ofstream(local_template(principal.id), std::ios::binary) << "<html>pas un docx</html>";
  res = visitor()->get(url);
  EXPECT_EQ(res.status, 400);
  EXPECT_EQ(res.body, "Fichier corrompu ou format invalide");

  // A callback capability, or none, opens nothing.
  EXPECT_EQ(visitor()->get(capability_url(file_route.c_str(), principal.id, "callback")).status, 403);
  EXPECT_EQ(visitor()->get(file_route).status, 403);
}

}  // namespace
}  // namespace qn
