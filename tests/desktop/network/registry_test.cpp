// The paired-device registry: network.json read and kept, the pairing code's life, device credentials.
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "desktop/network/protocol.hpp"
#include "desktop/network/registry.hpp"
#include "tests/desktop/desktop_fixture.hpp"

namespace qn::desktop::network {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Sixty-four characters, the length of a SHA-256 digest in hex. request_for puts it in every
// request and, by default, also computes the proof over it; the two differ only when a test passes
// another fingerprint.
const std::string kOwnFingerprint(64, 'a');

// Clocks the test moves by hand.
struct Clocks {
  std::chrono::steady_clock::time_point monotonic{std::chrono::hours(1000)};
  // This is 2025-06-15T15:06:40 UTC, the instant expected as paired_at further down; changing it
  // breaks that check.
  double wall = 1'750'000'000;
  NetworkClock clock() {
    // Both functions read through `this` at each call, so a test that moves a field is seen at
    // once by a configuration already open. The Clocks object must therefore stay in place and
    // outlive every NetworkConfig made from it.
    return NetworkClock{[this] { return monotonic; }, [this] { return wall; }};
  }
};

class Registry : public ::testing::Test {
 protected:
  // Creates the folder only; network.json is absent until a test writes it or a change is saved.
  void SetUp() override { fs::create_directories(data); }

  // Every call reads network.json anew while sharing the same clocks, so a second open() within a
  // test stands for a restart of the program.
  std::unique_ptr<NetworkConfig> open() { return std::make_unique<NetworkConfig>(data, clocks.clock()); }
  fs::path file() const { return data / "network.json"; }

  // The secondary's request for a code, as it would compute it.
  PairingRequest request_for(const std::string& code, const std::string& fingerprint = kOwnFingerprint,
                             std::string host = "192.168.1.10:47821") {
    // A fresh nonce for each request, so two requests made for the same code still carry different
    // proofs.
    const std::string nonce = draw_nonce();
    return PairingRequest{pairing_proof(code, ProofSide::client, fingerprint, nonce), nonce, "Accueil",
                          kOwnFingerprint, std::move(host)};
  }

  // Reduces an attempt to one string: the refusal's text, or "paired". Success is not a dry run,
  // since it consumes the pending code and saves a device. Only PairingRefused is caught; a
  // NetworkError escapes and fails the test.
  std::string refusal(NetworkConfig& config, const PairingRequest& r) {
    try {
      config.pair(r);
      return "paired";
    } catch (const PairingRefused& e) {
      return e.what();
    }
  }

