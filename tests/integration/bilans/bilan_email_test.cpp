// Mailing an assessment's report from its page, through the application against the test mail relay and
// the fake document server that scripts/test starts: the dialog's information, the refused bodies and
// addresses, partial sending, the report as converted PDF, as the stored DOCX when the conversion is off or
// fails, no attachment without a report, and who may reach an assessment.
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/models/email.hpp"
#include "app/models/parametres_globaux.hpp"
#include "app/services/storage/storage_service.hpp"
#include "config/config.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/crypto/settings_cipher.hpp"
#include "framework/docx/document.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/http/web_app.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/live_server.hpp"
#include "tests/support/mail_relay.hpp"
#include "tests/support/patient_records.hpp"

namespace qn::bilan_email {
namespace {

namespace fs = std::filesystem;
using Json = nlohmann::json;
using test::MailRelay;

constexpr const char* kBilanDocxType = "application/vnd.openxmlformats-officedocument.wordprocessingml.document";

// A std::string must not be built from a null pointer, which getenv returns for an unset variable.
// Unset therefore becomes the empty string, and callers test with empty().
std::string bilan_mail_env(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

// Fixture for one practice with one patient and one assessment whose DOCX report is already in
// storage. Conversion to PDF stays out of play unless a test calls convert_with. Mails are looked
// up at the relay by recipient, so addresses are generated rather than fixed.
class BilanEmail : public test::AppTest {
 protected:
  // The order matters: relay and root are filled before start, because the configure callback
  // reads both. The records are then committed, and the report is saved under the path the
  // assessment row already names.
  void SetUp() override {
    auto found = MailRelay::from_env();
    if (!found) GTEST_SKIP() << "test mail relay not started (run through scripts/test)";
    relay = *found;
    const std::string tmp = bilan_mail_env("QN_TEST_TMP");
    // Eight random bytes give sixteen hex digits, so runs sharing a temporary directory keep
    // separate upload folders.
    root = fs::path(tmp.empty() ? fs::temp_directory_path().string() : tmp) /
           ("bilan-email-" + crypto::hex_lower(crypto::random_bytes(8)));
    start({.configure = [this](config::Config& c) {
      c.mail_extra_ca_file = relay.ca_file;
      c.upload_folder = root / "uploads";
    }});
    // The bytes are kept in the fixture because tests compare the received attachment with them
    // and the file route serves them again.
    report = [] {
      docx::Document d;
      d.add_paragraph("Compte rendu du bilan de Chloé Durand");
      return d.to_bytes();
    }();
    auto s = app->db->session();
    relay.serve_practice(s, *app->settings_cipher, principal.id);
    // A fresh address for each test keeps relay.received from returning a message that belongs to
    // another test.
    address = MailRelay::unique_address();
    patient = test::make_patient(s, principal.id, principal.admin, "DURAND", "Chloé");
    s.execute("UPDATE patients SET email = :e WHERE id = :id", {{"e", address}, {"id", patient}});
    bilan = test::make_bilan(s, principal.id, patient, principal.praticien);
    // The same relative path goes into the row and to the storage service, so the two agree. With
    // practice 3 and assessment 12 it is "3/bilans/rapport_ia/12.docx".
    docx_path = std::to_string(principal.id) + "/bilans/rapport_ia/" + std::to_string(bilan) + ".docx";
    // The two dates differ on purpose: creation on 20 November and assessment on 25 November let
    // the dialog test tell which one is shown.
    s.execute("UPDATE bilans SET rapport_ia_docx_path = :p, date_creation = :c, date_bilan = :d WHERE id = :id",
              {{"p", docx_path},
               {"c", sql::parse_timestamp("2025-11-20 10:15:00").value()},
               {"d", sql::parse_timestamp("2025-11-25 00:00:00").value()},
               {"id", bilan}});
    // The application reads through sessions of its own, so the records have to be committed
    // before a request can see them.
    s.commit();
    ASSERT_TRUE(app->storage->save_file(report, docx_path));
  }
  // GoogleTest calls this after a skipped SetUp too, when root is still empty. The error_code
  // overload reports a failed removal through ec instead of throwing, so cleanup cannot fail a
  // test.
  void TearDown() override {
    AppTest::TearDown();
    std::error_code ec;
    fs::remove_all(root, ec);
  }

  // An id of 0 stands for the fixture's own assessment. With assessment 12, url("email-info")
  // gives "/bilans/api/bilan/12/email-info".
  std::string url(const char* what, std::int64_t id = 0) const {
    return "/bilans/api/bilan/" + std::to_string(id ? id : bilan) + "/" + what;
  }
  // Hands back the response unchecked, so that tests of refusals and of successes can both use it.
  http::TestResponse send(const Json& body, const std::string& login = test::login::praticien) {
    return as(login).post_json(url("send-email"), body);
  }

  // The office document server's conversion on the fake, in `mode`; it fetches the report from a stand-in
  // of the report file route, reached through the editor settings' internal address of the application.
  void convert_with(const std::string& mode) {
    const auto docserver = bilan_mail_env("QN_TEST_DOCSERVER_URL"), secret = bilan_mail_env("QN_TEST_DOCSERVER_SECRET");
    if (docserver.empty()) GTEST_SKIP() << "QN_TEST_DOCSERVER_URL not set";
    // Route and server are fixture members because the document server fetches the file later,
    // while the test's send is running, after this method has returned.
    file_route = std::make_unique<http::WebApp>(http::WebAppOptions{});
    // The handler ignores the id in the path and answers with the fixture's report for whichever
    // assessment is asked.
    file_route->add_route("/bilans/bilan/<int:bilan_id>/onlyoffice/file", "bilans.onlyoffice_file", {"GET"},
                          [this](http::Request&) {
                            return http::Response(200, std::string(report.begin(), report.end()), kBilanDocxType);
                          });
    file_server = std::make_unique<test::LiveServer>(*file_route);
    auto s = app->db->session();
    auto row = models::ParametresGlobauxEditeur::get_parametres(s);
    row.editor_type = "onlyoffice";
    // The mode is a path segment of the configured address, and that is how the fake learns which
    // outcome to play. "ok" gives ".../s/ok/" followed by twelve random hex digits, which keep one
    // test's address apart from another's.
    row.onlyoffice_url = docserver + "/s/" + mode + "/" + crypto::hex_lower(crypto::random_bytes(6));
    // The port is read from the running server, so this has to come after file_server is created.
    row.app_internal_url = "http://127.0.0.1:" + std::to_string(file_server->port());
    row.set_jwt_secret(*app->settings_cipher, secret);
    row.save(s, *app->settings_cipher);
  }

  // The attachments the relay received for the address: file name to (type, bytes).
  std::vector<Json> attachments_of(const std::string& to) const {
    // A null answer means no mail arrived. It is recorded as a failure here, so an empty result
    // cannot pass for a mail that came without attachments.
    const auto got = relay.received(to);
    EXPECT_FALSE(got.is_null()) << to;
    if (got.is_null()) return {};
    return got["attachments"].get<std::vector<Json>>();
  }

  MailRelay relay;
  fs::path root;
  docx::Bytes report;
  std::string address, docx_path;
  std::int64_t patient = 0, bilan = 0;
  // Declared before file_server, which is built on a reference to it. Members are destroyed in
  // reverse order, so the server goes first and does not outlive its routes.
  std::unique_ptr<http::WebApp> file_route;
  std::unique_ptr<test::LiveServer> file_server;
};

// has_pdf is true although the stored report is a DOCX: it tells that a report exists, not its
// format. The second half removes the file but leaves the path in the row, which shows that the
// path alone is not enough.
TEST_F(BilanEmail, InformationForTheDialog) {
  auto res = as(test::login::praticien).get(url("email-info"));
  ASSERT_EQ(res.status, 200) << res.body;
  auto info = res.json();
  EXPECT_EQ(info["success"], true);
  EXPECT_EQ(info["patient_email"], address);
  EXPECT_EQ(info["patient_nom"], "Chloé DURAND");
  EXPECT_TRUE(info["type_bilan"].is_string());
  EXPECT_EQ(info["has_pdf"], true);
  EXPECT_EQ(info["bilan_date"], "20/11/2025");  // the record's creation, not the assessment's date

  // A report path whose file is gone, and a patient without address.
  ASSERT_TRUE(app->storage->delete_file(docx_path));
  {
    auto s = app->db->session();
    s.execute("UPDATE patients SET email = NULL WHERE id = :id", {{"id", patient}});
    s.commit();
  }
  info = as(test::login::praticien).get(url("email-info")).json();
  EXPECT_EQ(info["has_pdf"], false);
  // A NULL address reaches the dialog as an empty string, not as a JSON null.
  EXPECT_EQ(info["patient_email"], "");
}

TEST_F(BilanEmail, RefusedBodiesAndAddressesSendNothing) {
  // The error is compared in full, so a case also fixes which address the message quotes and how.
  struct Case {
    const char* name;
    Json body;
    std::string error;
  };
  // The "domain without dot" case puts a valid address before the bad one: a single bad entry
  // refuses the whole body, and the valid address must receive nothing. The number 42 checks that
  // a recipient that is not a string is refused and quoted as "42".
  const std::vector<Case> cases{
      {"null body", Json(), "Données manquantes"},
      {"list body", Json::array({address}), "Données manquantes"},
      {"no recipients", Json::object(), "Au moins un destinataire est requis"},
      {"empty recipients", Json{{"destinataires", Json::array()}}, "Au moins un destinataire est requis"},
      {"domain without dot", Json{{"destinataires", {address, "jean@exemple"}}}, "Email invalide: jean@exemple"},
      {"one-letter ending", Json{{"destinataires", {"jean@exemple.f"}}}, "Email invalide: jean@exemple.f"},
      {"digits ending", Json{{"destinataires", {"jean@exemple.fr2"}}}, "Email invalide: jean@exemple.fr2"},
      {"blank inside", Json{{"destinataires", {"jean dupont@exemple.fr"}}}, "Email invalide: jean dupont@exemple.fr"},
      {"two at signs", Json{{"destinataires", {"jean@dupont@exemple.fr"}}}, "Email invalide: jean@dupont@exemple.fr"},
      {"empty local part", Json{{"destinataires", {"@exemple.fr"}}}, "Email invalide: @exemple.fr"},
      {"not a text", Json{{"destinataires", {42}}}, "Email invalide: 42"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = send(c.body);
    EXPECT_EQ(res.status, 400) << res.body;
    EXPECT_EQ(res.json()["error"], c.error) << res.body;
  }
  // Refusal comes before any attempt, so not even a failed sending is logged.
  EXPECT_EQ(count("email_logs"), 0);
  EXPECT_TRUE(relay.received(address).is_null());
}

TEST_F(BilanEmail, PartialSendingWithTheStoredDocxWhenConversionIsOff) {
  // The address made with "refuse" is the one the relay turns down. It sits between the two good
  // ones, so the last recipient shows that sending goes on after a failure.
  const auto other = MailRelay::unique_address("medecin"), refused = MailRelay::unique_address("refuse");
  const auto res = send(Json{{"destinataires", {address, refused, other}}, {"message_personnalise", "Cordialement."}});
  ASSERT_EQ(res.status, 200) << res.body;
  const auto answer = res.json();
  EXPECT_EQ(answer["success"], true);
  EXPECT_EQ(answer["message"], "Email envoyé à 3 destinataire(s)");
  // The message counts the 3 addresses asked for, while email_ids holds one entry for each of the
  // 2 mails that went out.
  ASSERT_EQ(answer["email_ids"].size(), 2u);
  for (const auto& to : {address, other}) {
    SCOPED_TRACE(to);
    const auto files = attachments_of(to);
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0]["filename"], "bilan_" + std::to_string(bilan) + "_DURAND.docx");
    EXPECT_EQ(files[0]["contentType"], kBilanDocxType);
    EXPECT_EQ(MailRelay::attachment_content(files[0]), std::string(report.begin(), report.end()));
    EXPECT_NE(relay.received(to)["html"].get<std::string>().find("Cordialement."), std::string::npos);
  }
  // The refused recipient still leaves a trace: exactly one log row for this assessment with the
  // status "echec".
  EXPECT_EQ(count("email_logs", "bilan_id = :b AND type_email = :t AND statut = :s",
                  {{"b", bilan}, {"t", "bilan"}, {"s", "echec"}}),
            1);
}

TEST_F(BilanEmail, WithoutReportTheMailGoesAloneAndNobodyReachedIsAFailure) {
  {
    auto s = app->db->session();
    s.execute("UPDATE bilans SET rapport_ia_docx_path = NULL WHERE id = :id", {{"id", bilan}});
    s.commit();
  }
  auto res = send(Json{{"destinataires", {address}}});
  ASSERT_EQ(res.status, 200) << res.body;
  // attachments_of also fails the test if no mail arrived, so this checks both that the message
  // came and that it carried nothing.
  EXPECT_TRUE(attachments_of(address).empty());

  // One refusal among several still answers 200, but when the sole recipient is refused nobody is
  // reached and the answer is a 500.
  res = send(Json{{"destinataires", {MailRelay::unique_address("refuse")}}});
  EXPECT_EQ(res.status, 500);
  EXPECT_EQ(res.json(), (Json{{"success", false}, {"error", "Aucun email envoyé"}}));
}

// The mail announces the report only when it carries it, whatever the practice's own text says, and the
// page tells before sending when no report will go with the message.
TEST_F(BilanEmail, TheMailSaysWhatItCarries) {
  struct Case {
    const char* name;
    std::string sql;  // run before sending (":b" the assessment, ":c" the practice)
    bool delete_file;
    bool attached;
    const char* page_note;  // what the page shows beside the form, or nullptr when only its script knows
  };
  // The cases share one assessment and build on each other, so their order counts. The second
  // deletes the file, the third clears the path, and the fourth changes just the practice's text,
  // relying on the report already being gone.
  const std::vector<Case> cases{
      {"report stored", "", false, true, "Le rapport sera joint au message."},
      {"report file gone", "", true, false, nullptr},
      {"no report", "UPDATE bilans SET rapport_ia_docx_path = NULL WHERE id = :b", false, false,
       "Aucun rapport enregistré : le message partira sans pièce jointe."},
      {"practice text announcing a file, no report",
       "UPDATE parametres_email SET template_envoi_bilan = '<p>Veuillez trouver ci-joint le bilan de "
       "{{ patient.prenom }}.</p>' WHERE cabinet_id = :c",
       false, false, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (!c.sql.empty()) {
      auto s = app->db->session();
      // Each statement uses one placeholder, and the one found in its text decides whether the
      // practice's or the assessment's id is bound.
      const bool practice = c.sql.find(":c") != std::string::npos;
      s.execute(c.sql, {{practice ? "c" : "b", practice ? principal.id : bilan}});
      s.commit();
    }
    if (c.delete_file) {
      ASSERT_TRUE(app->storage->delete_file(docx_path));
    }
    if (c.page_note) {
      const auto page = as(test::login::praticien).get("/bilans/bilan/" + std::to_string(bilan));
      ASSERT_EQ(page.status, 200);
      EXPECT_NE(page.body.find(c.page_note), std::string::npos);
    }
    // A new address for each case, so the mail read back below is the one this case sent.
    const auto to = MailRelay::unique_address();
    const auto res = send(Json{{"destinataires", {to}}});
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.json()["piece_jointe"], c.attached);
    EXPECT_EQ(attachments_of(to).size(), c.attached ? 1u : 0u);
    const std::string html = relay.received(to)["html"].get<std::string>();
    // "ci-joint" must appear exactly when a file is attached. In the last case the practice's own
    // text contains it, and it still must not reach the recipient.
    EXPECT_EQ(html.find("ci-joint") != std::string::npos, c.attached) << html;
    EXPECT_EQ(html.find("Son compte rendu n'est pas joint à ce message.") != std::string::npos, !c.attached) << html;
    EXPECT_NE(html.find("Chloé"), std::string::npos);
  }
}

TEST_F(BilanEmail, ReportConvertedToPdfByTheDocumentServer) {
  convert_with("ok");
  const auto res = send(Json{{"destinataires", {address}}});
  ASSERT_EQ(res.status, 200) << res.body;
  const auto files = attachments_of(address);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["filename"], "bilan_" + std::to_string(bilan) + "_DURAND.pdf");
  EXPECT_EQ(files[0]["contentType"], "application/pdf");
  // The converted bytes cannot be compared with the DOCX, so the check is the signature that opens
  // a PDF file.
  EXPECT_EQ(MailRelay::attachment_content(files[0]).substr(0, 5), "%PDF-");
}

// The sender sees no error when conversion fails: the answer is still 200, and the .docx name
// shows that the stored report went instead.
TEST_F(BilanEmail, AFailedConversionFallsBackToTheDocx) {
  convert_with("error-4");
  const auto res = send(Json{{"destinataires", {address}}});
  ASSERT_EQ(res.status, 200) << res.body;
  const auto files = attachments_of(address);
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["filename"], "bilan_" + std::to_string(bilan) + "_DURAND.docx");
}

