// The secondary workstation's side: the typed address, client.json, and pairing and checking against the
// main workstation's real listener on loopback, with a small TLS server of the test's own for the answers
// a real main workstation never gives (a wrong proof, an oversized body, a broken status line) and for
// another computer answering at the pinned address.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "desktop/backend.hpp"
#include "desktop/client/client.hpp"
#include "desktop/network/controller.hpp"
#include "desktop/network/listener.hpp"
#include "desktop/network/protocol.hpp"
#include "desktop/network/registry.hpp"
#include "framework/http/test_client.hpp"
#include "framework/sql/database.hpp"
#include "tests/desktop/desktop_fixture.hpp"
#include "tests/support/sign_in.hpp"

namespace qn::desktop::client {
namespace {

namespace fs = std::filesystem;
using network::NetworkError;
using nlohmann::json;

// The NetworkError message of `f`, or "" when it throws none.
std::string refusal(const std::function<void()>& f) {
  try {
    f();
  } catch (const NetworkError& e) {
    return e.what();
  }
  return "";
}

TEST(ClientAddress, TypedAddressesNormaliseOrAreRefusedWithTheirText) {
  struct Case {
    std::string typed;
    std::string expected;  // the address, or the refusal's text
  };
  for (const Case& c : {
           Case{"192.168.1.20", "https://192.168.1.20:47821"},
           Case{"  Poste-Principal.LOCAL:50000/ ", "https://poste-principal.local:50000"},
           Case{"https://192.168.1.20:", "https://192.168.1.20:47821"},
           Case{"HTTPS://10.0.0.2:1024", "https://10.0.0.2:1024"},
           Case{"", kAddressMissing},
           Case{"   ", kAddressMissing},
           Case{"http://192.168.1.20", kHttpsOnly},
           Case{"ftp://192.168.1.20", kHttpsOnly},
           Case{"192.168.1.20:abc", kPortInvalid},
           Case{"192.168.1.20:65536", kPortInvalid},
           Case{"192.168.1.20:+80", kPortInvalid},
           Case{"192.168.1.20/app", kAddressInvalid},
           Case{"192.168.1.20/?x=1", kAddressInvalid},
           Case{"192.168.1.20?x=1", kAddressInvalid},
           Case{"192.168.1.20#frag", kAddressInvalid},
           Case{"user@192.168.1.20", kAddressInvalid},
           Case{"user:secret@192.168.1.20:47821", kAddressInvalid},
           Case{"[fe80::1]:47821", kAddressInvalid},
           Case{"[fe80::1", kAddressInvalid},
           Case{"poste_principal", kAddressInvalid},
           Case{"https://", kAddressInvalid},
       }) {
    std::string got;
    try {
      got = normalize_server_url(c.typed);
    } catch (const NetworkError& e) {
      got = e.what();
    }
    EXPECT_EQ(got, c.expected) << "'" << c.typed << "'";
  }
}

const ClientSettings kStored{"https://192.168.1.20:47821", std::string(64, 'a'), "0123456789abcdef",
                             "jeton_de_poste_secondaire_0123456789", "Accueil « été »"};

TEST(ClientFile, SavedPrivateOnOneLineInOrderAndReadBack) {
  test::DesktopFolder folder;
  fs::create_directories(folder.data());
  EXPECT_FALSE(load_client_settings(folder.data()));
  save_client_settings(folder.data(), kStored);
  const fs::path file = folder.data() / "client.json";
  EXPECT_EQ(test::mode_of(file), 0600u);
  EXPECT_EQ(test::read_file(file),
            R"({"url":"https://192.168.1.20:47821","fingerprint":")" + std::string(64, 'a') +
                R"(","device_id":"0123456789abcdef","token":"jeton_de_poste_secondaire_0123456789","name":"Accueil \u00ab \u00e9t\u00e9 \u00bb"})");
  const auto back = load_client_settings(folder.data());
  ASSERT_TRUE(back);
  EXPECT_EQ(back->url, kStored.url);
  EXPECT_EQ(back->header(), "0123456789abcdef.jeton_de_poste_secondaire_0123456789");
  EXPECT_EQ(back->name, kStored.name);
  EXPECT_EQ(back->with_url("10.0.0.5:50000").url, "https://10.0.0.5:50000");
  EXPECT_EQ(back->with_url("10.0.0.5:50000").fingerprint, kStored.fingerprint);

