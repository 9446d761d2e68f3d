#include "app/services/keys/recovery_key_service.hpp"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <memory>
#include <vector>

#include <cairo-pdf.h>
#include <cairo.h>
#include <pango/pangocairo.h>

#include "app/utils/dates.hpp"
#include "app/utils/format.hpp"

namespace qn::services {

namespace {

constexpr double kPt = 1.0;
constexpr double kCm = 72.0 / 2.54;
constexpr double kPageWidth = 595.2756;  // A4 in points
constexpr double kPageHeight = 841.8898;
constexpr double kMargin = 2 * kCm;
constexpr double kFrameWidth = kPageWidth - 2 * kMargin;
// Default cell padding of a printed table, left/right and top.
constexpr double kCellPadX = 6;
constexpr double kCellPadTop = 3;

struct Rgb {
  double r, g, b;
};

constexpr Rgb rgb(unsigned hex) {
  return {((hex >> 16) & 0xFF) / 255.0, ((hex >> 8) & 0xFF) / 255.0, (hex & 0xFF) / 255.0};
}

enum class Align { Left, Center };

struct Style {
  const char* family;
  bool bold;
  double size;
  Rgb color;
  Align align;
  double space_before;
  double space_after;
};

const Style kTitle{"Helvetica", true, 24, rgb(0x1a1a2e), Align::Center, 0, 30};
const Style kWarning{"Helvetica", false, 12, rgb(0xdc3545), Align::Center, 20, 20};
const Style kHeading{"Helvetica", true, 14, rgb(0x2c3e50), Align::Left, 20, 10};
const Style kBody{"Helvetica", false, 11, rgb(0x333333), Align::Left, 0, 10};
const Style kCode{"Courier", true, 14, rgb(0x1a1a2e), Align::Center, 10, 10};

struct TableStyle {
  double size;
  Rgb color;
  double bottom_padding;
  std::vector<double> widths;
};

struct LayoutFree {
  void operator()(PangoLayout* l) const { g_object_unref(l); }
};
using Layout = std::unique_ptr<PangoLayout, LayoutFree>;

// A top-to-bottom flow of paragraphs and tables inside the page margins; a block that does not
// fit on the page starts a new one, so an unusually long practice name cannot push text off the page.
class Flow {
 public:
  explicit Flow(std::string& sink) {
    surface_ = cairo_pdf_surface_create_for_stream(&Flow::write, &sink, kPageWidth, kPageHeight);
    cr_ = cairo_create(surface_);
    y_ = kMargin;
  }
  ~Flow() {
    cairo_destroy(cr_);
    cairo_surface_destroy(surface_);
  }
  Flow(const Flow&) = delete;
  Flow& operator=(const Flow&) = delete;

  void spacer(double height) { y_ += height; }

  void paragraph(std::string_view text, const Style& style, const Rgb* background = nullptr,
                 double background_padding = 0) {
    auto layout = make_layout(text, style.family, style.bold, style.size, kFrameWidth, style.align);
    const double h = height_of(layout.get());
    y_ += style.space_before;
    new_page_if_needed(h + style.space_after);
    if (background) {
      cairo_set_source_rgb(cr_, background->r, background->g, background->b);
      cairo_rectangle(cr_, kMargin - background_padding, y_ - background_padding,
                      kFrameWidth + 2 * background_padding, h + 2 * background_padding);
      cairo_fill(cr_);
    }
    draw(layout.get(), kMargin, y_, style.color);
    y_ += h + style.space_after;
  }

