// The connections of a caller that keeps its own session (a command, a batch, a test): the mail service's
// contract is checked the same way (nothing pending before a mail), but the connection stays held.
#pragma once

#include "app/base/connections.hpp"
#include "framework/sql/database.hpp"

namespace qn::services {

class HeldSession final : public Connections {
 public:
  explicit HeldSession(sql::Session& s) : s_(s) {}
  sql::Session& session() override { return s_; }
  void release() override { require_nothing_pending(s_); }

 private:
  sql::Session& s_;
};

}  // namespace qn::services
