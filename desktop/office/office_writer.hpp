// What opening a document in the editor records: the assessment's report file and the practice's template,
// each committed at once, so that a failed launch leaves the file recorded for the next attempt.
#pragma once

#include <cstdint>
#include <string>

namespace qn::sql {
class Session;
}

namespace qn::desktop::office {

// The assessment's report file (`relative` to the storage root) recorded on the assessment.
void record_report_docx(sql::Session& s, std::int64_t bilan_id, const std::string& relative);

// The practice's template recorded on its settings row, by the user; std::runtime_error when the practice
// has no settings row.
void record_template(sql::Session& s, std::int64_t cabinet_id, std::int64_t user_id);

}  // namespace qn::desktop::office
