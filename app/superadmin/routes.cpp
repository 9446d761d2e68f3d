// The `superadmin` page group: builds its services and calls its areas (see group.hpp for the
// conventions every area follows). The desktop edition serves none of its routes.
#include "app/module.hpp"
#include "app/models/user.hpp"
#include "app/superadmin/group.hpp"
#include "config/config.hpp"

namespace qn::superadmin {

http::PageGroup make_group(const config::Config& cfg, std::shared_ptr<sql::Database> db,
                           std::shared_ptr<const tmpl::Environment> pages, std::shared_ptr<services::RedisService> redis,
                           std::shared_ptr<services::UserSessionService> sessions,
                           std::shared_ptr<services::DocumentService> documents,
                           std::shared_ptr<services::StorageService> storage,
                           std::shared_ptr<const crypto::SettingsCipher> cipher, std::shared_ptr<ai::AIService> ai) {
  // The configuration outlives the group: an aliasing pointer that owns nothing.
  std::shared_ptr<const config::Config> config(std::shared_ptr<const config::Config>(), &cfg);
  AdminGroup group("superadmin", db, pages,
                   Deps{db, std::move(sessions), std::move(documents), std::move(storage), std::move(cipher),
                        std::move(ai), std::move(config)},
                   web::Policy::redirect("superadmin.dashboard"));
  if (cfg.local_runtime) return group.build();
  const web::Guard guard(db, redis);
  const web::Checks access = guard.role(models::roles::kSuperAdmin);
  dashboard_routes(group, access);
  log_routes(group, access);
  cabinet_routes(group, access);
  user_routes(group, access);
  support_routes(group, access);
  ai_settings_routes(group, access);
  storage_routes(group, access);
  catalogue_routes(group, access);
  link_routes(group, access);
  connection_routes(group, access);
  return group.build();
}

}  // namespace qn::superadmin

namespace qn::modules {

Module superadmin() {
  return {.name = "superadmin", .group = page_group<&superadmin::make_group>(), .prefix = "/superadmin"};
}

}  // namespace qn::modules
