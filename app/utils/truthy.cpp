#include "app/utils/truthy.hpp"

#include <cstdint>

#include <nlohmann/json.hpp>

namespace qn::utils {
namespace {

template <class J>
bool truth_of(const J& v) {
  if (v.is_null()) return false;
  if (v.is_boolean()) return v.template get<bool>();
  if (v.is_number_integer()) return v.template get<std::int64_t>() != 0;
  if (v.is_number_unsigned()) return v.template get<std::uint64_t>() != 0;
  if (v.is_number_float()) return v.template get<double>() != 0.0;
  // empty() of a JSON string is false whatever its text: the text itself is asked.
  if (v.is_string()) return !v.template get_ref<const typename J::string_t&>().empty();
  if (v.is_array() || v.is_object()) return !v.empty();
  return true;
}

}  // namespace

bool truthy(const nlohmann::json& v) { return truth_of(v); }
bool truthy(const nlohmann::ordered_json& v) { return truth_of(v); }

}  // namespace qn::utils
