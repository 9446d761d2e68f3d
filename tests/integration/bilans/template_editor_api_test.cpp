// The assessment template editor's endpoints: their answers and refusals (right, type, body, practice,
// owner), the structure save and reset with their audit rows, the orders given to new and reordered
// rows, and the preview's HTML built from hostile names. Both databases.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/models/assessment_type.hpp"
#include "app/models/bilan_template.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/patient_records.hpp"
#include "tests/support/sign_in.hpp"

namespace qn::template_editor {
namespace {

using Json = nlohmann::json;
// Every request of these tests goes under this prefix: send() appends a path that starts with a
// slash, so "/tabs" becomes "/bilans/api/templates/tabs", while get_template() puts in the slash
// itself before the type.
constexpr const char* kApi = "/bilans/api/templates";

// Three users give the three degrees of distance the tests need: principal's practitioner, a
// colleague in the same practice, and voisin in another one. Rights are judged differently for the
// last two, so a test must pick the right one.
class TemplateEditorApi : public test::AppTest {
 protected:
  // start() comes first because the users and the session need the running application. Both
  // practices receive the same two types, so voisin can open a template of its own and lend the
  // tests identifiers that are real but foreign.
  void SetUp() override {
    start();
    colleague = add_user(principal.id, "praticien2", "Praticien");
    auto s = app->db->session();
    for (const auto cabinet : {principal.id, voisin.id}) {
      for (const char* type : {"orthoptique", "standard"}) {
        models::AssessmentType t;
        t.cabinet_id = cabinet;
        t.name = type;
        t.technical_name = type;
        models::AssessmentType::create(s, t);
      }
    }
    // Without the commit the requests, which work in sessions of their own, would not find the
    // types.
    s.commit();
  }

  // Most tests begin here because a user needs a template before changing it: the save of
  // "standard" in the refusal table, which no opening precedes, expects a 404. The status is
  // checked with EXPECT since ASSERT cannot be used in a function that returns a value.
  Json get_template(const std::string& login, const std::string& type = "orthoptique") {
    const auto res = as(login).get(std::string(kApi) + "/" + type);
    EXPECT_EQ(res.status, 200) << res.body;
    return res.json()["template"];
  }
  // Signs in as the given user on each call, so one test can mix users freely. The body defaults
  // to an empty object rather than null, and a GET or DELETE sent this way carries it too.
  http::TestResponse send(const std::string& login, const std::string& method, const std::string& path,
                          const Json& body = Json::object()) {
    return as(login).send_json(method, std::string(kApi) + path, body);
  }
  // The result refers into `t`, so the caller must keep that document alive as long as it uses the
  // tab.
  static const Json& tab_named(const Json& t, const std::string& technical) {
    for (const auto& tab : t["tabs"])
      if (tab["technical_name"] == technical) return tab;
    // Static because the function returns a reference, which must outlive the call. ADD_FAILURE
    // marks the test as failed without stopping it, so the caller goes on with this null value.
    static const Json none;
    ADD_FAILURE() << "no tab " << technical;
    return none;
  }
  // Reads the row directly rather than through the API, in a new session that sees what the last
  // request committed. The column name is quoted because ORDER is a reserved word in SQL.
  std::int64_t field_order(std::int64_t id) {
    auto s = app->db->session();
    return s.query_one("SELECT \"order\" AS o FROM bilan_template_fields WHERE id = :id", {{"id", id}})->get<std::int64_t>("o");
  }
  // A snapshot of every tab and field row with its order and state, to tell that a refusal changed nothing.
  std::string rows_snapshot() {
    // Sorting by id makes two snapshots of the same rows equal as strings. A tab reads like
    // "t12:1:Contenu:1;" and a field like "f40:2:Motif:1full;", with the enabled digit directly
    // before the width. Template versions and field values are not part of it, so a test that
    // cares about them must check them separately.
    auto s = app->db->session();
    std::string out;
    for (const auto& r : s.query("SELECT id, \"order\" AS o, name AS n, enabled AS e FROM bilan_template_tabs ORDER BY id"))
      out += "t" + std::to_string(r.get<std::int64_t>("id")) + ":" + std::to_string(r.get<std::int64_t>("o")) + ":" +
             r.get<std::string>("n") + ":" + (r.get<bool>("e") ? "1" : "0") + ";";
    for (const auto& r : s.query("SELECT id, \"order\" AS o, label AS l, enabled AS e, width AS w FROM bilan_template_fields ORDER BY id"))
      out += "f" + std::to_string(r.get<std::int64_t>("id")) + ":" + std::to_string(r.get<std::int64_t>("o")) + ":" +
             r.get<std::string>("l") + ":" + (r.get<bool>("e") ? "1" : "0") + r.get<std::string>("w") + ";";
    return out;
  }

