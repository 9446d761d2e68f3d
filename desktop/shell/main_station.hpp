// The main workstation's run: the computer that holds the practice's database, files and keys.
#pragma once

#include <filesystem>

class QApplication;

namespace qn::desktop {

// Settings, the back end behind the splash, the recurring-expense worker, the loopback server, the local
// network, the window with the role's menu and close question; then the close sequence, whatever happened.
int run_main(QApplication& app, const std::filesystem::path& directory);

}  // namespace qn::desktop
