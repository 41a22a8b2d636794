// SPDX-License-Identifier: BSD-3-Clause
#include "target/JpegTarget.hpp"

#include <algorithm>
#include <cstdio>
#include <limits>

namespace compressor {
namespace {

std::string number(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

}  // namespace

SearchResult search_jpeg_quality(const Image& rgb, const JpegSettings& base, std::optional<double> target,
                                 std::optional<std::uint64_t> max_size) {
  const Ssimulacra2 original(rgb);
  QualityGoal goal;
  goal.target = target;
  if (max_size) {
    goal.max_bytes = static_cast<std::size_t>(
        std::min<std::uint64_t>(*max_size, std::numeric_limits<std::size_t>::max()));
  }
  const Encoder encode = [&](int quality) {
    JpegSettings settings = base;
    settings.quality = quality;
    Candidate candidate;
    candidate.bytes = optimize_jpeg(encode_jpeg(rgb, settings));
    candidate.decoded = decode_jpeg(candidate.bytes);
    return candidate;
  };
  return search_quality(encode, original, goal);
}

std::optional<std::string> shortfall_text(const SearchResult& result, std::optional<double> target,
                                          std::optional<std::uint64_t> max_size) {
  const std::string reached =
      "quality " + std::to_string(result.quality) + " scores " + number("%.2f", result.score);
  if (!result.size_met) {
    return "no quality fits in " + std::to_string(*max_size) + " bytes; the smallest result, " + reached + ", is " +
           std::to_string(result.bytes.size()) + " bytes";
  }
  if (!result.target_met) {
    if (max_size) {
      return "target score " + number("%g", *target) + " not reached within " + std::to_string(*max_size) +
             " bytes; " + reached;
    }
    return "target score " + number("%g", *target) + " not reached; " + reached;
  }
  return std::nullopt;
}

}  // namespace compressor
