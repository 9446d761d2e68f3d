#include "framework/docx/document.hpp"

#include <zip.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <set>
#include <utility>

#include <pugixml.hpp>

namespace qn::docx {

namespace {

constexpr const char* kDecl = "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n";
constexpr const char* kRelOffice = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
constexpr const char* kRelImage = "http://schemas.openxmlformats.org/officeDocument/2006/relationships/image";
// Every part that holds content declares the same prefixes, so that fragments can be added anywhere.
constexpr std::array<std::pair<const char*, const char*>, 6> kNamespaces{{
    {"xmlns:w", "http://schemas.openxmlformats.org/wordprocessingml/2006/main"},
    {"xmlns:r", kRelOffice},
    {"xmlns:wp", "http://schemas.openxmlformats.org/drawingml/2006/wordprocessingDrawing"},
    {"xmlns:a", "http://schemas.openxmlformats.org/drawingml/2006/main"},
    {"xmlns:pic", "http://schemas.openxmlformats.org/drawingml/2006/picture"},
    {"xmlns:w14", "http://schemas.microsoft.com/office/word/2010/wordml"},
}};

// A4 in twentieths of a point.
constexpr long kPageWidth = 11906, kPageHeight = 16838;
constexpr long kEmuPerCm = 360000, kEmuPerPixel = 9525;

long twips_of_cm(double cm) { return std::lround(cm * 1440.0 / 2.54); }
long twips_of_pt(double pt) { return std::lround(pt * 20.0); }

std::string xml_escape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      default: out += c;
    }
  }
  return out;
}

