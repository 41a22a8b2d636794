// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// The resize box on the compression routes: JPEG is decoded to the box, PNG
// is resized into a new PNG that pngquant then reads instead of its source.

#include <compressor/ImageCompressor.hpp>

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "resize/Resize.hpp"

namespace compressor {

inline ResizeRequest resize_request(const ResizeBox& box) {
  return {.width = box.width, .height = box.height, .long_edge = box.long_edge};
}

// With a box, a kept Exif's pixel dimensions follow the image's size.
void exif_follows_size(Image& image, const ResizeBox& box);

// The image's pixels (with alpha where it has any) fitted inside the box;
// absent when the box leaves the image at its size.
std::optional<Image> resized_pixels(std::span<const std::uint8_t> source, const ResizeBox& box);

// The same as an 8-bit RGB or RGBA PNG without chunks of its own.
std::optional<std::vector<std::uint8_t>> resized_png(std::span<const std::uint8_t> source, const ResizeBox& box);

}  // namespace compressor
