// The assessment types settings page and its JSON interface through the real login: refusals, the
// technical name that never changes, the act and service that follow a type, deactivation and
// reactivation, deletion with the templates, reordering and the linking of older types to acts.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/models/assessment_type.hpp"
#include "app/models/bilan_template.hpp"
#include "app/models/comptabilite.hpp"
#include "framework/http/test_client.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/patient_records.hpp"

namespace qn {
namespace {

using nlohmann::json;
namespace login = test::login;

constexpr const char* kTypesApi = "/parametres/types-bilans/api";

// The tail brings its own leading slash: "/reorder" gives /parametres/types-bilans/api/reorder,
// and the identifier 7 gives an address ending in /api/7.
std::string types_url(const std::string& tail = "") { return std::string(kTypesApi) + tail; }
std::string types_url(std::int64_t id) { return types_url("/" + std::to_string(id)); }

// Tests change types through the interface and then check the tables in a fresh session, so they
// see what was committed and not only what was answered. create_type yields a type with its act
// and service, bare_type a type alone, and acte an act alone; which one a test starts from decides
// what it can prove.
class AssessmentTypesSettings : public test::AppTest {
 protected:
  // A null body means a request without any body, so a literal JSON null cannot be sent this way.
  // An empty object is not null and does go out as {}.
  http::TestResponse send(const std::string& who, const std::string& method, const std::string& url,
                          const json& body = nullptr) {
    auto& client = as(who);
    if (body.is_null()) return client.request({.method = method, .url = url});
    return client.send_json(method, url, body);
  }

  // Created through the interface as the practice's administrator; answers the type document.
  json create_type(const json& body) {
    // Only for names new to the practice: a reactivated type answers 200, which this check
    // reports. It is an EXPECT because ASSERT cannot be used in a function that returns a value.
    const auto res = send(login::admin, "POST", types_url(), body);
    EXPECT_EQ(res.status, 201) << res.body;
    return res.json()["type"];
  }

  // A type written directly, without act (as the defaults of a practice are).
  std::int64_t bare_type(std::int64_t cabinet_id, const std::string& name, const std::string& technical_name,
                         std::optional<std::int64_t> created_by = {}, bool active = true) {
    // The order is not set and stays 0, ahead of types created through the interface, which are
    // numbered from 1.
    auto s = app->db->session();
    models::AssessmentType t;
    t.cabinet_id = cabinet_id;
    t.name = name;
    t.technical_name = technical_name;
    t.created_by = created_by;
    t.is_active = active;
    const auto id = models::AssessmentType::create(s, t).id;
    s.commit();
    return id;
  }

  // Writes an act directly in the main practice, with no type attached, as the linking of older
  // types needs to find it.
  std::int64_t acte(const std::string& nom, const std::string& categorie, const std::string& icon = "fas fa-clipboard") {
    auto s = app->db->session();
    models::ActeType a;
    a.cabinet_id = principal.id;
    a.nom = nom;
    a.categorie = categorie;
    a.icon = icon;
    a.created_by = principal.admin;
    const auto id = models::ActeType::create(s, a).id;
    s.commit();
    return id;
  }

  sql::Row row(const std::string& sql, const sql::Params& params) {
    auto s = app->db->session();
    // value() throws when no row matches, so a missing row fails the test instead of giving empty
    // fields.
    return s.query_one(sql, params).value();
  }

  models::AssessmentType stored_type(std::int64_t id) {
    auto s = app->db->session();
    // The column list and the reader both come from the model's fields, so a column added to the
    // model is selected and read without a change here.
    return models::AssessmentType::from_row(
        s.query_one("SELECT " + models::AssessmentType::fields().select_list() + " FROM assessment_types WHERE id = :id",
                    {{"id", id}})
            .value());
  }

