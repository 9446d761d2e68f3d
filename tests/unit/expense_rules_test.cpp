// The amount rule of expenses and the date rule of recurring expenses.
#include <gtest/gtest.h>

#include "app/models/depense.hpp"
#include "app/utils/dates.hpp"
#include "framework/sql/value.hpp"

namespace {

using qn::models::calculer_montants;
using qn::models::DepenseRecurrente;

// The parse result is unwrapped with value(), so the dates given in these tests have to be valid
// ISO days.
qn::sql::Timestamp on_day(const char* iso) { return qn::sql::parse_timestamp(iso).value(); }

// Amounts are whole cents and rates are hundredths of a percent, so 550 is 5.5 % and a VAT is
// ht_cents * rate_hundredths / 10000, rounded to the cent.
struct AmountCase {
  const char* name;
  std::int64_t ht_cents;
  std::int64_t rate_hundredths;
  std::int64_t tva_cents;
  std::int64_t ttc_cents;
};

// GoogleTest finds this by argument-dependent lookup, so it has to stay in the namespace of
// AmountCase; without it a failure would print the struct's raw bytes.
void PrintTo(const AmountCase& c, std::ostream* os) { *os << c.name; }

class AmountRule : public ::testing::TestWithParam<AmountCase> {};

TEST_P(AmountRule, VatAndTotalToTheCent) {
  const auto m = calculer_montants(GetParam().ht_cents, GetParam().rate_hundredths);
  EXPECT_EQ(m.tva_cents, GetParam().tva_cents);
  EXPECT_EQ(m.ttc_cents, GetParam().ttc_cents);
}

// 8333 at 20 % gives 1666.6, kept as 1667; 25 at 10 % gives 2.5, kept as 3, while 24 gives 2.4,
// kept as 2. A negative amount carries its sign through to the VAT and the total. The lambda turns
// each name into part of the test's name, so names must be unique and hold no spaces.
INSTANTIATE_TEST_SUITE_P(Table, AmountRule,
                         ::testing::Values(AmountCase{"ReducedRate", 10000, 550, 550, 10550},
                                           AmountCase{"NoRate", 4999, 0, 0, 4999},
                                           AmountCase{"NormalRate", 8333, 2000, 1667, 10000},
                                           AmountCase{"HalfCentRoundsUp", 25, 1000, 3, 28},
                                           AmountCase{"BelowHalfCentRoundsDown", 24, 1000, 2, 26},
                                           AmountCase{"Refund", -10000, 2000, -2000, -12000}),
                         [](const auto& info) { return std::string(info.param.name); });

// The mode tells whether montant is the amount before VAT ("ht") or with VAT; the last three
// fields are what must be stored, in cents.
struct EntryCase {
  const char* name;
  std::int64_t montant;
  const char* mode;
  std::int64_t rate;
  std::int64_t ht, tva, ttc;
};

void PrintTo(const EntryCase& c, std::ostream* os) { *os << c.name; }

class EntryRule : public ::testing::TestWithParam<EntryCase> {};

TEST_P(EntryRule, StoredAmountsOfAnEntry) {
  const auto& c = GetParam();
  const auto m = qn::models::montants_saisis(c.montant, c.mode, c.rate);
  EXPECT_EQ(m.ht, c.ht);
  EXPECT_EQ(m.tva, c.tva);
  EXPECT_EQ(m.ttc, c.ttc);
  // Rounding each column on its own could break this sum, so one of them has to be the difference
  // of the other two.
  EXPECT_EQ(m.ht + m.tva, m.ttc) << "the three columns add up";
}

// The amount typed in is never altered. In TTC mode the HT is rounded first and the VAT is the
// rest: 10000 * 10000 / 12000 = 8333.33 gives 8333, then 10000 - 8333 = 1667. The largest case
// does not fit in 32 bits; its VAT of 19999999999.8 rounds up.
INSTANTIATE_TEST_SUITE_P(
    Table, EntryRule,
    ::testing::Values(EntryCase{"HtAtNormalRate", 12000, "ht", 2000, 12000, 2400, 14400},
                      EntryCase{"TtcAtReducedRate", 10550, "ttc", 550, 10000, 550, 10550},
                      EntryCase{"TtcAtNormalRateKeepsItsTtc", 10000, "ttc", 2000, 8333, 1667, 10000},
                      // 102.5 cents before VAT: rounding it first would give a TTC of 1.24.
                      EntryCase{"TtcWithHalfCentHtKeepsItsTtc", 123, "ttc", 2000, 103, 20, 123},
                      EntryCase{"TtcAtNoRate", 4999, "ttc", 0, 4999, 0, 4999},
                      EntryCase{"HtAtNoRate", 4999, "ht", 0, 4999, 0, 4999},
                      EntryCase{"AnyOtherModeIsTtc", 12000, "", 2000, 10000, 2000, 12000},
                      EntryCase{"LargestAmount", 99'999'999'999, "ht", 2000, 99'999'999'999, 20'000'000'000,
                                119'999'999'999}),
    [](const auto& info) { return std::string(info.param.name); });

struct OccurrenceCase {
  const char* name;
  const char* periodicite;
  const char* due;
  const char* next;
};

void PrintTo(const OccurrenceCase& c, std::ostream* os) { *os << c.name; }

class DueDateRule : public ::testing::TestWithParam<OccurrenceCase> {};

// Called without a date, get_next_occurrence counts from the stored next_occurrence.
TEST_P(DueDateRule, NextDueDate) {
  DepenseRecurrente r;
  r.periodicite = GetParam().periodicite;
  r.next_occurrence = on_day(GetParam().due);
  EXPECT_EQ(qn::utils::iso_date(r.get_next_occurrence()), GetParam().next);
}

// The day is capped at 28 whatever the month's length: January 31 leads to February 28 even in
// 2024, which has a 29th. A month past December moves into the next year, as November plus three
// gives February 2025. A period that is not recognised falls back to one year.
INSTANTIATE_TEST_SUITE_P(Table, DueDateRule,
                         ::testing::Values(OccurrenceCase{"MonthlyEndOfMonth", "mensuelle", "2024-01-31", "2024-02-28"},
                                           OccurrenceCase{"MonthlyStaysOn28", "mensuelle", "2024-02-28", "2024-03-28"},
                                           OccurrenceCase{"MonthlyDecember", "mensuelle", "2024-12-15", "2025-01-15"},
                                           OccurrenceCase{"QuarterlyWraps", "trimestrielle", "2024-11-15", "2025-02-15"},
                                           OccurrenceCase{"YearlyLeapDay", "annuelle", "2024-02-29", "2025-02-28"},
                                           OccurrenceCase{"UnknownIsYearly", "hebdomadaire", "2024-03-10", "2025-03-10"}),
                         [](const auto& info) { return std::string(info.param.name); });

// Counting from the stored date would give 2024-02-10. The date passed in gives July 30, then 28
// by the cap on days.
TEST(DueDateRule, ReferenceDateWinsOverTheStoredDueDate) {
  DepenseRecurrente r;
  r.periodicite = "mensuelle";
  r.next_occurrence = on_day("2024-01-10");
  EXPECT_EQ(qn::utils::iso_date(r.get_next_occurrence(on_day("2024-06-30"))), "2024-07-28");
}

}  // namespace
