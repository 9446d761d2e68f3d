// The generation of recurring expenses on both databases: one expense per due date whoever generates,
// the catch-up and its cut, who the expenses are attributed to, and the deletion of a template.
#include <barrier>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/models/cabinet.hpp"
#include "app/models/depense.hpp"
#include "app/services/billing/depenses_service.hpp"
#include "app/utils/dates.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/sign_in.hpp"

namespace qn {
namespace {

namespace depenses = services::depenses;
using sql::Timestamp;

// Turns an ISO date into a timestamp. A text that does not parse makes value() throw, so a typing
// error fails the test at once.
Timestamp on(const char* iso) { return utils::parse_day(iso).value(); }

// Fixture on a fresh database per test. Its helpers open sessions of their own, so they see what
// other sessions have committed; reading through them also shows that the service committed its
// work.
class ExpenseGeneration : public ::testing::Test {
 protected:
  // Practice, users and category are created in that order because the later rows refer to the
  // practice. The commit makes them visible to the sessions the tests open.
  void SetUp() override {
    db = test::fresh_database();
    auto s = db->session();
    cabinet = models::Cabinet::create_default_cabinet(s).id;
    creator = test::make_user(s, cabinet, "ortho", "Praticien");
    // A second user besides the creator of the templates, so the tests can tell whether an expense
    // is attributed to the caller or to the template's creator.
    clicker = test::make_user(s, cabinet, "secretariat", "Secrétaire");
    models::DepenseCategorie c;
    c.cabinet_id = cabinet;
    c.nom = "Loyer et charges";
    categorie = models::DepenseCategorie::create(s, c).id;
    s.commit();
  }

  // Stores a template whose next due date is the given day. The amount before tax is 80000 cents,
  // 800.00, and the rate 2000 is 20 %, in hundredths of a percent.
  std::int64_t recurrence(const char* due, const char* periodicite = "mensuelle", bool active = true) {
    auto s = db->session();
    models::DepenseRecurrente r;
    r.cabinet_id = cabinet;
    r.categorie_id = categorie;
    r.fournisseur = "SCI Les Tilleuls";
    r.montant_ht = 80000;
    r.tva_taux = 2000;
    r.periodicite = periodicite;
    r.next_occurrence = on(due);
    r.is_active = active;
    r.created_by = creator;
    const auto id = models::DepenseRecurrente::create(s, r).id;
    s.commit();
    return id;
  }

  // The dates of the generated expenses, in date order.
  std::vector<std::string> dates() {
    auto s = db->session();
    std::vector<std::string> out;
    // Nothing is filtered or merged, so an expense generated twice shows up as a repeated date in
    // the comparison.
    for (const auto& r : s.query("SELECT date_depense FROM depenses ORDER BY date_depense"))
      out.push_back(utils::iso_date(r["date_depense"].as_timestamp()));
    return out;
  }

  // A new session for each read avoids looking at a state the test's own session has not
  // committed.
  models::DepenseRecurrente stored(std::int64_t id) {
    auto s = db->session();
    return models::DepenseRecurrente::find(s, id).value();
  }

