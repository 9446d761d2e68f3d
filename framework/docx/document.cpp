/*
 * Creates, opens, edits and writes DOCX packages held as pugixml trees. A Document owns a
 * DocumentState, while containers, paragraphs, runs, tables and cells are light handles made of
 * that state's address and a node; they are usable while the state lives and the node has not been
 * removed. A new document edits its body, header and footer as trees and generates the styles,
 * numbering, settings and properties as text when written. An opened one keeps the original bytes
 * in a Package, parses parts when first needed, and on writing replaces those whose markup
 * changed. Style names are turned into identifiers on the way, with a built-in catalogue supplying
 * what an opened document lacks.
 */
#include "framework/docx/document.hpp"


#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <initializer_list>
#include <iterator>
#include <list>
#include <map>
#include <new>
#include <set>
#include <system_error>
#include <utility>

#include <pugixml.hpp>

#include "framework/export/zip.hpp"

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
// Drawing sizes use 914400 units to the inch: 360000 to the centimetre, and 914400 / 96 = 9525 to
// a pixel taken as 1/96 of an inch.
constexpr long kEmuPerCm = 360000, kEmuPerPixel = 9525;

// An inch is 1440 twentieths of a point: 2.5 cm gives 2.5 * 1440 / 2.54 = 1417.3, rounded to 1417.
long twips_of_cm(double cm) { return std::lround(cm * 1440.0 / 2.54); }
// 6 points give 120.
long twips_of_pt(double pt) { return std::lround(pt * 20.0); }

// Covers element text and attributes in double quotes, the two places the generated markup uses
// it; an apostrophe needs no escape there.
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
  // pugixml may deliver the output in several pieces, so each one is appended.
  void write(const void* data, size_t size) override { out.append(static_cast<const char*>(data), size); }
};

std::string serialize(const pugi::xml_document& doc) {
  StringWriter w;
  // The declaration is written by hand and pugixml's own is turned off, or the part would start
  // with two. The raw format adds no indentation, which would otherwise become part of the
  // document.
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

// A name missing from the list ranks after all the listed ones. In ordered_child, a listed element
// is therefore placed before any element the list does not know.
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
  // For example, adding w:spacing (rank 6) to properties that hold w:pStyle (0) and w:jc (8) stops
  // at w:jc and goes before it.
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
  // An existing attribute is overwritten in place, so repeated setters do not produce duplicates,
  // which XML forbids. The value is copied because a string_view need not end with a null
  // character.
  auto a = n.attribute(name);
  if (!a) a = n.append_attribute(name);
  a.set_value(std::string(value).c_str());
}
void set_attr(pugi::xml_node n, const char* name, long value) { set_attr(n, name, std::to_string(value)); }

std::string format_number(double v) {
  char buf[32];
  // Rounds to a whole number. Callers pass sizes already doubled into half-points: 10.5 points
  // arrive as 21.
  std::snprintf(buf, sizeof buf, "%ld", std::lround(v));
  return buf;
}

// Ties the name callers use to the identifier stored in the markup and the kind of style; the two
// spellings can differ, as with "Normal Table" and "TableNormal".
struct StyleDef {
  const char* name;
  const char* id;
  const char* type;
};
// What the blank document holds, and what an opened document lacking one of them receives.
constexpr std::array<StyleDef, 10> kCatalogue{{{"Normal", "Normal", "paragraph"},
                                              {"Heading 1", "Heading1", "paragraph"},
                                              {"Heading 2", "Heading2", "paragraph"},
                                              {"Heading 3", "Heading3", "paragraph"},
                                              {"List Bullet", "ListBullet", "paragraph"},
                                              {"List Number", "ListNumber", "paragraph"},
                                              {"Title", "Title", "paragraph"},
                                              {"Caption", "Caption", "paragraph"},
                                              {"Table Grid", "TableGrid", "table"},
                                              {"Normal Table", "TableNormal", "table"}}};

// The comparison is exact, case included, unlike the search in an opened document's own styles.
const StyleDef* catalogue_style(std::string_view name) {
  for (const auto& s : kCatalogue) {
    if (name == s.name) return &s;
  }
  return nullptr;
}

// The identifiers a style definition refers to: the base styles and the list numbering instances.
struct StyleRefs {
  // The defaults fit a new document: its catalogue identifiers, and the instances 1 (bullets) and
  // 2 (numbers) that numbering_xml writes. add_catalogue_style replaces them for an opened
  // document.
  std::string normal = "Normal", table_normal = "TableNormal";
  int bullet_num = 1, number_num = 2;
};

// One style of the catalogue as markup, under its catalogue identifier.
std::string style_fragment(const StyleDef& def, const StyleRefs& refs) {
  const std::string id = def.id;
  // Leaves the element out when the document has no base style, rather than referring to an empty
  // identifier.
  auto based_on = [](const std::string& base) {
    return base.empty() ? std::string() : "<w:basedOn w:val=\"" + xml_escape(base) + "\"/>";
  };
  // Sizes are written in half-points and the outline level counts from zero: heading(1, 16, "360")
  // gives size 32, level 0 and 360 twentieths (18 points) before the paragraph.
  auto heading = [&](int level, double pt, const char* before) {
    const std::string n = std::to_string(level);
    return "<w:style w:type=\"paragraph\" w:styleId=\"Heading" + n + "\"><w:name w:val=\"heading " + n + "\"/>" +
           based_on(refs.normal) + "<w:next w:val=\"" + xml_escape(refs.normal) +
           "\"/><w:uiPriority w:val=\"9\"/><w:qFormat/><w:pPr><w:keepNext/><w:spacing w:before=\"" + before +
           "\" w:after=\"120\"/><w:outlineLvl w:val=\"" + std::to_string(level - 1) +
           "\"/></w:pPr><w:rPr><w:b/><w:bCs/><w:sz w:val=\"" + format_number(pt * 2) + "\"/><w:szCs w:val=\"" +
           format_number(pt * 2) + "\"/></w:rPr></w:style>";
  };
  // The style carries the list instance itself, so a paragraph becomes a list item from its style
  // alone, without numbering properties of its own.
  auto list = [&](const char* name, int num) {
    return "<w:style w:type=\"paragraph\" w:styleId=\"" + id + "\"><w:name w:val=\"" + name + "\"/>" +
           based_on(refs.normal) + "<w:pPr><w:numPr><w:numId w:val=\"" + std::to_string(num) +
           "\"/></w:numPr><w:ind w:left=\"720\" w:hanging=\"360\"/></w:pPr></w:style>";
  };
  if (id == "Normal") {
    return "<w:style w:type=\"paragraph\" w:default=\"1\" w:styleId=\"Normal\"><w:name w:val=\"Normal\"/>"
           "<w:qFormat/></w:style>";
  }
  if (id == "Heading1") return heading(1, 16, "360");
  if (id == "Heading2") return heading(2, 13, "240");
  if (id == "Heading3") return heading(3, 12, "200");
  if (id == "ListBullet") return list("List Bullet", refs.bullet_num);
  if (id == "ListNumber") return list("List Number", refs.number_num);
  if (id == "Title") {
    return "<w:style w:type=\"paragraph\" w:styleId=\"Title\"><w:name w:val=\"Title\"/>" + based_on(refs.normal) +
           "<w:next w:val=\"" + xml_escape(refs.normal) + "\"/><w:qFormat/><w:pPr><w:spacing w:after=\"240\"/></w:pPr>"
           "<w:rPr><w:sz w:val=\"56\"/><w:szCs w:val=\"56\"/></w:rPr></w:style>";
  }
  if (id == "Caption") {
    return "<w:style w:type=\"paragraph\" w:styleId=\"Caption\"><w:name w:val=\"caption\"/>" +
           based_on(refs.normal) + "<w:next w:val=\"" + xml_escape(refs.normal) +
           "\"/><w:qFormat/><w:rPr><w:i/><w:iCs/><w:sz w:val=\"18\"/><w:szCs w:val=\"18\"/></w:rPr></w:style>";
  }
  if (id == "TableNormal") {
    return "<w:style w:type=\"table\" w:default=\"1\" w:styleId=\"TableNormal\"><w:name w:val=\"Normal Table\"/>"
           "<w:uiPriority w:val=\"99\"/><w:semiHidden/><w:tblPr><w:tblInd w:w=\"0\" w:type=\"dxa\"/><w:tblCellMar>"
           "<w:top w:w=\"0\" w:type=\"dxa\"/><w:left w:w=\"108\" w:type=\"dxa\"/><w:bottom w:w=\"0\" w:type=\"dxa\"/>"
           "<w:right w:w=\"108\" w:type=\"dxa\"/></w:tblCellMar></w:tblPr></w:style>";
  }
  // Table Grid
  std::string s = "<w:style w:type=\"table\" w:styleId=\"TableGrid\"><w:name w:val=\"Table Grid\"/>" +
                  based_on(refs.table_normal) +
                  "<w:uiPriority w:val=\"39\"/><w:pPr><w:spacing w:after=\"0\" w:line=\"240\" "
                  "w:lineRule=\"auto\"/></w:pPr><w:tblPr><w:tblBorders>";
  // A table style needs the inner horizontal and vertical lines named as well as the four outer
  // sides; size 4 is in eighths of a point, hence half a point.
  for (const char* side : {"top", "left", "bottom", "right", "insideH", "insideV"}) {
    s += std::string("<w:") + side + " w:val=\"single\" w:sz=\"4\" w:space=\"0\" w:color=\"auto\"/>";
  }
  return s + "</w:tblBorders></w:tblPr></w:style>";
}

