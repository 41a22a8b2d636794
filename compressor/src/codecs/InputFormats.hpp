// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// The formats images are read from, told apart by their content, and the
// decoders of those beyond PNG, JPEG, WebP, AVIF and JPEG XL (Codecs.hpp,
// Formats.hpp). Each decoder gives the Image of Codecs.hpp: 8-bit, upright,
// its RGB colour profile and its metadata as the policy takes them.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "codecs/Codecs.hpp"

namespace compressor {

enum class InputFormat { jpeg, png, webp, avif, heic, jxl, gif, tiff };

// Which format the bytes are, from their first bytes alone; nothing when they
// are none of these. HEIF files that are neither AVIF nor HEVC (other codecs,
// or brands without one) count as heic: libheif reads them all.
std::optional<InputFormat> sniff_format(std::span<const std::uint8_t> data);
// "jpeg", "png", "webp", "avif", "heic", "jxl", "gif", "tiff".
std::string_view input_format_name(InputFormat format);
// The format a file's suffix (lower case, with its dot) names: ".jpg",
// ".jpeg", ".png", ".webp", ".avif", ".heic", ".heif", ".jxl", ".gif",
// ".tif", ".tiff"; nothing for any other.
std::optional<InputFormat> input_format_of_suffix(std::string_view lower_suffix);

// What a decoder does with an image of several frames.
enum class Animation {
  refuse,      // an ImageError that says the image is animated
  first_frame  // the first frame, as a still image
};

// More than one frame: a GIF with a second image, a WebP or JPEG XL with its
// animation flag, whatever the frames hold. False for bytes of any other
// format (an animated PNG is told by its acTL chunk; HEIF sequences give
// their primary image).
bool is_animated(std::span<const std::uint8_t> data);
bool gif_is_animated(std::span<const std::uint8_t> data);
bool webp_is_animated(std::span<const std::uint8_t> data);
bool jxl_is_animated(std::span<const std::uint8_t> data);

// decode_image(data, channels) with the choice made: that one takes the first
// frame, as it does of an animated PNG.
Image decode_image(std::span<const std::uint8_t> data, Channels channels, Animation animation);

// The first frame, composed on the GIF's logical screen: the transparent
// colour and the screen outside the frame become alpha (RGB drops it).
Image decode_gif(std::span<const std::uint8_t> data, Channels channels);

// The first page: 1 to 16 bits, grey, RGB, palette or CMYK (to sRGB, through
// its own CMYK profile where it has one), with its alpha (associated alpha is
// divided out), turned upright by its Orientation tag, its RGB profile, its
// XMP and its Exif (exif_of_tiff_file) kept.
Image decode_tiff(std::span<const std::uint8_t> data, Channels channels);

// HEIC, AVIF or any HEIF libheif can decode: its primary image, turned and
// mirrored by its irot and imir boxes, with its ICC profile and its Exif
// (orientation 1) and XMP. decode_avif is the same with "avif decode" errors.
Image decode_heif(std::span<const std::uint8_t> data, Channels channels);

// A WebP with its animation: refused, or its first frame composed as a
// viewer shows it. decode_webp(data, channels) refuses.
Image decode_webp(std::span<const std::uint8_t> data, Channels channels, Animation animation);

}  // namespace compressor
