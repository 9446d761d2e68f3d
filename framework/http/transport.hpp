// The bytes of one server connection, in clear or through TLS, with the calls of a non-blocking socket:
// a call that would block fails with errno EAGAIN and tells which readiness to wait for (TLS may have to
// write to read, or read to write). The server's loops wait on the socket; nothing here blocks.
#pragma once

#include <sys/types.h>
#include <sys/uio.h>

#include <cstddef>
#include <filesystem>
#include <memory>
#include <stdexcept>
#include <string>

struct ssl_st;
struct ssl_ctx_st;

namespace qn::http {

// A certificate or key file that cannot be used; `part` says which.
struct TlsError : std::runtime_error {
  enum class Part { certificate, key };
  TlsError(Part p, const std::string& what) : std::runtime_error(what), part(p) {}
  Part part;
};

// The server side of TLS: a certificate chain and its private key, TLS 1.2 at least, no renegotiation.
class TlsContext {
 public:
  // The PEM files may be one file holding both. Throws TlsError.
  TlsContext(const std::filesystem::path& certificate, const std::filesystem::path& key);
  ~TlsContext();
  TlsContext(const TlsContext&) = delete;
  TlsContext& operator=(const TlsContext&) = delete;
  ssl_ctx_st* native() const { return ctx_; }

 private:
  ssl_ctx_st* ctx_ = nullptr;
};

class Transport {
 public:
  enum class Step { done, want_read, want_write, failed };

  // `tls` null: the socket in clear.
  Transport(int fd, const TlsContext* tls);
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  bool secure() const { return ssl_ != nullptr || broken_; }
  int fd() const { return fd_; }
  // One step of the TLS handshake (done at once in clear).
  Step handshake();
  // Like recv(2): bytes read, 0 at the end of the stream, -1 with errno (EAGAIN: wait, see read_waits_write).
  ssize_t recv(char* data, std::size_t size);
  // Like sendmsg(2) over the buffers in order; TLS may take fewer bytes than offered.
  ssize_t sendv(const iovec* iov, int count);
  // Like sendfile(2): from `file` at `*offset`, which moves on by what was sent.
  ssize_t send_file(int file, off_t* offset, std::size_t count);
  // Decrypted bytes wait in the TLS layer: read them before waiting on the socket.
  bool pending() const;
  // The last handshake step waits for the socket to be writable.
  bool handshake_waits_write() const { return handshake_waits_write_; }
  // The last recv that would block waits for the socket to be writable; the last send, readable.
  bool read_waits_write() const { return read_waits_write_; }
  bool write_waits_read() const { return write_waits_read_; }
  // The TLS closing alert, when it can be sent at once; nothing in clear.
  void close_notify();

 private:
  int fd_;
  ssl_st* ssl_ = nullptr;
  bool handshake_waits_write_ = false;
  bool read_waits_write_ = false;
  bool write_waits_read_ = false;
  bool broken_ = false;
};

}  // namespace qn::http
