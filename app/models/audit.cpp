#include "app/models/audit.hpp"

#include "app/models/tables.hpp"
#include "framework/sql/model.hpp"

namespace qn::models {

using namespace qn::sql;

// The acting user's rows stay when the user is deleted (the history outlives the account), with the
// reference emptied; otherwise no user who ever signed in could be deleted.
const Model<AuditLog>& AuditLog::fields() {
  static const Model<AuditLog> m{
      "audit_logs",
      {{&AuditLog::id, col::id()},
       {&AuditLog::cabinet_id, col::integer("cabinet_id").refs("cabinets")},
       {&AuditLog::user_id, col::integer("user_id").indexed().refs("users", OnDelete::set_null)},
       {&AuditLog::action, col::string("action", 100).not_null()},
       {&AuditLog::resource_type, col::string("resource_type", 50)},
       {&AuditLog::resource_id, col::integer("resource_id")},
       {&AuditLog::details, col::text("details")},
       {&AuditLog::ip_address, col::string("ip_address", 45)},
       {&AuditLog::user_agent, col::string("user_agent", 255)},
       {&AuditLog::timestamp, col::date_time("timestamp")}},
      {},
      {{"idx_audit_cabinet_user_timestamp", {"cabinet_id", "user_id", "timestamp"}},
       {"idx_audit_cabinet_resource", {"cabinet_id", "resource_type", "resource_id"}},
       {"idx_audit_cabinet_action", {"cabinet_id", "action"}},
       // The back office's log across practices in its order (newest first, then the highest id), whole
       // and by action name: a page, its offset and the export's next batch are read from the index
       // alone, without sorting rows of equal times. The action beside the order lets a filter on
       // several action names, and the day's figures per action, be read from the index too.
       {"idx_audit_log_order", {"timestamp", "id", "action"}},
       {"idx_audit_action_timestamp_id", {"action", "timestamp", "id"}}}};
  return m;
}

const Model<SecurityEvent>& SecurityEvent::fields() {
  static const Model<SecurityEvent> m{
      "security_events",
      {{&SecurityEvent::id, col::id()},
       {&SecurityEvent::event_type, col::string("event_type", 50).not_null()},
       {&SecurityEvent::severity, col::string("severity", 20).not_null()},
       {&SecurityEvent::user_id, col::integer("user_id").indexed().refs("users", OnDelete::set_null)},
       {&SecurityEvent::ip_address, col::string("ip_address", 45)},
       {&SecurityEvent::user_agent, col::string("user_agent", 255)},
       {&SecurityEvent::description, col::text("description").not_null()},
       {&SecurityEvent::event_metadata, col::text("event_metadata")},
       {&SecurityEvent::resolved, col::boolean("resolved").default_to(false)},
       {&SecurityEvent::resolved_by, col::integer("resolved_by").indexed().refs("users", OnDelete::set_null)},
       {&SecurityEvent::resolved_at, col::date_time("resolved_at")},
       {&SecurityEvent::timestamp, col::date_time("timestamp")}}};
  return m;
}

std::vector<Table> audit_tables() { return {AuditLog::fields().table(), SecurityEvent::fields().table()}; }

AuditLog AuditLog::from_row(const Row& r) { return fields().from_row(r); }

SecurityEvent SecurityEvent::from_row(const Row& r) { return fields().from_row(r); }

}  // namespace qn::models
