// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// The JPEG encoder quality for a target score and/or a size cap: every
// candidate is exactly what the fixed-quality route writes at its quality.

#include <cstdint>
#include <optional>
#include <string>

#include "codecs/Codecs.hpp"
#include "target/QualitySearch.hpp"

namespace compressor {

// `base` gives everything but the quality. Throws ImageError for images the
// score cannot be computed on (under 8x8 pixels).
SearchResult search_jpeg_quality(const Image& rgb, const JpegSettings& base, std::optional<double> target,
                                 std::optional<std::uint64_t> max_size);

// `value` through printf's `format` ("%.2f" for a score, "%g" for a target).
std::string format_number(const char* format, double value);

// Why the result misses what was asked, for a warning after the input's
// name; absent when it meets everything.
std::optional<std::string> shortfall_text(const SearchResult& result, std::optional<double> target,
                                          std::optional<std::uint64_t> max_size);

}  // namespace compressor