std::string styles_xml(const DocumentOptions& o) {
  const std::string font = xml_escape(o.font), lang = xml_escape(o.language);
  // Half-points again: an 11-point font is written as 22.
  const std::string size = format_number(o.font_size * 2);
  std::string s = kDecl;
  s += "<w:styles xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">"
       "<w:docDefaults><w:rPrDefault><w:rPr><w:rFonts w:ascii=\"" + font + "\" w:hAnsi=\"" + font + "\" w:eastAsia=\"" +
       font + "\" w:cs=\"" + font + "\"/><w:sz w:val=\"" + size + "\"/><w:szCs w:val=\"" + size +
       "\"/><w:lang w:val=\"" + lang + "\" w:eastAsia=\"" + lang + "\" w:bidi=\"ar-SA\"/></w:rPr></w:rPrDefault>"
       "<w:pPrDefault><w:pPr><w:spacing w:after=\"120\" w:line=\"259\" w:lineRule=\"auto\"/></w:pPr></w:pPrDefault>"
       "</w:docDefaults>";
  const StyleRefs refs;
  // Normal comes first because the other paragraph styles name it as their base.
  s += style_fragment(kCatalogue[0], refs);
  // The default character style is not in the catalogue, so it cannot be asked for by name; it is
  // written here directly.
  s += "<w:style w:type=\"character\" w:default=\"1\" w:styleId=\"DefaultParagraphFont\"><w:name w:val=\"Default "
       "Paragraph Font\"/><w:uiPriority w:val=\"1\"/><w:semiHidden/></w:style>";
  for (std::size_t i = 1; i < kCatalogue.size(); ++i) {
    // The default table style before the one based on it.
    const auto& def = kCatalogue[i == 8 ? 9 : i == 9 ? 8 : i];
    s += style_fragment(def, refs);
  }
  s += "</w:styles>";
  return s;
}

// The nine levels of a bullet or a decimal list.
std::string abstract_num_xml(int id, bool bullet) {
  std::string s = "<w:abstractNum w:abstractNumId=\"" + std::to_string(id) +
                  "\"><w:multiLevelType w:val=\"hybridMultilevel\"/>";
  for (int lvl = 0; lvl < 9; ++lvl) {
    // Each level is indented by another half inch: 720 for the first, 6480 for the ninth.
    const long left = 720 * (lvl + 1);
    // A decimal level shows its own counter, and levels count from 1 in this pattern: level 0
    // gives "%1.", displayed as "1.", "2." and so on.
    const std::string t = bullet ? "\xE2\x80\xA2" : "%" + std::to_string(lvl + 1) + ".";
    s += "<w:lvl w:ilvl=\"" + std::to_string(lvl) + "\"><w:start w:val=\"1\"/><w:numFmt w:val=\"" +
         (bullet ? "bullet" : "decimal") + "\"/><w:lvlText w:val=\"" + t +
         "\"/><w:lvlJc w:val=\"left\"/><w:pPr><w:ind w:left=\"" + std::to_string(left) +
         "\" w:hanging=\"360\"/></w:pPr></w:lvl>";
  }
  return s + "</w:abstractNum>";
}

std::string numbering_xml() {
  std::string s = kDecl;
  s += "<w:numbering xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\">";
  // Definitions come before the instances that use them. Definition 0 is reached through instance
  // 1 and definition 1 through instance 2, the numbers StyleRefs takes by default.
  s += abstract_num_xml(0, true) + abstract_num_xml(1, false);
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
    // The family is guessed from the font's name. Mono is tested first below, so a name containing
    // both "Serif" and "Mono" is classed as fixed pitch; a name with none of the words counts as
    // sans serif.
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
  // Cut to whole seconds, the precision of the format below.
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
  // `target` is kept as written in the markup, relative to the part's folder or absolute with a
  // leading slash; resolve_target turns it into an entry name.
  std::string id, type, target;
  std::string mode;  // "External" for an address outside the package
};

// One XML part with content and its relationships.
struct Part {
  pugi::xml_document xml;
  // A handle into `xml`, so it stays valid only as long as that tree is neither reloaded nor
  // destroyed.
  pugi::xml_node root;
  std::vector<Rel> rels;
  // Parts of an opened package: the entry's name, and the markup as read, so that a part we did not change
  // is copied as it came rather than written again.
  std::string name;
  // Not the original bytes but the parsed trees written out again. Comparing like with like means
  // that a mere difference of formatting in the source does not count as a change.
  std::string pristine, rels_pristine;
  bool fresh = false;  // made here: always written

  // Starts at the number of relationships plus 100, then skips what is taken: four relationships
  // give "rId104". In a new document this also keeps clear of "rId5" and "rId6", which header()
  // and footer() use later.
  std::string next_rel_id() const {
    for (std::size_t n = rels.size() + 100;; ++n) {
      std::string id = "rId" + std::to_string(n);
      if (std::none_of(rels.begin(), rels.end(), [&](const Rel& r) { return r.id == id; })) return id;
    }
  }
  // Keeps the final slash: "word/document.xml" gives "word/". A part of a new document has no name
  // and gives an empty folder.
  std::string dir() const {
    const auto slash = name.rfind('/');
    return slash == std::string::npos ? std::string() : name.substr(0, slash + 1);
  }
  // Follows the package convention: "word/document.xml" has its relationships in
  // "word/_rels/document.xml.rels".
  std::string rels_name() const { return dir() + "_rels/" + name.substr(dir().size()) + ".rels"; }
  // The pointer looks into `rels` and is invalid once a relationship is added.
  const Rel* rel(std::string_view id) const {
    for (const auto& r : rels) {
      if (r.id == id) return &r;
    }
    return nullptr;
  }
};

