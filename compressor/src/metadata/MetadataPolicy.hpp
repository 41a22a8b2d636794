// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// One metadata policy for every route. A result always keeps its colour
// description and stands upright; Exif, XMP, IPTC and comments go along only
// when the caller asks for them (MetadataOptions::keep_metadata), and then
// without thumbnails, which can show what a crop or an edit removed. An
// sRGB profile says what no profile says and goes with them.

#include <compressor/MetadataOptions.hpp>
#include <compressor/Path.hpp>

#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

#include "codecs/Codecs.hpp"
#include "png/PngChunks.hpp"

namespace compressor {

// Drops the image's metadata unless the options keep it.
void apply_metadata_policy(Image& image, const MetadataOptions& options);

// Rewrites the PNG pngquant wrote at `result` from `source` to the policy
// (png_result_to_policy), through the safe replace; a result that is no
// readable PNG stays as it is. False, with the result left alone, when the
// chunks put back would make it larger than its source.
bool rewrite_png_result(std::span<const std::uint8_t> source, const Path& result, bool keep_metadata,
                        std::optional<PixelSize> resized = std::nullopt);

// A JPEG APPn or COM marker as libjpeg saves it: its code and its payload.
struct JpegMarker {
  int code = 0;
  std::span<const std::uint8_t> data;
};
inline constexpr int kJpegApp1 = 0xE1;
inline constexpr int kJpegApp13 = 0xED;
inline constexpr int kJpegCom = 0xFE;

// The metadata of a JPEG's markers, its Exif made upright.
ImageMetadata jpeg_metadata(std::span<const JpegMarker> markers);

struct OwnedJpegMarker {
  int code = 0;
  std::vector<std::uint8_t> data;
};
// The markers that carry `metadata` in a JPEG; what does not fit a marker
// is left out.
std::vector<OwnedJpegMarker> jpeg_metadata_markers(const ImageMetadata& metadata);
// True for the markers jpeg_metadata_markers writes.
bool is_metadata_marker(const JpegMarker& marker);

// The text chunk keywords PNG gives XMP and comments.
inline constexpr std::string_view kPngXmpKeyword = "XML:com.adobe.xmp";
inline constexpr std::string_view kPngCommentKeyword = "Comment";

}  // namespace compressor
