// The device guard in its order, and the HTTPS listener over loopback: pairing with a real TLS client
// that trusts only the main workstation's certificate, a paired device reaching the application, the
// handshake cut by the server's time-out, and the controller's start, stop and report.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "desktop/backend.hpp"
#include "desktop/network/controller.hpp"
#include "desktop/network/guard.hpp"
#include "desktop/network/listener.hpp"
#include "desktop/network/protocol.hpp"
#include "desktop/network/registry.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/http/server.hpp"
#include "framework/http/transport.hpp"
#include "framework/http/trusted_hosts.hpp"
#include "framework/http/web_app.hpp"
#include "framework/sql/database.hpp"
#include "tests/desktop/desktop_fixture.hpp"

namespace qn::desktop::network {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// ---- The guard, with requests made by hand (any peer address) ----

class Guard : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(data);
    config = std::make_unique<NetworkConfig>(data);
    const std::string nonce = draw_nonce();
    code = normalize_code(config->start_pairing().code);
    const auto a = config->pair({pairing_proof(code, ProofSide::client, fp, nonce), nonce, "Accueil", fp, "x"});
    credential = a.device_id + "." + a.token;
    device_id = a.device_id;
  }

  http::Request request(std::string path, std::string peer = "192.168.1.30", std::string host = "192.168.1.20:47821") {
    http::Request r;
    r.path = std::move(path);
    r.remote_addr = std::move(peer);
    if (!host.empty()) r.headers.add("Host", std::move(host));
    return r;
  }

  test::DesktopFolder folder;
  fs::path data = folder.data();
  const std::string fp = std::string(64, 'c');
  std::unique_ptr<NetworkConfig> config;
  std::string code, credential, device_id;
  http::TrustedHosts accepted{{"127.0.0.1"}};
};

struct GuardCase {
  std::string name;
  std::string path;
  std::string peer;
  std::string host;
  enum class Cred { none, valid, wrong_token } cred;
  std::string method;
  int status;           // 0: admitted
  std::string body;     // exact
  std::string content_type;
};
void PrintTo(const GuardCase& c, std::ostream* os) { *os << c.name; }

class GuardOrder : public Guard, public ::testing::WithParamInterface<GuardCase> {};

TEST_P(GuardOrder, AnswersInItsOrder) {
  const auto& c = GetParam();
  http::Request r = request(c.path, c.peer, c.host);
  r.method = c.method;
  if (c.cred == GuardCase::Cred::valid) r.headers.add(DEVICE_HEADER, credential);
  if (c.cred == GuardCase::Cred::wrong_token) r.headers.add(DEVICE_HEADER, device_id + "." + draw_device_token());
  LanGuard guard(*config, fp, &accepted);
  http::Response answer;
  const bool admitted = guard.admit(r, answer);
  if (c.status == 0) {
    EXPECT_TRUE(admitted) << answer.body;
    return;
  }
  ASSERT_FALSE(admitted);
  EXPECT_EQ(answer.status, c.status);
  EXPECT_EQ(answer.body, c.body);
  EXPECT_EQ(answer.headers.get("Content-Type"), c.content_type);
  EXPECT_EQ(answer.headers.get("Cache-Control"), "no-store");
  EXPECT_EQ(answer.headers.get("X-Content-Type-Options"), "nosniff");
}

const std::string kText = "text/plain; charset=utf-8";
const std::string kJson = "application/json";
using Cred = GuardCase::Cred;

