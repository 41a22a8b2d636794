// SPDX-License-Identifier: BSD-3-Clause
#include <compressor/Version.hpp>

#include <cstdio>
#include <jpeglib.h>

#include "codecs/Formats.hpp"

namespace compressor {
namespace {

// mozjpeg keeps libjpeg-turbo's version number: 3002000 is 3.2.0.
std::string mozjpeg_version() {
  constexpr int n = LIBJPEG_TURBO_VERSION_NUMBER;
  return std::to_string(n / 1000000) + "." + std::to_string(n / 1000 % 1000) + "." + std::to_string(n % 1000);
}

}  // namespace

std::string_view library_version() { return IMGSLIM_VERSION; }

std::vector<Component> built_with() {
  // The shared libraries' versions are those pkg-config reported when the
  // library was configured; the system's copies may be newer at run time.
  static const std::string mozjpeg = mozjpeg_version();
  static const std::string avif = avif_version();
  static const std::string aom = aom_version();
  static const std::string jxl = jxl_version();
  std::vector<Component> components = {{"mozjpeg", mozjpeg},
                                       {"libspng", IMGSLIM_SPNG_VERSION},
                                       {"libwebp", IMGSLIM_WEBP_VERSION},
                                       {"lcms2", IMGSLIM_LCMS2_VERSION}};
  // Read from the libraries themselves; aom only when libheif has it.
  components.push_back({"libheif", avif});
  if (!aom.empty()) components.push_back({"aom", aom});
  components.push_back({"libjxl", jxl});
  return components;
}

}  // namespace compressor
