/*
 * Compresses data into raw DEFLATE files and joins them with a folder's plain files in one ZIP. A
 * DeflatedPiece is written, then finished, then asked for its Piece: the CRC and sizes it reports
 * are running totals, complete only once the stream has ended. Builder owns the temporary folder,
 * gathers pieces under a lock, and its write() merges both kinds of entry by name before passing
 * them to the zip writer.
 */
#include "framework/export/archive.hpp"

#include <stdlib.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <stdexcept>
#include <system_error>
#include <utility>

#include "framework/export/zip.hpp"
#include "framework/log/logging.hpp"

namespace qn::archive {

namespace fs = std::filesystem;

namespace {
constexpr std::size_t kPieceBuffer = 1 << 16;
}  // namespace

struct DeflatedPiece::State {
  fs::path path;
  std::ofstream out;
  z_stream z{};
  // Set once deflateInit2 has succeeded, so that the destructor never ends a stream that was not
  // begun.
  bool ready = false;
  uLong crc = crc32_z(0, nullptr, 0);
  std::uint64_t size = 0, compressed = 0;
  std::unique_ptr<char[]> buffer = std::make_unique<char[]>(kPieceBuffer);

  ~State() {
    if (ready) deflateEnd(&z);
  }

  [[noreturn]] void unwritable() const { throw std::runtime_error("écriture impossible: " + path.filename().string()); }

  // Runs deflate until it has nothing more to give for this call. Without a flush, a partly filled
  // buffer proves the input is used up, while a full one (65536 bytes made) may hide pending
  // output and needs another round. With Z_FINISH only Z_STREAM_END ends the loop.
  void pump(int flush) {
    for (;;) {
      z.next_out = reinterpret_cast<Bytef*>(buffer.get());
      z.avail_out = static_cast<uInt>(kPieceBuffer);
      const int rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) throw std::runtime_error("compression impossible");
      const std::size_t made = kPieceBuffer - z.avail_out;
      out.write(buffer.get(), static_cast<std::streamsize>(made));
      compressed += made;
      if (!out) unwritable();
      if (flush == Z_FINISH ? rc == Z_STREAM_END : z.avail_out != 0) return;
    }
  }
};

DeflatedPiece::DeflatedPiece(fs::path path) : state_(std::make_unique<State>()) {
  State& s = *state_;
  s.path = std::move(path);
  s.out.open(s.path, std::ios::binary | std::ios::trunc);
  if (!s.out) s.unwritable();
  // Raw DEFLATE (no zlib header), as a ZIP entry holds it, at the fastest level: several times quicker than
  // the default on repetitive text, for output under twice as large.
  if (deflateInit2(&s.z, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("compression impossible à préparer");
  s.ready = true;
}

DeflatedPiece::~DeflatedPiece() = default;

void DeflatedPiece::write(std::string_view data) {
  State& s = *state_;
  s.crc = crc32_z(s.crc, reinterpret_cast<const Bytef*>(data.data()), data.size());
  s.size += data.size();
  s.z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  s.z.avail_in = static_cast<uInt>(data.size());  // callers write at most a few MB at a time
  s.pump(Z_NO_FLUSH);
}

void DeflatedPiece::finish() {
  State& s = *state_;
  s.z.next_in = nullptr;
  s.z.avail_in = 0;
  s.pump(Z_FINISH);
  // Closing flushes the file's last buffered bytes, so a full disk may show only here: the stream
  // is checked afterwards.
  s.out.close();
  if (!s.out) s.unwritable();
}

Piece DeflatedPiece::piece(std::string entry) const {
  const State& s = *state_;
  return {std::move(entry), s.path, static_cast<std::uint32_t>(s.crc), s.size, s.compressed};
}

Piece deflate_file(const fs::path& file, const std::string& entry, const fs::path& piece_path) {
  DeflatedPiece piece(piece_path);
  std::ifstream in(file, std::ios::binary);
  if (!in) throw std::runtime_error("lecture impossible: " + file.filename().string());
  std::string buffer(kPieceBuffer, '\0');
  while (in) {
    in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
    // The last read usually comes up short and sets the fail state, yet its bytes count; an empty
    // file writes nothing and still becomes a valid empty stream.
    const auto n = static_cast<std::size_t>(in.gcount());
    if (n) piece.write(std::string_view(buffer.data(), n));
  }
  if (in.bad()) throw std::runtime_error("lecture impossible: " + file.filename().string());
  in.close();
  piece.finish();
  // The source goes only after the piece is complete; a failed removal is ignored.
  std::error_code ec;
  fs::remove(file, ec);
  return piece.piece(entry);
}

Builder::Builder(const std::string& prefix) {
  // mkdtemp replaces the six X in place, so the path is read back from the same string.
  std::string pattern = (fs::temp_directory_path() / (prefix + "XXXXXX")).string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("dossier de travail impossible à créer");
  root_ = pattern;
  pieces_folder_ = root_ / ".pieces";
  // A constructor that throws gets no destructor call, so the new folder must be removed here.
  try {
    fs::create_directories(pieces_folder_);
  } catch (...) {
    std::error_code ec;
    fs::remove_all(root_, ec);
    throw;
  }
}

Builder::~Builder() {
  std::error_code ec;
  fs::remove_all(root_, ec);
  if (ec) QN_LOG_WARNING("Impossible de supprimer le dossier de travail {}: {}", root_.string(), ec.message());
}

void Builder::add(std::vector<Piece> pieces) {
  std::lock_guard hold(pieces_lock_);
  for (auto& piece : pieces) pieces_.push_back(std::move(piece));
}

void Builder::write(const fs::path& target) {
  std::vector<std::pair<std::string, const Piece*>> entries;
  {
    std::lock_guard hold(pieces_lock_);
    // These pointers look into pieces_ and outlive the lock: an add() during the rest of write()
    // could move the pieces, so all of them must be handed in before.
    for (const auto& piece : pieces_) entries.emplace_back(piece.entry, &piece);
  }
  for (auto it = fs::recursive_directory_iterator(root_); it != fs::recursive_directory_iterator(); ++it) {
    if (it->path() == pieces_folder_) {
      // Without this the compressed pieces would also be stored as ordinary files.
      it.disable_recursion_pending();
      continue;
    }
    // A null piece marks a file to compress from the tree; folders get no entry.
    if (it->is_regular_file()) entries.emplace_back(fs::relative(it->path(), root_).generic_string(), nullptr);
  }
  std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });

  zip::Writer out(target);
  for (const auto& [entry, piece] : entries) {
    if (piece) out.add_deflated(entry, piece->path, {piece->crc, piece->size, piece->compressed_size});
    // The fastest level, as the pieces are made; stored files are mostly compressed already.
    else out.add_file(entry, root_ / entry, zip::Compression::fastest());
  }
  out.finish();
}

}  // namespace qn::archive
