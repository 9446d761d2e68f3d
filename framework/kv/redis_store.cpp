/*
 * Each RedisStore call turns its arguments into a RESP array, sends it over a pooled connection
 * and converts the typed reply into plain C++ values. Impl owns the pool: with_connection takes a
 * connection from acquire, runs the exchange, and gives the connection back through release or
 * gives up its slot, depending on how the exchange ended. The pool's counters and queues are
 * shared under one mutex, which is not held during network traffic. Subscriptions stay outside the
 * pool, each with a connection of its own. Replies must be read in the order the commands were
 * written, one for each, or the connection falls out of step.
 */
#include "framework/kv/redis_store.hpp"
#include "framework/kv/round_trips.hpp"

#include <charconv>
#include <algorithm>
#include <condition_variable>
#include <deque>
#include <cstdlib>
#include <mutex>
#include <unordered_set>
#include <vector>

#include <Poco/Exception.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Redis/Array.h>
#include <Poco/Redis/Error.h>
#include <Poco/Redis/RedisStream.h>
#include <Poco/Redis/Type.h>
#include <nlohmann/json.hpp>

#include "framework/log/outage.hpp"
#include "framework/text/utf8.hpp"

namespace qn::kv {

namespace {

using Poco::Redis::Array;
using Poco::Redis::BulkString;
using Poco::Redis::RedisType;
using Clock = std::chrono::steady_clock;

// An error answered by the server: the connection is still usable.
struct ServerError : KvError {
  using KvError::KvError;
};

// Replaces each percent sign followed by two hex digits with that byte, so "a%40b" becomes "a@b".
// A sequence that is cut short or not hexadecimal is copied as it stands instead of raising an
// error.
std::string percent_decode(const std::string& s) {
  std::string out;
  for (std::size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int v = 0;
      auto [p, ec] = std::from_chars(s.data() + i + 1, s.data() + i + 3, v, 16);
      // Both digits must be consumed: "%4z" stops after the 4, fails this test, and the percent
      // sign is kept as an ordinary character.
      if (ec == std::errc() && p == s.data() + i + 3) {
        out.push_back(static_cast<char>(v));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Accepts a whole non-negative decimal number and nothing else: empty text, trailing characters, a
// minus sign or a value too large for int all throw. The caller checks any narrower range, as for
// the port.
int parse_int(const std::string& s, const char* what) {
  int v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || ec != std::errc() || p != s.data() + s.size() || v < 0) {
    throw KvError(std::string("invalid Redis URL: bad ") + what);
  }
  return v;
}

Poco::Timespan timespan(std::chrono::milliseconds ms) {
  // Poco counts a Timespan in microseconds, so 5000 ms becomes 5000000. The cast comes before the
  // multiplication so that it is done in Poco's wider type.
  return Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(ms.count()) * 1000);
}

// The cast is unchecked: call this only after isError() has returned true for the reply.
std::string error_text(const RedisType::Ptr& r) {
  return static_cast<const Poco::Redis::Type<Poco::Redis::Error>*>(r.get())->value().getMessage();
}

// Reads a reply that is one string or nothing. A null bulk string and a null array both mean "no
// value" and give nullopt, while an empty string is a value; an integer, an error or a filled
// array throws.
std::optional<std::string> bulk(const RedisType::Ptr& r) {
  if (r->isBulkString()) {
    const auto& b = static_cast<const Poco::Redis::Type<BulkString>*>(r.get())->value();
    if (b.isNull()) return std::nullopt;
    return b.value();
  }
  if (r->isSimpleString()) return static_cast<const Poco::Redis::Type<std::string>*>(r.get())->value();
  if (r->isArray() && static_cast<const Poco::Redis::Type<Array>*>(r.get())->value().isNull()) return std::nullopt;
  throw KvError("unexpected Redis reply");
}

std::int64_t integer(const RedisType::Ptr& r) {
  if (!r->isInteger()) throw KvError("unexpected Redis reply");
  return static_cast<const Poco::Redis::Type<Poco::Int64>*>(r.get())->value();
}

// The reference points into the object held by r, so the caller must keep that pointer alive for
// as long as it uses the array.
const Array& array(const RedisType::Ptr& r) {
  if (!r->isArray()) throw KvError("unexpected Redis reply");
  return static_cast<const Poco::Redis::Type<Array>*>(r.get())->value();
}

// A null array gives an empty list, and a null element gives an empty string, so a caller that
// must tell these apart has to look at the array itself. An element that is neither a string nor
// null throws through bulk.
std::vector<std::string> strings(const RedisType::Ptr& r) {
  const Array& a = array(r);
  std::vector<std::string> out;
  if (a.isNull()) return out;
  out.reserve(a.size());
  for (const auto& e : a) out.push_back(bulk(e).value_or(""));
  return out;
}

// True for any non-null string reply. SET with NX answers null when the key already exists, which
// is how a refused set becomes false.
bool ok(const RedisType::Ptr& r) { return bulk(r).has_value(); }

Array command(std::initializer_list<std::string> words) {
  Array a;
  for (const auto& w : words) a << w;
  return a;
}

}  // namespace

// Named, not anonymous: RedisStore::Impl keeps connections, and a unity build sees this file as a header.
namespace redis_wire {

// One connection: a socket with keep-alive and time-outs, and Poco's RESP reader and writer.
class Connection {
 public:
  Connection(const RedisUrl& url, const RedisOptions& opt) {
    socket_.connect(Poco::Net::SocketAddress(url.host, static_cast<Poco::UInt16>(url.port)),
                    timespan(opt.connect_timeout));
    socket_.setKeepAlive(true);
    socket_.setNoDelay(true);
    socket_.setReceiveTimeout(timespan(opt.socket_timeout));
    socket_.setSendTimeout(timespan(opt.socket_timeout));
    in_ = std::make_unique<Poco::Redis::RedisInputStream>(socket_);
    out_ = std::make_unique<Poco::Redis::RedisOutputStream>(socket_);
    // AUTH has to come before SELECT, because a server that requires a password refuses other
    // commands until then. Without a user name the one-argument form is sent, which authenticates
    // the default user. A refusal throws out of the constructor, so no half-prepared connection
    // reaches the pool.
    if (!url.password.empty()) {
      if (url.username.empty()) {
        check(run(command({"AUTH", url.password})));
      } else {
        check(run(command({"AUTH", url.username, url.password})));
      }
    }
    if (url.db != 0) check(run(command({"SELECT", std::to_string(url.db)})));
    touch();
  }