  // Must stay declared before data, whose initializer calls it; members are initialized in order
  // of declaration.
  test::DesktopFolder folder;
  fs::path data = folder.data();
  Clocks clocks;
};

TEST_F(Registry, MissingFileMeansDefaultsAndNothingWritten) {
  auto config = open();
  EXPECT_FALSE(config->enabled());
  EXPECT_EQ(config->port(), 47821);
  EXPECT_TRUE(config->devices().empty());
  // Opening is read-only: defaults are held in memory and must not be written out just because the
  // file was missing.
  EXPECT_FALSE(fs::exists(file()));
}

// One network.json that must be refused when opened, with the exact message expected.
struct RefusedFile {
  std::string name;
  std::string text;
  const char* message;
};
// GoogleTest finds this overload through the parameter's namespace and prints the case's name
// instead of the raw bytes of the structure.
void PrintTo(const RefusedFile& c, std::ostream* os) { *os << c.name; }
class RefusedNetworkFile : public Registry, public ::testing::WithParamInterface<RefusedFile> {};

TEST_P(RefusedNetworkFile, RefusedWithItsTextAndLeftAsItWas) {
  test::write_file(file(), GetParam().text);
  ::chmod(file().c_str(), 0644);
  try {
    open();
    ADD_FAILURE() << "accepted";
  } catch (const NetworkError& e) {
    EXPECT_STREQ(e.what(), GetParam().message);
  }
  EXPECT_EQ(test::read_file(file()), GetParam().text);
  // A save leaves mode 0600, so finding 0644 here shows that the file was not rewritten, even with
  // identical text.
  EXPECT_EQ(test::mode_of(file()), 0644u);
}

// Two kinds of refusal. Text that is not valid UTF-8 JSON, is not an object or lacks "devices" is
// unreadable; an object with all three fields but a wrong type in one of them, or a device without
// its token digest, is incomplete. The names become test names, so they must be unique and hold
// only letters, digits and underscores.
INSTANTIATE_TEST_SUITE_P(
    Cases, RefusedNetworkFile,
    ::testing::Values(
        RefusedFile{"not_json", "{enabled: true", kNetworkUnreadable},
        RefusedFile{"not_utf8", "{\"enabled\": false, \"port\": 47821, \"devices\": [], \"x\": \"\xff\"}", kNetworkUnreadable},
        RefusedFile{"array", "[]", kNetworkUnreadable},
        RefusedFile{"no_devices", R"({"enabled": false, "port": 47821})", kNetworkUnreadable},
        RefusedFile{"enabled_text", R"({"enabled": "yes", "port": 47821, "devices": []})", kNetworkIncomplete},
        RefusedFile{"port_text", R"({"enabled": true, "port": "47821", "devices": []})", kNetworkIncomplete},
        RefusedFile{"port_float", R"({"enabled": true, "port": 47821.5, "devices": []})", kNetworkIncomplete},
        RefusedFile{"devices_object", R"({"enabled": true, "port": 47821, "devices": {}})", kNetworkIncomplete},
        RefusedFile{"device_text", R"({"enabled": true, "port": 47821, "devices": ["x"]})", kNetworkIncomplete},
        RefusedFile{"device_no_token",
                    R"({"enabled": true, "port": 47821, "devices": [{"id": "0123456789abcdef", "name": "A"}]})",
                    kNetworkIncomplete}),
    [](const auto& info) { return info.param.name; });

TEST_F(Registry, ChangesKeepUnknownFieldsAndAPrivateFile) {
  // "note" and "couleur" are fields the registry does not know, one at the top level and one
  // inside a device, so that a save is checked for keeping both.
  test::write_file(file(), R"({"enabled": false, "port": 47821, "devices": [
    {"id": "0123456789abcdef", "name": "Ancien", "token_sha256": "00", "couleur": "bleu"}], "note": "à garder"})");
  auto config = open();
  config->configure(true, 50000);
  auto saved = nlohmann::json::parse(test::read_file(file()));
  EXPECT_EQ(saved["enabled"], true);
  EXPECT_EQ(saved["port"], 50000);
  EXPECT_EQ(saved["note"], "à garder");
  EXPECT_EQ(saved["devices"][0]["couleur"], "bleu");
  EXPECT_NE(test::read_file(file()).find("à garder"), std::string::npos);  // written as UTF-8, not escaped
  EXPECT_EQ(test::mode_of(file()), 0600u);
  EXPECT_EQ(open()->port(), 50000);

  // The values lie on both sides of the accepted range, with 1023 and 65536 just outside 1024 to
  // 65535. Each call also asks for sharing off, so enabled() staying true shows that a bad port is
  // refused before any part of the change is applied.
  for (int bad : {80, 1023, 65536, -1}) {
    EXPECT_THROW(config->configure(false, bad), std::invalid_argument) << bad;
    EXPECT_TRUE(config->enabled());
  }
  EXPECT_EQ(nlohmann::json::parse(test::read_file(file()))["port"], 50000);
}

TEST_F(Registry, FailedSaveLeavesMemoryAndFileAsTheyWere) {
  auto config = open();
  config->configure(true, 50000);
  const std::string before = test::read_file(file());
  fs::create_directory(data / "network.json.tmp");  // the writer cannot replace a folder
  try {
    config->configure(false, 50001);
    ADD_FAILURE() << "saved";
  } catch (const NetworkError& e) {
    EXPECT_STREQ(e.what(), kNetworkNotSaved);
  }
  // The new values may be adopted only once the file is saved; otherwise the running program and
  // its next start would disagree.
  EXPECT_TRUE(config->enabled());
  EXPECT_EQ(config->port(), 50000);
  EXPECT_EQ(test::read_file(file()), before);

  // A pairing whose device cannot be saved consumes its code and adds nothing.
  const std::string code = normalize_code(config->start_pairing().code);
  // The folder standing in the writer's way is still there and the proof is right, so the request
  // passes the pairing checks and fails only at the save.
  const auto r = request_for(code);
  try {
    config->pair(r);
    ADD_FAILURE() << "paired";
  } catch (const PairingRefused&) {
    ADD_FAILURE() << "refused";
  } catch (const NetworkError& e) {
    EXPECT_STREQ(e.what(), kNetworkNotSaved);
  }
  EXPECT_TRUE(config->devices().empty());
  // The code is gone although no device was added, so another attempt needs a new call to
  // start_pairing.
  EXPECT_FALSE(config->pairing_until());
}

