#include "app/documents/document_writer.hpp"

#include <chrono>

#include "app/models/document.hpp"
#include "app/models/parametres_orthoptiste.hpp"
#include "app/services/records/document_service.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"

namespace qn::documents::document_writer {

using models::Document;

// Both writers set the file's columns only: the row they were handed may be older than the stored one (the
// editor's save is downloaded for up to 30 s), and a form edit saved meanwhile must stay.
void record_rendered_docx(sql::Session& s, Document document, const std::string& path) {
  s.update("documents", document.id,
           {{"docx_path", path}, {"date_modification", sql::utc_now()}, {"docx_edite_le", sql::Value()}});
  s.commit();
}

void record_editor_save(sql::Session& s, Document document) {
  // The key counts whole seconds: a save within the second of the last change still moves it, or the
  // document server would keep serving its cached copy. The last change is read as stored now.
  auto now = sql::utc_now();
  const auto row = s.query_one("SELECT date_modification FROM documents WHERE id = :id", {{"id", document.id}});
  if (const auto last = row ? row->opt<sql::Timestamp>("date_modification") : std::nullopt) {
    const auto next = std::chrono::floor<std::chrono::seconds>(*last) + std::chrono::seconds(1);
    if (now < next) now = next;
  }
  // An edit through the form keeps this file instead of rendering the document again.
  s.update("documents", document.id,
           {{"docx_path", document.docx_path}, {"date_modification", now}, {"docx_edite_le", now}});
  s.commit();
}

void save_footer(sql::Session& s, models::ParametresOrthoptiste params, std::optional<std::string> footer) {
  params.footer_documents_defaut = std::move(footer);
  params.updated_at = sql::utc_now();
  s.update("parametres_orthoptiste", params.id, models::ParametresOrthoptiste::fields().update_params(params));
  s.commit();
}

std::vector<models::DocumentTemplate> add_default_templates(sql::Session& s, const services::DocumentService& service,
                                                            std::int64_t cabinet_id) {
  auto added = service.create_default_templates(s, cabinet_id);
  s.commit();
  return added;
}

}  // namespace qn::documents::document_writer
