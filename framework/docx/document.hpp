// A small WordprocessingML writer: a blank A4 document with the usual named styles and their list
// numbering, paragraphs of formatted runs, tables, inline pictures, one header and one footer, written as
// a DOCX package in memory or to a file. Elements are handles into the document that made them: they stay
// valid as long as the document lives, and must not be used with another document.
//
// Units are those a layout is written in: points for font sizes and spacing, centimetres for page
// margins, indents and picture widths, colours as red, green, blue or six hexadecimal digits.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace pugi {
struct xml_node_struct;
}

namespace qn::docx {

// A style name the document lacks, a picture it cannot read, a file it cannot write.
struct Error : std::runtime_error {
  using std::runtime_error::runtime_error;
};

using Bytes = std::vector<std::uint8_t>;

struct Rgb {
  std::uint8_t r = 0, g = 0, b = 0;
  std::string hex() const;  // "1E293B"
};

enum class Align { left, center, right, justify };

// A paragraph or cell border line; width in eighths of a point, colour as six hex digits or "auto".
struct Border {
  int width_eighths = 4;
  std::string color = "auto";
  int space_pt = 1;
};

// A PNG, JPEG or GIF file with its pixel size, read from its header.
struct Picture {
  Bytes data;
  std::string extension;  // "png", "jpeg" or "gif"
  int width_px = 0, height_px = 0;

  // Error when the bytes are none of the three formats or their header is cut short.
  static Picture from_bytes(Bytes data);
  static Picture from_file(const std::filesystem::path& path);
};

class Document;
struct DocumentState;

class Run {
 public:
  Run& bold(bool on = true);
  Run& italic(bool on = true);
  Run& underline(bool on = true);
  Run& size(double points);
  Run& color(Rgb c);
  Run& font(std::string_view name);
  // Appends text; a line feed becomes a line break and a tab a tab stop.
  Run& text(std::string_view s);
  Run& line_break();
  Run& page_break();

 private:
  friend class Paragraph;
  Run(DocumentState* doc, pugi::xml_node_struct* node) : doc_(doc), node_(node) {}
  DocumentState* doc_;
  pugi::xml_node_struct* node_;
};

// A top-level element of the body (or of a header, footer or cell): the anchor of insertions.
class Element {
 public:
  pugi::xml_node_struct* node() const { return node_; }

 protected:
  Element(DocumentState* doc, pugi::xml_node_struct* node) : doc_(doc), node_(node) {}
  DocumentState* doc_;
  pugi::xml_node_struct* node_;
};

class Paragraph : public Element {
 public:
  Run add_run(std::string_view text = {});
  // The picture at the given width (its own pixel width at 96 dots an inch when none), height in proportion.
  Run add_picture(const Picture& picture, std::optional<double> width_cm = std::nullopt);
  // A named style of the document ("Heading 1", "List Bullet"...); Error for a name it lacks.
  Paragraph& style(std::string_view name);
  Paragraph& align(Align a);
  Paragraph& space_before(double points);
  Paragraph& space_after(double points);
  Paragraph& line_spacing(double multiple);  // 1.5 for one and a half lines
  Paragraph& indent_left(double cm);
  Paragraph& indent_first_line(double cm);
  Paragraph& bottom_border(const Border& b);
  // The concatenated text of its runs, line breaks as line feeds.
  std::string text() const;

 private:
  friend class Document;
  friend class Cell;
  friend class Container;
  using Element::Element;
};

class Cell {
 public:
  // The cell's first paragraph (a cell always holds one).
  Paragraph paragraph();
  Paragraph add_paragraph();
  Cell& shading(std::string_view fill_hex);
  Cell& width(double cm);

 private:
  friend class Table;
  Cell(DocumentState* doc, pugi::xml_node_struct* node) : doc_(doc), node_(node) {}
  DocumentState* doc_;
  pugi::xml_node_struct* node_;
};

class Table : public Element {
 public:
  std::size_t rows() const { return rows_; }
  std::size_t cols() const { return cols_; }
  // Error outside the grid.
  Cell cell(std::size_t row, std::size_t col);

 private:
  friend class Container;
  Table(DocumentState* doc, pugi::xml_node_struct* node, std::size_t rows, std::size_t cols)
      : Element(doc, node), rows_(rows), cols_(cols) {}
  std::size_t rows_, cols_;
};

// Where paragraphs and tables go: the body, the header or the footer.
class Container {
 public:
  Paragraph add_paragraph(std::string_view text = {});
  // A grid of empty cells of equal width in a named table style ("Table Grid" by default).
  Table add_table(std::size_t rows, std::size_t cols, std::string_view style = "Table Grid");
  Paragraph insert_paragraph_before(const Element& anchor, std::string_view text = {});
  Table insert_table_before(const Element& anchor, std::size_t rows, std::size_t cols,
                            std::string_view style = "Table Grid");
  std::vector<Paragraph> paragraphs() const;

 private:
  friend class Document;
  Container(DocumentState* doc, pugi::xml_node_struct* node) : doc_(doc), node_(node) {}
  DocumentState* doc_;
  pugi::xml_node_struct* node_;  // w:body, w:hdr or w:ftr
};

struct PageMargins {
  double top_cm = 2.5, right_cm = 2.5, bottom_cm = 2.5, left_cm = 2.5;
};

struct DocumentOptions {
  std::string font = "Liberation Sans";
  double font_size = 11;
  std::string language = "fr-FR";
  PageMargins margins;
  std::string title, author;  // core properties
};

class Document {
 public:
  explicit Document(DocumentOptions options = {});
  ~Document();
  Document(Document&&) noexcept;
  Document& operator=(Document&&) noexcept;
  Document(const Document&) = delete;
  Document& operator=(const Document&) = delete;

  Container body();
  // Made on first use and shown on every page.
  Container header();
  Container footer();

  Paragraph add_paragraph(std::string_view text = {}) { return body().add_paragraph(text); }
  Table add_table(std::size_t rows, std::size_t cols, std::string_view style = "Table Grid") {
    return body().add_table(rows, cols, style);
  }

  void set_margins(const PageMargins& m);
  bool has_style(std::string_view name) const;

  Bytes to_bytes() const;
  // Creates the file's folders; Error on failure.
  void save(const std::filesystem::path& path) const;

 private:
  std::unique_ptr<DocumentState> state_;
};

}  // namespace qn::docx
