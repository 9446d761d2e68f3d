// The secondary workstation's run: the check of the paired main workstation (with the user's choices when
// it fails), the pairing dialog, and the window on the main workstation's interface.
#pragma once

#include <filesystem>
#include <optional>

class QApplication;
class QWidget;

namespace qn::desktop {

namespace client {
struct ClientSettings;
}

// The start of a secondary workstation: `settings` is its pairing, or nothing on the first start (the
// pairing dialog comes first). Answers the exit code.
int run_client(QApplication& app, const std::filesystem::path& directory,
               const std::optional<client::ClientSettings>& settings);

// The pairing dialog: the new pairing, already saved, or nothing when cancelled.
std::optional<client::ClientSettings> pair_station(const std::filesystem::path& directory, QWidget* parent,
                                                   const std::optional<client::ClientSettings>& current);

// Probes until the main workstation answers, offering to retry, change the address, pair again or quit:
// the settings to use, or nothing when the user quits.
std::optional<client::ClientSettings> connect_client(const std::filesystem::path& directory,
                                                     client::ClientSettings settings, QWidget* parent);

}  // namespace qn::desktop
