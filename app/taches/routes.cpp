// The `taches` page group (the practice's task board) and its module entry.
#include <charconv>

#include <nlohmann/json.hpp>

#include "app/module.hpp"
#include "app/taches/board_queries.hpp"
#include "app/taches/board_service.hpp"
#include "app/taches/group.hpp"
#include "framework/http/request.hpp"
#include "framework/http/user_error.hpp"
#include "framework/sql/schema.hpp"

namespace qn::taches {

web::Policy script_policy() {
  auto p = web::Policy::json(web::success_message_envelope);
  p.fixed_status = 200;
  return p;
}

web::Policy script_or_page(std::string endpoint) {
  auto p = script_policy();
  // The endpoint is the only difference from `script_policy()`, so a change to the envelope or the
  // status there reaches these routes too.
  p.endpoint = std::move(endpoint);
  return p;
}

web::Checks task_guard(const web::Guard& guard) {
  return guard.record<models::Tache>("tache_id", {{}, {}, {}, {}, 404});
}

web::Checks taches_right(const web::Guard& guard, const char* action) { return guard.permission("taches", action); }

bool json_request(const TachePage& page) { return page.req.is_json(); }

// Text must be a whole number from end to end: "42" and "-3" are read, while "", " 42", "+3",
// "42px" and a number too large for 64 bits give nothing. A JSON 4.0 is a float and gives nothing
// either.
std::optional<std::int64_t> member_number(const nlohmann::json& v) {
  if (v.is_number_integer()) return v.get<std::int64_t>();
  if (v.is_string()) {
    const auto& t = v.get_ref<const std::string&>();
    std::int64_t out = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    if (!t.empty() && ec == std::errc() && end == t.data() + t.size()) return out;
  }
  return std::nullopt;
}

std::vector<std::pair<std::int64_t, std::int64_t>> read_orders(const nlohmann::json* body, const char* member) {
  if (!body || !body->is_object()) throw http::UserError("Données manquantes");
  const auto it = body->find(member);
  // An empty list counts as missing data, but a member of another type, such as a text, falls
  // through to the next line and is refused as invalid.
  if (it == body->end() || it->is_null() || (it->is_array() && it->empty())) throw http::UserError("Données manquantes");
  if (!it->is_array() || it->size() > 500) throw http::UserError("Données invalides");
  std::vector<std::pair<std::int64_t, std::int64_t>> out;
  for (const auto& item : *it) {
    if (!item.is_object() || !item.contains("id") || !item.contains("order")) throw http::UserError("Données invalides");
    const auto id = member_number(item["id"]);
    const auto order = member_number(item["order"]);
    // Both bounds are allowed. {"id": "7", "order": 0} gives the pair (7, 0); an order of -1
    // refuses the whole list, since no partial result is returned.
    if (!id || !order || *order < 0 || *order > 1'000'000) throw http::UserError("Données invalides");
    // Pairs keep the body's order, and repeated ids are kept as sent.
    out.emplace_back(*id, *order);
  }
  return out;
}

std::vector<std::int64_t> read_ids(const nlohmann::json& body, const char* member, const char* refusal) {
  std::vector<std::int64_t> out;
  // `find` on a JSON value that is not an object returns `end()`, so such a body gives the empty
  // list rather than a refusal.
  const auto it = body.find(member);
  if (it == body.end() || it->is_null()) return out;
  if (!it->is_array() || it->size() > 500) throw http::UserError(refusal);
  for (const auto& v : *it) {
    // Stricter than `member_number`: the text "7" is refused here, and one bad item refuses the
    // whole list.
    if (!v.is_number_integer()) throw http::UserError(refusal);
    out.push_back(v.get<std::int64_t>());
  }
  return out;
}

http::PageGroup make_group(std::shared_ptr<sql::Database> db, std::shared_ptr<const tmpl::Environment> pages,
                           std::shared_ptr<services::RedisService> redis,
                           std::shared_ptr<services::StoragePathService> storage) {
  // The guard and `watch_task_writes` both need `redis`, so they come before the group, where the
  // pointer is moved into `Deps` and left empty.
  const web::Guard guard(db, redis);
  watch_task_writes(redis);
  TacheGroup group("taches", db, pages,
                   Deps{std::move(redis), std::make_shared<BoardService>(std::move(storage))},
                   web::Policy::redirect("taches.index"));
  rule_routes(group, guard);
  column_routes(group, guard);
  label_routes(group, guard);
  search_routes(group, guard);
  api_routes(group, guard);
  board_routes(group, guard);
  task_routes(group, guard);
  subtask_routes(group, guard);
  return group.build();
}

}  // namespace qn::taches

namespace qn::modules {

Module taches() {
  return {.name = "taches", .group = page_group<&taches::make_group>(), .prefix = "/taches", .tables = models::tache_tables};
}

}  // namespace qn::modules