TEST_F(Registry, WrongProofsCountUpToFiveThenTheCodeIsCancelled) {
  auto config = open();
  // Four wrong proofs, then the right one pairs.
  std::string code = normalize_code(config->start_pairing().code);
  // Each draw_code gives an unrelated random code, hence a well-formed proof that does not match.
  // Four are tolerated and the code remains usable.
  for (int i = 0; i < 4; ++i) EXPECT_EQ(refusal(*config, request_for(draw_code())), kWrongCode);
  EXPECT_EQ(refusal(*config, request_for(code)), "paired");

  // Five wrong proofs cancel it; the right one then finds no code.
  code = normalize_code(config->start_pairing().code);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(refusal(*config, request_for(draw_code())), kWrongCode);
  // The fifth wrong proof gets its own message, and the code is dropped in that same call: the
  // right proof sent next is told that no code is pending.
  EXPECT_EQ(refusal(*config, request_for(draw_code())), kTooManyTries);
  EXPECT_EQ(refusal(*config, request_for(code)), kNoPendingCode);

  // Malformed requests are refused without counting as tries.
  code = normalize_code(config->start_pairing().code);
  auto upper = request_for(code);
  // The same hex digits in upper case count as malformed, not as a wrong proof. The cast to
  // unsigned char is needed because std::toupper is undefined for negative values.
  for (char& c : *upper.proof) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  auto short_nonce = request_for(code);
  short_nonce.nonce->pop_back();
  auto missing = request_for(code);
  missing.proof.reset();
  // Eighteen malformed requests, well past the limit of five. If even one were counted, the four
  // wrong proofs that follow would reach the limit and the right one would no longer pair.
  for (int i = 0; i < 6; ++i)
    for (const auto* r : {&upper, &short_nonce, &missing}) EXPECT_EQ(refusal(*config, *r), kPairingInvalid);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(refusal(*config, request_for(draw_code())), kWrongCode);
  EXPECT_EQ(refusal(*config, request_for(code)), "paired");
  // Two of the three codes led to a pairing; the second was cancelled.
  EXPECT_EQ(config->devices().size(), 2u);
}

TEST_F(Registry, ANewCodeReplacesThePendingOneAndResetsItsTries) {
  auto config = open();
  // Proofs are computed over the normalized code, so the code returned by start_pairing goes
  // through normalize_code first.
  const std::string old_code = normalize_code(config->start_pairing().code);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(refusal(*config, request_for(draw_code())), kWrongCode);
  const std::string code = normalize_code(config->start_pairing().code);
  // The old code now counts as a first wrong try against the new one, and three more make four, so
  // the right proof still pairs. Had the earlier four tries been carried over, this one would have
  // been the fifth and answered kTooManyTries.
  EXPECT_EQ(refusal(*config, request_for(old_code)), kWrongCode);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(refusal(*config, request_for(draw_code())), kWrongCode);
  EXPECT_EQ(refusal(*config, request_for(code)), "paired");
}

TEST_F(Registry, CodeLivesSixHundredSecondsOfTheMonotonicClock) {
  auto config = open();
  const auto pending = config->start_pairing();
  // The expiry is given in wall-clock time, for display, while the code's actual life is measured
  // on the monotonic clock.
  EXPECT_EQ(pending.until, clocks.wall + 600);
  EXPECT_EQ(config->pairing_until(), clocks.wall + 600);
  const std::string code = normalize_code(pending.code);
  // The wall clock going back an hour changes nothing; 600 monotonic seconds end the code.
  clocks.wall -= 3600;
  clocks.monotonic += seconds(599);
  EXPECT_TRUE(config->pairing_until());
  // At exactly 600 seconds the code is already dead: the limit itself is excluded, and 599 was the
  // last whole second at which it lived.
  clocks.monotonic += seconds(1);
  EXPECT_EQ(refusal(*config, request_for(code)), kNoPendingCode);
  EXPECT_FALSE(config->pairing_until());

  config->start_pairing();
  config->cancel_pairing();
  EXPECT_FALSE(config->pairing_until());
}

