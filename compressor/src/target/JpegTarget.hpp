// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// The JPEG encoder quality for a target score and/or a size cap: every
// candidate is exactly what the fixed-quality route writes at its quality.

#include <cstdint>
#include <optional>
#include <string>

#include <compressor/ImageCompressor.hpp>

#include "codecs/Codecs.hpp"
#include "target/QualitySearch.hpp"

namespace compressor {

// `base` gives everything but the quality. Throws ImageError for images the
// score cannot be computed on (under 8x8 pixels).
SearchResult search_jpeg_quality(const Image& rgb, const JpegSettings& base, std::optional<double> target,
                                 std::optional<std::uint64_t> max_size);

// The JPEG a fixed quality gives with `encoder`: mozjpeg's output after its
// lossless pass; jpegli's (at 4:2:0) after that pass where it saves bytes.
std::vector<std::uint8_t> jpeg_at_quality(const Image& rgb, const JpegSettings& settings, JpegEncoder encoder);

struct JpegSearch {
  SearchResult found;  // its quality is on `encoder`'s scale
  JpegEncoder encoder = JpegEncoder::mozjpeg;
};

// The JPEG for a target and/or a size cap, by `only` that encoder or, when
// absent, by both. Every candidate is what jpeg_at_quality gives at its
// quality. Of the two results the one that meets the goal is kept; when
// both do, with a target the smaller, with only a size cap the higher
// score (then the smaller); when neither does, one within the cap before
// one over it, then the higher score. With a target alone jpegli is searched
// (an encode costs an eighth of mozjpeg's) and mozjpeg once near the score
// jpegli reached, searched on only where that points to fewer bytes; at
// targets up to 75 mozjpeg is not tried where the lossless pass took less
// than 15% off jpegli's result.
JpegSearch search_jpeg(const Image& rgb, const JpegSettings& base, std::optional<double> target,
                       std::optional<std::uint64_t> max_size, std::optional<JpegEncoder> only);

// With a target, search_jpeg scores its candidates against a prepared
// original (Ssimulacra2's prepare) for images up to this many pixels: the
// original's share of each score, about a third, is computed once, for 48
// bytes a pixel. Above it the memory would outweigh the time (some 1.2 GB at
// 24 MP), so larger images stream both sides as before.
constexpr std::uint64_t kPreparedOriginalPixels = std::uint64_t{1} << 23;

// What search_jpeg holds for a prepared original on an image of `pixels`
// (3 channels), for a job's memory estimate; 0 where it does not prepare.
std::uint64_t jpeg_search_prepared_bytes(std::uint64_t pixels);

// "mozjpeg" or "jpegli".
std::string_view jpeg_encoder_name(JpegEncoder encoder);

// `value` through printf's `format` ("%.2f" for a score, "%g" for a target).
std::string format_number(const char* format, double value);

// Why the result misses what was asked, for a warning after the input's
// name; absent when it meets everything.
std::optional<std::string> shortfall_text(const SearchResult& result, std::optional<double> target,
                                          std::optional<std::uint64_t> max_size);

}  // namespace compressor
