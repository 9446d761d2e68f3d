// Support: a practice user's request for help (support_tickets), as the header notifications read it. The
// support desk's messages, status history and agents come with the support pages.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "framework/sql/value.hpp"

namespace qn::sql {
struct Table;
template <typename T>
class Model;
}  // namespace qn::sql

namespace qn::models {

struct SupportTicket {
  static constexpr const char* kModelName = "SupportTicket";
  static constexpr const char* kTable = "support_tickets";
  std::int64_t id = 0;
  std::int64_t cabinet_id = 0;
  std::int64_t user_id = 0;  // the practice's user who opened it
  std::optional<std::int64_t> assigned_agent_id;
  std::string subject;  // at most 255 characters
  std::string description;
  std::string category = "autre";
  std::string status = "open";      // "open", "pending", "in_progress", "resolved" or "closed"
  std::string priority = "medium";  // "low", "medium", "high" or "urgent"
  std::optional<bool> is_live_chat = false;
  std::optional<bool> unread_by_user = false;  // an answer waits for the practice side
  std::optional<bool> unread_by_agent = true;  // practice input waits for the support agents
  sql::Timestamp created_at{};  // UTC
  sql::Timestamp updated_at{};  // UTC, renewed on every write of the row
  std::optional<sql::Timestamp> resolved_at, closed_at;

  static const sql::Model<SupportTicket>& fields();
};

std::vector<sql::Table> support_tables();  // support_tickets

}  // namespace qn::models
