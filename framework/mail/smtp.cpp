/*
 * Runs the client side of an SMTP dialog. A session resolves and vets the host, connects, reads
 * the greeting, negotiates extensions and, when asked, TLS; login and the mail transaction then
 * work on that same connection. Commands go out through one write path, and replies come back
 * through one line parser. Library exceptions are turned into SmtpError kinds in a single place,
 * so callers can choose a message by kind. The session pointer, the offered extensions and the TLS
 * flag are the shared state: opening must come first, and the extension list must be current
 * before a password login picks its mechanism.
 */
#include "framework/mail/smtp.hpp"

#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <Poco/Exception.h>
#include <Poco/Net/Context.h>
#include <Poco/Net/IPAddress.h>
#include <Poco/Net/NetException.h>
#include <Poco/Net/NetSSL.h>
#include <Poco/Net/SSLException.h>
#include <Poco/Net/SecureSMTPClientSession.h>
#include <Poco/Net/SecureStreamSocket.h>
#include <Poco/Net/SocketAddress.h>
#include <Poco/Net/StreamSocket.h>
#include <Poco/Timespan.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "framework/crypto/crypto.hpp"
#include "framework/net/ip_network.hpp"

namespace qn::mail {

namespace smtp_detail {

// Poco's session owns the dialog socket; the commands and replies are ours, so that every reply reaches
// the caller as it came, and a reply cut by the server cannot loop (Poco's multi-line reader does on EOF).
class PocoSession : public Poco::Net::SecureSMTPClientSession {
 public:
  // Re-exports the base class's socket accessor so that Impl can read, write and replace the
  // socket directly.
  explicit PocoSession(const Poco::Net::StreamSocket& socket) : SecureSMTPClientSession(socket) {}
  using SMTPClientSession::socket;
};

}  // namespace smtp_detail

namespace {

using smtp_detail::PocoSession;

// A reply longer than this is not an SMTP server talking.
constexpr std::size_t kMaxReplyLines = 200;

// Tells fail() which time-out kind to report: the same library exception means connect_timeout
// while connecting or in the TLS handshake, and reply_timeout once commands are exchanged.
enum class Phase { connecting, exchanging };

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// The cast to unsigned char is required: std::toupper is undefined for negative values, which a
// byte above 0x7f gives where char is signed.
std::string upper(std::string s) {
  for (auto& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Called for every TLS context, yet the library is initialised once per process, even when several
// threads open their first session together.
void init_ssl() {
  static std::once_flag once;
  std::call_once(once, [] { Poco::Net::initializeSSL(); });
}

// Timespan counts microseconds, so 30,000 ms becomes 30,000,000. The cast comes before the
// multiplication so that it is done in Timespan's own wide type.
Poco::Timespan span(std::chrono::milliseconds ms) { return Poco::Timespan(static_cast<Poco::Timespan::TimeDiff>(ms.count()) * 1000); }

// The system's trust store plus the extra file, built once per extra file and shared by the connections
// (OpenSSL's stores are safe to share): reading the system's bundle for every connection would cost more
// than the rest of a message.
X509_STORE* trust_store(const std::optional<std::string>& extra_ca_file) {
  static std::mutex mu;
  // Kept for the life of the process and never destroyed: a map destroyed at exit would leave the stores
  // unreachable, and the leak checker would count the system's certificates as lost at every exit.
  static auto& stores = *new std::map<std::string, X509_STORE*>;
  // Held while the store is loaded too, so two threads asking for the same file at once build it
  // once and the second finds it in the map.
  const std::lock_guard lock(mu);
  const std::string key = extra_ca_file.value_or("");
  if (auto it = stores.find(key); it != stores.end()) return it->second;
  X509_STORE* store = X509_STORE_new();
  if (!store || X509_STORE_set_default_paths(store) != 1 ||
      (!key.empty() && X509_STORE_load_file(store, key.c_str()) != 1)) {
    // A store that failed to load is never put in the map, so the next connection tries again, for
    // example after the file has been corrected.
    X509_STORE_free(store);
    throw SmtpError(FailureKind::tls, "autorités de certification illisibles: " + (key.empty() ? "système" : key));
  }
  // The map keeps this reference for good; callers get a borrowed pointer and must not free it.
  stores.emplace(key, store);
  return store;
}

// Chain verified by OpenSSL against the trust store, and the host name (or IP literal) checked by OpenSSL
// during the handshake itself.
Poco::Net::Context::Ptr tls_context(const SmtpOptions& o) {
  init_ssl();
  Poco::Net::Context::Params p;
  p.verificationMode = Poco::Net::Context::VERIFY_RELAXED;
  // The default authorities are not loaded here because the context's whole store is replaced
  // below by the shared one.
  p.loadDefaultCAs = false;
  Poco::Net::Context::Ptr ctx = new Poco::Net::Context(Poco::Net::Context::TLS_CLIENT_USE, p);
  ctx->requireMinimumProtocol(Poco::Net::Context::PROTO_TLSV1_2);
  // Turns off Poco's own check of the peer name after the handshake; the name or address set on
  // the verify parameters below takes its place, so those lines must stay together with this one.
  ctx->enableExtendedCertificateVerification(false);
  // The set1 form takes its own reference, so freeing this context leaves the shared store alive
  // for other connections.
  SSL_CTX_set1_cert_store(ctx->sslContext(), trust_store(o.extra_ca_file));
  X509_VERIFY_PARAM* param = SSL_CTX_get0_param(ctx->sslContext());
  // A wildcard must fill a whole label: "*.example.org" can match, "mail*.example.org" cannot.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  Poco::Net::IPAddress ip;
  // An IP literal is matched against the certificate's IP address entries and a name against its
  // DNS names, so the two need different setters.
  const bool literal = Poco::Net::IPAddress::tryParse(o.host, ip);
  const int ok = literal ? X509_VERIFY_PARAM_set1_ip_asc(param, o.host.c_str())
                         : X509_VERIFY_PARAM_set1_host(param, o.host.c_str(), o.host.size());
  if (ok != 1) throw SmtpError(FailureKind::tls, "nom d'hôte inutilisable pour la vérification TLS: " + o.host);
  return ctx;
}

// Addresses and names go into command lines: nothing that could end the line or the angle brackets.
void check_command_text(const std::string& text, const char* what) {
  // The length error leaves the text out of its message, while the character error below quotes
  // it. The bound applies to hosts and EHLO names as well as to addresses.
  if (text.empty() || text.size() > 320) throw SmtpError(FailureKind::invalid_input, std::string(what) + " invalide");
  // Reading bytes as unsigned keeps those from 0x80 up above the 0x21 limit, so UTF-8 text passes
  // while space, tab, CR and LF are refused.
  for (unsigned char c : text)
    if (c < 0x21 || c == 0x7f || c == '<' || c == '>')
      throw SmtpError(FailureKind::invalid_input, std::string(what) + " invalide: " + text);
}

// The DATA payload of a message in any line-end convention: CRLF lines, leading dots doubled, the end mark.
std::string stuffed(const std::string& message) {
  std::string data;
  data.reserve(message.size() + message.size() / 64 + 8);
  bool line_start = true;
  for (std::size_t i = 0; i < message.size(); ++i) {
    const char c = message[i];
    if (line_start && c == '.') data += '.';
    line_start = false;
    // The CR of a CRLF pair is dropped and the LF that follows writes both characters, so a pair
    // gives one line end, not two. A lone CR or lone LF falls through to the next test and also
    // gives one.
    if (c == '\r' && i + 1 < message.size() && message[i + 1] == '\n') continue;
    if (c == '\n' || c == '\r') {
      data += "\r\n";
      line_start = true;
    } else {
      data += c;
    }
  }
  // The end mark counts only at the start of a line, so an unfinished last line is closed first.
  if (!line_start) data += "\r\n";
  data += ".\r\n";
  return data;
}

}  // namespace

// Puts the code back in front of every line, so code 250 with "first" and "second" gives "250
// first\n250 second". A line without text gives the bare code, and a reply that was never received
// (code 0, no lines) gives an empty string.
std::string Reply::text() const {
  std::string out;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += std::to_string(code);
    if (!lines[i].empty()) out += ' ' + lines[i];
  }
  if (lines.empty() && code) out = std::to_string(code);
  return out;
}

Credentials Credentials::password(std::string user, std::string password) {
  return {Kind::password, std::move(user), std::move(password), std::nullopt};
}

Credentials Credentials::xoauth2(std::string user, std::string token,
                                 std::optional<std::chrono::system_clock::time_point> expires_at) {
  return {Kind::xoauth2, std::move(user), std::move(token), expires_at};
}

// The moment of expiry itself counts as expired. Passwords, and tokens without a known expiry,
// never expire here.
bool Credentials::expired(std::chrono::system_clock::time_point now) const {
  return kind == Kind::xoauth2 && expires_at && now >= *expires_at;
}

// No name is resolved: apart from the exact text "localhost", only an IP literal can be a loopback
// host here.
bool is_loopback_host(const std::string& host) {
  if (host == "localhost") return true;
  Poco::Net::IPAddress ip;
  return Poco::Net::IPAddress::tryParse(host, ip) && ip.isLoopback();
}

namespace {

// The resolved address in the form the shared rule reads (Poco's own predicates miss IPv4 addresses
// carried in IPv6 forms and the unique-local block).
bool public_address(const Poco::Net::IPAddress& ip) {
  net::IpAddress a;
  const auto* b = static_cast<const unsigned char*>(ip.addr());
  if (ip.family() == Poco::Net::IPAddress::IPv4) {
    if (ip.length() != 4) return false;
    std::copy(b, b + 4, a.bytes.begin());
  } else {
    if (ip.length() != 16) return false;
    a.v6 = true;
    std::copy(b, b + 16, a.bytes.begin());
  }
  return net::is_public_address(a);
}

}  // namespace

// Failures that show a server did answer, such as a TLS error or a missing STARTTLS, stay outside
// this group and keep their own message. A new FailureKind falls into the default and is not
// grouped.
bool no_server_there(FailureKind kind) {
  switch (kind) {
    case FailureKind::dns:
    case FailureKind::host_refused:
    case FailureKind::tcp_refused:
    case FailureKind::connect_timeout:
    case FailureKind::reply_timeout:
    case FailureKind::server_closed:
    case FailureKind::greeting_refused:
    case FailureKind::protocol: return true;
    default: return false;
  }
}

// An exception that is not an SmtpError is returned with its own text unchanged; only the three
// SmtpError kinds listed here are replaced.
std::string failure_text(const std::exception& e) {
  const auto* smtp = dynamic_cast<const SmtpError*>(&e);
  if (!smtp) return e.what();
  switch (smtp->kind) {
    case FailureKind::tls: return "Connexion sécurisée (TLS) refusée : certificat ou réglage TLS/SSL à vérifier";
    case FailureKind::dns: return "Nom du serveur SMTP introuvable";
    case FailureKind::other: return "Erreur inattendue lors de l'envoi (détails dans le journal)";
    default: return e.what();
  }
}

std::string no_server_message(const std::string& host, int port) {
  return "Aucun serveur SMTP ne répond sur " + host + ":" + std::to_string(port);
}

struct SmtpSession::Impl {
  SmtpOptions o;
  std::unique_ptr<smtp_detail::PocoSession> session;
  std::vector<std::string> extensions;
  bool tls = false;

