// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// What an image carries besides its pixels and colour profile. The decoders
// always fill it; a route drops it unless asked to keep it (MetadataPolicy).

#include <cstdint>
#include <vector>

namespace compressor {

struct ImageMetadata {
  // Exif in TIFF layout, without its thumbnail, orientation 1: the decoders
  // turn the pixels upright.
  std::vector<std::uint8_t> exif;
  // The XMP packet.
  std::vector<std::uint8_t> xmp;
  // From JPEG only: the extended XMP segments (APP1 payloads as they were)
  // and the Photoshop resources with the IPTC record (APP13 payloads, their
  // thumbnails taken out).
  std::vector<std::vector<std::uint8_t>> extended_xmp;
  std::vector<std::vector<std::uint8_t>> photoshop;
  // Comments: JPEG COM markers, PNG text with the keyword "Comment".
  std::vector<std::vector<std::uint8_t>> comments;

  bool empty() const {
    return exif.empty() && xmp.empty() && extended_xmp.empty() && photoshop.empty() && comments.empty();
  }
};

}  // namespace compressor
