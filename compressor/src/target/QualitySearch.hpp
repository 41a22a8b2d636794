// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// The encoder quality that meets a perceptual score, a byte budget, or both,
// found with few encodes and scores. The encoder is a callback, so the search serves
// any format whose quality setting is an integer range; scores are assumed
// to rise and sizes to grow with quality, nearly: every candidate is
// remembered, and the answer is chosen among those actually evaluated, so a
// blip in either never yields a result that breaks a bound another
// evaluated candidate met.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "codecs/Codecs.hpp"
#include "metric/Ssimulacra2.hpp"

namespace compressor {

struct Candidate {
  std::vector<std::uint8_t> bytes;  // the encoded file
  Image decoded;                    // those bytes decoded
};

struct QualityGoal {
  std::optional<double> target;          // lowest acceptable score
  std::optional<std::size_t> max_bytes;  // largest acceptable size
  int lo = 1;                            // the encoder's quality range
  int hi = 100;
  // Where the target search starts; absent: the target itself.
  std::optional<int> start;
  // How much the score is expected to rise per quality step, for the first
  // move from the start; later moves follow the scores seen.
  double slope = 1.0;
};

// The goal for a target and/or a size cap over the quality range 1-100.
QualityGoal quality_goal(std::optional<double> target, std::optional<std::uint64_t> max_size);

struct SearchResult {
  int quality = 0;
  double score = 0;  // of `bytes`, against the original
  std::vector<std::uint8_t> bytes;
  std::size_t encoded_size = 0;  // the encoder's bytes before the finisher
  bool target_met = false;  // true when there is no target
  bool size_met = false;    // true when there is no byte budget
  int encodes = 0;          // calls of the encoder
  int scores = 0;           // calls of the scorer
  int finishes = 0;         // calls of the finisher
};

// A candidate evaluated before the search (a probe), which the search
// takes as its own instead of encoding that quality again; the target
// search's moves start from the known candidates' scores.
struct KnownCandidate {
  int quality = 0;
  std::vector<std::uint8_t> bytes;                       // as encoded
  double score = 0;
  std::optional<std::vector<std::uint8_t>> finished;  // the finisher's bytes, when it ran
};

using Encoder = std::function<Candidate(int quality)>;
using Scorer = std::function<double(const Image& decoded)>;
// Turns a candidate's bytes into the file written without changing its
// pixels (a lossless pass). It runs only where a final size is compared or
// for the result, so candidates are scored without it.
using Finisher = std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>& bytes)>;

// - Target only: the lowest quality whose candidate scores at least the
//   target; hi's candidate (target_met false) when none does.
// - Budget only: the highest quality whose bytes fit; lo's candidate
//   (size_met false) when none does.
// - Both: the target's answer when it fits, else the highest quality that
//   fits (target_met false), else lo's candidate (both false).
// - Neither: hi's candidate.
// Sizes and the result's bytes are those after `finish`, when one is given.
// The target search ends once it has seen the answer meet the target and
// the quality below it miss (or the range's end), each move aimed by the
// scores seen so far.
// `known` counts in neither encodes, scores nor finishes. A candidate whose
// bytes equal another's takes that one's score.
// Throws CompressError (InvalidValue) for an inverted range or a NaN target.
SearchResult search_quality(const Encoder& encode, const Scorer& score, const QualityGoal& goal,
                            const Finisher& finish = {}, std::vector<KnownCandidate> known = {});
SearchResult search_quality(const Encoder& encode, const Ssimulacra2& original, const QualityGoal& goal,
                            const Finisher& finish = {}, std::vector<KnownCandidate> known = {});

}  // namespace compressor
