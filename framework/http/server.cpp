#include "framework/http/server.hpp"

#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <optional>
#include <ctime>
#include <list>
#include <mutex>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "framework/http/errors.hpp"
#include "framework/http/http_parser.hpp"
#include "framework/http/transport.hpp"
#include "framework/http/web_app.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"

// Boost.Asio rather than Poco's SocketReactor: its epoll loop scales to tens of thousands of sockets, several threads
// may run one loop (a spare thread joins a loop whose worker is held), and the worker that completes a request runs
// it with no hand-over between threads; Poco 1.11's reactor dispatches through notification objects on one thread.

namespace qn::http {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

// Named, not anonymous: Server::Impl holds the core, and a unity build reads this file as a header.
namespace server_core {

// Bodies up to this size go out in the same write as the head.
constexpr std::size_t inline_body_limit = 64 * 1024;
// After the last answer on a connection the server stops sending and reads what the client still sends,
// so that closing with unread bytes does not reset the connection before the client has read the answer.
constexpr auto linger_time = std::chrono::seconds(2);
constexpr std::size_t linger_max_bytes = 1 << 20;
// Descriptors kept for the rest of the process (database connections, files, logs) under the open-file limit.
constexpr int reserved_descriptors = 128;

// Header names and values never carry a line break into the response (header injection).
std::string_view clean_header(std::string_view v, std::string& scratch) {
  if (v.find_first_of("\r\n") == std::string_view::npos) return v;
  scratch.assign(v);
  for (auto& c : scratch)
    if (c == '\r' || c == '\n') c = ' ';
  return scratch;
}

// The Date header, formatted once per second per thread.
const std::string& http_date_now() {
  thread_local std::time_t last = 0;
  thread_local std::string text;
  std::time_t now = std::time(nullptr);
  if (now != last) {
    last = now;
    text = http_date(static_cast<long long>(now));
  }
  return text;
}

// Status line, Date, Connection and the response's own headers; the framing headers are the server's.
void append_head(std::string& out, int status, bool http10, bool keep_alive, const Headers& headers) {
  thread_local std::string scratch;
  out += http10 ? "HTTP/1.0 " : "HTTP/1.1 ";
  out += std::to_string(status);
  out += ' ';
  out += reason_phrase(status);
  out += "\r\nDate: ";
  out += http_date_now();
  out += "\r\n";
  if (!keep_alive) out += "Connection: close\r\n";
  else if (http10) out += "Connection: Keep-Alive\r\n";
  for (const auto& [k, v] : headers) {
    if (iequals(k, "Content-Length") || iequals(k, "Connection") || iequals(k, "Transfer-Encoding")) continue;
    out += clean_header(k, scratch);
    out += ": ";
    out += clean_header(v, scratch);
    out += "\r\n";
  }
}

// Writes all of `data` on a non-blocking socket, waiting up to `timeout` each time the client stops reading.
bool send_blocking(Transport& t, std::string_view data, std::chrono::milliseconds timeout) {
  const int fd = t.fd();
  while (!data.empty()) {
    iovec one{const_cast<char*>(data.data()), data.size()};
    ssize_t n = t.sendv(&one, 1);
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      pollfd p{fd, static_cast<short>(t.write_waits_read() ? POLLIN : POLLOUT), 0};
      if (::poll(&p, 1, static_cast<int>(timeout.count())) <= 0) return false;
      continue;
    }
    return false;
  }
  return true;
}

// The bytes of one answer still to send: the head (with a small body inline), a body held elsewhere, a file.
class Outgoing {
 public:
  enum class Pump { done, blocked, failed };

  Outgoing() = default;
  Outgoing(Outgoing&& o) noexcept { *this = std::move(o); }
  Outgoing& operator=(Outgoing&& o) noexcept {
    if (this != &o) {
      release();
      head = std::move(o.head);
      body = std::move(o.body);
      shared_body = std::move(o.shared_body);
      file = std::exchange(o.file, -1);
      file_offset = std::exchange(o.file_offset, 0);
      file_left = std::exchange(o.file_left, 0);
      sent_ = std::exchange(o.sent_, 0);
    }
    return *this;
  }
  ~Outgoing() { release(); }

  bool empty() const { return head.empty() && body.empty() && !shared_body && file < 0; }

  // Clears the answer, keeping the head buffer's capacity for the next one. Each worker reuses one Outgoing
  // for all its answers: a file offset left over from the previous file would start the next one past its end.
  void release() {
    if (file >= 0) ::close(file);
    file = -1;
    file_offset = 0;
    file_left = 0;
    head.clear();
    // The body's storage goes with it: kept in the worker's reused Outgoing, the largest answer each worker
    // ever sent would stay allocated for the life of the process.
    std::string().swap(body);
    shared_body.reset();
    sent_ = 0;
  }

