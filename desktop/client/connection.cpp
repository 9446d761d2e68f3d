// The secondary workstation's TLS connection to the main workstation: the peer's address checked to be on
// the local network before the handshake, the certificate measured before any byte is sent, and one small
// HTTP/1.1 exchange whose answer is read up to kAnswerLimit bytes of body.
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "desktop/client/client.hpp"
#include "desktop/network/protocol.hpp"
#include "framework/http/json_body.hpp"

namespace qn::desktop::client {

namespace {

using network::NetworkError;
using Clock = std::chrono::steady_clock;

// The connection failed or the answer broke off; the caller words it.
struct TransportError : std::runtime_error {
  using std::runtime_error::runtime_error;
};
// The peer is not on the local network.
struct OutsideLan : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// A main workstation is another computer: an address typed on this one never leads back to it (a local
// service would otherwise receive the pairing request). The test suite, which runs both ends on one
// machine, allows loopback with QUILLARION_CLIENT_ALLOW_LOOPBACK=1.
bool is_loopback_peer(std::string_view peer) {
  if (peer.starts_with("::ffff:")) peer.remove_prefix(7);
  return peer.starts_with("127.") || peer == "::1";
}

bool loopback_allowed() {
  const char* v = std::getenv("QUILLARION_CLIENT_ALLOW_LOOPBACK");
  // Any value other than "1", an empty one included, leaves loopback refused.
  return v && std::string_view(v) == "1";
}

// Headers of an answer larger than this end the exchange.
constexpr std::size_t kHeadLimit = 16 * 1024;

struct Address {
  std::string host;
  std::string port;
};

Address split_url(const std::string& url) {
  // "https://{host}:{port}", as normalize_server_url makes it.
  const std::string rest = url.substr(url.find("://") + 3);
  // normalize_server_url always writes a port, so the last colon is the one before it; colons
  // inside a bracketed host stay with the host.
  const std::size_t colon = rest.rfind(':');
  return {rest.substr(0, colon), rest.substr(colon + 1)};
}

// Clamped at zero because poll takes a negative timeout as a wait without end. At 250 ms past the
// deadline the answer is 0, and poll returns at once.
int remaining_ms(Clock::time_point deadline) {
  const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Asks the socket and not the typed name, so the address judged is the one really reached. A
// failure or another address family gives empty text.
std::string peer_address(int fd) {
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&ss), &len) != 0) return {};
  char text[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET)
    ::inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&ss)->sin_addr, text, sizeof text);
  else if (ss.ss_family == AF_INET6)
    ::inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&ss)->sin6_addr, text, sizeof text);
  return text;
}

// A TCP connection to one of the host's addresses within the deadline; the socket stays non-blocking.
int connect_tcp(const Address& a, Clock::time_point deadline) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  if (::getaddrinfo(a.host.c_str(), a.port.c_str(), &hints, &found) != 0 || !found)
    throw TransportError("name resolution");
  // Frees the list on every way out, the return inside the loop and the throw alike.
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> list(found, ::freeaddrinfo);
  for (addrinfo* ai = found; ai; ai = ai->ai_next) {
    // Non-blocking, so that connect returns at once and poll can limit the wait to the deadline.
    const int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) continue;
    int rc = ::connect(fd, ai->ai_addr, ai->ai_addrlen);
    if (rc != 0 && errno == EINPROGRESS) {
      pollfd p{fd, POLLOUT, 0};
      rc = ::poll(&p, 1, remaining_ms(deadline));
      int err = 0;
      socklen_t len = sizeof err;
      // A writable socket has finished connecting but may have failed; SO_ERROR tells which.
      // Without this test a refused connection would be returned as an open one.
      if (rc == 1 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) == 0 && err == 0) rc = 0;
      else rc = -1;
    }
    if (rc == 0) return fd;
    ::close(fd);
    // The addresses share one deadline: a quick refusal leaves time for the next address, a spent
    // deadline ends the search.
    if (remaining_ms(deadline) == 0) break;
  }
  throw TransportError("connect");
}

// Waits until the socket can go on with what OpenSSL asked for; false when the deadline passed.
bool wait_for(int fd, SSL* ssl, int result, Clock::time_point deadline) {
  // SSL_get_error must follow the call it explains on the same thread, with no other OpenSSL call
  // between. A read may need the socket writable and a write may need it readable, so the event
  // comes from this answer and not from the caller. False also covers errors that no waiting can
  // cure.
  const int why = SSL_get_error(ssl, result);
  short events = 0;
  if (why == SSL_ERROR_WANT_READ) events = POLLIN;
  else if (why == SSL_ERROR_WANT_WRITE) events = POLLOUT;
  else return false;
  pollfd p{fd, events, 0};
  return ::poll(&p, 1, remaining_ms(deadline)) == 1;
}

