// The accounting dashboard: the period read from the query string, its figures, the latest and late
// billing sessions, the expenses and the profit.
#include <chrono>
#include <cmath>
#include <string>

#include <nlohmann/json.hpp>

#include "app/comptabilite/billing_service.hpp"
#include "app/comptabilite/group.hpp"
#include "app/comptabilite/periods.hpp"
#include "app/base/actor.hpp"
#include "app/services/audit_service.hpp"
#include "app/services/data_sharing_service.hpp"
#include "app/utils/dates.hpp"
#include "app/utils/format.hpp"
#include "framework/forms/form.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"

namespace qn::comptabilite {

namespace {

using Json = nlohmann::ordered_json;

// A whole number of the query string; a value that is not one, or 0, counts as absent.
std::optional<int> dashboard_int(std::string_view text) {
  // Nine digits at most keep the sum below within an int: 999999999 fits, while ten digits could
  // pass 2147483647.
  if (text.empty() || text.size() > 9) return std::nullopt;
  int v = 0;
  for (char c : text) {
    // A sign, a space or a decimal point makes the whole text absent, so "-3" does not become 3.
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v == 0) return std::nullopt;
  return v;
}

// "YYYY-MM-DD" of a day of the calendar.
std::optional<sql::Timestamp> dashboard_date(std::string_view t) {
  // The length is tested first, which keeps the indexes here and in the loop below inside the
  // text.
  if (t.size() != 10 || t[4] != '-' || t[7] != '-') return std::nullopt;
  int parts[3] = {0, 0, 0};
  // Start and length of the year, month and day: "2024-02-09" is cut into 2024, 2 and 9.
  const std::size_t starts[3] = {0, 5, 8}, lengths[3] = {4, 2, 2};
  for (int i = 0; i < 3; ++i)
    for (std::size_t k = 0; k < lengths[i]; ++k) {
      const char c = t[starts[i] + k];
      if (c < '0' || c > '9') return std::nullopt;
      parts[i] = parts[i] * 10 + (c - '0');
    }
  const std::chrono::year_month_day d{std::chrono::year{parts[0]}, std::chrono::month{static_cast<unsigned>(parts[1])},
                                      std::chrono::day{static_cast<unsigned>(parts[2])}};
  // Refuses impossible days such as month 13 or day 0. Without it, "2024-02-30" would quietly
  // convert to 1 March.
  if (!d.ok()) return std::nullopt;
  return std::chrono::sys_days{d};
}

// The filter form as the page shows it; the dashboard reads the query string itself.
forms::Form stats_filter_form(sql::Timestamp today) {
  // The fields carry no rules because this form is never validated: dashboard overwrites its
  // defaults with what it could read from the query string.
  forms::Form form;
  std::vector<std::pair<std::string, std::string>> kinds, months;
  for (const auto& [value, label] : kPeriodKinds) kinds.emplace_back(value, label);
  // Months count from 1 and kMonthNames from 0, so month 1 reads entry 0.
  for (int m = 1; m <= 12; ++m) months.emplace_back(std::to_string(m), kMonthNames[m - 1]);
  form.add("periode_type", "Période", forms::FieldKind::select).choices("periode_type", kinds);
  form.add("mois_selectionne", "Mois", forms::FieldKind::select).choices("mois_selectionne", months);
  form.add("annee_selectionnee", "Année", forms::FieldKind::integer);
  form.add("date_debut_custom", "Date de début", forms::FieldKind::date);
  form.add("date_fin_custom", "Date de fin", forms::FieldKind::date);
  form.fill("periode_type", "mois_en_cours");
  form.fill("annee_selectionnee",
            std::to_string(static_cast<int>(std::chrono::year_month_day{std::chrono::floor<std::chrono::days>(today)}.year())));
  return form;
}

// A figure of the statistics (a number of euros) as the page writes it.
std::string money_text(const Json& amount) { return utils::french_amount(std::llround(amount.get<double>() * 100.0)); }

// Runs in two halves: the query string is read into `choice` and mirrored into the filter form,
// then the period is worked out and passed to the figures, the label and the page, so the three
// describe the same days.
http::Response dashboard(ComptaPage& page) {
  // Read once, so the period and the lateness of sessions are judged on the same day even if
  // midnight passes meanwhile.
  const sql::Timestamp today = utils::local_today();
  const auto& args = page.req.args();
  PeriodChoice choice;
  forms::Form filter = stats_filter_form(today);
  // Without the parameter, the default of PeriodChoice stays and is shown in the filter.
  if (const auto kind = args.get("periode_type"); !kind.empty()) choice.periode_type = kind;
  filter.fill("periode_type", choice.periode_type);
  choice.mois_selectionne = dashboard_int(args.get("mois_selectionne"));
  choice.annee_selectionnee = dashboard_int(args.get("annee_selectionnee"));
  choice.date_debut_custom = dashboard_date(args.get("date_debut_custom"));
  choice.date_fin_custom = dashboard_date(args.get("date_fin_custom"));
  // Writes back the number that was read, not the typed text: "03" becomes "3", the value the
  // month list uses. What could not be read leaves the form's default.
  if (choice.mois_selectionne) filter.fill("mois_selectionne", std::to_string(*choice.mois_selectionne));
  if (choice.annee_selectionnee) filter.fill("annee_selectionnee", std::to_string(*choice.annee_selectionnee));
  if (choice.date_debut_custom) filter.fill("date_debut_custom", utils::iso_date(*choice.date_debut_custom));
  if (choice.date_fin_custom) filter.fill("date_fin_custom", utils::iso_date(*choice.date_fin_custom));

  const PeriodDays period = calculate_period_dates(choice, today);
  const std::string label = get_period_label(choice, period);
  auto& s = page.db();
  const auto d = build_dashboard(s, page.deps.redis.get(), page.viewer(), period, today);
  const auto actor = page.actor();
  // Logged after the figures are built, so an exception there leaves no trace of a consultation.
  services::audit::log_action(s, actor.user_id, "view_comptabilite_dashboard",
                              {.details = "Consultation dashboard comptabilité - " + label, .cabinet_id = actor.cabinet_id},
                              actor.ctx);
  // The figures go out twice: as numbers in euros, and under "montants" as French text ready to
  // print.
  return page.render("comptabilite/dashboard.html",
                     Json{{"title", "Comptabilité - Dashboard"},
                          {"filter_form", filter.to_json()},
                          {"stats_periode", d.stats_periode},
                          {"periode_label", label},
                          {"date_debut", utils::iso_date(period.debut)},
                          {"date_fin", utils::iso_date(period.fin)},
                          {"dernieres_seances", d.dernieres_seances},
                          {"seances_en_retard", d.seances_en_retard},
                          {"total_depenses", static_cast<double>(d.total_depenses) / 100.0},
                          {"benefice", static_cast<double>(d.benefice) / 100.0},
                          {"nb_depenses", d.nb_depenses},
                          {"montants", Json{{"ca_total", money_text(d.stats_periode["ca_total"])},
                                            {"ca_paye", money_text(d.stats_periode["ca_paye"])},
                                            {"ca_en_attente", money_text(d.stats_periode["ca_en_attente"])},
                                            {"total_depenses", utils::french_amount(d.total_depenses)},
                                            {"benefice", utils::french_amount(d.benefice)}}}});
}

}  // namespace

void dashboard_routes(ComptaGroup& group, const web::Guard& guard, const http::RouteOptions& no_superadmin) {
  // A refused user is sent outside this group, since the accounting dashboard asks for this same
  // permission and would refuse again.
  const auto may_read = guard.permission("comptabilite", "read", "", "/dashboard");
  // Two paths share one handler, so both take the same query string and write the same audit
  // entry.
  group.routes({
      {"/", "index", http::GET, dashboard, may_read, {}, web::Policy::page(), false, no_superadmin},
      {"/dashboard", "dashboard", http::GET, dashboard, may_read, {}, web::Policy::page(), false, no_superadmin},
  });
}

}  // namespace qn::comptabilite