  // Maps a library exception to a FailureKind by testing its type, and never returns. The order
  // matters: Poco's unexpected-close exception derives from SSLException, so it must be tested
  // before it or a dropped connection would be reported as a TLS failure.
  [[noreturn]] void fail(const Poco::Exception& e, Phase phase) {
    const std::string where = o.host + ":" + std::to_string(o.port);
    if (dynamic_cast<const Poco::TimeoutException*>(&e))
      throw SmtpError(phase == Phase::connecting ? FailureKind::connect_timeout : FailureKind::reply_timeout,
                      "délai dépassé avec " + where);
    if (dynamic_cast<const Poco::Net::DNSException*>(&e)) throw SmtpError(FailureKind::dns, e.displayText());
    if (dynamic_cast<const Poco::Net::ConnectionRefusedException*>(&e))
      throw SmtpError(FailureKind::tcp_refused, "connexion refusée par " + where);
    if (dynamic_cast<const Poco::Net::SSLConnectionUnexpectedlyClosedException*>(&e) ||
        dynamic_cast<const Poco::Net::ConnectionResetException*>(&e) ||
        dynamic_cast<const Poco::Net::ConnectionAbortedException*>(&e))
      throw SmtpError(FailureKind::server_closed, "connexion fermée par le serveur: " + e.displayText());
    if (dynamic_cast<const Poco::Net::SSLException*>(&e)) throw SmtpError(FailureKind::tls, e.displayText());
    throw SmtpError(FailureKind::other, e.displayText());
  }