struct StringWriter : pugi::xml_writer {
  std::string out;
  void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

std::string serialize(const pugi::xml_document& doc) {
  StringWriter w;
  w.out = kDecl;
  doc.save(w, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return std::move(w.out);
}

// The schema fixes the order of property elements; LibreOffice forgives a wrong order, Word does not.
constexpr std::initializer_list<const char*> kParagraphProps = {"w:pStyle", "w:keepNext", "w:numPr", "w:pBdr",
                                                                "w:shd",    "w:tabs",     "w:spacing", "w:ind",
                                                                "w:jc",     "w:rPr"};
constexpr std::initializer_list<const char*> kRunProps = {"w:rStyle", "w:rFonts", "w:b",  "w:bCs", "w:i",
                                                          "w:iCs",    "w:color",  "w:sz", "w:szCs", "w:u"};
constexpr std::initializer_list<const char*> kCellProps = {"w:tcW", "w:gridSpan", "w:vMerge", "w:tcBorders", "w:shd"};

int rank(std::initializer_list<const char*> order, std::string_view name) {
  int i = 0;
  for (const char* n : order) {
    if (name == n) return i;
    ++i;
  }
  return i;
}

// The named child, made at its place in the schema's order when missing.
pugi::xml_node ordered_child(pugi::xml_node parent, const char* name, std::initializer_list<const char*> order) {
  if (auto c = parent.child(name)) return c;
  const int r = rank(order, name);
  for (auto c = parent.first_child(); c; c = c.next_sibling()) {
    if (rank(order, c.name()) > r) return parent.insert_child_before(name, c);
  }
  return parent.append_child(name);
}

// The properties element, always first in its parent.
pugi::xml_node props(pugi::xml_node parent, const char* name) {
  if (auto c = parent.child(name)) return c;
  return parent.prepend_child(name);
}

void set_attr(pugi::xml_node n, const char* name, std::string_view value) {
  auto a = n.attribute(name);
  if (!a) a = n.append_attribute(name);
  a.set_value(std::string(value).c_str());
}
void set_attr(pugi::xml_node n, const char* name, long value) { set_attr(n, name, std::to_string(value)); }

std::string format_number(double v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%ld", std::lround(v));
  return buf;
}

struct StyleDef {
  const char* name;
  const char* id;
};
constexpr std::array<StyleDef, 8> kParagraphStyles{{{"Normal", "Normal"},
                                                    {"Heading 1", "Heading1"},
                                                    {"Heading 2", "Heading2"},
                                                    {"Heading 3", "Heading3"},
                                                    {"List Bullet", "ListBullet"},
                                                    {"List Number", "ListNumber"},
                                                    {"Title", "Title"},
                                                    {"Caption", "Caption"}}};
constexpr std::array<StyleDef, 2> kTableStyles{{{"Table Grid", "TableGrid"}, {"Normal Table", "TableNormal"}}};

std::string styles_xml(const DocumentOptions& o) {
  const std::string font = xml_escape(o.font), lang = xml_escape(o.language);
  const std::string size = format_number(o.font_size * 2);
  auto heading = [&](int level, double pt, const char* before) {
    const std::string n = std::to_string(level);
    return "<w:style w:type=\"paragraph\" w:styleId=\"Heading" + n + "\"><w:name w:val=\"heading " + n +
           "\"/><w:basedOn w:val=\"Normal\"/><w:next w:val=\"Normal\"/><w:uiPriority w:val=\"9\"/><w:qFormat/>"
           "<w:pPr><w:keepNext/><w:spacing w:before=\"" + before + "\" w:after=\"120\"/><w:outlineLvl w:val=\"" +
           std::to_string(level - 1) + "\"/></w:pPr><w:rPr><w:b/><w:bCs/><w:sz w:val=\"" + format_number(pt * 2) +
           "\"/><w:szCs w:val=\"" + format_number(pt * 2) + "\"/></w:rPr></w:style>";
  };
  std::string s = kDecl;
  s += "<w:styles xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
       "<w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii=\"" + font + "\" w:hAnsi=\"" + font + "\" w:eastAsia=\"" +
       font + "\" w:cs=\"" + font + "\"/><w:sz w:val=\"" + size + "\"/><w:szCs w:val=\"" + size +
       "\"/><w:lang w:val=\"" + lang + "\" w:eastAsia=\"" + lang + "\" w:bidi=\"ar-SA\"/></w:rPr></w:rPrDefault>"
       "<w:pPrDefault><w:pPr><w:spacing w:after=\"120\" w:line=\"259\" w:lineRule=\"auto\"/></w:pPr></w:pPrDefault>"
       "</w:docDefaults>"
       "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/><w:qFormat/></w:style>"
       "<w:style w:type=\"character\" w:default=\"1\" w:styleId=\"DefaultParagraphFont\"><w:name w:val=\"Default "
       "Paragraph Font\"/><w:uiPriority w:val=\"1\"/><w:semiHidden/></w:style>";
  s += heading(1, 16, "360") + heading(2, 13, "240") + heading(3, 12, "200");
  s += "<w:style w:type=\"paragraph\" w:styleId=\"ListBullet\"><w:name w:val=\"List Bullet\"/><w:basedOn "
       "w:val=\"Normal\"/><w:pPr><w:numPr><w:numId w:val=\"1\"/></w:numPr><w:ind w:left=\"720\" w:hanging=\"360\"/>"
       "</w:pPr></w:style>"
       "<w:style w:type=\"paragraph\" w:styleId=\"ListNumber\"><w:name w:val=\"List Number\"/><w:basedOn "
       "w:val=\"Normal\"/><w:pPr><w:numPr><w:numId w:val=\"2\"/></w:numPr><w:ind w:left=\"720\" w:hanging=\"360\"/>"
       "</w:pPr></w:style>"
       "<w:style w:type=\"paragraph\" w:styleId=\"Title\"><w:name w:val=\"Title\"/><w:basedOn w:val=\"Normal\"/>"
       "<w:next w:val=\"Normal\"/><w:qFormat/><w:pPr><w:spacing w:after=\"240\"/></w:pPr><w:rPr><w:sz w:val=\"56\"/>"
       "<w:szCs w:val=\"56\"/></w:rPr></w:style>"
       "<w:style w:type=\"paragraph\" w:styleId=\"Caption\"><w:name w:val=\"caption\"/><w:basedOn w:val=\"Normal\"/>"
       "<w:next w:val=\"Normal\"/><w:qFormat/><w:rPr><w:i/><w:iCs/><w:sz w:val=\"18\"/><w:szCs w:val=\"18\"/></w:rPr>"
       "</w:style>"
       "<w:style w:type=\"table\" w:default=\"1\" w:styleId=\"TableNormal\"><w:name w:val=\"Normal Table\"/>"
       "<w:uiPriority w:val=\"99\"/><w:semiHidden/><w:tblPr><w:tblInd w:w=\"0\" w:type=\"dxa\"/><w:tblCellMar>"
       "<w:top w:w=\"0\" w:type=\"dxa\"/><w:left w:w=\"108\" w:type=\"dxa\"/><w:bottom w:w=\"0\" w:type=\"dxa\"/>"
       "<w:right w:w=\"108\" w:type=\"dxa\"/></w:tblCellMar></w:tblPr></w:style>"
       "<w:style w:type=\"table\" w:styleId=\"TableGrid\"><w:name w:val=\"Table Grid\"/><w:basedOn "
       "w:val=\"TableNormal\"/><w:uiPriority w:val=\"39\"/><w:pPr><w:spacing w:after=\"0\" w:line=\"240\" "
       "w:lineRule=\"auto\"/></w:pPr><w:tblPr><w:tblBorders>";
  for (const char* side : {"top", "left", "bottom", "right", "insideH", "insideV"}) {
    s += std::string("<w:") + side + " w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>";
  }
  s += "</w:tblBorders></w:tblPr></w:style></w:styles>";
  return s;
}

std::string numbering_xml() {
  std::string s = kDecl;
  s += "<w:numbering xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">";
  auto abstract = [&](int id, const char* fmt, const char* text, bool symbol) {
    s += "<w:abstractNum w:abstractNumId=\"" + std::to_string(id) + "\"><w:multiLevelType w:val=\"hybridMultilevel\"/>";
    for (int lvl = 0; lvl < 9; ++lvl) {
      const long left = 720 * (lvl + 1);
      std::string t = text;
      if (!symbol) t = "%" + std::to_string(lvl + 1) + ".";
      s += "<w:lvl w:ilvl=\"" + std::to_string(lvl) + "\"><w:start w:val=\"1\"/><w:numFmt w:val=\"" + fmt +
           "\"/><w:lvlText w:val=\"" + t + "\"/><w:lvlJc w:val=\"left\"/><w:pPr><w:ind w:left=\"" +
           std::to_string(left) + "\" w:hanging=\"360\"/></w:pPr></w:lvl>";
    }
    s += "</w:abstractNum>";
  };
  abstract(0, "bullet", "\xE2\x80\xA2", true);
  abstract(1, "decimal", "", false);
  s += "<w:num w:numId=\"1\"><w:abstractNumId w:val=\"0\"/></w:num><w:num w:numId=\"2\"><w:abstractNumId "
       "w:val=\"1\"/></w:num></w:numbering>";
  return s;
}

std::string settings_xml(const DocumentOptions& o) {
  return std::string(kDecl) +
         "<w:settings xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:defaultTabStop "
         "w:val=\"708\"/><w:hyphenationZone w:val=\"425\"/><w:characterSpacingControl w:val=\"doNotCompress\"/>"
         "<w:compat><w:compatSetting w:name=\"compatibilityMode\" w:uri=\"http://schemas.microsoft.com/office/word\" "
         "w:val=\"15\"/></w:compat><w:themeFontLang w:val=\"" +
         xml_escape(o.language) + "\"/><w:decimalSymbol w:val=\",\"/><w:listSeparator w:val=\";\"/></w:settings>";
}

std::string font_table_xml(const std::set<std::string>& fonts) {
  std::string s = kDecl;
  s += "<w:fonts xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">";
  for (const auto& f : fonts) {
    const bool serif = f.find("Serif") != std::string::npos || f.find("Times") != std::string::npos;
    const bool mono = f.find("Mono") != std::string::npos || f.find("Courier") != std::string::npos;
    s += "<w:font w:name=\"" + xml_escape(f) + "\"><w:charset w:val=\"00\"/><w:family w:val=\"" +
         (mono ? "modern" : serif ? "roman" : "swiss") + "\"/><w:pitch w:val=\"" + (mono ? "fixed" : "variable") +
         "\"/></w:font>";
  }
  s += "</w:fonts>";
  return s;
}

std::string utc_w3cdtf() {
  const auto now = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

}  // namespace

// Named (not file-local) because the document's state, declared in the header, holds them.
struct Rel {
  std::string id, type, target;
};

// One XML part with content and its relationships.
struct Part {
  pugi::xml_document xml;
  pugi::xml_node root;
  std::vector<Rel> rels;
  std::string next_rel_id() const { return "rId" + std::to_string(rels.size() + 100); }
};

namespace {

void init_part(Part& p, const char* root_name) {
  p.root = p.xml.append_child(root_name);
  for (const auto& [name, uri] : kNamespaces) p.root.append_attribute(name).set_value(uri);
}

std::string rels_xml(const std::vector<Rel>& rels) {
  std::string s = kDecl;
  s += "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  for (const auto& r : rels) {
    s += "<Relationship Id=\"" + r.id + "\" Type=\"" + r.type + "\" Target=\"" + xml_escape(r.target) + "\"/>";
  }
  s += "</Relationships>";
  return s;
}

std::uint32_t be32(const std::uint8_t* p) {
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
int be16(const std::uint8_t* p) { return (p[0] << 8) | p[1]; }
int le16(const std::uint8_t* p) { return p[0] | (p[1] << 8); }

}  // namespace

struct DocumentState {
  DocumentOptions options;
  Part document, header, footer;
  bool has_header = false, has_footer = false;
  pugi::xml_node body, sect;
  struct Media {
    std::string name;
    const Bytes* data;  // owned by `pictures`
  };
  std::vector<std::unique_ptr<Bytes>> pictures;
  std::vector<Media> media;
  std::set<std::string> fonts;
  std::set<std::string> image_extensions;
  unsigned next_drawing_id = 1;

  Part& part_of(pugi::xml_node n) {
    const auto root = n.root();
    if (root == header.xml) return header;
    if (root == footer.xml) return footer;
    return document;
  }

  long text_width() const {
    const auto& m = options.margins;
    return kPageWidth - twips_of_cm(m.left_cm) - twips_of_cm(m.right_cm);
  }

  void write_margins() {
    const auto& m = options.margins;
    auto mar = sect.child("w:pgMar");
    set_attr(mar, "w:top", twips_of_cm(m.top_cm));
    set_attr(mar, "w:right", twips_of_cm(m.right_cm));
    set_attr(mar, "w:bottom", twips_of_cm(m.bottom_cm));
    set_attr(mar, "w:left", twips_of_cm(m.left_cm));
    set_attr(mar, "w:header", 708);
    set_attr(mar, "w:footer", 708);
    set_attr(mar, "w:gutter", 0);
  }

  pugi::xml_node make_paragraph(pugi::xml_node parent, pugi::xml_node before, std::string_view text) {
    auto p = before ? parent.insert_child_before("w:p", before) : parent.append_child("w:p");
    if (!text.empty()) run_text(p.append_child("w:r"), text);
    return p;
  }

  static void run_text(pugi::xml_node r, std::string_view s) {
    std::size_t start = 0;
    auto flush = [&](std::size_t end) {
      if (end <= start) return;
      auto t = r.append_child("w:t");
      t.append_attribute("xml:space").set_value("preserve");
      t.text().set(std::string(s.substr(start, end - start)).c_str());
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\n' || s[i] == '\t') {
        flush(i);
        r.append_child(s[i] == '\n' ? "w:br" : "w:tab");
        start = i + 1;
      } else if (s[i] == '\r') {
        flush(i);
        start = i + 1;
      }
    }
    flush(s.size());
  }

  pugi::xml_node make_table(pugi::xml_node parent, pugi::xml_node before, std::size_t rows, std::size_t cols,
                            std::string_view style) {
    if (rows == 0 || cols == 0) throw Error("Un tableau a au moins une ligne et une colonne");
    const char* style_id = nullptr;
    for (const auto& s : kTableStyles) {
      if (style == s.name) style_id = s.id;
    }
    if (!style_id) throw Error("Style de tableau inconnu : " + std::string(style));
    auto tbl = before ? parent.insert_child_before("w:tbl", before) : parent.append_child("w:tbl");
    auto pr = tbl.append_child("w:tblPr");
    pr.append_child("w:tblStyle").append_attribute("w:val").set_value(style_id);
    auto w = pr.append_child("w:tblW");
    w.append_attribute("w:w").set_value("0");
    w.append_attribute("w:type").set_value("auto");
    auto look = pr.append_child("w:tblLook");
    look.append_attribute("w:val").set_value("04A0");
    const long col_w = text_width() / static_cast<long>(cols);
    auto grid = tbl.append_child("w:tblGrid");
    for (std::size_t c = 0; c < cols; ++c) set_attr(grid.append_child("w:gridCol"), "w:w", col_w);
    for (std::size_t r = 0; r < rows; ++r) {
      auto tr = tbl.append_child("w:tr");
      for (std::size_t c = 0; c < cols; ++c) {
        auto tc = tr.append_child("w:tc");
        auto tcw = tc.append_child("w:tcPr").append_child("w:tcW");
        set_attr(tcw, "w:w", col_w);
        set_attr(tcw, "w:type", "dxa");
        tc.append_child("w:p");
      }
    }
    return tbl;
  }
};

std::string Rgb::hex() const {
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02X%02X%02X", r, g, b);
  return buf;
}

Picture Picture::from_bytes(Bytes data) {
  Picture p;
  const auto* d = data.data();
  const std::size_t n = data.size();
  static constexpr std::uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (n >= 8 && std::equal(kPng, kPng + 8, d)) {
    if (n < 24 || std::string_view(reinterpret_cast<const char*>(d + 12), 4) != "IHDR") {
      throw Error("Image PNG tronquée");
    }
    p.extension = "png";
    p.width_px = static_cast<int>(be32(d + 16));
    p.height_px = static_cast<int>(be32(d + 20));
  } else if (n >= 6 && (std::string_view(reinterpret_cast<const char*>(d), 6) == "GIF87a" ||
                        std::string_view(reinterpret_cast<const char*>(d), 6) == "GIF89a")) {
    if (n < 10) throw Error("Image GIF tronquée");
    p.extension = "gif";
    p.width_px = le16(d + 6);
    p.height_px = le16(d + 8);
  } else if (n >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) {
    // Walk the segments to the first start-of-frame, which holds the size.
    std::size_t i = 2;
    bool found = false;
    while (i + 3 < n) {
      if (d[i] != 0xFF) throw Error("Image JPEG illisible");
      const std::uint8_t marker = d[i + 1];
      if (marker == 0xFF) {
        ++i;
        continue;
      }
      if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
        i += 2;
        continue;
      }
      const std::size_t len = static_cast<std::size_t>(be16(d + i + 2));
      const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
      if (sof) {
        if (i + 9 > n) break;
        p.height_px = be16(d + i + 5);
        p.width_px = be16(d + i + 7);
        found = true;
        break;
      }
      if (marker == 0xD9 || marker == 0xDA || len < 2) break;
      i += 2 + len;
    }
    if (!found) throw Error("Image JPEG sans dimensions");
    p.extension = "jpeg";
  } else {
    throw Error("Format d'image non pris en charge (PNG, JPEG ou GIF attendu)");
  }
  if (p.width_px <= 0 || p.height_px <= 0) throw Error("Image sans dimensions");
  p.data = std::move(data);
  return p;
}

