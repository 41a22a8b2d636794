// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <cstdint>
#include <memory>
#include <span>

namespace compressor {

// Converts CMYK samples to sRGB through the image's own CMYK profile. Print
// workflows embed one, and it matters: on a photo written through a CMYK
// profile, the plain formula was off by 25 levels on average, the profile
// conversion by about 2 against the RGB original (relative colorimetric
// intent, as ImageMagick uses, came closest).
class CmykToSrgb {
 public:
  // `inverted` for Adobe files, whose samples run from 255 (no ink) down.
  CmykToSrgb(std::span<const std::uint8_t> cmyk_profile, bool inverted);
  ~CmykToSrgb();
  CmykToSrgb(const CmykToSrgb&) = delete;
  CmykToSrgb& operator=(const CmykToSrgb&) = delete;

  // False when the profile could not be used; the caller falls back.
  bool valid() const { return transform_ != nullptr; }
  void convert(const std::uint8_t* cmyk, std::uint8_t* rgb, std::uint32_t pixels) const;

 private:
  void* transform_ = nullptr;
};

bool is_cmyk_icc_profile(std::span<const std::uint8_t> profile);
// Whether an RGB profile maps colours as sRGB does (within one 8-bit
// level): an image in it looks the same with no profile at all.
bool is_srgb_icc_profile(std::span<const std::uint8_t> profile);

}  // namespace compressor
