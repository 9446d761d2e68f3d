#include "framework/sql/database.hpp"

#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>
#include <soci/sqlite3/soci-sqlite3.h>

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cctype>
#include <charconv>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "framework/log/logging.hpp"
#include "framework/log/outage.hpp"
#include "framework/sql/pool_errors.hpp"
#include "framework/sql/schema.hpp"
#include "framework/sql/statement_hook.hpp"
#include "framework/text/utf8.hpp"

using namespace sqlite_api;  // SOCI wraps the SQLite C API in this namespace

namespace qn::sql {

// SQLite's single writer, queued in this process: the write transactions of the pool's connections take
// their turn in arrival order, each waiter asleep until its turn (no polling, no newer arrival taking
// the lock first). A waiter that has not had its turn after kTurnWait goes on to SQLite's own busy
// handling, so that the layer fails no differently from before (another process, a held lock).
class WriterQueue {
 public:
  static constexpr auto kTurnWait = std::chrono::seconds(1);

  bool enter() {
    std::unique_lock lock(mutex_);
    if (!held_ && waiting_.empty()) return held_ = true;
    Waiter me;
    waiting_.push_back(&me);
    const bool turn = me.cv.wait_for(lock, kTurnWait, [&] { return me.turn; });
    if (!turn) {
      waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &me));
      if (!held_) pass_locked();
      return false;
    }
    return true;
  }

  void leave() {
    std::lock_guard lock(mutex_);
    held_ = false;
    pass_locked();
  }

 private:
  struct Waiter {
    std::condition_variable cv;
    bool turn = false;
  };
  void pass_locked() {
    if (waiting_.empty()) return;
    Waiter* next = waiting_.front();
    waiting_.pop_front();
    held_ = true;
    next->turn = true;
    next->cv.notify_one();
  }

  std::mutex mutex_;
  bool held_ = false;
  std::deque<Waiter*> waiting_;
};

// PostgreSQL: the statements a connection has prepared, by their text (the code's own, placeholders numbered),
// most recently used first. A text is prepared at its second use, so that one-off texts (generated lists,
// the schema's statements) never fill the cache; past kSize statements the least recently used is
// deallocated. The cache lives and dies with its connection: a replaced or lost connection starts empty.
class PlanCache {
 public:
  static constexpr std::size_t kSize = 256;
  static constexpr std::size_t kSeen = 1024;  // texts run once, remembered by their hash

  // The statement prepared for this text, or nullptr; a hit becomes the most recently used.
  const std::string* find(const std::string& text) {
    const auto it = by_text_.find(text);
    if (it == by_text_.end()) return nullptr;
    order_.splice(order_.begin(), order_, it->second.at);
    return &it->second.name;
  }

  // True when the text ran before (and is worth preparing now); remembers it otherwise.
  bool seen_before(const std::string& text) {
    const std::size_t h = std::hash<std::string>{}(text);
    if (seen_.count(h)) return true;
    if (seen_order_.size() >= kSeen) {
      seen_.erase(seen_order_.front());
      seen_order_.pop_front();
    }
    seen_.insert(h);
    seen_order_.push_back(h);
    return false;
  }

  std::string next_name() { return "qn_" + std::to_string(++counter_); }

  // Records a prepared statement; the least recently used beyond the bound goes to `to_close`.
  void add(const std::string& text, std::string name) {
    if (by_text_.size() >= kSize) {
      const std::string* oldest = order_.back();
      auto it = by_text_.find(*oldest);
      to_close.push_back(std::move(it->second.name));
      order_.pop_back();
      by_text_.erase(it);
    }
    auto [it, added] = by_text_.emplace(text, Entry{std::move(name), {}});
    order_.push_front(&it->first);
    it->second.at = order_.begin();
  }

  // Drops the statement prepared for this text (its plan no longer fits the tables); it is deallocated later.
  void forget(const std::string& text) {
    const auto it = by_text_.find(text);
    if (it == by_text_.end()) return;
    to_close.push_back(std::move(it->second.name));
    order_.erase(it->second.at);
    by_text_.erase(it);
  }

  std::vector<std::string> to_close;  // names to DEALLOCATE once the connection can run a statement

 private:
  struct Entry {
    std::string name;
    std::list<const std::string*>::iterator at;
  };
  std::unordered_map<std::string, Entry> by_text_;
  std::list<const std::string*> order_;  // keys of by_text_, most recently used first
  std::unordered_set<std::size_t> seen_;
  std::deque<std::size_t> seen_order_;
  std::uint64_t counter_ = 0;
};

struct Connection {
  WriterQueue* writers = nullptr;  // SQLite: the pool's queue, outliving its connections
  bool writer_turn = false;        // this connection's write transaction holds the queue's turn
  soci::session session;
  std::chrono::steady_clock::time_point opened = std::chrono::steady_clock::now();
  std::chrono::steady_clock::time_point last_used = opened;
  std::chrono::steady_clock::time_point handed_out = opened;
  Backend backend = Backend::sqlite;
  bool in_tx = false;
  bool broken = false;
  PGconn* pg = nullptr;  // PostgreSQL: the driver's connection, for the statements the plan cache runs
  PlanCache plans;
};

// Requests that find no free connection queue in arrival order; a connection given back goes straight to
// the oldest waiter, so a newcomer never overtakes it. Overflow connections stay open while in use and a
// while after (overflow_idle_seconds): a load that needs them keeps them rather than opening and closing
// one per request.
struct Database::Pool {
  struct Waiter {
    std::condition_variable cv;
    std::unique_ptr<Connection> handed;  // a connection given back for this waiter
    bool slot = false;                   // or the right to open one (a slot freed by a closed connection)
  };

  WriterQueue writers;
  mutable std::mutex mutex;
  std::deque<std::unique_ptr<Connection>> idle;  // the most recently given back at the back
  std::deque<Waiter*> waiting;
  int open = 0;
  // How long a hand-out keeps its connection (moving average), to refuse at once a wait that could not end
  // within the bound.
  double hold_seconds = 0;
  Database::Stats stats;

  // `open` counts slots: connections open, and those being opened.
  void take_slot() {
    ++open;
    stats.most_open = std::max(stats.most_open, open);
  }
  // A freed slot goes to the oldest waiter, who opens a connection in it.
  void free_slot() {
    --open;
    if (waiting.empty()) return;
    Waiter* w = waiting.front();
    waiting.pop_front();
    take_slot();
    w->slot = true;
    w->cv.notify_one();
  }
};