namespace {

constexpr const char* kRelPackage = "http://schemas.openxmlformats.org/package/2006/relationships";
constexpr const char* kWml = "application/vnd.openxmlformats-officedocument.wordprocessingml.";

// Whitespace-only text is kept where it is an element's only content: the blank of "<w:t> </w:t>".
constexpr unsigned kParseOptions = pugi::parse_default | pugi::parse_declaration | pugi::parse_comments |
                                   pugi::parse_pi | pugi::parse_ws_pcdata_single;

// For parts made here; a parsed part gets its root in Package::load and may lack some of these
// prefixes, which add_picture completes.
void init_part(Part& p, const char* root_name) {
  p.root = p.xml.append_child(root_name);
  for (const auto& [name, uri] : kNamespaces) p.root.append_attribute(name).set_value(uri);
}

std::string rels_xml(const std::vector<Rel>& rels) {
  std::string s = kDecl;
  s += "<Relationships xmlns=\"http://schemas.openxmlformats.org/package/2006/relationships\">";
  for (const auto& r : rels) {
    s += "<Relationship Id=\"" + xml_escape(r.id) + "\" Type=\"" + xml_escape(r.type) + "\" Target=\"" +
         xml_escape(r.target) + "\"";
    // The mode is written only when set, so internal targets keep the format's default meaning.
    if (!r.mode.empty()) s += " TargetMode=\"" + xml_escape(r.mode) + "\"";
    s += "/>";
  }
  s += "</Relationships>";
  return s;
}

// A part as read: its own declaration kept, nothing added.
std::string serialize_as_read(const pugi::xml_document& doc) {
  StringWriter w;
  doc.save(w, "", pugi::format_raw | pugi::format_no_declaration, pugi::encoding_utf8);
  return std::move(w.out);
}

// Relationship types are matched by their ending, such as "/styles", so the part of the address
// before it does not matter.
bool ends_with(std::string_view s, std::string_view end) {
  return s.size() >= end.size() && s.substr(s.size() - end.size()) == end;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    // Folds ASCII letters only; accented letters in UTF-8 have to match byte for byte.
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A relationship's target as an entry name: relative to the part's folder, or from the root with "/".
std::string resolve_target(const std::string& dir, const std::string& target) {
  // With the folder "word/" and the target "../media/a.png", the joined text is
  // "word/../media/a.png" and the result "media/a.png".
  std::string joined = !target.empty() && target[0] == '/' ? target.substr(1) : dir + target;
  std::vector<std::string> segments;
  std::size_t start = 0;
  while (start <= joined.size()) {
    auto slash = joined.find('/', start);
    if (slash == std::string::npos) slash = joined.size();
    const std::string seg = joined.substr(start, slash - start);
    if (seg == "..") {
      // Going above the root is ignored rather than refused, so the result stays an entry name
      // inside the package.
      if (!segments.empty()) segments.pop_back();
    } else if (!seg.empty() && seg != ".") {
      segments.push_back(seg);
    }
    start = slash + 1;
  }
  std::string out;
  for (const auto& seg : segments) out += (out.empty() ? "" : "/") + seg;
  return out;
}

// The target naming an entry from a part in the given folder.
std::string target_from(const std::string& dir, const std::string& entry) {
  // From "word/", the entry "word/media/image1.png" becomes "media/image1.png". An entry outside
  // the folder is named from the root, which resolve_target reads back.
  if (entry.compare(0, dir.size(), dir) == 0) return entry.substr(dir.size());
  return "/" + entry;
}

// `name` serves only the error message. Missing attributes read as empty text, so an incomplete
// relationship is kept but matches no usual lookup.
std::vector<Rel> parse_rels(const std::string& text, const std::string& name) {
  pugi::xml_document doc;
  if (!doc.load_buffer(text.data(), text.size(), kParseOptions)) throw Error("Relations illisibles : " + name);
  std::vector<Rel> rels;
  for (auto r : doc.document_element().children("Relationship")) {
    rels.push_back({r.attribute("Id").value(), r.attribute("Type").value(), r.attribute("Target").value(),
                    r.attribute("TargetMode").value()});
  }
  return rels;
}

bool on(pugi::xml_node toggle) {
  // Presence alone means on: an element without a value gives empty text, which is none of the
  // three "off" spellings.
  if (!toggle) return false;
  const std::string_view v = toggle.attribute("w:val").value();
  return v != "0" && v != "false" && v != "off";
}

// Where runs may sit inside a paragraph besides directly in it; deleted and moved-away text is not shown.
bool holds_runs(std::string_view name) {
  return name == "w:hyperlink" || name == "w:ins" || name == "w:smartTag" || name == "w:customXml" ||
         name == "w:fldSimple" || name == "w:sdt" || name == "w:sdtContent" || name == "w:moveTo" ||
         name == "w:dir" || name == "w:bdo";
}

// Wrappers nest a level or two in real files; a file nesting them deeper is not followed (and cannot
// exhaust the stack).
constexpr int kMaxRunNesting = 32;

// Gathers runs in document order, going down through wrappers such as links and insertions.
// Elements that holds_runs does not name, deletions among them, are skipped with all they contain.
void collect_runs(pugi::xml_node n, std::vector<pugi::xml_node>& out, int depth = 0) {
  for (auto c = n.first_child(); c; c = c.next_sibling()) {
    const std::string_view name = c.name();
    if (name == "w:r") out.push_back(c);
    else if (holds_runs(name) && depth < kMaxRunNesting) collect_runs(c, out, depth + 1);
  }
}

std::uint32_t be32(const std::uint8_t* p) {
  // Each byte is widened before the shift: a first byte of 0x80 or more moved by 24 would not fit
  // a signed int.
  return (std::uint32_t(p[0]) << 24) | (std::uint32_t(p[1]) << 16) | (std::uint32_t(p[2]) << 8) | p[3];
}
int be16(const std::uint8_t* p) { return (p[0] << 8) | p[1]; }
// GIF stores its sizes low byte first, whereas PNG and JPEG store the high byte first.
int le16(const std::uint8_t* p) { return p[0] | (p[1] << 8); }

// The children that set_text replaces. Run properties and drawings are not among them, so they
// survive.
bool is_text_content(std::string_view name) {
  return name == "w:t" || name == "w:br" || name == "w:cr" || name == "w:tab";
}

}  // namespace

// 64 MiB, that is 67108864 bytes; a part of exactly this size is still read.
constexpr std::uint64_t kMaxPartSize = 64u << 20;

// What an opened package keeps: its bytes, the archive read from them, and the parts read so far.
struct Package {
  // Declared before `reader` so that it is destroyed after it; it must not be changed or moved
  // once the archive is open.
  Bytes bytes;
  std::unique_ptr<zip::Reader> reader;  // reads `bytes` in place
  // The names found in the archive. Parts added later are in `parts` alone, which is why free_name
  // looks in both.
  std::set<std::string> entries;
  pugi::xml_document types;
  std::string types_pristine;
  // Held by pointer, so a Part keeps its address while others are added; `styles`, `numbering` and
  // the references given out rely on it.
  std::map<std::string, std::unique_ptr<Part>> parts;  // besides the main document, by entry name
  Part* styles = nullptr;
  Part* numbering = nullptr;
  // These flags mean "already done", not "found": they keep a document from being searched again
  // for each style, list or picture.
  bool styles_looked_up = false, numbering_looked_up = false, drawing_ids_counted = false;

  Package() = default;
  Package(const Package&) = delete;
  Package& operator=(const Package&) = delete;

  // Needs `bytes` in their final place. The reader's failure becomes this module's own Error, and
  // an entry it cannot describe is left out of the set, so it counts as absent.
  void open_archive() {
    try {
      reader = std::make_unique<zip::Reader>(bytes.data(), bytes.size(), /*check_consistency=*/true);
    } catch (const zip::Error&) {
      throw Error("Ce fichier n'est pas un document DOCX");
    }
    const std::uint64_t n = reader->count();
    for (std::uint64_t i = 0; i < n; ++i) {
      if (auto entry = reader->entry(i)) entries.insert(std::move(entry->name));
    }
  }

  bool has(const std::string& name) const { return entries.count(name) > 0; }

  // Throws for a missing, oversized or unreadable entry; callers for which absence is normal ask
  // has() first.
  std::string read(const std::string& name) const {
    const auto size = reader->size_of(name);
    if (!size) throw Error("Partie absente du document : " + name);
    // The size is what the archive declares: a forged one must not make us allocate gigabytes.
    if (*size > kMaxPartSize) throw Error("Partie trop volumineuse : " + name);
    auto out = reader->read(name, *size);
    if (!out) throw Error("Partie illisible : " + name);
    return std::move(*out);
  }

  void load(Part& p, const std::string& name) const {
    // The name comes first because rels_name() is worked out from it below.
    p.name = name;
    const std::string text = read(name);
    if (!p.xml.load_buffer(text.data(), text.size(), kParseOptions)) throw Error("Partie illisible : " + name);
    p.root = p.xml.document_element();
    if (!p.root) throw Error("Partie vide : " + name);
    p.pristine = serialize_as_read(p.xml);
    const std::string rels_name = p.rels_name();
    if (has(rels_name)) {
      p.rels = parse_rels(read(rels_name), rels_name);
      // Recorded in the form rels_xml produces, so the comparison at writing sees only real
      // changes, not another attribute order in the source.
      p.rels_pristine = rels_xml(p.rels);
    }
  }

  // Answers the same tree on each call, so edits made through different handles meet. Null means
  // that the package has no such entry.
  Part* part(const std::string& name) {
    if (auto it = parts.find(name); it != parts.end()) return it->second.get();
    if (!has(name)) return nullptr;
    auto p = std::make_unique<Part>();
    // Loaded before being stored: if reading throws, no half-read part stays in the map.
    load(*p, name);
    return (parts[name] = std::move(p)).get();
  }

  // Extensions are compared in any case, so an existing "PNG" covers "png".
  bool has_default_type(std::string_view extension) const {
    for (auto d : types.document_element().children("Default")) {
      if (iequals(d.attribute("Extension").value(), extension)) return true;
    }
    return false;
  }

  void add_default_type(const std::string& extension, const std::string& type) {
    if (has_default_type(extension)) return;
    auto root = types.document_element();
    // The new entry goes after the last Default, or at the very start when there is none, which
    // keeps the defaults ahead of the overrides.
    auto last_default = root.last_child();
    while (last_default && std::string_view(last_default.name()) != "Default") {
      last_default = last_default.previous_sibling();
    }
    auto d = last_default ? root.insert_child_after("Default", last_default) : root.prepend_child("Default");
    d.append_attribute("Extension").set_value(extension.c_str());
    d.append_attribute("ContentType").set_value(type.c_str());
  }

  void add_override_type(const std::string& entry, const std::string& type) {
    auto o = types.document_element().append_child("Override");
    // Content types name a part from the root, with a leading slash that entry names do not have.
    // Duplicates are not looked for: add_part calls this with a name it has just found free.
    o.append_attribute("PartName").set_value(("/" + entry).c_str());
    o.append_attribute("ContentType").set_value(type.c_str());
  }

  // An entry name not yet taken: the stem, a number from 1, the extension.
  std::string free_name(const std::string& stem, const std::string& extension) const {
    for (int n = 1;; ++n) {
      std::string name = stem + std::to_string(n) + extension;
      // With "word/header" and ".xml", an archive that already holds "word/header1.xml" gives
      // "word/header2.xml".
      if (!has(name) && !parts.count(name)) return name;
    }
  }
};

// Works in two modes told apart by `package`. Without one, `document`, `header` and `footer` are
// all the trees there are; with one, `document` is the main part, the others live in the package's
// map, and `header` and `footer` stay unused.
struct DocumentState {
  DocumentOptions options;
  Part document, header, footer;
  bool has_header = false, has_footer = false;
  // `sect` is the properties of the last section, kept as the body's last element. It can be null
  // in an opened document, so code that writes to it creates it first.
  pugi::xml_node body, sect;
  struct Media {
    std::string entry;  // "word/media/image1.png"
    const Bytes* data;  // owned by `pictures`
  };
  // Each picture has its own allocation: the vector can grow without moving the bytes that `media`
  // points at.
  std::vector<std::unique_ptr<Bytes>> pictures;
  std::vector<Media> media;
  std::set<std::string> fonts;
  // A set, as a new document must declare each extension once however many pictures use it.
  std::set<std::string> image_extensions;
  unsigned next_drawing_id = 1;
  std::unique_ptr<Package> package;  // an opened document's; none for a new one

