// SPDX-License-Identifier: BSD-3-Clause
#include "codecs/ColorTransform.hpp"

#include <lcms2.h>

#include <cstdlib>
#include <cstring>
#include <vector>

namespace compressor {
namespace {

// Uses Little CMS to turn CMYK samples into sRGB through an embedded profile, and to test whether
// an RGB profile amounts to sRGB. Both paths check the raw header bytes before opening the
// profile, then build a transform against the library's own sRGB profile. Profile handles close
// themselves on leaving scope, while transforms are raw handles that need an explicit delete.
struct ProfileCloser {
  void operator()(void* profile) const { cmsCloseProfile(profile); }
};
using ProfileHandle = std::unique_ptr<void, ProfileCloser>;

}  // namespace

// An ICC header takes 128 bytes and the tag count 4 more, hence 132; the data colour space
// signature sits at byte 16.
bool is_cmyk_icc_profile(std::span<const std::uint8_t> profile) {
  return profile.size() >= 132 && std::memcmp(profile.data() + 16, "CMYK", 4) == 0;
}

// Each early return leaves transform_ null, so valid() must be true before convert() is called.
CmykToSrgb::CmykToSrgb(std::span<const std::uint8_t> cmyk_profile, bool inverted) {
  if (!is_cmyk_icc_profile(cmyk_profile)) return;
  const ProfileHandle source(cmsOpenProfileFromMem(cmyk_profile.data(), static_cast<cmsUInt32Number>(cmyk_profile.size())));
  const ProfileHandle srgb(cmsCreate_sRGBProfile());
  if (!source || !srgb || cmsGetColorSpace(source.get()) != cmsSigCmykData) return;
  // The transform stays usable after both profiles close at the end of this constructor.
  transform_ = cmsCreateTransform(source.get(), inverted ? TYPE_CMYK_8_REV : TYPE_CMYK_8, srgb.get(), TYPE_RGB_8,
                                  INTENT_RELATIVE_COLORIMETRIC, 0);
}

CmykToSrgb::~CmykToSrgb() {
  if (transform_ != nullptr) cmsDeleteTransform(transform_);
}

void CmykToSrgb::convert(const std::uint8_t* cmyk, std::uint8_t* rgb, std::uint32_t pixels) const {
  cmsDoTransform(transform_, cmyk, rgb, pixels);
}

bool is_srgb_icc_profile(std::span<const std::uint8_t> profile) {
  if (profile.size() < 132 || std::memcmp(profile.data() + 16, "RGB ", 4) != 0) return false;
  const ProfileHandle source(cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size())));
  const ProfileHandle srgb(cmsCreate_sRGBProfile());
  if (!source || !srgb || cmsGetColorSpace(source.get()) != cmsSigRgbData) return false;
  cmsHTRANSFORM transform = cmsCreateTransform(source.get(), TYPE_RGB_16, srgb.get(), TYPE_RGB_16,
                                               INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOCACHE);
  if (transform == nullptr) return false;
  // A grid of colours through the profile into sRGB: within one 8-bit level
  // everywhere, the profile says nothing that sRGB, every format's default,
  // does not. The common sRGB IEC61966-2.1 profile (3144 bytes) is within
  // 0.51 of a level of lcms's own; Adobe RGB is 136 levels off.
  std::vector<std::uint16_t> in;
  for (int r = 0; r <= 255; r += 17) {
    for (int g = 0; g <= 255; g += 17) {
      for (int b = 0; b <= 255; b += 17) {
        // Times 257 stretches 8 bits over 16 exactly (255 * 257 = 65535); steps of 17 give 16
        // levels a channel, 4096 colours.
        in.insert(in.end(), {static_cast<std::uint16_t>(r * 257), static_cast<std::uint16_t>(g * 257),
                             static_cast<std::uint16_t>(b * 257)});
      }
    }
  }
  std::vector<std::uint16_t> out(in.size());
  cmsDoTransform(transform, in.data(), out.data(), static_cast<cmsUInt32Number>(in.size() / 3));
  cmsDeleteTransform(transform);
  for (std::size_t i = 0; i < in.size(); ++i) {
    // One 8-bit level is 257 here: 4369 (17 * 257) may come out as 4112 to 4626.
    if (std::abs(static_cast<int>(in[i]) - static_cast<int>(out[i])) > 257) return false;
  }
  return true;
}

}  // namespace compressor
