// The `bilans` page group: assessments, their result files, their template editor and what serves them.
#include "app/bilans/group.hpp"
#include "app/models/bilan.hpp"
#include "app/models/bilan_template.hpp"
#include "app/module.hpp"
#include "framework/sql/schema.hpp"

namespace qn::bilans {

// Assessment tables come first and template tables after them, in one list that the caller owns.
// The module hands this function itself over, not its result, so the list is built when it is
// called.
std::vector<sql::Table> bilans_module_tables() {
  auto tables = models::bilan_tables();
  for (auto& t : models::bilan_template_tables()) tables.push_back(std::move(t));
  return tables;
}

http::PageGroup make_group(std::shared_ptr<sql::Database> db, std::shared_ptr<const tmpl::Environment> pages,
                           const config::Config& config, std::shared_ptr<services::RedisService> redis,
                           std::shared_ptr<services::StorageService> storage,
                           std::shared_ptr<services::StoragePathService> storage_paths,
                           std::shared_ptr<services::EncryptionService> file_cipher,
                           std::shared_ptr<services::EmailService> email, std::shared_ptr<ai::AIService> ai,
                           std::shared_ptr<services::office::OfficeSecurity> office,
                           std::shared_ptr<services::OfficeConversionService> conversion,
                           std::shared_ptr<services::DocxService> docx,
                           std::shared_ptr<services::OnlyOfficeBuilderService> builder,
                           std::shared_ptr<bilans::BilanService> bilan_service) {
  // The guard and the group both need `db` and `redis`, so these two are copied while the services
  // used once are moved.
  const web::Guard guard(db, redis);
  // `config` goes in by address, so it must outlive whatever keeps these Deps. The JSON policy is
  // the group's default, and a route that shows a page names its own.
  BilanGroup group("bilans", db, pages,
                   Deps{&config, redis, std::move(storage), std::move(storage_paths), std::move(file_cipher),
                        std::move(email), std::move(ai), std::move(office), std::move(conversion), std::move(docx),
                        std::move(builder), std::move(bilan_service)},
                   web::Policy::json());
  // Each call adds its routes to the same group, so `build()` has to come after all of them.
  editor_routes(group, guard);
  email_routes(group, guard);
  result_file_routes(group, guard);
  print_routes(group, guard);
  ai_routes(group, guard);
  page_routes(group, guard);
  office_routes(group, guard);
  draft_routes(group, guard);
  return group.build();
}

}  // namespace qn::bilans

namespace qn::modules {

// Routes are written without the prefix: "/parametrage" is reached at "/bilans/parametrage".
Module bilans() {
  return {.name = "bilans", .group = page_group<&bilans::make_group>(), .prefix = "/bilans", .tables = bilans::bilans_module_tables};
}

}  // namespace qn::modules
