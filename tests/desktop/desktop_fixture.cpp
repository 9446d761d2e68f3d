/*
 * Gives desktop tests a private folder and helpers that work in it. Constructing the folder moves
 * the whole process into a new directory and destroying it moves back, so two folders alive
 * together must end in reverse order. Back ends are built from settings loaded out of the data
 * folder.
 */
#include "tests/desktop/desktop_fixture.hpp"

#include <stdlib.h>
#include <sys/stat.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include "app/utils/passwords.hpp"
#include "desktop/backend.hpp"
#include "desktop/runtime.hpp"

namespace qn::test {

namespace fs = std::filesystem;

DesktopFolder::DesktopFolder() {
  const char* tmp = std::getenv("QN_TEST_TMP");
  std::string pattern = ((tmp && *tmp) ? fs::path(tmp) : fs::temp_directory_path()) / "qn-desktop-XXXXXX";
  // mkdtemp fills in the X's inside pattern itself, so root_ is taken from it afterwards.
  if (!::mkdtemp(pattern.data())) throw std::system_error(errno, std::generic_category(), "mkdtemp");
  root_ = pattern;
  previous_ = fs::current_path();
  fs::current_path(root_);
}

DesktopFolder::~DesktopFolder() {
  std::error_code ec;
  // Leaves the folder before deleting it; error codes keep the destructor from throwing.
  fs::current_path(previous_, ec);
  fs::remove_all(root_, ec);
}

config::Env desktop_env(const fs::path& data) {
  return desktop::desktop_environment(desktop::load_settings(data), data);
}

std::shared_ptr<App> desktop_backend(const fs::path& data) {
  auto app = desktop::create_backend(data, desktop_env(data), false);
  utils::set_password_hash_cost(utils::PasswordHashCost::minimum);
  return app;
}

std::string read_file(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_file(const fs::path& file, const std::string& text) {
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << text;
}

unsigned mode_of(const fs::path& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return st.st_mode & 07777;
}

}  // namespace qn::test
