// The document pages and their JSON endpoints through the real application: who may reach a patient's
// documents (the owner, a colleague with and without a sharing grant, an administrator without one, a
// secretary, a user of another practice), the creation of prescriptions and certificates through the
// forms, and the answers of the template endpoints.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/models/document.hpp"
#include "app/models/parametres_orthoptiste.hpp"
#include "app/models/patient.hpp"
#include "app/services/records/document_service.hpp"
#include "app/utils/dates.hpp"
#include "app/models/sharing.hpp"
#include "framework/http/test_client.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/html_elements.hpp"
#include "tests/support/patient_records.hpp"
#include "tests/support/sign_in.hpp"

namespace qn {
namespace {

// Turns the three escaped spellings of the apostrophe back into the character, so that French
// messages can be searched for as written. Other entities stay escaped.
std::string readable(std::string s) {
  for (const std::string entity : {"&#39;", "&#x27;", "&apos;"}) {
    // The search resumes where the replacement was made. It ends because an apostrophe contains
    // none of the entities.
    for (auto pos = s.find(entity); pos != std::string::npos; pos = s.find(entity, pos)) s.replace(pos, entity.size(), "'");
  }
  return s;
}

// The practice's patient belongs to `owner`, who opened patients to `granted`; the administrator and
// `colleague` have no grant.
class DocumentPages : public test::AppTest {
 protected:
  void SetUp() override {
    // Must run first: the application, the principal's practice and the neighbouring practice used
    // below come from the base fixture.
    AppTest::SetUp();
    cabinet = principal.id;
    owner = add_user(cabinet, "doc_owner", "Praticien");
    colleague = add_user(cabinet, "doc_colleague", "Praticien");
    granted = add_user(cabinet, "doc_granted", "Praticien");
    secretary = add_user(cabinet, "doc_secretary", "Secrétaire");
    // The only user here who belongs to the other practice, hence the "introuvable" answers in the
    // table below.
    stranger = add_user(voisin.id, "doc_stranger", "Praticien");
    auto s = app->db->session();
    models::PractitionerSharingGrant g;
    g.cabinet_id = cabinet;
    g.grantor_id = owner;
    g.grantee_id = granted;
    g.can_access_patients = true;
    g.view_patients = true;
    s.insert(models::PractitionerSharingGrant::kTable, models::PractitionerSharingGrant::fields().insert_params(g));
    patient_id = test::make_patient(s, cabinet, owner, "MARTIN", "Paul");
    models::Document d;
    d.cabinet_id = cabinet;
    d.patient_id = patient_id;
    d.created_by_id = owner;
    d.type_document = models::kAttestation;
    d.contenu = "Certifié.";
    document_id = models::Document::create(s, d).id;
    // The requests do not use this session, so the grant, the patient and the document must be
    // committed before a test sends one.
    s.commit();
  }

  // Loads another page as the same user to read the message left by a redirect. The unusual status
  // filter is there to keep the list itself from adding text that a search could match.
  std::string flashed(const std::string& login) {
    return readable(as(login).get("/patients/patients?status=zzz-no-such").body);
  }

