// One already computed page of results (from the cache or a transfer-object query) with the interface
// of a database pagination, for list pages. Templates get it through to_json():
//   items, page, per_page, total, pages, has_prev, has_next, prev_num, next_num (null when none),
//   iter_pages (page numbers with null where numbers are skipped, default edges)
// and each patient item as its fields plus `display`: full_name, date_naissance (dd/mm/YYYY or as
// stored, "N/A" when empty), age and contact_info.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

namespace qn::utils {

// A patient list entry held as a mapping, each key readable as a field.
class PatientWrapper {
 public:
  explicit PatientWrapper(nlohmann::ordered_json data) : data_(std::move(data)) {}

  // The field, or null when the mapping has none.
  const nlohmann::ordered_json& operator[](const std::string& key) const;
  const nlohmann::ordered_json& data() const { return data_; }

  // `full_name`, else `nom`, a space and `prenom`.
  std::string get_full_name() const;
  // "N/A" when empty; a date or an ISO 8601 date-time as dd/mm/YYYY; any other text unchanged.
  std::string format_date_naissance() const;
  // `age` when it is a whole number, else 0.
  std::int64_t get_age() const;
  std::string get_contact_info() const;

  nlohmann::ordered_json to_json() const;

 private:
  nlohmann::ordered_json data_;
};

class CachedPagination {
 public:
  // A mapping item is wrapped in a PatientWrapper, any other item stays as it is.
  using Item = std::variant<PatientWrapper, nlohmann::ordered_json>;

  CachedPagination(const std::vector<nlohmann::ordered_json>& items, int page, int per_page, std::int64_t total);
  // `items` a JSON array (a cached page's `items`); anything else counts as no items.
  CachedPagination(const nlohmann::json& items, int page, int per_page, std::int64_t total);

  const std::vector<Item>& items() const { return items_; }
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

  nlohmann::ordered_json to_json() const;

 private:
  std::vector<Item> items_;
  int page_;
  int per_page_;
  std::int64_t total_;
  std::int64_t pages_;
};

}  // namespace qn::utils
