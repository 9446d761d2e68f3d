// A Markdown report as its readers see it: rendered (headings, emphasis, tables, lists), raw HTML shown as
// text, and pictures only from the practice's own stored files, so that opening or printing a report
// never makes the reader's browser fetch anything elsewhere.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qn::bilans {

// Whether `url` names one of the practice's stored files through the site's own file routes: "/uploads/"
// or "/bilans/uploads/" followed by a plain relative path (segments of letters, digits, ".", "_" and "-",
// none of them "." or "..", no query) whose first segment is the practice's identifier, or "bilans" and
// then the practice's identifier, or "bilans" and one file name (the older flat folder of assessment
// pictures, which the file routes serve to the assessment's own practice only).
bool practice_file_url(std::string_view url, std::int64_t cabinet_id);

// The report as HTML: Markdown with tables, fenced code and struck text; raw HTML as text; links only to
// web and mail addresses; a picture whose address is not one of the practice's files shows its
// description instead.
std::string report_html(std::string_view markdown, std::int64_t cabinet_id);

}  // namespace qn::bilans
