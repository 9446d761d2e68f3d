// The rule on the addresses the AI services are reached at: only public ones unless the installation
// allows private hosts, judged on the address the socket is opened for, before any byte is sent.
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <vector>

#include "app/services/ai/ai_http.hpp"
#include "app/services/ai/model_lists.hpp"
#include "app/services/ai/providers.hpp"
#include "config/config.hpp"
#include "framework/http/user_error.hpp"
#include "framework/net/http_client.hpp"
#include "framework/net/ip_network.hpp"

namespace {

using qn::net::IpAddress;

// Checks which addresses count as public, first by asking the classifier directly, then through
// the HTTP client, the provider adapters and the model lists, and last through the configuration
// that lifts the rule. The network tests aim at a loopback listener on a free port, and each ends
// by looking in that listener's queue. A refusal is therefore judged twice: by the error the
// caller gets, and by the absence of a connection.
TEST(PublicAddressRule, JudgesEachFormOfAddress) {
  struct Case {
    const char* address;
    bool public_;
  };
  const Case cases[] = {
      {"8.8.8.8", true},           {"93.184.216.34", true},        {"2606:4700::1111", true},
      {"127.0.0.1", false},        {"127.255.0.9", false},         {"10.0.0.5", false},
      {"172.16.0.1", false},       {"172.31.255.255", false},      {"172.32.0.1", true},
      {"192.168.1.1", false},      {"169.254.169.254", false},     {"100.64.0.1", false},
      {"100.128.0.1", true},       {"0.0.0.0", false},             {"224.0.0.1", false},
      {"255.255.255.255", false},  {"::1", false},                 {"::", false},
      {"fe80::1", false},          {"fc00::1", false},             {"fd12:3456::1", false},
      {"ff02::1", false},          {"::ffff:127.0.0.1", false},    {"::ffff:8.8.8.8", true},
      {"::127.0.0.1", false},      {"64:ff9b::a00:5", false},      {"64:ff9b::808:808", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    const auto parsed = IpAddress::parse(c.address);
    // Must stop the test on failure, since the next line dereferences the parsed value.
    ASSERT_TRUE(parsed);
    EXPECT_EQ(qn::net::is_public_address(*parsed), c.public_);
  }
  // A mapped address kept in its IPv6 form (as a socket gives it) is judged by the IPv4 it carries.
  IpAddress mapped;
  mapped.v6 = true;
  mapped.bytes = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 127, 0, 0, 1};
  EXPECT_FALSE(qn::net::is_public_address(mapped));
}

// A loopback listener that never accepts: a connection attempt would sit in its queue.
struct QuietListener {
  int fd = -1;
  int port = 0;
  QuietListener() {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, 8);
    // The port was left at zero, so bind picks a free one; getsockname then writes the bound
    // address back into `a`, with the port in network byte order.
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    ::fcntl(fd, F_SETFL, O_NONBLOCK);
  }
  ~QuietListener() { ::close(fd); }
  // Takes one pending connection off the queue, if there is one. The socket is non-blocking, so an
  // empty queue makes accept fail at once instead of hanging the test.
  bool someone_connected() const {
    const int c = ::accept(fd, nullptr, nullptr);
    if (c < 0) return false;
    ::close(c);
    return true;
  }
};

TEST(PublicAddressRule, ClientRefusesPrivateHostsBeforeConnecting) {
  QuietListener listener;
  const std::string port = std::to_string(listener.port);
  // Three spellings of the same listener: an IPv4 literal, a name that must be resolved first, and
  // an IPv4-mapped IPv6 literal.
  const std::vector<std::string> urls{"http://127.0.0.1:" + port + "/x", "http://localhost:" + port + "/x",
                                      "http://[::ffff:127.0.0.1]:" + port + "/x"};
  for (const auto& url : urls) {
    SCOPED_TRACE(url);
    qn::net::HttpCall call;
    call.request.url = url;
    call.public_only = true;
    try {
      qn::net::perform(call);
      // Reached only when perform returns without throwing; the failure is recorded and the loop
      // goes on to the other addresses.
      ADD_FAILURE() << "connected";
    } catch (const qn::net::HttpError& e) {
      EXPECT_EQ(e.kind, qn::net::HttpFailure::address_refused);
    }
    // The streaming client must keep the same rule. It is built outside the expectation, so the
    // refusal has to come from head() and not from the constructor.
    qn::net::HttpStream stream(call);
    EXPECT_THROW(stream.head(), qn::net::HttpError);
  }
  // One look covers all six attempts, three addresses through two clients, since a single
  // connection would be left in the queue.
  EXPECT_FALSE(listener.someone_connected());
}

