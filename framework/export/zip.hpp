// ZIP archives on libzip, behind a header that does not carry it: one writer (into memory, into a file, or
// over an archive already in memory whose untouched entries are copied as they are) and one reader of an
// archive held in memory.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

namespace qn::zip {

using Bytes = std::vector<std::uint8_t>;

// A failure of the library; `reason()` is its own text, `what()` the same after "zip: ".
class Error : public std::runtime_error {
 public:
  explicit Error(const std::string& reason) : std::runtime_error("zip: " + reason), reason_(reason) {}
  const std::string& reason() const { return reason_; }

 private:
  std::string reason_;
};

// How an entry is stored: as it is, or DEFLATE at `level` (1 the fastest to 9 the smallest; 0 the
// library's default).
struct Compression {
  bool deflate = true;
  int level = 0;
  static Compression stored() { return {false, 0}; }
  static Compression fastest() { return {true, 1}; }
};

// The facts of an entry whose bytes are already a raw DEFLATE stream: they are copied as they are.
struct Deflated {
  std::uint32_t crc = 0;
  std::uint64_t size = 0, compressed_size = 0;
};

// Entries are named in UTF-8 and an entry added under a name already present replaces it. Nothing is read
// from the entries' data or files before `finish`; a writer destroyed unfinished leaves no archive behind
// (a file's target is not written).
class Writer {
 public:
  // An archive made in memory, answered by `finish_bytes`.
  Writer();
  // An archive written to `file` (replaced) by `finish`.
  explicit Writer(const std::filesystem::path& file);
  // The archive `bytes` (copied) written again in memory with the entries added since.
  explicit Writer(const Bytes& bytes);
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // `data` is read at `finish`: it must live until then.
  void add(std::string_view name, const void* data, std::size_t size, Compression how);
  // The file is read at `finish`.
  void add_file(std::string_view name, const std::filesystem::path& file, Compression how);
  // A file holding a raw DEFLATE stream of the entry's bytes, as `facts` describe it.
  void add_deflated(std::string_view name, const std::filesystem::path& file, const Deflated& facts);

  // Writes the archive to its file.
  void finish();
  // The archive made in memory.
  Bytes finish_bytes();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

// An archive read in place from bytes that must outlive the reader.
class Reader {
 public:
  struct Entry {
    std::string name;
    std::optional<std::uint64_t> size;  // inflated, as the directory declares it
  };

  // Error when the bytes are not a ZIP archive; `check_consistency` also refuses one whose directory and
  // entries disagree.
  Reader(const void* data, std::size_t size, bool check_consistency = false);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  std::uint64_t count() const;
  // The entry at `index` (below `count()`); none when the directory cannot say.
  std::optional<Entry> entry(std::uint64_t index) const;
  bool has(const std::string& name) const;
  // The declared inflated size of the entry; none when it is absent or has none.
  std::optional<std::uint64_t> size_of(const std::string& name) const;
  // The inflated bytes of the entry, its declared size `size` (from `size_of`); none when it cannot be read
  // whole.
  std::optional<std::string> read(const std::string& name, std::uint64_t size) const;

 private:
  struct State;
  std::unique_ptr<State> state_;
};

}  // namespace qn::zip