INSTANTIATE_TEST_SUITE_P(
    Cases, GuardOrder,
    ::testing::Values(
        GuardCase{"outside_peer_on_pairing", PAIR_PATH, "203.0.113.5", "x", Cred::none, "POST", 403, kOutsideNetwork, kText},
        GuardCase{"outside_peer_with_credential", PING_PATH, "203.0.113.5", "x", Cred::valid, "GET", 403, kOutsideNetwork, kText},
        GuardCase{"mapped_outside_peer", "/", "::ffff:203.0.113.5", "192.168.1.20", Cred::valid, "GET", 403, kOutsideNetwork, kText},
        GuardCase{"pairing_get_without_credential", PAIR_PATH, "192.168.1.30", "nowhere.example", Cred::none, "GET", 405,
                  R"({"error":"M\u00e9thode non autoris\u00e9e."})", kJson},
        GuardCase{"no_credential", "/", "192.168.1.30", "192.168.1.20", Cred::none, "GET", 403, kUnknownDevice, kText},
        GuardCase{"wrong_token", "/", "192.168.1.30", "192.168.1.20", Cred::wrong_token, "GET", 403, kUnknownDevice, kText},
        GuardCase{"ping_without_credential", PING_PATH, "192.168.1.30", "192.168.1.20", Cred::none, "GET", 403, kUnknownDevice, kText},
        GuardCase{"ping_any_host_any_method", PING_PATH, "fe80::5%eth0", "nowhere.example", Cred::valid, "DELETE", 200,
                  R"({"ok": true})", kJson},
        GuardCase{"unknown_name", "/", "192.168.1.30", "nowhere.example:47821", Cred::valid, "GET", 400, kUnknownHost, kText},
        GuardCase{"public_address", "/", "192.168.1.30", "8.8.8.8:47821", Cred::valid, "GET", 400, kUnknownHost, kText},
        GuardCase{"bracketed_ipv6", "/", "192.168.1.30", "[fe80::1]:47821", Cred::valid, "GET", 400, kUnknownHost, kText},
        GuardCase{"no_host", "/", "192.168.1.30", "", Cred::valid, "GET", 400, kUnknownHost, kText},
        GuardCase{"lan_address_host", "/", "192.168.1.30", "192.168.1.20:47821", Cred::valid, "GET", 0, "", ""},
        GuardCase{"localhost_upper_case", "/", "127.0.0.1", " LOCALHOST:47821 ", Cred::valid, "GET", 0, "", ""}),
    [](const auto& info) { return info.param.name; });

TEST_F(Guard, AdmittedRequestLosesForwardingTokenAndDeviceHeadersAndCarriesTheDevice) {
  http::Request r = request("/patients/");
  r.headers.add("x-quillarion-device", credential);
  for (const char* name : {"X-Forwarded-For", "x-forwarded-proto", "X_Forwarded_Host", "Forwarded", "X-Real-IP",
                           "X-Quillarion-Desktop", "x_quillarion_desktop", "X_Quillarion_Device"})
    r.headers.add(name, "1.2.3.4");
  r.headers.add("Accept", "text/html");
  LanGuard guard(*config, fp, &accepted);
  http::Response answer;
  ASSERT_TRUE(guard.admit(r, answer));
  std::vector<std::string> left;
  for (const auto& [name, value] : r.headers) left.push_back(name);
  EXPECT_EQ(left, (std::vector<std::string>{"Host", "Accept"}));
  const auto device = remote_device(r);
  ASSERT_TRUE(device);
  EXPECT_EQ(device->id, device_id);
  EXPECT_EQ(device->name, "Accueil");
  // The address it came by is now one the application answers.
  EXPECT_TRUE(accepted.allows("192.168.1.20"));
  EXPECT_FALSE(remote_device(request("/")));
}

// GCC 12 reports a false array-bounds overflow in the inlined header copy below (a known optimizer false
// positive on std::string concatenation); the code copies nothing out of bounds.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Warray-bounds"
#pragma GCC diagnostic ignored "-Wstringop-overread"
TEST_F(Guard, ThisComputersLocalNameAndPairedHostsAreAccepted) {
  std::vector<std::string> hosts;
  for (const auto& n : host_names())
    if (n.ends_with(".local")) hosts.push_back(n);
  const std::string nonce = draw_nonce();
  const std::string second = normalize_code(config->start_pairing().code);
  config->pair({pairing_proof(second, ProofSide::client, fp, nonce), nonce, "B", fp, "Cabinet-Dupont.Lan:47821"});
  hosts.push_back("CABINET-DUPONT.lan");
  LanGuard guard(*config, fp, &accepted);
  for (const auto& host : hosts) {
    http::Request r = request("/", "10.0.0.8", host + ":47821");
    r.headers.add(DEVICE_HEADER, credential);
    http::Response answer;
    EXPECT_TRUE(guard.admit(r, answer)) << host << " " << answer.body;
  }
}
#pragma GCC diagnostic pop

