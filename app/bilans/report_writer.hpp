// The writes of an assessment's report and print layout, each one committed unit of work: the editor's
// content (delta and HTML), the stored Word file, the order and hiding of the print sections, and a use
// of the practice's AI quota by the editor's tools.
#pragma once

#include <cstdint>
#include <string>

#include "framework/sql/value.hpp"

namespace qn::sql {
class Session;
}
namespace qn::models {
struct ParametresIA;
}

namespace qn::bilans::report_writer {

// Either value null clears it; `now` becomes the assessment's modification time.
void save_editor_content(sql::Session& s, std::int64_t bilan_id, sql::Value delta, sql::Value html,
                         sql::Timestamp now);

// Drops unreadable editor content, leaving the modification time as it is.
void clear_editor_content(sql::Session& s, std::int64_t bilan_id);

// The report's Word file is stored at `relative`.
void record_report_docx(sql::Session& s, std::int64_t bilan_id, const std::string& relative);

// The print sections' order and hidden list (JSON lists as text, or null).
void save_sections(sql::Session& s, std::int64_t bilan_id, sql::Value order, sql::Value hidden, sql::Timestamp now);

// One more use of the month's AI quota (a passage reformulated), counted and committed; `settings`
// takes the new count.
void count_ai_use(sql::Session& s, models::ParametresIA& settings);

}  // namespace qn::bilans::report_writer
