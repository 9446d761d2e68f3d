// GET /uploads/<path>: a stored file of the signed-in user's practice, read from whichever storage is
// active and deciphered when it was stored enciphered. The files come from users, so they are served
// as data: inline only for PDF and common image types, anything else as an octet-stream attachment,
// under a sandboxing Content-Security-Policy.
#pragma once

#include <string>
#include <string_view>

namespace qn::http {
class WebApp;
}

namespace qn::main {

inline constexpr const char* kRefusedPath = "Accès refusé - fichier appartenant à un autre praticien";
inline constexpr const char* kUndecipherable = "Accès refusé - impossible de déchiffrer le fichier";
inline constexpr const char* kReadError = "Erreur lors de la lecture du fichier";

// The sandbox and nosniff headers on every answer under /uploads/, errors included.
void install_upload_headers(http::WebApp& web);

}  // namespace qn::main