struct PairBody {
  std::string name;
  std::string content_length;  // "-": none
  std::string body;
};
void PrintTo(const PairBody& c, std::ostream* os) { *os << c.name; }
class GuardPairingBody : public Guard, public ::testing::WithParamInterface<PairBody> {};

TEST_P(GuardPairingBody, RefusedAsInvalidWithoutTouchingTheCode) {
  code = normalize_code(config->start_pairing().code);  // the fixture's own pairing spent the first
  http::Request r = request(PAIR_PATH);
  r.method = "POST";
  if (GetParam().content_length != "-") r.headers.add("Content-Length", GetParam().content_length);
  r.body = GetParam().body;
  LanGuard guard(*config, fp, nullptr);
  http::Response answer;
  ASSERT_FALSE(guard.admit(r, answer));
  EXPECT_EQ(answer.status, 400);
  EXPECT_EQ(answer.body, R"({"error":"Demande d\u2019appairage invalide."})");
  // Still five tries for the pending code.
  const std::string nonce = draw_nonce();
  for (int i = 0; i < 4; ++i)
    EXPECT_THROW(config->pair({pairing_proof(draw_code(), ProofSide::client, fp, nonce), nonce, {}, fp, ""}), PairingRefused);
  EXPECT_NO_THROW(config->pair({pairing_proof(code, ProofSide::client, fp, nonce), nonce, {}, fp, ""}));
}

INSTANTIATE_TEST_SUITE_P(
    Cases, GuardPairingBody,
    ::testing::Values(PairBody{"no_length", "-", "{}"}, PairBody{"zero", "0", ""}, PairBody{"not_a_number", "abc", "{}"},
                      PairBody{"over_4096", "4097", std::string(4097, ' ')}, PairBody{"not_json", "5", "{nope"},
                      PairBody{"array", "2", "[]"}, PairBody{"text", "4", "\"x\"\n"},
                      PairBody{"too_deep", "200", std::string(100, '[') + std::string(100, ']')}),
    [](const auto& info) { return info.param.name; });

TEST_F(Guard, PairingThroughTheGuardAnswersTheCredentialAndTheServerProof) {
  // The fixture's pairing consumed its code: a fresh one.
  code = normalize_code(config->start_pairing().code);
  const std::string nonce = draw_nonce();
  http::Request r = request(PAIR_PATH, "192.168.1.30", "Poste.local:47821");
  r.method = "POST";
  r.body = json{{"proof", pairing_proof(code, ProofSide::client, fp, nonce)}, {"nonce", nonce}, {"name", "Salle é"}}.dump();
  r.headers.add("Content-Length", std::to_string(r.body.size()));
  LanGuard guard(*config, fp, nullptr);
  http::Response answer;
  ASSERT_FALSE(guard.admit(r, answer));
  ASSERT_EQ(answer.status, 200) << answer.body;
  const json a = json::parse(answer.body);
  EXPECT_EQ(a["server_proof"],
            pairing_proof(code, ProofSide::server, fp, nonce + a["device_id"].get<std::string>() + a["token"].get<std::string>()));
  EXPECT_TRUE(config->authenticate(a["device_id"].get<std::string>() + "." + a["token"].get<std::string>()));
  EXPECT_EQ(config->devices().back().name, "Salle é");

  // The same request again: the code is spent.
  http::Response again;
  guard.admit(r, again);
  EXPECT_EQ(again.status, 403);
  const std::string refused = json{{"error", kNoPendingCode}}.dump(-1, ' ', true);
  EXPECT_EQ(again.body, refused);
}