  // Finds which tree a node belongs to by its root. Relationship identifiers are local to a part,
  // so a picture in a header has to be recorded in the header's own list.
  Part& part_of(pugi::xml_node n) {
    const auto root = n.root();
    if (root == header.xml) return header;
    if (root == footer.xml) return footer;
    if (package) {
      for (auto& [name, p] : package->parts) {
        if (root == p->xml) return *p;
      }
    }
    return document;
  }

  // The part a relationship of the main document names (a header, a footer), read on first use.
  Part* related_part(std::string_view rid) {
    const Rel* r = document.rel(rid);
    // An external relationship names an address outside the package, so there is no part to read.
    if (!r || r->mode == "External") return nullptr;
    // A new document has only two parts that can be reached this way, under the fixed names
    // header() and footer() give them.
    if (!package) {
      if (has_header && r->target == "header1.xml") return &header;
      if (has_footer && r->target == "footer1.xml") return &footer;
      return nullptr;
    }
    return package->part(resolve_target(document.dir(), r->target));
  }

  // Only the first relationship of the type is considered; if it leads to no part, the answer is
  // null and the callers create one.
  Part* part_of_type(const char* type_suffix) {
    for (const auto& r : document.rels) {
      if (ends_with(r.type, type_suffix)) return related_part(r.id);
    }
    return nullptr;
  }

  // A new part of an opened package, named from the stem, known to the main document and the content types.
  Part& add_part(const std::string& stem, const char* root_name, const char* rel_suffix, const std::string& type) {
    // Called for opened documents only. A part needs all three records to be found again: its tree
    // in the map, its content type, and a relationship from the main document.
    auto p = std::make_unique<Part>();
    init_part(*p, root_name);
    p->name = package->free_name(document.dir() + stem, ".xml");
    // There is no earlier markup to compare with, so this flag alone makes the part be written.
    p->fresh = true;
    package->add_override_type(p->name, type);
    // Added at the end of the list, where opened_header_footer picks up the new identifier right
    // after the call.
    document.rels.push_back({document.next_rel_id(), kRelOffice + std::string(rel_suffix),
                             target_from(document.dir(), p->name), {}});
    // Taken before the pointer is moved into the map; the Part itself does not move.
    Part& ref = *p;
    package->parts[p->name] = std::move(p);
    return ref;
  }

  pugi::xml_node styles_root() {
    // Searched for once. A package without a styles part gets an empty one on the first call, even
    // when that call only looks a style up.
    if (!package->styles_looked_up) {
      package->styles_looked_up = true;
      package->styles = part_of_type("/styles");
      if (!package->styles) {
        package->styles = &add_part("styles", "w:styles", "/styles", std::string(kWml) + "styles+xml");
      }
    }
    return package->styles->root;
  }

  pugi::xml_node numbering_root() {
    // Same scheme as styles_root: one search, then a new empty part when the package has none.
    if (!package->numbering_looked_up) {
      package->numbering_looked_up = true;
      package->numbering = part_of_type("/numbering");
      if (!package->numbering) {
        package->numbering = &add_part("numbering", "w:numbering", "/numbering", std::string(kWml) + "numbering+xml");
      }
    }
    return package->numbering->root;
  }

  // The identifier of a style of the opened document by its name (in any case) or identifier; empty if none.
  std::string find_style_id(std::string_view name, std::string_view type) {
    // Two passes: the displayed name first, then the identifier. The second compares with the
    // spaces taken out, so "Heading 1" also finds a style whose identifier is "Heading1" under
    // another name. An empty type accepts each kind of style.
    auto root = styles_root();
    for (auto st : root.children("w:style")) {
      if (!type.empty() && type != st.attribute("w:type").value()) continue;
      if (iequals(st.child("w:name").attribute("w:val").value(), name)) return st.attribute("w:styleId").value();
    }
    std::string compact;
    for (char c : name) {
      if (c != ' ') compact += c;
    }
    for (auto st : root.children("w:style")) {
      if (!type.empty() && type != st.attribute("w:type").value()) continue;
      if (iequals(st.attribute("w:styleId").value(), compact)) return st.attribute("w:styleId").value();
    }
    return {};
  }

  // The style the document itself marks as default for the type is preferred, whatever its name;
  // the given name is the fallback, and the result can be empty.
  std::string default_style_id(std::string_view type, std::string_view name) {
    for (auto st : styles_root().children("w:style")) {
      const std::string_view d = st.attribute("w:default").value();
      if (type == st.attribute("w:type").value() && (d == "1" || d == "true" || d == "on")) {
        return st.attribute("w:styleId").value();
      }
    }
    return find_style_id(name, type);
  }

  // A new numbering instance over a new bullet or decimal definition; answers its number.
  int add_numbering(bool bullet) {
    auto root = numbering_root();
    int abstract_id = -1, num_id = 0;
    // Numbers go one above the highest in use. Starting from -1 and 0, an empty part gets
    // definition 0 and instance 1; with definitions up to 3 and instances up to 5, the new ones
    // are 4 and 6.
    for (auto a : root.children("w:abstractNum")) abstract_id = std::max(abstract_id, a.attribute("w:abstractNumId").as_int());
    for (auto n : root.children("w:num")) num_id = std::max(num_id, n.attribute("w:numId").as_int());
    ++abstract_id;
    ++num_id;
    // Every definition comes before the first instance.
    const std::string abstract = abstract_num_xml(abstract_id, bullet);
    pugi::xml_document fragment;
    fragment.load_buffer(abstract.data(), abstract.size(), kParseOptions);
    auto first_num = root.child("w:num");
    if (first_num) root.insert_copy_before(fragment.first_child(), first_num);
    else root.append_copy(fragment.first_child());
    // Looks back for the last definition or instance, as other elements may close the part; the
    // new instance goes right after it instead of at the very end.
    auto last_num = root.last_child();
    while (last_num && std::string_view(last_num.name()) != "w:num" &&
           std::string_view(last_num.name()) != "w:abstractNum") {
      last_num = last_num.previous_sibling();
    }
    auto num = last_num ? root.insert_child_after("w:num", last_num) : root.append_child("w:num");
    set_attr(num, "w:numId", num_id);
    set_attr(num.append_child("w:abstractNumId"), "w:val", abstract_id);
    return num_id;
  }

  // A style of the catalogue copied into the opened document, its references made to fit the document.
  std::string add_catalogue_style(const StyleDef& def) {
    StyleRefs refs;
    refs.normal = default_style_id("paragraph", "Normal");
    refs.table_normal = default_style_id("table", "Normal Table");
    const std::string id = def.id;
    // The grid is based on the default table style, so that one is added first when absent. The
    // recursion stops there, because its identifier is not "TableGrid".
    if (id == "TableGrid" && refs.table_normal.empty()) refs.table_normal = add_catalogue_style(kCatalogue[9]);
    // Fixed list numbers could belong to another list of the opened document, so each list style
    // gets an instance of its own.
    if (id == "ListBullet") refs.bullet_num = add_numbering(true);
    if (id == "ListNumber") refs.number_num = add_numbering(false);
    const std::string xml = style_fragment(def, refs);
    pugi::xml_document fragment;
    // The fragment uses the w: prefix without declaring it; pugixml does not check namespaces, and
    // the prefix takes its meaning from the part it is copied into.
    fragment.load_buffer(xml.data(), xml.size(), kParseOptions);
    styles_root().append_copy(fragment.first_child());
    return id;
  }

  // The identifier for a style name: the blank document's catalogue, or the opened document's styles with
  // the catalogue's added when missing. Empty when neither has it.
  std::string style_id(std::string_view name, std::string_view type, bool add) {
    if (!package) {
      const StyleDef* def = catalogue_style(name);
      // The kind has to agree: asking for "Table Grid" as a paragraph style gives nothing.
      return def && type == def->type ? def->id : std::string();
    }
    std::string id = find_style_id(name, type);
    if (!id.empty() || !add) return id;
    const StyleDef* def = catalogue_style(name);
    // Only catalogue styles can be added, and only under their exact catalogue name.
    if (!def || type != def->type) return {};
    return add_catalogue_style(*def);
  }

  // The reverse of style_id. In an opened document the name comes back as the file spells it,
  // which may differ in case from the one asked for.
  std::string style_name(std::string_view id) {
    if (!package) {
      for (const auto& s : kCatalogue) {
        if (id == s.id) return s.name;
      }
      return {};
    }
    for (auto st : styles_root().children("w:style")) {
      if (id == st.attribute("w:styleId").value()) return st.child("w:name").attribute("w:val").value();
    }
    return {};
  }

  long text_width() const {
    if (package && sect) {
      // Missing attributes fall back to the A4 width and 1417 on each side: 11906 - 1417 - 1417 =
      // 9072 twentieths of a point.
      const long width = sect.child("w:pgSz").attribute("w:w").as_int(kPageWidth);
      const auto mar = sect.child("w:pgMar");
      const long inner = width - mar.attribute("w:left").as_int(1417) - mar.attribute("w:right").as_int(1417);
      // Margins that leave no width are not used; the computation from the options below serves
      // instead.
      if (inner > 0) return inner;
    }
    const auto& m = options.margins;
    return kPageWidth - twips_of_cm(m.left_cm) - twips_of_cm(m.right_cm);
  }

