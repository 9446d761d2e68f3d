/*
 * Writes report and layout columns of one assessment row, or counts a use of the AI quota, on the
 * caller's session. Each function commits before it returns, so two calls cannot be rolled back
 * together.
 */
#include "app/bilans/report_writer.hpp"

#include <utility>

#include "app/models/parametres_ia.hpp"
#include "framework/sql/database.hpp"

namespace qn::bilans::report_writer {

void save_editor_content(sql::Session& s, std::int64_t bilan_id, sql::Value delta, sql::Value html,
                         sql::Timestamp now) {
  // Delta and HTML go in one update, so a failed write cannot leave the two forms of the content
  // out of step.
  s.update("bilans", bilan_id,
           {{"rapport_ia_lexical_state", std::move(delta)}, {"rapport_ia_quill_html", std::move(html)},
            {"date_modification", now}});
  s.commit();
}

void clear_editor_content(sql::Session& s, std::int64_t bilan_id) {
  s.update("bilans", bilan_id, {{"rapport_ia_lexical_state", sql::Value()}, {"rapport_ia_quill_html", sql::Value()}});
  s.commit();
}

void record_report_docx(sql::Session& s, std::int64_t bilan_id, const std::string& relative) {
  // The time is taken here, while the editor and section writes receive theirs from the caller.
  s.update("bilans", bilan_id, {{"rapport_ia_docx_path", relative}, {"date_modification", sql::utc_now()}});
  s.commit();
}

void save_sections(sql::Session& s, std::int64_t bilan_id, sql::Value order, sql::Value hidden, sql::Timestamp now) {
  s.update("bilans", bilan_id,
           {{"sections_order", std::move(order)}, {"hidden_sections", std::move(hidden)}, {"date_modification", now}});
  s.commit();
}

void count_ai_use(sql::Session& s, models::ParametresIA& settings) {
  settings.increment_usage(s);  // one statement, committed
}

}  // namespace qn::bilans::report_writer
