// The session template editor and the template records through the real login: every check's status and
// message, the literal addresses before the type's, tabs and fields added, toggled and reordered, the
// structure saved, the reset rolled back when its name is taken, and the one default template per type.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/models/session_template.hpp"
#include "app/models/session_type.hpp"
#include "framework/http/test_client.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/app_fixture.hpp"

namespace qn {
namespace {

using nlohmann::json;
namespace login = test::login;

// The editor addresses a template through its type's technical name, while the records address
// takes the template's numeric id.
constexpr const char* kEditor = "/seances/types-seances/api/templates";
constexpr const char* kRecords = "/seances/types-seances/templates/api";

std::string editor_url(const std::string& tail) { return std::string(kEditor) + tail; }
// With no tail this is the collection itself, used for creating; a tail adds an id or a query
// string.
std::string records_url(const std::string& tail = "") { return std::string(kRecords) + tail; }

class SessionTemplateEditor : public test::AppTest {
 protected:
  // A null body sends the request with no body at all, whereas json::object() sends "{}". The
  // distinction matters to the callers, which use the empty object for posts that carry no data.
  http::TestResponse send(const std::string& who, const std::string& method, const std::string& url,
                          const json& body = nullptr) {
    auto& client = as(who);
    if (body.is_null()) return client.request({.method = method, .url = url});
    return client.send_json(method, url, body);
  }

  // For requests that must succeed: any status from 300 up fails the test, a redirect to the login
  // page included. It uses EXPECT because the ASSERT macros cannot be used in a function that
  // returns a value.
  json ok(const std::string& who, const std::string& method, const std::string& url, const json& body = nullptr) {
    const auto res = send(who, method, url, body);
    EXPECT_LT(res.status, 300) << method << " " << url << ": " << res.body;
    return res.json();
  }

  // Writes the type directly and commits in a session of its own, so that the following requests
  // see it. No template is made here; the editor's first read of the type does that.
  std::int64_t type(std::int64_t cabinet_id, const std::string& name, const std::string& technical_name) {
    auto s = app->db->session();
    models::SessionType t;
    t.cabinet_id = cabinet_id;
    t.name = name;
    t.technical_name = technical_name;
    const auto id = models::SessionType::create(s, t).id;
    s.commit();
    return id;
  }

