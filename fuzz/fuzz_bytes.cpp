// SPDX-License-Identifier: BSD-3-Clause
// libFuzzer target: the bytes call's decode-and-encode path with JPEG output,
// which never runs pngquant, with and without the input's metadata. Any input must give a JPEG that decodes again,
// or an ImageError; anything else (a crash, a sanitizer report, another
// exception) is a finding.

#include <compressor/ImageCompressor.hpp>

#include <cstdint>
#include <cstdlib>

#include "codecs/Codecs.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // By default and with the input's metadata carried over.
  for (const bool keep : {false, true}) {
    std::vector<std::uint8_t> jpeg;
    try {
      jpeg = compressor::ImageCompressor::compress_image_from_bytes(
          {data, size}, {.quality = 80, .output_format = "JPEG", .webp = false, .metadata = {.keep_metadata = keep}});
    } catch (const compressor::ImageError&) {
      return 0;
    }
    // Our own output must never be refused.
    compressor::decode_jpeg(jpeg);
  }
  return 0;
}