  // Set in SetUp(), once the application runs.
  std::int64_t colleague = 0;
};

// One row of the refusal table: who sends what, and the exact status and text expected. Path and
// body are held as functions, called only when the loop reaches the row.
struct EditorRefusalCase {
  const char* name;
  const char* login;
  const char* method;
  std::function<std::string()> path;
  std::function<Json()> body;
  int status;
  const char* error;
};

TEST_F(TemplateEditorApi, RefusalsAnswerTheirTextAndChangeNothing) {
  // All three templates are opened before the snapshot below, so whatever an opening writes
  // belongs to the starting state and is not taken for the effect of a refused request.
  const Json own = get_template(test::login::praticien);
  const Json theirs = get_template("praticien2");
  const Json stranger = get_template(test::login::voisin);
  const auto first_tab = [](const Json& t) { return t["tabs"][0]["id"].get<std::int64_t>(); };
  const auto first_field = [](const Json& t) { return t["tabs"][0]["fields"][0]["id"].get<std::int64_t>(); };
  // Identifiers become strings for use in paths, and some bodies send them as strings too. The
  // "colleague_new_field" case does so and still expects "Permission refusée" instead of the
  // not-found text, so the string has to lead to the real tab.
  const std::string own_tab = std::to_string(first_tab(own)), own_field = std::to_string(first_field(own));
  const std::string their_tab = std::to_string(first_tab(theirs)), their_field = std::to_string(first_field(theirs));
  const std::string far_tab = std::to_string(first_tab(stranger)), far_field = std::to_string(first_field(stranger));
  // These two wrap a ready value into the function that the table wants. They capture by copy,
  // since the parameter is gone by the time the loop calls the function.
  const auto at = [](std::string p) { return [p] { return p; }; };
  const auto with = [](Json b) { return [b] { return b; }; };
  // Written out as an object because a default Json is null, which is a different body.
  const Json none = Json::object();
  // A well-formed save body, so that "unknown_type_save" can only be refused for its type.
  const Json tabs = {{"tabs", own["tabs"]}};

  // Each row is meant to be wrong in one respect, the rest of the request being acceptable, so the
  // answer shows which check spoke. For tabs, a foreign id answers exactly like the missing
  // 99999999, which keeps another practice's rows from being told apart from absent ones; a
  // colleague's row gets the plain permission text instead.
  const std::vector<EditorRefusalCase> cases{
      // The right, before anything else.
      {"secretary_reads", test::login::secretaire, "GET", at("/orthoptique"), with(none), 403, "Permission refusée"},
      {"secretary_adds_tab", test::login::secretaire, "POST", at("/tabs"),
       with({{"template_id", own["id"]}, {"name", "X"}}), 403, "Permission refusée"},
      {"secretary_previews", test::login::secretaire, "GET", at("/orthoptique/preview"), with(none), 403,
       "Permission refusée"},
      // The type, then the body.
      {"unknown_type", test::login::praticien, "GET", at("/inconnu"), with(none), 400, "Type de bilan invalide"},
      {"unknown_type_save", test::login::praticien, "POST", at("/inconnu"), with(tabs), 400, "Type de bilan invalide"},
      {"other_practice_type_only", test::login::praticien, "POST", at("/inconnu/reset"), with(none), 400,
       "Type de bilan invalide"},
      {"save_without_tabs", test::login::praticien, "POST", at("/orthoptique"), with(none), 400, "Données invalides"},
      {"tab_without_name", test::login::praticien, "POST", at("/tabs"), with({{"template_id", own["id"]}}), 400,
       "Données invalides"},
      {"field_without_label", test::login::praticien, "POST", at("/fields"),
       with({{"tab_id", first_tab(own)}, {"field_type", "text"}}), 400, "Données invalides"},
      {"reorder_without_ids", test::login::praticien, "POST", at("/fields/reorder"), with(none), 400,
       "Données invalides"},
      // Missing or another practice's: the same answer.
      {"missing_template", test::login::praticien, "POST", at("/tabs"), with({{"template_id", 99999999}, {"name", "X"}}),
       403, "Template non trouvé ou permission refusée"},
      {"foreign_template", test::login::praticien, "POST", at("/tabs"),
       with({{"template_id", stranger["id"]}, {"name", "X"}}), 403, "Template non trouvé ou permission refusée"},
      {"foreign_tab_update", test::login::praticien, "PUT", at("/tabs/" + far_tab), with({{"name", "X"}}), 403,
       "Onglet non trouvé ou permission refusée"},
      {"missing_tab_delete", test::login::praticien, "DELETE", at("/tabs/99999999"), with(none), 403,
       "Onglet non trouvé ou permission refusée"},
      {"foreign_tab_new_field", test::login::praticien, "POST", at("/fields"),
       with({{"tab_id", far_tab}, {"field_type", "text"}, {"label", "X"}}), 403,
       "Onglet non trouvé ou permission refusée"},
      {"foreign_field_delete", test::login::praticien, "DELETE", at("/fields/" + far_field), with(none), 403,
       "Champ non trouvé ou permission refusée"},
      {"missing_field_toggle", test::login::praticien, "POST", at("/fields/99999999/toggle"), with(none), 403,
       "Champ non trouvé ou permission refusée"},
      {"foreign_field_update", test::login::praticien, "PUT", at("/fields/" + far_field), with({{"label", "X"}}), 404,
       "Champ non trouvé ou accès refusé"},
      // A colleague's template, default or not, is the colleague's alone.
      {"colleague_new_tab", test::login::praticien, "POST", at("/tabs"),
       with({{"template_id", theirs["id"]}, {"name", "X"}}), 403, "Permission refusée"},
      {"colleague_tab_update", test::login::praticien, "PUT", at("/tabs/" + their_tab), with({{"enabled", false}}),
       403, "Permission refusée"},
      {"colleague_tab_delete", test::login::praticien, "DELETE", at("/tabs/" + their_tab), with(none), 403,
       "Permission refusée"},
      {"colleague_new_field", test::login::praticien, "POST", at("/fields"),
       with({{"tab_id", their_tab}, {"field_type", "text"}, {"label", "X"}}), 403, "Permission refusée"},
      {"colleague_field_update", test::login::praticien, "PUT", at("/fields/" + their_field), with({{"label", "X"}}),
       403, "Permission refusée"},
      {"colleague_field_delete", test::login::praticien, "DELETE", at("/fields/" + their_field), with(none), 403,
       "Permission refusée"},
      {"colleague_field_toggle", test::login::praticien, "POST", at("/fields/" + their_field + "/toggle"), with(none),
       403, "Permission refusée"},
      {"colleague_fields_reorder", test::login::praticien, "POST", at("/fields/reorder"),
       with({{"field_ids", Json::array({own_field, their_field})}}), 403, "Permission refusée"},
      // The save finds the user's own template and never makes one.
      {"save_never_opened", test::login::praticien, "POST", at("/standard"), with({{"tabs", Json::array()}}), 404,
       "Template non trouvé"},
      // A broken unique key of orders: a failure, rolled back.
      {"order_collision", test::login::praticien, "PUT", at("/fields/" + own_field),
       with({{"label", "Changé"}, {"order", own["tabs"][0]["fields"][1]["order"]}}), 500,
       "Erreur lors de la modification du champ"},
  };
  const std::string before = rows_snapshot();
  // Counted apart because the snapshot reads only tabs and fields: a refused save that created an
  // empty template would otherwise pass unnoticed.
  const auto templates = count("bilan_templates");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = send(c.login, c.method, c.path(), c.body());
    // A wrong status ends the whole test here, so the rows after it do not run; the checks below
    // let the loop continue.
    ASSERT_EQ(res.status, c.status) << res.body;
    // Compares the whole answer, so an additional key beside "error" fails as well.
    EXPECT_EQ(res.json(), Json({{"error", c.error}}));
    // This matters most for requests that are partly acceptable. The colleague reorder lists the
    // user's own field first, and that field must not move either; the order collision also
    // carries a new label, which must be undone along with the refused order.
    EXPECT_EQ(rows_snapshot(), before);
    EXPECT_EQ(count("bilan_templates"), templates);
  }
}

TEST_F(TemplateEditorApi, SavingTwiceRaisesTheVersionByTwoAndKeepsIdentifiers) {
  Json t = get_template(test::login::praticien);
  ASSERT_EQ(t["version"], 1);
  // A copy to edit: `t` keeps the original identifiers for the comparison at the end.
  auto tabs = t["tabs"];
  tabs[0]["name"] = "Anamnèse détaillée";
  tabs[0]["fields"][0]["label"] = "Motif précis";
  Json saved;
  for (int round = 0; round < 2; ++round) {
    const auto res = send(test::login::praticien, "POST", "/orthoptique", {{"tabs", tabs}});
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.json()["message"], "Template sauvegardé avec succès");
    saved = res.json()["template"];
    // The second round posts back what the first one answered, which proves that a returned
    // structure is itself a valid save body.
    tabs = saved["tabs"];
  }
  // The version starts at 1 and each save adds one, even when the second sends nothing new: 1, 2,
  // 3.
  EXPECT_EQ(saved["version"], 3);
  EXPECT_EQ(saved["id"], t["id"]);
  ASSERT_EQ(saved["tabs"].size(), t["tabs"].size());
  // Tabs and fields are matched by position, so this checks their sequence as well as their ids.
  // The sizes are asserted first to keep the indexes within both arrays.
  for (std::size_t i = 0; i < saved["tabs"].size(); ++i) {
    EXPECT_EQ(saved["tabs"][i]["id"], t["tabs"][i]["id"]);
    ASSERT_EQ(saved["tabs"][i]["fields"].size(), t["tabs"][i]["fields"].size());
    for (std::size_t j = 0; j < saved["tabs"][i]["fields"].size(); ++j)
      EXPECT_EQ(saved["tabs"][i]["fields"][j]["id"], t["tabs"][i]["fields"][j]["id"]);
  }
  EXPECT_EQ(saved["tabs"][0]["name"], "Anamnèse détaillée");
  EXPECT_EQ(saved["tabs"][0]["fields"][0]["label"], "Motif précis");
  // One audit row for each save, tied to the template's id, which the saves leave unchanged.
  EXPECT_EQ(count("audit_logs", "action = 'template_update' AND resource_id = :id", {{"id", t["id"].get<std::int64_t>()}}),
            2);
}