  // Reads the stored order of each field in the sequence of ids given, without sorting. Passing
  // {c, b, a} after a reorder to c, b, a therefore gives {0, 1, 2}.
  std::vector<std::int64_t> orders(const json& ids) {
    std::vector<std::int64_t> out;
    auto s = app->db->session();
    for (const auto& id : ids)
      out.push_back(s.scalar("SELECT \"order\" FROM session_template_fields WHERE id = :id", {{"id", id.get<std::int64_t>()}})
                        ->as<std::int64_t>());
    return out;
  }
};

TEST_F(SessionTemplateEditor, ChecksAnswerTheirStatusAndMessage) {
  // The neighbouring practice gets a type, a template with its tab, and one field, so that the
  // refusals below aim at rows that do exist and not at missing ids.
  type(voisin.id, "Voisin", "voisin_type");
  // This first read builds the type's default template, which is where the tab's id comes from.
  const auto foreign = ok(login::voisin_admin, "GET", editor_url("/voisin_type"))["template"];
  const auto foreign_tab = foreign["tabs"][0]["id"].get<std::int64_t>();
  const auto foreign_field =
      ok(login::voisin_admin, "POST", editor_url("/fields"), {{"tab_id", foreign_tab}, {"field_type", "text"}, {"label", "Note"}})
          ["field"]["id"]
              .get<std::int64_t>();
  // The admin's own template lets the cases with bad data pass the ownership checks and fail on
  // the data alone.
  type(principal.id, "Propre", "propre");
  const auto own = ok(login::admin, "GET", editor_url("/propre"))["template"];
  const auto own_tab = own["tabs"][0]["id"].get<std::int64_t>();
  const std::string tab_url = editor_url("/tabs/" + std::to_string(foreign_tab));
  const std::string field_url = editor_url("/fields/" + std::to_string(foreign_field));

  // One request and the answer it must get; label only serves to name the row in a failure
  // message.
  struct Case {
    const char* label;
    const char* who;
    const char* method;
    std::string url;
    json body;
    int status;
    const char* error;
  };
  // The status depends on the operation and not just on the cause: changing another practice's
  // field answers 404, while deleting or toggling it answers 403. Missing data answers 400, and
  // the secretary is refused with 403 although the template belongs to the same practice.
  const std::vector<Case> cases{
      {"unknown type read", login::admin, "GET", editor_url("/inconnu"), nullptr, 400, "Type de séance invalide"},
      {"unknown type saved", login::admin, "POST", editor_url("/inconnu"), {{"tabs", json::array()}}, 400,
       "Type de séance invalide"},
      {"another practice's type", login::admin, "POST", editor_url("/voisin_type/reset"), json::object(), 400,
       "Type de séance invalide"},
      {"save without tabs", login::admin, "POST", editor_url("/propre"), {{"onglets", json::array()}}, 400,
       "Données invalides"},
      {"body that is a list", login::admin, "POST", editor_url("/tabs"), json::array({1}), 400, "Données invalides"},
      {"tab without name", login::admin, "POST", editor_url("/tabs"), {{"template_id", own["id"]}}, 400,
       "Données invalides"},
      {"tab with a null name", login::admin, "POST", editor_url("/tabs"), {{"template_id", own["id"]}, {"name", nullptr}},
       400, "Données invalides"},
      {"tab on another practice's template", login::admin, "POST", editor_url("/tabs"),
       {{"template_id", foreign["id"]}, {"name", "Intrus"}}, 403, "Template non trouvé ou permission refusée"},
      {"change another practice's tab", login::admin, "PUT", tab_url, {{"name", "Intrus"}}, 403,
       "Onglet non trouvé ou permission refusée"},
      {"delete another practice's tab", login::admin, "DELETE", tab_url, nullptr, 403,
       "Onglet non trouvé ou permission refusée"},
      {"field on another practice's tab", login::admin, "POST", editor_url("/fields"),
       {{"tab_id", foreign_tab}, {"field_type", "text"}, {"label", "Intrus"}}, 403, "Onglet non trouvé ou permission refusée"},
      {"field without kind", login::admin, "POST", editor_url("/fields"), {{"tab_id", own_tab}, {"label", "X"}}, 400,
       "Données invalides"},
      {"field with properties that are no object", login::admin, "POST", editor_url("/fields"),
       {{"tab_id", own_tab}, {"field_type", "text"}, {"label", "X"}, {"properties", "gros"}}, 400, "Données invalides"},
      {"change another practice's field", login::admin, "PUT", field_url, {{"label", "Intrus"}}, 404,
       "Champ non trouvé ou accès refusé"},
      {"delete another practice's field", login::admin, "DELETE", field_url, nullptr, 403,
       "Champ non trouvé ou permission refusée"},
      {"toggle another practice's field", login::admin, "POST", field_url + "/toggle", json::object(), 403,
       "Champ non trouvé ou permission refusée"},
      {"reorder without list", login::admin, "POST", editor_url("/fields/reorder"), {{"ids", json::array()}}, 400,
       "Données invalides"},
      {"secretary", login::secretaire, "POST", editor_url("/tabs"), {{"template_id", own["id"]}, {"name", "X"}}, 403,
       "Permission refusée"},
      {"unknown record", login::admin, "GET", records_url("/999999"), nullptr, 404, "Template non trouvé"},
      {"another practice's record", login::admin, "DELETE", records_url("/" + std::to_string(foreign["id"].get<std::int64_t>())),
       nullptr, 404, "Template non trouvé"},
      {"record without name", login::admin, "POST", records_url(), {{"name", " "}, {"session_type_id", 1}}, 400,
       "Le nom est requis"},
      {"record without type", login::admin, "POST", records_url(), {{"name", "Nom"}}, 400, "Le type de séance est requis"},
      {"record of another practice's type", login::admin, "POST", records_url(),
       {{"name", "Nom"}, {"session_type_id", foreign["session_type_id"]}}, 404, "Type de séance non trouvé"},
  };
  for (const auto& c : cases) {
    const auto res = send(c.who, c.method, c.url, c.body);
    // Stops at the first wrong status, because the error member read next is only meaningful in
    // the expected answer.
    ASSERT_EQ(res.status, c.status) << c.label << ": " << res.body;
    EXPECT_EQ(res.json()["error"], c.error) << c.label;
  }
  // Read back as the owner: the single tab keeps its name and the field its label, so none of the
  // refused requests left a change behind.
  const auto after = ok(login::voisin_admin, "GET", editor_url("/voisin_type"))["template"];
  EXPECT_EQ(after["tabs"].size(), 1u);
  EXPECT_EQ(after["tabs"][0]["name"], "Informations");
  ASSERT_EQ(after["tabs"][0]["fields"].size(), 1u);
  EXPECT_EQ(after["tabs"][0]["fields"][0]["label"], "Note");
}

TEST_F(SessionTemplateEditor, TabsAndFieldsAreAddedToggledAndReordered) {
  type(principal.id, "Vision", "vision");
  // The type has no template yet, so this read creates one, with a single tab at order 0 and
  // marked as default.
  const auto tmpl = ok(login::admin, "GET", editor_url("/vision"))["template"];
  ASSERT_EQ(tmpl["tabs"].size(), 1u);
  EXPECT_EQ(tmpl["tabs"][0]["order"], 0);
  EXPECT_EQ(tmpl["is_default"], true);
  // Literal addresses win over a type's technical name.
  const auto tab = ok(login::admin, "POST", editor_url("/tabs"), {{"template_id", tmpl["id"]}, {"name", "Mesures de loin"}});
  EXPECT_EQ(tab["message"], "Onglet ajouté avec succès");
  // The new tab goes after the existing one at order 0, hence 1.
  EXPECT_EQ(tab["tab"]["order"], 1);
  EXPECT_EQ(tab["tab"]["technical_name"], "mesures_de_loin");
  const auto tab_id = tab["tab"]["id"].get<std::int64_t>();

  json ids = json::array();
  for (const char* label : {"Acuité visuelle", "Réfraction", "Vergence"}) {
    // Collects the ids in the order of creation; the steps below rely on ids[1] being
    // "Réfraction".
    const auto f = ok(login::admin, "POST", editor_url("/fields"), {{"tab_id", tab_id}, {"field_type", "text"}, {"label", label}});
    ids.push_back(f["field"]["id"]);
  }
  // Fields added to an empty tab are numbered from 1, whereas the reordering further down numbers
  // from 0.
  EXPECT_EQ(orders(ids), (std::vector<std::int64_t>{1, 2, 3}));
  auto s = app->db->session();
  // The name is made from the label with a "custom_" prefix, lower case and an underscore for the
  // space. The accents stay, so "Acuité visuelle" becomes "custom_acuité_visuelle".
  EXPECT_EQ(s.scalar("SELECT technical_name FROM session_template_fields WHERE id = :id", {{"id", ids[0].get<std::int64_t>()}})
                ->as_string(),
            "custom_acuité_visuelle");

  const auto toggle = editor_url("/fields/" + std::to_string(ids[1].get<std::int64_t>()) + "/toggle");
  // The same address switches the field off and later on again; the message tells which of the two
  // took place.
  EXPECT_EQ(ok(login::admin, "POST", toggle, json::object())["message"], "Champ désactivé avec succès");
  auto read = ok(login::admin, "GET", editor_url("/vision"))["template"];
  // The JSON reading leaves the disabled field out, so two of the three remain.
  EXPECT_EQ(read["tabs"][1]["fields"].size(), 2u);
  // The editor page keeps the switched-off field, so that a save sends it back.
  const auto editor_page = as(login::admin).get("/seances/types-seances/parametrage/vision");
  EXPECT_EQ(editor_page.status, 200);
  EXPECT_NE(editor_page.body.find("Réfraction"), std::string::npos);
  EXPECT_EQ(ok(login::admin, "POST", toggle, json::object())["message"], "Champ activé avec succès");

  // The list gives the wanted sequence, and each field's order becomes its position in it: ids[2]
  // gets 0, ids[1] gets 1 and ids[0] gets 2.
  const json reversed = {ids[2], ids[1], ids[0]};
  EXPECT_EQ(ok(login::admin, "POST", editor_url("/fields/reorder"), {{"field_ids", reversed}})["message"],
            "Champs réordonnés avec succès");
  EXPECT_EQ(orders(reversed), (std::vector<std::int64_t>{0, 1, 2}));
  read = ok(login::admin, "GET", editor_url("/vision"))["template"];
  // All three fields are listed again, since the second toggle switched "Réfraction" back on
  // before the reorder.
  ASSERT_EQ(read["tabs"][1]["fields"].size(), 3u);
  EXPECT_EQ(read["tabs"][1]["fields"][0]["label"], "Vergence");

  // The kind and the tab are not sent, so a change may carry just the members to replace.
  const auto changed = ok(login::admin, "PUT", editor_url("/fields/" + std::to_string(ids[0].get<std::int64_t>())),
                          {{"label", "Acuité"}, {"properties", {{"unit", "/10"}}}, {"width", "half"}});
  EXPECT_EQ(changed["field"]["label"], "Acuité");
  EXPECT_EQ(changed["field"]["width"], "half");
  EXPECT_EQ(ok(login::admin, "DELETE", editor_url("/tabs/" + std::to_string(tab_id)))["message"], "Onglet supprimé avec succès");
  // Counted in the table itself, because a reading through the template could not show fields left
  // without their tab.
  EXPECT_EQ(count("session_template_fields", "tab_id = :t", {{"t", tab_id}}), 0);
}

TEST_F(SessionTemplateEditor, SaveRebuildsTheStructureAndResetIsRolledBackWhenItsNameIsTaken) {
  const auto type_id = type(principal.id, "Basse vision", "basse_vision");
  // No is_default is sent: the first template of a type becomes the default by itself.
  const auto first = ok(login::admin, "POST", records_url(), {{"name", "Principal"}, {"session_type_id", type_id}});
  EXPECT_EQ(first["template"]["is_default"], true);
  const auto first_id = first["template"]["id"].get<std::int64_t>();
  // Takes the very name the built-in template of this type would get, "Template " followed by the
  // type's name, which sets up the clash for the reset below.
  ok(login::admin, "POST", records_url(), {{"name", "Template Basse vision"}, {"session_type_id", type_id}});

  const json tabs = {{{"name", "Séance"},
                      {"technical_name", "seance"},
                      {"fields", {{{"field_type", "number"}, {"label", "Durée"}, {"technical_name", "duree"}}}}}};
  const auto saved = ok(login::admin, "POST", editor_url("/basse_vision"), {{"tabs", tabs}});
  EXPECT_EQ(saved["message"], "Template sauvegardé avec succès");
  // The save goes into the existing default template and replaces its content, so the id stays the
  // same.
  EXPECT_EQ(saved["template"]["id"], first_id);
  ASSERT_EQ(saved["template"]["tabs"].size(), 1u);
  EXPECT_EQ(saved["template"]["tabs"][0]["fields"][0]["technical_name"], "duree");
  // The save also leaves exactly one audit entry, whose details carry the type's technical name.
  EXPECT_EQ(count("audit_logs", "action = 'session_template_update' AND details = 'Mise à jour du template basse_vision'"), 1);

  // The reset has to build the built-in template anew, but its name is already held by the second
  // record, so the request fails.
  const auto reset = send(login::admin, "POST", editor_url("/basse_vision/reset"), json::object());
  EXPECT_EQ(reset.status, 500) << reset.body;
  // The former default must still be there with its flag and its one saved tab, which shows that
  // the failed reset was undone as a whole and not halfway.
  EXPECT_EQ(count("session_templates", "id = :id AND is_default = :yes", {{"id", first_id}, {"yes", true}}), 1);
  EXPECT_EQ(count("session_template_tabs", "template_id = :id", {{"id", first_id}}), 1);

  // Without a default template there is nothing to save into.
  ok(login::admin, "PUT", records_url("/" + std::to_string(first_id)), {{"is_default", false}});
  // The second template still exists for this type, but a save never falls back on one that is not
  // the default. An empty list of tabs is valid data, so the answer is 404 and not 400.
  const auto none = send(login::admin, "POST", editor_url("/basse_vision"), {{"tabs", json::array()}});
  EXPECT_EQ(none.status, 404);
  EXPECT_EQ(none.json()["error"], "Template non trouvé");
}

TEST_F(SessionTemplateEditor, RecordsKeepOneDefaultTemplatePerType) {
  const auto a = type(principal.id, "A", "type_a");
  const auto b = type(principal.id, "B", "type_b");
  const auto first = ok(login::admin, "POST", records_url(), {{"name", "Commun"}, {"session_type_id", a}})["template"];
  EXPECT_EQ(first["is_default"], true);
  // Asking for the default on creation takes the flag away from "Commun"; the two counts below
  // show that one default remains and that it is the new one.
  const auto second =
      ok(login::admin, "POST", records_url(), {{"name", "Second"}, {"session_type_id", a}, {"is_default", true}})["template"];
  EXPECT_EQ(count("session_templates", "session_type_id = :t AND is_default = :yes", {{"t", a}, {"yes", true}}), 1);
  EXPECT_EQ(count("session_templates", "id = :id AND is_default = :yes", {{"id", second["id"].get<std::int64_t>()}, {"yes", true}}), 1);

  // The blanks around the name are trimmed before the comparison, so " Commun " clashes with
  // "Commun", and the message quotes the trimmed form.
  const auto taken = send(login::admin, "POST", records_url(), {{"name", " Commun "}, {"session_type_id", a}});
  EXPECT_EQ(taken.status, 400);
  EXPECT_EQ(taken.json()["error"], "Un template \"Commun\" existe déjà pour ce type");
  // Names are unique within a type only, so the same name is accepted for type b.
  ok(login::admin, "POST", records_url(), {{"name", "Commun"}, {"session_type_id", b}});
  // Renaming goes through the same check as creating.
  const auto rename = send(login::admin, "PUT", records_url("/" + std::to_string(second["id"].get<std::int64_t>())),
                           {{"name", "Commun"}});
  EXPECT_EQ(rename.status, 400);

  const auto listed = ok(login::admin, "GET", records_url("?session_type_id=" + std::to_string(a)))["templates"];
  // Three templates exist by now, but the filter leaves out the one of type b. The list is sorted
  // by name, which puts "Commun" before "Second".
  ASSERT_EQ(listed.size(), 2u);
  EXPECT_EQ(listed[0]["name"], "Commun");

  EXPECT_EQ(ok(login::admin, "DELETE", records_url("/" + std::to_string(second["id"].get<std::int64_t>())))["message"],
            "Template supprimé avec succès");
  // Deleting the default hands the flag to the remaining template, so the type is not left without
  // one.
  EXPECT_EQ(count("session_templates", "id = :id AND is_default = :yes", {{"id", first["id"].get<std::int64_t>()}, {"yes", true}}), 1);
  const auto page = as(login::admin).get("/seances/types-seances/templates");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("Commun"), std::string::npos);
}

}  // namespace
}  // namespace qn