  // An exception must not leave a destructor, and a failure to close changes nothing for a
  // connection being dropped.
  ~Connection() {
    try {
      socket_.close();
    } catch (...) {
    }
  }

  // Puts the command in the output stream's buffer; flush must follow before the reply is awaited.
  // This lets a pipeline write many commands and pay for one round trip.
  void write(const Array& cmd) { *out_ << cmd.toString(); }
  void flush() {
    count_round_trip();
    out_->flush();
    // A stream can record a failed write in its state rather than throw, so the state is turned
    // into an exception here, and with_connection then drops the connection.
    if (!out_->good()) throw Poco::IOException("write to Redis failed");
  }

  // The first byte of a RESP reply names its type, so it is read alone to create the matching
  // object, which then parses the rest. An error reply is returned like any other; turning it into
  // an exception is left to check.
  RedisType::Ptr read() {
    const int marker = in_->get();
    if (marker == EOF) throw Poco::IOException("connection closed by Redis");
    RedisType::Ptr r = RedisType::createRedisType(static_cast<char>(marker));
    if (r.isNull()) throw Poco::IOException("invalid reply from Redis");
    r->read(*in_);
    return r;
  }

  RedisType::Ptr run(const Array& cmd) {
    write(cmd);
    flush();
    return read();
  }

  // Returns its own argument by reference. When that argument is a temporary, as in
  // check(run(...)), the result must be copied or used up within the same expression.
  static const RedisType::Ptr& check(const RedisType::Ptr& r) {
    if (r->isError()) throw ServerError(error_text(r));
    return r;
  }

  // Bytes already taken from the socket into the stream's buffer are invisible to a poll of the
  // socket, so a reader has to ask here first.
  bool has_buffered() { return in_->rdbuf()->in_avail() > 0; }
  Poco::Net::StreamSocket& socket() { return socket_; }
  void touch() { last_used_ = Clock::now(); }
  Clock::time_point last_used() const { return last_used_; }

