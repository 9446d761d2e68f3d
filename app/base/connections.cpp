/*
 * Holds at most one pooled session: session() opens it on first use and hands back the same one
 * until release() destroys it.
 */
#include "app/base/connections.hpp"

#include <stdexcept>

#include "framework/sql/database.hpp"

namespace qn::services {

void require_nothing_pending(const sql::Session& s) {
  if (s.in_transaction())
    throw std::logic_error("connexion rendue avec une écriture non validée avant un appel extérieur");
}

void release_unless_pending(Connections& connections, const sql::Session& session) {
  if (!session.in_transaction()) connections.release();
}

PooledConnections::PooledConnections(sql::Database& db) : db_(db) {}
PooledConnections::~PooledConnections() = default;

sql::Session& PooledConnections::session() {
  if (!held_) held_ = std::make_unique<sql::Session>(db_.session());
  return *held_;
}

void PooledConnections::release() {
  if (!held_) return;
  // Checked before the reset: when it throws, the session stays held and its write can still be
  // committed.
  require_nothing_pending(*held_);
  held_.reset();
}

}  // namespace qn::services
