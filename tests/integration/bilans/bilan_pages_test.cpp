// The assessment pages through the real application, signed in through the login page: who may reach
// which page of an assessment (its author, a colleague it is shared with, one it is not, a secretary
// holding only the right to read, a user of another practice), creation with result files and template
// values, an edit that keeps what the page did not carry, validation, and both deletions.
#include <chrono>
#include <functional>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/models/assessment_type.hpp"
#include "app/models/bilan.hpp"
#include "app/models/bilan_template.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/sharing.hpp"
#include "app/models/user.hpp"
#include "app/services/form_templates/bilan_template_service.hpp"
#include "app/services/form_templates/template_service.hpp"
#include "framework/http/test_client.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/sql/statement_hook.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/patient_records.hpp"

namespace qn {
namespace {

using Json = nlohmann::ordered_json;

// Turns the three HTML spellings of an apostrophe back into the character, so a message such as
// "n'existe pas" can be searched for as it is written. No other entity is touched: "&lt;b&gt;"
// stays as it is, which lets the tests check escaping on the returned text.
std::string bilan_unescape(std::string s) {
  // Each search resumes where the last replacement was made. The apostrophe put there cannot start
  // an entity again, so the loop moves forward and ends.
  for (const std::string entity : {"&#39;", "&#x27;", "&apos;"})
    for (auto pos = s.find(entity); pos != std::string::npos; pos = s.find(entity, pos)) s.replace(pos, entity.size(), "'");
  return s;
}

// The practice's assessments are written by `author`, who opened them to `shared` and to `secretary`
// (whose role holds only the right to read assessments); `colleague` has no grant; `stranger` works in
// the other practice.
class BilanPages : public test::AppTest {
 protected:
  // Builds the cast for every case. The base SetUp has to run first, because `principal`, `voisin`
  // and `app` are used right after it. Rights then come from two separate sources: a grant from
  // the author opens the author's records, and the role's permissions say which actions are
  // possible. A case that changes one leaves the other in place.
  void SetUp() override {
    AppTest::SetUp();
    cabinet = principal.id;
    author = add_user(cabinet, "author", "Praticien");
    shared = add_user(cabinet, "shared", "Praticien");
    colleague = add_user(cabinet, "colleague", "Praticien");
    secretary = add_user(cabinet, "secretary", "Secrétaire");
    stranger = add_user(voisin.id, "stranger", "Praticien");
    auto s = app->db->session();
    // Both grantees get the same grant, so any difference between `shared` and `secretary` in the
    // access table comes from their roles and not from the sharing.
    for (auto grantee : {shared, secretary}) {
      models::PractitionerSharingGrant g;
      g.cabinet_id = cabinet;
      g.grantor_id = author;
      g.grantee_id = grantee;
      g.can_access_patients = true;
      g.can_access_bilans = true;
      s.insert(models::PractitionerSharingGrant::kTable, models::PractitionerSharingGrant::fields().insert_params(g));
    }
    // The secretary's role is given "read" on assessments and nothing more here; refusals to edit,
    // validate, create or delete depend on that. Adding a right to this role would change the
    // expected result of the secretary rows.
    const auto role = models::Role::find_by_name(s, models::roles::kSecretaire);
    models::Permission read;
    read.role_id = role->id;
    read.resource = "bilans";
    read.action = "read";
    read.created_at = sql::utc_now();
    s.insert("permissions", models::Permission::fields().insert_params(read));
    patient = test::make_patient(s, cabinet, author, "MARTIN", "Léa");
    // The users' rights and the patient are committed before the template is asked for, so the
    // requests made later through the application find them.
    s.commit();
    services::BilanTemplateService::get_or_create_default_template(s, author, cabinet, "orthoptique");
    // `value()` throws if the practice has no "orthoptique" type, so a broken setup stops here
    // instead of giving the cases a type id of 0.
    orthoptique = models::AssessmentType::get_by_technical_name(s, cabinet, "orthoptique").value().id;
  }

  // Writes an assessment of the fixture's one patient directly to the database, without going
  // through the creation page. The status and type are set by a separate update, and the commit
  // makes them visible to the next request. Several calls give several assessments of the same
  // patient, which the list test then moves to other patients.
  std::int64_t bilan_of(std::int64_t user, const std::string& statut = "brouillon") {
    auto s = app->db->session();
    const auto id = test::make_bilan(s, cabinet, patient, user);
    s.update("bilans", id, {{"statut", sql::Value(statut)}, {"assessment_type_id", sql::Value(orthoptique)}});
    s.commit();
    return id;
  }

  // The messages flashed to the user, as the next page shows them.
  std::string flashed(const std::string& login) { return bilan_unescape(as(login).get("/dashboard").body); }

  // Reads through a new session, so a test sees what the request left in the database and not an
  // object it loaded earlier.
  std::optional<models::Bilan> stored(std::int64_t id) {
    auto s = app->db->session();
    return models::Bilan::find(s, id);
  }

  // The author's template field of that technical name.
  models::BilanTemplateField template_field(const std::string& technical_name) {
    // Walks the tabs and fields of the author's default orthoptique template. An unknown technical
    // name throws, so a renamed built-in field fails loudly instead of comparing against a wrong
    // id.
    auto s = app->db->session();
    const auto t = services::BilanTemplateService::get_or_create_default_template(s, author, cabinet, "orthoptique");
    for (const auto& tab : t.tabs(s))
      for (const auto& f : tab.template_fields(s))
        if (f.technical_name == technical_name) return f;
    throw std::runtime_error("no field " + technical_name);
  }

