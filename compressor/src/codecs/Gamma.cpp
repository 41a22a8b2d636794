// SPDX-License-Identifier: BSD-3-Clause
#include "codecs/Gamma.hpp"

#include <array>
#include <cmath>

namespace compressor {
namespace {

// Turns pixels stored for a file's gamma into sRGB through a 256-entry table, taking a value to
// linear light and then through the sRGB curve.
double srgb_encode(double linear) {
  return linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
}

}  // namespace

void apply_file_gamma(Image& image, double file_gamma) {
  constexpr double kSrgbGamma = 1 / 2.2;
  // The negated comparison also turns away NaN.
  if (!(file_gamma > 0) || !std::isfinite(file_gamma) || std::abs(file_gamma / kSrgbGamma - 1) <= 0.02) return;
  std::array<std::uint8_t, 256> table{};
  // With file_gamma 1, 128 is linear 0.502 and becomes 188.
  for (int v = 0; v < 256; ++v) {
    const double linear = std::pow(v / 255.0, 1 / file_gamma);
    table[static_cast<std::size_t>(v)] = static_cast<std::uint8_t>(std::lround(255 * srgb_encode(linear)));
  }
  const std::size_t n = static_cast<std::size_t>(image.channels);
  for (std::size_t i = 0; i < image.pixels.size(); i += n) {
    // A fourth channel, alpha, is left unmapped.
    for (std::size_t c = 0; c < 3; ++c) image.pixels[i + c] = table[image.pixels[i + c]];
  }
}

}  // namespace compressor
