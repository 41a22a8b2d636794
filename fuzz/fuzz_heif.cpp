// SPDX-License-Identifier: BSD-3-Clause
// libFuzzer target: HEIF bytes (HEIC, AVIF) through the libheif decoder.
// Any input must give an image of the size it claims, or an ImageError.

#include <compressor/Errors.hpp>

#include <cstdint>
#include <cstdlib>

#include "codecs/InputFormats.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const compressor::Channels channels : {compressor::Channels::rgb, compressor::Channels::keep_alpha}) {
    try {
      const compressor::Image image = compressor::decode_heif({data, size}, channels);
      if (image.pixels.size() != std::size_t{image.width} * image.height * static_cast<std::size_t>(image.channels)) {
        std::abort();
      }
    } catch (const compressor::ImageError&) {
      return 0;
    }
  }
  return 0;
}
