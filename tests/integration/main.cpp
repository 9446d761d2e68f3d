// The integration suite's entry point. Each test runs on a database of its own, dropped when the test
// ends; `--make-templates` and `--drop-templates` are the run's set-up and clean-up steps (CTest fixtures).
#include <cstring>
#include <exception>
#include <iostream>

#include <gtest/gtest.h>

#include "tests/support/test_databases.hpp"

namespace {

class DropCaseDatabase : public ::testing::EmptyTestEventListener {
  void OnTestEnd(const ::testing::TestInfo& info) override {
    try {
      qn::test::drop_case_database();
    } catch (const std::exception& e) {
      std::cerr << "database of " << info.test_suite_name() << "." << info.name() << " not dropped: " << e.what() << "\n";
    }
  }
};

}  // namespace

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc > 1 && (std::strcmp(argv[1], "--make-templates") == 0 || std::strcmp(argv[1], "--drop-templates") == 0)) {
    try {
      if (std::strcmp(argv[1], "--make-templates") == 0) {
        qn::test::make_templates();
      } else {
        qn::test::drop_templates();
      }
      return 0;
    } catch (const std::exception& e) {
      std::cerr << argv[1] << ": " << e.what() << "\n";
      return 1;
    }
  }
  ::testing::UnitTest::GetInstance()->listeners().Append(new DropCaseDatabase);
  return RUN_ALL_TESTS();
}
