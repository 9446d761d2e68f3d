/*
 * Builds a PDF in memory: cairo draws on a stream surface that appends its output to a string, and
 * Pango lays out and measures the text. Paragraphs and table rows are measured first and then
 * placed at a cursor running down from the top margin; a block that does not fit starts a new page
 * with its decoration. Canvas drawing leaves the cursor alone and flips centimetre positions from
 * the bottom edge into cairo's top-down points. finish() comes last, since it closes the surface
 * and moves the bytes out.
 */
#include "framework/pdf/document.hpp"

#include <algorithm>

#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>

namespace qn::pdf {

namespace {

struct LayoutFree {
  void operator()(PangoLayout* l) const { g_object_unref(l); }
};
using Layout = std::unique_ptr<PangoLayout, LayoutFree>;

cairo_t* cairo_of(void* cr) { return static_cast<cairo_t*>(cr); }

PangoAlignment pango_alignment(Align align) {
  switch (align) {
    case Align::center:
      return PANGO_ALIGN_CENTER;
    case Align::right:
      return PANGO_ALIGN_RIGHT;
    case Align::left:
      break;
  }
  return PANGO_ALIGN_LEFT;
}

// A layout of plain text (never markup) with its bold runs as attributes; `width` <= 0: no wrapping.
Layout make_layout(cairo_t* cr, const std::vector<Run>& runs, const Font& font, double width, Align align) {
  Layout layout(pango_cairo_create_layout(cr));
  PangoFontDescription* desc = pango_font_description_new();
  pango_font_description_set_family(desc, font.family.c_str());
  pango_font_description_set_weight(desc, font.bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
  pango_font_description_set_style(desc, font.italic ? PANGO_STYLE_OBLIQUE : PANGO_STYLE_NORMAL);
  // Absolute size: one Pango unit per PDF point whatever the context's resolution.
  pango_font_description_set_absolute_size(desc, font.size * PANGO_SCALE);
  // Pango copies the description, so ours can be freed right after.
  pango_layout_set_font_description(layout.get(), desc);
  pango_font_description_free(desc);
  if (width > 0) {
    pango_layout_set_width(layout.get(), static_cast<int>(width * PANGO_SCALE));
    // Breaks between words first and inside a word only when it is wider than the line, so a long
    // token stays within the width.
    pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
  }
  pango_layout_set_alignment(layout.get(), pango_alignment(align));
  std::string text;
  PangoAttrList* attrs = pango_attr_list_new();
  for (const auto& run : runs) {
    // Pango counts attribute ranges in bytes, as size() does: runs "Total " and bold "12" give the
    // range 6 to 8.
    const auto start = static_cast<guint>(text.size());
    text += run.text;
    if (run.bold && !font.bold && !run.text.empty()) {
      PangoAttribute* a = pango_attr_weight_new(PANGO_WEIGHT_BOLD);
      a->start_index = start;
      a->end_index = static_cast<guint>(text.size());
      // The list takes ownership of the attribute, so it is not freed here.
      pango_attr_list_insert(attrs, a);
    }
  }
  pango_layout_set_text(layout.get(), text.data(), static_cast<int>(text.size()));
  pango_layout_set_attributes(layout.get(), attrs);
  pango_attr_list_unref(attrs);
  return layout;
}

double layout_height(PangoLayout* layout) {
  int w = 0, h = 0;
  pango_layout_get_size(layout, &w, &h);
  return static_cast<double>(h) / PANGO_SCALE;
}

double layout_width(PangoLayout* layout) {
  int w = 0, h = 0;
  pango_layout_get_size(layout, &w, &h);
  return static_cast<double>(w) / PANGO_SCALE;
}

// (x, y) is the top-left corner of the layout, not a baseline.
void show(cairo_t* cr, PangoLayout* layout, double x, double y, const Rgb& color) {
  cairo_set_source_rgb(cr, color.r, color.g, color.b);
  cairo_move_to(cr, x, y);
  pango_cairo_show_layout(cr, layout);
}

// cairo calls this with successive pieces of the file; `closure` is Impl::bytes, which must stay
// alive as long as the surface can write.
cairo_status_t append_to_string(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

struct PngSource {
  const std::vector<std::uint8_t>* data;
  std::size_t at = 0;
};

cairo_status_t read_png(void* closure, unsigned char* out, unsigned int length) {
  auto* src = static_cast<PngSource*>(closure);
  // cairo wants exactly `length` bytes, so a shorter rest is an error, not a partial read. `at`
  // never passes the size, so the subtraction cannot wrap.
  if (src->data->size() - src->at < length) return CAIRO_STATUS_READ_ERROR;
  std::copy_n(src->data->begin() + static_cast<std::ptrdiff_t>(src->at), length, out);
  src->at += length;
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

struct Document::Impl {
  std::string bytes;
  Margins margins;
  Decoration decoration;
  double width, height;
  cairo_surface_t* surface = nullptr;
  cairo_t* cr = nullptr;
  double y = 0;  // from the top edge, points
  int page = 0;

  double frame_width() const { return width - margins.left - margins.right; }

  // Does not emit the previous page; the caller must have shown it already.
  void start_page() {
    ++page;
    y = margins.top;
    if (decoration) {
      // Keeps the colours and line widths set by the decoration from leaking into the flow.
      cairo_save(cr);
      Canvas canvas(cr, width, height);
      decoration(canvas, page);
      cairo_restore(cr);
    }
  }

  void new_page_if_needed(double needed) {
    // On default A4 the limit is 841.89 - 56.69 = 785.20 points, so 20 points at y = 780 move to a
    // new page. At the top margin no break is made: a block taller than the page would fit no
    // better on the next one.
    if (y + needed > height - margins.bottom && y > margins.top) {
      cairo_show_page(cr);
      start_page();
    }
  }
};

Document::Document(Margins margins, Decoration decoration, double width, double height)
    : impl_(std::make_unique<Impl>()) {
  impl_->margins = margins;
  impl_->decoration = std::move(decoration);
  impl_->width = width;
  impl_->height = height;
  impl_->surface = cairo_pdf_surface_create_for_stream(&append_to_string, &impl_->bytes, width, height);
  impl_->cr = cairo_create(impl_->surface);
  // Runs the decoration for page 1, so the margins, size and context must be set by now.
  impl_->start_page();
}

// Without a finish() call, destroying the surface completes the file and may still write to
// `bytes`, which lives until impl_ is released after this body.
Document::~Document() {
  cairo_destroy(impl_->cr);
  cairo_surface_destroy(impl_->surface);
}

double Document::frame_width() const { return impl_->frame_width(); }

// No page break here; the next block's check sees the moved cursor.
void Document::spacer(double points) { impl_->y += points; }

void Document::paragraph(std::string_view text, const ParagraphStyle& style, const Rgb* background,
                         double background_padding) {
  paragraph(std::vector<Run>{{std::string(text), false}}, style, background, background_padding);
}

void Document::paragraph(const std::vector<Run>& runs, const ParagraphStyle& style, const Rgb* background,
                         double background_padding) {
  auto& d = *impl_;
  auto layout = make_layout(d.cr, runs, style.font, d.frame_width(), style.align);
  double h = layout_height(layout.get());
  if (style.leading > 0) {
    const int lines = std::max(1, pango_layout_get_line_count(layout.get()));
    if (lines > 1) {
      const double natural = h / lines;
      // Pango adds spacing between lines, so only the difference is set: 3 lines in 42 points are
      // 14 each, and a leading of 18 gives 4 points of spacing and a height of 54.
      pango_layout_set_spacing(layout.get(), static_cast<int>((style.leading - natural) * PANGO_SCALE));
    }
    h = lines * style.leading;
  }
  d.y += style.space_before;
  // The paragraph moves as a whole. A break resets the cursor, so space_before is dropped at the
  // top of the new page.
  d.new_page_if_needed(h + style.space_after);
  if (background) {
    cairo_set_source_rgb(d.cr, background->r, background->g, background->b);
    // The padding grows the rectangle outwards and does not move the cursor, so it can reach into
    // the margins and neighbouring blocks.
    cairo_rectangle(d.cr, d.margins.left - background_padding, d.y - background_padding,
                    d.frame_width() + 2 * background_padding, h + 2 * background_padding);
    cairo_fill(d.cr);
  }
  show(d.cr, layout.get(), d.margins.left, d.y, style.color);
  d.y += h + style.space_after;
}

// The widths decide the number of columns: surplus cells are ignored and missing ones are drawn
// empty. The first row is drawn once, not repeated after a page break.
void Document::table(const std::vector<std::vector<std::string>>& rows, const TableStyle& style) {
  auto& d = *impl_;
  double total = 0;
  for (double w : style.widths) total += w;
  double x0 = d.margins.left;
  if (style.align == Align::center) x0 += (d.frame_width() - total) / 2;
  if (style.align == Align::right) x0 += d.frame_width() - total;
  // Counts the rows without header background, so the colour cycle starts after a filled header;
  // an unfilled first row takes part in it.
  std::size_t body_row = 0;
  for (std::size_t r = 0; r < rows.size(); ++r) {
    const auto& row = rows[r];
    std::vector<Layout> cells;
    double h = 0;
    for (std::size_t c = 0; c < style.widths.size(); ++c) {
      Font font = r == 0 && style.header_font ? *style.header_font : style.font;
      if ((c == 0 && style.bold_first_column) || (r == 0 && style.bold_header)) font.bold = true;
      const std::string text = c < row.size() ? row[c] : std::string();
      // A column of 80 points with pad_x 6 leaves 68 for the text.
      cells.push_back(make_layout(d.cr, {{text, false}}, font, style.widths[c] - 2 * style.pad_x, style.cell_align));
      h = std::max(h, layout_height(cells.back().get()));
    }
    const double pad_bottom = r == 0 && style.header_pad_bottom >= 0 ? style.header_pad_bottom : style.pad_bottom;
    const double row_h = style.pad_top + h + pad_bottom;
    // Must come before any drawing of the row, since it can move d.y to a new page.
    d.new_page_if_needed(row_h);
    const bool header = r == 0 && style.header_background;
    const Rgb* fill = header ? style.header_background : nullptr;
    if (!header && !style.row_backgrounds.empty()) fill = &style.row_backgrounds[body_row % style.row_backgrounds.size()];
    if (!header) ++body_row;
    if (fill) {
      cairo_set_source_rgb(d.cr, fill->r, fill->g, fill->b);
      cairo_rectangle(d.cr, x0, d.y, total, row_h);
      cairo_fill(d.cr);
    }
    double x = x0;
    for (std::size_t c = 0; c < cells.size(); ++c) {
      show(d.cr, cells[c].get(), x + style.pad_x, d.y + style.pad_top,
           r == 0 && style.header_color ? *style.header_color : style.color);
      if (style.grid_width > 0) {
        cairo_set_source_rgb(d.cr, style.grid_color.r, style.grid_color.g, style.grid_color.b);
        cairo_set_line_width(d.cr, style.grid_width);
        // The stroke is centred on the cell's edge, so neighbouring cells draw their shared border
        // in the same place.
        cairo_rectangle(d.cr, x, d.y, style.widths[c], row_h);
        cairo_stroke(d.cr);
      }
      x += style.widths[c];
    }
    d.y += row_h;
  }
}

std::string Document::finish() {
  auto& d = *impl_;
  cairo_show_page(d.cr);
  // Makes cairo write the rest of the file through append_to_string; `bytes` is complete only
  // after this.
  cairo_surface_finish(d.surface);
  if (cairo_surface_status(d.surface) != CAIRO_STATUS_SUCCESS)
    throw PdfError(std::string("PDF: ") + cairo_status_to_string(cairo_surface_status(d.surface)));
  return std::move(d.bytes);
}

void Canvas::text(double x, double y, std::string_view text, const Font& font, const Rgb& color, Align align) {
  cairo_t* cr = cairo_of(cr_);
  auto layout = make_layout(cr, {{std::string(text), false}}, font, 0, Align::left);
  // Pango measures the baseline from the layout's top, while show() wants the top. For y = 2 cm on
  // A4 and a baseline of 11 points, the top is 841.89 - 56.69 - 11 = 774.20.
  const double baseline = static_cast<double>(pango_layout_get_baseline(layout.get())) / PANGO_SCALE;
  double left = cm(x);
  if (align == Align::center) left -= layout_width(layout.get()) / 2;
  if (align == Align::right) left -= layout_width(layout.get());
  show(cr, layout.get(), left, height_ - cm(y) - baseline, color);
}

void Canvas::rule(double x1, double y1, double x2, double y2, double width_points, const Rgb& color) {
  cairo_t* cr = cairo_of(cr_);
  cairo_set_source_rgb(cr, color.r, color.g, color.b);
  cairo_set_line_width(cr, width_points);
  cairo_move_to(cr, cm(x1), height_ - cm(y1));
  cairo_line_to(cr, cm(x2), height_ - cm(y2));
  cairo_stroke(cr);
}

bool Canvas::png(const std::vector<std::uint8_t>& data, double x, double y, double width, double height) {
  PngSource src{&data};
  cairo_surface_t* image = cairo_image_surface_create_from_png_stream(&read_png, &src);
  // cairo reports failure through the surface's status, not a null pointer; the size checks also
  // keep the scale below from dividing by zero.
  const bool ok = cairo_surface_status(image) == CAIRO_STATUS_SUCCESS && cairo_image_surface_get_width(image) > 0 &&
                  cairo_image_surface_get_height(image) > 0;
  if (ok) {
    cairo_t* cr = cairo_of(cr_);
    cairo_save(cr);
    cairo_translate(cr, cm(x), height_ - cm(y) - cm(height));
    // From pixels to points: 200 pixels over 5 cm (141.73 points) scale by about 0.709. The image
    // is set as source afterwards so that it takes this transformation.
    cairo_scale(cr, cm(width) / cairo_image_surface_get_width(image), cm(height) / cairo_image_surface_get_height(image));
    cairo_set_source_surface(cr, image, 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
  }
  cairo_surface_destroy(image);
  return ok;
}

double Canvas::page_width_cm() const { return width_ / kPointsPerCm; }
double Canvas::page_height_cm() const { return height_ / kPointsPerCm; }

}  // namespace qn::pdf
