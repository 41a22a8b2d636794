// SPDX-License-Identifier: BSD-3-Clause
#include "codecs/CodecSetup.hpp"

#include "codecs/Codecs.hpp"

#include <mutex>

namespace compressor {

void prepare_codecs() {
  static std::once_flag once;
  std::call_once(once, [] {
    Image image;
    image.width = 16;
    image.height = 16;
    image.pixels.assign(16 * 16 * 3, 128);
    try {
      const std::vector<std::uint8_t> jpeg = optimize_jpeg(encode_jpeg(image, {}));
      decode_jpeg(jpeg);
    } catch (...) {
      // A codec that fails here fails again, with its message, where it is used.
    }
  });
}

}  // namespace compressor
