// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// Decoded pixels encoded in a chosen format, at a quality or at the quality
// a target score or a size cap asks for. The file step and the bytes call
// share it, so both make the same bytes from the same pixels.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "codecs/Codecs.hpp"
#include "codecs/Formats.hpp"

namespace compressor {

struct PixelGoal {
  int quality = 80;
  bool lossless = false;
  std::optional<double> target;
  std::optional<std::uint64_t> max_size;
  unsigned threads = 1;
  // Everything but the quality, for JPEG.
  JpegSettings jpeg;
};

struct Encoding {
  std::vector<std::uint8_t> bytes;
  std::optional<int> quality;   // absent for lossless results
  std::optional<double> score;  // with a target or size cap
  bool target_met = true;
  bool size_met = true;
  bool lossless = false;
  // A second lossless candidate, when the caller has one: pngquant's
  // palette of the same image. Marked so in `description`.
  bool from_palette = false;

  // "webp lossy", "webp lossless", "avif", "jpeg", ...
  std::string description(ImageFormat format) const;
};

// WebP, AVIF, JPEG XL or JPEG of `image` (upright, with the metadata it is to
// keep). A JPEG is what the JPEG route writes at that quality. WebP of a
// graphic or of an image with alpha is also tried without loss, and the
// smaller that meets the goal is kept.
Encoding encode_pixels(ImageFormat format, const Image& image, const PixelGoal& goal);

// The same image without its alpha channel, as Channels::rgb decodes it.
Image without_alpha(const Image& image);

// The image as it looks over white, without its alpha channel: how an
// image with transparency becomes a JPEG.
Image over_white(const Image& image);

// Decodes bytes of any format this library writes.
Image decode_any(ImageFormat format, std::span<const std::uint8_t> bytes, Channels channels);

// The one of `a` and `b` to keep: one that meets the goal before one that
// does not, then the smaller.
bool better_than(const Encoding& a, const Encoding& b);

}  // namespace compressor