  // Sends what the socket takes now without waiting.
  Pump pump(Transport& t) {
    const std::string_view b = shared_body ? std::string_view(*shared_body) : std::string_view(body);
    while (sent_ < head.size() + b.size()) {
      iovec iov[2];
      int count = 0;
      if (sent_ < head.size()) {
        iov[count++] = {head.data() + sent_, head.size() - sent_};
        if (!b.empty()) iov[count++] = {const_cast<char*>(b.data()), b.size()};
      } else {
        std::size_t off = sent_ - head.size();
        iov[count++] = {const_cast<char*>(b.data()) + off, b.size() - off};
      }
      ssize_t n = t.sendv(iov, count);
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? Pump::blocked : Pump::failed;
      }
      sent_ += static_cast<std::size_t>(n);
    }
    while (file_left > 0) {
      ssize_t n = t.send_file(file, &file_offset, static_cast<std::size_t>(std::min<std::uint64_t>(file_left, 1 << 30)));
      if (n < 0) {
        if (errno == EINTR) continue;
        return errno == EAGAIN || errno == EWOULDBLOCK ? Pump::blocked : Pump::failed;
      }
      if (n == 0) return Pump::failed;  // the file shrank under us: the length already sent cannot be met
      file_left -= static_cast<std::uint64_t>(n);
    }
    release();
    return Pump::done;
  }

  // Bytes the socket has taken so far, for telling a slow reader from one that stopped.
  std::uint64_t progress() const { return sent_ + static_cast<std::uint64_t>(file_offset); }

  std::string head;
  std::string body;                                // a large body moved out of the response
  std::shared_ptr<const std::string> shared_body;  // or a static file held in memory
  int file = -1;
  off_t file_offset = 0;
  std::uint64_t file_left = 0;

 private:
  std::size_t sent_ = 0;  // of head and body
};

// The chunks of a streamed body, written as the producer gives them, on the worker that runs it.
class SocketSink final : public ChunkSink {
 public:
  SocketSink(Transport& t, bool chunked, std::chrono::milliseconds timeout) : fd_(t), chunked_(chunked), timeout_(timeout) {}
  bool write(std::string_view data) override {
    if (!ok_ || data.empty()) return ok_;
    if (!chunked_) return ok_ = send_blocking(fd_, data, timeout_);
    char size[20];
    int n = std::snprintf(size, sizeof size, "%zx\r\n", data.size());
    buffer_.assign(size, static_cast<std::size_t>(n));
    buffer_.append(data);
    buffer_ += "\r\n";
    return ok_ = send_blocking(fd_, buffer_, timeout_);
  }
  bool flush() override { return ok_; }
  bool finish() {
    if (ok_ && chunked_) ok_ = send_blocking(fd_, "0\r\n\r\n", timeout_);
    return ok_;
  }

 private:
  Transport& fd_;
  bool chunked_;
  std::chrono::milliseconds timeout_;
  bool ok_ = true;
  std::string buffer_;
};

class Connection;
using ConnectionList = std::list<Connection*>;

// One event loop, run by its worker, and its connections sorted by what they wait for. Everyone in a list got
// the same time-out on entering it, so each list is in deadline order and the sweep looks at its front.
struct Core;

struct Shard {
  explicit Shard(Core& c) : core(c) {}
  Core& core;
  asio::io_context io;
  // Threads running the loop (its own, plus helpers lent while its requests block) and how many of them are
  // inside the application, with the start of the latest request there.
  std::atomic<int> attached{1};
  std::atomic<int> in_app{0};
  std::atomic<Clock::rep> last_start{0};
  std::atomic<bool> help_requested{false};
  asio::executor_work_guard<asio::io_context::executor_type> work = asio::make_work_guard(io);
  asio::steady_timer sweeper{io};
  std::mutex mutex;
  bool sweeping = false;     // a sweep is due: the loop has connections (under the lock)
  ConnectionList idle;       // waiting for a request, oldest first: the first to go when connections run out
  ConnectionList head;       // reading a head
  ConnectionList body;       // reading a body
  ConnectionList writing;    // an answer the socket did not take at once
  ConnectionList lingering;  // answered and closing
  ConnectionList busy;       // in the application, or about to close: no deadline
  std::vector<std::thread> threads;
};

struct Core {
  Core(WebApp& a, ServeOptions o) : app(a), options(std::move(o)) {}

  void accept_next();
  void adopt(Shard& shard, tcp::socket socket);
  void sweep(Shard& shard);
  void arm_sweeper(Shard& shard);
  void run_monitor();
  void wake_monitor();
  void run_helper();
  void ask_help(Shard& shard);

  WebApp& app;
  ServeOptions options;
  ParserLimits limits;
  BodyLimitOf body_limit_of;  // the route's own body limit, read once the head is
  int max_connections = 0;
  Clock::duration sweep_period{};
  std::atomic<int> open_count{0};
  std::atomic<bool> stopping{false};
  std::vector<std::unique_ptr<Shard>> shards;
  // The listening socket has a loop and a thread of its own, which do nothing else: a new connection is taken
  // at once, never after the request that a worker's loop happens to be running.
  asio::io_context accept_io;
  std::thread accept_thread;
  std::size_t next_shard = 0;  // the accept thread's
  std::unique_ptr<tcp::acceptor> acceptor;
  std::unique_ptr<asio::steady_timer> accept_retry;

  // Spare threads, lent to a loop whose threads are all held by slow requests.
  std::mutex help_mutex;
  std::condition_variable help_wanted;
  std::condition_variable monitor_wake;
  // Set while the monitor waits for a request to enter the application (none is inside): an idle server
  // keeps no thread waking.
  std::atomic<bool> monitor_asleep{false};
  std::deque<Shard*> help_queue;
  bool helpers_stop = false;
  std::vector<std::thread> helpers;
  std::thread monitor;
};

