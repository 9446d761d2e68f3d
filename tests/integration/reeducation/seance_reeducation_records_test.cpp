// The rehabilitation session record on both databases: the type's display name that follows renames
// while stored values stay, the patient's summary and score series, the dictionary, and the lookup.
#include <chrono>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/models/cabinet.hpp"
#include "app/models/reeducation.hpp"
#include "app/models/roles.hpp"
#include "app/models/session_type.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/patient_records.hpp"

namespace qn {
namespace {

using models::SeanceReeducation;
using models::SessionType;
using Json = nlohmann::ordered_json;

// Stores sessions and session types through their models and checks what the reading methods give
// back, without any page. SetUp makes two practices that each have a patient of the same name, so
// a query that ignored the practice would return too much. Most tests call session, which commits
// one record, then compare exact JSON, key lists or id lists, so order is checked along with
// content. Stored type values serve as keys throughout, while the practice's session types supply
// the names shown.
sql::Timestamp rehab_day(int y, unsigned m, unsigned d) {
  return std::chrono::sys_days(std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d});
}

// Keeps the ids of both practices, their users and their patients. The tests work in the first
// practice; the second supplies the records that must not appear.
class SeanceReeducationRecords : public test::DatabaseTest {
 protected:
  void SetUp() override {
    DatabaseTest::SetUp();
    a = test::make_cabinet(s(), "Cabinet A");
    b = test::make_cabinet(s(), "Cabinet B");
    ua = test::make_user(s(), a, "praticien_a", models::roles::kPraticien);
    ub = test::make_user(s(), b, "praticien_b", models::roles::kPraticien);
    eloise = test::make_patient(s(), a, ua, "MARTIN", "Éloïse");
    paul = test::make_patient(s(), a, ua, "DURAND", "Paul");
    // Same name as the first patient but in the other practice, so only the practice can tell the
    // two apart in a search.
    other = test::make_patient(s(), b, ub, "MARTIN", "Éloïse");
    s().commit();
  }

  // Stores and commits one session and returns it as created, with its id. A cabinet of 0 stands
  // for the first practice. For the other practice, pass a patient of that practice, as this is
  // not checked here.
  SeanceReeducation session(std::int64_t patient, sql::Timestamp day, const std::string& type, const std::string& axe,
                            std::optional<int> score = {}, std::optional<std::string> observations = {},
                            std::int64_t cabinet = 0, bool visible = true) {
    SeanceReeducation r;
    r.cabinet_id = cabinet ? cabinet : a;
    r.patient_id = patient;
    // Depends on the practice set two lines above, so that the creator belongs to the same
    // practice as the session.
    r.created_by = r.cabinet_id == a ? ua : ub;
    r.date_seance = day;
    r.type_reeducation = type;
    r.axe_travaille = axe;
    r.score = score;
    r.observations = std::move(observations);
    r.is_visible = visible;
    r = SeanceReeducation::create(s(), r);
    s().commit();
    return r;
  }

