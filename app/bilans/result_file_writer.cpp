/*
 * Writes a result file's path into an assessment, or takes it out. An empty column name selects a
 * value row keyed by assessment and template field instead of a column of the assessment itself.
 * Either change is committed together with the modification time.
 */
#include "app/bilans/result_file_writer.hpp"

#include <nlohmann/json.hpp>

#include "app/models/bilan_template.hpp"
#include "app/services/form_templates/bilan_template_service.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"

namespace qn::bilans::result_file_writer {

std::optional<models::BilanFieldValue> value_row(sql::Session& s, std::int64_t bilan_id, std::int64_t field_id) {
  const auto row = s.query_one("SELECT * FROM bilan_field_values WHERE bilan_id = :b AND field_id = :f",
                               {{"b", bilan_id}, {"f", field_id}});
  if (!row) return std::nullopt;
  return models::BilanFieldValue::fields().from_row(*row);
}

void put_file(sql::Session& s, std::int64_t bilan_id, const std::string& column, std::int64_t field_id,
              const std::string& path) {
  // The name is used as a column of the update, so the caller first resolves it against the fixed
  // result columns; field_id is then unused and may be 0.
  if (!column.empty()) {
    s.update("bilans", bilan_id, {{column, path}, {"date_modification", sql::utc_now()}});
  } else {
    services::BilanTemplateService::upsert_field_values(s, bilan_id, {{field_id, nlohmann::ordered_json(path)}},
                                                       /*skip_unchanged=*/false);
    s.update("bilans", bilan_id, {{"date_modification", sql::utc_now()}});
  }
  s.commit();
}

std::optional<std::string> clear_field(sql::Session& s, std::int64_t bilan_id, const std::string& column,
                                       std::int64_t field_id, std::optional<std::string> column_path) {
  std::optional<std::string> removed;
  sql::Params columns{{"date_modification", sql::utc_now()}};
  if (!column.empty()) {
    // The old path is the one the caller had loaded, not a fresh read.
    removed = std::move(column_path);
    columns.emplace_back(column, sql::Value());
  } else if (auto row = value_row(s, bilan_id, field_id)) {
    // The path is kept before its row goes. Without a row nothing is answered, yet the
    // modification time still moves.
    removed = row->value_text;
    s.execute("DELETE FROM bilan_field_values WHERE id = :id", {{"id", row->id}});
  }
  s.update("bilans", bilan_id, columns);
  s.commit();
  return removed;
}

}  // namespace qn::bilans::result_file_writer
