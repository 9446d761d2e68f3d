#pragma once
// The `taches` page group: its services, the guard of a task every route that reaches one uses, and
// the route tables of its areas (the board, the task pages, the automatic rules), each in a file of its
// own. Rows are tried in order: the areas with literal segments come before `/<int:tache_id>`.
#include <memory>

#include "app/models/tache.hpp"
#include "app/web/page.hpp"

namespace qn::services {
class RedisService;
class StoragePathService;
}  // namespace qn::services

namespace qn::taches {

class BoardService;

struct Deps {
  std::shared_ptr<services::RedisService> redis;
  std::shared_ptr<BoardService> board;
};
using TachePage = web::Page<Deps>;
using TacheGroup = web::Group<Deps>;

// The JSON answers of the board's script: 200 with `success` false and the French `message`.
web::Policy script_policy();

// The task of the path parameter `tache_id` in the user's practice; missing or another practice's:
// 404, as a missing one.
web::Checks task_guard(const web::Guard& guard);
// The `taches` right of the route (SuperAdmin and Admin pass; others need the row, else the audit row
// and the 403 page).
web::Checks taches_right(const web::Guard& guard, const char* action);

// Whether a request counts as JSON for the routes that answer either JSON or a redirect: a body
// declared as JSON.
bool json_request(const TachePage& page);

// The rule pages (/regles...) and the scheduler's rule check (/sync/check_automatic_rules).
void rule_routes(TacheGroup& group, const web::Guard& guard);
// The board page and its patient chooser's search.
void board_routes(TacheGroup& group, const web::Guard& guard);
// Creation, quick creation, edit, move, completion and deletion of a task.
void task_routes(TacheGroup& group, const web::Guard& guard);

}  // namespace qn::taches
