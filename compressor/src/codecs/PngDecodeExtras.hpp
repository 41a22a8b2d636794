// SPDX-License-Identifier: BSD-3-Clause
#pragma once

#include <spng.h>

#include "codecs/Codecs.hpp"

namespace compressor {

// What decode_png adds once every chunk is read: a gAMA that no sRGB or
// iCCP chunk overrides is applied to the pixels (to sRGB), and the Exif
// (made upright), XMP and comments go into the image's metadata.
void apply_png_extras(spng_ctx* ctx, Image& image);

}  // namespace compressor
