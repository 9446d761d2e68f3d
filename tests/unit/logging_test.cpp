/*
 * Checks the text of a log record and the file log written on disk. Two tests call the formatter
 * directly; the third starts file logging in a temporary folder, logs through the macros, flushes
 * and reads the file back. That last test changes the process-wide default logger, so the set-up,
 * the logging, the flush and the reading have to stay in this order.
 */
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "framework/log/logging.hpp"

namespace {

TEST(Logging, LineFormat) {
  auto line = qn::log::format_line(spdlog::level::warn, "Requête lente", "app/main/routes.cpp", 42);
  // regex_match must consume the whole string, so a line break at the end of the formatted record
  // would fail here too.
  std::regex re(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} WARNING: Requête lente \[in app/main/routes\.cpp:42\]$)");
  EXPECT_TRUE(std::regex_match(line, re)) << line;
}

TEST(Logging, ControlCharactersInAValueStayOnTheRecordsLine) {
  const auto line = qn::log::format_line(spdlog::level::info, "Utilisateur a\n2026-01-01 00:00:00,000 ERROR: faux\r\t\x1b[31m\x7f",
                                         "app/auth/psc.cpp", 7);
  EXPECT_TRUE(line.ends_with(
      "INFO: Utilisateur a\\n2026-01-01 00:00:00,000 ERROR: faux\\r\\t\\x1b[31m\\x7f [in app/auth/psc.cpp:7]"))
      << line;
  EXPECT_EQ(line.find('\n'), std::string::npos);
}

TEST(Logging, FileLogWritesStartupLineWithSourceLocation) {
  // The process id keeps parallel runs apart, and the removal clears what an earlier process with
  // the same id may have left.
  auto dir = std::filesystem::temp_directory_path() / ("qn-log-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  qn::log::init_console(false);
  qn::log::enable_file_log(dir);
  qn::log::enable_file_log(dir);  // a second start in the same process adds no second sink
  QN_LOG_WARNING("ligne d'essai {}", 7);
  QN_LOG_DEBUG("absente du fichier");
  // The file is read through a separate stream, so records still held in the sink's buffer would
  // be missed without this.
  spdlog::default_logger()->flush();
  std::ifstream in(dir / "logs" / "vorlandix.log");
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  // Two startup lines, one per enable_file_log call, then the warning. A doubled sink would repeat
  // the warning, and a debug record let through would add a line.
  ASSERT_EQ(lines.size(), 3u);
  std::regex startup(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} INFO: Quillarion startup \[in framework/log/logging\.cpp:\d+\]$)");
  EXPECT_TRUE(std::regex_match(lines[0], startup)) << lines[0];
  EXPECT_TRUE(std::regex_match(lines[1], startup)) << lines[1];
  std::regex warn(R"(^.* WARNING: ligne d'essai 7 \[in tests/unit/logging_test\.cpp:\d+\]$)");
  EXPECT_TRUE(std::regex_match(lines[2], warn)) << lines[2];
  // Leaves a console-only logger behind, not one writing into the removed folder.
  qn::log::init_console(false);
  std::filesystem::remove_all(dir);
}

}  // namespace
