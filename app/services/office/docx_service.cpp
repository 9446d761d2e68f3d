/*
 * Writes an assessment report given as Markdown to a DOCX file, and turns a DOCX or light Markdown
 * into HTML for display. DocxService picks the target path, tries the practice's template first,
 * and falls back to PlainWriter, which walks the Markdown line by line into a fresh document. With
 * S3 on, the finished file is read back from disk and handed to storage, so the local write has to
 * come first. The HTML side walks body elements down to runs, escaping each text before tags are
 * put around it.
 */
#include "app/services/office/docx_service.hpp"

#include <chrono>
#include <exception>
#include <fstream>
#include <iterator>
#include <vector>

#include "app/models/bilan.hpp"
#include "app/models/patient.hpp"
#include "app/models/user.hpp"
#include "app/services/office/editor_service.hpp"
#include "app/services/office/report_injection_service.hpp"
#include "app/services/office/report_template_service.hpp"
#include "app/services/storage/storage_service.hpp"
#include "app/utils/format.hpp"
#include "framework/docx/document.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/schema.hpp"

namespace qn::services {

namespace docx_service {

namespace {

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool starts_with(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

// After "- " or "* " and the blanks that follow; nothing for any other line.
std::optional<std::string_view> after_bullet(std::string_view line) {
  // A blank must follow the marker, so "**mot**" and "---" are no bullets. The caller passes a
  // trimmed line, so a bullet found here has some text after its blanks.
  if (line.size() < 2 || (line[0] != '-' && line[0] != '*') || !is_blank(line[1])) return std::nullopt;
  std::size_t i = 1;
  while (i < line.size() && is_blank(line[i])) ++i;
  return line.substr(i);
}

// After "12. " and the blanks that follow; nothing for any other line.
std::optional<std::string_view> after_number(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  // Here `i` is the count of leading digits. For "12. Texte" it is 2, line[2] is the dot, line[3]
  // the blank, and the text starts at 4. "3.5 mm" fails because a digit follows the dot, so a
  // decimal stays ordinary text.
  if (i == 0 || i + 1 >= line.size() || line[i] != '.' || !is_blank(line[i + 1])) return std::nullopt;
  i += 1;
  while (i < line.size() && is_blank(line[i])) ++i;
  return line.substr(i);
}

// Builds one document in memory: write() fills it, document() hands it out for saving. A second
// write() would append to the same document.
class PlainWriter {
 public:
  void write(std::string_view markdown) {
    bool in_code = false;
    std::vector<std::string_view> code;
    std::size_t start = 0;
    // The loop also handles what follows the last line feed: a text ending in one gives a final
    // empty paragraph, and an empty text gives a single empty one.
    for (;;) {
      std::size_t end = markdown.find('\n', start);
      const bool last = end == std::string_view::npos;
      if (last) end = markdown.size();
      const std::string_view raw = markdown.substr(start, end - start);
      const std::string_view line = trimmed(raw);
      // The same test opens and closes a block, and anything after the backticks is dropped. On
      // closing, the gathered lines go out as one paragraph; on opening there is nothing to write
      // yet.
      if (starts_with(line, "```")) {
        if (in_code) code_paragraph(code);
        code.clear();
        in_code = !in_code;
      } else if (in_code) {
        code.push_back(raw);
      } else {
        text_line(line);
      }
      if (last) break;
      start = end + 1;
    }
    // A fence left open runs to the end of the text; its lines are still written.
    if (in_code && !code.empty()) code_paragraph(code);
  }

  docx::Document& document() { return doc_; }

 private:
  void paragraph(std::string_view text, std::string_view style = {}) {
    auto p = doc_.add_paragraph();
    // The style is applied only when the document defines it; otherwise a heading is written as an
    // ordinary paragraph.
    if (!style.empty() && doc_.has_style(style)) p.style(style);
    p.add_run(text).size(12);
  }

  void code_paragraph(const std::vector<std::string_view>& lines) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i) text += '\n';
      text += lines[i];
    }
    paragraph(text);
  }

  void text_line(std::string_view line) {
    // Each prefix includes its blank, so "## x" does not match "# " and the order of these three
    // tests is free. Four or more "#" match none and stay as typed.
    if (starts_with(line, "# ")) return paragraph(trimmed(line.substr(2)), "Heading 1");
    if (starts_with(line, "## ")) return paragraph(trimmed(line.substr(3)), "Heading 2");
    if (starts_with(line, "### ")) return paragraph(trimmed(line.substr(4)), "Heading 3");
    if (auto item = after_bullet(line)) return paragraph("• " + std::string(*item));
    if (auto item = after_number(line)) return paragraph(*item);
    paragraph(line);
  }

