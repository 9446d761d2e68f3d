// The `comptabilite` page group; its routes come with the pages it serves.
#include "app/models/depense.hpp"
#include "app/models/comptabilite.hpp"
#include "app/module.hpp"
#include "framework/sql/schema.hpp"

namespace qn::comptabilite {

http::PageGroup make_group() {
  http::PageGroup group("comptabilite");
  return group;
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