  // A field of the author's own kind, added to the author's template.
  models::BilanTemplateField add_custom_field(const std::string& technical_name, const std::string& kind,
                                              Json properties = nullptr, bool enabled = true) {
    // The field goes into the first tab of the author's template, the same template that
    // colleagues with a grant use when they open the author's assessments. Passing `enabled` as
    // false gives a field that exists and can hold a value but is not offered on the page.
    auto s = app->db->session();
    const auto t = services::BilanTemplateService::get_or_create_default_template(s, author, cabinet, "orthoptique");
    const auto tabs = t.tabs(s);
    models::BilanTemplateField f;
    f.tab_id = tabs.front().id;
    f.field_type = kind;
    f.label = "Champ " + technical_name;
    f.technical_name = technical_name;
    f.properties = std::move(properties);
    // The high base puts added fields late in the tab, and the current count keeps successive
    // additions in order: with 12 fields listed the new one gets 912, and the next one 913.
    f.order = 900 + static_cast<int>(tabs.front().template_fields(s).size());
    f.enabled = enabled;
    f = models::BilanTemplateField::create(s, f);
    s.commit();
    return f;
  }

  // Returns the stored value as JSON. A missing row gives JSON null, so expecting `Json(nullptr)`
  // is how a test states that nothing is held for the field.
  Json value_of(std::int64_t bilan_id, std::int64_t field_id) {
    auto s = app->db->session();
    auto row = s.query_one("SELECT " + models::BilanFieldValue::fields().select_list() +
                               " FROM bilan_field_values WHERE bilan_id = :b AND field_id = :f",
                           {{"b", bilan_id}, {"f", field_id}});
    return row ? models::BilanFieldValue::fields().from_row(*row).get_value() : Json(nullptr);
  }

  // Stores a value through the template service instead of a page, which makes it possible to give
  // a disabled field a value that no form would have carried.
  void set_value(std::int64_t bilan_id, std::int64_t field_id, const Json& v) {
    auto s = app->db->session();
    services::BilanTemplateService::save_field_values(s, bilan_id, {{field_id, v}});
  }

  // The fields a valid submission carries, on top of which a case sets its own.
  http::MultiDict base_form() const {
    // Describes an ordinary save as a draft: "submit" is the plain save button, and the duration,
    // the files and the billing box are left out. Cases use `set` to replace an entry and `add` to
    // append one, which is how a group of boxes carries several values under one name.
    http::MultiDict f;
    f.add("patient_id", std::to_string(patient));
    f.add("type_bilan", std::to_string(orthoptique));
    f.add("date_bilan", "2026-03-02");
    f.add("statut", "brouillon");
    f.add("submit", "y");
    return f;
  }

