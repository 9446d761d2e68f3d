/*
 * Carries one connection's bytes over a non-blocking socket, either straight through the system
 * calls or through an OpenSSL session. A context holding the certificate and key creates each
 * session, and the session reaches the socket through a custom BIO that turns EAGAIN into
 * OpenSSL's retry flags. Every TLS call clears the error queue, runs, and maps the outcome back to
 * errno, noting when it waits for the opposite readiness. The handshake must be finished before
 * data moves, and a fatal TLS error marks the connection broken for good.
 */
#include "framework/http/transport.hpp"

#include <sys/sendfile.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace qn::http {

namespace {

// A socket BIO that writes with MSG_NOSIGNAL: OpenSSL's own writes with write(2), and a client gone
// mid-answer would raise SIGPIPE in the whole program.
int transport_bio_write(BIO* bio, const char* data, int size) {
  // The BIO's data pointer carries the descriptor number itself, not an address, so there is
  // nothing to free.
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::send(fd, data, static_cast<std::size_t>(size), MSG_NOSIGNAL);
  // Without the retry flag OpenSSL would take a full socket buffer for a fatal error and end the
  // session.
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(bio);
  return static_cast<int>(n);
}

int transport_bio_read(BIO* bio, char* data, int size) {
  const int fd = static_cast<int>(reinterpret_cast<std::intptr_t>(BIO_get_data(bio)));
  BIO_clear_retry_flags(bio);
  const ssize_t n = ::recv(fd, data, static_cast<std::size_t>(size), 0);
  if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(bio);
  return static_cast<int>(n);
}

// OpenSSL flushes the BIO during the handshake and takes 0 for output still unsent, so flush must
// answer 1 although nothing is buffered here.
long transport_bio_ctrl(BIO*, int command, long, void*) { return command == BIO_CTRL_FLUSH ? 1 : 0; }

BIO_METHOD* transport_bio_method() {
  // Built once, on first use, and shared by all connections; initialising a local static is
  // thread-safe.
  static BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "qn-socket");
    BIO_meth_set_write(m, transport_bio_write);
    BIO_meth_set_read(m, transport_bio_read);
    BIO_meth_set_ctrl(m, transport_bio_ctrl);
    return m;
  }();
  return method;
}

std::string transport_ssl_error() {
  // Reports the oldest queued error, usually the root cause, then empties the queue so that later
  // calls on this thread do not see the rest.
  char text[256] = {};
  ERR_error_string_n(ERR_get_error(), text, sizeof text);
  ERR_clear_error();
  return text;
}

// Records larger than this gain nothing in throughput; a head and a small body go out in one.
constexpr std::size_t transport_record = 16 * 1024;

}  // namespace

TlsContext::TlsContext(const std::filesystem::path& certificate, const std::filesystem::path& key) {
  ERR_clear_error();
  ctx_ = SSL_CTX_new(TLS_server_method());
  if (!ctx_) throw TlsError(TlsError::Part::certificate, "TLS context: " + transport_ssl_error());
  SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
  SSL_CTX_set_options(ctx_, SSL_OP_NO_RENEGOTIATION | SSL_OP_CIPHER_SERVER_PREFERENCE | SSL_OP_NO_COMPRESSION);
  // Partial writes make SSL_write behave like send(2); idle connections give their buffers back.
  SSL_CTX_set_mode(ctx_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER | SSL_MODE_RELEASE_BUFFERS);
  // The chain goes in before the key, because the key is checked against the certificate already
  // loaded.
  if (SSL_CTX_use_certificate_chain_file(ctx_, certificate.c_str()) != 1) {
    std::string why = transport_ssl_error();
    // A constructor that throws gets no destructor call, so the context is freed by hand, after
    // the error text has been taken.
    SSL_CTX_free(ctx_);
    throw TlsError(TlsError::Part::certificate, "TLS certificate " + certificate.string() + ": " + why);
  }
  // A readable key that belongs to another certificate also ends here, reported as a fault of the
  // key.
  if (SSL_CTX_use_PrivateKey_file(ctx_, key.c_str(), SSL_FILETYPE_PEM) != 1 || SSL_CTX_check_private_key(ctx_) != 1) {
    std::string why = transport_ssl_error();
    SSL_CTX_free(ctx_);
    throw TlsError(TlsError::Part::key, "TLS key " + key.string() + ": " + why);
  }
}

TlsContext::~TlsContext() { SSL_CTX_free(ctx_); }

Transport::Transport(int fd, const TlsContext* tls) : fd_(fd) {
  if (!tls) return;
  ssl_ = SSL_new(tls->native());
  BIO* bio = ssl_ ? BIO_new(transport_bio_method()) : nullptr;
  if (!bio) {
    broken_ = true;  // out of memory: the handshake fails and the connection closes
    return;
  }
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<std::intptr_t>(fd)));
  BIO_set_init(bio, 1);
  // The session now owns the BIO, one reference serving both directions; SSL_free releases it,
  // while the descriptor stays open for its owner to close.
  SSL_set_bio(ssl_, bio, bio);
  SSL_set_accept_state(ssl_);
}

Transport::~Transport() { SSL_free(ssl_); }

