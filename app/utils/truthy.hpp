// Truth of a JSON value as the clients that post it mean it: false, null, zero and empty texts,
// lists and mappings are false; everything else is true ("false" and "0" as texts are true).
#pragma once

#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace qn::utils {

bool truthy(const nlohmann::json& v);
bool truthy(const nlohmann::ordered_json& v);

// An optional text that holds something.
inline bool filled(const std::optional<std::string>& v) { return v && !v->empty(); }

}  // namespace qn::utils
