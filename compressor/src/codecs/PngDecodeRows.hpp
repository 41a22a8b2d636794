// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// A PNG read one row at a time, for callers that need not hold the whole
// image (resizing to a box keeps memory to the box's size).

#include <cstdint>
#include <memory>
#include <span>

#include <spng.h>

#include "codecs/Codecs.hpp"
#include "platform/LargeBuffer.hpp"

namespace compressor {

class PngRows {
 public:
  // Reads the chunks before the image data; errors as decode_png's.
  PngRows(std::span<const std::uint8_t> data, Channels channels);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  int channels() const { return channels_; }

  // Whether the rows are decode_png's rows as they come: not interlaced,
  // no gAMA to re-encode, no Exif orientation ahead of the image data.
  // Otherwise decode_png is the way to read this file.
  bool in_order() const { return in_order_; }

  // The next row, width * channels 8-bit samples, valid until the next call.
  const std::uint8_t* next_row();

  // After the last row: reads the rest of the file and gives `image` the
  // colour profile and metadata decode_png would. False when an Exif after
  // the image data turns the picture: the rows were not upright.
  bool finish(Image& image);

 private:
  struct Free {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
  };
  std::unique_ptr<spng_ctx, Free> ctx_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  int channels_ = 3;
  bool in_order_ = false;
  PixelBuffer row_;
};

}  // namespace compressor
