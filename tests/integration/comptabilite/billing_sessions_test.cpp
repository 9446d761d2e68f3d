// Billing sessions on both databases: shares, period figures, the lookup, the settings row, and the
// automatic billing of rehabilitation sessions with its act rules and the edits that leave processed
// sessions alone.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/models/comptabilite.hpp"
#include "app/models/model_error.hpp"
#include "app/models/reeducation.hpp"
#include "app/models/roles.hpp"
#include "app/services/billing/comptabilite_service.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/patient_records.hpp"

namespace {

using qn::models::ActeType;
using qn::models::ParametresComptabilite;
using qn::models::Seance;
using qn::models::SeanceReeducation;
using qn::services::ComptabiliteService;
using qn::sql::Timestamp;

// Builds midnight of a calendar day, so a date written by a test and read back later compares
// equal with no time of day in the way.
Timestamp day(int y, unsigned m, unsigned d) {
  return std::chrono::sys_days(std::chrono::year{y} / std::chrono::month{m} / std::chrono::day{d});
}

// Fixture with two practices: a has two practitioners and patient pa, b has one practitioner and
// patient pb. The helpers below commit what they write, so a rollback inside a test undoes the
// work of the service under test and not the test's own data.
class Billing : public qn::test::DatabaseTest {
 protected:
  // The order follows the references: practices first, then users, who carry a practice id, then
  // patients, who carry both a practice and a practitioner id.
  void SetUp() override {
    DatabaseTest::SetUp();
    a = qn::test::make_cabinet(s(), "Cabinet A");
    b = qn::test::make_cabinet(s(), "Cabinet B");
    ua = qn::test::make_user(s(), a, "praticien_a", qn::models::roles::kPraticien);
    ua2 = qn::test::make_user(s(), a, "praticien_a2", qn::models::roles::kPraticien);
    ub = qn::test::make_user(s(), b, "praticien_b", qn::models::roles::kPraticien);
    pa = qn::test::make_patient(s(), a, ua, "MARTIN", "Éloïse");
    pb = qn::test::make_patient(s(), b, ub, "DURAND", "Paul");
    s().commit();
  }
  // Adds an act to a practice and returns its id. The tariff is in cents, so 3900 means 39.00.
  // Passing active = false gives an act that exists but should not be picked for billing.
  std::int64_t act(std::int64_t cabinet, const std::string& nom, const std::string& categorie, std::int64_t tarif,
                   bool active = true) {
    ActeType t;
    t.cabinet_id = cabinet;
    t.nom = nom;
    t.categorie = categorie;
    t.tarif_ngap_ccam = tarif;
    t.is_active = active;
    // The creator has to belong to the act's own practice; whatever is not a is taken to be b.
    t.created_by = cabinet == a ? ua : ub;
    const auto id = ActeType::create(s(), t).id;
    s().commit();
    return id;
  }
  // Adds a billing session for pa in practice a. The total is given in cents and is independent of
  // the act's tariff, which lets a test choose amounts freely.
  Seance billing(std::int64_t total, Timestamp date, const std::string& statut = "En attente",
                 std::int64_t practitioner = 0, std::optional<std::string> comment = {}) {
    // The act is made on the first call and reused afterwards, so tests that never call billing()
    // start without it and can count or choose acts undisturbed.
    if (!any_act) any_act = act(a, "Acte libre", "autres", 1000);
    Seance se;
    se.cabinet_id = a;
    se.patient_id = pa;
    se.acte_type_id = *any_act;
    // Zero stands for the default practitioner ua, since it is not used as a real user id here.
    se.orthoptiste_id = practitioner ? practitioner : ua;
    se.date_seance = date;
    se.montant_total = total;
    se.statut = statut;
    se.commentaire_seance = std::move(comment);
    auto made = Seance::create(s(), se);
    s().commit();
    return made;
  }
  // Reads the name behind an act id, so tests can compare readable names. The id must belong to an
  // existing row because the result is dereferenced directly.
  std::string act_name(std::int64_t id) {
    return s().scalar("SELECT nom FROM acte_types WHERE id = :id", {{"id", id}})->as_string();
  }
  // Changes the birth date of pa in the database, where the age rules look it up. It has to run
  // before the billing call whose choice of act depends on it.
  void set_birth(Timestamp birth) {
    s().execute("UPDATE patients SET date_naissance = :d WHERE id = :id", {{"d", birth}, {"id", pa}});
    s().commit();
  }
  // Stores the rehabilitation session that serves as the source of a billing session. It is
  // committed at once, so it survives a later rollback of the billing. The axis "Convergence"
  // comes back in the generated comment.
  SeanceReeducation session(const std::string& type, Timestamp date = day(2026, 3, 10)) {
    SeanceReeducation r;
    r.cabinet_id = a;
    r.patient_id = pa;
    r.created_by = ua;
    r.date_seance = date;
    r.type_reeducation = type;
    r.axe_travaille = "Convergence";
    auto made = SeanceReeducation::create(s(), r);
    s().commit();
    return made;
  }
  std::int64_t a = 0, b = 0, ua = 0, ua2 = 0, ub = 0, pa = 0, pb = 0;
  // Empty until billing() needs an act. GoogleTest builds a new fixture object for each test, so
  // an id cannot leak from one database state into another.
  std::optional<std::int64_t> any_act;
};

// The shares of the examples, half-cent ties included, under settings the case sets.
struct ShareCase {
  const char* name;
  // In cents, like the two expected shares at the end of the struct.
  std::int64_t total;
  bool ameli_on, mutuelle_on;
  // In hundredths of a percent: 7000 is 70 %, 100 is 1 %. A share is therefore total * percentage
  // / 10000, rounded to a cent.
  std::int64_t ameli_pct, mutuelle_pct;
  std::int64_t ameli, mutuelle;
};

// Both shares are computed from the total and rounded separately; the second is not what remains
// after the first. For 4992, 70 % is 3494.4, giving 3494, and 30 % is 1497.6, giving 1498, which
// happen to add up to 4992 again.
TEST_F(Billing, SharesAreEachRoundedOnceHalfAwayFromZero) {
  // With a part switched off its percentage is ignored: 9999 still gives 0. The last row holds the
  // real ties, 50 * 100 / 10000 = 0.5 and 50 * 300 / 10000 = 1.5, which rounding down or half to
  // even would not both turn into 1 and 2.
  const ShareCase cases[] = {
      {"defaults 39.00", 3900, true, true, 7000, 3000, 2730, 1170},
      {"ameli off", 3900, false, true, 9999, 3000, 0, 1170},
      {"49.92 adds up", 4992, true, true, 7000, 3000, 3494, 1498},
      {"20.02", 2002, true, true, 7000, 3000, 1401, 601},
      {"34.32 ties", 3432, true, true, 7000, 3000, 2402, 1030},
      {"79.30", 7930, true, true, 7000, 3000, 5551, 2379},
      {"half a cent up", 50, true, true, 100, 300, 1, 2},  // 0.005 -> 0.01 ; 0.015 -> 0.02
  };
  for (const auto& c : cases) {
    // The settings must be in place before calculate_parts runs, because it reads the switches and
    // percentages of the session's practice. Each case overwrites those of the case before.
    ParametresComptabilite::update_parametres(s(), a, c.ameli_on, c.mutuelle_on, c.ameli_pct, c.mutuelle_pct, ua);
    // This session is not saved; the practice id and the total are all the calculation needs.
    Seance se;
    se.cabinet_id = a;
    se.montant_total = c.total;
    se.calculate_parts(s());
    EXPECT_EQ(se.part_ameli, c.ameli) << c.name;
    EXPECT_EQ(se.part_mutuelle, c.mutuelle) << c.name;
  }
}

// The first read creates the settings row with its defaults, and the update then changes that same
// row. The equal ids and the final count show that no second row appears.
TEST_F(Billing, SettingsAreMadeOnceAndUpdatedWithTheirUpdater) {
  const auto first = ParametresComptabilite::get_parametres(s(), a);
  EXPECT_EQ(first.pourcentage_ameli, 7000);
  EXPECT_EQ(first.delai_alerte_rouge, 30);
  // The last argument sets the orange delay to 10. The red delay is left out and has to keep its
  // default of 30.
  const auto changed = ParametresComptabilite::update_parametres(s(), a, false, true, 8000, 3001, ua2, 10);
  EXPECT_EQ(changed.id, first.id);
  // Read again from the database, so the checks cover what was stored and not just the object the
  // update returned.
  const auto stored = ParametresComptabilite::get_parametres(s(), a);
  EXPECT_FALSE(stored.ameli_actif);
  EXPECT_EQ(stored.pourcentage_ameli, 8000);
  EXPECT_EQ(stored.pourcentage_mutuelle, 3001);
  EXPECT_EQ(stored.delai_alerte_orange, 10);
  EXPECT_EQ(stored.delai_alerte_rouge, 30) << "a delay not given stays";
  EXPECT_EQ(stored.updated_by, ua2);
  EXPECT_EQ(s().scalar("SELECT COUNT(*) FROM parametres_comptabilite")->as_int(), 1);
}

// The period runs from 1 April to 31 May, both days included, and holds four sessions: 3900 + 2080
// + 2002 + 1000 = 8982 cents. Paid ones give 4900. The rest, 2080 + 2002 = 4082, counts as
// waiting, so a rejected session falls on the waiting side.
TEST_F(Billing, PeriodFiguresSplitPaidFromEverythingElse) {
  const Timestamp today = day(2026, 5, 15);
  billing(3900, day(2026, 5, 1), "Payé");
  // Sits on the last day of the period to show that the end is inclusive. It is dated after today,
  // so it is unpaid but not late.
  billing(2080, day(2026, 5, 31), "Rejeté");
  billing(1820, day(2026, 3, 1), "Télétransmis");  // late on the 15th of May, but outside the period
  billing(2002, day(2026, 4, 10), "En attente");   // late, in the period
  // The earliest session in the period, and the single one of ua2. It puts "Payé" first in the
  // breakdown by status and is what the practitioner filter finds further down.
  billing(1000, day(2026, 4, 9), "Payé", ua2);
  billing(9999, day(2026, 6, 1), "En attente");    // after the period
  // The empty optional means no filter by practitioner. Today is passed in, so lateness does not
  // depend on the day the test runs.
  const auto stats = Seance::get_stats_periode(s(), day(2026, 4, 1), day(2026, 5, 31), today, std::nullopt, a);
  EXPECT_EQ(stats["nb_seances"], 4);
  EXPECT_DOUBLE_EQ(stats["ca_total"].get<double>(), 89.82);
  EXPECT_DOUBLE_EQ(stats["ca_paye"].get<double>(), 49.0);
  EXPECT_DOUBLE_EQ(stats["ca_en_attente"].get<double>(), 40.82);
  EXPECT_EQ(stats["nb_payes"], 2);
  EXPECT_EQ(stats["nb_en_attente"], 2);
  // The session of 10 April is 35 days old on 15 May and unpaid. The one of 9 April is older but
  // paid, so it does not count.
  EXPECT_EQ(stats["nb_en_retard"], 1);
  // Comparing the text also fixes the order of the keys: 9 April for "Payé", 10 April for "En
  // attente", 31 May for "Rejeté".
  EXPECT_EQ(stats["repartition_statuts"].dump(),
            R"({"Payé":{"nb":2,"montant":49.0},"En attente":{"nb":1,"montant":20.02},"Rejeté":{"nb":1,"montant":20.8}})")
      << "by each status's earliest session";

  const auto own = Seance::get_stats_periode(s(), day(2026, 4, 1), day(2026, 5, 31), today,
                                             std::vector<std::int64_t>{ua2}, a);
  EXPECT_EQ(own["nb_seances"], 1);
  // A period whose start lies after its end gives zeros and an empty breakdown, not an error.
  const auto empty = Seance::get_stats_periode(s(), day(2026, 5, 31), day(2026, 5, 1), today, std::nullopt, a);
  EXPECT_EQ(empty["nb_seances"], 0);
  EXPECT_DOUBLE_EQ(empty["ca_total"].get<double>(), 0.0);
  EXPECT_TRUE(empty["repartition_statuts"].empty());
}

// The search covers the comment and the patient's name, ignoring case and accents. Both sessions
// of practice a belong to the same patient, so a name finds both and a comment tells them apart.
TEST_F(Billing, LookupFoldsNamesAndCommentsAndTakesWildcardsLiterally) {
  const auto by_comment = billing(1000, day(2026, 1, 5), "En attente", 0, std::string("Réglé par CHÈQUE à 50%"));
  const auto plain = billing(1000, day(2026, 1, 6), "En attente", 0, std::string("Rien"));
  // Another practice's session never shows.
  Seance other;
  // Its comment matches "cheque" just as well, so the practice filter alone can keep it out of the
  // results.
  other.cabinet_id = b;
  other.patient_id = pb;
  other.acte_type_id = act(b, "Acte B", "autres", 100);
  other.orthoptiste_id = ub;
  other.date_seance = day(2026, 1, 7);
  other.commentaire_seance = "cheque";
  Seance::create(s(), other);
  s().commit();

  // Returns the ids in the order the search gave them, which lets the expectations below check
  // sorting as well as matching.
  auto ids = [&](std::string_view q, int limit = 50) {
    std::vector<std::int64_t> out;
    for (const auto& se : Seance::search(s(), q, a, limit)) out.push_back(se.id);
    return out;
  };
  using V = std::vector<std::int64_t>;
  EXPECT_EQ(ids("cheque"), V{by_comment.id});
  EXPECT_EQ(ids("50%"), V{by_comment.id});
  // If the underscore stood for any one character, "5_%" would match the "50%" in the first
  // comment.
  EXPECT_EQ(ids("5_%"), V{}) << "an underscore is itself";
  EXPECT_EQ(ids("eloise"), (V{plain.id, by_comment.id})) << "latest first";
  EXPECT_EQ(ids("Éloïse MARTIN"), (V{plain.id, by_comment.id}));
  EXPECT_EQ(ids("martin eloise"), V{}) << "the surname-first form is not searched";
  // A query of blanks filters nothing and lists the practice's sessions, latest first.
  EXPECT_EQ(ids("  "), (V{plain.id, by_comment.id}));
  // The limit applies after sorting, so the session of 6 January stays and that of 5 January is
  // cut.
  EXPECT_EQ(ids("", 1), V{plain.id});
}

// Cents become currency units in the dictionary: 2080 is given as 20.8.
TEST_F(Billing, DictionaryCarriesTheActPractitionerAndPatient) {
  auto se = billing(2080, day(2026, 2, 3), "Payé");
  const auto d = se.to_dict(s());
  EXPECT_EQ(d["date_seance"], "2026-02-03");
  EXPECT_EQ(d["acte"], "Acte libre");
  EXPECT_EQ(d["acte_categorie"], "autres") << "the act's category when the session has none";
  EXPECT_DOUBLE_EQ(d["montant_total"].get<double>(), 20.8);
  EXPECT_EQ(d["patient_full_name"], "Éloïse MARTIN");
  // The status alone does not fill in a payment date; billing() sets none, so the entry is present
  // and null.
  EXPECT_TRUE(d["date_paiement"].is_null());
  // Passing false leaves the patient's entries out altogether instead of setting them to null.
  EXPECT_FALSE(se.to_dict(s(), false).contains("patient_nom"));
}

// Seeding goes by name and skips an act that already exists, active or not. With one of the
// defaults present, nine are added; a second run adds none. A practice that switched off a default
// act does not get it back.
TEST_F(Billing, SeedingLeavesAnInactiveDefaultAsItIs) {
  act(a, "Bilan orthoptique", "bilan", 3900, false);
  EXPECT_EQ(ActeType::insert_default_actes(s(), a), 9);
  EXPECT_FALSE(s().scalar("SELECT is_active FROM acte_types WHERE cabinet_id = :c AND nom = 'Bilan orthoptique'",
                          {{"c", a}})
                   ->as_bool());
  EXPECT_EQ(ActeType::insert_default_actes(s(), a), 0);
}

// Which act bills a rehabilitation session.
struct ReeducationRule {
  // Used as the suffix of the test's name, so it must be unique and made of characters GoogleTest
  // accepts there.
  const char* name;
  const char* type;
  std::optional<Timestamp> birth;  // nothing: the fixture's 1980 patient
  Timestamp date;
  // Whether the default acts are seeded first. When false, practice a has just the acts listed in
  // extra.
  bool defaults;
  std::vector<std::pair<const char*, const char*>> extra;  // name, category (active)
  // Names of acts in practice a that are switched off after creation, so a default can be made
  // inactive too.
  std::vector<const char*> deactivated;
  // The special value "foreign" stands for the act of practice b.
  const char* given;  // name of the act passed as acte_type_id, or nullptr
  const char* expected;  // nullptr: no act
};

class ReeducationRules : public Billing, public ::testing::WithParamInterface<ReeducationRule> {};

// Acts, their active flags and the birth date are prepared first, then the source session is
// stored and billed. The choice depends on all of them, so none may move below the billing call.
TEST_P(ReeducationRules, ChooseTheActOfTheFirstRuleThatFindsOne) {
  const auto& c = GetParam();
  if (c.defaults) ActeType::insert_default_actes(s(), a);
  for (const auto& [nom, cat] : c.extra) act(a, nom, cat, 1500);
  // Present in all cases, active and of the rehabilitation category. A choice that forgot to
  // filter by practice could pick it, most visibly where no act is expected.
  const auto foreign = act(b, "Rééducation étrangère", "reeducation", 100);
  for (const auto* nom : c.deactivated) {
    s().execute("UPDATE acte_types SET is_active = :off WHERE cabinet_id = :c AND nom = :n",
                {{"off", false}, {"c", a}, {"n", std::string(nom)}});
    s().commit();
  }
  if (c.birth) set_birth(*c.birth);
  std::optional<std::int64_t> given;
  // The id is looked up without regard to the active flag, because some cases pass an inactive act
  // on purpose and expect it to be ignored.
  if (c.given) {
    if (std::string(c.given) == "foreign")
      given = foreign;
    else
      given = s().scalar("SELECT id FROM acte_types WHERE cabinet_id = :c AND nom = :n",
                         {{"c", a}, {"n", std::string(c.given)}})
                  ->as_int();
  }
  const auto r = session(c.type, c.date);
  const auto made = ComptabiliteService::create_seance_from_reeducation(s(), r, given);
  // Without a fitting act the default call returns nothing and writes no billing session. With
  // commit off the same situation raises a ModelError, so a caller holding a larger transaction is
  // told of it.
  if (!c.expected) {
    EXPECT_FALSE(made);
    EXPECT_EQ(s().scalar("SELECT COUNT(*) FROM seances")->as_int(), 0);
    EXPECT_THROW(ComptabiliteService::create_seance_from_reeducation(s(), r, given, false), qn::models::ModelError);
    return;
  }
  // Must stop the test on failure, since the next line dereferences the result.
  ASSERT_TRUE(made);
  EXPECT_EQ(act_name(made->acte_type_id), c.expected);
}

// Age is taken on the session date: born 14 March 2008, the patient is 17 on 13 March 2026 and
// gets the child act, 18 a day later and gets the adult one. A given act wins unless it belongs to
// another practice, is inactive or is a control act. After that come the acts suited to the type,
// with fallbacks such as the neurovisual act for IDC, then names compared without case, then an
// act of the rehabilitation category.
INSTANTIATE_TEST_SUITE_P(
    BillingSessions, ReeducationRules,
    ::testing::Values(
        ReeducationRule{"AdultNv", "NV", {}, day(2026, 3, 10), true, {}, {}, nullptr, "Rééducation neurovisuel adulte"},
        // Born 2008-03-14: 18 on 2026-03-14 by the calendar, though 6570 days old on 2026-03-10.
        ReeducationRule{"DayBeforeEighteenthBirthday", "NV", day(2008, 3, 14), day(2026, 3, 13), true, {}, {}, nullptr,
                        "Rééducation neurovisuel"},
        ReeducationRule{"FourDaysBeforeCounts365DayYearsNoMore", "NV", day(2008, 3, 14), day(2026, 3, 10), true, {}, {},
                        nullptr, "Rééducation neurovisuel"},
        ReeducationRule{"EighteenthBirthday", "NV", day(2008, 3, 14), day(2026, 3, 14), true, {}, {}, nullptr,
                        "Rééducation neurovisuel adulte"},
        ReeducationRule{"BornOnALeapDay", "NV", day(2008, 2, 29), day(2026, 3, 1), true, {}, {}, nullptr,
                        "Rééducation neurovisuel adulte"},
        ReeducationRule{"ChildActInactiveGivesTheAdultOne", "NV", day(2015, 1, 1), day(2026, 3, 10), true, {},
                        {"Rééducation neurovisuel"}, nullptr, "Rééducation neurovisuel adulte"},
        ReeducationRule{"IdcWithoutOrthoptiqueAct", "IDC", {}, day(2026, 3, 10), true, {}, {}, nullptr,
                        "Rééducation neurovisuel"},
        ReeducationRule{"IdcWithOrthoptiqueAct", "IDC", {}, day(2026, 3, 10), true,
                        {{"Rééducation orthoptique", "reeducation"}}, {}, nullptr, "Rééducation orthoptique"},
        ReeducationRule{"GivenActWins", "NV", {}, day(2026, 3, 10), true, {}, {}, "Rééducation basse vision",
                        "Rééducation basse vision"},
        ReeducationRule{"GivenActOfAnotherPracticeIgnored", "Basse vision", {}, day(2026, 3, 10), true, {}, {},
                        "foreign", "Rééducation basse vision"},
        ReeducationRule{"GivenInactiveActIgnored", "Basse vision", {}, day(2026, 3, 10), true, {},
                        {"Rééducation neurovisuel"}, "Rééducation neurovisuel", "Rééducation basse vision"},
        ReeducationRule{"GivenControlActIgnored", "Basse vision", {}, day(2026, 3, 10), true, {}, {},
                        "Contrôle strabisme", "Rééducation basse vision"},
        ReeducationRule{"UnknownTypeTakesAnyRehabilitationAct", "Autre", {}, day(2026, 3, 10), false,
                        {{"Séance libre", "reeducation"}}, {}, nullptr, "Séance libre"},
        ReeducationRule{"CapitalisedNameInAnotherCategory", "Vision binoculaire", {}, day(2026, 3, 10), false,
                        {{"PETITE RÉÉDUCATION", "autres"}}, {}, nullptr, "PETITE RÉÉDUCATION"},
        ReeducationRule{"NoActAtAll", "NV", {}, day(2026, 3, 10), false, {{"Contrôle", "controle"}}, {}, nullptr,
                        nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

// The total is the act's tariff, 4680 cents, and the shares follow from the default settings: 70 %
// is 3276 and 30 % is 1404. Practitioner and date come from the source session.
TEST_F(Billing, RehabilitationSessionIsBilledAsItsSourceSays) {
  ActeType::insert_default_actes(s(), a);
  const auto r = session("Basse vision");
  const auto made = *ComptabiliteService::create_seance_from_reeducation(s(), r);
  // Fetched by the id of the source, which checks the stored link between the two sessions along
  // with the values.
  const auto stored = *ComptabiliteService::get_seance_from_reeducation(s(), r.id);
  EXPECT_EQ(stored.id, made.id);
  EXPECT_EQ(stored.montant_total, 4680);
  EXPECT_EQ(stored.part_ameli, 3276);
  EXPECT_EQ(stored.part_mutuelle, 1404);
  EXPECT_EQ(stored.acte_categorie, "reeducation");
  EXPECT_EQ(stored.orthoptiste_id, ua);
  EXPECT_EQ(stored.date_seance, day(2026, 3, 10));
  // The comment joins the source's id, its type and its axis.
  EXPECT_EQ(stored.commentaire_seance,
            "Séance générée automatiquement depuis la rééducation #" + std::to_string(r.id) + " - Basse vision Convergence");
  EXPECT_EQ(stored.ordonnance, true);
}

TEST_F(Billing, WithoutCommitTheCallerDecides) {
  ActeType::insert_default_actes(s(), a);
  const auto r = session("NV");
  // The last argument turns the commit off, leaving the transaction open for the caller.
  const auto made = ComptabiliteService::create_seance_from_reeducation(s(), r, std::nullopt, false);
  ASSERT_TRUE(made);
  // The insert has already assigned an id, although nothing is committed yet.
  EXPECT_GT(made->id, 0);
  // The acts and the source were committed by session(), so this takes back the billing session
  // and the settings row and nothing else.
  s().rollback();
  EXPECT_FALSE(ComptabiliteService::get_seance_from_reeducation(s(), r.id));
  EXPECT_EQ(s().scalar("SELECT COUNT(*) FROM parametres_comptabilite")->as_int(), 0)
      << "the settings row made on the way went with the rollback";
}

TEST_F(Billing, RehabilitationEditsReachOnlyUnprocessedSessions) {
  ActeType::insert_default_actes(s(), a);
  auto r = session("NV");
  const auto first = *ComptabiliteService::create_seance_from_reeducation(s(), r);
  EXPECT_EQ(act_name(first.acte_type_id), "Rééducation neurovisuel adulte");

  // The edit exists just in this object and is not saved; the service works from the values it is
  // handed.
  r.type_reeducation = "Basse vision";
  r.date_seance = day(2026, 3, 12);
  // The existing row is changed in place: the id stays while act, amount, shares and date follow
  // the source.
  const auto moved = *ComptabiliteService::update_seance_from_reeducation(s(), r);
  EXPECT_EQ(moved.id, first.id);
  auto stored = *ComptabiliteService::get_seance_from_reeducation(s(), r.id);
  EXPECT_EQ(act_name(stored.acte_type_id), "Rééducation basse vision");
  EXPECT_EQ(stored.montant_total, 4680);
  EXPECT_EQ(stored.part_ameli, 3276);
  EXPECT_EQ(stored.date_seance, day(2026, 3, 12));

  // Once sent to the insurer, an edit of the source leaves the billing session alone.
  s().execute("UPDATE seances SET date_envoi_fse = :d WHERE id = :id", {{"d", day(2026, 3, 13)}, {"id", first.id}});
  s().commit();
  r.type_reeducation = "NV";
  r.date_seance = day(2026, 3, 20);
  // The call still returns a session when it leaves it untouched, so a result does not prove that
  // anything changed.
  ASSERT_TRUE(ComptabiliteService::update_seance_from_reeducation(s(), r));
  stored = *ComptabiliteService::get_seance_from_reeducation(s(), r.id);
  EXPECT_EQ(act_name(stored.acte_type_id), "Rééducation basse vision");
  EXPECT_EQ(stored.date_seance, day(2026, 3, 12));
  EXPECT_EQ(stored.part_ameli, 3276);

  // A source without billing session gets one; a source for which no act fits keeps what it has.
  auto r2 = session("Basse vision");
  ASSERT_TRUE(ComptabiliteService::update_seance_from_reeducation(s(), r2));
  EXPECT_TRUE(ComptabiliteService::get_seance_from_reeducation(s(), r2.id));
  // With all acts of the practice off, the update finds no act and returns nothing, yet the
  // billing session made just before must still be there.
  s().execute("UPDATE acte_types SET is_active = :off WHERE cabinet_id = :c", {{"off", false}, {"c", a}});
  s().commit();
  EXPECT_FALSE(ComptabiliteService::update_seance_from_reeducation(s(), r2));
  EXPECT_TRUE(ComptabiliteService::get_seance_from_reeducation(s(), r2.id));
}

}  // namespace
