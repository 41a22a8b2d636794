// SPDX-License-Identifier: BSD-3-Clause
#include "resize/ResizeRoute.hpp"

#include "codecs/PngEncode.hpp"
#include "metadata/Metadata.hpp"

namespace compressor {

void exif_follows_size(Image& image, const ResizeBox& box) {
  if (!box.empty() && !image.metadata.exif.empty()) {
    set_exif_pixel_dimensions(image.metadata.exif, image.width, image.height);
  }
}

std::optional<std::vector<std::uint8_t>> resized_png(std::span<const std::uint8_t> source, const ResizeBox& box) {
  if (box.empty()) return std::nullopt;
  const Image image = decode_image(source, Channels::keep_alpha);
  const auto [w, h] = fit_inside(image.width, image.height, resize_request(box));
  if (w == image.width && h == image.height) return std::nullopt;
  return encode_png(resize_image(image, w, h));
}

}  // namespace compressor