  // Two-column table, centred in the frame like a printed form; the first column in bold.
  void table(const std::vector<std::pair<std::string, std::string>>& rows, const TableStyle& style) {
    double total = 0;
    for (double w : style.widths) total += w;
    const double x0 = kMargin + (kFrameWidth - total) / 2;
    for (const auto& [label, value] : rows) {
      auto left = make_layout(label, "Helvetica", true, style.size, style.widths[0] - 2 * kCellPadX, Align::Left);
      auto right = make_layout(value, "Helvetica", false, style.size, style.widths[1] - 2 * kCellPadX, Align::Left);
      const double h = std::max(height_of(left.get()), height_of(right.get()));
      const double row_h = kCellPadTop + h + style.bottom_padding;
      new_page_if_needed(row_h);
      draw(left.get(), x0 + kCellPadX, y_ + kCellPadTop, style.color);
      draw(right.get(), x0 + style.widths[0] + kCellPadX, y_ + kCellPadTop, style.color);
      y_ += row_h;
    }
  }

  void finish() {
    cairo_show_page(cr_);
    cairo_surface_finish(surface_);
    if (cairo_surface_status(surface_) != CAIRO_STATUS_SUCCESS) {
      throw RecoveryKeyError(std::string("PDF: ") + cairo_status_to_string(cairo_surface_status(surface_)));
    }
  }

 private:
  static cairo_status_t write(void* closure, const unsigned char* data, unsigned int length) {
    static_cast<std::string*>(closure)->append(reinterpret_cast<const char*>(data), length);
    return CAIRO_STATUS_SUCCESS;
  }

  Layout make_layout(std::string_view text, const char* family, bool bold, double size, double width,
                     Align align) {
    Layout layout(pango_cairo_create_layout(cr_));
    PangoFontDescription* desc = pango_font_description_new();
    pango_font_description_set_family(desc, family);
    pango_font_description_set_weight(desc, bold ? PANGO_WEIGHT_BOLD : PANGO_WEIGHT_NORMAL);
    // Absolute size: one Pango unit per PDF point whatever the context's resolution.
    pango_font_description_set_absolute_size(desc, size * kPt * PANGO_SCALE);
    pango_layout_set_font_description(layout.get(), desc);
    pango_font_description_free(desc);
    pango_layout_set_width(layout.get(), static_cast<int>(width * PANGO_SCALE));
    pango_layout_set_wrap(layout.get(), PANGO_WRAP_WORD_CHAR);
    pango_layout_set_alignment(layout.get(), align == Align::Center ? PANGO_ALIGN_CENTER : PANGO_ALIGN_LEFT);
    // Plain text, never markup: names typed by users must not be read as Pango markup.
    pango_layout_set_text(layout.get(), text.data(), static_cast<int>(text.size()));
    return layout;
  }

  static double height_of(PangoLayout* layout) {
    int w = 0, h = 0;
    pango_layout_get_size(layout, &w, &h);
    return static_cast<double>(h) / PANGO_SCALE;
  }

  void draw(PangoLayout* layout, double x, double y, const Rgb& color) {
    cairo_set_source_rgb(cr_, color.r, color.g, color.b);
    cairo_move_to(cr_, x, y);
    pango_cairo_show_layout(cr_, layout);
  }

  void new_page_if_needed(double height) {
    if (y_ + height > kPageHeight - kMargin && y_ > kMargin) {
      cairo_show_page(cr_);
      y_ = kMargin;
    }
  }

  cairo_surface_t* surface_ = nullptr;
  cairo_t* cr_ = nullptr;
  double y_ = 0;
};

std::string local_time_text(std::chrono::system_clock::time_point t) {
  const auto local = utils::local_reading(t);
  return utils::french_date(local) + " à " + utils::hour_minute(local);
}

}  // namespace

crypto::Bytes RecoveryKeyService::generate_recovery_key() { return crypto::random_bytes(RECOVERY_KEY_LENGTH); }

std::string RecoveryKeyService::encode_recovery_key(const crypto::Bytes& key) {
  std::string b32 = crypto::base32_encode(key);
  b32.erase(std::find(b32.begin(), b32.end(), '='), b32.end());
  std::string out;
  out.reserve(b32.size() + b32.size() / 4);
  for (std::size_t i = 0; i < b32.size(); i += 4) {
    if (i > 0) out += '-';
    out += b32.substr(i, 4);
  }
  return out;
}

crypto::Bytes RecoveryKeyService::decode_recovery_key(std::string_view code) {
  std::string clean;
  clean.reserve(code.size() + 8);
  for (char c : code) {
    if (c != '-' && c != ' ') clean += c;
  }
  while (clean.size() % 8 != 0) clean += '=';
  auto key = crypto::base32_decode(clean);
  if (!key) throw RecoveryKeyError("Code de récupération invalide");
  return *key;
}

std::string RecoveryKeyService::compute_checksum(const crypto::Bytes& key) {
  std::string hex = crypto::hex_lower(crypto::sha256(key)).substr(0, 4);
  std::transform(hex.begin(), hex.end(), hex.begin(), [](unsigned char c) { return std::toupper(c); });
  return hex;
}

std::string RecoveryKeyService::format_cabinet_identifier(std::int64_t cabinet_id) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "CAB-%04lld", static_cast<long long>(cabinet_id));
  return buf;
}

