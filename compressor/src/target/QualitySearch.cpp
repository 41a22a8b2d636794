// SPDX-License-Identifier: BSD-3-Clause
#include "target/QualitySearch.hpp"

#include <compressor/Errors.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <string>
#include <utility>

namespace compressor {
namespace {

// The first step away from the start; steps double until the answer is
// bracketed, then the bracket is halved.
constexpr int kFirstStep = 4;

class Search {
 public:
  Search(const Encoder& encode, const Scorer& score, const QualityGoal& goal)
      : encode_(encode), score_(score), goal_(goal) {}

  // The lowest quality meeting the target, or hi when none evaluated does.
  int target_quality() {
    const double target = *goal_.target;
    const int lo = goal_.lo;
    const int hi = goal_.hi;
    const double guess = std::clamp(target, static_cast<double>(lo), static_cast<double>(hi));
    const int start = std::clamp(goal_.start.value_or(static_cast<int>(std::lround(guess))), lo, hi);
    std::optional<int> pass;
    std::optional<int> fail;
    if (meets(start)) {
      pass = start;
      for (int step = kFirstStep; *pass > lo; step *= 2) {
        const int next = std::max(lo, *pass - step);
        if (!meets(next)) {
          fail = next;
          break;
        }
        pass = next;
      }
    } else {
      fail = start;
      for (int step = kFirstStep; *fail < hi; step *= 2) {
        const int next = std::min(hi, *fail + step);
        if (meets(next)) {
          pass = next;
          break;
        }
        fail = next;
      }
    }
    if (!pass) return hi;
    if (fail) {
      while (*pass - *fail > 1) {
        const int middle = (*pass + *fail) / 2;
        (meets(middle) ? pass : fail) = middle;
      }
    }
    // The lowest of all evaluated that meet it, should a blip put one below.
    for (const auto& [quality, candidate] : cache_) {
      if (candidate.score && *candidate.score >= target) return quality;
    }
    return *pass;
  }

  // The highest quality up to `top` whose bytes fit, if any does.
  std::optional<int> size_quality(int top) {
    if (fits(top)) return top;
    // The bracket starts from what the target search already encoded; `ok`
    // below the range means nothing is known to fit yet.
    int ok = goal_.lo - 1;
    int bad = top;
    for (const auto& [quality, candidate] : cache_) {
      if (quality <= top && candidate.bytes.size() <= *goal_.max_bytes) ok = quality;
    }
    for (const auto& [quality, candidate] : cache_) {
      if (quality > ok && quality < bad && candidate.bytes.size() > *goal_.max_bytes) bad = quality;
    }
    while (bad - ok > 1) {
      const int middle = ok + (bad - ok) / 2;
      (fits(middle) ? ok : bad) = middle;
    }
    for (auto it = cache_.rbegin(); it != cache_.rend(); ++it) {
      if (it->first <= top && it->second.bytes.size() <= *goal_.max_bytes) return it->first;
    }
    return std::nullopt;
  }

  bool fits(int quality) { return evaluate(quality).bytes.size() <= *goal_.max_bytes; }

  SearchResult result(int quality) {
    SearchResult result;
    result.quality = quality;
    result.score = score(quality);
    result.bytes = evaluate(quality).bytes;
    result.target_met = !goal_.target || result.score >= *goal_.target;
    result.size_met = !goal_.max_bytes || result.bytes.size() <= *goal_.max_bytes;
    result.encodes = encodes_;
    return result;
  }

 private:
  struct Evaluated {
    std::vector<std::uint8_t> bytes;
    Image decoded;
    std::optional<double> score;
  };

  Evaluated& evaluate(int quality) {
    auto it = cache_.find(quality);
    if (it == cache_.end()) {
      Candidate candidate = encode_(quality);
      ++encodes_;
      it = cache_.emplace(quality, Evaluated{std::move(candidate.bytes), std::move(candidate.decoded), {}}).first;
    }
    return it->second;
  }

  double score(int quality) {
    Evaluated& candidate = evaluate(quality);
    if (!candidate.score) candidate.score = score_(candidate.decoded);
    return *candidate.score;
  }

  bool meets(int quality) { return score(quality) >= *goal_.target; }

  const Encoder& encode_;
  const Scorer& score_;
  const QualityGoal& goal_;
  std::map<int, Evaluated> cache_;
  int encodes_ = 0;
};

}  // namespace

SearchResult search_quality(const Encoder& encode, const Scorer& score, const QualityGoal& goal) {
  if (goal.lo > goal.hi) {
    throw CompressError(ErrorKind::InvalidValue, "quality search: the range " + std::to_string(goal.lo) + ".." +
                                                     std::to_string(goal.hi) + " is empty");
  }
  if (goal.target && std::isnan(*goal.target)) {
    throw CompressError(ErrorKind::InvalidValue, "quality search: the target score is not a number");
  }
  Search search(encode, score, goal);
  int quality = goal.hi;
  if (goal.target) {
    quality = search.target_quality();
    if (goal.max_bytes && !search.fits(quality)) {
      const std::optional<int> fit = quality > goal.lo ? search.size_quality(quality - 1) : std::nullopt;
      quality = fit.value_or(goal.lo);
    }
  } else if (goal.max_bytes) {
    quality = search.size_quality(goal.hi).value_or(goal.lo);
  }
  return search.result(quality);
}

SearchResult search_quality(const Encoder& encode, const Ssimulacra2& original, const QualityGoal& goal) {
  return search_quality(
      encode, [&original](const Image& decoded) { return original.score(decoded); }, goal);
}

}  // namespace compressor
