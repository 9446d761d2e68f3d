// The `main` page group; its routes come with the pages it serves.
#include "app/app.hpp"
#include "app/main/contacts.hpp"
#include "app/main/uploads.hpp"
#include "app/models/contact.hpp"
#include "app/module.hpp"
#include "framework/http/web_app.hpp"
#include "framework/sql/schema.hpp"

namespace qn::modules {

namespace {

http::PageGroup make_group(std::shared_ptr<sql::Database> db, std::shared_ptr<const tmpl::Environment> pages,
                           std::shared_ptr<services::StorageService> storage,
                           std::shared_ptr<services::StoragePathService> storage_paths,
                           std::shared_ptr<services::EncryptionService> file_cipher) {
  http::PageGroup group("main");
  add_contact_routes(group, db, pages);
  group.routes({
      uploads::route({storage, storage_paths, file_cipher}),
  });
  return group;
}

}  // namespace

Module main() {
  return {.name = "main",
          .group = page_group<&make_group>(),
          .tables = models::contact_tables,
          .install = [](App& app) { uploads::install_headers(*app.web); }};
}

}  // namespace qn::modules
