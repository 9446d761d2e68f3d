/*
 * Saves an edited assessment with the values of its template fields, and supplies the template
 * layout those fields come from. The map that value_rows builds is what save_edit takes to choose
 * between inserting, updating and deleting each value. Columns and values go in under one commit,
 * and the audit entry follows it.
 */
#include "app/bilans/edit_writer.hpp"

#include <nlohmann/json.hpp>

#include "app/bilans/template_layout.hpp"
#include "app/models/bilan.hpp"
#include "app/models/bilan_template.hpp"
#include "app/services/audit_service.hpp"
#include "app/services/form_templates/bilan_template_service.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"

namespace qn::bilans::edit_writer {

TemplateLayout author_template(sql::Session& s, const models::Bilan& bilan) {
  auto layout = TemplateLayout::of_bilan(s, bilan);
  if (layout.stored()) return layout;
  // The result is not used: the layout is read again below, now that a template has been made.
  services::BilanTemplateService::create_default_or_read_again(s, bilan.orthophoniste_id, bilan.cabinet_id,
                                                               bilan.type_bilan(s));
  return TemplateLayout::of_bilan(s, bilan);
}

std::map<std::int64_t, models::BilanFieldValue> value_rows(sql::Session& s, std::int64_t bilan_id) {
  static const std::string kValues = "SELECT " + models::BilanFieldValue::fields().select_list() +
                                     " FROM bilan_field_values WHERE bilan_id = :id ORDER BY id";
  std::map<std::int64_t, models::BilanFieldValue> out;
  for (const auto& row : s.query(kValues, {{"id", bilan_id}})) {
    auto v = models::BilanFieldValue::fields().from_row(row);
    // Rows come in id order, so if a field has two, the one with the higher id stays.
    out[v.field_id] = std::move(v);
  }
  return out;
}

void save_edit(sql::Session& s, const services::Actor& actor, const models::Bilan& bilan,
               std::map<std::int64_t, models::BilanFieldValue>& rows,
               const std::vector<std::pair<std::int64_t, nlohmann::ordered_json>>& values) {
  s.update("bilans", bilan.id, models::Bilan::fields().update_params(bilan));
  const auto now = sql::utc_now();
  for (const auto& [field_id, v] : values) {
    auto it = rows.find(field_id);
    // Zero and false are values here and are stored, unlike in autosave::blank. The map is not
    // updated for rows inserted or deleted, so read it again before another save.
    const bool empty = v.is_null() || (v.is_string() && v.get_ref<const std::string&>().empty()) ||
                       (v.is_array() && v.empty());
    if (empty) {
      if (it != rows.end()) s.execute("DELETE FROM bilan_field_values WHERE id = :id", {{"id", it->second.id}});
      continue;
    }
    if (it != rows.end()) {
      it->second.set_value(v);
      it->second.updated_at = now;
      it->second.save(s);
    } else {
      models::BilanFieldValue row;
      row.record_id = bilan.id;
      row.field_id = field_id;
      row.set_value(v);
      row.created_at = now;
      row.updated_at = now;
      models::BilanFieldValue::create(s, std::move(row));
    }
  }
  s.commit();
  // Runs after the commit, so a failure here does not undo the edit.
  services::audit::log_bilan_access(s, actor.user_id, bilan.id, "update", actor.ctx);
}

}  // namespace qn::bilans::edit_writer
