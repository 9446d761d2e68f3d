/*
 * Draws the chart documents of calculator.cpp into one PNG held in memory. render_dem_charts_png
 * picks one document per measure and has series_of reduce its series to plain numbers, colours and
 * sizes; draw_cell then scales each cell to its own data and paints it through a shared cairo
 * context. Unreadable colours and non-numeric points are replaced on reading, so the drawing code
 * only has to skip values that are not finite. Points, series and ticks are capped, which bounds
 * the work for one picture.
 */
#include "app/dem_test/chart_image.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <memory>
#include <stdexcept>
#include <string_view>
#include <vector>

#include <cairo.h>
#include <pango/pangocairo.h>
#include <nlohmann/json.hpp>

#include "app/dem_test/calculator.hpp"
#include "framework/http/json_body.hpp"

namespace qn::dem_test {

using Json = nlohmann::ordered_json;

namespace {

struct Rgba {
  double r = 0, g = 0, b = 0, a = 1;
};

// The colours the chart documents use: "#rrggbb", "rgba(r,g,b,a)", "rgb(r,g,b)" and a few names.
Rgba chart_colour(std::string_view s, Rgba fallback) {
  // Gives -1 for a character that is no hex digit, which makes the caller take the fallback.
  const auto hex = [](char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  if (s.size() == 7 && s[0] == '#') {
    int v[6];
    for (int i = 0; i < 6; ++i)
      if ((v[i] = hex(s[static_cast<std::size_t>(i) + 1])) < 0) return fallback;
    // Two digits form one channel, scaled to cairo's range of 0 to 1: "#1845ad" gives 24/255,
    // 69/255 and 173/255.
    return {(v[0] * 16 + v[1]) / 255.0, (v[2] * 16 + v[3]) / 255.0, (v[4] * 16 + v[5]) / 255.0, 1};
  }
  if (s.starts_with("rgba(") || s.starts_with("rgb(")) {
    double r = 0, g = 0, b = 0, a = 1;
    // sscanf needs a terminated string, which a string_view does not promise, hence the copy.
    const std::string text(s);
    const int n = s[3] == 'a' ? std::sscanf(text.c_str(), "rgba(%lf,%lf,%lf,%lf)", &r, &g, &b, &a)
                              : std::sscanf(text.c_str(), "rgb(%lf,%lf,%lf)", &r, &g, &b);
    // Three numbers are enough: if the alpha cannot be read, it keeps its initial value of 1.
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
  for (const auto& n : kNamed)
    if (n.name == s) return n.colour;
  return fallback;
}

// A missing or non-string member gives an empty string, which chart_colour answers with its
// fallback.
std::string text_of(const Json& v, const char* key) {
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
    // A non-numeric entry becomes NaN instead of being dropped, so that x and y keep matching
    // indexes; draw_cell skips such points.
    out.push_back(v.is_number() ? std::clamp(v.get<double>(), -kMaxChartValue, kMaxChartValue)
                                : std::numeric_limits<double>::quiet_NaN());
  }
  return out;
}

struct Series {
  bool bar = false;
  std::vector<double> x, y;
  std::string mode, fill;
  Rgba line{0.3, 0.47, 0.66, 1}, fill_colour{0.3, 0.47, 0.66, 0.5}, marker{0.3, 0.47, 0.66, 1};
  double marker_size = 6;
};

// The order of reading matters: the marker and fill colours fall back to the line colour, so the
// line has to be settled first.
Series series_of(const Json& s) {
  Series out;
  out.bar = text_of(s, "type") != "scatter";
  out.x = numbers(s, "x");
  out.y = numbers(s, "y");
  if (out.x.empty()) {  // the chart library numbers the points itself
    for (std::size_t i = 0; i < out.y.size(); ++i) out.x.push_back(static_cast<double>(i));
  }
  // Both lists are cut to the shorter one; draw_cell relies on equal lengths when it indexes y by
  // the size of x.
  out.x.resize(std::min(out.x.size(), out.y.size()));
  out.y.resize(out.x.size());
  out.mode = text_of(s, "mode");
  // The norms band gives no mode and has 16 points, so it becomes "lines+markers". It still shows
  // neither, because its line colour has alpha 0 and its markers inherit that colour.
  if (out.mode.empty()) out.mode = out.x.size() < 20 ? "lines+markers" : "lines";
  out.fill = text_of(s, "fill");
  if (auto l = s.find("line"); l != s.end() && l->is_object()) out.line = chart_colour(text_of(*l, "color"), out.line);
  if (auto m = s.find("marker"); m != s.end() && m->is_object()) {
    out.marker = chart_colour(text_of(*m, "color"), out.line);
    if (auto size = m->find("size"); size != m->end() && size->is_number())
      out.marker_size = std::clamp(size->get<double>(), 1.0, 40.0);
  } else {
    out.marker = out.line;
  }
  out.fill_colour = chart_colour(text_of(s, "fillcolor"), Rgba{out.line.r, out.line.g, out.line.b, 0.5});
  return out;
}

}  // namespace

// Picks a step of 1, 2, 5 or 10 times a power of ten, the first that is not below a fifth of the
// span. From 12 to 47 the fifth is 7, so the step is 10 and the ticks are 20, 30 and 40. A range
// that is empty, reversed or not finite gives no ticks, and draw_cell then draws no grid lines for
// that axis.
std::vector<double> chart_ticks(double low, double high) {
  std::vector<double> out;
  const double span = high - low;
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
  // The small allowance keeps a last tick that rounding puts just under a whole number, as with
  // 0.3 / 0.1, which comes out slightly below 3.
  const double last = std::floor(high / step + 1e-9);
  if (!std::isfinite(first) || !std::isfinite(last) || last < first || last - first >= kMaxChartTicks) return out;
  // Counted, then each computed from its index: no sum of steps to stall or drift.
  const auto count = static_cast<std::size_t>(last - first) + 1;
  out.reserve(count);
  for (std::size_t i = 0; i < count; ++i) {
    const double t = (first + static_cast<double>(i)) * step;
    out.push_back(std::abs(t) < step * 1e-9 ? 0 : t);
  }
  return out;
}

namespace {

std::string tick_label(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%g", v);
  return buf;
}

// Borrows the cairo context without owning it, so the context must outlive the painter.
class Painter {
 public:
  explicit Painter(cairo_t* cr) : cr_(cr) {}

