#pragma once
// The `taches` page group: its services, the guard of a task every route that reaches one uses, and
// the route tables of its areas (the board, the task pages, the automatic rules), each in a file of its
// own. Rows are tried in order: the areas with literal segments come before `/<int:tache_id>`.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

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
// Routes the board's script and a plain form both post to: the script's call (a body declared JSON) is
// answered as by script_policy(), a form by the message flashed and a redirect to `endpoint`.
web::Policy script_or_page(std::string endpoint);

// The task of the path parameter `tache_id` in the user's practice; missing or another practice's:
// 404, as a missing one.
web::Checks task_guard(const web::Guard& guard);
// The `taches` right of the route (SuperAdmin and Admin pass; others need the row, else the audit row
// and the 403 page).
web::Checks taches_right(const web::Guard& guard, const char* action);

// Whether a request counts as JSON for the routes that answer either JSON or a redirect: a body
// declared as JSON.
bool json_request(const TachePage& page);

// The reorder body's list `member` of {id, order}: missing, empty or no JSON object: "Données manquantes";
// an item that is not an object of whole numbers (order 0 to 1,000,000), or more than 500 items:
// "Données invalides".
std::vector<std::pair<std::int64_t, std::int64_t>> read_orders(const nlohmann::json* body, const char* member);
// A list of ids of a JSON body: absent or null gives an empty list; anything but an array of at most
// 500 whole numbers: UserError(`refusal`, 400).
std::vector<std::int64_t> read_ids(const nlohmann::json& body, const char* member, const char* refusal);
// A whole number of a JSON member: an integer, or a text holding one.
std::optional<std::int64_t> member_number(const nlohmann::json& v);

// The rule pages (/regles...) and the scheduler's rule check (/sync/check_automatic_rules).
void rule_routes(TacheGroup& group, const web::Guard& guard);
// The board page and its patient chooser's search.
void board_routes(TacheGroup& group, const web::Guard& guard);
// Creation, quick creation, edit, move, completion and deletion of a task.
void task_routes(TacheGroup& group, const web::Guard& guard);
// The column and label pages.
void column_routes(TacheGroup& group, const web::Guard& guard);
void label_routes(TacheGroup& group, const web::Guard& guard);
// A task's subtasks: creation, edit, toggle and deletion.
void subtask_routes(TacheGroup& group, const web::Guard& guard);
// Search, statistics and the CSV export.
void search_routes(TacheGroup& group, const web::Guard& guard);
// The board script's reads and edits under /api.
void api_routes(TacheGroup& group, const web::Guard& guard);

}  // namespace qn::taches
