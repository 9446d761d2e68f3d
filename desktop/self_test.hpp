// The packaged program's self-test: a throwaway practice in a temporary folder, a few pages fetched
// in-process, and the files the program needs beside them. It never opens the user's data folder.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

namespace qn {
struct App;
}

namespace qn::desktop {

inline constexpr const char* kSelfTestSuccess = "Quillarion : contrôle de l’application compilée réussi";
inline constexpr const char* kSelfTestFailure = "Quillarion : échec du contrôle";

struct SelfTestOptions {
  // Whether the window toolkit's web view can be loaded: the failure, or nothing. The shell supplies it.
  std::function<std::optional<std::string>()> web_view_check;
};

// Runs the self-test and writes its report to standard output and, when QUILLARION_SELFTEST_LOG names a
// file, appends it there. Answers the exit status: 0 on success, 1 on any failure.
int run_self_test(const SelfTestOptions& options);

// The back end the self-test runs on: the data folder's, in the testing mode and answering the loopback
// names only ("127.0.0.1" and "localhost").
std::shared_ptr<App> self_test_backend(const std::filesystem::path& data, const std::map<std::string, std::string>& env);

// The value of the `value` attribute of the element whose `name` is `name`, or nothing.
std::optional<std::string> input_value(const std::string& html, const std::string& name);

}  // namespace qn::desktop
