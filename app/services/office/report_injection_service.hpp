// Pours an assessment report written in a small subset of Markdown into the practice's report template:
// the report placeholders replaced everywhere, then the report's paragraphs where the content marker
// stands. The template's header, footer, cover page and styles stay as they are.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qn::docx {
class Document;
class Paragraph;
}  // namespace qn::docx

namespace qn::services::report_injection {

inline constexpr std::string_view kContentMarker = "{{CONTENU_IA}}";

// What the placeholders receive; an entry left empty empties its placeholder.
struct ReportData {
  std::string nom, prenom, date_bilan, orthoptiste_nom, type_bilan;
};

// The placeholders in their order of replacement, with their values.
std::vector<std::pair<std::string, std::string>> report_placeholders(const ReportData& data);

// Every paragraph of every section's headers and footers, of the body and of the cells of the body's
// tables: where the text holds a placeholder, all its occurrences are replaced and the whole text goes
// into the paragraph's first run (the other runs emptied), so the first run's formatting wins.
void replace_placeholders(docx::Document& doc, const std::vector<std::pair<std::string, std::string>>& placeholders);

// The body paragraph that receives the report: the first whose trimmed text is the marker, else the first
// that contains it (the default template names the marker in its instructions before the real one).
std::optional<docx::Paragraph> find_content_marker(docx::Document& doc);

// Opens the template, replaces the placeholders when data are given, puts the report where the marker
// stands (after the last body paragraph when there is none, with a warning), and saves the result at the
// output path (folders created); answers that path. Raises docx::Error on an unreadable template, one
// without any body paragraph, or a file that cannot be written.
std::filesystem::path inject_content_into_template(const std::filesystem::path& template_path,
                                                   const std::filesystem::path& output_path, std::string_view markdown,
                                                   const std::optional<ReportData>& data = std::nullopt);

// The same on a document already open: the placeholders, then the report at the marker.
void inject_content(docx::Document& doc, std::string_view markdown, const std::optional<ReportData>& data);

}  // namespace qn::services::report_injection
