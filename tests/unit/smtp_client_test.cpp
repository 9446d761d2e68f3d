// The SMTP session against a scripted server on loopback: the failures a real relay rarely shows (no
// greeting, a reply cut halfway, STARTTLS missing), the choice of the AUTH mechanism, the DATA framing, and
// the rules that keep secrets off the wire (clear text to a remote host, an expired token).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "framework/mail/smtp.hpp"

namespace {

using namespace qn::mail;
using namespace std::chrono_literals;

// One accepted connection, driven by a script; what the client sent is kept line by line.
class ScriptedSmtp {
 public:
  struct Conn {
    int fd;
    std::string buffer;
    std::vector<std::string>* seen;
    std::mutex* mu;
    void send(const std::string& s) { (void)!::write(fd, s.data(), s.size()); }
    // The next line without its CRLF; empty optional-like "" with ok=false on EOF.
    bool line(std::string& out) {
      for (;;) {
        const auto p = buffer.find("\r\n");
        if (p != std::string::npos) {
          out = buffer.substr(0, p);
          buffer.erase(0, p + 2);
          std::lock_guard lock(*mu);
          seen->push_back(out);
          return true;
        }
        char tmp[4096];
        const auto n = ::read(fd, tmp, sizeof tmp);
        if (n <= 0) return false;
        buffer.append(tmp, static_cast<std::size_t>(n));
      }
    }
  };

  explicit ScriptedSmtp(std::function<void(Conn&)> script) {
    listen_fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listen_fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    ::listen(listen_fd_, 4);
    socklen_t len = sizeof addr;
    ::getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    thread_ = std::thread([this, script = std::move(script)] {
      const int fd = ::accept(listen_fd_, nullptr, nullptr);
      if (fd < 0) return;
      accepted_ = true;
      Conn c{fd, {}, &seen_, &mu_};
      script(c);
      ::close(fd);
    });
  }
  ~ScriptedSmtp() {
    ::shutdown(listen_fd_, SHUT_RDWR);
    ::close(listen_fd_);
    thread_.join();
  }
  int port() const { return port_; }
  bool accepted() const { return accepted_; }
  std::vector<std::string> seen() {
    std::lock_guard lock(mu_);
    return seen_;
  }

