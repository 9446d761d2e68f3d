// The form script's saves through the real application: the draft made on a new assessment's first save
// (its billing session, the practice's patient and type only), and the autosave, as a table of bodies
// against one assessment that already holds values, so each case shows what it changes and what it
// must leave alone.
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/models/assessment_type.hpp"
#include "app/models/bilan.hpp"
#include "app/models/bilan_template.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/sharing.hpp"
#include "app/models/user.hpp"
#include "app/services/form_templates/bilan_template_service.hpp"
#include "app/services/redis_service.hpp"
#include "app/utils/dates.hpp"
#include "framework/http/test_client.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "framework/sql/schema.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/patient_records.hpp"

namespace qn {
namespace {

using Json = nlohmann::ordered_json;

// `author` writes the assessments and opened them to `shared`; `colleague` has no grant and a template
// field of their own; `secretary` may only read; `stranger` works in the other practice.
class BilanDrafts : public test::AppTest {
 protected:
  // Builds the records in dependency order: users first, then the grant and patients that refer to
  // them, then templates and assessment types, and last the extra fields, which need a template to
  // be added to. GoogleTest runs it again for each parameter of the suites below.
  void SetUp() override {
    AppTest::SetUp();
    cabinet = principal.id;
    author = add_user(cabinet, "author", "Praticien");
    shared = add_user(cabinet, "shared", "Praticien");
    colleague = add_user(cabinet, "colleague", "Praticien");
    secretary = add_user(cabinet, "secretary", "Secrétaire");
    stranger = add_user(voisin.id, "stranger", "Praticien");
    auto s = app->db->session();
    // The one grant in the fixture runs from author to shared. It is why an autosave by shared is
    // expected to succeed while the same call by colleague, from the same practice, gets 403.
    models::PractitionerSharingGrant g;
    g.cabinet_id = cabinet;
    g.grantor_id = author;
    g.grantee_id = shared;
    g.can_access_patients = true;
    g.can_access_bilans = true;
    s.insert(models::PractitionerSharingGrant::kTable, models::PractitionerSharingGrant::fields().insert_params(g));
    patient = test::make_patient(s, cabinet, author, "MARTIN", "Léa");
    foreign_patient = test::make_patient(s, voisin.id, stranger, "DURAND", "Paul");
    // add_field and the requests work in sessions of their own, so these rows have to be committed
    // before anything else can see them.
    s.commit();
    services::BilanTemplateService::get_or_create_default_template(s, author, cabinet, "orthoptique");
    services::BilanTemplateService::get_or_create_default_template(s, stranger, voisin.id, "orthoptique");
    // value() throws when the practice has no type of this name, so a failed setup stops here
    // instead of handing id 0 to the tests.
    orthoptique = models::AssessmentType::get_by_technical_name(s, cabinet, "orthoptique").value().id;
    foreign_type = models::AssessmentType::get_by_technical_name(s, voisin.id, "orthoptique").value().id;
    // Both fields of the author go on the author's template and autre on the colleague's, all
    // within one practice. A body naming autre_champ therefore tests whose template is used, not
    // which practice.
    note = add_field(author, "note_libre", "text");
    choix = add_field(author, "choix_multiples", "multiselect");
    autre = add_field(colleague, "autre_champ", "text");
  }

  // Adds one field to the owner's default orthoptique template and returns the created record,
  // whose id the tests use to find stored values. The template must have at least one tab, because
  // the field goes on the first.
  models::BilanTemplateField add_field(std::int64_t owner, const std::string& technical_name, const std::string& kind) {
    auto s = app->db->session();
    const auto t = services::BilanTemplateService::get_or_create_default_template(s, owner, cabinet, "orthoptique");
    models::BilanTemplateField f;
    f.tab_id = t.tabs(s).front().id;
    f.field_type = kind;
    f.label = "Champ " + technical_name;
    f.technical_name = technical_name;
    // The counter keeps positions distinct: the three fields made in SetUp get 901, 902 and 903.
    f.order = 900 + static_cast<int>(++added);
    f = models::BilanTemplateField::create(s, f);
    s.commit();
    return f;
  }

