/*
 * Draws up to four DEM charts, given as chart-library JSON, into one PNG. render_dem_charts_png
 * picks a chart for each measure and turns it into plain structures through series_of, shapes_of
 * and notes_of, which cap counts and clamp values; draw_cell then works only with those
 * structures. Missing or odd numbers are carried as NaN and skipped when drawn. Within a cell the
 * order is fixed: ranges first, then grid, series, lines and notes, since each layer covers the
 * one before and all share the same scale. Drawing goes through one cairo context, whose state
 * passes from step to step.
 */
#include "app/services/records/dem_chart_image.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <utility>
#include <vector>

#include <cairo.h>
#include <pango/pangocairo.h>
#include <nlohmann/json.hpp>

#include "framework/http/json_body.hpp"
#include "framework/text/utf8.hpp"

namespace qn::dem_test {

using Json = nlohmann::ordered_json;

namespace {

// Channels run from 0 to 1, as cairo takes them; the default is opaque black.
struct Rgba {
  double r = 0, g = 0, b = 0, a = 1;
};

// The colours the chart documents use: "#rrggbb", "rgba(r,g,b,a)", "rgb(r,g,b)" and a few names.
Rgba chart_colour(std::string_view s, Rgba fallback) {
  const auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  // Each pair of digits makes one channel: in "#3b82f6" the first is 3 * 16 + 11 = 59, stored as
  // 59 / 255. One character that is no hex digit sends back the fallback for the whole colour.
  if (s.size() == 7 && s[0] == '#') {
    int v[6];
    for (int i = 0; i < 6; ++i)
      if ((v[i] = hex(s[static_cast<std::size_t>(i) + 1])) < 0) return fallback;
    return {(v[0] * 16 + v[1]) / 255.0, (v[2] * 16 + v[3]) / 255.0, (v[4] * 16 + v[5]) / 255.0, 1};
  }
  if (s.starts_with("rgba(") || s.starts_with("rgb(")) {
    double r = 0, g = 0, b = 0, a = 1;
    // Copied because sscanf needs a terminating zero, which a string_view does not promise.
    const std::string text(s);
    // The fourth character tells the two forms apart, and the prefix test above ensures it exists.
    // Three numbers are enough: an "rgba" text without its alpha keeps the opaque default of 1.
    const int n = s[3] == 'a' ? std::sscanf(text.c_str(), "rgba(%lf,%lf,%lf,%lf)", &r, &g, &b, &a)
                              : std::sscanf(text.c_str(), "rgb(%lf,%lf,%lf)", &r, &g, &b);
    if (n < 3) return fallback;
    return {r / 255, g / 255, b / 255, std::clamp(a, 0.0, 1.0)};
  }
  struct Named {
    std::string_view name;
    Rgba colour;
  };
  static constexpr Named kNamed[] = {{"red", {1, 0, 0, 1}},         {"green", {0, 0.5, 0, 1}},
                                     {"blue", {0, 0, 1, 1}},        {"orange", {1, 0.647, 0, 1}},
                                     {"black", {0, 0, 0, 1}},       {"gray", {0.5, 0.5, 0.5, 1}},
                                     {"grey", {0.5, 0.5, 0.5, 1}},  {"purple", {0.5, 0, 0.5, 1}}};
  // Names are matched exactly, in small letters; an unknown one, or an empty text, ends at the
  // fallback.
  for (const auto& n : kNamed)
    if (n.name == s) return n.colour;
  return fallback;
}

std::string text_of(const Json& v, const char* key) {
  // `find` answers the end for a value that is not an object, so the readers built on this accept
  // any JSON value and see its fields as missing.
  const auto it = v.find(key);
  return it != v.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The first points of a series, each clamped so that the distances between them stay finite doubles.
std::vector<double> numbers(const Json& series, const char* key) {
  std::vector<double> out;
  const auto it = series.find(key);
  if (it == series.end() || !it->is_array()) return out;
  out.reserve(std::min(it->size(), kMaxChartPoints));
  for (const auto& v : *it) {
    if (out.size() == kMaxChartPoints) break;
    // A null or a text keeps its place as NaN instead of being dropped, so that the x and y of
    // later points stay paired by index.
    out.push_back(v.is_number() ? std::clamp(v.get<double>(), -kMaxChartValue, kMaxChartValue)
                                : std::numeric_limits<double>::quiet_NaN());
  }
  return out;
}

// After series_of, x and y have the same length, which lets the drawing loops index both with one
// counter. Either value of a pair may be NaN.
struct Series {
  bool bar = false;
  std::vector<double> x, y;
  std::string mode, fill;
  Rgba line{0.3, 0.47, 0.66, 1}, fill_colour{0.3, 0.47, 0.66, 0.5}, marker{0.3, 0.47, 0.66, 1};
  double marker_size = 6;
};

Series series_of(const Json& s) {
  Series out;
  // Everything that is not "scatter" is drawn as bars, including a series that names no type.
  out.bar = text_of(s, "type") != "scatter";
  out.x = numbers(s, "x");
  out.y = numbers(s, "y");
  if (out.x.empty()) {  // the chart library numbers the points itself
    for (std::size_t i = 0; i < out.y.size(); ++i) out.x.push_back(static_cast<double>(i));
  }
  // Cut to the shorter list: five x values with three y values leave three points.
  out.x.resize(std::min(out.x.size(), out.y.size()));
  out.y.resize(out.x.size());
  out.mode = text_of(s, "mode");
  // The count is taken after the trimming: 19 points show lines and markers, 20 show lines alone.
  if (out.mode.empty()) out.mode = out.x.size() < 20 ? "lines+markers" : "lines";
  out.fill = text_of(s, "fill");
  // The line colour has to be read first, because the marker and the fill both fall back on it.
  if (auto l = s.find("line"); l != s.end() && l->is_object()) out.line = chart_colour(text_of(*l, "color"), out.line);
  if (auto m = s.find("marker"); m != s.end() && m->is_object()) {
    out.marker = chart_colour(text_of(*m, "color"), out.line);
    if (auto size = m->find("size"); size != m->end() && size->is_number())
      out.marker_size = std::clamp(size->get<double>(), 1.0, 40.0);
  } else {
    out.marker = out.line;
  }
  // Without a usable fill colour the area takes the line's colour at half opacity.
  out.fill_colour = chart_colour(text_of(s, "fillcolor"), Rgba{out.line.r, out.line.g, out.line.b, 0.5});
  return out;
}

// A line of the layout: the patient's value and the limits of the normal zone on the distribution curves.
// Coordinates are data values, or fractions of the plotting box where the axis reference ends in "domain"
// or is "paper".
struct Shape {
  double x0 = 0, x1 = 0, y0 = 0, y1 = 0;
  bool x_box = false, y_box = false, dashed = false;
  Rgba colour{0.27, 0.27, 0.27, 1};
};

// A note of the layout (the patient's figures), pointing at (x, y) from (ax, ay) pixels away.
struct Note {
  double x = 0, y = 0, ax = 0, ay = 0;
  bool arrow = false;
  std::vector<std::string> lines;
};

// Callers that must know whether a number was present pass NaN as the fallback and test the
// result. A number that is not finite is treated as missing, and the rest are clamped.
double number_of(const Json& v, const char* key, double fallback) {
  const auto it = v.find(key);
  if (it == v.end() || !it->is_number()) return fallback;
  const double d = it->get<double>();
  return std::isfinite(d) ? std::clamp(d, -kMaxChartValue, kMaxChartValue) : fallback;
}

bool box_reference(const Json& v, const char* key) {
  const std::string ref = text_of(v, key);
  // The suffix test accepts references such as "x domain" as well as "paper"; anything else, or no
  // reference at all, means data values.
  return ref == "paper" || ref.ends_with("domain");
}

std::vector<Shape> shapes_of(const Json& layout) {
  std::vector<Shape> out;
  const auto it = layout.find("shapes");
  if (it == layout.end() || !it->is_array()) return out;
  for (const auto& s : *it) {
    // The limit counts the lines kept, not the entries read, so skipped entries do not use it up.
    if (out.size() == kMaxChartSeries) break;
    if (!s.is_object() || text_of(s, "type") != "line") continue;
    Shape shape;
    shape.x0 = number_of(s, "x0", std::nan(""));
    shape.x1 = number_of(s, "x1", std::nan(""));
    shape.y0 = number_of(s, "y0", std::nan(""));
    shape.y1 = number_of(s, "y1", std::nan(""));
    // A line needs all four coordinates; with one missing there is no sensible default, so it is
    // dropped.
    if (!std::isfinite(shape.x0) || !std::isfinite(shape.x1) || !std::isfinite(shape.y0) || !std::isfinite(shape.y1))
      continue;
    shape.x_box = box_reference(s, "xref");
    shape.y_box = box_reference(s, "yref");
    if (auto l = s.find("line"); l != s.end() && l->is_object()) {
      shape.colour = chart_colour(text_of(*l, "color"), shape.colour);
      const std::string dash = text_of(*l, "dash");
      // Every style other than "solid" is drawn with the same dash pattern.
      shape.dashed = !dash.empty() && dash != "solid";
    }
    out.push_back(shape);
  }
  return out;
}

// The note's text cut in lines at "<br>", each line at most kMaxNoteLine bytes on a character boundary.
std::vector<std::string> note_lines(std::string_view text) {
  constexpr std::size_t kMaxNoteLines = 10, kMaxNoteLine = 120;
  std::vector<std::string> out;
  while (out.size() < kMaxNoteLines) {
    const auto br = text.find("<br>");
    std::string_view line = text.substr(0, br);
    std::size_t cut = 0;
    while (cut < line.size()) {
      const std::size_t n = text::utf8_char_length(line, cut);
      // The cut falls before a character that would pass the limit: after 119 bytes a two-byte
      // letter would reach 121, so the line stops at 119. A length of 0 also ends the line there.
      if (n == 0 || cut + n > kMaxNoteLine) break;
      cut += n;
    }
    out.emplace_back(line.substr(0, cut));
    if (br == std::string_view::npos) break;
    // Skips the four characters of "<br>" itself.
    text.remove_prefix(br + 4);
  }
  return out;
}

std::vector<Note> notes_of(const Json& layout) {
  std::vector<Note> out;
  const auto it = layout.find("annotations");
  if (it == layout.end() || !it->is_array()) return out;
  for (const auto& a : *it) {
    if (out.size() == kMaxChartSeries) break;
    if (!a.is_object()) continue;
    Note note;
    note.x = number_of(a, "x", std::nan(""));
    note.y = number_of(a, "y", std::nan(""));
    if (!std::isfinite(note.x) || !std::isfinite(note.y)) continue;
    const auto arrow = a.find("showarrow");
    // An arrow is shown unless the note says false outright; a missing or non-boolean value counts
    // as yes.
    note.arrow = arrow == a.end() || !arrow->is_boolean() || arrow->get<bool>();
    // Offsets in pixels of the browser's chart, kept within what a cell can show.
    note.ax = note.arrow ? std::clamp(number_of(a, "ax", -10), -200.0, 200.0) : 0;
    // Pixels grow downwards, so the default offsets of -10 and -30 put the arrow's tail above and
    // a little left of the point. Without an arrow both offsets are 0 and the box is placed from
    // the point itself.
    note.ay = note.arrow ? std::clamp(number_of(a, "ay", -30), -200.0, 200.0) : 0;
    note.lines = note_lines(text_of(a, "text"));
    out.push_back(std::move(note));
  }
  return out;
}

// What one cell draws: the chart's series, then the lines and notes of its layout over them.
struct Cell {
  std::vector<Series> series;
  std::vector<Shape> shapes;
  std::vector<Note> notes;
};

}  // namespace

// Picks a step of 1, 2, 5 or 10 times a power of ten that gives about five intervals, and answers
// its multiples within the range. For 0 to 12 the raw step is 2.4 and the power is 1, so the step
// becomes 5 and the ticks are 0, 5 and 10.
std::vector<double> chart_ticks(double low, double high) {
  std::vector<double> out;
  const double span = high - low;
  // An empty or reversed range, or one that is not finite, has no ticks; this also keeps the
  // logarithm below from seeing zero or less.
  if (!std::isfinite(span) || span <= 0) return out;
  const double raw = span / 5;
  const double magnitude = std::pow(10, std::floor(std::log10(raw)));
  double step = magnitude;
  for (double m : {1.0, 2.0, 5.0, 10.0})
    if (raw <= m * magnitude) {
      step = m * magnitude;
      break;
    }
  // A step below the spacing of doubles at either end would not move from one tick to the next.
  if (!std::isfinite(step) || step <= 0 || low + step == low || high - step == high) return out;
  const double first = std::ceil(low / step);
  // The small allowance keeps a last tick that rounding puts just below a whole number. For a
  // range up to 0.3 with a step of 0.1 the division gives 2.9999999999999996, which would lose the
  // tick at 0.3.
  const double last = std::floor(high / step + 1e-9);
  if (!std::isfinite(first) || !std::isfinite(last) || last < first || last - first >= kMaxChartTicks) return out;
  // Counted, then each computed from its index: no sum of steps to stall or drift.
  const auto count = static_cast<std::size_t>(last - first) + 1;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double t = (first + static_cast<double>(i)) * step;
    // A value that differs from zero only by rounding is set to exactly 0, so that its label reads
    // "0".
    out.push_back(std::abs(t) < step * 1e-9 ? 0 : t);
  }
  return out;
}

namespace {

std::string tick_label(double v) {
  char buf[32];
  // "%g" keeps six significant digits and drops trailing zeros, so 2.5 prints as "2.5" and 10 as
  // "10".
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// Borrows the cairo context without owning it, so a painter must not outlive the context it was
// given.
class Painter {
 public:
  explicit Painter(cairo_t* cr) : cr_(cr) {}

  // Text at (x, y): `align` 0 left, 0.5 centred, 1 right of x; y is the top, or the middle when `middle`.
  void text(std::string_view s, double x, double y, double size, double align, bool bold = false, bool middle = false) {
    PangoLayout* layout = pango_cairo_create_layout(cr_);
    PangoFontDescription* desc = pango_font_description_new();
    pango_font_description_set_family(desc, "Liberation Sans, DejaVu Sans, sans-serif");
    pango_font_description_set_weight(desc, bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    // An absolute size is in pixels, independent of screen resolution, and Pango counts it in
    // units of 1/PANGO_SCALE.
    pango_font_description_set_absolute_size(desc, size * PANGO_SCALE);
    pango_layout_set_font_description(layout, desc);
    // The layout keeps its own copy of the description, so this one can be released at once.
    pango_font_description_free(desc);
    pango_layout_set_text(layout, s.data(), static_cast<int>(s.size()));
    int w = 0, h = 0;
    pango_layout_get_pixel_size(layout, &w, &h);
    cairo_set_source_rgb(cr_, 0.16, 0.16, 0.16);
    // The layout is drawn from its top left corner, so the alignment moves x back by a share of
    // the width: a text 40 wide, right-aligned at 100, starts at 60.
    cairo_move_to(cr_, x - align * w, middle ? y - h / 2.0 : y);
    pango_cairo_show_layout(cr_, layout);
    g_object_unref(layout);
  }

  // The width and height in pixels the text takes.
  std::pair<int, int> measure(std::string_view s, double size) {
    PangoLayout* layout = pango_cairo_create_layout(cr_);
    PangoFontDescription* desc = pango_font_description_new();
    pango_font_description_set_family(desc, "Liberation Sans, DejaVu Sans, sans-serif");
    pango_font_description_set_absolute_size(desc, size * PANGO_SCALE);
    pango_layout_set_font_description(layout, desc);
    pango_font_description_free(desc);
    pango_layout_set_text(layout, s.data(), static_cast<int>(s.size()));
    int w = 0, h = 0;
    pango_layout_get_pixel_size(layout, &w, &h);
    g_object_unref(layout);
    return {w, h};
  }

  void colour(const Rgba& c) { cairo_set_source_rgba(cr_, c.r, c.g, c.b, c.a); }
  cairo_t* cr() const { return cr_; }

 private:
  cairo_t* cr_;
};

// One grid cell: its series, fitted to the cell's plotting box with axes and tick labels, then the
// layout's lines and notes, so that the patient's value shows as it does in the page's chart.
void draw_cell(Painter& p, const Cell& cell, double left, double top, double width, double height) {
  const std::vector<Series>& all = cell.series;
  // The ranges start inverted, plus infinity for the low end and minus infinity for the high end,
  // so the first value met sets both.
  double x0 = std::numeric_limits<double>::infinity(), x1 = -x0, y0 = x0, y1 = -x0;
  // A line or a note placed by value widens the range to show it, as the browser's chart does.
  const auto widen_x = [&](double x) {
    x0 = std::min(x0, x);
    x1 = std::max(x1, x);
  };
  const auto widen_y = [&](double y) {
    y0 = std::min(y0, y);
    y1 = std::max(y1, y);
  };
  for (const auto& sh : cell.shapes) {
    // A coordinate given as a fraction of the box says nothing about data values and must not
    // stretch the range.
    if (!sh.x_box) widen_x(sh.x0), widen_x(sh.x1);
    if (!sh.y_box) widen_y(sh.y0), widen_y(sh.y1);
  }
  for (const auto& n : cell.notes) widen_x(n.x), widen_y(n.y);
  for (const auto& s : all) {
    for (std::size_t i = 0; i < s.x.size(); ++i) {
      // A point lacking either coordinate will not be drawn, so it does not count towards the
      // range either.
      if (!std::isfinite(s.x[i]) || !std::isfinite(s.y[i])) continue;
      x0 = std::min(x0, s.x[i]);
      x1 = std::max(x1, s.x[i]);
      y0 = std::min(y0, s.y[i]);
      y1 = std::max(y1, s.y[i]);
    }
    // Bars and areas filled down to zero need zero in view, or their base would lie outside the
    // box.
    if (s.bar || s.fill == "tozeroy") {
      y0 = std::min(y0, 0.0);
      y1 = std::max(y1, 0.0);
    }
  }
  // With no finite value on one of the axes both ranges fall back to 0 to 1, so an empty cell
  // still shows its box and grid.
  if (!std::isfinite(x0) || !std::isfinite(y0)) x0 = 0, x1 = 1, y0 = 0, y1 = 1;
  // A single value has no extent and would make px and py divide by zero; a lone 5 is shown in the
  // range 4 to 6.
  if (x1 - x0 < 1e-12) x0 -= 1, x1 += 1;
  if (y1 - y0 < 1e-12) y0 -= 1, y1 += 1;
  if (!cell.shapes.empty() || !cell.notes.empty()) {
    // A line at the edge of the range would be half cut by the box.
    const double pad_x = (x1 - x0) * 0.02;
    x0 -= pad_x;
    x1 += pad_x;
  }
  const double pad_y = (y1 - y0) * 0.05;
  // A low end of exactly 0 is not padded, so that bars stand on the bottom edge. For values from 0
  // to 10 the range becomes 0 to 10.5, or 0 to 16 when there are notes.
  if (y0 != 0) y0 -= pad_y;
  // Room above the highest value for the notes that point at it.
  y1 += cell.notes.empty() ? pad_y : (y1 - y0) * 0.6;

  cairo_t* cr = p.cr();
  // The two scales from data to pixels, used by everything drawn below, so the ranges must not
  // change after this point.
  const auto px = [&](double x) { return left + (x - x0) / (x1 - x0) * width; };
  // Turned upside down because pixels grow downwards: with a top of 100 and a height of 200, the
  // lowest value lands at 300 and the highest at 100.
  const auto py = [&](double y) { return top + height - (y - y0) / (y1 - y0) * height; };

  // Plot background and grid, as the browser's charts have them.
  cairo_set_source_rgb(cr, 0.898, 0.925, 0.965);
  cairo_rectangle(cr, left, top, width, height);
  cairo_fill(cr);
  cairo_set_line_width(cr, 1);
  // Ticks come from the padded range, so each grid line falls inside the box. The labels are
  // placed outside it, to the left here and underneath for x, and so have to be drawn before the
  // clip is set.
  for (double t : chart_ticks(y0, y1)) {
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_move_to(cr, left, py(t));
    cairo_line_to(cr, left + width, py(t));
    cairo_stroke(cr);
    p.text(tick_label(t), left - 6, py(t), 10, 1, false, true);
  }
  for (double t : chart_ticks(x0, x1)) {
    cairo_set_source_rgb(cr, 1, 1, 1);
    cairo_move_to(cr, px(t), top);
    cairo_line_to(cr, px(t), top + height);
    cairo_stroke(cr);
    p.text(tick_label(t), px(t), top + height + 4, 10, 0.5);
  }

  // Series and lines are clipped to the box, since box fractions and thick markers can reach past
  // its edge. The matching restore lifts the clip before the notes are drawn.
  cairo_save(cr);
  cairo_rectangle(cr, left, top, width, height);
  cairo_clip(cr);
  for (const auto& s : all) {
    if (s.x.empty()) continue;
    if (s.bar) {
      // One slot more than there are bars leaves room at the ends, and 0.8 leaves a gap: two bars
      // in 300 pixels get 100 * 0.8 = 80 each.
      const double slot = width / static_cast<double>(s.x.size() + 1) * 0.8;
      p.colour(s.marker);
      for (std::size_t i = 0; i < s.x.size(); ++i) {
        if (!std::isfinite(s.x[i]) || !std::isfinite(s.y[i])) continue;
        // Taking the smaller and the larger pixel value gives a positive height whether the bar
        // rises above zero or hangs below it.
        const double top_y = std::min(py(s.y[i]), py(0)), bottom_y = std::max(py(s.y[i]), py(0));
        cairo_rectangle(cr, px(s.x[i]) - slot / 2, top_y, slot, bottom_y - top_y);
      }
      cairo_fill(cr);
      continue;
    }
    // Lays the series down as one path, joining the neighbours of a skipped point directly. It
    // answers false when no point could be used, so that nothing is filled or stroked from an
    // empty path.
    const auto trace = [&] {
      bool started = false;
      for (std::size_t i = 0; i < s.x.size(); ++i) {
        if (!std::isfinite(s.x[i]) || !std::isfinite(s.y[i])) continue;
        if (!started) cairo_move_to(cr, px(s.x[i]), py(s.y[i]));
        else cairo_line_to(cr, px(s.x[i]), py(s.y[i]));
        started = true;
      }
      return started;
    };
    // The area is filled before the outline so that the line stays visible on its edge. Filling
    // uses up the path, which is why the line below traces it again.
    if (s.fill == "toself" || s.fill == "tozeroy") {
      if (trace()) {
        if (s.fill == "tozeroy") {
          // Takes the path down to zero under the last point and back under the first, so the
          // shape closes along the zero line.
          cairo_line_to(cr, px(s.x.back()), py(0));
          cairo_line_to(cr, px(s.x.front()), py(0));
        }
        cairo_close_path(cr);
        p.colour(s.fill_colour);
        cairo_fill(cr);
      }
    }
    if (s.mode.find("lines") != std::string::npos && s.line.a > 0 && trace()) {
      p.colour(s.line);
      cairo_set_line_width(cr, 2);
      cairo_stroke(cr);
    }
    if (s.mode.find("markers") != std::string::npos) {
      p.colour(s.marker);
      for (std::size_t i = 0; i < s.x.size(); ++i) {
        if (!std::isfinite(s.x[i]) || !std::isfinite(s.y[i])) continue;
        // Without a new sub-path cairo would draw a line from the end of one circle to the start
        // of the next.
        cairo_new_sub_path(cr);
        cairo_arc(cr, px(s.x[i]), py(s.y[i]), s.marker_size / 2, 0, 2 * M_PI);
      }
      cairo_fill(cr);
    }
  }
  for (const auto& sh : cell.shapes) {
    // Fractions run from the box's left edge for x and from its bottom edge for y, so a y of 1 is
    // the top.
    const auto sx = [&](double v) { return sh.x_box ? left + v * width : px(v); };
    const auto sy = [&](double v) { return sh.y_box ? top + height - v * height : py(v); };
    p.colour(sh.colour);
    cairo_set_line_width(cr, 2);
    const double dash[] = {6, 4};
    // A count of 0 switches dashing off, so the pattern only matters when the line is dashed.
    cairo_set_dash(cr, dash, sh.dashed ? 2 : 0, 0);
    cairo_move_to(cr, sx(sh.x0), sy(sh.y0));
    cairo_line_to(cr, sx(sh.x1), sy(sh.y1));
    cairo_stroke(cr);
    // The dash belongs to the context and would otherwise carry over to later strokes.
    cairo_set_dash(cr, nullptr, 0, 0);
  }
  cairo_restore(cr);

  // Notes last, each in a framed box kept inside the plotting box, its arrow pointing at the value.
  constexpr double kNoteSize = 11, kNotePadding = 4;
  for (const auto& n : cell.notes) {
    const double head_x = px(n.x), head_y = py(n.y);
    double box_w = 0, box_h = 0;
    // Heights are kept from the measuring pass, so the lines are later stacked exactly as the box
    // was sized.
    std::vector<int> line_heights;
    for (const auto& line : n.lines) {
      const auto [w, h] = p.measure(line, kNoteSize);
      box_w = std::max(box_w, static_cast<double>(w));
      box_h += h;
      line_heights.push_back(h);
    }
    box_w += 2 * kNotePadding;
    box_h += 2 * kNotePadding;
    const double tail_x = head_x + n.ax, tail_y = head_y + n.ay;
    // The box sits beyond the arrow's tail, on the side the tail lies.
    double box_left = tail_x - box_w / 2;
    // A tail level with or above the point puts the box above the tail, otherwise below it, so
    // that the box does not cover the arrow.
    double box_top = n.ay <= 0 ? tail_y - box_h : tail_y;
    // A box wider than the plot would give `clamp` an upper bound below its lower one, which is
    // undefined; the inner `max` prevents that and pins such a box to the left edge.
    box_left = std::clamp(box_left, left, std::max(left, left + width - box_w));
    box_top = std::clamp(box_top, top, std::max(top, top + height - box_h));
    if (n.arrow) {
      cairo_set_source_rgb(cr, 0.27, 0.27, 0.27);
      cairo_set_line_width(cr, 1.5);
      cairo_move_to(cr, tail_x, tail_y);
      cairo_line_to(cr, head_x, head_y);
      cairo_stroke(cr);
      // The head is a filled triangle: its tip is at the value and its two other corners lie 9
      // pixels back along the shaft, turned 0.4 radian to either side.
      const double angle = std::atan2(head_y - tail_y, head_x - tail_x);
      cairo_move_to(cr, head_x, head_y);
      cairo_line_to(cr, head_x - 9 * std::cos(angle - 0.4), head_y - 9 * std::sin(angle - 0.4));
      cairo_line_to(cr, head_x - 9 * std::cos(angle + 0.4), head_y - 9 * std::sin(angle + 0.4));
      cairo_close_path(cr);
      cairo_fill(cr);
    }
    if (n.lines.empty()) continue;
    cairo_set_source_rgba(cr, 1, 1, 1, 0.9);
    cairo_rectangle(cr, box_left, box_top, box_w, box_h);
    // The path is kept after filling so that the grey frame can be stroked on the same rectangle.
    cairo_fill_preserve(cr);
    cairo_set_source_rgb(cr, 0.6, 0.6, 0.6);
    cairo_set_line_width(cr, 1);
    cairo_stroke(cr);
    double y = box_top + kNotePadding;
    for (std::size_t i = 0; i < n.lines.size(); ++i) {
      p.text(n.lines[i], box_left + box_w / 2, y, kNoteSize, 0.5);
      y += line_heights[i];
    }
  }
}

// Cairo delivers the PNG in pieces, in order; `closure` is the string that gathers them.
cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

// The four measures in the order the picture's cells take them, with their titles.
constexpr std::pair<std::string_view, const char*> kDemPictureCells[] = {
    {"vertical", "Vertical"}, {"horizontal", "Horizontal"}, {"ratio", "Ratio"}, {"errors", "Erreurs"}};

}  // namespace

std::optional<std::string> render_dem_charts_png(const Json& charts, std::int64_t bilan_id) {
  // For each measure its distribution curve, else its norms chart.
  struct Taken {
    std::string title;
    Cell cell;
  };
  std::vector<Taken> taken;
  for (const auto& [m, title] : kDemPictureCells) {
    const Json* chart = nullptr;
    // The order of the suffixes is the order of preference, and the search stops at the first key
    // present.
    for (const char* suffix : {"_dist_chart", "_norms_chart"}) {
      const auto it = charts.find(std::string(m) + suffix);
      if (it != charts.end()) {
        chart = &*it;
        break;
      }
    }
    if (!chart) continue;
    Json doc;
    if (!chart->is_string())
      doc = *chart;
    else if (http::parse_json_text(chart->get_ref<const std::string&>(), doc) != http::JsonText::ok)
      throw std::invalid_argument("graphique DEM illisible : " + std::string(m));
    Taken t;
    t.title = title;
    for (const auto& s : doc.at("data")) {
      if (t.cell.series.size() == kMaxChartSeries) break;
      t.cell.series.push_back(series_of(s));
    }
    if (const auto layout = doc.find("layout"); layout != doc.end() && layout->is_object()) {
      t.cell.shapes = shapes_of(*layout);
      t.cell.notes = notes_of(*layout);
    }
    taken.push_back(std::move(t));
  }
  if (taken.empty()) return std::nullopt;

  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, kChartImageWidth, kChartImageHeight), &cairo_surface_destroy);
  // Declared after the surface so that it is destroyed first, while the surface it draws on still
  // exists.
  std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cr(cairo_create(surface.get()), &cairo_destroy);
  // A new surface starts out black in this format, which has no transparency, so it is painted
  // white before anything else.
  cairo_set_source_rgb(cr.get(), 1, 1, 1);
  cairo_paint(cr.get());
  Painter p(cr.get());
  p.text("Résultats DEM Test - Bilan #" + std::to_string(bilan_id), 80, 30, 17, 0);

