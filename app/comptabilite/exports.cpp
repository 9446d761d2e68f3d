// The accounting exports: billing sessions and expenses of a period as a spreadsheet or CSV file, written
// into the practice's own area of the export folder under a name no other export takes, and sent under
// its dated name.
#include <cmath>
#include <filesystem>
#include <functional>

#include <nlohmann/json.hpp>

#include "app/base/actor.hpp"
#include "app/comptabilite/export_tables.hpp"
#include "app/comptabilite/group.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/depense.hpp"
#include "app/models/roles.hpp"
#include "app/models/user.hpp"
#include "app/services/audit_service.hpp"
#include "app/services/export/export_writer.hpp"
#include "app/utils/dates.hpp"
#include "app/utils/format.hpp"
#include "app/web/export_download.hpp"
#include "framework/export/xlsx.hpp"
#include "framework/forms/web.hpp"

namespace qn::comptabilite {

namespace {

using http::Response;
using forms::FieldKind;
using forms::Form;
using forms::Rule;
using forms::RuleResult;

constexpr const char* kExportsEndpoint = "comptabilite.exports";

// generate_export dereferences both parsed dates with no check of its own, so a date field that
// lost this rule could make it read an empty optional.
Rule readable_day() {
  return [](const forms::Field& f, const Form&) -> RuleResult {
    if (!utils::parse_day(f.value)) return {"Date invalide.", true};
    return {};
  };
}

// Compares the days just when both can be read, leaving an unreadable start to its own field's
// message. The test is strict, so a period of one day, the same date twice, passes.
Rule not_before_start() {
  return [](const forms::Field& f, const Form& form) -> RuleResult {
    const auto debut = utils::parse_day(form.value("date_debut"));
    const auto fin = utils::parse_day(f.value);
    if (debut && fin && *fin < *debut) return {"La date de fin doit être postérieure à la date de début.", true};
    return {};
  };
}

// (id, label) of everyone the practice's billing can be filtered by, as the statistics filter lists them.
std::vector<std::pair<std::string, std::string>> practitioner_choices(sql::Session& s, std::int64_t cabinet_id) {
  std::vector<std::pair<std::string, std::string>> out{{"", "Tous les orthoptistes"}};
  for (auto& [id, name] : models::Seance::practitioners(s, cabinet_id)) out.emplace_back(std::to_string(id), std::move(name));
  return out;
}

// Builds the form for the page and again for the submission, so what is posted is validated
// against a form made like the one displayed. The practitioners are looked up again on each call,
// for the practice given.
Form export_form(sql::Session& s, std::int64_t cabinet_id) {
  Form f;
  f.add("date_debut", "Date de début", FieldKind::date, {forms::required("Ce champ est obligatoire."), readable_day()});
  f.add("date_fin", "Date de fin", FieldKind::date,
        {forms::required("Ce champ est obligatoire."), readable_day(), not_before_start()});
  f.add("format_export", "Format d'export", FieldKind::select, {forms::required("Ce champ est obligatoire.")});
  f.choices("format_export", {{"excel", "Excel (.xlsx)"}, {"csv", "CSV (.csv)"}});
  f.fill("format_export", "excel");
  f.add("inclure_details", "Inclure les détails complets", FieldKind::checkbox);
  f.fill("inclure_details", "y");
  f.add("orthoptiste_id", "Filtrer par orthoptiste", FieldKind::select);
  f.choices("orthoptiste_id", practitioner_choices(s, cabinet_id));
  f.add("statut", "Filtrer par statut", FieldKind::select);
  std::vector<std::pair<std::string, std::string>> statuts{{"", "Tous les statuts"}};
  for (const char* st : models::Seance::kStatuts) statuts.emplace_back(st, st);
  f.choices("statut", std::move(statuts));
  f.add("submit", "Générer l'export", FieldKind::submit);
  return f;
}

Response exports(ComptaPage& page) {
  Form form = export_form(page.db(), page.user().cabinet_id);
  const std::string today = utils::iso_date(utils::local_today());
  // iso_date gives YYYY-MM-DD, so the first eight characters keep the year, the month and both
  // dashes: 2026-03-17 is cut to "2026-03-" and becomes 2026-03-01.
  form.fill("date_debut", today.substr(0, 8) + "01");
  form.fill("date_fin", today);
  return page.render("comptabilite/exports.html", {{"title", "Exports comptables"}, {"form", form.to_json()}});
}

// The table as a CSV file (texts) or a spreadsheet (numbers as numbers) at "<stored stem><ext>".
std::filesystem::path write_table(const std::filesystem::path& stem, bool excel, Table& table, xlsx::Sheet sheet) {
  // The CSV is made from `texts` and the spreadsheet from `rows`, so a row added to one of them
  // shows up in one format only.
  if (!excel) {
    // The extension is appended to the stem's text; replace_extension would drop whatever follows
    // the last point of the name.
    const auto path = std::filesystem::path(stem.string() + ".csv");
    std::vector<std::vector<std::string>> rows;
    rows.reserve(table.texts.size() + 1);
    rows.push_back(table.header);
    // The cells are moved out, so the table cannot be written a second time.
    for (auto& row : table.texts) rows.push_back(std::move(row));
    services::exports::write_csv(path, rows);
    return path;
  }
  const auto path = std::filesystem::path(stem.string() + ".xlsx");
  sheet.header = table.header;
  sheet.rows = std::move(table.rows);
  services::exports::write_xlsx(path, {std::move(sheet)});
  return path;
}

// Audits the export as `action` with `details` once its file is written.
std::function<void()> audit_export(ComptaPage& page, const char* action, std::string details) {
  // `page` is held by reference, so the callback has to run while the request's page still exists.
  // `details` is moved in because the parameter ends with this call, and `action` stays a bare
  // pointer, which suits the string literals passed below.
  return [&page, action, details = std::move(details)] {
    const auto actor = page.actor();
    services::audit::log_action(page.db(), actor.user_id, action, {.details = details, .cabinet_id = actor.cabinet_id},
                                actor.ctx);
  };
}

web::ExportRoute export_route(ComptaPage& page, std::string prefix) {
  return {page.deps.export_folder, std::move(prefix), kExportsEndpoint, "Erreur export comptable"};
}

// Validates, turns the form into filters, builds the table, then hands send_export one callback
// that writes the file and one that audits it. The early returns come before send_export, so a
// refused form or a period without sessions starts neither.
Response generate_export(ComptaPage& page) {
  const auto& user = page.user();
  Form form = export_form(page.db(), user.cabinet_id);
  if (!forms::validate_on_submit(form, page.req))
    return page.back("Erreur dans les paramètres d'export.", "error", kExportsEndpoint);
  SeanceFilters filters;
  filters.debut = *utils::parse_day(form.value("date_debut"));
  filters.fin = *utils::parse_day(form.value("date_fin"));
  // A user with the orthoptiste role gets their own sessions whatever practitioner was posted. The
  // field is read for other users only, and without a number in it the filter stays empty.
  if (user.is_orthoptiste())
    filters.orthoptiste_id = user.id;
  else if (const auto id = form.integer("orthoptiste_id"))
    filters.orthoptiste_id = *id;
  filters.statut = form.value("statut");
  filters.full = form.checked("inclure_details");
  Table table = seance_table(page.db(), user.cabinet_id, filters);
  if (table.rows.empty())
    return page.back("Aucune séance trouvée pour la période sélectionnée.", "warning", kExportsEndpoint);
  const std::string format = form.value("format_export");
  const bool excel = format == "excel";
  const std::size_t count = table.texts.size();
  return web::send_export(
      page, export_route(page, "export_comptabilite"),
      [&](const std::filesystem::path& stem) {
        return write_table(stem, excel, table, {.name = "Export Comptabilité"});
      },
      audit_export(page, "export_comptabilite", "Export " + format + " - " + std::to_string(count) + " séances"));
}

// Reads the posted fields directly, without export_form and its rules, so the defaults and the
// date check are done by hand here.
Response generate_depenses_export(ComptaPage& page) {
  const auto& user = page.user();
  const auto& form = page.req.form();
  const std::string today = utils::iso_date(utils::local_today());
  const std::string start = form.get("date_debut");
  const std::string end = form.get("date_fin");
  // An empty field takes a default, the first of the current month here and today for the end.
  // Text that is not a day gets no default and is refused below.
  const auto debut = utils::parse_day(start.empty() ? today.substr(0, 8) + "01" : start);
  const auto fin = utils::parse_day(end.empty() ? today : end);
  if (!debut || !fin)
    return page.back("Erreur lors de la génération de l'export: date invalide.", "error", kExportsEndpoint);
  std::string format = form.get("format_export");
  if (format.empty()) format = "excel";
  const bool excel = format == "excel";
  Table table = depense_table(page.db(), user.cabinet_id, *debut, *fin);
  if (table.rows.empty()) return page.back("Aucune dépense trouvée pour cette période.", "warning", kExportsEndpoint);
  // Leaves out the TOTAL line that `write` adds, so twelve expenses are audited as twelve.
  const std::size_t count = table.rows.size();
  const auto write = [&](const std::filesystem::path& stem) {
    if (!excel) return write_table(stem, false, table, {});
    double ht = 0, ttc = 0;
    for (const auto& row : table.rows) {
      // Columns 3 and 5 must hold doubles in each row, as std::get throws on another type. A
      // change to the column order of depense_table has to be followed here and in the TOTAL row.
      ht += std::get<double>(row[3]);
      ttc += std::get<double>(row[5]);
    }
    // Sums in cents, so that the total reads as the amounts add up on paper.
    ht = static_cast<double>(std::llround(ht * 100)) / 100.0;
    // Sums of doubles drift: 0.1 + 0.2 gives 0.30000000000000004, which rounds to 30 cents and
    // comes back as 0.3.
    ttc = static_cast<double>(std::llround(ttc * 100)) / 100.0;
    // Pushed after the loop so that it is not summed itself, with six cells so that both totals
    // fall under their own columns. The CSV has already returned and carries no such row.
    table.rows.push_back({std::string("TOTAL"), std::string(), std::string(), ht, std::string(), ttc});
    return write_table(stem, true, table,
                       {.name = "Dépenses", .header = {}, .rows = {}, .header_fill = false, .max_width = 30, .total_row = true});
  };
  return web::send_export(page, export_route(page, "depenses"), write,
                          audit_export(page, "export_depenses",
                                       "Export dépenses " + format + " - " + std::to_string(count) + " dépenses"));
}

}  // namespace

void export_routes(ComptaGroup& group, const web::Guard& guard, const http::RouteOptions& no_superadmin) {
  const auto may_read = guard.permission("comptabilite", "read", "", "/dashboard");
  // Given to the two generating rows. The page's own row leaves its policy empty, since this one
  // would send it back to itself.
  const web::Policy back = web::Policy::redirect(kExportsEndpoint);
  group.routes({
      {"/exports", "exports", http::GET, exports, may_read, {}, {}, false, no_superadmin},
      {"/export/generate", "generate_export", http::POST, generate_export, may_read,
       {.failure = "Erreur lors de la génération de l'export."}, back, false, no_superadmin},
      {"/export/depenses", "generate_depenses_export", http::POST, generate_depenses_export, may_read,
       {.failure = "Erreur lors de la génération de l'export."}, back, false, no_superadmin},
  });
}

}  // namespace qn::comptabilite
