// The rules the desktop window and its start-up follow, without a window: first-start detection, the
// certificate rule, the window kept on its screen, the close question, the menu's editor choice written to
// settings.json, and one run of the main workstation's services taken down in order.
#include <gtest/gtest.h>

#include "app/app.hpp"
#include "desktop/network/controller.hpp"
#include "desktop/network/protocol.hpp"
#include "desktop/network/registry.hpp"
#include "desktop/runtime.hpp"
#include "desktop/workstation.hpp"
#include "framework/kv/store.hpp"
#include "tests/desktop/desktop_fixture.hpp"

namespace qn::desktop {
namespace {

namespace fs = std::filesystem;

struct FirstStart {
  std::string name;
  std::vector<std::string> files;
  bool first;
};

class FirstStartCases : public ::testing::TestWithParam<FirstStart> {};

TEST_P(FirstStartCases, AsksTheRoleOnlyOnAnEmptyFolder) {
  test::DesktopFolder folder;
  fs::create_directories(folder.data());
  for (const auto& f : GetParam().files) test::write_file(folder.data() / f, "{}");
  EXPECT_EQ(is_first_start(folder.data()), GetParam().first);
}

INSTANTIATE_TEST_SUITE_P(Desktop, FirstStartCases,
                         ::testing::Values(FirstStart{"empty", {}, true},
                                           // A secondary workstation whose pairing was forgotten.
                                           FirstStart{"window_geometry_only", {"window.json"}, true},
                                           FirstStart{"settings_without_database", {"settings.json"}, false},
                                           FirstStart{"database_only", {"quillarion.sqlite3"}, false},
                                           FirstStart{"stored_pairing", {"client.json", "window.json"}, false}),
                         [](const auto& info) { return info.param.name; });

// The window's origin rule, for the secondary workstation's HTTPS origin as for the loopback one: a
// look-alike host, another scheme or another port is another origin.
TEST(DesktopOriginRule, SchemeHostAndPortAllEqual) {
  struct Case {
    const char* name;
    const char* scheme;
    const char* host;
    int port;
    bool same;
  };
  const std::vector<Case> cases{
      {"same", "https", "poste-principal.local", 8443, true},
      {"letter_case", "HTTPS", "Poste-Principal.LOCAL", 8443, true},
      {"other_port", "https", "poste-principal.local", 8444, false},
      {"plain_http", "http", "poste-principal.local", 8443, false},
      {"lookalike_suffix", "https", "poste-principal.local.exemple.org", 8443, false},
      {"lookalike_prefix", "https", "faux-poste-principal.local", 8443, false},
      {"empty_host", "https", "", 8443, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(same_origin(c.scheme, c.host, c.port, "https", "poste-principal.local", 8443), c.same) << c.name;
}

TEST(DesktopCertificateRule, AcceptsOnlyThePinnedLeafOfTheOrigin) {
  const std::string leaf = "certificat DER du poste principal";
  const std::string pin = network::fingerprint(leaf);
  std::string other_pin = pin;
  other_pin[0] = other_pin[0] == 'a' ? 'b' : 'a';
  struct Case {
    const char* name;
    CertificateError error;
    bool accepted;
  };
  const std::vector<Case> cases{
      {"pinned_leaf_of_the_origin", {pin, true, true, leaf}, true},
      {"no_pin", {std::nullopt, true, true, leaf}, false},
      {"wrong_pin", {other_pin, true, true, leaf}, false},
      {"pin_in_upper_case", {[&] { std::string p = pin; for (auto& c : p) c = static_cast<char>(std::toupper(c)); return p; }(), true, true, leaf}, false},
      {"other_origin", {pin, true, false, leaf}, false},
      {"not_overridable", {pin, false, true, leaf}, false},
      {"no_chain", {pin, true, true, std::nullopt}, false},
      {"other_leaf", {pin, true, true, std::string("un autre certificat")}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(certificate_accepted(c.error), c.accepted) << c.name;
}

// The window on its screen's available area: the first size on a large screen, shortened on a 1,280-pixel
// screen, and saved geometry from a larger or another screen brought back inside.
TEST(DesktopWindowFit, KeepsTheWindowInsideTheAvailableArea) {
  const ScreenRect wide{0, 0, 1600, 1200};
  const ScreenRect laptop{0, 0, 1280, 752};      // 1280 x 800 less a task bar of 48 pixels
  const ScreenRect right_screen{1920, 0, 1280, 1024};  // the second of two screens side by side
  struct Case {
    const char* name;
    ScreenRect window;
    ScreenRect area;
    ScreenRect fitted;
  };
  const std::vector<Case> cases{
      {"first_size_fits", {0, 0, kWindowWidth, kWindowHeight}, wide, {0, 0, 1440, 960}},
      {"first_size_on_a_small_screen", {0, 0, kWindowWidth, kWindowHeight}, laptop, {0, 0, 1280, 752}},
      {"saved_past_the_right_edge", {400, 100, 1000, 700}, laptop, {280, 52, 1000, 700}},
      {"saved_above_and_left", {-300, -50, 800, 600}, laptop, {0, 0, 800, 600}},
      {"saved_on_a_larger_screen", {200, 150, 1900, 1100}, laptop, {0, 0, 1280, 752}},
      {"inside_another_screen", {2000, 40, 1000, 700}, right_screen, {2000, 40, 1000, 700}},
      {"left_of_another_screen", {1500, 40, 1000, 700}, right_screen, {1920, 40, 1000, 700}},
      {"no_area_known", {-5000, 0, 1440, 960}, {0, 0, 0, 0}, {-5000, 0, 1440, 960}},
  };
  for (const auto& c : cases) {
    const ScreenRect got = fit_in_screen(c.window, c.area);
    EXPECT_EQ(got, c.fitted) << c.name << ": " << got.x << "," << got.y << " " << got.width << "x" << got.height;
  }
}

// A device seen 299 seconds ago makes the main workstation ask before closing; at 301 seconds, or with the
// listener stopped, it closes at once.
TEST(DesktopCloseQuestion, AskedWhileADeviceWasSeenWithinFiveMinutes) {
  test::DesktopFolder folder;
  fs::create_directories(folder.data());
  double now = 1'800'000'000;
  network::NetworkClock clock;
  clock.wall = [&] { return now; };
  network::NetworkConfig config(folder.data(), clock);
  const std::string nonce = network::draw_nonce();
  const std::string server = std::string(64, 'a');
  const std::string code = network::normalize_code(config.start_pairing().code);
  const auto paired = config.pair({network::pairing_proof(code, network::ProofSide::client, server, nonce), nonce,
                                   "Accueil", server, "192.168.1.10:47821"});
  ASSERT_TRUE(config.authenticate(paired.device_id + "." + paired.token));

  now += 299;
  EXPECT_EQ(close_confirmation(&config, true),
            "1 poste(s) secondaire(s) ont utilisé Quillarion ces 5 dernières minutes. Fermer Quillarion sur ce poste "
            "principal interrompra leur accès.\n\nFermer quand même ?");
  EXPECT_EQ(close_confirmation(&config, false), std::nullopt) << "listener stopped";
  EXPECT_EQ(close_confirmation(nullptr, true), std::nullopt) << "no controller";
  now += 2;
  EXPECT_EQ(close_confirmation(&config, true), std::nullopt);
}

TEST(DesktopSettings, EditorChoiceKeepsTheKeysAndStaysPrivate) {
  test::DesktopFolder folder;
  const Settings before = load_settings(folder.data());
  test::write_file(folder.data() / kSettingsFile,
                   R"({"secret": ")" + before.secret + R"(", "pepper": ")" + before.pepper + R"(", "autre": 7})");
  fs::permissions(folder.data() / kSettingsFile, fs::perms::owner_read | fs::perms::owner_write);
  save_onlyoffice_path(folder.data(), "/opt/onlyoffice/desktopeditors/DesktopEditors");
  const Settings after = load_settings(folder.data());
  EXPECT_EQ(after.secret, before.secret);
  EXPECT_EQ(after.pepper, before.pepper);
  EXPECT_EQ(after.onlyoffice_path, "/opt/onlyoffice/desktopeditors/DesktopEditors");
  EXPECT_NE(test::read_file(folder.data() / kSettingsFile).find("\"autre\": 7"), std::string::npos);
  EXPECT_EQ(test::mode_of(folder.data() / kSettingsFile), 0600u);
  EXPECT_FALSE(fs::exists(folder.data() / "settings.json.tmp"));

  // A damaged file is not replaced by one holding the path alone.
  test::write_file(folder.data() / kSettingsFile, "{\"onlyoffice_path\": \"x\"}");
  EXPECT_THROW(save_onlyoffice_path(folder.data(), "/autre"), DesktopError);
  EXPECT_EQ(test::read_file(folder.data() / kSettingsFile), "{\"onlyoffice_path\": \"x\"}");
}

// The start-up and close of the main workstation's services: the second instance refused with the
// message, the worker, the loopback server and the network controller started, then everything taken
// down, the key store emptied and the working folder given back.
TEST(DesktopWorkstationRun, StartsTheServicesAndTakesThemDownInOrder) {
  test::DesktopFolder folder;
  const fs::path working = fs::current_path();
  create_data_directory(folder.data());
  auto lock = take_instance_lock(folder.data());
  try {
    take_instance_lock(folder.data());
    ADD_FAILURE() << "a second instance took the lock";
  } catch (const DesktopError& e) {
    EXPECT_STREQ(e.what(), "Quillarion est déjà ouvert.");
  }
  Workstation station(folder.data(), Workstation::LockHeld{});
  station.build_backend();
  station.start_expenses();
  station.start_task_rules();
  station.start_email_reminders();
  station.serve();
  // Sharing is off in a new folder: no warning, a controller all the same (the menu's "Réseau local…").
  EXPECT_EQ(station.start_network(), std::nullopt);
  ASSERT_NE(station.network(), nullptr);
  EXPECT_FALSE(station.network()->running());
  auto key_store = station.app()->encryption_redis;
  key_store->set("cabinet_key_session:1", "clé déballée");
  station.shutdown();
  EXPECT_FALSE(key_store->get("cabinet_key_session:1").has_value());
  EXPECT_EQ(fs::current_path(), working);
  EXPECT_EQ(station.network(), nullptr);
}

TEST(DesktopWorkstationRun, UnreadableNetworkFileWarnsAndLeavesNoController) {
  test::DesktopFolder folder;
  create_data_directory(folder.data());
  test::write_file(folder.data() / "network.json", "pas du JSON");
  Workstation station(folder.data());
  station.build_backend();
  const auto warning = station.start_network();
  ASSERT_TRUE(warning.has_value());
  EXPECT_FALSE(warning->empty());
  EXPECT_EQ(station.network(), nullptr);
  station.shutdown();
}

}  // namespace
}  // namespace qn::desktop
