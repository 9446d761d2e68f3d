/*
 * Writes a Markdown report into an open DOCX document as a run of new paragraphs. The order
 * matters: placeholders are filled first, then the marker paragraph is found and removed, and the
 * element after it becomes the anchor before which the report is inserted. The writer goes line by
 * line, holding back fenced code until its block ends and sending other lines to the heading, list
 * or plain text cases. Line pieces are views into the caller's Markdown, which must outlive the
 * writing.
 */
#include "app/services/office/report_injection_service.hpp"

#include "framework/docx/document.hpp"
#include "framework/log/logging.hpp"

namespace qn::services::report_injection {

namespace {

constexpr docx::Rgb kCodeGrey{51, 51, 51};

// Plain ASCII blanks only: a UTF-8 no-break space is neither trimmed nor accepted after a list
// marker.
bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; }

// The result points into the argument, so the string behind it must stay alive while the view is
// used.
std::string_view trimmed(std::string_view s) {
  while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
  return s;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// "- item" or "* item": the text after the marker and its blanks; nothing for any other line.
std::optional<std::string_view> bullet_text(std::string_view line) {
  // The second character must be blank, which keeps a line opening with "**bold**" from being
  // taken for a bullet.
  if (line.size() < 2 || (line[0] != '-' && line[0] != '*') || !is_blank(line[1])) return std::nullopt;
  std::size_t i = 1;
  while (i < line.size() && is_blank(line[i])) ++i;
  return line.substr(i);
}

// "12. item": digits, a full stop and at least one blank.
bool is_numbered(std::string_view line) {
  std::size_t i = 0;
  while (i < line.size() && is_digit(line[i])) ++i;
  // For "12. item", i stops at 2, on the full stop, and the blank is at 3. The i + 1 bound keeps
  // both reads inside the line.
  return i > 0 && i + 1 < line.size() && line[i] == '.' && is_blank(line[i + 1]);
}

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // An empty name would match at every position and the loop would never end.
  if (from.empty()) return text;
  // The search resumes after the inserted value, so a value that contains its own placeholder is
  // not replaced again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size())) {
    text.replace(at, from.size(), to);
  }
  return text;
}

// Plain and bold pieces of a line: "**text**" with no asterisk inside is bold, the rest plain.
std::vector<std::pair<std::string_view, bool>> bold_segments(std::string_view line) {
  // "a **b** c" gives "a " plain, "b" bold and " c" plain: the opening pair is at 2, end stops at
  // 5, and both positions move on to 7.
  std::vector<std::pair<std::string_view, bool>> out;
  std::size_t plain_from = 0, at = 0;
  while (at + 1 < line.size()) {
    if (line[at] == '*' && line[at + 1] == '*') {
      std::size_t end = at + 2;
      while (end < line.size() && line[end] != '*') ++end;
      // Needs at least one character inside and a full closing pair; otherwise the asterisks stay
      // in the plain text, as with "****" or an unclosed "**b".
      if (end > at + 2 && end + 1 < line.size() && line[end + 1] == '*') {
        if (at > plain_from) out.emplace_back(line.substr(plain_from, at - plain_from), false);
        out.emplace_back(line.substr(at + 2, end - at - 2), true);
        at = plain_from = end + 2;
        continue;
      }
    }
    ++at;
  }
  if (plain_from < line.size()) out.emplace_back(line.substr(plain_from), false);
  return out;
}

// Writes the report's paragraphs one after the other before the anchor (the end when it is empty).
class ReportWriter {
 public:
  ReportWriter(docx::Container body, docx::Element anchor) : body_(body), anchor_(anchor) {}

  void write(std::string_view markdown) {
    bool in_code = false;
    std::vector<std::string_view> code;
    std::size_t start = 0;
    // Blank lines become empty paragraphs, and so does the empty piece after a final line break:
    // "a\n" gives two paragraphs.
    while (start <= markdown.size()) {
      std::size_t end = markdown.find('\n', start);
      if (end == std::string_view::npos) end = markdown.size();
      const std::string_view raw = markdown.substr(start, end - start);
      start = end + 1;
      const std::string_view line = trimmed(raw);
      // Tested on the trimmed line, so an indented fence counts too. Whatever follows the
      // backticks, such as a language name, is dropped.
      if (line.substr(0, 3) == "```") {
        if (in_code && !code.empty()) code_block(code, /*coloured=*/true);
        code.clear();
        in_code = !in_code;
      } else if (in_code) {
        // The untrimmed line is kept, so the code's indentation survives.
        code.push_back(raw);
      } else {
        text_line(line);
      }
      if (end == markdown.size()) break;
    }
    // A fence still open at the end of the text does not lose its lines; they are written without
    // the grey.
    if (in_code && !code.empty()) code_block(code, /*coloured=*/false);
  }

 private:
  // The anchor stays the same for the whole report, so each new paragraph lands after the previous
  // one and the order is kept.
  docx::Paragraph paragraph() { return body_.insert_paragraph_before(anchor_); }

  void code_block(const std::vector<std::string_view>& lines, bool coloured) {
    std::string text;
    for (std::size_t i = 0; i < lines.size(); ++i) {
      if (i) text += '\n';
      text += lines[i];
    }
    auto p = paragraph();
    p.style("Normal");
    auto run = p.add_run(text).font("Courier New").size(9);
    if (coloured) run.color(kCodeGrey);
  }