  // Text at (x, y): `align` 0 left, 0.5 centred, 1 right of x; y is the top, or the middle when `middle`.
  void text(std::string_view s, double x, double y, double size, double align, bool bold = false, bool middle = false) {
    PangoLayout* layout = pango_cairo_create_layout(cr_);
    PangoFontDescription* desc = pango_font_description_new();
    pango_font_description_set_family(desc, "Liberation Sans, DejaVu Sans, sans-serif");
    pango_font_description_set_weight(desc, bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    // An absolute size is in device units, so the text keeps its pixel size whatever font
    // resolution is configured.
    pango_font_description_set_absolute_size(desc, size * PANGO_SCALE);
    pango_layout_set_font_description(layout, desc);
    // The layout keeps its own copy of the description, so this one can be freed at once.
    pango_font_description_free(desc);
    pango_layout_set_text(layout, s.data(), static_cast<int>(s.size()));
    int w = 0, h = 0;
    pango_layout_get_pixel_size(layout, &w, &h);
    // The source colour stays dark grey after the call, so drawing that follows a text must set
    // its own colour again, as the grid loops in draw_cell do on each turn.
    cairo_set_source_rgb(cr_, 0.16, 0.16, 0.16);
    cairo_move_to(cr_, x - align * w, middle ? y - h / 2.0 : y);
    pango_cairo_show_layout(cr_, layout);
    g_object_unref(layout);
  }

  void colour(const Rgba& c) { cairo_set_source_rgba(cr_, c.r, c.g, c.b, c.a); }
  cairo_t* cr() const { return cr_; }

 private:
  cairo_t* cr_;
};

// One grid cell: its series, fitted to the cell's plotting box with axes and tick labels.
void draw_cell(Painter& p, const std::vector<Series>& all, double left, double top, double width, double height) {
  // The ranges start inverted, at plus and minus infinity, so the first finite point sets both
  // ends.
  double x0 = std::numeric_limits<double>::infinity(), x1 = -x0, y0 = x0, y1 = -x0;
  for (const auto& s : all) {
    for (std::size_t i = 0; i < s.x.size(); ++i) {
      if (!std::isfinite(s.x[i]) || !std::isfinite(s.y[i])) continue;
      x0 = std::min(x0, s.x[i]);
      x1 = std::max(x1, s.x[i]);
      y0 = std::min(y0, s.y[i]);
      y1 = std::max(y1, s.y[i]);
    }
    // Bars and areas filled to zero need the zero line inside the range, or their base would fall
    // outside the box.
    if (s.bar || s.fill == "tozeroy") {
      y0 = std::min(y0, 0.0);
      y1 = std::max(y1, 0.0);
    }
  }
  // Without a single finite point x0 is still infinite, and an empty cell gets axes from 0 to 1.
  if (!std::isfinite(x0)) x0 = 0, x1 = 1, y0 = 0, y1 = 1;
  // Equal ends would make px and py divide by zero; a lone point at x = 9 gets the range 8 to 10
  // and lands in the middle.
  if (x1 - x0 < 1e-12) x0 -= 1, x1 += 1;
  if (y1 - y0 < 1e-12) y0 -= 1, y1 += 1;
  const double pad_y = (y1 - y0) * 0.05;
  // A lower end of exactly 0 is left alone so that areas and bars rest on the bottom edge: 0 to
  // 100 becomes 0 to 105, while 20 to 100 becomes 16 to 104.
  if (y0 != 0) y0 -= pad_y;
  y1 += pad_y;

  cairo_t* cr = p.cr();
  const auto px = [&](double x) { return left + (x - x0) / (x1 - x0) * width; };
  // Flipped because cairo's y grows downwards: y0 maps to the bottom edge and y1 to the top.
  const auto py = [&](double y) { return top + height - (y - y0) / (y1 - y0) * height; };

  // Plot background and grid, as the browser's charts have them.
  cairo_set_source_rgb(cr, 0.898, 0.925, 0.965);
  cairo_rectangle(cr, left, top, width, height);
  cairo_fill(cr);
  cairo_set_line_width(cr, 1);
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

  // Keeps the series inside the box. The tick labels lie outside it and are therefore drawn
  // before; the matching restore lifts the clip, without which the next cell would be cut away.
  cairo_save(cr);
  cairo_rectangle(cr, left, top, width, height);
  cairo_clip(cr);
  for (const auto& s : all) {
    if (s.x.empty()) continue;
    if (s.bar) {
      // With 8 bars in a cell 648 wide, a slot is 648 / 9 * 0.8 = 57.6 pixels.
      const double slot = width / static_cast<double>(s.x.size() + 1) * 0.8;
      p.colour(s.marker);
      for (std::size_t i = 0; i < s.x.size(); ++i) {
        if (!std::isfinite(s.x[i]) || !std::isfinite(s.y[i])) continue;
        // Ordering the two edges keeps the rectangle's height positive for values below zero as
        // well.
        const double top_y = std::min(py(s.y[i]), py(0)), bottom_y = std::max(py(s.y[i]), py(0));
        cairo_rectangle(cr, px(s.x[i]) - slot / 2, top_y, slot, bottom_y - top_y);
      }
      cairo_fill(cr);
      continue;
    }
    // Builds the path and tells whether it has any point. A gap is bridged by a straight line
    // between its finite neighbours. Filling or stroking uses the path up, so the area and the
    // line each trace it anew.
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
    if (s.fill == "toself" || s.fill == "tozeroy") {
      if (trace()) {
        if (s.fill == "tozeroy") {
          // Runs along the zero line back to below the first point, so that the area reaches the
          // baseline instead of closing straight from end to start.
          cairo_line_to(cr, px(s.x.back()), py(0));
          cairo_line_to(cr, px(s.x.front()), py(0));
        }
        cairo_close_path(cr);
        p.colour(s.fill_colour);
        cairo_fill(cr);
      }
    }
    // trace() stands last in the condition: run for an invisible line, it would leave a path
    // behind that the next fill would paint.
    if (s.mode.find("lines") != std::string::npos && s.line.a > 0 && trace()) {
      p.colour(s.line);
      cairo_set_line_width(cr, 2);
      cairo_stroke(cr);
    }
    if (s.mode.find("markers") != std::string::npos) {
      p.colour(s.marker);
      for (std::size_t i = 0; i < s.x.size(); ++i) {
        if (!std::isfinite(s.x[i]) || !std::isfinite(s.y[i])) continue;
        // Without a new sub-path cairo would join each circle to the previous one with a line.
        cairo_new_sub_path(cr);
        cairo_arc(cr, px(s.x[i]), py(s.y[i]), s.marker_size / 2, 0, 2 * M_PI);
      }
      cairo_fill(cr);
    }
  }
  cairo_restore(cr);
}

// cairo hands over the PNG in pieces, and each is appended to the string passed as the closure.
cairo_status_t append_png(void* closure, const unsigned char* data, unsigned int length) {
  static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
  return CAIRO_STATUS_SUCCESS;
}

}  // namespace

std::optional<std::string> render_dem_charts_png(const Json& charts, std::int64_t bilan_id) {
  // For each measure its distribution curve, else its norms chart.
  struct Taken {
    std::string title;
    std::vector<Series> series;
  };
  std::vector<Taken> taken;
  for (auto m : kMeasures) {
    const Json* chart = nullptr;
    // The order of the suffixes gives the distribution curve precedence when both charts are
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
    // A chart may be an already parsed document as well as JSON text.
    if (!chart->is_string())
      doc = *chart;
    else if (http::parse_json_text(chart->get_ref<const std::string&>(), doc) != http::JsonText::ok)
      throw std::invalid_argument("graphique DEM illisible : " + std::string(m));
    Taken t;
    t.title = measure_label(m);
    for (const auto& s : doc.at("data")) {
      if (t.series.size() == kMaxChartSeries) break;
      t.series.push_back(series_of(s));
    }
    taken.push_back(std::move(t));
  }
  if (taken.empty()) return std::nullopt;

  std::unique_ptr<cairo_surface_t, decltype(&cairo_surface_destroy)> surface(
      cairo_image_surface_create(CAIRO_FORMAT_RGB24, kChartImageWidth, kChartImageHeight), &cairo_surface_destroy);
  std::unique_ptr<cairo_t, decltype(&cairo_destroy)> cr(cairo_create(surface.get()), &cairo_destroy);
  // A new image surface starts out black, so the page is painted white first.
  cairo_set_source_rgb(cr.get(), 1, 1, 1);
  cairo_paint(cr.get());
  Painter p(cr.get());
  p.text("Résultats DEM Test - Bilan #" + std::to_string(bilan_id), 80, 30, 17, 0);

  // The plotting area within the usual margins, cut in two rows and two columns with a vertical spacing of
  // 0.15 and a horizontal one of 0.1 of it.
  const double area_left = 80, area_top = 100, area_width = kChartImageWidth - 160.0,
               area_height = kChartImageHeight - 180.0;
  const double cell_width = area_width * (1 - 0.1) / 2, cell_height = area_height * (1 - 0.15) / 2;
  // Cells fill row by row in the order of `taken`, so a missing measure leaves no hole. The area
  // is 1440 by 1020 and a cell 648 by 433.5: the second chart starts at x = 80 + 648 + 144 = 872,
  // the third at y = 100 + 433.5 + 153 = 686.5.
  for (std::size_t i = 0; i < taken.size() && i < 4; ++i) {
    const double left = area_left + static_cast<double>(i % 2) * (cell_width + area_width * 0.1);
    const double top = area_top + static_cast<double>(i / 2) * (cell_height + area_height * 0.15);
    p.text(taken[i].title, left + cell_width / 2, top - 22, 12, 0.5);
    draw_cell(p, taken[i].series, left, top, cell_width, cell_height);
  }

  cairo_surface_flush(surface.get());
  std::string png;
  // cairo reports a failed surface creation through an object in an error state, not a null
  // pointer, so that failure also surfaces here.
  if (cairo_surface_write_to_png_stream(surface.get(), &append_png, &png) != CAIRO_STATUS_SUCCESS)
    throw std::runtime_error("écriture PNG impossible");
  return png;
}

}  // namespace qn::dem_test
