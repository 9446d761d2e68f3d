// The `comptabilite` page group and its module entry.
#include "app/services/billing/attestation_service.hpp"
#include "app/comptabilite/group.hpp"
#include "app/comptabilite/seance_service.hpp"
#include "app/comptabilite/table_view_service.hpp"
#include "app/models/comptabilite.hpp"
#include "app/models/depense.hpp"
#include "app/module.hpp"
#include "app/utils/access.hpp"
#include "config/config.hpp"
#include "framework/sql/schema.hpp"

namespace qn::comptabilite {

http::PageGroup make_group(std::shared_ptr<sql::Database> db, std::shared_ptr<const tmpl::Environment> pages,
                           std::shared_ptr<services::RedisService> redis,
                           std::shared_ptr<services::StorageService> storage,
                           std::shared_ptr<services::EncryptionService> file_cipher,
                           std::shared_ptr<services::PatientService> patients, const config::Config& config) {
  const web::Guard guard(db, redis);
  // Writes of sessions, patients, acts and users from anywhere in the process drop the kept table view answers.
  table_view::watch(redis);
  // Both services share the storage, so that pointer is copied, while the cipher and the patient
  // service are needed once and moved. The export folder is copied out of the configuration, and
  // the export pages read it from these deps.
  Deps deps{redis, std::make_shared<SeanceService>(redis, storage, std::move(file_cipher)),
            std::make_shared<AttestationService>(storage), std::move(patients), config.export_folder};
  // The group's name is the first part of endpoints such as "comptabilite.dashboard", which the
  // redirects spell out in full, so renaming it means changing those strings too. `deps` is spent
  // after this line.
  ComptaGroup group("comptabilite", db, pages, std::move(deps), web::Policy::redirect("comptabilite.dashboard"));
  const http::RouteOptions no_superadmin = access::Guards(db).no_superadmin();
  // Swapping two of these calls can change which row answers a path that several patterns match.
  settings_routes(group, guard, no_superadmin);
  dashboard_routes(group, guard, no_superadmin);
  depense_routes(group, guard, no_superadmin);
  seance_routes(group, guard, no_superadmin);
  actes_routes(group, guard, no_superadmin);
  export_routes(group, guard, no_superadmin);
  table_view_routes(group, guard, no_superadmin);
  return group.build();
}

}  // namespace qn::comptabilite

namespace qn::modules {

Module comptabilite() {
  return {.name = "comptabilite", .group = page_group<&comptabilite::make_group>(), .prefix = "/comptabilite", .tables = [] {
            // The expense tables come first and the accounting ones are appended, giving the
            // module a single list.
            auto tables = models::depense_tables();
            for (auto& t : models::comptabilite_tables()) tables.push_back(std::move(t));
            return tables;
          }};
}

}  // namespace qn::modules
