#include "framework/image/flatten.hpp"

#include <gd.h>
#include <zlib.h>

#include <cstring>
#include <memory>
#include <string_view>

namespace qn::image {

namespace {

struct ImageFree {
  void operator()(gdImagePtr im) const { gdImageDestroy(im); }
};
using Image = std::unique_ptr<gdImage, ImageFree>;

std::uint32_t be32_at(const Bytes& d, std::size_t i) {
  return (std::uint32_t(d[i]) << 24) | (std::uint32_t(d[i + 1]) << 16) | (std::uint32_t(d[i + 2]) << 8) | d[i + 3];
}
std::uint32_t le32_at(const Bytes& d, std::size_t i) {
  return d[i] | (std::uint32_t(d[i + 1]) << 8) | (std::uint32_t(d[i + 2]) << 16) | (std::uint32_t(d[i + 3]) << 24);
}
std::uint32_t le24_at(const Bytes& d, std::size_t i) {
  return d[i] | (std::uint32_t(d[i + 1]) << 8) | (std::uint32_t(d[i + 2]) << 16);
}

bool starts_with(const Bytes& d, std::string_view magic, std::size_t at = 0) {
  return d.size() >= at + magic.size() && std::memcmp(d.data() + at, magic.data(), magic.size()) == 0;
}

bool too_large(long long w, long long h) { return w <= 0 || h <= 0 || w * h > kMaxPixels; }

// The size the header announces, where it is cheap to read; TIFF and GIF are checked after decoding
// only (libgd reads them strip by strip or frame by frame within the declared size).
bool announced_too_large(const Bytes& d) {
  if (starts_with(d, "\x89PNG\r\n\x1A\n")) return d.size() < 24 || too_large(be32_at(d, 16), be32_at(d, 20));
  if (starts_with(d, "BM")) {
    if (d.size() < 26) return true;
    const auto h = static_cast<std::int32_t>(le32_at(d, 22));
    return too_large(static_cast<std::int32_t>(le32_at(d, 18)), h < 0 ? -static_cast<long long>(h) : h);
  }
  if (starts_with(d, "RIFF") && starts_with(d, "WEBP", 8) && d.size() >= 30) {
    if (starts_with(d, "VP8X", 12)) return too_large(le24_at(d, 24) + 1LL, le24_at(d, 27) + 1LL);
    if (starts_with(d, "VP8L", 12)) {
      const std::uint32_t bits = le32_at(d, 21);
      return too_large((bits & 0x3FFF) + 1LL, ((bits >> 14) & 0x3FFF) + 1LL);
    }
    if (starts_with(d, "VP8 ", 12)) {
      return too_large(d[26] | ((d[27] & 0x3F) << 8), d[28] | ((d[29] & 0x3F) << 8));
    }
  }
  return false;
}

Image decode(const Bytes& d) {
  const int size = static_cast<int>(d.size());
  void* data = const_cast<std::uint8_t*>(d.data());  // libgd reads only
  if (starts_with(d, "\x89PNG\r\n\x1A\n")) return Image(gdImageCreateFromPngPtr(size, data));
  if (starts_with(d, "\xFF\xD8\xFF")) return Image(gdImageCreateFromJpegPtrEx(size, data, 1));
  if (starts_with(d, "GIF8")) return Image(gdImageCreateFromGifPtr(size, data));
  if (starts_with(d, "BM")) return Image(gdImageCreateFromBmpPtr(size, data));
  if (starts_with(d, "II*\0") || starts_with(d, "MM\0*")) return Image(gdImageCreateFromTiffPtr(size, data));
  if (starts_with(d, "RIFF") && starts_with(d, "WEBP", 8)) return Image(gdImageCreateFromWebpPtr(size, data));
  return nullptr;
}

void put32(Bytes& out, std::uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<std::uint8_t>(v >> shift));
}

void put_chunk(Bytes& out, const char* type, const std::uint8_t* data, std::size_t size) {
  put32(out, static_cast<std::uint32_t>(size));
  const std::size_t start = out.size();
  out.insert(out.end(), type, type + 4);
  out.insert(out.end(), data, data + size);
  put32(out, static_cast<std::uint32_t>(crc32(0, out.data() + start, static_cast<uInt>(size + 4))));
}

// An 8-bit RGB PNG of the picture's colours, rows unfiltered and deflated at the fastest level: libpng's
// filter search and default level cost several times the decoding of the picture, for a few kilobytes
// of a document that is written once. Rows are deflated one by one, so that no buffer of the whole
// picture is made (each fresh megabyte costs its page faults).
std::optional<Bytes> rgb_png(gdImagePtr im) {
  const int w = gdImageSX(im), h = gdImageSY(im);
  z_stream z{};
  if (deflateInit(&z, 1) != Z_OK) return std::nullopt;
  Bytes packed(64 * 1024);
  std::vector<std::uint8_t> row_bytes(1 + 3 * static_cast<std::size_t>(w));
  bool ok = true;
  const auto pump = [&](int flush) {
    int rc;
    do {
      if (z.total_out + 1024 > packed.size()) packed.resize(packed.size() * 2);
      z.next_out = packed.data() + z.total_out;
      z.avail_out = static_cast<uInt>(packed.size() - z.total_out);
      rc = deflate(&z, flush);
      if (rc == Z_STREAM_ERROR) return false;
    } while (z.avail_out == 0 || (flush == Z_FINISH && rc != Z_STREAM_END));
    return true;
  };
  for (int y = 0; y < h && ok; ++y) {
    std::uint8_t* out = row_bytes.data();
    *out++ = 0;  // filter: none
    const int* row = im->tpixels[y];
    for (int x = 0; x < w; ++x) {
      *out++ = static_cast<std::uint8_t>(gdTrueColorGetRed(row[x]));
      *out++ = static_cast<std::uint8_t>(gdTrueColorGetGreen(row[x]));
      *out++ = static_cast<std::uint8_t>(gdTrueColorGetBlue(row[x]));
    }
    z.next_in = row_bytes.data();
    z.avail_in = static_cast<uInt>(row_bytes.size());
    ok = pump(Z_NO_FLUSH);
  }
  ok = ok && pump(Z_FINISH);
  const std::size_t packed_size = z.total_out;
  deflateEnd(&z);
  if (!ok) return std::nullopt;
  Bytes png{0x89, 'P', 'N', 'G', '\r', '\n', 0x1A, '\n'};
  png.reserve(packed_size + 64);
  Bytes header;
  put32(header, static_cast<std::uint32_t>(w));
  put32(header, static_cast<std::uint32_t>(h));
  header.insert(header.end(), {8, 2, 0, 0, 0});  // 8 bits, RGB, deflate, no filter method, no interlace
  put_chunk(png, "IHDR", header.data(), header.size());
  put_chunk(png, "IDAT", packed.data(), packed_size);
  put_chunk(png, "IEND", nullptr, 0);
  return png;
}

}  // namespace

