#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "framework/log/logging.hpp"

namespace {

TEST(Logging, LineFormat) {
  auto line = qn::log::format_line(spdlog::level::warn, "Requête lente", "app/main/routes.cpp", 42);
  std::regex re(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} WARNING: Requête lente \[in app/main/routes\.cpp:42\]$)");
  EXPECT_TRUE(std::regex_match(line, re)) << line;
}

TEST(Logging, FileLogWritesStartupLineWithSourceLocation) {
  auto dir = std::filesystem::temp_directory_path() / ("qn-log-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  qn::log::init_console(false);
  qn::log::enable_file_log(dir);
  QN_LOG_WARNING("ligne d'essai {}", 7);
  QN_LOG_DEBUG("absente du fichier");
  spdlog::default_logger()->flush();
  std::ifstream in(dir / "logs" / "vorlandix.log");
  std::string first, second, third;
  std::getline(in, first);
  std::getline(in, second);
  EXPECT_FALSE(std::getline(in, third)) << third;
  std::regex startup(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2},\d{3} INFO: Quillarion startup \[in framework/log/logging\.cpp:\d+\]$)");
  EXPECT_TRUE(std::regex_match(first, startup)) << first;
  std::regex warn(R"(^.* WARNING: ligne d'essai 7 \[in tests/unit/logging_test\.cpp:\d+\]$)");
  EXPECT_TRUE(std::regex_match(second, warn)) << second;
  std::filesystem::remove_all(dir);
}

}  // namespace
