// SPDX-License-Identifier: BSD-3-Clause
#include "codecs/Effort.hpp"

#include <compressor/Errors.hpp>

#include "png/PngOptimize.hpp"

#include <array>
#include <string>

namespace compressor {
namespace {

// Row 3 is each encoder's setting as measured for its own file (Avif.cpp,
// WebpEncode.cpp, Jxl.cpp, PngOptimize.hpp). WebP's lossy method has no
// step past 6; JPEG's encoders have no speed setting worth a row. aom's
// row 3 is speed 5 with part of its search cut (Avif.cpp): about 0.4 of
// sharp's CPU on photos and on graphics, where plain speed 5, row 4, took
// 0.56 and 0.67; row 2 is speed 6, the default before, at about a third of
// row 3's CPU.
constexpr std::array<EncoderEfforts, kEffortMax> kEfforts{{
    {.aom_speed = 9, .aom_trimmed = false, .webp_method = 2, .webp_lossless_level = 2, .jxl_effort = 3, .png_effort = 1},
    {.aom_speed = 6, .aom_trimmed = false, .webp_method = 4, .webp_lossless_level = 4, .jxl_effort = 5, .png_effort = 2},
    {.aom_speed = 5, .aom_trimmed = true, .webp_method = 6, .webp_lossless_level = 6, .jxl_effort = 7, .png_effort = 3},
    {.aom_speed = 5, .aom_trimmed = false, .webp_method = 6, .webp_lossless_level = 8, .jxl_effort = 8, .png_effort = 4},
    {.aom_speed = 4, .aom_trimmed = false, .webp_method = 6, .webp_lossless_level = 9, .jxl_effort = 9, .png_effort = 5},
}};
static_assert(kEfforts[kEffortDefault - kEffortMin].png_effort == kPngEffortDefault);

}  // namespace

const EncoderEfforts& encoder_efforts(int effort) {
  if (effort < kEffortMin || effort > kEffortMax) {
    throw CompressError(ErrorKind::InvalidValue, "effort " + std::to_string(effort) + " is not " +
                                                     std::to_string(kEffortMin) + " to " + std::to_string(kEffortMax));
  }
  return kEfforts[static_cast<std::size_t>(effort - kEffortMin)];
}

}  // namespace compressor