namespace {

using Clock = std::chrono::steady_clock;

std::atomic<PoolWaitListener> pool_wait_listener{nullptr};

void notify_pool_wait(bool waiting) noexcept {
  if (auto l = pool_wait_listener.load(std::memory_order_acquire)) l(waiting);
}

// A connection in steady use is known to be alive; one idle longer than this is tested before hand-out.
constexpr auto kLivenessIdle = std::chrono::seconds(30);
// With every open connection in use, how long a request waits for one to come back before an overflow
// connection is opened (it is then kept while the load lasts): a request holds its connection a few
// milliseconds, and a pool grown past what the load needs only adds contention in the database.
constexpr auto kOverflowGrace = std::chrono::milliseconds(100);

// The driver's text, without the bound values SOCI appends (they may hold passwords or patient data).
std::string driver_text(const std::string& what) {
  std::string s = what;
  std::size_t from = s.find(" while ");
  if (from != std::string::npos) {
    if (auto q = s.find("\" with :", from); q != std::string::npos) s.resize(q + 1);
  }
  // PostgreSQL's DETAIL line quotes the offending values (an e-mail, a social-security number).
  if (auto d = s.find("DETAIL:"); d != std::string::npos) {
    auto end = s.find('\n', d);
    s.erase(d, end == std::string::npos ? std::string::npos : end - d + 1);
  }
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
  return s;
}

bool contains(const std::string& hay, std::string_view needle) { return hay.find(needle) != std::string::npos; }

DatabaseError classify(const soci::soci_error& e, Connection* conn) {
  const std::string msg = driver_text(e.what());
  ErrorKind kind = ErrorKind::other;
  if (auto pg = dynamic_cast<const soci::postgresql_soci_error*>(&e)) {
    const std::string st = pg->sqlstate();
    if (st == "23505") kind = ErrorKind::unique_violation;
    else if (st == "23503") kind = ErrorKind::foreign_key_violation;
    else if (st == "23502") kind = ErrorKind::not_null_violation;
    else if (st == "22001") kind = ErrorKind::value_too_long;
    else if (st == "40P01") kind = ErrorKind::deadlock;
    else if (st == "40001") kind = ErrorKind::serialization_failure;
    else if (st == "55P03") kind = ErrorKind::lock_timeout;
    else if (st.rfind("08", 0) == 0 || st == "57P01" || st == "57P02" || st == "57P03") kind = ErrorKind::connection_lost;
    else if (st.rfind("42", 0) == 0) kind = ErrorKind::programming;
    else if (st.rfind("53", 0) == 0 || st.rfind("57", 0) == 0 || st.rfind("58", 0) == 0) kind = ErrorKind::operational;
  } else if (auto lite = dynamic_cast<const soci::sqlite3_soci_error*>(&e)) {
    const int rc = lite->result() & 0xff;
    if (rc == SQLITE_CONSTRAINT) {
      if (contains(msg, "UNIQUE constraint failed") || contains(msg, "PRIMARY KEY")) kind = ErrorKind::unique_violation;
      else if (contains(msg, "FOREIGN KEY constraint failed")) kind = ErrorKind::foreign_key_violation;
      else if (contains(msg, "NOT NULL constraint failed")) kind = ErrorKind::not_null_violation;
      else if (contains(msg, "CHECK constraint failed") && contains(msg, "_len")) kind = ErrorKind::value_too_long;
    } else if (rc == SQLITE_BUSY || rc == SQLITE_LOCKED || rc == SQLITE_IOERR || rc == SQLITE_FULL ||
               rc == SQLITE_CANTOPEN || rc == SQLITE_READONLY) {
      kind = ErrorKind::operational;
    } else if (rc == SQLITE_ERROR || rc == SQLITE_RANGE || rc == SQLITE_MISMATCH) {
      kind = ErrorKind::programming;
    }
  }
  if (kind == ErrorKind::other && e.get_error_category() == soci::soci_error::connection_error) {
    kind = ErrorKind::connection_lost;
  }
  if (kind == ErrorKind::other && conn && conn->backend == Backend::postgresql && !conn->session.is_connected()) {
    kind = ErrorKind::connection_lost;
  }
  if (kind == ErrorKind::connection_lost && conn) conn->broken = true;
  return DatabaseError(kind, msg);
}

// SQLite keeps memory statistics under one process-wide mutex by default, taken on every allocation: a
// statement that allocates per row (LOWER, LIKE, a sort) then runs one at a time across the pool's
// connections (4 threads: 85 ms a query instead of 7.5 ms). Nothing reads those statistics; they are
// switched off while the program starts, before any thread opens a database.
[[maybe_unused]] const bool kSqliteWithoutMemoryStatistics = sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0) == SQLITE_OK;

// PostgreSQL's concat(): the text forms of the non-null arguments, joined without separator.
void sqlite_concat(sqlite3_context* ctx, int argc, sqlite3_value** argv) {
  std::string out;
  for (int i = 0; i < argc; ++i) {
    if (sqlite3_value_type(argv[i]) == SQLITE_NULL) continue;
    const unsigned char* t = sqlite3_value_text(argv[i]);
    if (t) out.append(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_value_bytes(argv[i])));
  }
  sqlite3_result_text(ctx, out.data(), static_cast<int>(out.size()), SQLITE_TRANSIENT);
}

void ignore_notice(void*, const char*) {}


bool is_identifier(std::string_view s) {
  if (s.empty() || s.size() > 63) return false;
  if (!std::isalpha(static_cast<unsigned char>(s[0])) && s[0] != '_') return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_') return false;
  return true;
}

std::string ident(std::string_view name) {
  if (!is_identifier(name)) throw DatabaseError(ErrorKind::programming, "identifiant SQL invalide: " + std::string(name));
  return "\"" + std::string(name) + "\"";
}

// The first word of a statement, upper-cased, after blanks and comments.
std::string first_word(std::string_view sql) {
  std::size_t i = 0;
  while (i < sql.size()) {
    if (std::isspace(static_cast<unsigned char>(sql[i]))) { ++i; continue; }
    if (sql.substr(i, 2) == "--") { auto nl = sql.find('\n', i); i = nl == std::string_view::npos ? sql.size() : nl + 1; continue; }
    if (sql.substr(i, 2) == "/*") { auto end = sql.find("*/", i + 2); i = end == std::string_view::npos ? sql.size() : end + 2; continue; }
    break;
  }
  std::string word;
  while (i < sql.size() && std::isalpha(static_cast<unsigned char>(sql[i])))
    word.push_back(static_cast<char>(std::toupper(static_cast<unsigned char>(sql[i++]))));
  return word;
}