  Poco::Net::DialogSocket& sock() { return session->socket(); }

  // Reads one whole reply, joining continuation lines: "250-first" then "250 second" gives code
  // 250 with two texts. A connection closed before the first line returns code 0 for the caller to
  // judge; one closed between lines throws. The SmtpErrors thrown inside the try are not Poco
  // exceptions, so they pass the catch unchanged.
  Reply read_reply() {
    Reply r;
    std::string line;
    try {
      for (std::size_t n = 0; n < kMaxReplyLines; ++n) {
        line.clear();
        if (!sock().receiveMessage(line)) {
          if (r.lines.empty()) return r;  // code 0: closed
          throw SmtpError(FailureKind::server_closed, "connexion fermée au milieu d'une réponse");
        }
        // A line must be three digits, alone or followed by a space or a hyphen. The quoted text
        // is cut at 200 characters so that a server cannot fill the error message.
        if (line.size() < 3 || !is_digit(line[0]) || !is_digit(line[1]) || !is_digit(line[2]) ||
            (line.size() > 3 && line[3] != ' ' && line[3] != '-'))
          throw SmtpError(FailureKind::protocol, "réponse SMTP illisible: " + line.substr(0, 200));
        const int code = (line[0] - '0') * 100 + (line[1] - '0') * 10 + (line[2] - '0');
        // All lines of one reply must carry the same code; the first line sets it.
        if (r.code && code != r.code) throw SmtpError(FailureKind::protocol, "réponse SMTP incohérente");
        r.code = code;
        r.lines.push_back(line.size() > 4 ? line.substr(4) : std::string());
        // A space after the code, or nothing at all, marks the last line; a hyphen means more
        // follow.
        if (line.size() <= 3 || line[3] == ' ') return r;
      }
    } catch (const Poco::Exception& e) {
      fail(e, Phase::exchanging);
    }
    throw SmtpError(FailureKind::protocol, "réponse SMTP trop longue");
  }

