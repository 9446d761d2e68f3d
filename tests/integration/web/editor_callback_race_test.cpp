// The office editor's save callbacks racing an edit: the callback takes the saved file from the document
// server (up to 30 s) and an edit saved through the pages meanwhile must survive it. The stand-in's held
// download (tests/fakes/docserver.mjs, started by scripts/test) keeps each callback in the middle of its
// download while the edit is made, then lets it finish: no timing is guessed.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/documents/document_docx_service.hpp"
#include "app/models/bilan.hpp"
#include "app/models/document.hpp"
#include "app/models/parametres_globaux.hpp"
#include "app/models/parametres_orthoptiste.hpp"
#include "app/models/patient.hpp"
#include "app/services/office/office_security.hpp"
#include "app/services/office/report_template_service.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/crypto/jwt.hpp"
#include "framework/crypto/settings_cipher.hpp"
#include "framework/http/test_client.hpp"
#include "framework/net/http_client.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/patient_records.hpp"

namespace qn::editor_race {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

// An unset variable comes back as an empty string, because building a std::string from a null
// pointer is undefined. SetUp can then test it with empty() and size().
std::string race_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

class EditorCallbackRace : public test::AppTest {
 protected:
  void SetUp() override {
    server = race_env("QN_TEST_DOCSERVER_URL");
    secret = race_env("QN_TEST_DOCSERVER_SECRET");
    // The skip returns from SetUp before the upload folder is named or the app started, so
    // TearDown must cope with an empty `uploads`. A secret under 32 characters skips as well.
    if (server.empty() || secret.size() < 32) GTEST_SKIP() << "QN_TEST_DOCSERVER_URL not set (run through scripts/test)";
    // Eight random bytes give 16 hex digits, so runs on the same machine do not share a folder. It
    // must be set before start(), whose configure lambda copies it into the settings.
    uploads = fs::temp_directory_path() / ("qn-editor-race-" + crypto::hex_lower(crypto::random_bytes(8)));
    start({.env = {}, .configure = [this](config::Config& c) { c.upload_folder = uploads; }});
    auto s = app->db->session();
    auto settings = models::ParametresGlobauxEditeur::get_parametres(s);
    settings.editor_type = "onlyoffice";
    settings.onlyoffice_url = server;
    // This must be the secret racing() signs its bearer token with; with two different ones the
    // callback could not be authenticated.
    settings.set_jwt_secret(*app->settings_cipher, secret);
    settings.save(s, *app->settings_cipher);
    models::ParametresOrthoptiste::get_parametres(s, principal.id);
    services::report_template::create_default_template(uploads, principal.id);
    patient_id = test::make_patient(s, principal.id, principal.praticien, "MARTIN", "Paul");
    bilan_id = test::make_bilan(s, principal.id, patient_id, principal.praticien);
    models::Document d;
    d.cabinet_id = principal.id;
    d.patient_id = patient_id;
    d.created_by_id = principal.praticien;
    d.type_document = models::kAttestation;
    d.contenu = "Certifié.";
    d = models::Document::create(s, d);
    document_id = d.id;
    const auto p = models::Patient::find(s, patient_id).value();
    // Storage reads its settings through a session of its own: this one must not hold SQLite's write lock.
    s.commit();
    const auto stored = app->document_docx->store_document_docx(d, &p, nullptr).value();
    // The path is written with a plain UPDATE after storage has returned it, which opens a new
    // write on this session. The second commit makes it visible to the sessions the requests use.
    s.execute("UPDATE documents SET docx_path = :p WHERE id = :id", {{"p", stored}, {"id", d.id}});
    s.commit();
  }

  void TearDown() override {
    AppTest::TearDown();
    std::error_code ec;
    // The error_code overload keeps a failed removal from throwing out of the teardown. The folder
    // goes after the base class has torn down.
    if (!uploads.empty()) fs::remove_all(uploads, ec);
  }

  // Throws when the call fails or the body is not JSON, so racing() wraps each use in a try block.
  Json fake(const std::string& method, const std::string& path) const {
    net::HttpCall call;
    call.request.method = method;
    call.request.url = server + path;
    call.limits.read_timeout = call.limits.total_timeout = std::chrono::minutes(2);
    return Json::parse(net::perform(call).body);
  }

