// A ZIP archive made on disk without ever holding it in memory: its files are written into a working
// folder, large entries are compressed beforehand as they are produced (on threads of their own if need be)
// into pieces, and the archive is then put together from the folder and the pieces, the pieces copied as
// they are.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace qn::archive {

// An entry compressed ahead: its name in the archive and its raw DEFLATE stream in a file, with the CRC-32
// and sizes the entry needs.
struct Piece {
  std::string entry;
  std::filesystem::path path;
  std::uint32_t crc = 0;
  std::uint64_t size = 0, compressed_size = 0;
};

// A piece written as its bytes come: compressed at the fastest DEFLATE level into its file. Errors (in
// French) are std::runtime_error.
class DeflatedPiece {
 public:
  explicit DeflatedPiece(std::filesystem::path path);
  ~DeflatedPiece();
  DeflatedPiece(const DeflatedPiece&) = delete;
  DeflatedPiece& operator=(const DeflatedPiece&) = delete;

  void write(std::string_view data);
  // Ends the stream and closes the file.
  void finish();
  // The finished piece as the entry `entry`.
  Piece piece(std::string entry) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// Compresses a finished file into a piece at `piece_path`, then removes the file.
Piece deflate_file(const std::filesystem::path& file, const std::string& entry, const std::filesystem::path& piece_path);

// The working folder of one archive and the pieces made for it; the folder is removed with everything in
// it when the builder goes, whatever the outcome. Pieces may be handed in from several threads.
class Builder {
 public:
  // A fresh folder under the system's temporary folder, named `prefix` and six random characters, with
  // the pieces' folder inside it (left out of the archive).
  explicit Builder(const std::string& prefix);
  ~Builder();
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  // Where the archive's tree is written: a file at "a/b.txt" is the entry "a/b.txt".
  const std::filesystem::path& root() const { return root_; }
  // Where pieces are written.
  const std::filesystem::path& pieces_folder() const { return pieces_folder_; }

  void add(std::vector<Piece> pieces);

  // Writes the archive to `target`: every piece and every file of the tree, in the order of their names,
  // the files compressed at the fastest DEFLATE level. Nothing is left at `target` when it fails
  // (zip::Error or a file system error).
  void write(const std::filesystem::path& target);

 private:
  std::filesystem::path root_, pieces_folder_;
  std::mutex pieces_lock_;
  std::vector<Piece> pieces_;
};

}  // namespace qn::archive