  void write(const std::string& data) {
    try {
      const char* p = data.data();
      std::size_t left = data.size();
      while (left) {
        // sendBytes takes an int length and may send less than asked, so the data goes in pieces
        // of at most 1 MiB and the loop advances by what was really sent.
        const int n = sock().sendBytes(p, static_cast<int>(std::min<std::size_t>(left, 1 << 20)));
        if (n <= 0) throw SmtpError(FailureKind::server_closed, "connexion fermée pendant l'envoi");
        p += n;
        left -= static_cast<std::size_t>(n);
      }
    } catch (const Poco::Exception& e) {
      fail(e, Phase::exchanging);
    }
  }

  // Sends one line and waits for its reply, so commands are never pipelined. Other refusals are
  // returned for the caller to judge. The errors carry the server's reply and not the command,
  // which may hold a credential.
  Reply command(const std::string& line) {
    write(line + "\r\n");
    Reply r = read_reply();
    // 421: the service is closing the channel, whatever the command was.
    if (r.code == 0 || r.code == 421)
      throw SmtpError(FailureKind::server_closed,
                      r.code ? r.text() : "connexion fermée par le serveur", r.code, r.text());
    return r;
  }

  // Rebuilds the extension list from scratch. After a HELO fallback the list stays empty, so
  // STARTTLS and password logins are then reported as unavailable.
  void ehlo() {
    Reply r = command("EHLO " + o.ehlo_name);
    extensions.clear();
    if (r.code == 250) {
      // Starts at 1 because the first line of an EHLO reply is the server's greeting, not a
      // keyword.
      for (std::size_t i = 1; i < r.lines.size(); ++i) extensions.push_back(upper(r.lines[i]));
      return;
    }
    Reply h = command("HELO " + o.ehlo_name);
    if (h.code != 250) throw SmtpError(FailureKind::protocol, h.text(), h.code, h.text());
  }