 private:
  Poco::Net::StreamSocket socket_;
  std::unique_ptr<Poco::Redis::RedisInputStream> in_;
  std::unique_ptr<Poco::Redis::RedisOutputStream> out_;
  Clock::time_point last_used_;
};

}  // namespace redis_wire

namespace {
using redis_wire::Connection;
}  // namespace

RedisUrl RedisUrl::parse(const std::string& url) {
  RedisUrl u;
  const std::string scheme = "redis://";
  if (url.rfind(scheme, 0) != 0) throw KvError("invalid Redis URL: expected redis://");
  std::string rest = url.substr(scheme.size());
  std::string path;
  if (auto q = rest.find_first_of("?#"); q != std::string::npos) rest.resize(q);
  if (auto slash = rest.find('/'); slash != std::string::npos) {
    path = rest.substr(slash + 1);
    rest.resize(slash);
  }
  // The last @ separates the user information, so an unescaped @ in the password still parses. A
  // slash in it must be percent-encoded, since the path has already been cut at the first slash.
  if (auto at = rest.rfind('@'); at != std::string::npos) {
    std::string userinfo = rest.substr(0, at);
    rest = rest.substr(at + 1);
    // Splitting at the first colon leaves any further colons to the password. Decoding comes after
    // the split, so an encoded colon in the user name does not act as the separator.
    if (auto colon = userinfo.find(':'); colon != std::string::npos) {
      u.username = percent_decode(userinfo.substr(0, colon));
      u.password = percent_decode(userinfo.substr(colon + 1));
    } else {
      u.username = percent_decode(userinfo);
    }
  }
  std::string host = rest;
  // An IPv6 address holds colons itself, so it must stand in brackets: [::1]:6380 gives host "::1"
  // and port 6380.
  if (!rest.empty() && rest[0] == '[') {
    auto close = rest.find(']');
    if (close == std::string::npos) throw KvError("invalid Redis URL: bad host");
    host = rest.substr(1, close - 1);
    std::string after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after[0] != ':') throw KvError("invalid Redis URL: bad host");
      u.port = parse_int(after.substr(1), "port");
    }
  } else if (auto colon = rest.rfind(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
    u.port = parse_int(rest.substr(colon + 1), "port");
  }
  if (!host.empty()) u.host = host;
  // parse_int has already refused negative numbers; this catches 0 and values such as 70000, which
  // the cast to a 16-bit port would otherwise silently wrap.
  if (u.port <= 0 || u.port > 65535) throw KvError("invalid Redis URL: bad port");
  if (!path.empty()) u.db = parse_int(path, "database");
  return u;
}

std::string RedisUrl::display() const { return host + ":" + std::to_string(port) + "/" + std::to_string(db); }

struct RedisStore::Impl {
  RedisOptions opt;
  RedisUrl url;
  // Callers that find no free connection queue in arrival order; a connection given back (or the slot of one
  // closed) goes straight to the oldest, so that under a load that needs every connection no caller is passed
  // over again and again by newcomers.
  struct Waiter {
    // Each caller waits on its own condition variable, so a notification wakes exactly the one
    // that was served.
    std::condition_variable cv;
    std::unique_ptr<Connection> handed;  // a connection given back for this caller
    bool slot = false;                   // or the right to open one
  };
  // Guards idle, waiting, open and the fields of every queued Waiter.
  mutable std::mutex mutex;
  // Used as a stack: the connection returned last is taken first, which makes it the least likely
  // to need a health check. While callers are queued this is empty, because release then hands
  // connections over directly.
  std::vector<std::unique_ptr<Connection>> idle;
  // Points at objects on the waiting callers' stacks. An entry must leave the queue before its
  // caller leaves acquire, whether it was served or ran out of time.
  std::deque<Waiter*> waiting;
  // Counts connections that are idle, in use or still being opened, and so also slots reserved for
  // a connection that does not exist yet. It must not exceed opt.max_connections.
  int open = 0;

  // Under the lock: a slot freed by a closed connection goes to the oldest caller waiting, who opens one in it.
  void free_slot_locked() {
    // With a caller waiting, the count goes down and straight up again, for example 50, 49, 50:
    // the slot changes owner under the lock and a newcomer cannot take it in between.
    --open;
    if (waiting.empty()) return;
    Waiter* w = waiting.front();
    waiting.pop_front();
    ++open;
    w->slot = true;
    w->cv.notify_one();
  }

