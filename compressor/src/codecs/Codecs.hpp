// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// Decoders and encoders. Each failure is an ImageError whose text names the
// stage ("jpeg decode: ...") and keeps the codec's own words.

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "metadata/ImageMetadata.hpp"
#include "platform/LargeBuffer.hpp"

namespace compressor {

// 8-bit interleaved samples, 3 (RGB) or 4 (RGBA) channels, rows packed,
// upright (any stored orientation already applied).
struct Image {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int channels = 3;
  PixelBuffer pixels;
  // The RGB colour profile the pixels are meant for; empty means sRGB.
  std::vector<std::uint8_t> icc_profile;
  ImageMetadata metadata;
};

enum class Channels {
  rgb,        // alpha dropped, palette and grey expanded
  keep_alpha  // RGBA where the image has transparency, RGB otherwise
};

// The decompression-bomb bound common image libraries use.
inline constexpr std::uint64_t kMaxPixels = 178'956'970;
void check_dimensions(const char* stage, std::uint64_t width, std::uint64_t height);

// Whether the bytes open as a PNG or a JPEG does.
bool is_png_data(std::span<const std::uint8_t> data);
bool is_jpeg_data(std::span<const std::uint8_t> data);

// Finds the format from the content (sniff_format, InputFormats.hpp); of an
// animated image it takes the first frame.
Image decode_image(std::span<const std::uint8_t> data, Channels channels);

Image decode_png(std::span<const std::uint8_t> data, Channels channels);
Image decode_jpeg(std::span<const std::uint8_t> data);

// A size the decoded JPEG may shrink to, upright (after its Exif
// orientation); 0 leaves a side unbounded.
struct JpegDecodeOptions {
  std::uint32_t min_width = 0;
  std::uint32_t min_height = 0;
};
// Decodes with libjpeg's DCT scaling to the smallest of 1/8, 1/4 or 1/2 of
// the stored size that is still at least the minimum in both sides; at full
// size when even 1/2 is too small or no minimum is set.
Image decode_jpeg(std::span<const std::uint8_t> data, const JpegDecodeOptions& options);
// The scale decode_jpeg chooses, in eighths (1, 2, 4 or 8), for a stored
// size and a minimum in the same (stored) orientation.
unsigned jpeg_scale_eighths(std::uint32_t width, std::uint32_t height, std::uint32_t min_width,
                            std::uint32_t min_height);
// The upright size of a JPEG, from its header and Exif orientation.
std::pair<std::uint32_t, std::uint32_t> jpeg_upright_size(std::span<const std::uint8_t> data);
Image decode_webp(std::span<const std::uint8_t> data, Channels channels);

struct JpegSettings {
  std::optional<int> quality;  // absent: the encoder's default
  bool optimize_coding = false;
};
// Writes the image's colour profile and its metadata.
std::vector<std::uint8_t> encode_jpeg(const Image& rgb, const JpegSettings& settings);
// Lossless: rewrites the DCT coefficients with better entropy coding, keeping
// the colour profile and the metadata encode_jpeg writes.
std::vector<std::uint8_t> optimize_jpeg(std::span<const std::uint8_t> jpeg);
// The same pass on a JPEG as the user has it (its pixels decode exactly as
// before), its markers to the metadata policy: the colour profile stays;
// Exif (without its thumbnail), XMP, IPTC and comments only when kept. The
// stored pixels are not turned, so an Exif orientation other than 1 always
// stays, in an Exif of its own where the Exif is dropped.
std::vector<std::uint8_t> optimize_jpeg_file(std::span<const std::uint8_t> jpeg, bool keep_metadata);

}  // namespace compressor
