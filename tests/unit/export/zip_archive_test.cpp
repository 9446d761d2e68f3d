// The ZIP writer and reader, and the archive made on disk from a working folder and pieces compressed ahead:
// what goes in comes out whole (libzip checks each entry's CRC as it reads it), in the order of the names.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "framework/export/archive.hpp"
#include "framework/export/zip.hpp"

namespace qn {
namespace {

namespace fs = std::filesystem;

void zip_archive_put(const fs::path& path, const std::string& text) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary);
  out << text;
}

std::string zip_archive_entry(const zip::Reader& reader, const std::string& name) {
  const auto size = reader.size_of(name);
  if (!size) return "<absent>";
  return reader.read(name, *size).value_or("<illisible>");
}

TEST(ZipArchive, PiecesAndTreeComeOutWholeInNameOrderAndTheFolderGoes) {
  const fs::path target = fs::temp_directory_path() / ("zip_archive_" + std::to_string(::getpid()) + ".zip");
  std::string repeated;
  for (int i = 0; i < 20000; ++i) repeated += "{\"id\": " + std::to_string(i) + "},\n";
  const std::string spreadsheet(300000, 'x');
  fs::path root;
  {
    archive::Builder builder("zip_archive_test_");
    root = builder.root();
    zip_archive_put(root / "b" / "arbre.txt", "fichier de l'arbre");
    archive::DeflatedPiece piece(builder.pieces_folder() / "a.json.z");
    piece.write(repeated.substr(0, 1000));  // written in two parts, as datasets write their batches
    piece.write(repeated.substr(1000));
    piece.finish();
    zip_archive_put(root / "tableau.xlsx", spreadsheet);
    builder.add({piece.piece("a/données.json"),
                 archive::deflate_file(root / "tableau.xlsx", "c/tableau.xlsx", builder.pieces_folder() / "c.z")});
    EXPECT_FALSE(fs::exists(root / "tableau.xlsx"));  // its piece replaces it
    builder.write(target);
  }
  EXPECT_FALSE(fs::exists(root));

  std::ifstream in(target, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  fs::remove(target);
  zip::Reader reader(bytes.data(), bytes.size(), /*check_consistency=*/true);
  ASSERT_EQ(reader.count(), 3u);  // the pieces' own folder stays out
  const char* names[] = {"a/données.json", "b/arbre.txt", "c/tableau.xlsx"};
  for (std::uint64_t i = 0; i < 3; ++i) EXPECT_EQ(reader.entry(i)->name, names[i]);
  EXPECT_EQ(zip_archive_entry(reader, "a/données.json"), repeated);
  EXPECT_EQ(zip_archive_entry(reader, "b/arbre.txt"), "fichier de l'arbre");
  EXPECT_EQ(zip_archive_entry(reader, "c/tableau.xlsx"), spreadsheet);
  EXPECT_LT(bytes.size(), repeated.size() / 4);  // the pieces are compressed, not stored
}

TEST(ZipArchive, AnArchiveWrittenAgainReplacesItsEntryAndKeepsTheOthers) {
  const std::string large(40000, 'w'), picture = "\x89PNG\r\n\x1a\n", replaced = "<nouveau/>";
  zip::Writer first;
  first.add("word/document.xml", large.data(), large.size(), {});
  first.add("media/image1.png", picture.data(), picture.size(), zip::Compression::stored());
  const zip::Bytes original = first.finish_bytes();

  zip::Writer again(original);
  again.add("word/document.xml", replaced.data(), replaced.size(), zip::Compression::stored());
  const zip::Bytes written = again.finish_bytes();

  const zip::Reader before(original.data(), original.size());
  EXPECT_EQ(zip_archive_entry(before, "word/document.xml"), large);
  const zip::Reader after(written.data(), written.size());
  ASSERT_EQ(after.count(), 2u);
  EXPECT_EQ(zip_archive_entry(after, "word/document.xml"), replaced);
  EXPECT_EQ(zip_archive_entry(after, "media/image1.png"), picture);
}

TEST(ZipArchive, RefusalsLeaveNothingBehind) {
  const std::string text = "ceci n'est pas une archive";
  EXPECT_THROW(zip::Reader(text.data(), text.size()), zip::Error);

  zip::Writer small;
  small.add("a.txt", text.data(), text.size(), {});
  const zip::Bytes bytes = small.finish_bytes();
  const zip::Reader reader(bytes.data(), bytes.size());
  EXPECT_FALSE(reader.has("b.txt"));
  EXPECT_FALSE(reader.size_of("b.txt"));
  EXPECT_FALSE(reader.read("b.txt", 1));

  // An entry whose file is gone fails the archive, which is then not written.
  const fs::path target = fs::temp_directory_path() / ("zip_archive_missing_" + std::to_string(::getpid()) + ".zip");
  {
    archive::Builder builder("zip_archive_test_");
    builder.add({archive::Piece{"manquant.json", builder.pieces_folder() / "absent.z", 0, 10, 10}});
    EXPECT_THROW(builder.write(target), zip::Error);
  }
  EXPECT_FALSE(fs::exists(target));
}

}  // namespace
}  // namespace qn
