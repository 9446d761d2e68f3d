#include "app/utils/pagination.hpp"

#include <algorithm>
#include <charconv>
#include <chrono>

namespace qn::utils {

namespace {

using Json = nlohmann::ordered_json;

const Json& null_json() {
  static const Json kNull;
  return kNull;
}

std::string text_of(const Json& v) {
  if (v.is_null()) return "";
  if (v.is_string()) return v.get<std::string>();
  return v.dump();
}

// "YYYY-MM-DD", alone or followed by a time ("T" or a space), of a day that exists.
std::optional<std::string> french_date(const std::string& s) {
  if (s.size() < 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  if (s.size() > 10 && s[10] != 'T' && s[10] != ' ') return std::nullopt;
  int y = 0, m = 0, d = 0;
  auto number = [&](std::size_t at, std::size_t len, int& out) {
    auto [p, ec] = std::from_chars(s.data() + at, s.data() + at + len, out);
    return ec == std::errc() && p == s.data() + at + len;
  };
  if (!number(0, 4, y) || !number(5, 2, m) || !number(8, 2, d)) return std::nullopt;
  const std::chrono::year_month_day ymd{std::chrono::year{y}, std::chrono::month{static_cast<unsigned>(m)},
                                        std::chrono::day{static_cast<unsigned>(d)}};
  if (!ymd.ok()) return std::nullopt;
  return s.substr(8, 2) + "/" + s.substr(5, 2) + "/" + s.substr(0, 4);
}

}  // namespace

const Json& PatientWrapper::operator[](const std::string& key) const {
  if (!data_.is_object()) return null_json();
  auto it = data_.find(key);
  return it == data_.end() ? null_json() : *it;
}

std::string PatientWrapper::get_full_name() const {
  const Json& full = (*this)["full_name"];
  if (!full.is_null()) return text_of(full);
  return text_of((*this)["nom"]) + " " + text_of((*this)["prenom"]);
}

std::string PatientWrapper::format_date_naissance() const {
  const std::string value = text_of((*this)["date_naissance"]);
  if (value.empty()) return "N/A";
  return french_date(value).value_or(value);
}

std::int64_t PatientWrapper::get_age() const {
  const Json& age = (*this)["age"];
  return age.is_number_integer() ? age.get<std::int64_t>() : 0;
}

std::string PatientWrapper::get_contact_info() const { return text_of((*this)["contact_info"]); }

Json PatientWrapper::to_json() const {
  Json out = data_;
  out["display"] = {{"full_name", get_full_name()},
                    {"date_naissance", format_date_naissance()},
                    {"age", get_age()},
                    {"contact_info", get_contact_info()}};
  return out;
}

CachedPagination::CachedPagination(const std::vector<Json>& items, int page, int per_page, std::int64_t total)
    : page_(page), per_page_(per_page), total_(total) {
  pages_ = (total > 0 && per_page > 0) ? (total + per_page - 1) / per_page : 0;
  items_.reserve(items.size());
  for (const auto& item : items) {
    if (item.is_object()) items_.emplace_back(PatientWrapper(item));
    else items_.emplace_back(item);
  }
}

namespace {
std::vector<Json> as_items(const nlohmann::json& items) {
  std::vector<Json> out;
  if (!items.is_array()) return out;
  out.reserve(items.size());
  for (const auto& item : items) out.push_back(Json::parse(item.dump()));
  return out;
}
}  // namespace

CachedPagination::CachedPagination(const nlohmann::json& items, int page, int per_page, std::int64_t total)
    : CachedPagination(as_items(items), page, per_page, total) {}

std::optional<int> CachedPagination::prev_num() const {
  if (!has_prev()) return std::nullopt;
  return page_ - 1;
}

std::optional<int> CachedPagination::next_num() const {
  if (!has_next()) return std::nullopt;
  return page_ + 1;
}

std::vector<std::optional<std::int64_t>> CachedPagination::iter_pages(int left_edge, int left_current,
                                                                      int right_current, int right_edge) const {
  // The three shown ranges, walked in order: the work depends on the edges, not on the number of pages.
  const std::int64_t page = page_;
  struct Range {
    std::int64_t first, last;
  };
  std::vector<Range> ranges = {{1, left_edge},
                               {page - left_current, page + right_current - 1},
                               {pages_ - right_edge + 1, pages_}};
  for (auto& r : ranges) {
    r.first = std::max<std::int64_t>(r.first, 1);
    r.last = std::min(r.last, pages_);
  }
  std::sort(ranges.begin(), ranges.end(), [](const Range& a, const Range& b) { return a.first < b.first; });
  std::vector<std::optional<std::int64_t>> out;
  std::int64_t last = 0;
  for (const auto& r : ranges) {
    for (std::int64_t n = std::max(r.first, last + 1); n <= r.last; ++n) {
      if (n != last + 1) out.emplace_back(std::nullopt);
      out.emplace_back(n);
      last = n;
    }
  }
  return out;
}

Json CachedPagination::to_json() const {
  Json items = Json::array();
  for (const auto& item : items_) {
    if (const auto* p = std::get_if<PatientWrapper>(&item)) items.push_back(p->to_json());
    else items.push_back(std::get<Json>(item));
  }
  Json numbers = Json::array();
  for (const auto& n : iter_pages()) numbers.push_back(n ? Json(*n) : Json(nullptr));
  auto opt = [](std::optional<int> v) { return v ? Json(*v) : Json(nullptr); };
  return {{"items", std::move(items)}, {"page", page_},           {"per_page", per_page_},
          {"total", total_},           {"pages", pages_},          {"has_prev", has_prev()},
          {"has_next", has_next()},    {"prev_num", opt(prev_num())}, {"next_num", opt(next_num())},
          {"iter_pages", std::move(numbers)}};
}

}  // namespace qn::utils
