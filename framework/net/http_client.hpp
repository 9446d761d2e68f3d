// One outbound HTTP exchange over libcurl, for the calls this system makes to services it does not trust
// entirely (the office document server, the identity provider, the AI services): no proxy taken from the
// environment, no redirect followed (a 3xx is answered as it came), TLS certificates and host names
// verified, only http and https, and the answer's body read as a stream under a byte cap and a total time.
// Optionally only public addresses are connected to, checked on the address the socket is opened for (after
// name resolution), so that a second answer of the name server cannot swap it. `perform` reads the whole
// answer; `HttpStream` hands the body on piece by piece as the caller pulls it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace qn::net {

struct HttpLimits {
  std::chrono::milliseconds connect_timeout{5000};
  // Longest time without a byte received once connected.
  std::chrono::milliseconds read_timeout{15000};
  // From the start of the request to the last byte of the body.
  std::chrono::milliseconds total_timeout{30000};
  std::size_t max_body_bytes = 16 * 1024 * 1024;
  // The size of the pieces the body arrives in (libcurl's receive buffer).
  std::size_t chunk_bytes = 64 * 1024;
};

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;  // name, value
  std::string body;                                           // sent when not empty, or for POST and PUT
};

// The status line and headers, handed to `HttpCall::on_head` before any byte of the body.
struct HttpHead {
  long status = 0;
  std::optional<std::uint64_t> content_length;
  std::vector<std::pair<std::string, std::string>> headers;  // names in lower case, in arrival order
  // The first value of a header (name in lower case), empty when absent.
  std::string header(std::string_view name) const;
};

struct HttpResponse {
  HttpHead head;
  std::string body;
};

enum class HttpFailure {
  connect,         // name resolution, refused or timed-out connection, TLS handshake or certificate
  read_timeout,    // no byte for `read_timeout`
  total_timeout,   // the whole exchange outlasted `total_timeout`
  body_too_large,  // more than `max_body_bytes` received
  declared_too_large,  // a Content-Length above `max_body_bytes`, refused before reading
  refused,         // `on_head` declined the answer
  address_refused,  // the host resolved to a private, loopback or link-local address (public_only)
  transport,       // anything else (a cut connection, a malformed answer)
};

struct HttpError : std::runtime_error {
  HttpError(HttpFailure kind, const std::string& text) : std::runtime_error(text), kind(kind) {}
  HttpFailure kind;
};

struct HttpCall {
  HttpRequest request;
  HttpLimits limits;
  // Called once with the answer's head; false stops before the body (HttpFailure::refused).
  std::function<bool(const HttpHead&)> on_head;
  // The clock the total time is measured on (steady clock when empty); tests may move it.
  std::function<std::chrono::steady_clock::time_point()> clock;
  // A PEM file of the authorities trusted instead of the system's (a test server's own); verification
  // stays on.
  std::optional<std::string> ca_file;
  // Connect to public addresses only (see is_public_address): a host that resolves to a private, loopback,
  // link-local or mapped address fails with HttpFailure::address_refused before any byte is sent.
  bool public_only = false;
};

// Performs the exchange; any status is an answer (the caller decides what a 404 or a 302 means). Raises
// HttpError when no complete answer within the limits came back.
HttpResponse perform(const HttpCall& call);

// The same exchange with the body pulled by the caller: nothing is sent before the first call of `head` or
// `next`; each `next` waits (within the read and total limits) for the bytes that arrive and hands them on
// at once. `close` (also run by the destructor) ends the transfer and frees the connection, at any point.
// Failures raise HttpError as `perform` does; `max_body_bytes` bounds the whole body.
class HttpStream {
 public:
  explicit HttpStream(HttpCall call);
  ~HttpStream();
  HttpStream(const HttpStream&) = delete;
  HttpStream& operator=(const HttpStream&) = delete;

  // Sends the request if not yet done and waits for the answer's head.
  const HttpHead& head();
  // The bytes received since the last call, at least one; false once the body has ended.
  bool next(std::string& piece);
  void close();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qn::net