  // Called without the lock, with a slot already counted in open. It leaves the count alone on
  // failure; acquire gives the slot back.
  std::unique_ptr<Connection> connect() {
    try {
      auto conn = std::make_unique<Connection>(url, opt);
      log::service_reached(log::Service::store);
      return conn;
    } catch (const ServerError& e) {
      throw KvConnectionError(std::string("Redis refused the connection: ") + e.what());
    } catch (const Poco::Exception& e) {
      throw KvConnectionError("Error connecting to Redis at " + url.display() + ": " + e.displayText());
    }
  }

  // Returns a usable connection, or throws with no slot held. The three ways in are an idle
  // connection, a free slot, or a place in the queue; the first two are open only while nobody
  // waits, so that a newcomer cannot overtake the queue.
  std::unique_ptr<Connection> acquire() {
    std::unique_ptr<Connection> conn;
    {
      std::unique_lock lock(mutex);
      if (waiting.empty() && !idle.empty()) {
        conn = std::move(idle.back());
        idle.pop_back();
      } else if (waiting.empty() && open < opt.max_connections) {
        // The slot is reserved under the lock but the connection is opened after it is released,
        // so a slow connect does not block other callers and the limit still holds.
        ++open;
      } else {
        Waiter me;
        waiting.push_back(&me);
        // The condition is tested once more under the lock when the time runs out. A false result
        // therefore means nobody has served this caller and its entry is still in the queue, so
        // the find below succeeds.
        if (!me.cv.wait_for(lock, opt.pool_wait, [&] { return me.handed || me.slot; })) {
          waiting.erase(std::find(waiting.begin(), waiting.end(), &me));
          throw KvConnectionError("Too many connections");
        }
        conn = std::move(me.handed);  // none: a slot, counted open, to open a connection in
      }
    }
    if (conn) {
      // A connection that sat idle past the health-check interval may have been dropped by the
      // server or a firewall: test it before use and replace it when it does not answer.
      if (Clock::now() - conn->last_used() < opt.health_check_interval) return conn;
      try {
        // Any failure here, be it an error reply, a lost connection or an unexpected answer, leads
        // to the same result: the old connection is dropped and a new one is opened in the same
        // slot, with open unchanged.
        if (bulk(Connection::check(conn->run(command({"PING"})))) == "PONG") return conn;
      } catch (...) {
      }
      conn.reset();
    }
    try {
      return connect();
    } catch (...) {
      // The reserved slot has to be given back, or each failed connect would shrink the pool by
      // one for good. If someone is queued, that caller gets the slot and tries to connect in
      // turn.
      std::lock_guard lock(mutex);
      free_slot_locked();
      throw;
    }
  }

  // Ends the use of one slot. A null pointer says that the connection is gone and only its slot is
  // returned. Each successful acquire must be matched by exactly one call.
  void release(std::unique_ptr<Connection> conn) {
    std::lock_guard lock(mutex);
    if (!conn) {
      free_slot_locked();
      return;
    }
    // Restarts the idle time from which acquire decides whether a PING is needed.
    conn->touch();
    if (waiting.empty()) {
      idle.push_back(std::move(conn));
      return;
    }
    Waiter* w = waiting.front();
    waiting.pop_front();
    w->handed = std::move(conn);
    // Notifying under the lock matters: the Waiter lives on the other caller's stack, and that
    // caller cannot return and destroy it before this lock is released.
    w->cv.notify_one();
  }

  // Runs `f` on a pooled connection. A server error leaves the connection in the pool; a
  // transport failure closes it; a time-out is retried once on a fresh connection.
  template <class F>
  auto with_connection(F&& f) -> decltype(f(std::declval<Connection&>())) {
    for (int attempt = 0;; ++attempt) {
      // Stands outside the try block because a failed acquire has already returned its slot;
      // releasing again would count it twice.
      auto conn = acquire();
      try {
        auto result = f(*conn);
        release(std::move(conn));
        return result;
      } catch (const ServerError&) {
        release(std::move(conn));
        throw;
      } catch (const Poco::TimeoutException&) {
        release(nullptr);
        // The second attempt runs f again from its start on whatever acquire returns, so f must
        // not use up what it captured.
        if (opt.retry_on_timeout && attempt == 0) continue;
        throw KvConnectionError("Timeout reading from Redis at " + url.display());
      } catch (const Poco::Exception& e) {
        release(nullptr);
        throw KvConnectionError("Error talking to Redis at " + url.display() + ": " + e.displayText());
      } catch (...) {
        release(nullptr);
        throw;
      }
    }
  }

