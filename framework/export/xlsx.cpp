/*
 * Writes XLSX files through libxlsxwriter in three ways: tables on several sheets, one sheet of
 * freely placed cells, and a writer fed row by row. Each way records the longest content met in a
 * column while cells are written, turns it into a column width at the end, and then closes the
 * workbook, which is when the library puts the file together. The two write() functions keep the
 * cells in memory, while RowWriter uses the library's constant-memory mode and can only move down
 * the sheet. Library error codes are turned into Error.
 */
#include "framework/export/xlsx.hpp"

#include <algorithm>
#include <charconv>
#include <memory>
#include <mutex>

#include <xlsxwriter.h>

namespace qn::xlsx {

namespace {

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), which gives one per code
// point: "é" takes two bytes and counts once.
std::size_t utf8_characters(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

void check(lxw_error e, const char* what) {
  if (e != LXW_NO_ERROR) throw Error(std::string(what) + ": " + lxw_strerror(e));
}

// The library stamps each file with its creation date through the C library's gmtime, whose one result
// buffer the whole process shares (given a date of our own, it still goes through gmtime): workbooks
// written on several threads at once close one at a time.
lxw_error close_workbook(lxw_workbook* wb) {
  static std::mutex closing;
  std::lock_guard lock(closing);
  return workbook_close(wb);
}

// Closes the workbook when an exception leaves write() early. The result is dropped, since an
// error is already on its way; the normal path releases the owner and checks the result itself.
struct WorkbookCloser {
  void operator()(lxw_workbook* wb) const {
    if (wb) close_workbook(wb);
  }
};

}  // namespace

// Two characters of margin, then the cap: with a cap of 50, a longest text of 10 gives 12 and one
// of 60 gives 50.
double column_width(std::size_t longest_characters, double cap) {
  return std::min(static_cast<double>(longest_characters) + 2, cap);
}

std::string number_text(double value) {
  char buffer[64];
  // Gives the shortest digits that read back as the same value, whatever the locale: 0.1 stays
  // "0.1". No terminating null is written, so the length comes from the end pointer.
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, value);
  return std::string(buffer, r.ptr);
}

void write(const std::filesystem::path& path, const std::vector<Sheet>& sheets) {
  lxw_workbook_options options{};
  options.constant_memory = LXW_FALSE;
  std::unique_ptr<lxw_workbook, WorkbookCloser> owner(workbook_new_opt(path.string().c_str(), &options));
  if (!owner) throw Error("workbook_new: " + path.string());
  lxw_workbook* wb = owner.get();
  lxw_format* bold = workbook_add_format(wb);
  format_set_bold(bold);
  lxw_format* filled = workbook_add_format(wb);
  format_set_bold(filled);
  format_set_pattern(filled, LXW_PATTERN_SOLID);
  format_set_bg_color(filled, 0xCCCCCC);
  for (const auto& sheet : sheets) {
    lxw_worksheet* ws = workbook_add_worksheet(wb, sheet.name.c_str());
    if (!ws) throw Error("workbook_add_worksheet: nom de feuille refusé");
    std::size_t columns = sheet.header.size();
    // Rows may be longer than the header: sizing for the widest one keeps every index into longest
    // in range below.
    for (const auto& row : sheet.rows) columns = std::max(columns, row.size());
    std::vector<std::size_t> longest(columns, 0);
    lxw_format* head = sheet.header_fill ? filled : bold;
    for (std::size_t c = 0; c < sheet.header.size(); ++c) {
      check(worksheet_write_string(ws, 0, static_cast<lxw_col_t>(c), sheet.header[c].c_str(), head), "en-tête");
      longest[c] = utf8_characters(sheet.header[c]);
    }
    lxw_row_t r = 1;
    for (std::size_t i = 0; i < sheet.rows.size(); ++i) {
      const auto& row = sheet.rows[i];
      // Only the last row can be the total, and only its first cell turns bold, provided it holds
      // text.
      const bool total = sheet.total_row && i + 1 == sheet.rows.size();
      for (std::size_t c = 0; c < row.size(); ++c) {
        const auto col = static_cast<lxw_col_t>(c);
        if (const auto* text = std::get_if<std::string>(&row[c])) {
          // An empty text is left as a blank cell: the library refuses empty strings.
          if (!text->empty())
            check(worksheet_write_string(ws, r, col, text->c_str(), total && c == 0 ? bold : nullptr), "cellule");
          longest[c] = std::max(longest[c], utf8_characters(*text));
        } else {
          const double v = std::get<double>(row[c]);
          check(worksheet_write_number(ws, r, col, v, nullptr), "cellule");
          longest[c] = std::max(longest[c], number_text(v).size());
        }
      }
      ++r;
    }
    // A column with nothing but empty texts still gets a width of 2, the margin alone, unless the
    // cap is lower.
    for (std::size_t c = 0; c < columns; ++c)
      check(worksheet_set_column(ws, static_cast<lxw_col_t>(c), static_cast<lxw_col_t>(c),
                                 column_width(longest[c], sheet.max_width), nullptr),
            "largeur");
  }
  // Closing frees the workbook even when it reports an error, so ownership is given up first;
  // otherwise the owner would close it a second time when check() throws.
  lxw_workbook* raw = owner.release();
  check(close_workbook(raw), "workbook_close");
}