// How long every thread of a loop may stay inside the application before a spare thread takes over its loop.
constexpr auto stall_time = std::chrono::milliseconds(20);

// The loop whose request this thread is running, if any.
thread_local Shard* shard_in_app = nullptr;

// Marks a worker inside the application, for the monitor.
class InApp {
 public:
  explicit InApp(Shard& s) : shard_(s), outer_(shard_in_app) {
    shard_.last_start = Clock::now().time_since_epoch().count();
    ++shard_.in_app;
    shard_in_app = &s;
    // After the count, so that either the monitor sees this request or this request sees the monitor asleep.
    if (shard_.core.monitor_asleep.load() && shard_.core.monitor_asleep.exchange(false)) shard_.core.wake_monitor();
  }
  ~InApp() {
    --shard_.in_app;
    shard_in_app = outer_;
  }
  InApp(const InApp&) = delete;
  InApp& operator=(const InApp&) = delete;

 private:
  Shard& shard_;
  Shard* outer_;
};

// A request about to wait for a database connection lends its loop to a spare thread at once rather than
// after the stall time: the loop's other connections (static files, pages without database work) go on.
void on_pool_wait(bool waiting) {
  if (Shard* s = shard_in_app; waiting && s) s->core.ask_help(*s);
}

// A client connection. At any time either one asynchronous wait is pending on it or one worker runs it (its
// owner): the state below is the owner's, except the list it sits in, which moves under the shard's lock.
// The sweep, the cap and the stop never close a connection themselves: they shut its socket down, which
// wakes the owner's wait, and the owner closes.
class Connection : public std::enable_shared_from_this<Connection> {
 public:
  Connection(Core& core, Shard& shard, tcp::socket socket)
      : core_(core), shard_(shard), socket_(std::move(socket)), fd_(socket_.native_handle()),
        transport_(fd_, core.options.tls.get()), secure_(transport_.secure()), parser_(core.limits, core.body_limit_of) {}

  // Under the shard's lock.
  void enlist_locked() {
    pos_ = shard_.busy.insert(shard_.busy.end(), this);
    list_ = &shard_.busy;
  }

  void start() {
    boost::system::error_code ec;
    socket_.non_blocking(true, ec);
    socket_.set_option(tcp::no_delay(true), ec);
    auto peer = socket_.remote_endpoint(ec);
    if (!ec) remote_addr_ = peer.address().to_string();
    if (secure_) return handshake();
    process_input();
  }

  Clock::time_point deadline() const { return deadline_; }