  models::ActeType stored_acte(std::int64_t id) {
    auto s = app->db->session();
    return models::ActeType::fields().from_row(
        s.query_one("SELECT " + models::ActeType::fields().select_list() + " FROM acte_types WHERE id = :id", {{"id", id}})
            .value());
  }
};

TEST_F(AssessmentTypesSettings, RefusalsChangeNothing) {
  const auto own = create_type({{"name", "Orthoptique"}})["id"].get<std::int64_t>();
  const auto foreign = bare_type(voisin.id, "Voisin", "voisin");
  // Counted after the setup, because creating `own` has already added its act; `foreign` has none.
  const auto actes_before = count("acte_types");
  struct Case {
    const char* label;
    const char* who;
    const char* method;
    std::string url;
    json body;  // null: no body
    int status;
    std::string error;
  };
  // Some rows pair a good field with a bad one: the null tariff comes with the name "Changé", so
  // the name check at the end proves that nothing of a refused change is kept. " fiélds" is
  // refused as `fields`, which shows that the reserved names are compared after trimming and
  // removing accents.
  const std::vector<Case> cases{
      {"list without the right", login::secretaire, "GET", types_url(), nullptr, 403, "Permission refusée"},
      {"create without the right", login::secretaire, "POST", types_url(), {{"name", "X"}}, 403, "Permission refusée"},
      {"delete without the right", login::secretaire, "DELETE", types_url(own), nullptr, 403, "Permission refusée"},
      {"create without body", login::admin, "POST", types_url(), nullptr, 400, "Données invalides"},
      {"create with an empty object", login::admin, "POST", types_url(), json::object(), 400, "Données invalides"},
      {"create with a list", login::admin, "POST", types_url(), json::array({1}), 400, "Données invalides"},
      {"blank name", login::admin, "POST", types_url(), {{"name", "   "}}, 400, "Le nom est requis"},
      {"name without letter or digit", login::admin, "POST", types_url(), {{"name", "!!!?"}}, 400,
       "Le nom doit contenir au moins une lettre ou un chiffre"},
      {"name of the tabs address", login::admin, "POST", types_url(), {{"name", "Tabs"}}, 400,
       "Le nom technique \"tabs\" est réservé, choisissez un autre nom"},
      {"name of the fields address", login::admin, "POST", types_url(), {{"name", " fiélds"}}, 400,
       "Le nom technique \"fields\" est réservé, choisissez un autre nom"},
      {"tariff that is no number", login::admin, "POST", types_url(), {{"name", "Neuro"}, {"tarif", "douze"}}, 500,
       "Le tarif doit être un nombre"},
      {"duration that is no number", login::admin, "POST", types_url(), {{"name", "Neuro"}, {"duree_minutes", "1h"}},
       500, "La durée doit être un nombre entier"},
      {"unknown type", login::admin, "GET", types_url(999999), nullptr, 404, "Type non trouvé"},
      {"another practice's type", login::admin, "GET", types_url(foreign), nullptr, 404, "Type non trouvé"},
      {"change another practice's type", login::admin, "PUT", types_url(foreign), {{"name", "Pris"}}, 404,
       "Type non trouvé"},
      {"delete another practice's type", login::admin, "DELETE", types_url(foreign), nullptr, 404, "Type non trouvé"},
      {"change with an empty object", login::admin, "PUT", types_url(own), json::object(), 400, "Données invalides"},
      {"change to a blank name", login::admin, "PUT", types_url(own), {{"name", " "}}, 400, "Le nom est requis"},
      {"change the tariff to null", login::admin, "PUT", types_url(own), {{"tarif", nullptr}, {"name", "Changé"}}, 500,
       "Le tarif doit être un nombre"},
      {"reorder without body", login::admin, "POST", types_url("/reorder"), nullptr, 400, "Données invalides"},
      {"reorder without order", login::admin, "POST", types_url("/reorder"), {{"ordre", json::array()}}, 400,
       "Données invalides"},
  };
  for (const auto& c : cases) {
    const auto res = send(c.who, c.method, c.url, c.body);
    // Stops at the first wrong status and names the row by its label, since the checks of the
    // error text make sense only for a refusal.
    ASSERT_EQ(res.status, c.status) << c.label << ": " << res.body;
    EXPECT_EQ(res.json()["error"], c.error) << c.label;
    EXPECT_EQ(res.json()["success"], false) << c.label;
  }
  EXPECT_EQ(count("acte_types"), actes_before);
  // The one type left is `own`, so none of the refused creations wrote a row.
  EXPECT_EQ(count("assessment_types", "cabinet_id = :c", {{"c", principal.id}}), 1);
  EXPECT_EQ(stored_type(own).name, "Orthoptique");
  EXPECT_EQ(stored_type(foreign).name, "Voisin");
}

TEST_F(AssessmentTypesSettings, CreateTiesActAndServiceAndRefusesTheSameTechnicalName) {
  // The spaces around the name are deliberate: it must be stored as "Basse Vision" and give the
  // technical name basse_vision.
  const auto first = create_type({{"name", "  Basse Vision "}, {"tarif", 42.5}, {"duree_minutes", 45}, {"color", "amber"}});
  EXPECT_EQ(first["name"], "Basse Vision");
  EXPECT_EQ(first["technical_name"], "basse_vision");
  // No icon was sent, so this is the default one.
  EXPECT_EQ(first["icon"], "fas fa-eye");
  EXPECT_EQ(first["order"], 1);
  EXPECT_DOUBLE_EQ(first["tarif"].get<double>(), 42.5);
  EXPECT_EQ(first["duree_minutes"], 45);
  const auto acte_id = first["acte_type_id"].get<std::int64_t>();
  const auto a = stored_acte(acte_id);
  EXPECT_EQ(a.nom, "Basse Vision");
  EXPECT_EQ(a.categorie, "bilan");
  // The act keeps its tariff in hundredths: 42.5 becomes 4250.
  EXPECT_EQ(a.tarif_ngap_ccam, 4250);
  EXPECT_EQ(a.created_by, principal.admin);
  // The service is looked up by practice and name. It has its own spelling of the category,
  // "Bilan" against the act's "bilan", and holds the colour as a hexadecimal code, so `amber` is
  // read back as #F59E0B.
  const auto service = row("SELECT categorie, couleur, duree_minutes, description FROM prestations WHERE cabinet_id = :c AND nom = :n",
                           {{"c", principal.id}, {"n", "Basse Vision"}});
  EXPECT_EQ(service.get<std::string>("categorie"), "Bilan");
  EXPECT_EQ(service.get<std::string>("couleur"), "#F59E0B");
  EXPECT_EQ(service.get<int>("duree_minutes"), 45);
  EXPECT_EQ(service.get<std::string>("description"), "Prestation liée à : Basse Vision");
  // The act records the administrator as its creator but the type records nobody, which leaves it
  // common to the practice: the settings page shows such a type to a practitioner who did not
  // create it.
  EXPECT_FALSE(stored_type(first["id"].get<std::int64_t>()).created_by);

  // Another case, an accent or a hyphen give the same technical name.
  for (const char* name : {"basse vision", "BASSE-VISION", "Bâsse Vision"}) {
    const auto res = send(login::admin, "POST", types_url(), {{"name", name}});
    ASSERT_EQ(res.status, 400) << name;
    EXPECT_EQ(res.json()["error"], "Un type avec le nom technique \"basse_vision\" existe déjà") << name;
  }
  // Still the first act alone: the three refused names were stopped before an act was added.
  EXPECT_EQ(count("acte_types", "cabinet_id = :c", {{"c", principal.id}}), 1);

  const auto second = create_type({{"name", "Neurovisuel"}});
  EXPECT_EQ(second["order"], 2);
  // Written last but with order 0, to show that the list follows the order and not the date of
  // creation.
  bare_type(principal.id, "Ancien", "ancien");
  bare_type(principal.id, "Retiré", "retire", {}, false);

  const auto list = send(login::praticien, "GET", types_url()).json();
  ASSERT_TRUE(list["success"]);
  // Four types exist by now; the inactive "Retiré" is left out.
  ASSERT_EQ(list["types"].size(), 3u);
  EXPECT_EQ(list["types"][0]["name"], "Ancien");  // order 0 comes first
  // A type without an act has no tariff or duration of its own, so the list answers 0 and 30
  // minutes.
  EXPECT_EQ(list["types"][0]["tarif"], 0);
  EXPECT_EQ(list["types"][0]["duree_minutes"], 30);
  EXPECT_TRUE(list["types"][0]["acte_type_id"].is_null());
  EXPECT_EQ(list["types"][1]["technical_name"], "basse_vision");
  EXPECT_EQ(list["types"][1]["acte_type_id"], acte_id);

  // The document of a single type is shorter than an entry of the list: it leaves out what comes
  // from the act.
  const auto one = send(login::praticien, "GET", types_url(first["id"].get<std::int64_t>())).json();
  EXPECT_EQ(one["type"]["name"], "Basse Vision");
  EXPECT_FALSE(one["type"].contains("tarif"));
  EXPECT_FALSE(one["type"].contains("acte_type_id"));
}

TEST_F(AssessmentTypesSettings, RenameKeepsTechnicalNameAndRenamesActAndService) {
  const auto t = create_type({{"name", "Vision binoculaire"}, {"description", "Avant"}, {"tarif", 20}});
  const auto id = t["id"].get<std::int64_t>();
  // The tariff goes as text this time: "30.5" is accepted like a number, whereas "douze" is
  // refused above.
  const auto res = send(login::admin, "PUT", types_url(id),
                        {{"name", " Vision Bino "}, {"tarif", "30.5"}, {"duree_minutes", 40}, {"color", "green"},
                         {"description", nullptr}, {"ai_prompt", "Consignes"}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "Type modifié avec succès");
  // The technical name is derived once, at creation. The new name would give vision_bino, but the
  // old one stays.
  EXPECT_EQ(res.json()["type"]["technical_name"], "vision_binoculaire");
  EXPECT_DOUBLE_EQ(res.json()["type"]["tarif"].get<double>(), 30.5);

  const auto stored = stored_type(id);
  EXPECT_EQ(stored.name, "Vision Bino");
  EXPECT_EQ(stored.technical_name, "vision_binoculaire");
  EXPECT_EQ(stored.description, "Avant");  // null changes nothing
  EXPECT_EQ(stored.ai_prompt, "Consignes");
  // Followed through the stored link, so this shows the values of the act now tied to the type.
  const auto a = stored_acte(*stored.acte_type_id);
  EXPECT_EQ(a.nom, "Vision Bino");
  EXPECT_EQ(a.tarif_ngap_ccam, 3050);
  EXPECT_EQ(a.duree_minutes, 40);
  EXPECT_EQ(a.color, "green");
  // Nothing remains under the old name, so the service was renamed and not added a second time.
  EXPECT_EQ(count("prestations", "nom = :n", {{"n", "Vision binoculaire"}}), 0);
  const auto service = row("SELECT montant, couleur, duree_minutes FROM prestations WHERE nom = :n", {{"n", "Vision Bino"}});
  EXPECT_EQ(service.get<std::string>("couleur"), "#10B981");
  EXPECT_EQ(service.get<int>("duree_minutes"), 40);

  // Only the order.
  ASSERT_EQ(send(login::admin, "PUT", types_url(id), {{"order", 7}}).status, 200);
  EXPECT_EQ(stored_type(id).order, 7);
  EXPECT_EQ(stored_type(id).name, "Vision Bino");
  EXPECT_EQ(stored_acte(*stored.acte_type_id).tarif_ngap_ccam, 3050);
}

TEST_F(AssessmentTypesSettings, DeletionDeactivatesAUsedTypeAndCreationReactivatesIt) {
  const auto t = create_type({{"name", "Neurovisuel"}, {"tarif", 10}});
  const auto id = t["id"].get<std::int64_t>();
  {
    auto s = app->db->session();
    const auto patient = test::make_patient(s, principal.id, principal.praticien, "Durand");
    for (int i = 0; i < 2; ++i) {
      const auto bilan = test::make_bilan(s, principal.id, patient, principal.praticien);
      // The link is set by hand because make_bilan creates a record of no type. These two records
      // are what makes the type count as used.
      s.execute("UPDATE bilans SET assessment_type_id = :t WHERE id = :id", {{"t", id}, {"id", bilan}});
    }
    s.commit();
  }
  // With records attached, deletion only switches the type off, and the answer says so with
  // `deactivated` and the number of records kept.
  const auto res = send(login::admin, "DELETE", types_url(id));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["deactivated"], true);
  EXPECT_EQ(res.json()["message"],
            "Type \"Neurovisuel\" désactivé. Les 2 bilan(s) existant(s) sont conservés. Vous pouvez recréer un type "
            "avec ce nom.");
  EXPECT_FALSE(stored_type(id).is_active);
  EXPECT_TRUE(send(login::admin, "GET", types_url()).json()["types"].empty());
  // The type has left the list but still answers by its identifier, so the records that refer to
  // it can be shown with its name.
  EXPECT_EQ(send(login::admin, "GET", types_url(id)).json()["type"]["name"], "Neurovisuel");
  EXPECT_EQ(count("acte_types", "id = :id", {{"id", t["acte_type_id"].get<std::int64_t>()}}), 1);
  EXPECT_EQ(count("prestations", "nom = :n", {{"n", "Neurovisuel"}}), 1);

  // As the message promises, the name can be used again: the same type comes back with the new values.
  const auto again = send(login::admin, "POST", types_url(), {{"name", "NEUROVISUEL"}, {"tarif", 15}});
  ASSERT_EQ(again.status, 200) << again.body;
  EXPECT_EQ(again.json()["message"], "Type réactivé avec succès");
  EXPECT_EQ(again.json()["reactivated"], true);
  // The same identifier is what keeps the two older records attached to the type.
  EXPECT_EQ(again.json()["type"]["id"], id);
  const auto back = stored_type(id);
  EXPECT_TRUE(back.is_active);
  EXPECT_EQ(back.name, "NEUROVISUEL");
  // The tariff of 10 set at first is replaced by 15, stored as 1500, on the act the type already
  // had; the next check finds no second act.
  EXPECT_EQ(stored_acte(*back.acte_type_id).tarif_ngap_ccam, 1500);
  EXPECT_EQ(count("acte_types", "cabinet_id = :c", {{"c", principal.id}}), 1);
  EXPECT_EQ(count("bilans", "assessment_type_id = :t", {{"t", id}}), 2);
  EXPECT_EQ(send(login::admin, "GET", types_url()).json()["types"].size(), 1u);
}

TEST_F(AssessmentTypesSettings, DeletionOfAnUnusedTypeTakesItsTemplates) {
  const auto t = create_type({{"name", "Sport"}});
  const auto id = t["id"].get<std::int64_t>();
  // A type with no template, to get the message without the count in brackets.
  const auto plain = create_type({{"name", "Simple"}})["id"].get<std::int64_t>();
  {
    auto s = app->db->session();
    const auto patient = test::make_patient(s, principal.id, principal.praticien, "Durand");
    const auto bilan = test::make_bilan(s, principal.id, patient, principal.praticien);  // of no type
    // One template for each of two users, so the deletion must take them all and count 2. Each
    // level needs the identifier of the one above, hence the reassignment from create(): template,
    // tab, field, then a value.
    for (const auto user : {principal.praticien, principal.admin}) {
      models::BilanTemplate tpl;
      tpl.cabinet_id = principal.id;
      tpl.user_id = user;
      tpl.assessment_type_id = id;
      tpl = models::BilanTemplate::create(s, tpl);
      models::BilanTemplateTab tab;
      tab.template_id = tpl.id;
      tab.name = "Onglet";
      tab.technical_name = "onglet";
      tab = models::BilanTemplateTab::create(s, tab);
      models::BilanTemplateField field;
      field.tab_id = tab.id;
      field.field_type = "text";
      field.label = "Champ";
      field.technical_name = "champ";
      field = models::BilanTemplateField::create(s, field);
      models::BilanFieldValue value;
      // The value belongs to a record of no type, so the type still counts as unused although its
      // field has been filled in.
      value.record_id = bilan;
      value.field_id = field.id;
      value.value_text = "x";
      models::BilanFieldValue::create(s, value);
    }
    s.commit();
  }
  const auto res = send(login::admin, "DELETE", types_url(id));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "Type supprimé avec succès (2 template(s) supprimé(s))");
  EXPECT_FALSE(res.json().contains("deactivated"));
  EXPECT_EQ(count("assessment_types", "id = :id", {{"id", id}}), 0);
  // Counted without a condition: the whole tables must be empty, which holds because this test's
  // templates are the only ones.
  for (const char* table : {"bilan_templates", "bilan_template_tabs", "bilan_template_fields", "bilan_field_values"})
    EXPECT_EQ(count(table), 0) << table;
  EXPECT_EQ(count("acte_types", "id = :id", {{"id", t["acte_type_id"].get<std::int64_t>()}}), 1);  // the act stays

