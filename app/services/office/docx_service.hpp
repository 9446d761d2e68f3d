// The basic DOCX service: an assessment report given as Markdown written into a DOCX file, poured into the
// practice's report template when it has one, else built plainly line by line; the older location of
// report files; and two small converters to HTML for display. Nothing here records anything in the
// database: the caller stores the report's relative path on the assessment.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace qn::sql {
class Session;
}
namespace qn::models {
struct Bilan;
}

namespace qn::services {

class StorageService;

namespace report_injection {
struct ReportData;
}

namespace docx_service {

// A plain DOCX: one paragraph per line, every run in 12 points; "#" lines take the heading styles, list
// markers become "• ", the numbers of numbered lines are dropped, fenced code is one paragraph with line
// breaks, asterisks stay as typed. Creates the output's folder and answers the output path; raises on a
// file system error.
std::filesystem::path markdown_to_docx(std::string_view markdown, const std::filesystem::path& output);

// Creates the folder of a file path.
void ensure_parent_dir(const std::filesystem::path& path);

// "&", "<" and ">" as entities.
std::string escape_html(std::string_view text);

// Escaped text; whole lines beginning "### ", "## " or "# " as h3, h2 or h1; line feeds as "<br>".
std::string simple_markdown_to_html(std::string_view markdown);

// HTML of a DOCX for display: headings, paragraphs with bold and italic runs, and tables, every text
// escaped; else one "p" per non-empty paragraph; the empty text when the file cannot be read at all.
// Never raises.
std::string docx_to_html(const std::filesystem::path& path);

}  // namespace docx_service

class DocxService {
 public:
  explicit DocxService(std::shared_ptr<StorageService> storage);

  // Older location of report files: {upload folder}/bilans/rapport_ia, and the assessment's file there.
  std::filesystem::path get_docx_storage_dir() const;
  std::filesystem::path get_bilan_docx_path(std::int64_t bilan_id) const;

  // What the template's placeholders receive for an assessment: the patient's names, the assessment date
  // as dd/mm/YYYY, the full name of the practitioner who wrote it and its type's label.
  report_injection::ReportData report_data(sql::Session& s, const models::Bilan& bilan) const;

  // Writes the report at `output`, else at the assessment's current report path under the upload folder:
  // into the practice's template when it has one (a failure there is logged and the plain form written
  // instead), else plainly. With S3 storage on, the file is also saved to storage under the assessment's
  // current report path; a failed copy is logged only. Answers the written file's path. Raises when even
  // the plain form cannot be written.
  std::filesystem::path write_markdown_docx_for_bilan(sql::Session& s, const models::Bilan& bilan,
                                                      std::string_view markdown,
                                                      const std::optional<std::filesystem::path>& output = {});

 private:
  std::shared_ptr<StorageService> storage_;
};

}  // namespace qn::services
