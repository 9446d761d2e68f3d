#include "framework/log/logging.hpp"

#include <algorithm>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/sinks/stdout_color_sinks.h>

namespace qn::log {
namespace {

// Level names as operators expect them in the log file (INFO, WARNING, ...).
class LevelName final : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    const char* name = "INFO";
    switch (msg.level) {
      case spdlog::level::trace: name = "TRACE"; break;
      case spdlog::level::debug: name = "DEBUG"; break;
      case spdlog::level::info: name = "INFO"; break;
      case spdlog::level::warn: name = "WARNING"; break;
      case spdlog::level::err: name = "ERROR"; break;
      case spdlog::level::critical: name = "CRITICAL"; break;
      default: break;
    }
    dest.append(name, name + std::strlen(name));
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelName>(); }
};

std::unique_ptr<spdlog::formatter> make_formatter() {
  auto f = std::make_unique<spdlog::pattern_formatter>();
  f->add_flag<LevelName>('L').set_pattern(kLinePattern);
  return f;
}

std::mutex setup_mutex;
// The file sink last added, and its path: a second call for the same folder on the same logger adds none,
// while a logger replaced by init_console, or another folder, gets its own.
std::shared_ptr<spdlog::sinks::sink> file_sink;
std::filesystem::path file_path;

}  // namespace

void init_console(bool debug) {
  std::lock_guard lock(setup_mutex);
  auto sink = std::make_shared<spdlog::sinks::stderr_color_sink_mt>();
  sink->set_formatter(make_formatter());
  auto logger = std::make_shared<spdlog::logger>("quillarion", sink);
  logger->set_level(debug ? spdlog::level::debug : spdlog::level::info);
  logger->flush_on(spdlog::level::warn);
  spdlog::set_default_logger(logger);
}

void enable_file_log(const std::filesystem::path& working_dir) {
  {
    std::lock_guard lock(setup_mutex);
    const auto path = working_dir / "logs" / "vorlandix.log";
    auto logger = spdlog::default_logger();
    auto& sinks = logger->sinks();
    const bool present = file_sink && std::find(sinks.begin(), sinks.end(), file_sink) != sinks.end();
    if (!present || file_path != path) {
      if (present) sinks.erase(std::find(sinks.begin(), sinks.end(), file_sink));
      std::filesystem::create_directories(working_dir / "logs");
      auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>(path.string());
      sink->set_formatter(make_formatter());
      sink->set_level(spdlog::level::info);
      sinks.push_back(sink);
      logger->flush_on(spdlog::level::info);
      file_sink = std::move(sink);
      file_path = path;
    }
  }
  QN_LOG_INFO("Quillarion startup");
}

std::string format_line(spdlog::level::level_enum level, const std::string& msg, const char* file, int line) {
  spdlog::details::log_msg m(spdlog::source_loc{file, line, ""}, "quillarion", level, msg);
  spdlog::memory_buf_t buf;
  make_formatter()->format(m, buf);
  std::string s(buf.data(), buf.size());
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
  return s;
}

}  // namespace qn::log
