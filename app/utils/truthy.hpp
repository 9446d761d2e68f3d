// Truth of a JSON value as the clients that post it mean it: false, null, zero and empty texts,
// lists and mappings are false; everything else is true ("false" and "0" as texts are true).
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace qn::utils {

bool truthy(const nlohmann::json& v);
bool truthy(const nlohmann::ordered_json& v);

}  // namespace qn::utils
