// The data folder, the settings file and its keys, the window-geometry file, the environment and the run's token.
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "desktop/runtime.hpp"
#include "tests/desktop/desktop_fixture.hpp"

namespace qn::desktop {
namespace {

namespace fs = std::filesystem;
using test::DesktopFolder;
using test::mode_of;
using test::read_file;
using test::write_file;

// An empty string passes as well, so callers check the length separately. Capital A to F are
// refused.
bool lower_hex(const std::string& s) {
  return s.find_first_not_of("0123456789abcdef") == std::string::npos;
}

// Loads the same folder twice: the first call has to make everything, the second has to find it
// and change nothing.
TEST(DesktopSettings, FirstStartCreatesPrivateFileWithTwoKeysThatLaterStartsKeep) {
  DesktopFolder folder;
  // The test creates none of these three levels, so load_settings has to make the parents along
  // with the folder itself.
  const fs::path data = folder.root() / "parents" / "made" / "data";
  const Settings first = load_settings(data);

  EXPECT_EQ(mode_of(data), 0700u);
  EXPECT_EQ(mode_of(data / kSettingsFile), 0600u);
  // 64 hexadecimal digits write 32 bytes; the lower_hex check below completes this one, since it
  // says nothing of length.
  EXPECT_EQ(first.secret.size(), 64u);
  EXPECT_EQ(first.pepper.size(), 64u);
  EXPECT_TRUE(lower_hex(first.secret) && lower_hex(first.pepper));
  // One value used for both keys would pass every check above; only this comparison catches it.
  EXPECT_NE(first.secret, first.pepper);
  // Only the file itself: no temporary file of its creation stays behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(data), fs::directory_iterator()), 1);

  // Taken before the second load, so that the last comparison also catches a rewrite that keeps
  // both keys but lays the file out differently.
  const std::string bytes = read_file(data / kSettingsFile);
  const Settings second = load_settings(data);
  EXPECT_EQ(second.secret, first.secret);
  EXPECT_EQ(second.pepper, first.pepper);
  EXPECT_EQ(read_file(data / kSettingsFile), bytes);
}

// 0750 differs from the 0700 that load_settings gives a folder it makes, so any change to the
// rights of an existing folder would show. The chmod sets the mode outright because
// create_directory's result depends on the umask.
TEST(DesktopSettings, ExistingFolderKeepsItsRights) {
  DesktopFolder folder;
  const fs::path data = folder.data();
  fs::create_directory(data);
  ::chmod(data.c_str(), 0750);
  load_settings(data);
  EXPECT_EQ(mode_of(data), 0750u);
}

// Both keys are given at full length because a file with a missing or short key is refused before
// any path could be returned, as the damaged cases below show.
TEST(DesktopSettings, OfficeEditorPathIsReadWithTheKeys) {
  DesktopFolder folder;
  fs::create_directory(folder.data());
  write_file(folder.data() / kSettingsFile, nlohmann::json{{"secret", std::string(64, 'a')},
                                                           {"pepper", std::string(64, 'b')},
                                                           {"onlyoffice_path", "/opt/onlyoffice/desktopeditors"}}
                                                .dump());
  const Settings s = load_settings(folder.data());
  EXPECT_EQ(s.onlyoffice_path, "/opt/onlyoffice/desktopeditors");
}

// One refused file. `name` becomes the end of the test's name, so it must be unique and hold only
// letters, digits and underscores.
struct DamagedSettings {
  std::string name;
  std::string text;
  std::string message;  // part of the refusal's text
};
// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of the
// type. Without it a failure would print the parameter as raw bytes.
void PrintTo(const DamagedSettings& c, std::ostream* os) { *os << c.name; }

class DamagedSettingsTest : public ::testing::TestWithParam<DamagedSettings> {};

// A damaged file stops the start and is left exactly as it was: no key is ever made again over it.
TEST_P(DamagedSettingsTest, RefusedAndLeftByteIdentical) {
  DesktopFolder folder;
  const fs::path file = folder.data() / kSettingsFile;
  fs::create_directory(folder.data());
  write_file(file, GetParam().text);
  ::chmod(file.c_str(), 0600);
  // A rewrite with the same bytes would pass the text comparison; the modification time is there
  // to reveal it.
  const auto before = fs::last_write_time(file);

  // A try block rather than EXPECT_THROW, because the message is checked too. FAIL returns from
  // the test when nothing is thrown, and an exception of another type escapes the handler and
  // fails the test.
  try {
    load_settings(folder.data());
    FAIL() << "accepted";
  } catch (const DesktopError& e) {
    EXPECT_NE(std::string(e.what()).find(GetParam().message), std::string::npos) << e.what();
  }
  EXPECT_EQ(read_file(file), GetParam().text);
  EXPECT_EQ(fs::last_write_time(file), before);
  EXPECT_EQ(mode_of(file), 0600u);
}

// A key of accepted length, so that each case below is refused for its one defect and not for the
// key beside it.
const std::string k64(64, 'c');

// The first four cases are valid JSON without two usable keys; the last two do not parse at all
// and get the other message. The number in pepper_not_text has 32 digits, one more than the
// refused 31-character pepper, so its type is what is tested. cut_short ends inside the secret's
// string, after 20 characters and with no closing quote.
INSTANTIATE_TEST_SUITE_P(
    Cases, DamagedSettingsTest,
    ::testing::Values(
        DamagedSettings{"pepper_31_characters", R"({"secret": ")" + k64 + R"(", "pepper": ")" + std::string(31, 'd') + R"("})",
                        kIncompleteSettings},
        DamagedSettings{"secret_missing", R"({"pepper": ")" + k64 + R"("})", kIncompleteSettings},
        DamagedSettings{"pepper_not_text", R"({"secret": ")" + k64 + R"(", "pepper": 12345678901234567890123456789012})",
                        kIncompleteSettings},
        DamagedSettings{"not_an_object", R"([")" + k64 + R"(", ")" + k64 + R"("])", kIncompleteSettings},
        DamagedSettings{"empty_file", "", "Configuration locale illisible"},
        DamagedSettings{"cut_short", R"({"secret": ")" + k64.substr(0, 20), "Configuration locale illisible"}),
    [](const auto& info) { return info.param.name; });

// The old text is far longer than the new: writing 5 characters over 1000 without truncating would
// leave 995 old ones behind. The old mode, 0644, must not carry over to the new file either.
TEST(DesktopPrivateWrite, ReplacesTheWholeFileWithAPrivateOne) {
  DesktopFolder folder;
  const fs::path file = folder.root() / "settings.json";
  write_file(file, std::string(1000, 'x'));
  ::chmod(file.c_str(), 0644);

  write_private(file, "court");
  EXPECT_EQ(read_file(file), "court");
  EXPECT_EQ(mode_of(file), 0600u);
  EXPECT_FALSE(fs::exists(folder.root() / "settings.json.tmp"));
}

// A leftover temporary name that is a link must not make the write land elsewhere.
TEST(DesktopPrivateWrite, LeftoverTemporaryLinkIsNotWrittenThrough) {
  // Opening the temporary name for writing would follow the link and overwrite elsewhere.txt. The
  // write must still succeed, so the destination is read as well.
  DesktopFolder folder;
  const fs::path elsewhere = folder.root() / "elsewhere.txt";
  write_file(elsewhere, "intact");
  fs::create_symlink(elsewhere, folder.root() / "window.json.tmp");

  write_private(folder.root() / "window.json", "{}");
  EXPECT_EQ(read_file(elsewhere), "intact");
  EXPECT_EQ(read_file(folder.root() / "window.json"), "{}");
}

// Unlike load_settings, write_private does not create a missing parent folder. EXPECT_THROW also
// accepts types derived from std::system_error, such as std::filesystem::filesystem_error.
TEST(DesktopPrivateWrite, OperatingSystemErrorIsPassedOn) {
  DesktopFolder folder;
  EXPECT_THROW(write_private(folder.root() / "absent" / "window.json", "{}"), std::system_error);
}

// The two empty optionals differ: in `file` it means that nothing is written, in `expected` that
// the loader returns no geometry.
struct GeometryCase {
  std::string name;
  std::optional<std::string> file;  // none: no window.json
  std::optional<std::string> expected;
};
void PrintTo(const GeometryCase& c, std::ostream* os) { *os << c.name; }

class WindowGeometryTest : public ::testing::TestWithParam<GeometryCase> {};

// A damaged window file counts as no geometry, where a damaged settings file stops the start; an
// exception here would fail the test.
TEST_P(WindowGeometryTest, ReadsOnlyAWellFormedFile) {
  DesktopFolder folder;
  if (GetParam().file) write_file(folder.root() / kWindowFile, *GetParam().file);
  EXPECT_EQ(load_window_geometry(folder.root()), GetParam().expected);
}

// The valid text has 12 characters, one of them padding, which gives 9 - 1 = 8 bytes. The expected
// string states that length because it contains zero bytes: built from the bare literal, it would
// end after 4.
INSTANTIATE_TEST_SUITE_P(Cases, WindowGeometryTest,
                         ::testing::Values(GeometryCase{"no_file", std::nullopt, std::nullopt},
                                           GeometryCase{"geometry_is_a_number", R"({"geometry": 12})", std::nullopt},
                                           GeometryCase{"field_missing", R"({"size": "AAAA"})", std::nullopt},
                                           GeometryCase{"not_json", "geometry=AAAA", std::nullopt},
                                           GeometryCase{"invalid_base64", R"({"geometry": "AA*A"})", std::nullopt},
                                           GeometryCase{"unpadded_base64", R"({"geometry": "AAE"})", std::nullopt},
                                           GeometryCase{"valid", R"({"geometry": "AdnQywADAAA="})",
                                                        std::string("\x01\xd9\xd0\xcb\x00\x03\x00\x00", 8)}),
                         [](const auto& info) { return info.param.name; });

TEST(DesktopWindowGeometry, SavedPrivatelyAndReadBack) {
  DesktopFolder folder;
  // Zero and 0xff bytes show that the geometry is kept as binary data. Seven bytes are not a
  // multiple of three, so their base64 needs padding, which the loader insists on.
  const std::string geometry("\x01\xd9\xd0\xcb\x00\x03\xff", 7);
  save_window_geometry(folder.root(), geometry);
  EXPECT_EQ(mode_of(folder.root() / kWindowFile), 0600u);
  EXPECT_EQ(load_window_geometry(folder.root()), geometry);
}

struct DataDirCase {
  std::string name;
  config::Env env;
  std::string expected;
};
void PrintTo(const DataDirCase& c, std::ostream* os) { *os << c.name; }

class DataDirectoryTest : public ::testing::TestWithParam<DataDirCase> {};

// The environment is passed as a value, so these cases neither read nor alter that of the test
// process.
TEST_P(DataDirectoryTest, FollowsTheUsersDataFolder) {
  EXPECT_EQ(data_directory(GetParam().env), fs::path(GetParam().expected));
}

// XDG_DATA_HOME wins over HOME when both are set. Taken literally, an empty one would give a
// relative path, and the data would depend on the working folder.
INSTANTIATE_TEST_SUITE_P(
    Cases, DataDirectoryTest,
    ::testing::Values(DataDirCase{"xdg_data_home", {{"HOME", "/home/zoe"}, {"XDG_DATA_HOME", "/data/zoe"}},
                                  "/data/zoe/quillarion-prototype"},
                      DataDirCase{"xdg_empty_counts_as_unset", {{"HOME", "/home/zoe"}, {"XDG_DATA_HOME", ""}},
                                  "/home/zoe/.local/share/quillarion-prototype"},
                      DataDirCase{"home_only", {{"HOME", "/home/zoe"}}, "/home/zoe/.local/share/quillarion-prototype"}),
    [](const auto& info) { return info.param.name; });

TEST(DesktopEnvironment, PointsTheConfigurationAtTheFolder) {
  DesktopFolder folder;
  const Settings s = load_settings(folder.data());
  // Must be read before configure_environment; taken afterwards, the last comparison would set the
  // new values against themselves.
  const config::Env before = config::process_env();  // a configuration already loaded
  configure_environment(s, folder.data());
  const std::string db = "sqlite:///" + (fs::canonical(folder.data()) / kDatabaseFile).generic_string();
  const std::pair<const char*, std::string> expected[] = {
      {"DATABASE_URL", db},     {"DEV_DATABASE_URL", db}, {"SECRET_KEY", s.secret}, {"SEARCH_HASH_PEPPER", s.pepper},
      {"REDIS_URL", ""},        {"CACHE_REDIS_URL", ""},  {"ENCRYPTION_REDIS_URL", ""}, {"APP_CONFIG", "desktop"},
      {"SESSION_TYPE", "memory"}, {"SUPERADMIN_DOMAIN", ""}, {"TRUSTED_PROXY_CIDRS", ""}};
  for (const auto& [name, value] : expected) {
    const char* v = std::getenv(name);
    // getenv returns null for an unset variable, so one set to an empty value is told apart from
    // one never set. The assertion stops here because comparing a null pointer with a std::string
    // is undefined.
    ASSERT_NE(v, nullptr) << name;
    EXPECT_EQ(v, value) << name;
  }
  // A configuration loaded before keeps what it read.
  EXPECT_EQ(config::process_env(), before);
}

TEST(DesktopToken, EachRunGetsItsOwnUrlSafeToken) {
  const std::string a = make_run_token();
  const std::string b = make_run_token();
  EXPECT_EQ(a.size(), 43u);
  // The alphabet leaves out +, / and =, so the token needs no escaping in a URL.
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"), std::string::npos);
  EXPECT_NE(a, b);
}

struct TokenCase {
  std::string name;
  std::string header;
  bool admitted;
};
void PrintTo(const TokenCase& c, std::ostream* os) { *os << c.name; }

class TokenMatchTest : public ::testing::TestWithParam<TokenCase> {};

// As long as a generated token, 43 characters, so the earlier_run case is refused on content and
// not on length.
const std::string kToken = "Xq3_-9aZ0bYcd1efGh2ijKl3mnOp4qrSt5uvWx6yz7A";

TEST_P(TokenMatchTest, OnlyTheRunsTokenAdmits) {
  EXPECT_EQ(token_matches(GetParam().header, kToken), GetParam().admitted);
}

// The accented letter takes two bytes in UTF-8. Replacing the first two characters with it keeps
// the length at 43, so only the comparison of contents can refuse it; the prefix, longer and
// non_ascii_after_token cases have 42, 44 and 45 bytes.
INSTANTIATE_TEST_SUITE_P(Cases, TokenMatchTest,
                         ::testing::Values(TokenCase{"right_token", kToken, true},
                                           TokenCase{"no_header", "", false},
                                           TokenCase{"earlier_run", make_run_token(), false},
                                           TokenCase{"prefix", kToken.substr(0, 42), false},
                                           TokenCase{"longer", kToken + "A", false},
                                           TokenCase{"non_ascii_after_token", kToken + "\xc3\xa9", false},
                                           TokenCase{"non_ascii_same_length", "\xc3\xa9" + kToken.substr(2), false}),
                         [](const auto& info) { return info.param.name; });

// A request's destination; -1 in `port` stands for an address that names none.
struct DestinationCase {
  std::string name;
  std::string scheme;
  std::string host;
  int port;
  bool sent;
};
void PrintTo(const DestinationCase& c, std::ostream* os) { *os << c.name; }

class TokenDestinationTest : public ::testing::TestWithParam<DestinationCase> {};

// 41234 plays the port of the running back end, against which each case's own port is compared.
TEST_P(TokenDestinationTest, OnlyTheLoopbackOriginGetsTheToken) {
  const auto& c = GetParam();
  EXPECT_EQ(sends_token_to(c.scheme, c.host, c.port, 41234), c.sent);
}

// Each refused case differs from the first in one part only. The lookalike host begins with the
// loopback address, so comparing prefixes would let it through, and localhost is refused because
// the host is compared as text, not resolved.
INSTANTIATE_TEST_SUITE_P(Cases, TokenDestinationTest,
                         ::testing::Values(DestinationCase{"loopback_origin", "http", "127.0.0.1", 41234, true},
                                           DestinationCase{"other_port", "http", "127.0.0.1", 41235, false},
                                           DestinationCase{"no_port", "http", "127.0.0.1", -1, false},
                                           DestinationCase{"https", "https", "127.0.0.1", 41234, false},
                                           DestinationCase{"localhost_name", "http", "localhost", 41234, false},
                                           DestinationCase{"lookalike_host", "http", "127.0.0.1.exemple.fr", 41234, false},
                                           DestinationCase{"outside_host", "http", "exemple.fr", 41234, false}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace qn::desktop
