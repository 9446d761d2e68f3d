/*
 * Each function sends one SELECT and turns the rows it gets into model structs, JSON values or a
 * small tree; nothing here writes or commits. Functions that take a cabinet_id put it in the WHERE
 * clause, so a row of another practice looks the same as a missing one. The others filter on the
 * assessment or template id alone. Values travel as named parameters and never as part of the SQL
 * text.
 */
#include "app/bilans/bilan_queries.hpp"

#include <string>

#include <nlohmann/json.hpp>

#include "app/models/assessment_type.hpp"
#include "app/models/comptabilite.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"

namespace qn::bilans::queries {

std::vector<models::Bilan> patient_bilans(sql::Session& s, std::int64_t cabinet_id, std::int64_t patient_id,
                                          const std::vector<std::int64_t>* authors) {
  std::string sql = "SELECT " + models::Bilan::fields().select_list() +
                    " FROM bilans WHERE cabinet_id = :cabinet_id AND patient_id = :patient_id";
  sql::Params params{{"cabinet_id", cabinet_id}, {"patient_id", patient_id}};
  if (authors) {
    // A null pointer adds no condition and gives every author. An empty list means nobody, and
    // since `IN ()` is not standard SQL it becomes a condition no row meets.
    if (authors->empty()) {
      sql += " AND 1 = 0";
    } else {
      sql += " AND orthophoniste_id IN (";
      // Each id gets its own numbered parameter: two authors give "IN (:author0, :author1)".
      for (std::size_t i = 0; i < authors->size(); ++i) {
        const std::string name = "author" + std::to_string(i);
        sql += (i ? ", :" : ":") + name;
        params.emplace_back(name, (*authors)[i]);
      }
      sql += ")";
    }
  }
  // The id settles the order of assessments created at the same instant, so the list comes out the
  // same on each load.
  sql += " ORDER BY date_creation DESC, id DESC";
  std::vector<models::Bilan> out;
  for (const auto& row : s.query(sql, params)) out.push_back(models::Bilan::fields().from_row(row));
  return out;
}

std::optional<std::int64_t> bilan_cabinet(sql::Session& s, std::int64_t bilan_id) {
  const auto found = s.scalar("SELECT cabinet_id FROM bilans WHERE id = :id", {{"id", bilan_id}});
  if (!found || found->is_null()) return std::nullopt;
  return found->as_int();
}

std::unordered_map<std::int64_t, nlohmann::ordered_json> field_values(sql::Session& s, std::int64_t bilan_id) {
  static const std::string kValues = "SELECT " + models::BilanFieldValue::fields().select_list() +
                                     " FROM bilan_field_values WHERE bilan_id = :id";
  std::unordered_map<std::int64_t, nlohmann::ordered_json> values;
  for (const auto& row : s.query(kValues, {{"id", bilan_id}})) {
    const auto v = models::BilanFieldValue::fields().from_row(row);
    // A template field without a stored row has no key here, so absence from the map means nothing
    // was saved for it.
    values[v.field_id] = v.get_value();
  }
  return values;
}

// One query: the fields' columns first (read by position), then the tab's own.
TemplateTree enabled_tree(sql::Session& s, const models::BilanTemplate& t) {
  using models::BilanTemplateField;
  // `f.enabled` is tested in the join and not in WHERE, so a tab whose fields are all disabled
  // still gives one row, with null field columns. The tab's columns carry their own aliases
  // because the fields also have an `id`, which from_row reads.
  static const std::string kTabsAndFields =
      "SELECT " + BilanTemplateField::fields().select_list("f") +
      ", t.id AS tab_row_id, t.name AS tab_row_name, t.technical_name AS tab_row_technical_name"
      " FROM bilan_template_tabs t LEFT JOIN bilan_template_fields f ON f.tab_id = t.id AND f.enabled = :on"
      " WHERE t.template_id = :id AND t.enabled = :on ORDER BY t.\"order\", t.id, f.\"order\", f.id";
  TemplateTree tree;
  for (const auto& row : s.query(kTabsAndFields, {{"id", t.id}, {"on", true}})) {
    const auto tab_id = row.get<std::int64_t>("tab_row_id");
    // The ORDER BY keeps a tab's rows together, so comparing with the last tab is enough to see a
    // new one begin. Rows (tab 3, field 7), (3, 9), (5, null) give tabs 3 and 5 and fields {3: [7,
    // 9]}; tab 5 gets no key in `fields`.
    if (tree.tabs.empty() || tree.tabs.back().id != tab_id) {
      auto& tab = tree.tabs.emplace_back();
      tab.id = tab_id;
      tab.template_id = t.id;
      tab.name = row.opt<std::string>("tab_row_name").value_or("");
      tab.technical_name = row.opt<std::string>("tab_row_technical_name").value_or("");
      tab.enabled = true;
    }
    if (row.is_null("id")) continue;  // a tab without enabled fields
    tree.fields[tab_id].push_back(BilanTemplateField::fields().from_row(row));
  }
  return tree;
}

std::optional<models::AssessmentType> assessment_type(sql::Session& s, std::int64_t cabinet_id, std::int64_t id) {
  const auto row = s.query_one("SELECT * FROM assessment_types WHERE id = :id AND cabinet_id = :cabinet_id",
                               {{"id", id}, {"cabinet_id", cabinet_id}});
  if (!row) return std::nullopt;
  return models::AssessmentType::from_row(*row);
}

// `where` goes into the SQL as it stands, so it must be a condition fixed in the code, with its
// values in `params`. An OR inside it needs its own parentheses, because AND binds tighter. The
// names `cabinet_id` and `active` are taken by the two parameters added here.
std::optional<models::ActeType> active_act(sql::Session& s, std::int64_t cabinet_id, const char* where,
                                           sql::Params params) {
  params.emplace_back("cabinet_id", cabinet_id);
  params.emplace_back("active", true);
  const auto row = s.query_one("SELECT " + models::ActeType::fields().select_list() +
                                   " FROM acte_types WHERE cabinet_id = :cabinet_id AND is_active = :active AND " +
                                   where + " ORDER BY id LIMIT 1",
                               params);
  if (!row) return std::nullopt;
  return models::ActeType::fields().from_row(*row);
}

}  // namespace qn::bilans::queries
