// The desktop window's entry points; only this small header is shared with the launcher, so that the
// toolkit's headers stay inside shell.cpp.
#pragma once

#include <optional>
#include <string>

namespace qn::desktop {

// The desktop program: the lock, the role, then the workstation with its window; answers the exit status.
int run_shell(int argc, char** argv);

// Whether the web view's helper process and resources are where the toolkit looks: the failure, or nothing.
std::optional<std::string> check_web_view();

}  // namespace qn::desktop
