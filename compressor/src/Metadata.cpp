/*
 * Reads the orientation from an Exif block in TIFF layout, turns pixel buffers upright and tells
 * RGB colour profiles from others. The value exif_orientation returns is meant for
 * apply_orientation, so a block that cannot be read gives 1 and leaves the image as stored.
 * apply_orientation works out where each stored pixel belongs, and reorder does the copying.
 */
#include "Metadata.hpp"

#include <algorithm>
#include <cstring>
#include <utility>

namespace compressor {
namespace {

// Bounds-checked reads of a TIFF block in either byte order.
class TiffReader {
 public:
  explicit TiffReader(std::span<const std::uint8_t> data) : data_(data) {}
  // Subtracts instead of adding, so a huge offset from the file cannot wrap around and pass the
  // test.
  bool has(std::size_t offset, std::size_t size) const { return offset <= data_.size() && size <= data_.size() - offset; }
  bool little_endian = true;
  // Neither u16 nor u32 checks its range: has() must have covered the bytes first.
  std::uint16_t u16(std::size_t at) const {
    return little_endian ? static_cast<std::uint16_t>(data_[at] | data_[at + 1] << 8)
                         : static_cast<std::uint16_t>(data_[at] << 8 | data_[at + 1]);
  }
  std::uint32_t u32(std::size_t at) const {
    return little_endian ? static_cast<std::uint32_t>(u16(at) | static_cast<std::uint32_t>(u16(at + 2)) << 16)
                         : static_cast<std::uint32_t>(static_cast<std::uint32_t>(u16(at)) << 16 | u16(at + 2));
  }
  std::span<const std::uint8_t> data() const { return data_; }

 private:
  std::span<const std::uint8_t> data_;
};

}  // namespace

int exif_orientation(std::span<const std::uint8_t> tiff) {
  TiffReader r(tiff);
  if (!r.has(0, 8)) return 1;
  if (tiff[0] == 'I' && tiff[1] == 'I') {
    r.little_endian = true;
  } else if (tiff[0] == 'M' && tiff[1] == 'M') {
    r.little_endian = false;
  } else {
    return 1;
  }
  // 42 is TIFF's fixed marker, read in the byte order just chosen.
  if (r.u16(2) != 42) return 1;
  const std::size_t ifd = r.u32(4);
  if (!r.has(ifd, 2)) return 1;
  const std::size_t count = r.u16(ifd);
  for (std::size_t i = 0; i < count; ++i) {
    // Entries of 12 bytes follow the 2-byte count: with the directory at 8, entry 1 starts at 8 +
    // 2 + 12 = 22.
    const std::size_t entry = ifd + 2 + i * 12;
    if (!r.has(entry, 12)) return 1;
    constexpr std::uint16_t kOrientationTag = 0x0112;
    constexpr std::uint16_t kShort = 3;
    if (r.u16(entry) != kOrientationTag) continue;
    if (r.u16(entry + 2) != kShort || r.u32(entry + 4) < 1) return 1;
    // A short fills the first two bytes of the 4-byte value field in either byte order, so u16 is
    // right here and u32 would not be.
    const int value = r.u16(entry + 8);
    return value >= 1 && value <= 8 ? value : 1;
  }
  return 1;
}

namespace {

// Copies each stored pixel to where it stands upright. `target` gives that
// place for (x, y); it moves by a fixed step along a stored row. Tiles keep
// the writes of a turn within a few cache lines per row.
template <std::size_t N, class Target>
void reorder(const std::uint8_t* in, std::uint8_t* out, std::ptrdiff_t w, std::ptrdiff_t h, Target target) {
  // The byte distance in the output between neighbours of a stored row. For orientation 6 with h =
  // 2 and 3 channels, (0, 0) goes to 3 and (1, 0) to 9: a step of 6, one output row down.
  const std::ptrdiff_t step = w > 1 ? target(1, 0) - target(0, 0) : 0;
  constexpr std::ptrdiff_t kTile = 64;
  for (std::ptrdiff_t ty = 0; ty < h; ty += kTile) {
    for (std::ptrdiff_t tx = 0; tx < w; tx += kTile) {
      const std::ptrdiff_t x_end = std::min(w, tx + kTile);
      for (std::ptrdiff_t y = ty; y < std::min(h, ty + kTile); ++y) {
        const std::uint8_t* src = in + (y * w + tx) * static_cast<std::ptrdiff_t>(N);
        std::ptrdiff_t at = target(tx, y);
        for (std::ptrdiff_t x = tx; x < x_end; ++x, src += N, at += step) std::memcpy(out + at, src, N);
      }
    }
  }
}

}  // namespace

void apply_orientation(Image& image, int orientation) {
  if (orientation <= 1 || orientation > 8) return;
  const std::ptrdiff_t w = image.width;
  const std::ptrdiff_t h = image.height;
  const std::ptrdiff_t n = image.channels;
  // Orientations 5 to 8 exchange rows and columns, so an output row is h pixels long and the
  // image's sides are swapped at the end.
  const bool swaps = orientation >= 5;
  const std::ptrdiff_t out_w = swaps ? h : w;
  const auto target = [&](std::ptrdiff_t x, std::ptrdiff_t y) -> std::ptrdiff_t {
    std::ptrdiff_t dx = x;
    std::ptrdiff_t dy = y;
    switch (orientation) {
      case 2: dx = w - 1 - x; break;
      case 3: dx = w - 1 - x; dy = h - 1 - y; break;
      case 4: dy = h - 1 - y; break;
      case 5: dx = y; dy = x; break;
      case 6: dx = h - 1 - y; dy = x; break;
      case 7: dx = h - 1 - y; dy = w - 1 - x; break;
      case 8: dx = y; dy = w - 1 - x; break;
      default: break;
    }
    return (dy * out_w + dx) * n;
  };
  PixelBuffer out(image.pixels.size());
  if (n == 4) {
    reorder<4>(image.pixels.data(), out.data(), w, h, target);
  } else {
    reorder<3>(image.pixels.data(), out.data(), w, h, target);
  }
  image.pixels = std::move(out);
  if (swaps) std::swap(image.width, image.height);
}

bool is_rgb_icc_profile(std::span<const std::uint8_t> profile) {
  // The header is 128 bytes; the data colour space sits at offset 16.
  return profile.size() >= 132 && std::memcmp(profile.data() + 16, "RGB ", 4) == 0;
}

}  // namespace compressor