TEST_F(TemplateEditorApi, NewTabsAndFieldsGoLastAndTogglesAnswerTheNewState) {
  const Json t = get_template(test::login::praticien);
  // Uses the highest existing order instead of the number of tabs, so the expected place holds
  // whatever number the built-in tabs start from and even if there are gaps.
  int top = 0;
  for (const auto& tab : t["tabs"]) top = std::max(top, tab["order"].get<int>());
  auto res = send(test::login::praticien, "POST", "/tabs", {{"template_id", t["id"]}, {"name", "Tests Complémentaires"}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "Onglet ajouté avec succès");
  const Json tab = res.json()["tab"];
  EXPECT_EQ(tab["order"], top + 1);
  // Derived from the name: lower case, a space turned into an underscore, the accent kept.
  EXPECT_EQ(tab["technical_name"], "tests_complémentaires");
  EXPECT_EQ(tab["is_system"], false);

  // Holds the new ids in the order of creation, and its size doubles as the expected place.
  std::vector<std::int64_t> added;
  for (const char* label : {"Vision Nocturne", "Éblouissement"}) {
    res = send(test::login::praticien, "POST", "/fields", {{"tab_id", tab["id"]}, {"field_type", "text"}, {"label", label}});
    ASSERT_EQ(res.status, 200) << res.body;
    const Json f = res.json()["field"];
    // Checked before the id is stored: size 0 expects order 1, then size 1 expects order 2. Orders
    // in a new tab therefore start at 1, whereas a reorder numbers from 0.
    EXPECT_EQ(f["order"], added.size() + 1) << label;
    // Neither width nor state was sent, so these are the defaults.
    EXPECT_EQ(f["width"], "full");
    EXPECT_EQ(f["enabled"], true);
    added.push_back(f["id"].get<std::int64_t>());
  }
  // Reads the template again to see what was stored. The new tab has the highest order and so
  // comes last; an added field's technical name gets the prefix "custom_".
  EXPECT_EQ(get_template(test::login::praticien)["tabs"].back()["fields"][0]["technical_name"], "custom_vision_nocturne");

  const std::string toggle = "/fields/" + std::to_string(added[0]) + "/toggle";
  // The sequence matters: the field starts enabled, so the first toggle turns it off and the
  // second on again. Only the first element names std::pair, which is enough for the list's type
  // to be deduced.
  for (const auto& [message, enabled] : {std::pair{"Champ désactivé avec succès", false}, {"Champ activé avec succès", true}}) {
    res = send(test::login::praticien, "POST", toggle);
    ASSERT_EQ(res.status, 200) << res.body;
    EXPECT_EQ(res.json()["message"], message);
    EXPECT_EQ(res.json()["field"]["enabled"], enabled);
  }

  // Sends the state alone, to show that a key left out of the update keeps its stored value, here
  // the name.
  res = send(test::login::praticien, "PUT", "/tabs/" + std::to_string(tab["id"].get<std::int64_t>()), {{"enabled", false}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["tab"]["enabled"], false);
  EXPECT_EQ(res.json()["tab"]["name"], "Tests Complémentaires");
}

TEST_F(TemplateEditorApi, ReorderGivesListPositionsAndUnknownIdsUseUpTheirPlace) {
  const Json t = get_template(test::login::praticien);
  const Json& fields = tab_named(t, "anamnese")["fields"];
  // The checks below use the first two ids by index, and a reversal needs several fields to mean
  // anything.
  ASSERT_GE(fields.size(), 3u);
  std::vector<std::int64_t> ids;
  for (const auto& f : fields) ids.push_back(f["id"].get<std::int64_t>());
  // With ids a, b, c the list sent is c, b, a, giving c place 0, b place 1 and a place 2. New
  // places can coincide with ones that other fields still hold, so success also shows that the
  // unique key on orders does not stop the change midway.
  Json reversed = Json::array();
  for (auto it = ids.rbegin(); it != ids.rend(); ++it) reversed.push_back(*it);
  auto res = send(test::login::praticien, "POST", "/fields/reorder", {{"field_ids", reversed}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "Champs réordonnés avec succès");
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(field_order(ids[ids.size() - 1 - i]), static_cast<std::int64_t>(i));

  // An unknown id and another practice's field are skipped, each still taking its place.
  const auto far_field = get_template(test::login::voisin)["tabs"][0]["fields"][0]["id"].get<std::int64_t>();
  // Taken before the request, as the reference for a field that must not move.
  const auto far_order = field_order(far_field);
  // The unknown id uses place 0 and the foreign one place 1, so the user's own fields start at 2.
  // Here their ids travel as strings, while the other two lists send numbers: both forms must be
  // accepted.
  Json listed = Json::array({99999999, far_field});
  for (const auto id : ids) listed.push_back(std::to_string(id));
  res = send(test::login::praticien, "POST", "/fields/reorder", {{"field_ids", listed}});
  ASSERT_EQ(res.status, 200) << res.body;
  for (std::size_t i = 0; i < ids.size(); ++i) EXPECT_EQ(field_order(ids[i]), static_cast<std::int64_t>(i + 2));
  EXPECT_EQ(field_order(far_field), far_order);

  // A field listed twice ends at its later place, as if each place were given in turn.
  listed = Json::array();
  // With a, b, c the list is a, b, c, a: a is placed at 0 and then at 3, b stays at 1, and place 0
  // is left empty. Hence the first id is expected at the number of fields.
  for (const auto id : ids) listed.push_back(id);
  listed.push_back(ids.front());
  res = send(test::login::praticien, "POST", "/fields/reorder", {{"field_ids", listed}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(field_order(ids.front()), static_cast<std::int64_t>(ids.size()));
  EXPECT_EQ(field_order(ids[1]), 1);
}

TEST_F(TemplateEditorApi, DeletedBuiltInTabComesBackWithTheResetWithoutItsValues) {
  const Json t = get_template(test::login::praticien);
  const Json& tab = tab_named(t, "anamnese");
  const auto field_id = tab["fields"][0]["id"].get<std::int64_t>();
  {
    // Hangs a value on the tab's first field so that the deletion has something to carry away. The
    // block closes this session before the requests begin.
    auto s = app->db->session();
    const auto patient = test::make_patient(s, principal.id, principal.praticien, "MARTIN");
    const auto bilan = test::make_bilan(s, principal.id, patient, principal.praticien);
    models::BilanFieldValue v;
    v.record_id = bilan;
    v.field_id = field_id;
    v.value_text = "gêne en lecture";
    models::BilanFieldValue::create(s, v);
    s.commit();
  }
  auto res = send(test::login::praticien, "DELETE", "/tabs/" + std::to_string(tab["id"].get<std::int64_t>()));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "Onglet supprimé avec succès");
  EXPECT_EQ(count("bilan_template_fields", "id = :id", {{"id", field_id}}), 0);
  // The value entered above was the only one, so an empty table proves that deleting the tab
  // removed its fields and, through them, their values.
  EXPECT_EQ(count("bilan_field_values"), 0);

  res = send(test::login::praticien, "POST", "/orthoptique/reset");
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "Template réinitialisé avec succès");
  const Json fresh = res.json()["template"];
  // The reset answers with a template that starts over at version 1 and has as many tabs and
  // fields as before the deletion.
  EXPECT_EQ(fresh["version"], 1);
  EXPECT_EQ(fresh["tabs"].size(), t["tabs"].size());
  EXPECT_EQ(tab_named(fresh, "anamnese")["fields"].size(), tab["fields"].size());
  // The user opened only this type, so a single row means that the former template was not left
  // beside the new one.
  EXPECT_EQ(count("bilan_templates", "user_id = :u", {{"u", principal.praticien}}), 1);
  // The audit row bears the id of the template that the reset returned.
  EXPECT_EQ(count("audit_logs", "action = 'template_reset' AND resource_id = :id", {{"id", fresh["id"].get<std::int64_t>()}}),
            1);
  // The colleague's template of the same type is untouched.
  EXPECT_EQ(count("bilan_templates", "user_id = :u", {{"u", colleague}}), 0);
}

TEST_F(TemplateEditorApi, PreviewEscapesNamesAndLaysOutEnabledRowsOnTwoColumns) {
  const Json t = get_template(test::login::praticien, "standard");
  auto res = send(test::login::praticien, "POST", "/tabs", {{"template_id", t["id"]}, {"name", "<script>alert('t')</script>"}});
  ASSERT_EQ(res.status, 200) << res.body;
  const auto tab = res.json()["tab"]["id"];
  // The values end up in different places of the HTML. The label is a tag in itself, while the
  // option and the icon begin with a quote and a bracket, which would end an attribute if they
  // were written unescaped.
  const Json hostile = {{"tab_id", tab},
                        {"field_type", "select"},
                        {"label", "<img src=x onerror=alert(1)>"},
                        {"width", "half"},
                        {"properties", {{"options", Json::array({"\"><b>", "<i>opt</i>"})}, {"icon", "\"><script>"}}}};
  ASSERT_EQ(send(test::login::praticien, "POST", "/fields", hostile).status, 200);
  ASSERT_EQ(send(test::login::praticien, "POST", "/fields",
                 {{"tab_id", tab}, {"field_type", "text"}, {"label", "Pleine largeur"}}).status, 200);
  res = send(test::login::praticien, "POST", "/fields", {{"tab_id", tab}, {"field_type", "text"}, {"label", "Caché"}});
  // A new field is enabled, so one toggle is enough to disable it and keep it out of the preview.
  ASSERT_EQ(send(test::login::praticien, "POST", "/fields/" + std::to_string(res.json()["field"]["id"].get<std::int64_t>()) +
                                                     "/toggle").status, 200);

  res = as(test::login::praticien).get(std::string(kApi) + "/standard/preview");
  ASSERT_EQ(res.status, 200) << res.body;
  const std::string html = res.json()["html"];
  // The first four must be missing because they are escaped, "Caché" because its field is
  // disabled. The italic mark is searched together with its text, so that an italic tag of the
  // preview's own would not count.
  for (const char* raw : {"<script>", "<img", "<b>", "<i>opt", "Caché"}) EXPECT_EQ(html.find(raw), std::string::npos) << raw;
  EXPECT_NE(html.find("<h2>&lt;script&gt;alert(&#39;t&#39;)&lt;/script&gt;</h2>"), std::string::npos) << html;
  EXPECT_NE(html.find("&lt;img src=x onerror=alert(1)&gt;"), std::string::npos) << html;
  // The half-width field in one cell, the full-width one across both columns, in that order.
  const auto half = html.find("&lt;img"), full = html.find("Pleine largeur");
  ASSERT_NE(full, std::string::npos);
  EXPECT_LT(half, full);
  // Searches backwards from the label for the nearest div without a style, which is how a
  // half-width cell opens.
  const auto half_cell = html.rfind("<div>", half);
  ASSERT_NE(half_cell, std::string::npos);
  // No "span 2" may stand between the cell's opening and its label. If none followed at all,
  // find() would give npos, which is larger than any position and passes too.
  EXPECT_GT(html.find("span 2", half_cell), half);
  const auto full_cell = html.rfind("<div style=\"grid-column:span 2\">", full);
  ASSERT_NE(full_cell, std::string::npos);
  // The wide cell opens after the half-width label, so the two fields do not share a cell.
  EXPECT_GT(full_cell, half);
  // The empty built-in tab "Contenu" still has its heading and an empty grid.
  EXPECT_EQ(html.find("<h2>Contenu</h2>\n<div class=\"template-preview-grid\""), 0u) << html;
}

// One page visit; an empty `shows` means that only the status is checked.
struct EditorPageCase {
  const char* name;
  const char* login;
  const char* path;
  int status;
  const char* shows;
};

TEST_F(TemplateEditorApi, PagesShowTheTypesAndTheEditorOfOneType) {
  {
    // This type is added to the principal's practice alone, which is why voisin gets a 404 for the
    // same address. The editor's title is expected as "Basse Vision", with a capital that the
    // stored name lacks.
    auto s = app->db->session();
    models::AssessmentType t;
    t.cabinet_id = principal.id;
    t.name = "Basse vision";
    t.technical_name = "basse_vision";
    models::AssessmentType::create(s, t);
    s.commit();
  }
  const std::vector<EditorPageCase> cases{
      {"overview", test::login::praticien, "/bilans/parametrage", 200, "/bilans/parametrage/basse_vision"},
      {"editor", test::login::praticien, "/bilans/parametrage/basse_vision", 200, "Paramétrage - Basse Vision"},
      {"editor_script", test::login::praticien, "/bilans/parametrage/basse_vision", 200,
       "js/form_templates/editor.js"},
      {"unknown_type", test::login::praticien, "/bilans/parametrage/inconnu", 404, ""},
      {"other_practice_type", test::login::voisin, "/bilans/parametrage/basse_vision", 404, ""},
      {"secretary", test::login::secretaire, "/bilans/parametrage", 403, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto res = as(c.login).get(c.path);
    ASSERT_EQ(res.status, c.status);
    // Tests the first character, which is the terminator when the string is empty.
    if (*c.shows) {
      EXPECT_NE(res.body.find(c.shows), std::string::npos);
    }
  }
  // The practitioner opened the editor twice, in two of the cases above, yet has one template: the
  // second visit reuses it, and neither the overview nor the unknown type creates another.
  EXPECT_EQ(count("bilan_templates", "user_id = :u", {{"u", principal.praticien}}), 1);
}

}  // namespace
}  // namespace qn::template_editor