  const auto simple = send(login::admin, "DELETE", types_url(plain));
  EXPECT_EQ(simple.json()["message"], "Type supprimé avec succès");
}

TEST_F(AssessmentTypesSettings, ReorderSkipsUnknownIdentifiersWithoutReusingTheirPosition) {
  const auto a = bare_type(principal.id, "A", "a");
  const auto b = bare_type(principal.id, "B", "b");
  const auto c = bare_type(principal.id, "C", "c");
  const auto foreign = bare_type(voisin.id, "V", "v");
  {
    auto s = app->db->session();
    // 9 differs from the 0 given by bare_type and from every position in the list sent, so an
    // untouched row can be told from a moved one. The column is quoted because ORDER is a word of
    // SQL.
    s.execute("UPDATE assessment_types SET \"order\" = 9 WHERE id IN (:c, :v)", {{"c", c}, {"v", foreign}});
    s.commit();
  }
  // The position is the index in the list sent: b is 0, the unknown identifier 1, "x" 2, a 3 and
  // the other practice's type 4. Had the skipped entries given up their places, a would get 1.
  const auto res = send(login::admin, "POST", types_url("/reorder"),
                        {{"order", json::array({b, 999999, "x", a, foreign})}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "Ordre mis à jour");
  EXPECT_EQ(stored_type(b).order, 0);
  EXPECT_EQ(stored_type(a).order, 3);
  EXPECT_EQ(stored_type(c).order, 9);        // not named
  EXPECT_EQ(stored_type(foreign).order, 9);  // another practice's
}

TEST_F(AssessmentTypesSettings, MigrateTypesLinksOlderTypesOnceAndCounts) {
  // An act and a type of the same name, not yet linked: the migration must join them and not
  // create a second act.
  const auto named = acte("Orthoptique", "bilan", "fas fa-glasses");
  const auto linked_by_name = bare_type(principal.id, "Orthoptique", "orthoptique");
  // Inactive and with no act of its name, so the migration must create one; being inactive does
  // not exempt it.
  const auto without_act = bare_type(principal.id, "Neurovisuel", "neurovisuel", {}, false);
  // An act in the category `bilan` with no type: it must receive one named after it, with the
  // technical name bilan_sport.
  const auto lonely = acte("Bilan Sport", "bilan");
  const auto rehab = acte("Rééducation", "reeducation");  // its spoke is a session type
  bare_type(voisin.id, "Orthoptique", "orthoptique");

  const auto res = send(login::admin, "POST", types_url("/migrate-types"));
  ASSERT_EQ(res.status, 200) << res.body;
  // The two types linked are Orthoptique, to the act already there, and Neurovisuel, to a new one.
  // The two acts with new types are Bilan Sport and Rééducation; the act made for Neurovisuel is
  // not counted among them.
  EXPECT_EQ(res.json()["message"],
            "Migration terminée: 0 types de séances liés, 2 types de bilans liés, 2 actes avec nouveaux types");
  EXPECT_EQ(res.json()["stats"], json({{"session_types_linked", 0}, {"assessment_types_linked", 2},
                                       {"actes_with_new_spokes", 2}}));
  EXPECT_EQ(count("session_types", "acte_type_id = :a AND technical_name = :t", {{"a", rehab}, {"t", "reeducation"}}), 1);
  const auto first = stored_type(linked_by_name);
  EXPECT_EQ(first.acte_type_id, named);
  // The icon is taken over from the act when the two are joined.
  EXPECT_EQ(first.icon, "fas fa-glasses");
  const auto second = stored_type(without_act);
  ASSERT_TRUE(second.acte_type_id);
  EXPECT_EQ(stored_acte(*second.acte_type_id).nom, "Neurovisuel");
  EXPECT_EQ(stored_acte(*second.acte_type_id).categorie, "bilan");
  EXPECT_EQ(count("assessment_types", "acte_type_id = :a AND technical_name = :t", {{"a", lonely}, {"t", "bilan_sport"}}), 1);
  // The other practice has a type of the same name, and it must stay without an act.
  EXPECT_EQ(count("assessment_types", "cabinet_id = :c AND acte_type_id IS NULL", {{"c", voisin.id}}), 1);

  // A second run finds everything linked and counts nothing, so the migration can be repeated.
  const auto again = send(login::admin, "POST", types_url("/migrate-types"));
  EXPECT_EQ(again.json()["stats"], json({{"session_types_linked", 0}, {"assessment_types_linked", 0},
                                         {"actes_with_new_spokes", 0}}));
}

TEST_F(AssessmentTypesSettings, SettingsPageShowsTheTypesOfVisiblePractitioners) {
  // The three types differ by creator: nobody, the administrator and the practitioner. The markup
  // in the first name also checks that the page escapes it.
  bare_type(principal.id, "<b>Commun</b>", "commun");
  bare_type(principal.id, "Du chef", "du_chef", principal.admin);
  bare_type(principal.id, "Le mien", "le_mien", principal.praticien);

  const auto mine = send(login::praticien, "GET", "/parametres/types-bilans");
  ASSERT_EQ(mine.status, 200);
  EXPECT_NE(mine.body.find("&lt;b&gt;Commun&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(mine.body.find("<b>Commun</b>"), std::string::npos);
  EXPECT_NE(mine.body.find("Le mien"), std::string::npos);
  EXPECT_EQ(mine.body.find("Du chef"), std::string::npos);  // not shared with the practitioner

  const auto chef = send(login::admin, "GET", "/parametres/types-bilans");
  EXPECT_NE(chef.body.find("Du chef"), std::string::npos);
  // The rule holds both ways: the administrator does not see the type that the practitioner
  // created.
  EXPECT_EQ(chef.body.find("Le mien"), std::string::npos);

  // The page refuses with a redirect and a flashed message, where the interface answers 403 with
  // JSON. The same client must follow the redirect, because the message waits in its session.
  auto& sec = as(login::secretaire);
  const auto refused = sec.get("/parametres/types-bilans");
  ASSERT_EQ(refused.status, 302);
  EXPECT_EQ(refused.location(), "/");
  EXPECT_NE(sec.follow(refused).body.find("Permission refusée"), std::string::npos);
}

}  // namespace
}  // namespace qn
