// The patient list's page: utils::Pagination over patient entries, each mapping given to templates as
// its fields plus `display`: full_name, date_naissance (dd/mm/YYYY or as stored, "N/A" when empty), age
// and contact_info. A page may come from the cache or from a transfer-object query.
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/utils/pagination.hpp"

namespace qn::patients {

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

class CachedPagination : public utils::Pagination {
 public:
  // A mapping item is wrapped in a PatientWrapper, any other item stays as it is.
  using Item = std::variant<PatientWrapper, nlohmann::ordered_json>;

  CachedPagination(const std::vector<nlohmann::ordered_json>& items, int page, int per_page, std::int64_t total);
  // `items` a JSON array (a cached page's `items`); anything else counts as no items.
  CachedPagination(const nlohmann::json& items, int page, int per_page, std::int64_t total);

  const std::vector<Item>& items() const { return items_; }

  nlohmann::ordered_json to_json() const;

 private:
  std::vector<Item> items_;
};

}  // namespace qn::patients