  std::int64_t a = 0, b = 0, ua = 0, ub = 0, eloise = 0, paul = 0, other = 0;
};

// A session stores the type's technical name, and the display name is looked up at each call. The
// record read before the rename therefore shows the new name without being reloaded.
TEST_F(SeanceReeducationRecords, DisplayNameFollowsARenamedTypeWhileStoredValuesStay) {
  SessionType t;
  t.cabinet_id = a;
  t.name = "Vision binoculaire";
  t.technical_name = "vision_binoculaire";
  t = SessionType::create(s(), t);
  const auto r = session(eloise, rehab_day(2026, 3, 2), "vision_binoculaire", "Convergence", 7);
  // No session type is called "IDC", so this value stands for itself wherever a display name is
  // wanted.
  session(eloise, rehab_day(2026, 3, 9), "IDC", "IDC", 5);
  s().commit();
  EXPECT_EQ(r.type_reeducation_display(s()), "Vision binoculaire");

  t.name = "Binoculaire (adultes)";
  t.is_active = false;  // deactivated types still name their sessions
  t.save(s());
  s().commit();
  EXPECT_EQ(r.type_reeducation_display(s()), "Binoculaire (adultes)");
  // The copies below are changed in memory only and never saved, so the statistics further down
  // still see two sessions.
  SeanceReeducation legacy = r;
  legacy.type_reeducation = "IDC";
  EXPECT_EQ(legacy.type_reeducation_display(s()), "IDC");
  legacy.type_reeducation = "";
  EXPECT_EQ(legacy.type_reeducation_display(s()), "Non défini");
  // Another practice's type of that technical name never names this one's sessions.
  SeanceReeducation foreign = r;
  // With no matching type in that practice, the stored technical name is returned as it is.
  foreign.cabinet_id = b;
  EXPECT_EQ(foreign.type_reeducation_display(s()), "vision_binoculaire");

  const Json stats = SeanceReeducation::get_stats_patient(s(), eloise);
  // The statistics are keyed by stored values, so a rename does not split one type into two
  // entries.
  EXPECT_EQ(stats["par_type"], (Json{{"IDC", 1}, {"vision_binoculaire", 1}}));
  EXPECT_TRUE(stats["axes_travailles"].contains("vision_binoculaire - Convergence"));
  EXPECT_EQ(r.to_dict(s())["type_reeducation"], "vision_binoculaire");
  const Json series = SeanceReeducation::get_progress_stats(s(), eloise);
  // The key joins stored type and axis with an underscore, while the label uses the current
  // display name. A chart thus keeps its series across renames.
  EXPECT_EQ(series["vision_binoculaire_Convergence"]["label"], "Binoculaire (adultes) - Convergence");
  EXPECT_EQ(series["IDC_IDC"]["label"], "IDC - IDC");
}

TEST_F(SeanceReeducationRecords, SummaryAndScoreSeriesOverVisibleSessions) {
  // Comparing the dumped text fixes the member order as well as the values, and shows which
  // members are null and which are empty objects when a patient has no session.
  EXPECT_EQ(SeanceReeducation::get_stats_patient(s(), paul).dump(),
            R"({"nb_total":0,"duree_totale":0,"par_type":{},"derniere_seance":null,"prochain_objectif":null,"axes_travailles":{}})");
  EXPECT_EQ(SeanceReeducation::get_progress_stats(s(), paul), Json::object());

  // Adds what session does not take: a duration and a next objective. The objective contains the
  // record's id, so it tells which session it was read from.
  auto timed = [&](sql::Timestamp day, const std::string& type, const std::string& axe, std::optional<int> score,
                   std::optional<int> minutes, bool visible = true) {
    auto r = session(eloise, day, type, axe, score, std::nullopt, 0, visible);
    r.duree = minutes;
    r.prochain_objectif = "Objectif du " + std::to_string(r.id);
    r.save(s());
    s().commit();
    return r;
  };
  // The sessions are stored out of date order on purpose, so sorting by id would give other
  // results than sorting by date.
  timed(rehab_day(2026, 1, 20), "vision_binoculaire", "Convergence", 8, 30);
  timed(rehab_day(2026, 1, 6), "vision_binoculaire", "Convergence", 4, 45);
  timed(rehab_day(2026, 1, 13), "fatigue_visuelle", "Convergence", 6, std::nullopt);
  const auto last = timed(rehab_day(2026, 2, 3), "", "", std::nullopt, 60);
  timed(rehab_day(2026, 3, 1), "vision_binoculaire", "Convergence", 10, 90, /*visible=*/false);

  const Json stats = SeanceReeducation::get_stats_patient(s(), eloise);
  EXPECT_EQ(stats["nb_total"], 4);
  // 30 + 45 + 60 = 135: the missing duration adds nothing, and the hidden session's 90 minutes are
  // left out.
  EXPECT_EQ(stats["duree_totale"], 135);
  // An empty type is counted under "Non défini". The types follow the sessions from the latest
  // back: 3 February, 20 January, 13 January.
  EXPECT_EQ(stats["par_type"], (Json{{"Non défini", 1}, {"vision_binoculaire", 2}, {"fatigue_visuelle", 1}}));
  // The session with neither type nor axis has no entry here, so the counts add up to 3 and not to
  // the total of 4.
  EXPECT_EQ(stats["axes_travailles"], (Json{{"vision_binoculaire - Convergence", 2}, {"fatigue_visuelle - Convergence", 1}}));
  // The hidden session of 1 March is later, but only visible sessions count as the last one.
  EXPECT_EQ(stats["derniere_seance"]["id"], last.id);
  EXPECT_EQ(stats["prochain_objectif"], "Objectif du " + std::to_string(last.id));

  // One series per stored type and axis, in date order, in order of first appearance.
  EXPECT_EQ(SeanceReeducation::get_progress_stats(s(), eloise).dump(),
            R"({"vision_binoculaire_Convergence":{"label":"vision_binoculaire - Convergence","data":[4,8],)"
            R"("dates":["06/01/2026","20/01/2026"]},"fatigue_visuelle_Convergence":{"label":"fatigue_visuelle - Convergence",)"
            R"("data":[6],"dates":["13/01/2026"]}})");
}

TEST_F(SeanceReeducationRecords, DictionaryInMemberOrderWithCreatorAndPatient) {
  auto r = session(eloise, rehab_day(2026, 4, 7), "vision_binoculaire", "Fusion binoculaire", 6, "RAS");
  // 125 minutes are 2 hours and 5 minutes; the minutes are padded to two digits, hence 2h05.
  r.duree = 125;
  r.save(s());
  s().commit();
  const Json d = r.to_dict(s());
  // Collected into a vector because the order of the members is part of what is checked.
  std::vector<std::string> keys;
  for (const auto& [k, v] : d.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "date_seance", "type_reeducation", "axe_travaille", "sous_axe", "duree",
                                            "duree_formatted", "observations", "adaptations", "prochain_objectif",
                                            "score", "evaluation", "creator", "created_at", "patient_nom",
                                            "patient_prenom", "patient_full_name"}));
  EXPECT_EQ(d["date_seance"], "2026-04-07");
  EXPECT_EQ(d["duree_formatted"], "2h05");
  EXPECT_EQ(d["patient_full_name"], "Éloïse MARTIN");
  EXPECT_TRUE(d["creator"].is_string());
  // Passing false leaves out the three patient members, so 17 become 14.
  EXPECT_EQ(r.to_dict(s(), false).size(), 14u);
  // A creator of another practice is nobody here.
  s().execute("UPDATE seances_reeducation SET created_by = :u WHERE id = :id", {{"u", ub}, {"id", r.id}});
  // The update went past the model, so the object in memory has to be brought in line by hand.
  r.created_by = ub;
  EXPECT_TRUE(r.to_dict(s())["creator"].is_null());
}

