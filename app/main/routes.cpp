// The `main` page group; its routes come with the pages it serves.
#include "app/main/contacts.hpp"
#include "app/models/contact.hpp"
#include "app/module.hpp"
#include "framework/sql/schema.hpp"

namespace qn::modules {

namespace {

http::PageGroup make_group(std::shared_ptr<sql::Database> db, std::shared_ptr<const tmpl::Environment> pages) {
  http::PageGroup group("main");
  add_contact_routes(group, db, pages);
  return group;
}

}  // namespace

Module main() {
  return {.name = "main", .group = page_group<&make_group>(), .tables = models::contact_tables};
}

}  // namespace qn::modules
