// The AI report of an assessment: the texts the report endpoints build (the rich-text editor's HTML form
// of a Markdown report, the editor's HTML as stored and shown, the reformulation prompt). The endpoints
// themselves are the group's `ai_routes` (group.hpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qn::models {
struct Bilan;
}

namespace qn::bilans {

// The plain HTML form the editor's generation once stored for a Markdown report: "&", "<" and ">" as
// entities first; then a line "# x", "## x" or "### x" (x not empty) as h1, h2 or h3 holding x; then the
// lines joined by "<br>". Rows still holding it show their Markdown rendered instead.
std::string report_editor_html(std::string_view markdown);

// The editor's HTML cut down to what the rich-text editor formats: text styles, headings, lists, quotes,
// code, links to web, mail and telephone addresses, pictures from the web or inline image data, the
// editor's own classes and harmless inline styles. Scripts, event attributes, frames, forms and the like
// go; every text comes back escaped.
std::string clean_editor_html(std::string_view html);
// The same, also keeping pictures from the practice's own stored files (practice_file_url).
std::string clean_report_html(std::string_view html, std::int64_t cabinet_id);

// The report as the print page shows it: the editor's HTML once the user saved it from the editor, else
// the Markdown rendered (report_html); empty without either.
std::string printed_report_html(const models::Bilan& bilan);

// The prompt that asks a provider to reformulate `text` following `instruction` (both as posted).
std::string reformulation_prompt(std::string_view instruction, std::string_view text);

}  // namespace qn::bilans
