// Round trips to a remote store (one per command or pipeline sent), counted for profiles and for tests
// that hold a page to its budget: those made by the calling thread, and those of the whole process.
#pragma once

#include <cstdint>

namespace qn::kv {

std::uint64_t thread_round_trips();
std::uint64_t total_round_trips();
void count_round_trip();

}  // namespace qn::kv
