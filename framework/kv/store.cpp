/*
 * Gives the parts of the key-value interface that need no connection of their own: a glob matcher,
 * the queue behind Pipeline and the round-trip counters. Each queuing method of Pipeline appends
 * one Call and returns the pipeline; nothing reaches the store until execute() passes the whole
 * queue to run_pipeline. glob_match walks pattern and text together and asks match_set about
 * bracket sets. The counters stand apart from the queue: execute() does not touch them, so code
 * that sends has to call count_round_trip() itself.
 */
#include "framework/kv/store.hpp"

#include <atomic>

#include "framework/kv/round_trips.hpp"

namespace qn::kv {

namespace {

Pipeline::Call call(Pipeline::Op op, std::vector<std::string> args) {
  return Pipeline::Call{op, std::move(args), std::nullopt, false};
}

// Matches one bracket set starting at pattern[p] == '['. Answers the index after the closing
// bracket and whether `c` is in the set, or nothing when the bracket is not closed (then the
// '[' is an ordinary character).
std::optional<std::pair<std::size_t, bool>> match_set(std::string_view pattern, std::size_t p, char c) {
  std::size_t i = p + 1;
  bool negate = false;
  if (i < pattern.size() && pattern[i] == '!') {
    negate = true;
    ++i;
  }
  // A ']' in first place is a member, not the end: "[]a]" holds ']' and 'a', while "[]" counts as
  // not closed.
  const std::size_t first = i;
  bool found = false;
  while (i < pattern.size() && (pattern[i] != ']' || i == first)) {
    const unsigned char lo = static_cast<unsigned char>(pattern[i]);
    // A '-' makes a range only with a member after it, so "[a-]" holds 'a' and '-'. Bounds compare
    // as unsigned bytes, and a reversed range such as "[z-a]" holds nothing.
    if (i + 2 < pattern.size() && pattern[i + 1] == '-' && pattern[i + 2] != ']') {
      const unsigned char hi = static_cast<unsigned char>(pattern[i + 2]);
      const unsigned char uc = static_cast<unsigned char>(c);
      if (lo <= uc && uc <= hi) found = true;
      i += 3;
    } else {
      if (static_cast<unsigned char>(c) == lo) found = true;
      ++i;
    }
  }
  if (i >= pattern.size()) return std::nullopt;
  return std::make_pair(i + 1, found != negate);
}

}  // namespace

// Compares bytes, so '?' takes one byte of a multi-byte character. Going back to the last '*' is
// enough, since an earlier one could gain nothing by taking more. "*ab" on "aab" first fails at
// the second 'a', then the star takes one byte and "ab" matches.
bool glob_match(std::string_view pattern, std::string_view text) {
  // Iterative matcher with one backtrack point for the last '*': linear in practice.
  std::size_t p = 0, t = 0;
  std::optional<std::size_t> star_p, star_t;
  while (t < text.size()) {
    if (p < pattern.size()) {
      const char pc = pattern[p];
      if (pc == '*') {
        star_p = ++p;
        star_t = t;
        continue;
      }
      if (pc == '?') {
        ++p;
        ++t;
        continue;
      }
      if (pc == '[') {
        // A closed set that lacks the character falls through to the backtrack below; only an
        // unclosed one is tried as a literal '['.
        if (auto set = match_set(pattern, p, text[t])) {
          if (set->second) {
            p = set->first;
            ++t;
            continue;
          }
        } else if (text[t] == '[') {
          ++p;
          ++t;
          continue;
        }
      } else if (pc == text[t]) {
        ++p;
        ++t;
        continue;
      }
    }
    // Mismatch, or pattern used up too early: the last star takes one more byte and matching
    // resumes just after it.
    if (!star_p) return false;
    p = *star_p;
    t = ++*star_t;
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}


Pipeline& Pipeline::get(const std::string& key) {
  calls_.push_back(call(Op::get, {key}));
  return *this;
}

Pipeline& Pipeline::set(const std::string& key, const std::string& value, std::optional<std::int64_t> ex_seconds,
                        bool nx) {
  calls_.push_back(Call{Op::set, {key, value}, ex_seconds, nx});
  return *this;
}

// The expiry travels in Call::ex, whereas expire() puts its seconds into args as text;
// run_pipeline has to read each from its own place.
Pipeline& Pipeline::setex(const std::string& key, std::int64_t seconds, const std::string& value) {
  calls_.push_back(Call{Op::setex, {key, value}, seconds, false});
  return *this;
}

Pipeline& Pipeline::del(const std::vector<std::string>& keys) {
  calls_.push_back(call(Op::del, keys));
  return *this;
}

Pipeline& Pipeline::expire(const std::string& key, std::int64_t seconds) {
  calls_.push_back(call(Op::expire, {key, std::to_string(seconds)}));
  return *this;
}

Pipeline& Pipeline::ttl(const std::string& key) {
  calls_.push_back(call(Op::ttl, {key}));
  return *this;
}

Pipeline& Pipeline::incr(const std::string& key) {
  calls_.push_back(call(Op::incr, {key}));
  return *this;
}

Pipeline& Pipeline::incrby(const std::string& key, std::int64_t amount) {
  calls_.push_back(call(Op::incrby, {key, std::to_string(amount)}));
  return *this;
}

// The key is args[0] and the values follow in the order given.
Pipeline& Pipeline::lpush(const std::string& key, const std::vector<std::string>& values) {
  std::vector<std::string> args{key};
  args.insert(args.end(), values.begin(), values.end());
  calls_.push_back(call(Op::lpush, std::move(args)));
  return *this;
}

Pipeline& Pipeline::lrange(const std::string& key, std::int64_t start, std::int64_t end) {
  calls_.push_back(call(Op::lrange, {key, std::to_string(start), std::to_string(end)}));
  return *this;
}

Pipeline& Pipeline::ltrim(const std::string& key, std::int64_t start, std::int64_t end) {
  calls_.push_back(call(Op::ltrim, {key, std::to_string(start), std::to_string(end)}));
  return *this;
}

Pipeline& Pipeline::llen(const std::string& key) {
  calls_.push_back(call(Op::llen, {key}));
  return *this;
}

Pipeline& Pipeline::lindex(const std::string& key, std::int64_t index) {
  calls_.push_back(call(Op::lindex, {key, std::to_string(index)}));
  return *this;
}

Pipeline& Pipeline::lset(const std::string& key, std::int64_t index, const std::string& value) {
  calls_.push_back(call(Op::lset, {key, std::to_string(index), value}));
  return *this;
}

Pipeline& Pipeline::rpop(const std::string& key) {
  calls_.push_back(call(Op::rpop, {key}));
  return *this;
}

// The queue is moved out before the run, so the pipeline is empty even when run_pipeline throws,
// and a second execute() does not repeat the calls. An empty queue answers at once without
// reaching the store.
std::vector<Reply> Pipeline::execute() {
  std::vector<Call> calls;
  calls.swap(calls_);
  if (calls.empty()) return {};
  return store_.run_pipeline(calls, transaction_);
}

namespace {
// Each thread counts from its own zero and needs no lock; the cost of a piece of work is the
// difference between two readings on the same thread.
thread_local std::uint64_t thread_trips = 0;
std::atomic<std::uint64_t> all_trips{0};
}  // namespace

std::uint64_t thread_round_trips() { return thread_trips; }
// Relaxed order is enough because the number guards no other data.
std::uint64_t total_round_trips() { return all_trips.load(std::memory_order_relaxed); }
void count_round_trip() {
  ++thread_trips;
  all_trips.fetch_add(1, std::memory_order_relaxed);
}

}  // namespace qn::kv
