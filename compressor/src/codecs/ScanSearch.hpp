// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// mozjpeg's scan search on a sample of an image's coefficients. The search
// encodes every candidate scan of the whole image to compare their sizes;
// which script wins is a property of the image's statistics, so a strided
// sample of its rows of MCUs picks the same script (measured: within 0.01%
// of the bytes) at a fraction of the cost. The whole image is then written
// once with that script.
//
// These functions run inside libjpeg's error handling (they may longjmp),
// so they hold no object with a destructor; the caller owns the structs.

#include <cstdint>
#include <span>

// jpeglib.h needs size_t and FILE declared first.
#include <cstddef>
#include <cstdio>
#include <jpeglib.h>

namespace compressor {

// The search's candidate list for three components is this long; any script
// it picks is shorter.
inline constexpr int kMaxScans = 64;

// Sets up `sample` (fresh, with a destination) for a sample of `src`'s
// coefficients: src's critical parameters and fewer rows. False when the
// image has too few rows of MCUs for a sample to stand for it.
bool start_scan_sample(jpeg_decompress_struct& src, jpeg_compress_struct& sample);

// After the caller has applied the search settings to `sample`: hands it
// the sampled rows of `coefficients`. jpeg_finish_compress(&sample) then
// runs the search and writes the sample with the script it picked.
void write_scan_sample(jpeg_decompress_struct& src, jvirt_barray_ptr* coefficients, jpeg_compress_struct& sample);

// The scan script of a JPEG stream written by libjpeg, read from its scan
// headers, with component selectors mapped to `image`'s component indices.
// Returns the number of scans, or 0 when the stream has none or more than
// `script` holds or a selector names no component.
int read_scan_script(std::span<const std::uint8_t> jpeg, const jpeg_compress_struct& image,
                     std::span<jpeg_scan_info> script);

}  // namespace compressor
