// The settings pages' rules that need no database: the address checks of the links, tests and editor,
// the S3 endpoint's form and the addresses the storage may reach, the catalogue's technical names.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/services/storage/storage_service.hpp"
#include "app/superadmin/settings_forms.hpp"
#include "app/superadmin/settings_writer.hpp"
#include "framework/net/ip_network.hpp"

namespace qn::superadmin {
namespace {

// What the custom link form says of each address (empty: accepted).
std::string link_error(const std::string& url) {
  // The other fields get acceptable values, so that the url is the one input that varies.
  // process() has to fill the form before validate() runs, and the verdict of validate() is
  // ignored because just the url's own errors are wanted.
  forms::Form form = lien_form({});
  form.process([&](std::string_view name) -> std::vector<std::string> {
    if (name == "label") return {"Documentation"};
    if (name == "url") return {url};
    if (name == "icone") return {"link"};
    if (name == "ordre") return {"0"};
    return {};
  });
  form.validate();
  const auto& errors = form.field("url").errors;
  return errors.empty() ? std::string() : errors.front();
}

TEST(SettingsRules, LinkAddressesAreWebOrMailtoOnly) {
  struct Case {
    std::string url, error;
  };
  const std::vector<Case> cases{
      {"https://www.exemple.fr", ""},
      {"http://docs.exemple.fr:8080/guide?x=1#y", ""},
      {"HTTPS://EXEMPLE.FR", ""},
      {"mailto:contact@exemple.fr", ""},
      {"mailto:prenom.nom+tag@sous-domaine.exemple.fr", ""},
      {"mailto:contact", kMailtoInvalid},
      {"mailto:contact@exemple", kMailtoInvalid},
      {"mailto:contact@exemple.fr?subject=x", kMailtoInvalid},
      {"mailto:a b@exemple.fr", kMailtoInvalid},
      {"javascript:alert(1)", kUrlOrMailtoInvalid},
      {"JavaScript://exemple.fr/%0aalert(1)", kUrlOrMailtoInvalid},
      {"data:text/html,<script>alert(1)</script>", kUrlOrMailtoInvalid},
      {"www.exemple.fr", kUrlOrMailtoInvalid},
      {"https://localhost", kUrlOrMailtoInvalid},
      {"https://exemple.fr@evil.fr", kUrlOrMailtoInvalid},
      {"https://exemple.fr/a b", kUrlOrMailtoInvalid},
      {"ftp://exemple.fr", kUrlOrMailtoInvalid},
      {"https://exemple.f", kUrlOrMailtoInvalid},
      {"", "Ce champ est obligatoire."},
  };
  for (const auto& c : cases) EXPECT_EQ(link_error(c.url), c.error) << c.url;
}

TEST(SettingsRules, EditorAddressesMayNameAnInternalHost) {
  EXPECT_TRUE(is_web_address("http://onlyoffice:8080", true));
  EXPECT_TRUE(is_web_address("https://10.0.0.5/ds", true));
  EXPECT_TRUE(is_web_address("http://[fd00::5]:8080", true));
  // Same address as the first check: the second argument alone decides whether a host without a
  // dot is accepted. It doesn't relax the scheme, user information or empty host rules.
  EXPECT_FALSE(is_web_address("http://onlyoffice:8080", false));
  EXPECT_FALSE(is_web_address("javascript:alert(1)", true));
  EXPECT_FALSE(is_web_address("http://user:pw@onlyoffice", true));
  EXPECT_FALSE(is_web_address("http://", true));
}

TEST(SettingsRules, S3EndpointIsAHostAndAPort) {
  // Only the form is judged here, so loopback endpoints pass; the address check in the next test
  // is what refuses them.
  for (const char* ok : {"s3.fr-par.scw.cloud", "minio.lan:9000", "127.0.0.1:9000", "[::1]:9000", "s3"})
    EXPECT_TRUE(services::is_valid_s3_endpoint(ok)) << ok;
  // A colon must be followed by a port from 1 to 65535, and an IPv6 address needs both brackets
  // and valid content.
  for (const char* bad : {"", "https://s3.exemple.fr", "s3.exemple.fr/bucket", "user@s3.exemple.fr", "s3.exemple.fr:",
                          "s3.exemple.fr:99999", "s3.exemple.fr:0", "-s3.fr", "s3 .fr", "[::1", "[zz]:9000"})
    EXPECT_FALSE(services::is_valid_s3_endpoint(bad)) << bad;
}

TEST(SettingsRules, StorageReachesNoLoopbackLinkLocalOrMetadataAddress) {
  struct Case {
    const char* address;
    bool allowed;
  };
  // Private networks stay reachable, so that storage can run on the local network. This makes
  // fd00:ec2::254 a case of its own: it lies in the same private IPv6 range as the accepted
  // fd12:3456::1 and has to be refused by itself.
  const std::vector<Case> cases{
      {"52.95.110.1", true},       {"10.0.0.8", true},          {"192.168.1.20", true},  {"2a05:d018::1", true},
      {"fd12:3456::1", true},      {"127.0.0.1", false},        {"127.5.0.1", false},    {"0.0.0.0", false},
      {"169.254.169.254", false},  {"169.254.0.1", false},      {"100.100.100.200", false}, {"224.0.0.1", false},
      {"255.255.255.255", false},  {"::1", false},              {"::", false},           {"fe80::1", false},
      {"fd00:ec2::254", false},    {"ff02::1", false},
  };
  for (const auto& c : cases) {
    const auto ip = net::IpAddress::parse(c.address);
    // Fatal, since the result is dereferenced on the next line.
    ASSERT_TRUE(ip) << c.address;
    EXPECT_EQ(services::is_allowed_storage_address(*ip), c.allowed) << c.address;
  }
  // An IPv4-mapped IPv6 address, as a dual-stack socket gives it, is judged by its IPv4 address.
  net::IpAddress mapped;
  mapped.v6 = true;
  // Ten zero bytes, two 0xff bytes, then the IPv4 address 169.254.169.254. Judged as plain IPv6 it
  // would match none of the refused IPv6 cases above.
  mapped.bytes = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 169, 254, 169, 254};
  EXPECT_FALSE(services::is_allowed_storage_address(mapped));
}

TEST(SettingsRules, TechnicalNamesAreLowerCaseWithUnderscores) {
  EXPECT_EQ(technical_form("Basse Vision"), "basse_vision");
  EXPECT_EQ(technical_form("Dem Test"), "dem_test");
  EXPECT_EQ(technical_form("orthoptiste"), "orthoptiste");
}

}  // namespace
}  // namespace qn::superadmin
