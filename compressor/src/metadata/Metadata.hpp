// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// What a decoder keeps besides the pixels: the orientation to show them in,
// the colour profile they are meant for, and Exif fit to go with them.

#include <cstdint>
#include <span>
#include <vector>

#include "codecs/Codecs.hpp"

namespace compressor {

// The orientation tag (1..8) of an Exif block in TIFF layout, 1 when the
// block has none or is malformed.
int exif_orientation(std::span<const std::uint8_t> tiff);

// An Exif block (TIFF layout) without its thumbnail: the second image file
// directory and the data it points to are cleared and cut off where they
// end the block. With `upright` its orientation is set to 1. Empty when the
// block is malformed: an Exif whose orientation cannot be set may turn the
// image once more.
std::vector<std::uint8_t> exif_without_thumbnail(std::span<const std::uint8_t> tiff, bool upright);
// Sets PixelXDimension and PixelYDimension of an Exif block in TIFF layout,
// where it has them, to the size of the pixels it now goes with. A block
// without them, or with them malformed, is left as it is.
void set_exif_pixel_dimensions(std::vector<std::uint8_t>& tiff, std::uint32_t width, std::uint32_t height);
// The Exif of a TIFF file, as a block of its own: the descriptive tags of
// its first directory (make, model, date, ...) with its Exif and GPS
// directories, their values moved into the block. No orientation: the
// decoder turns the pixels. Empty when the file has none, or is no classic
// TIFF.
std::vector<std::uint8_t> exif_of_tiff_file(std::span<const std::uint8_t> tiff);
// The smallest Exif block that holds only this orientation (2..8).
std::vector<std::uint8_t> orientation_only_exif(int orientation);

// Turns the pixels so that an image stored with `orientation` stands upright.
void apply_orientation(Image& image, int orientation);

// True for an ICC profile that describes RGB data: only such a profile may go
// with the RGB pixels we write.
bool is_rgb_icc_profile(std::span<const std::uint8_t> profile);

}  // namespace compressor
