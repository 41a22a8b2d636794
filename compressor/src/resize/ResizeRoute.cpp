// SPDX-License-Identifier: BSD-3-Clause
#include "resize/ResizeRoute.hpp"

#include "codecs/PngEncode.hpp"
#include "metadata/Metadata.hpp"

namespace compressor {

// Applies a resize box to an image's Exif dimensions, to its pixels or to a PNG made from them; an
// absent result passes from decode_to_box through resized_pixels to resized_png.
void exif_follows_size(Image& image, const ResizeBox& box) {
  if (!box.empty() && !image.metadata.exif.empty()) {
    set_exif_pixel_dimensions(image.metadata.exif, image.width, image.height);
  }
}

std::optional<Image> resized_pixels(std::span<const std::uint8_t> source, const ResizeBox& box) {
  return decode_to_box(source, Channels::keep_alpha, resize_request(box));
}

std::optional<std::vector<std::uint8_t>> resized_png(std::span<const std::uint8_t> source, const ResizeBox& box) {
  const std::optional<Image> image = resized_pixels(source, box);
  // Nothing is encoded when the box changes nothing.
  if (!image) return std::nullopt;
  return encode_png(*image);
}

}  // namespace compressor
