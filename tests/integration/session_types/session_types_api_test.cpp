// The session types page and its JSON interface through the real login: refusals, creation with its act
// and service, the taken technical name, deactivation counting archived sessions and reactivation,
// deletion with the templates, and reordering with a stranger's identifier.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/reeducation.hpp"
#include "app/models/session_template.hpp"
#include "app/models/session_type.hpp"
#include "framework/http/test_client.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/patient_records.hpp"

namespace qn {
namespace {

using nlohmann::json;
namespace login = test::login;

// The tail must bring its own leading slash: "/reorder" gives /seances/types-seances/api/reorder,
// and the default empty tail gives the collection address used for listing and creating.
std::string session_types_url(const std::string& tail = "") { return "/seances/types-seances/api" + tail; }
std::string session_types_url(std::int64_t id) { return session_types_url("/" + std::to_string(id)); }

// Helpers come in two kinds. send and create_type go through the HTTP interface, so permissions,
// validation and the act and service creation run. bare_type, session_of and template_of write
// through the models instead, to set up states the interface would not produce or that belong to
// another practice. Those three open a session of their own and commit it, because the application
// answers requests on other sessions and would not see uncommitted rows.
class SessionTypesApi : public test::AppTest {
 protected:
  // A null body, which is also the default, sends a request with no body at all. An empty object
  // or list is not null and still goes out as JSON, so the two situations can be tested apart.
  http::TestResponse send(const std::string& who, const std::string& method, const std::string& url,
                          const json& body = nullptr) {
    auto& client = as(who);
    if (body.is_null()) return client.request({.method = method, .url = url});
    return client.send_json(method, url, body);
  }

  // The status check is an EXPECT because the ASSERT macros need a function returning void. After
  // a failed creation the test therefore goes on with whatever "type" holds, and the response body
  // printed here is the message to read first.
  json create_type(const json& body) {
    const auto res = send(login::admin, "POST", session_types_url(), body);
    EXPECT_EQ(res.status, 201) << res.body;
    return res.json()["type"];
  }

  // Inserts the type without its act and service, and leaves tariff, duration and order at the
  // model's defaults. The practice is a parameter so that a test can plant a type with the
  // neighbouring practice.
  std::int64_t bare_type(std::int64_t cabinet_id, const std::string& name, const std::string& technical_name) {
    auto s = app->db->session();
    models::SessionType t;
    t.cabinet_id = cabinet_id;
    t.name = name;
    t.technical_name = technical_name;
    const auto id = models::SessionType::create(s, t).id;
    s.commit();
    return id;
  }

  // The session is tied to its type by technical name, not by identifier, so the text passed must
  // match the type's technical_name exactly or the session will not be counted. visible = false
  // makes an archived session. A new patient is made per call.
  void session_of(const std::string& technical_name, bool visible) {
    auto s = app->db->session();
    models::SeanceReeducation se;
    se.cabinet_id = principal.id;
    se.patient_id = test::make_patient(s, principal.id, principal.admin, "MOREAU", "Luc");
    se.date_seance = sql::utc_now();
    se.type_reeducation = technical_name;
    se.axe_travaille = "Convergence";
    se.created_by = principal.admin;
    se.is_visible = visible;
    models::SeanceReeducation::create(s, se);
    s.commit();
  }

  // The template is created first because its tab needs the generated identifier. The one tab lets
  // the deletion test check that the removal reaches down to the tabs as well.
  void template_of(std::int64_t type_id, const std::string& name) {
    auto s = app->db->session();
    models::SessionTemplate t;
    t.cabinet_id = principal.id;
    t.session_type_id = type_id;
    t.name = name;
    const auto id = models::SessionTemplate::create(s, t).id;
    models::SessionTemplateTab tab;
    tab.template_id = id;
    tab.name = "Informations";
    tab.technical_name = "informations";
    models::SessionTemplateTab::create(s, tab);
    s.commit();
  }

