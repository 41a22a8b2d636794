// SPDX-License-Identifier: BSD-3-Clause
#include "codecs/Codecs.hpp"
#include "codecs/PngDecodeRows.hpp"

namespace compressor {

Image decode_png(std::span<const std::uint8_t> data, Channels channels) {
  PngRows rows(data, channels, PngRows::Use::whole);
  Image image;
  image.width = rows.width();
  image.height = rows.height();
  image.channels = rows.channels();
  const std::size_t stride = std::size_t{image.width} * static_cast<std::size_t>(image.channels);
  // Sized for the header's claim, but a row costs memory only once decoded
  // (LargeBuffer.hpp): data that ends early commits only what came.
  image.pixels.resize(stride * image.height);
  // libspng gives an interlaced file's rows pass by pass, not top to bottom.
  if (rows.interlaced()) {
    rows.read_interlaced(image.pixels.data());
  } else {
    for (std::uint32_t y = 0; y < image.height; ++y) rows.read_row(image.pixels.data() + y * stride);
  }
  rows.finish_whole(image);
  return image;
}

}  // namespace compressor