// Carries one request, since exchange asks the server to close afterwards. The constructor goes as
// far as the fingerprint, so that a caller can compare it before calling exchange, as probe_server
// does. The object owns its socket and its OpenSSL handles.
class TlsConnection {
 public:
  // Connects, checks the peer is on the local network (OutsideLan, before the handshake), then shakes
  // hands without validating the certificate: the caller checks its fingerprint.
  TlsConnection(const std::string& url, Clock::time_point deadline) : deadline_(deadline) {
    const Address a = split_url(url);
    host_header_ = a.host + ":" + a.port;
    fd_ = connect_tcp(a, deadline);
    const std::string peer = peer_address(fd_);
    // A name may resolve to any address, so the test is made on the connected peer and not on the
    // host in the URL.
    if (!network::is_lan_address(peer) || (is_loopback_peer(peer) && !loopback_allowed()))
      throw OutsideLan("outside");
    ctx_ = SSL_CTX_new(TLS_client_method());
    if (!ctx_) throw TransportError("tls");
    SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
    // The handshake succeeds whatever certificate is presented, so its success says nothing about
    // who answered. probe_server compares the fingerprint with the stored one, and
    // pair_with_server puts it into both proofs.
    SSL_CTX_set_verify(ctx_, SSL_VERIFY_NONE, nullptr);
    ssl_ = SSL_new(ctx_);
    if (!ssl_ || SSL_set_fd(ssl_, fd_) != 1) throw TransportError("tls");
    // Server name indication carries host names, not numeric addresses, so it is left out when the
    // host is itself a local address.
    if (!network::is_lan_address(a.host)) SSL_set_tlsext_host_name(ssl_, a.host.c_str());
    for (;;) {
      const int rc = SSL_connect(ssl_);
      if (rc == 1) break;
      if (!wait_for(fd_, ssl_, rc, deadline_)) throw TransportError("handshake");
    }
    X509* cert = SSL_get1_peer_certificate(ssl_);
    if (!cert) throw TransportError("no certificate");
    unsigned char* der = nullptr;
    // Given a null pointer, i2d_X509 allocates the DER buffer itself, hence the OPENSSL_free
    // below. SSL_get1_peer_certificate likewise hands over a reference, which X509_free gives
    // back.
    const int len = i2d_X509(cert, &der);
    X509_free(cert);
    if (len <= 0) throw TransportError("certificate");
    fingerprint_ = network::fingerprint(std::string_view(reinterpret_cast<const char*>(der), static_cast<std::size_t>(len)));
    OPENSSL_free(der);
  }
  ~TlsConnection() {
    if (ssl_) {
      // Must come while the socket is still open, as it sends the TLS goodbye. SSL_set_fd leaves
      // closing the descriptor to this class.
      SSL_shutdown(ssl_);
      SSL_free(ssl_);
    }
    if (ctx_) SSL_CTX_free(ctx_);
    if (fd_ >= 0) ::close(fd_);
    // Errors left in this thread's OpenSSL queue could make SSL_get_error misjudge a later
    // connection.
    ERR_clear_error();
  }
  // A copy would free the same handles and close the same descriptor a second time.
  TlsConnection(const TlsConnection&) = delete;
  TlsConnection& operator=(const TlsConnection&) = delete;

  const std::string& fingerprint() const { return fingerprint_; }

  struct Answer {
    int status = 0;
    std::string body;  // at most kAnswerLimit bytes
  };

