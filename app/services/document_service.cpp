/*
 * Reads a patient's documents from the database. One of two fixed SELECTs is picked by whether a
 * type is given, its parameters are bound by name, and each row becomes a models::Document. The
 * column list and the row reader both come from Document::fields(), which keeps them in step.
 */
#include "app/services/document_service.hpp"

#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"

namespace qn::services::documents {

namespace {
struct DocumentSql {
  const std::string by_patient = "SELECT " + models::Document::fields().select_list() +
                                 " FROM documents WHERE patient_id = :patient_id AND cabinet_id = :cabinet_id"
                                 " ORDER BY date_document DESC, id DESC";
  const std::string by_patient_and_type = "SELECT " + models::Document::fields().select_list() +
                                          " FROM documents WHERE patient_id = :patient_id AND cabinet_id = :cabinet_id"
                                          " AND type_document = :type_document ORDER BY date_document DESC, id DESC";
};
// Built on the first call, so fields() is not needed during static initialisation, then shared.
const DocumentSql& statements() {
  static const DocumentSql q;
  return q;
}
}  // namespace

std::vector<models::Document> list_by_patient(sql::Session& s, std::int64_t patient_id, std::int64_t cabinet_id,
                                              const std::optional<std::string>& type_document) {
  sql::Params params{{"patient_id", patient_id}, {"cabinet_id", cabinet_id}};
  // Bound only when the chosen statement names :type_document.
  if (type_document) params.emplace_back("type_document", *type_document);
  std::vector<models::Document> out;
  for (const auto& r : s.query(type_document ? statements().by_patient_and_type : statements().by_patient, params))
    out.push_back(models::Document::fields().from_row(r));
  return out;
}

}  // namespace qn::services::documents
