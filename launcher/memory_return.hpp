// Handing the pages a program freed back to the system: at once, or whenever the process goes quiet after
// work. Shared by the server program and the desktop program (their allocators differ: jemalloc in the
// server, glibc's in the desktop, where each thread that allocates keeps an arena of its own).
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>

namespace qn::launcher {

// Hands back at once the pages freed so far: jemalloc's purge of every arena where it is the allocator,
// glibc's malloc_trim(0) otherwise (it also returns the free pages inside each thread's arena).
void return_freed_pages();

// Under glibc, fixes the allocator's two thresholds at the values below, called once before any other
// thread starts: blocks of 1 MiB or more are mapped on their own and unmapped when freed, and an arena
// whose free top passes 1 MiB is cut back at the free. Left to itself glibc raises both after each large
// block freed (up to 32 and 64 MiB), after which every large answer the workers built stayed in their
// arenas, out of malloc_trim's reach (it does not cut a thread arena's top): 24 answers of 4.8 MB left
// 80 MB resident in the desktop program. Nothing elsewhere (jemalloc's mallopt is not glibc's).
void bound_kept_memory();

// A thread that returns the freed pages once the process goes quiet. Under load the pages an answer freed
// serve the next answers (returning them within a second made every large answer fault its memory in
// again); once the work stops they go back at once instead of when the allocator gets round to it (never,
// for what glibc keeps in a worker's arena). Quiet: less than 50 ms of processor time for the whole process
// since the last look, taken every quarter of a second after work and, while there is nothing to return, at
// twice the last interval up to every 2 s (an idle program wakes seldom). Returned when jemalloc keeps at
// least 4 MB of freed pages, or, under glibc, after 100 ms of work since the last return. `on_quiet`, when
// given, runs first at each first quiet look after work, so that what it frees goes back with the rest (the
// programs have their databases drop what idle connections keep). It answers when it will next have
// something to free (an overflow connection coming to its idle time), or nothing: while the process stays
// quiet it runs again at the first look from then on, and what it freed goes back at once. Stopped and
// joined by the destructor.
class QuietTrimmer {
 public:
  using Clock = std::chrono::steady_clock;
  using OnQuiet = std::function<std::optional<Clock::time_point>()>;
  explicit QuietTrimmer(OnQuiet on_quiet = {});
  ~QuietTrimmer();
  QuietTrimmer(const QuietTrimmer&) = delete;
  QuietTrimmer& operator=(const QuietTrimmer&) = delete;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qn::launcher
