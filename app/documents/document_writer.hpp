// The writes the document pages make beside the document service, each in one committed unit of work:
// the Word file a document was given, the office editor's save, the footer setting and the default
// templates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qn::sql {
class Session;
}
namespace qn::models {
struct Document;
struct DocumentTemplate;
struct ParametresOrthoptiste;
}  // namespace qn::models
namespace qn::services {
class DocumentService;
}

namespace qn::documents::document_writer {

// A rendering of the document was stored at `path`: it replaces whatever the office editor saved. Only the
// file's columns are written (the path, the change time and the editor's mark).
void record_rendered_docx(sql::Session& s, models::Document document, const std::string& path);

// The office editor saved the document's file (at its `docx_path`): later form edits keep that file. Only
// the file's columns are written; every other column keeps what is stored, whatever `document` holds.
void record_editor_save(sql::Session& s, models::Document document);

void save_footer(sql::Session& s, models::ParametresOrthoptiste params, std::optional<std::string> footer);

std::vector<models::DocumentTemplate> add_default_templates(sql::Session& s, const services::DocumentService& service,
                                                            std::int64_t cabinet_id);

}  // namespace qn::documents::document_writer
