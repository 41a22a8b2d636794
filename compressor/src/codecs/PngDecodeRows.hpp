// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// A PNG read one row at a time: the one place that sets libspng up (limits,
// format, transparency) and adds the colour profile and metadata. decode_png
// reads all rows through it; callers that need not hold the whole image
// (resizing to a box keeps memory to the box's size) take them as they come.

#include <cstdint>
#include <memory>
#include <span>

#include <spng.h>

#include "codecs/Codecs.hpp"
#include "platform/LargeBuffer.hpp"

namespace compressor {

class PngRows {
 public:
  // Reads the chunks before the image data. For the whole image
  // (decode_png) the decoded size is asked for first, so a bad chunk ahead
  // of the image data is reported by that call, as the rows never did.
  enum class Use { rows, whole };
  PngRows(std::span<const std::uint8_t> data, Channels channels, Use use = Use::rows);

  std::uint32_t width() const { return width_; }
  std::uint32_t height() const { return height_; }
  int channels() const { return channels_; }
  bool interlaced() const { return interlaced_; }

  // Whether the rows are decode_png's rows as they come: not interlaced,
  // no gAMA to re-encode, no Exif orientation ahead of the image data.
  // Otherwise decode_png is the way to read this file.
  bool in_order() const { return in_order_; }

  // The next row, width * channels 8-bit samples, into `out`. Not for
  // interlaced files.
  void read_row(std::uint8_t* out);
  // The same into a buffer of its own, valid until the next call.
  const std::uint8_t* next_row();
  // The whole of an interlaced image into `pixels` (width * height *
  // channels): its rows come pass by pass, not top to bottom.
  void read_interlaced(std::uint8_t* pixels);

  // After the last row: reads the rest of the file and gives `image` the
  // colour profile and metadata decode_png would. False when an Exif after
  // the image data turns the picture: the rows were not upright.
  bool finish(Image& image);
  // The same for the whole image as read: turns it upright and applies
  // its gAMA too.
  void finish_whole(Image& image);

 private:
  struct Free {
    void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
  };
  void read_to_end();
  void add_metadata(Image& image);

  std::unique_ptr<spng_ctx, Free> ctx_;
  std::uint32_t width_ = 0;
  std::uint32_t height_ = 0;
  int channels_ = 3;
  bool interlaced_ = false;
  bool in_order_ = false;
  PixelBuffer row_;
};

}  // namespace compressor