Picture Picture::from_file(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw Error("Image introuvable : " + path.string());
  Bytes data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return from_bytes(std::move(data));
}

// Run

Run& Run::bold(bool on) {
  pugi::xml_node r(node_);
  auto pr = props(r, "w:rPr");
  if (on) {
    ordered_child(pr, "w:b", kRunProps);
    ordered_child(pr, "w:bCs", kRunProps);
  } else {
    pr.remove_child("w:b");
    pr.remove_child("w:bCs");
  }
  return *this;
}

Run& Run::italic(bool on) {
  pugi::xml_node r(node_);
  auto pr = props(r, "w:rPr");
  if (on) {
    ordered_child(pr, "w:i", kRunProps);
    ordered_child(pr, "w:iCs", kRunProps);
  } else {
    pr.remove_child("w:i");
    pr.remove_child("w:iCs");
  }
  return *this;
}

Run& Run::underline(bool on) {
  pugi::xml_node r(node_);
  auto pr = props(r, "w:rPr");
  if (on) {
    set_attr(ordered_child(pr, "w:u", kRunProps), "w:val", "single");
  } else {
    pr.remove_child("w:u");
  }
  return *this;
}

Run& Run::size(double points) {
  pugi::xml_node r(node_);
  auto pr = props(r, "w:rPr");
  const std::string half = format_number(points * 2);
  set_attr(ordered_child(pr, "w:sz", kRunProps), "w:val", half);
  set_attr(ordered_child(pr, "w:szCs", kRunProps), "w:val", half);
  return *this;
}

