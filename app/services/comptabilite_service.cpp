/*
 * Resolves a bilan type to its act name through the MAPPING_ACTE table; the operations that take a
 * sql::Session throw a web::UserError with 501 before reading or writing anything.
 */
#include "app/services/comptabilite_service.hpp"

#include "app/models/bilan.hpp"
#include "app/web/user_error.hpp"

namespace qn::services {

// Scans the table in order and returns the first exact, case-sensitive match. The view is not a
// copy: it stays valid only as long as the text it points to.
std::optional<std::string_view> ComptabiliteService::mapped_acte_name(std::string_view type_bilan) {
  for (const auto& [type, nom] : MAPPING_ACTE)
    if (type == type_bilan) return nom;
  // An unlisted type gives nothing rather than a default name, so callers must test the result
  // before using it.
  return std::nullopt;
}

std::optional<models::ActeType> ComptabiliteService::get_acte_type_for_bilan(sql::Session&, const models::Bilan&) {
  throw web::UserError("pas encore disponible", 501);
}

std::optional<models::Seance> ComptabiliteService::create_seance_from_bilan(sql::Session&, const models::Bilan&) {
  throw web::UserError("pas encore disponible", 501);
}

std::optional<models::Seance> ComptabiliteService::update_seance_acte_for_bilan(sql::Session&, const models::Bilan&) {
  throw web::UserError("pas encore disponible", 501);
}

std::optional<models::Seance> ComptabiliteService::get_seance_from_bilan(sql::Session&, std::int64_t) {
  throw web::UserError("pas encore disponible", 501);
}

}  // namespace qn::services
