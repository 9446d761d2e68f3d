// The `comptabilite` page group and its module entry.
#include "app/comptabilite/group.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/depense.hpp"
#include "app/module.hpp"
#include "app/utils/access.hpp"
#include "framework/sql/schema.hpp"

namespace qn::comptabilite {

http::PageGroup make_group(std::shared_ptr<sql::Database> db, std::shared_ptr<const tmpl::Environment> pages,
                           std::shared_ptr<services::RedisService> redis) {
  const web::Guard guard(db, redis);
  ComptaGroup group("comptabilite", db, pages, Deps{std::move(redis)}, web::Policy::redirect("comptabilite.dashboard"));
  const http::RouteOptions no_superadmin = access::Guards(db).no_superadmin();
  settings_routes(group, guard, no_superadmin);
  dashboard_routes(group, guard, no_superadmin);
  actes_routes(group, guard, no_superadmin);
  return group.build();
}

}  // namespace qn::comptabilite

namespace qn::modules {

Module comptabilite() {
  return {.name = "comptabilite", .group = page_group<&comptabilite::make_group>(), .prefix = "/comptabilite", .tables = [] {
            auto tables = models::depense_tables();
            for (auto& t : models::comptabilite_tables()) tables.push_back(std::move(t));
            return tables;
          }};
}

}  // namespace qn::modules
