// The calendar's wall-clock pieces: the strict date-time reader, the Paris reading around both changes of
// hour, the steps of a series, the schedules' times of day and the practice's clock the pages show.
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/utils/dates.hpp"
#include "app/utils/format.hpp"
#include "app/utils/local_time.hpp"

namespace {

using namespace std::chrono;
using qn::sql::Timestamp;

// Plain calendar arithmetic with no time zone attached. The same helper therefore builds UTC
// instants and wall-clock readings; which one is meant depends on where the value is used.
Timestamp local_time_at(int y, unsigned mo, unsigned d, int h, int mi, int s = 0) {
  return std::chrono::sys_days{std::chrono::year{y} / std::chrono::month{mo} / std::chrono::day{d}} + hours{h} + minutes{mi} + seconds{s};
}

// An absent offset means the text gave none, which differs from 0, the offset written as "Z".
struct IsoCase {
  const char* text;
  std::optional<Timestamp> wall;  // nothing: refused
  std::optional<int> offset_minutes;
};

class IsoDateTimeReader : public ::testing::TestWithParam<IsoCase> {};

TEST_P(IsoDateTimeReader, ReadsWallClockAndOffsetApart) {
  const auto& c = GetParam();
  const auto got = qn::utils::read_iso_datetime(c.text);
  // For refused text there is nothing further to compare, so the offset column of those rows plays
  // no part.
  if (!c.wall) {
    EXPECT_FALSE(got) << c.text;
    return;
  }
  ASSERT_TRUE(got) << c.text;
  EXPECT_EQ(got->wall, *c.wall);
  // The offset is reported beside the wall clock and never applied to it: "09:30+01:00" keeps
  // 09:30 and gives 60.
  EXPECT_EQ(got->offset ? std::optional<int>(static_cast<int>(got->offset->count())) : std::nullopt, c.offset_minutes);
}

// Fractions of a second are accepted and dropped, so 15.123456 reads as 15; six digits pass, while
// a bare point or ten digits are refused. A negative offset applies its sign to the minutes as
// well: -05:30 is -(5 × 60 + 30) = -330. The last row has the right length, but its year begins
// with a sign, which a lenient number parser would let through.
INSTANTIATE_TEST_SUITE_P(
    Texts, IsoDateTimeReader,
    ::testing::Values(IsoCase{"2025-03-10T09:30", local_time_at(2025, 3, 10, 9, 30), std::nullopt},
                      IsoCase{"2025-03-10T09:30:15", local_time_at(2025, 3, 10, 9, 30, 15), std::nullopt},
                      IsoCase{"2025-03-10T09:30:15.123456", local_time_at(2025, 3, 10, 9, 30, 15), std::nullopt},
                      IsoCase{"2025-03-10T09:30:00Z", local_time_at(2025, 3, 10, 9, 30), 0},
                      IsoCase{"2025-03-10T09:30+01:00", local_time_at(2025, 3, 10, 9, 30), 60},
                      IsoCase{"2025-03-10T09:30:00.5-05:30", local_time_at(2025, 3, 10, 9, 30), -330},
                      IsoCase{"2024-02-29T23:59:59", local_time_at(2024, 2, 29, 23, 59, 59), std::nullopt},
                      // Refused: a day that does not exist, values out of range, loose forms, trailing text.
                      IsoCase{"2025-02-29T10:00", std::nullopt, std::nullopt},
                      IsoCase{"2025-04-31T10:00", std::nullopt, std::nullopt},
                      IsoCase{"2025-03-10T24:00", std::nullopt, std::nullopt},
                      IsoCase{"2025-03-10T09:60", std::nullopt, std::nullopt},
                      IsoCase{"2025-03-10T09:30:60", std::nullopt, std::nullopt},
                      IsoCase{"2025-03-10 09:30", std::nullopt, std::nullopt},
                      IsoCase{"2025-03-10", std::nullopt, std::nullopt},
                      IsoCase{"2025-3-10T09:30", std::nullopt, std::nullopt},
                      IsoCase{"2025-03-10T09:30:00.", std::nullopt, std::nullopt},
                      IsoCase{"2025-03-10T09:30:00.1234567890", std::nullopt, std::nullopt},
                      IsoCase{"2025-03-10T09:30:00Z ", std::nullopt, std::nullopt},
                      IsoCase{"2025-03-10T09:30:00+0100", std::nullopt, std::nullopt},
                      IsoCase{"2025-03-10T09:30:00+24:00", std::nullopt, std::nullopt},
                      IsoCase{"2025-03-10T09:30:00+01:00x", std::nullopt, std::nullopt},
                      IsoCase{"+025-03-10T09:30", std::nullopt, std::nullopt}));

// Both members have the same type but not the same meaning: the first is an instant, the second
// what a clock in Paris shows at that instant.
struct ParisCase {
  Timestamp utc;
  Timestamp wall;
};

class ParisReading : public ::testing::TestWithParam<ParisCase> {};

TEST_P(ParisReading, FollowsTheChangesOfHourAtOneInTheMorningUtc) {
  // The rows sit on either side of each change. In March 2025, 00:59:59 UTC reads 01:59:59 and one
  // second later 03:00, so no instant reads 02:xx. In October, 00:59:59 UTC reads 02:59:59 and the
  // next second 02:00, so that hour is read twice.
  EXPECT_EQ(qn::utils::paris_reading(GetParam().utc), GetParam().wall);
}

// 2025: summer time from Sunday 30 March 01:00 UTC to Sunday 26 October 01:00 UTC.
INSTANTIATE_TEST_SUITE_P(
    Instants, ParisReading,
    ::testing::Values(ParisCase{local_time_at(2025, 3, 30, 0, 59, 59), local_time_at(2025, 3, 30, 1, 59, 59)},
                      ParisCase{local_time_at(2025, 3, 30, 1, 0), local_time_at(2025, 3, 30, 3, 0)},
                      ParisCase{local_time_at(2025, 10, 26, 0, 59, 59), local_time_at(2025, 10, 26, 2, 59, 59)},
                      ParisCase{local_time_at(2025, 10, 26, 1, 0), local_time_at(2025, 10, 26, 2, 0)},
                      ParisCase{local_time_at(2025, 1, 15, 12, 0), local_time_at(2025, 1, 15, 13, 0)},
                      ParisCase{local_time_at(2025, 7, 14, 22, 30), local_time_at(2025, 7, 15, 0, 30)},
                      // 2024: last Sundays 31 March and 27 October.
                      ParisCase{local_time_at(2024, 3, 31, 1, 0), local_time_at(2024, 3, 31, 3, 0)},
                      ParisCase{local_time_at(2024, 10, 27, 0, 30), local_time_at(2024, 10, 27, 2, 30)}));

TEST(SeriesSteps, MonthsKeepTheDayAndCarryIntoTheYearOrAreMissing) {
  using qn::utils::add_months_same_day;
  // November plus 3 is month 14, which is February of the next year.
  EXPECT_EQ(add_months_same_day(local_time_at(2024, 11, 15, 10, 0), 3), local_time_at(2025, 2, 15, 10, 0));
  EXPECT_EQ(add_months_same_day(local_time_at(2025, 1, 31, 9, 15), 2), local_time_at(2025, 3, 31, 9, 15));
  // A day missing from the target month gives no value instead of moving to the 30th, so a caller
  // must handle the gap in the series.
  EXPECT_FALSE(add_months_same_day(local_time_at(2025, 1, 31, 9, 15), 3));  // 31 April
  // February 2025 has no 29th, whereas 48 months lead to 2028, a leap year again.
  EXPECT_FALSE(add_months_same_day(local_time_at(2024, 2, 29, 9, 15), 12));
  EXPECT_EQ(add_months_same_day(local_time_at(2024, 2, 29, 9, 15), 48), local_time_at(2028, 2, 29, 9, 15));
  // This week contains the change of hour of 30 March, yet the time stays 10:00, because the
  // wall-clock reading is stepped and not the UTC instant.
  EXPECT_EQ(qn::utils::add_weeks(local_time_at(2025, 3, 24, 10, 0), 1), local_time_at(2025, 3, 31, 10, 0));
}

TEST(ScheduleTimes, ReadAndWrittenStrictly) {
  using qn::utils::read_time_of_day;
  // Seconds are optional when reading and default to zero.
  EXPECT_EQ(read_time_of_day("09:30"), hours{9} + minutes{30});
  EXPECT_EQ(read_time_of_day("23:59:59"), hours{23} + minutes{59} + seconds{59});
  // Each of these breaks one rule: two digits per field, hours below 24, minutes and seconds below
  // 60, colons only, nothing left hanging, no fractions.
  for (const char* bad : {"9:30", "24:00", "09:60", "09:30:", "09:30:60", "09h30", "", "09:30:00.5"})
    EXPECT_FALSE(read_time_of_day(bad)) << bad;
  // The full text carries the seconds even when they are zero, while hh_mm leaves them out.
  EXPECT_EQ(qn::utils::time_of_day_text(hours{9} + minutes{5}), "09:05:00");
  EXPECT_EQ(qn::utils::hh_mm(hours{14}), "14:00");
}

// The practice's clock is Paris's on a machine kept on UTC (or any other zone): what pages show of a stored
// instant, and the instant of a wall-clock reading, around both changes of hour.
class PracticeClock : public ::testing::Test {
 protected:
  // The old value is copied into a string first, because setenv may invalidate the pointer that
  // getenv returned. With the process on UTC, code that relied on the machine's zone would be one
  // or two hours off and fail. The tzset call makes the C library take up the new zone.
  void SetUp() override {
    if (const char* tz = std::getenv("TZ")) saved = tz;
    setenv("TZ", "UTC", 1);
    tzset();
  }
  // The environment belongs to the whole process, so later tests would otherwise inherit UTC. A
  // variable that was not set is removed again, since an empty TZ is not the same as none.
  void TearDown() override {
    if (saved) setenv("TZ", saved->c_str(), 1);
    else unsetenv("TZ");
    tzset();
  }
  // Holds nothing when TZ was not set before the test.
  std::optional<std::string> saved;
};

TEST_F(PracticeClock, ShowsAndReadsParisTimeWhateverTheMachinesZone) {
  struct Shown {
    Timestamp utc;
    const char* text;
  };
  // One instant for each offset: in winter 05:55 becomes 06:55, and in summer two hours are added,
  // which carries 22:30 into the next day.
  for (const auto& c : {Shown{local_time_at(2026, 12, 18, 5, 55), "18/12/2026 06:55"},
                        Shown{local_time_at(2026, 7, 14, 22, 30), "15/07/2026 00:30"}}) {
    EXPECT_EQ(qn::utils::french_date_time(c.utc), c.text);
    EXPECT_EQ(qn::utils::local_reading(c.utc), qn::utils::paris_reading(c.utc));
  }
  struct Instant {
    const char* name;
    Timestamp wall, utc;
  };
  // The way back from wall clock to UTC has two awkward cases. On 26 October 2025, 02:30 occurs at
  // 00:30 and again at 01:30 UTC, and the earlier is taken. On 30 March, 02:30 does not exist;
  // reading it with the winter offset of one hour gives 01:30 UTC, an instant that clocks in Paris
  // show as 03:30.
  for (const auto& c : {Instant{"winter", local_time_at(2026, 12, 18, 6, 55), local_time_at(2026, 12, 18, 5, 55)},
                        Instant{"summer", local_time_at(2026, 7, 1, 12, 0), local_time_at(2026, 7, 1, 10, 0)},
                        Instant{"autumn hour read twice: its first passage", local_time_at(2025, 10, 26, 2, 30),
                                local_time_at(2025, 10, 26, 0, 30)},
                        Instant{"spring hour skipped: winter time", local_time_at(2025, 3, 30, 2, 30),
                                local_time_at(2025, 3, 30, 1, 30)}}) {
    // Adds the case's name to a failure message, as all of them share the one check below.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(qn::utils::utc_of_local(c.wall), c.utc);
  }
}

}  // namespace
