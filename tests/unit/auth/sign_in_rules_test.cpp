// The rules of signing in that need no database: where a sign-in may send the browser and through which
// host the super-administrator may sign in.
#include <gtest/gtest.h>

#include <set>

#include "app/models/user_session.hpp"
#include "app/auth/auth_service.hpp"

namespace {

using qn::auth::is_safe_next;
using qn::auth::superadmin_host_allowed;

struct NextCase {
  const char* name;
  std::string next;
  bool accepted;
};

void PrintTo(const NextCase& c, std::ostream* os) { *os << c.name; }

class NextParameter : public ::testing::TestWithParam<NextCase> {};

TEST_P(NextParameter, OnlyPathsOfThisSiteAreFollowed) { EXPECT_EQ(is_safe_next(GetParam().next), GetParam().accepted); }

INSTANTIATE_TEST_SUITE_P(
    Table, NextParameter,
    ::testing::Values(NextCase{"PatientPage", "/patients/12", true}, NextCase{"Root", "/", true},
                      NextCase{"WithQuery", "/planning/?rdv_id=3&vue=semaine", true},
                      NextCase{"Empty", "", false}, NextCase{"Relative", "patients/12", false},
                      NextCase{"ProtocolRelative", "//evil.example/x", false},
                      NextCase{"BackslashHost", "/\\evil.example", false},
                      NextCase{"TabThenSlash", "/\t/evil.example", false},
                      NextCase{"NewlineInside", "/patients\n/12", false},
                      NextCase{"CarriageReturn", "/x\r", false}, NextCase{"Delete", std::string("/x\x7f"), false},
                      NextCase{"NulByte", std::string("/x\0y", 4), false},
                      NextCase{"AbsoluteUrl", "https://evil.example/", false},
                      NextCase{"SchemeAfterSlash", "/https://evil.example/", true}),
    [](const auto& info) { return std::string(info.param.name); });

struct HostCase {
  const char* name;
  const char* host;
  const char* domain;
  bool allowed;
};

void PrintTo(const HostCase& c, std::ostream* os) { *os << c.name; }

class SuperadminHost : public ::testing::TestWithParam<HostCase> {};

TEST_P(SuperadminHost, RuleOfTheConfiguredDomain) {
  EXPECT_EQ(superadmin_host_allowed(GetParam().host, GetParam().domain), GetParam().allowed);
}

INSTANTIATE_TEST_SUITE_P(
    Table, SuperadminHost,
    ::testing::Values(HostCase{"NoDomainAnyHost", "cabinet.example.org", "", true},
                      HostCase{"SameHost", "admin.example.org", "https://admin.example.org", true},
                      HostCase{"HttpScheme", "admin.example.org:8443", "http://admin.example.org", true},
                      HostCase{"CaseIgnored", "Admin.Example.ORG", "HTTPS://admin.example.org", true},
                      HostCase{"NoScheme", "admin.example.org", "admin.example.org", true},
                      HostCase{"TrailingSlash", "admin.example.org", "https://admin.example.org/", true},
                      HostCase{"OtherHost", "cabinet.example.org", "https://admin.example.org", false},
                      HostCase{"PortInDomain", "admin.example.org", "https://admin.example.org:8443", false}),
    [](const auto& info) { return std::string(info.param.name); });

// xxxxxxxx-xxxx-4xxx-[89ab]xxx-xxxxxxxxxxxx, lower-case hexadecimal.
bool is_uuid4(const std::string& id) {
  if (id.size() != 36) return false;
  for (std::size_t i = 0; i < id.size(); ++i) {
    const char c = id[i];
    if (i == 8 || i == 13 || i == 18 || i == 23) {
      if (c != '-') return false;
    } else if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) {
      return false;
    }
  }
  return id[14] == '4' && (id[19] == '8' || id[19] == '9' || id[19] == 'a' || id[19] == 'b');
}

TEST(TrackedSessionId, IsARandomVersion4Uuid) {
  for (const char* bad : {"", "0123456789abcdef0123456789abcdef0123", "01234567-89ab-3def-8123-456789abcdef",
                          "01234567-89ab-4def-c123-456789abcdef", "01234567-89AB-4def-8123-456789abcdef"})
    EXPECT_FALSE(is_uuid4(bad)) << bad;
  std::set<std::string> seen;
  for (int i = 0; i < 64; ++i) {
    const std::string id = qn::models::new_uuid4();
    EXPECT_TRUE(is_uuid4(id)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 64u);
}

}  // namespace
