/*
 * Gives request content one reading interface whether it sits in memory or in a temporary file,
 * and turns base64 text into such content. DataUrlDecoder pushes decoded bytes into a SpillBuffer,
 * which moves to a file once it outgrows one piece; its finish() hands them over as a
 * SpooledContent, read by offset. The decoder's finish() must run before the buffer's, because a
 * short text without a comma is decoded only there.
 */
#include "framework/http/spooled_content.hpp"

#include <algorithm>
#include <cstring>

#include "framework/http/request.hpp"
#include "framework/text/utf8.hpp"

namespace qn::http {

std::size_t SpooledContent::read_at(std::uint64_t offset, char* out, std::size_t n) const {
  if (file) return file->read_at(offset, out, n);
  if (offset >= memory.size()) return 0;
  const std::size_t k = std::min<std::size_t>(n, memory.size() - static_cast<std::size_t>(offset));
  std::memcpy(out, memory.data() + offset, k);
  return k;
}

std::string SpooledContent::head(std::size_t n) const {
  std::string out(static_cast<std::size_t>(std::min<std::uint64_t>(n, size())), '\0');
  std::size_t at = 0;
  while (at < out.size()) {
    const std::size_t k = read_at(at, out.data() + at, out.size() - at);
    if (k == 0) break;
    at += k;
  }
  out.resize(at);
  return out;
}

bool utf8_without_nul(const SpooledContent& content) {
  // The spare bytes leave room for a character's carried start, at most three bytes, ahead of a
  // full piece.
  std::string piece(kSpoolPiece + 4, '\0');
  std::size_t carried = 0;
  std::uint64_t offset = 0;
  for (;;) {
    const std::size_t n = content.read_at(offset, piece.data() + carried, kSpoolPiece);
    if (n == 0) return carried == 0;  // a character cut by the end of the file
    offset += n;
    const std::size_t total = carried + n;
    // Where the last character starts when the piece may end inside it.
    std::size_t cut = total;
    // A piece ending in E2 82 finds its lead byte at back = 2 with length 3, so both bytes are cut
    // off and carried to the next round.
    for (std::size_t back = 1; back <= 3 && back <= total; ++back) {
      const auto c = static_cast<unsigned char>(piece[total - back]);
      if ((c & 0xC0) == 0x80) continue;
      const std::size_t length = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
      if (length > back) cut = total - back;
      break;
    }
    const std::string_view whole(piece.data(), cut);
    if (!text::is_utf8(whole) || whole.find('\0') != std::string_view::npos) return false;
    carried = total - cut;
    std::memmove(piece.data(), piece.data() + cut, carried);
  }
}

SpooledContent SpillBuffer::finish() {
  if (!file_) return SpooledContent{buffer_, nullptr};
  // The tail still in memory must reach the file, or the content would lose its last bytes.
  flush();
  return SpooledContent{{}, file_};
}

void SpillBuffer::clear() {
  // Swapping with an empty string gives up the reserved piece, which a plain clear() may keep.
  std::string().swap(buffer_);
  file_.reset();
}

void SpillBuffer::flush() {
  if (!file_) file_ = SpooledBody::create();
  if (!file_ || !file_->append(buffer_)) throw SpoolFailure("temporary file not written");
  buffer_.clear();
}

BodyPieces::BodyPieces(const Request& req) {
  const auto* disk = req.body.empty() ? req.context.get<BodyOnDisk>() : nullptr;
  if (disk) file_ = disk->file.get();
  else memory_ = req.body;
}

bool BodyPieces::empty() const { return memory_.empty() && !(file_ && file_->size() > 0); }

std::string_view BodyPieces::next() {
  if (!file_) {
    // The view stays non-empty after it is given, so the flag is what ends the sequence.
    if (memory_given_) return {};
    memory_given_ = true;
    return memory_;
  }
  buffer_.resize(kSpoolPiece);
  const std::size_t n = file_->read_at(offset_, buffer_.data(), buffer_.size());
  offset_ += n;
  return std::string_view(buffer_.data(), n);
}

void DataUrlDecoder::push(char c) {
  ++length_;
  if (!in_base64_) {
    prefix_ += c;
    if (c == ',') {
      header_ = prefix_.substr(0, prefix_.size() - 1);
      prefix_.clear();
      in_base64_ = true;
    } else if (prefix_.size() >= kHeaderMax) {
      // No comma within the limit: the held text counts as bare base64 and header() stays unset.
      start_base64();
    }
    return;
  }
  base64(c);
}

void DataUrlDecoder::finish() {
  if (!in_base64_) start_base64();
  // Padding is counted too: "TQ==" passes with 4 characters, "TQ" does not.
  if (encoded_ % 4 != 0) invalid_ = true;
}

void DataUrlDecoder::start_base64() {
  in_base64_ = true;
  const std::string held = std::move(prefix_);
  prefix_.clear();
  for (char c : held) base64(c);
}

void DataUrlDecoder::base64(char c) {
  ++encoded_;
  if (invalid_ || too_large()) return;
  if (c == '=') {
    if (++padding_ > 2) invalid_ = true;
    return;
  }
  int v = -1;
  if (c >= 'A' && c <= 'Z') v = c - 'A';
  else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
  else if (c >= '0' && c <= '9') v = c - '0' + 52;
  else if (c == '+') v = 62;
  else if (c == '/') v = 63;
  if (v < 0 || padding_ > 0) {
    invalid_ = true;
    return;
  }
  // For "TW", 19 and 22 make 12 bits; the top 8 give 77, 'M', and 4 bits wait for the next
  // character.
  acc_ = (acc_ << 6) | static_cast<std::uint32_t>(v);
  bits_ += 6;
  if (bits_ >= 8) {
    bits_ -= 8;
    out_.push(static_cast<char>((acc_ >> bits_) & 0xFF));
  }
}

}  // namespace qn::http
