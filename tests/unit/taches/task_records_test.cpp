// The task board's record rules without a database: priorities and their classes, colours, file size
// texts, due dates, the subtask toggle, and the reading of the task form's subtask list (bad JSON,
// wrong shapes, too many items, too long titles).
#include <chrono>
#include <optional>
#include <string>
#include <utility>

#include <gtest/gtest.h>

#include "app/models/tache.hpp"
#include "app/taches/board_service.hpp"
#include "app/taches/forms.hpp"

namespace {

using namespace std::chrono;
using namespace qn::models;
using qn::sql::Timestamp;

// Runs the task board's record functions on small tables of values and compares the results. The
// Tache and SousTache objects are built in memory, so a test sets the fields it needs and reads
// back the derived answer. The form reader is covered in two steps: a parameterised suite for
// whether a posted list is read, ignored or refused, then one traced list for the fields of its
// items. Dates are built here as midnight of a calendar day, and the tests add hours to stand
// within that day.
Timestamp tache_day(int y, unsigned mo, unsigned d) { return sys_days{year{y} / month{mo} / day{d}}; }

TEST(TaskRecords, PrioritiesAndTheirClasses) {
  // The first entry is spelled as a pair to give the whole braced list its type. A value outside
  // the known ones, another case or an empty text included, gets the classes of "Faible".
  for (auto [value, classes] : {std::pair{"Urgent", "text-red-600 bg-red-100"}, {"Normal", "text-blue-600 bg-blue-100"},
                                {"Faible", "text-gray-600 bg-gray-100"}, {"urgent", "text-gray-600 bg-gray-100"},
                                {"", "text-gray-600 bg-gray-100"}})
    EXPECT_EQ(taches::priorite_color(value), std::string(classes)) << value;
  Tache t;
  t.set_priorite("Urgent");
  EXPECT_EQ(t.priorite, "Urgent");
  // Matching is exact, so a lower-case word and a trailing space are both refused. An accepted
  // value reaches ADD_FAILURE, and an exception of another type fails the test by escaping.
  for (const char* bad : {"urgent", "Haute", "", "Normal "}) {
    try {
      t.set_priorite(bad);
      ADD_FAILURE() << bad;
    } catch (const std::invalid_argument& e) {
      EXPECT_STREQ(e.what(), "Priorité invalide. Doit être: Urgent, Normal, Faible");
    }
  }
  // The refused values left the earlier priority in place: the setter checks before it assigns.
  EXPECT_EQ(t.priorite, "Urgent");
}

TEST(TaskRecords, ColoursAreHashAndSixHexDigits) {
  // "3B82F6#" and "red;x:y" both have seven characters, so a check of the length alone would let
  // them through.
  for (auto [value, ok] : {std::pair{"#3B82F6", true}, {"#abcdef", true}, {"3B82F6#", false}, {"#3B82F", false},
                           {"#3B82F6A", false}, {"red;x:y", false}, {"#GGGGGG", false}, {"", false}})
    EXPECT_EQ(taches::is_colour(value), ok) << value;
}

TEST(TaskRecords, FileSizeTexts) {
  const std::int64_t kib = 1024;
  // The value is divided by 1024 until it is below 1024 or the units run out: 1536 gives 1.5 KB,
  // and 1024 to the fifth power stays at "1024.0 TB". Zero counts as unknown, like an absent size.
  for (auto [bytes, text] : {std::pair<std::optional<std::int64_t>, const char*>{std::nullopt, "Inconnue"},
                             {0, "Inconnue"}, {1, "1.0 B"}, {1023, "1023.0 B"}, {1024, "1.0 KB"}, {2048, "2.0 KB"},
                             {1536, "1.5 KB"}, {kib * kib, "1.0 MB"}, {kib * kib * kib, "1.0 GB"},
                             {kib * kib * kib * kib, "1.0 TB"}, {kib * kib * kib * kib * kib, "1024.0 TB"}})
    EXPECT_EQ(taches::file_size_human(bytes), text) << bytes.value_or(-1);
}

TEST(TaskRecords, DueDatesAndOverdue) {
  const auto today = tache_day(2026, 3, 10);
  struct Case {
    std::optional<Timestamp> due;
    bool done;
    bool overdue;
    std::optional<int> days;
  };
  // Completion stops a task from being overdue but doesn't change the day count, which stays at
  // -1.
  for (const auto& c : {Case{std::nullopt, false, false, std::nullopt}, Case{tache_day(2026, 3, 9), false, true, -1},
                        Case{tache_day(2026, 3, 10), false, false, 0}, Case{tache_day(2026, 3, 11), false, false, 1},
                        Case{tache_day(2026, 3, 9), true, false, -1}, Case{tache_day(2025, 3, 10), false, true, -365}}) {
    Tache t;
    t.date_echeance = c.due;
    if (c.done) t.completed_at = today;
    // At 23:00 a task due that day is 23 hours past its midnight and one due the next day is an
    // hour away, yet the counts are 0 and 1. Comparing instants instead of days would make the
    // first overdue.
    EXPECT_EQ(t.is_en_retard(today + hours{23}), c.overdue);
    EXPECT_EQ(t.days_until_due(today + hours{23}), c.days);
  }
}

TEST(TaskRecords, SubtaskToggleSetsAndClearsItsUser) {
  SousTache st;
  st.toggle_completion(7);
  EXPECT_TRUE(st.is_completed.value());
  EXPECT_TRUE(st.completed_at.has_value());
  EXPECT_EQ(st.completed_by, 7);
  // The second toggle undoes the first whoever makes it: user 8 is not recorded, and the date and
  // user 7 are cleared with the flag.
  st.toggle_completion(8);
  EXPECT_FALSE(st.is_completed.value());
  EXPECT_FALSE(st.completed_at.has_value());
  EXPECT_FALSE(st.completed_by.has_value());
}

struct SubtaskCase {
  const char* name;
  std::string posted;
  std::size_t items;
  bool refused;
};

class SubtaskLists : public ::testing::TestWithParam<SubtaskCase> {};

TEST_P(SubtaskLists, ReadOrRefused) {
  const auto& c = GetParam();
  // A refusal carries an error and no items; a list that can't be understood gives no items and no
  // error.
  const auto list = qn::taches::read_subtasks(c.posted);
  EXPECT_EQ(list.error.has_value(), c.refused) << c.posted.substr(0, 80);
  EXPECT_EQ(list.items.size(), c.items);
}

// many_items(2) gives [{"titre":"t0"},{"titre":"t1"}]; the raw literal ends right after the letter
// t, and the number and closing quote follow.
std::string many_items(std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += std::string(i ? "," : "") + R"({"titre":"t)" + std::to_string(i) + "\"}";
  return out + "]";
}

