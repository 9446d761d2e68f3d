// A throwaway desktop data folder: a temporary folder made the working folder (the back end writes its
// logs and exports there, as the shell has it) and given back at the end.
#pragma once

#include <filesystem>
#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "app/app.hpp"
#include "config/config.hpp"

namespace qn::test {

class DesktopFolder {
 public:
  DesktopFolder();
  ~DesktopFolder();
  DesktopFolder(const DesktopFolder&) = delete;
  DesktopFolder& operator=(const DesktopFolder&) = delete;

  const std::filesystem::path& root() const { return root_; }
  // The data folder (not created until something loads its settings).
  std::filesystem::path data() const { return root_ / "data"; }

 private:
  std::filesystem::path root_;
  std::filesystem::path previous_;
};

// The environment configure_environment would write for the folder (its settings made on first use).
config::Env desktop_env(const std::filesystem::path& data);

// The back end of the folder, with the fastest password hashing so that the suite stays quick.
std::shared_ptr<App> desktop_backend(const std::filesystem::path& data);

std::string read_file(const std::filesystem::path& file);
void write_file(const std::filesystem::path& file, const std::string& text);
// Permission bits of a file or folder (0600, 0700...).
unsigned mode_of(const std::filesystem::path& path);

}  // namespace qn::test
