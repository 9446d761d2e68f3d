// The HTML cleaners on hostile nesting: the bounds read from the text before parsing, and the tree written
// back without recursion, through both cleaners that store and show users' HTML.
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/bilans/ai_reports.hpp"
#include "app/utils/letterhead.hpp"
#include "framework/text/html_sanitizer.hpp"

namespace {

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  out.reserve(piece.size() * n);
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

std::string nested_closed(std::size_t depth) { return repeat("<div>", depth) + "x" + repeat("</div>", depth); }

struct Cleaner {
  const char* name;
  std::function<std::string(std::string_view)> clean;
};

const std::vector<Cleaner>& cleaners() {
  static const std::vector<Cleaner> all{{"report editor", &qn::bilans::clean_editor_html},
                                        {"letterhead", &qn::utils::clean_letterhead_html}};
  return all;
}

struct HostileCase {
  const char* name;
  std::string html;
};

TEST(HtmlBounds, HostileNestingCleansToNothingWithoutParsing) {
  const std::vector<HostileCase> cases{
      {"257 nested closed", nested_closed(qn::text::kMaxHtmlDepth + 1)},
      {"20,000 nested closed", nested_closed(20'000)},
      {"100,000 nested closed", nested_closed(100'000)},
      {"10,000 unclosed bold", repeat("<b>", 10'000) + "x"},
      {"100,000 unclosed bold", repeat("<b>", 100'000) + "x"},
      {"unclosed behind unmatched end tags", repeat("<b></i>", 10'000)},
      {"formatting left open across many paragraphs", repeat("<b>", 200) + repeat("<p>x</p>", 20'000)},
      {"more start tags than the bound", repeat("<br>", qn::text::kMaxHtmlElements + 1)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_FALSE(qn::text::html_within_bounds(c.html));
    for (const auto& cleaner : cleaners()) {
      SCOPED_TRACE(cleaner.name);
      EXPECT_EQ(cleaner.clean(c.html), "");
    }
  }
}

TEST(HtmlBounds, DeepButBoundedTreesAreWrittenBackWhole) {
  const std::size_t depth = qn::text::kMaxHtmlDepth;
  ASSERT_TRUE(qn::text::html_within_bounds(nested_closed(depth)));
  for (const auto& cleaner : cleaners()) {
    SCOPED_TRACE(cleaner.name);
    EXPECT_EQ(cleaner.clean(nested_closed(depth)), nested_closed(depth));
    // Children after a nested element, and a dropped element's content, keep their places.
    EXPECT_EQ(cleaner.clean("<p><strong><em>a</em>b</strong>c<blink>d</blink></p><p>e</p>"),
              "<p><strong><em>a</em>b</strong>cd</p><p>e</p>");
  }
  // End tags close start tags of the same name whatever their case.
  EXPECT_TRUE(qn::text::html_within_bounds(repeat(repeat("<B>", 200) + repeat("</b>", 200), 5)));
  // Tags inside attribute values and comments only ever count more, never less.
  EXPECT_TRUE(qn::text::html_within_bounds("<p title=\"<b><b>\">x</p><!-- <div> -->"));
  // A large flat document (a long table) stays within the bounds.
  EXPECT_TRUE(qn::text::html_within_bounds("<table>" + repeat("<tr><td>a</td><td>b</td></tr>", 5'000) + "</table>"));
}

}  // namespace
