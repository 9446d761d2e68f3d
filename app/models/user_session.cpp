/*
 * Binds UserSession to the table user_sessions and makes the text of its random key. One field
 * list gives the table definition, its indexes and the reading of rows, so a member added to the
 * struct is neither stored nor loaded until it has an entry there.
 */
#include "app/models/user_session.hpp"

#include <cstdio>

#include "app/models/tables.hpp"
#include "framework/crypto/crypto.hpp"
#include "framework/sql/model.hpp"

namespace qn::models {

using namespace qn::sql;

const Model<UserSession>& UserSession::fields() {
  // Built on the first call and kept for the life of the process, so callers may hold the
  // reference.
  static const Model<UserSession> m{
      "user_sessions",
      {{&UserSession::id, col::string("id", 36).primary()},
       {&UserSession::user_id, col::integer("user_id").not_null().refs("users", OnDelete::cascade)},
       {&UserSession::cabinet_id, col::integer("cabinet_id").refs("cabinets")},
       {&UserSession::ip_address, col::string("ip_address", 45).not_null()},
       {&UserSession::user_agent, col::text("user_agent")},
       {&UserSession::created_at, col::date_time("created_at").not_null()},
       {&UserSession::last_activity, col::date_time("last_activity").not_null()},
       {&UserSession::expires_at, col::date_time("expires_at").not_null()},
       {&UserSession::is_active, col::boolean("is_active").not_null().default_to(true)},
       {&UserSession::logout_time, col::date_time("logout_time")}},
      {},
      {{"idx_user_session_active", {"user_id", "is_active"}},
       {"idx_cabinet_session_active", {"cabinet_id", "is_active"}},
       {"idx_session_last_activity", {"last_activity"}},
       {"idx_session_expires", {"expires_at"}}}};
  return m;
}

std::vector<Table> user_session_tables() { return {UserSession::fields().table()}; }

UserSession UserSession::from_row(const Row& r) { return fields().from_row(r); }

std::string new_uuid4() {
  crypto::Bytes b = crypto::random_bytes(16);
  // The version goes in the high half of byte 6 (0xAB becomes 0x4B), the variant in the top two
  // bits of byte 8 (0xFF becomes 0xBF).
  b[6] = static_cast<std::uint8_t>((b[6] & 0x0F) | 0x40);
  b[8] = static_cast<std::uint8_t>((b[8] & 0x3F) | 0x80);
  const std::string hex = crypto::hex_lower(b);
  // 32 hex digits and four hyphens make 36 characters, the width of the id column.
  return hex.substr(0, 8) + "-" + hex.substr(8, 4) + "-" + hex.substr(12, 4) + "-" + hex.substr(16, 4) + "-" +
         hex.substr(20, 12);
}

}  // namespace qn::models
