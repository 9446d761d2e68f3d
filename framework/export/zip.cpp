/*
 * Makes and reads ZIP archives through libzip, turning the library's error codes into Error or an
 * empty optional. A Writer opens its archive in the constructor, queues sources through the add
 * calls, and does the real reading and compressing in zip_close, so all that the sources refer to
 * must last until finish or finish_bytes. Ownership moves at each successful libzip call, which is
 * why the failure branches release by hand what the success branches leave alone. The Reader keeps
 * one read-only archive open over the caller's bytes and discards it at the end.
 */
#include "framework/export/zip.hpp"

#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <list>
#include <new>

namespace qn::zip {

// A file already compressed as the source of its entry: its statistics say so (method, sizes, CRC), so
// that libzip copies its bytes without compressing them again.
class DeflatedSource {
 public:
  DeflatedSource(std::filesystem::path file, const Deflated& facts) : file_(std::move(file)), facts_(facts) {
    zip_error_init(&error_);
  }
  ~DeflatedSource() { zip_error_fini(&error_); }
  DeflatedSource(const DeflatedSource&) = delete;
  DeflatedSource& operator=(const DeflatedSource&) = delete;

  // libzip knows only a plain function and a state pointer; the pointer is the DeflatedSource
  // itself, so the object must keep its address until the archive is closed or discarded.
  static zip_int64_t callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    return static_cast<DeflatedSource*>(state)->answer(data, len, cmd);
  }

 private:
  zip_int64_t answer(void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
        // A successful open also resets the stream's end-of-file state, so the source can be
        // opened again after a full read.
        in_.open(file_, std::ios::binary);
        if (!in_) {
          zip_error_set(&error_, ZIP_ER_OPEN, errno);
          return -1;
        }
        return 0;
      case ZIP_SOURCE_READ: {
        in_.read(static_cast<char*>(data), static_cast<std::streamsize>(len));
        // A read that reaches the end of the file sets the fail and eof bits, not bad, so a short
        // last block is no error. The following call then returns 0 bytes, which tells libzip the
        // data is over.
        if (in_.bad()) {
          zip_error_set(&error_, ZIP_ER_READ, errno);
          return -1;
        }
        return static_cast<zip_int64_t>(in_.gcount());
      }
      case ZIP_SOURCE_CLOSE:
        in_.close();
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = ZIP_SOURCE_GET_ARGS(zip_stat_t, data, len, &error_);
        if (!st) return -1;
        zip_stat_init(st);
        // The method and both sizes must be marked valid together for libzip to take the bytes as
        // already compressed. For 1000 bytes deflated to 300, size is 1000, comp_size is 300, and
        // READ delivers the 300.
        st->valid = ZIP_STAT_SIZE | ZIP_STAT_COMP_SIZE | ZIP_STAT_COMP_METHOD | ZIP_STAT_CRC | ZIP_STAT_ENCRYPTION_METHOD;
        st->size = facts_.size;
        st->comp_size = facts_.compressed_size;
        st->comp_method = ZIP_CM_DEFLATE;
        st->crc = facts_.crc;
        st->encryption_method = ZIP_EM_NONE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR:
        return zip_error_to_data(&error_, data, len);
      case ZIP_SOURCE_FREE:
        // Nothing is released here because the object belongs to the writer's `deflated` list, not
        // to libzip.
        return 0;
      case ZIP_SOURCE_SUPPORTS:
        // Declares a source that is read from front to back, without seeking or writing.
        return ZIP_SOURCE_SUPPORTS_READABLE;
      default:
        zip_error_set(&error_, ZIP_ER_OPNOTSUPP, 0);
        return -1;
    }
  }

  std::filesystem::path file_;
  Deflated facts_;
  std::ifstream in_;
  zip_error_t error_;
};

namespace {

// Copies the message before zip_error_fini frees it. The error is finished afterwards, so a caller
// uses it once, as the last step before throwing.
std::string error_text(zip_error_t& error) {
  std::string text = zip_error_strerror(&error);
  zip_error_fini(&error);
  return text;
}

}  // namespace

// The destructor body runs before the members are destroyed, so the archive is discarded while the
// `deflated` sources it points to still exist. A list is used because adding to it never moves its
// earlier elements.
struct Writer::State {
  zip_t* za = nullptr;
  zip_source_t* memory = nullptr;         // the archive's bytes when it is made in memory
  std::list<DeflatedSource> deflated;     // read by zip_close, freed after it

