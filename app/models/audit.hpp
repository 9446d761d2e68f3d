// The two append-only records of what happens: audit rows and security events.
// They are written through the audit service (app/services/audit_service.hpp).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "framework/sql/value.hpp"

namespace qn::sql {
template <typename T>
class Model;
}

namespace qn::models {

using sql::Timestamp;

struct AuditLog {
  std::int64_t id = 0;
  std::optional<std::int64_t> cabinet_id;
  std::optional<std::int64_t> user_id;
  std::string action;
  std::optional<std::string> resource_type;
  std::optional<std::int64_t> resource_id;
  std::optional<std::string> details;
  std::optional<std::string> ip_address;
  std::optional<std::string> user_agent;
  Timestamp timestamp{};

  static const sql::Model<AuditLog>& fields();
  static AuditLog from_row(const sql::Row& r);
};

struct SecurityEvent {
  std::int64_t id = 0;
  std::string event_type;  // failed_login_attempts, suspicious_access
  std::string severity;    // medium, high
  std::optional<std::int64_t> user_id;
  std::optional<std::string> ip_address;
  std::optional<std::string> user_agent;
  std::string description;
  std::optional<std::string> event_metadata;  // a JSON object as text
  bool resolved = false;
  std::optional<std::int64_t> resolved_by;
  std::optional<Timestamp> resolved_at;
  Timestamp timestamp{};

  static const sql::Model<SecurityEvent>& fields();
  static SecurityEvent from_row(const sql::Row& r);
};

}  // namespace qn::models
