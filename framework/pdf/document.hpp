// A small PDF writer over cairo and pango: pages of one size with a header and footer drawn on every
// page, a flow of paragraphs (runs of plain and bold text, spacing, optional background) and tables
// inside the margins, and free drawing of text, rules and PNG pictures placed in centimetres from the
// page's bottom-left corner. Text is always plain: nothing a user typed is read as markup.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qn::pdf {

inline constexpr double kPointsPerCm = 72.0 / 2.54;
inline constexpr double cm(double v) { return v * kPointsPerCm; }

// A4 in points.
inline constexpr double kA4Width = 595.2756;
inline constexpr double kA4Height = 841.8898;

// Raised when cairo cannot write the document.
struct PdfError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

struct Rgb {
  double r = 0, g = 0, b = 0;
};
constexpr Rgb rgb(unsigned hex) {
  return {((hex >> 16) & 0xFF) / 255.0, ((hex >> 8) & 0xFF) / 255.0, (hex & 0xFF) / 255.0};
}

enum class Align { left, center, right };

struct Font {
  std::string family = "Helvetica";
  double size = 12;  // points
  bool bold = false;
  bool italic = false;
};

// A piece of a paragraph; a bold run is set in the bold face of the paragraph's font.
struct Run {
  std::string text;
  bool bold = false;
};

struct ParagraphStyle {
  Font font;
  Rgb color;
  Align align = Align::left;
  double leading = 0;  // distance between baselines in points; 0: the font's own
  double space_before = 0;
  double space_after = 0;
};

struct TableStyle {
  Font font;
  Rgb color;
  std::vector<double> widths;  // points, one per column
  Align align = Align::center;  // of the table within the frame
  double pad_x = 6, pad_top = 3, pad_bottom = 3;
  bool bold_first_column = false;
  bool bold_header = false;     // the first row
  const Rgb* header_background = nullptr;
  std::vector<Rgb> row_backgrounds;  // the body rows cycle through them; none: no background
  double grid_width = 0;             // 0: no grid
  Rgb grid_color;
  Align cell_align = Align::left;    // of the text within its cell
  // The first row's font, text colour and padding below its text, when not the table's own.
  const Font* header_font = nullptr;
  const Rgb* header_color = nullptr;
  double header_pad_bottom = -1;  // negative: pad_bottom
};

struct Margins {
  double left = cm(2), right = cm(2), top = cm(2), bottom = cm(2);  // points
};

class Canvas;

class Document {
 public:
  // Drawn on every page before its flow (header and footer); `page` counts from 1.
  using Decoration = std::function<void(Canvas& canvas, int page)>;

  explicit Document(Margins margins = {}, Decoration decoration = {}, double width = kA4Width,
                    double height = kA4Height);
  ~Document();
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  double frame_width() const;

  void spacer(double points);
  void paragraph(const std::vector<Run>& runs, const ParagraphStyle& style, const Rgb* background = nullptr,
                 double background_padding = 0);
  void paragraph(std::string_view text, const ParagraphStyle& style, const Rgb* background = nullptr,
                 double background_padding = 0);
  // Rows of cells; a row taller than what is left of the page starts a new one.
  void table(const std::vector<std::vector<std::string>>& rows, const TableStyle& style);

  // Ends the last page and answers the PDF's bytes. PdfError when cairo failed.
  std::string finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Free drawing on the current page; positions in centimetres from the bottom-left corner.
class Canvas {
 public:
  // Text on the baseline `y`; `x` is its left end, centre or right end as `align` says.
  void text(double x, double y, std::string_view text, const Font& font, const Rgb& color, Align align = Align::left);
  void rule(double x1, double y1, double x2, double y2, double width_points, const Rgb& color);
  // A PNG stretched to `width` × `height` with its lower-left corner at (x, y); false when the bytes are
  // no PNG cairo reads.
  bool png(const std::vector<std::uint8_t>& data, double x, double y, double width, double height);
  double page_width_cm() const;
  double page_height_cm() const;

 private:
  friend class Document;
  explicit Canvas(void* cr, double page_width, double page_height) : cr_(cr), width_(page_width), height_(page_height) {}
  void* cr_;
  double width_, height_;
};

}  // namespace qn::pdf