  RedisType::Ptr run(const Array& cmd) {
    return with_connection([&](Connection& c) { return Connection::check(c.run(cmd)); });
  }

  // The three overloads check values against the text setting without changing them. They run
  // after the exchange, so a value that is not UTF-8 fails the call but does not cost the
  // connection.
  std::string text(std::string v) const {
    if (opt.decode_text && !qn::text::is_utf8(v)) throw KvError("value is not valid UTF-8 text");
    return v;
  }
  std::optional<std::string> text(std::optional<std::string> v) const {
    if (v) return text(std::move(*v));
    return v;
  }
  std::vector<std::string> text(std::vector<std::string> v) const {
    for (auto& s : v) text(s);
    return v;
  }
};

namespace {

// Builds the command for one queued call: the name, then the arguments in their given order, with
// the options of SET last, as in SET key value EX 60 NX.
Array build(const Pipeline::Call& c) {
  using Op = Pipeline::Op;
  const auto& a = c.args;
  Array cmd;
  auto words = [&](const char* name) {
    cmd << std::string(name);
    for (const auto& w : a) cmd << w;
  };
  switch (c.op) {
    case Op::get: words("GET"); break;
    case Op::set:
    case Op::setex:
      // Refused here, before anything is sent. Since run_pipeline builds all its commands first,
      // one bad expiry stops the whole pipeline from reaching the server.
      if (c.ex && *c.ex <= 0) throw KvError("TTL must be positive");
      words("SET");
      if (c.ex) cmd << std::string("EX") << std::to_string(*c.ex);
      if (c.nx) cmd << std::string("NX");
      break;
    case Op::del: words("DEL"); break;
    case Op::expire: words("EXPIRE"); break;
    case Op::ttl: words("TTL"); break;
    case Op::incr: words("INCR"); break;
    case Op::incrby: words("INCRBY"); break;
    case Op::lpush: words("LPUSH"); break;
    case Op::lrange: words("LRANGE"); break;
    case Op::ltrim: words("LTRIM"); break;
    case Op::llen: words("LLEN"); break;
    case Op::lindex: words("LINDEX"); break;
    case Op::lset: words("LSET"); break;
    case Op::rpop: words("RPOP"); break;
  }
  return cmd;
}

// Gives each operation the Reply alternative its callers expect: optional text, bool, integer or
// list. An error reply throws, and so does a reply of the wrong type.
Reply convert(Pipeline::Op op, const RedisType::Ptr& r) {
  using Op = Pipeline::Op;
  Connection::check(r);
  auto opt = [](std::optional<std::string> v) -> Reply {
    if (v) return std::move(*v);
    return std::monostate{};
  };
  switch (op) {
    case Op::get:
    case Op::lindex:
    case Op::rpop: return opt(bulk(r));
    case Op::set:
    case Op::setex:
    case Op::ltrim:
    case Op::lset: return ok(r);
    case Op::expire: return integer(r) == 1;
    case Op::del:
    case Op::ttl:
    case Op::incr:
    case Op::incrby:
    case Op::lpush:
    case Op::llen: return integer(r);
    case Op::lrange: return strings(r);
  }
  throw KvError("unknown pipelined call");
}

// Tries an integer first, then a decimal number, and otherwise keeps the text. "42" becomes an
// integer, "1.5" a floating-point number, and "7.2.4" stays text because strtod stops before the
// second dot.
nlohmann::json info_value(const std::string& v) {
  std::int64_t i = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), i);
  if (!v.empty() && ec == std::errc() && p == v.data() + v.size()) return i;
  char* end = nullptr;
  const double d = std::strtod(v.c_str(), &end);
  // The character test keeps words and forms that strtod also accepts, such as "nan", "inf" or
  // "0x1f", as text.
  if (!v.empty() && end == v.c_str() + v.size() && v.find_first_not_of("0123456789.-+e") == std::string::npos) {
    return d;
  }
  return v;
}

// A subscribed connection is taken up with messages and cannot serve ordinary commands, so this
// one is private, opened at the first subscribe and not counted in the pool. After a transport
// error it is dropped; a later subscribe opens a new one, on which earlier channels must be named
// again.
class RedisSubscription : public Subscription {
 public:
  RedisSubscription(const RedisUrl& url, const RedisOptions& opt) : url_(url), opt_(opt) {}