  docx::Document doc_;
};

std::string escaped_text(std::string_view text) {
  // Escaping comes first: done later, it would turn the inserted breaks into visible text.
  std::string out = escape_html(text);
  std::string with_breaks;
  for (char c : out) {
    if (c == '\n') with_breaks += "<br />";
    else with_breaks += c;
  }
  return with_breaks;
}

std::string runs_html(const docx::Paragraph& p) {
  std::string out;
  for (const auto& run : p.runs()) {
    std::string t = escaped_text(run.text());
    if (t.empty()) continue;
    if (run.is_italic()) t = "<em>" + t + "</em>";
    if (run.is_bold()) t = "<strong>" + t + "</strong>";
    out += t;
  }
  // Neighbouring runs of the same formatting read as one.
  for (const char* seam : {"</em><em>", "</strong><strong>"}) {
    // Run text is already escaped, so a seam can only consist of tags written above, and erasing
    // it cannot touch the document's words. The search resumes at the same position, so italic
    // runs "a", "b" and "c" end up in one element holding "abc".
    for (auto at = out.find(seam); at != std::string::npos; at = out.find(seam, at)) {
      out.erase(at, std::char_traits<char>::length(seam));
    }
  }
  return out;
}

// "h1" to "h6" for the heading styles (in any case) and the title; empty for any other style.
std::string heading_tag(const std::string& style) {
  std::string lower;
  for (char c : style) lower += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
  if (lower == "title") return "h1";
  // Nine characters are eight for "heading " and one digit: "Heading 2" gives "h2", while "Heading
  // 10" has ten and counts as an ordinary style.
  if (lower.size() == 9 && starts_with(lower, "heading ") && lower[8] >= '1' && lower[8] <= '6') {
    return std::string("h") + lower[8];
  }
  return {};
}

std::string paragraph_html(const docx::Paragraph& p) {
  const std::string inner = runs_html(p);
  if (inner.empty()) return {};
  const std::string tag = heading_tag(p.style_name());
  const std::string t = tag.empty() ? "p" : tag;
  return "<" + t + ">" + inner + "</" + t + ">";
}

std::string table_html(const docx::Table& table) {
  std::string out = "<table>";
  for (std::size_t r = 0; r < table.rows(); ++r) {
    out += "<tr>";
    for (const auto& cell : table.row_cells(r)) {
      out += "<td>";
      for (const auto& p : cell.paragraphs()) out += paragraph_html(p);
      out += "</td>";
    }
    out += "</tr>";
  }
  return out + "</table>";
}

std::string converted_html(docx::Document& doc) {
  std::string out;
  for (const auto& e : doc.body().elements()) out += e.is_table() ? table_html(e.as_table()) : paragraph_html(e.as_paragraph());
  return out;
}

// The fallback of docx_to_html. It asks only for body paragraphs and their text, not for runs,
// style names or tables, so a document that fails on one of those can still be shown.
std::string plain_paragraphs_html(docx::Document& doc) {
  std::string out;
  for (const auto& p : doc.body().paragraphs()) {
    const std::string text{trimmed(p.text())};
    if (text.empty()) continue;
    if (!out.empty()) out += '\n';
    out += "<p>" + escape_html(text) + "</p>";
  }
  return out;
}

}  // namespace

std::filesystem::path markdown_to_docx(std::string_view markdown, const std::filesystem::path& output) {
  PlainWriter writer;
  writer.write(markdown);
  writer.document().save(output);
  return output;
}

void ensure_parent_dir(const std::filesystem::path& path) {
  if (path.has_parent_path()) std::filesystem::create_directories(path.parent_path());
}

// Works in a single pass, so the ampersands it writes are not escaped again. Quotes stay as they
// are: the result fits between tags, not inside an attribute value.
std::string escape_html(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

std::string simple_markdown_to_html(std::string_view markdown) {
  // The whole text is escaped before it is split. That changes neither "#", blanks nor line feeds,
  // so headings are still recognised afterwards.
  const std::string escaped = escape_html(markdown);
  std::string out;
  std::size_t start = 0;
  for (;;) {
    std::size_t end = escaped.find('\n', start);
    const bool last = end == std::string::npos;
    if (last) end = escaped.size();
    const std::string_view line = std::string_view(escaped).substr(start, end - start);
    if (starts_with(line, "### ")) out += "<h3>" + std::string(line.substr(4)) + "</h3>";
    else if (starts_with(line, "## ")) out += "<h2>" + std::string(line.substr(3)) + "</h2>";
    else if (starts_with(line, "# ")) out += "<h1>" + std::string(line.substr(2)) + "</h1>";
    else out += line;
    if (last) break;
    out += "<br>";
    start = end + 1;
  }
  return out;
}

std::string docx_to_html(const std::filesystem::path& path) {
  // Declared outside the first try, so that a document that opened but failed to convert can be
  // read again by the plain fallback. If opening itself failed, it stays empty and the second
  // attempt is skipped.
  std::optional<docx::Document> doc;
  try {
    doc.emplace(docx::Document::open(path));
    return converted_html(*doc);
  } catch (const std::exception& e) {
    QN_LOG_WARNING("Conversion DOCX vers HTML impossible ({}): {}", path.string(), e.what());
  }
  try {
    if (doc) return plain_paragraphs_html(*doc);
  } catch (const std::exception& e) {
    QN_LOG_WARNING("Lecture des paragraphes du DOCX impossible ({}): {}", path.string(), e.what());
  }
  return {};
}

}  // namespace docx_service