// ---- Over TLS on loopback ----

struct Reply {
  long status = 0;
  std::string body;
  std::string content_type;
  std::string location;  // of a redirection
  long connects = 0;
};

std::size_t collect(char* data, std::size_t size, std::size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

class TlsClient {
 public:
  explicit TlsClient(fs::path ca, std::string resolve = {})
      : ca_(std::move(ca)), resolve_(std::move(resolve)), curl_(curl_easy_init()) {}
  ~TlsClient() { curl_easy_cleanup(curl_); }

  Reply send(const std::string& url, const std::string& method, const std::vector<std::string>& headers,
             const std::string& body = {}, const std::string& source = {}) {
    Reply r;
    curl_easy_reset(curl_);
    curl_easy_setopt(curl_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl_, CURLOPT_CAINFO, ca_.c_str());
    curl_easy_setopt(curl_, CURLOPT_CUSTOMREQUEST, method.c_str());
    if (method == "POST") {
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE, static_cast<long>(body.size()));
    }
    if (!source.empty()) curl_easy_setopt(curl_, CURLOPT_INTERFACE, source.c_str());
    curl_slist* resolve = resolve_.empty() ? nullptr : curl_slist_append(nullptr, resolve_.c_str());
    if (resolve) curl_easy_setopt(curl_, CURLOPT_RESOLVE, resolve);
    curl_slist* list = nullptr;
    for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, collect);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, &r.body);
    curl_easy_setopt(curl_, CURLOPT_TIMEOUT, 120L);
    const CURLcode rc = curl_easy_perform(curl_);
    curl_slist_free_all(list);
    curl_slist_free_all(resolve);
    EXPECT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc) << " " << url;
    curl_easy_getinfo(curl_, CURLINFO_RESPONSE_CODE, &r.status);
    char* type = nullptr;
    curl_easy_getinfo(curl_, CURLINFO_CONTENT_TYPE, &type);
    if (type) r.content_type = type;
    char* location = nullptr;
    curl_easy_getinfo(curl_, CURLINFO_REDIRECT_URL, &location);
    if (location) r.location = location;
    curl_easy_getinfo(curl_, CURLINFO_NUM_CONNECTS, &r.connects);
    return r;
  }

 private:
  fs::path ca_;
  std::string resolve_;  // "HOST:PORT:ADDRESS"
  CURL* curl_;
};

