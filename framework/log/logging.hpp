// Application logging: spdlog's default logger with the fixed line format.
// Use QN_LOG_INFO / QN_LOG_WARNING / QN_LOG_ERROR, which carry the source location.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <spdlog/spdlog.h>

#define QN_LOG_DEBUG(...) SPDLOG_LOGGER_CALL(spdlog::default_logger_raw(), spdlog::level::debug, __VA_ARGS__)
#define QN_LOG_INFO(...) SPDLOG_LOGGER_CALL(spdlog::default_logger_raw(), spdlog::level::info, __VA_ARGS__)
#define QN_LOG_WARNING(...) SPDLOG_LOGGER_CALL(spdlog::default_logger_raw(), spdlog::level::warn, __VA_ARGS__)
#define QN_LOG_ERROR(...) SPDLOG_LOGGER_CALL(spdlog::default_logger_raw(), spdlog::level::err, __VA_ARGS__)

namespace qn::log {

// "2025-03-03 10:00:00,123 INFO: message [in app/file.cpp:42]"
inline constexpr const char* kLinePattern = "%Y-%m-%d %H:%M:%S,%e %L: %v [in %g:%#]";

// Console logging for every mode; called once at program start.
void init_console(bool debug);

// Adds the file sink logs/vorlandix.log under `working_dir` (INFO and above) to the default logger, once per
// logger and folder, and writes "Quillarion startup". Called by create_app outside debugging and testing.
void enable_file_log(const std::filesystem::path& working_dir);

// The longest part of an outside value (a posted text, a header, a path) a log line keeps.
inline constexpr std::size_t kOutsideValueBytes = 200;

// An outside value as a log line may carry it: at most `max` bytes of it, cut between characters and
// followed by "… (N octets)" when longer; bytes that are not UTF-8 and control characters (a line break
// would start a forged line) written as \xNN. Every line that writes a value from outside goes through it.
std::string outside(std::string_view value, std::size_t max = kOutsideValueBytes);

// Formats one line as the file sink would (for tests of the format).
std::string format_line(spdlog::level::level_enum level, const std::string& msg, const char* file, int line);

}  // namespace qn::log
