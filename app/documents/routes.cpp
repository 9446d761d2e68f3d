// The `documents` page group; its routes come with the pages it serves.
#include "app/documents/patient_files.hpp"
#include "app/models/document.hpp"
#include "app/models/email.hpp"
#include "app/models/tables.hpp"
#include "app/module.hpp"
#include "framework/sql/schema.hpp"

namespace qn::documents {

http::PageGroup make_group(std::shared_ptr<sql::Database> db, std::shared_ptr<const tmpl::Environment> pages,
                           std::shared_ptr<services::RedisService> redis,
                           std::shared_ptr<services::StorageService> storage) {
  http::PageGroup group("documents", "/documents");
  const auto files = patient_file_routes(db, pages, redis, storage);
  for (const auto& r : files.routes())
    group.route(r.rule, r.function, r.methods, r.handler);
  return group;
}

}  // namespace qn::documents

namespace qn::modules {

Module documents() {
  return {.name = "documents", .group = page_group<&documents::make_group>(), .tables = [] {
            auto tables = models::document_tables();
            for (auto& t : models::email_tables()) tables.push_back(std::move(t));
            return tables;
          },
          .csrf_exempt = {"onlyoffice_callback"}};
}

}  // namespace qn::modules
