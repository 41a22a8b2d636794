// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// jpegli (from libjxl) as a second JPEG encoder beside mozjpeg. It is reached
// through its own jpegli_* functions only, compiled apart from mozjpeg's
// headers (Jpegli.cpp), so the process still has one libjpeg API.

#include <cstdint>
#include <vector>

#include "codecs/Codecs.hpp"

namespace compressor {

struct JpegliSettings {
  int quality = 80;  // libjpeg's 0-100 scale, mapped by jpegli onto its distance
  // Chroma at half resolution both ways; jpegli's own default is 4:4:4.
  bool subsample = true;
};

// A baseline-compatible progressive JPEG of an RGB image, with the image's
// colour profile, Exif and XMP as encode_jpeg writes them.
std::vector<std::uint8_t> encode_jpegli(const Image& rgb, const JpegliSettings& settings);

}  // namespace compressor
