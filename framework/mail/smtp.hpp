// An SMTP client session (RFC 5321) on Poco Net: plain, STARTTLS or implicit TLS, EHLO, AUTH by a
// mechanism the server offers (PLAIN, then LOGIN) or SASL XOAUTH2, and the mail transaction.
//
// Poco's SMTP session rather than libcurl: the connection test stops after MAIL FROM, the callers' failure
// tables need each reply of the server as it came, and XOAUTH2 must answer a 334 challenge with an empty
// line: the exchange has to be ours, command by command.
//
// Every step (resolving aside) is bounded by `timeout`: connecting, the TLS handshake and each reply.
// TLS verifies the certificate chain against the system's trust store (plus `extra_ca_file`, which only
// the testing mode sets) and the host name. No credential and no message goes over a connection in clear
// unless the peer is a loopback address: `Security::plain` to any other host is refused before a byte is
// sent, and a server that does not offer STARTTLS is never used in clear.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace qn::mail {

enum class Security {
  plain,         // clear connection: loopback relays only
  starttls,      // clear connection upgraded with STARTTLS before anything else
  implicit_tls,  // TLS from the first byte
};

struct SmtpOptions {
  std::string host;
  int port = 587;
  Security security = Security::starttls;
  std::chrono::milliseconds timeout{30'000};
  // A PEM file of certificates trusted besides the system's (the test relay's self-signed one).
  std::optional<std::string> extra_ca_file;
  std::string ehlo_name = "localhost";
  // Whether the host may be a loopback, link-local, private, unspecified or multicast address: only for
  // an operator who runs a relay on the local network. Otherwise such a host is refused before connecting.
  bool allow_private_hosts = false;
};

// The login of a session: none, a password, or an OAuth 2 bearer token presented with XOAUTH2.
struct Credentials {
  enum class Kind { none, password, xoauth2 };
  Kind kind = Kind::none;
  std::string user;
  std::string secret;  // the password or the access token, in clear; never logged
  // The token's end of validity: from that moment the token is never sent.
  std::optional<std::chrono::system_clock::time_point> expires_at;

  static Credentials password(std::string user, std::string password);
  static Credentials xoauth2(std::string user, std::string token,
                             std::optional<std::chrono::system_clock::time_point> expires_at = std::nullopt);
  bool expired(std::chrono::system_clock::time_point now = std::chrono::system_clock::now()) const;
};

// What went wrong, for the callers' message tables.
enum class FailureKind {
  dns,                 // the host name does not resolve
  host_refused,        // the host resolves to an address settings may not reach (loopback, private...)
  tcp_refused,         // nothing listens on the port
  connect_timeout,     // no TCP connection within the time-out
  reply_timeout,       // connected, but a reply (the greeting included) did not come in time
  tls,                 // handshake failed, certificate chain or host name not accepted
  clear_text_refused,  // plain connection to a host that is not a loopback address
  greeting_refused,    // the server's greeting is not 220
  server_closed,       // the server closed the connection (or answered 421)
  starttls_unavailable,
  auth_unavailable,    // no AUTH mechanism we can use is offered
  auth_refused,        // the server refused the credentials
  token_expired,       // XOAUTH2 token past its expiry: refused before it is sent
  sender_refused,
  recipient_refused,
  message_refused,     // DATA or the message body refused
  protocol,            // any other unexpected reply
  invalid_input,       // an address that cannot go into a command
  other,
};

// The reply of the server when there was one (code 0 otherwise), lines joined by '\n'. what() is a short
// description with the reply; it never holds a credential.
class SmtpError : public std::runtime_error {
 public:
  SmtpError(FailureKind kind, const std::string& text, int code = 0, std::string reply = {})
      : std::runtime_error(text), kind(kind), code(code), reply(std::move(reply)) {}
  FailureKind kind;
  int code;
  std::string reply;  // "535 5.7.8 Authentication failed", as received
};

struct Reply {
  int code = 0;
  std::vector<std::string> lines;  // the texts after "250-" / "250 "
  std::string text() const;        // "250 first\n250 second"
};

// True for "localhost", 127.0.0.0/8 and ::1 (textual forms only; the session checks the address it
// actually connects to).
bool is_loopback_host(const std::string& host);

// True for the failures of open() that mean "no SMTP server answers there" (no address, a refused one,
// nothing listening, silence, something else than SMTP): the callers tell them in one message so that a
// test of the connection cannot be used to tell an open port from a closed one.
bool no_server_there(FailureKind kind);

// The one French message for those failures.
std::string no_server_message(const std::string& host, int port);

// What a person may read of a sending failure (the e-mail log keeps it): this program's descriptions and the
// server's replies as they are; for a TLS, resolver or unexpected failure, whose text is a library's
// (English, technical), a French sentence instead. The caller logs the full text.
std::string failure_text(const std::exception& e);

// One session: open() connects, reads the greeting, greets with EHLO and upgrades with STARTTLS as
// asked; then login(), then any number of send() or a lone mail_from() (the connection test), then
// quit(). Throws SmtpError. The destructor closes the connection and ignores errors.
class SmtpSession {
 public:
  explicit SmtpSession(SmtpOptions options);
  ~SmtpSession();
  SmtpSession(const SmtpSession&) = delete;
  SmtpSession& operator=(const SmtpSession&) = delete;

  void open();
  void login(const Credentials& credentials);
  // MAIL FROM alone; answers the reply without judging it.
  Reply mail_from(const std::string& sender);
  // MAIL FROM, one RCPT TO per recipient, DATA with the message (CRLF lines; dot-stuffed here).
  // A refused recipient throws recipient_refused naming it after the transaction is reset.
  void send(const std::string& sender, const std::vector<std::string>& recipients, const std::string& message);
  void quit();  // QUIT, then closes; errors ignored

  // The EHLO keywords offered (upper case), e.g. "STARTTLS", "AUTH PLAIN LOGIN".
  const std::vector<std::string>& extensions() const;
  bool encrypted() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One message over one connection: open, login (unless none), send, quit. An expired XOAUTH2 token is
// refused before connecting.
void send_message(const SmtpOptions& options, const Credentials& credentials, const std::string& sender,
                  const std::vector<std::string>& recipients, const std::string& message);

}  // namespace qn::mail
