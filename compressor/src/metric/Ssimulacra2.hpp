// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// SSIMULACRA 2.1, a perceptual score of a distorted image against its
// original: 100 for identical images, 90 and above visually lossless at 1:1,
// about 70 high quality, 50 medium, 30 and below low (it can go negative).
// It computes what libjxl's ssimulacra2 tool computes: XYB planes (scaled to
// about 0..1), six scales halved by box averaging in linear RGB, per scale a
// structural map (1 - SSIM without the luminance denominator) and two edge
// maps (ringing and lost detail), each pooled by 1-norm and 4-norm, and the
// tool's 108 weights and final mapping.
//
// The tool has no score for images under 8 pixels a side; here such a side
// is scored with its pixels repeated to 8 or more (see scorable() in the
// source), so every image has a score.
//
// Images are 8-bit sRGB samples as stored; a colour profile is not applied.
// With transparency in the reference, both images are blended over a dark
// (0.1) and a bright (0.9) grey and the worse score counts; an opaque
// reference takes a distorted image's alpha over mid-grey (0.5), as the tool
// does.

#include <memory>

#include "codecs/Codecs.hpp"

namespace compressor {

// Holds a copy of the original's samples so that many candidates can be
// scored against it; score() is const and may run on several threads at once.
// Memory: the copy (3 or 4 bytes a pixel), and for each score running at once
// some thirty rows of floats per scale for each of its quantities (about
// 50 MB for a 4000-pixel-wide image): the score streams rows and never
// holds a whole plane.
// Prepared, it holds instead the original's side of every score: per scale
// and channel its XYB plane, their blur and variance, 48 bytes a pixel over
// the scales (twice that with alpha). Each score then skips that share,
// about a third of its work, and gives the same value to the bit.
class Ssimulacra2 {
 public:
  // Throws ImageError for images with other than 3 or 4 channels.
  explicit Ssimulacra2(const Image& reference, bool prepare = false);
  ~Ssimulacra2();
  Ssimulacra2(Ssimulacra2&&) noexcept;
  Ssimulacra2& operator=(Ssimulacra2&&) noexcept;

  // Throws ImageError when the size differs from the reference's.
  double score(const Image& distorted) const;

  std::uint32_t width() const;
  std::uint32_t height() const;

 private:
  struct Pyramid;
  std::unique_ptr<const Pyramid> reference_;
};

double ssimulacra2(const Image& reference, const Image& distorted);

}  // namespace compressor