  void subscribe(const std::vector<std::string>& channels) override {
    if (channels.empty()) return;
    std::lock_guard lock(mutex_);
    try {
      if (!conn_) conn_ = std::make_unique<Connection>(url_, opt_);
      Array cmd;
      cmd << std::string("SUBSCRIBE");
      for (const auto& c : channels) cmd << c;
      conn_->write(cmd);
      conn_->flush();
      // Redis confirms each channel; the confirmations are not messages for the caller.
      for (std::size_t i = 0; i < channels.size(); ++i) Connection::check(conn_->read());
    } catch (const Poco::Exception& e) {
      conn_.reset();
      throw KvConnectionError("Error subscribing on Redis at " + url_.display() + ": " + e.displayText());
    }
  }

  std::optional<Message> get_message(std::chrono::milliseconds wait) override {
    std::lock_guard lock(mutex_);
    if (!conn_) return std::nullopt;
    try {
      // The end time is fixed once, so replies that are skipped in the loop do not prolong the
      // wait.
      const auto deadline = Clock::now() + wait;
      for (;;) {
        // Several messages may arrive in one read of the socket. Without this test, the later ones
        // would lie in the buffer while the poll waited for new traffic.
        if (!conn_->has_buffered()) {
          const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
          // Time already used up is clamped to 0, so a wait of 0 still looks at the socket once.
          if (!conn_->socket().poll(timespan(std::max(left, std::chrono::milliseconds{0})),
                                    Poco::Net::Socket::SELECT_READ)) {
            return std::nullopt;
          }
        }
        auto parts = strings(Connection::check(conn_->read()));
        if (parts.size() == 3 && parts[0] == "message") return Message{"message", parts[1], parts[2]};
      }
    } catch (const Poco::Exception& e) {
      conn_.reset();
      throw KvConnectionError("Error reading a subscription on Redis: " + e.displayText());
    }
  }

  void close() override {
    // get_message holds the same mutex while it waits, so closing from another thread takes effect
    // only once that call has returned.
    std::lock_guard lock(mutex_);
    conn_.reset();
  }

 private:
  RedisUrl url_;
  RedisOptions opt_;
  std::mutex mutex_;
  std::unique_ptr<Connection> conn_;
};

}  // namespace

// Parses the address at once, so a malformed one throws here, but opens no connection; the first
// command does that.
RedisStore::RedisStore(RedisOptions options) : impl_(std::make_unique<Impl>()) {
  impl_->url = RedisUrl::parse(options.url);
  // With a limit below 1 no slot could ever be opened, and every call would queue until its wait
  // ran out.
  if (options.max_connections < 1) options.max_connections = 1;
  impl_->opt = std::move(options);
}

// Defined here because the header only declares Impl, and unique_ptr needs the complete type to
// delete it.
RedisStore::~RedisStore() = default;

bool RedisStore::decodes_text() const { return impl_->opt.decode_text; }
const RedisUrl& RedisStore::address() const { return impl_->url; }

int RedisStore::open_connections() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->open;
}

bool RedisStore::ping() { return bulk(impl_->run(command({"PING"}))) == "PONG"; }

std::optional<std::string> RedisStore::get(const std::string& key) {
  return impl_->text(bulk(impl_->run(command({"GET", key}))));
}

bool RedisStore::set(const std::string& key, const std::string& value, std::optional<std::int64_t> ex_seconds,
                     bool nx) {
  // Goes through build and convert like a pipelined call, so both paths share the expiry check and
  // the rule that a refused NX gives false.
  return std::get<bool>(convert(Pipeline::Op::set, impl_->run(build({Pipeline::Op::set, {key, value}, ex_seconds, nx}))));
}

std::int64_t RedisStore::del(const std::vector<std::string>& keys) {
  // Redis rejects DEL without keys, so an empty list is answered here without a round trip.
  if (keys.empty()) return 0;
  Array cmd;
  cmd << std::string("DEL");
  for (const auto& k : keys) cmd << k;
  return integer(impl_->run(cmd));
}

bool RedisStore::del_if_equal(const std::string& key, const std::string& value) {
  // GET and DEL in one script: Redis runs a script without interleaving other clients' commands.
  static const std::string kScript =
      "if redis.call('GET', KEYS[1]) == ARGV[1] then return redis.call('DEL', KEYS[1]) else return 0 end";
  return integer(impl_->run(command({"EVAL", kScript, "1", key, value}))) == 1;
}

