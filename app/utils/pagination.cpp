/*
 * Works out which page of a list to read and which page numbers to show around it. page_window
 * runs the count first and prepares the bound parameters of the page's own query, which it leaves
 * to the caller. Pagination does no reading: it derives the page count from the total once, and
 * its neighbours, number list and JSON all follow from that.
 */
#include "app/utils/pagination.hpp"

#include <algorithm>

#include <nlohmann/json.hpp>

#include "framework/sql/database.hpp"

namespace qn::utils {

using Json = nlohmann::ordered_json;

Pagination::Pagination(int page, int per_page, std::int64_t total) : page_(page), per_page_(per_page), total_(total) {
  // Adding per_page - 1 rounds the division up: 41 rows at 20 a page give 60 / 20 = 3 pages. The
  // per_page test also prevents a division by zero.
  pages_ = (total > 0 && per_page > 0) ? (total + per_page - 1) / per_page : 0;
}

std::optional<int> Pagination::prev_num() const {
  if (!has_prev()) return std::nullopt;
  return page_ - 1;
}

std::optional<int> Pagination::next_num() const {
  if (!has_next()) return std::nullopt;
  return page_ + 1;
}

std::vector<std::optional<std::int64_t>> Pagination::iter_pages(int left_edge, int left_current, int right_current,
                                                                int right_edge) const {
  // The three shown ranges, walked in order: the work depends on the edges, not on the number of pages.
  const std::int64_t page = page_;
  struct Range {
    std::int64_t first, last;
  };
  // On page 10 of 20 with the default edges these are 1-2, 8-14 and 19-20, shown as 1 2, gap, 8 to
  // 14, gap, 19 20.
  std::vector<Range> ranges = {{1, left_edge},
                               {page - left_current, page + right_current - 1},
                               {pages_ - right_edge + 1, pages_}};
  for (auto& r : ranges) {
    r.first = std::max<std::int64_t>(r.first, 1);
    // A range may end up with its first above its last, as when there are no pages; the loop below
    // then takes nothing from it.
    r.last = std::min(r.last, pages_);
  }
  // A page past the end can put the middle range after the right edge: page 12 of 10 gives 10-10
  // and 9-10, and unsorted the 9 would be lost.
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.first < b.first; });
  std::vector<std::optional<std::int64_t>> out;
  std::int64_t last = 0;
  for (const auto& r : ranges) {
    // Starting after the last number written keeps overlapping ranges from repeating a page.
    for (std::int64_t n = std::max(r.first, last + 1); n <= r.last; ++n) {
      // One gap stands for however many numbers are skipped, even a single one.
      if (n != last + 1) out.emplace_back(std::nullopt);
      out.emplace_back(n);
      last = n;
    }
  }
  return out;
}

Json Pagination::to_json(Json items) const {
  Json numbers = Json::array();
  for (const auto& n : iter_pages()) numbers.push_back(n ? Json(*n) : Json(nullptr));
  auto opt = [](std::optional<int> v) { return v ? Json(*v) : Json(nullptr); };
  return {{"items", std::move(items)}, {"page", page_},           {"per_page", per_page_},
          {"total", total_},           {"pages", pages_},          {"has_prev", has_prev()},
          {"has_next", has_next()},    {"prev_num", opt(prev_num())}, {"next_num", opt(next_num())},
          {"iter_pages", std::move(numbers)}};
}

PageWindow page_window(sql::Session& s, std::string_view count_sql, const sql::Params& params, int page, int per_page,
                       std::string_view limit_name, std::string_view offset_name) {
  PageWindow w;
  w.page = std::max(page, 1);
  w.per_page = per_page;
  const auto total = s.scalar(count_sql, params);
  w.total = total ? total->as_int() : 0;
  // Widened before multiplying, so a high page number does not overflow int.
  const std::int64_t offset = static_cast<std::int64_t>(w.page - 1) * per_page;
  // With 40 rows at 20 a page, page 3 starts at offset 40 and page_params stays empty; an empty
  // list stops here on page 1 as well.
  if (offset >= w.total) return w;
  // The limit and offset go into a copy, after the count has run with the caller's parameters
  // alone.
  w.page_params = params;
  w.page_params->emplace_back(std::string(limit_name), per_page);
  w.page_params->emplace_back(std::string(offset_name), offset);
  return w;
}

}  // namespace qn::utils