  std::int64_t cabinet = 0, owner = 0, colleague = 0, granted = 0, secretary = 0, stranger = 0;
  std::int64_t patient_id = 0, document_id = 0;
};

const std::string kRefused = "Accès refusé. Ce patient ne vous appartient pas.";
// The table below expects this one for the secretary, with a redirect to the dashboard, and the
// one above for a practitioner or administrator who may not reach the patient, with a redirect to
// the patient list.
const std::string kNoRight = "Accès refusé. Permissions insuffisantes.";

// One row of the access table. Rows are written by position, so a new field must go at the end or
// every row changes meaning.
struct AccessCase {
  std::string name;
  std::string login;
  std::string method;
  std::string path;  // {p}: the patient, {d}: the document
  int status;
  std::string location;  // "list", "dashboard", "patient" or "" (none)
  std::string message;   // flashed after a redirect, shown on a page, or the JSON error
};

// The fixture is built again for each row, so the row that deletes the document does not affect
// the others.
class DocumentAccess : public DocumentPages, public ::testing::WithParamInterface<AccessCase> {};

// Sends one request as the row's user, then checks the status, the redirect, the message and
// finally whether the document is still in the database. That last check runs for each row, so a
// refusal that deleted the document anyway would fail.
TEST_P(DocumentAccess, AnswersAsTheRulesSay) {
  const auto& c = GetParam();
  std::string url = c.path;
  // Replaces each mark once at most and leaves a path without marks as it is. With document 7,
  // "/documents/{d}/print" becomes "/documents/7/print".
  for (const auto& [mark, id] : {std::pair{std::string("{p}"), patient_id}, std::pair{std::string("{d}"), document_id}}) {
    if (const auto pos = url.find(mark); pos != std::string::npos) url.replace(pos, mark.size(), std::to_string(id));
  }
  // "admin" in the table is a short form for the login the fixtures define; the other rows give
  // the login itself.
  const std::string login = c.login == "admin" ? std::string(test::login::admin) : c.login;
  auto& client = as(login);
  // "JSON" is not an HTTP method but means a POST with a JSON body, which only the preview
  // endpoint needs. Anything other than "GET" and "JSON" is a form POST without fields.
  http::TestResponse res = c.method == "GET"    ? client.get(url)
                           : c.method == "JSON" ? client.post_json(url, {{"content", "{{PATIENT}}"}, {"patient_id", patient_id}})
                                                : client.post(url, {});
  EXPECT_EQ(res.status, c.status) << readable(res.body);
  // The lookup with at() throws on an unknown name, so a misspelt place in a row fails instead of
  // passing unnoticed.
  const std::map<std::string, std::string> places{{"list", "/patients/patients"},
                                                  {"dashboard", "/dashboard"},
                                                  {"patient", "/patients/patient/" + std::to_string(patient_id)}};
  if (!c.location.empty()) {
    EXPECT_EQ(res.location(), places.at(c.location));
  }
  if (c.method == "JSON") {
    const auto body = res.json();
    // The answer has either an error or a result, and the whole text must match. For the owner,
    // "{{PATIENT}}" must come back as exactly "Paul MARTIN".
    EXPECT_EQ(body.contains("error") ? body["error"].get<std::string>() : body["result"].get<std::string>(), c.message);
  } else {
    // A page shown directly holds its message; after a redirect the message appears only on the
    // next page the user loads.
    const std::string shown = res.status == 200 ? readable(res.body) : flashed(login);
    EXPECT_NE(shown.find(c.message), std::string::npos) << "expected: " << c.message << "\n" << shown;
  }
  // The status alone cannot tell a deletion from a refusal, as both redirect with 302. Only a
  // deletion leads to the patient's page: "delete_granted" must leave 0 rows, while
  // "delete_colleague", sent to the list, must leave 1.
  const bool removed = c.path.ends_with("/delete") && c.status == 302 && c.location == "patient";
  EXPECT_EQ(count("documents", "id = :id", {{"id", document_id}}), removed ? 0 : 1);
}

// The last argument names each test after its row, so row names must be unique.
INSTANTIATE_TEST_SUITE_P(
    Routes, DocumentAccess,
    ::testing::Values(
        AccessCase{"list_owner", "doc_owner", "GET", "/documents/patient/{p}", 200, "", "Paul MARTIN"},
        AccessCase{"list_granted", "doc_granted", "GET", "/documents/patient/{p}", 200, "", "Paul MARTIN"},
        AccessCase{"list_colleague", "doc_colleague", "GET", "/documents/patient/{p}", 302, "list", kRefused},
        AccessCase{"list_admin", "admin", "GET", "/documents/patient/{p}", 302, "list", kRefused},
        AccessCase{"list_secretary", "doc_secretary", "GET", "/documents/patient/{p}", 302, "dashboard", kNoRight},
        AccessCase{"list_stranger", "doc_stranger", "GET", "/documents/patient/{p}", 302, "list", "Patient introuvable."},
        AccessCase{"create_granted", "doc_granted", "GET", "/documents/ordonnance/create/{p}", 200, "", "Nouvelle Ordonnance"},
        AccessCase{"create_colleague", "doc_colleague", "GET", "/documents/attestation/create/{p}", 302, "list", kRefused},
        AccessCase{"create_secretary", "doc_secretary", "GET", "/documents/ordonnance/create/{p}", 302, "dashboard", kNoRight},
        AccessCase{"create_stranger", "doc_stranger", "GET", "/documents/attestation/create/{p}", 302, "list",
                   "Patient introuvable."},
        AccessCase{"print_granted", "doc_granted", "GET", "/documents/{d}/print", 200, "", "Certifié."},
        AccessCase{"print_admin", "admin", "GET", "/documents/{d}/print", 302, "list", kRefused},
        AccessCase{"print_stranger", "doc_stranger", "GET", "/documents/{d}/print", 302, "list", "Document introuvable."},
        AccessCase{"edit_owner", "doc_owner", "GET", "/documents/{d}/edit", 200, "", "Modifier Attestation"},
        AccessCase{"edit_colleague", "doc_colleague", "GET", "/documents/{d}/edit", 302, "list", kRefused},
        AccessCase{"edit_secretary", "doc_secretary", "GET", "/documents/{d}/edit", 302, "dashboard", kNoRight},
        AccessCase{"delete_colleague", "doc_colleague", "POST", "/documents/{d}/delete", 302, "list", kRefused},
        AccessCase{"delete_stranger", "doc_stranger", "POST", "/documents/{d}/delete", 302, "list", "Document introuvable."},
        AccessCase{"delete_secretary", "doc_secretary", "POST", "/documents/{d}/delete", 302, "dashboard", kNoRight},
        AccessCase{"delete_granted", "doc_granted", "POST", "/documents/{d}/delete", 302, "patient", "Document supprimé."},
        AccessCase{"settings_owner", "doc_owner", "GET", "/documents/settings", 200, "", "Configuration Documents"},
        AccessCase{"settings_secretary", "doc_secretary", "GET", "/documents/settings", 302, "dashboard", "Accès réservé."},
        AccessCase{"preview_owner", "doc_owner", "JSON", "/documents/api/preview-placeholders", 200, "", "Paul MARTIN"},
        AccessCase{"preview_admin", "admin", "JSON", "/documents/api/preview-placeholders", 403, "", kRefused},
        AccessCase{"preview_colleague", "doc_colleague", "JSON", "/documents/api/preview-placeholders", 403, "", kRefused},
        AccessCase{"preview_stranger", "doc_stranger", "JSON", "/documents/api/preview-placeholders", 404, "",
                   "Patient non trouvé"}),
    [](const auto& info) { return info.param.name; });

// Only text that parses as a JSON list, or no text at all, gives a prescription. Valid JSON of
// another shape is refused just like broken JSON.
TEST_F(DocumentPages, PrescriptionCreationStoresTheLinesOrRefusesWhatIsNoList) {
  struct Case {
    std::string name, lines;
    bool created;
    std::string stored;  // the stored content when created
  };
  const std::vector<Case> cases{
      {"two_lines", R"([{"acte":"Rééducation","posologie":"10 séances"},{"acte":"Bilan"}])", true,
       R"([{"acte":"Rééducation","posologie":"10 séances"},{"acte":"Bilan"}])"},
      {"empty", "", true, "[]"},
      {"not_json", "[{acte", false, ""},
      {"object_not_list", R"({"acte":"Bilan"})", false, ""},
  };
  auto& client = as("doc_owner");
  const std::string url = "/documents/ordonnance/create/" + std::to_string(patient_id);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Counted anew for each case, because the accepted cases before it have already added
    // prescriptions.
    const auto before = count("documents", "type_document = 'ordonnance'");
    auto res = client.post(url, {{"date_document", "2026-01-05"}, {"lieu_signature", "Lyon"}, {"lignes_json", c.lines}});
    if (c.created) {
      ASSERT_EQ(res.status, 302) << readable(res.body);
      auto s = app->db->session();
      // The highest id is the document just created, since nothing else inserts one between the
      // request and this query.
      const auto id = s.query_one("SELECT MAX(id) AS id FROM documents")->get<std::int64_t>("id");
      EXPECT_EQ(res.location(), "/documents/" + std::to_string(id) + "/print");
      const auto d = models::Document::find(s, id).value();
      // Compared as parsed JSON, so spacing and the order of keys do not matter. An empty field
      // must have been stored as "[]", because empty text would not parse here.
      EXPECT_EQ(nlohmann::json::parse(d.contenu.value()), nlohmann::json::parse(c.stored));
      EXPECT_EQ(d.lieu_signature.value_or(""), "Lyon");
      EXPECT_NE(flashed("doc_owner").find("Ordonnance créée avec succès."), std::string::npos);
    } else {
      // A refused form is answered with a page carrying the error, at status 200, not with a
      // redirect. The status alone therefore does not show the refusal.
      EXPECT_EQ(res.status, 200);
      EXPECT_NE(readable(res.body).find("Erreur lors de la création de l'ordonnance."), std::string::npos);
      EXPECT_EQ(count("documents", "type_document = 'ordonnance'"), before);
    }
  }
}

// Follows one certificate through creation, editing and printing. Creation stores the patient's
// name in place of the placeholder; editing stores the placeholder as typed, and the name is
// filled in when the page is printed.
TEST_F(DocumentPages, CertificateKeepsNoPlaceholderButItsEditDoesAndPrintsTheName) {
  auto& client = as("doc_owner");
  auto res = client.post("/documents/attestation/create/" + std::to_string(patient_id),
                         {{"date_document", "2026-01-05"}, {"contenu", "Je certifie que {{PATIENT}} est suivi."}});
  ASSERT_EQ(res.status, 302) << readable(res.body);
  auto s = app->db->session();
  const auto id = s.query_one("SELECT MAX(id) AS id FROM documents")->get<std::int64_t>("id");
  EXPECT_EQ(models::Document::find(s, id)->contenu.value_or(""), "Je certifie que Paul MARTIN est suivi.");
  // Creation must already have recorded a Word file, otherwise clearing the path below would prove
  // nothing about the edit.
  EXPECT_TRUE(models::Document::find(s, id)->docx_path.has_value());
  // Forget the Word file: the edit below must write it again.
  s.execute("UPDATE documents SET docx_path = NULL WHERE id = :id", {{"id", id}});
  // The edit request must find the path already cleared; only then does a path present afterwards
  // come from the edit.
  s.commit();

  // Without a text the certificate is not accepted: the answer is a page at 200, where a creation
  // would redirect with 302.
  auto missing = client.post("/documents/attestation/create/" + std::to_string(patient_id), {{"date_document", "2026-01-05"}});
  EXPECT_EQ(missing.status, 200);

  const std::string base = "/documents/" + std::to_string(id);
  auto edited = client.post(base + "/edit", {{"date_document", "2026-01-06"}, {"contenu", "Vu {{PATIENT}}."}});
  ASSERT_EQ(edited.status, 302) << readable(edited.body);
  // The same session reads the row again and sees what the request stored.
  EXPECT_EQ(models::Document::find(s, id)->contenu.value_or(""), "Vu {{PATIENT}}.");
  EXPECT_TRUE(models::Document::find(s, id)->docx_path.has_value());
  EXPECT_NE(readable(client.get(base + "/print").body).find("Vu Paul MARTIN."), std::string::npos);
}

// Gives a valid JSON list nested to the given depth: nested_text(3) is "[[[]]]". Only the depth
// can be the reason for a refusal.
std::string nested_text(std::size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// A prescription's lines and a prescription template's content are JSON carried as text: read with the
// bound of a body, and a template's content must be a list.
TEST_F(DocumentPages, LinesAndTemplateContentNestedTooDeepAreRefusedAndReadBackAsNoLines) {
  auto& client = as("doc_owner");
  const std::string deep_text = "Données JSON trop imbriquées (64 niveaux au plus).";
  // A form field of 100,000 levels is beyond the form's own size bound (413) before it is read as JSON.
  for (const auto& [levels, status] : std::vector<std::pair<std::size_t, int>>{{65, 400}, {100'000, 413}}) {
    SCOPED_TRACE(levels);
    const auto before = count("documents", "type_document = 'ordonnance'");
    auto res = client.post("/documents/ordonnance/create/" + std::to_string(patient_id),
                           {{"date_document", "2026-01-05"}, {"lignes_json", nested_text(levels)}});
    EXPECT_EQ(res.status, status);
    // The message about nesting belongs to the JSON reader. At 413 the form was turned away before
    // that, so there is no such message to look for.
    if (status == 400) {
      EXPECT_NE(readable(res.body).find(deep_text), std::string::npos);
    }
    EXPECT_EQ(count("documents", "type_document = 'ordonnance'"), before);

    // Here the nested text travels as one string inside a JSON body, so the body itself is
    // shallow. Both depths reach the check on the content and get the same 400, unlike the form
    // above.
    res = client.post_json("/documents/api/templates", {{"type_document", "ordonnance"}, {"contenu", nested_text(levels)}});
    EXPECT_EQ(res.status, 400);
    EXPECT_EQ(res.json()["error"], deep_text);
  }
  // The content is kept as a JSON value and not as a string, so that a case can send either a real
  // list or a list written as text.
  struct ContentCase {
    const char* name;
    nlohmann::json contenu;
    int status;
  };
  for (const auto& c : std::vector<ContentCase>{{"list", nlohmann::json::array({{{"acte", "Bilan"}}}), 200},
                                                {"list as text", R"([{"acte":"Bilan"}])", 200},
                                                {"text that is no JSON", "Séances", 400},
                                                {"object", {{"acte", "Bilan"}}, 400},
                                                {"object as text", R"({"acte":"Bilan"})", 400}}) {
    SCOPED_TRACE(c.name);
    auto res = client.post_json("/documents/api/templates", {{"type_document", "ordonnance"}, {"contenu", c.contenu}});
    ASSERT_EQ(res.status, c.status) << res.body;
    // A refused template has no id to read back.
    if (c.status != 200) continue;
    // Both accepted forms, the list and the list as text, must read back as the same JSON list.
    const auto read = client.get("/documents/api/template/" + std::to_string(res.json()["id"].get<std::int64_t>()));
    EXPECT_EQ(read.json()["contenu"], nlohmann::json::parse(R"([{"acte":"Bilan"}])"));
  }

  // Stored before the check: every page that reads the template's content answers, showing no lines.
  std::int64_t id = 0;
  {
    // Inserted through the model, because the endpoint would refuse this content with the 400
    // checked above.
    auto s = app->db->session();
    models::DocumentTemplate t;
    t.cabinet_id = cabinet;
    t.type_document = models::kOrdonnance;
    t.titre = "Ancien";
    t.contenu = nested_text(100'000);
    id = models::DocumentTemplate::create(s, t).id;
    s.commit();
  }
  const auto read = client.get("/documents/api/template/" + std::to_string(id));
  ASSERT_EQ(read.status, 200);
  // Content nested too deep is read as an empty list and not as an error, so one old template does
  // not block the settings page or the creation form below.
  EXPECT_EQ(read.json()["contenu"], nlohmann::json::array());
  EXPECT_EQ(client.get("/documents/settings").status, 200);
  EXPECT_EQ(client.get("/documents/ordonnance/create/" + std::to_string(patient_id)).status, 200);
}

// The steps build on each other: the template created first is renamed, must survive the refused
// calls, is counted with the defaults and is then deleted. Moving a step changes the counts and
// ids that later ones expect.
TEST_F(DocumentPages, TemplateEndpointsAnswer) {
  auto& client = as("doc_owner");
  auto created = client.post_json("/documents/api/templates",
                                  {{"type_document", "attestation"}, {"titre", "Suivi"}, {"contenu", "{{PATIENT}}"}});
  ASSERT_EQ(created.status, 200) << created.body;
  const auto id = created.json()["id"].get<std::int64_t>();
  const std::string url = "/documents/api/template/" + std::to_string(id);
  EXPECT_EQ(client.get(url).json()["titre"], "Suivi");

  // Sends the title alone. The content read back below must be unchanged, so a field left out of a
  // change is kept, not cleared.
  EXPECT_EQ(client.send_json("PUT", url, {{"titre", "Suivi annuel"}}).json()["success"], true);
  const auto read = client.get(url).json();
  EXPECT_EQ(read["titre"], "Suivi annuel");
  EXPECT_EQ(read["contenu"], "{{PATIENT}}");

  struct Refusal {
    std::string name, login, method;
    int status;
    std::string error;
  };
  // A user of another practice gets 404, as if the template did not exist, while a secretary of
  // the same practice gets 403.
  for (const auto& c : std::vector<Refusal>{{"other_practice_reads", "doc_stranger", "GET", 404, "Template non trouvé"},
                                            {"secretary_changes", "doc_secretary", "PUT", 403, "Accès refusé"},
                                            {"other_practice_deletes", "doc_stranger", "DELETE", 404, "Template non trouvé"}}) {
    SCOPED_TRACE(c.name);
    auto& other = as(c.login);
    // The title sent here would show up in the check after the loop if a refused change had been
    // applied after all.
    auto res = c.method == "GET" ? other.get(url) : other.send_json(c.method, url, {{"titre", "X"}});
    EXPECT_EQ(res.status, c.status);
    EXPECT_EQ(res.json()["error"], c.error);
  }
  // Also shows that the refused deletion left the template in place.
  EXPECT_EQ(client.get(url).json()["titre"], "Suivi annuel");

  auto defaults = client.post_json("/documents/api/templates/generate-defaults", nlohmann::json::object());
  ASSERT_EQ(defaults.status, 200) << defaults.body;
  EXPECT_EQ(defaults.json()["count"], 4);
  EXPECT_EQ(defaults.json()["message"], "4 modèles par défaut créés");
  // The four defaults plus the template created at the start, which is still there; none of the
  // refused calls added or removed one.
  EXPECT_EQ(count("document_templates", "cabinet_id = :c", {{"c", cabinet}}), 5);

  // A deleted template must no longer be readable, even by the user who created it.
  EXPECT_EQ(client.send_json("DELETE", url, nlohmann::json::object()).json()["success"], true);
  EXPECT_EQ(client.get(url).status, 404);

  // A title longer than its column is the user's to shorten: a 400 naming the field, nothing stored, and
  // no database text in the answer; a change the same.
  const std::string long_title(30000, 't');
  // Taken after the deletion, so the expected number here is 4, not 5.
  const auto templates_before = count("document_templates", "cabinet_id = :c", {{"c", cabinet}});
  // Both requests are sent while this list is built, before the first check runs. The change
  // targets id + 1, the first default template, because the template with id itself is already
  // deleted; this relies on ids being given in sequence.
  for (const auto& [name, res] : std::vector<std::pair<std::string, http::TestResponse>>{
           {"create", client.post_json("/documents/api/templates",
                                       {{"type_document", "attestation"}, {"titre", long_title}, {"contenu", "x"}})},
           {"change", client.send_json("PUT", "/documents/api/template/" + std::to_string(id + 1),
                                       {{"titre", long_title}})}}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(res.status, 400) << res.body;
    EXPECT_EQ(res.json()["error"], "Texte trop long pour le champ « titre ».");
  }
  EXPECT_EQ(count("document_templates", "cabinet_id = :c", {{"c", cabinet}}), templates_before);

  // The patient is asked for even when there is no content to replace, so the missing id is what
  // the error names.
  auto no_patient = client.post_json("/documents/api/preview-placeholders", {{"content", ""}});
  EXPECT_EQ(no_patient.status, 400);
  EXPECT_EQ(no_patient.json()["error"], "patient_id requis");
}

// After a deletion the user returns to the page named by the Referer header only if it lies on
// this site, and otherwise to the patient's page. The document is deleted in either case.
TEST_F(DocumentPages, DeletionGoesBackOnlyToAPageOfThisSite) {
  struct Case {
    std::string name, referer, location;
  };
  const std::string patient_page = "/patients/patient/" + std::to_string(patient_id);
  const std::string list = "/documents/patient/" + std::to_string(patient_id);
  const std::vector<Case> cases{{"none", "", patient_page},
                                {"local_path", list, list},
                                {"own_host", "http://localhost" + list, list},
                                {"other_host", "http://evil.example" + list, patient_page},
                                {"host_prefix", "http://localhost.evil.example/x", patient_page},
                                {"protocol_relative", "//evil.example/x", patient_page},
                                {"backslash", "/\\evil.example/x", patient_page}};
  auto& client = as("doc_owner");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto s = app->db->session();
    // Each case deletes its document, so each needs a new one. It has no content, which deletion
    // does not need.
    models::Document d;
    d.cabinet_id = cabinet;
    d.patient_id = patient_id;
    d.created_by_id = owner;
    d.type_document = models::kAttestation;
    const auto id = models::Document::create(s, d).id;
    s.commit();
    http::Headers headers;
    // The "none" case sends no header at all, which differs from sending an empty one.
    if (!c.referer.empty()) headers.set("Referer", c.referer);
    auto res = client.post("/documents/" + std::to_string(id) + "/delete", {}, headers);
    EXPECT_EQ(res.status, 302);
    EXPECT_EQ(res.location(), c.location);
    EXPECT_EQ(count("documents", "id = :id", {{"id", id}}), 0);
  }
}

// The text of the first element carrying `css_class` (among its classes), or nothing.
std::optional<std::string> text_of_class(const std::vector<test::HtmlElement>& page, const std::string& css_class) {
  for (const auto& e : page) {
    const auto it = e.attributes.find("class");
    if (it == e.attributes.end()) continue;
    // The spaces on both sides make the search match whole class names: "document-line" is not
    // found in "document-lines".
    const std::string classes = " " + it->second + " ";
    if (classes.find(" " + css_class + " ") != std::string::npos) return e.text;
  }
  // No element at all differs from an element with empty text; the check for a missing RPPS number
  // relies on this.
  return std::nullopt;
}

// An empty `rpps` means that the practice has no number, and an empty `lieu` that the document
// names no signing place. In the second case the signed line must use the practice's default city.
struct PrintCase {
  const char* name;
  const char* type;
  std::string contenu;
  std::optional<std::string> rpps;
  std::optional<std::string> lieu;
  std::string title;
  std::vector<std::string> body;  // texts the body shows, as typed
  std::string signed_line;
};

// The printouts carry what their Word file carries: the letterhead with the RPPS number (only when set),
// the patient, the title, the body and the signature block; what users typed is shown as text.
TEST_F(DocumentPages, PrintViewsShowTitleRppsAndSignatureBlock) {
  // The second prescription line uses the key "designation" where the first uses "acte"; both must
  // appear on the printout. The certificate has no signing place, so its line says "Villeurbanne",
  // the default city set below, while "Bron" in the last case must win over that default.
  const std::vector<PrintCase> cases{
      {"prescription", models::kOrdonnance,
       R"([{"acte": "Bilan orthoptique <b>complet</b>", "posologie": "10 séances"}, {"designation": "Rééducation"}])",
       "10003456789", "Lyon", "ORDONNANCE", {"Bilan orthoptique <b>complet</b>", "Posologie : 10 séances", "Rééducation"},
       "Fait à Lyon, le 15/12/2026"},
      {"certificate", models::kAttestation, "Je certifie que {{PATIENT}} <script>alert(1)</script> est suivi.",
       "10003456789", std::nullopt, "ATTESTATION", {"Je certifie que Paul MARTIN <script>alert(1)</script> est suivi."},
       "Fait à Villeurbanne, le 15/12/2026"},
      {"without RPPS", models::kAttestation, "Vu.", std::nullopt, "Bron", "ATTESTATION", {"Vu."},
       "Fait à Bron, le 15/12/2026"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::int64_t id = 0;
    {
      auto s = app->db->session();
      // The returned value is not used. The call comes before the UPDATE, which can only change a
      // settings row that already exists.
      models::ParametresOrthoptiste::get_parametres(s, cabinet);
      // Runs for each case, so a missing number is written as NULL and clears the one left by the
      // case before.
      s.execute("UPDATE parametres_orthoptiste SET prenom = 'Anne', nom = 'Durand', numero_rpps = :rpps, "
                "ville_signature_defaut = 'Villeurbanne', telephone = '04 72 00 00 00' WHERE cabinet_id = :c",
                {{"rpps", c.rpps ? sql::Value(*c.rpps) : sql::Value()}, {"c", cabinet}});
      models::Document d;
      d.cabinet_id = cabinet;
      d.patient_id = patient_id;
      d.created_by_id = owner;
      d.type_document = c.type;
      d.contenu = c.contenu;
      d.date_document = utils::parse_day("2026-12-15").value();
      // Left unset when the case has no place, so that the printout has to fall back on the
      // practice's city.
      if (c.lieu) d.lieu_signature = *c.lieu;
      id = models::Document::create(s, d).id;
      s.commit();
    }
    const auto res = as("doc_owner").get("/documents/" + std::to_string(id) + "/print");
    ASSERT_EQ(res.status, 200) << res.body.substr(0, 300);
    const auto page = test::html_elements(res.body);
    EXPECT_EQ(text_of_class(page, "document-title"), c.title);
    EXPECT_EQ(text_of_class(page, "document-practitioner"), "ANNE DURAND");
    EXPECT_EQ(text_of_class(page, "document-phone"), "Tél : 04 72 00 00 00");
    // Without a number the element itself must be absent; a bare "RPPS : " label would fail.
    EXPECT_EQ(text_of_class(page, "document-rpps"), c.rpps ? std::optional("RPPS : " + *c.rpps) : std::nullopt);
    EXPECT_EQ(text_of_class(page, "document-patient-name"), "PAUL MARTIN");
    EXPECT_EQ(text_of_class(page, "document-birth"), "Né(e) le 01/01/1980");
    EXPECT_EQ(text_of_class(page, "document-date"), "Le 15/12/2026");
    EXPECT_EQ(text_of_class(page, "document-signed"), c.signed_line);
    EXPECT_EQ(text_of_class(page, "document-stamp"), "Signature et cachet");
    // The signature block keeps the name as typed, while the letterhead above shows the same name
    // in capitals.
    EXPECT_EQ(text_of_class(page, "document-signatory"), "Anne Durand");
    // Prescriptions show their lines in one element and other documents their text in another. If
    // the element is missing, the empty string makes the checks below fail with a message instead
    // of throwing.
    const std::string body = text_of_class(page, std::string(c.type) == models::kOrdonnance ? "document-lines"
                                                                                           : "document-text")
                                 .value_or("");
    for (const auto& shown : c.body) EXPECT_NE(body.find(shown), std::string::npos) << shown << " in " << body;
    // Typed markup stays text: no element or script comes from it.
    EXPECT_TRUE(test::executable_sinks(res.body).empty());
    // Had the typed tags been taken as markup, the page would contain a "b" element with the text
    // "complet".
    for (const auto& e : page) EXPECT_FALSE(e.tag == "b" && e.text == "complet");
  }
}

// The certificate page lists the placeholders a user may type, each one the service replaces.
TEST_F(DocumentPages, CertificatePageListsThePlaceholdersItReplaces) {
  const auto res = as("doc_owner").get("/documents/attestation/create/" + std::to_string(patient_id));
  ASSERT_EQ(res.status, 200);
  std::vector<std::string> listed;
  // Takes each "code" element of the page as a placeholder, so using that tag for anything else on
  // the page would break the comparison of sizes below.
  for (const auto& e : test::html_elements(res.body))
    if (e.tag == "code") listed.push_back(e.text);
  const auto help = services::DocumentService::placeholder_help();
  // The loop below indexes both lists with the same counter, so it must not start when their sizes
  // differ.
  ASSERT_EQ(listed.size(), help.size());
  auto s = app->db->session();
  const auto patient = models::Patient::find(s, patient_id).value();
  // A copy that is filled in memory and not saved. Each field a placeholder may draw on gets a
  // value, so an empty result below means that the placeholder is not handled.
  auto params = models::ParametresOrthoptiste::get_parametres(s, cabinet).value();
  params.prenom = "Anne";
  params.nom = "Durand";
  params.numero_rpps = "10003456789";
  params.numero_adeli = "123456789";
  params.adresse = "1 rue de la Paix";
  params.telephone = "0102030405";
  params.email = "cabinet@example.org";
  params.ville_signature_defaut = "Lyon";
  for (std::size_t i = 0; i < help.size(); ++i) {
    // The order must match too, not only the set of names.
    EXPECT_EQ(listed[i], help[i].name);
    EXPECT_FALSE(help[i].label.empty()) << help[i].name;
    const std::string replaced = app->documents->replace_placeholders(help[i].name, &patient, &params);
    // An unknown placeholder would be left in the text as typed, so its name must be gone. The
    // next check makes sure that a value took its place.
    EXPECT_EQ(replaced.find(help[i].name), std::string::npos) << help[i].name;
    EXPECT_FALSE(replaced.empty()) << help[i].name;
  }
}

// Sets a footer of its own, removes it again and reads the same printed document after each step,
// so the change must reach documents that already exist.
TEST_F(DocumentPages, FooterWithoutTextGoesBackToTheDefault) {
  auto& client = as("doc_owner");
  ASSERT_EQ(client.send_json("PUT", "/documents/api/settings/footer", {{"footer_text", "Pied {{PATIENT}}"}}).status, 200);
  const std::string print = "/documents/" + std::to_string(document_id) + "/print";
  // The footer goes through the same replacement as the body, with the patient of the printed
  // document.
  EXPECT_NE(readable(client.get(print).body).find("Pied Paul MARTIN"), std::string::npos);
  // An object without "footer_text" is accepted as a request for the default, not refused as
  // incomplete.
  ASSERT_EQ(client.send_json("PUT", "/documents/api/settings/footer", nlohmann::json::object()).status, 200);
  EXPECT_NE(readable(client.get(print).body).find("Membre d'une association de gestion agréée"), std::string::npos);
  // The secretary belongs to the same practice, so it is the role that is refused here.
  auto refused = as("doc_secretary").send_json("PUT", "/documents/api/settings/footer", {{"footer_text", "X"}});
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.json()["error"], "Unauthorized");
}

}  // namespace
}  // namespace qn