Run& Run::color(Rgb c) {
  pugi::xml_node r(node_);
  set_attr(ordered_child(props(r, "w:rPr"), "w:color", kRunProps), "w:val", c.hex());
  return *this;
}

Run& Run::font(std::string_view name) {
  pugi::xml_node r(node_);
  auto f = ordered_child(props(r, "w:rPr"), "w:rFonts", kRunProps);
  for (const char* a : {"w:ascii", "w:hAnsi", "w:eastAsia", "w:cs"}) set_attr(f, a, name);
  doc_->fonts.emplace(name);
  return *this;
}

Run& Run::text(std::string_view s) {
  DocumentState::run_text(pugi::xml_node(node_), s);
  return *this;
}

Run& Run::line_break() {
  pugi::xml_node(node_).append_child("w:br");
  return *this;
}

Run& Run::page_break() {
  pugi::xml_node(node_).append_child("w:br").append_attribute("w:type").set_value("page");
  return *this;
}

// Paragraph

Run Paragraph::add_run(std::string_view text) {
  pugi::xml_node r = pugi::xml_node(node_).append_child("w:r");
  DocumentState::run_text(r, text);
  return Run(doc_, r.internal_object());
}

Run Paragraph::add_picture(const Picture& picture, std::optional<double> width_cm) {
  if (picture.width_px <= 0 || picture.height_px <= 0 || picture.data.empty()) throw Error("Image vide");
  pugi::xml_node p(node_);
  Part& part = doc_->part_of(p);
  doc_->pictures.push_back(std::make_unique<Bytes>(picture.data));
  const std::string name = "image" + std::to_string(doc_->media.size() + 1) + "." + picture.extension;
  doc_->media.push_back({name, doc_->pictures.back().get()});
  doc_->image_extensions.insert(picture.extension);
  const std::string rid = part.next_rel_id();
  part.rels.push_back({rid, kRelImage, "media/" + name});

  long cx = width_cm ? std::lround(*width_cm * kEmuPerCm) : static_cast<long>(picture.width_px) * kEmuPerPixel;
  long cy = std::lround(static_cast<double>(cx) * picture.height_px / picture.width_px);
  const std::string id = std::to_string(doc_->next_drawing_id++);
  const std::string ext = "<a:ext cx=\"" + std::to_string(cx) + "\" cy=\"" + std::to_string(cy) + "\"/>";
  const std::string xml =
      "<w:drawing><wp:inline distT=\"0\" distB=\"0\" distL=\"0\" distR=\"0\"><wp:extent cx=\"" + std::to_string(cx) +
      "\" cy=\"" + std::to_string(cy) + "\"/><wp:effectExtent l=\"0\" t=\"0\" r=\"0\" b=\"0\"/><wp:docPr id=\"" + id +
      "\" name=\"Image " + id + "\"/><wp:cNvGraphicFramePr><a:graphicFrameLocks noChangeAspect=\"1\"/>"
      "</wp:cNvGraphicFramePr><a:graphic><a:graphicData uri=\"http://schemas.openxmlformats.org/drawingml/2006/"
      "picture\"><pic:pic><pic:nvPicPr><pic:cNvPr id=\"" + id + "\" name=\"" + name + "\"/><pic:cNvPicPr/>"
      "</pic:nvPicPr><pic:blipFill><a:blip r:embed=\"" + rid + "\"/><a:stretch><a:fillRect/></a:stretch>"
      "</pic:blipFill><pic:spPr><a:xfrm><a:off x=\"0\" y=\"0\"/>" + ext + "</a:xfrm><a:prstGeom prst=\"rect\">"
      "<a:avLst/></a:prstGeom></pic:spPr></pic:pic></a:graphicData></a:graphic></wp:inline></w:drawing>";
  pugi::xml_node r = p.append_child("w:r");
  r.append_buffer(xml.data(), xml.size());
  return Run(doc_, r.internal_object());
}

