#include "app/models/tables.hpp"

#include "framework/sql/schema.hpp"

namespace qn::models {

void register_foundation_tables() {
  auto& registry = sql::TableRegistry::instance();
  for (auto* declare : {cabinet_tables, user_tables, audit_tables, cabinet_key_tables})
    for (auto& table : declare()) registry.add(std::move(table));
}

}  // namespace qn::models