  forget_client_settings(folder.data());
  EXPECT_FALSE(fs::exists(file));
  EXPECT_NO_THROW(forget_client_settings(folder.data())) << "a missing file is no error";

  // Refused as unreadable, and left as it is.
  const json good = json::parse(R"({"url":"192.168.1.20","fingerprint":")" + std::string(64, 'a') +
                                R"(","device_id":"0123456789abcdef","token":"jeton_de_poste_secondaire_0123456789","name":"x"})");
  auto with = [&good](const char* key, const json& value) {
    json j = good;
    if (value.is_discarded()) j.erase(key);
    else j[key] = value;
    return j.dump();
  };
  for (const std::string& text : {std::string("{"), std::string("[]"), std::string("\xff\xfe"), with("url", json::value_t::discarded),
                                  with("url", "http://192.168.1.20"), with("url", "192.168.1.20/app"),
                                  with("fingerprint", std::string(64, 'A')), with("fingerprint", "abc"),
                                  with("device_id", "0123"), with("token", "court"), with("token", 12),
                                  with("name", json::value_t::discarded)}) {
    test::write_file(file, text);
    EXPECT_EQ(refusal([&] { load_client_settings(folder.data()); }), kClientUnreadable) << text;
    EXPECT_EQ(test::read_file(file), text);
  }
  test::write_file(file, with("name", 12));
  EXPECT_EQ(load_client_settings(folder.data())->name, "12") << "every value taken as text";

  // A folder the system will not write into.
  fs::remove(file);
  fs::create_directories(folder.data() / "client.json" / "occupé");
  EXPECT_EQ(refusal([&] { save_client_settings(folder.data(), kStored); }), kClientNotSaved);
}

// A TLS server of the test's own on loopback with the identity of `directory`: it answers each connection
// with `answer` once the request's head has arrived, and records the bytes it received.
class FakeMain {
 public:
  FakeMain(const fs::path& directory, std::string answer) : answer_(std::move(answer)) {
    const auto identity = network::server_identity(directory);
    fingerprint_ = identity->fingerprint;
    ctx_ = SSL_CTX_new(TLS_server_method());
    SSL_CTX_use_certificate_chain_file(ctx_, identity->path.c_str());
    SSL_CTX_use_PrivateKey_file(ctx_, identity->path.c_str(), SSL_FILETYPE_PEM);
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~FakeMain() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  std::string url() const { return "https://127.0.0.1:" + std::to_string(port_); }
  const std::string& fingerprint() const { return fingerprint_; }
  // Connections accepted, and connections whose exchange is over (the server closed its side).
  int connections() const { return connections_; }
  int finished() const { return finished_; }
  std::string received() {
    std::lock_guard<std::mutex> lock(mutex_);
    return received_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 100) != 1) continue;
      const int client = ::accept(fd_, nullptr, nullptr);
      if (client < 0) continue;
      ++connections_;
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, client);
      if (SSL_accept(ssl) == 1) {
        std::string head;
        char buffer[4096];
        int n = 0;
        // The whole request: its head, then the body its length announces.
        while ((n = SSL_read(ssl, buffer, sizeof buffer)) > 0) {
          head.append(buffer, static_cast<std::size_t>(n));
          const auto end = head.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          const auto cl = head.find("Content-Length: ");
          const std::size_t body = cl == std::string::npos ? 0 : std::stoul(head.substr(cl + 16));
          if (head.size() >= end + 4 + body) break;
        }
        {
          std::lock_guard<std::mutex> lock(mutex_);
          received_ += head;
        }
        if (!head.empty()) SSL_write(ssl, answer_.data(), static_cast<int>(answer_.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(client);
      ++finished_;
    }
  }

  std::string answer_;
  std::string fingerprint_;
  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> connections_{0};
  std::atomic<int> finished_{0};
  std::mutex mutex_;
  std::string received_;
};

