#pragma once

// What a decoder keeps besides the pixels: the orientation to show them in
// and the colour profile they are meant for.

#include <cstdint>
#include <span>
#include <vector>

#include "Codecs.hpp"

namespace compressor {

// The orientation tag (1..8) of an Exif block in TIFF layout, 1 when the
// block has none or is malformed.
int exif_orientation(std::span<const std::uint8_t> tiff);

// Turns the pixels so that an image stored with `orientation` stands upright.
void apply_orientation(Image& image, int orientation);

// True for an ICC profile that describes RGB data: only such a profile may go
// with the RGB pixels we write.
bool is_rgb_icc_profile(std::span<const std::uint8_t> profile);

}  // namespace compressor