 private:
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> accepted_{false};
  std::thread thread_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

SmtpOptions plain_to(int port, std::chrono::milliseconds timeout = 2s) {
  SmtpOptions o;
  o.host = "127.0.0.1";
  o.port = port;
  o.security = Security::plain;
  o.timeout = timeout;
  o.allow_private_hosts = true;
  return o;
}

// Greets, answers EHLO with `extensions`, then answers each command from `replies` in turn ("" closes).
std::function<void(ScriptedSmtp::Conn&)> dialogue(std::vector<std::string> extensions, std::vector<std::string> replies) {
  return [extensions, replies](ScriptedSmtp::Conn& c) {
    c.send("220 scripted ESMTP\r\n");
    std::string line;
    if (!c.line(line)) return;
    std::string ehlo = "250-scripted\r\n";
    for (std::size_t i = 0; i < extensions.size(); ++i)
      ehlo += "250" + std::string(i + 1 == extensions.size() ? " " : "-") + extensions[i] + "\r\n";
    if (extensions.empty()) ehlo = "250 scripted\r\n";
    c.send(ehlo);
    for (const auto& r : replies) {
      if (!c.line(line)) return;
      if (r.empty()) return;
      c.send(r);
    }
    while (c.line(line)) {
      if (line == "QUIT") {
        c.send("221 bye\r\n");
        return;
      }
    }
  };
}

FailureKind kind_of(const std::function<void()>& f) {
  try {
    f();
  } catch (const SmtpError& e) {
    return e.kind;
  }
  ADD_FAILURE() << "no SmtpError";
  return FailureKind::other;
}

TEST(SmtpSessionFailures, EachServerMisbehaviourHasItsKind) {
  struct Case {
    const char* name;
    std::function<void(ScriptedSmtp::Conn&)> script;
    Security security;
    FailureKind expected;
  };
  const std::vector<Case> cases = {
      {"never_greets", [](ScriptedSmtp::Conn& c) { std::string l; c.line(l); }, Security::plain,
       FailureKind::reply_timeout},
      {"greeting_554", [](ScriptedSmtp::Conn& c) { c.send("554 5.3.2 pas de service\r\n"); }, Security::plain,
       FailureKind::greeting_refused},
      {"closes_before_greeting", [](ScriptedSmtp::Conn&) {}, Security::plain, FailureKind::server_closed},
      {"ehlo_reply_cut_halfway",
       [](ScriptedSmtp::Conn& c) {
         c.send("220 hi\r\n");
         std::string l;
         c.line(l);
         c.send("250-scripted\r\n250-PIPELINING\r\n");
       },
       Security::plain, FailureKind::server_closed},
      {"garbage_reply", [](ScriptedSmtp::Conn& c) { c.send("HELLO THERE\r\n"); }, Security::plain,
       FailureKind::protocol},
      {"starttls_not_offered", dialogue({"AUTH PLAIN"}, {}), Security::starttls, FailureKind::starttls_unavailable},
      {"service_closing_421",
       [](ScriptedSmtp::Conn& c) {
         c.send("220 hi\r\n");
         std::string l;
         c.line(l);
         c.send("421 4.3.2 arrêt du service\r\n");
       },
       Security::plain, FailureKind::server_closed},
  };
  for (const auto& c : cases) {
    ScriptedSmtp server(c.script);
    SmtpOptions o = plain_to(server.port(), 300ms);
    o.security = c.security;
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(kind_of([&] {
                SmtpSession s(o);
                s.open();
                s.login(Credentials::password("u", "secret-password"));
              }),
              c.expected)
        << c.name;
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s) << c.name;
    for (const auto& line : server.seen()) EXPECT_EQ(line.find("AUTH"), std::string::npos) << c.name;
  }
}

TEST(SmtpSessionFailures, RefusalsKeepTheServersReply) {
  ScriptedSmtp server(dialogue({"AUTH PLAIN LOGIN"}, {"535 5.7.8 Identifiants refusés\r\n"}));
  try {
    SmtpSession s(plain_to(server.port()));
    s.open();
    s.login(Credentials::password("cabinet@exemple.fr", "mauvais"));
    FAIL() << "login accepted";
  } catch (const SmtpError& e) {
    EXPECT_EQ(e.kind, FailureKind::auth_refused);
    EXPECT_EQ(e.code, 535);
    EXPECT_EQ(e.reply, "535 5.7.8 Identifiants refusés");
    EXPECT_STREQ(e.what(), "535 5.7.8 Identifiants refusés");
  }
}

TEST(SmtpSessionAuth, MechanismChosenAmongThoseOffered) {
  {
    ScriptedSmtp server(dialogue({"AUTH LOGIN"}, {"334 VXNlcm5hbWU6\r\n", "334 UGFzc3dvcmQ6\r\n", "235 ok\r\n"}));
    SmtpSession s(plain_to(server.port()));
    s.open();
    s.login(Credentials::password("u@x.fr", "pw"));
    s.quit();
    const auto seen = server.seen();
    ASSERT_GE(seen.size(), 4u);
    EXPECT_EQ(seen[1], "AUTH LOGIN");
    EXPECT_EQ(seen[2], "dUB4LmZy");  // base64("u@x.fr")
    EXPECT_EQ(seen[3], "cHc=");      // base64("pw")
  }
  {
    ScriptedSmtp server(dialogue({"AUTH CRAM-MD5"}, {}));
    EXPECT_EQ(kind_of([&] {
                SmtpSession s(plain_to(server.port()));
                s.open();
                s.login(Credentials::password("u", "pw"));
              }),
              FailureKind::auth_unavailable);
  }
}

TEST(SmtpSessionData, LinesEndInCrlfAndLeadingDotsAreDoubled) {
  ScriptedSmtp server([](ScriptedSmtp::Conn& c) {
    c.send("220 hi\r\n");
    std::string l;
    while (c.line(l)) {
      if (l.starts_with("EHLO")) c.send("250 hi\r\n");
      else if (l.starts_with("MAIL") || l.starts_with("RCPT")) c.send("250 ok\r\n");
      else if (l == "DATA") {
        c.send("354 go\r\n");
        while (c.line(l) && l != ".") {
        }
        c.send("250 queued\r\n");
      } else if (l == "QUIT") {
        c.send("221 bye\r\n");
        return;
      }
    }
  });
  send_message(plain_to(server.port()), {}, "a@x.fr", {"b@y.fr"}, "Subject: t\n\n.hidden\r\nfin\n..deux");
  const auto seen = server.seen();
  const std::vector<std::string> expected = {"Subject: t", "", "..hidden", "fin", "...deux", "."};
  auto data = std::find(seen.begin(), seen.end(), "DATA");
  ASSERT_NE(data, seen.end());
  EXPECT_EQ(std::vector<std::string>(data + 1, data + 1 + static_cast<long>(expected.size())), expected);
}

TEST(SmtpSessionSecrets, NothingSentInClearToARemoteHostNorWithAnExpiredToken) {
  // TEST-NET-1: never routed; a refusal before connecting answers at once.
  SmtpOptions remote;
  remote.host = "192.0.2.1";
  remote.port = 25;
  remote.security = Security::plain;
  remote.timeout = 5s;
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EQ(kind_of([&] { send_message(remote, Credentials::password("u", "pw"), "a@x.fr", {"b@y.fr"}, "x"); }),
            FailureKind::clear_text_refused);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 1s);

