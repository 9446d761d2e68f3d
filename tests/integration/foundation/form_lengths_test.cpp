// The forms bound to a record, each with one text longer than its column: the page offers the column's
// size as the input's maxlength, and a post that goes past it anyway comes back as the same page with the
// field's French error and every other value as typed, never as a bare refusal.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/services/form_templates/bilan_template_service.hpp"
#include "app/models/assessment_type.hpp"
#include "app/models/bilan_template.hpp"
#include "framework/http/test_client.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/html_elements.hpp"
#include "tests/support/patient_records.hpp"

namespace qn {
namespace {

// A form page and what a case posts to it.
struct LengthCase {
  // Becomes the last part of the test's name through the lambda at the end of the suite, so it has
  // to be unique and made of letters, digits and underscores.
  std::string name;
  // The account that opens the page. The e-mail settings and user creation cases go in as the
  // administrator, the others as the practitioner.
  std::string login;
  // "bilan_new", "bilan_edit", "patient_new", "document_new", "email_settings", "user_new", "practitioner"
  std::string page;
  std::string field;  // the over-long one
  // Serves twice: as the maxlength the page must offer, and as the base of the over-long text,
  // which has max + 1 characters.
  std::size_t max = 0;
  std::string error;  // the field's message on the page
  std::string kept;   // a field whose typed value comes back
  std::string kept_value;
};

// One set of checks run over a table of forms. SetUp leaves the patient, assessment and type ids
// in the fields, and url() and valid_form() build the address and the post from them, so both need
// SetUp to have run.
class FormLengths : public test::AppTest, public ::testing::WithParamInterface<LengthCase> {
 protected:
  // The assessment type is looked up after the template service has run, and value() throws if the
  // type is not there. The assessment is then pointed at that type, and the second commit makes
  // the link visible to other database sessions.
  void SetUp() override {
    AppTest::SetUp();
    auto s = app->db->session();
    patient = test::make_patient(s, principal.id, principal.praticien, "MARTIN", "Léa");
    bilan = test::make_bilan(s, principal.id, patient, principal.praticien);
    s.commit();
    services::BilanTemplateService::get_or_create_default_template(s, principal.praticien, principal.id, "orthoptique");
    type = models::AssessmentType::get_by_technical_name(s, principal.id, "orthoptique").value().id;
    s.update("bilans", bilan, {{"assessment_type_id", sql::Value(type)}});
    s.commit();
  }

  // Turns the short page key of a case into its address. A key that matches none of the tests
  // falls through to the practitioner settings, so a misspelt key opens that page instead of
  // failing here.
  std::string url(const std::string& page) const {
    if (page == "bilan_new") return "/bilans/patient/" + std::to_string(patient) + "/nouveau";
    if (page == "bilan_edit") return "/bilans/bilan/" + std::to_string(bilan) + "/modifier";
    if (page == "patient_new") return "/patients/patient/create";
    if (page == "document_new") return "/documents/ordonnance/create/" + std::to_string(patient);
    if (page == "email_settings") return "/parametres/email";
    if (page == "user_new") return "/auth/user/create";
    return "/parametres/praticien";
  }

