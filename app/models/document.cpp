#include "app/models/document.hpp"

#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"

namespace qn::models {

using namespace qn::sql;

const Model<Document>& Document::fields() {
  static const Model<Document> m{
      "documents",
      {{&Document::id, col::id()},
       {&Document::cabinet_id, col::integer("cabinet_id").not_null().refs("cabinets")},
       {&Document::patient_id, col::integer("patient_id").not_null().refs("patients")},
       {&Document::created_by_id, col::integer("created_by_id").not_null().refs("users")},
       {&Document::type_document, col::string("type_document", 20).not_null().indexed()},
       {&Document::contenu, col::text("contenu")},
       {&Document::date_document, col::date("date_document").not_null()},
       {&Document::lieu_signature, col::string("lieu_signature", 100)},
       {&Document::notes, col::text("notes")},
       {&Document::docx_path, col::string("docx_path", 500)},
       {&Document::date_modification, col::date_time("date_modification")},
       {&Document::created_at, col::date_time("created_at")},
       {&Document::updated_at, col::date_time("updated_at")}},
      {},
      {{"idx_document_cabinet_patient", {"cabinet_id", "patient_id"}},
       {"idx_document_cabinet_type", {"cabinet_id", "type_document"}},
       {"idx_document_cabinet_date", {"cabinet_id", "date_document"}}}};
  return m;
}

std::vector<Table> document_tables() { return {Document::fields().table()}; }

Document Document::create(Session& s, Document d) {
  const auto now = utc_now();
  if (d.date_document == Timestamp{}) d.date_document = std::chrono::floor<std::chrono::days>(now);
  if (!d.created_at) d.created_at = now;
  if (!d.updated_at) d.updated_at = d.created_at;
  if (!d.date_modification) d.date_modification = d.created_at;
  d.id = s.insert("documents", fields().insert_params(d));
  return d;
}

}  // namespace qn::models