void write(const std::filesystem::path& path, const FreeSheet& sheet) {
  lxw_workbook_options options{};
  // Cells may come in any row order, which constant-memory mode would not allow.
  options.constant_memory = LXW_FALSE;
  std::unique_ptr<lxw_workbook, WorkbookCloser> owner(workbook_new_opt(path.string().c_str(), &options));
  if (!owner) throw Error("workbook_new: " + path.string());
  lxw_workbook* wb = owner.get();
  lxw_worksheet* ws = workbook_add_worksheet(wb, sheet.name.c_str());
  if (!ws) throw Error("workbook_add_worksheet: nom de feuille refusé");
  // One format per (bold, size, number format) met, made once.
  struct FreeFormat {
    bool bold;
    double size;
    std::string number_format;
    lxw_format* format;
  };
  std::vector<FreeFormat> formats;
  // Answers the format for a cell, or null for the default when it asks for nothing special; a
  // size of zero or less means no size was asked for. The formats belong to the workbook and go
  // with it.
  const auto format_of = [&](const PlacedCell& cell) -> lxw_format* {
    // A number format on a text cell is ignored, so such a cell shares the format of one without
    // it.
    const bool numbered = !cell.number_format.empty() && std::holds_alternative<double>(cell.value);
    // The conditional yields a temporary copy in both cases, and the reference keeps it alive to
    // the end of the lambda.
    const std::string& number_format = numbered ? cell.number_format : std::string();
    if (!cell.bold && cell.size <= 0 && number_format.empty()) return nullptr;
    for (const auto& known : formats)
      if (known.bold == cell.bold && known.size == cell.size && known.number_format == number_format) return known.format;
    lxw_format* f = workbook_add_format(wb);
    if (cell.bold) format_set_bold(f);
    if (cell.size > 0) format_set_font_size(f, cell.size);
    if (!number_format.empty()) format_set_num_format(f, number_format.c_str());
    formats.push_back({cell.bold, cell.size, number_format, f});
    return f;
  };
  std::vector<std::size_t> longest;
  for (const auto& cell : sheet.cells) {
    // Grows to the furthest column met: a first cell in column 4 makes five entries, and the
    // skipped columns stay at 0.
    if (longest.size() <= cell.column) longest.resize(cell.column + 1u, 0);
    lxw_format* format = format_of(cell);
    if (const auto* text = std::get_if<std::string>(&cell.value)) {
      if (!text->empty()) check(worksheet_write_string(ws, cell.row, cell.column, text->c_str(), format), "cellule");
      longest[cell.column] = std::max(longest[cell.column], utf8_characters(*text));
    } else {
      const double v = std::get<double>(cell.value);
      check(worksheet_write_number(ws, cell.row, cell.column, v, format), "cellule");
      // The displayed form, when the caller gives one, decides the width: 1234.5 counts 6
      // characters by itself, but 10 when shown as "1 234,50 €".
      longest[cell.column] =
          std::max(longest[cell.column], cell.shown.empty() ? number_text(v).size() : utf8_characters(cell.shown));
    }
  }
  for (std::size_t c = 0; c < longest.size(); ++c)
    check(worksheet_set_column(ws, static_cast<lxw_col_t>(c), static_cast<lxw_col_t>(c),
                               column_width(longest[c], sheet.max_width), nullptr),
          "largeur");
  lxw_workbook* raw = owner.release();
  check(close_workbook(raw), "workbook_close");
}


namespace {

std::size_t stream_characters(const std::string& s) {
  std::size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xC0) != 0x80) ++n;
  return n;
}

void stream_check(lxw_error e, const char* what) {
  if (e != LXW_NO_ERROR) throw Error(std::string(what) + ": " + lxw_strerror(e));
}

}  // namespace

// The state between calls. A null wb means there is nothing left to close, and next_row is the row
// the next call fills.
struct RowWriter::Impl {
  lxw_workbook* wb = nullptr;
  lxw_worksheet* ws = nullptr;
  lxw_format* head = nullptr;
  StreamOptions options;
  lxw_row_t next_row = 0;
  std::vector<std::size_t> longest;

