// Ordered multi-valued collections: HTTP headers (names compared without case) and the
// query-string and form fields (names compared exactly).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "framework/text/ascii.hpp"

namespace qn::http {

using text::iequals;

template <bool CaseInsensitive>
class BasicMultiDict {
 public:
  using Item = std::pair<std::string, std::string>;

  BasicMultiDict() = default;
  BasicMultiDict(std::initializer_list<Item> items) : items_(items) {}

  // First value under `name`, or null.
  const std::string* find(std::string_view name) const {
    for (const auto& [k, v] : items_)
      if (same(k, name)) return &v;
    return nullptr;
  }
  std::string get(std::string_view name, std::string_view fallback = {}) const {
    const auto* v = find(name);
    return v ? *v : std::string(fallback);
  }
  bool contains(std::string_view name) const { return find(name) != nullptr; }
  std::vector<std::string> get_all(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [k, v] : items_)
      if (same(k, name)) out.push_back(v);
    return out;
  }
  void add(std::string_view name, std::string value) { items_.emplace_back(std::string(name), std::move(value)); }
  // Replaces every value under `name` by one.
  void set(std::string_view name, std::string value) {
    remove(name);
    items_.emplace_back(std::string(name), std::move(value));
  }
  void remove(std::string_view name) {
    std::erase_if(items_, [&](const Item& i) { return same(i.first, name); });
  }
  void clear() { items_.clear(); }
  bool empty() const { return items_.empty(); }
  std::size_t size() const { return items_.size(); }
  void reserve(std::size_t n) { items_.reserve(n); }
  auto begin() const { return items_.begin(); }
  auto end() const { return items_.end(); }

 private:
  static bool same(std::string_view a, std::string_view b) {
    if constexpr (CaseInsensitive) return iequals(a, b);
    else return a == b;
  }
  std::vector<Item> items_;
};

using Headers = BasicMultiDict<true>;
using MultiDict = BasicMultiDict<false>;

// Percent-decoding; `plus_as_space` for query strings and urlencoded bodies.
std::string url_decode(std::string_view in, bool plus_as_space);
// Percent-encoding of everything outside the unreserved set; `keep` lists extra characters left as they are.
std::string url_encode(std::string_view in, std::string_view keep = {});
// Parses "a=1&b=2" into `out`, in order.
void parse_urlencoded(std::string_view text, MultiDict& out);
// Without the spaces and tabs around it (header values, cookie items).
std::string_view trim_blanks(std::string_view s);
// The HTTP date of a Unix time: "Sun, 06 Nov 1994 08:49:37 GMT".
std::string http_date(long long unix_seconds);

}  // namespace qn::http
