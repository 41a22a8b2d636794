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
  // By effort (Effort.cpp); its default, level 6 of 0-9: on the sample
  // graphics 2% smaller than level 4, and level 9 saves 9% more at 20 times
  // the time (bench/RESULTS-formats.md).
  if (!WebPConfigLosslessPreset(&config, encoder_efforts(settings.effort).webp_lossless_level)) {
    throw ImageError("webp encode: invalid configuration");
  }
  // Colours under fully transparent pixels stay as they were: exact pixels.
  config.exact = 1;
  return encode_webp_with(image, config);
}

std::vector<std::uint8_t> encode_lossy(const Image& image, const EncodeSettings& settings) {
  WebPConfig config = base_config(settings);
  config.quality = static_cast<float>(std::clamp(settings.quality, 0, 100));
  config.method = encoder_efforts(settings.effort).webp_method;
  // Sharp RGB to YUV conversion is left off: on photos it gave 0.2 dB for 2%
  // more bytes and 45% more time (bench/RESULTS-formats.md).
  return encode_webp_with(image, config);
}

}  // namespace

// Any pixel not fully opaque. Many PNGs carry an alpha channel that is opaque
// throughout: those are treated as the RGB images they are.
bool has_transparency(const Image& image) {
  if (image.channels != 4) return false;
  for (std::size_t i = 3; i < image.pixels.size(); i += 4) {
    if (image.pixels[i] != 255) return true;
  }
  return false;
}

Encoded encode_webp_from_pixels(const Image& image, const EncodeSettings& settings) {
  if (settings.library_defaults) return {encode_webp_with(image, base_config(settings)), false};
  if (settings.lossless) return {encode_lossless(image, settings), true};
  Encoded lossy{encode_lossy(image, settings), false};
  // Graphics often pack smaller without loss than with it; photos never do.
  // An opaque alpha channel does not make a photo a graphic: on two such
  // wallpapers (FlyingKonqui 2560x1600, Kay 1080x1920) the lossless try took
  // 1.4 s of CPU each against 0.3-0.4 s for lossy, and came out 8 and 20
  // times larger (bench/RESULTS-formats.md).
  const bool transparent = settings.transparent ? *settings.transparent : has_transparency(image);
  if (settings.try_lossless && (transparent || looks_like_graphic(image))) {
    std::vector<std::uint8_t> lossless = encode_lossless(image, settings);
    if (lossless.size() <= lossy.bytes.size()) return {std::move(lossless), true};
  }
  return lossy;
}

}  // namespace compressor
