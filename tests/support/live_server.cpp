/*
 * Runs the application behind the real server and talks to it over a plain socket. The client
 * writes a request, then reads head and body from a buffer that outlives the call, so bytes beyond
 * one answer wait for the next. It reconnects only when its socket is closed, which makes the
 * connection count show whether the server kept the connection alive. A connection that ends early
 * yields an answer not marked complete, while a failed connect or send throws.
 */
#include "tests/support/live_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

#include "framework/http/headers.hpp"
#include "framework/http/server.hpp"
#include "framework/http/web_app.hpp"

namespace qn::test {

LiveServer::LiveServer(http::WebApp& web) {
  http::ServeOptions o;
  // Port 0 lets the system pick a free port, so servers of tests running side by side do not
  // collide; port() tells which one it was.
  o.port = 0;
  o.threads = 2;
  o.spare_threads = 1;
  server_ = std::make_unique<http::Server>(web, o);
  server_->start();
}

// Defined here because the header only declares http::Server, and unique_ptr needs the full type
// to delete it.
LiveServer::~LiveServer() = default;

unsigned short LiveServer::port() const { return server_->port(); }

std::string WireResponse::header(std::string_view name) const {
  // Starting at the first line break skips the status line. The head is stored without its closing
  // blank line, so the last row has no line break and runs to the end.
  std::size_t line = head.find("\r\n");
  while (line != std::string::npos && line + 2 < head.size()) {
    const std::size_t start = line + 2;
    const std::size_t end = head.find("\r\n", start);
    const std::string_view row = std::string_view(head).substr(start, end == std::string::npos ? std::string::npos : end - start);
    const auto colon = row.find(':');
    if (colon != std::string_view::npos && http::iequals(row.substr(0, colon), name)) {
      std::string_view v = row.substr(colon + 1);
      while (!v.empty() && v.front() == ' ') v.remove_prefix(1);
      // The first matching row wins, and a missing header reads the same as an empty one.
      return std::string(v);
    }
    line = end;
  }
  return {};
}

WireClient::WireClient(unsigned short port) : port_(port) {}

WireClient::~WireClient() {
  if (fd_ >= 0) ::close(fd_);
}

void WireClient::connect() {
  if (fd_ >= 0) ::close(fd_);
  // Bytes left from the old connection would otherwise be taken for the start of the next answer.
  in_.clear();
  fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) throw std::runtime_error("socket failed");
  timeval tv{10, 0};  // a server that stops answering fails the test instead of hanging it
  ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port_);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd_, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0)
    throw std::runtime_error("connection to the server refused");
  ++connections_;
}

// Waits for at least one more byte. End of stream, an error or the ten-second timeout closes the
// socket and answers false, so the next request opens a new connection.
bool WireClient::read_more() {
  char buf[65536];
  for (;;) {
    const ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
    if (n > 0) {
      in_.append(buf, static_cast<std::size_t>(n));
      return true;
    }
    if (n < 0 && errno == EINTR) continue;
    ::close(fd_);
    fd_ = -1;
    return false;
  }
}

WireResponse WireClient::request(std::string_view method, std::string_view target, std::string_view body,
                                 std::string_view content_type) {
  if (fd_ < 0) connect();
  std::string out;
  out.append(method).append(" ").append(target).append(" HTTP/1.1\r\nHost: localhost\r\n");
  if (!cookies.empty()) {
    out += "Cookie: ";
    bool first = true;
    for (const auto& [k, v] : cookies) {
      out += (first ? "" : "; ") + k + "=" + v;
      first = false;
    }
    out += "\r\n";
  }
  if (!content_type.empty()) out.append("Content-Type: ").append(content_type).append("\r\n");
  // An empty POST still announces a length of 0, which tells the server that no body follows.
  if (!body.empty() || method == "POST") out += "Content-Length: " + std::to_string(body.size()) + "\r\n";
  out += "\r\n";
  out.append(body);
  for (std::string_view rest = out; !rest.empty();) {
    // send may take only part of the data, hence the loop. MSG_NOSIGNAL turns a closed connection
    // into an error here instead of a SIGPIPE that would kill the test process.
    const ssize_t n = ::send(fd_, rest.data(), rest.size(), MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("request not sent: the server closed the connection");
    rest.remove_prefix(static_cast<std::size_t>(n));
  }

  WireResponse r;
  std::size_t end;
  while ((end = in_.find("\r\n\r\n")) == std::string::npos)
    if (!read_more()) return r;
  r.head = in_.substr(0, end);
  in_.erase(0, end + 4);
  // In "HTTP/1.1 200 OK" the code is the three characters from position 9.
  if (r.head.size() > 12) r.status = std::stoi(r.head.substr(9, 3));
  // An answer to HEAD may announce a length but carries no body, so waiting for one would last
  // until the timeout.
  const bool head_only = method == "HEAD";
  if (http::iequals(r.header("Transfer-Encoding"), "chunked") && !head_only) {
    for (;;) {
      std::size_t eol;
      while ((eol = in_.find("\r\n")) == std::string::npos)
        if (!read_more()) return r;
      const std::size_t size = std::stoul(in_.substr(0, eol), nullptr, 16);
      // A chunk is its size in hexadecimal, a line break, the data and another line break. For a
      // chunk "5" holding "hello", eol is 1, so 1 + 2 + 5 + 2 = 10 bytes are needed and the data
      // starts at 3.
      while (in_.size() < eol + 2 + size + 2)
        if (!read_more()) return r;
      r.body.append(in_, eol + 2, size);
      in_.erase(0, eol + 2 + size + 2);
      if (size == 0) break;
    }
  } else {
    const std::string length = r.header("Content-Length");
    const std::size_t size = length.empty() || head_only ? 0 : std::stoul(length);
    while (in_.size() < size)
      if (!read_more()) {
        // The part that did arrive is handed over for the test to look at, with complete still
        // false.
        r.body = std::move(in_);
        in_.clear();
        return r;
      }
    r.body = in_.substr(0, size);
    in_.erase(0, size);
  }
  r.complete = true;
  for (std::size_t at = 0; (at = r.head.find("\r\nSet-Cookie: ", at)) != std::string::npos;) {
    // 14 is the length of the searched text, line break included. The value ends at the first
    // semicolon or at the end of the line, so attributes such as Path are dropped.
    at += 14;
    const std::size_t eq = r.head.find('=', at);
    const std::size_t semi = r.head.find_first_of(";\r", eq);
    if (eq == std::string::npos) break;
    cookies[r.head.substr(at, eq - at)] = r.head.substr(eq + 1, semi == std::string::npos ? std::string::npos : semi - eq - 1);
  }
  if (http::iequals(r.header("Connection"), "close")) {
    ::close(fd_);
    fd_ = -1;
  }
  return r;
}

}  // namespace qn::test