  // A validated assessment of the author that already holds a value in the columns the cases touch.
  std::int64_t filled_bilan() {
    auto s = app->db->session();
    const auto id = test::make_bilan(s, cabinet, patient, author);
    // The status starts at "valide" so that both outcomes show: an accepted autosave turns it into
    // "brouillon", a refused one leaves it alone.
    s.update("bilans", id,
             {{"statut", sql::Value("valide")},
              {"assessment_type_id", sql::Value(orthoptique)},
              {"date_bilan", sql::Value(*sql::parse_timestamp("2024-01-10 00:00:00"))},
              {"lieu", sql::Value("Cabinet")},
              {"prescripteur", sql::Value("Dr Alain")},
              {"poids_naissance", sql::Value(2.5)},
              {"taille_naissance", sql::Value(50.0)},
              {"apgar", sql::Value(9)},
              {"duree_minutes", sql::Value(30)},
              {"trouble_attentionnel", sql::Value(true)},
              {"bv_orientation_opticien", sql::Value(true)},
              {"amenagements_scolaires", sql::Value("tiers_temps")}});
    s.commit();
    // Only note gets a value row; choix and autre have none, which is the "absent" the cases start
    // from. No commit follows in this helper, so later sessions see the note only through what
    // save_field_values commits itself.
    services::BilanTemplateService::save_field_values(s, id, {{note.id, Json("ancienne note")}});
    return id;
  }

  // Reads through a new session, so the result is what was committed and not what another session
  // still holds. The assessment must exist, since value() throws otherwise.
  Json columns(std::int64_t id) {
    auto s = app->db->session();
    return models::Bilan::find(s, id).value().to_dict();
  }

  // The stored value of a template field, or "absent" when the assessment has no row for it.
  Json value_of(std::int64_t bilan_id, std::int64_t field_id) {
    auto s = app->db->session();
    auto row = s.query_one("SELECT " + models::BilanFieldValue::fields().select_list() +
                               " FROM bilan_field_values WHERE bilan_id = :b AND field_id = :f",
                           {{"b", bilan_id}, {"f", field_id}});
    // Keeps two situations apart: a row whose value is empty gives JSON null, while no row gives
    // the text "absent". The case that sends null for note_libre expects the former.
    return row ? models::BilanFieldValue::fields().from_row(*row).get_value() : Json("absent");
  }

  // Going through text turns the ordered body into a plain nlohmann::json, which sorts its members
  // by name. A case's own member order is therefore not the order sent, and the list of unsaved
  // fields has to be expected in name order.
  http::TestResponse autosave(const std::string& login, std::int64_t id, const Json& body) {
    return as(login).post_json("/bilans/api/bilan/" + std::to_string(id) + "/autosave", nlohmann::json::parse(body.dump()));
  }

