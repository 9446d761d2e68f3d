// The office editor's paths of an assessment's report DOCX.
#pragma once

#include <string>

namespace qn::sql {
class Session;
}
namespace qn::models {
struct Bilan;
}

namespace qn::services::editor {

// The report's current relative storage path:
// "<practice id>/cabinet/patients/<patient id>/bilans/bilan-<type>-<DDMMYYYY>-<HHMM>.docx", with the
// assessment's type technical name, its date (else its creation date) and its creation time (UTC). It
// follows the assessment's current date and type.
std::string generate_bilan_docx_path(sql::Session& s, const models::Bilan& bilan);

}  // namespace qn::services::editor
