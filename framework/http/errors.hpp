// Errors that become HTTP answers: the one place that turns them into responses is WebApp::handle.
#pragma once

#include <stdexcept>
#include <string>

namespace qn::http {

// An HTTP failure with the French text shown to the user (empty: the standard text of the status).
struct HttpError : std::runtime_error {
  HttpError(int status_code, std::string user_message = {}, std::string log_text = {})
      : std::runtime_error(log_text.empty() ? "HTTP " + std::to_string(status_code) : log_text),
        status(status_code), message(std::move(user_message)) {}
  int status;
  std::string message;
};

// Throws HttpError; the usual way for a route or a hook to stop with 400, 403, 404...
[[noreturn]] inline void abort(int status, std::string user_message = {}) { throw HttpError(status, std::move(user_message)); }

// The French text of a status used by the built-in error pages ("Page introuvable" for 404...).
const char* status_text_fr(int status);
// The standard English reason phrase ("Not Found").
const char* reason_phrase(int status);

}  // namespace qn::http
