// SPDX-License-Identifier: BSD-3-Clause
#include "target/JpegTarget.hpp"

#include "codecs/Jpegli.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <span>

namespace compressor {
namespace {

// The quality that reaches a target on a typical photograph, and how many
// points the score gains per quality step there: medians over wallpaper
// photographs other than the benchmark's. Photographs differ by 10 to 20
// qualities from these, which the search's later moves make up.
constexpr double kTargets[] = {30, 50, 60, 70, 80, 90};
constexpr double kQualities[] = {25, 40, 50, 70, 85, 96};
constexpr double kSlope = 0.8;
// The same for jpegli at 4:2:0, from 12 photographs of Debian's
// lomiri-wallpapers (scaled to 1920 pixels): its scale reaches a score at
// lower qualities than mozjpeg's, and its score rises about half as fast.
constexpr double kJpegliQualities[] = {10, 20, 32, 60, 82, 96};
constexpr double kJpegliSlope = 0.5;

// A point on the line through (xs[i], ys[i]); below the first point it
// falls one for one.
double piecewise(std::span<const double> xs, std::span<const double> ys, double x) {
  if (x <= xs[0]) return std::max(1.0, ys[0] - (xs[0] - x));
  for (std::size_t i = 1; i < xs.size(); ++i) {
    if (x <= xs[i]) return ys[i - 1] + (x - xs[i - 1]) / (xs[i] - xs[i - 1]) * (ys[i] - ys[i - 1]);
  }
  return ys.back() + (x - xs.back()) / (xs.back() - xs[xs.size() - 2]) * (ys.back() - ys[ys.size() - 2]);
}

// A point on the line through (xs[i], ys[i]), the end's value outside them.
// (piecewise() falls one for one below its first point, a rule for
// qualities: for the size growth it made the estimate e times the probe per
// point at targets up to 60, and mozjpeg was never searched there.)
double within(std::span<const double> xs, std::span<const double> ys, double x) {
  if (x <= xs[0]) return ys[0];
  if (x >= xs.back()) return ys.back();
  return piecewise(xs, ys, x);
}

int start_quality(double target, std::span<const double> qualities) {
  return std::clamp(static_cast<int>(std::lround(piecewise(kTargets, qualities, target))), 1, 100);
}

// mozjpeg's quality that scores about what jpegli scores at a quality, on
// those photographs (medians; single photos lie up to 8 qualities off).
constexpr double kJpegliScale[] = {20, 30, 50, 70, 80, 90, 100};
constexpr double kMozjpegScale[] = {40, 48, 62, 73, 81, 90, 100};

// How much mozjpeg's log size grows per score point about a target, on
// those photographs (medians): the curve steepens towards the top.
constexpr double kLogSizeTargets[] = {60, 70, 80, 90};
constexpr double kLogSizePerPoint[] = {0.024, 0.032, 0.066, 0.13};
// How much smaller than jpegli's result mozjpeg's is expected to be before
// it is searched.
constexpr double kMozjpegMargin = 0.97;
// Up to this target mozjpeg is probed only where jpegli's lossless pass left
// at most kDenseShare of its result. On the benchmark's 11 photographs and
// 12 lomiri wallpapers (1920 pixels) at targets 60 to 75, mozjpeg won only
// where the pass left at most 0.78 (on the held-out 12: 0.79): it takes
// little off dense detail, where mozjpeg's trellis and scans gain little too.
// Above 75 mozjpeg won where 0.93 was left, so it is probed there. (Measured
// with jpegli's own DC steps; with the whole-level ones the rule changed no
// held-out file.)
constexpr double kDenseTarget = 75;
constexpr double kDenseShare = 0.85;

std::vector<std::uint8_t> smaller_of(std::vector<std::uint8_t> bytes, std::vector<std::uint8_t> other) {
  return other.size() < bytes.size() ? other : bytes;
}

std::vector<std::uint8_t> jpegli_finished(const std::vector<std::uint8_t>& bytes) {
  return smaller_of(bytes, optimize_jpeg(bytes));
}

JpegliSettings jpegli_settings(int quality, bool subsample = true) {
  // 4:2:0: over 14 wallpaper photographs at scores 60-90 jpegli needs 10.8%
  // fewer bytes than mozjpeg at equal score with it; against its 4:2:0 with
  // its own steps, 4:4:4 needed 13.6% more and 4:2:2 11.1% (tables made for
  // each sampling).
  return JpegliSettings{.quality = quality, .subsample = subsample};
}

SearchResult search_mozjpeg(const Image& rgb, const Ssimulacra2& original, const JpegSettings& base,
                            std::optional<double> target, std::optional<std::uint64_t> max_size,
                            std::optional<int> start, std::vector<KnownCandidate> known = {}) {
  QualityGoal goal = quality_goal(target, max_size);
  if (target && !std::isnan(*target)) goal.start = start ? *start : start_quality(*target, kQualities);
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
  return search_quality(encode, original, goal, finish, std::move(known));
}

SearchResult search_jpegli(const Image& rgb, const Ssimulacra2& original, std::optional<double> target,
                           std::optional<std::uint64_t> max_size, bool subsample = true) {
  QualityGoal goal = quality_goal(target, max_size);
  if (target && !std::isnan(*target)) goal.start = start_quality(*target, kJpegliQualities);
  goal.slope = kJpegliSlope;
  const Encoder encode = [&](int quality) {
    Candidate candidate;
    candidate.bytes = encode_jpegli(rgb, jpegli_settings(quality, subsample));
    candidate.decoded = decode_jpeg(candidate.bytes);
    return candidate;
  };
  return search_quality(encode, original, goal, jpegli_finished);
}

bool meets(const SearchResult& r) { return r.target_met && r.size_met; }

// Whether `a` is to be kept over `b`, by the rule search_jpeg states.
bool better(const SearchResult& a, const SearchResult& b, bool has_target) {
  if (meets(a) != meets(b)) return meets(a);
  if (meets(a) && has_target) return a.bytes.size() < b.bytes.size();
  if (a.size_met != b.size_met) return a.size_met;
  if (a.score != b.score) return a.score > b.score;
  return a.bytes.size() < b.bytes.size();
}

}  // namespace

std::string_view jpeg_encoder_name(JpegEncoder encoder) {
  return encoder == JpegEncoder::jpegli ? "jpegli" : "mozjpeg";
}

std::vector<std::uint8_t> jpeg_at_quality(const Image& rgb, const JpegSettings& settings, JpegEncoder encoder) {
  if (encoder == JpegEncoder::jpegli) return jpegli_finished(encode_jpegli(rgb, jpegli_settings(settings.quality.value_or(75))));
  return optimize_jpeg(encode_jpeg(rgb, settings));
}

std::uint64_t jpeg_search_prepared_bytes(std::uint64_t pixels) {
  // 36 bytes a pixel at full size and a third of that over the smaller scales.
  return pixels <= kPreparedOriginalPixels ? pixels * 48 : 0;
}

JpegSearch search_jpeg(const Image& rgb, const JpegSettings& base, std::optional<double> target,
                       std::optional<std::uint64_t> max_size, std::optional<JpegEncoder> only) {
  // A size cap alone scores little more than its answer: not worth preparing.
  const bool prepare = target && !std::isnan(*target) &&
                       jpeg_search_prepared_bytes(std::uint64_t{rgb.width} * rgb.height) > 0;
  const Ssimulacra2 original(rgb, prepare);
  if (only == JpegEncoder::mozjpeg) return {search_mozjpeg(rgb, original, base, target, max_size, {}), *only};
  JpegSearch best{search_jpegli(rgb, original, target, max_size), JpegEncoder::jpegli};
  // Its work is counted either way; it is kept when allowed and better.
  const auto consider = [&](SearchResult&& found, JpegEncoder encoder, bool may_keep = true) {
    const int encodes = best.found.encodes + found.encodes;
    const int scores = best.found.scores + found.scores;
    const int finishes = best.found.finishes + found.finishes;
    if (may_keep && better(found, best.found, target.has_value())) best = {std::move(found), encoder};
    best.found.encodes = encodes;
    best.found.scores = scores;
    best.found.finishes = finishes;
  };
  // Half-resolution chroma caps the score of some images (smooth colour
  // gradients score about 64 at quality 100): where the target is out of
  // its reach, full-resolution chroma is searched too, and kept only where
  // it reaches the target (a photograph at 88.38 at quality 100 reached
  // 88.42 at 4:4:4, for far more bytes).
  const auto with_full_chroma = [&]() -> JpegSearch {
    if (!max_size && target && !std::isnan(*target) && !best.found.target_met) {
      SearchResult full = search_jpegli(rgb, original, target, max_size, false);
      const bool met = full.target_met;
      consider(std::move(full), JpegEncoder::jpegli, met);
    }
    return best;
  };
  if (only) return with_full_chroma();
  if (max_size || !target || std::isnan(*target)) {
    consider(search_mozjpeg(rgb, original, base, target, max_size, {}), JpegEncoder::mozjpeg);
    return best;
  }
  // A probe costs a mozjpeg encode, its score and its lossless pass.
  if (*target <= kDenseTarget && best.found.target_met &&
      static_cast<double>(best.found.bytes.size()) > kDenseShare * static_cast<double>(best.found.encoded_size)) {
    return best;
  }
  // mozjpeg at the quality expected to score what jpegli's result scores:
  // its size there, moved along a typical curve to the target, says whether
  // mozjpeg may beat jpegli's bytes (it does on smooth images and drawings),
  // and only then is mozjpeg searched, from that probe on. The probe is
  // weighed after its lossless pass, as jpegli's result is: the pass takes
  // up to a fifth off mozjpeg's file and far less off jpegli's.
  const int near =
      std::clamp(static_cast<int>(std::lround(piecewise(kJpegliScale, kMozjpegScale, best.found.quality))), 1, 100);
  JpegSettings settings = base;
  settings.quality = near;
  KnownCandidate probe;
  probe.quality = near;
  probe.bytes = encode_jpeg(rgb, settings);
  probe.score = original.score(decode_jpeg(probe.bytes));
  best.found.encodes += 1;
  best.found.scores += 1;
  const double log_size_per_point = within(kLogSizeTargets, kLogSizePerPoint, *target);
  const double jpegli_size = static_cast<double>(best.found.bytes.size());
  // The margin keeps mozjpeg's search to the images where it is likely to
  // win: at target 70 it won on each of the 4 of 12 held-out photographs it
  // was searched for.
  const auto worth_searching = [&](const std::vector<std::uint8_t>& bytes) {
    const SearchResult weighed{
        .quality = near, .score = probe.score, .bytes = bytes, .target_met = probe.score >= *target, .size_met = true};
    const double expected = static_cast<double>(bytes.size()) * std::exp(log_size_per_point * (*target - probe.score));
    return better(weighed, best.found, true) || expected < kMozjpegMargin * jpegli_size;
  };
  // The pass takes bytes off mozjpeg's file (0.4% to 20% on the held-out
  // photographs), so where the probe as encoded already says search, it runs
  // only if the search needs it, for the probe as its answer.
  if (!worth_searching(probe.bytes)) {
    probe.finished = optimize_jpeg(probe.bytes);
    best.found.finishes += 1;
    if (!worth_searching(*probe.finished)) return with_full_chroma();
  }
  std::vector<KnownCandidate> known;
  known.push_back(std::move(probe));
  consider(search_mozjpeg(rgb, original, base, target, max_size, near, std::move(known)), JpegEncoder::mozjpeg);
  return with_full_chroma();
}

std::string format_number(const char* format, double value) {
  char text[64];
  std::snprintf(text, sizeof text, format, value);
  return text;
}

SearchResult search_jpeg_quality(const Image& rgb, const JpegSettings& base, std::optional<double> target,
                                 std::optional<std::uint64_t> max_size) {
  return search_jpeg(rgb, base, target, max_size, JpegEncoder::mozjpeg).found;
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
