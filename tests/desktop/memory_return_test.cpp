// The freed-memory return the desktop program runs beside its window (the server program's too): what a
// worker thread freed in its own glibc arena, which glibc keeps, goes back once the process is quiet.
#include <sys/resource.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/sql/database.hpp"
#include "launcher/memory_return.hpp"
#include "tests/desktop/desktop_fixture.hpp"
#include "tests/support/time_scale.hpp"

namespace qn::launcher {
namespace {

long resident_kb() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
  return 0;
}

std::chrono::microseconds cpu_used() {
  rusage use{};
  ::getrusage(RUSAGE_SELF, &use);
  return std::chrono::seconds(use.ru_utime.tv_sec + use.ru_stime.tv_sec) +
         std::chrono::microseconds(use.ru_utime.tv_usec + use.ru_stime.tv_usec);
}

// A worker's answer as the back end builds one: many small blocks in the thread's own arena, all freed
// but one in 64 (what the worker keeps: a session, a cache entry), so that no free run reaches the top of
// the arena, where glibc would give it back by itself.
void build_and_drop_in_a_worker(std::size_t megabytes) {
  std::thread worker([megabytes] {
    constexpr std::size_t kBlock = 1024;
    std::vector<char*> blocks(megabytes * 1024);
    for (char*& b : blocks) {
      b = static_cast<char*>(std::malloc(kBlock));
      std::memset(b, 1, kBlock);
    }
    for (std::size_t i = 0; i < blocks.size(); ++i)
      if (i % 64 != 0) std::free(blocks[i]);
    // Alive past the thread, as a cache's entries are, and till the process ends: the list is never
    // destroyed, so that the leak checker at exit still finds the blocks through it.
    static auto* const kept = new std::vector<char*>;
    for (std::size_t i = 0; i < blocks.size(); i += 64) kept->push_back(blocks[i]);
  });
  worker.join();
}

TEST(QuietTrimmer, ReturnsWhatAWorkersArenaKeepsOnceTheProcessIsQuiet) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer's allocator stands in for glibc's: no arena of glibc's to measure";
#endif
  constexpr long kFreedKb = 96 * 1024;
  const long before = resident_kb();
  build_and_drop_in_a_worker(96);
  const long kept = resident_kb();
  // The fault mended: glibc keeps the freed pages in the finished worker's arena.
  ASSERT_GT(kept - before, kFreedKb / 2) << "glibc gave the pages back by itself: the case shows nothing";

  QuietTrimmer trimmer;
  // The work the return follows (a page loaded, an answer built), here a busy loop of this thread.
  const auto start = cpu_used();
  volatile unsigned spin = 0;
  while (cpu_used() - start < std::chrono::milliseconds(150)) spin = spin + 1;

  const auto limit = std::chrono::steady_clock::now() + test::scaled(std::chrono::seconds(10));
  long now = resident_kb();
  while (now > kept - kFreedKb / 2 && std::chrono::steady_clock::now() < limit) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    now = resident_kb();
  }
  EXPECT_LE(now, kept - kFreedKb / 2) << "resident " << now << " kB, " << kept << " kB with the pages kept";
}

// What the program frees itself once quiet (its databases' idle caches) runs at the first quiet look after
// each stretch of work, before the pages go back.
TEST(QuietTrimmer, RunsItsHookOnceQuietAfterEachStretchOfWork) {
  std::atomic<int> calls{0};
  QuietTrimmer trimmer([&calls] {
    ++calls;
    return std::nullopt;
  });
  const auto work_then_wait_for = [&calls](int wanted) {
    const auto start = cpu_used();
    volatile unsigned spin = 0;
    while (cpu_used() - start < std::chrono::milliseconds(150)) spin = spin + 1;
    const auto limit = std::chrono::steady_clock::now() + test::scaled(std::chrono::seconds(10));
    while (calls < wanted && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return calls.load();
  };
  // On a loaded machine a stretch can look quiet half-way and count twice: hence at least, not exactly.
  const int first = work_then_wait_for(1);
  EXPECT_GE(first, 1);
  EXPECT_GT(work_then_wait_for(first + 1), first);
}

// The programs' hook: the overflow connections a load opened close once past their idle time while the
// process stays quiet, though the hook's first run, right after the work, came before that time. The
// test waits for the pool to shrink and sends it no request meanwhile.
TEST(QuietTrimmer, ClosesOverflowConnectionsOnceTheyExpireWhileQuiet) {
  test::DesktopFolder folder;
  const auto idle = std::chrono::duration_cast<std::chrono::seconds>(test::scaled(std::chrono::seconds(2)));
  auto db = sql::Database::open("sqlite:///" + (folder.root() / "pool.sqlite3").string(),
                                sql::PoolOptions{.size = 1, .max_overflow = 2, .overflow_idle_seconds = static_cast<int>(idle.count())});
  std::atomic<int> calls{0};
  QuietTrimmer trimmer([&calls] {
    ++calls;
    return sql::release_idle_memory();
  });
  {
    auto a = db->session();
    auto b = db->session();
    auto c = db->session();
    ASSERT_EQ(c.scalar("SELECT 1")->as_int(), 1);
  }
  ASSERT_EQ(db->open_connections(), 3);
  const auto start = cpu_used();  // the load's work, after which the process goes quiet
  volatile unsigned spin = 0;
  while (cpu_used() - start < std::chrono::milliseconds(150)) spin = spin + 1;

  const auto limit = std::chrono::steady_clock::now() + test::scaled(std::chrono::seconds(20));
  while (db->open_connections() > 1 && std::chrono::steady_clock::now() < limit)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(db->open_connections(), 1) << "hook runs: " << calls;
  EXPECT_GE(calls.load(), 2) << "the first run came after the connections' time: the case shows nothing";
  auto kept = db->session();  // the connection kept still answers
  EXPECT_EQ(kept.scalar("SELECT 1")->as_int(), 1);
}

}  // namespace
}  // namespace qn::launcher