  // One request; TransportError when it cannot be sent or the answer breaks off or is malformed.
  Answer exchange(const std::string& method, const std::string& path, const std::string& extra_headers,
                  const std::string& body) {
    // Each line of extra_headers must end in CRLF, because the blank line that closes the head is
    // added straight after them.
    std::string request = method + " " + path + " HTTP/1.1\r\nHost: " + host_header_ +
                          "\r\nConnection: close\r\nAccept: application/json\r\n" + extra_headers;
    if (method == "POST") request += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    request += "\r\n" + body;
    write_all(request);

    std::string data;
    std::size_t head_end = std::string::npos;
    while ((head_end = data.find("\r\n\r\n")) == std::string::npos) {
      // The size is tested before each read of at most 4096 bytes, so data holds at most 16384 +
      // 4096 = 20480 bytes. A stream that ends before the blank line is a failure.
      if (data.size() > kHeadLimit || !read_some(data)) throw TransportError("head");
    }
    const std::string head = data.substr(0, head_end);
    // The read that completed the head may already have brought the start of the body.
    std::string rest = data.substr(head_end + 4);
    Answer answer;
    answer.status = parse_status(head.substr(0, head.find("\r\n")));
    const auto length = content_length(head);
    // A declared length of 300 makes want 300 and one of 20000 makes it 8192. With no declared
    // length, reading goes on to the end of the stream or 8192 bytes, and an early end is then no
    // error.
    const std::size_t want = length ? std::min(*length, kAnswerLimit) : kAnswerLimit;
    while (rest.size() < want && read_some(rest)) {
    }
    if (length && rest.size() < want) throw TransportError("body");
    if (rest.size() > want) rest.resize(want);
    answer.body = std::move(rest);
    return answer;
  }

 private:
  void write_all(const std::string& bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
      // After a wait, OpenSSL requires the same write to be repeated with the same bytes; done has
      // not moved, so the loop does just that.
      const int rc = SSL_write(ssl_, bytes.data() + done, static_cast<int>(bytes.size() - done));
      if (rc > 0) {
        done += static_cast<std::size_t>(rc);
      } else if (!wait_for(fd_, ssl_, rc, deadline_)) {
        throw TransportError("write");
      }
    }
  }
  // Appends what arrives; false at the end of the stream. TransportError on a failure or the deadline.
  bool read_some(std::string& out) {
    char buffer[4096];
    for (;;) {
      const int rc = SSL_read(ssl_, buffer, sizeof buffer);
      if (rc > 0) {
        out.append(buffer, static_cast<std::size_t>(rc));
        return true;
      }
      const int why = SSL_get_error(ssl_, rc);
      if (why == SSL_ERROR_ZERO_RETURN) return false;
      if (!wait_for(fd_, ssl_, rc, deadline_)) {
        if (why == SSL_ERROR_SYSCALL && rc == 0) return false;  // closed without a TLS goodbye
        throw TransportError("read");
      }
    }
  }
  // "HTTP/1.x NNN reason": the status, or TransportError.
  static int parse_status(const std::string& line) {
    // "HTTP/1.1 200" has 12 characters, the shortest line accepted; this test also keeps the fixed
    // positions read below inside the text.
    if (line.size() < 12 || line.compare(0, 7, "HTTP/1.") != 0 || (line[7] != '0' && line[7] != '1') || line[8] != ' ')
      throw TransportError("status line");
    int status = 0;
    for (std::size_t i = 9; i < 12; ++i) {
      if (line[i] < '0' || line[i] > '9') throw TransportError("status line");
      // For "HTTP/1.1 200 OK" the status grows from 2 to 20 to 200.
      status = status * 10 + (line[i] - '0');
    }
    if (line.size() > 12 && line[12] != ' ') throw TransportError("status line");
    if (status < 100) throw TransportError("status line");
    return status;
  }
  static std::optional<std::size_t> content_length(const std::string& head) {
    std::size_t at = 0;
    // Searching for a line break first skips the status line.
    while ((at = head.find("\r\n", at)) != std::string::npos) {
      at += 2;
      const std::size_t colon = head.find(':', at);
      // exchange cuts the head before its closing blank line, so the last header has no CRLF and
      // ends at head.size().
      const std::size_t eol = std::min(head.find("\r\n", at), head.size());
      if (colon == std::string::npos || colon > eol) continue;
      std::string name = head.substr(at, colon - at);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      if (name != "content-length") continue;
      std::size_t value = 0, digits = 0;
      for (std::size_t i = colon + 1; i < eol; ++i) {
        const char c = head[i];
        if (c == ' ' || c == '\t') continue;
        // Twelve digits at most keep the value below 10^12, so a 64-bit size_t cannot overflow.
        if (c < '0' || c > '9' || ++digits > 12) throw TransportError("content-length");
        value = value * 10 + static_cast<std::size_t>(c - '0');
      }
      if (digits == 0) throw TransportError("content-length");
      return value;
    }
    return std::nullopt;
  }

  // One limit for connecting, handshake, writing and reading together: if a 5 s probe spends 3 s
  // reaching the server, its exchange has 2 s left.
  Clock::time_point deadline_;
  std::string host_header_;
  int fd_ = -1;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  std::string fingerprint_;
};

