// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// jpegli (from libjxl) as a second JPEG encoder beside mozjpeg. It is reached
// through its own jpegli_* functions only, compiled apart from mozjpeg's
// headers (Jpegli.cpp), so the process still has one libjpeg API.

#include <cstdint>
#include <vector>

#include "codecs/Codecs.hpp"

namespace compressor {

// The defaults are what the JPEG searches use; the switches give jpegli's own
// behaviour back, for measuring against it.
struct JpegliSettings {
  int quality = 80;  // libjpeg's 0-100 scale, mapped onto jpegli's distance
  // Chroma at half resolution both ways (jpegli_set_defaults' choice too);
  // off, 4:4:4.
  bool subsample = true;
  // DC steps of one output level (8) where jpegli's would be coarser or
  // about as fine, with the quality scale moved so that a quality scores
  // about what it scored with jpegli's own steps.
  bool whole_level_dc = true;
  // jpegli's adaptive quantisation (its default): with whole-level DC steps
  // it cost 1.4% more bytes at equal SSIMULACRA 2.1 over scores 60-90.
  bool adaptive_quantization = false;
};

// A baseline-compatible progressive JPEG of an RGB image, with the image's
// colour profile, Exif and XMP as encode_jpeg writes them.
std::vector<std::uint8_t> encode_jpegli(const Image& rgb, const JpegliSettings& settings);

}  // namespace compressor
