/*
 * Writes an export file, records it and sends it as a download, turning failures into a message on
 * the page named by the route. The caller supplies both the writing and the audit, which run in
 * that order.
 */
#include "app/web/export_download.hpp"

#include "app/models/user.hpp"
#include "app/services/export/export_writer.hpp"
#include "app/web/page.hpp"
#include "app/web/served_file.hpp"
#include "framework/http/response.hpp"
#include "framework/log/logging.hpp"

namespace qn::web {

http::Response send_export(PageBase& page, const ExportRoute& route,
                           const std::function<std::filesystem::path(const std::filesystem::path&)>& write,
                           const std::function<void()>& audit) {
  // Read outside the try block because both handlers log it; an exception raised here goes to the
  // caller.
  const std::int64_t cabinet_id = page.cabinet_id();
  try {
    const auto target = services::exports::new_target(route.folder, cabinet_id, route.prefix);
    const std::filesystem::path written = write(target.stored_stem);
    // The path returned by write is the one checked and sent, since its extension is not known
    // beforehand. The check precedes audit, so a missing file is not recorded as an export.
    if (!std::filesystem::is_regular_file(written))
      return page.back("Erreur lors de la génération du fichier d'export.", "error", route.back_to);
    audit();
    auto answer = http::Response::send_file(written, services::exports::content_type(written));
    answer.set_header("Content-Disposition",
                      content_disposition(false, target.download_stem + written.extension().string(), true));
    return answer;
  } catch (const services::exports::ExportFailure& e) {
    // An ExportFailure carries a reason meant for display; any other exception shows a general
    // text, and its details go to the log only.
    QN_LOG_ERROR("{} (cabinet {}): {}", route.log, cabinet_id, e.what());
    return page.back("Erreur lors de la génération de l'export: " + e.reason, "error", route.back_to);
  } catch (const std::exception& e) {
    rollback_quietly(page.req);
    QN_LOG_ERROR("{} (cabinet {}): {}", route.log, cabinet_id, e.what());
    return page.back("Erreur lors de la génération de l'export: erreur inattendue.", "error", route.back_to);
  }
}

}  // namespace qn::web
