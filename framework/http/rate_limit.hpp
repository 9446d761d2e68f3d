// Fixed-window request limits as routes declare them; the limiter that counts them is rate_limiter.hpp.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace qn::http {

// At most `amount` requests in each window of `period_seconds`; windows start on multiples of the period
// (clock minutes, clock hours).
struct RateLimit {
  std::int64_t amount = 0;
  std::int64_t period_seconds = 60;
  // "10 per 1 minute", "50 per 1 hour", "7 per 90 seconds".
  std::string text() const;
  bool operator==(const RateLimit&) const = default;
};

constexpr RateLimit per_minute(std::int64_t amount) { return {amount, 60}; }
constexpr RateLimit per_hour(std::int64_t amount) { return {amount, 3600}; }

// The limits of one route, counted in place of the application's defaults, and the description the
// refusal logs (the exceeded limit's text when empty).
struct RouteLimits {
  std::vector<RateLimit> limits;
  std::string description;
};

}  // namespace qn::http
