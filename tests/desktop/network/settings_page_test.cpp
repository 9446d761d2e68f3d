// The local-network settings page of the main workstation: who reaches it (only the main workstation's own
// window, only a practice administrator), its four actions, that a code is shown in its own answer and
// nowhere else, and the two values it gives every page.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>


#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "desktop/backend.hpp"
#include "desktop/network/controller.hpp"
#include "desktop/network/protocol.hpp"
#include "desktop/network/registry.hpp"
#include "desktop/network/settings_page.hpp"
#include "framework/http/request.hpp"
#include "framework/http/response.hpp"
#include "framework/http/test_client.hpp"
#include "framework/http/web_app.hpp"
#include "framework/sql/database.hpp"
#include "tests/desktop/desktop_fixture.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/sign_in.hpp"

namespace qn::desktop::network {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

constexpr const char* kAdminPassword = "mot de passe solide";
constexpr const char* kPage = "/desktop/reseau/";

class NetworkPage : public ::testing::Test {
 public:
  void SetUp() override {
    fs::create_directories(folder.data());
    app = test::desktop_backend(folder.data());
    // Requests carrying this header pass as coming from a paired secondary workstation.
    app->web->add_before_request(http::hook_order::desktop_scope - 1, [](http::Request& req) -> std::optional<http::Response> {
      if (!req.headers.get("X-Test-Remote").empty()) req.context.values[kRemoteDevice] = "poste|Accueil";
      return std::nullopt;
    });
    // The two values every page is given, as the templates see them.
    app->web->add_route("/test-net/context", "test_net_context", {"GET"}, [this](http::Request& req) {
      const auto ctx = app->web->page_context(req);
      return http::Response::json(json{{"remote", ctx.values.value("desktop_remote", false)},
                                       {"admin", ctx.values.value("desktop_network_admin", false)}});
    });
    ASSERT_TRUE(create_local_practice(*app->db, {"Cabinet des Lilas", "orthoptiste", "Zoé", "Martin",
                                                 "zoe@exemple.fr", kAdminPassword}));
    auto s = app->db->session();
    test::make_user(s, s.scalar("SELECT id FROM cabinets")->as_int(), "secretariat", "Secrétaire");
    s.commit();
    controller = std::make_unique<NetworkController>(*app, folder.data(), "127.0.0.1");
  }
  void TearDown() override {
    if (controller) controller->close();
  }

  http::TestClient signed_in(const std::string& login = "zoe@exemple.fr") {
    http::TestClient c(*app->web);
    c.host = "127.0.0.1";
    EXPECT_EQ(test::sign_in(c, login, login == "zoe@exemple.fr" ? kAdminPassword : test::kUserPassword).status, 302);
    return c;
  }

  // A form of the page posted as the browser posts it, with the session's CSRF token (read from the
  // dashboard, which every signed-in user reaches).
  http::TestResponse post(http::TestClient& c, http::MultiDict form, http::Headers headers = {}) {
    const auto page = c.get("/dashboard");
    const std::string marker = "name=\"csrf-token\" content=\"";
    const auto at = page.body.find(marker);
    EXPECT_NE(at, std::string::npos);
    const auto from = at + marker.size();
    form.add("csrf_token", at == std::string::npos ? "" : page.body.substr(from, page.body.find('"', from) - from));
    return c.post(kPage, form, headers);
  }

  // The page after a POST that redirected, with the messages it flashed.
  std::string followed(http::TestClient& c, const http::TestResponse& res) {
    EXPECT_EQ(res.status, 302) << res.body;
    EXPECT_EQ(res.location(), kPage);
    const auto page = c.get(kPage);
    EXPECT_EQ(page.status, 200);
    return page.body;
  }

  std::string network_json() const { return test::read_file(folder.data() / "network.json"); }

