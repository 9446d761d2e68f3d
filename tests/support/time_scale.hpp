// Every time limit a test relies on is a nominal limit times QN_TEST_TIME_SCALE (1 when unset), so that
// a slow or busy machine is given more time by one setting instead of failing. Tests wait for a state, and
// a limit that still runs out names what was awaited.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>

namespace qn::test {

// QN_TEST_TIME_SCALE as a factor of at least 1 (a malformed value counts as 1).
double time_scale();

// `nominal` stretched by the time scale.
std::chrono::milliseconds scaled(std::chrono::milliseconds nominal);

// Records a test failure: `what` was still awaited after `waited`.
void report_wait_timeout(const std::string& what, std::chrono::milliseconds waited);

// Waits on `cv` (with `lock` held) until `ready()` holds or the scaled limit runs out; answers whether it
// holds, and on a timeout records a test failure naming `what`.
template <class Pred>
bool wait_for_state(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, Pred ready,
                    const std::string& what, std::chrono::milliseconds nominal = std::chrono::seconds(10)) {
  if (cv.wait_for(lock, scaled(nominal), ready)) return true;
  report_wait_timeout(what, scaled(nominal));
  return false;
}

}  // namespace qn::test