  std::int64_t cabinet = 0, author = 0, shared = 0, colleague = 0, secretary = 0, stranger = 0;
  std::int64_t patient = 0, foreign_patient = 0, orthoptique = 0, foreign_type = 0;
  models::BilanTemplateField note, choix, autre;
  // Number of fields added so far by this fixture object; it only serves to space out their
  // positions.
  std::size_t added = 0;
};

// What a filled assessment holds before any case (the columns a case does not name must stay so).
const Json kBefore = {{"statut", "brouillon"},  // every autosave ends in "brouillon"
                      {"date_bilan", "2024-01-10"},
                      {"lieu", "Cabinet"},
                      {"prescripteur", "Dr Alain"},
                      {"poids_naissance", 2.5},
                      {"taille_naissance", 50.0},
                      {"apgar", 9},
                      {"duree_minutes", 30},
                      {"trouble_attentionnel", true},
                      {"bv_orientation_opticien", true},
                      {"amenagements_scolaires", "tiers_temps"},
                      {"bilan_orl", nullptr},
                      {"accouchement", nullptr},
                      {"resultat_pvse", nullptr},
                      {"dem_age", nullptr},
                      {"is_visible", true},
                      {"rapport_ia_genere", nullptr}};

// One body and its full effect. A column left out of changed, or a field left out of custom, is
// still checked, against its starting value, so a case needs to list differences only.
struct AutosaveCase {
  // Becomes the suffix of the test's name, so it may hold only letters, digits and underscores and
  // must be unique within the table.
  std::string name;
  std::string login;
  Json body;
  Json changed;  // columns that differ from kBefore afterwards
  Json custom;   // "note" (held "ancienne note"), "choix", "autre": the stored value, or "absent"
  std::string unsaved_message;  // the answer's message when a field was left out
  // Null means that everything was saved: the test then expects the plain success message, ignores
  // unsaved_message, and requires the answer to have no list or a null one.
  Json unsaved = nullptr;       // the answer's list of the fields left out
};

class BilanAutosave : public BilanDrafts, public ::testing::WithParamInterface<AutosaveCase> {};

// Saves once over a filled assessment, then checks the answer, the columns, the template field
// values and the audit row in that order.
TEST_P(BilanAutosave, WritesTheBodyAsTheRulesSay) {
  const auto& c = GetParam();
  const auto id = filled_bilan();
  const auto res = autosave(c.login, id, c.body);
  ASSERT_EQ(res.status, 200) << res.body;
  const auto answer = res.json();
  EXPECT_EQ(answer["success"], true);
  EXPECT_EQ(answer["message"], c.unsaved.is_null() ? "Brouillon sauvegardé" : c.unsaved_message);
  // A missing member is read as null so that it compares equal to the case's default. The expected
  // list is converted through text because the case holds ordered JSON and the answer does not.
  EXPECT_EQ(answer.contains("unsaved") ? answer["unsaved"] : nlohmann::json(nullptr), nlohmann::json::parse(c.unsaved.dump()));
  // The first 19 characters cover the date and time to the second, as in 2024-05-02T22:30:00. The
  // rest may hold fractions, so the UTC offset is searched for separately.
  const std::string stamp = answer["timestamp"].get<std::string>();
  EXPECT_TRUE(sql::parse_timestamp(stamp.substr(0, 19)).has_value()) << stamp;
  EXPECT_NE(stamp.find("+00:00"), std::string::npos) << stamp;

  // Lays the case's changes over the starting values. In the booleans case trouble_attentionnel
  // goes from true to false and difficultes_lecture is added, while lieu is still expected to be
  // "Cabinet".
  Json expected = kBefore;
  for (const auto& [k, v] : c.changed.items()) expected[k] = v;
  const Json stored = columns(id);
  // The lookup is on a const object, where nlohmann requires the key to exist, so each name in
  // kBefore or changed must be one that to_dict() writes out.
  for (const auto& [k, v] : expected.items()) EXPECT_EQ(stored[k], v) << k;
  // The owner columns are checked after every case: one body sends other ids for them, and a save
  // by shared must leave the assessment with its author.
  EXPECT_EQ(stored["patient_id"], patient);
  EXPECT_EQ(stored["cabinet_id"], cabinet);
  EXPECT_EQ(stored["orthophoniste_id"], author);

  const std::map<std::string, std::int64_t> fields{{"note", note.id}, {"choix", choix.id}, {"autre", autre.id}};
  for (const auto& [k, field] : fields) {
    // Without an entry in custom, note must still hold its old text and the other two must still
    // have no row. This is how custom_autre_champ, sent by the author, is shown to write nothing
    // to the colleague's field.
    const Json want = c.custom.contains(k) ? c.custom[k] : Json(k == "note" ? "ancienne note" : "absent");
    EXPECT_EQ(value_of(id, field), want) << k;
  }
  // Exactly one entry is expected for each accepted request, also when some fields were left out.
  EXPECT_EQ(count("audit_logs", "action = 'bilan_autosave' AND resource_id = :id", {{"id", id}}), 1);
}

// One character more than the 120 that the expected error for prescripteur names.
const std::string kLongText(121, 'x');

// Empty input differs by kind of column: a text or number keeps its old value, a boolean becomes
// false, and a multiple choice becomes an empty text. A list gives a single-value column its first
// non-empty entry, so ["", "Domicile"] stores "Domicile", while a multiple choice joins the
// non-empty ones, so ["voie_basse", "", "forceps"] stores "voie_basse,forceps". Numbers need a
// point: "3.2" is stored, "3,2" leaves 50.0. Template fields are accepted with or without the
// custom_ prefix, and a lone "a" sent to a multiselect is stored as ["a"].
INSTANTIATE_TEST_SUITE_P(
    Bodies, BilanAutosave,
    ::testing::Values(
        AutosaveCase{"ignored_names_write_nothing", "author",
                     {{"statut", "valide"}, {"valider", "y"}, {"csrf_token", "t"}, {"patient_id", 1},
                      {"type_bilan", 1}, {"resultat_pvse", "x.png"}, {"dem_age", 9}, {"cabinet_id", 1},
                      {"orthophoniste_id", 1}, {"is_visible", false}, {"rapport_ia_genere", "texte"}},
                     Json::object(), Json::object()},
        AutosaveCase{"text_stored_empty_and_zero_keep_the_column", "author",
                     {{"bilan_orl", "RAS"}, {"lieu", ""}, {"prescripteur", 0}},
                     {{"bilan_orl", "RAS"}}, Json::object()},
        AutosaveCase{"scalar_from_a_list", "author",
                     {{"lieu", Json::array({"", "Domicile"})}, {"prescripteur", Json::array({R"({"",""})"})}},
                     {{"lieu", "Domicile"}}, Json::object()},
        AutosaveCase{"booleans", "author",
                     {{"trouble_attentionnel", "off"}, {"difficultes_lecture", "YES"}, {"bilan_orthophonie", 1},
                      {"sous_cycloplegique", "on"}, {"bv_orientation_opticien", ""}},
                     {{"trouble_attentionnel", false}, {"difficultes_lecture", true}, {"bilan_orthophonie", true},
                      {"sous_cycloplegique", true}, {"bv_orientation_opticien", false}},
                     Json::object()},
        AutosaveCase{"numbers_that_read_and_that_do_not", "author",
                     {{"duree_minutes", "45"}, {"poids_naissance", "3.2"}, {"taille_naissance", "3,2"},
                      {"apgar", "neuf"}, {"temps_ecran_heures", ""}, {"vitesse_lecture", 120}},
                     {{"duree_minutes", 45}, {"poids_naissance", 3.2}, {"vitesse_lecture", 120}}, Json::object()},
        AutosaveCase{"iso_date_time_keeps_its_date", "author",
                     {{"date_bilan", "2024-05-02T22:30:00Z"}, {"ordonnance_date", "2024-06-01"}},
                     {{"date_bilan", "2024-05-02"}, {"ordonnance_date", "2024-06-01"}}, Json::object()},
        AutosaveCase{"date_that_does_not_read_keeps_the_old", "author",
                     {{"date_bilan", "02/05/2024"}, {"ordonnance_date", "2024-02-30"}}, Json::object(),
                     Json::object()},
        AutosaveCase{"multiple_choices", "author",
                     {{"accouchement", Json::array({"voie_basse", "", "forceps"})},
                      {"amenagements_scolaires", ""},
                      {"socialisation_ecole", "bonne"},
                      {"bv_difficultes", R"({"",""})"}},
                     {{"accouchement", "voie_basse,forceps"}, {"amenagements_scolaires", ""},
                      {"socialisation_ecole", "bonne"}, {"bv_difficultes", ""}},
                     Json::object()},
        AutosaveCase{"custom_values_even_empty", "author",
                     {{"custom_note_libre", ""}, {"choix_multiples", Json::array({"a", "b", "c"})},
                      {"custom_autre_champ", "x"}, {"custom_inconnu", "y"}},
                     Json::object(), {{"note", ""}, {"choix", Json::array({"a", "b", "c"})}}},
        AutosaveCase{"custom_multiselect_single_value_and_empty", "author",
                     {{"custom_choix_multiples", "a"}, {"note_libre", nullptr}},
                     Json::object(), {{"note", nullptr}, {"choix", Json::array({"a"})}}},
        AutosaveCase{"shared_colleague_writes_the_authors_fields", "shared",
                     {{"custom_note_libre", "vu par un confrère"}, {"bilan_orl", "RAS"}},
                     {{"bilan_orl", "RAS"}}, {{"note", "vu par un confrère"}}},
        AutosaveCase{"over_long_text_skipped_rest_saved", "author",
                     {{"prescripteur", kLongText}, {"lieu", "éééééééééééééééééééééééééééééé"},
                      {"bilan_orl", "RAS"}, {"custom_note_libre", "gardé"}},
                     {{"bilan_orl", "RAS"}, {"lieu", "éééééééééééééééééééééééééééééé"}}, {{"note", "gardé"}},
                     "Brouillon sauvegardé, sauf : Prescripteur",
                     Json::array({{{"field", "prescripteur"},
                                   {"label", "Prescripteur"},
                                   {"error", "Ce champ ne peut pas contenir plus de 120 caractères."}}})},
        AutosaveCase{"over_long_texts_named_in_their_order", "author",
                     {{"bv_acuite_od_logmar", std::string(48, '1')}, {"bilan_orl", "RAS"},
                      {"bilan_recommande_par", std::string(201, 'r')}},
                     {{"bilan_orl", "RAS"}}, Json::object(),
                     // The helper sends the members in name order.
                     "Brouillon sauvegardé, sauf : Bilan recommandé par, Acuité OD (LogMAR)",
                     Json::array({{{"field", "bilan_recommande_par"},
                                   {"label", "Bilan recommandé par"},
                                   {"error", "Ce champ ne peut pas contenir plus de 200 caractères."}},
                                  {{"field", "bv_acuite_od_logmar"},
                                   {"label", "Acuité OD (LogMAR)"},
                                   {"error", "Ce champ ne peut pas contenir plus de 10 caractères."}}})}),
    [](const auto& info) { return info.param.name; });

// One request that must be turned away. The status is checked in each case, the error text only
// where the case gives one.
struct RefusalCase {
  std::string name;
  std::string login;
  std::string target;  // "own", "missing"
  std::string body;    // sent as is, JSON or not
  int status;
  std::string error;  // the answer's `error`, when the answer is the route's JSON
};

class BilanAutosaveRefusal : public BilanDrafts, public ::testing::WithParamInterface<RefusalCase> {};

// Sends the refused request, then reads the assessment back to show that neither its status nor
// its place changed.
TEST_P(BilanAutosaveRefusal, RefusesAndWritesNothing) {
  const auto& c = GetParam();
  const auto id = filled_bilan();
  // The assessment was just created, so an id 1000 above it matches no row. The checks at the end
  // still read the existing assessment.
  const std::int64_t target = c.target == "missing" ? id + 1000 : id;
  auto& client = as(c.login);
  http::MultiDict form;
  form.add("lieu", "x");
  // The text itself picks the encoding: a leading brace or the word null goes out as JSON,
  // anything else as the form built above, which carries the same lieu=x. The body must not be
  // empty, because front() needs a character.
  const auto res = c.body.front() == '{' || c.body == "null"
                       ? client.post_json("/bilans/api/bilan/" + std::to_string(target) + "/autosave",
                                          nlohmann::json::parse(c.body))
                       : client.post("/bilans/api/bilan/" + std::to_string(target) + "/autosave", form);
  EXPECT_EQ(res.status, c.status) << res.body;
  // An empty error also skips parsing the answer, which for those cases need not be the route's
  // JSON.
  if (!c.error.empty()) {
    EXPECT_EQ(res.json()["success"], false);
    EXPECT_EQ(res.json()["error"], c.error);
  }
  // These two columns are enough to tell: an autosave that went through would have set the status
  // to "brouillon" and lieu to "x".
  const Json stored = columns(id);
  EXPECT_EQ(stored["statut"], "valide");
  EXPECT_EQ(stored["lieu"], "Cabinet");
}

// The 403 cases separate three grounds: a colleague of the same practice without a grant, a role
// that may only read, and a user of the other practice. The texts differ for the first two, so
// mixing up those checks would show.
INSTANTIATE_TEST_SUITE_P(
    Refusals, BilanAutosaveRefusal,
    ::testing::Values(RefusalCase{"empty_body", "author", "own", "{}", 400, "Données manquantes"},
                      RefusalCase{"null_body", "author", "own", "null", 400, "Données manquantes"},
                      RefusalCase{"not_json", "author", "own", "lieu=x", 400, ""},
                      RefusalCase{"not_shared", "colleague", "own", R"({"lieu": "x"})", 403, "Accès refusé"},
                      RefusalCase{"read_only_role", "secretary", "own", R"({"lieu": "x"})", 403,
                                  "Permissions insuffisantes"},
                      RefusalCase{"other_practice", "stranger", "own", R"({"lieu": "x"})", 403, ""},
                      RefusalCase{"missing", "author", "missing", R"({"lieu": "x"})", 404, ""}),
    [](const auto& info) { return info.param.name; });

// One creation request. The body holds placeholders because the table is built before any SetUp
// has run, when the ids do not exist yet.
struct DraftCase {
  std::string name;
  std::string login;
  // "$missing_type" stands for an id that no type has, and a "text:" prefix asks for the id as a
  // string instead of a number.
  Json body;  // "$patient", "$foreign_patient", "$type", "$foreign_type" stand for the fixture's ids
  int status;
  std::string error;  // empty when created
};

class BilanCreateDraft : public BilanDrafts, public ::testing::WithParamInterface<DraftCase> {
 protected:
  // Walks the body recursively and returns a copy with the placeholders replaced. Member names are
  // kept, and so are strings that match nothing, such as "abc" or "x", which lets a case send
  // wrong values on purpose.
  Json resolve(const Json& v) {
    if (v.is_array()) {
      Json out = Json::array();
      for (const auto& e : v) out.push_back(resolve(e));
      return out;
    }
    if (v.is_object()) {
      Json out = Json::object();
      for (const auto& [k, e] : v.items()) out[k] = resolve(e);
      return out;
    }
    if (!v.is_string()) return v;
    const std::map<std::string, std::int64_t> ids{{"$patient", patient}, {"$foreign_patient", foreign_patient},
                                                  {"$type", orthoptique}, {"$foreign_type", foreign_type},
                                                  {"$missing_type", orthoptique + 1000}};
    const auto& t = v.get_ref<const std::string&>();
    if (ids.count(t)) return ids.at(t);
    // With a type id of 7, "$type" becomes the number 7 and "text:$type" the string "7". An
    // unknown name after the prefix falls through and is sent as written.
    if (t.size() > 5 && t.substr(0, 5) == "text:" && ids.count(t.substr(5))) return std::to_string(ids.at(t.substr(5)));
    return v;
  }
};

// Covers both outcomes: a refusal must leave the number of assessments and the cached figures as
// they were, a creation must write the assessment, its billing session and its audit entry and
// drop the cache.
TEST_P(BilanCreateDraft, CreatesTheDraftOrRefuses) {
  const auto& c = GetParam();
  {
    // The block closes this session before the request is made, so it is not left open while the
    // route writes.
    auto s = app->db->session();
    models::ActeType::insert_default_actes(s, cabinet);
  }
  const auto before = count("bilans");
  // The practice's cached billing figures go with the draft's billing session (a planted entry shows it).
  const std::string planted = "billing_rows:" + std::to_string(cabinet) + ":planted";
  // Asserted, because an entry that was never stored would make the later check that it is gone
  // pass for nothing.
  ASSERT_TRUE(app->redis->set_cache_text(planted, "[]"));
  const auto res = as(c.login).post_json("/bilans/api/bilan/create-draft", nlohmann::json::parse(resolve(c.body).dump()));
  // Stops the test on a wrong status, since the code below picks its branch from the expected
  // status and not from the one received.
  ASSERT_EQ(res.status, c.status) << res.body;
  // Some refusals give only a status and no text, so the status has to be tested as well to send
  // them down this branch.
  if (!c.error.empty() || c.status != 200) {
    if (!c.error.empty()) {
      EXPECT_EQ(res.json()["error"], c.error);
    }
    EXPECT_EQ(count("bilans"), before);
    EXPECT_TRUE(app->redis->get_cache_text(planted)) << "nothing written, nothing dropped";
    return;
  }
  const auto answer = res.json();
  EXPECT_EQ(answer["success"], true);
  EXPECT_EQ(answer["message"], "Brouillon créé");
  const std::int64_t id = answer["bilan_id"].get<std::int64_t>();
  EXPECT_EQ(answer["redirect_url"], "/bilans/bilan/" + std::to_string(id) + "/modifier");
  // The author is the only login with a successful case, so the draft's practitioner can be
  // compared with author directly.
  const Json stored = columns(id);
  EXPECT_EQ(stored["patient_id"], patient);
  EXPECT_EQ(stored["orthophoniste_id"], author);
  EXPECT_EQ(stored["cabinet_id"], cabinet);
  EXPECT_EQ(stored["assessment_type_id"], orthoptique);
  EXPECT_EQ(stored["statut"], "brouillon");
  // The type_bilan sent in the body ends up in assessment_type_id, and the older column has to
  // stay empty.
  EXPECT_EQ(stored["type_bilan_legacy"], nullptr);
  // The expected day is the local one, which around midnight can differ from the UTC day.
  EXPECT_EQ(stored["date_bilan"], utils::iso_date(utils::local_today()));
  EXPECT_EQ(count("seances", "bilan_id = :id", {{"id", id}}), 1);
  EXPECT_FALSE(app->redis->get_cache_text(planted)) << "billing caches dropped";
  EXPECT_EQ(count("audit_logs", "action = 'bilan_create_draft' AND resource_id = :id", {{"id", id}}), 1);
}

// A list counts as its first member, so ["text:$type", "x"] creates the draft, and an empty list
// counts as no value, giving "patient_id requis". Ids are accepted as numbers or as digits in a
// string. A type or patient of the other practice gives 403, an id that exists nowhere gives 404.
INSTANTIATE_TEST_SUITE_P(
    Bodies, BilanCreateDraft,
    ::testing::Values(
        DraftCase{"numbers", "author", {{"patient_id", "$patient"}, {"type_bilan", "$type"}}, 200, ""},
        DraftCase{"list_members_and_texts", "author",
                  {{"patient_id", Json::array({"text:$patient"})}, {"type_bilan", Json::array({"text:$type", "x"})}},
                  200, ""},
        DraftCase{"empty_body", "author", Json::object(), 400, "Données manquantes"},
        DraftCase{"no_patient", "author", {{"type_bilan", "$type"}}, 400, "patient_id requis"},
        DraftCase{"empty_list_patient", "author", {{"patient_id", Json::array()}, {"type_bilan", "$type"}}, 400,
                  "patient_id requis"},
        DraftCase{"no_type", "author", {{"patient_id", "$patient"}}, 400, "type_bilan requis"},
        DraftCase{"another_practices_type", "author", {{"patient_id", "$patient"}, {"type_bilan", "$foreign_type"}},
                  403, ""},
        DraftCase{"another_practices_patient", "author",
                  {{"patient_id", "$foreign_patient"}, {"type_bilan", "$type"}}, 403, ""},
        DraftCase{"missing_type", "author", {{"patient_id", "$patient"}, {"type_bilan", "$missing_type"}}, 404, ""},
        DraftCase{"type_not_a_number", "author", {{"patient_id", "$patient"}, {"type_bilan", "abc"}}, 500,
                  "type_bilan invalide: \"abc\""},
        DraftCase{"read_only_role", "secretary", {{"patient_id", "$patient"}, {"type_bilan", "$type"}}, 403,
                  "Permissions insuffisantes"}),
    [](const auto& info) { return info.param.name; });


// The value rows of one assessment and field: at most one, whatever the saves that cross.
class BilanFieldValueRows : public BilanDrafts {
 protected:
  // Counts rows because value_of reads a single one and would not reveal a duplicate.
  std::int64_t rows_of(std::int64_t bilan_id, std::int64_t field_id) {
    return count("bilan_field_values", "bilan_id = :b AND field_id = :f", {{"b", bilan_id}, {"f", field_id}});
  }
};

// An installation from before the key may hold several rows of one field: the schema update keeps the
// most recently updated one (the highest id when two were updated together), then adds the key.
TEST_F(BilanFieldValueRows, KeyAddedAfterMergingDuplicatesOfAnOlderDatabase) {
  const auto first = filled_bilan();
  const auto second = filled_bilan();
  auto s = app->db->session();
  // In PostgreSQL the key is a table constraint, and the index behind a constraint cannot be
  // dropped by itself; the other database has it as a plain unique index. It has to go first, or
  // the duplicates below would be rejected.
  s.execute(s.is_postgresql() ? "ALTER TABLE bilan_field_values DROP CONSTRAINT uq_value_bilan_field"
                              : "DROP INDEX uq_value_bilan_field");
  // filled_bilan wrote a note row for each assessment. Removing them leaves only the rows listed
  // here to compete.
  s.execute("DELETE FROM bilan_field_values");
  struct Row {
    std::int64_t bilan, field;
    std::string value, updated_at;
  };
  // Insertion order sets the ids. For note the latest update is in the middle, so keeping the
  // first or the highest id would give "ancien" or "moyen" instead of "récent". The two choix rows
  // share one time, so only the id can decide between them.
  const std::vector<Row> rows{{first, note.id, "ancien", "2026-01-01 08:00:00"},
                              {first, note.id, "récent", "2026-03-01 08:00:00"},
                              {first, note.id, "moyen", "2026-02-01 08:00:00"},
                              {first, choix.id, "premier", "2026-01-01 08:00:00"},
                              {first, choix.id, "second", "2026-01-01 08:00:00"},
                              {second, note.id, "seul", "2025-01-01 08:00:00"}};
  // Written with plain SQL so that several rows per field and chosen update times are possible.
  for (const auto& r : rows)
    s.execute("INSERT INTO bilan_field_values (bilan_id, field_id, value_text, created_at, updated_at) "
              "VALUES (:b, :f, :v, :t, :t)",
              {{"b", r.bilan}, {"f", r.field}, {"v", r.value}, {"t", *sql::parse_timestamp(r.updated_at)}});
  s.commit();

  // sync_schema returns what it ran, and here that must not be empty, as the key was missing.
  const auto ran = sql::sync_schema(s);
  EXPECT_FALSE(ran.empty());
  struct Kept {
    const char* name;
    std::int64_t bilan, field;
    Json value;
  };
  for (const auto& k : {Kept{"latest_update_wins_over_higher_id", first, note.id, "récent"},
                        Kept{"same_update_time_keeps_highest_id", first, choix.id, "second"},
                        Kept{"single_row_untouched", second, note.id, "seul"}}) {
    EXPECT_EQ(rows_of(k.bilan, k.field), 1) << k.name;
    EXPECT_EQ(value_of(k.bilan, k.field), k.value) << k.name;
  }
  // A second run must find nothing to do, so the update can be repeated without touching the
  // database again.
  EXPECT_TRUE(sql::sync_schema(s).empty()) << "the key is in place: nothing left to do";
  // Tries the key itself and not just its presence. This comes last because PostgreSQL refuses
  // further statements in a transaction after an error; the reads above use sessions of their own
  // or ran earlier.
  try {
    s.execute("INSERT INTO bilan_field_values (bilan_id, field_id, value_text, created_at, updated_at) "
              "VALUES (:b, :f, 'double', :t, :t)",
              {{"b", first}, {"f", note.id}, {"t", sql::utc_now()}});
    // Reached only when the insert did not throw.
    ADD_FAILURE() << "a second row of one field was accepted";
  } catch (const sql::DatabaseError& e) {
    EXPECT_EQ(e.kind, sql::ErrorKind::unique_violation) << e.what();
  }
}

// Two saves of a field that has no row yet: the second waits for the first's write and writes over it,
// where reading then inserting made two rows (or, with the key, refused the second save).
TEST_F(BilanFieldValueRows, CrossingSavesOfOneFieldLeaveOneRow) {
  const auto id = filled_bilan();
  {
    auto s = app->db->session();
    // Removes the note row that filled_bilan wrote; with a row present both saves would be updates
    // and the crossing of two inserts would not be tested.
    s.execute("DELETE FROM bilan_field_values");
    s.commit();
  }
  auto a = app->db->session();
  auto b = app->db->session();
  // A's rows are written but not committed until further down, which is what B has to wait for.
  services::BilanTemplateService::upsert_field_values(a, id, {{note.id, Json("de A")}, {choix.id, Json::array({"x"})}},
                                                      true);
  // An exception leaving a thread's function ends the whole program, so its text is carried out
  // here. It is read only after join(), when the thread can no longer write to it.
  std::string failed;
  // B needs a thread of its own: its save waits for A's commit, and on the main thread that commit
  // would never be reached.
  std::thread second([&] {
    try {
      services::BilanTemplateService::upsert_field_values(b, id, {{note.id, Json("de B")}}, true);
      b.commit();
    } catch (const std::exception& e) {
      failed = e.what();
    }
  });
  // Gives B time to arrive at its write while A's is still open.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  a.commit();
  second.join();
  EXPECT_EQ(failed, "");
  EXPECT_EQ(rows_of(id, note.id), 1);
  // B finished last, so its text wins, but it sent no choix and A's list must survive beside it.
  EXPECT_EQ(value_of(id, note.id), "de B");
  EXPECT_EQ(value_of(id, choix.id), Json::array({"x"}));
}

// The autosave sends every field each time: a value that did not change keeps its row as it was.
TEST_F(BilanFieldValueRows, AutosaveRewritesOnlyChangedValues) {
  const auto id = filled_bilan();
  {
    auto s = app->db->session();
    // Moves the existing row's time to a known past value, so any rewrite would show as a newer
    // one.
    s.execute("UPDATE bilan_field_values SET updated_at = :t", {{"t", *sql::parse_timestamp("2025-01-01 08:00:00")}});
    s.commit();
  }
  // note is sent with the text it already holds, choix with a first value, so a single request
  // covers both the unchanged and the new field.
  ASSERT_EQ(autosave("author", id, {{"custom_note_libre", "ancienne note"}, {"custom_choix_multiples", "a"}}).status,
            200);
  auto s = app->db->session();
  const auto stamp = [&](std::int64_t field) {
    // The result is dereferenced without a check, so the row must exist; for choix that relies on
    // the autosave having just created it.
    return s.scalar("SELECT updated_at FROM bilan_field_values WHERE bilan_id = :b AND field_id = :f",
                    {{"b", id}, {"f", field}})
        ->as_timestamp();
  };
  // Only the unchanged note keeps the time set above; the new choix row must carry another.
  EXPECT_EQ(sql::format_timestamp(stamp(note.id)), "2025-01-01 08:00:00");
  EXPECT_NE(sql::format_timestamp(stamp(choix.id)), "2025-01-01 08:00:00");
  EXPECT_EQ(value_of(id, choix.id), Json::array({"a"}));
}

}  // namespace
}  // namespace qn