  // Needs `sect` to exist; both callers see to it. Existing margins are changed in place, so
  // attributes not set here are kept.
  void write_margins() {
    const auto& m = options.margins;
    auto mar = sect.child("w:pgMar");
    if (!mar) {
      auto size = sect.child("w:pgSz");
      // The schema puts the margins after the page size.
      mar = size ? sect.insert_child_after("w:pgMar", size) : sect.append_child("w:pgMar");
    }
    set_attr(mar, "w:top", twips_of_cm(m.top_cm));
    set_attr(mar, "w:right", twips_of_cm(m.right_cm));
    set_attr(mar, "w:bottom", twips_of_cm(m.bottom_cm));
    set_attr(mar, "w:left", twips_of_cm(m.left_cm));
    // The header and footer distances are set on each call too: 708 twentieths of a point, about
    // 1.25 cm.
    set_attr(mar, "w:header", 708);
    set_attr(mar, "w:footer", 708);
    set_attr(mar, "w:gutter", 0);
  }

  // A null `before` appends. Empty text leaves a paragraph without a run, ready for add_run.
  pugi::xml_node make_paragraph(pugi::xml_node parent, pugi::xml_node before, std::string_view text) {
    auto p = before ? parent.insert_child_before("w:p", before) : parent.append_child("w:p");
    if (!text.empty()) run_text(p.append_child("w:r"), text);
    return p;
  }

  // Adds to the run without clearing it. Raw line breaks and tabs do not survive as such in text,
  // so they become elements: "a\tb\nc" gives the text a, a tab, the text b, a break, the text c.
  static void run_text(pugi::xml_node r, std::string_view s) {
    std::size_t start = 0;
    auto flush = [&](std::size_t end) {
      // Nothing is written between two neighbouring control characters, nor for empty text.
      if (end <= start) return;
      auto t = r.append_child("w:t");
      // Without this attribute a reader may drop spaces at the start or end of the piece.
      t.append_attribute("xml:space").set_value("preserve");
      t.text().set(std::string(s.substr(start, end - start)).c_str());
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
      if (s[i] == '\n' || s[i] == '\t') {
        flush(i);
        r.append_child(s[i] == '\n' ? "w:br" : "w:tab");
        start = i + 1;
      } else if (s[i] == '\r') {
        // A carriage return ends the piece and is dropped, so "\r\n" gives a single break, from
        // its second character.
        flush(i);
        start = i + 1;
      }
    }
    flush(s.size());
  }

  pugi::xml_node make_table(pugi::xml_node parent, pugi::xml_node before, std::size_t rows, std::size_t cols,
                            std::string_view style) {
    if (rows == 0 || cols == 0) throw Error("Un tableau a au moins une ligne et une colonne");
    // The style is settled before any node is made, so an unknown name throws without leaving half
    // a table in the tree.
    const std::string id = style_id(style, "table", /*add=*/true);
    if (id.empty()) throw Error("Style de tableau inconnu : " + std::string(style));
    auto tbl = before ? parent.insert_child_before("w:tbl", before) : parent.append_child("w:tbl");
    auto pr = tbl.append_child("w:tblPr");
    pr.append_child("w:tblStyle").append_attribute("w:val").set_value(id.c_str());
    auto w = pr.append_child("w:tblW");
    w.append_attribute("w:w").set_value("0");
    w.append_attribute("w:type").set_value("auto");
    auto look = pr.append_child("w:tblLook");
    look.append_attribute("w:val").set_value("04A0");
    // Equal columns by whole division: 9072 over 5 columns gives 1814 each, and the 2 left over
    // are not distributed.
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
        // A cell must hold at least one paragraph; this is the one Cell::paragraph returns.
        tc.append_child("w:p");
      }
    }
    return tbl;
  }
};

std::string Rgb::hex() const {
  // Six digits and the closing null, with leading zeros kept: (255, 128, 0) gives "FF8000".
  char buf[8];
  std::snprintf(buf, sizeof buf, "%02X%02X%02X", r, g, b);
  return buf;
}

// The format is decided by the leading bytes, not by a file name, and the size is read from the
// header without decoding the image. Each length check comes before the bytes it guards are read.
Picture Picture::from_bytes(Bytes data) {
  Picture p;
  const auto* d = data.data();
  const std::size_t n = data.size();
  static constexpr std::uint8_t kPng[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  if (n >= 8 && std::equal(kPng, kPng + 8, d)) {
    // After the 8-byte signature come a 4-byte length and the chunk name at offset 12; width and
    // height follow at 16 and 20, hence the 24 bytes needed.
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
    // Width and height take two bytes each at offsets 6 and 8, so 10 bytes are enough.
    p.width_px = le16(d + 6);
    p.height_px = le16(d + 8);
  } else if (n >= 3 && d[0] == 0xFF && d[1] == 0xD8 && d[2] == 0xFF) {
    // Walk the segments to the first start-of-frame, which holds the size.
    std::size_t i = 2;
    bool found = false;
    // A marker and its length take four bytes, so `i + 3` must exist before any of them is read.
    while (i + 3 < n) {
      if (d[i] != 0xFF) throw Error("Image JPEG illisible");
      const std::uint8_t marker = d[i + 1];
      // A marker may be preceded by extra 0xFF bytes; they are stepped over one at a time.
      if (marker == 0xFF) {
        ++i;
        continue;
      }
      // These markers stand alone, without a length, so the next one follows directly.
      if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
        i += 2;
        continue;
      }
      const std::size_t len = static_cast<std::size_t>(be16(d + i + 2));
      // The codes C0 to CF start a frame, except C4, C8 and CC, which have other uses and hold no
      // image size.
      const bool sof = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
      if (sof) {
        // Marker (2), length (2), precision (1), height (2) and width (2) make the 9 bytes read
        // from here; the height comes before the width.
        if (i + 9 > n) break;
        p.height_px = be16(d + i + 5);
        p.width_px = be16(d + i + 7);
        found = true;
        break;
      }
      // Past the end or the start of the scan data no frame header can be found this way. A length
      // below 2 is impossible, as it counts its own two bytes.
      if (marker == 0xD9 || marker == 0xDA || len < 2) break;
      // The length covers itself but not the marker, hence the 2: a segment of length 16 moves on
      // by 18.
      i += 2 + len;
    }
    if (!found) throw Error("Image JPEG sans dimensions");
    p.extension = "jpeg";
  } else {
    throw Error("Format d'image non pris en charge (PNG, JPEG ou GIF attendu)");
  }
  // Also stops a PNG size of 2^31 or more, which turned negative in the cast to int; add_picture
  // later divides by the width.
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

std::string Run::text() const {
  // The inverse of run_text: breaks read as line feeds, page breaks included, and tabs as tabs.
  // Drawings and properties add nothing.
  std::string out;
  for (auto c : pugi::xml_node(node_).children()) {
    const std::string_view n = c.name();
    if (n == "w:t") out += c.text().get();
    else if (n == "w:br" || n == "w:cr") out += '\n';
    else if (n == "w:tab") out += '\t';
  }
  return out;
}

// Looks at the run's own properties only; bold that comes from a style answers false.
bool Run::is_bold() const { return on(pugi::xml_node(node_).child("w:rPr").child("w:b")); }
bool Run::is_italic() const { return on(pugi::xml_node(node_).child("w:rPr").child("w:i")); }

// Turning it off removes the elements instead of writing an explicit "off", so the style decides
// again. w:bCs is the counterpart for complex scripts such as Arabic and is kept in step.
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

// Works as bold does, with w:iCs as the counterpart for complex scripts.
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
  // Written in half-points: 10.5 gives 21. A size between two halves is rounded, so 10.3 also
  // gives 21.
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
  // One font for the four script groups; setting only the first would leave accented or Asian text
  // to another font.
  for (const char* a : {"w:ascii", "w:hAnsi", "w:eastAsia", "w:cs"}) set_attr(f, a, name);
  // Remembered for the font table, which is generated for a new document only.
  doc_->fonts.emplace(name);
  return *this;
}

// Appends to what the run already holds; Paragraph::set_text is the call that replaces.
Run& Run::text(std::string_view s) {
  DocumentState::run_text(pugi::xml_node(node_), s);
  return *this;
}

Run& Run::line_break() {
  pugi::xml_node(node_).append_child("w:br");
  return *this;
}

