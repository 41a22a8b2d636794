// SPDX-License-Identifier: BSD-3-Clause
#include "target/QualitySearch.hpp"

#include <compressor/Errors.hpp>

#include "platform/Interrupt.hpp"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <limits>
#include <map>
#include <string>
#include <utility>

namespace compressor {
namespace {

// The longest first move from the start.
constexpr double kFirstMove = 16;

class Search {
 public:
  Search(const Encoder& encode, const Scorer& score, const QualityGoal& goal, const Finisher& finish,
         std::vector<KnownCandidate> known)
      : encode_(encode), score_(score), goal_(goal), finish_(finish) {
    for (KnownCandidate& k : known) {
      cache_.emplace(k.quality, Evaluated{std::move(k.bytes), Image{}, k.score, std::move(k.finished)});
    }
  }

  // The lowest quality meeting the target, or hi when none evaluated does.
  // `pass` is the lowest quality evaluated that meets the target and `fail`
  // the highest evaluated below it, so nothing between them is evaluated yet
  // and each move lands there: the search ends, and a score that dips above
  // `pass` never yields a result below the target.
  int target_quality() {
    const int lo = goal_.lo;
    const int hi = goal_.hi;
    const double guess = std::clamp(*goal_.target, static_cast<double>(lo), static_cast<double>(hi));
    int quality = std::clamp(goal_.start.value_or(static_cast<int>(std::lround(guess))), lo, hi);
    // Known candidates: the lowest meeting the target and the highest below
    // it missing, so that nothing between them is evaluated.
    std::optional<int> pass;
    std::optional<int> fail;
    for (const auto& [q, candidate] : cache_) {
      if (!pass && *candidate.score >= *goal_.target) pass = q;
    }
    for (const auto& [q, candidate] : cache_) {
      if (*candidate.score < *goal_.target && (!pass || q < *pass)) fail = q;
    }
    if (pass || fail) {
      if (pass.value_or(hi + 1) - fail.value_or(lo - 1) <= 1) return pass.value_or(hi);
      quality = next_move(pass, fail, 0);
    }
    int same_side = 0;  // moves in a row with the same outcome
    bool last = false;
    for (int moves = 0;; ++moves) {
      const bool met = meets(quality);
      same_side = moves > 0 && met == last ? same_side + 1 : 0;
      last = met;
      (met ? pass : fail) = quality;
      if (pass.value_or(hi + 1) - fail.value_or(lo - 1) <= 1) break;
      quality = next_move(pass, fail, same_side);
    }
    return pass.value_or(hi);
  }

  // The lowest quality predicted to meet the target, inside the bracket;
  // halving instead when the predictions keep landing on one side of it (a
  // bent curve).
  int next_move(const std::optional<int>& pass, const std::optional<int>& fail, int same_side) {
    const int below = fail.value_or(goal_.lo - 1);
    const int above = pass.value_or(goal_.hi + 1);
    int next = static_cast<int>(std::ceil(predict(pass, fail)));
    if (pass && fail && same_side >= 2) next = below + (above - below) / 2;
    return std::clamp(next, below + 1, above - 1);
  }

  // The highest quality up to `top` whose bytes fit, if any does.
  std::optional<int> size_quality(int top) {
    if (fits(top)) return top;
    // The bracket starts from what the target search already encoded; `ok`
    // below the range means nothing is known to fit yet.
    int ok = goal_.lo - 1;
    int bad = top;
    for (const auto& [quality, candidate] : cache_) {
      const std::size_t size = known_size(candidate);
      if (quality <= top && size != kUnknown && size <= *goal_.max_bytes) ok = quality;
    }
    for (const auto& [quality, candidate] : cache_) {
      const std::size_t size = known_size(candidate);
      if (quality > ok && quality < bad && size != kUnknown && size > *goal_.max_bytes) bad = quality;
    }
    while (bad - ok > 1) {
      const int middle = ok + (bad - ok) / 2;
      (fits(middle) ? ok : bad) = middle;
      keep_decoded_only(ok);
    }
    for (auto it = cache_.rbegin(); it != cache_.rend(); ++it) {
      const std::size_t size = known_size(it->second);
      if (it->first <= top && size != kUnknown && size <= *goal_.max_bytes) return it->first;
    }
    return std::nullopt;
  }

  bool fits(int quality) { return final_bytes(quality).size() <= *goal_.max_bytes; }

  SearchResult result(int quality) {
    SearchResult result;
    result.quality = quality;
    result.score = score(quality);
    result.bytes = final_bytes(quality);
    result.encoded_size = evaluate(quality).bytes.size();
    result.target_met = !goal_.target || result.score >= *goal_.target;
    result.size_met = !goal_.max_bytes || result.bytes.size() <= *goal_.max_bytes;
    result.encodes = encodes_;
    result.scores = scores_;
    result.finishes = finishes_;
    return result;
  }

 private:
  struct Evaluated {
    std::vector<std::uint8_t> bytes;
    Image decoded;  // dropped once scored
    std::optional<double> score;
    std::optional<std::vector<std::uint8_t>> finished;
  };

