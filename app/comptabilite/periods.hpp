#pragma once
// The accounting pages' periods: their kinds, first and last days (both included) and French labels.
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "framework/sql/value.hpp"

namespace qn::comptabilite {

// value, label of the filter form, in the form's order; the first is the default.
inline constexpr std::pair<const char*, const char*> kPeriodKinds[] = {
    {"mois_en_cours", "Mois en cours"},
    {"trimestre_en_cours", "Trimestre en cours"},
    {"annee_en_cours", "Année en cours"},
    {"mois_specifique", "Mois spécifique"},
    {"periode_personnalisee", "Période personnalisée"},
};
inline constexpr const char* kMonthNames[] = {"Janvier", "Février", "Mars",      "Avril",   "Mai",      "Juin",
                                              "Juillet", "Août",    "Septembre", "Octobre", "Novembre", "Décembre"};

struct PeriodChoice {
  std::string periode_type = "mois_en_cours";
  std::optional<int> mois_selectionne;
  std::optional<int> annee_selectionnee;
  std::optional<sql::Timestamp> date_debut_custom, date_fin_custom;  // days
};

struct PeriodDays {
  sql::Timestamp debut{}, fin{};  // days, both included
};

// The calendar quarter holding the day.
PeriodDays get_trimestre_dates(sql::Timestamp day);
// The period's days on `today`. A kind it does not know, a specific month without month or year (or
// with a month outside 1 to 12, or a year out of the calendar's range), or a custom period without one
// of its dates, gives the current month; custom dates are taken as given, even reversed.
PeriodDays calculate_period_dates(const PeriodChoice& choice, sql::Timestamp today);
// "Mois en cours (Mars 2026)", "Trimestre en cours (T2 2026)", "Année en cours (2026)", "Février 2025",
// "Mois spécifique", else "Du dd/mm/YYYY au dd/mm/YYYY".
std::string get_period_label(const PeriodChoice& choice, const PeriodDays& days);

}  // namespace qn::comptabilite