  // Under the shard's lock: past its deadline, evicted or stopping. The owner closes it at its next step.
  void doom_locked(bool answer_timeout) {
    if (doomed_) return;
    shard_.busy.splice(shard_.busy.end(), *list_, pos_);
    list_ = &shard_.busy;
    if (answer_timeout && !secure_) {  // in clear only: TLS bytes are the owner's to write
      // A head that never ends (slow client): a best-effort 408 before the cut. Bytes the client sent that
      // the server has not read are the server's delay, not the client's: 503, to try again.
      std::string text = unread_bytes() > 0 ? error_answer(503) : timeout_answer();
      (void)::send(fd_, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    cut_locked();
  }

  // Under the shard's lock, for a connection past its keep-alive: one whose client has sent bytes the
  // server has not read yet (its loop was held by the application meanwhile) is no idle connection. It
  // waits for its head from now on, so that its owner reads and answers it at its next turn.
  bool sent_unread_locked() {
    if (unread_bytes() <= 0) return false;
    shard_.head.splice(shard_.head.end(), *list_, pos_);
    list_ = &shard_.head;
    deadline_ = Clock::now() + timeout_of(Wait::head);
    return true;
  }

  // Under the shard's lock, for an answer waiting to be written past its deadline: a large kernel send
  // buffer can hold a slow reader's progress out of the server's sight for longer than the time-out, so a
  // queue that shrank since the deadline was set counts as progress and the deadline moves on.
  bool still_reading_locked() {
    const int queued = kernel_queue();
    const bool drained = queued >= 0 && queued_ >= 0 && queued < queued_;
    queued_ = queued;
    if (!drained) return false;
    list_->splice(list_->end(), *list_, pos_);
    deadline_ = Clock::now() + timeout_of(Wait::writing);
    return true;
  }

  // Under the shard's lock, without leaving its list (server stop).
  void cut_locked() {
    doomed_ = true;
    ::shutdown(fd_, SHUT_RDWR);
  }

 private:
  enum class Wait { idle, head, body, writing, lingering, busy };

  static std::string error_answer(int status) {
    std::string text = status_text_fr(status);
    text += '\n';
    std::string out;
    Headers headers{{"Content-Type", "text/plain; charset=utf-8"}};
    if (status == 503) headers.set("Retry-After", "5");
    append_head(out, status, false, false, headers);
    out += "Content-Length: " + std::to_string(text.size()) + "\r\n\r\n" + text;
    return out;
  }
  static std::string timeout_answer() { return error_answer(408); }

  ConnectionList& list_of(Wait w) {
    switch (w) {
      case Wait::idle: return shard_.idle;
      case Wait::head: return shard_.head;
      case Wait::body: return shard_.body;
      case Wait::writing: return shard_.writing;
      case Wait::lingering: return shard_.lingering;
      case Wait::busy: break;
    }
    return shard_.busy;
  }

  Clock::duration timeout_of(Wait w) const {
    switch (w) {
      case Wait::idle: return core_.options.keep_alive_timeout;
      case Wait::head: return core_.options.head_timeout;
      case Wait::body: return core_.options.body_timeout;
      case Wait::writing: return core_.options.send_timeout;
      case Wait::lingering: return std::min<Clock::duration>(linger_time, core_.options.keep_alive_timeout);
      case Wait::busy: break;
    }
    return Clock::duration::max();
  }

  // Moves to the list of what the connection now waits for; false when it was doomed meanwhile.
  // `keep_if_reading` keeps the deadline of a connection already reading a head or a body.
  bool wait_for(Wait w, bool keep_if_reading = false) {
    ConnectionList& target = list_of(w);
    std::lock_guard lock(shard_.mutex);
    if (doomed_) return false;
    if (list_ == &target) return true;
    if (keep_if_reading && (list_ == &shard_.head || list_ == &shard_.body)) return true;
    target.splice(target.end(), *list_, pos_);
    list_ = &target;
    deadline_ = w == Wait::busy ? Clock::time_point::max() : Clock::now() + timeout_of(w);
    if (w == Wait::writing) queued_ = kernel_queue();
    return true;
  }

  // The same wait from now on: to the back of its list, which stays in deadline order.
  bool wait_again() {
    std::lock_guard lock(shard_.mutex);
    if (doomed_) return false;
    list_->splice(list_->end(), *list_, pos_);
    deadline_ = Clock::now() + timeout_of(Wait::writing);
    queued_ = kernel_queue();
    return true;
  }

  // Bytes the client sent that the kernel holds for the server to read.
  int unread_bytes() const {
    int unread = 0;
    return ::ioctl(fd_, SIOCINQ, &unread) == 0 ? unread : -1;
  }

  // Bytes the kernel still holds for the client (not sent or not acknowledged).
  int kernel_queue() const {
    int queued = 0;
    return ::ioctl(fd_, SIOCOUTQ, &queued) == 0 ? queued : -1;
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    {
      std::lock_guard lock(shard_.mutex);
      list_->erase(pos_);
    }
    boost::system::error_code ec;
    socket_.close(ec);
    out_ = Outgoing{};
    parser_.reset();  // a body half read goes, and its temporary file with it
    --core_.open_count;
  }

  // Parses what was read; waits for more, runs a complete request, or answers an error.
  void process_input() {
    for (;;) {
      if (in_pos_ >= in_.size()) {
        in_.clear();
        in_pos_ = 0;
        bool ok = parser_.started() ? wait_for(Wait::head, true) : wait_for(Wait::idle);
        if (!ok) return close();
        // Thousands of idle connections keep no buffer.
        if (!parser_.started() && in_.capacity() > 4096) std::string().swap(in_);
        return wait_readable();
      }
      std::size_t used = 0;
      auto result = parser_.feed(std::string_view(in_).substr(in_pos_), used);
      in_pos_ += used;
      switch (result) {
        case RequestParser::Result::need_more:
          break;
        case RequestParser::Result::head_complete:
          if (!wait_for(Wait::body)) return close();
          // The client waits for this before sending the body; not when the body is already on its way.
          if (parser_.head().expect_continue && in_pos_ >= in_.size()) {
            static constexpr std::string_view cont = "HTTP/1.1 100 Continue\r\n\r\n";
            if (!send_blocking(transport_, cont, core_.options.send_timeout)) return close();
          }
          break;
        case RequestParser::Result::complete:
          if (!wait_for(Wait::busy)) return close();
          return serve();
        case RequestParser::Result::failed:
          QN_LOG_DEBUG("refused request from {}: {}", remote_addr_, parser_.error_reason());
          if (parser_.error_status() == 413) {
            // The application answers (its error page or JSON); the body is never read.
            too_large_ = true;
            if (!wait_for(Wait::busy)) return close();
            return serve();
          }
          return answer_error(parser_.error_status());
      }
    }
  }

  void wait_readable() {
    if (transport_.pending()) {  // already decrypted: the socket may have nothing more to say
      asio::post(shard_.io, [self = shared_from_this()] { self->on_readable({}); });
      return;
    }
    socket_.async_wait(transport_.read_waits_write() ? tcp::socket::wait_write : tcp::socket::wait_read,
                       [self = shared_from_this()](const boost::system::error_code& ec) { self->on_readable(ec); });
  }

  // The TLS handshake, a step each time the socket is ready, under the head time-out.
  void handshake() {
    switch (transport_.handshake()) {
      case Transport::Step::done: return process_input();
      case Transport::Step::failed: return close();
      case Transport::Step::want_read:
      case Transport::Step::want_write: break;
    }
    if (!wait_for(Wait::head, true)) return close();
    const bool write = transport_.handshake_waits_write();
    socket_.async_wait(write ? tcp::socket::wait_write : tcp::socket::wait_read,
                       [self = shared_from_this()](const boost::system::error_code& ec) {
                         if (ec) return self->close();
                         self->handshake();
                       });
  }

  void on_readable(const boost::system::error_code& ec) {
    if (ec) return close();
    thread_local std::vector<char> scratch(64 * 1024);
    ssize_t n = transport_.recv(scratch.data(), scratch.size());
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return wait_readable();
      return close();
    }
    // The client is gone (or the connection was cut): an unfinished request is dropped, never handed on.
    if (n == 0) return close();
    if (lingering_) {
      lingered_ += static_cast<std::size_t>(n);
      if (lingered_ > linger_max_bytes) return close();
      return wait_readable();
    }
    in_.append(scratch.data(), static_cast<std::size_t>(n));
    process_input();
  }

  // Runs the application on the complete request and sends its answer; this worker owns the connection meanwhile.
  void serve();
  bool admitted(Request& req, Response& refusal);

  bool send_streamed(const Request& req, Response& res, bool http10, bool& keep_alive);

  void wait_writable() {
    const auto wait = transport_.write_waits_read() ? tcp::socket::wait_read : tcp::socket::wait_write;
    socket_.async_wait(wait, [self = shared_from_this()](const boost::system::error_code& ec) {
      if (ec) return self->close();
      const std::uint64_t before = self->out_.progress();
      switch (self->out_.pump(self->transport_)) {
        case Outgoing::Pump::done: return self->finish_answer(self->keep_after_write_);
        case Outgoing::Pump::blocked:
          // The send time-out bounds a stall, not the transfer: a client still reading gets a new one.
          if (self->out_.progress() != before && !self->wait_again()) return self->close();
          return self->wait_writable();
        case Outgoing::Pump::failed: return self->close();
      }
    });
  }

  // What the socket did not take goes out as it allows: a client that reads slowly holds no worker.
  void send_rest(bool keep_alive) {
    keep_after_write_ = keep_alive;
    if (!wait_for(Wait::writing)) return close();
    wait_writable();
  }

  void finish_answer(bool keep_alive) {
    out_ = Outgoing{};
    if (!keep_alive) return linger();
    parser_.reset();
    too_large_ = false;
    if (core_.stopping) return close();
    // A request already read (pipelining) is taken up through the loop, not by recursion, in order.
    if (in_pos_ < in_.size()) {
      asio::post(shard_.io, [self = shared_from_this()] { self->process_input(); });
      return;
    }
    process_input();
  }

  // After the last answer the server stops sending and reads what the client still sends, so that closing with
  // unread bytes does not reset the connection before the client has read the answer.
  void linger() {
    transport_.close_notify();
    ::shutdown(fd_, SHUT_WR);
    lingering_ = true;
    in_.clear();
    in_pos_ = 0;
    if (!wait_for(Wait::lingering)) return close();
    wait_readable();
  }

  // A request that cannot be read safely: a short plain answer, then the connection is closed.
  void answer_error(int status) {
    out_ = Outgoing{};
    out_.head = error_answer(status);
    switch (out_.pump(transport_)) {
      case Outgoing::Pump::done: return linger();
      case Outgoing::Pump::blocked: return send_rest(false);
      case Outgoing::Pump::failed: return close();
    }
  }

  Core& core_;
  Shard& shard_;
  tcp::socket socket_;
  const int fd_;
  Transport transport_;
  const bool secure_;  // read by the sweep too
  RequestParser parser_;
  std::string remote_addr_;
  std::string in_;            // read and not yet parsed
  std::size_t in_pos_ = 0;
  Outgoing out_;              // the part of an answer the socket did not take at once
  bool keep_after_write_ = false;
  bool too_large_ = false;
  bool lingering_ = false;
  bool closed_ = false;
  std::size_t lingered_ = 0;
  // Under the shard's lock.
  ConnectionList* list_ = nullptr;
  ConnectionList::iterator pos_;
  Clock::time_point deadline_ = Clock::time_point::max();
  int queued_ = -1;  // the kernel's send queue when the writing deadline was set
  bool doomed_ = false;
};

// The server's gate, when it has one; a gate that fails refuses the request rather than letting it through.
bool Connection::admitted(Request& req, Response& refusal) {
  if (!core_.options.gate) return true;
  try {
    return core_.options.gate(req, refusal);
  } catch (const std::exception& e) {
    QN_LOG_ERROR("request gate failed on {} [{}]: {}", req.path, req.method, e.what());
    refusal = Response::text("Erreur interne du serveur", 500);
    return false;
  }
}

void Connection::serve() {
  RequestHead& head = parser_.head();
  Request req;
  req.method = std::move(head.method);
  std::string_view target = head.target;
  auto q = target.find('?');
  req.path = url_decode(target.substr(0, q), false);
  if (q != std::string_view::npos) req.query_string.assign(target.substr(q + 1));
  req.headers.reserve(head.headers.size());
  for (auto& [k, v] : head.headers) req.headers.add(k, std::move(v));
  if (!too_large_) {
    req.body = std::move(parser_.body());
    if (auto spooled = parser_.take_spooled()) req.context.emplace<BodyOnDisk>(BodyOnDisk{std::move(spooled)});
  }
  req.remote_addr = remote_addr_;
  if (secure_) req.scheme = "https";
  req.body_too_large = too_large_;
  const bool http10 = head.minor_version == 0;
  bool keep_alive = head.keep_alive && !too_large_ && !core_.stopping;
  const bool head_only = req.method == "HEAD";

  std::optional<InApp> in_app(std::in_place, shard_);
  Response res;
  if (admitted(req, res)) res = core_.app.handle(req);

  if (res.stream) {
    bool sent = false;
    try {
      sent = send_streamed(req, res, http10, keep_alive);
    } catch (const std::exception& e) {
      QN_LOG_WARNING("response to {} not sent: {}", req.path, e.what());
    }
    in_app.reset();
    if (!sent) return close();
    return finish_answer(keep_alive);
  }
  in_app.reset();

  thread_local Outgoing out;
  out.release();
  if (!res.file_path.empty()) {
    out.file = ::open(res.file_path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st{};
    if (out.file < 0 || ::fstat(out.file, &st) != 0 || !S_ISREG(st.st_mode)) {
      out.release();
      QN_LOG_DEBUG("file {} gone before it was sent", res.file_path.string());
      res = core_.app.error_response(req, 404);
    } else {
      append_head(out.head, res.status, http10, keep_alive, res.headers);
      if (!res.headers.contains("Content-Type")) out.head += "Content-Type: application/octet-stream\r\n";
      if (!res.headers.contains("Last-Modified"))
        out.head += "Last-Modified: " + http_date(static_cast<long long>(st.st_mtime)) + "\r\n";
      out.head += "Content-Length: " + std::to_string(st.st_size) + "\r\n\r\n";
      if (head_only) {
        ::close(out.file);
        out.file = -1;
      } else {
        out.file_left = static_cast<std::uint64_t>(st.st_size);
      }
    }
  }
  if (out.head.empty()) {
    append_head(out.head, res.status, http10, keep_alive, res.headers);
    const std::string& body = res.body_text();
    const bool bodiless = res.status == 304 || res.status == 204 || res.status < 200;
    if (!bodiless) {
      out.head += "Content-Length: ";
      out.head += std::to_string(body.size());
      out.head += "\r\n";
    }
    out.head += "\r\n";
    if (!bodiless && !head_only && !body.empty()) {
      if (body.size() <= inline_body_limit) out.head += body;
      else if (res.shared_body) out.shared_body = res.shared_body;
      else out.body = std::move(res.body);
    }
  }

  switch (out.pump(transport_)) {
    case Outgoing::Pump::done:
      if (out.head.capacity() > 256 * 1024) out = Outgoing{};  // do not keep a large buffer per worker
      return finish_answer(keep_alive);
    case Outgoing::Pump::blocked:
      out_ = std::move(out);
      out = Outgoing{};
      return send_rest(keep_alive);
    case Outgoing::Pump::failed:
      QN_LOG_DEBUG("response to {} not sent: the client is gone", req.path);
      out.release();
      return close();
  }
}

// A streamed body: the producer runs on this worker, and its chunks are written as it gives them.
bool Connection::send_streamed(const Request& req, Response& res, bool http10, bool& keep_alive) {
  // An HTTP/1.0 client cannot read chunks: the body runs until the connection closes.
  const bool chunked = !http10;
  if (http10) keep_alive = false;
  std::string head;
  append_head(head, res.status, http10, keep_alive, res.headers);
  if (chunked) head += "Transfer-Encoding: chunked\r\n";
  head += "\r\n";
  if (!send_blocking(transport_, head, core_.options.send_timeout)) return false;
  if (req.method == "HEAD") return true;
  SocketSink sink(transport_, chunked, core_.options.send_timeout);
  try {
    res.stream(sink);
  } catch (const std::exception& e) {
    // The status is gone already: cut the connection so that the client sees a truncated body
    // rather than a complete-looking one.
    QN_LOG_ERROR("Exception while streaming {}: {}", req.path, e.what());
    ::shutdown(fd_, SHUT_RDWR);
    return false;
  }
  return sink.finish();
}

void Core::accept_next() {
  Shard& target = *shards[next_shard];
  next_shard = (next_shard + 1) % shards.size();
  acceptor->async_accept(target.io, [this, &target](const boost::system::error_code& ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || stopping) return;
    if (ec) {
      const int e = ec.value();
      if (e != EMFILE && e != ENFILE && e != ENOBUFS && e != ENOMEM) {
        QN_LOG_DEBUG("accept failed: {}", ec.message());  // a client gone before it was accepted
        return accept_next();
      }
      // Out of descriptors or memory: pause instead of spinning on the same error.
      QN_LOG_WARNING("accept failed: {}", ec.message());
      accept_retry->expires_after(std::chrono::milliseconds(100));
      accept_retry->async_wait([this](const boost::system::error_code& e) {
        if (!e && !stopping) accept_next();
      });
      return;
    }
    adopt(target, std::move(socket));
    accept_next();
  });
}

void Core::adopt(Shard& shard, tcp::socket socket) {
  auto c = std::make_shared<Connection>(*this, shard, std::move(socket));
  bool wake_sweeper = false;
  {
    std::lock_guard lock(shard.mutex);
    if (open_count.fetch_add(1) >= max_connections) {
      // Full: the connection that has waited longest for nothing makes room.
      ConnectionList& victims = !shard.lingering.empty() ? shard.lingering : shard.idle;
      if (victims.empty()) {
        --open_count;
        QN_LOG_WARNING("connection refused: {} connections open, none idle", max_connections);
        return;  // the socket closes here
      }
      victims.front()->doom_locked(false);
    }
    c->enlist_locked();
    wake_sweeper = !std::exchange(shard.sweeping, true);
  }
  if (wake_sweeper) asio::post(shard.io, [this, &shard] { arm_sweeper(shard); });
  // Its first steps (the TLS handshake, a first read) run on its own loop, not on the accept thread.
  asio::post(shard.io, [c = std::move(c)] { c->start(); });
}

// Every stall time while a request is inside the application; otherwise asleep until one enters (InApp).
void Core::run_monitor() {
  std::unique_lock lock(help_mutex);
  while (!helpers_stop) {
    monitor_asleep = true;
    const bool none_inside =
        std::all_of(shards.begin(), shards.end(), [](const auto& s) { return s->in_app.load() == 0; });
    if (none_inside) {
      monitor_wake.wait(lock, [this] { return helpers_stop || !monitor_asleep.load(); });
      if (helpers_stop) break;
    }
    monitor_asleep = false;
    monitor_wake.wait_for(lock, stall_time);
    const auto now = Clock::now().time_since_epoch().count();
    const auto stall = std::chrono::duration_cast<Clock::duration>(stall_time).count();
    for (auto& shard : shards) {
      Shard& s = *shard;
      if (s.help_requested || s.in_app.load() < s.attached.load() || now - s.last_start.load() < stall) continue;
      s.help_requested = true;
      help_queue.push_back(&s);
      help_wanted.notify_one();
    }
  }
}

void Core::wake_monitor() {
  { std::lock_guard lock(help_mutex); }  // the monitor is either before its check or waiting
  monitor_wake.notify_one();
}

void Core::ask_help(Shard& s) {
  std::lock_guard lock(help_mutex);
  if (helpers.empty() || helpers_stop || s.help_requested || s.in_app.load() < s.attached.load()) return;
  s.help_requested = true;
  help_queue.push_back(&s);
  help_wanted.notify_one();
}

void Core::run_helper() {
  std::unique_lock lock(help_mutex);
  for (;;) {
    help_wanted.wait(lock, [this] { return helpers_stop || !help_queue.empty(); });
    if (helpers_stop) return;
    Shard& s = *help_queue.front();
    help_queue.pop_front();
    lock.unlock();
    ++s.attached;
    s.help_requested = false;
    // Serves the loop for as long as no other of its threads is free.
    while (!stopping && !s.io.stopped() && s.attached.load() - s.in_app.load() <= 1) s.io.run_one_for(stall_time);
    --s.attached;
    lock.lock();
  }
}

// A loop without connections has nothing to sweep: its sweeper rests until the next one arrives (adopt).
void Core::sweep(Shard& shard) {
  const auto now = Clock::now();
  {
    std::lock_guard lock(shard.mutex);
    for (ConnectionList* list : {&shard.idle, &shard.head, &shard.body, &shard.writing, &shard.lingering})
      while (!list->empty() && list->front()->deadline() <= now) {
        if (list == &shard.writing && list->front()->still_reading_locked()) continue;
        if (list == &shard.idle && list->front()->sent_unread_locked()) continue;
        list->front()->doom_locked(list == &shard.head);
      }
    const bool empty = shard.idle.empty() && shard.head.empty() && shard.body.empty() && shard.writing.empty() &&
                       shard.lingering.empty() && shard.busy.empty();
    if (empty) {
      shard.sweeping = false;
      return;
    }
  }
  arm_sweeper(shard);
}

void Core::arm_sweeper(Shard& shard) {
  shard.sweeper.expires_after(sweep_period);
  shard.sweeper.async_wait([this, &shard](const boost::system::error_code& ec) {
    if (!ec && !stopping) sweep(shard);
  });
}

}  // namespace server_core

