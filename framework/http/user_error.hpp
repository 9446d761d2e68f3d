// The refusal a service or a handler raises for the user: a status, the French text shown and the
// text for the log. The page kit turns it into the group's answer (flash and redirect, or JSON).
#pragma once

#include <memory>
#include <string>

#include <nlohmann/json_fwd.hpp>

#include "framework/http/errors.hpp"

namespace qn::http {

// what() is the log text, the French text when none is given.
struct UserError : HttpError {
  explicit UserError(std::string user_text, int status = 400, std::string log_text = {})
      : HttpError(status, user_text, log_text.empty() ? user_text : std::move(log_text)) {}

  // Members a JSON answer carries after its envelope's own, for the clients that read them
  // ({"limit_reached": true}); a page or a redirect shows the text alone. `more` is an object; a member
  // named as one already there replaces it.
  UserError& with(const nlohmann::ordered_json& more);
  std::shared_ptr<const nlohmann::ordered_json> members;
};

// The record asked for is not there (or not in the caller's practice): the user reads the text.
struct NotFound : UserError {
  explicit NotFound(std::string user_text, std::string log_text = {})
      : UserError(std::move(user_text), 404, std::move(log_text)) {}
};

// The caller may not do this to that record.
struct Forbidden : UserError {
  explicit Forbidden(std::string user_text, std::string log_text = {})
      : UserError(std::move(user_text), 403, std::move(log_text)) {}
};

}  // namespace qn::http
