// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstdint>
#include <vector>

#include "codecs/Codecs.hpp"

struct WebPConfig;

namespace compressor {

// Encodes with the given configuration; RGBA keeps its transparency and the
// colour profile, Exif and XMP go along (Webp.cpp).
std::vector<std::uint8_t> encode_webp_with(const Image& image, const WebPConfig& config);

}  // namespace compressor