Paragraph& Paragraph::style(std::string_view name) {
  const char* id = nullptr;
  for (const auto& s : kParagraphStyles) {
    if (name == s.name) id = s.id;
  }
  if (!id) throw Error("Style de paragraphe inconnu : " + std::string(name));
  pugi::xml_node p(node_);
  set_attr(ordered_child(props(p, "w:pPr"), "w:pStyle", kParagraphProps), "w:val", id);
  return *this;
}

Paragraph& Paragraph::align(Align a) {
  static constexpr const char* kNames[] = {"left", "center", "right", "both"};
  pugi::xml_node p(node_);
  set_attr(ordered_child(props(p, "w:pPr"), "w:jc", kParagraphProps), "w:val", kNames[static_cast<int>(a)]);
  return *this;
}

Paragraph& Paragraph::space_before(double points) {
  pugi::xml_node p(node_);
  set_attr(ordered_child(props(p, "w:pPr"), "w:spacing", kParagraphProps), "w:before", twips_of_pt(points));
  return *this;
}

Paragraph& Paragraph::space_after(double points) {
  pugi::xml_node p(node_);
  set_attr(ordered_child(props(p, "w:pPr"), "w:spacing", kParagraphProps), "w:after", twips_of_pt(points));
  return *this;
}

Paragraph& Paragraph::line_spacing(double multiple) {
  pugi::xml_node p(node_);
  auto s = ordered_child(props(p, "w:pPr"), "w:spacing", kParagraphProps);
  set_attr(s, "w:line", std::lround(multiple * 240));
  set_attr(s, "w:lineRule", "auto");
  return *this;
}

