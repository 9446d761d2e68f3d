// The origin rule of the files the office document server offers: scheme, host in lower case and port,
// with user information, fragments and other schemes refused.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "app/services/office/office_download.hpp"
#include "app/services/office/office_security.hpp"

namespace {

namespace office = qn::services::office;

// Compares the origin parsed from each address with the expected scheme, host and port, or with no
// value when the address is refused, then checks how a capability is put into an address. Both
// functions are called on plain text, without any request.
TEST(OfficeOrigin, OfOneAddress) {
  struct Case {
    std::string url;
    std::optional<office::Origin> origin;
  };
  // A missing port is filled in from the scheme, 80 or 443, so the first two addresses give equal
  // origins. 99999 is refused because ports end at 65535.
  const std::vector<Case> cases{
      {"http://Docs.Example:80/x", office::Origin{"http", "docs.example", 80}},
      {"http://docs.example/x", office::Origin{"http", "docs.example", 80}},
      {"HTTPS://docs.example", office::Origin{"https", "docs.example", 443}},
      {"https://docs.example:8443/cache/x.docx?a=1", office::Origin{"https", "docs.example", 8443}},
      {"http://[::1]:8080/x", office::Origin{"http", "[::1]", 8080}},
      {"ftp://docs.example/x", std::nullopt},
      {"http://user@docs.example/x", std::nullopt},
      {"http://user:pw@docs.example/x", std::nullopt},
      {"http://docs.example/x#frag", std::nullopt},
      {"http:///x", std::nullopt},
      {"http://docs.example:99999/x", std::nullopt},
      {"docs.example/x", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(office::origin_of(c.url), c.origin) << c.url;
}


// The old query and the fragment both go: "?x=1#top" leaves only capability=a.1.b. Text appended
// after #top would never be sent to the server.
TEST(OfficeOrigin, CapabilityReplacesTheWholeQuery) {
  EXPECT_EQ(office::with_capability("http://app:8000/documents/5/onlyoffice/file?x=1#top", "a.1.b"),
            "http://app:8000/documents/5/onlyoffice/file?capability=a.1.b");
  EXPECT_EQ(office::with_capability("https://app/documents/5/onlyoffice/callback", "t"),
            "https://app/documents/5/onlyoffice/callback?capability=t");
}

}  // namespace