std::string large_body() {
  std::string body;
  for (int i = 0; body.size() < 300'000; ++i) body += std::to_string(i) + ",";
  return body;
}

class Listener : public ::testing::Test {
 protected:
  void SetUp() override {
    app = test::desktop_backend(data);
    {
      // The practice exists: until then every page leads to the first-start form.
      auto s = app->db->session();
      s.execute("INSERT INTO cabinets (nom) VALUES ('Cabinet')");
      s.commit();
    }
    // What the application sees of a request that passed the guard.
    app->web->add_route("/test-lan/echo", "test_lan_echo", {"GET"}, [](http::Request& req) {
      json seen{{"headers", json::array()}, {"device", nullptr}, {"scheme", req.scheme}};
      for (const auto& [name, value] : req.headers) seen["headers"].push_back(name);
      if (auto d = remote_device(req)) seen["device"] = d->id;
      return http::Response::json(seen);
    });
    app->web->add_route("/test-lan/large", "test_lan_large", {"GET"},
                        [](http::Request&) { return http::Response::text(large_body()); });
    config = std::make_unique<NetworkConfig>(data);
    server = std::make_unique<LanServer>(*app, *config, data, "127.0.0.1", 0);
    server->start();
    base = "https://127.0.0.1:" + std::to_string(server->port());
  }
  void TearDown() override { server->close(); }

  // Pairs as a secondary workstation would, over the connection the client opens.
  json pair(TlsClient& client, const std::string& typed_code, int expect_status) {
    const std::string nonce = draw_nonce();
    const std::string body =
        json{{"proof", pairing_proof(normalize_code(typed_code), ProofSide::client, server->fingerprint(), nonce)},
             {"nonce", nonce},
             {"name", "Salle 1"}}
            .dump();
    const Reply r = client.send(base + PAIR_PATH, "POST", {"Content-Type: application/json"}, body);
    EXPECT_EQ(r.status, expect_status) << r.body;
    EXPECT_EQ(r.content_type, "application/json");
    json answer = json::parse(r.body);
    answer["_nonce"] = nonce;
    return answer;
  }

  test::DesktopFolder folder;
  fs::path data = folder.data();
  std::shared_ptr<App> app;
  std::unique_ptr<NetworkConfig> config;
  std::unique_ptr<LanServer> server;
  std::string base;
};

TEST_F(Listener, PairingSequenceOverTlsThenTheDeviceReachesTheApplication) {
  TlsClient client(data / "network" / "server.pem");
  EXPECT_EQ(client.send(base + PAIR_PATH, "GET", {}).status, 405);
  EXPECT_EQ(pair(client, "ABCD-EFGH-JKMN-PQRS", 403)["error"], kNoPendingCode);

  const std::string code = config->start_pairing().code;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(pair(client, draw_code(), 403)["error"], kWrongCode);
  const json answer = pair(client, code, 200);
  const std::string id = answer["device_id"], token = answer["token"];
  // The secondary checks the main workstation's proof over the fingerprint it measured.
  EXPECT_EQ(answer["server_proof"], pairing_proof(normalize_code(code), ProofSide::server, server->fingerprint(),
                                                  answer["_nonce"].get<std::string>() + id + token));
  EXPECT_EQ(pair(client, code, 403)["error"], kNoPendingCode);

  const std::string device = std::string(DEVICE_HEADER) + ": " + id + "." + token;
  const Reply ping = client.send(base + PING_PATH, "GET", {device, "Host: ailleurs.example"});
  EXPECT_EQ(ping.status, 200);
  EXPECT_EQ(ping.body, R"({"ok": true})");
  EXPECT_EQ(client.send(base + PING_PATH, "GET", {}).status, 403);

  const Reply echo = client.send(base + "/test-lan/echo", "GET",
                                 {device, "X-Forwarded-For: 8.8.8.8", "X-Quillarion-Desktop: jeton", "X-Autre: 1"});
  ASSERT_EQ(echo.status, 200) << echo.location << " " << echo.body;
  const json seen = json::parse(echo.body);
  EXPECT_EQ(seen["device"], id);
  EXPECT_EQ(seen["scheme"], "https");
  for (const auto& name : seen["headers"]) {
    EXPECT_NE(name, "X-Forwarded-For");
    EXPECT_NE(name, "X-Quillarion-Desktop");
    EXPECT_NE(name, DEVICE_HEADER);
  }
  EXPECT_NE(std::find(seen["headers"].begin(), seen["headers"].end(), "X-Autre"), seen["headers"].end());

  // A long answer in many records, then another request on the same connection.
  const Reply large = client.send(base + "/test-lan/large", "GET", {device});
  ASSERT_EQ(large.status, 200);
  EXPECT_TRUE(large.body == large_body()) << large.body.size() << " bytes";
  EXPECT_EQ(client.send(base + "/test-lan/echo", "GET", {device}).connects, 0);  // kept alive

  // Revoked: refused on the next request.
  ASSERT_TRUE(config->revoke(id));
  EXPECT_EQ(client.send(base + "/test-lan/echo", "GET", {device}).status, 403);
}

TEST_F(Listener, FiveWrongProofsCancelTheCode) {
  TlsClient client(data / "network" / "server.pem");
  const std::string code = config->start_pairing().code;
  for (int i = 0; i < 4; ++i) EXPECT_EQ(pair(client, draw_code(), 403)["error"], kWrongCode);
  EXPECT_EQ(pair(client, draw_code(), 403)["error"], kTooManyTries);
  EXPECT_EQ(pair(client, code, 403)["error"], kNoPendingCode);
  EXPECT_TRUE(config->devices().empty());
}

// Waits until the server closes the connection; false when it has not within the bound.
bool closed_by_server(int fd) {
  char buffer[256];
  for (int waited = 0; waited < 600; ++waited) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n <= 0) return true;
    }
  }
  return false;
}