Run& Run::page_break() {
  // The same element as a line break, told apart by its type alone; Run::text reads both as a line
  // feed.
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
  // The relationship has to go into the part that contains this paragraph, since the identifier in
  // the drawing is looked up there.
  Part& part = doc_->part_of(p);
  std::string entry;
  if (doc_->package) {
    Package& pkg = *doc_->package;
    // `entry` starts empty to force a first round, then the number grows until neither the archive
    // nor the pictures already added use the name. The comparison includes the extension, so
    // image1.png does not block image1.jpeg.
    for (int n = 1; entry.empty() || pkg.has(entry) ||
                    std::any_of(doc_->media.begin(), doc_->media.end(), [&](const auto& m) { return m.entry == entry; });
         ++n) {
      entry = doc_->document.dir() + "media/image" + std::to_string(n) + "." + picture.extension;
    }
    pkg.add_default_type(picture.extension, "image/" + picture.extension);
    // Parts written elsewhere may declare the drawing prefixes deeper down, or not at all.
    for (const auto& [name, uri] : kNamespaces) {
      if (!part.root.attribute(name)) part.root.append_attribute(name).set_value(uri);
    }
    // Drawing identifiers should be unique within a document, so the first picture added looks for
    // the highest one in the main document and in the parts read so far; later pictures just count
    // on.
    if (!pkg.drawing_ids_counted) {
      pkg.drawing_ids_counted = true;
      unsigned top = 0;
      for (Part* counted : {&doc_->document}) {
        for (auto n : counted->root.select_nodes(".//wp:docPr")) top = std::max(top, n.node().attribute("id").as_uint());
      }
      for (auto& [name, other] : pkg.parts) {
        for (auto n : other->root.select_nodes(".//wp:docPr")) top = std::max(top, n.node().attribute("id").as_uint());
      }
      doc_->next_drawing_id = std::max(doc_->next_drawing_id, top + 1);
    }
  } else {
    entry = "word/media/image" + std::to_string(doc_->media.size() + 1) + "." + picture.extension;
  }
  // The bytes are copied, so the caller's Picture can be reused or destroyed before the document
  // is written.
  doc_->pictures.push_back(std::make_unique<Bytes>(picture.data));
  doc_->media.push_back({entry, doc_->pictures.back().get()});
  doc_->image_extensions.insert(picture.extension);
  const std::string name = entry.substr(entry.rfind('/') + 1);
  const std::string rid = part.next_rel_id();
  // An unnamed part belongs to a new document, where the parts lie in "word/"; the target then
  // reads "media/image1.png".
  part.rels.push_back({rid, kRelImage, target_from(part.dir().empty() ? "word/" : part.dir(), entry), {}});

  // Without a width, a pixel counts as 1/96 inch: 200 pixels give 1905000 units. With 5 cm, the
  // width is 1800000.
  long cx = width_cm ? std::lround(*width_cm * kEmuPerCm) : static_cast<long>(picture.width_px) * kEmuPerPixel;
  // The height follows the picture's proportions: 400 by 200 pixels at a width of 1800000 give a
  // height of 900000.
  long cy = std::lround(static_cast<double>(cx) * picture.height_px / picture.width_px);
  // The counter belongs to the whole document, so pictures in the header and in the body do not
  // share an identifier.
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
  // Parses the markup straight into the new run, as its children.
  r.append_buffer(xml.data(), xml.size());
  return Run(doc_, r.internal_object());
}

Paragraph& Paragraph::style(std::string_view name) {
  const std::string id = doc_->style_id(name, "paragraph", /*add=*/true);
  // In an opened document a missing catalogue style has been added by then; this is reached for
  // names known to neither.
  if (id.empty()) throw Error("Style de paragraphe inconnu : " + std::string(name));
  pugi::xml_node p(node_);
  set_attr(ordered_child(props(p, "w:pPr"), "w:pStyle", kParagraphProps), "w:val", id);
  return *this;
}

std::string Paragraph::style_name() const {
  const std::string_view id = pugi::xml_node(node_).child("w:pPr").child("w:pStyle").attribute("w:val").value();
  // Empty means that the paragraph names no style and so follows the document's default one.
  if (id.empty()) return {};
  return doc_->style_name(id);
}

Paragraph& Paragraph::align(Align a) {
  // Indexed by the value of Align, so the order must match the enumeration; "both" is the format's
  // word for justified text.
  static constexpr const char* kNames[] = {"left", "center", "right", "both"};
  pugi::xml_node p(node_);
  set_attr(ordered_child(props(p, "w:pPr"), "w:jc", kParagraphProps), "w:val", kNames[static_cast<int>(a)]);
  return *this;
}

Paragraph& Paragraph::space_before(double points) {
  pugi::xml_node p(node_);
  // w:spacing is shared with space_after and line_spacing; each sets its own attributes, so the
  // calls combine in any order.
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
  // With the "auto" rule the value is in 240ths of a line: 1.5 gives 360.
  set_attr(s, "w:line", std::lround(multiple * 240));
  set_attr(s, "w:lineRule", "auto");
  return *this;
}

Paragraph& Paragraph::indent_left(double cm) {
  pugi::xml_node p(node_);
  // 1.25 cm gives 709. The element is shared with indent_first_line, which writes another
  // attribute.
  set_attr(ordered_child(props(p, "w:pPr"), "w:ind", kParagraphProps), "w:left", twips_of_cm(cm));
  return *this;
}

Paragraph& Paragraph::indent_first_line(double cm) {
  pugi::xml_node p(node_);
  // Counted from the left indent, not from the margin: 1 cm adds 567 to the first line only.
  set_attr(ordered_child(props(p, "w:pPr"), "w:ind", kParagraphProps), "w:firstLine", twips_of_cm(cm));
  return *this;
}

Paragraph& Paragraph::bottom_border(const Border& b) {
  pugi::xml_node p(node_);
  auto bdr = ordered_child(props(p, "w:pPr"), "w:pBdr", kParagraphProps);
  // An earlier bottom border is replaced, while borders on other sides stay. The width is in
  // eighths of a point, so 8 draws a one-point line.
  bdr.remove_child("w:bottom");
  auto bottom = bdr.append_child("w:bottom");
  set_attr(bottom, "w:val", "single");
  set_attr(bottom, "w:sz", b.width_eighths);
  set_attr(bottom, "w:space", b.space_pt);
  set_attr(bottom, "w:color", b.color);
  return *this;
}

// Includes runs inside links and insertions, in reading order. The handles point at the live
// nodes, so changes through them edit the document.
std::vector<Run> Paragraph::runs() const {
  std::vector<pugi::xml_node> nodes;
  collect_runs(pugi::xml_node(node_), nodes);
  std::vector<Run> out;
  out.reserve(nodes.size());
  for (auto r : nodes) out.push_back(Run(doc_, r.internal_object()));
  return out;
}

std::string Paragraph::text() const {
  std::string out;
  for (const auto& r : runs()) out += r.text();
  return out;
}

// The new text takes the formatting of the first run. The other runs stay in place without text,
// so pictures and other content in them are kept.
Paragraph& Paragraph::set_text(std::string_view text) {
  std::vector<pugi::xml_node> nodes;
  collect_runs(pugi::xml_node(node_), nodes);
  // A paragraph without runs gets a plain one to receive the text.
  if (nodes.empty()) nodes.push_back(pugi::xml_node(node_).append_child("w:r"));
  for (auto r : nodes) {
    for (auto c = r.first_child(); c;) {
      // Read before the removal, which destroys the current node.
      auto next = c.next_sibling();
      if (is_text_content(c.name())) r.remove_child(c);
      c = next;
    }
  }
  DocumentState::run_text(nodes.front(), text);
  return *this;
}

// Tables

Paragraph Cell::paragraph() {
  // The first paragraph of the cell, made if absent, so there is always one to write in.
  pugi::xml_node tc(node_);
  auto p = tc.child("w:p");
  if (!p) p = tc.append_child("w:p");
  return Paragraph(doc_, p.internal_object());
}

Paragraph Cell::add_paragraph() {
  return Paragraph(doc_, pugi::xml_node(node_).append_child("w:p").internal_object());
}

std::vector<Paragraph> Cell::paragraphs() const {
  std::vector<Paragraph> out;
  // Only the cell's own paragraphs; those of a table nested in it are not included.
  for (auto p : pugi::xml_node(node_).children("w:p")) out.push_back(Paragraph(doc_, p.internal_object()));
  return out;
}

Cell& Cell::shading(std::string_view fill_hex) {
  pugi::xml_node tc(node_);
  auto shd = ordered_child(props(tc, "w:tcPr"), "w:shd", kCellProps);
  // "clear" means no pattern, so only the fill colour shows.
  set_attr(shd, "w:val", "clear");
  set_attr(shd, "w:color", "auto");
  set_attr(shd, "w:fill", fill_hex);
  return *this;
}

Cell& Cell::width(double cm) {
  pugi::xml_node tc(node_);
  auto w = ordered_child(props(tc, "w:tcPr"), "w:tcW", kCellProps);
  // Changes this cell alone; the column widths of the table's grid are left as they are. 5 cm
  // gives 2835.
  set_attr(w, "w:w", twips_of_cm(cm));
  set_attr(w, "w:type", "dxa");
  return *this;
}

Cell Table::cell(std::size_t row, std::size_t col) {
  const auto cells = row_cells(row);
  // Rows can hold fewer cells than the widest one, so the row's real count is tested beside the
  // table's column count.
  if (col >= cols_ || col >= cells.size()) throw Error("Cellule hors du tableau");
  return cells[col];
}

