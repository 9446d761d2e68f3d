#include "tests/support/time_scale.hpp"

#include <cstdlib>

#include <gtest/gtest.h>

namespace qn::test {

double time_scale() {
  static const double scale = [] {
    const char* v = std::getenv("QN_TEST_TIME_SCALE");
    if (!v || !*v) return 1.0;
    char* end = nullptr;
    const double d = std::strtod(v, &end);
    // Bounded, so that a typo cannot turn a hung test into one that never ends.
    return (end && *end == '\0' && d >= 1.0 && d <= 100.0) ? d : 1.0;
  }();
  return scale;
}

std::chrono::milliseconds scaled(std::chrono::milliseconds nominal) {
  return std::chrono::milliseconds(static_cast<std::int64_t>(static_cast<double>(nominal.count()) * time_scale()));
}

void report_wait_timeout(const std::string& what, std::chrono::milliseconds waited) {
  ADD_FAILURE() << "still waiting for " << what << " after " << waited.count() << " ms (QN_TEST_TIME_SCALE="
                << time_scale() << ")";
}

}  // namespace qn::test