TEST_F(Registry, PairedDeviceIsRecordedByTheDigestOfItsToken) {
  auto config = open();
  const std::string code = normalize_code(config->start_pairing().code);
  auto r = request_for(code, kOwnFingerprint, "Poste-Principal.local:47821");
  // Leading and trailing spaces and an inner tab; the stored name is expected to be "Salle 2",
  // trimmed and with the tab turned into one space.
  r.name = "  Salle\t2  ";
  const PairingAnswer a = config->pair(r);
  EXPECT_TRUE(is_lower_hex(a.device_id, 16));
  EXPECT_TRUE(is_token(a.token));
  // The server's proof covers the request's nonce, the new identifier and the token, joined in
  // that order, so it holds for this request and this credential only.
  EXPECT_EQ(a.server_proof, pairing_proof(code, ProofSide::server, kOwnFingerprint, *r.nonce + a.device_id + a.token));

  // The replayed request finds the code consumed.
  EXPECT_EQ(refusal(*config, r), kNoPendingCode);

  const auto saved = nlohmann::json::parse(test::read_file(file()));
  ASSERT_EQ(saved["devices"].size(), 1u);
  const auto& d = saved["devices"][0];
  EXPECT_EQ(d["id"], a.device_id);
  EXPECT_EQ(d["name"], "Salle 2");
  EXPECT_EQ(d["token_sha256"], token_digest(a.token));
  EXPECT_EQ(d["paired_at"], "2025-06-15T15:06:40+00:00");
  // The host is stored in lower case and without its port.
  EXPECT_EQ(d["host"], "poste-principal.local");
  EXPECT_EQ(test::read_file(file()).find(a.token), std::string::npos);
  EXPECT_EQ(test::mode_of(file()), 0600u);
  EXPECT_TRUE(config->trusted_names().contains("poste-principal.local"));

  // The credential admits the device, by identifier and token together; the stored digest is no token.
  EXPECT_FALSE(config->devices()[0].last_seen);
  const auto found = config->authenticate(a.device_id + "." + a.token);
  ASSERT_TRUE(found);
  EXPECT_EQ(found->id, a.device_id);
  EXPECT_EQ(found->name, "Salle 2");
  EXPECT_EQ(config->devices()[0].last_seen, clocks.wall);
  // In turn: the token without an identifier, the right identifier with another token, an unknown
  // identifier with the right token, the stored digest in place of the token, and an empty
  // credential.
  for (const std::string& bad : std::vector<std::string>{a.token, a.device_id + "." + draw_device_token(), "ffffffffffffffff." + a.token,
                                a.device_id + "." + std::string(d["token_sha256"]), std::string()})
    EXPECT_FALSE(config->authenticate(bad)) << bad;
}

TEST_F(Registry, HostRecordedOnlyWhenItIsAHostName) {
  auto config = open();
  // An IPv6 literal, an empty host and a name with an underscore. The pairing itself succeeds for
  // each; only the host is left empty.
  for (const char* host : {"[fe80::1]:47821", "", "Poste_1:47821"}) {
    const std::string code = normalize_code(config->start_pairing().code);
    config->pair(request_for(code, kOwnFingerprint, host));
  }
  const auto stored = nlohmann::json::parse(test::read_file(file()));
  // Without this check an empty list would let the loop below pass without testing anything.
  ASSERT_FALSE(stored["devices"].empty());
  for (const auto& d : stored["devices"]) EXPECT_EQ(d["host"], "");
  EXPECT_EQ(config->trusted_names(), host_names());
}

TEST_F(Registry, ProofMadeForAnotherCertificateIsAWrongCode) {
  auto config = open();
  const std::string code = normalize_code(config->start_pairing().code);
  // The proof is computed over another fingerprint than the one the request carries. It costs one
  // try, and the same code still pairs afterwards.
  EXPECT_EQ(refusal(*config, request_for(code, std::string(64, 'b'))), kWrongCode);
  EXPECT_EQ(refusal(*config, request_for(code)), "paired");
}

TEST_F(Registry, RevokedDeviceIsRefusedAndAnUnknownOneWritesNothing) {
  auto config = open();
  const std::string code = normalize_code(config->start_pairing().code);
  const auto a = config->pair(request_for(code));
  ASSERT_TRUE(config->authenticate(a.device_id + "." + a.token));

  struct stat before{};
  ::stat(file().c_str(), &before);
  const std::string text = test::read_file(file());
  EXPECT_FALSE(config->revoke("ffffffffffffffff"));
  struct stat after{};
  ::stat(file().c_str(), &after);
  // Time and inode are compared because the text alone would not reveal a rewrite with the same
  // content.
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  EXPECT_EQ(before.st_ino, after.st_ino);  // not even replaced by an identical copy

  EXPECT_TRUE(config->revoke(a.device_id));
  EXPECT_FALSE(config->authenticate(a.device_id + "." + a.token));
  EXPECT_TRUE(config->devices().empty());
  EXPECT_TRUE(open()->devices().empty());
}

TEST_F(Registry, ActiveDevicesAreThoseSeenWithinTheWindowSinceTheStart) {
  auto config = open();
  std::vector<PairingAnswer> answers;
  // A code serves for one pairing only, so each device gets its own.
  for (int i = 0; i < 2; ++i) answers.push_back(config->pair(request_for(normalize_code(config->start_pairing().code))));
  EXPECT_TRUE(config->active_devices().empty());
  config->authenticate(answers[0].device_id + "." + answers[0].token);
  clocks.wall += 200;
  config->authenticate(answers[1].device_id + "." + answers[1].token);
  clocks.wall += 101;
  // The first device was last seen 200 + 101 = 301 seconds ago and the second 101 seconds ago, so
  // a window of 300 keeps only the second.
  const auto active = config->active_devices(300);
  ASSERT_EQ(active.size(), 1u);
  EXPECT_EQ(active[0].id, answers[1].device_id);
  // A new run has seen nobody.
  EXPECT_TRUE(open()->active_devices().empty());
}

}  // namespace
}  // namespace qn::desktop::network
