#pragma once

#include <array>
#include <string_view>

namespace qn::constants {

struct LegacyIcon {
  std::string_view symbol;  // UTF-8, without the variation selector U+FE0F
  std::string_view icon;      // Font Awesome solid icon name, without "fa-"
};

extern const std::array<LegacyIcon, 67> LEGACY_ICONS;

}  // namespace qn::constants