// Matching ignores case and accents, and covers the patient's name, the axis and the observations.
// Only visible sessions of the given practice may be found.
TEST_F(SeanceReeducationRecords, LookupFoldsNamesAxisAndObservations) {
  const auto first = session(eloise, rehab_day(2026, 1, 5), "vision_binoculaire", "Équilibre oculaire", {},
                             std::string("Très FATIGUÉ, progrès à 50%"));
  const auto second = session(paul, rehab_day(2026, 1, 6), "IDC", "Convergence", {}, std::string("Rien à signaler"));
  // This session and the next both contain "fatigue", so they would show up in the first case if
  // visibility or practice were ignored.
  session(eloise, rehab_day(2026, 1, 7), "IDC", "Convergence", {}, std::string("fatigue"), 0, /*visible=*/false);
  session(other, rehab_day(2026, 1, 8), "IDC", "Convergence", {}, std::string("fatigue"), b);
  // A row that other code wrote without its folded text is compared on its plain columns.
  const auto unfolded = session(paul, rehab_day(2026, 1, 9), "IDC", "Poursuites", {}, std::string("lecture lente"));
  s().execute("UPDATE seances_reeducation SET search_text = NULL WHERE id = :id", {{"id", unfolded.id}});
  s().commit();

  // Keeps the order of the results, since the expected lists also check that the latest session
  // comes first.
  auto ids = [&](std::string_view q, int limit = 50) {
    std::vector<std::int64_t> out;
    for (const auto& r : SeanceReeducation::search(s(), q, a, limit)) out.push_back(r.id);
    return out;
  };
  using V = std::vector<std::int64_t>;
  struct Case {
    const char* query;
    V expected;
  };
  // The cases with % and _ matter because both are wildcards in an SQL LIKE pattern. Unescaped,
  // "5_%" would match "50%", and "%" would match every session.
  const Case cases[] = {
      {"fatigue", {first.id}},                       // folded observations
      {"ÉQUILIBRE", {first.id}},                     // folded axis, accented capitals
      {"ELOISE", {first.id}},                        // first name
      {"martin", {first.id}},                        // surname
      {"  Éloïse Martin ", {first.id}},              // "first-name surname", trimmed
      {"martin eloise", {}},                         // the surname-first form is not searched
      {"50%", {first.id}},                           // a literal percent sign
      {"5_%", {}},                                   // an underscore is itself
      {"%", {first.id}},
      {"convergence", {second.id}},
      {"lecture", {unfolded.id}},
      {"poursuites", {unfolded.id}},
      {"", {unfolded.id, second.id, first.id}},      // latest first
  };
  for (const auto& c : cases) EXPECT_EQ(ids(c.query), c.expected) << "[" << c.query << "]";
  EXPECT_EQ(ids("", 1), V{unfolded.id});
  // The letter occurs in all three visible sessions, so the limit of 2 drops the oldest.
  EXPECT_EQ(ids("a", 2), (V{unfolded.id, second.id}));
  // A negative limit must give an empty list, not an error.
  EXPECT_EQ(ids("x", -3), V{});
}

