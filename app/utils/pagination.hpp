// Pages of lists: the numbers templates show, and the COUNT + LIMIT/OFFSET query of one page.
// Templates get a page through to_json():
//   items, page, per_page, total, pages, has_prev, has_next, prev_num, next_num (null when none),
//   iter_pages (page numbers with null where numbers are skipped, default edges)
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "framework/sql/value.hpp"

namespace qn::sql {
class Session;
}

namespace qn::utils {

class Pagination {
 public:
  Pagination(int page, int per_page, std::int64_t total);

  int page() const { return page_; }
  int per_page() const { return per_page_; }
  std::int64_t total() const { return total_; }
  // Total over page size rounded up; 0 when there is nothing, or no page size.
  std::int64_t pages() const { return pages_; }

  bool has_prev() const { return page_ > 1; }
  bool has_next() const { return page_ < pages_; }
  std::optional<int> prev_num() const;
  std::optional<int> next_num() const;

  // The page numbers to show: the first `left_edge`, those from page - left_current to
  // page + right_current - 1, and the last `right_edge`, with a gap (nothing) where numbers are skipped.
  std::vector<std::optional<std::int64_t>> iter_pages(int left_edge = 2, int left_current = 2, int right_current = 5,
                                                      int right_edge = 2) const;

  // The page for templates, `items` (a JSON array) first.
  nlohmann::ordered_json to_json(nlohmann::ordered_json items) const;

 private:
  int page_;
  int per_page_;
  std::int64_t total_;
  std::int64_t pages_;
};

// One page of a list query: the total that the count statement gives, the page (at least 1) and its size,
// and the parameters of the page's own statement, that statement's parameters with `limit_name` and
// `offset_name` bound; none when the page starts past the end, so that nothing more is read.
struct PageWindow {
  std::int64_t total = 0;
  int page = 1;
  int per_page = 0;
  std::optional<sql::Params> page_params;
};
PageWindow page_window(sql::Session& s, std::string_view count_sql, const sql::Params& params, int page, int per_page,
                       std::string_view limit_name = "limit", std::string_view offset_name = "offset");

}  // namespace qn::utils