  // Lengths are cut at counted_length, so one very long text cannot stretch its column: with a
  // limit of 40, a text of 500 characters counts as 40.
  void measure(std::size_t column, std::size_t length) {
    if (longest.size() <= column) longest.resize(column + 1, 0);
    longest[column] = std::max(longest[column], std::min(length, options.counted_length));
  }
};

RowWriter::RowWriter(const std::filesystem::path& path, const std::string& sheet_name, StreamOptions options)
    : impl_(std::make_unique<Impl>()) {
  impl_->options = options;
  lxw_workbook_options wo{};
  // The library keeps only the current row in memory and writes it out when a later one starts, so
  // a finished row cannot be changed.
  wo.constant_memory = LXW_TRUE;
  impl_->wb = workbook_new_opt(path.string().c_str(), &wo);
  if (!impl_->wb) throw Error("workbook_new: " + path.string());
  impl_->ws = workbook_add_worksheet(impl_->wb, sheet_name.c_str());
  if (!impl_->ws) throw Error("workbook_add_worksheet: nom de feuille refusé");
  impl_->head = workbook_add_format(impl_->wb);
  format_set_bold(impl_->head);
  format_set_font_color(impl_->head, options.header_font);
  format_set_pattern(impl_->head, LXW_PATTERN_SOLID);
  format_set_bg_color(impl_->head, options.header_fill);
}

RowWriter::~RowWriter() {
  // An abandoned workbook is still closed, so the library frees its temporary files; the caller removes
  // the half-written file.
  if (impl_ && impl_->wb) close_workbook(impl_->wb);
}

// The length a cell adds to its column's width. Zero and false count as nothing although they are
// written; true counts as the four letters of TRUE.
std::size_t RowWriter::counted(const StreamCell& cell) {
  if (const auto* text = std::get_if<std::string>(&cell)) return stream_characters(*text);
  if (const auto* number = std::get_if<double>(&cell)) return *number == 0 ? 0 : number_text(*number).size();
  if (const auto* truth = std::get_if<bool>(&cell)) return *truth ? 4 : 0;
  return 0;
}

// Writes at the current row rather than at row 0, so a header may follow single cells or other
// rows. Empty names leave a blank cell but still register their column.
void RowWriter::header(const std::vector<std::string>& names) {
  for (std::size_t c = 0; c < names.size(); ++c) {
    if (!names[c].empty())
      stream_check(worksheet_write_string(impl_->ws, impl_->next_row, static_cast<lxw_col_t>(c), names[c].c_str(),
                                          impl_->head),
                   "en-tête");
    impl_->measure(c, stream_characters(names[c]));
  }
  ++impl_->next_row;
}

void RowWriter::row(const std::vector<StreamCell>& cells) {
  // The row is taken before its cells are written, so a row that fails midway is not reused by the
  // next call.
  const lxw_row_t r = impl_->next_row++;
  for (std::size_t c = 0; c < cells.size(); ++c) {
    const auto col = static_cast<lxw_col_t>(c);
    const StreamCell& cell = cells[c];
    if (const auto* text = std::get_if<std::string>(&cell)) {
      // The library refuses empty strings: an empty text stays a blank cell.
      if (!text->empty()) stream_check(worksheet_write_string(impl_->ws, r, col, text->c_str(), nullptr), "cellule");
    } else if (const auto* number = std::get_if<double>(&cell)) {
      stream_check(worksheet_write_number(impl_->ws, r, col, *number, nullptr), "cellule");
    } else if (const auto* truth = std::get_if<bool>(&cell)) {
      stream_check(worksheet_write_boolean(impl_->ws, r, col, *truth ? 1 : 0, nullptr), "cellule");
    }
    // Also reached by a cell of no written kind, which stays blank and counts 0 but keeps its
    // column among those given a width.
    impl_->measure(c, counted(cell));
  }
}

// The text is not measured, so a long line here does not widen the first column.
void RowWriter::single_cell(const std::string& text) {
  stream_check(worksheet_write_string(impl_->ws, impl_->next_row++, 0, text.c_str(), nullptr), "cellule");
}

void RowWriter::close() {
  for (std::size_t c = 0; c < impl_->longest.size(); ++c) {
    // The margin is added before the minimum applies: with min_width 15, a longest of 10 gives 15
    // and one of 20 gives 22.
    const double width =
        static_cast<double>(std::max(impl_->longest[c] + 2, impl_->options.min_width));
    stream_check(worksheet_set_column(impl_->ws, static_cast<lxw_col_t>(c), static_cast<lxw_col_t>(c), width, nullptr),
                 "largeur");
  }
  lxw_workbook* wb = impl_->wb;
  // Cleared before closing so that the destructor does not close the workbook again, even if the
  // check below throws. No row may be written after this, as the sheet is freed with the workbook.
  impl_->wb = nullptr;
  stream_check(close_workbook(wb), "workbook_close");
}

}  // namespace qn::xlsx
