// The `superadmin` page group: builds its services and calls its areas (see group.hpp for the
// conventions every area follows). The desktop edition serves none of its routes.
#include <chrono>
#include <iostream>
#include <random>

#include "app/app.hpp"
#include "app/module.hpp"
#include "app/models/row_counts.hpp"
#include "app/models/user.hpp"
#include "app/superadmin/group.hpp"
#include "app/superadmin/seed_generator.hpp"
#include "app/utils/dates.hpp"
#include "config/config.hpp"
#include "framework/sql/schema.hpp"

namespace qn::superadmin {

// Gathers the shared services into one Deps value, then lets each area add its routes to the same
// group. The parameters come by value, so they can be moved into Deps without touching the
// caller's pointers.
http::PageGroup make_group(const config::Config& cfg, std::shared_ptr<sql::Database> db,
                           std::shared_ptr<const tmpl::Environment> pages, std::shared_ptr<services::RedisService> redis,
                           std::shared_ptr<services::UserSessionService> sessions,
                           std::shared_ptr<services::DocumentService> documents,
                           std::shared_ptr<services::StorageService> storage,
                           std::shared_ptr<const crypto::SettingsCipher> cipher, std::shared_ptr<ai::AIService> ai) {
  // The configuration outlives the group: an aliasing pointer that owns nothing.
  std::shared_ptr<const config::Config> config(std::shared_ptr<const config::Config>(), &cfg);
  // db and redis are copied here while the other services are moved, because the guard built
  // further down still needs both. Moving them would hand it empty pointers.
  AdminGroup group("superadmin", db, pages,
                   Deps{db, std::move(sessions), std::move(documents), std::move(storage), std::move(cipher),
                        std::move(ai), std::move(config), redis},
                   web::Policy::redirect("superadmin.dashboard"));
  // The early return still builds the group, so the module gets a valid one that simply has no
  // area in it.
  if (cfg.local_runtime) return group.build();
  const web::Guard guard(db, redis);
  // The one kSuperAdmin check is passed to each area below. An area added to this list needs it as
  // well.
  const web::Checks access = guard.role(models::roles::kSuperAdmin);
  dashboard_routes(group, access);
  log_routes(group, access);
  cabinet_routes(group, access);
  practice_deletion_routes(group, access);
  demo_routes(group, access);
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
  return {.name = "superadmin",
          .group = page_group<&superadmin::make_group>(),
          .prefix = "/superadmin",
          .tables = models::row_count_tables,
          .commands = {{.name = "seed_fake_patients",
                        .description = "Script de seed pour générer des patients et bilans fictifs",
                        .run = [](App& app, const CommandArgs& args) {
                          auto s = app.db->session();
                          // Seeded once per run, so two runs draw different people; seed_command
                          // receives the generator and the clock from outside, which lets a caller
                          // fix both.
                          superadmin::SeedRandom random(std::random_device{}());
                          const superadmin::SeedClock clock{
                              utils::local_today(), utils::local_reading(std::chrono::system_clock::now())};
                          // seed_command reads the options from args.rest itself and answers 0 on
                          // success, 1 on a refusal or failure.
                          return superadmin::seed_command(s, args.rest, std::cin, std::cout, std::cerr, random, clock);
                        },
                        .raw_args = true}}};
}

}  // namespace qn::modules
