// SPDX-License-Identifier: BSD-3-Clause
#include "target/JpegTarget.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>

namespace compressor {
namespace {

// The quality that reaches a target on a typical photograph, and how many
// points the score gains per quality step there: medians over wallpaper
// photographs other than the benchmark's. Photographs differ by 10 to 20
// qualities from these, which the search's later moves make up.
constexpr double kTargets[] = {30, 50, 60, 70, 80, 90};
constexpr double kQualities[] = {25, 40, 50, 70, 85, 96};
constexpr double kSlope = 0.8;

int start_quality(double target) {
  if (target <= kTargets[0]) return static_cast<int>(std::lround(std::max(1.0, kQualities[0] - (kTargets[0] - target))));
  for (std::size_t i = 1; i < std::size(kTargets); ++i) {
    if (target <= kTargets[i]) {
      const double t = (target - kTargets[i - 1]) / (kTargets[i] - kTargets[i - 1]);
      return static_cast<int>(std::lround(kQualities[i - 1] + t * (kQualities[i] - kQualities[i - 1])));
    }
  }
  return 100;
}

}  // namespace

std::string format_number(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

SearchResult search_jpeg_quality(const Image& rgb, const JpegSettings& base, std::optional<double> target,
                                 std::optional<std::uint64_t> max_size) {
  const Ssimulacra2 original(rgb);
  QualityGoal goal = quality_goal(target, max_size);
  if (target && !std::isnan(*target)) goal.start = start_quality(*target);
  goal.slope = kSlope;
  // Candidates are scored as encoded: the lossless pass keeps the pixels,
  // so only the sizes compared with a cap and the result pay for it, and the
  // result is what -q gives at its quality.
  const Encoder encode = [&](int quality) {
    JpegSettings settings = base;
    settings.quality = quality;
    Candidate candidate;
    candidate.bytes = encode_jpeg(rgb, settings);
    candidate.decoded = decode_jpeg(candidate.bytes);
    return candidate;
  };
  const Finisher finish = [](const std::vector<std::uint8_t>& bytes) { return optimize_jpeg(bytes); };
  return search_quality(encode, original, goal, finish);
}

std::optional<std::string> shortfall_text(const SearchResult& result, std::optional<double> target,
                                          std::optional<std::uint64_t> max_size) {
  const std::string reached =
      "quality " + std::to_string(result.quality) + " scores " + format_number("%.2f", result.score);
  if (!result.size_met) {
    return "no quality fits in " + std::to_string(*max_size) + " bytes; the smallest result, " + reached + ", is " +
           std::to_string(result.bytes.size()) + " bytes";
  }
  if (!result.target_met) {
    if (max_size) {
      return "target score " + format_number("%g", *target) + " not reached within " + std::to_string(*max_size) +
             " bytes; " + reached;
    }
    return "target score " + format_number("%g", *target) + " not reached; " + reached;
  }
  return std::nullopt;
}

}  // namespace compressor
