// The day rules of the week forms, one table run through both: the working-hours form keeps each day's
// first failure, the availability form keeps them all; an unticked day is never looked at.
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/planning/week_form.hpp"

namespace {

using qn::planning::DayFailures;
using Errors = std::map<std::string, std::vector<std::string>>;

// One row of the table: what the page sends, then what each of the two modes must answer. Both
// expected maps are keyed by field name, each field with its messages in order, and an empty map
// stands for a week that passes.
struct WeekCase {
  const char* name;
  std::map<std::string, std::string> posted;
  Errors first;  // the working-hours form's messages
  Errors every;  // the availability form's
};

// GoogleTest finds this overload by argument-dependent lookup, so a failing row prints its name
// instead of the raw bytes of the struct. It has to stay in the same namespace as WeekCase.
void PrintTo(const WeekCase& c, std::ostream* os) { *os << c.name; }

// Builds a new form on each call, so messages gathered under one mode cannot show up in the
// other's result.
Errors run(const WeekCase& c, DayFailures report) {
  auto form = qn::planning::week_form();
  // The form asks for each field by name and takes a list of values. A name missing from the row
  // gives an empty list, as for a field that was not sent at all, which differs from a list
  // holding one empty string.
  form.process([&](std::string_view name) -> std::vector<std::string> {
    const auto it = c.posted.find(std::string(name));
    if (it == c.posted.end()) return {};
    return {it->second};
  });
  // Validation has to run before the errors are read, since the messages compared are the ones the
  // form holds afterwards.
  const bool ok = qn::planning::validate_week(form, report);
  Errors out = form.errors();
  // The returned flag and the messages must agree in both modes: true exactly when no field
  // carries a message.
  EXPECT_EQ(ok, out.empty());
  return out;
}

class WeekRules : public ::testing::TestWithParam<WeekCase> {};

// The same posted data goes through both modes, so a row whose two maps differ shows precisely
// what stopping at a day's first failure leaves out.
TEST_P(WeekRules, BothForms) {
  const auto& c = GetParam();
  EXPECT_EQ(run(c, DayFailures::first), c.first);
  EXPECT_EQ(run(c, DayFailures::every), c.every);
}

// Expected under lundi_actif: with no day ticked, the failure belongs to the whole week but is
// still filed under Monday's tick box.
const std::string kNone = "Au moins un jour doit être configuré";

// In EveryDayRuleOnOneDayEach, Tuesday runs 10:00 to 10:00, and equal times are refused. It also
// has a break end without a start, which only the second mode adds, under mardi_pause_debut.
// Thursday and Saturday are reported in both modes, because stopping is per day and not per week.
// A break outside the hours is filed under the end that sticks out: 12:00 before a 13:00 opening
// goes to pause_debut, 13:00 after a 12:00 closing goes to pause_fin. The lambda at the end turns
// row names into test names, so they must be unique and alphanumeric.
INSTANTIATE_TEST_SUITE_P(
    Cases, WeekRules,
    ::testing::Values(
        WeekCase{"ValidWeekWithBreak",
                 {{"orthoptiste_id", "3"}, {"lundi_actif", "y"}, {"lundi_debut", "09:00"}, {"lundi_fin", "18:00"},
                  {"lundi_pause_debut", "12:00"}, {"lundi_pause_fin", "14:00"}},
                 {},
                 {}},
        WeekCase{"NoTickedDay",
                 {{"orthoptiste_id", "3"}, {"lundi_debut", "09:00"}, {"lundi_fin", "08:00"}},
                 {{"lundi_actif", {kNone}}},
                 {{"lundi_actif", {kNone}}}},
        WeekCase{"MissingStartAndBreakEnd",
                 {{"orthoptiste_id", "3"}, {"lundi_actif", "y"}, {"lundi_fin", "18:00"}, {"lundi_pause_debut", "12:00"}},
                 {{"lundi_debut", {"L'heure de début est requise pour lundi"}}},
                 {{"lundi_debut", {"L'heure de début est requise pour lundi"}},
                  {"lundi_pause_fin", {"L'heure de fin de pause est requise pour lundi"}}}},
        WeekCase{"BreakStartsBeforeTheDay",
                 {{"orthoptiste_id", "3"}, {"lundi_actif", "y"}, {"lundi_debut", "13:00"}, {"lundi_fin", "18:00"},
                  {"lundi_pause_debut", "12:00"}, {"lundi_pause_fin", "14:00"}},
                 {{"lundi_pause_debut", {"La pause doit être dans les horaires de travail pour lundi"}}},
                 {{"lundi_pause_debut", {"La pause doit être dans les horaires de travail pour lundi"}}}},
        WeekCase{"EveryDayRuleOnOneDayEach",
                 {{"orthoptiste_id", "3"},
                  {"mardi_actif", "y"}, {"mardi_debut", "10:00"}, {"mardi_fin", "10:00"}, {"mardi_pause_fin", "11:00"},
                  {"jeudi_actif", "y"}, {"jeudi_debut", "08:00"}, {"jeudi_fin", "12:00"}, {"jeudi_pause_debut", "11:00"},
                  {"jeudi_pause_fin", "13:00"},
                  {"samedi_actif", "y"}, {"samedi_debut", "08:00"}, {"samedi_fin", "12:00"},
                  {"samedi_pause_debut", "11:00"}, {"samedi_pause_fin", "10:00"}},
                 {{"mardi_fin", {"L'heure de fin doit être après l'heure de début pour mardi"}},
                  {"jeudi_pause_fin", {"La pause doit être dans les horaires de travail pour jeudi"}},
                  {"samedi_pause_fin", {"L'heure de fin de pause doit être après l'heure de début pour samedi"}}},
                 {{"mardi_fin", {"L'heure de fin doit être après l'heure de début pour mardi"}},
                  {"mardi_pause_debut", {"L'heure de début de pause est requise pour mardi"}},
                  {"jeudi_pause_fin", {"La pause doit être dans les horaires de travail pour jeudi"}},
                  {"samedi_pause_fin", {"L'heure de fin de pause doit être après l'heure de début pour samedi"}}}},
        WeekCase{"UntickedDayIsNotLookedAt",
                 {{"orthoptiste_id", "3"}, {"mercredi_debut", "18:00"}, {"mercredi_fin", "09:00"},
                  {"vendredi_actif", "y"}, {"vendredi_debut", "09:00"}, {"vendredi_fin", "12:00"}},
                 {},
                 {}},
        WeekCase{"MissingPractitioner",
                 {{"lundi_actif", "y"}, {"lundi_debut", "09:00"}, {"lundi_fin", "12:00"}},
                 {{"orthoptiste_id", {"Veuillez sélectionner un praticien"}}},
                 {{"orthoptiste_id", {"Veuillez sélectionner un praticien"}}}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
