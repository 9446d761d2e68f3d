#pragma once

#include <array>
#include <string_view>
#include <utility>

namespace qn::constants {

// Icon name -> SVG path data of the Heroicons outline set, in display order.
extern const std::array<std::pair<std::string_view, std::string_view>, 101> HEROICONS_PATHS;

// The path data of `name`, or that of "link" for a name outside the table.
std::string_view heroicon_path(std::string_view name);

}  // namespace qn::constants