std::string http_answer(const std::string& status_line, const std::string& body) {
  return status_line + "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\nConnection: close\r\n\r\n" + body;
}

// The main workstation: its back end, registry and listener on a free loopback port.
// Both ends run on this machine: the secondary's rule against loopback is lifted for these tests, and
// MainStation.LoopbackIsRefusedUnlessAllowed puts it back for its own check.
constexpr const char* kAllowLoopback = "QUILLARION_CLIENT_ALLOW_LOOPBACK";
const bool kLoopbackAllowedHere = [] { return ::setenv(kAllowLoopback, "1", 1) == 0; }();

class MainStation : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(kLoopbackAllowedHere);
    app = test::desktop_backend(data);
    auto s = app->db->session();
    s.execute("INSERT INTO cabinets (nom) VALUES ('Cabinet')");
    s.commit();
    config = std::make_unique<network::NetworkConfig>(data);
    server = std::make_unique<network::LanServer>(*app, *config, data, "127.0.0.1", 0);
    server->start();
    url = "127.0.0.1:" + std::to_string(server->port());
  }
  void TearDown() override { server->close(); }

  test::DesktopFolder folder;
  fs::path data = folder.data();
  std::shared_ptr<App> app;
  std::unique_ptr<network::NetworkConfig> config;
  std::unique_ptr<network::LanServer> server;
  std::string url;
};

TEST_F(MainStation, PairsPinsTheCertificateThenProbesUntilRevoked) {
  // Malformed codes and addresses are refused before any connection (the address here holds a listener,
  // so a connection would have reached it and used up the code's tries).
  const std::string code = config->start_pairing().code;
  for (const std::string& typed : {std::string("ABCD-EFGH-JKMN-PQR"), std::string("ABCD-EFGH-JKMN-PQR1"),
                                   std::string("IBCD-EFGH-JKMN-PQRS"), std::string("LBCD-EFGH-JKMN-PQRS"),
                                   std::string("OBCD-EFGH-JKMN-PQRS"), std::string("0BCD-EFGH-JKMN-PQRS")})
    EXPECT_EQ(refusal([&] { pair_with_server(url, typed, "Accueil"); }), kCodeForm) << typed;
  EXPECT_EQ(refusal([&] { pair_with_server("http://" + url, code, "Accueil"); }), kHttpsOnly);
  EXPECT_EQ(refusal([&] { pair_with_server(url + "/app", code, "Accueil"); }), kAddressInvalid);

  // The main workstation's own refusal is shown as it words it.
  EXPECT_EQ(refusal([&] { pair_with_server(url, network::format_code(network::draw_code()), "Accueil"); }),
            network::kWrongCode);

  const ClientSettings paired = pair_with_server(url, code, "  Salle\t1  ");
  EXPECT_EQ(paired.url, "https://" + url);
  EXPECT_EQ(paired.fingerprint, server->fingerprint());
  EXPECT_EQ(paired.name, "Salle 1");
  ASSERT_EQ(config->devices().size(), 1u);
  EXPECT_EQ(config->devices()[0].id, paired.device_id);
  EXPECT_EQ(config->devices()[0].name, "Salle 1");

  EXPECT_NO_THROW(probe_server(paired));
  ClientSettings forged = paired;
  forged.token = std::string(43, 'x');
  EXPECT_EQ(refusal([&] { probe_server(forged); }), kNoLongerAuthorized);
  ASSERT_TRUE(config->revoke(paired.device_id));
  EXPECT_EQ(refusal([&] { probe_server(paired); }), kNoLongerAuthorized);

  // The main workstation stopped: unreachable at its address.
  server->close();
  EXPECT_EQ(refusal([&] { probe_server(paired); }), unreachable_text(paired.url));
  EXPECT_EQ(refusal([&] { pair_with_server(url, code, "x"); }), unreachable_text(paired.url));
}

