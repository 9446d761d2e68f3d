// The appointment search page through the real application: the criteria as a table (names and reasons
// without regard to accents or capitals, "%" and "_" typed as themselves, one day's range, practitioner,
// status, another practice, an unshared colleague, values that do not parse), the pages of results, and
// the folded reason kept on the writes that change it and filled for rows written without it.
#include <chrono>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "app/models/planning.hpp"
#include "app/models/sharing.hpp"
#include "framework/http/test_client.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/patient_records.hpp"

namespace qn {
namespace {

using namespace std::chrono;
using models::RendezVous;

// Counts on sys_days, so no time zone enters: search_at(10, 23, 30) is 2031-03-10 23:30 as stored.
// Callers subtract days or hours from the result to go back before March.
sql::Timestamp search_at(unsigned d, int h, int mi = 0) {
  return sys_days{year{2031} / 3 / day{d}} + hours{h} + minutes{mi};
}

// The identifier is enclosed by slashes, so looking for appointment 4 does not match the link of
// appointment 42. The closing quote ties the match to the end of the attribute value.
std::string rdv_link(std::int64_t id) { return "/planning/rdv/" + std::to_string(id) + "/modifier\""; }

class PlanningSearch : public test::AppTest {
 protected:
  // The base set-up comes first because the application and the principal practice are used right
  // after it. Each appointment is placed to be told apart by one criterion, and the commit makes
  // the rows visible to the requests, which do not share this session.
  void SetUp() override {
    AppTest::SetUp();
    colleague = add_user(principal.id, "colleague", "Praticien");
    auto s = app->db->session();
    etienne = test::make_patient(s, principal.id, principal.praticien, "ÉTIENNE", "Marc");
    const auto martin = test::make_patient(s, principal.id, principal.praticien, "Martin", "Paul");
    const auto bilal = test::make_patient(s, principal.id, principal.praticien, "Sami", "Bilal");
    const auto voisin_patient = test::make_patient(s, voisin.id, voisin.praticien, "Durand", "Luc");
    ids["etienne"] = add(s, etienne, "Séance", search_at(10, 9), "confirmé");
    // Starts half an hour before midnight, and the next one starts at 00:00 on the 11th: together
    // they check both sides of the end of a one-day range.
    ids["bilan"] = add(s, martin, "Bilan orthoptique", search_at(10, 23, 30), "en_attente");
    ids["bilal"] = add(s, bilal, "Séance", search_at(11, 0), "confirmé");
    ids["annule"] = add(s, martin, "Contrôle", search_at(9, 10), "annulé");
    ids["pourcent"] = add(s, martin, "Remboursé à 100%", search_at(8, 10), "terminé");
    ids["souligne"] = add(s, martin, "Suivi ref_42", search_at(7, 10), "confirmé");
    // Same reason and same practice as "bilan" but another practitioner, so only the sharing rules
    // can separate the two. The next row repeats the reason in another practice.
    ids["collegue"] = add(s, martin, "Bilan orthoptique", search_at(12, 10), "confirmé", colleague);
    ids["voisin"] = add(s, voisin_patient, "Bilan orthoptique", search_at(10, 10), "confirmé", voisin.praticien, voisin.id);
    s.commit();
  }

  // Zero for who or cabinet stands for the principal's practitioner or practice. The row is
  // written through the model's create, not plain SQL, and the caller has to commit.
  std::int64_t add(sql::Session& s, std::int64_t patient, const std::string& motif, sql::Timestamp start,
                   const std::string& statut, std::int64_t who = 0, std::int64_t cabinet = 0) {
    RendezVous r;
    r.cabinet_id = cabinet ? cabinet : principal.id;
    r.patient_id = patient;
    r.orthoptiste_id = who ? who : principal.praticien;
    r.date_debut = start;
    r.date_fin = start + minutes{30};
    r.motif = motif;
    r.statut = statut;
    r.created_by = r.orthoptiste_id;
    return RendezVous::create(s, r).id;
  }

  // The named appointments the page lists.
  std::set<std::string> listed(const std::string& page) const {
    // Only appointments registered in ids are looked for; one added without a name goes unnoticed
    // here. The set drops the order of the page, so tests about order compare positions in the
    // text instead.
    std::set<std::string> out;
    for (const auto& [name, id] : ids)
      if (page.find(rdv_link(id)) != std::string::npos) out.insert(name);
    return out;
  }