  ~State() {
    if (za) zip_discard(za);
    if (memory) zip_source_free(memory);
  }
  // Needs an open archive, as the text comes from it. Error copies that text before unwinding can
  // discard the archive.
  [[noreturn]] void fail() const { throw Error(zip_strerror(za)); }

  // Opens the archive over the memory source, which the writer then shares with libzip.
  void open_memory(int flags) {
    zip_error_t error;
    zip_error_init(&error);
    za = zip_open_from_source(memory, flags, &error);
    // On failure libzip has not taken the source, so it is freed here, and the pointer is cleared
    // so that ~State does not free it a second time.
    if (!za) {
      zip_source_free(memory);
      memory = nullptr;
      throw Error(error_text(error));
    }
    zip_error_fini(&error);
    // The archive gives up its own reference when closed or discarded. This second one keeps the
    // buffer alive for finish_bytes, and ~State releases it.
    zip_source_keep(memory);
  }

  void add(std::string_view name, zip_source_t* source, const Compression* how) {
    // A null source means its creation failed and left the reason on the archive, where fail()
    // finds it.
    if (!source) fail();
    // The name is copied to a std::string because a string_view need not end in NUL, as libzip
    // requires.
    const zip_int64_t index = zip_file_add(za, std::string(name).c_str(), source, ZIP_FL_ENC_UTF_8 | ZIP_FL_OVERWRITE);
    if (index < 0) {
      // zip_file_add takes the source only when it succeeds. After that the archive owns it, so
      // the compression failure below frees nothing.
      zip_source_free(source);
      fail();
    }
    if (how && zip_set_file_compression(za, static_cast<zip_uint64_t>(index), how->deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE,
                                        how->deflate ? static_cast<zip_uint32_t>(how->level) : 0) != 0)
      fail();
  }

  void close() {
    // A successful zip_close frees the archive, so the pointer is cleared to keep ~State from
    // discarding it. A failed one leaves it open, which lets fail() read the message and ~State
    // discard it.
    if (zip_close(za) != 0) fail();
    za = nullptr;
  }
};

Writer::Writer() : state_(std::make_unique<State>()) {
  zip_error_t error;
  zip_error_init(&error);
  state_->memory = zip_source_buffer_create(nullptr, 0, 0, &error);
  if (!state_->memory) throw Error(error_text(error));
  zip_error_fini(&error);
  // ZIP_TRUNCATE starts a new archive instead of trying to read the empty buffer as an existing
  // one.
  state_->open_memory(ZIP_TRUNCATE);
}

Writer::Writer(const std::filesystem::path& file) : state_(std::make_unique<State>()) {
  int code = 0;
  state_->za = zip_open(file.string().c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!state_->za) throw Error("archive impossible à créer (libzip " + std::to_string(code) + ")");
}

Writer::Writer(const Bytes& bytes) : state_(std::make_unique<State>()) {
  // Writing the archive back replaces the source's buffer, and libzip frees or shares what it held: it is
  // given a copy of its own (freed by libzip), never the caller's bytes.
  void* copy = std::malloc(std::max<std::size_t>(bytes.size(), 1));
  // At least one byte is requested because malloc(0) may return null, which would be mistaken here
  // for a lack of memory.
  if (!copy) throw std::bad_alloc();
  if (!bytes.empty()) std::memcpy(copy, bytes.data(), bytes.size());
  zip_error_t error;
  zip_error_init(&error);
  state_->memory = zip_source_buffer_create(copy, bytes.size(), 1, &error);
  if (!state_->memory) {
    // The copy passes to libzip only with a source that was created; until then it is freed here.
    std::free(copy);
    throw Error(error_text(error));
  }
  zip_error_fini(&error);
  // Without ZIP_TRUNCATE the existing entries are kept, and bytes that are not an archive end in
  // Error.
  state_->open_memory(0);
}

Writer::~Writer() = default;

void Writer::add(std::string_view name, const void* data, std::size_t size, Compression how) {
  state_->add(name, zip_source_buffer(state_->za, data, size, 0), &how);
}

