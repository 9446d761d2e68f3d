// The files of every export (accounting, rehabilitation, statistics): written into the practice's own
// area of the export folder under a name no other export takes, and sent under a dated name. Text cells a
// spreadsheet would read as a formula are written behind an apostrophe.
#pragma once

#include <cstdint>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/export/xlsx.hpp"

namespace qn::services::exports {

// A failure of the writing: `reason` is the French reason a user may read ("le fichier n'a pas pu être
// écrit."), `what()` the cause for the log.
struct ExportFailure : std::runtime_error {
  ExportFailure(std::string user_reason, const std::string& detail)
      : std::runtime_error(detail), reason(std::move(user_reason)) {}
  std::string reason;
};

// "<folder>/cabinet_<id>/", made with its parents when missing; ExportFailure when it cannot be.
std::filesystem::path practice_area(const std::filesystem::path& folder, std::int64_t cabinet_id);

// Where one export goes: `stored_stem` in the practice's area, "<prefix>_<YYYYmmdd_HHMMSS>_<uuid>" (two
// exports of one second keep apart), and the name the user receives, "<prefix>_<YYYYmmdd_HHMMSS>"; the
// writer adds the extension of the format it writes to both.
struct ExportTarget {
  std::filesystem::path stored_stem;
  std::string download_stem;
};
ExportTarget new_target(const std::filesystem::path& folder, std::int64_t cabinet_id, const std::string& prefix);

// The media type of an export's file by its extension: .xlsx, .pdf, else CSV.
const char* content_type(const std::filesystem::path& file);

// The cell as written: a text beginning with "=", "+", "-", "@", a tab or a carriage return gets a leading
// "'", so that no spreadsheet runs it as a formula; a text that reads as a number ("-12.50", "3,5 %",
// "-4.00 €") stays as it is.
std::string guarded(std::string text);

// The rows (the header first) as a CSV file at `path`, every cell guarded; ExportFailure on failure.
void write_csv(const std::filesystem::path& path, const std::vector<std::vector<std::string>>& rows,
               bool byte_order_mark = true);
// The workbook at `path`, every text cell guarded (numbers stay numbers); ExportFailure on failure.
void write_xlsx(const std::filesystem::path& path, std::vector<xlsx::Sheet> sheets);
void write_xlsx(const std::filesystem::path& path, xlsx::FreeSheet sheet);
// Bytes made elsewhere (a PDF) written at `path`; ExportFailure with `reason` on failure.
void write_bytes(const std::filesystem::path& path, std::string_view bytes, std::string reason);

}  // namespace qn::services::exports