TEST(PublicAddressRule, AdaptersAnswerTheirOwnTextForARefusedAddress) {
  QuietListener listener;
  auto app = std::make_shared<qn::config::Config>();
  app->ai_allow_private_hosts = false;
  // Every hosted service pointed at the loopback listener.
  const std::string here = "http://127.0.0.1:" + std::to_string(listener.port);
  app->ai_hosts = {here, here, here, here, here, here, here, here};
  const qn::ai::CompatibleAIProvider compatible(app);
  const std::vector<std::string> bases{here, "http://10.0.0.5", "http://[::ffff:127.0.0.1]",
                                       "http://localhost:" + std::to_string(listener.port)};
  for (const auto& base : bases) {
    SCOPED_TRACE(base);
    // This provider's address comes from its own settings rather than from ai_hosts, so each base
    // is put in place by a scope that lasts one iteration.
    qn::ai::ProviderConfigScope scope("compatible", {.api_key = "", .model = "m", .base_url = base});
    try {
      compatible.generate_text("Bonjour");
      ADD_FAILURE() << "called";
    } catch (const qn::http::UserError& e) {
      // The client's HttpError must arrive here as a UserError carrying this text; an HttpError
      // that got through would not be caught and would fail the test.
      EXPECT_EQ(e.message, "Adresse du fournisseur IA non autorisée.");
    }
  }
  const qn::ai::OpenAIProvider openai(app);
  // No base address is given, so the call goes to the ai_hosts entry set above. The key is needed:
  // without one the adapter refuses earlier, with another text.
  qn::ai::ProviderConfigScope scope("openai", {.api_key = "sk-secret", .model = "gpt-4o"});
  try {
    openai.generate_text("Bonjour");
    ADD_FAILURE() << "called";
  } catch (const qn::http::UserError& e) {
    EXPECT_EQ(e.message, "Adresse du fournisseur IA non autorisée.");
  }
  EXPECT_FALSE(listener.someone_connected());
}

// The model lists give the same refusal rather than an empty list, for every service; an invalid base
// address is still no more than an empty list.
TEST(PublicAddressRule, ModelListsAnswerTheRefusalNotAnEmptyList) {
  QuietListener listener;
  auto app = std::make_shared<qn::config::Config>();
  app->ai_allow_private_hosts = false;
  const std::string here = "http://127.0.0.1:" + std::to_string(listener.port);
  app->ai_hosts = {here, here, here, here, here, here, here, here};
  const qn::ai::ModelFetcher fetcher(app);
  struct Case {
    const char* provider;
    qn::ai::ProviderConfig config;
  };
  // The rows with only a key are reached through ai_hosts; ollama and compatible bring their own
  // address. The two addresses away from the listener are judged by the refusal alone.
  const std::vector<Case> cases{
      {"openai", {.api_key = "sk-test"}},     {"anthropic", {.api_key = "sk-test"}},
      {"google", {.api_key = "k"}},           {"groq", {.api_key = "k"}},
      {"openrouter", {.api_key = "k"}},       {"cerebras", {.api_key = "k"}},
      {"mistral", {.api_key = "k"}},          {"ollama_cloud", {.api_key = "k"}},
      {"ollama", {.base_url = here}},         {"ollama", {.base_url = "http://192.168.1.20:11434"}},
      {"compatible", {.base_url = here + "/v1"}}, {"compatible", {.base_url = "http://[::1]:8000/v1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.provider) + " " + c.config.base_url);
    try {
      const auto entries = fetcher.fetch_models_for_provider(c.provider, c.config);
      ADD_FAILURE() << "answered " << entries.size() << " entries";
    } catch (const qn::http::UserError& e) {
      EXPECT_EQ(e.message, "Adresse du fournisseur IA non autorisée.");
      EXPECT_EQ(e.status, 400);
    }
  }
  EXPECT_FALSE(listener.someone_connected());
  EXPECT_TRUE(fetcher.fetch_models_for_provider("ollama", {.base_url = "ftp://exemple.fr"}).empty());
}

TEST(PublicAddressRule, OnlyTheDesktopEditionAndTheOperatorAllowPrivateHosts) {
  qn::config::Env env{{"DATABASE_URL", "postgresql://localhost/x"}, {"SECRET_KEY", std::string(40, 'k')}};
  EXPECT_FALSE(qn::config::mode_config("production", env).ai_allow_private_hosts);
  EXPECT_TRUE(qn::config::desktop_config("/tmp/qn-desktop-unused", env).ai_allow_private_hosts);
  // Written in capitals to show that the switch does not depend on lower case.
  env["AI_ALLOW_PRIVATE_HOSTS"] = "TRUE";
  env["OPENAI_API_URL"] = "http://relais.exemple:8080/";
  const auto c = qn::config::mode_config("production", env);
  EXPECT_TRUE(c.ai_allow_private_hosts);
  // The trailing slash of the configured address is dropped, and the host left unset keeps its
  // public default.
  EXPECT_EQ(c.ai_hosts.openai, "http://relais.exemple:8080");
  EXPECT_EQ(c.ai_hosts.anthropic, "https://api.anthropic.com");
}

}  // namespace