std::vector<Cell> Table::row_cells(std::size_t row) const {
  std::vector<Cell> out;
  std::size_t i = 0;
  auto tr = pugi::xml_node(node_).child("w:tr");
  // The last row visited is remembered, so reading rows in ascending order takes one step each
  // instead of a walk from the top. Asking for an earlier row starts again from the first.
  if (cursor_tr_ && cursor_row_ <= row) {
    i = cursor_row_;
    tr = pugi::xml_node(cursor_tr_);
  }
  for (; i < row && tr; ++i) tr = tr.next_sibling("w:tr");
  // A row past the end gives an empty list and leaves the remembered position alone; cell() then
  // reports the error.
  if (!tr) return out;
  cursor_row_ = row;
  cursor_tr_ = tr.internal_object();
  for (auto tc : tr.children("w:tc")) out.push_back(Cell(doc_, tc.internal_object()));
  return out;
}

// Elements

bool Element::is_paragraph() const { return node_ && std::string_view(pugi::xml_node(node_).name()) == "w:p"; }
bool Element::is_table() const { return node_ && std::string_view(pugi::xml_node(node_).name()) == "w:tbl"; }

// The kind is checked against the node's name, so a wrong conversion throws instead of editing the
// wrong markup.
Paragraph Element::as_paragraph() const {
  if (!is_paragraph()) throw Error("L'élément n'est pas un paragraphe");
  return Paragraph(doc_, node_);
}

Table Element::as_table() const {
  if (!is_table()) throw Error("L'élément n'est pas un tableau");
  const pugi::xml_node tbl(node_);
  std::size_t rows = 0, cols = 0;
  for (auto tr : tbl.children("w:tr")) {
    ++rows;
    // The table's width is that of its widest row, counting cells as they are and not the columns
    // a merged cell spans.
    cols = std::max<std::size_t>(cols, std::distance(tr.children("w:tc").begin(), tr.children("w:tc").end()));
  }
  return Table(doc_, node_, rows, cols);
}

// Containers: the body keeps its section properties last.

namespace {
// The node to insert before: the body's section properties when they come last, otherwise null,
// which means append. Cells and headers have no such element.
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
  // An empty anchor means the end, so the result of remove() can be passed here even when the last
  // element was removed.
  if (!anchor) return add_paragraph(text);
  pugi::xml_node a(anchor.node());
  // An anchor from another container would put the content elsewhere or nowhere, so it is refused.
  if (a.parent() != pugi::xml_node(node_)) throw Error("L'élément n'appartient pas à ce conteneur");
  return Paragraph(doc_, doc_->make_paragraph(pugi::xml_node(node_), a, text).internal_object());
}

Table Container::insert_table_before(const Element& anchor, std::size_t rows, std::size_t cols,
                                     std::string_view style) {
  if (!anchor) return add_table(rows, cols, style);
  pugi::xml_node a(anchor.node());
  if (a.parent() != pugi::xml_node(node_)) throw Error("L'élément n'appartient pas à ce conteneur");
  // Unlike add_table, no paragraph is added: the anchor already follows the table.
  auto t = doc_->make_table(pugi::xml_node(node_), a, rows, cols, style);
  return Table(doc_, t.internal_object(), rows, cols);
}

std::vector<Element> Container::elements() const {
  std::vector<Element> out;
  for (auto c : pugi::xml_node(node_).children()) {
    const std::string_view n = c.name();
    if (n == "w:p") out.push_back(Paragraph(doc_, c.internal_object()));
    else if (n == "w:tbl") out.push_back(Table(doc_, c.internal_object(), 0, 0));
  }
  return out;
}

std::vector<Paragraph> Container::paragraphs() const {
  std::vector<Paragraph> out;
  // Direct children only; text in table cells is reached through the tables.
  for (auto p : pugi::xml_node(node_).children("w:p")) out.push_back(Paragraph(doc_, p.internal_object()));
  return out;
}

std::vector<Table> Container::tables() const {
  std::vector<Table> out;
  for (const auto& e : elements()) {
    // Goes through as_table so that the tables returned carry their real row and column counts,
    // which elements() leaves out.
    if (e.is_table()) out.push_back(e.as_table());
  }
  return out;
}

// Answers the element that followed, so that a replacement can be inserted in the same place.
// Handles to the removed element or anything inside it must not be used afterwards.
Element Container::remove(const Element& element) {
  pugi::xml_node e(element.node());
  if (!e || e.parent() != pugi::xml_node(node_)) throw Error("L'élément n'appartient pas à ce conteneur");
  auto next = e.next_sibling();
  while (next && next.type() != pugi::node_element) next = next.next_sibling();
  pugi::xml_node(node_).remove_child(e);
  // Built as a Paragraph whatever the node is; is_paragraph and is_table look at the node's name,
  // so the kind still reads correctly. In the body it may be the section properties, which still
  // serve as an anchor.
  return next ? Paragraph(doc_, next.internal_object()) : Element();
}

// Sections

std::vector<Container> Section::parts(const char* reference) const {
  std::vector<Container> out;
  for (auto ref : pugi::xml_node(node_).children(reference)) {
    // References that lead to no part are skipped, so the list may be shorter than the number of
    // references.
    if (Part* p = doc_->related_part(ref.attribute("r:id").value())) out.push_back(Container(doc_, p->root.internal_object()));
  }
  return out;
}

std::vector<Container> Section::headers() const { return parts("w:headerReference"); }
std::vector<Container> Section::footers() const { return parts("w:footerReference"); }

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
  // Created empty here to hold its place after the page size; write_margins fills it.
  s.sect.append_child("w:pgMar");
  s.write_margins();
  auto cols = s.sect.append_child("w:cols");
  set_attr(cols, "w:space", 708);
  // These identifiers are fixed, and "rId5" and "rId6" are kept for the header and footer. The
  // four targets are generated at each writing, used or not.
  s.document.rels = {
      {"rId1", kRelOffice + std::string("/styles"), "styles.xml", {}},
      {"rId2", kRelOffice + std::string("/settings"), "settings.xml", {}},
      {"rId3", kRelOffice + std::string("/fontTable"), "fontTable.xml", {}},
      {"rId4", kRelOffice + std::string("/numbering"), "numbering.xml", {}},
  };
}

Document::Document(std::unique_ptr<DocumentState> state) : state_(std::move(state)) {}

// Copies, because the package keeps the bytes for as long as the document lives.
Document Document::open(const Bytes& package) { return open(Bytes(package)); }

Document Document::open(Bytes&& package) {
  auto state = std::make_unique<DocumentState>();
  auto& s = *state;
  s.package = std::make_unique<Package>();
  Package& pkg = *s.package;
  // The bytes move into place before the archive is opened, as the reader works on them directly.
  pkg.bytes = std::move(package);
  pkg.open_archive();
  std::string main = "word/document.xml";
  if (pkg.has("_rels/.rels")) {
    for (const auto& r : parse_rels(pkg.read("_rels/.rels"), "_rels/.rels")) {
      // The package's own relationships say where the main part is; "word/document.xml" is the
      // fallback when they name none.
      if (ends_with(r.type, "/officeDocument")) main = resolve_target("", r.target);
    }
  }
  if (!pkg.has(main) || !pkg.has("[Content_Types].xml")) throw Error("Ce fichier n'est pas un document DOCX");
  const std::string types = pkg.read("[Content_Types].xml");
  if (!pkg.types.load_buffer(types.data(), types.size(), kParseOptions)) {
    throw Error("Ce fichier n'est pas un document DOCX");
  }
  // Taken before any edit, so that writing replaces the content types only when something was
  // added.
  pkg.types_pristine = serialize_as_read(pkg.types);
  // Only the main part is parsed at opening; styles, numbering, headers and footers wait until
  // they are asked for.
  pkg.load(s.document, main);
  s.body = s.document.root.child("w:body");
  if (!s.body) throw Error("Document sans corps : " + main);
  s.sect = s.body.last_child();
  while (s.sect && s.sect.type() != pugi::node_element) s.sect = s.sect.previous_sibling();
  // Section properties count only as the body's last element; otherwise `sect` stays null and is
  // made when margins, a header or a footer need it.
  if (s.sect && std::string_view(s.sect.name()) != "w:sectPr") s.sect = pugi::xml_node();
  return Document(std::move(state));
}

Document Document::open(const std::filesystem::path& path) {
  // A folder opens as a stream whose size reads as 2^63 - 1: only a regular file is read.
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) throw Error("Document introuvable : " + path.string());
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) throw Error("Document introuvable : " + path.string());
  // Opened at its end, so the position is the size; a failure gives -1.
  const std::streamoff size = in.tellg();
  if (size < 0) throw Error("Document illisible : " + path.string());
  Bytes bytes(static_cast<std::size_t>(size));
  in.seekg(0);
  if (!in.read(reinterpret_cast<char*>(bytes.data()), size)) throw Error("Document illisible : " + path.string());
  return open(std::move(bytes));
}

// Defined here, where DocumentState is complete, as destroying the state through its pointer
// requires it.
Document::~Document() = default;
// The state keeps its address when the document moves, so handles made before remain usable; the
// document moved from has no state left.
Document::Document(Document&&) noexcept = default;
Document& Document::operator=(Document&&) noexcept = default;

// A new handle on each call to the same node.
Container Document::body() { return Container(state_.get(), state_->body.internal_object()); }

