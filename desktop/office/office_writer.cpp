#include "desktop/office/office_writer.hpp"

#include <stdexcept>

#include "app/models/parametres_orthoptiste.hpp"
#include "app/services/office/report_template_service.hpp"
#include "framework/sql/database.hpp"

namespace qn::desktop::office {

void record_report_docx(sql::Session& s, std::int64_t bilan_id, const std::string& relative) {
  s.update("bilans", bilan_id, {{"rapport_ia_docx_path", relative}, {"date_modification", sql::utc_now()}});
  s.commit();
}

void record_template(sql::Session& s, std::int64_t cabinet_id, std::int64_t user_id) {
  const auto row = models::ParametresOrthoptiste::get_parametres(s, cabinet_id);
  if (!row) throw std::runtime_error("paramètres du cabinet introuvables");
  s.update(models::ParametresOrthoptiste::kTable, row->id,
           {{"template_docx_path", services::report_template::get_template_relative_path(cabinet_id)},
            {"updated_at", sql::utc_now()},
            {"updated_by_id", user_id}});
  s.commit();
}

}  // namespace qn::desktop::office