namespace {

constexpr const char* kTypeLabelSql = "SELECT name FROM assessment_types WHERE id = :id";

// The name of the assessment's type, else its older type code, else "Bilan".
std::string type_label(sql::Session& s, const models::Bilan& bilan) {
  // The assessment types' table belongs to their module; read only once it is declared with its name.
  if (bilan.assessment_type_id) {
    const auto table = sql::TableRegistry::instance().find("assessment_types");
    if (table && table->column("name")) {
      if (auto name = s.scalar(kTypeLabelSql, {{"id", *bilan.assessment_type_id}})) {
        if (!name->as_string().empty()) return name->as_string();
      }
    }
  }
  if (bilan.type_bilan_legacy && !bilan.type_bilan_legacy->empty()) return *bilan.type_bilan_legacy;
  return "Bilan";
}

}  // namespace

DocxService::DocxService(std::shared_ptr<StorageService> storage) : storage_(std::move(storage)) {}

std::filesystem::path DocxService::get_docx_storage_dir() const {
  return storage_->upload_folder() / "bilans" / "rapport_ia";
}

std::filesystem::path DocxService::get_bilan_docx_path(std::int64_t bilan_id) const {
  return get_docx_storage_dir() / (std::to_string(bilan_id) + ".docx");
}

report_injection::ReportData DocxService::report_data(sql::Session& s, const models::Bilan& bilan) const {
  report_injection::ReportData data;
  if (auto patient = models::Patient::find(s, bilan.patient_id)) {
    data.nom = patient->nom;
    data.prenom = patient->prenom;
  }
  if (bilan.date_bilan != sql::Timestamp{}) data.date_bilan = utils::french_date(bilan.date_bilan);
  if (auto author = models::User::find(s, bilan.orthophoniste_id)) data.orthoptiste_nom = author->get_full_name();
  data.type_bilan = type_label(s, bilan);
  return data;
}

std::filesystem::path DocxService::write_markdown_docx_for_bilan(sql::Session& s, const models::Bilan& bilan,
                                                                 std::string_view markdown,
                                                                 const std::optional<std::filesystem::path>& output) {
  std::filesystem::path target;
  if (output) {
    target = *output;
  } else {
    target = storage_->upload_folder() / editor::generate_bilan_docx_path(s, bilan);
    docx_service::ensure_parent_dir(target);
  }

  // Stays false both without a template and after a failed injection, which sends both cases to
  // the plain writer with the same target.
  bool written = false;
  if (report_template::template_exists(*storage_, bilan.cabinet_id)) {
    try {
      // Inside the try, so a database error while gathering names or the type label also ends in
      // the plain form.
      const auto data = report_data(s, bilan);
      report_injection::inject_content_into_template(
          report_template::get_template_path_for_cabinet(storage_->upload_folder(), bilan.cabinet_id), target,
          markdown, data);
      QN_LOG_INFO("Rapport du bilan {} écrit dans le template du cabinet {}", bilan.id, bilan.cabinet_id);
      written = true;
    } catch (const std::exception& e) {
      QN_LOG_WARNING("Template inutilisable pour le bilan {}, document simple écrit à la place: {}", bilan.id,
                     e.what());
    }
  }
  if (!written) docx_service::markdown_to_docx(markdown, target);

  if (storage_->is_s3_enabled()) {
    try {
      // The storage path is generated from the assessment even when `output` sent the local file
      // elsewhere, so the copy does not follow the caller's path.
      const std::string relative = editor::generate_bilan_docx_path(s, bilan);
      std::ifstream in(target, std::ios::binary);
      const StorageService::Bytes bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (storage_->save_file(bytes, relative)) {
        QN_LOG_INFO("Rapport du bilan {} copié vers le stockage: {}", bilan.id, relative);
      } else {
        QN_LOG_ERROR("Copie du rapport du bilan {} vers le stockage refusée: {}", bilan.id, relative);
      }
    } catch (const std::exception& e) {
      QN_LOG_ERROR("Copie du rapport du bilan {} vers le stockage impossible: {}", bilan.id, e.what());
    }
  }
  return target;
}

}  // namespace qn::services
