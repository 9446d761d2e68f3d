// The rehabilitation exports: the form page and the file, written into the practice's own area of the
// export folder under a name no other export takes, and sent under its dated name.
#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/base/actor.hpp"
#include "app/models/user.hpp"
#include "app/reeducation/forms.hpp"
#include "app/reeducation/group.hpp"
#include "app/reeducation/reeducation_service.hpp"
#include "app/services/audit_service.hpp"
#include "app/services/export/export_writer.hpp"
#include "app/utils/dates.hpp"
#include "app/web/export_download.hpp"
#include "framework/export/xlsx.hpp"
#include "framework/forms/web.hpp"

namespace qn::reeducation {

namespace {

using http::Response;
using Json = nlohmann::ordered_json;

// The form page's endpoint, where the user is sent back after invalid parameters, an empty result
// or a failed export.
constexpr const char* kExportEndpoint = "reeducation.exports";
// Excel limits a sheet name to 31 characters and forbids some signs, such as the slash and the
// colon, so a new name has to respect that.
constexpr const char* kSheetName = "Export Rééducation";

// Used both to show the page and to check the post, so the submitted values are tested against the
// same choices. An orthoptist gets no practitioner list.
forms::Form export_form_for(ReeducationPage& page) {
  const auto& user = page.user();
  if (user.is_orthoptiste()) return export_form(type_choices(page.db(), user.cabinet_id), {}, false);
  return export_form(type_choices(page.db(), user.cabinet_id), practitioner_choices(page.db(), user.cabinet_id));
}

Response exports(ReeducationPage& page) {
  forms::Form form = export_form_for(page);
  const auto today = utils::local_today();
  const std::string iso = utils::iso_date(today);
  // Proposes the current month up to today: from "2025-03-17" the first eight characters are
  // "2025-03-", and adding "01" gives the first of the month.
  form.fill("date_debut", iso.substr(0, 8) + "01");
  form.fill("date_fin", iso);
  return page.render("reeducation/exports.html", {{"title", "Exports rééducation"}, {"form", form.to_json()}});
}

// The table as a CSV file or a spreadsheet at "<stored stem><ext>".
std::filesystem::path write_table(const std::filesystem::path& stem, bool excel, const ExportTable& table) {
  if (!excel) {
    const auto path = std::filesystem::path(stem.string() + ".csv");
    // In the CSV file the header is simply the first row, hence the extra place reserved; the
    // spreadsheet keeps it in a field of its own.
    std::vector<std::vector<std::string>> rows;
    rows.reserve(table.rows.size() + 1);
    rows.push_back(table.header);
    rows.insert(rows.end(), table.rows.begin(), table.rows.end());
    services::exports::write_csv(path, rows);
    return path;
  }
  const auto path = std::filesystem::path(stem.string() + ".xlsx");
  xlsx::Sheet sheet{.name = kSheetName, .header = table.header};
  sheet.rows.reserve(table.rows.size());
  for (const auto& row : table.rows) sheet.rows.emplace_back(row.begin(), row.end());
  services::exports::write_xlsx(path, {std::move(sheet)});
  return path;
}

Response generate_export(ReeducationPage& page) {
  forms::Form form = export_form_for(page);
  if (!forms::validate_on_submit(form, page.req))
    return page.back("Erreur dans les paramètres d'export.", "error", kExportEndpoint);
  const auto& user = page.user();
  ExportFilters filters;
  // The dereference relies on the validation above: the form requires both dates and readable_day
  // refuses those that parse_day cannot read. Loosening those rules would make this line undefined
  // for a bad date.
  filters.date_debut = *utils::parse_day(form.value("date_debut"));
  filters.date_fin = *utils::parse_day(form.value("date_fin"));
  filters.type_reeducation = form.value("type_reeducation");
  // For an orthoptist a posted practitioner is ignored and the filter stays unset; export_table
  // receives the user as well.
  if (!user.is_orthoptiste())
    if (const auto id = form.integer("orthoptiste_id")) filters.orthoptiste_id = *id;
  filters.full = form.value("inclure_details") == "1";
  const ExportTable table = export_table(page.db(), user, filters);
  // Leaves before send_export, so an empty period produces neither a file nor an audit entry.
  if (table.rows.empty())
    return page.back("Aucune séance trouvée pour la période sélectionnée.", "warning", kExportEndpoint);

  const std::string format = form.value("format_export");
  const bool excel = format == "excel";
  // Holds page and format by reference, so it must run before this handler returns. The row count
  // is copied.
  const auto audit = [&page, &format, count = table.rows.size()] {
    const auto actor = page.actor();
    services::audit::log_action(page.db(), actor.user_id, "export_reeducation",
                                {.details = "Export " + format + " - " + std::to_string(count) + " séances",
                                 .cabinet_id = actor.cabinet_id},
                                actor.ctx);
  };
  // send_export supplies the stem and write_table adds the extension and returns the final path,
  // which is how the chosen format reaches the file name.
  return web::send_export(page,
                          {page.deps.export_folder, "export_reeducation", kExportEndpoint, "Erreur export rééducation"},
                          [&](const std::filesystem::path& stem) { return write_table(stem, excel, table); }, audit);
}

}  // namespace

void export_routes(ReeducationGroup& group, const web::Guard& guard, const http::RouteOptions& no_superadmin) {
  // Both routes take the same permission, so a user who can open the form can also submit it.
  const auto may_read = guard.permission("bilans", "read", "", "/dashboard");
  group.routes({
      {"/exports", "exports", http::GET, exports, may_read, {}, {}, false, no_superadmin},
      {"/export/generate", "generate_export", http::POST, generate_export, may_read,
       {.failure = "Erreur lors de la génération de l'export."}, web::Policy::redirect(kExportEndpoint), false,
       no_superadmin},
  });
}

}  // namespace qn::reeducation