bool RedisStore::expire(const std::string& key, std::int64_t seconds) {
  return integer(impl_->run(command({"EXPIRE", key, std::to_string(seconds)}))) == 1;
}

// Redis answers -1 for a key without an expiry and -2 for a key that does not exist; both are
// passed on as they are.
std::int64_t RedisStore::ttl(const std::string& key) { return integer(impl_->run(command({"TTL", key}))); }

std::vector<std::string> RedisStore::keys(const std::string& pattern) {
  // SCAN in steps rather than one KEYS, which holds the whole server (every other client, every database) for
  // as long as it walks all the keys: between steps the server answers the others. A key the walk meets twice
  // is listed once.
  std::vector<std::string> out;
  // SCAN may return the same key more than once, within one step or across steps.
  std::unordered_set<std::string> seen;
  std::string cursor = "0";
  do {
    // Each step borrows a connection and gives it back, so a long walk does not keep one from
    // other callers. COUNT is a hint about the work per step, and a step may return no keys before
    // the walk is over.
    const auto reply = impl_->run(command({"SCAN", cursor, "MATCH", pattern, "COUNT", "1000"}));
    const Array& parts = array(reply);
    if (parts.isNull() || parts.size() != 2) throw KvError("unexpected Redis reply");
    auto it = parts.begin();
    // The server returns the cursor for the next step, and "0" again once the walk is complete. An
    // empty cursor is refused, as it could not continue the walk.
    cursor = bulk(*it).value_or("");
    if (cursor.empty()) throw KvError("unexpected Redis reply");
    for (std::string& key : strings(*++it))
      if (seen.insert(key).second) out.push_back(std::move(key));
  } while (cursor != "0");
  return impl_->text(std::move(out));
}

std::int64_t RedisStore::incr(const std::string& key) { return integer(impl_->run(command({"INCR", key}))); }

std::int64_t RedisStore::lpush(const std::string& key, const std::vector<std::string>& values) {
  if (values.empty()) throw KvError("wrong number of arguments for 'lpush' command");
  Array cmd;
  cmd << std::string("LPUSH") << key;
  for (const auto& v : values) cmd << v;
  return integer(impl_->run(cmd));
}

std::vector<std::string> RedisStore::lrange(const std::string& key, std::int64_t start, std::int64_t end) {
  return impl_->text(strings(impl_->run(command({"LRANGE", key, std::to_string(start), std::to_string(end)}))));
}

bool RedisStore::ltrim(const std::string& key, std::int64_t start, std::int64_t end) {
  return ok(impl_->run(command({"LTRIM", key, std::to_string(start), std::to_string(end)})));
}

std::int64_t RedisStore::llen(const std::string& key) { return integer(impl_->run(command({"LLEN", key}))); }

std::optional<std::string> RedisStore::lindex(const std::string& key, std::int64_t index) {
  return impl_->text(bulk(impl_->run(command({"LINDEX", key, std::to_string(index)}))));
}

bool RedisStore::lset(const std::string& key, std::int64_t index, const std::string& value) {
  return ok(impl_->run(command({"LSET", key, std::to_string(index), value})));
}

std::optional<std::string> RedisStore::rpop(const std::string& key) {
  return impl_->text(bulk(impl_->run(command({"RPOP", key}))));
}

std::optional<std::pair<std::string, std::string>> RedisStore::brpop(const std::string& key,
                                                                     std::chrono::milliseconds wait) {
  char seconds[32];
  // BRPOP takes seconds, so 1500 ms is sent as 1.5 and 250 ms as 0.25. to_chars ignores the
  // locale, which could otherwise write a decimal comma, and adds no terminator, hence the string
  // built from two pointers.
  auto [end, ec] = std::to_chars(seconds, seconds + sizeof seconds, static_cast<double>(wait.count()) / 1000.0);
  (void)ec;
  const Array cmd = command({"BRPOP", key, std::string(seconds, end)});
  auto reply = impl_->with_connection([&](Connection& c) {
    // The server holds the reply for up to the wait: the socket must wait longer than that.
    const auto limit = wait.count() > 0 ? wait + impl_->opt.socket_timeout : std::chrono::milliseconds{0};
    // A wait of 0 makes BRPOP block without limit, and a receive time-out of 0 likewise turns the
    // socket's limit off. The usual limit is set again before the connection returns to the pool.
    c.socket().setReceiveTimeout(timespan(limit));
    auto r = Connection::check(c.run(cmd));
    c.socket().setReceiveTimeout(timespan(impl_->opt.socket_timeout));
    return r;
  });
  auto parts = strings(reply);
  // A wait that ends without an element is answered with a null array. Otherwise the two parts are
  // the key and the element.
  if (array(reply).isNull() || parts.size() != 2) return std::nullopt;
  return std::make_pair(impl_->text(parts[0]), impl_->text(parts[1]));
}