  // The query carries its own "?" or is empty. The status is checked with EXPECT because an ASSERT
  // macro can only return from a void function; the query is printed to identify the failing
  // request.
  std::string search(const std::string& login, const std::string& query) {
    const auto res = as(login).get("/planning/recherche" + query);
    EXPECT_EQ(res.status, 200) << query;
    return res.body;
  }

  std::int64_t colleague = 0, etienne = 0;
  // Filled by SetUp under the names the expected sets use; a test may add its own entries.
  std::map<std::string, std::int64_t> ids;
};

struct SearchCase {
  const char* name;
  const char* login;
  const char* query;  // "{colleague}": the colleague's identifier
  // The exact set expected: an extra appointment fails the case as much as a missing one.
  std::set<std::string> found;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// SearchCase. Without it a failing case would be printed as raw bytes.
void PrintTo(const SearchCase& c, std::ostream* os) { *os << c.name; }

class PlanningSearchCriteria : public PlanningSearch, public ::testing::WithParamInterface<SearchCase> {};

TEST_P(PlanningSearchCriteria, ListsTheMatchingAppointments) {
  const auto& c = GetParam();
  std::string query = c.query;
  // The colleague's identifier exists only once SetUp has run, whereas the cases are built before
  // any test, hence the placeholder. 11 is the length of "{colleague}", braces included.
  if (const auto pos = query.find("{colleague}"); pos != std::string::npos)
    query.replace(pos, 11, std::to_string(colleague));
  const auto page = search(c.login, query);
  EXPECT_EQ(listed(page), c.found) << query;
  // A search that finds nothing must say so, while a page opened without arguments has made no
  // search and is left out of this check.
  if (c.found.empty() && !query.empty()) {
    EXPECT_NE(page.find("Aucun rendez-vous trouvé."), std::string::npos);
  }
}

// The principal practitioner's own six: neither the colleague's appointment, which is not shared,
// nor the other practice's.
const std::set<std::string> kPraticienSees{"etienne", "bilan", "bilal", "annule", "pourcent", "souligne"};

// Queries are percent-encoded UTF-8: %C3%89 is "É" and %25 is "%". %FF%C3 cannot be decoded, as FF
// never occurs in UTF-8 and C3 needs a following byte. "BIL" finds one row by its reason, Bilan,
// and another by the patient's first name, Bilal. Empty fields still count as a search and list
// everything visible, unlike no argument at all. Dates, status, practitioner or page that do not
// parse are ignored, whereas undecodable text matches nothing.
INSTANTIATE_TEST_SUITE_P(
    Cases, PlanningSearchCriteria,
    ::testing::Values(
        SearchCase{"EveryFieldEmpty", test::login::praticien, "?query=&orthoptiste_id=0&statut=&date_debut=&date_fin=",
                   kPraticienSees},
        SearchCase{"NameWithoutAccent", test::login::praticien, "?query=etienne", {"etienne"}},
        SearchCase{"AccentedCapitalsTyped", test::login::praticien, "?query=%C3%89TI", {"etienne"}},
        SearchCase{"ReasonOrNameInCapitals", test::login::praticien, "?query=BIL", {"bilan", "bilal"}},
        SearchCase{"ReasonWithoutAccent", test::login::praticien, "?query=controle", {"annule"}},
        SearchCase{"PercentTypedAsItself", test::login::praticien, "?query=%25", {"pourcent"}},
        SearchCase{"UnderscoreTypedAsItself", test::login::praticien, "?query=_", {"souligne"}},
        SearchCase{"OneDay", test::login::praticien, "?date_debut=2031-03-10&date_fin=2031-03-10", {"etienne", "bilan"}},
        SearchCase{"FromADay", test::login::praticien, "?date_debut=2031-03-10", {"etienne", "bilan", "bilal"}},
        SearchCase{"UntilTheLastDayOfTheCalendar", test::login::praticien, "?date_fin=9999-12-31", kPraticienSees},
        SearchCase{"StatusAlone", test::login::praticien, "?statut=annul%C3%A9", {"annule"}},
        SearchCase{"StatusAndText", test::login::praticien, "?statut=confirm%C3%A9&query=s%C3%A9ance", {"etienne", "bilal"}},
        SearchCase{"UnsharedColleagueChosen", test::login::praticien, "?orthoptiste_id={colleague}", {}},
        SearchCase{"ColleagueSeesOwnOnly", "colleague", "?query=bilan", {"collegue"}},
        SearchCase{"OtherPractice", test::login::voisin, "?query=bil", {"voisin"}},
        SearchCase{"ValuesThatDoNotParse", test::login::praticien,
                   "?orthoptiste_id=abc&statut=perdu&date_debut=2025-13-40&date_fin=hier&page=-1", kPraticienSees},
        SearchCase{"YearZeroReadAsEmpty", test::login::praticien, "?date_debut=0000-01-01&date_fin=0000-12-31",
                   kPraticienSees},
        SearchCase{"TextThatIsNotUtf8MatchesNothing", test::login::praticien, "?query=%FF%C3", {}},
        SearchCase{"NoArgumentNoSearch", test::login::praticien, "", {}}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(PlanningSearch, OpenedWithoutArgumentsShowsTheFormAlone) {
  const auto page = search(test::login::praticien, "");
  EXPECT_NE(page.find("placeholder=\"Nom du patient, motif...\""), std::string::npos);
  EXPECT_EQ(page.find("Aucun rendez-vous trouvé."), std::string::npos);
  // The results block itself must be absent, not merely empty.
  EXPECT_EQ(page.find("id=\"resultats-rdv\""), std::string::npos);
}

TEST_F(PlanningSearch, LatestFirstAHundredAPage) {
  {
    auto s = app->db->session();
    const auto patient = test::make_patient(s, principal.id, principal.praticien, "Serie", "Longue");
    // One appointment a day going back from 1 March 2031: i = 1 falls on 28 February and i = 100
    // on 21 November 2030, the single row left for the second page.
    for (int i = 0; i < 101; ++i) add(s, patient, "Séance", search_at(1, 8) - days{i}, "confirmé");
    s.commit();
  }
  const auto rows = [](const std::string& page) {
    std::vector<std::size_t> at;
    // Counts edit links, one for each listed appointment; restarting at pos + 1 moves past the
    // match just recorded.
    for (auto pos = page.find("/modifier\""); pos != std::string::npos; pos = page.find("/modifier\"", pos + 1)) at.push_back(pos);
    return at;
  };
  // Matches the patient's name only, since "Séance" folds to "seance"; the appointments from SetUp
  // stay out of the count.
  const auto first = search(test::login::praticien, "?query=serie");
  EXPECT_EQ(rows(first).size(), 100u);
  EXPECT_NE(first.find("Page suivante"), std::string::npos);
  EXPECT_EQ(first.find("Page précédente"), std::string::npos);
  EXPECT_LT(first.find("01/03/2031"), first.find("28/02/2031")) << "latest first";
  EXPECT_EQ(first.find("21/11/2030"), std::string::npos) << "the oldest is on the next page";

  const auto second = search(test::login::praticien, "?query=serie&page=2");
  EXPECT_EQ(rows(second).size(), 1u);
  EXPECT_NE(second.find("21/11/2030"), std::string::npos);
  EXPECT_NE(second.find("Page précédente"), std::string::npos);
  EXPECT_EQ(second.find("Page suivante"), std::string::npos);
}

// A reason that hundreds of appointments share is searched by walking from the latest: the same criteria
// and the same grants hold.
TEST_F(PlanningSearch, ManyMatchesKeepTheCriteriaAndTheGrants) {
  std::set<std::int64_t> cancelled;
  {
    auto s = app->db->session();
    const auto patient = test::make_patient(s, principal.id, principal.praticien, "Lecteur", "Assidu");
    // One appointment an hour going back, with every 52nd cancelled: i = 0, 52, up to 468, ten in
    // all. They fit on one page, but reaching the last means going past more than 450 confirmed
    // rows with the same reason.
    for (int i = 0; i < 520; ++i) {
      const auto id = add(s, patient, "Lecture rapide", search_at(1, 8) - hours{i}, i % 52 == 0 ? "annulé" : "confirmé");
      if (i % 52 == 0) cancelled.insert(id);
    }
    // Shares the patient, the reason and the cancelled status, so nothing but the missing grant
    // can keep it off the page.
    ids["lecture_collegue"] = add(s, patient, "Lecture rapide", search_at(2, 8), "annulé", colleague);
    s.commit();
  }
  const auto page = search(test::login::praticien, "?query=LECTURE&statut=annul%C3%A9");
  std::set<std::int64_t> shown;
  for (const auto id : cancelled)
    if (page.find(rdv_link(id)) != std::string::npos) shown.insert(id);
  EXPECT_EQ(shown, cancelled);
  EXPECT_EQ(page.find(rdv_link(ids.at("lecture_collegue"))), std::string::npos) << "the unshared colleague's";
  // Also cancelled and visible to this practitioner, so only the text criterion excludes it.
  EXPECT_EQ(page.find(rdv_link(ids.at("annule"))), std::string::npos) << "another reason";

  const auto all = search(test::login::praticien, "?query=lecture");
  EXPECT_NE(all.find("Page suivante"), std::string::npos);
  EXPECT_LT(all.find("01/03/2031"), all.find("28/02/2031")) << "latest first";
}

TEST_F(PlanningSearch, SharedPlanningOpensTheGrantorsAppointments) {
  {
    auto s = app->db->session();
    // The grant runs from the principal practitioner to the colleague. Without it the same query
    // lists the colleague's own appointment alone, as the case ColleagueSeesOwnOnly shows.
    models::PractitionerSharingGrant g;
    g.cabinet_id = principal.id;
    g.grantor_id = principal.praticien;
    g.grantee_id = colleague;
    g.can_access_planning = true;
    g.view_planning = true;
    s.insert(models::PractitionerSharingGrant::kTable, models::PractitionerSharingGrant::fields().insert_params(g));
    s.commit();
  }
  EXPECT_EQ(listed(search("colleague", "?query=bilan")), (std::set<std::string>{"bilan", "collegue"}));
}

TEST_F(PlanningSearch, ReasonChangedOnTheEditPageIsFoundByItsNewWords) {
  auto& client = as(test::login::praticien);
  const auto id = ids.at("etienne");
  // Every field but the reason repeats what SetUp stored, so a change in the results can only come
  // from the new reason.
  const auto res = client.post("/planning/rdv/" + std::to_string(id) + "/modifier",
                               {{"patient_id", std::to_string(etienne)},
                                {"orthoptiste_id", std::to_string(principal.praticien)},
                                {"date_debut", "2031-03-10T09:00"},
                                {"date_fin", "2031-03-10T09:30"},
                                {"motif", "Rééducation ÉCRITURE"},
                                {"statut", "confirmé"}});
  // A redirect means the form was accepted. The test stops otherwise, because the searches below
  // would run on the old reason; the body is cut to keep the message readable.
  ASSERT_EQ(res.status, 302) << res.body.substr(0, 1500);
  EXPECT_EQ(listed(search(test::login::praticien, "?query=reeducation%20ecri")), (std::set<std::string>{"etienne"}));
  // Both "etienne" and "bilal" had this reason at first: finding only the second shows that the
  // old folded text was replaced, not added to.
  EXPECT_EQ(listed(search(test::login::praticien, "?query=s%C3%A9ance")), (std::set<std::string>{"bilal"}));
}

TEST_F(PlanningSearch, RowsWrittenWithoutTheFoldedReasonAreFilledOnce) {
  {
    auto s = app->db->session();
    // Puts the practice's rows in the state of those written without the folded column; the other
    // practice keeps its own.
    s.execute("UPDATE rendezvous SET motif_search = NULL WHERE cabinet_id = :c", {{"c", principal.id}});
    s.commit();
  }
  auto s = app->db->session();
  // Seven of the eight rows from SetUp belong to this practice, the colleague's included; the
  // neighbour's still has its folded reason and is not counted.
  EXPECT_EQ(RendezVous::fill_motif_search(s), 7);
  s.commit();
  EXPECT_EQ(RendezVous::find(s, ids.at("annule"))->motif_search, "controle");
  // A second run finds nothing left to fill, so repeating it is harmless.
  EXPECT_EQ(RendezVous::fill_motif_search(s), 0);
  EXPECT_EQ(listed(search(test::login::praticien, "?query=CONTR%C3%94LE")), (std::set<std::string>{"annule"}));
}

}  // namespace
}  // namespace qn
