// The loopback server over a real socket: the run's token in front of everything, and one run of the main
// workstation from its lock to its shutdown.
#include <Poco/Net/HTTPClientSession.h>
#include <Poco/Net/HTTPRequest.h>
#include <Poco/Net/HTTPResponse.h>
#include <Poco/Net/NetException.h>
#include <Poco/StreamCopier.h>

#include "app/app.hpp"
#include "config/config.hpp"
#include "desktop/runtime.hpp"
#include "desktop/workstation.hpp"
#include "framework/http/web_app.hpp"
#include "framework/kv/store.hpp"
#include "tests/desktop/desktop_fixture.hpp"
#include "tests/support/time_scale.hpp"

#include <future>

namespace qn::desktop {
namespace {

namespace fs = std::filesystem;

struct Answer {
  int status = 0;
  std::string location;
  std::string body;
};

Answer fetch(unsigned short port, const std::string& path, const std::optional<std::string>& token) {
  Poco::Net::HTTPClientSession session("127.0.0.1", port);
  Poco::Net::HTTPRequest req(Poco::Net::HTTPRequest::HTTP_GET, path, Poco::Net::HTTPMessage::HTTP_1_1);
  req.setHost("127.0.0.1", port);
  if (token) req.set(kTokenHeader, *token);
  session.sendRequest(req);
  Poco::Net::HTTPResponse res;
  std::istream& in = session.receiveResponse(res);
  Answer a;
  a.status = res.getStatus();
  a.location = res.get("Location", "");
  Poco::StreamCopier::copyToString(in, a.body);
  return a;
}

class LoopbackServer : public ::testing::Test {
 protected:
  void SetUp() override {
    app = test::desktop_backend(folder.data());
    server = std::make_unique<LocalServer>(app, token);
    server->start();
  }
  void TearDown() override { server->close(); }