// When the patients' sessions fill the limit, a newer session that names the patient only in its text
// still comes first, and an older one stays out.
TEST_F(SeanceReeducationRecords, LookupMergesNamedPatientsAndTextsByDate) {
  // Paul's sessions match by his surname, those of the other patient only by their observations.
  // The two kinds are interleaved by date, so neither can simply be listed before the other.
  const auto older = session(eloise, rehab_day(2025, 12, 1), "IDC", "", {}, std::string("Courrier à M. Durand"));
  const auto d1 = session(paul, rehab_day(2026, 1, 2), "IDC", "");
  const auto d2 = session(paul, rehab_day(2026, 1, 4), "IDC", "");
  const auto same_day = session(eloise, rehab_day(2026, 1, 4), "IDC", "", {}, std::string("vu avec Durand"));
  const auto newer = session(eloise, rehab_day(2026, 2, 1), "IDC", "", {}, std::string("Dr DURAND informé"));
  auto ids = [&](std::string_view q, int limit) {
    std::vector<std::int64_t> out;
    for (const auto& r : SeanceReeducation::search(s(), q, a, limit)) out.push_back(r.id);
    return out;
  };
  using V = std::vector<std::int64_t>;
  // Paul's sessions alone would fill a limit of 1, yet the text match of 1 February is later than
  // both and has to win.
  EXPECT_EQ(ids("durand", 1), V{newer.id});
  EXPECT_EQ(ids("durand", 2), (V{newer.id, same_day.id}));  // the same date, the higher id first
  EXPECT_EQ(ids("durand", 3), (V{newer.id, same_day.id, d2.id}));
  EXPECT_EQ(ids("durand", 10), (V{newer.id, same_day.id, d2.id, d1.id, older.id}));
}

// An empty specialty gets the five orthoptic types, and the other specialties tried here get the
// single standard one.
TEST_F(SeanceReeducationRecords, DefaultTypesPerSpecialty) {
  struct Case {
    const char* specialty;
    std::vector<std::string> technical_names;
  };
  const Case cases[] = {
      {"orthoptiste", {"vision_binoculaire", "fatigue_visuelle", "neurovisuelle", "basse_vision", "motrice_posturale"}},
      {"", {"vision_binoculaire", "fatigue_visuelle", "neurovisuelle", "basse_vision", "motrice_posturale"}},
      {"orthophoniste", {"standard"}},
      {"kinesitherapeute", {"standard"}},
  };
  for (const auto& c : cases) {
    models::Cabinet cabinet;
    cabinet.nom = std::string("Cabinet ") + c.specialty;
    cabinet.specialty_type = c.specialty;
    cabinet = models::Cabinet::create(s(), cabinet);
    // The return value is the number of types created. The list read back afterwards must give
    // them in the same order as the defaults.
    EXPECT_EQ(SessionType::create_defaults_for_cabinet(s(), cabinet), static_cast<int>(c.technical_names.size()));
    s().commit();
    std::vector<std::string> names;
    for (const auto& t : SessionType::get_for_cabinet(s(), cabinet.id)) {
      names.push_back(t.technical_name);
      // The defaults are not tied to a billing act; a practice starts without that link.
      EXPECT_FALSE(t.acte_type_id);
    }
    EXPECT_EQ(names, c.technical_names) << c.specialty;
  }
  const auto orthoptic = SessionType::defaults_for_specialty("orthoptiste");
  EXPECT_EQ(orthoptic[2].name, "Neurovisuelle et cognitive");
  EXPECT_EQ(orthoptic[2].icon, "fas fa-brain");
  EXPECT_EQ(orthoptic[2].color, "purple");
  EXPECT_EQ(orthoptic[4].order, 4);
  const Json type_object = orthoptic[0].to_dict();
  std::vector<std::string> keys;
  for (const auto& [k, v] : type_object.items()) keys.push_back(k);
  // The active flag and the linked act are members of the type but are not part of this
  // dictionary.
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "cabinet_id", "name", "technical_name", "description", "icon",
                                            "color", "order", "created_at"}));
  // A specialty without a list of its own falls back to the standard type.
  const auto other_kind = SessionType::defaults_for_specialty("dieteticien");
  ASSERT_EQ(other_kind.size(), 1u);
  EXPECT_EQ(other_kind[0].name, "Séance Standard");
  EXPECT_EQ(other_kind[0].description, "Type de séance par défaut");
  EXPECT_EQ(other_kind[0].icon, "fas fa-clipboard");
}

}  // namespace
}  // namespace qn
