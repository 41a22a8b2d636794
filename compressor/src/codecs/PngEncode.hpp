// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstdint>
#include <vector>

#include "codecs/Codecs.hpp"

namespace compressor {

// An 8-bit RGB or RGBA PNG of the pixels alone (no colour or other chunks).
std::vector<std::uint8_t> encode_png(const Image& image);

}  // namespace compressor