int connect_to(unsigned short port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  return fd;
}

TEST(TlsServer, SilentOrStalledHandshakeIsCutByTheHeadTimeout) {
  test::DesktopFolder folder;
  fs::create_directories(folder.data());
  const auto identity = server_identity(folder.data());
  http::WebApp web({});
  web.add_route("/", "index", {"GET"}, [](http::Request&) { return http::Response::text("ok"); });
  http::ServeOptions o;
  o.port = 0;
  o.threads = 1;
  o.spare_threads = 0;
  o.head_timeout = std::chrono::milliseconds(200);
  o.tls = std::make_shared<http::TlsContext>(identity->path, identity->path);
  http::Server server(web, o);
  server.start();
  const int silent = connect_to(server.port());
  const int stalled = connect_to(server.port());
  ASSERT_EQ(::send(stalled, "\x16\x03\x01\x02\x00", 5, 0), 5);  // the start of a ClientHello, no more
  EXPECT_TRUE(closed_by_server(silent));
  EXPECT_TRUE(closed_by_server(stalled));
  ::close(silent);
  ::close(stalled);
  // Plain HTTP on the TLS port gets no answer in clear.
  const int plain = connect_to(server.port());
  const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  ::send(plain, get.data(), get.size(), 0);
  char buffer[64] = {};
  const ssize_t n = ::recv(plain, buffer, sizeof buffer, 0);
  EXPECT_EQ(std::string(buffer, n > 0 ? static_cast<std::size_t>(n) : 0).find("HTTP/1.1 200"), std::string::npos);
  ::close(plain);
  server.stop();
}

TEST(TlsServer, KeyThatCannotBeLoadedIsToldApartFromTheCertificate) {
  test::DesktopFolder folder;
  fs::create_directories(folder.data());
  const auto identity = server_identity(folder.data());
  const fs::path cert_only = folder.root() / "cert.pem";
  std::string pem = test::read_file(identity->path);
  test::write_file(cert_only, pem.substr(0, pem.find("-----BEGIN PRIVATE KEY-----")));
  try {
    http::TlsContext context(cert_only, cert_only);
    ADD_FAILURE();
  } catch (const http::TlsError& e) {
    EXPECT_EQ(e.part, http::TlsError::Part::key);
  }
  try {
    http::TlsContext context(folder.root() / "missing.pem", identity->path);
    ADD_FAILURE();
  } catch (const http::TlsError& e) {
    EXPECT_EQ(e.part, http::TlsError::Part::certificate);
  }
  // The listener reports the damaged key with the text for the user.
  test::write_file(identity->path, pem.substr(0, pem.find("-----BEGIN PRIVATE KEY-----")));
  auto app = test::desktop_backend(folder.data());
  NetworkConfig config(folder.data());
  try {
    LanServer server(*app, config, folder.data(), "127.0.0.1", 0);
    ADD_FAILURE();
  } catch (const NetworkError& e) {
    EXPECT_STREQ(e.what(), kKeyUnreadable);
  }
}