  static constexpr std::size_t kUnknown = static_cast<std::size_t>(-1);

  // The size written for a candidate, kUnknown while not finished.
  std::size_t known_size(const Evaluated& candidate) const {
    if (!finish_) return candidate.bytes.size();
    return candidate.finished ? candidate.finished->size() : kUnknown;
  }

  const std::vector<std::uint8_t>& final_bytes(int quality) {
    Evaluated& candidate = evaluate(quality);
    if (!finish_) return candidate.bytes;
    if (!candidate.finished) {
      throw_if_interrupted();
      candidate.finished = finish_(candidate.bytes);
      ++finishes_;
    }
    return *candidate.finished;
  }

  // Where the score is expected to reach the target: on the line through the
  // two evaluated qualities nearest the crossing, or with the goal's slope
  // from the one evaluated so far (or when the scores do not rise).
  double predict(const std::optional<int>& pass, const std::optional<int>& fail) {
    const int anchor = fail ? *fail : *pass;
    std::optional<int> other;
    if (pass && fail) {
      other = *pass;
    } else if (fail) {
      // Nothing meets the target yet: the next evaluated below.
      auto it = cache_.find(*fail);
      if (it != cache_.begin()) other = std::prev(it)->first;
    } else {
      auto it = std::next(cache_.find(*pass));
      if (it != cache_.end() && it->second.score) other = it->first;
    }
    const double at = score(anchor);
    double slope = goal_.slope;
    if (other) {
      const double rise = (score(*other) - at) / (*other - anchor);
      if (rise > 0) slope = rise;
    }
    const double move = (*goal_.target - at) / slope;
    if (pass && fail) return anchor + move;
    // Beyond what was evaluated a curve bends away from the line: moves grow
    // at most twofold.
    const double most = other ? 2.0 * std::abs(*other - anchor) : kFirstMove;
    return anchor + std::clamp(move, -most, most);
  }

  Evaluated& evaluate(int quality) {
    auto it = cache_.find(quality);
    if (it == cache_.end()) {
      // A stop request ends the search between encodes.
      throw_if_interrupted();
      Candidate candidate = encode_(quality);
      ++encodes_;
      it = cache_.emplace(quality, Evaluated{std::move(candidate.bytes), std::move(candidate.decoded), {}, {}}).first;
    }
    return it->second;
  }

  double score(int quality) {
    Evaluated& candidate = evaluate(quality);
    // Neighbouring qualities can give the same file (jpegli's scale has such
    // steps): its score is known.
    for (const auto& [other, seen] : cache_) {
      if (!candidate.score && seen.score && other != quality && seen.bytes == candidate.bytes) {
        candidate.score = seen.score;
        candidate.decoded = Image{};
      }
    }
    if (!candidate.score) {
      throw_if_interrupted();
      // Dropped by a size search that did not expect this answer: made again.
      if (candidate.decoded.width == 0) {
        candidate.decoded = encode_(quality).decoded;
        ++encodes_;
      }
      candidate.score = score_(candidate.decoded);
      ++scores_;
      candidate.decoded = Image{};
    }
    return *candidate.score;
  }

  bool meets(int quality) { return score(quality) >= *goal_.target; }

  // A size search scores only its answer: the best that fits so far, or the
  // range's bottom when nothing does. Other candidates' decoded images go,
  // so that memory does not grow with the encodes (one image each).
  void keep_decoded_only(int best) {
    for (auto& [quality, candidate] : cache_) {
      if (quality != best && quality != goal_.lo) candidate.decoded = Image{};
    }
  }

  const Encoder& encode_;
  const Scorer& score_;
  const QualityGoal& goal_;
  const Finisher& finish_;
  std::map<int, Evaluated> cache_;
  int encodes_ = 0;
  int scores_ = 0;
  int finishes_ = 0;
};

}  // namespace

QualityGoal quality_goal(std::optional<double> target, std::optional<std::uint64_t> max_size) {
  QualityGoal goal;
  goal.target = target;
  if (max_size) {
    goal.max_bytes =
        static_cast<std::size_t>(std::min<std::uint64_t>(*max_size, std::numeric_limits<std::size_t>::max()));
  }
  return goal;
}

SearchResult search_quality(const Encoder& encode, const Scorer& score, const QualityGoal& goal,
                            const Finisher& finish, std::vector<KnownCandidate> known) {
  if (goal.lo > goal.hi) {
    throw CompressError(ErrorKind::InvalidValue, "quality search: the range " + std::to_string(goal.lo) + ".." +
                                                     std::to_string(goal.hi) + " is empty");
  }
  if (goal.target && std::isnan(*goal.target)) {
    throw CompressError(ErrorKind::InvalidValue, "quality search: the target score is not a number");
  }
  Search search(encode, score, goal, finish, std::move(known));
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

SearchResult search_quality(const Encoder& encode, const Ssimulacra2& original, const QualityGoal& goal,
                            const Finisher& finish, std::vector<KnownCandidate> known) {
  return search_quality(
      encode, [&original](const Image& decoded) { return original.score(decoded); }, goal, finish,
      std::move(known));
}

}  // namespace compressor
