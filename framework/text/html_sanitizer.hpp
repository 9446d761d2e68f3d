// An allow-list cleaner for HTML that users store and pages show again (letterheads, rich text): the
// text is parsed as the browser would parse it (gumbo), then written back with only the elements and
// attributes the policy names. Everything written back is escaped anew, so no markup that the parser
// read as text can reach the output as markup.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

namespace qn::text {

struct HtmlPolicy {
  // Elements kept (lower-case names); any other element is dropped but its content kept, unless it
  // is in `dropped_with_content`.
  std::set<std::string, std::less<>> elements;
  std::set<std::string, std::less<>> dropped_with_content;
  // Attributes kept, per element name; the entry "*" applies to every kept element.
  std::map<std::string, std::set<std::string, std::less<>>, std::less<>> attributes;
  // Called for each attribute the lists keep, with its decoded value: answers the value to write, or
  // nothing to drop the attribute. Absent: the value is kept as is.
  std::function<std::optional<std::string>(std::string_view element, std::string_view attribute,
                                           std::string_view value)>
      filter;
};

// Bounds on a fragment the cleaner reads: start tags, elements open at once, and their product, which is
// what the parser's work grows with when formatting elements are left open.
inline constexpr std::size_t kMaxHtmlElements = 50'000;
inline constexpr std::size_t kMaxHtmlDepth = 256;
inline constexpr std::size_t kMaxHtmlWork = 2'000'000;

// Whether the fragment keeps within those bounds (a linear scan of the text, before any parsing).
bool html_within_bounds(std::string_view html);

// The cleaned fragment. Comments, doctype and processing instructions go; text is escaped. A fragment
// beyond the bounds cleans to nothing: callers that store one refuse it first.
std::string sanitize_html(std::string_view html, const HtmlPolicy& policy);

}  // namespace qn::text