// A port no one listens on now (the system's choice, given back at once).
int free_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(NetworkControllerRun, PortInUseLeavesSharingStoppedUntilAFreePortIsSaved) {
  test::DesktopFolder folder;
  auto app = test::desktop_backend(folder.data());
  NetworkController controller(*app, folder.data(), "127.0.0.1");
  EXPECT_EQ(network_controller(*app), &controller);

  // Sharing off: nothing runs, and no identity is made by asking.
  controller.apply();
  EXPECT_FALSE(controller.running());
  auto status = controller.status();
  EXPECT_FALSE(status.fingerprint);
  EXPECT_FALSE(status.error);
  EXPECT_EQ(status.port, 47821);
  EXPECT_FALSE(fs::exists(folder.data() / "network"));
  EXPECT_EQ(std::count(status.host_names.begin(), status.host_names.end(), "localhost"), 0);

  // Another program holds the port.
  const int holder = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t len = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &len);
  const int taken = ntohs(a.sin_port);
  if (taken < 1024) GTEST_SKIP() << "the system gave a port below 1024";
  controller.config().configure(true, taken);
  controller.apply();
  EXPECT_FALSE(controller.running());
  EXPECT_EQ(controller.error(), port_unavailable_text(taken));
  EXPECT_EQ(controller.status().error, port_unavailable_text(taken));
  ::close(holder);

  for (int attempt = 0; attempt < 5 && !controller.running(); ++attempt) {
    controller.config().configure(true, free_port());
    controller.apply();
  }
  ASSERT_TRUE(controller.running()) << controller.error().value_or("");
  EXPECT_FALSE(controller.error());
  status = controller.status();
  ASSERT_TRUE(status.fingerprint);
  EXPECT_EQ(*status.fingerprint, display_fingerprint(server_identity(folder.data(), false)->fingerprint));

  // Switched off: stopped, the identity still shown.
  controller.config().configure(false, controller.config().port());
  controller.apply();
  EXPECT_FALSE(controller.running());
  EXPECT_TRUE(controller.status().fingerprint);
}

}  // namespace
}  // namespace qn::desktop::network

namespace qn::desktop::network {
namespace {

// Run by tests/desktop/scripts/lan_namespace.sh inside a network namespace where the loopback interface
// also holds 203.0.113.5 and 192.168.77.1.
TEST(LanNamespace, PeerOutsideTheLocalNetworkIsRefusedOnEveryPath) {
  if (!std::getenv("QN_LAN_NAMESPACE")) GTEST_SKIP() << "runs inside the namespace of tests/desktop/scripts/lan_namespace.sh";
  test::DesktopFolder folder;
  auto app = test::desktop_backend(folder.data());
  NetworkConfig config(folder.data());
  LanServer server(*app, config, folder.data(), "0.0.0.0", 0);
  server.start();
  const std::string nonce = draw_nonce();
  const std::string code = normalize_code(config.start_pairing().code);
  const auto paired = config.pair({pairing_proof(code, ProofSide::client, server.fingerprint(), nonce), nonce, "A",
                                   server.fingerprint(), ""});
  const std::string device = std::string(DEVICE_HEADER) + ": " + paired.device_id + "." + paired.token;
  const std::string port = std::to_string(server.port());
  // "localhost" is in the certificate; the client resolves it to the private address.
  const std::string base = "https://localhost:" + port;
  TlsClient client(folder.data() / "network" / "server.pem", "localhost:" + port + ":192.168.77.1");

  config.start_pairing();
  for (const auto& [path, method, headers] :
       std::vector<std::tuple<std::string, std::string, std::vector<std::string>>>{
           {PAIR_PATH, "POST", {}}, {PAIR_PATH, "GET", {}}, {PING_PATH, "GET", {device}}, {"/test", "GET", {device}}}) {
    const Reply r = client.send(base + path, method, headers, "{}", "203.0.113.5");
    EXPECT_EQ(r.status, 403) << path;
    EXPECT_EQ(r.body, kOutsideNetwork) << path;
  }
  EXPECT_TRUE(config.pairing_until());  // the refused posts counted for nothing
  EXPECT_EQ(client.send(base + PAIR_PATH, "GET", {}, {}, "192.168.77.1").status, 405);
  EXPECT_EQ(client.send(base + PING_PATH, "GET", {device}, {}, "192.168.77.1").body, R"({"ok": true})");
  server.close();
}

}  // namespace
}  // namespace qn::desktop::network