// Statements whose first word only reads: they run without opening a transaction.
bool is_read(std::string_view sql) {
  const std::string word = first_word(sql);
  return word == "SELECT" || word == "PRAGMA" || word == "SHOW" || word == "EXPLAIN" || word == "VALUES";
}

// Texts longer than this are generated (long lists of values) and never kept prepared.
constexpr std::size_t kLongestCachedText = 16 * 1024;

// Statements run through the plan cache on PostgreSQL: one plain read or write. The schema's statements,
// settings, transaction control and texts holding several statements keep the driver's one-off path.
bool cacheable(std::string_view sql) {
  if (sql.size() > kLongestCachedText || sql.find(';') != std::string_view::npos) return false;
  const std::string word = first_word(sql);
  return word == "SELECT" || word == "INSERT" || word == "UPDATE" || word == "DELETE" || word == "WITH" ||
         word == "VALUES";
}

// Rewrites ":name" placeholders into numbered ones so that a name may appear several times, and
// collects the value bound to each occurrence. Quoted texts and PostgreSQL's "::type" casts are skipped.
struct Prepared {
  std::string sql;
  std::vector<const Value*> values;
};

// With `numbered`, the placeholders are PostgreSQL's own ("$1"), for statements sent through libpq.
Prepared prepare(std::string_view sql, const Params& params, bool numbered = false) {
  Prepared out;
  out.sql.reserve(sql.size() + 16);
  // A multi-row write names thousands of parameters: look them up by hash, the first of a name winning.
  std::unordered_map<std::string_view, const Value*> by_name;
  if (params.size() > 32) {
    by_name.reserve(params.size());
    for (const auto& [n, v] : params) by_name.emplace(n, &v);
  }
  for (std::size_t i = 0; i < sql.size();) {
    char c = sql[i];
    if (c == '\'' || c == '"') {
      auto end = sql.find(c, i + 1);
      while (end != std::string_view::npos && end + 1 < sql.size() && sql[end + 1] == c) end = sql.find(c, end + 2);
      std::size_t stop = end == std::string_view::npos ? sql.size() : end + 1;
      out.sql.append(sql.substr(i, stop - i));
      i = stop;
      continue;
    }
    if (c == ':' && i + 1 < sql.size() && sql[i + 1] == ':') {
      out.sql.append("::");
      i += 2;
      continue;
    }
    if (c == ':' && i + 1 < sql.size() && (std::isalpha(static_cast<unsigned char>(sql[i + 1])) || sql[i + 1] == '_')) {
      std::size_t j = i + 1;
      while (j < sql.size() && (std::isalnum(static_cast<unsigned char>(sql[j])) || sql[j] == '_')) ++j;
      std::string_view name = sql.substr(i + 1, j - i - 1);
      const Value* found = nullptr;
      if (!by_name.empty()) {
        if (const auto it = by_name.find(name); it != by_name.end()) found = it->second;
      } else {
        for (const auto& [n, v] : params)
          if (n == name) { found = &v; break; }
      }
      if (!found) throw DatabaseError(ErrorKind::programming, "paramètre SQL manquant: " + std::string(name));
      out.values.push_back(found);
      out.sql += numbered ? "$" : ":p";
      out.sql += std::to_string(out.values.size());
      i = j;
      continue;
    }
    out.sql.push_back(c);
    ++i;
  }
  return out;
}

// Holders whose addresses stay valid while SOCI binds them.
struct Bindings {
  std::deque<std::string> strings;
  std::deque<long long> ints;
  std::deque<double> doubles;
  std::deque<soci::indicator> inds;

  void bind(soci::statement& pt, const Value& v) {
    const auto& st = v.storage();
    if (v.is_null()) {
      strings.emplace_back();
      inds.push_back(soci::i_null);
      pt.exchange(soci::use(strings.back(), inds.back()));
    } else if (auto b = std::get_if<bool>(&st)) {
      ints.push_back(*b ? 1 : 0);
      pt.exchange(soci::use(ints.back()));
    } else if (auto i = std::get_if<std::int64_t>(&st)) {
      ints.push_back(*i);
      pt.exchange(soci::use(ints.back()));
    } else if (auto d = std::get_if<double>(&st)) {
      doubles.push_back(*d);
      pt.exchange(soci::use(doubles.back()));
    } else if (auto s = std::get_if<std::string>(&st)) {
      strings.push_back(*s);
      pt.exchange(soci::use(strings.back()));
    } else if (auto t = std::get_if<Timestamp>(&st)) {
      strings.push_back(format_timestamp(*t));
      pt.exchange(soci::use(strings.back()));
    }
  }
};

// A statement run once: on PostgreSQL one round trip with its parameters (PQexecParams), where a
// statement SOCI prepares costs three (prepare, execute, deallocate) and leaves nothing worth keeping.
void start_once(soci::statement& st, const Prepared& p, Bindings& b, soci::row* into) {
  if (into) st.exchange(soci::into(*into));
  for (const Value* v : p.values) b.bind(st, *v);
  st.alloc();
  st.prepare(p.sql, soci::details::st_one_time_query);
  st.define_and_bind();
}



Value from_row(const soci::row& r, std::size_t i) {
  if (r.get_indicator(i) == soci::i_null) return {};
  switch (r.get_properties(i).get_data_type()) {
    case soci::dt_string:
    case soci::dt_xml:
      return Value(r.get<std::string>(i));
    case soci::dt_integer:
      return Value(r.get<int>(i));
    case soci::dt_long_long:
      return Value(r.get<long long>(i));
    case soci::dt_unsigned_long_long:
      return Value(static_cast<std::int64_t>(r.get<unsigned long long>(i)));
    case soci::dt_double:
      return Value(r.get<double>(i));
    case soci::dt_date: {
      std::tm tm = r.get<std::tm>(i);
      std::chrono::year_month_day ymd{std::chrono::year{tm.tm_year + 1900},
                                      std::chrono::month{static_cast<unsigned>(tm.tm_mon + 1)},
                                      std::chrono::day{static_cast<unsigned>(tm.tm_mday)}};
      return Value(Timestamp{std::chrono::sys_days{ymd} + std::chrono::hours{tm.tm_hour} +
                             std::chrono::minutes{tm.tm_min} + std::chrono::seconds{tm.tm_sec}});
    }
    default:
      return {};
  }
}