TEST_F(BilanEmail, WhoMayReachTheAssessment) {
  std::int64_t colleague_bilan = 0, neighbour_bilan = 0;
  {
    auto s = app->db->session();
    // The colleague works in the same practice and the assessment concerns the same patient, so
    // what sets it apart is its practitioner. The neighbour's differs in practice, patient and
    // practitioner.
    const auto colleague = add_user(principal.id, "praticien2", "Praticien");
    colleague_bilan = test::make_bilan(s, principal.id, patient, colleague);
    const auto neighbour_patient = test::make_patient(s, voisin.id, voisin.admin, "VOISIN");
    neighbour_bilan = test::make_bilan(s, voisin.id, neighbour_patient, voisin.praticien);
    s.commit();
  }
  struct Case {
    const char* name;
    std::int64_t bilan;
    int status;
    // Without a value, the status alone is checked and the wording is left open.
    std::optional<std::string> error;
  };
  // The missing id is taken 1000 past the last assessment created, so that it matches no row. It
  // must give 404, where an existing but forbidden assessment gives 403.
  const std::vector<Case> cases{
      {"a colleague's unshared assessment", colleague_bilan, 403, "Accès refusé"},
      {"another practice's", neighbour_bilan, 403, std::nullopt},
      {"missing", neighbour_bilan + 1000, 404, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Reading the dialog's information and sending must refuse alike, so both routes are tried for
    // each case.
    const auto info = as(test::login::praticien).get(url("email-info", c.bilan));
    EXPECT_EQ(info.status, c.status) << info.body;
    const auto sent =
        as(test::login::praticien).post_json(url("send-email", c.bilan), Json{{"destinataires", {address}}});
    EXPECT_EQ(sent.status, c.status) << sent.body;
    if (c.error) {
      EXPECT_EQ(info.json()["error"], *c.error);
      EXPECT_EQ(sent.json()["error"], *c.error);
    }
  }
  EXPECT_EQ(count("email_logs"), 0);
}

}  // namespace
}  // namespace qn::bilan_email
