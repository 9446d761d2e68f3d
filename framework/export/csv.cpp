/*
 * Appends records to one growing string, each value passing through field() first.
 */
#include "framework/export/csv.hpp"

namespace qn::csv {

std::string field(std::string_view value) {
  if (value.find_first_of(",\"\r\n") == std::string_view::npos) return std::string(value);
  std::string out;
  out.reserve(value.size() + 2);
  out.push_back('"');
  for (char c : value) {
    // The added quote goes in ahead of the original one: the three characters a"b come out as
    // "a""b", six in all.
    if (c == '"') out.push_back('"');
    out.push_back(c);
  }
  out.push_back('"');
  return out;
}

Writer::Writer(bool byte_order_mark) {
  if (byte_order_mark) text_ = "\xEF\xBB\xBF";
}

void Writer::row(const std::vector<std::string>& fields) {
  for (std::size_t i = 0; i < fields.size(); ++i) {
    if (i) text_.push_back(',');
    text_ += field(fields[i]);
  }
  text_ += "\r\n";
}

}  // namespace qn::csv
