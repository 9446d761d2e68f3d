#include "tests/support/ai_fake.hpp"

#include <cctype>
#include <cstdlib>
#include <optional>
#include <stdexcept>

#include <gtest/gtest.h>

#include "framework/net/http_client.hpp"
#include "tests/support/database_fixture.hpp"
#include "tests/support/test_env.hpp"

namespace qn::test {

namespace {

// A body makes the call a JSON POST, its absence a GET. The answer must be JSON even where the
// caller ignores it, since parse throws on anything else.
nlohmann::json ai_fake_control(const std::string& path, const std::optional<nlohmann::json>& body) {
  net::HttpCall call;
  call.request.method = body ? "POST" : "GET";
  call.request.url = AiFake::url() + path;
  if (body) {
    call.request.headers = {{"Content-Type", "application/json"}};
    call.request.body = body->dump();
  }
  const auto answer = net::perform(call);
  if (answer.head.status != 200) throw std::runtime_error("stand-in control call refused: " + path);
  return nlohmann::json::parse(answer.body);
}

}  // namespace

std::string AiFake::url() {
  const char* u = std::getenv("QN_TEST_AI_URL");
  return u ? u : "";
}

std::string AiFake::unique(const std::string& suffix) {
  // gtest has a current test only while one runs, so this cannot be called from a global
  // initialiser.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  return std::string(info->test_suite_name()) + "." + info->name() + "-" + test_db_kind() + "-" + suffix;
}

void AiFake::behave(const std::string& name, nlohmann::json behaviour) const {
  behaviour["model"] = name;
  ai_fake_control("/__behaviour", behaviour);
}

nlohmann::json AiFake::requests(const std::string& name) const {
  std::string escaped;
  // Bytes are taken as unsigned so that those from 0x80 up stay valid for isalnum and as table
  // indexes; '/' (0x2F) becomes %2F.
  for (unsigned char c : name) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_') {
      escaped.push_back(static_cast<char>(c));
    } else {
      static constexpr char hex[] = "0123456789ABCDEF";
      escaped += {'%', hex[c >> 4], hex[c & 15]};
    }
  }
  return ai_fake_control("/__requests?model=" + escaped, std::nullopt);
}

void AiFake::release(const std::string& name) const { ai_fake_control("/__release", nlohmann::json{{"model", name}}); }

std::shared_ptr<const config::Config> AiFake::config() {
  // test_config points every hosted service at the stand-in when it runs and allows private hosts.
  return std::make_shared<const config::Config>(test_config({{"DATABASE_URL", "postgresql://localhost/unused"}}));
}

}  // namespace qn::test
