// SPDX-License-Identifier: BSD-3-Clause
#include "codecs/ColorTransform.hpp"

#include <lcms2.h>

#include <cstring>

namespace compressor {
namespace {

struct ProfileCloser {
  void operator()(void* profile) const { cmsCloseProfile(profile); }
};
using ProfileHandle = std::unique_ptr<void, ProfileCloser>;

}  // namespace

bool is_cmyk_icc_profile(std::span<const std::uint8_t> profile) {
  return profile.size() >= 132 && std::memcmp(profile.data() + 16, "CMYK", 4) == 0;
}

CmykToSrgb::CmykToSrgb(std::span<const std::uint8_t> cmyk_profile, bool inverted) {
  if (!is_cmyk_icc_profile(cmyk_profile)) return;
  const ProfileHandle source(cmsOpenProfileFromMem(cmyk_profile.data(), static_cast<cmsUInt32Number>(cmyk_profile.size())));
  const ProfileHandle srgb(cmsCreate_sRGBProfile());
  if (!source || !srgb || cmsGetColorSpace(source.get()) != cmsSigCmykData) return;
  transform_ = cmsCreateTransform(source.get(), inverted ? TYPE_CMYK_8_REV : TYPE_CMYK_8, srgb.get(), TYPE_RGB_8,
                                  INTENT_RELATIVE_COLORIMETRIC, 0);
}

CmykToSrgb::~CmykToSrgb() {
  if (transform_ != nullptr) cmsDeleteTransform(transform_);
}

void CmykToSrgb::convert(const std::uint8_t* cmyk, std::uint8_t* rgb, std::uint32_t pixels) const {
  cmsDoTransform(transform_, cmyk, rgb, pixels);
}

}  // namespace compressor