  ScriptedSmtp server(dialogue({"AUTH XOAUTH2"}, {"235 ok\r\n"}));
  const auto now = std::chrono::system_clock::now();
  EXPECT_EQ(kind_of([&] {
              send_message(plain_to(server.port()), Credentials::xoauth2("dr@mssante.fr", "jeton", now), "dr@mssante.fr",
                           {"b@mssante.fr"}, "x");
            }),
            FailureKind::token_expired);
  EXPECT_FALSE(server.accepted());
  // Within an open session the expired token is not sent either.
  EXPECT_EQ(kind_of([&] {
              SmtpSession s(plain_to(server.port()));
              s.open();
              s.login(Credentials::xoauth2("dr@mssante.fr", "jeton", now - 1s));
            }),
            FailureKind::token_expired);
  for (const auto& line : server.seen()) EXPECT_EQ(line.find("AUTH"), std::string::npos);
}

}  // namespace

// Hosts a practice may not name: each would reach the listening relay below if it were let through.
TEST(SmtpSessionHosts, LocalAndPrivateAddressesRefusedUnlessTheOperatorAllowsThem) {
  ScriptedSmtp relay(dialogue({}, {}));
  const std::vector<std::string> refused = {
      "localhost", "127.0.0.1", "127.1", "2130706433", "0x7f.1", "0x7f000001", "017700000001", "127.255.255.254",
      "::1", "[::1]", "::ffff:127.0.0.1", "[::ffff:7f00:1]", "::127.0.0.1", "64:ff9b::7f00:1", "0.0.0.0", "0", "::",
      "10.1.2.3", "172.16.0.1", "172.31.255.255", "192.168.1.1", "169.254.169.254", "100.64.0.1", "224.0.0.1",
      "255.255.255.255", "fe80::1", "fc00::1", "fd12:3456::1", "ff02::1", "::ffff:10.0.0.1", "::ffff:169.254.169.254"};
  for (const auto& host : refused) {
    SmtpOptions o = plain_to(relay.port(), 2s);
    o.host = host;
    o.allow_private_hosts = false;
    EXPECT_EQ(kind_of([&] { SmtpSession(o).open(); }), FailureKind::host_refused) << host;
  }
  EXPECT_FALSE(relay.accepted());

  // Public addresses pass the check and meet the next rule (no clear text beyond loopback).
  for (const std::string host : {"192.0.2.1", "172.32.0.1", "2001:db8::1", "::ffff:192.0.2.1"}) {
    SmtpOptions o = plain_to(25, 2s);
    o.host = host;
    o.allow_private_hosts = false;
    EXPECT_EQ(kind_of([&] { SmtpSession(o).open(); }), FailureKind::clear_text_refused) << host;
  }

  for (const std::string host : {"127.0.0.1", "localhost", "127.1", "2130706433"}) {
    ScriptedSmtp allowed(dialogue({}, {}));
    SmtpOptions o = plain_to(allowed.port(), 2s);
    o.host = host;
    SmtpSession session(o);
    EXPECT_NO_THROW(session.open()) << host;
    session.quit();
    EXPECT_TRUE(allowed.accepted()) << host;
  }
}

// What the e-mail log and the pages show of a failure: the library's TLS and resolver texts stay in the log.
TEST(SmtpFailureText, LibraryTextsGiveWayToFrench) {
  struct Case {
    FailureKind kind;
    std::string what;
    std::string shown;
  };
  const std::vector<Case> cases{
      {FailureKind::tls, "error:0A000086:SSL routines::certificate verify failed",
       "Connexion sécurisée (TLS) refusée : certificat ou réglage TLS/SSL à vérifier"},
      {FailureKind::dns, "Host not found: relais.invalid", "Nom du serveur SMTP introuvable"},
      {FailureKind::other, "Poco::IOException: I/O error", "Erreur inattendue lors de l'envoi (détails dans le journal)"},
      {FailureKind::recipient_refused, "a@b.fr: 550 5.1.1 Destinataire inconnu", "a@b.fr: 550 5.1.1 Destinataire inconnu"},
      {FailureKind::starttls_unavailable, "STARTTLS non proposé par le serveur x", "STARTTLS non proposé par le serveur x"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure_text(SmtpError(c.kind, c.what)), c.shown) << c.what;
  EXPECT_EQ(failure_text(std::runtime_error("pièce jointe introuvable")), "pièce jointe introuvable");
}
