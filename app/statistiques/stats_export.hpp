#pragma once
// The statistics record of a period written out as a spreadsheet, a PDF or a CSV file. Only the export
// type changes anything besides the figures: the title.
#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

namespace qn::statistiques {

// "Statistiques " and the type, each "_" a blank and each word capitalised: "suivi_interne" gives
// "Statistiques Suivi Interne".
std::string export_title(std::string_view type_export);

// Each writes the file at `path` (replaced when there) and answers it; services::exports::ExportFailure on
// failure.
std::filesystem::path generate_excel_export_stats(const nlohmann::ordered_json& record, const std::filesystem::path& path,
                                                  std::string_view type_export);
std::filesystem::path generate_pdf_export_stats(const nlohmann::ordered_json& record, const std::filesystem::path& path,
                                                std::string_view type_export);
std::filesystem::path generate_csv_export_stats(const nlohmann::ordered_json& record, const std::filesystem::path& path,
                                                std::string_view type_export);

// The writers a build has; a missing one (null) gives way to the CSV writer.
struct StatsWriters {
  std::filesystem::path (*excel)(const nlohmann::ordered_json&, const std::filesystem::path&,
                                 std::string_view) = &generate_excel_export_stats;
  std::filesystem::path (*pdf)(const nlohmann::ordered_json&, const std::filesystem::path&,
                               std::string_view) = &generate_pdf_export_stats;
};

// Writes `<folder>/<stored_stem><ext>` in the format asked ("excel": .xlsx, "pdf": .pdf, anything else:
// .csv; .csv too when the format's writer is missing) and answers the path written. A writer that fails
// leaves no file behind.
std::filesystem::path write_stats_export(const nlohmann::ordered_json& record, const std::filesystem::path& folder,
                                         const std::string& stored_stem, std::string_view format,
                                         std::string_view type_export, const StatsWriters& writers = {});

}  // namespace qn::statistiques