  // The keyword must be the whole entry or be followed by a space or "=", so "AUTH" matches "AUTH
  // PLAIN" and "AUTH=PLAIN" but not "AUTHX". Entries are stored in upper case, so the keyword must
  // be too.
  bool offers(const std::string& keyword) const {
    return std::any_of(extensions.begin(), extensions.end(), [&](const std::string& e) {
      return e == keyword || e.starts_with(keyword + " ") || e.starts_with(keyword + "=");
    });
  }

  std::vector<std::string> auth_mechanisms() const {
    std::vector<std::string> out;
    for (const auto& e : extensions) {
      if (!e.starts_with("AUTH ") && !e.starts_with("AUTH=")) continue;
      // Skips the five characters of "AUTH " or "AUTH=". For "AUTH PLAIN LOGIN", i=5 and j=10 give
      // "PLAIN", then i=11 and j=16 give "LOGIN"; a doubled space makes j equal to i and adds
      // nothing.
      std::size_t i = 5;
      while (i < e.size()) {
        const std::size_t j = std::min(e.find(' ', i), e.size());
        if (j > i) out.push_back(e.substr(i, j - i));
        i = j + 1;
      }
    }
    return out;
  }

  // The handshake runs inside attach, with the context that checks the chain and the name. The
  // caller must send EHLO again afterwards, since the extensions held so far came in clear.
  void start_tls() {
    Reply r = command("STARTTLS");
    if (r.code != 220) throw SmtpError(FailureKind::protocol, r.text(), r.code, r.text());
    try {
      // Assigning resets the dialog buffer: nothing the server sent in clear after its 220 is read as
      // if it had come over TLS.
      sock() = Poco::Net::SecureStreamSocket::attach(sock(), o.host, tls_context(o));
    } catch (const Poco::Exception& e) {
      fail(e, Phase::connecting);
    }
    tls = true;
  }

  void open() {
    check_command_text(o.host, "hôte SMTP");
    check_command_text(o.ehlo_name, "nom EHLO");
    if (o.port < 1 || o.port > 65535) throw SmtpError(FailureKind::invalid_input, "port SMTP invalide");
    // Resolved once: the socket connects to the address checked here, so a second answer of the name
    // server cannot swap it.
    std::string name = o.host;
    // An IPv6 literal may be written in brackets: "[::1]" is resolved as "::1".
    if (name.size() > 2 && name.front() == '[' && name.back() == ']') name = name.substr(1, name.size() - 2);
    Poco::Net::SocketAddress address;
    try {
      address = Poco::Net::SocketAddress(name, static_cast<Poco::UInt16>(o.port));
    } catch (const Poco::Exception& e) {
      fail(e, Phase::connecting);
    }
    if (!o.allow_private_hosts && !public_address(address.host()))
      throw SmtpError(FailureKind::host_refused, "adresse non autorisée pour " + o.host);
    // Tested on the resolved address rather than the name, and independently of
    // allow_private_hosts: a relay on the local network still needs TLS unless it is on this
    // machine.
    if (o.security == Security::plain && !address.host().isLoopback())
      throw SmtpError(FailureKind::clear_text_refused,
                      "connexion sans chiffrement refusée vers " + o.host + " (activez TLS ou SSL)");
    try {
      Poco::Net::StreamSocket socket;
      socket.connect(address, span(o.timeout));
      // Set before TLS starts, so the handshake has the same limit as the replies.
      socket.setReceiveTimeout(span(o.timeout));
      socket.setSendTimeout(span(o.timeout));
      // Without this, a short write such as the end mark after a message could be held back until
      // the previous data is acknowledged.
      socket.setNoDelay(true);
      if (o.security == Security::implicit_tls) {
        session = std::make_unique<PocoSession>(Poco::Net::SecureStreamSocket::attach(socket, o.host, tls_context(o)));
        tls = true;
      } else {
        session = std::make_unique<PocoSession>(socket);
      }
    } catch (const Poco::Exception& e) {
      fail(e, Phase::connecting);
    }
    // The connection exists by now, so a silent server gives reply_timeout here, not
    // connect_timeout.
    Reply greeting = read_reply();
    if (greeting.code == 0) throw SmtpError(FailureKind::server_closed, "connexion fermée par le serveur avant son accueil");
    if (greeting.code != 220) throw SmtpError(FailureKind::greeting_refused, greeting.text(), greeting.code, greeting.text());
    ehlo();
    if (o.security == Security::starttls) {
      if (!offers("STARTTLS"))
        throw SmtpError(FailureKind::starttls_unavailable, "STARTTLS non proposé par le serveur " + o.host);
      start_tls();
      // Replaces the list received in clear; servers commonly offer AUTH only once the connection
      // is encrypted, and login() reads this list.
      ehlo();
    }
  }