Paragraph& Paragraph::indent_left(double cm) {
  pugi::xml_node p(node_);
  set_attr(ordered_child(props(p, "w:pPr"), "w:ind", kParagraphProps), "w:left", twips_of_cm(cm));
  return *this;
}

Paragraph& Paragraph::indent_first_line(double cm) {
  pugi::xml_node p(node_);
  set_attr(ordered_child(props(p, "w:pPr"), "w:ind", kParagraphProps), "w:firstLine", twips_of_cm(cm));
  return *this;
}

Paragraph& Paragraph::bottom_border(const Border& b) {
  pugi::xml_node p(node_);
  auto bdr = ordered_child(props(p, "w:pPr"), "w:pBdr", kParagraphProps);
  bdr.remove_child("w:bottom");
  auto bottom = bdr.append_child("w:bottom");
  set_attr(bottom, "w:val", "single");
  set_attr(bottom, "w:sz", b.width_eighths);
  set_attr(bottom, "w:space", b.space_pt);
  set_attr(bottom, "w:color", b.color);
  return *this;
}

std::string Paragraph::text() const {
  std::string out;
  for (auto r : pugi::xml_node(node_).children("w:r")) {
    for (auto c : r.children()) {
      const std::string_view n = c.name();
      if (n == "w:t") out += c.text().get();
      else if (n == "w:br") out += '\n';
      else if (n == "w:tab") out += '\t';
    }
  }
  return out;
}

// Tables

Paragraph Cell::paragraph() {
  pugi::xml_node tc(node_);
  auto p = tc.child("w:p");
  if (!p) p = tc.append_child("w:p");
  return Paragraph(doc_, p.internal_object());
}

Paragraph Cell::add_paragraph() {
  return Paragraph(doc_, pugi::xml_node(node_).append_child("w:p").internal_object());
}

Cell& Cell::shading(std::string_view fill_hex) {
  pugi::xml_node tc(node_);
  auto shd = ordered_child(props(tc, "w:tcPr"), "w:shd", kCellProps);
  set_attr(shd, "w:val", "clear");
  set_attr(shd, "w:color", "auto");
  set_attr(shd, "w:fill", fill_hex);
  return *this;
}

Cell& Cell::width(double cm) {
  pugi::xml_node tc(node_);
  auto w = ordered_child(props(tc, "w:tcPr"), "w:tcW", kCellProps);
  set_attr(w, "w:w", twips_of_cm(cm));
  set_attr(w, "w:type", "dxa");
  return *this;
}

Cell Table::cell(std::size_t row, std::size_t col) {
  if (row >= rows_ || col >= cols_) throw Error("Cellule hors du tableau");
  auto tr = pugi::xml_node(node_).child("w:tr");
  for (std::size_t i = 0; i < row; ++i) tr = tr.next_sibling("w:tr");
  auto tc = tr.child("w:tc");
  for (std::size_t i = 0; i < col; ++i) tc = tc.next_sibling("w:tc");
  return Cell(doc_, tc.internal_object());
}

// Containers: the body keeps its section properties last.

namespace {
pugi::xml_node append_point(pugi::xml_node container) {
  auto last = container.last_child();
  return std::string_view(last.name()) == "w:sectPr" ? last : pugi::xml_node();
}
}  // namespace

Paragraph Container::add_paragraph(std::string_view text) {
  pugi::xml_node c(node_);
  return Paragraph(doc_, doc_->make_paragraph(c, append_point(c), text).internal_object());
}

Table Container::add_table(std::size_t rows, std::size_t cols, std::string_view style) {
  pugi::xml_node c(node_);
  auto t = doc_->make_table(c, append_point(c), rows, cols, style);
  // A table may not end a cell or a header, and reads badly glued to what follows.
  if (std::string_view(c.name()) != "w:body") doc_->make_paragraph(c, append_point(c), {});
  return Table(doc_, t.internal_object(), rows, cols);
}

Paragraph Container::insert_paragraph_before(const Element& anchor, std::string_view text) {
  pugi::xml_node a(anchor.node());
  if (a.parent() != pugi::xml_node(node_)) throw Error("L'élément n'appartient pas à ce conteneur");
  return Paragraph(doc_, doc_->make_paragraph(pugi::xml_node(node_), a, text).internal_object());
}

Table Container::insert_table_before(const Element& anchor, std::size_t rows, std::size_t cols,
                                     std::string_view style) {
  pugi::xml_node a(anchor.node());
  if (a.parent() != pugi::xml_node(node_)) throw Error("L'élément n'appartient pas à ce conteneur");
  auto t = doc_->make_table(pugi::xml_node(node_), a, rows, cols, style);
  return Table(doc_, t.internal_object(), rows, cols);
}

