// A small WordprocessingML writer and modifier: a blank A4 document with the usual named styles and their
// list numbering, or an existing DOCX package opened from a file or bytes; paragraphs of formatted runs,
// tables, inline pictures, headers and footers, written as a DOCX package in memory or to a file. Elements
// are handles into the document that made them: they stay valid as long as the document lives and the
// element is not removed, and must not be used with another document.
//
// An opened package keeps every entry it did not change byte for byte (copied without recompression) and
// every piece of markup it does not know, so that a file saved by an office suite changes only where we
// wrote.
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
  // The run's text, line breaks as line feeds and tab stops as tabs.
  std::string text() const;
  // Direct formatting only: what the run's style gives is not looked up.
  bool is_bold() const;
  bool is_italic() const;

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
  friend class Container;
  Run(DocumentState* doc, pugi::xml_node_struct* node) : doc_(doc), node_(node) {}
  DocumentState* doc_;
  pugi::xml_node_struct* node_;
};

class Paragraph;
class Table;

// A top-level element of the body (or of a header, footer or cell): the anchor of insertions. The empty
// element stands for the end of its container.
class Element {
 public:
  Element() = default;
  pugi::xml_node_struct* node() const { return node_; }
  explicit operator bool() const { return node_ != nullptr; }
  bool is_paragraph() const;
  bool is_table() const;
  // Error when the element is not of that kind.
  Paragraph as_paragraph() const;
  Table as_table() const;

 protected:
  Element(DocumentState* doc, pugi::xml_node_struct* node) : doc_(doc), node_(node) {}
  DocumentState* doc_ = nullptr;
  pugi::xml_node_struct* node_ = nullptr;
};

class Paragraph : public Element {
 public:
  // Every run that shows text, in reading order: also those inside hyperlinks, insertions, smart tags,
  // custom markup, fields and content controls; never deleted ones.
  std::vector<Run> runs() const;
  Run add_run(std::string_view text = {});
  // The picture at the given width (its own pixel width at 96 dots an inch when none), height in proportion.
  Run add_picture(const Picture& picture, std::optional<double> width_cm = std::nullopt);
  // A named style of the document ("Heading 1", "List Bullet"...): a style the blank document knows is
  // added to an opened one that lacks it; Error for any other name the document lacks.
  Paragraph& style(std::string_view name);
  // The name of the paragraph's style ("Heading 1"), empty when it has none.
  std::string style_name() const;
  Paragraph& align(Align a);
  Paragraph& space_before(double points);
  Paragraph& space_after(double points);
  Paragraph& line_spacing(double multiple);  // 1.5 for one and a half lines
  Paragraph& indent_left(double cm);
  Paragraph& indent_first_line(double cm);
  Paragraph& bottom_border(const Border& b);
  // The concatenated text of its runs, line breaks as line feeds.
  std::string text() const;
  // The whole text goes into the first run, which keeps its formatting, and every other run loses its text
  // (a paragraph without runs gets one). What runs hold besides text (pictures, fields) stays.
  Paragraph& set_text(std::string_view text);

 private:
  friend class Document;
  friend class Cell;
  friend class Container;
  friend class Element;
  using Element::Element;
};

class Cell {
 public:
  // The cell's first paragraph (a cell always holds one).
  Paragraph paragraph();
  Paragraph add_paragraph();
  std::vector<Paragraph> paragraphs() const;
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
  // The cells a row really holds (a merged cell once); none outside the table.
  std::vector<Cell> row_cells(std::size_t row) const;

 private:
  friend class Container;
  friend class Element;
  Table(DocumentState* doc, pugi::xml_node_struct* node, std::size_t rows, std::size_t cols)
      : Element(doc, node), rows_(rows), cols_(cols) {}
  std::size_t rows_, cols_;
  // The last row reached: reading the rows in order walks the table once rather than once per row.
  mutable std::size_t cursor_row_ = 0;
  mutable pugi::xml_node_struct* cursor_tr_ = nullptr;
};

// Where paragraphs and tables go: the body, the header or the footer.
class Container {
 public:
  Paragraph add_paragraph(std::string_view text = {});
  // A grid of empty cells of equal width in a named table style ("Table Grid" by default).
  Table add_table(std::size_t rows, std::size_t cols, std::string_view style = "Table Grid");
  // Before the anchor, or at the end (before the body's section properties) for the empty element.
  Paragraph insert_paragraph_before(const Element& anchor, std::string_view text = {});
  Table insert_table_before(const Element& anchor, std::size_t rows, std::size_t cols,
                            std::string_view style = "Table Grid");
  // Top-level paragraphs and tables in order; other markup (section properties, bookmarks) is skipped.
  std::vector<Element> elements() const;
  std::vector<Paragraph> paragraphs() const;
  std::vector<Table> tables() const;
  // Takes the element out and answers the element that followed it: the place to insert at instead
  // (the body's section properties, or the empty element at the end).
  Element remove(const Element& element);

 private:
  friend class Document;
  friend class Section;
  Container(DocumentState* doc, pugi::xml_node_struct* node) : doc_(doc), node_(node) {}
  DocumentState* doc_;
  pugi::xml_node_struct* node_;  // w:body, w:hdr or w:ftr
};

// One section of the document: its header and footer parts, through its section properties.
class Section {
 public:
  // The parts of every reference (default, first page, even pages), in the order the section names them.
  std::vector<Container> headers() const;
  std::vector<Container> footers() const;

 private:
  friend class Document;
  Section(DocumentState* doc, pugi::xml_node_struct* node) : doc_(doc), node_(node) {}
  std::vector<Container> parts(const char* reference) const;
  DocumentState* doc_;
  pugi::xml_node_struct* node_;  // w:sectPr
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

  // An existing package; Error when it is no DOCX (not a ZIP, no main document, markup that does not parse).
  static Document open(const Bytes& package);
  static Document open(Bytes&& package);
  static Document open(const std::filesystem::path& path);

  Container body();
  // The default header and footer of the last section, made on first use and shown on every page.
  Container header();
  Container footer();
  // Sections in document order; the last one is the body's own.
  std::vector<Section> sections();

  Paragraph add_paragraph(std::string_view text = {}) { return body().add_paragraph(text); }
  Table add_table(std::size_t rows, std::size_t cols, std::string_view style = "Table Grid") {
    return body().add_table(rows, cols, style);
  }

  void set_margins(const PageMargins& m);
  bool has_style(std::string_view name) const;
  // Adds a style the blank document knows ("Table Grid", "List Bullet"...) to an opened document that
  // lacks it; Error for a name that is neither in the document nor known.
  void ensure_style(std::string_view name);

  Bytes to_bytes() const;
  // Creates the file's folders; Error on failure.
  void save(const std::filesystem::path& path) const;

 private:
  explicit Document(std::unique_ptr<DocumentState> state);
  std::unique_ptr<DocumentState> state_;
};

}  // namespace qn::docx
