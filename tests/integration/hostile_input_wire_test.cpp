// Hostile input over the real server, by class: objects of many members, bodies over a route's own limit
// refused before they are read, path parameters that are not UTF-8, outside values in the log, and the
// closed practice's portal.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/app.hpp"
#include "framework/http/json_body.hpp"
#include "framework/http/test_client.hpp"
#include "framework/log/logging.hpp"
#include "framework/sql/database.hpp"
#include "tests/support/app_fixture.hpp"
#include "tests/support/live_server.hpp"
#include "tests/support/log_capture.hpp"
#include "tests/support/sign_in.hpp"

namespace qn {
namespace {

// {"k0":1,...}: an object of `count` members.
std::string wide_object(int count) {
  std::string s = "{";
  for (int i = 0; i < count; ++i) s += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
  return s + "}";
}

// Sends only a request's head announcing `length` bytes of JSON and reads the answer: a route's limit
// answers without waiting for the body.
std::string head_only(unsigned short port, const std::string& target, std::size_t length, int wait_ms) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0) {
    ::close(fd);
    return {};
  }
  const std::string head = "POST " + target + " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n" +
                           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
  ::send(fd, head.data(), head.size(), MSG_NOSIGNAL);
  std::string answer;
  char buf[4096];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, wait_ms) <= 0) break;
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    answer.append(buf, static_cast<std::size_t>(n));
    if (answer.find("\r\n\r\n") != std::string::npos && answer.find("}") != std::string::npos) break;
  }
  ::close(fd);
  return answer;
}

class HostileInputWire : public test::AppTest {
 protected:
  void SetUp() override {
    start();
    browser = visitor();
    ASSERT_EQ(test::sign_in(*browser, test::login::praticien).status, 302);
    live = std::make_unique<test::LiveServer>(*app->web);
    wire = std::make_unique<test::WireClient>(live->port());
    wire->cookies = browser->cookies();
  }
  // The server's threads still reach the application's router: they stop before the application goes.
  void TearDown() override {
    wire.reset();
    live.reset();
    browser.reset();
    test::AppTest::TearDown();
  }
  std::string booking(const std::string& rest) const { return "/public/rdv/api/" + std::to_string(principal.id) + rest; }

  std::unique_ptr<http::TestClient> browser;
  std::unique_ptr<test::LiveServer> live;
  std::unique_ptr<test::WireClient> wire;
};

