#include "app/models/support.hpp"

#include "framework/sql/model.hpp"
#include "framework/sql/schema.hpp"

namespace qn::models {

using namespace sql;

const Model<SupportTicket>& SupportTicket::fields() {
  using T = SupportTicket;
  static const Model<T> m{
      kTable,
      {{&T::id, col::id()},
       {&T::cabinet_id, col::integer("cabinet_id").not_null().refs("cabinets")},
       {&T::user_id, col::integer("user_id").not_null().refs("users")},
       {&T::assigned_agent_id, col::integer("assigned_agent_id").refs("users", OnDelete::set_null)},
       {&T::subject, col::string("subject", 255).not_null()},
       {&T::description, col::text("description").not_null()},
       {&T::category, col::string("category", 50).not_null().default_to("autre")},
       {&T::status, col::string("status", 50).not_null().default_to("open")},
       {&T::priority, col::string("priority", 50).not_null().default_to("medium")},
       {&T::is_live_chat, col::boolean("is_live_chat").default_to(false)},
       {&T::unread_by_user, col::boolean("unread_by_user").default_to(false)},
       {&T::unread_by_agent, col::boolean("unread_by_agent").default_to(true)},
       field(&T::created_at, col::date_time("created_at").not_null()).insert_only(),
       {&T::updated_at, col::date_time("updated_at").not_null()},
       {&T::resolved_at, col::date_time("resolved_at")},
       {&T::closed_at, col::date_time("closed_at")}},
      {},
      {{"idx_support_ticket_cabinet", {"cabinet_id"}},
       {"idx_support_ticket_user", {"user_id"}},
       {"idx_support_ticket_status", {"status"}},
       {"idx_support_ticket_agent", {"assigned_agent_id"}},
       {"idx_support_ticket_created", {"created_at"}}}};
  return m;
}

std::vector<Table> support_tables() { return {SupportTicket::fields().table()}; }

}  // namespace qn::models
