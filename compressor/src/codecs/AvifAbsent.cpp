// SPDX-License-Identifier: BSD-3-Clause
// A build without libavif (IMGSLIM_AVIF off): AVIF is refused by name.
#include <compressor/Errors.hpp>

#include "codecs/Formats.hpp"

namespace compressor {

namespace {
const char* const kAbsent = ": this build has no AVIF support (configure with -DIMGSLIM_AVIF=ON)";
}

Encoded encode_avif(const Image&, const EncodeSettings&) { throw ImageError(std::string("avif encode") + kAbsent); }
Image decode_avif(std::span<const std::uint8_t>, Channels) { throw ImageError(std::string("avif decode") + kAbsent); }
std::string avif_version() { return {}; }
std::string aom_version() { return {}; }

}  // namespace compressor
