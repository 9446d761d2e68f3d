/*
 * Records the paths of DOCX files in the database and opens such files in the local editor. The
 * two record functions each update one row and commit at once. open_in_editor calls the given
 * `write` for a relative path, turns it into a local one and hands it to the launcher, mapping
 * failures to errors the user can read.
 */
#include "desktop/office/office_writer.hpp"

#include <stdexcept>

#include "app/models/parametres_orthoptiste.hpp"
#include "app/services/office/report_template_service.hpp"
#include "app/services/storage/storage_service.hpp"
#include "desktop/office/launcher.hpp"
#include "desktop/office/office.hpp"
#include "framework/http/user_error.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"

namespace qn::desktop::office {

void record_report_docx(sql::Session& s, std::int64_t bilan_id, const std::string& relative) {
  s.update("bilans", bilan_id, {{"rapport_ia_docx_path", relative}, {"date_modification", sql::utc_now()}});
  s.commit();
}

void record_template(sql::Session& s, std::int64_t cabinet_id, std::int64_t user_id) {
  const auto row = models::ParametresOrthoptiste::get_parametres(s, cabinet_id);
  // The row is updated here, not created, so a practice without settings fails before anything is
  // changed.
  if (!row) throw std::runtime_error("paramètres du cabinet introuvables");
  s.update(models::ParametresOrthoptiste::kTable, row->id,
           {{"template_docx_path", services::report_template::get_template_relative_path(cabinet_id)},
            {"updated_at", sql::utc_now()},
            {"updated_by_id", user_id}});
  s.commit();
}

void open_in_editor(services::StorageService& storage, const App& app, const std::function<std::string()>& write) {
  try {
    const std::string relative = write();
    const auto local = storage.get_local_path(relative);
    if (!local) throw std::invalid_argument(kNotLocalDocx);
    open_document(*local, storage.upload_folder(), editor_path(app));
  } catch (const http::HttpError&) {
    throw;
  } catch (const OfficeUnavailable& e) {
    throw http::UserError(e.what(), 503);
  } catch (const std::invalid_argument& e) {
    throw http::UserError(e.what(), 400);
  } catch (const std::exception& e) {
    // A failed launch ends here: the system's reason goes to the log, and the user sees only the
    // general text.
    QN_LOG_ERROR("Échec d’ouverture ONLYOFFICE Desktop: {}", e.what());
    throw http::UserError(kLaunchFailed, 503);
  }
}

}  // namespace qn::desktop::office
