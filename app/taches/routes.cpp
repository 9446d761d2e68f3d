// The `taches` page group (the practice's task board) and its module entry.
#include "app/module.hpp"
#include "app/taches/board_service.hpp"
#include "app/taches/group.hpp"
#include "framework/http/request.hpp"
#include "framework/sql/schema.hpp"

namespace qn::taches {

web::Policy script_policy() {
  auto p = web::Policy::json(web::success_message_envelope);
  p.fixed_status = 200;
  return p;
}

web::Checks task_guard(const web::Guard& guard) {
  return guard.record<models::Tache>("tache_id", {{}, {}, {}, {}, 404});
}

web::Checks taches_right(const web::Guard& guard, const char* action) { return guard.permission("taches", action); }

bool json_request(const TachePage& page) { return page.req.is_json(); }

http::PageGroup make_group(std::shared_ptr<sql::Database> db, std::shared_ptr<const tmpl::Environment> pages,
                           std::shared_ptr<services::RedisService> redis,
                           std::shared_ptr<services::StoragePathService> storage) {
  const web::Guard guard(db, redis);
  TacheGroup group("taches", db, pages,
                   Deps{std::move(redis), std::make_shared<BoardService>(std::move(storage))},
                   web::Policy::redirect("taches.index"));
  rule_routes(group, guard);
  board_routes(group, guard);
  task_routes(group, guard);
  return group.build();
}

}  // namespace qn::taches

namespace qn::modules {

Module taches() {
  return {.name = "taches", .group = page_group<&taches::make_group>(), .prefix = "/taches", .tables = models::tache_tables};
}

}  // namespace qn::modules