// Text that is no list of objects is ignored as a whole, so the 3 in "mixed" also discards the
// valid first item. The limits are 100 items and 200 characters per title, counted in characters:
// 200 accented letters take 400 bytes and still fit.
INSTANTIATE_TEST_SUITE_P(
    Cases, SubtaskLists,
    ::testing::Values(SubtaskCase{"empty", "", 0, false}, SubtaskCase{"malformed", "[{", 0, false},
                      SubtaskCase{"object", R"({"titre":"a"})", 0, false},
                      SubtaskCase{"list_of_texts", R"(["a","b"])", 0, false},
                      SubtaskCase{"mixed", R"([{"titre":"a"},3])", 0, false},
                      SubtaskCase{"too_deep", std::string(200, '[') + std::string(200, ']'), 0, false},
                      SubtaskCase{"hundred", many_items(100), 100, false}, SubtaskCase{"hundred_one", many_items(101), 0, true},
                      SubtaskCase{"long_title", "[{\"titre\":\"" + std::string(201, 'x') + "\"}]", 0, true},
                      SubtaskCase{"long_accented_title_fits", "[{\"titre\":\"" + [] {
                                    std::string s;
                                    for (int i = 0; i < 200; ++i) s += "é";
                                    return s;
                                  }() + "\"}]",
                                  1, false}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TaskRecords, SubtasksNumberedByTheirPlaceAndReadLeniently) {
  const auto list = qn::taches::read_subtasks(
      R"([{"titre":"Appeler"},{"titre":""},{"description":"sans titre"},{"titre":"Relancer","is_completed":"oui","id":"12"},)"
      R"({"titre":"Écrire","is_completed":0,"id":3.5},{"titre":"Classer","is_completed":true,"id":4}])");
  // Six items are posted; the second has an empty title and the third none, so four remain.
  ASSERT_EQ(list.items.size(), 4u);
  EXPECT_EQ(list.items[0].titre, "Appeler");
  EXPECT_EQ(list.items[0].ordre, 1);
  EXPECT_FALSE(list.items[0].id.has_value());
  EXPECT_EQ(list.items[1].titre, "Relancer");
  EXPECT_EQ(list.items[1].ordre, 4);  // the places of the skipped items are given to none
  // The text "oui" counts as true and the text "12" as the number 12, while 0 is false and 3.5
  // gives no id.
  EXPECT_TRUE(list.items[1].is_completed);
  EXPECT_EQ(list.items[1].id, 12);
  EXPECT_FALSE(list.items[2].is_completed);
  EXPECT_FALSE(list.items[2].id.has_value());
  EXPECT_EQ(list.items[3].ordre, 6);
  EXPECT_EQ(list.items[3].id, 4);
}

TEST(TaskRecords, PostedPatientIsAWholePositiveNumber) {
  // Twenty nines exceed 64 bits and give no id, like text, signs and zero.
  for (auto [value, id] : {std::pair<const char*, std::optional<std::int64_t>>{"", std::nullopt}, {"12", 12},
                           {"abc", std::nullopt}, {"12a", std::nullopt}, {"-3", std::nullopt}, {"0", std::nullopt},
                           {"99999999999999999999", std::nullopt}})
    EXPECT_EQ(qn::taches::posted_patient(value), id) << value;
}

}  // namespace
