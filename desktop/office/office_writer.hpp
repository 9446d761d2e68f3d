// Opening a document in the editor: what it records (the assessment's report file and the practice's
// template, each committed at once, so that a failed launch leaves the file recorded for the next attempt)
// and the launch with its failures worded for the page.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

namespace qn {
struct App;
}
namespace qn::sql {
class Session;
}
namespace qn::services {
class StorageService;
}

namespace qn::desktop::office {

// The assessment's report file (`relative` to the storage root) recorded on the assessment.
void record_report_docx(sql::Session& s, std::int64_t bilan_id, const std::string& relative);

// The practice's template recorded on its settings row, by the user; std::runtime_error when the practice
// has no settings row.
void record_template(sql::Session& s, std::int64_t cabinet_id, std::int64_t user_id);

// Runs `write` (which writes the file when needed and answers its path relative to the storage root), then
// starts the application's editor on it. An http::HttpError passes through; an OfficeUnavailable is a
// 503 http::UserError of its text, a std::invalid_argument a 400 one; any other failure is logged and
// answered 503 kLaunchFailed.
void open_in_editor(services::StorageService& storage, const App& app, const std::function<std::string()>& write);

}  // namespace qn::desktop::office
