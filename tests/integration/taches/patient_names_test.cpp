// The patient a task names, on every view of the task board, under the sharing rule of the patient pages:
// the owner and the colleagues the owner granted the patients read the name; any other user of the
// practice reads only that a patient is linked, on the board, the task's address, the search, each JSON
// list and object, and the CSV export.
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "app/models/sharing.hpp"
#include "app/models/tache.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/taches/board_service.hpp"
#include "framework/http/test_client.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/patient_records.hpp"

namespace qn::taches_patient_names {
namespace {

using Json = nlohmann::json;

constexpr const char* kName = "Paul Martin";
constexpr const char* kRestricted = "Patient lié (accès restreint)";

class TaskPatientNames : public test::AppTest {
 protected:
  void SetUp() override {
    start();
    auto s = app->db->session();
    patient = test::make_patient(s, principal.id, principal.praticien, "Martin", "Paul");
    s.commit();
    for (const auto& c : taches::BoardService::columns(s, principal.id))
      if (c.nom == "À faire") colonne = c.id;
    models::Tache t;
    t.cabinet_id = principal.id;
    t.titre = "Rappeler pour le bilan";
    t.colonne_id = colonne;
    t.created_by = principal.praticien;
    t.patient_id = patient;
    tache = models::Tache::create(s, t).id;
    s.commit();
  }

  // The practitioner who owns the patient opens the patients to `grantee`.
  void grant_patients(std::int64_t grantee) {
    auto s = app->db->session();
    models::PractitionerSharingGrant g;
    g.cabinet_id = principal.id;
    g.grantor_id = principal.praticien;
    g.grantee_id = grantee;
    g.can_access_patients = true;
    g.created_at = g.updated_at = sql::utc_now();
    s.insert(models::PractitionerSharingGrant::kTable, models::PractitionerSharingGrant::fields().insert_params(g));
    s.commit();
    services::data_sharing::invalidate_grants_cache(s, app->redis.get(), grantee);
  }

  std::int64_t patient = 0, colonne = 0, tache = 0;
};

// Each view, as the viewer reads it: the patient's text, or empty when the view shows none.
struct View {
  const char* name;
  std::string (*read)(http::TestClient&, std::int64_t tache, std::int64_t colonne);
};

std::string first_patient(const Json& list) {
  return list.is_array() && !list.empty() && list[0]["patient"].is_string() ? list[0]["patient"].get<std::string>() : "";
}

const View kViews[] = {
    {"board", [](http::TestClient& c, std::int64_t, std::int64_t) { return c.get("/taches/").body; }},
    {"task address",
     [](http::TestClient& c, std::int64_t t, std::int64_t) { return c.follow(c.get("/taches/" + std::to_string(t))).body; }},
    {"search", [](http::TestClient& c, std::int64_t, std::int64_t) { return c.get("/taches/search?q=Rappeler").body; }},
    {"task list",
     [](http::TestClient& c, std::int64_t, std::int64_t) { return first_patient(c.get("/taches/api/taches").json()["taches"]); }},
    {"task object",
     [](http::TestClient& c, std::int64_t t, std::int64_t) {
       const auto got = c.get("/taches/api/taches/" + std::to_string(t)).json();
       return got["tache"]["patient"].is_string() ? got["tache"]["patient"].get<std::string>() : std::string();
     }},
    {"column's tasks",
     [](http::TestClient& c, std::int64_t, std::int64_t col) {
       return first_patient(c.get("/taches/api/colonnes/" + std::to_string(col) + "/taches").json()["taches"]);
     }},
    {"CSV export",
     [](http::TestClient& c, std::int64_t, std::int64_t) {
       return c.post("/taches/export", {{"format_export", "csv"}, {"inclure_terminees", "y"},
                                        {"colonnes_export", "titre"}, {"colonnes_export", "patient"}})
           .body;
     }},
};

TEST_F(TaskPatientNames, EachViewNamesThePatientOnlyUnderTheSharingRule) {
  const struct {
    const char* name;
    const char* login;
    std::int64_t test::PracticeUsers::*grantee;  // null: no grant
    bool named;
  } cases[] = {
      {"owner", test::login::praticien, nullptr, true},
      {"administrator without grant", test::login::admin, nullptr, false},
      {"secretary without grant", test::login::secretaire, nullptr, false},
      {"administrator granted the patients", test::login::admin, &test::PracticeUsers::admin, true},
      {"secretary granted the patients", test::login::secretaire, &test::PracticeUsers::secretaire, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.grantee) grant_patients(principal.*c.grantee);
    auto& client = as(c.login);
    for (const auto& view : kViews) {
      SCOPED_TRACE(view.name);
      const std::string text = view.read(client, tache, colonne);
      EXPECT_EQ(text.find(kName) != std::string::npos, c.named) << text.substr(0, 300);
      EXPECT_EQ(text.find(kRestricted) != std::string::npos, !c.named) << text.substr(0, 300);
      EXPECT_EQ(text.find("Martin"), c.named ? text.find(kName) + 5 : std::string::npos) << "the name elsewhere";
    }
  }
}

}  // namespace
}  // namespace qn::taches_patient_names