struct Server::Impl {
  Impl(WebApp& a, ServeOptions o) : core(a, std::move(o)) {}
  server_core::Core core;
  unsigned short port = 0;
  bool running = false;
};

Server::Server(WebApp& app, ServeOptions options) : impl_(std::make_unique<Impl>(app, std::move(options))) {}

Server::~Server() { stop(); }

namespace {

// Why the listening address could not be taken, for the person who started the program.
std::string bind_failure_text(const std::string& host, unsigned short port, const boost::system::error_code& ec) {
  std::string reason;
  switch (ec.value()) {
    case EADDRINUSE: reason = "le port est déjà utilisé par un autre programme"; break;
    case EACCES: reason = "permission refusée (un port sous 1024 demande des droits)"; break;
    case EADDRNOTAVAIL: reason = "cette adresse n'appartient pas à cette machine"; break;
    default: reason = ec.message();
  }
  return "impossible d'écouter sur " + host + ":" + std::to_string(port) + " : " + reason;
}

}  // namespace

void Server::start() {
  server_core::Core& core = impl_->core;
  const ServeOptions& o = core.options;
  core.limits.max_body = core.app.options().max_content_length;
  core.limits.spool_threshold = o.spool_threshold;
  core.limits.spool_dir = o.spool_dir;
  core.body_limit_of = [&app = core.app](const RequestHead& head) {
    std::string_view content_type;
    for (const auto& [name, value] : head.headers)
      if (iequals(name, "Content-Type")) content_type = value;
    return app.body_limit(head.method, head.target, content_type);
  };
  core.max_connections = std::max(1, o.max_connections);
  const int workers = std::max(1, o.threads);
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    auto room = static_cast<long long>(files.rlim_cur) - server_core::reserved_descriptors - 2LL * workers;
    if (room < core.max_connections) {
      core.max_connections = static_cast<int>(std::max(16LL, room));
      QN_LOG_DEBUG("At most {} connections (open-file limit {})", core.max_connections, files.rlim_cur);
    }
  }
  // Deadlines are checked a few times within the shortest time-out.
  auto shortest = std::min({o.keep_alive_timeout, o.head_timeout, o.body_timeout, o.send_timeout});
  core.sweep_period = std::clamp<Clock::duration>(shortest / 8, std::chrono::milliseconds(10), std::chrono::milliseconds(250));

  // Each worker runs its own loop and the application on the requests it completes: a request crosses no thread,
  // and a connection waiting for bytes holds none. Spare threads stand by for loops whose worker a slow request holds.
  const int loops = workers;
  const int spares = std::max(0, o.spare_threads);
  for (int i = 0; i < loops; ++i) core.shards.push_back(std::make_unique<server_core::Shard>(core));

  try {
    tcp::resolver resolver(core.accept_io);
    auto endpoints = resolver.resolve(o.host, std::to_string(o.port), tcp::resolver::passive);
    tcp::endpoint endpoint = endpoints.begin()->endpoint();
    core.acceptor = std::make_unique<tcp::acceptor>(core.accept_io);
    core.acceptor->open(endpoint.protocol());
    // SO_REUSEADDR for a quick restart, never SO_REUSEPORT: a second server on the port must fail, not share it.
    core.acceptor->set_option(tcp::acceptor::reuse_address(true));
    core.acceptor->bind(endpoint);
    core.acceptor->listen(asio::socket_base::max_listen_connections);
  } catch (const boost::system::system_error& e) {
    throw std::runtime_error(bind_failure_text(o.host, o.port, e.code()));
  }
  core.accept_retry = std::make_unique<asio::steady_timer>(core.accept_io);
  impl_->port = core.acceptor->local_endpoint().port();
  core.accept_io.restart();  // after an earlier stop
  core.accept_next();
  core.accept_thread = std::thread([&core] { core.accept_io.run(); });

  for (auto& shard : core.shards) {
    shard->threads.emplace_back([s = shard.get()] { s->io.run(); });
  }
  for (int i = 0; i < spares; ++i) core.helpers.emplace_back([&core] { core.run_helper(); });
  if (!core.helpers.empty()) core.monitor = std::thread([&core] { core.run_monitor(); });
  sql::set_pool_wait_listener(server_core::on_pool_wait);
  impl_->running = true;
  QN_LOG_INFO("Listening on http://{}:{}", o.host, impl_->port);
}