double elapsed_ms(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// --- PostgreSQL through libpq: the plan cache's statements ---
// The answers are those the driver gave for the same statements: values bound as text (integers and
// booleans as integers, numbers with 20 significant digits, times as "YYYY-MM-DD HH:MM:SS"), columns read
// by their type as the driver read them, failures carrying the driver's message and SQLSTATE.

struct PgResult {
  PGresult* r = nullptr;
  explicit PgResult(PGresult* res) : r(res) {}
  PgResult(PgResult&& o) noexcept : r(std::exchange(o.r, nullptr)) {}
  PgResult& operator=(PgResult&& o) noexcept {
    if (this != &o) {
      if (r) PQclear(r);
      r = std::exchange(o.r, nullptr);
    }
    return *this;
  }
  PgResult(const PgResult&) = delete;
  PgResult& operator=(const PgResult&) = delete;
  ~PgResult() {
    if (r) PQclear(r);
  }
  std::string_view sqlstate() const {
    const char* st = r ? PQresultErrorField(r, PG_DIAG_SQLSTATE) : nullptr;
    return st ? std::string_view(st) : std::string_view();
  }
  bool ok() const {
    const auto status = r ? PQresultStatus(r) : PGRES_FATAL_ERROR;
    return status == PGRES_COMMAND_OK || status == PGRES_TUPLES_OK || status == PGRES_EMPTY_QUERY;
  }
};

// Throws the driver's error for a failed result, worded as the driver worded it.
void check_pg(PGconn* conn, const PgResult& res, const std::string& text) {
  if (res.ok()) return;
  std::string msg = "Cannot execute query.";
  if (!res.r || PQresultStatus(res.r) == PGRES_FATAL_ERROR) {
    msg += " Fatal error.";
    if (PQstatus(conn) == CONNECTION_BAD) msg += " Connection failed.";
  }
  const char* pq = res.r ? PQresultErrorMessage(res.r) : PQerrorMessage(conn);
  if (pq && *pq) {
    msg += " ";
    msg += pq;
  }
  msg += " while executing \"" + text + "\"";
  const std::string_view st = res.sqlstate();
  const std::string state = st.size() == 5 ? std::string(st) : std::string("     ");
  throw soci::postgresql_soci_error(msg, state.c_str());
}

// Statements whose plan the server refuses after a change of the tables (or that vanished): forgotten
// and, outside a transaction, run again once.
bool stale_plan(const PgResult& res) {
  const auto st = res.sqlstate();
  return st == "0A000" || st == "26000";
}

// Deallocates the statements the cache let go, unless the transaction has failed (they wait until it ends).
void close_dropped(Connection& c) {
  if (c.plans.to_close.empty() || PQtransactionStatus(c.pg) == PQTRANS_INERROR) return;
  for (const auto& name : c.plans.to_close) PgResult(PQexec(c.pg, ("DEALLOCATE " + name).c_str()));
  c.plans.to_close.clear();
}

// Runs a statement: prepared on the connection from its second use, then executed by name.
PgResult run_cached(Connection& c, const std::string& text, const std::vector<const char*>& values) {
  close_dropped(c);
  const int n = static_cast<int>(values.size());
  if (const std::string* name = c.plans.find(text)) {
    PgResult res(PQexecPrepared(c.pg, name->c_str(), n, values.data(), nullptr, nullptr, 0));
    if (res.ok() || !stale_plan(res)) {
      check_pg(c.pg, res, text);
      return res;
    }
    c.plans.forget(text);
    if (PQtransactionStatus(c.pg) != PQTRANS_IDLE) check_pg(c.pg, res, text);
    close_dropped(c);
  } else if (c.plans.seen_before(text)) {
    std::string fresh = c.plans.next_name();
    PgResult prepared(PQprepare(c.pg, fresh.c_str(), text.c_str(), n, nullptr));
    check_pg(c.pg, prepared, text);
    c.plans.add(text, fresh);
    PgResult res(PQexecPrepared(c.pg, fresh.c_str(), n, values.data(), nullptr, nullptr, 0));
    check_pg(c.pg, res, text);
    return res;
  }
  PgResult res(PQexecParams(c.pg, text.c_str(), n, nullptr, values.data(), nullptr, nullptr, 0));
  check_pg(c.pg, res, text);
  return res;
}

// How the driver read a column of each type; any other type (name, interval, jsonb, arrays, enums, ...)
// as its text.
enum class PgKind { text, integer, number, date };

PgKind pg_kind(const PGresult* r, int col) {
  switch (PQftype(r, col)) {
    case 702: case 703: case 1082: case 1083: case 1114: case 1184: case 1266:
      return PgKind::date;
    case 700: case 701: case 1700:
      return PgKind::number;
    case 16: case 21: case 23: case 26: case 20:
      return PgKind::integer;
    default:
      return PgKind::text;
  }
}

// A number of the text, read in full, or the driver's refusal.
long pg_field(const char*& p, char*& end) {
  const long v = std::strtol(p, &end, 10);
  if (end == p) throw soci::soci_error("Cannot convert data to std::tm.");
  p = end + 1;
  return v;
}

// A date, a time or a timestamp as the driver read them: "YYYY-MM-DD[ HH:MM:SS]" or "HH:MM:SS" (on
// 1900-01-01); fractions of a second and zones are left out (the session's zone is UTC).
Timestamp pg_timestamp(const char* text) {
  const char* p = text;
  char* end = nullptr;
  long year = 1900, month = 1, day = 1, hour = 0, minute = 0, second = 0;
  const long a = pg_field(p, end);
  const char separator = *end;
  const long b = pg_field(p, end);
  const long c = pg_field(p, end);
  if (*end == ' ') {
    year = a, month = b, day = c;
    hour = pg_field(p, end);
    minute = pg_field(p, end);
    second = pg_field(p, end);
  } else if (separator == '-') {
    year = a, month = b, day = c;
  } else {
    hour = a, minute = b, second = c;
  }
  std::tm tm{};
  tm.tm_year = static_cast<int>(year - 1900);
  tm.tm_mon = static_cast<int>(month - 1);
  tm.tm_mday = static_cast<int>(day);
  tm.tm_hour = static_cast<int>(hour);
  tm.tm_min = static_cast<int>(minute);
  tm.tm_sec = static_cast<int>(second);
  return Timestamp{std::chrono::seconds{timegm(&tm)}};
}

Value pg_value(const char* text, int length, PgKind kind) {
  const char* end = text + length;
  switch (kind) {
    case PgKind::text:
      return Value(std::string(text, static_cast<std::size_t>(length)));
    case PgKind::integer: {
      long long v = 0;
      const auto [at, ec] = std::from_chars(text, end, v);
      if (ec == std::errc() && at == end && at != text) return Value(static_cast<std::int64_t>(v));
      if (length == 1 && (*text == 't' || *text == 'f')) return Value(std::int64_t{*text == 't' ? 1 : 0});
      throw soci::soci_error("Cannot convert data.");
    }
    case PgKind::number: {
      double d = 0;
      const auto [at, ec] = std::from_chars(text, end, d);
      if (ec == std::errc() && at == end && at != text) return Value(d);
      throw soci::soci_error(std::string("Cannot convert data: string \"") + text + "\" is not a number.");
    }
    case PgKind::date:
      return Value(pg_timestamp(text));
  }
  return {};
}

std::vector<Row> pg_rows(const PGresult* r) {
  std::vector<Row> rows;
  const int columns = PQnfields(r);
  std::vector<PgKind> kinds;
  kinds.reserve(static_cast<std::size_t>(columns));
  for (int i = 0; i < columns; ++i) kinds.push_back(pg_kind(r, i));
  const int count = PQntuples(r);
  if (count == 0) return rows;
  auto names = std::make_shared<std::vector<std::string>>();
  names->reserve(static_cast<std::size_t>(columns));
  for (int i = 0; i < columns; ++i) names->emplace_back(PQfname(r, i));
  rows.reserve(static_cast<std::size_t>(count));
  for (int t = 0; t < count; ++t) {
    std::vector<Value> values;
    values.reserve(static_cast<std::size_t>(columns));
    for (int i = 0; i < columns; ++i) {
      if (PQgetisnull(r, t, i)) values.emplace_back();
      else values.push_back(pg_value(PQgetvalue(r, t, i), PQgetlength(r, t, i), kinds[static_cast<std::size_t>(i)]));
    }
    rows.emplace_back(names, std::move(values));
  }
  return rows;
}

// Runs a statement of the plan cache; fills `rows` when given; answers the rows it changed.
std::int64_t run_pg(Connection& c, std::string_view sql, const Params& params, std::vector<Row>* rows) {
  const auto p = prepare(sql, params, true);
  std::vector<std::string> texts(p.values.size());
  std::vector<const char*> values(p.values.size(), nullptr);
  for (std::size_t i = 0; i < p.values.size(); ++i) {
    const auto& st = p.values[i]->storage();
    if (auto s = std::get_if<std::string>(&st)) {
      values[i] = s->c_str();
      continue;
    }
    if (auto b = std::get_if<bool>(&st)) texts[i] = *b ? "1" : "0";
    else if (auto n = std::get_if<std::int64_t>(&st)) texts[i] = std::to_string(*n);
    else if (auto d = std::get_if<double>(&st)) {
      char buf[32];
      std::snprintf(buf, sizeof buf, "%.20g", *d);
      texts[i] = buf;
    } else if (auto t = std::get_if<Timestamp>(&st)) texts[i] = format_timestamp(*t);
    else continue;  // null
    values[i] = texts[i].c_str();
  }
  const auto start = Clock::now();
  try {
    const PgResult res = run_cached(c, p.sql, values);
    std::int64_t changed = -1;
    if (const char* tuples = PQcmdTuples(res.r); tuples && *tuples) {
      long long n = 0;
      if (std::from_chars(tuples, tuples + std::strlen(tuples), n).ec == std::errc()) changed = n;
    }
    if (rows) *rows = pg_rows(res.r);
    notify_statement(sql, elapsed_ms(start));
    return changed;
  } catch (const soci::soci_error& e) {
    notify_statement(sql, elapsed_ms(start));
    throw classify(e, &c);
  }
}

}  // namespace