// An answer's body as a JSON object; anything else counts as an empty object.
nlohmann::json answer_object(const std::string& body) {
  // For pair_with_server an unusable body thus looks like missing fields: the general refusal when
  // the status is not 200, a failed proof check when it is.
  nlohmann::json j;
  if (http::parse_json_text(body, j) != http::JsonText::ok || !j.is_object()) return nlohmann::json::object();
  return j;
}

std::unique_ptr<TlsConnection> open(const std::string& url, std::chrono::milliseconds timeout) {
  // OutsideLan has to be caught first: it is a std::exception too, and the second handler would
  // report it as an unreachable workstation.
  try {
    return std::make_unique<TlsConnection>(url, Clock::now() + timeout);
  } catch (const OutsideLan&) {
    throw NetworkError(kNotOnLan);
  } catch (const std::exception&) {
    throw NetworkError(unreachable_text(url));
  }
}

}  // namespace

ClientSettings pair_with_server(std::string_view address, std::string_view code, std::string_view name,
                                std::chrono::milliseconds timeout) {
  const std::string url = normalize_server_url(address);
  const std::string typed = network::normalize_code(code);
  if (!network::is_code(typed)) throw NetworkError(kCodeForm);
  const std::string device_name = network::clean_device_name(name);

  const auto connection = open(url, timeout);
  // The same measured fingerprint goes into the client's proof, the expected server proof and the
  // stored pairing, so all three concern the certificate seen on this connection.
  const std::string measured = connection->fingerprint();
  const std::string nonce = network::draw_nonce();
  // The typed code itself is not sent, just a proof made from it. The nonce goes along in clear
  // because the server's proof is checked against it below.
  const nlohmann::json request{{"proof", network::pairing_proof(typed, network::ProofSide::client, measured, nonce)},
                               {"nonce", nonce},
                               {"name", device_name}};
  TlsConnection::Answer answer;
  try {
    answer = connection->exchange("POST", network::PAIR_PATH, "Content-Type: application/json\r\n",
                                  request.dump(-1, ' ', true));
  } catch (const std::exception&) {
    throw NetworkError(kPairingInterrupted);
  }
  const nlohmann::json j = answer_object(answer.body);
  if (answer.status != 200) {
    const auto error = j.find("error");
    // The main workstation's own message is shown when it is a non-empty string; any other form
    // falls back to the general refusal.
    if (error != j.end() && error->is_string() && !error->get<std::string>().empty())
      throw NetworkError(error->get<std::string>());
    throw NetworkError(kPairingRefused);
  }
  // A missing or non-string field becomes empty text, left for the checks below to refuse.
  const auto text = [&j](const char* key) {
    const auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  ClientSettings settings{url, measured, text("device_id"), text("token"), device_name};
  const std::string server_proof = text("server_proof");
  // The server's proof also covers the device_id and token it issued, so a credential altered on
  // the way no longer matches. Both forms are checked before the comparison, and no pairing is
  // returned until all three tests pass.
  if (!network::parse_credential(settings.header()) || !network::is_lower_hex(server_proof, 64) ||
      !network::same_secret(server_proof,
                            network::pairing_proof(typed, network::ProofSide::server, measured,
                                                   nonce + settings.device_id + settings.token)))
    throw NetworkError(kServerProofWrong);
  return settings;
}

void probe_server(const ClientSettings& settings, std::chrono::milliseconds timeout) {
  const auto connection = open(settings.url, timeout);
  // Must stay ahead of exchange, whose request carries the device credential: another machine
  // answering at this address would otherwise receive it.
  if (!network::same_secret(connection->fingerprint(), settings.fingerprint)) throw NetworkError(kCertificateChanged);
  TlsConnection::Answer answer;
  try {
    answer = connection->exchange("GET", network::PING_PATH,
                                  std::string(network::DEVICE_HEADER) + ": " + settings.header() + "\r\n", {});
  } catch (const std::exception&) {
    throw NetworkError(kProbeInterrupted);
  }
  // Kept apart from other statuses because here the user has to pair again. The body is not looked
  // at, though one cut short has already ended as kProbeInterrupted.
  if (answer.status == 403) throw NetworkError(kNoLongerAuthorized);
  if (answer.status != 200) throw NetworkError(kUnexpectedAnswer);
}

}  // namespace qn::desktop::client
