/*
 * Builds the seven-day week form and judges a submitted one. week_form names each field by a day
 * prefix plus a suffix; validate_week composes the same names, gathers a ticked day's times into a
 * Day and runs it through the rule table, which puts each message on the field its rule names.
 */
#include "app/planning/week_form.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace qn::planning {

namespace {

using forms::FieldKind;
using std::chrono::seconds;

// Paired by index with kJoursSemaine, so both arrays must keep the same order.
constexpr std::array<const char*, 7> kNomsJours = {"Lundi", "Mardi", "Mercredi", "Jeudi", "Vendredi", "Samedi", "Dimanche"};

// An absent time stays an empty optional, so the rules can tell it from midnight, which is zero
// seconds.
struct Day {
  std::optional<seconds> debut, fin, pause_debut, pause_fin;
};

struct DayRule {
  const char* field;  // the suffix of the field that shows the message
  const char* message;  // followed by " pour {jour}"
  // True means the rule is broken. The comparisons first test that their times are present, so a
  // missing time is reported by its own rule alone.
  bool (*fails)(const Day&);
};

// In the order they are reported.
constexpr std::array<DayRule, 8> kDayRules = {{
    {"_debut", "L'heure de début est requise", [](const Day& d) { return !d.debut; }},
    {"_fin", "L'heure de fin est requise", [](const Day& d) { return !d.fin; }},
    {"_fin", "L'heure de fin doit être après l'heure de début",
     [](const Day& d) { return d.debut && d.fin && *d.fin <= *d.debut; }},
    {"_pause_fin", "L'heure de fin de pause est requise", [](const Day& d) { return d.pause_debut && !d.pause_fin; }},
    {"_pause_debut", "L'heure de début de pause est requise", [](const Day& d) { return d.pause_fin && !d.pause_debut; }},
    {"_pause_fin", "L'heure de fin de pause doit être après l'heure de début",
     [](const Day& d) { return d.pause_debut && d.pause_fin && *d.pause_fin <= *d.pause_debut; }},
    {"_pause_debut", "La pause doit être dans les horaires de travail",
     [](const Day& d) { return d.pause_debut && d.pause_fin && d.debut && *d.pause_debut < *d.debut; }},
    {"_pause_fin", "La pause doit être dans les horaires de travail",
     [](const Day& d) { return d.pause_debut && d.pause_fin && d.fin && *d.pause_fin > *d.fin; }},
}};

}  // namespace

forms::Form week_form() {
  forms::Form f;
  f.add("orthoptiste_id", "Praticien(ne)", FieldKind::hidden, {forms::required("Veuillez sélectionner un praticien")});
  for (std::size_t i = 0; i < kJoursSemaine.size(); ++i) {
    const std::string p = kJoursSemaine[i];
    f.add(p + "_actif", kNomsJours[i], FieldKind::checkbox);
    // Optional here because an unticked day may stay blank; validate_week requires the times once
    // the day is ticked.
    f.add(p + "_debut", "Début", FieldKind::time, {forms::optional()});
    f.add(p + "_fin", "Fin", FieldKind::time, {forms::optional()});
    f.add(p + "_pause_debut", "Pause début", FieldKind::time, {forms::optional()});
    f.add(p + "_pause_fin", "Pause fin", FieldKind::time, {forms::optional()});
  }
  return f;
}

bool validate_week(forms::Form& form, DayFailures report) {
  if (!form.validate()) return false;
  bool ok = true, any = false;
  for (const std::string p : kJoursSemaine) {
    if (!form.checked(p + "_actif")) continue;
    any = true;
    const Day day{form.time_of_day(p + "_debut"), form.time_of_day(p + "_fin"), form.time_of_day(p + "_pause_debut"),
                  form.time_of_day(p + "_pause_fin")};
    for (const auto& rule : kDayRules) {
      if (!rule.fails(day)) continue;
      form.add_error(p + rule.field, std::string(rule.message) + " pour " + p);
      ok = false;
      // A 09:00 to 18:00 day with a break from 08:00 to 19:00 breaks the last two rules: `first`
      // reports only the start of the break, `every` reports both ends.
      if (report == DayFailures::first) break;
    }
  }
  if (!any) {
    form.add_error("lundi_actif", "Au moins un jour doit être configuré");
    ok = false;
  }
  return ok;
}

}  // namespace qn::planning
