// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include "codecs/Codecs.hpp"

namespace compressor {

// Re-encodes pixels stored for `file_gamma` (the gAMA value over 100000:
// decoded light is value ^ (1 / file_gamma)) as sRGB, the way a browser shows
// a PNG whose gAMA no sRGB or iCCP chunk overrides. A gamma within 2% of
// 1/2.2 is taken for sRGB and left alone, as pngquant and viewers take it.
void apply_file_gamma(Image& image, double file_gamma);

}  // namespace compressor
