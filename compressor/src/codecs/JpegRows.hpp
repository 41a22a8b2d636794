// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// A JPEG decoded one row at a time, as stored (before any Exif orientation),
// for callers that need not hold the whole image.

#include <cstdint>
#include <memory>
#include <span>

#include "codecs/Codecs.hpp"

namespace compressor {

class JpegRows {
 public:
  // Reads the header and starts the decoder at the scale decode_jpeg would
  // choose for `options`; errors as decode_jpeg's.
  JpegRows(std::span<const std::uint8_t> data, const JpegDecodeOptions& options);
  ~JpegRows();
  JpegRows(const JpegRows&) = delete;
  JpegRows& operator=(const JpegRows&) = delete;

  // The decoded size as stored, and the Exif orientation still to apply.
  std::uint32_t width() const;
  std::uint32_t height() const;
  int orientation() const;

  // The next row as 8-bit RGB into `rgb` (width * 3 bytes).
  void read_row(std::uint8_t* rgb);
  // After the last row: the end of the data, and `image` gets the colour
  // profile and metadata.
  void finish(Image& image);

 private:
  struct State;
  std::unique_ptr<State> s_;
};

}  // namespace compressor