unsigned short Server::port() const { return impl_->port; }

void Server::stop() {
  if (!impl_ || !impl_->running) return;
  impl_->running = false;
  server_core::Core& core = impl_->core;
  core.stopping = true;
  // Its loop ends once the pending accept and the retry timer are cancelled.
  asio::post(core.accept_io, [&core] {
    boost::system::error_code ec;
    core.acceptor->close(ec);
    core.accept_retry->cancel();
  });
  core.accept_thread.join();
  {
    boost::system::error_code ec;  // in case the loop ran out of work before the close above ran
    core.acceptor->close(ec);
  }
  // Every connection is cut; a worker inside the application finishes its request, whose answer then fails.
  for (auto& shard : core.shards) {
    std::lock_guard lock(shard->mutex);
    for (server_core::ConnectionList* list : {&shard->idle, &shard->head, &shard->body, &shard->writing, &shard->lingering, &shard->busy})
      for (server_core::Connection* c : *list) c->cut_locked();
  }
  for (auto& shard : core.shards) {
    shard->work.reset();
    shard->io.stop();
  }
  {
    std::lock_guard lock(core.help_mutex);
    core.helpers_stop = true;
  }
  core.help_wanted.notify_all();
  core.monitor_wake.notify_all();
  for (auto& t : core.helpers) t.join();
  if (core.monitor.joinable()) core.monitor.join();
  for (auto& shard : core.shards)
    for (auto& t : shard->threads) t.join();
  // Connections still waiting are freed with the loops' pending handlers.
  for (auto& shard : core.shards) {
    std::lock_guard lock(shard->mutex);
    for (server_core::ConnectionList* list : {&shard->idle, &shard->head, &shard->body, &shard->writing, &shard->lingering, &shard->busy})
      list->clear();
  }
  core.acceptor.reset();
  core.accept_retry.reset();
  core.shards.clear();
}

void serve_forever(WebApp& app, const ServeOptions& options) {
  Server server(app, options);
  server.start();
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  int sig = 0;
  sigwait(&set, &sig);
  QN_LOG_INFO("Stopping the server");
}

}  // namespace qn::http