bool RedisStore::flushdb() { return ok(impl_->run(command({"FLUSHDB"}))); }

nlohmann::json RedisStore::info() {
  const std::string text = bulk(impl_->run(command({"INFO"}))).value_or("");
  nlohmann::json out = nlohmann::json::object();
  std::size_t pos = 0;
  // INFO is text with one name:value pair on each line, grouped under headings that start with #.
  // The split is at the first colon, so a value may hold colons itself.
  while (pos < text.size()) {
    auto eol = text.find('\n', pos);
    if (eol == std::string::npos) eol = text.size();
    std::string line = text.substr(pos, eol - pos);
    pos = eol + 1;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty() || line[0] == '#') continue;
    auto colon = line.find(':');
    if (colon == std::string::npos) continue;
    out[line.substr(0, colon)] = info_value(line.substr(colon + 1));
  }
  return out;
}

std::optional<std::string> RedisStore::config_get(const std::string& parameter) {
  auto pairs = strings(impl_->run(command({"CONFIG", "GET", parameter})));
  // The reply alternates names and values. The server treats the parameter as a pattern and may
  // return several pairs, so only an exact match of the name counts.
  for (std::size_t i = 0; i + 1 < pairs.size(); i += 2) {
    if (pairs[i] == parameter) return pairs[i + 1];
  }
  return std::nullopt;
}

std::int64_t RedisStore::publish(const std::string& channel, const std::string& message) {
  return integer(impl_->run(command({"PUBLISH", channel, message})));
}

std::unique_ptr<Subscription> RedisStore::pubsub() {
  return std::make_unique<RedisSubscription>(impl_->url, impl_->opt);
}

// Writes all commands before reading any reply, so the batch costs one round trip. The result
// holds one Reply per call, in the order of the calls.
std::vector<Reply> RedisStore::run_pipeline(const std::vector<Pipeline::Call>& calls, bool transaction) {
  std::vector<Array> cmds;
  cmds.reserve(calls.size());
  for (const auto& c : calls) cmds.push_back(build(c));
  auto replies = impl_->with_connection([&](Connection& conn) {
    if (transaction) conn.write(command({"MULTI"}));
    for (const auto& cmd : cmds) conn.write(cmd);
    if (transaction) conn.write(command({"EXEC"}));
    conn.flush();
    // Every reply is read before any error is raised, so the connection stays in step.
    std::vector<RedisType::Ptr> out;
    if (transaction) {
      // A transaction of two commands gives four replies: OK for MULTI, one QUEUED for each
      // command, then the EXEC array that holds the actual results.
      conn.read();  // +OK of MULTI
      std::optional<std::string> queue_error;
      for (std::size_t i = 0; i < cmds.size(); ++i) {
        auto r = conn.read();
        if (r->isError() && !queue_error) queue_error = error_text(r);
      }
      auto exec = Connection::check(conn.read());
      if (queue_error) throw ServerError(*queue_error);
      for (const auto& e : array(exec)) out.push_back(e);
    } else {
      // Error replies are stored unchecked here and raised by convert below, after the connection
      // is back in the pool.
      for (std::size_t i = 0; i < cmds.size(); ++i) out.push_back(conn.read());
    }
    return out;
  });
  std::vector<Reply> out;
  out.reserve(calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    // The first error reply throws and the results gathered so far are discarded, although the
    // server has already run the other commands; Redis does not roll back, even within a
    // transaction.
    Reply r = convert(calls[i].op, replies.at(i));
    if (auto* s = std::get_if<std::string>(&r)) impl_->text(*s);
    if (auto* v = std::get_if<std::vector<std::string>>(&r)) impl_->text(*v);
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace qn::kv
