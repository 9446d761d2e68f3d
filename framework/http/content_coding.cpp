/*
 * Picks a content coding from Accept-Encoding and compresses whole buffers in one call. The header
 * is reduced to one integer weight per known coding, where kUnlisted keeps a coding that was not
 * named apart from one refused with weight 0; negotiate_coding then applies the wildcard and
 * compares the weights. Both compressors size their output for the worst case, shrink it to the
 * bytes written and throw std::runtime_error on failure.
 */
#include "framework/http/content_coding.hpp"

#include <stdexcept>

#include <brotli/encode.h>
#include <zlib.h>

#include "framework/http/headers.hpp"

namespace qn::http {

namespace {

constexpr int kUnlisted = -1;

// A qvalue in thousandths: "0", "0.5", "1", "1.000". Anything else refuses the coding, so that a
// malformed weight never makes us send a coding the client may not decode.
int parse_qvalue(std::string_view v) {
  if (v.empty() || (v[0] != '0' && v[0] != '1')) return 0;
  int whole = v[0] - '0';
  if (v.size() == 1) return whole * 1000;
  if (v[1] != '.' || v.size() > 5) return 0;
  // Each digit adds its place value, so "0.75" gives 7 * 100 + 5 * 10 = 750; the length check
  // above allows at most three digits.
  int frac = 0, scale = 100;
  for (char c : v.substr(2)) {
    if (c < '0' || c > '9') return 0;
    frac += (c - '0') * scale;
    scale /= 10;
  }
  // After a whole part of 1 only zeros may follow, which keeps the result within 0 to 1000.
  if (whole == 1 && frac != 0) return 0;
  return whole * 1000 + frac;
}

struct Weights {
  int br = kUnlisted;
  int gzip = kUnlisted;
  int identity = kUnlisted;
  int any = kUnlisted;  // "*"
};

Weights parse_accept_encoding(std::string_view header) {
  Weights w;
  while (!header.empty()) {
    auto comma = header.find(',');
    std::string_view element = header.substr(0, comma);
    header = comma == std::string_view::npos ? std::string_view{} : header.substr(comma + 1);
    auto semi = element.find(';');
    std::string_view name = trim_blanks(element.substr(0, semi));
    if (name.empty()) continue;
    // A coding without a q parameter weighs 1000; when q is repeated, the last one counts.
    int q = 1000;
    while (semi != std::string_view::npos) {
      element = element.substr(semi + 1);
      semi = element.find(';');
      std::string_view param = trim_blanks(element.substr(0, semi));
      if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') q = parse_qvalue(param.substr(2));
    }
    if (iequals(name, "br")) w.br = q;
    else if (iequals(name, "gzip") || iequals(name, "x-gzip")) w.gzip = q;
    else if (iequals(name, "identity")) w.identity = q;
    else if (name == "*") w.any = q;
  }
  return w;
}

}  // namespace

std::string_view coding_token(ContentCoding coding) {
  switch (coding) {
    case ContentCoding::gzip: return "gzip";
    case ContentCoding::br: return "br";
    case ContentCoding::identity: break;
  }
  return {};
}

ContentCoding negotiate_coding(std::string_view accept_encoding, bool br_available, bool gzip_available) {
  if ((!br_available && !gzip_available) || trim_blanks(accept_encoding).empty()) return ContentCoding::identity;
  const Weights w = parse_accept_encoding(accept_encoding);
  // A coding's own weight wins over "*", even when it is 0: for "gzip;q=0, *" gzip stays at 0 and
  // brotli gets 1000.
  auto weight = [&](int listed) { return listed != kUnlisted ? listed : (w.any != kUnlisted ? w.any : 0); };
  const int br = br_available ? weight(w.br) : 0;
  const int gzip = gzip_available ? weight(w.gzip) : 0;
  // Identity is ranked only when the client names it (or "*"); left out, it is acceptable but not preferred.
  const int identity = w.identity != kUnlisted ? w.identity : w.any;
  const int best = br >= gzip ? br : gzip;
  // With identity at kUnlisted (-1) a compressed copy of any weight above 0 wins. "gzip;q=0.5,
  // identity" compares 500 with 1000 and answers identity.
  if (best == 0 || best < identity) return ContentCoding::identity;
  return br >= gzip ? ContentCoding::br : ContentCoding::gzip;
}

std::string gzip_compress(std::string_view data, int level) {
  z_stream zs{};
  // 15 window bits + 16: the gzip wrapper rather than zlib's.
  if (deflateInit2(&zs, level, Z_DEFLATED, 15 + 16, 9, Z_DEFAULT_STRATEGY) != Z_OK)
    throw std::runtime_error("gzip: deflateInit2 failed");
  // deflateBound covers the worst case, so a single deflate call with Z_FINISH can take the entire
  // input and end the stream.
  std::string out(deflateBound(&zs, static_cast<uLong>(data.size())), '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  const int rc = deflate(&zs, Z_FINISH);
  const auto written = zs.total_out;
  // The state is freed before the result is checked, so the throw below does not leak it.
  deflateEnd(&zs);
  if (rc != Z_STREAM_END) throw std::runtime_error("gzip: deflate did not finish");
  out.resize(written);
  return out;
}

std::string brotli_compress(std::string_view data, int quality) {
  std::size_t size = BrotliEncoderMaxCompressedSize(data.size());
  if (size == 0) throw std::runtime_error("brotli: input too large");
  std::string out(size, '\0');
  // A window no larger than the input: the encoder's tables follow the window, and most assets are small.
  int window = BROTLI_MIN_WINDOW_BITS;
  while (window < BROTLI_DEFAULT_WINDOW && (std::size_t{1} << window) < data.size()) ++window;
  // size goes in as the room available and comes back as the bytes written. For 100000 input bytes
  // window stops at 17, since 2^17 = 131072 is the first power of two that holds them.
  if (!BrotliEncoderCompress(quality, window, BROTLI_MODE_TEXT, data.size(),
                             reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                             reinterpret_cast<std::uint8_t*>(out.data())))
    throw std::runtime_error("brotli: compression failed");
  out.resize(size);
  return out;
}

}  // namespace qn::http