std::vector<Paragraph> Container::paragraphs() const {
  std::vector<Paragraph> out;
  for (auto p : pugi::xml_node(node_).children("w:p")) out.push_back(Paragraph(doc_, p.internal_object()));
  return out;
}

// Document

Document::Document(DocumentOptions options) : state_(std::make_unique<DocumentState>()) {
  auto& s = *state_;
  s.options = std::move(options);
  s.fonts.insert(s.options.font);
  init_part(s.document, "w:document");
  s.body = s.document.root.append_child("w:body");
  s.sect = s.body.append_child("w:sectPr");
  auto size = s.sect.append_child("w:pgSz");
  set_attr(size, "w:w", kPageWidth);
  set_attr(size, "w:h", kPageHeight);
  s.sect.append_child("w:pgMar");
  s.write_margins();
  auto cols = s.sect.append_child("w:cols");
  set_attr(cols, "w:space", 708);
  s.document.rels = {
      {"rId1", kRelOffice + std::string("/styles"), "styles.xml"},
      {"rId2", kRelOffice + std::string("/settings"), "settings.xml"},
      {"rId3", kRelOffice + std::string("/fontTable"), "fontTable.xml"},
      {"rId4", kRelOffice + std::string("/numbering"), "numbering.xml"},
  };
}

Document::~Document() = default;
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

Container Document::body() { return Container(state_.get(), state_->body.internal_object()); }

Container Document::header() {
  auto& s = *state_;
  if (!s.has_header) {
    s.has_header = true;
    init_part(s.header, "w:hdr");
    s.document.rels.push_back({"rId5", kRelOffice + std::string("/header"), "header1.xml"});
    auto ref = s.sect.prepend_child("w:headerReference");
    set_attr(ref, "w:type", "default");
    set_attr(ref, "r:id", "rId5");
  }
  return Container(state_.get(), s.header.root.internal_object());
}

Container Document::footer() {
  auto& s = *state_;
  if (!s.has_footer) {
    s.has_footer = true;
    init_part(s.footer, "w:ftr");
    s.document.rels.push_back({"rId6", kRelOffice + std::string("/footer"), "footer1.xml"});
    // After the header reference, before the page size.
    auto ref = s.sect.insert_child_before("w:footerReference", s.sect.child("w:pgSz"));
    set_attr(ref, "w:type", "default");
    set_attr(ref, "r:id", "rId6");
  }
  return Container(state_.get(), s.footer.root.internal_object());
}

void Document::set_margins(const PageMargins& m) {
  state_->options.margins = m;
  state_->write_margins();
}

bool Document::has_style(std::string_view name) const {
  for (const auto& s : kParagraphStyles) {
    if (name == s.name) return true;
  }
  for (const auto& s : kTableStyles) {
    if (name == s.name) return true;
  }
  return false;
}

namespace {

class ZipWriter {
 public:
  ZipWriter() {
    zip_error_t err;
    zip_error_init(&err);
    src_ = zip_source_buffer_create(nullptr, 0, 0, &err);
    if (!src_) throw Error("zip: " + std::string(zip_error_strerror(&err)));
    zip_source_keep(src_);
    za_ = zip_open_from_source(src_, ZIP_TRUNCATE, &err);
    if (!za_) {
      zip_source_free(src_);
      throw Error("zip: " + std::string(zip_error_strerror(&err)));
    }
  }
  ~ZipWriter() {
    if (za_) zip_discard(za_);
    if (src_) zip_source_free(src_);
  }
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  // The text must live until finish().
  static constexpr std::size_t kDeflateFrom = 32 * 1024;