namespace {
// Gives the turn to the next writer once the write transaction has ended.
void leave_writers(Connection& c) noexcept {
  if (!c.writer_turn) return;
  c.writer_turn = false;
  c.writers->leave();
}
}  // namespace

// --- Database ---

Database::Database(DatabaseUrl url, PoolOptions options)
    : url_(std::move(url)), options_(std::move(options)), pool_(std::make_unique<Pool>()) {
  if (url_.backend == Backend::sqlite && (url_.sqlite_path.empty() || url_.sqlite_path == ":memory:")) {
    // Each connection to an in-memory database is a database of its own: keep exactly one.
    options_.size = 1;
    options_.max_overflow = 0;
  }
}

namespace {
// Every database open in the process, for release_idle_memory. A database leaves it first thing in its
// destructor, so one found here under the lock is alive.
std::mutex open_databases_mutex;
std::vector<Database*> open_databases;
}  // namespace

Database::~Database() {
  std::lock_guard lock(open_databases_mutex);
  std::erase(open_databases, this);
}

std::shared_ptr<Database> Database::open(const std::string& url, PoolOptions options) {
  auto parsed = parse_database_url(url, options.connect_timeout, options.application_name);
  std::shared_ptr<Database> db(new Database(std::move(parsed), std::move(options)));
  std::lock_guard lock(open_databases_mutex);
  open_databases.push_back(db.get());
  return db;
}

