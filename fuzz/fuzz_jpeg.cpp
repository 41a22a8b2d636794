// SPDX-License-Identifier: BSD-3-Clause
// libFuzzer target: JPEG bytes through the file step's codec path, decode,
// encode and the lossless pass, with the instrumented mozjpeg. Any input must
// give a JPEG that decodes again, or an ImageError.

#include <compressor/ImageCompressor.hpp>

#include <cstdint>
#include <cstdlib>

#include "codecs/Codecs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  compressor::Image image;
  try {
    image = compressor::decode_jpeg({data, size});
  } catch (const compressor::ImageError&) {
    return 0;
  }
  // The encoder reads our own pixels; large images only slow the search.
  if (std::uint64_t{image.width} * image.height > (1u << 20)) return 0;
  const std::vector<std::uint8_t> jpeg = compressor::optimize_jpeg(compressor::encode_jpeg(image, {.quality = 80}));
  const compressor::Image again = compressor::decode_jpeg(jpeg);
  if (again.width != image.width || again.height != image.height) std::abort();
  return 0;
}
