// Captures the lines logged through the default logger while it lives (messages only).
#pragma once

#include <memory>
#include <string>
#include <vector>

#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>

namespace qn::test {

// Hangs a ring-buffer sink on the default logger and lowers its threshold to debug while the
// object lives; the destructor takes the sink off and puts the earlier level back. The searches
// read the sink's formatted lines, level letter included. Copying is deleted because each copy
// would undo the same change again.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(1000)) {
    sink_->set_pattern("%L: %v");
    previous_level_ = spdlog::default_logger()->level();
    spdlog::default_logger()->set_level(spdlog::level::debug);
    spdlog::default_logger()->sinks().push_back(sink_);
  }
  ~LogCapture() {
    auto& sinks = spdlog::default_logger()->sinks();
    // Compares by pointer, so the logger's other sinks stay.
    std::erase(sinks, sink_);
    spdlog::default_logger()->set_level(previous_level_);
  }
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // "W: message", "E: message"...
  std::vector<std::string> lines() const { return sink_->last_formatted(); }
  bool contains(const std::string& text) const {
    for (const auto& l : lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }
  // Counts lines, not occurrences: a line holding the text twice adds one. Past 1000 lines the
  // oldest have dropped out.
  int count(const std::string& text) const {
    int n = 0;
    for (const auto& l : lines())
      if (l.find(text) != std::string::npos) ++n;
    return n;
  }

 private:
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink_;
  spdlog::level::level_enum previous_level_;
};

}  // namespace qn::test
