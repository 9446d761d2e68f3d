/*
 * Names, guards and writes export files. new_target makes the practice's folder and both names;
 * the write functions then take a full path and do not create folders themselves. Text cells pass
 * through guarded on their way into CSV and workbooks, while write_bytes writes its input
 * unchanged. Failures of the folder or of a write surface as ExportFailure.
 */
#include "app/services/export/export_writer.hpp"

#include <chrono>
#include <fstream>
#include <system_error>

#include "app/models/user_session.hpp"
#include "app/utils/dates.hpp"
#include "framework/export/csv.hpp"

namespace qn::services::exports {

namespace {

bool export_digit(char c) { return c >= '0' && c <= '9'; }

// A signed decimal number, optionally followed by " €" or " %" (the amounts and rates exports write).
bool reads_as_number(std::string_view text) {
  // At most one unit is removed, and only when something stands before it, so " %" alone is no
  // number. "-4.00 €" goes on as "-4.00".
  for (std::string_view unit : {std::string_view(" €"), std::string_view(" %")})
    if (text.size() > unit.size() && text.ends_with(unit)) {
      text.remove_suffix(unit.size());
      break;
    }
  std::size_t i = 0;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) ++i;
  const std::size_t digits_from = i;
  while (i < text.size() && export_digit(text[i])) ++i;
  if (i == digits_from) return false;
  if (i < text.size() && (text[i] == '.' || text[i] == ',')) {
    const std::size_t fraction_from = ++i;
    while (i < text.size() && export_digit(text[i])) ++i;
    // A separator needs digits after it: "3,5" passes, "3," does not.
    if (i == fraction_from) return false;
  }
  // The whole text must be used up. "-1+2" stops at the second sign, so it is not a number and
  // guarded puts an apostrophe before it.
  return i == text.size();
}

void guard_cell(xlsx::Cell& cell) {
  if (auto* text = std::get_if<std::string>(&cell)) *text = guarded(std::move(*text));
}

}  // namespace

std::string guarded(std::string text) {
  // A lone dash is how the exports write "none"; a spreadsheet reads it as text.
  if (text.empty() || text == "-") return text;
  // Only the first character decides; "a=1" is left alone.
  switch (text.front()) {
    case '=': case '+': case '-': case '@': case '\t': case '\r':
      if (!reads_as_number(text)) text.insert(text.begin(), '\'');
      break;
    default:
      break;
  }
  return text;
}

std::filesystem::path practice_area(const std::filesystem::path& folder, std::int64_t cabinet_id) {
  auto area = folder / ("cabinet_" + std::to_string(cabinet_id));
  std::error_code ec;
  // An existing folder is no error here, so repeated exports reuse it.
  std::filesystem::create_directories(area, ec);
  if (ec) throw ExportFailure("le dossier d'export n'est pas accessible.", "create_directories: " + ec.message());
  return area;
}

ExportTarget new_target(const std::filesystem::path& folder, std::int64_t cabinet_id, const std::string& prefix) {
  ExportTarget out;
  // The clock is read once, so the stored and the received name carry the same local time.
  out.download_stem = prefix + "_" + utils::file_stamp(utils::local_reading(std::chrono::system_clock::now()));
  out.stored_stem = practice_area(folder, cabinet_id) / (out.download_stem + "_" + models::new_uuid4());
  return out;
}

const char* content_type(const std::filesystem::path& file) {
  const auto ext = file.extension();
  // The comparison is exact, with the dot and in lower case.
  if (ext == ".xlsx") return "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";
  if (ext == ".pdf") return "application/pdf";
  return "text/csv; charset=utf-8";
}

void write_csv(const std::filesystem::path& path, const std::vector<std::vector<std::string>>& rows,
               bool byte_order_mark) {
  csv::Writer out(byte_order_mark);
  std::vector<std::string> cells;
  for (const auto& row : rows) {
    cells.clear();
    for (const auto& cell : row) cells.push_back(guarded(cell));
    out.row(cells);
  }
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file << out.text();
  // Closing flushes the buffer, so a late failure such as a full disk shows in the check below.
  // Testing before the close would miss it.
  file.close();
  if (!file) throw ExportFailure("le fichier n'a pas pu être écrit.", "écriture CSV: " + path.string());
}

void write_xlsx(const std::filesystem::path& path, std::vector<xlsx::Sheet> sheets) {
  // The sheets were taken by value, so guarding changes this copy and not the caller's.
  for (auto& sheet : sheets)
    for (auto& row : sheet.rows)
      for (auto& cell : row) guard_cell(cell);
  try {
    xlsx::write(path, sheets);
  } catch (const xlsx::Error& e) {
    throw ExportFailure("le fichier tableur n'a pas pu être écrit.", e.what());
  }
}

void write_xlsx(const std::filesystem::path& path, xlsx::FreeSheet sheet) {
  for (auto& placed : sheet.cells) guard_cell(placed.value);
  try {
    xlsx::write(path, sheet);
  } catch (const xlsx::Error& e) {
    throw ExportFailure("le fichier tableur n'a pas pu être écrit.", e.what());
  }
}

void write_bytes(const std::filesystem::path& path, std::string_view bytes, std::string reason) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  file.close();
  if (!file) throw ExportFailure(std::move(reason), "écriture: " + path.string());
}

}  // namespace qn::services::exports
