// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// Lossless PNG optimisation: the same pixels (every sample at the source's
// full depth, alpha included, and the colour chunks that say what they mean)
// in fewer bytes. The pixels go to the smallest colour type and bit depth
// that holds them exactly (16 to 8 bits, grey at 1, 2, 4 or 8 bits, a sorted
// and trimmed palette, an opaque alpha dropped, one fully transparent colour
// as a tRNS key), not interlaced, with the row filters and deflate level
// chosen by effort.

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace compressor {

// Effort, from quick to thorough. Filter strategies are the five fixed
// filters, minimum sum of absolute differences, least entropy per row, and
// brute force (each row's filter by how the rows so far deflate with it).
// 1: one guess (no filter for palettes and packed samples, minimum sum
//    otherwise), deflated at libdeflate's level 6.
// 2: every strategy but brute force tried at level 6, the best at level 9.
// 3: as 2, brute force too on images of at most 64 KiB of rows, the best at
//    level 10; rows of palette indices or packed samples try only no
//    filter, minimum sum and least entropy, the best at level 14 (our
//    build's: level 13's parser that leaves most of each long match out of
//    its tree; on 1 MiB of rows or more only where a few blocks deflated at
//    both levels say it can beat the source's own image data).
//    From half a million pixels, efforts 1 to 3 judge layouts and
//    strategies on a sample of the rows (eight blocks of 1/64 of them).
// 4: brute force up to 256 KiB; the best at libdeflate's strongest level
//    (13, our build's: level 12 that also searches inside long matches);
//    on images of at most 2 MiB of rows the best two are first deflated at
//    level 10, and the better one goes on.
// 5: as 4, then zopfli on the best (15 iterations up to 256 KiB of rows,
//    3 up to 4 MiB, 1 beyond); the smaller result is kept.
inline constexpr int kPngEffortMin = 1;
inline constexpr int kPngEffortMax = 5;
inline constexpr int kPngEffortDefault = 3;

struct PngOptimizeOptions {
  int effort = kPngEffortDefault;  // clamped to [kPngEffortMin, kPngEffortMax]
  // The metadata policy (png_result_to_policy): Exif (an orientation-only
  // one otherwise), text, pHYs and tIME go along only when kept. Colour
  // chunks (iCCP, sRGB, gAMA, cHRM, cICP, mDCv, cLLI, and sBIT where it
  // still fits) are always kept as they are; other chunks are dropped.
  bool keep_metadata = false;
};

// The smallest PNG of `png`'s pixels; `png` itself when nothing smaller is
// found, and for an animated PNG (its frames are left alone). A file that
// is no readable PNG, or too large an image, is an ImageError
// ("png optimise: ...").
std::vector<std::uint8_t> optimize_png(std::span<const std::uint8_t> png, const PngOptimizeOptions& options = {});

// Where pngquant declines: `png`, the pixels asked for with the chunks they
// go with, packed without loss. Where the effort asked for does not bring
// them under `bar` (the size a result has to be under: the source's) but
// comes near it, the next effort goes on from its filter trials on small
// images (at libdeflate's strongest level only where level 11 does not
// bring them under `bar`). Whether the result is written is the caller's
// rule (declined_pays, or its route's pays). Errors as optimize_png's.
std::vector<std::uint8_t> pack_declined(std::span<const std::uint8_t> png, std::uint64_t bar, int png_effort,
                                        bool keep_metadata);

}  // namespace compressor