  // The line arrives trimmed, so a lone "#" or "-" is ordinary text, as is "#### x", which matches
  // no prefix. Only the last case reads bold marks; a numbered line keeps its number as typed.
  void text_line(std::string_view line) {
    if (line.substr(0, 4) == "### ") return heading(line.substr(4), 13);
    if (line.substr(0, 3) == "## ") return heading(line.substr(3), 15);
    if (line.substr(0, 2) == "# ") return heading(line.substr(2), 18);
    if (auto item = bullet_text(line)) {
      paragraph().add_run("• " + std::string(*item));
      return;
    }
    if (is_numbered(line)) {
      paragraph().add_run(line);
      return;
    }
    auto p = paragraph();
    for (const auto& [text, bold] : bold_segments(line)) {
      auto run = p.add_run(text);
      if (bold) run.bold();
    }
  }

  void heading(std::string_view text, double points) { paragraph().add_run(text).bold().size(points); }

  docx::Container body_;
  docx::Element anchor_;
};

}  // namespace

std::vector<std::pair<std::string, std::string>> report_placeholders(const ReportData& data) {
  return {{"{{PATIENT_NOM}}", data.nom},
          {"{{PATIENT_PRENOM}}", data.prenom},
          {"{{DATE_BILAN}}", data.date_bilan},
          {"{{PRATICIEN_NOM}}", data.orthoptiste_nom},
          {"{{ORTHOPTISTE_NOM}}", data.orthoptiste_nom},
          {"{{TYPE_BILAN}}", data.type_bilan}};
}

// Names are applied in list order to the paragraph's whole text, so a value that contains a later
// name has that name filled in turn.
void replace_placeholders(docx::Document& doc, const std::vector<std::pair<std::string, std::string>>& placeholders) {
  auto fill = [&](docx::Paragraph p) {
    std::string text = p.text();
    bool changed = false;
    for (const auto& [name, value] : placeholders) {
      if (text.find(name) == std::string::npos) continue;
      text = replace_all(std::move(text), name, value);
      changed = true;
    }
    // Untouched paragraphs are not rewritten, which keeps their separate runs and formatting.
    if (changed) p.set_text(text);
  };
  for (const auto& section : doc.sections()) {
    for (const auto& header : section.headers()) {
      for (const auto& p : header.paragraphs()) fill(p);
    }
    for (const auto& footer : section.footers()) {
      for (const auto& p : footer.paragraphs()) fill(p);
    }
  }
  const auto body = doc.body();
  for (const auto& p : body.paragraphs()) fill(p);
  for (const auto& table : body.tables()) {
    for (std::size_t r = 0; r < table.rows(); ++r) {
      for (const auto& cell : table.row_cells(r)) {
        for (const auto& p : cell.paragraphs()) fill(p);
      }
    }
  }
}

std::optional<docx::Paragraph> find_content_marker(docx::Document& doc) {
  std::optional<docx::Paragraph> first_holding;
  for (const auto& p : doc.body().paragraphs()) {
    const std::string text = p.text();
    // An exact match ends the search even when an earlier paragraph mentions the marker within a
    // sentence; that earlier one is only the fallback.
    if (trimmed(text) == kContentMarker) return p;
    if (!first_holding && text.find(kContentMarker) != std::string::npos) first_holding = p;
  }
  return first_holding;
}

void inject_content(docx::Document& doc, std::string_view markdown, const std::optional<ReportData>& data) {
  // Done before the report is written, so placeholder names appearing in the report itself stay as
  // they are.
  if (data) replace_placeholders(doc, report_placeholders(*data));
  auto body = doc.body();
  docx::Element anchor;
  if (auto marker = find_content_marker(doc)) {
    // The whole paragraph goes, including any other text around the marker.
    anchor = body.remove(*marker);
  } else {
    const auto paragraphs = body.paragraphs();
    if (paragraphs.empty()) throw docx::Error("Le modèle n'a aucun paragraphe où placer le rapport");
    QN_LOG_WARNING("Placeholder {} non trouvé dans le template, contenu ajouté après le dernier paragraphe",
                   kContentMarker);
    // After the last paragraph: before whatever follows it.
    const auto elements = body.elements();
    for (std::size_t i = 0; i < elements.size(); ++i) {
      // The last paragraph need not be the last element, since a table may follow it; it is
      // therefore located by node among all the elements. An empty anchor means the end of the
      // body.
      if (elements[i].node() == paragraphs.back().node()) {
        anchor = i + 1 < elements.size() ? elements[i + 1] : docx::Element();
      }
    }
  }
  ReportWriter(body, anchor).write(markdown);
}

std::filesystem::path inject_content_into_template(const std::filesystem::path& template_path,
                                                   const std::filesystem::path& output_path, std::string_view markdown,
                                                   const std::optional<ReportData>& data) {
  auto doc = docx::Document::open(template_path);
  // Saving comes last, so when the injection throws, nothing is written at the output path.
  inject_content(doc, markdown, data);
  doc.save(output_path);
  return output_path;
}

}  // namespace qn::services::report_injection
