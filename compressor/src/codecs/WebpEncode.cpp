// SPDX-License-Identifier: BSD-3-Clause
#include "codecs/WebpEncode.hpp"

#include <webp/encode.h>

#include <algorithm>
#include <compressor/Errors.hpp>

#include "codecs/Formats.hpp"

namespace compressor {
namespace {

WebPConfig base_config(const EncodeSettings& settings) {
  WebPConfig config;
  if (!WebPConfigInit(&config)) throw ImageError("webp encode: library version mismatch");
  config.thread_level = settings.threads > 1 ? 1 : 0;
  return config;
}

std::vector<std::uint8_t> encode_lossless(const Image& image, const EncodeSettings& settings) {
  WebPConfig config = base_config(settings);
  // Level 6 (method 4, quality 75 here) gave within 1% of level 9's bytes on
  // the sample graphics at a fraction of its time; see bench/RESULTS-formats.md.
  WebPConfigLosslessPreset(&config, 6);
  config.thread_level = settings.threads > 1 ? 1 : 0;
  // Colours under fully transparent pixels stay as they were: exact pixels.
  config.exact = 1;
  return encode_webp_with(image, config);
}

std::vector<std::uint8_t> encode_lossy(const Image& image, const EncodeSettings& settings) {
  WebPConfig config = base_config(settings);
  config.quality = static_cast<float>(std::clamp(settings.quality, 0, 100));
  config.method = 6;
  config.use_sharp_yuv = 1;
  return encode_webp_with(image, config);
}

}  // namespace

Encoded encode_webp_from_pixels(const Image& image, const EncodeSettings& settings) {
  if (settings.lossless) return {encode_lossless(image, settings), true};
  Encoded lossy{encode_lossy(image, settings), false};
  // Graphics often pack smaller without loss than with it; photos never do.
  if (image.channels == 4 || has_few_colours(image)) {
    std::vector<std::uint8_t> lossless = encode_lossless(image, settings);
    if (lossless.size() <= lossy.bytes.size()) return {std::move(lossless), true};
  }
  return lossy;
}

}  // namespace compressor
