// CSV text as spreadsheet programs read it: UTF-8 (optionally behind a byte-order mark), fields
// separated by commas, records ended by CR LF, and a field quoted only when it holds a comma, a double
// quote or a line break, its inner quotes doubled.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace qn::csv {

// The field as written in a record.
std::string field(std::string_view value);

class Writer {
 public:
  explicit Writer(bool byte_order_mark = true);
  void row(const std::vector<std::string>& fields);
  const std::string& text() const { return text_; }
  std::string release() { return std::move(text_); }

 private:
  std::string text_;
};

}  // namespace qn::csv
