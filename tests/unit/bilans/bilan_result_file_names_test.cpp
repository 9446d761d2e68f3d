// The names and folders of assessment result files: what a client's file name becomes, where it lands,
// and which names are taken at all.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "app/bilans/result_files.hpp"
#include "config/config.hpp"

namespace qn::bilans {
namespace {

// unique_name takes its suffix as an argument, so a fixed one makes the expected names exact.
constexpr const char* kHex = "ab12cd34";
// The folder is 37 characters long, and the file name has to fit in what remains of
// kStoredPathMax.
const std::string kFolder = "12/practitioners/7/patients/3/bilans/";

// An empty `expected` means that no name can be made and the file has to be turned down.
struct NameCase {
  const char* label;
  std::string client;
  std::optional<std::string> expected;
};

TEST(BilanResultFileNames, ClientNamesBecomeSafeUniqueNames) {
  // Separators become underscores and leading dots go: "../../etc/passwd.png" gives "etc_passwd"
  // before the suffix. A stem with no usable letter becomes "fichier" when an extension remains,
  // but "***" leaves nothing and gives no name.
  const std::vector<NameCase> cases{
      {"plain", "bilan.pdf", "bilan_ab12cd34.pdf"},
      {"extension keeps its case", "photo.JPG", "photo_ab12cd34.JPG"},
      {"accents lose their marks", "Résultat été.pdf", "Resultat_ete_ab12cd34.pdf"},
      {"only the last dot splits", "scan.final.png", "scan.final_ab12cd34.png"},
      {"climbing separators", "../../etc/passwd.png", "etc_passwd_ab12cd34.png"},
      {"windows separators", "C:\\Users\\lea\\scan.pdf", "C_Users_lea_scan_ab12cd34.pdf"},
      {"reserved device name", "CON.pdf", "_CON_ab12cd34.pdf"},
      {"reserved whatever its case", "lpt1.png", "_lpt1_ab12cd34.png"},
      {"a longer name is not reserved", "console.pdf", "console_ab12cd34.pdf"},
      {"stem in another script", "日本語.pdf", "fichier_ab12cd34.pdf"},
      {"nothing safe left", "***", std::nullopt},
      {"no dot at all", "readme", "readme_ab12cd34"},
  };
  for (const auto& c : cases) EXPECT_EQ(unique_name(c.client, kHex, kFolder), c.expected) << c.label;
}

TEST(BilanResultFileNames, LongNamesAreCutSoThePathFitsItsColumn) {
  const auto name = unique_name(std::string(300, 'a') + ".pdf", kHex, kFolder);
  ASSERT_TRUE(name);
  // The result fills the column exactly. The suffix and extension take 13 characters, and the cut
  // falls on the stem so that both survive.
  EXPECT_EQ(kFolder.size() + name->size(), kStoredPathMax);
  EXPECT_TRUE(name->ends_with("a_ab12cd34.pdf")) << *name;

  // A folder that leaves no room for a name gives none rather than an over-long path.
  EXPECT_EQ(unique_name("a.pdf", kHex, std::string(195, 'f')), std::nullopt);
}

TEST(BilanResultFileNames, FoldersFollowIsolationAndPatient) {
  struct Case {
    const char* label;
    FileWriter writer;
    std::optional<std::int64_t> patient;
    std::string expected;
  };
  // 12 always opens the path, while 7 appears just when the third value is true. Without a patient
  // the patients part is left out entirely.
  const std::vector<Case> cases{
      {"practitioner with patient", {7, 12, true}, 3, "12/practitioners/7/patients/3/bilans/"},
      {"shared with patient", {7, 12, false}, 3, "12/cabinet/patients/3/bilans/"},
      {"practitioner without patient", {7, 12, true}, std::nullopt, "12/practitioners/7/bilans/"},
      {"shared without patient", {7, 12, false}, std::nullopt, "12/cabinet/bilans/"},
  };
  for (const auto& c : cases) EXPECT_EQ(stored_folder(c.writer, "bilans", c.patient), c.expected) << c.label;
}

TEST(BilanResultFileNames, AcceptedNames) {
  // allowed_file takes its extensions from the configuration, here the default one.
  // allowed_image_file gets no configuration.
  config::Config config;
  const std::vector<std::pair<const char*, bool>> files{
      {"photo.JPG", true}, {"scan.pdf", true},   {"image.jpeg", true},     {"readme", false},
      {"script.exe", false}, {"x.pdf.exe", false}, {"archive.tar.gz", false},
  };
  for (const auto& [name, accepted] : files) EXPECT_EQ(allowed_file(name, config), accepted) << name;

  const std::vector<std::pair<const char*, bool>> images{
      {"a.png", true}, {"a.WEBP", true}, {"a.gif", true}, {"a.svg", false}, {"a.pdf", false}, {"png", false}};
  for (const auto& [name, accepted] : images) EXPECT_EQ(allowed_image_file(name), accepted) << name;

  EXPECT_TRUE(is_result_column("resultat_mvpt4"));
  // The prefix does not decide: resultat_davis is a measured number in the form, not a file.
  EXPECT_FALSE(is_result_column("resultat_davis"));
}

}  // namespace
}  // namespace qn::bilans
