// Request content that may be too large to hold whole: read from memory or from the temporary file the
// server wrote it to (http::SpooledBody), in pieces of http::kSpoolPiece; bytes made as they are read kept in
// memory up to one piece, then in a temporary file; and the decoder of a base64 `data:` text that writes its
// bytes as they come. A route that keeps its large bodies on disk (http::keep_large_bodies_on_disk) reads
// them through these.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

#include "framework/http/http_parser.hpp"

namespace qn::http {

class Request;

// Bytes in memory or in a temporary file, read in pieces.
struct SpooledContent {
  std::string_view memory;
  std::shared_ptr<SpooledBody> file;

  std::uint64_t size() const { return file ? file->size() : memory.size(); }
  // Up to `n` bytes from `offset`: how many were read, 0 at the end.
  std::size_t read_at(std::uint64_t offset, char* out, std::size_t n) const;
  // The first `n` bytes (fewer when shorter).
  std::string head(std::size_t n) const;
};

// Whether the content is UTF-8 text without NUL, read in pieces (a character cut by a piece's end is carried
// over to the next one).
bool utf8_without_nul(const SpooledContent& content);

// The temporary file refused the bytes.
struct SpoolFailure : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Bytes made one by one (decoded), kept in memory up to one piece, then written to a temporary file piece by
// piece. SpoolFailure when the file cannot be made or written.
class SpillBuffer {
 public:
  void push(char c) {
    if (buffer_.size() == kSpoolPiece) flush();
    if (buffer_.capacity() < kSpoolPiece) buffer_.reserve(kSpoolPiece);
    buffer_ += c;
  }
  // The whole content; its `memory` points into this object.
  SpooledContent finish();
  void clear();

 private:
  void flush();
  std::string buffer_;
  std::shared_ptr<SpooledBody> file_;
};

// The request's body in pieces, from memory or from its temporary file (BodyOnDisk).
class BodyPieces {
 public:
  explicit BodyPieces(const Request& req);
  bool empty() const;
  // The next piece, empty at the end; valid until the next call.
  std::string_view next();

 private:
  const SpooledBody* file_ = nullptr;
  std::string_view memory_;
  bool memory_given_ = false;
  std::string buffer_;
  std::uint64_t offset_ = 0;
};

// A `data` text of the form "data:TYPE;base64,BASE64" (or the base64 alone), given a character at a time:
// the header (at most 256 characters before the comma) is kept, the base64 decoded into `out` as it comes,
// so that the text is never held whole. Past `max_encoded` base64 characters nothing more is decoded.
class DataUrlDecoder {
 public:
  DataUrlDecoder(SpillBuffer& out, std::uint64_t max_encoded) : out_(out), max_encoded_(max_encoded) {}
  void push(char c);
  // After the last character.
  void finish();
  bool empty() const { return length_ == 0; }
  bool too_large() const { return encoded_ > max_encoded_; }
  // Not base64: a character outside its alphabet, padding in the middle or a length not a multiple of four.
  bool invalid() const { return invalid_; }
  // What came before the comma ("data:image/png;base64"), when there was one.
  const std::optional<std::string>& header() const { return header_; }

 private:
  static constexpr std::size_t kHeaderMax = 256;
  void start_base64();
  void base64(char c);

  SpillBuffer& out_;
  std::uint64_t max_encoded_;
  std::string prefix_;
  std::optional<std::string> header_;
  bool in_base64_ = false;
  bool invalid_ = false;
  std::uint64_t length_ = 0;
  std::uint64_t encoded_ = 0;
  int padding_ = 0;
  std::uint32_t acc_ = 0;
  int bits_ = 0;
};

}  // namespace qn::http
