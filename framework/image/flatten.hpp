// Pictures the DOCX writer cannot embed (BMP, TIFF, WebP, or a PNG, JPEG or GIF it cannot read), decoded
// with libgd and laid onto a white background of their size, then written as an opaque PNG.
#pragma once

#include <cstdint>
#include <optional>
#include <vector>

namespace qn::image {

using Bytes = std::vector<std::uint8_t>;

// Larger pictures are refused before decoding: a few bytes of WebP or TIFF may announce gigabytes.
inline constexpr long long kMaxPixels = 40'000'000;

// The PNG, or nothing when the bytes are no picture libgd reads (or a larger one than kMaxPixels).
std::optional<Bytes> flatten_to_png(const Bytes& data);

}  // namespace qn::image