TEST_F(MainStation, LoopbackIsRefusedUnlessAllowed) {
  const std::string code = config->start_pairing().code;
  ::unsetenv(kAllowLoopback);
  EXPECT_EQ(refusal([&] { pair_with_server(url, code, "Accueil"); }), kNotOnLan);
  EXPECT_TRUE(config->devices().empty());
  ::setenv(kAllowLoopback, "1", 1);
  // The code was not used up by the refused attempts.
  EXPECT_NO_THROW(pair_with_server(url, code, "Accueil"));
}

TEST_F(MainStation, AnotherComputerAtThePinnedAddressIsRefusedBeforeAnyByteIsSent) {
  const ClientSettings paired = pair_with_server(url, config->start_pairing().code, "Accueil");
  test::DesktopFolder other;
  fs::create_directories(other.data());
  FakeMain impostor(other.data(), http_answer("HTTP/1.1 200 OK", R"({"ok": true})"));
  ASSERT_NE(impostor.fingerprint(), paired.fingerprint);
  const ClientSettings moved = paired.with_url(impostor.url());
  EXPECT_EQ(refusal([&] { probe_server(moved); }), kCertificateChanged);
  // The impostor was reached; once it is done with that connection, nothing of the request had come.
  for (int i = 0; i < 1000 && impostor.finished() < 1; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_EQ(impostor.connections(), 1);
  ASSERT_EQ(impostor.finished(), 1);
  EXPECT_EQ(impostor.received(), "") << "the credential never left";
  // The same pairing at its own address still passes.
  EXPECT_NO_THROW(probe_server(paired));
}

TEST_F(MainStation, ReplacedIdentityIsRefusedWithNothingSentUntilPairedAgain) {
  const ClientSettings paired = pair_with_server(url, config->start_pairing().code, "Accueil");
  ASSERT_FALSE(config->devices().at(0).last_seen) << "pairing is not a use of the credential";
  // network/server.pem replaced: the same main workstation, at the same kind of address, with a new identity.
  server->close();
  fs::remove(data / "network" / "server.pem");
  server = std::make_unique<network::LanServer>(*app, *config, data, "127.0.0.1", 0);
  server->start();
  url = "127.0.0.1:" + std::to_string(server->port());
  ASSERT_NE(server->fingerprint(), paired.fingerprint);
  const ClientSettings moved = paired.with_url(url);
  EXPECT_EQ(refusal([&] { probe_server(moved); }), kCertificateChanged);
  // The listener's guard never saw the credential: the device was not seen.
  EXPECT_FALSE(config->devices().at(0).last_seen) << "the credential reached the listener";
  // Paired again with a fresh code, the new identity is pinned and the check passes.
  const ClientSettings again = pair_with_server(url, config->start_pairing().code, "Accueil");
  EXPECT_EQ(again.fingerprint, server->fingerprint());
  EXPECT_NO_THROW(probe_server(again));
  EXPECT_TRUE(config->devices().back().last_seen);
}

TEST(ClientExchange, AnswersAMainWorkstationNeverGivesEndTheExchange) {
  test::DesktopFolder folder;
  fs::create_directories(folder.data());
  const std::string code = network::format_code(network::draw_code());
  struct Case {
    std::string name;
    std::string answer;
    std::string pairing;  // the refusal of pair_with_server
    std::string probe;    // the refusal of probe_server with the right pin
  };
  const std::string credential_json =
      R"({"device_id": "0123456789abcdef", "token": "jeton_de_poste_secondaire_0123456789", "server_proof": ")" +
      std::string(64, 'b') + R"("})";
  std::string big = R"({"error": ")" + std::string(9000, 'x') + R"("})";
  for (const Case& c : {
           Case{"wrong server proof", http_answer("HTTP/1.1 200 OK", credential_json), kServerProofWrong, ""},
           Case{"no body", http_answer("HTTP/1.1 200 OK", ""), kServerProofWrong, ""},
           Case{"refused without text", http_answer("HTTP/1.1 403 Forbidden", "[1]"), kPairingRefused, kNoLongerAuthorized},
           Case{"refused with text", http_answer("HTTP/1.1 403 Forbidden", R"({"error": "Code d’appairage incorrect."})"),
                "Code d’appairage incorrect.", kNoLongerAuthorized},
           Case{"body over the limit", http_answer("HTTP/1.1 403 Forbidden", big), kPairingRefused, kNoLongerAuthorized},
           Case{"server error", http_answer("HTTP/1.1 500 Erreur", "{}"), kPairingRefused, kUnexpectedAnswer},
           Case{"malformed status line", http_answer("HTTP/1.1 2OO OK", "{}"), kPairingInterrupted, kProbeInterrupted},
           Case{"not HTTP", "SSH-2.0-OpenSSH\r\n\r\n", kPairingInterrupted, kProbeInterrupted},
           Case{"cut short", "HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n{}", kPairingInterrupted, kProbeInterrupted},
       }) {
    FakeMain fake(folder.data(), c.answer);
    EXPECT_EQ(refusal([&] { pair_with_server(fake.url(), code, "Accueil"); }), c.pairing) << c.name;
    EXPECT_FALSE(fs::exists(folder.data() / "client.json")) << c.name;
    ClientSettings pinned = kStored.with_url(fake.url());
    pinned.fingerprint = fake.fingerprint();
    EXPECT_EQ(refusal([&] { probe_server(pinned); }), c.probe) << c.name;
  }
  // Over the limit, the text is not taken whole: the answer counts as an empty object.
  FakeMain fake(folder.data(), http_answer("HTTP/1.1 200 OK", big));
  ClientSettings pinned = kStored.with_url(fake.url());
  pinned.fingerprint = fake.fingerprint();
  EXPECT_NO_THROW(probe_server(pinned));
  EXPECT_NE(fake.received().find("X-Quillarion-Device: " + kStored.header()), std::string::npos);
}

