// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// Reading and writing PNG chunks, and the metadata policy for pngquant's
// results: their chunks are rewritten from the source's, their pixels are
// left as they are.

#include <cstdint>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace compressor {

struct PngChunk {
  std::string_view type;
  std::span<const std::uint8_t> data;
  bool crc_ok = false;
};

// The chunks of a PNG up to IEND; nothing when the signature is missing, a
// chunk runs past the end or IEND never comes.
std::optional<std::vector<PngChunk>> read_png_chunks(std::span<const std::uint8_t> png);

// The bit depth IHDR gives (1, 2, 4, 8 or 16); 0 when the bytes are no PNG.
int png_bit_depth(std::span<const std::uint8_t> png);

// A PNG whose chunks are all there, each with its CRC right, from IHDR to
// IEND, with image data.
bool is_complete_png(std::span<const std::uint8_t> png);

// Appends a chunk with its length and CRC.
void append_png_chunk(std::vector<std::uint8_t>& out, std::string_view type, std::span<const std::uint8_t> data);

// pngquant's `result` for `source`, its chunks set by the policy: the
// source's colour chunks put back, Exif (with its orientation, as pngquant
// leaves the pixels as stored), text, pHYs and tIME only when kept, an
// orientation-only Exif otherwise, all before PLTE; the image chunks as
// pngquant wrote them. Nothing when either is no PNG that can be read.
// `resized`: the result holds the source's pixels turned upright and fitted
// to this size; a kept Exif then says so (orientation 1, the new pixel
// dimensions).
struct PixelSize {
  std::uint32_t width = 0, height = 0;
};
std::optional<std::vector<std::uint8_t>> png_result_to_policy(std::span<const std::uint8_t> source,
                                                              std::span<const std::uint8_t> result,
                                                              bool keep_metadata,
                                                              std::optional<PixelSize> resized = std::nullopt);

// That policy's metadata chunks for a PNG rewritten with its own pixels:
// the source's Exif (or an orientation-only one) and, when kept, its text,
// pHYs and tIME chunks.
void append_metadata_chunks(std::vector<std::uint8_t>& out, const std::vector<PngChunk>& source, bool keep_metadata);

// `png` (as encode_png writes it) with an iCCP chunk for `icc` and an eXIf
// chunk for `exif` after its IHDR, each only when not empty.
std::vector<std::uint8_t> with_colour_and_exif(std::span<const std::uint8_t> png, std::span<const std::uint8_t> icc,
                                               std::span<const std::uint8_t> exif);

}  // namespace compressor