  // All ids are filled in by SetUp. `patient` belongs to `author`, and every user except
  // `stranger` belongs to `cabinet`.
  std::int64_t cabinet = 0, author = 0, shared = 0, colleague = 0, secretary = 0, stranger = 0, patient = 0;
  std::int64_t orthoptique = 0;
};

// One request and what must follow from it. An empty `location` or `message` means that check is
// skipped, so the 403 rows for `stranger` are judged on the status and on the assessment still
// being there.
struct AccessCase {
  std::string name;
  std::string login;
  std::string method;  // GET, POST or DELETE
  std::string route;   // "page", "edit", "validate", "delete", "api_delete", "list", "patient_list", "new"
  int status;
  std::string location;  // "page", "list", "dashboard" or "" (no redirect)
  std::string message;   // shown on the page, or flashed
  bool gone;             // the assessment no longer exists afterwards
};

class BilanPageAccess : public BilanPages, public ::testing::WithParamInterface<AccessCase> {};

// Each case starts with a fresh assessment by the author, sends one request as the case's user,
// then checks in turn the status, the redirect target, the message and whether the row survived.
// That last check runs for every row of the table, so a refused request that still deleted
// something would be caught.
TEST_P(BilanPageAccess, AnswersAsTheRulesSay) {
  const auto& c = GetParam();
  const auto id = bilan_of(author);
  const std::string b = "/bilans/bilan/" + std::to_string(id);
  const std::string p = "/bilans/patient/" + std::to_string(patient);
  // Routes are looked up with `at`, so a misspelt key in the table throws instead of requesting an
  // empty address.
  const std::map<std::string, std::string> urls{{"page", b},
                                                {"edit", b + "/modifier"},
                                                {"validate", b + "/valider"},
                                                {"delete", b + "/delete"},
                                                {"api_delete", "/bilans/api/bilan/" + std::to_string(id) + "/delete"},
                                                {"list", "/bilans/"},
                                                {"patient_list", p + "/bilans"},
                                                {"new", p + "/nouveau"}};
  auto& client = as(c.login);
  const std::string& url = urls.at(c.route);
  // Any method other than GET and POST is sent as a DELETE with an empty JSON object. The POST
  // carries an empty form, since validation and deletion take the assessment from the address.
  auto res = c.method == "GET" ? client.get(url) : c.method == "POST" ? client.post(url, {}) : client.send_json("DELETE", url, nlohmann::json::object());
  EXPECT_EQ(res.status, c.status) << bilan_unescape(res.body);
  // The redirect targets by short name. "patients" is where a refused patient page sends the user,
  // while a refused assessment goes back to "list".
  const std::map<std::string, std::string> places{
      {"page", b}, {"list", "/bilans/"}, {"dashboard", "/dashboard"}, {"patients", "/patients/patients"}};
  if (!c.location.empty()) {
    EXPECT_EQ(res.location(), places.at(c.location));
  }
  if (!c.message.empty()) {
    // After a redirect the response body does not hold the message: it was flashed, and the next
    // page the same user opens shows it. Without a redirect the message is looked for in the
    // response itself.
    const std::string shown = res.status == 302 ? flashed(c.login) : bilan_unescape(res.body);
    EXPECT_NE(shown.find(c.message), std::string::npos) << "expected: " << c.message << "\n" << shown;
  }
  // The count is limited to this id and must be exactly 1 or 0, whatever the status was.
  EXPECT_EQ(count("bilans", "id = :id", {{"id", id}}), c.gone ? 0 : 1);
}

// Shared by the four colleague rows that are refused on an assessment page, so a change of wording
// is made in one place.
const std::string kNotYours = "Accès refusé. Ce bilan ne vous appartient pas.";

// The refusals follow a pattern. A colleague without a grant is sent back to a list, a secretary
// lacking the right goes to the dashboard, and a user of another practice gets 403. The deletion
// page differs for that last user: it redirects to the list and says the assessment does not
// exist. The API deletion does not redirect at all and answers 403 with its reason in the body. A
// GET on the deletion address leads back to the assessment and removes nothing.
INSTANTIATE_TEST_SUITE_P(
    Routes, BilanPageAccess,
    ::testing::Values(
        AccessCase{"page_author", "author", "GET", "page", 200, "", "Orthoptique du ", false},
        AccessCase{"page_shared", "shared", "GET", "page", 200, "", "Léa MARTIN", false},
        AccessCase{"page_colleague", "colleague", "GET", "page", 302, "list", kNotYours, false},
        AccessCase{"page_secretary", "secretary", "GET", "page", 200, "", "Léa MARTIN", false},
        AccessCase{"page_stranger", "stranger", "GET", "page", 403, "", "", false},
        AccessCase{"edit_author", "author", "GET", "edit", 200, "", "Modifier", false},
        AccessCase{"edit_shared", "shared", "GET", "edit", 200, "", "Modifier", false},
        AccessCase{"edit_colleague", "colleague", "GET", "edit", 302, "list", kNotYours, false},
        AccessCase{"edit_secretary", "secretary", "GET", "edit", 302, "dashboard",
                   "Vous n'avez pas les permissions nécessaires pour modifier un bilan.", false},
        AccessCase{"edit_stranger", "stranger", "GET", "edit", 403, "", "", false},
        AccessCase{"validate_shared", "shared", "POST", "validate", 302, "page", "Bilan validé avec succès !", false},
        AccessCase{"validate_colleague", "colleague", "POST", "validate", 302, "list", kNotYours, false},
        AccessCase{"validate_secretary", "secretary", "POST", "validate", 302, "dashboard",
                   "Vous n'avez pas les permissions nécessaires pour valider un bilan.", false},
        AccessCase{"list_author", "author", "GET", "list", 200, "", "MARTIN Léa", false},
        AccessCase{"list_colleague", "colleague", "GET", "list", 200, "", "Aucun bilan.", false},
        AccessCase{"list_secretary", "secretary", "GET", "list", 200, "", "MARTIN Léa", false},
        AccessCase{"patient_list_shared", "shared", "GET", "patient_list", 200, "", "Orthoptique", false},
        AccessCase{"patient_list_colleague", "colleague", "GET", "patient_list", 302, "patients",
                   "Accès refusé. Ce patient ne vous appartient pas.", false},
        AccessCase{"patient_list_stranger", "stranger", "GET", "patient_list", 403, "", "", false},
        AccessCase{"new_secretary", "secretary", "GET", "new", 302, "dashboard",
                   "Vous n'avez pas les permissions nécessaires pour créer un bilan.", false},
        AccessCase{"new_stranger", "stranger", "GET", "new", 403, "", "", false},
        AccessCase{"delete_get_deletes_nothing", "author", "GET", "delete", 302, "page", "", false},
        AccessCase{"delete_colleague", "colleague", "POST", "delete", 302, "list", kNotYours, false},
        AccessCase{"delete_secretary", "secretary", "POST", "delete", 302, "dashboard",
                   "Accès refusé. Permissions insuffisantes pour supprimer définitivement un bilan.", false},
        AccessCase{"delete_stranger", "stranger", "POST", "delete", 302, "list", "Ce bilan n'existe pas.", false},
        AccessCase{"delete_shared", "shared", "POST", "delete", 302, "list", "Bilan supprimé définitivement.", true},
        AccessCase{"api_delete_colleague", "colleague", "DELETE", "api_delete", 403, "", "Accès refusé", false},
        AccessCase{"api_delete_secretary", "secretary", "DELETE", "api_delete", 403, "", "Permissions insuffisantes",
                   false},
        AccessCase{"api_delete_author", "author", "DELETE", "api_delete", 200, "", "Bilan supprimé", true}),
    [](const auto& info) { return info.param.name; });

// A user of the role Patient is linked to no patient record: every assessment page stays closed.
TEST_F(BilanPages, PatientRoleSeesNoAssessment) {
  // The assessment belongs to a practitioner of the same practice, so the refusals below cannot be
  // put down to a different practice.
  const auto id = bilan_of(author);
  {
    auto s = app->db->session();
    const auto role = models::Role::find_by_name(s, models::roles::kPatient);
    // The role is deliberately given the rights to read, create and update. Without them the pages
    // would be refused for lack of permission, and the test would show nothing about the role
    // itself.
    for (const char* action : {"read", "create", "update"}) {
      models::Permission perm;
      perm.role_id = role->id;
      perm.resource = "bilans";
      perm.action = action;
      perm.created_at = sql::utc_now();
      s.insert("permissions", models::Permission::fields().insert_params(perm));
    }
    s.commit();
  }
  add_user(cabinet, "someone", "Patient");
  auto& client = as("someone");
  EXPECT_EQ(client.get("/bilans/bilan/" + std::to_string(id)).status, 403);
  EXPECT_EQ(client.get("/bilans/patient/" + std::to_string(patient) + "/bilans").status, 403);
  EXPECT_EQ(client.get("/bilans/patient/" + std::to_string(patient) + "/nouveau").status, 403);
  auto list = client.get("/bilans/");
  // The list is the one page here that answers with a redirect instead of 403.
  EXPECT_EQ(list.location(), "/dashboard");
}

// The list page groups what the viewer may see by patient (patients by name, then first name), newest
// assessment first in each group, with the type's label, the author's name (escaped) and the status.
TEST_F(BilanPages, ListGroupsVisibleAssessmentsByPatientNewestFirst) {
  // DURAND has two patients on purpose. Anne would come before Zoé by first name, but her only
  // assessment will be one the viewer may not see, so her group must be missing altogether.
  std::int64_t durand = 0, anne = 0;
  {
    auto s = app->db->session();
    // The markup in the last name lets the test check that the author column is escaped.
    s.update("users", author, {{"first_name", sql::Value(std::string("Léa"))},
                               {"last_name", sql::Value(std::string("Dupont <b>"))}});
    durand = test::make_patient(s, cabinet, author, "DURAND", "Zoé");
    anne = test::make_patient(s, cabinet, author, "DURAND", "Anne");
    s.commit();
  }
  const auto older = bilan_of(author, "valide");
  const auto newer = bilan_of(author);
  const auto zoe = bilan_of(author);
  // `colleague` has granted nothing to `shared`, so this assessment must appear neither as a row
  // nor in the total.
  const auto unshared = bilan_of(colleague);
  {
    auto s = app->db->session();
    // Makes a timestamp at midnight on the given day of March 2025: `at(9)` is 9 March 2025, which
    // the page prints as 09/03/2025.
    const auto at = [](int day) { return sql::Value(sql::Timestamp{std::chrono::sys_days{std::chrono::year{2025} / 3 / day}.time_since_epoch()}); };
    s.update("bilans", older, {{"date_creation", at(1)}, {"date_bilan", at(1)}});
    s.update("bilans", newer, {{"date_creation", at(9)}, {"date_bilan", at(9)}});
    // Zoé's date falls between the two others. Sorting by date alone would give 9, 5, 1, while
    // grouping by patient name puts DURAND first and gives 5, 9, 1, so the two orders cannot be
    // confused.
    s.update("bilans", zoe, {{"patient_id", sql::Value(durand)}, {"date_creation", at(5)}});
    s.update("bilans", unshared, {{"patient_id", sql::Value(anne)}});
    s.commit();
  }
  const auto page = as("shared").get("/bilans/");
  ASSERT_EQ(page.status, 200);
  const std::string& body = page.body;
  const auto at = [&](const std::string& text) { return body.find(text); };
  // Identifies a row by its view link. The quote straight after the id matters: without it, the
  // text for id 1 would also match the link of id 12.
  const auto row_of = [](std::int64_t id) { return "href=\"/bilans/bilan/" + std::to_string(id) + "\" title=\"Voir\""; };

  // Four assessments exist and three are visible: two for MARTIN and one for Zoé DURAND.
  EXPECT_NE(at(">3 bilans<"), std::string::npos);
  EXPECT_EQ(at("id=\"patient-" + std::to_string(anne) + "\""), std::string::npos) << "an unshared author's patient";
  EXPECT_EQ(at(row_of(unshared)), std::string::npos);
  const std::vector<std::string> in_order{"id=\"patient-" + std::to_string(durand) + "\"", row_of(zoe),
                                          "id=\"patient-" + std::to_string(patient) + "\"", row_of(newer),
                                          row_of(older)};
  // Each search starts where the previous text was found, so a text that appears only earlier in
  // the page counts as missing. This proves the order of both the groups and the rows.
  std::size_t last = 0;
  for (const auto& text : in_order) {
    const auto found = body.find(text, last);
    ASSERT_NE(found, std::string::npos) << text << " missing or out of order";
    last = found;
  }
  // The newer assessment's row: its date, label, author and draft badge, before the older one's.
  const std::string newer_row = body.substr(at(row_of(newer)) - 400, 400);
  // The slice is the 400 characters before the newer row's view link, so the cells checked here
  // have to come before that link and within that distance. Adding much markup to the row may
  // require a longer slice.
  EXPECT_NE(newer_row.find(">09/03/2025</a>"), std::string::npos) << newer_row;
  EXPECT_NE(newer_row.find("<td>Bilan orthoptique</td>"), std::string::npos) << newer_row;
  // `body` has not been through `bilan_unescape`, and the comparison is with the escaped form of
  // the name set above.
  EXPECT_NE(newer_row.find("<td>Léa Dupont &lt;b&gt;</td>"), std::string::npos) << newer_row;
  EXPECT_NE(newer_row.find("Brouillon"), std::string::npos) << newer_row;
  // The text from the newer row's link to the older row's link holds the older row's cells, so the
  // "Validé" badge found there cannot belong to another group.
  const std::string older_row = body.substr(at(row_of(newer)), at(row_of(older)) - at(row_of(newer)));
  EXPECT_NE(older_row.find("badge-success\">Validé"), std::string::npos) << older_row;
}

// The pages that show an assessment read its author's template and write none: an author without a
// template of the type yet is shown the built-in layout (an installation from before, a type added since),
// and the first save makes the template.
TEST_F(BilanPages, PagesShowTheBuiltInLayoutUntilTheFirstSaveMakesTheTemplate) {
  // SetUp creates a template for `author` only, so an assessment written by `shared` is one whose
  // author has none.
  const auto id = bilan_of(shared);
  // Counts the rows of every table that a template could add to. Comparing the whole vector before
  // and after shows that viewing created nothing, not even a tab or an assessment type.
  const auto template_rows = [&] {
    return std::vector<std::int64_t>{count("bilan_templates"), count("bilan_template_tabs"),
                                     count("bilan_template_fields"), count("assessment_types")};
  };
  const auto before = template_rows();
  // The name of the first built-in tab serves as the sign that the layout was drawn although no
  // template is stored.
  const std::string first_tab =
      services::BilanTemplateService::builtin_layout("orthoptique").front().tab.name;
  const std::string b = "/bilans/bilan/" + std::to_string(id);
  for (const std::string& url : {b, b + "/modifier", "/bilans/patient/" + std::to_string(patient) + "/nouveau"}) {
    const auto res = as("shared").get(url);
    EXPECT_EQ(res.status, 200) << url;
    EXPECT_NE(bilan_unescape(res.body).find(first_tab), std::string::npos) << url;
  }
  EXPECT_EQ(template_rows(), before);

  // A plain save with no template values is enough to create the template.
  auto res = as("shared").post(b + "/modifier", base_form());
  EXPECT_EQ(res.status, 302) << bilan_unescape(res.body);
  EXPECT_NE(flashed("shared").find("Bilan modifié avec succès !"), std::string::npos);
  // Exactly one default template must exist after the save; opening the edit page again must then
  // reuse it, which the last count confirms.
  EXPECT_EQ(count("bilan_templates", "user_id = :u AND is_default = :yes", {{"u", shared}, {"yes", true}}), 1);
  EXPECT_EQ(as("shared").get(b + "/modifier").status, 200);
  EXPECT_EQ(count("bilan_templates", "user_id = :u", {{"u", shared}}), 1);
}

// The page shows the author's enabled tabs in their order, each with its enabled fields: a disabled
// tab and a disabled field stay hidden even when they hold values; an enabled tab without fields shows.
TEST_F(BilanPages, PageShowsOnlyEnabledTabsAndFields) {
  // Both added fields sit in the first tab and both hold a value, so the enabled flag is the only
  // thing that can make one show and the other not.
  const auto id = bilan_of(author);
  const auto shown = add_custom_field("champ_montre", "text");
  const auto hidden = add_custom_field("champ_cache", "text", nullptr, false);
  set_value(id, shown.id, "valeur montrée");
  set_value(id, hidden.id, "valeur cachée");
  {
    auto s = app->db->session();
    const auto t = services::BilanTemplateService::get_or_create_default_template(s, author, cabinet, "orthoptique");
    auto tabs = t.tabs(s);
    // Stops the test before `tabs[1]` and `tabs[2]` are used on a template with fewer than three
    // tabs.
    ASSERT_GE(tabs.size(), 3u);
    // The second tab goes hidden; the third loses its fields and moves before the first.
    s.update("bilan_template_tabs", tabs[1].id,
             {{"enabled", sql::Value(false)}, {"name", sql::Value(std::string("Onglet masqué"))}});
    // The order -1 moves this tab ahead of the first one, which shows that the page follows the
    // stored order and not the order of creation.
    s.update("bilan_template_tabs", tabs[2].id,
             {{"order", sql::Value(-1)}, {"name", sql::Value(std::string("Onglet vide"))}});
    s.execute("UPDATE bilan_template_fields SET enabled = :off WHERE tab_id = :tab",
              {{"off", false}, {"tab", tabs[2].id}});
    s.update("bilan_template_tabs", tabs[0].id, {{"name", sql::Value(std::string("Onglet premier"))}});
    s.commit();
  }
  const auto page = as("author").get("/bilans/bilan/" + std::to_string(id));
  ASSERT_EQ(page.status, 200);
  const auto body = bilan_unescape(page.body);
  EXPECT_NE(body.find("valeur montrée"), std::string::npos);
  EXPECT_EQ(body.find("valeur cachée"), std::string::npos);
  EXPECT_EQ(body.find("Onglet masqué"), std::string::npos);
  // The search includes the heading tags, so it finds the tab's title itself and not the same
  // words elsewhere in the page.
  const auto empty_tab = body.find("<h2>Onglet vide</h2>");
  const auto first_tab = body.find("<h2>Onglet premier</h2>");
  ASSERT_NE(empty_tab, std::string::npos);
  ASSERT_NE(first_tab, std::string::npos);
  EXPECT_LT(empty_tab, first_tab);
  // The empty tab comes before "Onglet premier", so a value placed after that second heading is
  // not shown under the empty one.
  EXPECT_GT(body.find("valeur montrée"), first_tab);
}

// Both posts redirect, so the status alone cannot tell them apart. The difference is in the
// flashed message and the audit log: the second post adds no "bilan_validate" row, and the count
// stays at 1.
TEST_F(BilanPages, ValidatingTwiceSaysItIsAlreadyDone) {
  const auto id = bilan_of(author);
  const std::string url = "/bilans/bilan/" + std::to_string(id) + "/valider";
  EXPECT_EQ(as("author").post(url, {}).status, 302);
  EXPECT_NE(flashed("author").find("Bilan validé avec succès !"), std::string::npos);
  EXPECT_EQ(stored(id)->statut, "valide");
  EXPECT_EQ(as("author").post(url, {}).status, 302);
  EXPECT_NE(flashed("author").find("Ce bilan est déjà validé."), std::string::npos);
  EXPECT_EQ(count("audit_logs", "action = 'bilan_validate' AND resource_id = :id", {{"id", id}}), 1);
}

// The column holds codes joined by commas, and the page must turn "voie_basse,cesarienne" into
// "Voie basse, Césarienne". The recommending person is free text, so its markup has to come out
// escaped. One page view by `shared` must leave exactly one audit row carrying the reader's id,
// not the author's.
TEST_F(BilanPages, PageShowsCodesThroughTheirLabelsAndLogsTheView) {
  const auto id = bilan_of(author);
  {
    auto s = app->db->session();
    s.update("bilans", id,
             {{"accouchement", sql::Value(std::string("voie_basse,cesarienne"))},
              {"bilan_recommande_par", sql::Value(std::string("Dr <b>Durand</b>"))}});
    s.commit();
  }
  const auto body = bilan_unescape(as("shared").get("/bilans/bilan/" + std::to_string(id)).body);
  EXPECT_NE(body.find("Voie basse, Césarienne"), std::string::npos) << body;
  EXPECT_NE(body.find("Dr &lt;b&gt;Durand&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(count("audit_logs", "action = 'bilan_view' AND resource_id = :id AND user_id = :u",
                  {{"id", id}, {"u", shared}}),
            1);
}

// The page names the assessment's author whoever reads it (the author's own record is not reloaded when
// the reader wrote it), and the view's audit row carries the reader and the reader's practice.
TEST_F(BilanPages, PageNamesTheAuthorAndLogsTheReadersPractice) {
  const auto id = bilan_of(author);
  {
    auto s = app->db->session();
    // The two names share no word, so the page cannot pass by showing the reader in the author's
    // place.
    s.update("users", author, {{"first_name", sql::Value(std::string("Anne"))}, {"last_name", sql::Value(std::string("Autrice"))}});
    s.update("users", shared, {{"first_name", sql::Value(std::string("Paul"))}, {"last_name", sql::Value(std::string("Lecteur"))}});
    s.commit();
  }
  // The first reader is the author and the second is not, which covers both ways of finding the
  // author's name.
  const struct {
    const char* name;
    const char* login;
    std::int64_t reader;
  } cases[] = {{"author_reads", "author", author}, {"shared_colleague_reads", "shared", shared}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto page = as(c.login).get("/bilans/bilan/" + std::to_string(id));
    ASSERT_EQ(page.status, 200);
    const auto body = bilan_unescape(page.body);
    EXPECT_NE(body.find("<dt>Praticien</dt><dd>Anne Autrice</dd>"), std::string::npos) << body;
    // Looks for the reader's name as a value in the details list only, since it may rightly appear
    // elsewhere on a page the reader is signed in to.
    EXPECT_EQ(body.find("<dd>Paul Lecteur</dd>"), std::string::npos);
    EXPECT_EQ(count("audit_logs", "action = 'bilan_view' AND resource_id = :id AND user_id = :u AND cabinet_id = :c",
                    {{"id", id}, {"u", c.reader}, {"c", cabinet}}),
              1);
  }
}

// The role's rights are read again by each request: a right granted or withdrawn between two pages
// shows on the next one (the edit button follows "update", the page itself "read").
TEST_F(BilanPages, RightsChangedBetweenRequestsShowOnTheNextPage) {
  const auto url = "/bilans/bilan/" + std::to_string(bilan_of(author));
  // The closing quote ties the match to the end of the link's address.
  const std::string edit_link = url + "/modifier\"";
  // Adds or removes one right of the secretary's role and commits, leaving the user and the
  // sharing grant alone. Only the role's permissions change between the requests.
  const auto role_right = [&](const char* action, bool held) {
    auto s = app->db->session();
    const auto role = models::Role::find_by_name(s, "Secrétaire");
    if (held)
      s.insert("permissions", models::Permission::fields().insert_params(
                                  models::Permission{0, role->id, "bilans", action, sql::Timestamp{}}));
    else
      s.execute("DELETE FROM permissions WHERE role_id = :r AND resource = 'bilans' AND action = :a",
                {{"r", role->id}, {"a", std::string(action)}});
    s.commit();
  };
  auto page = as("secretary").get(url);
  ASSERT_EQ(page.status, 200);
  EXPECT_EQ(page.body.find(edit_link), std::string::npos);
  role_right("update", true);
  page = as("secretary").get(url);
  ASSERT_EQ(page.status, 200);
  EXPECT_NE(page.body.find(edit_link), std::string::npos);
  // The role still holds "update" at this point. Losing "read" is enough to close the page, so the
  // right to change an assessment does not stand in for the right to see it.
  role_right("read", false);
  EXPECT_EQ(as("secretary").get(url).status, 403);
}

// Covers in one submission the kinds of data a creation can carry: plain columns, groups of boxes,
// template values and a file. Fields added to the template are posted under "custom_" followed by
// their technical name, while the built-in "grossesse_details" is posted under its own name.
TEST_F(BilanPages, CreationStoresFilesCustomValuesAndChosenBoxes) {
  const auto note = add_custom_field("note_libre", "text");
  const auto gestes = add_custom_field("gestes", "checkboxgroup", Json{{"options", {"Lecture", "Écriture"}}});
  const auto hidden = add_custom_field("masque", "text", nullptr, false);
  http::MultiDict f = base_form();
  f.add("amenagements_scolaires", "pap");
  f.add("amenagements_scolaires", "aesh_temps_partiel");
  f.add("custom_note_libre", "Fatigue en fin de journée");
  f.add("custom_gestes", "Lecture");
  // An empty entry posted along with the ticked boxes must be dropped: "Lecture" and "" are stored
  // as the single-element array ["Lecture"].
  f.add("custom_gestes", "");
  // A disabled field is not on the page, so a value posted for it anyway must be ignored.
  f.add("custom_masque", "not carried");
  f.add("grossesse_details", "Terme dépassé");
  // Emptying "submit" and sending "valider" is the save-and-validate button. It takes precedence
  // over the posted status: the form says "brouillon" and the assessment is stored as "valide".
  f.set("submit", "");
  f.add("valider", "y");
  // The length is given explicitly so that exactly 12 bytes are sent, starting with the PNG
  // signature. The extension in capitals must be accepted too.
  std::vector<http::TestFile> files{{"resultat_pvse", "pvse.PNG", std::string("\x89PNG\r\n\x1a\n....", 12), "image/png"}};
  auto res = as("author").post_multipart("/bilans/patient/" + std::to_string(patient) + "/nouveau", f, files);
  ASSERT_EQ(res.status, 302) << bilan_unescape(res.body);
  auto s = app->db->session();
  auto row = s.query_one("SELECT id FROM bilans WHERE patient_id = :p", {{"p", patient}});
  ASSERT_TRUE(row);
  const auto id = row->get<std::int64_t>("id");
  EXPECT_EQ(res.location(), "/bilans/bilan/" + std::to_string(id));
  const auto b = stored(id).value();
  EXPECT_EQ(b.statut, "valide");
  EXPECT_EQ(b.orthophoniste_id, author);
  EXPECT_EQ(b.assessment_type_id, orthoptique);
  // The two boxes posted under one name are stored as one text, joined by a comma in the order
  // they were posted.
  EXPECT_EQ(b.amenagements_scolaires.value_or(""), "pap,aesh_temps_partiel");
  ASSERT_TRUE(b.resultat_pvse);
  // The file is kept under the practice, then the author, then the patient. Only this beginning is
  // compared; `rfind` with position 0 tests that the stored path starts with it, and the rest of
  // the name is left free.
  const std::string prefix = std::to_string(cabinet) + "/practitioners/" + std::to_string(author) + "/patients/" +
                             std::to_string(patient) + "/bilans/pvse_";
  EXPECT_EQ(b.resultat_pvse->rfind(prefix, 0), 0u) << *b.resultat_pvse;
  EXPECT_FALSE(b.resultat_dtvp);
  EXPECT_EQ(value_of(id, note.id), Json("Fatigue en fin de journée"));
  EXPECT_EQ(value_of(id, gestes.id), Json::array({"Lecture"}));
  EXPECT_EQ(value_of(id, template_field("grossesse_details").id), Json("Terme dépassé"));
  EXPECT_EQ(value_of(id, hidden.id), Json(nullptr));
  EXPECT_NE(flashed("author").find("Bilan créé avec succès !"), std::string::npos);
}

// An unticked box is not sent by a browser, so leaving "ajouter_en_comptabilite" out of the form
// is the unticked case. The assessment must be created all the same, with no session for the
// patient.
TEST_F(BilanPages, CreationWithoutTheBillingBoxMakesNoBillingSession) {
  http::MultiDict f = base_form();
  auto res = as("author").post("/bilans/patient/" + std::to_string(patient) + "/nouveau", f);
  ASSERT_EQ(res.status, 302) << bilan_unescape(res.body);
  EXPECT_EQ(count("bilans", "patient_id = :p", {{"p", patient}}), 1);
  EXPECT_EQ(count("seances", "patient_id = :p", {{"p", patient}}), 0);
}

// « Ajouter en comptabilité » ticked: a new assessment, or a draft completed, is billed when the practice
// has an act for its type; otherwise the success comes with a warning that says why nothing was billed.
// Saving again never bills twice.
struct BillingOnSaveCase {
  std::string name;
  bool from_draft;
  bool practice_has_acts;
  std::string success;
};

class BilanBillingOnSave : public BilanPages, public ::testing::WithParamInterface<BillingOnSaveCase> {};

// Saves twice with the box ticked. The first save must either bill or warn, and the second must
// leave the number of sessions unchanged.
TEST_P(BilanBillingOnSave, BillsOrSaysWhyNot) {
  const auto& c = GetParam();
  if (c.practice_has_acts) {
    auto s = app->db->session();
    models::ActeType::insert_default_actes(s, cabinet, author);
  }
  const std::string url = c.from_draft ? "/bilans/bilan/" + std::to_string(bilan_of(author)) + "/modifier"
                                       : "/bilans/patient/" + std::to_string(patient) + "/nouveau";
  http::MultiDict f = base_form();
  f.add("ajouter_en_comptabilite", "y");
  const auto res = as("author").post(url, f);
  ASSERT_EQ(res.status, 302) << bilan_unescape(res.body);
  const auto page = flashed("author");
  EXPECT_NE(page.find(c.success), std::string::npos) << page;
  // The warning is expected exactly when there are no acts, so it must also be absent after a
  // successful billing.
  const bool warned = page.find("Aucune séance n'a été ajoutée en comptabilité : le cabinet n'a aucun acte pour ce "
                                "type de bilan") != std::string::npos;
  EXPECT_EQ(warned, !c.practice_has_acts);
  // Counts only sessions whose act is "Bilan orthoptique", which checks that the act matches the
  // type of the assessment and not merely that something was billed.
  const auto billed = [&] {
    return count("seances", "patient_id = :p AND acte_type_id IN (SELECT id FROM acte_types WHERE nom = :n)",
                 {{"p", patient}, {"n", std::string("Bilan orthoptique")}});
  };
  EXPECT_EQ(billed(), c.practice_has_acts ? 1 : 0);

  // Both kinds of save redirect to the assessment's page, so adding "/modifier" gives its edit
  // address even when the test never knew the new id. The final count takes sessions of any act,
  // so a second one billed under another act would show.
  const auto again = as("author").post(res.location() + "/modifier", f);
  ASSERT_EQ(again.status, 302) << bilan_unescape(again.body);
  EXPECT_EQ(count("seances", "patient_id = :p", {{"p", patient}}), c.practice_has_acts ? 1 : 0);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, BilanBillingOnSave,
    ::testing::Values(BillingOnSaveCase{"NewWithActs", false, true, "Bilan créé avec succès !"},
                      BillingOnSaveCase{"NewWithoutActs", false, false, "Bilan créé avec succès !"},
                      BillingOnSaveCase{"DraftWithActs", true, true, "Bilan modifié avec succès !"},
                      BillingOnSaveCase{"DraftWithoutActs", true, false, "Bilan modifié avec succès !"}),
    [](const auto& info) { return info.param.name; });

// A refused form is answered with 200 and drawn again, while a successful save redirects. The
// refused duration must still be in its field so the user can correct it, and no assessment may
// have been stored.
TEST_F(BilanPages, InvalidCreationShowsTheFormAgainAndStoresNothing) {
  http::MultiDict f = base_form();
  f.set("duree_minutes", "241");
  f.add("custom_note", "gardé");
  auto res = as("author").post("/bilans/patient/" + std::to_string(patient) + "/nouveau", f);
  ASSERT_EQ(res.status, 200);
  EXPECT_NE(res.body.find("value=\"241\""), std::string::npos);
  EXPECT_EQ(count("bilans", "patient_id = :p", {{"p", patient}}), 0);
}

TEST_F(BilanPages, EditWritesWhatThePageCarriedAndKeepsTheRest) {
  const auto note = add_custom_field("note_libre", "text");
  const auto hidden = add_custom_field("masque", "text", nullptr, false);
  // Starts out validated: the posted status "brouillon" must then bring it back to a draft.
  const auto id = bilan_of(author, "valide");
  set_value(id, note.id, "ancienne note");
  set_value(id, hidden.id, "valeur gardée");
  {
    auto s = app->db->session();
    // The assessment begins with a full set of DEM results and charts. The edit below posts only
    // the age, with the same value 9, and that alone must clear the results and charts while the
    // age stays.
    s.update("bilans", id,
             {{"accouchement", sql::Value(std::string("voie_basse,forceps"))},
              {"dem_age", sql::Value(9)},
              {"dem_results_json", sql::Value(std::string("{\"ratio\": 1.2}"))},
              {"dem_charts_json", sql::Value(std::string("[]"))},
              {"dem_chart_type", sql::Value(std::string("both"))},
              {"date_bilan", sql::Value(std::string("2025-01-10"))}});
    s.commit();
  }
  // The shared colleague edits with the author's template: the disabled field is not on the page.
  http::MultiDict f = base_form();
  // An empty date does not erase the stored one: 2025-01-10 must survive the edit.
  f.set("date_bilan", "");
  // The posted codes replace the stored list instead of being merged with it, so
  // "voie_basse,forceps" becomes "cesarienne".
  f.add("accouchement", "cesarienne");
  f.add("dem_age", "9");
  // A field that is on the page and posted empty loses its value, unlike the disabled field, which
  // was not on the page and keeps its own. This difference protects values the user could not see.
  f.add("custom_note_libre", "");
  auto res = as("shared").post("/bilans/bilan/" + std::to_string(id) + "/modifier", f);
  ASSERT_EQ(res.status, 302) << bilan_unescape(res.body);
  EXPECT_EQ(res.location(), "/bilans/bilan/" + std::to_string(id));
  const auto b = stored(id).value();
  EXPECT_EQ(b.accouchement.value_or("?"), "cesarienne");
  EXPECT_EQ(b.statut, "brouillon");
  EXPECT_FALSE(b.dem_results_json) << "an age alone keeps no DEM chart";
  EXPECT_FALSE(b.dem_charts_json);
  EXPECT_FALSE(b.dem_chart_type);
  EXPECT_EQ(b.dem_age, 9);
  EXPECT_EQ(b.date_bilan, sql::parse_timestamp("2025-01-10").value());
  EXPECT_EQ(value_of(id, note.id), Json(nullptr));
  EXPECT_EQ(value_of(id, hidden.id), Json("valeur gardée"));
  EXPECT_NE(flashed("shared").find("Bilan modifié avec succès !"), std::string::npos);

  // Unticking every code stores the empty text.
  f = base_form();
  // The form has no "accouchement" entry at all, as when a browser sends a group with no box
  // ticked. For a group of boxes that the page carries, absence means none chosen.
  as("author").post("/bilans/bilan/" + std::to_string(id) + "/modifier", f);
  EXPECT_EQ(stored(id)->accouchement.value_or(""), "");
}

// Statements reading a template's fields run on this thread while `f` runs (the in-process client serves on
// the calling thread).
thread_local int* field_reads = nullptr;
// Returns how many matching statements ran during `f`. The observer is registered once, on the
// first call, and stays in place; it counts only while `field_reads` points to a counter, so
// statements outside a measurement are ignored.
int field_reads_during(const std::function<void()>& f) {
  static const int observer = sql::add_statement_observer([](std::string_view sql, double) {
    // Works on the text of the statement: a query that names the table in another way would no
    // longer be counted, and the tests expecting 1 would fail with 0.
    if (field_reads && sql.find("FROM bilan_template_fields") != std::string_view::npos) ++*field_reads;
  });
  (void)observer;
  int n = 0;
  // The pointer refers to a local variable, so it has to be cleared before the function returns.
  field_reads = &n;
  f();
  field_reads = nullptr;
  return n;
}

// The edit page and its save read the author's template, nine tabs, once each, not once per tab and
// per use (the values shown, the fields the page carries, the form).
TEST_F(BilanPages, EditPageAndItsSaveReadTheTemplatesFieldsOnce) {
  // Three requests are measured separately: showing the form, a save that succeeds, and a save
  // that is refused and draws the form again. The last one both checks the input and renders the
  // page, and must still manage with one read.
  const auto id = bilan_of(author);
  const std::string url = "/bilans/bilan/" + std::to_string(id) + "/modifier";
  EXPECT_EQ(field_reads_during([&] { EXPECT_EQ(as("author").get(url).status, 200); }), 1);
  EXPECT_EQ(field_reads_during([&] { EXPECT_EQ(as("author").post(url, base_form()).status, 302); }), 1);
  http::MultiDict refused = base_form();
  refused.set("duree_minutes", "0");
  EXPECT_EQ(field_reads_during([&] { EXPECT_EQ(as("author").post(url, refused).status, 200); }), 1);
}

// The prescriber is a valid entry sent along with a refused duration. It must not be stored, which
// shows that an edit is applied as a whole or not at all.
TEST_F(BilanPages, InvalidEditFlashesTheErrorsAndChangesNothing) {
  const auto id = bilan_of(author);
  http::MultiDict f = base_form();
  f.set("duree_minutes", "0");
  f.add("prescripteur", "Dr Nouveau");
  auto res = as("author").post("/bilans/bilan/" + std::to_string(id) + "/modifier", f);
  ASSERT_EQ(res.status, 200);
  // The expected text stops after the field's name, leaving the wording of the error itself free.
  // Its quotes arrive escaped, hence the call to `bilan_unescape`.
  EXPECT_NE(bilan_unescape(res.body).find("Erreur de validation du formulaire: {'duree_minutes'"), std::string::npos);
  EXPECT_FALSE(stored(id)->prescripteur);
}

// Runs the page deletion and the API deletion over the same data. An email log and a billing
// session that refer to the assessment must outlive it, with their reference set to null instead
// of being deleted along with it.
TEST_F(BilanPages, DeletionUnlinksTheEmailLogAndBillingSession) {
  for (const std::string route : {"page", "api"}) {
    SCOPED_TRACE(route);
    const auto id = bilan_of(author);
    std::int64_t log = 0, seance = 0;
    {
      auto s = app->db->session();
      log = test::make_email_log(s, cabinet, patient, author, id);
      seance = test::make_billing_session(s, cabinet, patient, author, id);
      s.commit();
    }
    auto res = route == "page" ? as("author").post("/bilans/bilan/" + std::to_string(id) + "/delete", {})
                               : as("author").send_json("DELETE", "/bilans/api/bilan/" + std::to_string(id) + "/delete", nlohmann::json::object());
    EXPECT_EQ(res.status, route == "page" ? 302 : 200) << res.body;
    EXPECT_EQ(count("bilans", "id = :id", {{"id", id}}), 0);
    // Searching by the row's own id together with a null reference checks both things at once: the
    // row is still there and no longer points to the assessment.
    EXPECT_EQ(count("email_logs", "id = :id AND bilan_id IS NULL", {{"id", log}}), 1);
    EXPECT_EQ(count("seances", "id = :id AND bilan_id IS NULL", {{"id", seance}}), 1);
    // The two routes log under different action names, "delete_bilan" for the page and
    // "bilan_delete" for the API, so a search of the audit log for deletions has to cover both.
    const char* action = route == "page" ? "delete_bilan" : "bilan_delete";
    EXPECT_EQ(count("audit_logs", "action = :a AND resource_id = :id", {{"a", action}, {"id", id}}), 1);
  }
}

}  // namespace
}  // namespace qn