std::unique_ptr<Connection> Database::connect() {
  auto c = std::make_unique<Connection>();
  c->backend = url_.backend;
  try {
    if (url_.backend == Backend::postgresql) {
      c->session.open(soci::postgresql, url_.connect);
      auto* be = static_cast<soci::postgresql_session_backend*>(c->session.get_backend());
      PQsetNoticeProcessor(be->conn_, ignore_notice, nullptr);
      c->session << "SET TIME ZONE 'UTC'";
      c->pg = be->conn_;
    } else {
      c->session.open(soci::sqlite3, url_.connect);
      auto* be = static_cast<soci::sqlite3_session_backend*>(c->session.get_backend());
      auto* handle = be->conn_;
      c->writers = &pool_->writers;
      sqlite3_busy_timeout(handle, options_.sqlite_busy_timeout * 1000);
      sqlite3_create_function_v2(handle, "concat", -1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, sqlite_concat,
                                 nullptr, nullptr, nullptr);
      c->session << "PRAGMA foreign_keys=ON";
      // The journal mode is the file's, kept across connections: it is switched once. Switching takes a lock
      // that the busy handler does not wait for, so connections opened side by side on a new file retry.
      std::string mode;
      c->session << "PRAGMA journal_mode", soci::into(mode);
      const auto give_up = Clock::now() + std::chrono::seconds(options_.sqlite_busy_timeout);
      for (int rc = SQLITE_OK; mode != "wal";) {
        rc = sqlite3_exec(handle, "PRAGMA journal_mode=WAL", nullptr, nullptr, nullptr);
        if (rc == SQLITE_OK) break;
        if ((rc != SQLITE_BUSY && rc != SQLITE_LOCKED) || Clock::now() >= give_up)
          throw DatabaseError(ErrorKind::connection_lost,
                              std::string("connexion à la base impossible: ") + sqlite3_errmsg(handle));
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
    }
  } catch (const soci::soci_error& e) {
    auto err = classify(e, nullptr);
    throw DatabaseError(ErrorKind::connection_lost, std::string("connexion à la base impossible: ") + err.what());
  }
  log::service_reached(log::Service::database);
  return c;
}

namespace {
// True when an idle PostgreSQL connection has something to read or was closed: between statements the
// server sends nothing unless it ends the session.
bool server_hung_up(PGconn* pg) {
  if (PQstatus(pg) != CONNECTION_OK) return true;
  char byte = 0;
  const ssize_t n = ::recv(PQsocket(pg), &byte, 1, MSG_PEEK | MSG_DONTWAIT);
  return n >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

}  // namespace

// Under the pool's lock: moves out of the pool the overflow connections idle past their time (the oldest
// sit at the front), counted as closed, for the caller to close outside the lock.
void Database::take_expired_overflow(Clock::time_point now, std::vector<std::unique_ptr<Connection>>& out) {
  const auto keep = std::chrono::seconds(options_.overflow_idle_seconds);
  auto& idle = pool_->idle;
  while (pool_->open > options_.size && !idle.empty() && now - idle.front()->last_used >= keep) {
    out.push_back(std::move(idle.front()));
    idle.pop_front();
    --pool_->open;
    ++pool_->stats.closed;
  }
}

std::unique_ptr<Connection> Database::acquire() {
  const auto start = Clock::now();
  const auto deadline = start + std::chrono::seconds(options_.timeout_seconds);
  const int bound = options_.size + options_.max_overflow;
  std::vector<std::unique_ptr<Connection>> expired;
  std::unique_ptr<Connection> c;
  {
    std::unique_lock lock(pool_->mutex);
    take_expired_overflow(start, expired);
    if (pool_->waiting.empty() && !pool_->idle.empty()) {
      c = std::move(pool_->idle.back());
      pool_->idle.pop_back();
    } else if (pool_->waiting.empty() && pool_->open < options_.size) {
      pool_->take_slot();
    } else {
      // Every connection is in use. A wait that the pool could not serve within the bound at its pace is
      // refused at once rather than when the bound is over.
      const double expected = static_cast<double>(pool_->waiting.size() + 1) * pool_->hold_seconds /
                              static_cast<double>(std::max(1, pool_->open));
      if (options_.timeout_seconds <= 0 && pool_->open >= bound) {
        ++pool_->stats.refused;
        throw PoolExhausted("aucune connexion libre dans le délai d'attente du pool");
      }
      if (pool_->open >= bound && expected > options_.timeout_seconds) {
        ++pool_->stats.refused;
        throw PoolExhausted("aucune connexion libre dans le délai d'attente du pool");
      }
      // Below the bound an overflow connection is opened only when none came back within the grace: the
      // pool grows to what the load needs, not to its bound at the first burst.
      const auto grace_until = std::min(deadline, start + kOverflowGrace);
      Pool::Waiter me;
      pool_->waiting.push_back(&me);
      ++pool_->stats.waited;
      lock.unlock();
      notify_pool_wait(true);
      lock.lock();
      bool served = false, own_slot = false;
      for (;;) {
        const auto until = pool_->open < bound ? grace_until : deadline;
        served = me.cv.wait_until(lock, until, [&] { return me.handed || me.slot; });
        if (served) break;
        const auto now = Clock::now();
        if (pool_->open < bound && now >= grace_until) {
          own_slot = true;
          break;
        }
        if (now >= deadline) break;
      }
      if (!served) pool_->waiting.erase(std::find(pool_->waiting.begin(), pool_->waiting.end(), &me));
      if (own_slot) pool_->take_slot();
      pool_->stats.longest_wait = std::max(
          pool_->stats.longest_wait, std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start));
      lock.unlock();
      notify_pool_wait(false);
      lock.lock();
      if (!served && !own_slot) {
        ++pool_->stats.refused;
        throw PoolExhausted("aucune connexion libre dans le délai d'attente du pool");
      }
      c = std::move(me.handed);
    }
  }
  expired.clear();  // closed outside the lock
  if (c) {
    const auto at = Clock::now();
    bool usable = at - c->opened < std::chrono::seconds(options_.recycle_seconds);
    // A connection in steady use is known to be alive; one that sat idle may have been dropped by the
    // server or a firewall in between.
    // A PostgreSQL connection that the server ended while it sat in the pool (a restart, an administrator)
    // has its farewell or the end of its stream waiting on the socket: it is replaced before hand-out.
    if (usable && c->pg && server_hung_up(c->pg)) usable = false;
    if (usable && at - c->last_used >= kLivenessIdle) {
      try {
        int one = 0;
        c->session << "SELECT 1", soci::into(one);
      } catch (const std::exception&) {
        usable = false;
      }
    }
    if (usable) {
      c->handed_out = at;
      return c;
    }
    c.reset();  // the stale connection is replaced in its slot
    std::lock_guard g(pool_->mutex);
    ++pool_->stats.closed;
  }
  // A slot counted as open: open its connection, or give the slot on when opening fails.
  try {
    c = connect();
  } catch (...) {
    std::lock_guard g(pool_->mutex);
    pool_->free_slot();
    throw;
  }
  {
    std::lock_guard g(pool_->mutex);
    ++pool_->stats.opened;
  }
  c->handed_out = Clock::now();
  return c;
}

void Database::give_back(std::unique_ptr<Connection> c) noexcept {
  if (c->in_tx && !c->broken) {
    try {
      c->session << "ROLLBACK";
      c->in_tx = false;
    } catch (const std::exception&) {
      c->broken = true;
    }
  }
  leave_writers(*c);
  const auto now = Clock::now();
  c->last_used = now;
  std::unique_ptr<Connection> to_close;
  std::vector<std::unique_ptr<Connection>> expired;
  {
    std::lock_guard lock(pool_->mutex);
    const double held = std::chrono::duration<double>(now - c->handed_out).count();
    pool_->hold_seconds += (held - pool_->hold_seconds) * 0.05;
    if (c->broken) {
      ++pool_->stats.closed;
      to_close = std::move(c);
      pool_->free_slot();
    } else if (!pool_->waiting.empty()) {
      Pool::Waiter* w = pool_->waiting.front();
      pool_->waiting.pop_front();
      w->handed = std::move(c);
      w->cv.notify_one();
    } else {
      pool_->idle.push_back(std::move(c));
      take_expired_overflow(now, expired);
    }
  }
}

void open_ahead(Database& db, int count) {
  // Each opener takes a connection and keeps it until every opener has one, so that each opens its own
  // rather than taking one another gave back; a request that comes meanwhile is handed one as they are
  // given back.
  const int target = std::min(count, db.options().size);
  const Database::Stats now = db.stats();
  if (now.open >= target) return;
  const int wanted = target - (now.open - now.idle);  // the idle ones are taken first
  std::mutex m;
  std::condition_variable all_done;
  int pending = wanted;
  auto open_one = [&] {
    std::optional<Session> held;
    try {
      held.emplace(db.session());
    } catch (const std::exception& e) {
      QN_LOG_WARNING("Connexion ouverte d'avance impossible: {}", e.what());
    }
    std::unique_lock lock(m);
    if (--pending == 0) all_done.notify_all();
    all_done.wait(lock, [&] { return pending == 0; });
  };
  std::vector<std::thread> openers;
  openers.reserve(static_cast<std::size_t>(wanted));
  for (int i = 0; i < wanted; ++i) {
    try {
      openers.emplace_back(open_one);
    } catch (const std::system_error&) {
      std::lock_guard lock(m);  // no thread to spare: one fewer to open
      if (--pending == 0) all_done.notify_all();
    }
  }
  for (auto& t : openers) t.join();
}

void set_pool_wait_listener(PoolWaitListener listener) { pool_wait_listener.store(listener, std::memory_order_release); }

Session Database::session() { return Session(shared_from_this(), acquire()); }

int Database::open_connections() const {
  std::lock_guard lock(pool_->mutex);
  return pool_->open;
}

std::optional<Clock::time_point> Database::release_idle_memory() {
  std::vector<std::unique_ptr<Connection>> expired;  // closed outside the lock
  std::lock_guard lock(pool_->mutex);
  take_expired_overflow(Clock::now(), expired);
  for (const auto& c : pool_->idle)
    if (c->backend == Backend::sqlite)
      sqlite3_db_release_memory(static_cast<soci::sqlite3_session_backend*>(c->session.get_backend())->conn_);
  // The oldest idle connection is the next to go, while the pool holds more than its kept size.
  if (pool_->open <= options_.size || pool_->idle.empty()) return std::nullopt;
  return pool_->idle.front()->last_used + std::chrono::seconds(options_.overflow_idle_seconds);
}

std::optional<Clock::time_point> release_idle_memory() {
  std::optional<Clock::time_point> next;
  std::lock_guard lock(open_databases_mutex);
  for (Database* db : open_databases)
    if (const auto due = db->release_idle_memory(); due && (!next || *due < *next)) next = due;
  return next;
}

int Database::idle_connections() const {
  std::lock_guard lock(pool_->mutex);
  return static_cast<int>(pool_->idle.size());
}

Database::Stats Database::stats() const {
  std::lock_guard lock(pool_->mutex);
  Stats out = pool_->stats;
  out.open = pool_->open;
  out.idle = static_cast<int>(pool_->idle.size());
  out.waiting = static_cast<int>(pool_->waiting.size());
  return out;
}

// --- Session ---

Session::Session(std::shared_ptr<Database> db, std::unique_ptr<Connection> conn)
    : db_(std::move(db)), conn_(std::move(conn)) {}

Session::Session(Session&& o) noexcept = default;

Session& Session::operator=(Session&& o) noexcept {
  if (this != &o) {
    release();
    db_ = std::move(o.db_);
    conn_ = std::move(o.conn_);
  }
  return *this;
}

Session::~Session() { release(); }

void Session::release() noexcept {
  if (conn_ && db_) db_->give_back(std::move(conn_));
  conn_.reset();
}

Backend Session::backend() const { return conn_->backend; }

soci::session& Session::raw() { return conn_->session; }

bool Session::in_transaction() const { return conn_->in_tx; }

void Session::begin(TxMode mode) {
  if (conn_->in_tx) return;
  const bool writer = conn_->backend == Backend::sqlite && mode == TxMode::immediate;
  if (writer && conn_->writers) conn_->writer_turn = conn_->writers->enter();
  try {
    conn_->session << (writer ? "BEGIN IMMEDIATE" : "BEGIN");
  } catch (const soci::soci_error& e) {
    leave_writers(*conn_);
    throw classify(e, conn_.get());
  }
  conn_->in_tx = true;
}

void Session::commit() {
  if (!conn_->in_tx) return;
  try {
    conn_->session << "COMMIT";
    conn_->in_tx = false;
    leave_writers(*conn_);
  } catch (const soci::soci_error& e) {
    auto err = classify(e, conn_.get());
    // A failed COMMIT on PostgreSQL ends the transaction; on SQLite a busy COMMIT leaves it open.
    if (conn_->backend == Backend::postgresql) conn_->in_tx = false;
    if (!conn_->in_tx) leave_writers(*conn_);
    throw err;
  }
  notify_commit();
}

void Session::rollback() {
  if (!conn_->in_tx) return;
  conn_->in_tx = false;
  try {
    conn_->session << "ROLLBACK";
    leave_writers(*conn_);
  } catch (const soci::soci_error& e) {
    leave_writers(*conn_);
    auto err = classify(e, conn_.get());
    if (!conn_->broken && conn_->backend == Backend::postgresql && !conn_->session.is_connected()) conn_->broken = true;
    if (err.kind != ErrorKind::connection_lost) throw err;
  }
}

// A transaction opened by a write takes SQLite's write lock at once: a deferred one that read before
// writing could only upgrade by failing busy at once (its snapshot is stale) instead of waiting.
void Session::autobegin(std::string_view sql) {
  if (!conn_->in_tx && !is_read(sql)) begin(TxMode::immediate);
}

std::int64_t Session::execute(std::string_view sql, const Params& params) {
  autobegin(sql);
  if (conn_->pg && cacheable(sql)) return run_pg(*conn_, sql, params, nullptr);
  auto p = prepare(sql, params);
  Bindings b;
  const auto start = Clock::now();
  try {
    soci::statement st(conn_->session);
    start_once(st, p, b, nullptr);
    st.execute(true);
    auto n = st.get_affected_rows();
    notify_statement(sql, elapsed_ms(start));
    return n;
  } catch (const soci::soci_error& e) {
    notify_statement(sql, elapsed_ms(start));
    throw classify(e, conn_.get());
  }
}

std::vector<Row> Session::query(std::string_view sql, const Params& params) {
  autobegin(sql);
  if (conn_->pg && cacheable(sql)) {
    std::vector<Row> rows;
    run_pg(*conn_, sql, params, &rows);
    return rows;
  }
  auto p = prepare(sql, params);
  Bindings b;
  std::vector<Row> rows;
  const auto start = Clock::now();
  try {
    soci::row r;
    soci::statement st(conn_->session);
    start_once(st, p, b, &r);
    st.execute(false);
    std::shared_ptr<std::vector<std::string>> names;
    while (st.fetch()) {
      if (!names) {
        names = std::make_shared<std::vector<std::string>>();
        for (std::size_t i = 0; i < r.size(); ++i) names->push_back(r.get_properties(i).get_name());
      }
      std::vector<Value> values;
      values.reserve(r.size());
      for (std::size_t i = 0; i < r.size(); ++i) values.push_back(from_row(r, i));
      rows.emplace_back(names, std::move(values));
    }
    notify_statement(sql, elapsed_ms(start));
  } catch (const soci::soci_error& e) {
    notify_statement(sql, elapsed_ms(start));
    throw classify(e, conn_.get());
  }
  return rows;
}

std::optional<Row> Session::query_one(std::string_view sql, const Params& params) {
  auto rows = query(sql, params);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

std::optional<Value> Session::scalar(std::string_view sql, const Params& params) {
  auto row = query_one(sql, params);
  if (!row || row->size() == 0 || row->at(0).is_null()) return std::nullopt;
  return row->at(0);
}

// Over-long texts are refused before the write, naming the column, on both databases alike
// (PostgreSQL would refuse them too, SQLite only through the length checks of the schema).
void check_lengths(std::string_view table, const Params& values) {
  const auto t = TableRegistry::instance().find(table);
  if (!t) return;
  for (const auto& [name, v] : values) {
    const Column* c = t->column(name);
    if (!c || c->type != ColumnType::string || c->length <= 0) continue;
    auto s = std::get_if<std::string>(&v.storage());
    if (!s) continue;
    if (qn::text::utf8_length(*s) > static_cast<std::size_t>(c->length))
      throw DatabaseError(ErrorKind::value_too_long,
                          std::string(table) + "." + name + ": plus de " + std::to_string(c->length) + " caractères", name);
  }
}

std::int64_t Session::insert(std::string_view table, const Params& values) {
  check_lengths(table, values);
  std::string sql = "INSERT INTO " + ident(table);
  if (values.empty()) {
    sql += " DEFAULT VALUES";
  } else {
    std::string cols, vals;
    for (const auto& [name, v] : values) {
      if (!cols.empty()) { cols += ", "; vals += ", "; }
      cols += ident(name);
      vals += ":" + name;
    }
    sql += " (" + cols + ") VALUES (" + vals + ")";
  }
  sql += " RETURNING \"id\"";
  auto id = scalar(sql, values);
  if (!id) throw DatabaseError(ErrorKind::programming, "INSERT sans identifiant en retour");
  return id->as_int();
}

std::int64_t Session::insert_or_ignore(std::string_view table, const Params& values,
                                       const std::vector<std::string>& conflict_columns) {
  if (values.empty() || conflict_columns.empty())
    throw DatabaseError(ErrorKind::programming, "insert_or_ignore sans colonnes");
  check_lengths(table, values);
  std::string cols, vals, conflict;
  for (const auto& [name, v] : values) {
    if (!cols.empty()) { cols += ", "; vals += ", "; }
    cols += ident(name);
    vals += ":" + name;
  }
  for (const auto& c : conflict_columns) {
    if (!conflict.empty()) conflict += ", ";
    conflict += ident(c);
  }
  return execute("INSERT INTO " + ident(table) + " (" + cols + ") VALUES (" + vals + ") ON CONFLICT (" + conflict +
                     ") DO NOTHING",
                 values);
}

std::int64_t Session::update(std::string_view table, std::int64_t id, const Params& values) {
  if (values.empty()) return 0;
  check_lengths(table, values);
  std::string sql = "UPDATE " + ident(table) + " SET ";
  bool first = true;
  for (const auto& [name, v] : values) {
    if (!first) sql += ", ";
    first = false;
    sql += ident(name) + " = :" + name;
  }
  sql += " WHERE \"id\" = :qn_row_id";
  Params all = values;
  all.emplace_back("qn_row_id", id);
  return execute(sql, all);
}

bool Session::lock_row(std::string_view table, std::int64_t id) {
  begin(TxMode::immediate);
  std::string sql = "SELECT \"id\" FROM " + ident(table) + " WHERE \"id\" = :id";
  if (conn_->backend == Backend::postgresql) sql += " FOR UPDATE";
  return query_one(sql, {{"id", id}}).has_value();
}

bool Session::lock_row(std::string_view table, std::string_view id) {
  begin(TxMode::immediate);
  std::string sql = "SELECT \"id\" FROM " + ident(table) + " WHERE \"id\" = :id";
  if (conn_->backend == Backend::postgresql) sql += " FOR UPDATE";
  return query_one(sql, {{"id", std::string(id)}}).has_value();
}

std::string user_message(const DatabaseError& e) {
  switch (e.kind) {
    case ErrorKind::unique_violation: return "Cette valeur est déjà utilisée.";
    case ErrorKind::foreign_key_violation: return "Un enregistrement lié est introuvable ou encore utilisé.";
    case ErrorKind::not_null_violation: return "Une valeur obligatoire est manquante.";
    case ErrorKind::value_too_long: return "Une valeur dépasse la longueur autorisée.";
    case ErrorKind::deadlock:
    case ErrorKind::serialization_failure:
    case ErrorKind::lock_timeout:
    case ErrorKind::operational: return "La base de données est momentanément occupée. Veuillez réessayer.";
    case ErrorKind::connection_lost: return "La base de données est injoignable. Veuillez réessayer.";
    default: return "Erreur de base de données.";
  }
}

}  // namespace qn::sql