  // The column name is quoted because ORDER is a reserved word in SQL. The read uses a new
  // session, so it sees what the request committed; the type must exist, since the result is
  // dereferenced unchecked.
  std::int64_t order_of(std::int64_t id) {
    auto s = app->db->session();
    return s.scalar("SELECT \"order\" FROM session_types WHERE id = :id", {{"id", id}})->as<std::int64_t>();
  }
};

TEST_F(SessionTypesApi, RefusalsChangeNothing) {
  // Created before the acts are counted, so its own act is already part of the baseline.
  const auto own = create_type({{"name", "Orthoptique"}})["id"].get<std::int64_t>();
  const auto foreign = bare_type(voisin.id, "Voisin", "voisin");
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
  // The label is what identifies a row when it fails. Some inputs are chosen for one rule: "?!"
  // leaves nothing to build a technical name from, "Tabs" becomes the reserved "tabs", and 60
  // letters exceed the limit of 50. The same null name is expected to answer 400 on creation but
  // 500 on change. The last row does send a list, but under the key "ordre" instead of "order", so
  // the expected key is absent.
  const std::vector<Case> cases{
      {"create without the right", login::secretaire, "POST", session_types_url(), {{"name", "X"}}, 403, "Permission refusée"},
      {"super-administrator", login::superadmin, "GET", session_types_url(), nullptr, 403, "Permission refusée"},
      {"create without body", login::admin, "POST", session_types_url(), nullptr, 400, "Données invalides"},
      {"create with a list", login::admin, "POST", session_types_url(), json::array({1}), 400, "Données invalides"},
      {"blank name", login::admin, "POST", session_types_url(), {{"name", "  "}}, 400, "Le nom est requis"},
      {"null name", login::admin, "POST", session_types_url(), {{"name", nullptr}}, 400, "Le nom est requis"},
      {"name without letter or digit", login::admin, "POST", session_types_url(), {{"name", "?!"}}, 400,
       "Le nom doit contenir au moins une lettre ou un chiffre"},
      {"name of the tabs address", login::admin, "POST", session_types_url(), {{"name", "Tabs"}}, 400,
       "Le nom technique \"tabs\" est réservé, choisissez un autre nom"},
      {"technical name too long", login::admin, "POST", session_types_url(), {{"name", std::string(60, 'a')}}, 400,
       "Le nom technique ne peut pas dépasser 50 caractères"},
      {"tariff that is no number", login::admin, "POST", session_types_url(), {{"name", "Neuro"}, {"tarif", "douze"}},
       500, "Le tarif doit être un nombre"},
      {"another practice's type", login::admin, "PUT", session_types_url(foreign), {{"name", "Pris"}}, 404,
       "Type non trouvé"},
      {"delete another practice's type", login::admin, "DELETE", session_types_url(foreign), nullptr, 404,
       "Type non trouvé"},
      {"null name on change", login::admin, "PUT", session_types_url(own), {{"name", nullptr}}, 500, "Le nom est requis"},
      {"null duration on change", login::admin, "PUT", session_types_url(own), {{"duree_minutes", nullptr}}, 500,
       "La durée doit être un nombre entier"},
      {"reorder without order", login::admin, "POST", session_types_url("/reorder"), {{"ordre", json::array()}}, 400,
       "Données invalides"},
  };
  for (const auto& c : cases) {
    const auto res = send(c.who, c.method, c.url, c.body);
    // A wrong status ends the test, since the error text of an unexpected answer would say little;
    // a wrong text is recorded and the loop goes on.
    ASSERT_EQ(res.status, c.status) << c.label << ": " << res.body;
    EXPECT_EQ(res.json()["error"], c.error) << c.label;
  }
  // Catches an act left behind by a creation refused late, such as "Neuro", whose name is valid
  // and whose tariff is not.
  EXPECT_EQ(count("acte_types"), actes_before);
  auto page = as(login::secretaire).get("/seances/types-seances/");
  // The page sends the secretary back to the home page, where the interface answers 403 with a
  // JSON error.
  EXPECT_EQ(page.status, 302);
  EXPECT_EQ(page.location(), "/");
}

TEST_F(SessionTypesApi, CreateTiesActAndServiceComesLastAndRefusesATakenTechnicalName) {
  // Gives the practice an older type, so that coming last means something, and supplies the row
  // without tariff or act looked for in the list below.
  bare_type(principal.id, "Ancien", "ancien");
  // The spaces around the name must be trimmed, and the tariff arrives as text but must come back
  // as the number 28.5.
  const auto t = create_type({{"name", " Séance découverte "}, {"tarif", "28.5"}, {"duree_minutes", 40}});
  EXPECT_EQ(t["name"], "Séance découverte");
  EXPECT_EQ(t["technical_name"], "seance_decouverte");
  EXPECT_EQ(t["icon"], "fas fa-hands-helping");
  EXPECT_DOUBLE_EQ(t["tarif"].get<double>(), 28.5);
  // Counts the practice's types placed after the new one. Zero proves it is last without fixing a
  // particular order value.
  const auto highest = count("session_types", "cabinet_id = :c AND \"order\" > :o",
                             {{"c", principal.id}, {"o", t["order"].get<std::int64_t>()}});
  EXPECT_EQ(highest, 0);
  EXPECT_EQ(count("acte_types", "id = :id AND categorie = 'reeducation' AND nom = 'Séance découverte'",
                  {{"id", t["acte_type_id"].get<std::int64_t>()}}),
            1);
  EXPECT_EQ(count("prestations", "nom = 'Séance découverte' AND categorie = 'Séance'"), 1);
  // Read as a practitioner: listing does not need the right to create that the administrator has.
  const auto list = send(login::praticien, "GET", session_types_url()).json()["types"];
  EXPECT_EQ(list.back()["technical_name"], "seance_decouverte");
  // Without this flag the loop would pass silently if the bare type were absent from the list.
  bool bare_seen = false;
  for (const auto& row : list)
    if (row["technical_name"] == "ancien") {
      bare_seen = true;
      // A type stored with no tariff, duration or act is still listed, with 0, 30 minutes and a
      // null act.
      EXPECT_EQ(row["tarif"], 0);
      EXPECT_EQ(row["duree_minutes"], 30);
      EXPECT_TRUE(row["acte_type_id"].is_null());
    }
  EXPECT_TRUE(bare_seen);

  // Capitals and the hyphen differ, yet the name reduces to the same seance_decouverte, so the
  // clash is found on the technical name and not on the name as typed.
  const auto again = send(login::admin, "POST", session_types_url(), {{"name", "SÉANCE-découverte"}});
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(again.json()["error"], "Un type avec le nom technique \"seance_decouverte\" existe déjà");

  // A rename keeps the technical name.
  const auto id = t["id"].get<std::int64_t>();
  const auto renamed = send(login::admin, "PUT", session_types_url(id), {{"name", "Découverte"}, {"order", 7}});
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(renamed.json()["type"]["technical_name"], "seance_decouverte");
  EXPECT_EQ(order_of(id), 7);
  // The act tied to the type takes the new name along with it.
  EXPECT_EQ(count("acte_types", "nom = 'Découverte'"), 1);
}

TEST_F(SessionTypesApi, DeactivationCountsArchivedSessionsAndCreationBringsTheTypeBack) {
  const auto t = create_type({{"name", "Basse vision"}});
  const auto id = t["id"].get<std::int64_t>();
  // Two visible sessions and one archived make the 3 of the message below. The text is the
  // technical name derived from "Basse vision".
  session_of("basse_vision", true);
  session_of("basse_vision", true);
  session_of("basse_vision", false);
  const auto res = send(login::admin, "DELETE", session_types_url(id));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["deactivated"], true);
  EXPECT_EQ(res.json()["message"], "Type \"Basse vision\" désactivé. Les 3 séance(s) existante(s) sont conservées. "
                                   "Vous pouvez recréer un type avec ce nom.");
  // The row stays, switched off, so that the sessions kept can still be matched to a type.
  EXPECT_EQ(count("session_types", "id = :id AND is_active = :off", {{"id", id}, {"off", false}}), 1);