// The main workstation of tests/desktop/scripts/client_window_test.sh: its practice and listener on a free
// loopback port, a pairing made for the secondary's data folder ($QN_CLIENT_WINDOW_DIR/secondary), then
// served until the script creates $QN_CLIENT_WINDOW_DIR/stop.
TEST(ClientWindowMain, ServesTheSecondaryUntilStopped) {
  const char* dir = std::getenv("QN_CLIENT_WINDOW_DIR");
  if (!dir) GTEST_SKIP() << "runs for tests/desktop/scripts/client_window_test.sh";
  const fs::path root(dir);
  const fs::path main_data = root / "main";
  fs::create_directories(main_data);
  auto app = test::desktop_backend(main_data);
  ASSERT_TRUE(create_local_practice(*app->db, {"Cabinet des Lilas", "orthoptiste", "Zoé", "Martin", "zoe@exemple.fr",
                                               "mot de passe solide"}));
  network::NetworkConfig config(main_data);
  network::LanServer server(*app, config, main_data, "127.0.0.1", 0);
  server.start();
  const ClientSettings paired =
      pair_with_server("127.0.0.1:" + std::to_string(server.port()), config.start_pairing().code, "Salle 1");
  save_client_settings(root / "secondary", paired);
  test::write_file(root / "ready", std::to_string(server.port()));
  std::error_code ec;
  while (!fs::exists(root / "stop", ec)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  server.close();
}

// The pairing code the local-network page shows in `body`: four groups of four of the code's characters
// joined by hyphens; empty when there is none.
std::string shown_pairing_code(const std::string& body) {
  const auto code_char = [](char c) {
    return (c >= 'A' && c <= 'Z' && c != 'I' && c != 'L' && c != 'O') || (c >= '2' && c <= '9');
  };
  constexpr std::size_t kShown = 19;
  for (std::size_t i = 0; i + kShown <= body.size(); ++i) {
    bool ok = true;
    for (std::size_t k = 0; k < kShown && ok; ++k) ok = k % 5 == 4 ? body[i + k] == '-' : code_char(body[i + k]);
    if (ok) return body.substr(i, kShown);
  }
  return "";
}

// The main workstation of the first start of a secondary in tests/desktop/scripts/client_window_test.sh:
// its administrator switches sharing on and asks for a code on the local-network page, as in its window;
// the port and the code the page shows go to $QN_CLIENT_WINDOW_DIR/ready and code, for the secondary to
// type; served until the script creates $QN_CLIENT_WINDOW_DIR/stop.
TEST(ClientWindowMain, ShowsACodeOnItsPageUntilStopped) {
  const char* dir = std::getenv("QN_CLIENT_WINDOW_DIR");
  if (!dir || !std::getenv("QN_CLIENT_WINDOW_CODE")) GTEST_SKIP() << "runs for tests/desktop/scripts/client_window_test.sh";
  const fs::path root(dir);
  const fs::path main_data = root / "main-page";
  fs::create_directories(main_data);
  auto app = test::desktop_backend(main_data);
  const std::string password = "mot de passe solide";
  ASSERT_TRUE(create_local_practice(*app->db, {"Cabinet des Lilas", "orthoptiste", "Zoé", "Martin", "zoe@exemple.fr", password}));
  network::NetworkController controller(*app, main_data, "127.0.0.1");
  http::TestClient admin(*app->web);
  admin.host = "127.0.0.1";
  ASSERT_EQ(test::sign_in(admin, "zoe@exemple.fr", password).status, 302);
  const auto post = [&](http::MultiDict form) {
    const auto page = admin.get("/dashboard");
    const std::string marker = "name=\"csrf-token\" content=\"";
    const auto at = page.body.find(marker);
    const auto from = at == std::string::npos ? page.body.size() : at + marker.size();
    form.add("csrf_token", at == std::string::npos ? "" : page.body.substr(from, page.body.find('"', from) - from));
    return admin.post("/desktop/reseau/", form);
  };
  // Sharing on, on a free port (one taken meanwhile is tried again).
  for (int attempt = 0; attempt < 5 && !controller.running(); ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    if (ntohs(a.sin_port) >= 1024) post({{"action", "save"}, {"enabled", "on"}, {"port", std::to_string(ntohs(a.sin_port))}});
  }
  ASSERT_TRUE(controller.running()) << controller.error().value_or("");
  const auto shown = post({{"action", "pair"}});
  ASSERT_EQ(shown.status, 200);
  const std::string code = shown_pairing_code(shown.body);
  ASSERT_FALSE(code.empty()) << shown.body;
  test::write_file(root / "code", code);
  test::write_file(root / "ready", std::to_string(controller.port()));
  std::error_code ec;
  while (!fs::exists(root / "stop", ec)) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  // What the secondary did: paired under its name, then seen through the listener.
  const auto devices = controller.config().devices();
  ASSERT_EQ(devices.size(), 1u);
  EXPECT_EQ(devices[0].name, "Salle 2");
  controller.close();
}

// Run by tests/desktop/scripts/lan_namespace.sh inside a network namespace where the loopback interface
// also holds 203.0.113.5 and 192.168.77.1.
TEST(LanNamespace, SecondaryRefusesAMainWorkstationOutsideTheLocalNetwork) {
  if (!std::getenv("QN_LAN_NAMESPACE")) GTEST_SKIP() << "runs inside the namespace of tests/desktop/scripts/lan_namespace.sh";
  test::DesktopFolder folder;
  auto app = test::desktop_backend(folder.data());
  network::NetworkConfig config(folder.data());
  network::LanServer server(*app, config, folder.data(), "0.0.0.0", 0);
  server.start();
  const std::string port = std::to_string(server.port());
  const std::string code = config.start_pairing().code;
  EXPECT_EQ(refusal([&] { pair_with_server("203.0.113.5:" + port, code, "Accueil"); }), kNotOnLan);
  EXPECT_TRUE(config.pairing_until()) << "nothing reached the main workstation";
  const ClientSettings paired = pair_with_server("192.168.77.1:" + port, code, "Accueil");
  EXPECT_NO_THROW(probe_server(paired));
  EXPECT_EQ(refusal([&] { probe_server(paired.with_url("203.0.113.5:" + port)); }), kNotOnLan);
  server.close();
}

}  // namespace
}  // namespace qn::desktop::client