  // Posts the callback of `path` (a status-2 save of a held download) from another thread, makes `edit`
  // once the download is waiting, then releases it; answers the callback's answer.
  http::TestResponse racing(const std::string& kind, std::int64_t object, const std::string& path,
                            const std::function<void()>& edit) {
    // A fresh gate for each call ties the download address, the held query and the release to this
    // one callback. The document key is derived from it and goes into both the posted data and the
    // capability.
    const std::string gate = crypto::hex_lower(crypto::random_bytes(8));
    const std::string key = "cle-" + gate;
    const Json data{{"key", key}, {"status", 2}, {"url", server + "/files/held.docx?gate=" + gate}};
    const std::string address =
        path + "?capability=" + app->office->sign_capability({kind, object, principal.id, key, "callback"});
    // A client apart from the one making the edit, so the two threads do not share one.
    auto client = visitor();
    http::TestResponse answer;
    // The thread writes `answer` and reads the other locals by reference, so it must be joined
    // before they go out of scope or `answer` is read. Leaving with it still joinable would end
    // the whole process, hence the catches below.
    std::thread callback([&] {
      answer = client->post_json(
          address, nlohmann::json::parse(data.dump()),
          {{"Authorization", "Bearer " + crypto::jwt::sign_hs256(Json{{"payload", data}}, secret)}});
    });
    bool waiting = false;
    try {
      waiting = fake("GET", "/fake/held?gate=" + gate)["held"].get<int>() == 1;
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();
    }
    EXPECT_TRUE(waiting) << "the callback never reached its download";
    // Without a waiting download the edit would prove nothing about the race, so it is left out. A
    // failed ASSERT inside `edit` returns from that lambda alone: the release and the join still
    // run.
    if (waiting) edit();
    try {
      // Tried even when the wait failed, so that a download arriving late is not left held.
      EXPECT_EQ(fake("POST", "/fake/release?gate=" + gate)["released"], 1);
    } catch (const std::exception& e) {
      ADD_FAILURE() << e.what();  // the download then ends at its own time limit
    }
    callback.join();
    return answer;
  }

  std::string server, secret;
  fs::path uploads;
  std::int64_t patient_id = 0, bilan_id = 0, document_id = 0;
};

TEST_F(EditorCallbackRace, AnEditSavedDuringTheDownloadSurvivesTheCallback) {
  struct Case {
    const char* name;
    const char* kind;  // of the capability
    // The id the capability is signed for: a document's, a bilan's or, for the template, the
    // account's own.
    std::int64_t object;
    std::string path;
    std::function<void()> edit;
    std::function<void()> check;
  };
  auto& owner = as(test::login::praticien);
  // Each check looks for a value the edit wrote and one the callback wrote, on the same row. A
  // callback that saved back the whole row as it stood before the download would bring back the
  // old value and fail the first.
  const std::vector<Case> cases{
      {"document", "document", document_id, "/documents/" + std::to_string(document_id) + "/onlyoffice/callback",
       [&] {
         const auto res = owner.post("/documents/" + std::to_string(document_id) + "/edit",
                                     {{"date_document", "2026-01-06"},
                                      {"contenu", "Texte modifié pendant l'enregistrement."},
                                      {"notes", "Note ajoutée"}});
         ASSERT_EQ(res.status, 302) << res.body;
       },
       [&] {
         auto s = app->db->session();
         const auto d = models::Document::find(s, document_id).value();
         EXPECT_EQ(d.contenu.value_or(""), "Texte modifié pendant l'enregistrement.");
         EXPECT_EQ(d.notes.value_or(""), "Note ajoutée");
         EXPECT_TRUE(d.docx_edite_le.has_value()) << "the editor's save is recorded all the same";
       }},
      {"assessment report", "bilan", bilan_id, "/bilans/bilan/" + std::to_string(bilan_id) + "/onlyoffice/callback",
       [&] {
         const auto res = owner.post_json("/bilans/bilan/" + std::to_string(bilan_id) + "/save-sections-layout",
                                          {{"sections_order", {"conclusion", "anamnese"}}});
         ASSERT_EQ(res.status, 200) << res.body;
       },
       [&] {
         auto s = app->db->session();
         const auto b = models::Bilan::find(s, bilan_id).value();
         // Compared as stored text, so both the order of the sections and the compact JSON spacing
         // count.
         EXPECT_EQ(b.sections_order.value_or(""), R"(["conclusion","anamnese"])");
         EXPECT_TRUE(b.rapport_ia_docx_path.has_value()) << "the editor's save is recorded all the same";
       }},
      {"report template", "template", principal.id,
       "/bilans/template-rapport/callback/" + std::to_string(principal.id),
       [&] {
         // The footer is edited through the documents' settings, yet it sits on the same row as
         // the template's path, which is what makes the two writes collide.
         const auto res = owner.send_json("PUT", "/documents/api/settings/footer", {{"footer_text", "Pied modifié"}});
         ASSERT_EQ(res.status, 200) << res.body;
       },
       [&] {
         auto s = app->db->session();
         const auto p = models::ParametresOrthoptiste::find(s, principal.id).value();
         EXPECT_EQ(p.footer_documents_defaut.value_or(""), "Pied modifié");
         EXPECT_TRUE(p.template_docx_path.has_value()) << "the editor's save is recorded all the same";
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto answer = racing(c.kind, c.object, c.path, c.edit);
    // Error 0 is how the editor's protocol acknowledges a save.
    EXPECT_EQ(answer.body, R"({"error":0})");
    c.check();
  }
}

}  // namespace
}  // namespace qn::editor_race