  // Sent directly because create_type expects 201, while bringing an inactive type back answers
  // 200. "Basse Vision" gives the same basse_vision, which is how the old row is found.
  const auto back = send(login::admin, "POST", session_types_url(), {{"name", "Basse Vision"}, {"tarif", 30}});
  ASSERT_EQ(back.status, 200) << back.body;
  EXPECT_EQ(back.json()["reactivated"], true);
  EXPECT_EQ(back.json()["type"]["id"], id);
  // The reactivated row takes the name as typed in the new request, here with a capital V.
  EXPECT_EQ(count("session_types", "id = :id AND is_active = :on AND name = 'Basse Vision'", {{"id", id}, {"on", true}}), 1);
}

TEST_F(SessionTypesApi, DeletionTakesTheTemplatesAndLeavesTheAct) {
  const auto t = create_type({{"name", "Fatigue visuelle"}});
  const auto id = t["id"].get<std::int64_t>();
  template_of(id, "Premier");
  template_of(id, "Second");
  // No session uses this type, so the same request that deactivated the type in the previous test
  // removes it here.
  const auto res = send(login::admin, "DELETE", session_types_url(id));
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "Type supprimé avec succès (2 template(s) supprimé(s))");
  // The key is absent after a real deletion, not present with the value false.
  EXPECT_FALSE(res.json().contains("deactivated"));
  EXPECT_EQ(count("session_types", "id = :id", {{"id", id}}), 0);
  EXPECT_EQ(count("session_templates", "session_type_id = :id", {{"id", id}}), 0);
  // Counts the whole table, so a tab orphaned by the deletion of its template would show.
  EXPECT_EQ(count("session_template_tabs"), 0);
  EXPECT_EQ(count("acte_types", "id = :id", {{"id", t["acte_type_id"].get<std::int64_t>()}}), 1);
}

TEST_F(SessionTypesApi, ReorderSkipsAStrangersIdentifier) {
  const auto a = bare_type(principal.id, "A", "type_a");
  const auto b = bare_type(principal.id, "B", "type_b");
  const auto foreign = bare_type(voisin.id, "V", "type_v");
  // The position in the list sent becomes the order: b at 0, foreign at 1, "x" at 2, a at 3. The
  // skipped entries still use up their positions, which is why a ends at 3 and not at 1.
  const auto res = send(login::admin, "POST", session_types_url("/reorder"), {{"order", {b, foreign, "x", a}}});
  ASSERT_EQ(res.status, 200) << res.body;
  EXPECT_EQ(res.json()["message"], "Ordre mis à jour");
  EXPECT_EQ(order_of(b), 0);
  EXPECT_EQ(order_of(a), 3);
  // Still the value it was created with; had the neighbour's type been accepted, it would hold 1.
  EXPECT_EQ(order_of(foreign), 0);
  const auto page = as(login::admin).get("/seances/types-seances/");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("type_b"), std::string::npos);
}

}  // namespace
}  // namespace qn