  test::DesktopFolder folder;
  std::shared_ptr<App> app;
  std::unique_ptr<NetworkController> controller;
};

// The first pairing code in `body`: four groups of four of the code's letters and digits (no I, L, O,
// 0 or 1), joined by hyphens; empty when there is none.
std::string first_code(const std::string& body) {
  const auto code_char = [](char c) {
    return (c >= 'A' && c <= 'Z' && c != 'I' && c != 'L' && c != 'O') || (c >= '2' && c <= '9');
  };
  constexpr std::size_t kLength = 19;
  for (std::size_t i = 0; i + kLength <= body.size(); ++i) {
    bool ok = true;
    for (std::size_t k = 0; k < kLength && ok; ++k) ok = k % 5 == 4 ? body[i + k] == '-' : code_char(body[i + k]);
    if (ok) return body.substr(i, kLength);
  }
  return "";
}

TEST_F(NetworkPage, RefusedFromASecondaryWorkstationToOtherUsersAndWithoutAController) {
  auto admin = signed_in();
  auto secretary = signed_in("secretariat");
  const http::Headers remote{{"X-Test-Remote", "1"}};

  EXPECT_EQ(admin.get(kPage).status, 200);
  EXPECT_EQ(admin.get(kPage, remote).status, 404) << "a secondary workstation never reaches the page";
  EXPECT_EQ(post(admin, {{"action", "pair"}}, remote).status, 404) << "nor mints a code";
  EXPECT_FALSE(controller->config().pairing_until());
  EXPECT_EQ(secretary.get(kPage).status, 403);
  EXPECT_EQ(post(secretary, {{"action", "save"}, {"enabled", "on"}, {"port", "50000"}}).status, 403);
  EXPECT_FALSE(fs::exists(folder.data() / "network.json"));

  // The values every page gets.
  EXPECT_EQ(json::parse(admin.get("/test-net/context").body), json({{"remote", false}, {"admin", true}}));
  EXPECT_EQ(json::parse(admin.get("/test-net/context", remote).body), json({{"remote", true}, {"admin", false}}));
  EXPECT_EQ(json::parse(secretary.get("/test-net/context").body), json({{"remote", false}, {"admin", false}}));

  // An anonymous visitor is sent to sign in, as everywhere.
  http::TestClient anonymous(*app->web);
  anonymous.host = "127.0.0.1";
  const auto res = anonymous.get(kPage);
  EXPECT_EQ(res.status, 302);
  EXPECT_NE(res.location().find("/auth/login"), std::string::npos);

  // A form without its token is refused and changes nothing.
  EXPECT_EQ(admin.post(kPage, {{"action", "save"}, {"enabled", "on"}, {"port", "50000"}}).status, 400);
  EXPECT_FALSE(fs::exists(folder.data() / "network.json"));

  // No controller (network.json refused at start): no page, and nobody is offered it.
  controller.reset();
  EXPECT_EQ(admin.get(kPage).status, 404);
  EXPECT_EQ(json::parse(admin.get("/test-net/context").body), json({{"remote", false}, {"admin", false}}));
}

TEST_F(NetworkPage, PortIsCheckedBeforeAnythingIsWritten) {
  auto c = signed_in();
  ASSERT_NE(followed(c, post(c, {{"action", "save"}, {"port", "48000"}})).find(kNetworkSaved), std::string::npos);
  const std::string before = network_json();
  struct Case {
    std::string port;
    std::string message;
  };
  for (const Case& k : {Case{"80", kPortRange}, Case{"65536", kPortRange}, Case{"-5000", kPortRange},
                        Case{"99999999999999999999", kPortRange}, Case{"abc", kPortNotNumber}, Case{"12a", kPortNotNumber},
                        Case{"-", kPortNotNumber}}) {
    const std::string body = followed(c, post(c, {{"action", "save"}, {"enabled", "on"}, {"port", k.port}}));
    EXPECT_NE(body.find(k.message), std::string::npos) << k.port;
    EXPECT_EQ(network_json(), before) << k.port;
    EXPECT_FALSE(controller->running()) << k.port;
  }
  // Empty or absent: the default port.
  followed(c, post(c, {{"action", "save"}, {"port", ""}}));
  EXPECT_EQ(controller->config().port(), kDefaultPort);
  EXPECT_FALSE(controller->config().enabled()) << "only \"on\" switches sharing on";
  EXPECT_EQ(post(c, {{"action", "nothing"}}).status, 400);
  EXPECT_EQ(post(c, {}).status, 400);
}

TEST_F(NetworkPage, CodeIsShownOnceByItsOwnAnswerThenCancelledAndDevicesRevoked) {
  auto c = signed_in();
  // No code while sharing is off.
  EXPECT_NE(followed(c, post(c, {{"action", "pair"}})).find(kSharingOff), std::string::npos);
  EXPECT_FALSE(controller->config().pairing_until());

  // Sharing on, on a port the system gives (loopback listener); a port taken meanwhile is tried again.
  for (int attempt = 0; attempt < 5 && !controller->running(); ++attempt) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    ::close(fd);
    const int port = ntohs(a.sin_port);
    if (port < 1024) continue;
    const std::string body =
        followed(c, post(c, {{"action", "save"}, {"enabled", "on"}, {"port", std::to_string(port)}}));
    if (controller->running()) {
      EXPECT_NE(body.find(kNetworkSaved), std::string::npos);
    }
  }
  ASSERT_TRUE(controller->running()) << controller->error().value_or("");