  std::shared_ptr<sql::Database> db;
  std::int64_t cabinet = 0, creator = 0, clicker = 0, categorie = 0;
};

// Without catch-up a call generates the oldest due date and moves the template one month on. With
// it, the loop runs up to the given day: from 15 February to 15 June is five expenses, and the
// next due date becomes 15 July.
TEST_F(ExpenseGeneration, CatchUpGeneratesEveryPastDueDateWithoutCatchUpOne) {
  const auto id = recurrence("2024-01-15");
  auto s = db->session();
  const auto one = depenses::generate_due(s, cabinet, clicker, on("2024-06-20"));
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(utils::iso_date(one[0].date_depense), "2024-01-15");
  EXPECT_EQ(one[0].created_by, clicker);
  EXPECT_EQ(utils::iso_date(stored(id).next_occurrence), "2024-02-15");

  // No user is passed here, as when no one started the generation by hand.
  const auto rest = depenses::generate_due(s, cabinet, std::nullopt, on("2024-06-20"), /*catch_up=*/true);
  ASSERT_EQ(rest.size(), 5u);
  for (const auto& d : rest) {
    EXPECT_EQ(d.created_by, creator) << "no user given: the template's creator";
    EXPECT_EQ(d.updated_by, creator);
  }
  EXPECT_EQ(dates(), (std::vector<std::string>{"2024-01-15", "2024-02-15", "2024-03-15", "2024-04-15", "2024-05-15",
                                               "2024-06-15"}));
  const auto r = stored(id);
  EXPECT_EQ(utils::iso_date(r.next_occurrence), "2024-07-15");
  EXPECT_EQ(utils::iso_date(r.last_generation.value()), "2024-06-15");
  // A repeated call adds nothing, because 15 July lies after 20 June.
  EXPECT_TRUE(depenses::generate_due(s, cabinet, std::nullopt, on("2024-06-20"), true).empty());
}

// One call stops after 120 due dates, January 2010 to December 2019. The template is left at 10
// January 2020, so the next call continues there and makes the remaining 60 up to December 2024,
// 180 in all.
TEST_F(ExpenseGeneration, CatchUpStopsAtItsLimitAndResumesOnTheNextCall) {
  const auto id = recurrence("2010-01-10");
  auto s = db->session();
  const auto first = depenses::generate_due(s, cabinet, std::nullopt, on("2024-12-31"), true);
  EXPECT_EQ(first.size(), static_cast<std::size_t>(depenses::kMaxCatchUp));
  EXPECT_EQ(utils::iso_date(first.back().date_depense), "2019-12-10");
  EXPECT_EQ(utils::iso_date(stored(id).next_occurrence), "2020-01-10");
  const auto second = depenses::generate_due(s, cabinet, std::nullopt, on("2024-12-31"), true);
  EXPECT_EQ(second.size(), 60u);
  EXPECT_EQ(utils::iso_date(stored(id).next_occurrence), "2025-01-10");
  EXPECT_EQ(test::count_rows(*db, "depenses"), 180);
}

// One template is overdue but inactive, the other is due one day after the given day. Neither
// yields an expense, and neither due date moves, so no occurrence is lost.
TEST_F(ExpenseGeneration, InactiveOrNotYetDueTemplatesYieldNothing) {
  const auto inactive = recurrence("2024-01-01", "mensuelle", false);
  const auto later = recurrence("2024-06-21");
  auto s = db->session();
  EXPECT_TRUE(depenses::generate_due(s, cabinet, clicker, on("2024-06-20"), true).empty());
  EXPECT_EQ(utils::iso_date(stored(inactive).next_occurrence), "2024-01-01");
  EXPECT_EQ(utils::iso_date(stored(later).next_occurrence), "2024-06-21");
  EXPECT_EQ(test::count_rows(*db, "depenses"), 0);
}

// Calling again for the same day is not a repeat: the first call moved the due date from 10 April
// to 10 May, which is still past, so the second generates that one.
TEST_F(ExpenseGeneration, TwoCallsInARowGenerateTheNextDueDateEach) {
  recurrence("2024-04-10");
  auto s = db->session();
  EXPECT_EQ(depenses::generate_due(s, cabinet, clicker, on("2024-06-20")).size(), 1u);
  EXPECT_EQ(depenses::generate_due(s, cabinet, clicker, on("2024-06-20")).size(), 1u);
  EXPECT_EQ(dates(), (std::vector<std::string>{"2024-04-10", "2024-05-10"}));
}

TEST_F(ExpenseGeneration, TheExpenseAmountsFollowFromHtAndRateNotTheStoredTtc) {
  const auto id = recurrence("2024-06-01");
  {
    auto s = db->session();
    // Stores a total that contradicts the amount before tax. The expense must still get 80000 * 20
    // % = 16000 tax and 96000 in total, which proves the stored figure is not copied.
    s.execute("UPDATE depenses_recurrentes SET montant_ttc = 1 WHERE id = :id", {{"id", id}});
    s.commit();
  }
  auto s = db->session();
  const auto made = depenses::generate_due(s, cabinet, clicker, on("2024-06-20"));
  ASSERT_EQ(made.size(), 1u);
  const auto d = models::Depense::find(s, made[0].id).value();
  EXPECT_EQ(d.montant_tva, 16000);
  EXPECT_EQ(d.montant_ttc, 96000);
  EXPECT_EQ(d.depense_recurrente_id, id);
  const auto dict = d.to_dict(s);
  EXPECT_EQ(dict["categorie"], "Loyer et charges");
  // The template has no subcategory, so the entry is present and null.
  EXPECT_TRUE(dict["sous_categorie"].is_null());
  EXPECT_EQ(dict["montant_ttc"], 960.0);
  EXPECT_EQ(dict["date_depense"], "2024-06-01");
  EXPECT_FALSE(dict.contains("piece_jointe"));
}

// Two generators that read the same due dates race for them on their own connections: each date is
// claimed once, and the loser changes nothing.
TEST_F(ExpenseGeneration, RacingGeneratorsProduceOneExpensePerDueDate) {
  // The race needs two connections that can be inside a write at the same time.
  if (db->backend() != sql::Backend::postgresql) GTEST_SKIP() << "SQLite's single writer serialises generators";
  const auto id = recurrence("2024-01-05");
  constexpr int kRounds = 6;
  for (int round = 0; round < kRounds; ++round) {
    auto s = db->session();
    // Both threads get this one snapshot, so both believe the same date is due. Reading it inside
    // the threads could let the slower one see the date already moved on, and there would be no
    // race.
    const auto seen_by_both = models::DepenseRecurrente::find(s, id).value();
    // Ends the read transaction before the threads start, so it cannot interfere with them.
    s.rollback();
    std::barrier start(2);
    int won = 0;
    // Each thread writes its own element and the main thread reads them after the joins, so no
    // lock is needed.
    std::vector<std::optional<models::Depense>> results(2);
    std::vector<std::thread> threads;
    for (int i = 0; i < 2; ++i)
      threads.emplace_back([&, i] {
        auto own = db->session();
        // Placed after the session is opened, so the threads are released together right before
        // the claim.
        start.arrive_and_wait();
        results[i] = depenses::create_from_recurrence(own, seen_by_both, creator);
      });
    for (auto& t : threads) t.join();
    for (const auto& r : results) won += r ? 1 : 0;
    // Two winners would mean a double expense, none a lost due date.
    EXPECT_EQ(won, 1) << "round " << round;
  }
  // Six rounds with one winner each move the template from January to June, one month per round.
  EXPECT_EQ(dates(), (std::vector<std::string>{"2024-01-05", "2024-02-05", "2024-03-05", "2024-04-05", "2024-05-05",
                                               "2024-06-05"}));
  EXPECT_EQ(utils::iso_date(stored(id).next_occurrence), "2024-07-05");
}

// By 20 June the dates 1 May and 1 June are due, giving two expenses. Deleting the template
// empties their link to it and leaves the expenses in place.
TEST_F(ExpenseGeneration, DeletingATemplateKeepsItsExpensesWithoutTheLink) {
  const auto id = recurrence("2024-05-01");
  auto s = db->session();
  ASSERT_EQ(depenses::generate_due(s, cabinet, clicker, on("2024-06-20"), true).size(), 2u);
  depenses::delete_recurrence(s, stored(id));
  EXPECT_EQ(test::count_rows(*db, "depenses_recurrentes"), 0);
  EXPECT_EQ(test::count_rows(*db, "depenses", "depense_recurrente_id IS NULL"), 2);
}

}  // namespace
}  // namespace qn