std::optional<Bytes> flatten_to_png(const Bytes& data) {
  if (data.size() < 8 || data.size() > static_cast<std::size_t>(INT32_MAX) || announced_too_large(data)) {
    return std::nullopt;
  }
  Image src = decode(data);
  if (!src) return std::nullopt;
  const int w = gdImageSX(src.get()), h = gdImageSY(src.get());
  if (too_large(w, h)) return std::nullopt;
  // A palette picture's transparent index becomes an alpha channel, blended below like any other.
  if (!gdImageTrueColor(src.get()) && !gdImagePaletteToTrueColor(src.get())) return std::nullopt;
  // Blended in place, pixel by pixel: libgd's own copy goes through a call per pixel, several times slower.
  for (int y = 0; y < h; ++y) {
    int* row = src->tpixels[y];
    for (int x = 0; x < w; ++x) {
      const int c = row[x];
      const int alpha = gdTrueColorGetAlpha(c);  // 0 opaque to 127 transparent
      if (alpha == 0) continue;
      const auto over_white = [alpha](int v) { return (v * (gdAlphaMax - alpha) + 255 * alpha) / gdAlphaMax; };
      row[x] = gdTrueColor(over_white(gdTrueColorGetRed(c)), over_white(gdTrueColorGetGreen(c)),
                           over_white(gdTrueColorGetBlue(c)));
    }
  }
  return rgb_png(src.get());
}

}  // namespace qn::image
