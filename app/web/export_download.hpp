// The one answer of every export route: the file written into the practice's area, its audit row, and
// the download under its dated name; a failure flashed on the export page with its French reason.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

namespace qn::http {
class Response;
}

namespace qn::web {

class PageBase;

struct ExportRoute {
  std::filesystem::path folder;  // the installation's export folder
  std::string prefix;            // the download's name before its stamp ("export_comptabilite")
  std::string back_to;           // the endpoint a failure is flashed on
  std::string log;               // what the log line of a failure starts with ("Erreur export comptable")
};

// Writes the export through `write` (given the stored path without its extension, it writes the file and
// answers the path written), writes the audit row through `audit` once the file is there and answers the
// file as an attachment named "<prefix>_<YYYYmmdd_HHMMSS><extension written>". A writer's ExportFailure is
// flashed "Erreur lors de la génération de l'export: <reason>"; any other failure is rolled back, logged
// and flashed with "erreur inattendue."; either lands on `back_to`.
http::Response send_export(PageBase& page, const ExportRoute& route,
                           const std::function<std::filesystem::path(const std::filesystem::path&)>& write,
                           const std::function<void()>& audit);

}  // namespace qn::web