// An object of more members than the bound is refused with its own 400 wherever it is posted, before the
// quadratic cost of building it; one within the bound goes on to the route's own answer.
TEST_F(HostileInputWire, AnObjectOfTooManyMembersIsRefusedWithItsOwnMessage) {
  const std::string too_wide = wide_object(http::kMaxJsonMembers + 1);
  struct Case {
    const char* name;
    std::string target;
    std::string body;
    int status;
    const char* text;  // in the answer; null: any
  };
  const Case cases[] = {
      {"spreadsheet cell", "/comptabilite/api/transactions/update", too_wide, 400,
       "Données JSON trop volumineuses (5000 champs au plus par objet)."},
      {"spreadsheet row", "/comptabilite/api/transactions/create", too_wide, 400,
       "Données JSON trop volumineuses (5000 champs au plus par objet)."},
      {"newcomer's data", booking("/book"), "{\"patient_data\":" + wide_object(1000) + "}", 400, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto r = wire->request("POST", c.target, c.body, "application/json");
    ASSERT_TRUE(r.complete) << "no answer";
    EXPECT_EQ(r.status, c.status) << r.body.substr(0, 300);
    if (c.text) {
      EXPECT_NE(r.body.find(c.text), std::string::npos) << r.body.substr(0, 300);
    }
  }
}

// The public booking site, the portal and the self-completion link answer 413 to a body over what they
// ever post, from the head alone; the staff pages keep the application's limit.
TEST_F(HostileInputWire, PublicRoutesRefuseALargeBodyBeforeReadingIt) {
  const struct {
    std::string target;
    std::size_t length;
    int status;  // 0: no answer before the body (the server waits for it)
  } cases[] = {
      {booking("/check-patient"), 9 * 1024, 413},
      {booking("/identify-patient"), 1'250'000, 413},
      {booking("/book"), 97 * 1024, 413},
      {booking("/book"), 12'000'000, 413},
      {"/portail-patient/login?cabinet_id=" + std::to_string(principal.id), 9 * 1024, 413},
      {"/patients/external-edit/jeton", 257 * 1024, 413},
      // Within the limits: the server waits for the body it announced.
      {booking("/book"), 90 * 1024, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " " + std::to_string(c.length));
    // A refusal comes at once; the absence of one is read for a second.
    const std::string answer = head_only(live->port(), c.target, c.length, c.status ? 10'000 : 1000);
    if (c.status == 0) {
      EXPECT_EQ(answer.find("HTTP/1.1 4"), std::string::npos) << answer.substr(0, 200);
      continue;
    }
    EXPECT_EQ(answer.rfind("HTTP/1.1 413", 0), 0u) << answer.substr(0, 300);
  }
}

// A path parameter that is not UTF-8 names nothing: 404 before any handler (the database refused the
// bytes with a 500 before), and the bytes never reach the log.
TEST_F(HostileInputWire, PathParametersThatAreNotUtf8AreMissing) {
  test::LogCapture log;
  for (const std::string target : {"/comptabilite/ordonnances/2/ordonnances/..%c0%af..%c0%afetc",
                                   "/seances/types-seances/parametrage/%c0%af",
                                   "/seances/types-seances/api/templates/%ff%fe",
                                   "/static/%ff%fe.css"}) {
    SCOPED_TRACE(target);
    const auto r = wire->get(target);
    ASSERT_TRUE(r.complete);
    EXPECT_EQ(r.status, 404) << r.body.substr(0, 300);
  }
  for (const auto& line : log.lines()) {
    EXPECT_EQ(line.find("\xc0\xaf"), std::string::npos) << line;
    EXPECT_EQ(line.find("\xff\xfe"), std::string::npos) << line;
  }
}

// A booking's values reach the log cut to a bound, its identifiers only as numbers, whatever was posted.
TEST_F(HostileInputWire, OutsideValuesReachTheLogCut) {
  test::LogCapture log;
  const std::string huge(20'000, 'x');  // three of them and the keys stay within the route's body limit
  nlohmann::json data = nlohmann::json::object();
  for (int i = 0; i < 40; ++i) data["cle_" + std::string(400, 'k') + std::to_string(i)] = "v";
  const nlohmann::json body{{"practitioner_id", huge + "\n2026-01-01 00:00:00,000 INFO: ligne forgée"},
                            {"prestation_id", huge},
                            {"slot_datetime", huge},
                            {"patient_data", data}};
  const auto r = wire->request("POST", booking("/book"), body.dump(), "application/json");
  ASSERT_TRUE(r.complete);
  EXPECT_EQ(r.status, 400) << r.body.substr(0, 300);
  ASSERT_TRUE(log.contains("Données reçues"));
  for (const auto& line : log.lines()) {
    EXPECT_LT(line.size(), 1000u) << line.substr(0, 300);
    // Each formatted line ends with its own line feed; a forged one would come before it.
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line.substr(0, 300);
  }
  EXPECT_TRUE(log.contains("practitioner_id=(invalide), prestation_id=(invalide)"));
}

// The helper itself: cut between characters, control characters and stray bytes written out.
TEST(OutsideLogValue, CutsEscapesAndKeepsCharactersWhole) {
  const struct {
    std::string value;
    std::size_t max;
    std::string shown;
  } cases[] = {
      {"court", 200, "court"},
      {"deux\nlignes", 200, "deux\\x0alignes"},
      {"octet \xff seul", 200, "octet \\xff seul"},
      {"ééé", 5, "éé… (6 octets)"},
      {std::string(300, 'a'), 10, std::string(10, 'a') + "… (300 octets)"},
  };
  for (const auto& c : cases) EXPECT_EQ(log::outside(c.value, c.max), c.shown) << c.value.substr(0, 20);
}

// An inactive practice's portal is closed like its booking site: 404, its name nowhere.
TEST_F(HostileInputWire, AnInactivePracticesPortalIsMissing) {
  {
    auto s = app->db->session();
    s.execute("UPDATE cabinets SET is_active = :no WHERE id = :id", {{"no", false}, {"id", voisin.id}});
    s.commit();
  }
  test::WireClient anonymous(live->port());
  for (const auto& target : {"/portail-patient/login?cabinet_id=" + std::to_string(voisin.id),
                                   "/public/rdv/" + std::to_string(voisin.id)}) {
    const auto r = anonymous.get(target);
    EXPECT_EQ(r.status, 404) << target;
    EXPECT_EQ(r.body.find("Cabinet Voisin"), std::string::npos) << target;
  }
}

}  // namespace
}  // namespace qn