  const auto paired = post(c, {{"action", "pair"}});
  ASSERT_EQ(paired.status, 200) << "the code is shown by the POST's own answer";
  const std::string code = first_code(paired.body);
  ASSERT_FALSE(code.empty()) << paired.body;
  EXPECT_NE(paired.body.find("Code valable jusqu’à"), std::string::npos);
  // Reloaded: the expiry stays while the code is pending, the code is gone.
  const auto again = c.get(kPage);
  EXPECT_EQ(again.body.find(code), std::string::npos);
  EXPECT_NE(again.body.find("Code valable jusqu’à"), std::string::npos);
  EXPECT_EQ(network_json().find(code), std::string::npos);
  EXPECT_EQ(network_json().find(normalize_code(code)), std::string::npos);

  followed(c, post(c, {{"action", "cancel"}}));
  EXPECT_FALSE(controller->config().pairing_until());
  EXPECT_EQ(c.get(kPage).body.find("Code valable jusqu’à"), std::string::npos);

  // A device paired with a new code, listed, then revoked: its credential is refused at once.
  const std::string fp = std::string(64, 'c');
  const std::string nonce = draw_nonce();
  const std::string fresh = normalize_code(controller->config().start_pairing().code);
  const auto device =
      controller->config().pair({pairing_proof(fresh, ProofSide::client, fp, nonce), nonce, "Salle <b>1</b>", fp, "x"});
  ASSERT_TRUE(controller->config().authenticate(device.device_id + "." + device.token));
  const std::string listed = c.get(kPage).body;
  EXPECT_NE(listed.find("Salle &lt;b&gt;1&lt;/b&gt;"), std::string::npos) << "the device's name is escaped";
  EXPECT_EQ(listed.find(device.token), std::string::npos);
  EXPECT_NE(followed(c, post(c, {{"action", "revoke"}, {"device", device.device_id}})).find(kDeviceRevoked),
            std::string::npos);
  EXPECT_FALSE(controller->config().authenticate(device.device_id + "." + device.token));
  EXPECT_EQ(network_json().find(device.device_id), std::string::npos);
  // The same identifier again: nothing said.
  EXPECT_EQ(followed(c, post(c, {{"action", "revoke"}, {"device", device.device_id}})).find(kDeviceRevoked),
            std::string::npos);

  // Switched off from the page: the listener stops.
  EXPECT_NE(followed(c, post(c, {{"action", "save"}, {"port", std::to_string(controller->config().port())}}))
                .find(kNetworkSaved),
            std::string::npos);
  EXPECT_FALSE(controller->running());
}

}  // namespace
}  // namespace qn::desktop::network
