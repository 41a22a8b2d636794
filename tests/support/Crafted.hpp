// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// Hand-made and damaged image files for the hostile-input tests, and running
// a piece of the library in a child process under resource limits.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "codecs/Codecs.hpp"

namespace testing_support {

struct PngChunk {
  std::string type;
  std::vector<std::uint8_t> data;
};
// The chunks of a PNG, in order; the input must be well formed.
std::vector<PngChunk> png_chunks(std::span<const std::uint8_t> png);
// A signature and the chunks, each with its length and CRC.
std::vector<std::uint8_t> png_from_chunks(const std::vector<PngChunk>& chunks);
// An animated PNG: `first` is the default image (IDAT), `second` a later
// frame (fdAT). Both of the same size.
std::vector<std::uint8_t> animated_png(const compressor::Image& first, const compressor::Image& second);
// A PNG whose header claims width x height, with a few bytes of image data.
std::vector<std::uint8_t> png_claiming(std::uint32_t width, std::uint32_t height, bool interlaced = false);
// A small JPEG whose frame header is patched to claim width x height.
std::vector<std::uint8_t> jpeg_claiming(std::uint16_t width, std::uint16_t height, bool progressive = false);
// A lossless WebP header claiming width x height (each at most 16384).
std::vector<std::uint8_t> webp_claiming(std::uint32_t width, std::uint32_t height);
// An extended-format WebP whose canvas claims width x height (at most 2^24).
std::vector<std::uint8_t> webp_canvas_claiming(std::uint32_t width, std::uint32_t height);

// RGBA with the colour scaled by alpha (what shows over black), so fully
// transparent pixels compare equal whatever colour they hold. RGB input
// gets an opaque alpha.
compressor::Image premultiplied(const compressor::Image& image);

// A PNG as a viewer shows it: RGBA with its transparency and its gAMA
// applied, decoded by spng apart from the library's own decoder.
compressor::Image png_as_shown(std::span<const std::uint8_t> png);
// The same without gAMA: the stored values.
compressor::Image png_as_stored(std::span<const std::uint8_t> png);
// PSNR of the luma (Rec. 601) of two RGB or RGBA images of one size: JPEG
// keeps luma at full resolution, while chroma subsampling blurs the colour of
// tiny saturated test patterns however well the encoder does.
double luma_psnr(const compressor::Image& a, const compressor::Image& b);

struct ChildOutcome {
  int status = -1;        // exit status, or 128 + signal
  std::string message;    // what the body returned
  double seconds = 0;     // wall time of the body
  long extra_rss_kb = 0;  // growth of the peak resident size during the body
};
// Runs `body` in a forked child. With `address_space_margin` > 0 the child's
// address space is first limited to its current size plus that margin, so an
// allocation beyond it fails. An exception escaping `body` exits with 3.
ChildOutcome in_child(const std::function<std::string()>& body, std::size_t address_space_margin = 0);

// True when built with AddressSanitizer, which needs far more address space
// than any limit a test could set.
constexpr bool kAddressSanitizer =
#if defined(__SANITIZE_ADDRESS__)
    true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
    true;
#else
    false;
#endif
#else
    false;
#endif

}  // namespace testing_support
