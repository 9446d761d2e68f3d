// Spreadsheet files (.xlsx) on libxlsxwriter: sheets of text and number cells under one header row in
// bold (optionally on a solid light-grey fill), each column as wide as its longest text in characters
// plus 2, up to a cap.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>
#include <variant>
#include <vector>

namespace qn::xlsx {

using Cell = std::variant<std::string, double>;

struct Sheet {
  std::string name;  // UTF-8, at most 31 characters, none of []:*?/\ (the format's rule)
  std::vector<std::string> header;
  std::vector<std::vector<Cell>> rows;
  bool header_fill = true;  // the header on a solid CCCCCC fill
  double max_width = 50;
  bool total_row = false;  // the last row is a total: its first cell in bold
};

// A sheet laid out by hand: each cell at its place (row and column from 0), bold and sized as given, every
// column as wide as its longest text plus 2, up to `max_width`.
struct PlacedCell {
  std::uint32_t row = 0;
  std::uint16_t column = 0;
  Cell value;
  bool bold = false;
  double size = 0;  // points; 0: the workbook's default
  // A number's display format ("0.00\" €\""; empty: the workbook's general format) and the text it then
  // shows, which its column's width counts (empty: the number's shortest form).
  std::string number_format = {};
  std::string shown = {};
};
struct FreeSheet {
  std::string name;
  std::vector<PlacedCell> cells;
  double max_width = 50;
};

// The library's refusal; its text is for the log, not for users.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Writes the workbook at `path` (replacing a file there); Error when the library refuses.
void write(const std::filesystem::path& path, const std::vector<Sheet>& sheets);

// Writes a one-sheet workbook of placed cells at `path`; Error when the library refuses.
void write(const std::filesystem::path& path, const FreeSheet& sheet);

// The width a column of these texts gets: the longest in characters (code points) plus 2, at most `cap`.
double column_width(std::size_t longest_characters, double cap);

// The text a number cell is measured by (shortest form, no trailing zeros).
std::string number_text(double value);


// A one-sheet spreadsheet written row by row on libxlsxwriter's constant-memory mode: each row goes to the
// library's temporary file as soon as the next one starts, so a sheet of any length costs the memory of
// one row. Column widths follow the longest value met (a running maximum), set when the file is closed.

// A cell of a streamed row: empty, text, number or truth value.
using StreamCell = std::variant<std::monostate, std::string, double, bool>;

struct StreamOptions {
  std::uint32_t header_fill = 0x4472C4;  // solid fill behind the header
  std::uint32_t header_font = 0xFFFFFF;  // bold header text in this colour
  std::size_t min_width = 10;            // no column narrower
  std::size_t counted_length = 50;       // a value's length counts at most this much
};

class RowWriter {
 public:
  // Creates the workbook at `path` (replacing a file there) with one sheet; Error when the library refuses.
  RowWriter(const std::filesystem::path& path, const std::string& sheet_name, StreamOptions options = {});
  ~RowWriter();
  RowWriter(const RowWriter&) = delete;
  RowWriter& operator=(const RowWriter&) = delete;

  void header(const std::vector<std::string>& names);
  void row(const std::vector<StreamCell>& cells);
  // A sheet with nothing but this text in A1.
  void single_cell(const std::string& text);
  // Sets the widths and writes the file; Error when the library refuses. Without it the file is abandoned.
  void close();

  // The length a value counts for its column's width: characters of a text, digits of a number, 4 for
  // true; 0 for an empty text, zero and false.
  static std::size_t counted(const StreamCell& cell);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace qn::xlsx
