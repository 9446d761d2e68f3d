// The local office editor of the main workstation: finding the program and starting it on a DOCX of the
// practice's local storage. No toolkit here: the shell's menu and the office routes both use it.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace qn {
struct App;
}

namespace qn::desktop::office {

// Local editing is not possible here; the message is shown to the user as it is (answered 503).
struct OfficeUnavailable : std::runtime_error {
  using std::runtime_error::runtime_error;
};

inline constexpr const char* kEditorMissing =
    "ONLYOFFICE Desktop Editors est introuvable. Installez-le, puis utilisez le menu Quillarion → Choisir "
    "ONLYOFFICE si nécessaire.";
inline constexpr const char* kNotLocalDocx = "Le document DOCX doit appartenir au stockage local du cabinet.";

// The editor's absolute path, links resolved: the configured path alone when one is given (a leading "~"
// is the home folder), else the usual places of the system. OfficeUnavailable kEditorMissing when no
// candidate is a regular file the user may execute (an application bundle on macOS).
std::filesystem::path find_editor(const std::optional<std::string>& configured);

// Starts the editor on the document: std::invalid_argument kNotLocalDocx unless the document, links
// followed, is an existing regular ".docx" file (any letter case) inside the upload folder;
// OfficeUnavailable when no editor is found; std::system_error when it cannot be started. The editor
// gets the single argument "--edit=<path>", no shell, its standard streams on /dev/null, and is not
// waited for (a thread of its own reaps it when it ends).
void open_document(const std::filesystem::path& document, const std::filesystem::path& upload_folder,
                   const std::optional<std::string>& configured);

// The editor chosen on this computer for the application: its configuration's ONLYOFFICE_DESKTOP_PATH
// until the shell's menu sets another, which the routes use from the next request on.
std::optional<std::string> editor_path(const App& app);
void set_editor_path(const App& app, std::optional<std::string> path);

}  // namespace qn::desktop::office