std::string RecoveryKeyService::generate_emergency_pdf(std::string_view cabinet_name, std::int64_t cabinet_id,
                                                       const crypto::Bytes& key, std::string_view admin_name) {
  return generate_emergency_pdf(cabinet_name, cabinet_id, key, admin_name, std::chrono::system_clock::now());
}

std::string RecoveryKeyService::generate_emergency_pdf(std::string_view cabinet_name, std::int64_t cabinet_id,
                                                       const crypto::Bytes& key, std::string_view admin_name,
                                                       std::chrono::system_clock::time_point generated_at) {
  const std::string code = encode_recovery_key(key);
  std::string pdf;
  {
    Flow flow(pdf);
    flow.paragraph("CODE DE SECOURS CABINET", kTitle);
    flow.paragraph("Document confidentiel - À conserver en lieu sûr", kWarning);

    flow.paragraph("Informations du Cabinet", kHeading);
    const TableStyle info{11, rgb(0x333333), 8, {4 * kCm, 10 * kCm}};
    flow.table({{"Cabinet:", std::string(cabinet_name)},
                {"Identifiant:", format_cabinet_identifier(cabinet_id)},
                {"Généré le:", local_time_text(generated_at)},
                {"Généré par:", std::string(admin_name)}},
               info);

    flow.spacer(20);
    flow.paragraph("Code de Récupération", kHeading);
    // Four groups a line: 19 characters per line, the last line holding what remains.
    const Rgb background = rgb(0xf8f9fa);
    constexpr std::size_t kLineChars = 4 * 4 + 3;
    for (std::size_t i = 0; i < code.size(); i += kLineChars + 1) {
      flow.paragraph(code.substr(i, kLineChars), kCode, &background, 10);
    }
    flow.paragraph("Checksum: " + compute_checksum(key), kBody);

    flow.spacer(30);
    flow.paragraph("Instructions d'Utilisation", kHeading);
    for (const char* line : {
             "1. Ce code est l'UNIQUE moyen de récupérer vos données si tous les utilisateurs perdent leurs mots "
             "de passe.",
             "2. Conservez ce document dans un coffre-fort ou un lieu sécurisé.",
             "3. Ne partagez JAMAIS ce code par email, téléphone ou messagerie.",
             "4. En cas de compromission suspectée, contactez immédiatement le support.",
             "5. Pour utiliser ce code, contactez le support technique avec ce document.",
         }) {
      flow.paragraph(line, kBody);
    }

    flow.spacer(30);
    flow.paragraph(
        "ATTENTION : La perte de ce code ET des mots de passe de tous les utilisateurs entraînera une perte "
        "DÉFINITIVE et IRRÉVERSIBLE de toutes les données chiffrées du cabinet.",
        kWarning);

    flow.spacer(40);
    const TableStyle signature{11, rgb(0x000000), 15, {4 * kCm, 8 * kCm}};
    const std::string line(30, '_');
    flow.table({{"Date de réception:", line}, {"Signature:", line}}, signature);
    flow.finish();
  }
  return pdf;
}

}  // namespace qn::services