  test::DesktopFolder folder;
  std::shared_ptr<App> app;
  const std::string token = make_run_token();
  std::unique_ptr<LocalServer> server;
};

struct TokenRequest {
  std::string name;
  std::string path;
  enum class Token { none, earlier_run, current } token;
  int status;
  std::string body_part;
};
void PrintTo(const TokenRequest& c, std::ostream* os) { *os << c.name; }

class TokenCheckTest : public LoopbackServer, public ::testing::WithParamInterface<TokenRequest> {};

TEST_P(TokenCheckTest, OnlyTheCurrentTokenReachesTheApplication) {
  const auto& c = GetParam();
  std::optional<std::string> header;
  if (c.token == TokenRequest::Token::earlier_run) header = make_run_token();
  if (c.token == TokenRequest::Token::current) header = token;
  const Answer a = fetch(server->port(), c.path, header);
  EXPECT_EQ(a.status, c.status);
  EXPECT_NE(a.body.find(c.body_part), std::string::npos) << a.body.substr(0, 300);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, TokenCheckTest,
    ::testing::Values(
        TokenRequest{"static_file_without_token", "/static/css/design-system.css", TokenRequest::Token::none, 403, kTokenRefusal},
        TokenRequest{"setup_without_token", "/desktop/setup", TokenRequest::Token::none, 403, kTokenRefusal},
        TokenRequest{"setup_with_earlier_runs_token", "/desktop/setup", TokenRequest::Token::earlier_run, 403, kTokenRefusal},
        TokenRequest{"unknown_page_with_earlier_runs_token", "/adresse-inconnue", TokenRequest::Token::earlier_run, 403, kTokenRefusal},
        TokenRequest{"setup_with_token", "/desktop/setup", TokenRequest::Token::current, 200, "Créer mon cabinet"},
        TokenRequest{"static_file_with_token", "/static/css/design-system.css", TokenRequest::Token::current, 200, "{"}),
    [](const auto& info) { return info.param.name; });

TEST_F(LoopbackServer, BindsTheLoopbackAddressOnAPortTheSystemPicked) {
  EXPECT_EQ(server->url(), "http://127.0.0.1:" + std::to_string(server->port()));
  EXPECT_NE(server->port(), 0);
  const Answer a = fetch(server->port(), "/", token);
  EXPECT_EQ(a.status, 302);
  EXPECT_EQ(a.location, "/desktop/setup");
}

TEST_F(LoopbackServer, TwoRunsGetTwoPortsAndTwoTokens) {
  const std::string other_token = make_run_token();
  LocalServer other(app, other_token);
  other.start();
  EXPECT_NE(other.port(), server->port());
  EXPECT_EQ(fetch(other.port(), "/desktop/setup", token).status, 403);
  EXPECT_EQ(fetch(other.port(), "/desktop/setup", other_token).status, 200);
  other.close();
}

// A request that stays in the application for long holds none of the window's other requests: each of many
// new connections is answered while it runs, whichever loop it lands on.
TEST_F(LoopbackServer, ALongRequestHoldsNoOtherRequest) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::promise<void> entered;
  // Answered ahead of the first-run redirect, on the worker that took the request.
  app->web->add_before_request(http::hook_order::desktop_scope - 1,
                               [&entered, released](http::Request& req) -> std::optional<http::Response> {
                                 if (req.path != "/test-local/held") return std::nullopt;
                                 entered.set_value();
                                 released.wait();
                                 return http::Response::text("fini");
                               });
  std::future<Answer> held = std::async(std::launch::async, [this] { return fetch(server->port(), "/test-local/held", token); });
  entered.get_future().wait();
  for (int i = 0; i < 4 * LocalServer::kWorkers; ++i) {
    std::future<Answer> other = std::async(std::launch::async, [this] { return fetch(server->port(), "/desktop/setup", token); });
    const bool answered = other.wait_for(test::scaled(std::chrono::seconds(20))) == std::future_status::ready;
    if (!answered) release.set_value();  // lets the held request end so the test can stop
    ASSERT_TRUE(answered) << "request " << i << " waited for the long one";
    EXPECT_EQ(other.get().status, 200);
  }
  release.set_value();
  EXPECT_EQ(held.get().body, "fini");
}

TEST_F(LoopbackServer, ClosedServerFreesItsPort) {
  const unsigned short port = server->port();
  server->close();
  EXPECT_THROW(fetch(port, "/desktop/setup", token), Poco::Net::NetException);
}

// The way the window's shell runs the main workstation, without the window.
TEST(DesktopWorkstation, RunsOneInstanceAndWipesTheKeyStoreWhenItStops) {
  test::DesktopFolder folder;
  const fs::path working = fs::current_path();
  auto station = std::make_unique<Workstation>(folder.data());
  EXPECT_THROW(Workstation second(folder.data()), DesktopError);

  station->build_backend();
  EXPECT_EQ(fs::current_path(), fs::canonical(folder.data()));
  // Uploaded files and the log stay in the data folder, never beside the program.
  EXPECT_EQ(station->app()->config->upload_folder, folder.data() / "uploads");
  EXPECT_TRUE(fs::is_regular_file(folder.data() / "logs" / "vorlandix.log"));
  station->serve();
  EXPECT_EQ(fetch(station->port(), "/desktop/setup", station->token()).status, 200);

  // A key unwrapped during the run must not outlive it.
  std::shared_ptr<kv::Store> key_store = station->app()->encryption_redis;
  ASSERT_TRUE(key_store);
  key_store->set("cabinet_key_session:1", "clé déballée");
  const unsigned short port = station->port();
  station->shutdown();

  EXPECT_FALSE(key_store->get("cabinet_key_session:1").has_value());
  EXPECT_THROW(fetch(port, "/desktop/setup", station->token()), Poco::Net::NetException);
  EXPECT_EQ(fs::current_path(), working);
  // The lock went with the run: the next start takes it.
  station.reset();
  EXPECT_NO_THROW(Workstation again(folder.data()));
}

}  // namespace
}  // namespace qn::desktop
