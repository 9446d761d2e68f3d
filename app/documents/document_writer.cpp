#include "app/documents/document_writer.hpp"

#include <chrono>

#include "app/models/document.hpp"
#include "app/models/parametres_orthoptiste.hpp"
#include "app/services/records/document_service.hpp"
#include "framework/sql/database.hpp"
#include "framework/sql/model.hpp"

namespace qn::documents::document_writer {

using models::Document;

void record_rendered_docx(sql::Session& s, Document document, const std::string& path) {
  document.docx_path = path;
  document.date_modification = sql::utc_now();
  document.docx_edite_le.reset();
  s.update("documents", document.id, Document::fields().update_params(document));
  s.commit();
}

void record_editor_save(sql::Session& s, Document document) {
  // The key counts whole seconds: a save within the second of the last change still moves it, or the
  // document server would keep serving its cached copy.
  auto now = sql::utc_now();
  if (document.date_modification) {
    const auto next = std::chrono::floor<std::chrono::seconds>(*document.date_modification) + std::chrono::seconds(1);
    if (now < next) now = next;
  }
  document.date_modification = now;
  // An edit through the form keeps this file instead of rendering the document again.
  document.docx_edite_le = now;
  s.update("documents", document.id, Document::fields().update_params(document));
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
