/*
 * Turns a report's Markdown into HTML, with a callback carrying the practice's identifier to judge
 * picture addresses. The address check strips a known route prefix, walks the rest segment by
 * segment, then decides from the first two segments and their count.
 */
#include "app/bilans/report_html.hpp"

#include "app/utils/display_filters.hpp"

namespace qn::bilans {

namespace {

bool rh_plain_segment(std::string_view segment) {
  if (segment.empty() || segment == "." || segment == "..") return false;
  for (char c : segment)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '_' ||
          c == '-'))
      return false;
  return true;
}

}  // namespace

bool practice_file_url(std::string_view url, std::int64_t cabinet_id) {
  std::string_view path;
  for (std::string_view prefix : {"/uploads/", "/bilans/uploads/"})
    if (url.starts_with(prefix)) {
      path = url.substr(prefix.size());
      break;
    }
  if (path.empty()) return false;
  std::string_view first, second;
  std::size_t count = 0;
  for (std::size_t start = 0;;) {
    const auto slash = path.find('/', start);
    // On the last segment npos serves as the length, which substr cuts to the end of the path. A
    // doubled or trailing slash gives an empty segment, which is refused.
    const std::string_view segment = path.substr(start, slash == std::string_view::npos ? slash : slash - start);
    if (!rh_plain_segment(segment)) return false;
    if (count == 0) first = segment;
    else if (count == 1) second = segment;
    ++count;
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  const std::string practice = std::to_string(cabinet_id);
  // For practice 12, "12/a.png" passes here; below, "bilans/a.png" passes on its count and
  // "bilans/12/a.png" on its second segment, while "bilans/13/a.png" fails.
  if (count >= 2 && first == practice) return true;
  if (first != "bilans") return false;
  return count == 2 || (count >= 3 && second == practice);
}

std::string report_html(std::string_view markdown, std::int64_t cabinet_id) {
  utils::MarkdownOptions options;
  options.strikethrough = true;
  options.image_allowed = [cabinet_id](std::string_view url) { return practice_file_url(url, cabinet_id); };
  return utils::markdown_to_html(markdown, options);
}

}  // namespace qn::bilans
