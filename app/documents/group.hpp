#pragma once
// The `documents` page group: its services, and the route tables of its areas, each in a file of its own.
// Every area adds its rows to the one group, so each row keeps its guards, policy and options.
#include <memory>

#include "app/web/page.hpp"

namespace qn::services {
class RedisService;
class StorageService;
class DocumentService;
class DocumentDocxService;
namespace office {
class OfficeSecurity;
}
}  // namespace qn::services

namespace qn::documents {

struct Deps {
  std::shared_ptr<services::DocumentService> documents;
  std::shared_ptr<documents::DocumentDocxService> docx;
  std::shared_ptr<services::RedisService> redis;
  std::shared_ptr<services::StorageService> storage;
  std::shared_ptr<services::office::OfficeSecurity> office;
};
using DocPage = web::Page<Deps>;
using DocGroup = web::Group<Deps>;

// Received patient files: upload (JSON for the patient page's script), download and delete.
void file_routes(DocGroup& group, const web::Guard& guard);
// A document's DOCX in the office editor: the page, its configuration, the file and save callbacks.
void editor_routes(DocGroup& group, const web::Guard& guard);

}  // namespace qn::documents
