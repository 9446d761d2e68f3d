#include "app/models/audit.hpp"

#include "app/models/tables.hpp"
#include "framework/sql/schema.hpp"

namespace qn::models {
namespace {

using namespace qn::sql;

}  // namespace

void register_audit_tables() {
  auto& r = TableRegistry::instance();
  // The acting user's rows stay when the user is deleted (the history outlives the account), with the
  // reference emptied; otherwise no user who ever signed in could be deleted.
  r.add(Table{
    "audit_logs",
    {col::id(), col::integer("cabinet_id").refs("cabinets"), col::integer("user_id").refs("users", OnDelete::set_null),
     col::string("action", 100).not_null(), col::string("resource_type", 50), col::integer("resource_id"),
     col::text("details"), col::string("ip_address", 45), col::string("user_agent", 255), col::date_time("timestamp")},
    {},
    {{"idx_audit_cabinet_user_timestamp", {"cabinet_id", "user_id", "timestamp"}},
     {"idx_audit_cabinet_resource", {"cabinet_id", "resource_type", "resource_id"}},
     {"idx_audit_cabinet_action", {"cabinet_id", "action"}}}});
  r.add(Table{
    "security_events",
    {col::id(), col::string("event_type", 50).not_null(), col::string("severity", 20).not_null(),
     col::integer("user_id").refs("users", OnDelete::set_null), col::string("ip_address", 45),
     col::string("user_agent", 255), col::text("description").not_null(), col::text("event_metadata"),
     col::boolean("resolved").default_to(false), col::integer("resolved_by").refs("users", OnDelete::set_null),
     col::date_time("resolved_at"), col::date_time("timestamp")}});
}


AuditLog AuditLog::from_row(const Row& r) {
  AuditLog a;
  a.id = r.get<std::int64_t>("id");
  a.cabinet_id = r.opt<std::int64_t>("cabinet_id");
  a.user_id = r.opt<std::int64_t>("user_id");
  a.action = r.get<std::string>("action");
  a.resource_type = r.opt<std::string>("resource_type");
  a.resource_id = r.opt<std::int64_t>("resource_id");
  a.details = r.opt<std::string>("details");
  a.ip_address = r.opt<std::string>("ip_address");
  a.user_agent = r.opt<std::string>("user_agent");
  a.timestamp = r.opt<Timestamp>("timestamp").value_or(Timestamp{});
  return a;
}

SecurityEvent SecurityEvent::from_row(const Row& r) {
  SecurityEvent e;
  e.id = r.get<std::int64_t>("id");
  e.event_type = r.get<std::string>("event_type");
  e.severity = r.get<std::string>("severity");
  e.user_id = r.opt<std::int64_t>("user_id");
  e.ip_address = r.opt<std::string>("ip_address");
  e.user_agent = r.opt<std::string>("user_agent");
  e.description = r.get<std::string>("description");
  e.event_metadata = r.opt<std::string>("event_metadata");
  e.resolved = r.opt<bool>("resolved").value_or(false);
  e.resolved_by = r.opt<std::int64_t>("resolved_by");
  e.resolved_at = r.opt<Timestamp>("resolved_at");
  e.timestamp = r.opt<Timestamp>("timestamp").value_or(Timestamp{});
  return e;
}

}  // namespace qn::models
