// SPDX-License-Identifier: BSD-3-Clause
#pragma once

namespace compressor {

// What a result keeps of its input besides the pixels. Whatever is set, a
// result keeps its colour description (ICC profile; in PNG also sRGB, gAMA
// and cHRM) and stands upright.
struct MetadataOptions {
  // Also keep Exif (orientation set to 1 where the pixels were turned; no
  // thumbnail), XMP, IPTC and comments, wherever the result's format can
  // hold them. Off: they are all dropped, GPS positions with them.
  bool keep_metadata = false;
  // Give each result file its input's access and modification times.
  // Ignored by the bytes call.
  bool preserve = false;
};

}  // namespace compressor