namespace {

// The part of an opened document's last section for a reference kind ("w:headerReference"), made when the
// section has no default one.
pugi::xml_node_struct* opened_header_footer(DocumentState& s, const char* reference, const char* stem,
                                            const char* root_name) {
  if (!s.sect) s.sect = s.body.append_child("w:sectPr");
  for (auto ref : s.sect.children(reference)) {
    // A section can also have references for its first or even pages; those are left alone.
    if (std::string_view(ref.attribute("w:type").value()) != "default") continue;
    // A default reference that leads to no part does not count, and a new part is made below.
    if (Part* p = s.related_part(ref.attribute("r:id").value())) return p->root.internal_object();
  }
  // With the stem "header", this gives the relationship type "/header", the content type ending in
  // "header+xml" and the first free name such as "header1.xml".
  Part& part = s.add_part(stem, root_name, std::string("/").append(stem).c_str(),
                          std::string(kWml) + stem + "+xml");
  // References come first in the section properties, headers before footers.
  pugi::xml_node after;
  for (auto c : s.sect.children()) {
    const std::string_view n = c.name();
    // A header goes after the last header reference; a footer after the last reference of either
    // kind. With none found, the reference becomes the first child.
    if (n == "w:headerReference" || (n == "w:footerReference" && std::string_view(reference) == n)) after = c;
  }
  auto ref = after ? s.sect.insert_child_after(reference, after) : s.sect.prepend_child(reference);
  set_attr(ref, "w:type", "default");
  // add_part has just put the new relationship last; nothing may be added to the list in between.
  set_attr(ref, "r:id", s.document.rels.back().id);
  return part.root.internal_object();
}

}  // namespace

// Repeated calls give the same header: a new document keeps a flag, and an opened one finds the
// reference made the first time.
Container Document::header() {
  auto& s = *state_;
  if (s.package) return Container(state_.get(), opened_header_footer(s, "w:headerReference", "header", "w:hdr"));
  if (!s.has_header) {
    s.has_header = true;
    init_part(s.header, "w:hdr");
    s.document.rels.push_back({"rId5", kRelOffice + std::string("/header"), "header1.xml", {}});
    // Placed first, so the order is right even when the footer was asked for before the header.
    auto ref = s.sect.prepend_child("w:headerReference");
    set_attr(ref, "w:type", "default");
    set_attr(ref, "r:id", "rId5");
  }
  return Container(state_.get(), s.header.root.internal_object());
}

Container Document::footer() {
  auto& s = *state_;
  if (s.package) return Container(state_.get(), opened_header_footer(s, "w:footerReference", "footer", "w:ftr"));
  if (!s.has_footer) {
    s.has_footer = true;
    init_part(s.footer, "w:ftr");
    s.document.rels.push_back({"rId6", kRelOffice + std::string("/footer"), "footer1.xml", {}});
    // After the header reference, before the page size.
    auto ref = s.sect.insert_child_before("w:footerReference", s.sect.child("w:pgSz"));
    set_attr(ref, "w:type", "default");
    set_attr(ref, "r:id", "rId6");
  }
  return Container(state_.get(), s.footer.root.internal_object());
}

std::vector<Section> Document::sections() {
  auto& s = *state_;
  std::vector<Section> out;
  // A section that ends inside the body has its properties in its last paragraph.
  for (auto p : s.body.children("w:p")) {
    // Only the body's direct paragraphs are searched, in order, so the sections come out as they
    // follow each other and the last one, held by the body itself, is added at the end.
    if (auto sect = p.child("w:pPr").child("w:sectPr")) out.push_back(Section(state_.get(), sect.internal_object()));
  }
  if (s.sect) out.push_back(Section(state_.get(), s.sect.internal_object()));
  return out;
}

// Applies to the last section; earlier sections of an opened document keep their own margins.
void Document::set_margins(const PageMargins& m) {
  state_->options.margins = m;
  if (!state_->sect) state_->sect = state_->body.append_child("w:sectPr");
  state_->write_margins();
}

bool Document::has_style(std::string_view name) const {
  if (!state_->package) return catalogue_style(name) != nullptr;
  // An empty type accepts a style of any kind. In a new document, only the catalogue's names
  // exist.
  return !state_->find_style_id(name, {}).empty();
}

void Document::ensure_style(std::string_view name) {
  const StyleDef* def = catalogue_style(name);
  const std::string id = state_->style_id(name, def ? def->type : "paragraph", /*add=*/true);
  if (id.empty() && state_->find_style_id(name, {}).empty()) throw Error("Style inconnu : " + std::string(name));
}

namespace {

// Each deflated entry costs a fresh compressor state (hundreds of kilobytes, zeroed): for the few kilobytes
// of a letter's parts that is a hundred times the cost of the rest of the writing. Only large parts are worth
// it; pictures are compressed already.
constexpr std::size_t kDeflateFrom = 32 * 1024;

zip::Compression part_compression(std::size_t size, bool compress) {
  // A part of exactly 32768 bytes is already compressed; `compress` is false for pictures, which
  // are stored at any size.
  return compress && size >= kDeflateFrom ? zip::Compression{} : zip::Compression::stored();
}

// The writer's failures as the document's own.
template <class Fn>
Bytes written_package(Fn&& fill) {
  try {
    return fill();
  } catch (const zip::Error& e) {
    throw Error(e.what());
  }
}

}  // namespace

namespace {

// An opened package written again: the parts that changed and the new ones replace or join their entries,
// every other entry is copied as it was, compressed bytes included.
Bytes opened_package_bytes(const DocumentState& s) {
  const Package& pkg = *s.package;
  zip::Writer writer(pkg.bytes);
  // A list rather than a vector: adding a text does not move the earlier ones, whose addresses the
  // writer already has.
  std::list<std::string> texts;  // each must live until the archive is closed
  auto put = [&](const std::string& name, const void* data, std::size_t size, bool compress) {
    writer.add(name, data, size, part_compression(size, compress));
  };
  auto put_text = [&](const std::string& name, std::string text) {
    texts.push_back(std::move(text));
    put(name, texts.back().data(), texts.back().size(), true);
  };
  auto put_part = [&](const Part& part) {
    std::string xml = serialize_as_read(part.xml);
    if (part.fresh) xml.insert(0, kDecl);
    // A part that was read but not changed serializes to the same text as at opening, so it is not
    // written and its original entry is copied.
    if (part.fresh || xml != part.pristine) put_text(part.name, std::move(xml));
    // A part that has no relationships and had none gets no relationships entry.
    if (part.rels.empty() && part.rels_pristine.empty()) return;
    std::string rels = rels_xml(part.rels);
    // For a new part the earlier text is empty, so any relationship makes this entry be written.
    if (rels != part.rels_pristine) put_text(part.rels_name(), std::move(rels));
  };
  put_part(s.document);
  for (const auto& [name, part] : pkg.parts) put_part(*part);
  std::string types = serialize_as_read(pkg.types);
  // Changes only when a part or a new picture extension was declared.
  if (types != pkg.types_pristine) put_text("[Content_Types].xml", std::move(types));
  for (const auto& m : s.media) put(m.entry, m.data->data(), m.data->size(), false);
  return writer.finish_bytes();
}

}  // namespace

namespace {
Bytes new_package_bytes(const DocumentState& s);
}  // namespace

// Changes nothing in the document, which can be edited further and written again.
Bytes Document::to_bytes() const {
  if (state_->package) return written_package([&] { return opened_package_bytes(*state_); });
  return written_package([&] { return new_package_bytes(*state_); });
}

namespace {

Bytes new_package_bytes(const DocumentState& s) {
  std::string types = kDecl;
  types += "<Types xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\">"
           "<Default Extension=\"rels\" ContentType=\"application/vnd.openxmlformats-package.relationships+xml\"/>"
           "<Default Extension=\"xml\" ContentType=\"application/xml\"/>";
  // The extension doubles as the image subtype, which holds for the three from_bytes gives: png,
  // gif and jpeg.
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
  // The header and footer are declared under the same conditions as their entries are added below;
  // a declaration without its entry would make the package inconsistent.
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
  // Taken once, so the creation and modification times are identical.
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
  // Declared outside the blocks that fill them, as the texts must live until the archive is
  // closed.
  std::string header, header_rels, footer, footer_rels;

  zip::Writer writer;
  // The writer receives the address of the text, so this must be given named strings, not
  // temporaries.
  auto add = [&](const char* name, const std::string& text) {
    writer.add(name, text.data(), text.size(), part_compression(text.size(), true));
  };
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
    // A header has relationships of its own only when a picture was put in it; the entry is left
    // out otherwise.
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
  for (const auto& m : s.media) writer.add(m.entry, m.data->data(), m.data->size(), zip::Compression::stored());
  return writer.finish_bytes();
}

}  // namespace

void Document::save(const std::filesystem::path& path) const {
  // Built in full before the file is opened: a failure here leaves an existing file as it was,
  // while opening it empties it.
  const Bytes bytes = to_bytes();
  std::error_code ec;
  if (path.has_parent_path()) {
    std::filesystem::create_directories(path.parent_path(), ec);
    if (ec) throw Error("Dossier impossible à créer : " + path.parent_path().string());
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw Error("Fichier impossible à écrire : " + path.string());
  out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  // Closed by hand so that an error while flushing the last bytes shows in the test below; the
  // destructor would hide it.
  out.close();
  if (!out) throw Error("Fichier impossible à écrire : " + path.string());
}

}  // namespace qn::docx