  // The fields a valid post of the page carries.
  http::MultiDict valid_form(const std::string& page) const {
    // For "user_new" and "practitioner" no branch applies and the form stays empty: the post then
    // carries just the two fields the test sets itself.
    http::MultiDict f;
    if (page == "bilan_new" || page == "bilan_edit") {
      f.add("patient_id", std::to_string(patient));
      f.add("type_bilan", std::to_string(type));
      f.add("date_bilan", "2026-03-02");
      f.add("statut", "brouillon");
      f.add("submit", "y");
    } else if (page == "patient_new") {
      f.add("nom", "DURAND");
      f.add("prenom", "Paul");
      f.add("date_naissance", "2015-04-01");
      f.add("sexe", "M");
    } else if (page == "document_new") {
      f.add("date_document", "2026-03-02");
      f.add("lignes_json", R"([{"texte": "Séances d'orthoptie"}])");
    } else if (page == "email_settings") {
      f.add("mail_server", "smtp.exemple.fr");
      f.add("mail_port", "587");
      f.add("mail_username", "cabinet@exemple.fr");
      f.add("save_config", "1");
    }
    return f;
  }

  std::int64_t patient = 0, bilan = 0, type = 0;
};

// The element of the page named `name` (input, textarea or select), or nothing.
std::optional<test::HtmlElement> named(const std::string& html, const std::string& name) {
  for (auto& e : test::html_elements(html)) {
    // The first input or textarea with the name wins, and it is returned as a copy because the
    // list of elements ends with the loop.
    const auto it = e.attributes.find("name");
    if (it != e.attributes.end() && it->second == name && (e.tag == "input" || e.tag == "textarea")) return e;
  }
  return std::nullopt;
}

// Reads back what the user would see in the field: a textarea holds its value as text, an input in
// its value attribute, and an input without that attribute counts as empty.
std::string shown_value(const test::HtmlElement& e) {
  if (e.tag == "textarea") {
    std::string t = e.text;
    // HTML ignores one newline straight after the opening textarea tag, so one is dropped here; a
    // second would belong to the value.
    if (!t.empty() && t.front() == '\n') t.erase(0, 1);
    return t;
  }
  const auto it = e.attributes.find("value");
  return it == e.attributes.end() ? std::string() : it->second;
}

// Two steps per form: the page is fetched and its maxlength compared, then a valid post is spoilt
// in one field and the answer is searched for the error, the kept value and the over-long text.
TEST_P(FormLengths, PageOffersTheSizeAndAnOverLongPostComesBackWithTheError) {
  const auto& c = GetParam();
  auto& browser = as(c.login);

  const auto page = browser.get(url(c.page));
  ASSERT_EQ(page.status, 200) << page.body.substr(0, 400);
  const auto input = named(page.body, c.field);
  // Fatal checks, because the lines below dereference the element and read its maxlength with
  // at(), which throws when the attribute is missing.
  ASSERT_TRUE(input) << c.field;
  ASSERT_TRUE(input->attributes.count("maxlength")) << c.field;
  EXPECT_EQ(input->attributes.at("maxlength"), std::to_string(c.max));

  http::MultiDict f = valid_form(c.page);
  // Characters, not bytes, count: one more "é" than the column holds.
  std::string too_long;
  // The bound is inclusive: for max = 10 the loop runs for i = 0 to 10 and gives 11 characters, 22
  // bytes in UTF-8.
  for (std::size_t i = 0; i <= c.max; ++i) too_long += "é";
  // Set after the valid fields, since the spoilt field may already be among them: the e-mail
  // settings case replaces the valid mail_server.
  f.set(c.field, too_long);
  f.set(c.kept, c.kept_value);
  const auto res = browser.post(url(c.page), f);
  // A 200 means the form was shown again. Had the post been accepted with a redirect, the failure
  // message would print where it led.
  ASSERT_EQ(res.status, 200) << res.location();
  const auto elements = test::html_elements(res.body);
  bool error_shown = false;
  for (const auto& e : elements) {
    const auto cls = e.attributes.find("class");
    // The class must be exactly "form-error", so a second class on the element would stop it from
    // counting. The message may be just a part of the element's text.
    if (cls != e.attributes.end() && cls->second == "form-error" && e.text.find(c.error) != std::string::npos)
      error_shown = true;
  }
  EXPECT_TRUE(error_shown) << c.error;
  const auto kept = named(res.body, c.kept);
  ASSERT_TRUE(kept) << c.kept;
  EXPECT_EQ(shown_value(*kept), c.kept_value);
  const auto again = named(res.body, c.field);
  ASSERT_TRUE(again);
  // The refused text must come back whole, not cut to the column's size, so that the user can
  // shorten it.
  EXPECT_EQ(shown_value(*again), too_long);
}

// The 10 in this sentence has to agree with the max of the case that uses it.
const std::string kTooLong10 = "Ce champ ne peut pas contenir plus de 10 caractères.";

// In each row the size stands twice, as max and inside the French message, so a change of column
// size touches both. The wording differs from form to form and is matched as written.
INSTANTIATE_TEST_SUITE_P(
    Forms, FormLengths,
    ::testing::Values(
        LengthCase{"assessment_creation", test::login::praticien, "bilan_new", "bv_acuite_od_logmar", 10, kTooLong10,
                   "prescripteur", "Dr Martin"},
        LengthCase{"assessment_edit", test::login::praticien, "bilan_edit", "bilan_recommande_par", 200,
                   "Ce champ ne peut pas contenir plus de 200 caractères.", "refraction_od", "+1,25 (-0,50 à 90°)"},
        LengthCase{"patient_creation", test::login::praticien, "patient_new", "contact_urgence_nom", 100,
                   "Le nom du contact d'urgence ne peut pas dépasser 100 caractères", "ville", "Saint-Étienne"},
        LengthCase{"prescription", test::login::praticien, "document_new", "lieu_signature", 100,
                   "Le lieu ne peut pas dépasser 100 caractères.", "notes", "À revoir dans un mois"},
        LengthCase{"email_settings", test::login::admin, "email_settings", "mail_server", 200,
                   "Ce champ ne peut pas contenir plus de 200 caractères.", "mail_default_sender",
                   "Cabinet <cabinet@exemple.fr>"},
        LengthCase{"user_creation", test::login::admin, "user_new", "first_name", 80,
                   "Le prénom ne doit pas dépasser 80 caractères", "last_name", "Lefèvre"},
        LengthCase{"practitioner_settings", test::login::praticien, "practitioner", "site_internet", 255,
                   "Ce champ ne peut dépasser 255 caractères.", "nom", "Martin"}),
    [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qn