  void add(const char* name, const void* data, std::size_t size, bool compress = true) {
    zip_source_t* s = zip_source_buffer(za_, data, size, 0);
    if (!s) fail();
    const zip_int64_t idx = zip_file_add(za_, name, s, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (idx < 0) {
      zip_source_free(s);
      fail();
    }
    // Each deflated entry costs a fresh compressor state (hundreds of kilobytes, zeroed): for the few
    // kilobytes of a letter's parts that is a hundred times the cost of the rest of the writing. Only
    // large parts are worth it; pictures are compressed already.
    const bool deflate = compress && size >= kDeflateFrom;
    zip_set_file_compression(za_, static_cast<zip_uint64_t>(idx), deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, 0);
  }

  Bytes finish() {
    if (zip_close(za_) < 0) fail();
    za_ = nullptr;
    Bytes out;
    if (zip_source_open(src_) < 0) throw Error("zip: lecture impossible");
    zip_source_seek(src_, 0, SEEK_END);
    const zip_int64_t size = zip_source_tell(src_);
    zip_source_seek(src_, 0, SEEK_SET);
    if (size < 0) {
      zip_source_close(src_);
      throw Error("zip: taille inconnue");
    }
    out.resize(static_cast<std::size_t>(size));
    const zip_int64_t got = zip_source_read(src_, out.data(), static_cast<zip_uint64_t>(size));
    zip_source_close(src_);
    if (got != size) throw Error("zip: lecture incomplète");
    return out;
  }

 private:
  [[noreturn]] void fail() { throw Error("zip: " + std::string(zip_strerror(za_))); }
  zip_source_t* src_ = nullptr;
  zip_t* za_ = nullptr;
};

}  // namespace

Bytes Document::to_bytes() const {
  const auto& s = *state_;
  std::string types = kDecl;
  types += "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
           "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
           "<Default Extension=\"xml\" ContentType=\"application/xml\"/>";
  for (const auto& ext : s.image_extensions) types += "<Default Extension=\"" + ext + "\" ContentType=\"image/" + ext + "\"/>";
  const std::string wml = "application/vnd.openxmlformats-officedocument.wordprocessingml.";
  auto override_part = [&](const char* name, const std::string& type) {
    types += std::string("<Override PartName=\"") + name + "\" ContentType=\"" + type + "\"/>";
  };
  override_part("/word/document.xml", wml + "document.main+xml");
  override_part("/word/styles.xml", wml + "styles+xml");
  override_part("/word/settings.xml", wml + "settings+xml");
  override_part("/word/fontTable.xml", wml + "fontTable+xml");
  override_part("/word/numbering.xml", wml + "numbering+xml");
  if (s.has_header) override_part("/word/header1.xml", wml + "header+xml");
  if (s.has_footer) override_part("/word/footer1.xml", wml + "footer+xml");
  override_part("/docProps/core.xml", "application/vnd.openxmlformats-package.core-properties+xml");
  override_part("/docProps/app.xml", "application/vnd.openxmlformats-officedocument.extended-properties+xml");
  types += "</Types>";

  const std::string package_rels =
      std::string(kDecl) +
      "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">"
      "<Relationship Id=\"rId1\" Type=\"" + kRelOffice + "/officeDocument\" Target=\"word/document.xml\"/>"
      "<Relationship Id=\"rId2\" Type=\"http://schemas.openxmlformats.org/package/2006/relationships/metadata/"
      "core-properties\" Target=\"docProps/core.xml\"/><Relationship Id=\"rId3\" Type=\"" + kRelOffice +
      "/extended-properties\" Target=\"docProps/app.xml\"/></Relationships>";
  const std::string now = utc_w3cdtf();
  const std::string core =
      std::string(kDecl) +
      "<cp:coreProperties xmlns:cp=\"http://schemas.openxmlformats.org/package/2006/metadata/core-properties\" "
      "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:dcterms=\"http://purl.org/dc/terms/\" "
      "xmlns:xsi=\"http://www.w3.org/2001/XMLSchema-instance\"><dc:title>" + xml_escape(s.options.title) +
      "</dc:title><dc:creator>" + xml_escape(s.options.author) + "</dc:creator><dc:language>" +
      xml_escape(s.options.language) + "</dc:language><dcterms:created xsi:type=\"dcterms:W3CDTF\">" + now +
      "</dcterms:created><dcterms:modified xsi:type=\"dcterms:W3CDTF\">" + now +
      "</dcterms:modified></cp:coreProperties>";
  const std::string app =
      std::string(kDecl) +
      "<Properties xmlns=\"http://schemas.openxmlformats.org/officeDocument/2006/extended-properties\">"
      "<Application>Quillarion</Application><DocSecurity>0</DocSecurity></Properties>";
  const std::string document = serialize(s.document.xml);
  const std::string document_rels = rels_xml(s.document.rels);
  const std::string styles = styles_xml(s.options);
  const std::string settings = settings_xml(s.options);
  const std::string fonts = font_table_xml(s.fonts);
  const std::string numbering = numbering_xml();
  std::string header, header_rels, footer, footer_rels;

  ZipWriter zip;
  auto add = [&](const char* name, const std::string& text) { zip.add(name, text.data(), text.size()); };
  add("[Content_Types].xml", types);
  add("_rels/.rels", package_rels);
  add("docProps/core.xml", core);
  add("docProps/app.xml", app);
  add("word/document.xml", document);
  add("word/_rels/document.xml.rels", document_rels);
  add("word/styles.xml", styles);
  add("word/settings.xml", settings);
  add("word/fontTable.xml", fonts);
  add("word/numbering.xml", numbering);
  if (s.has_header) {
    header = serialize(s.header.xml);
    add("word/header1.xml", header);
    if (!s.header.rels.empty()) {
      header_rels = rels_xml(s.header.rels);
      add("word/_rels/header1.xml.rels", header_rels);
    }
  }
  if (s.has_footer) {
    footer = serialize(s.footer.xml);
    add("word/footer1.xml", footer);
    if (!s.footer.rels.empty()) {
      footer_rels = rels_xml(s.footer.rels);
      add("word/_rels/footer1.xml.rels", footer_rels);
    }
  }
  std::vector<std::string> media_names;
  media_names.reserve(s.media.size());
  for (const auto& m : s.media) {
    media_names.push_back("word/media/" + m.name);
    zip.add(media_names.back().c_str(), m.data->data(), m.data->size(), /*compress=*/false);
  }
  return zip.finish();
}

void Document::save(const std::filesystem::path& path) const {
  const Bytes bytes = to_bytes();
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) throw Error("Dossier impossible à créer : " + path.parent_path().string());
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw Error("Fichier impossible à écrire : " + path.string());
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  out.close();
  if (!out) throw Error("Fichier impossible à écrire : " + path.string());
}

}  // namespace qn::docx
