#pragma once
// The `comptabilite` page group: its services, and the route tables of its areas, each in a file of its
// own. Rows are tried in order: the areas are added so that literal segments stand before parameters.
#include <filesystem>
#include <memory>

#include "app/web/page.hpp"

namespace qn::services {
class RedisService;
class PatientService;
class AttestationService;
}

namespace qn::comptabilite {

class SeanceService;
using services::AttestationService;

struct Deps {
  std::shared_ptr<services::RedisService> redis;
  std::shared_ptr<SeanceService> seances;
  std::shared_ptr<AttestationService> attestations;
  std::shared_ptr<services::PatientService> patients;
  std::filesystem::path export_folder;
};
using ComptaPage = web::Page<Deps>;
using ComptaGroup = web::Group<Deps>;

// The refusal of the accounting rights, as every billing page flashes it.
inline constexpr const char* kComptaRefusal = "Accès refusé. Permissions insuffisantes.";

// The dashboard (/ and /dashboard) with its period filter.
// `no_superadmin` is the framework's refusal of the super-administrator, which every page here carries.
void dashboard_routes(ComptaGroup& group, const web::Guard& guard, const http::RouteOptions& no_superadmin);
// The accounting settings pages (/parametres/comptabilite and its edit page).
void settings_routes(ComptaGroup& group, const web::Guard& guard, const http::RouteOptions& no_superadmin);
// The expense pages (/depenses...), the categories page and their two JSON rows (/api/...).
void depense_routes(ComptaGroup& group, const web::Guard& guard, const http::RouteOptions& no_superadmin);
// The billing session pages (/seances, /seance/..., their lookups and the stored prescriptions).
void seance_routes(ComptaGroup& group, const web::Guard& guard, const http::RouteOptions& no_superadmin);
// The act type pages (/parametres/actes, /parametres/acte/...).
void actes_routes(ComptaGroup& group, const web::Guard& guard, const http::RouteOptions& no_superadmin);
// The exports page and its billing-session and expense files (/exports, /export/...).
void export_routes(ComptaGroup& group, const web::Guard& guard, const http::RouteOptions& no_superadmin);
// The spreadsheet view (/vue-tableau) and its JSON rows (/api/transactions...).
void table_view_routes(ComptaGroup& group, const web::Guard& guard, const http::RouteOptions& no_superadmin);

}  // namespace qn::comptabilite
