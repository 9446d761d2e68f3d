/*
 * Adds JSON members to a refusal by merging into a fresh copy, so exception copies sharing the old
 * object keep theirs.
 */
#include "framework/http/user_error.hpp"

#include <nlohmann/json.hpp>

namespace qn::http {

UserError& UserError::with(const nlohmann::ordered_json& more) {
  auto merged = std::make_shared<nlohmann::ordered_json>(members ? *members : nlohmann::ordered_json::object());
  for (auto it = more.begin(); it != more.end(); ++it) (*merged)[it.key()] = it.value();
  members = std::move(merged);
  return *this;
}

}  // namespace qn::http
