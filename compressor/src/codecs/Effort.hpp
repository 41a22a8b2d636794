// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// One effort setting for every encoder: the options' effort (1 quick to 5
// thorough) onto each encoder's own speed setting.

namespace compressor {

inline constexpr int kEffortMin = 1;
inline constexpr int kEffortMax = 5;
// What every encoder used before the setting existed.
inline constexpr int kEffortDefault = 3;

struct EncoderEfforts {
  int aom_speed;            // 0 slowest - 9
  bool aom_trimmed;         // Avif.cpp's cuts of aom's partition and transform search
  int webp_method;          // lossy, 0 fastest - 6
  int webp_lossless_level;  // WebPConfigLosslessPreset, 0 fastest - 9
  int jxl_effort;           // 1 fastest - 9
  int png_effort;           // optimize_png's, kPngEffortMin - kPngEffortMax
};

// Throws CompressError (InvalidValue) outside kEffortMin..kEffortMax.
const EncoderEfforts& encoder_efforts(int effort);

}  // namespace compressor
