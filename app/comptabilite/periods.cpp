/*
 * Turns a period choice and a day into the first and last days of a period, then words its label.
 * calculate_period_dates picks the days by kind and ends on the current month when nothing else
 * fits; get_period_label then takes those days along with the same choice. No state is kept, and
 * the current day is passed in by the caller.
 */
#include "app/comptabilite/periods.hpp"

#include <chrono>

#include "app/utils/dates.hpp"
#include "app/utils/format.hpp"

namespace qn::comptabilite {

namespace {

using namespace std::chrono;

year_month_day period_ymd(sql::Timestamp t) { return year_month_day{floor<days>(t)}; }

PeriodDays month_days(year y, month m) {
  return {sys_days{y / m / 1}, sys_days{year_month_day_last{y / m / last}}};
}

// A month the choice names, when it is one of the calendar.
bool specific_month_valid(const PeriodChoice& c) {
  // The bounds are checked before the numbers become a calendar month, so month 13 or year 0 leads
  // to the current month instead.
  return c.mois_selectionne && c.annee_selectionnee && *c.mois_selectionne >= 1 && *c.mois_selectionne <= 12 &&
         *c.annee_selectionnee >= 1 && *c.annee_selectionnee <= 9999;
}

}  // namespace

PeriodDays get_trimestre_dates(sql::Timestamp day) {
  const auto d = period_ymd(day);
  // Integer division finds the quarter's first month: for November, (11 - 1) / 3 * 3 + 1 is 10, so
  // the quarter runs from 1 October to 31 December.
  const unsigned first = (static_cast<unsigned>(d.month()) - 1) / 3 * 3 + 1;
  return {sys_days{d.year() / month{first} / 1}, sys_days{year_month_day_last{d.year() / month{first + 2} / last}}};
}

PeriodDays calculate_period_dates(const PeriodChoice& c, sql::Timestamp today) {
  const auto t = period_ymd(today);
  const PeriodDays current = month_days(t.year(), t.month());
  if (c.periode_type == "trimestre_en_cours") return get_trimestre_dates(today);
  if (c.periode_type == "annee_en_cours") return {sys_days{t.year() / January / 1}, sys_days{t.year() / December / 31}};
  if (c.periode_type == "mois_specifique" && specific_month_valid(c))
    return month_days(year{*c.annee_selectionnee}, month{static_cast<unsigned>(*c.mois_selectionne)});
  if (c.periode_type == "periode_personnalisee" && c.date_debut_custom && c.date_fin_custom)
    return {utils::day_of(*c.date_debut_custom), utils::day_of(*c.date_fin_custom)};
  return current;
}

std::string get_period_label(const PeriodChoice& c, const PeriodDays& d) {
  // Month, quarter and year are read from the first day, not from the choice, so the label follows
  // the dates it is given.
  const auto first = period_ymd(d.debut);
  const std::string year_text = std::to_string(static_cast<int>(first.year()));
  const std::string month_name = kMonthNames[static_cast<unsigned>(first.month()) - 1];
  if (c.periode_type == "mois_en_cours") return "Mois en cours (" + month_name + " " + year_text + ")";
  if (c.periode_type == "trimestre_en_cours")
    return "Trimestre en cours (T" + std::to_string((static_cast<unsigned>(first.month()) - 1) / 3 + 1) + " " +
           year_text + ")";
  if (c.periode_type == "annee_en_cours") return "Année en cours (" + year_text + ")";
  if (c.periode_type == "mois_specifique")
    return specific_month_valid(c) ? month_name + " " + year_text : std::string("Mois spécifique");
  return "Du " + utils::french_date(d.debut) + " au " + utils::french_date(d.fin);
}

}  // namespace qn::comptabilite
