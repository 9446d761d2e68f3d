// The forms both workstations agree on: codes, names, credentials, proofs, addresses and the TLS identity.
#include <cstdio>
#include <ctime>

#include "desktop/network/protocol.hpp"
#include "tests/desktop/desktop_fixture.hpp"

namespace qn::desktop::network {
namespace {

namespace fs = std::filesystem;

struct TextCase {
  std::string input;
  std::string expected;
};
void PrintTo(const TextCase& c, std::ostream* os) { *os << '"' << c.input << '"'; }

class NormalizeCodeTest : public ::testing::TestWithParam<TextCase> {};
TEST_P(NormalizeCodeTest, DropsBlanksAndHyphensInUpperCase) { EXPECT_EQ(normalize_code(GetParam().input), GetParam().expected); }
INSTANTIATE_TEST_SUITE_P(Cases, NormalizeCodeTest,
                         ::testing::Values(TextCase{"  abcd-efgh jkmn-pqrs ", "ABCDEFGHJKMNPQRS"},
                                           TextCase{"ABCD-EFGH-JKMN-PQRS", "ABCDEFGHJKMNPQRS"},
                                           TextCase{"ab\tcd\u00a0ef\ngh", "ABCDEFGH"},
                                           TextCase{"", ""}, TextCase{"--  -", ""}));

TEST(PairingCode, FormatsInGroupsOfFourAndRefusesLettersThatLookAlike) {
  EXPECT_EQ(format_code(normalize_code("abcd-efgh jkmn-pqrs")), "ABCD-EFGH-JKMN-PQRS");
  EXPECT_TRUE(is_code("ABCDEFGHJKMNPQRS"));
  for (const char* bad : {"ABCDEFGHJKMNPQRI", "ABCDEFGHJKMNPQRL", "ABCDEFGHJKMNPQRO", "ABCDEFGHJKMNPQR0",
                          "ABCDEFGHJKMNPQR1", "ABCDEFGHJKMNPQR", "ABCDEFGHJKMNPQRST"})
    EXPECT_FALSE(is_code(bad)) << bad;
  const std::string a = draw_code(), b = draw_code();
  EXPECT_TRUE(is_code(a)) << a;
  EXPECT_TRUE(is_code(b)) << b;
  EXPECT_NE(a, b);
}

struct AddressCase {
  std::string value;
  bool lan;
};
void PrintTo(const AddressCase& c, std::ostream* os) { *os << c.value; }
class LanAddressTest : public ::testing::TestWithParam<AddressCase> {};
TEST_P(LanAddressTest, OnlyPrivateLinkLocalAndLoopbackRanges) { EXPECT_EQ(is_lan_address(GetParam().value), GetParam().lan); }
INSTANTIATE_TEST_SUITE_P(
    Cases, LanAddressTest,
    ::testing::Values(AddressCase{"192.168.1.20", true}, AddressCase{"10.1.2.3", true}, AddressCase{"172.31.255.255", true},
                      AddressCase{"172.16.0.1", true}, AddressCase{"169.254.1.1", true}, AddressCase{"127.0.0.1", true},
                      AddressCase{"::1", true}, AddressCase{"fe80::1%eth0", true}, AddressCase{"fd12::1", true},
                      AddressCase{"::ffff:192.168.0.5", true}, AddressCase{"172.32.0.1", false},
                      AddressCase{"172.15.255.255", false}, AddressCase{"203.0.113.5", false},
                      AddressCase{"::ffff:203.0.113.5", false}, AddressCase{"2001:db8::1", false},
                      AddressCase{"poste.local", false}, AddressCase{"", false}, AddressCase{"192.168.1.20:47821", false},
                      AddressCase{"%eth0", false}));

class DeviceNameTest : public ::testing::TestWithParam<TextCase> {};
TEST_P(DeviceNameTest, CleanedAndCut) { EXPECT_EQ(clean_device_name(GetParam().input), GetParam().expected); }
INSTANTIATE_TEST_SUITE_P(
    Cases, DeviceNameTest,
    ::testing::Values(TextCase{"", "Poste secondaire"}, TextCase{" \t\n ", "Poste secondaire"},
                      TextCase{"  Accueil \t  secrétariat\n", "Accueil secrétariat"},
                      TextCase{"Bu\x01re\u200bau\u202e", "Bureau"}, TextCase{"\x07\x1b", "Poste secondaire"},
                      TextCase{"Caf\xc3", "Caf"},  // a cut UTF-8 sequence is dropped
                      TextCase{std::string(80, 'x'), std::string(60, 'x')},
                      TextCase{std::string(59, 'x') + "\xc3\xa9\xc3\xa9", std::string(59, 'x') + "\xc3\xa9"}));

TEST(PairingCredential, ValidFormOnly) {
  const std::string token = draw_device_token();
  EXPECT_EQ(token.size(), 43u);
  EXPECT_TRUE(is_token(token));
  const auto c = parse_credential("0123456789abcdef." + token);
  ASSERT_TRUE(c);
  EXPECT_EQ(c->device_id, "0123456789abcdef");
  EXPECT_EQ(c->token, token);
  for (const std::string& bad : std::vector<std::string>{"", "0123456789abcdef", "0123456789ABCDEF." + token, "0123456789abcde." + token,
                                "0123456789abcdef." + token.substr(0, 19), "0123456789abcdef." + std::string(129, 'a'),
                                "0123456789abcdef." + token + "=", "0123456789abcdef:" + token,
                                "0123456789abcdef.." + token})
    EXPECT_FALSE(parse_credential(bad)) << bad;
  EXPECT_TRUE(is_lower_hex(draw_device_id(), 16));
  EXPECT_TRUE(is_lower_hex(draw_nonce(), 32));
  EXPECT_TRUE(is_lower_hex(token_digest(token), 64));
}

TEST(PairingProof, MatchesTheAgreedConstructionAndCoversTheFingerprint) {
  // Reference values computed apart from this code (HMAC-SHA256 of the three lines, Python's hmac).
  const std::string fp(64, 'a');
  EXPECT_EQ(PAIRING_LABEL.size(), 15u);
  EXPECT_EQ(pairing_proof("abcd-efgh-jkmn-pqrs", ProofSide::client, fp, std::string(32, '0')),
            "830cbcec7e199083b3530e2d3a8b96c16e224c6b3039fb3f5169895f0963e66d");
  EXPECT_EQ(pairing_proof("ABCDEFGHJKMNPQRS", ProofSide::server, fp,
                          std::string(32, '0') + "0123456789abcdef" + std::string(43, 'T')),
            "4bc81420af41490b3d5df744765ccbd0c9be68c67eb5430cc58531e7ea83d10f");
  EXPECT_NE(pairing_proof("ABCDEFGHJKMNPQRS", ProofSide::client, std::string(64, 'b'), std::string(32, '0')),
            pairing_proof("ABCDEFGHJKMNPQRS", ProofSide::client, fp, std::string(32, '0')));
  EXPECT_TRUE(same_secret("abc", "abc"));
  EXPECT_FALSE(same_secret("abc", "abd"));
  EXPECT_FALSE(same_secret("abc", "abcd"));
}

TEST(PairingFingerprint, DisplayFormHasSixteenGroups) {
  const std::string fp = fingerprint("der bytes");
  ASSERT_TRUE(is_lower_hex(fp, 64));
  const std::string shown = display_fingerprint(fp);
  EXPECT_EQ(shown.size(), 79u);
  EXPECT_EQ(std::count(shown.begin(), shown.end(), ' '), 15);
  std::string first(fp.substr(0, 4));
  for (char& c : first) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  EXPECT_EQ(shown.substr(0, 5), first + " ");
  EXPECT_EQ(shown.find_first_of("abcdef"), std::string::npos);
}

struct HostCase {
  std::string system;
  std::set<std::string> names;
};
void PrintTo(const HostCase& c, std::ostream* os) { *os << '"' << c.system << '"'; }
class HostNamesTest : public ::testing::TestWithParam<HostCase> {};
TEST_P(HostNamesTest, NameShortNameAndLocal) { EXPECT_EQ(host_names_for(GetParam().system), GetParam().names); }
INSTANTIATE_TEST_SUITE_P(
    Cases, HostNamesTest,
    ::testing::Values(HostCase{" Cabinet-Main.example.org. ",
                               {"localhost", "cabinet-main.example.org", "cabinet-main", "cabinet-main.local"}},
                      HostCase{"poste1", {"localhost", "poste1", "poste1.local"}},
                      HostCase{"Poste_1", {"localhost"}}, HostCase{"-poste", {"localhost"}}, HostCase{"", {"localhost"}}));

TEST(LocalAddresses, AreLocalNetworkAddressesOtherThanLoopback) {
  const auto addresses = local_addresses();
  EXPECT_TRUE(std::is_sorted(addresses.begin(), addresses.end()));
  for (const auto& a : addresses) {
    EXPECT_TRUE(is_lan_address(a)) << a;
    EXPECT_NE(a.rfind("127.", 0), 0u) << a;
  }
}

std::string run(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buffer[4096];
    while (std::size_t n = std::fread(buffer, 1, sizeof buffer, p)) out.append(buffer, n);
    ::pclose(p);
  }
  return out;
}

TEST(ServerIdentity, SelfSignedP256CertificateMadeOnceInAPrivateFolder) {
  test::DesktopFolder folder;
  const fs::path data = folder.data();
  fs::create_directories(data);
  EXPECT_FALSE(server_identity(data, false));
  EXPECT_FALSE(fs::exists(data / "network"));

  const auto identity = server_identity(data);
  ASSERT_TRUE(identity);
  EXPECT_EQ(identity->path, data / "network" / "server.pem");
  EXPECT_EQ(test::mode_of(data / "network"), 0700u);
  EXPECT_EQ(test::mode_of(identity->path), 0600u);
  const std::string pem = test::read_file(identity->path);
  EXPECT_LT(pem.find("-----BEGIN CERTIFICATE-----"), pem.find("-----BEGIN PRIVATE KEY-----"));

  const std::string text = run("openssl x509 -noout -text -in '" + identity->path.string() + "' 2>&1");
  EXPECT_NE(text.find("Subject: CN = Quillarion poste principal"), std::string::npos) << text;
  EXPECT_NE(text.find("Issuer: CN = Quillarion poste principal"), std::string::npos);
  EXPECT_NE(text.find("ASN1 OID: prime256v1"), std::string::npos);
  EXPECT_NE(text.find("Signature Algorithm: ecdsa-with-SHA256"), std::string::npos);
  EXPECT_NE(text.find("X509v3 Basic Constraints: critical"), std::string::npos) << text;
  EXPECT_NE(text.find("CA:FALSE"), std::string::npos);
  EXPECT_NE(text.find("DNS:localhost"), std::string::npos);
  EXPECT_NE(text.find("IP Address:127.0.0.1"), std::string::npos);
  // Valid from a day back for ten years: the end lies 3650 days (+/- one) after today.
  const std::string end = run("openssl x509 -noout -enddate -in '" + identity->path.string() + "'");
  std::tm tm{};
  ASSERT_TRUE(::strptime(end.c_str(), "notAfter=%b %d %H:%M:%S %Y GMT", &tm)) << end;
  const double days = std::difftime(::timegm(&tm), std::time(nullptr)) / 86400;
  EXPECT_NEAR(days, 3650, 1);
  EXPECT_EQ(run("openssl x509 -noout -checkend 0 -in '" + identity->path.string() + "'"), "Certificate will not expire\n");

  // The fingerprint is the SHA-256 of the DER form, as openssl computes it.
  std::string openssl_fp = run("openssl x509 -noout -fingerprint -sha256 -in '" + identity->path.string() + "'");
  openssl_fp = openssl_fp.substr(openssl_fp.find('=') + 1);
  std::string lower;
  for (char c : openssl_fp)
    if (c != ':' && c != '\n') lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  EXPECT_EQ(identity->fingerprint, lower);

  // Kept as it is on later starts; a deleted file makes a new identity.
  EXPECT_EQ(server_identity(data)->fingerprint, identity->fingerprint);
  fs::remove(identity->path);
  EXPECT_NE(server_identity(data)->fingerprint, identity->fingerprint);
}

TEST(ServerIdentity, UnreadableCertificateIsReportedAndKept) {
  test::DesktopFolder folder;
  const fs::path data = folder.data();
  fs::create_directories(data / "network");
  test::write_file(data / "network" / "server.pem", "not a certificate");
  for (bool create : {true, false}) {
    try {
      server_identity(data, create);
      ADD_FAILURE() << "no error";
    } catch (const NetworkError& e) {
      EXPECT_STREQ(e.what(), kIdentityUnreadable);
    }
  }
  EXPECT_EQ(test::read_file(data / "network" / "server.pem"), "not a certificate");
  // A folder that cannot hold the file.
  test::DesktopFolder other;
  fs::create_directories(other.data());
  test::write_file(other.data() / "network", "a file where the folder goes");
  try {
    server_identity(other.data());
    ADD_FAILURE() << "no error";
  } catch (const NetworkError& e) {
    EXPECT_STREQ(e.what(), kIdentityNotCreated);
  }
}

}  // namespace
}  // namespace qn::desktop::network
