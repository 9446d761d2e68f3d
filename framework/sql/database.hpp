// The database: a pool of SOCI connections to PostgreSQL or SQLite behind one interface, and the
// unit of work (Session) through which every statement runs, timed and reported to the statement hook.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "framework/sql/database_url.hpp"
#include "framework/sql/errors.hpp"
#include "framework/sql/value.hpp"

namespace soci {
class session;
}

namespace qn::sql {

struct PoolOptions {
  int size = 20;             // connections kept open
  int max_overflow = 40;     // further connections opened under load
  int overflow_idle_seconds = 60;  // an overflow connection unused this long is closed
  int timeout_seconds = 30;  // longest wait for a free connection before failing
  int recycle_seconds = 3600;  // a connection older than this is replaced before hand-out
  int connect_timeout = 10;
  int sqlite_busy_timeout = 20;
  std::string application_name = "Quillarion";
};

class Database;
struct Connection;

enum class TxMode {
  deferred,   // SQLite BEGIN (takes the write lock at the first write)
  immediate,  // SQLite BEGIN IMMEDIATE: the write lock at once, serialising writers
};

// A unit of work on one pooled connection. A transaction begins by itself before the first statement
// that is not a plain read (or explicitly with begin()); commit() ends it. Whatever is still
// uncommitted when the session is given back is rolled back, so a failed request leaves nothing half
// written. Not thread-safe: one session belongs to one thread at a time.
class Session {
 public:
  Session(Session&&) noexcept;
  Session& operator=(Session&&) noexcept;
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  Backend backend() const;
  bool is_postgresql() const { return backend() == Backend::postgresql; }

  // Runs a statement; answers the number of rows it changed.
  std::int64_t execute(std::string_view sql, const Params& params = {});
  std::vector<Row> query(std::string_view sql, const Params& params = {});
  std::optional<Row> query_one(std::string_view sql, const Params& params = {});
  // The first column of the first row, or nothing (no row, or a null).
  std::optional<Value> scalar(std::string_view sql, const Params& params = {});

  // INSERT INTO table (columns of params) VALUES (...) RETURNING id; answers the new id (tables with an
  // `id` key; association tables go through execute). Column names come from code, never from input;
  // they are checked as identifiers, and texts longer than a declared column are refused first.
  std::int64_t insert(std::string_view table, const Params& values);
  // INSERT ... ON CONFLICT (conflict_columns) DO NOTHING, on both databases: the row is written unless
  // one with the same values in those columns (a key or unique constraint) exists or is being written
  // by another transaction, whose row then wins. Answers the number of rows inserted (0 or 1).
  std::int64_t insert_or_ignore(std::string_view table, const Params& values,
                                const std::vector<std::string>& conflict_columns);
  // UPDATE table SET ... WHERE id = :id; answers the number of rows changed.
  std::int64_t update(std::string_view table, std::int64_t id, const Params& values);

  void begin(TxMode mode = TxMode::deferred);
  void commit();    // no-op without an open transaction
  void rollback();  // no-op without an open transaction
  bool in_transaction() const;

  // Serialises a critical section on one row: opens a transaction when none is open (BEGIN IMMEDIATE
  // on SQLite, where the whole database is locked for writing), and on PostgreSQL takes the row's lock
  // with SELECT ... FOR UPDATE. The lock lasts until commit() or rollback(). Answers whether the row exists.
  bool lock_row(std::string_view table, std::int64_t id);
  // The same for a table whose key is a text (a UUID).
  bool lock_row(std::string_view table, std::string_view id);

  // The SOCI session, for code that needs the driver itself (include SOCI in the .cpp only).
  // Statements run through it bypass the statement hook and the automatic transaction.
  soci::session& raw();

 private:
  friend class Database;
  Session(std::shared_ptr<Database> db, std::unique_ptr<Connection> conn);
  void release() noexcept;
  void autobegin(std::string_view sql);

  std::shared_ptr<Database> db_;
  std::unique_ptr<Connection> conn_;
};

// Owns the pool. Create with Database::open; share with std::shared_ptr.
class Database : public std::enable_shared_from_this<Database> {
 public:
  static std::shared_ptr<Database> open(const std::string& url, PoolOptions options = {});
  ~Database();

  Backend backend() const { return url_.backend; }
  const PoolOptions& options() const { return options_; }

  // A connection from the pool, tested before hand-out. Throws DatabaseError (connection_lost when the
  // database cannot be reached, operational when the pool stays exhausted past its wait).
  Session session();

  // Runs fn(session) inside a transaction and commits; rolls back and rethrows on an exception.
  template <typename F>
  auto transaction(F&& fn, TxMode mode = TxMode::deferred) {
    Session s = session();
    s.begin(mode);
    if constexpr (std::is_void_v<decltype(fn(s))>) {
      fn(s);
      s.commit();
    } else {
      auto r = fn(s);
      s.commit();
      return r;
    }
  }

  // Open connections (in use and idle), for tests and diagnostics.
  int open_connections() const;
  int idle_connections() const;
  // Closes the overflow connections idle past their time (otherwise closed only when the pool is next
  // used) and has each idle SQLite connection drop the pages it keeps in its own cache: for a process gone
  // quiet, whose next request reads them again from the system's file cache. Answers when the next idle
  // overflow connection comes to its time, if one stays open.
  std::optional<std::chrono::steady_clock::time_point> release_idle_memory();

  struct Stats {
    int open = 0;
    int idle = 0;
    int waiting = 0;          // requests queued for a connection now
    int most_open = 0;        // the highest count of open connections so far
    std::uint64_t opened = 0;   // connections opened so far
    std::uint64_t closed = 0;   // connections closed so far
    std::uint64_t waited = 0;   // hand-outs that queued first
    std::uint64_t refused = 0;  // refusals (PoolExhausted)
    std::chrono::milliseconds longest_wait{0};  // the longest a hand-out or refusal waited in the queue
  };
  Stats stats() const;

 private:
  friend class Session;
  struct Pool;
  Database(DatabaseUrl url, PoolOptions options);
  std::unique_ptr<Connection> acquire();
  void give_back(std::unique_ptr<Connection> conn) noexcept;
  void take_expired_overflow(std::chrono::steady_clock::time_point now, std::vector<std::unique_ptr<Connection>>& out);
  std::unique_ptr<Connection> connect();

  DatabaseUrl url_;
  PoolOptions options_;
  std::unique_ptr<Pool> pool_;
};

// Called on a thread about to wait for a connection (true) and again when its wait ends (false); the HTTP
// server hands the thread's event loop to a spare thread meanwhile. One listener per process.
using PoolWaitListener = void (*)(bool waiting);
void set_pool_wait_listener(PoolWaitListener listener);

// Database::release_idle_memory on every database open in the process (its memory return once quiet);
// answers the earliest time one of them has another overflow connection to close.
std::optional<std::chrono::steady_clock::time_point> release_idle_memory();

// The French text shown to a user for a database failure (the driver's text goes to the log only).
std::string user_message(const DatabaseError& e);

}  // namespace qn::sql
