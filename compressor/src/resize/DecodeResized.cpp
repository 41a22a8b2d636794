// SPDX-License-Identifier: BSD-3-Clause
#include <cstring>

#include "resize/Resize.hpp"

namespace compressor {

Image decode_resized(std::span<const std::uint8_t> bytes, Channels channels, const ResizeRequest& request) {
  if (request.empty()) return decode_image(bytes, channels);
  const auto resized = [](Image image, std::pair<std::uint32_t, std::uint32_t> size) {
    if (image.width == size.first && image.height == size.second) return image;
    return resize_image(image, size.first, size.second);
  };
  const bool jpeg = bytes.size() >= 3 && std::memcmp(bytes.data(), "\xff\xd8\xff", 3) == 0;
  if (!jpeg) {
    Image image = decode_image(bytes, channels);
    const auto size = fit_inside(image.width, image.height, request);
    return resized(std::move(image), size);
  }
  // The header gives the upright size, and so the box, before any pixel is
  // decoded; the DCT then skips what the box does not need. Its reduction
  // averages stored (gamma-encoded) values with a crude filter, so Lanczos is
  // left at least a 2x reduction of its own. Measured on three wallpaper
  // photos against a linear-light Lanczos reference (bench/RESULTS-resize.md):
  // shrinking to just above the box scores SSIMULACRA2 72-76, leaving 2x
  // 86-88, a full decode 94.
  const auto [w, h] = jpeg_upright_size(bytes);
  check_dimensions("jpeg decode", w, h);
  const auto size = fit_inside(w, h, request);
  if (size == std::pair{w, h}) return decode_jpeg(bytes);
  constexpr std::uint32_t kLanczosShare = 2;
  return resized(decode_jpeg(bytes, {size.first * kLanczosShare, size.second * kLanczosShare}), size);
}

}  // namespace compressor