  [[noreturn]] void refused(const Reply& r) { throw SmtpError(FailureKind::auth_refused, r.text(), r.code, r.text()); }

  static std::string b64(std::string_view s) { return crypto::base64_encode(crypto::to_bytes(s)); }

  void login(const Credentials& c) {
    if (c.kind == Credentials::Kind::none) return;
    if (!session) throw SmtpError(FailureKind::protocol, "session SMTP non ouverte");
    // XOAUTH2 is sent without looking at the offered mechanisms; a server that does not know it
    // answers with something other than 235, which is reported as auth_refused.
    if (c.kind == Credentials::Kind::xoauth2) {
      if (c.expired()) throw SmtpError(FailureKind::token_expired, "jeton OAuth expiré");
      // One base64 line, without breaks; a 334 carries the server's error description and waits for an
      // empty line before its final answer.
      Reply r = command("AUTH XOAUTH2 " + b64("user=" + c.user + "\x01" "auth=Bearer " + c.secret + "\x01\x01"));
      if (r.code == 334) r = command("");
      if (r.code != 235) refused(r);
      return;
    }
    const auto mechanisms = auth_mechanisms();
    const auto has = [&](const char* m) { return std::find(mechanisms.begin(), mechanisms.end(), m) != mechanisms.end(); };
    // PLAIN is preferred because it normally needs one exchange. The std::string(1, '\0') pieces
    // are needed because a "\0" literal would append nothing; the empty part before the first NUL
    // leaves the authorisation identity to the server.
    if (has("PLAIN")) {
      const std::string initial = b64(std::string(1, '\0') + c.user + std::string(1, '\0') + c.secret);
      Reply r = command("AUTH PLAIN " + initial);
      // Some servers ignore the initial response and ask for it with a 334, so the same value is
      // sent again on its own line.
      if (r.code == 334) r = command(initial);
      if (r.code != 235) refused(r);
    } else if (has("LOGIN")) {
      Reply r = command("AUTH LOGIN");
      // Each value is sent only after a 334. Any other code skips the remaining steps and reaches
      // the 235 test, so a refused user name never leads to the password being sent.
      if (r.code == 334) r = command(b64(c.user));
      if (r.code == 334) r = command(b64(c.secret));
      if (r.code != 235) refused(r);
    } else {
      throw SmtpError(FailureKind::auth_unavailable,
                      mechanisms.empty() ? "AUTH non proposé par le serveur" : "aucun mécanisme AUTH utilisable");
    }
  }
};

// Only stores the options; nothing is resolved or connected until open().
SmtpSession::SmtpSession(SmtpOptions options) : impl_(std::make_unique<Impl>()) { impl_->o = std::move(options); }

// Closes without sending QUIT, so unwinding from an error never waits for a reply. After quit()
// there is no session left and nothing happens.
SmtpSession::~SmtpSession() {
  if (!impl_->session) return;
  try {
    impl_->sock().close();
  } catch (...) {
  }
}

void SmtpSession::open() { impl_->open(); }

void SmtpSession::login(const Credentials& credentials) { impl_->login(credentials); }

// Needs an open session. A refusal comes back as a reply, but a closed connection, a 421 or an
// invalid address still throws.
Reply SmtpSession::mail_from(const std::string& sender) {
  check_command_text(sender, "expéditeur");
  return impl_->command("MAIL FROM:<" + sender + ">");
}

// Recipients are checked before any command goes out, so bad input leaves no half-open
// transaction. Delivery is all or nothing: the first refused recipient ends the transaction and
// nobody receives the message.
void SmtpSession::send(const std::string& sender, const std::vector<std::string>& recipients, const std::string& message) {
  for (const auto& r : recipients) check_command_text(r, "destinataire");
  if (recipients.empty()) throw SmtpError(FailureKind::invalid_input, "aucun destinataire");
  Reply r = mail_from(sender);
  if (r.code / 100 != 2) throw SmtpError(FailureKind::sender_refused, r.text(), r.code, r.text());
  for (const auto& to : recipients) {
    r = impl_->command("RCPT TO:<" + to + ">");
    if (r.code != 250 && r.code != 251) {
      try {
        // Clears the transaction so that the session can be used for another message. A failure
        // here is swallowed so that the caller learns of the refused recipient instead.
        impl_->command("RSET");
      } catch (const SmtpError&) {
      }
      throw SmtpError(FailureKind::recipient_refused, to + ": " + r.text(), r.code, r.text());
    }
  }
  r = impl_->command("DATA");
  if (r.code != 354) throw SmtpError(FailureKind::message_refused, r.text(), r.code, r.text());
  // CRLF line ends whatever the message used, and a leading dot doubled (RFC 5321, 4.5.2). A message that
  // needs neither (ours never do) goes as it is, without a copy.
  const auto clean = [&] {
    if (message.empty() || message.front() == '.' || !message.ends_with("\r\n")) return false;
    for (std::size_t i = 0; i < message.size(); ++i) {
      const char c = message[i];
      if (c == '\r' && (i + 1 >= message.size() || message[i + 1] != '\n')) return false;
      if (c == '\n' && (i == 0 || message[i - 1] != '\r' || (i + 1 < message.size() && message[i + 1] == '.'))) return false;
    }
    return true;
  };
  if (clean()) {
    impl_->write(message);
    // The message already ends with CRLF, so these three bytes complete the end-of-data sequence.
    impl_->write(".\r\n");
  } else {
    impl_->write(stuffed(message));
  }
  // Read directly because the message was not sent through command(); the closed connection, code
  // 0, therefore has to be tested here.
  r = impl_->read_reply();
  if (r.code == 0) throw SmtpError(FailureKind::server_closed, "connexion fermée par le serveur après le message");
  if (r.code != 250) throw SmtpError(FailureKind::message_refused, r.text(), r.code, r.text());
}

// Both steps are attempted separately, so the socket is closed even when the server no longer
// answers QUIT. Dropping the session makes a second call, and the destructor, do nothing.
void SmtpSession::quit() {
  if (!impl_->session) return;
  try {
    impl_->command("QUIT");
  } catch (...) {
  }
  try {
    impl_->sock().close();
  } catch (...) {
  }
  impl_->session.reset();
}

// A reference into the session: each new EHLO rewrites the list, and it must not be used after the
// SmtpSession is gone.
const std::vector<std::string>& SmtpSession::extensions() const { return impl_->extensions; }

bool SmtpSession::encrypted() const { return impl_->tls; }

void send_message(const SmtpOptions& options, const Credentials& credentials, const std::string& sender,
                  const std::vector<std::string>& recipients, const std::string& message) {
  // login() tests the expiry again, since the token may run out while the connection is being
  // opened.
  if (credentials.expired()) throw SmtpError(FailureKind::token_expired, "jeton OAuth expiré");
  SmtpSession session(options);
  session.open();
  session.login(credentials);
  session.send(sender, recipients, message);
  // The server has accepted the message by now, and quit() ignores errors, so a failed goodbye is
  // not reported as a failed sending. If an earlier step throws, the destructor closes the
  // connection.
  session.quit();
}

}  // namespace qn::mail
