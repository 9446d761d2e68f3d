// The services pages through the real application: creation per category with its act type and spoke,
// the amount and name refusals, a change carried to the act type, removal of a used and an unused
// service, and a service an unshared colleague created answering 404.
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/planning.hpp"
#include "framework/sql/model.hpp"
#include "framework/http/test_client.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/patient_records.hpp"

namespace qn {
namespace {

// Puts escaped apostrophes and double quotes back as plain characters, so that the tests can
// search pages for messages as a reader sees them: "d&#39;acte" becomes "d'acte" and
// "&quot;Bilan&quot;" gets its quotes again. Other entities stay as they are.
std::string service_text(std::string s) {
  // Each search resumes where the last replacement was made. That ends, because a lone quote
  // character cannot start another of these entities.
  for (const std::string entity : {"&#39;", "&#x27;", "&apos;", "&#34;", "&quot;"})
    for (auto pos = s.find(entity); pos != std::string::npos; pos = s.find(entity, pos))
      s.replace(pos, entity.size(), entity.find("39") != std::string::npos || entity.find("27") != std::string::npos || entity == "&apos;" ? "'" : "\"");
  return s;
}

// Fixture for the service tests: one helper builds the form to post, the others read the stored
// rows directly. Each reading helper opens its own session, so what a test checks comes from the
// database and not from the page.
class ServicePages : public test::AppTest {
 protected:
  // Builds a complete form that is accepted as it stands with the default amount. The amount stays
  // text, so a test can send "0" or "-3" unchanged; other fields are altered afterwards with
  // set().
  http::MultiDict service(const std::string& nom, const std::string& categorie, const std::string& montant = "32.50") {
    return {{"nom", nom}, {"duree_minutes", "45"}, {"montant", montant}, {"categorie", categorie},
            {"couleur", "#3B82F6"}, {"icon", "fas fa-eye"}, {"is_active", "y"}};
  }
  // A missing row gives a default-constructed service, so a failed creation shows up as mismatched
  // values in the expectations that follow. The column list and the row mapping both come from
  // fields(), which keeps them in step.
  models::Prestation read_service(std::int64_t id) {
    auto s = app->db->session();
    const auto r = s.query_one("SELECT " + models::Prestation::fields().select_list() + " FROM prestations WHERE id = :id", {{"id", id}});
    return r ? models::Prestation::fields().from_row(*r) : models::Prestation{};
  }
  // Looks the act type up by name alone, without its practice, so a test must use names that are
  // unique in its data. Callers assert that the result is set before dereferencing it.
  std::optional<models::ActeType> read_act(const std::string& nom) {
    auto s = app->db->session();
    const auto r = s.query_one("SELECT " + models::ActeType::fields().select_list() + " FROM acte_types WHERE nom = :n", {{"n", nom}});
    if (!r) return std::nullopt;
    return models::ActeType::fields().from_row(*r);
  }
  // Gives 0 when no service bears the name. Like read_act, it does not filter by practice.
  std::int64_t service_id(const std::string& nom) {
    auto s = app->db->session();
    const auto r = s.query_one("SELECT id FROM prestations WHERE nom = :n", {{"n", nom}});
    return r ? r->get<std::int64_t>("id") : 0;
  }
};

// One row per form category, with the two things its creation must leave behind besides the
// service itself.
struct CategoryCase {
  const char* categorie;
  // Category stored on the act type, which is not simply the form's in lower case: "Séance" is
  // stored as "reeducation" and "Consultation" as "controle".
  const char* acte_categorie;
  const char* spoke_table;  // the table that gains the spoke tied to the act
};

// GoogleTest finds this overload by argument-dependent lookup and prints the category in failure
// messages, where it would otherwise dump the bytes of the struct.
void PrintTo(const CategoryCase& c, std::ostream* os) { *os << c.categorie; }

class ServiceCategories : public ServicePages, public ::testing::WithParamInterface<CategoryCase> {};

TEST_P(ServiceCategories, CreationAddsActAndSpoke) {
  const auto& c = GetParam();
  auto& client = as(test::login::admin);
  // A redirect marks a successful creation. A refused form comes back with status 200, so the
  // status alone tells the two apart.
  const auto res = client.post("/planning/prestation/nouvelle", service("Examen " + std::string(c.categorie), c.categorie));
  ASSERT_EQ(res.status, 302) << res.body.substr(0, 500);
  const std::string nom = "Examen " + std::string(c.categorie);
  const auto made = read_service(service_id(nom));
  // Amounts are stored as whole hundredths: the "32.50" of the form becomes 3250.
  EXPECT_EQ(made.montant, 3250);
  EXPECT_EQ(made.duree_minutes, 45);
  EXPECT_EQ(made.categorie, c.categorie);
  EXPECT_EQ(count("acte_types", "nom = :n AND categorie = :c AND cabinet_id = :cab",
                  {{"n", nom}, {"c", c.acte_categorie}, {"cab", principal.id}}),
            1);
  // The spoke is reached through the id of the act type just created, so a row in the right table
  // that belongs to another act would not count.
  EXPECT_EQ(count(c.spoke_table, "acte_type_id IN (SELECT id FROM acte_types WHERE nom = :n)", {{"n", nom}}), 1);
  EXPECT_NE(service_text(client.get("/planning/prestations").body).find(nom), std::string::npos);
}

// Test names must be plain ASCII letters and digits, which "Séance" is not, so the name is chosen
// by index. The order in this lambda has to follow the order of the values above it.
INSTANTIATE_TEST_SUITE_P(Cases, ServiceCategories,
                         ::testing::Values(CategoryCase{"Bilan", "bilan", "assessment_types"},
                                           CategoryCase{"Consultation", "controle", "session_types"},
                                           CategoryCase{"Séance", "reeducation", "session_types"}),
                         [](const auto& info) { return std::string(info.index == 0 ? "Bilan" : info.index == 1 ? "Consultation" : "Seance"); });

TEST_F(ServicePages, RefusalsKeepValuesAndStoreNothing) {
  auto& client = as(test::login::admin);
  // Zero and a negative amount are refused with different messages. Only the first entry spells
  // out std::pair; its type fixes the element type into which the second braces are converted.
  for (const auto& [montant, message] : {std::pair{"0", "Veuillez indiquer le montant"}, {"-3", "Le montant doit être positif"}}) {
    const auto res = client.post("/planning/prestation/nouvelle", service("Bilan A", "Bilan", montant));
    ASSERT_EQ(res.status, 200);
    EXPECT_NE(service_text(res.body).find(message), std::string::npos) << montant;
    // The refused form is shown again with the typed name still in its field.
    EXPECT_NE(res.body.find("value=\"Bilan A\""), std::string::npos);
  }
  auto bad = service("Bilan A", "Bilan");
  // The upper limit is 8 hours, that is 480 minutes, so 481 is the first value beyond it.
  bad.set("duree_minutes", "481");
  EXPECT_NE(service_text(client.post("/planning/prestation/nouvelle", bad).body).find("La durée doit être entre 5 minutes et 8 heures"),
            std::string::npos);
  // Checked after all three refusals, so none of them may have left a service behind.
  EXPECT_EQ(count("prestations"), 0);

  // The same name with valid values now passes, which also creates the act type the next step
  // collides with.
  ASSERT_EQ(client.post("/planning/prestation/nouvelle", service("Bilan A", "Bilan")).status, 302);
  {
    // The service goes, its act type stays: the name is still taken.
    auto s = app->db->session();
    s.execute("DELETE FROM prestations", {});
    // Without the commit the deletion would be rolled back or stay invisible to the next request.
    s.commit();
  }
  // The category differs from the first creation on purpose: the name alone is enough for the
  // refusal.
  const auto taken = client.post("/planning/prestation/nouvelle", service("Bilan A", "Séance"));
  ASSERT_EQ(taken.status, 200);
  EXPECT_NE(service_text(taken.body).find("Erreur lors de la création : Un type d'acte porte déjà ce nom."), std::string::npos);
  EXPECT_EQ(count("prestations"), 0);
  // Still the one act type of the first creation, so the refused attempt added none.
  EXPECT_EQ(count("acte_types", "nom = :n", {{"n", "Bilan A"}}), 1);
}

TEST_F(ServicePages, ChangeIsCarriedToTheActType) {
  auto& client = as(test::login::admin);
  ASSERT_EQ(client.post("/planning/prestation/nouvelle", service("Rééducation", "Séance")).status, 302);
  const auto id = service_id("Rééducation");
  const auto page = client.get("/planning/prestation/" + std::to_string(id) + "/modifier");
  ASSERT_EQ(page.status, 200);
  // The stored 3250 is turned back into "32.50" for the edit form.
  EXPECT_NE(page.body.find("value=\"32.50\""), std::string::npos);
  // An amount without decimals is accepted too: "40" is stored as 4000. Name, category, amount and
  // duration all change in the one post.
  auto changed = service("Rééducation longue", "Autre", "40");
  changed.set("duree_minutes", "60");
  ASSERT_EQ(client.post("/planning/prestation/" + std::to_string(id) + "/modifier", changed).status, 302);
  const auto after = read_service(id);
  EXPECT_EQ(after.nom, "Rééducation longue");
  EXPECT_EQ(after.categorie, "Autre");
  EXPECT_EQ(after.montant, 4000);
  EXPECT_EQ(after.duree_minutes, 60);
  const auto acte = read_act("Rééducation longue");
  ASSERT_TRUE(acte);
  EXPECT_EQ(acte->tarif_ngap_ccam, 4000);
  EXPECT_EQ(acte->categorie, "reeducation") << "the act keeps its category";
  // The act type was renamed in place, so nothing is left under the former name.
  EXPECT_EQ(count("acte_types", "nom = :n", {{"n", "Rééducation"}}), 0);
}

TEST_F(ServicePages, RemovalOfUsedAndUnusedServices) {
  auto& client = as(test::login::admin);
  ASSERT_EQ(client.post("/planning/prestation/nouvelle", service("Contrôle", "Consultation")).status, 302);
  ASSERT_EQ(client.post("/planning/prestation/nouvelle", service("Bilan B", "Bilan")).status, 302);
  const auto used = service_id("Contrôle"), unused = service_id("Bilan B");
  {
    // The appointment is written through the model, not through a page. It is what makes the first
    // service a used one, and it must be committed before the removal is requested.
    auto s = app->db->session();
    models::RendezVous r;
    r.cabinet_id = principal.id;
    r.patient_id = test::make_patient(s, principal.id, principal.praticien, "Martin", "Paul");
    r.orthoptiste_id = principal.praticien;
    r.prestation_id = used;
    r.date_debut = std::chrono::sys_days{std::chrono::year{2031} / 3 / 10} + std::chrono::hours{10};
    r.date_fin = r.date_debut + std::chrono::minutes{30};
    r.motif = "Contrôle";
    r.statut = "confirmé";
    r.created_by = principal.admin;
    models::RendezVous::create(s, r);
    s.commit();
  }
  ASSERT_EQ(client.post("/planning/prestation/" + std::to_string(used) + "/supprimer", {}).status, 302);
  // The confirmation is read from the next page requested after the redirect. The service name
  // stands in double quotes there, which service_text restores if the template escaped them.
  EXPECT_NE(service_text(client.get("/planning/prestations").body)
                .find("La prestation \"Contrôle\" a été désactivée. Les rendez-vous existants sont conservés."),
            std::string::npos);
  // A used service is only switched off, so its row remains and the appointment keeps pointing to
  // it.
  EXPECT_EQ(count("prestations", "id = :id AND is_active = :no", {{"id", used}, {"no", false}}), 1);
  EXPECT_EQ(count("rendezvous", "prestation_id = :id", {{"id", used}}), 1);

  ASSERT_EQ(client.post("/planning/prestation/" + std::to_string(unused) + "/supprimer", {}).status, 302);
  // With no appointment referring to it, the row itself is deleted.
  EXPECT_EQ(count("prestations", "id = :id", {{"id", unused}}), 0);
  EXPECT_EQ(count("acte_types", "nom = :n", {{"n", "Bilan B"}}), 1) << "the act type stays";
}

TEST_F(ServicePages, AnotherPracticesOrUnsharedServiceIsMissing) {
  // A practitioner of the same practice to whom nothing has been shared.
  const auto colleague = add_user(principal.id, "colleague", "Praticien");
  (void)colleague;
  ASSERT_EQ(as(test::login::praticien).post("/planning/prestation/nouvelle", service("Bilan P", "Bilan")).status, 302);
  const auto id = service_id("Bilan P");
  const std::string edit = "/planning/prestation/" + std::to_string(id) + "/modifier";
  // The creator opens the page first, which shows that the path is valid and that the 404 answers
  // below come from the user's rights.
  EXPECT_EQ(as(test::login::praticien).get(edit).status, 200);
  EXPECT_EQ(as("colleague").get(edit).status, 404);
  // Removal answers 404 as well; the count at the end of the test confirms that the row survived.
  EXPECT_EQ(as("colleague").post("/planning/prestation/" + std::to_string(id) + "/supprimer", {}).status, 404);
  EXPECT_EQ(as(test::login::voisin_admin).get(edit).status, 404);
  EXPECT_EQ(as("colleague").get("/planning/prestations").body.find("Bilan P"), std::string::npos);
  EXPECT_EQ(count("prestations", "id = :id", {{"id", id}}), 1);
}

TEST_F(ServicePages, ActTypeListAndImport) {
  auto& client = as(test::login::admin);
  ASSERT_EQ(client.post("/planning/prestation/nouvelle", service("Bilan X", "Bilan")).status, 302);
  ASSERT_EQ(client.post("/planning/prestation/nouvelle", service("Contrôle Y", "Consultation")).status, 302);
  {
    // Import refuses a name that a service already bears, so the services go and their act types
    // stay as material for it.
    auto s = app->db->session();
    s.execute("DELETE FROM prestations", {});
    s.commit();
  }
  const auto bilan = read_act("Bilan X"), controle = read_act("Contrôle Y");
  ASSERT_TRUE(bilan && controle);

  // "contr%C3%B4le" is the UTF-8 percent-encoding of "contrôle", and it selects the act type
  // stored as "controle". An unknown category filters nothing and gives the same list as no
  // category. The vectors are compared in order, so the sequence of names matters too.
  for (const auto& [query, names] : std::vector<std::pair<std::string, std::vector<std::string>>>{
           {"?categorie=contr%C3%B4le", {"Contrôle Y"}}, {"?categorie=bilan", {"Bilan X"}},
           {"?categorie=inconnue", {"Bilan X", "Contrôle Y"}}, {"", {"Bilan X", "Contrôle Y"}}}) {
    const auto res = client.get("/planning/api/actes" + query);
    ASSERT_EQ(res.status, 200);
    std::vector<std::string> got;
    const auto answer = res.json();
    for (const auto& a : answer["actes"]) got.push_back(a["nom"].get<std::string>());
    EXPECT_EQ(got, names) << query;
  }
  // The list gives the price as a decimal number, 32.5 for the stored 3250.
  EXPECT_DOUBLE_EQ(client.get("/planning/api/actes?categorie=bilan").json()["actes"][0]["tarif"].get<double>(), 32.5);

  // The first entry is created. The second repeats its act type and is refused by name, although
  // its duration is valid. The last three use the other act type with a missing, a negative and a
  // too long duration, and none of them creates a service.
  const auto res = client.post_json("/planning/prestations/import-from-actes",
                                    nlohmann::json::array({{{"acte_id", bilan->id}, {"duree_minutes", 30}},
                                                           {{"acte_id", bilan->id}, {"duree_minutes", 45}},
                                                           {{"acte_id", controle->id}},
                                                           {{"acte_id", controle->id}, {"duree_minutes", -20}},
                                                           {{"acte_id", controle->id}, {"duree_minutes", 600}}}));
  ASSERT_EQ(res.status, 200) << res.body;
  const auto body = res.json();
  // The two counters cover three of the five entries sent, so their sum is not the size of the
  // request.
  EXPECT_EQ(body["prestations_creees"], 1);
  EXPECT_EQ(body["prestations_ignorees"], 2);
  EXPECT_EQ(body["details_ignorees"][0]["raison"], "Une prestation avec ce nom existe déjà");
  EXPECT_EQ(body["details_ignorees"][1]["raison"], "La durée doit être entre 5 minutes et 8 heures");
  EXPECT_EQ(count("prestations"), 1);
  // The first entry won: 30 minutes, not the 45 of the repeated one.
  EXPECT_EQ(read_service(service_id("Bilan X")).duree_minutes, 30);

  // An empty array, an object in place of an array and a bare string are each refused as a whole,
  // with one error and no per-entry details.
  for (const auto& bad : {nlohmann::json::array(), nlohmann::json::object({{"acte_id", 1}}), nlohmann::json("x")}) {
    const auto refused = client.post_json("/planning/prestations/import-from-actes", bad);
    EXPECT_EQ(refused.status, 400) << bad.dump();
    EXPECT_EQ(refused.json()["error"], "Données invalides");
  }
  // The super administrator is refused on this endpoint, and the refusal is JSON like its normal
  // answers.
  const auto outsider = as(test::login::superadmin).get("/planning/api/actes");
  EXPECT_EQ(outsider.status, 403);
  EXPECT_EQ(outsider.json()["error"], "Permissions insuffisantes");
  EXPECT_EQ(count("prestations"), 1);
}

}  // namespace
}  // namespace qn
