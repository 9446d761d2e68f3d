// The built-in layouts of the assessment form for the orthoptic assessment types ("orthoptique",
// "neurovisuel", "basse_vision"): ordered tabs of ordered field descriptions, copied into a
// practitioner's template the first time one is needed. Other types have no entry.
#pragma once

#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace qn::services::bilan_builtins {

// One field description; `properties` is a JSON object text.
struct BuiltinField {
  std::string_view technical_name;
  std::string_view field_type;
  std::string_view label;
  std::string_view properties;
  int order;
  std::string_view width;
  bool is_system;
};

struct BuiltinTab {
  std::string_view technical_name;
  std::string_view display_name;
  std::span<const BuiltinField> fields;
};

struct BuiltinType {
  std::string_view technical_name;
  std::span<const BuiltinTab> tabs;
};

// Every type with its tabs, in table order (the system fields mapping).
std::span<const BuiltinType> system_fields_mapping();
// The tabs of a type; empty for a type without an entry.
std::span<const BuiltinTab> system_tabs(std::string_view type);
// The display name of each tab technical name of a type (the tab names table), in tab order.
std::vector<std::pair<std::string_view, std::string_view>> tab_names(std::string_view type);
std::optional<std::string_view> tab_name(std::string_view type, std::string_view tab);
// The built-in fields that name no column of the assessment record: their values live only in field
// value rows.
std::span<const std::string_view> fields_without_column();

}  // namespace qn::services::bilan_builtins
