// The settings records' rules that need no database: the practice row's derived values and the
// cipher of the installation's secrets.
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "app/models/parametres_globaux.hpp"
#include "app/models/parametres_orthoptiste.hpp"
#include "framework/crypto/settings_cipher.hpp"
#include "tests/support/log_capture.hpp"

namespace {

using qn::models::ParametresOrthoptiste;
using qn::crypto::SettingsCipher;

// An absent adresse stands for a row without an address, and an absent city for an address in
// which no city can be found.
struct CityCase {
  const char* name;
  std::optional<std::string> adresse;
  std::optional<std::string> city;
};

// Lets GoogleTest print the case by its name in place of the raw bytes of the structure.
std::ostream& operator<<(std::ostream& os, const CityCase& c) { return os << c.name; }

class VilleExtraite : public ::testing::TestWithParam<CityCase> {};

TEST_P(VilleExtraite, IsTheNameAfterTheFirstPostalCode) {
  ParametresOrthoptiste p;
  p.adresse = GetParam().adresse;
  EXPECT_EQ(p.get_ville_extracted(), GetParam().city);
}

// The code must be five digits standing alone: neither the six digits of "123456" nor "BP75000",
// where letters touch the digits, count as one. The name then runs to the next digit and is
// trimmed, so "69001 Lyon 1er" gives "Lyon". A line break does not end it, which is why "France"
// stays attached to "Paris" in the second case.
INSTANTIATE_TEST_SUITE_P(
    Adresses, VilleExtraite,
    ::testing::Values(CityCase{"simple", "12 rue de la Paix\n75000 Paris", "Paris"},
                      CityCase{"runs_over_lines", "12 rue de la Paix\n75000 Paris\nFrance", "Paris\nFrance"},
                      CityCase{"accents_and_hyphen", "3 place X\n42100 Saint-Étienne ", "Saint-Étienne"},
                      CityCase{"stops_at_digits", "69001 Lyon 1er", "Lyon"},
                      CityCase{"six_digits_are_no_code", "123456 Nulle part", std::nullopt},
                      CityCase{"code_inside_a_word", "BP75000 Paris", std::nullopt},
                      CityCase{"no_code", "Rue sans code", std::nullopt},
                      CityCase{"no_address", std::nullopt, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ParametresOrthoptiste, FullNameAndAppearanceFallBackToTheirDefaults) {
  ParametresOrthoptiste p;
  EXPECT_EQ(p.get_full_name(), "Praticien(ne)");
  p.prenom = "Léa";
  // With only one of the two names filled in, it stands alone, without a stray space.
  EXPECT_EQ(p.get_full_name(), "Léa");
  p.nom = "Martin";
  EXPECT_EQ(p.get_full_name(), "Léa Martin");

  // A theme name that is not known reads as the standard one, so a stale value in the row cannot
  // reach the page.
  p.ui_theme = "autre";
  EXPECT_EQ(p.get_ui_theme(), "design_system");
  p.ui_theme = "design_system_dark";
  EXPECT_EQ(p.get_ui_theme(), "design_system_dark");

  p.background_ball2_color1.reset();  // an empty column reads as its default
  EXPECT_EQ(p.get_ball_css_gradient(1), "linear-gradient(45deg, #1845ad, #23a2f6)");
  EXPECT_EQ(p.get_ball_css_gradient(2), "linear-gradient(45deg, #ff512f, #f09819)");
  p.background_use_gradient = false;
  // Without the gradient, the first of the ball's two colours is returned alone as a plain CSS
  // colour. The number 7 gets the same answer as ball 2 instead of an error.
  EXPECT_EQ(p.get_ball_css_gradient(2), "#ff512f");
  EXPECT_EQ(p.get_ball_css_gradient(7), "#ff512f");
}

TEST(ParametresOrthoptiste, LogoAndTemplatePaths) {
  ParametresOrthoptiste p;
  EXPECT_EQ(p.get_logo_path(), std::nullopt);
  p.logo_filename = "logo.png";  // a row from before the practice layout
  EXPECT_EQ(p.get_logo_path(), "logos/logo.png");
  // A name that already holds a path is returned as it is; only the bare file name above gets the
  // "logos/" folder in front.
  p.logo_filename = "7/cabinet/config/20250101_logo.png";
  EXPECT_EQ(p.get_logo_path(), "7/cabinet/config/20250101_logo.png");
  // Without a template on record there is no path, even though the uploads folder is given.
  EXPECT_EQ(p.get_template_path("/srv/uploads"), std::nullopt);
  p.template_docx_path = "7/cabinet/templates/rapport.docx";
  EXPECT_EQ(p.get_template_path("/srv/uploads"), std::filesystem::path("/srv/uploads/7/cabinet/templates/rapport.docx"));
}

TEST(SettingsCipher, SecretsRoundTripUnderTheirMarkerAndOnlyUnderTheSameKey) {
  const SettingsCipher cipher(std::string(40, 'k'));
  const std::string stored = cipher.encipher("wJalrXUtnFEMI/K7MDENG");
  EXPECT_TRUE(stored.starts_with("enc:v1:"));
  EXPECT_EQ(stored.find("wJalrXUtnFEMI"), std::string::npos);
  EXPECT_NE(cipher.encipher("wJalrXUtnFEMI/K7MDENG"), stored) << "a fresh nonce each time";
  EXPECT_EQ(cipher.decipher(stored), "wJalrXUtnFEMI/K7MDENG");
  // A value written in clear by an earlier version still reads, and is enciphered when saved again.
  EXPECT_EQ(cipher.decipher("ancien-secret"), "ancien-secret");
  // reencipher accepts a value in clear and returns one that decipher can read, so it can be
  // applied to old rows without knowing their form.
  EXPECT_EQ(cipher.decipher(cipher.reencipher("ancien-secret")), "ancien-secret");
  EXPECT_EQ(cipher.encipher(""), "");

  // The capture has to exist before the failing calls below, or the lines they write would be
  // missed. The loop at the end then checks that no line shows the start of the secret.
  qn::test::LogCapture log;
  const SettingsCipher other(std::string(40, 'z'));
  EXPECT_EQ(other.decipher(stored), std::nullopt);
  // The marker announces an enciphered value, so an unreadable body gives no result. It is not
  // handed back as clear text, as a value without the marker would be.
  EXPECT_EQ(cipher.decipher("enc:v1:pas-du-base64"), std::nullopt);
  for (const auto& line : log.lines()) EXPECT_EQ(line.find("wJalr"), std::string::npos) << line;
}

TEST(SettingsCipher, WithoutSecretKeyASecretIsRefusedRatherThanStoredInClear) {
  // Building the cipher without a key is allowed; the refusal comes only when a secret has to be
  // enciphered.
  const SettingsCipher none(std::nullopt);
  EXPECT_THROW(none.encipher("secret"), qn::crypto::SettingsSecretError);
  qn::models::ParametresGlobauxStockage row;
  EXPECT_THROW(row.set_s3_secret_key(none, "secret"), qn::crypto::SettingsSecretError);
  // The exception leaves the row as it was, with no half-written secret.
  EXPECT_FALSE(row.s3_secret_key.has_value());
}

TEST(ParametresGlobaux, DictionariesNeverCarryTheSecrets) {
  const SettingsCipher cipher(std::string(40, 'k'));
  qn::models::ParametresGlobauxStockage storage;
  storage.storage_type = "s3";
  storage.s3_endpoint = "s3.exemple.fr";
  storage.s3_bucket = "seau";
  storage.s3_access_key = "AKID";
  EXPECT_FALSE(storage.is_s3_configured());
  EXPECT_FALSE(storage.is_s3_enabled()) << "no secret: the local folder serves";
  storage.set_s3_secret_key(cipher, "le-secret-s3");
  EXPECT_TRUE(storage.is_s3_enabled());
  // Neither the clear secret nor its enciphered form may appear in the dictionary; a separate flag
  // tells whether one is set.
  const std::string dict = storage.to_dict().dump();
  EXPECT_EQ(dict.find("le-secret-s3"), std::string::npos);
  EXPECT_EQ(dict.find("enc:v1:"), std::string::npos);
  EXPECT_TRUE(storage.to_dict()["s3_secret_key_set"].get<bool>());
  EXPECT_EQ(storage.get_s3_config(cipher).secret_key, "le-secret-s3");
  // No region was given, so the configuration falls back to this one.
  EXPECT_EQ(storage.get_s3_config(cipher).region, "us-east-1");

  qn::models::ParametresGlobauxEditeur editor;
  editor.editor_type = "onlyoffice";
  // Choosing the editor type is not enough: it counts as enabled only once its address is known.
  EXPECT_FALSE(editor.is_onlyoffice_enabled());
  editor.onlyoffice_url = "https://office.exemple.fr";
  EXPECT_TRUE(editor.is_onlyoffice_enabled()) << "the secret is optional";
  EXPECT_EQ(editor.to_dict()["onlyoffice_jwt_secret"], "");
  editor.set_jwt_secret(cipher, "jeton-secret");
  // A fixed mask shows that a secret is stored without giving its content or its length.
  EXPECT_EQ(editor.to_dict()["onlyoffice_jwt_secret"], "***");
  EXPECT_EQ(editor.get_jwt_secret(cipher), "jeton-secret");
}

TEST(ParametresGlobaux, TestLinksInTheirFixedOrder) {
  qn::models::ParametresGlobauxTests t;
  t.tvps_url = "https://tvps.exemple.fr";
  t.pvse_url = "https://pvse.exemple.fr";
  t.mvpt_url = "";
  using Links = std::vector<std::pair<std::string, std::string>>;
  // The order does not follow the assignments: tvps_url is set first, yet PVSE leads the list.
  EXPECT_EQ(t.get_liens_actifs(), (Links{{"PVSE", "https://pvse.exemple.fr"}, {"TVPS", "https://tvps.exemple.fr"}}));
}

}  // namespace