  // The plotting area within the usual margins, cut in two rows and two columns with a vertical spacing of
  // 0.15 and a horizontal one of 0.1 of it.
  const double area_left = 80, area_top = 100, area_width = kChartImageWidth - 160.0,
               area_height = kChartImageHeight - 180.0;
  // The gap is taken off before halving: an area 1000 wide gives two cells of 450 with 100 between
  // them.
  const double cell_width = area_width * (1 - 0.1) / 2, cell_height = area_height * (1 - 0.15) / 2;
  // Cells are filled by position in `taken`, not by measure, so a missing measure moves the later
  // ones up. Index 2 gives column 0 and row 1, the start of the second row.
  for (std::size_t i = 0; i < taken.size() && i < 4; ++i) {
    const double left = area_left + static_cast<double>(i % 2) * (cell_width + area_width * 0.1);
    const double top = area_top + static_cast<double>(i / 2) * (cell_height + area_height * 0.15);
    p.text(taken[i].title, left + cell_width / 2, top - 22, 12, 0.5);
    draw_cell(p, taken[i].cell, left, top, cell_width, cell_height);
  }

  // Finishes any pending drawing before the pixels are read out.
  cairo_surface_flush(surface.get());
  std::string png;
  // The status covers the surface as well as the writing, so a surface that could not be created
  // also ends in the exception.
  if (cairo_surface_write_to_png_stream(surface.get(), &append_png, &png) != CAIRO_STATUS_SUCCESS)
    throw std::runtime_error("écriture PNG impossible");
  return png;
}

}  // namespace qn::dem_test
