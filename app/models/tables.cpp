/*
 * Joins the tables of the nine listed declaring functions into one vector, in the order of the
 * list and, within it, each function's own order.
 */
#include "app/models/tables.hpp"

#include "framework/sql/schema.hpp"

namespace qn::models {

std::vector<sql::Table> foundation_tables() {
  std::vector<sql::Table> out;
  for (auto* declare : {cabinet_tables, user_tables, audit_tables, cabinet_key_tables, user_session_tables,
                        remember_token_tables, parametres_globaux_tables, parametres_orthoptiste_tables,
                        sharing_tables})
    for (auto& table : declare()) out.push_back(std::move(table));
  return out;
}

}  // namespace qn::models
