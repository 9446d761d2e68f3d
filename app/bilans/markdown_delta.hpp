// Markdown (as the AI writes reports) to a delta of the rich-text editor: a list of insert operations, the
// formatting of a line riding on the operation that inserts its final line break. A line scanner with a
// small inline scanner: no nesting, and a table becomes tab-separated lines. The editor gets formatting,
// never the Markdown marks themselves: headings and header cells have their inline marks read, a rule
// line ("---") is an empty line, and a picture is the editor's image when its address passes the
// caller's check, else its description.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace qn::bilans {

// One insert operation: its text and the one formatting it carries (bold and italic together count as one).
// Texts are views into the Markdown text (or constants): the delta must not outlive the text it was made of.
struct DeltaOp {
  enum class Format : std::uint8_t {
    none, bold_italic, bold, italic, underline, strike, code, color, background,  // runs
    header, blockquote, bullet, ordered, code_block,                               // line breaks
    image                                                                          // an embedded picture
  };
  std::string_view insert;  // image: its description
  Format format = Format::none;
  std::string_view value;  // colour: six hexadecimal digits; header: the level, "1" to "4"; image: its address
};
using Delta = std::vector<DeltaOp>;

// Whether a picture's address may be embedded; without one, every picture becomes its description.
using ImageCheck = std::function<bool(std::string_view url)>;

// The operations for the text (never empty: an empty text is one line break).
Delta markdown_to_delta(std::string_view markdown, const ImageCheck& image_allowed = {});

// The same as the editor's JSON list.
nlohmann::ordered_json convert_markdown_to_quill_delta(std::string_view markdown, const ImageCheck& image_allowed = {});

// The delta as stored and answered: a bare JSON list written in one pass, non-ASCII as is (bytes that are
// no UTF-8 replaced, since the text comes from outside). Equal to the JSON list's compact dump.
std::string quill_delta_text(const Delta& delta);
std::string markdown_to_quill_delta_text(std::string_view markdown, const ImageCheck& image_allowed = {});

// Appends the operations of one line's inline content (bold, italic, underline, strike, code, colour and
// background spans, and pictures "![description](address)" as image operations, whatever their address);
// nothing for an empty or blank text. Linear in the text's length.
void process_inline_formatting(std::string_view text, Delta& ops);

// Appends the operations of one Markdown table given as its lines (header, separator, rows); fewer than
// two lines append nothing.
void process_markdown_table(const std::vector<std::string_view>& lines, Delta& ops);

}  // namespace qn::bilans