void Writer::add_file(std::string_view name, const std::filesystem::path& file, Compression how) {
  // Offset 0 and length -1 take the whole file.
  state_->add(name, zip_source_file(state_->za, file.string().c_str(), 0, -1), &how);
}

void Writer::add_deflated(std::string_view name, const std::filesystem::path& file, const Deflated& facts) {
  // The entry stays in the list even if the add below throws, and goes with the writer.
  auto& source = state_->deflated.emplace_back(file, facts);
  // No compression set: the source's statistics already name DEFLATE, so its bytes are copied.
  state_->add(name, zip_source_function(state_->za, &DeflatedSource::callback, &source), nullptr);
}

void Writer::finish() { state_->close(); }

Bytes Writer::finish_bytes() {
  State& s = *state_;
  // The buffer holds the finished archive only after the close. A writer made on a file has no
  // memory source: its file is written here, then the next line throws.
  s.close();
  if (!s.memory || zip_source_open(s.memory) < 0) throw Error("lecture impossible");
  zip_source_seek(s.memory, 0, SEEK_END);
  const zip_int64_t size = zip_source_tell(s.memory);
  zip_source_seek(s.memory, 0, SEEK_SET);
  Bytes out;
  if (size > 0) {
    out.resize(static_cast<std::size_t>(size));
    if (zip_source_read(s.memory, out.data(), static_cast<zip_uint64_t>(size)) != size) out.clear();
  }
  zip_source_close(s.memory);
  // An empty result stands for every failure above: a size of zero or less, or a read that came
  // back short.
  if (out.empty()) throw Error("lecture incomplète");
  return out;
}

struct Reader::State {
  zip_t* z = nullptr;
  ~State() {
    if (z) zip_discard(z);
  }
};

Reader::Reader(const void* data, std::size_t size, bool check_consistency) : state_(std::make_unique<State>()) {
  zip_error_t error;
  zip_error_init(&error);
  // The source reads the caller's bytes in place (no copy, nothing freed by libzip).
  zip_source_t* source = zip_source_buffer_create(data, size, 0, &error);
  if (!source) throw Error(error_text(error));
  state_->z = zip_open_from_source(source, ZIP_RDONLY | (check_consistency ? ZIP_CHECKCONS : 0), &error);
  if (!state_->z) {
    // As in the writer, a refused source is still ours to free; an accepted one goes with the
    // archive in ~State.
    zip_source_free(source);
    throw Error(error_text(error));
  }
  zip_error_fini(&error);
}

Reader::~Reader() = default;

std::uint64_t Reader::count() const {
  const zip_int64_t n = zip_get_num_entries(state_->z, 0);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

std::optional<Reader::Entry> Reader::entry(std::uint64_t index) const {
  zip_stat_t st;
  zip_stat_init(&st);
  // The name points into the archive's own memory, so it is checked here and copied into the Entry
  // below.
  if (zip_stat_index(state_->z, index, 0, &st) != 0 || !(st.valid & ZIP_STAT_NAME) || !st.name) return std::nullopt;
  Entry out{st.name, std::nullopt};
  if (st.valid & ZIP_STAT_SIZE) out.size = st.size;
  return out;
}

bool Reader::has(const std::string& name) const { return zip_name_locate(state_->z, name.c_str(), 0) >= 0; }

std::optional<std::uint64_t> Reader::size_of(const std::string& name) const {
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat(state_->z, name.c_str(), 0, &st) < 0 || !(st.valid & ZIP_STAT_SIZE)) return std::nullopt;
  return st.size;
}

std::optional<std::string> Reader::read(const std::string& name, std::uint64_t size) const {
  const zip_int64_t index = zip_name_locate(state_->z, name.c_str(), 0);
  if (index < 0) return std::nullopt;
  zip_file_t* f = zip_fopen_index(state_->z, static_cast<zip_uint64_t>(index), 0);
  if (!f) return std::nullopt;
  std::string out(static_cast<std::size_t>(size), '\0');
  const zip_int64_t got = zip_fread(f, out.data(), size);
  zip_fclose(f);
  // Fewer bytes than `size` give none, not a partial text: with 100 expected and 80 inflated, the
  // caller gets nothing. An entry of size 0 gives an empty string, which differs from none.
  if (got < 0 || static_cast<zip_uint64_t>(got) != size) return std::nullopt;
  return out;
}

}  // namespace qn::zip
