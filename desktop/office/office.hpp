// The office routes of the desktop edition (/desktop/office): the practice's report template and an
// assessment's report opened in the editor installed on the main workstation.
#pragma once

namespace qn {
struct App;
}

namespace qn::desktop::office {

inline constexpr const char* kOpened =
    "Ouverture demandée dans ONLYOFFICE. Enregistrez vos modifications dans ce même fichier (Ctrl+S ou ⌘S).";
inline constexpr const char* kDocxMissing = "Le DOCX associé est introuvable. Restaurez le fichier avant de poursuivre.";
inline constexpr const char* kLaunchFailed =
    "Impossible d’ouvrir ONLYOFFICE. Vérifiez son installation depuis le menu Quillarion.";
inline constexpr const char* kFromSecondary =
    "Depuis un poste secondaire, l’ouverture dans ONLYOFFICE n’est pas encore disponible. Ouvrez ce document "
    "depuis le poste principal.";
inline constexpr const char* kNeedsLocalStorage = "L’édition locale nécessite le stockage local des documents.";
inline constexpr const char* kEmptyReport = "Rapport à compléter.";

// Mounts the `desktop_office` group and takes the application's editor path from its configuration.
void register_office(App& app);

}  // namespace qn::desktop::office
