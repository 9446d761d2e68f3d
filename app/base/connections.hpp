// How a service that calls outside the program (an AI provider, a mail server) holds the database: it
// reads through session(), gives the connection back with release() before the call, and takes a fresh
// one with session() for its writes, so a call that takes minutes keeps no connection from the other
// requests. The page kit hands the request's own (web::PageBase::connections); commands and tests use a
// PooledConnections.
#pragma once

#include <memory>

namespace qn::sql {
class Database;
class Session;
}  // namespace qn::sql

namespace qn::services {

class Connections {
 public:
  virtual ~Connections() = default;
  // The session held, or a new one from the pool.
  virtual sql::Session& session() = 0;
  // Gives the held session (if any) back to the pool. Throws std::logic_error while it holds an
  // uncommitted write: whoever wrote before the call commits (or rolls back) first.
  virtual void release() = 0;
};

class PooledConnections final : public Connections {
 public:
  explicit PooledConnections(sql::Database& db);
  ~PooledConnections() override;
  sql::Session& session() override;
  void release() override;

 private:
  sql::Database& db_;
  std::unique_ptr<sql::Session> held_;
};

// The check of release(): throws std::logic_error when `s` holds an open transaction.
void require_nothing_pending(const sql::Session& s);

// Gives `session` (the one `connections` holds) back before slow work of the process's own (a password
// hash waits for its slot and then works on 64 MiB), unless it holds a write still to commit, which keeps
// it: a flood of such work then never holds the pool from the other requests.
void release_unless_pending(Connections& connections, const sql::Session& session);

}  // namespace qn::services