Transport::Step Transport::handshake() {
  // No session means either a clear connection, which has nothing to negotiate, or a session that
  // could not be allocated.
  if (!ssl_) return broken_ ? Step::failed : Step::done;
  if (broken_) return Step::failed;
  ERR_clear_error();
  // Call again after each wait: OpenSSL resumes where the last step stopped.
  const int r = SSL_do_handshake(ssl_);
  if (r == 1) return Step::done;
  switch (SSL_get_error(ssl_, r)) {
    case SSL_ERROR_WANT_READ: handshake_waits_write_ = false; return Step::want_read;
    case SSL_ERROR_WANT_WRITE: handshake_waits_write_ = true; return Step::want_write;
    default:
      ERR_clear_error();
      broken_ = true;
      return Step::failed;
  }
}

ssize_t Transport::recv(char* data, std::size_t size) {
  if (!ssl_) return ::recv(fd_, data, size, 0);
  read_waits_write_ = false;
  // SSL_get_error also looks at the thread's error queue, so an entry left by another connection
  // would make a mere wait look fatal.
  ERR_clear_error();
  std::size_t got = 0;
  const int r = SSL_read_ex(ssl_, data, size, &got);
  if (r == 1) return static_cast<ssize_t>(got);
  switch (SSL_get_error(ssl_, r)) {
    case SSL_ERROR_ZERO_RETURN: return 0;  // the client's closing alert
    case SSL_ERROR_WANT_READ: errno = EAGAIN; return -1;
    case SSL_ERROR_WANT_WRITE:
      read_waits_write_ = true;
      errno = EAGAIN;
      return -1;
    // A stream cut without the closing alert lands here too, so it reads as a reset and not as the
    // clean end that 0 means.
    default:
      ERR_clear_error();
      broken_ = true;
      errno = ECONNRESET;
      return -1;
  }
}

ssize_t Transport::sendv(const iovec* iov, int count) {
  if (!ssl_) {
    msghdr msg{};
    msg.msg_iov = const_cast<iovec*>(iov);
    msg.msg_iovlen = static_cast<std::size_t>(count);
    return ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
  }
  // A large first buffer goes as it is; small ones are gathered into one record. A write repeated after
  // EAGAIN offers the same bytes again (the caller has not moved on), as TLS requires.
  const void* data = iov[0].iov_base;
  std::size_t size = iov[0].iov_len;
  // Refilled on each call that uses it, so connections served by the same thread can share it.
  thread_local std::string gathered;
  // For example, a 300-byte head and a 2,000-byte body leave as one 2,300-byte write; with a
  // 100,000-byte body, 16,084 bytes of it join the head to fill 16,384, and the caller offers the
  // rest next time.
  if (size < transport_record && count > 1) {
    gathered.clear();
    for (int i = 0; i < count && gathered.size() < transport_record; ++i)
      gathered.append(static_cast<const char*>(iov[i].iov_base),
                      std::min(iov[i].iov_len, transport_record - gathered.size()));
    data = gathered.data();
    size = gathered.size();
  }
  // OpenSSL forbids further writes on a session after a fatal error.
  if (broken_) {
    errno = EPIPE;
    return -1;
  }
  write_waits_read_ = false;
  ERR_clear_error();
  std::size_t written = 0;
  const int r = SSL_write_ex(ssl_, data, size, &written);
  // May be less than `size`, since partial writes are enabled; the caller moves on by this count
  // only.
  if (r == 1) return static_cast<ssize_t>(written);
  switch (SSL_get_error(ssl_, r)) {
    case SSL_ERROR_WANT_WRITE: errno = EAGAIN; return -1;
    case SSL_ERROR_WANT_READ:
      write_waits_read_ = true;
      errno = EAGAIN;
      return -1;
    default:
      ERR_clear_error();
      broken_ = true;
      errno = EPIPE;
      return -1;
  }
}

ssize_t Transport::send_file(int file, off_t* offset, std::size_t count) {
  if (!ssl_) return ::sendfile(fd_, file, offset, count);
  thread_local std::string chunk(transport_record, '\0');
  // At most one record's worth per call, so the caller loops until `count` is sent. A result of 0
  // means the file ended at this offset.
  const ssize_t n = ::pread(file, chunk.data(), std::min(count, transport_record), *offset);
  if (n <= 0) return n;
  iovec one{chunk.data(), static_cast<std::size_t>(n)};
  const ssize_t sent = sendv(&one, 1);
  // The offset moves only by what TLS took. After EAGAIN it stays put, so the next call reads the
  // same bytes again, as a repeated TLS write needs.
  if (sent > 0) *offset += sent;
  return sent;
}

// SSL_has_pending also counts bytes not yet decrypted, so a recv after true can still answer
// EAGAIN.
bool Transport::pending() const { return ssl_ && !broken_ && SSL_has_pending(ssl_) == 1; }

void Transport::close_notify() {
  // OpenSSL refuses a shutdown in the middle of a handshake, and none may follow a fatal error.
  if (!ssl_ || broken_ || !SSL_is_init_finished(ssl_)) return;
  ERR_clear_error();
  (void)SSL_shutdown(ssl_);
  // The alert is attempted once and its failure ignored, so its errors must not linger for the
  // thread's next connection.
  ERR_clear_error();
}

}  // namespace qn::http
