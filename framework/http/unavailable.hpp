// Requests that a service they need cannot serve now: every database connection busy past the pool's wait,
// the database or the key-value store (sessions, caches) out of reach. Each is answered 503 with Retry-After
// and the « Service indisponible » page or its JSON, never a failure of the page; the server recovers
// without a restart, as soon as the service answers again.
#pragma once

#include <exception>
#include <optional>
#include <string>
#include <string_view>

#include "framework/http/errors.hpp"

namespace qn::http {

struct Unavailable {
  std::string message;  // the user's text
  bool outage = false;  // a service out of reach, rather than the pool's refusal under load
};

// What `e` says of the request's services: `e` itself or what a function called by a page template threw
// (the engine keeps it as the error's cause). Nothing when `e` is another failure.
std::optional<Unavailable> unavailable(const std::exception& e);

// Logs `e` as met on `where`: the pool's refusal each time, as before; an outage once, when it begins
// (the requests meeting it afterwards add no line).
void log_unavailable(const Unavailable& u, const std::exception& e, std::string_view where);

// The 503 thrown once its cause is logged: the dispatcher answers it without logging it again.
struct ServiceUnavailable : HttpError {
  ServiceUnavailable(std::string user_message, std::string log_text)
      : HttpError(503, std::move(user_message), std::move(log_text)) {}
};

// Seconds a client is asked to wait before trying again.
inline constexpr const char* kRetryAfterSeconds = "5";

}  // namespace qn::http
