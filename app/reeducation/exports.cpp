// The rehabilitation exports: the form page and the file, written into the practice's own area of the
// export folder under a name no other export takes, and sent under its dated name.
#include <chrono>
#include <filesystem>
#include <cstdio>
#include <fstream>

#include <nlohmann/json.hpp>

#include "app/base/actor.hpp"
#include "app/models/user.hpp"
#include "app/models/user_session.hpp"
#include "app/reeducation/forms.hpp"
#include "app/reeducation/group.hpp"
#include "app/reeducation/reeducation_service.hpp"
#include "app/services/audit_service.hpp"
#include "app/utils/dates.hpp"
#include "framework/export/csv.hpp"
#include "framework/export/xlsx.hpp"
#include "framework/forms/web.hpp"
#include "framework/log/logging.hpp"

namespace qn::reeducation {

namespace {

using http::Response;
using Json = nlohmann::ordered_json;

constexpr const char* kExportEndpoint = "reeducation.exports";
constexpr const char* kSheetName = "Export Rééducation";

// A failure of the writing whose French reason the user may read; the library's text goes to the log.
struct ExportFailure : std::runtime_error {
  ExportFailure(std::string reason, const std::string& log) : std::runtime_error(log), reason(std::move(reason)) {}
  std::string reason;
};

forms::Form export_form_for(ReeducationPage& page) {
  const auto& user = page.user();
  if (user.is_orthoptiste()) return export_form(type_choices(page.db(), user.cabinet_id), {}, false);
  return export_form(type_choices(page.db(), user.cabinet_id), practitioner_choices(page.db(), user.cabinet_id));
}

Response exports(ReeducationPage& page) {
  forms::Form form = export_form_for(page);
  const auto today = utils::local_today();
  const std::string iso = utils::iso_date(today);
  form.fill("date_debut", iso.substr(0, 8) + "01");
  form.fill("date_fin", iso);
  return page.render("reeducation/exports.html", {{"title", "Exports rééducation"}, {"form", form.to_json()}});
}

// "<folder>/cabinet_<id>/": made when missing.
std::filesystem::path practice_area(const std::filesystem::path& folder, std::int64_t cabinet_id) {
  auto area = folder / ("cabinet_" + std::to_string(cabinet_id));
  std::error_code ec;
  std::filesystem::create_directories(area, ec);
  if (ec) throw ExportFailure("le dossier d'export n'est pas accessible.", "create_directories: " + ec.message());
  return area;
}

void write_csv(const std::filesystem::path& path, const ExportTable& table) {
  csv::Writer out(true);
  out.row(table.header);
  for (const auto& row : table.rows) out.row(row);
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << out.text();
  file.close();
  if (!file) throw ExportFailure("le fichier n'a pas pu être écrit.", "écriture CSV: " + path.string());
}

void write_xlsx(const std::filesystem::path& path, const ExportTable& table) {
  xlsx::Sheet sheet{.name = kSheetName, .header = table.header};
  sheet.rows.reserve(table.rows.size());
  for (const auto& row : table.rows) sheet.rows.emplace_back(row.begin(), row.end());
  try {
    xlsx::write(path, {sheet});
  } catch (const xlsx::Error& e) {
    throw ExportFailure("le fichier tableur n'a pas pu être écrit.", e.what());
  }
}

// "YYYYmmdd_HHMMSS" of a local reading.
std::string file_stamp(sql::Timestamp local) {
  const auto day = std::chrono::floor<std::chrono::days>(local);
  const std::chrono::year_month_day ymd{day};
  const std::chrono::hh_mm_ss hms{local - day};
  char out[32];
  std::snprintf(out, sizeof out, "%04d%02u%02u_%02d%02d%02d", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return out;
}

std::string attachment(const std::string& name) {
  return "attachment; filename=\"" + name + "\"; filename*=UTF-8''" + name;
}

Response generate_export(ReeducationPage& page) {
  forms::Form form = export_form_for(page);
  if (!forms::validate_on_submit(form, page.req))
    return page.back("Erreur dans les paramètres d'export.", "error", kExportEndpoint);
  const auto& user = page.user();
  ExportFilters filters;
  filters.date_debut = *utils::parse_day(form.value("date_debut"));
  filters.date_fin = *utils::parse_day(form.value("date_fin"));
  filters.type_reeducation = form.value("type_reeducation");
  if (!user.is_orthoptiste())
    if (const auto id = form.integer("orthoptiste_id")) filters.orthoptiste_id = *id;
  filters.full = form.value("inclure_details") == "1";
  const ExportTable table = export_table(page.db(), user, filters);
  if (table.rows.empty())
    return page.back("Aucune séance trouvée pour la période sélectionnée.", "warning", kExportEndpoint);

  const std::string format = form.value("format_export");
  const bool excel = format == "excel";
  std::filesystem::path stored;
  try {
    const auto now = utils::local_reading(std::chrono::system_clock::now());
    const std::string name = "export_reeducation_" + file_stamp(now) + (excel ? ".xlsx" : ".csv");
    // Stored under a name of its own, so that two exports in one second keep apart.
    stored = practice_area(page.deps.export_folder, user.cabinet_id) /
             (name.substr(0, name.rfind('.')) + "_" + models::new_uuid4() + (excel ? ".xlsx" : ".csv"));
    if (excel)
      write_xlsx(stored, table);
    else
      write_csv(stored, table);
    if (!std::filesystem::is_regular_file(stored))
      return page.back("Erreur lors de la génération du fichier d'export.", "error", kExportEndpoint);
    const auto actor = page.actor();
    services::audit::log_action(page.db(), actor.user_id, "export_reeducation",
                                {.details = "Export " + format + " - " + std::to_string(table.rows.size()) + " séances",
                                 .cabinet_id = actor.cabinet_id},
                                actor.ctx);
    Response r = Response::send_file(stored, excel ? "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"
                                                   : "text/csv; charset=utf-8");
    r.set_header("Content-Disposition", attachment(name));
    return r;
  } catch (const ExportFailure& e) {
    QN_LOG_ERROR("Erreur export rééducation (cabinet {}): {}", user.cabinet_id, e.what());
    return page.back(std::string("Erreur lors de la génération de l'export: ") + e.reason, "error", kExportEndpoint);
  } catch (const std::exception& e) {
    web::rollback_quietly(page.req);
    QN_LOG_ERROR("Erreur export rééducation (cabinet {}): {}", user.cabinet_id, e.what());
    return page.back("Erreur lors de la génération de l'export: erreur inattendue.", "error", kExportEndpoint);
  }
}

}  // namespace

void export_routes(ReeducationGroup& group, const web::Guard& guard, const http::RouteOptions& no_superadmin) {
  const auto may_read = guard.permission("bilans", "read", "", "/dashboard");
  group.routes({
      {"/exports", "exports", http::GET, exports, may_read, {}, {}, false, no_superadmin},
      {"/export/generate", "generate_export", http::POST, generate_export, may_read,
       {.failure = "Erreur lors de la génération de l'export."}, web::Policy::redirect(kExportEndpoint), false,
       no_superadmin},
  });
}

}  // namespace qn::reeducation
