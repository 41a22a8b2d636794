// SPDX-License-Identifier: BSD-3-Clause
#include <compressor/Errors.hpp>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <limits>
#include <set>
#include <vector>

#include "codecs/Codecs.hpp"
#include "TestSupport.hpp"
#include "metric/Ssimulacra2.hpp"
#include "target/JpegTarget.hpp"
#include "target/QualitySearch.hpp"

namespace {

using compressor::Candidate;
using compressor::Image;
using compressor::QualityGoal;
using compressor::SearchResult;

// A fake encoder whose candidate at quality q is 100 + 10 q^1.5 bytes long
// and "decodes" to a 1x1 image holding q, which the fake scorer maps to a
// score through `curve`. Every call is logged.
struct Fake {
  std::function<double(int)> curve = [](int q) { return 100.0 * (1.0 - std::exp(-q / 25.0)); };
  std::vector<int> calls;

  static std::size_t size(int q) { return static_cast<std::size_t>(100 + 10 * std::pow(q, 1.5)); }

  SearchResult run(const QualityGoal& goal, const compressor::Finisher& finish = {}) {
    calls.clear();
    const auto encode = [this](int q) {
      calls.push_back(q);
      Candidate c;
      c.bytes.assign(size(q), static_cast<std::uint8_t>(q));
      c.decoded.width = c.decoded.height = 1;
      c.decoded.pixels.assign(3, static_cast<std::uint8_t>(q));
      return c;
    };
    const auto score = [this](const Image& decoded) { return curve(decoded.pixels[0]); };
    return compressor::search_quality(encode, score, goal, finish);
  }
};

QualityGoal goal(std::optional<double> target, std::optional<std::size_t> max_bytes) {
  QualityGoal g;
  g.target = target;
  g.max_bytes = max_bytes;
  return g;
}

void expect_candidate(const SearchResult& r, const Fake& fake, int quality) {
  EXPECT_EQ(r.quality, quality);
  EXPECT_EQ(r.score, fake.curve(quality));
  EXPECT_EQ(r.bytes, std::vector<std::uint8_t>(Fake::size(quality), static_cast<std::uint8_t>(quality)));
  EXPECT_EQ(r.encodes, static_cast<int>(fake.calls.size()));
  EXPECT_EQ(std::set<int>(fake.calls.begin(), fake.calls.end()).size(), fake.calls.size()) << "an encode repeated";
}

// Every target from 1 to 99.5: the lowest quality that reaches it, found by
// brute force, never lower for a higher target, in few encodes.
TEST(QualitySearch, TargetGivesTheLowestQualityThatReachesIt) {
  Fake fake;
  int previous = 0;
  int most_encodes = 0;
  for (double target = 1; target <= 98.1; target += 0.5) {
    int lowest = 1;
    while (fake.curve(lowest) < target) ++lowest;
    const SearchResult r = fake.run(goal(target, std::nullopt));
    SCOPED_TRACE(target);
    expect_candidate(r, fake, lowest);
    EXPECT_TRUE(r.target_met);
    EXPECT_TRUE(r.size_met);
    EXPECT_GE(r.quality, previous);
    previous = r.quality;
    most_encodes = std::max(most_encodes, r.encodes);
  }
  EXPECT_LE(most_encodes, 10);
}

TEST(QualitySearch, UnreachableTargetGivesTheHighestQuality) {
  Fake fake;
  for (const double target : {99.0, 100.0, 1e300, std::numeric_limits<double>::infinity()}) {
    const SearchResult r = fake.run(goal(target, std::nullopt));
    expect_candidate(r, fake, 100);
    EXPECT_FALSE(r.target_met);
  }
  // A target every quality meets: the lowest.
  const SearchResult r = fake.run(goal(-5.0, std::nullopt));
  expect_candidate(r, fake, 1);
  EXPECT_TRUE(r.target_met);
}

// Scores that dip below the target above a quality that meets it: whatever
// the search evaluates, it returns the lowest evaluated candidate that meets
// the target, never one below it.
TEST(QualitySearch, BlipsNeverYieldACandidateBelowTheTarget) {
  Fake fake;
  for (int blip = 30; blip <= 90; blip += 3) {
    fake.curve = [blip](int q) { return q == blip || q == blip + 1 ? q - 20.0 : static_cast<double>(q); };
    for (const double target : {40.0, 55.5, 70.0, 85.0}) {
      const SearchResult r = fake.run(goal(target, std::nullopt));
      SCOPED_TRACE(testing::Message() << "blip " << blip << " target " << target);
      EXPECT_GE(r.score, target);
      EXPECT_TRUE(r.target_met);
      for (const int q : fake.calls) {
        if (fake.curve(q) >= target) {
          EXPECT_LE(r.quality, q);
        }
      }
    }
  }
}

// Qualities that give the same file (pairs here, as on jpegli's scale) are
// scored once: each distinct file at most one score, and the answer is the
// brute-force lowest that meets the target.
TEST(QualitySearch, EqualFilesAreScoredOnce) {
  const auto file = [](int q) { return std::vector<std::uint8_t>(static_cast<std::size_t>(q / 2 + 1), 7); };
  const auto curve = [](int q) { return static_cast<double>(q / 2 * 2); };
  for (const double target : {20.0, 41.0, 70.0, 99.0}) {
    std::vector<std::size_t> scored;  // sizes of the files scored
    const auto encode = [&](int q) {
      Candidate c;
      c.bytes = file(q);
      c.decoded.width = c.decoded.height = 1;
      c.decoded.pixels.assign(3, static_cast<std::uint8_t>(q));
      return c;
    };
    const auto score = [&](const Image& decoded) {
      scored.push_back(file(decoded.pixels[0]).size());
      return curve(decoded.pixels[0]);
    };
    int lowest = 1;
    while (curve(lowest) < target) ++lowest;
    // Starting on the answer's twin, the search evaluates both.
    QualityGoal g = goal(target, std::nullopt);
    g.start = std::min(lowest + 1, 100);
    const SearchResult r = compressor::search_quality(encode, score, g);
    SCOPED_TRACE(target);
    EXPECT_EQ(r.quality, lowest);
    EXPECT_EQ(r.scores, static_cast<int>(scored.size()));
    EXPECT_EQ(std::set<std::size_t>(scored.begin(), scored.end()).size(), scored.size()) << "a file scored twice";
  }
}

// A candidate known before the search is never encoded again, counts in
// neither encodes nor scores, and its finished bytes are the result's when
// it is the answer.
TEST(QualitySearch, KnownCandidateIsTakenAsEvaluated) {
  Fake fake;
  for (const int at : {20, 31, 32, 60}) {
    const SearchResult plain = fake.run(goal(70.0, std::nullopt));
    std::vector<int> calls;
    const auto encode = [&](int q) {
      calls.push_back(q);
      Candidate c;
      c.bytes.assign(Fake::size(q), static_cast<std::uint8_t>(q));
      c.decoded.width = c.decoded.height = 1;
      c.decoded.pixels.assign(3, static_cast<std::uint8_t>(q));
      return c;
    };
    const auto score = [&](const Image& decoded) { return fake.curve(decoded.pixels[0]); };
    const compressor::Finisher halve = [](const std::vector<std::uint8_t>& bytes) {
      return std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2));
    };
    compressor::KnownCandidate known;
    known.quality = at;
    known.bytes.assign(Fake::size(at), static_cast<std::uint8_t>(at));
    known.score = fake.curve(at);
    known.finished = std::vector<std::uint8_t>(3, 1);  // not what the finisher makes: shows where it came from
    QualityGoal g = goal(70.0, std::nullopt);
    g.start = at;
    const SearchResult r = compressor::search_quality(encode, score, g, halve, {known});
    SCOPED_TRACE(at);
    EXPECT_EQ(r.quality, plain.quality);
    EXPECT_EQ(std::count(calls.begin(), calls.end(), at), 0);
    EXPECT_EQ(r.encodes, static_cast<int>(calls.size()));
    EXPECT_EQ(r.scores, r.encodes);
    if (r.quality == at) {
      EXPECT_EQ(r.bytes, *known.finished);
      EXPECT_EQ(r.finishes, 0);
    } else {
      EXPECT_EQ(r.bytes.size(), Fake::size(r.quality) / 2);
    }
  }
}

TEST(QualitySearch, BudgetGivesTheHighestQualityThatFits) {
  Fake fake;
  int most_encodes = 0;
  for (std::size_t budget = Fake::size(1); budget <= Fake::size(100) + 10; budget += 37) {
    int highest = 100;
    while (highest > 1 && Fake::size(highest) > budget) --highest;
    const SearchResult r = fake.run(goal(std::nullopt, budget));
    SCOPED_TRACE(budget);
    expect_candidate(r, fake, highest);
    EXPECT_LE(r.bytes.size(), budget);
    EXPECT_TRUE(r.size_met);
    EXPECT_TRUE(r.target_met);
    most_encodes = std::max(most_encodes, r.encodes);
  }
  EXPECT_LE(most_encodes, 8);

  const SearchResult none = fake.run(goal(std::nullopt, Fake::size(1) - 1));
  expect_candidate(none, fake, 1);
  EXPECT_FALSE(none.size_met);
}

TEST(QualitySearch, TargetAndBudgetTogether) {
  Fake fake;
  // 70 is first reached at quality 31.
  ASSERT_LT(fake.curve(30), 70.0);
  ASSERT_GE(fake.curve(31), 70.0);
  struct Case {
    std::size_t budget;
    int quality;
    bool target_met;
    bool size_met;
  };
  for (const Case& c : {Case{Fake::size(31), 31, true, true}, Case{Fake::size(100), 31, true, true},
                        Case{Fake::size(31) - 1, 30, false, true}, Case{Fake::size(12), 12, false, true},
                        Case{Fake::size(1), 1, false, true}, Case{Fake::size(1) - 1, 1, false, false}}) {
    const SearchResult r = fake.run(goal(70.0, c.budget));
    SCOPED_TRACE(c.budget);
    expect_candidate(r, fake, c.quality);
    EXPECT_EQ(r.target_met, c.target_met);
    EXPECT_EQ(r.size_met, c.size_met);
    if (r.size_met) {
      EXPECT_LE(r.bytes.size(), c.budget);
    }
  }
}

TEST(QualitySearch, NoGoalGivesTheHighestQualityAndARangeMustHoldOne) {
  Fake fake;
  const SearchResult r = fake.run(goal(std::nullopt, std::nullopt));
  expect_candidate(r, fake, 100);
  EXPECT_TRUE(r.target_met && r.size_met);
  EXPECT_EQ(r.encodes, 1);

  QualityGoal narrow = goal(50.0, std::nullopt);
  narrow.lo = narrow.hi = 7;
  expect_candidate(fake.run(narrow), fake, 7);

  QualityGoal empty = goal(50.0, std::nullopt);
  empty.lo = 60;
  empty.hi = 59;
  const QualityGoal nan = goal(std::nan(""), std::nullopt);
  for (const auto& [bad, message] : {std::pair{empty, "quality search: the range 60..59 is empty"},
                                     {nan, "quality search: the target score is not a number"}}) {
    try {
      fake.run(bad);
      FAIL() << "no error";
    } catch (const compressor::CompressError& e) {
      EXPECT_STREQ(e.what(), message);
      EXPECT_EQ(e.kind(), compressor::ErrorKind::InvalidValue);
    }
    EXPECT_TRUE(fake.calls.empty());
  }
}

// A finisher (here: halving the bytes) decides the sizes compared with a
// budget and the result's bytes, and runs only where those are needed.
TEST(QualitySearch, FinishedSizesCountAndOnlyThoseNeededAreFinished) {
  Fake fake;
  int finished = 0;
  const compressor::Finisher halve = [&finished](const std::vector<std::uint8_t>& bytes) {
    ++finished;
    return std::vector<std::uint8_t>(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(bytes.size() / 2));
  };
  const auto half = [](int q) { return Fake::size(q) / 2; };

  SearchResult r = fake.run(goal(70.0, std::nullopt), halve);
  EXPECT_EQ(r.quality, 31);
  EXPECT_EQ(r.bytes.size(), half(31));
  EXPECT_EQ(r.encoded_size, Fake::size(31));
  EXPECT_EQ(r.finishes, 1);
  EXPECT_EQ(finished, 1);
  EXPECT_EQ(r.scores, r.encodes);

  for (const int q : {5, 31, 64, 100}) {
    finished = 0;
    r = fake.run(goal(std::nullopt, half(q)), halve);
    SCOPED_TRACE(q);
    EXPECT_EQ(r.quality, q);
    EXPECT_EQ(r.bytes.size(), half(q));
    EXPECT_TRUE(r.size_met);
    EXPECT_EQ(r.finishes, finished);
    EXPECT_LE(r.finishes, r.encodes);
  }
  // Over a budget only the finished size counts.
  r = fake.run(goal(70.0, half(31)), halve);
  EXPECT_EQ(r.quality, 31);
  EXPECT_TRUE(r.size_met && r.target_met);
}

// The lossless pass keeps the decoded pixels, so the JPEG search scores
// candidates before it; its result is still what -q gives at that quality.
TEST(QualitySearch, JpegCandidatesScoreAsTheirLosslessPass) {
  const Image photo = compressor::decode_jpeg(testing_support::read_bytes(std::filesystem::path(IMGSLIM_SOURCE_DIR) / "samples/photo.jpg"));
  for (const int q : {20, 75, 95}) {
    const std::vector<std::uint8_t> encoded = compressor::encode_jpeg(photo, {q, false});
    EXPECT_EQ(compressor::decode_jpeg(encoded).pixels,
              compressor::decode_jpeg(compressor::optimize_jpeg(encoded)).pixels) << q;
  }
  const SearchResult r = compressor::search_jpeg_quality(photo, {}, 80.0, std::nullopt);
  const std::vector<std::uint8_t> fixed = compressor::optimize_jpeg(compressor::encode_jpeg(photo, {r.quality, false}));
  EXPECT_EQ(r.bytes, fixed);
  EXPECT_EQ(r.score, compressor::Ssimulacra2(photo).score(compressor::decode_jpeg(fixed)));
  EXPECT_EQ(r.finishes, 1);
  EXPECT_EQ(r.scores, r.encodes);
}

// The real encoder on the sample photograph: the result is exactly what
// encoding at the found quality gives, its score is the full-size score of
// those bytes, and one quality less misses the target.
TEST(QualitySearch, RealJpegResultIsTheEncodeAtTheFoundQuality) {
  const Image photo = compressor::decode_jpeg(testing_support::read_bytes(std::filesystem::path(IMGSLIM_SOURCE_DIR) / "samples/photo.jpg"));
  const compressor::Ssimulacra2 original(photo);
  const auto encode = [&photo](int q) {
    Candidate c;
    c.bytes = compressor::optimize_jpeg(compressor::encode_jpeg(photo, {q, false}));
    c.decoded = compressor::decode_jpeg(c.bytes);
    return c;
  };
  for (const double target : {60.0, 70.0, 80.0, 90.0}) {
    QualityGoal g;
    g.target = target;
    const SearchResult r = compressor::search_quality(encode, original, g);
    SCOPED_TRACE(target);
    std::printf("target %.0f: quality %d, score %.3f, %zu bytes, %d encodes\n", target, r.quality, r.score,
                r.bytes.size(), r.encodes);
    ASSERT_TRUE(r.target_met);
    const Candidate direct = encode(r.quality);
    EXPECT_EQ(r.bytes, direct.bytes);
    EXPECT_EQ(r.score, original.score(direct.decoded));
    EXPECT_GE(r.score, target);
    if (r.quality > 1) {
      EXPECT_LT(original.score(encode(r.quality - 1).decoded), target);
    }
  }
}

// With a target alone at most 75, mozjpeg is probed only where jpegli's
// lossless pass took more than 15% off its result: not on the garden photo
// at 60, whose search is then jpegli's alone; above 75, on a smooth picture
// and on drawn shapes, it is, and on the smooth picture mozjpeg wins. One
// lossless pass for each encoder's answer, the probe's own only where its
// size decided.
TEST(QualitySearch, MozjpegIsProbedWhereTheLosslessPassTookMuchOffJpegli) {
  const std::filesystem::path samples = std::filesystem::path(IMGSLIM_SOURCE_DIR) / "samples";
  const Image garden = compressor::decode_jpeg(testing_support::read_bytes(samples / "garden.jpeg"));
  const Image shapes = compressor::decode_png(testing_support::read_bytes(samples / "shapes.png"), compressor::Channels::rgb);
  const Image smooth = testing_support::make_picture(192, 128);
  using compressor::JpegEncoder;
  struct Case {
    const char* name;
    const Image* image;
    double target;
    bool probed;
    JpegEncoder kept;
  };
  for (const Case& c : {Case{"garden", &garden, 60, false, JpegEncoder::jpegli},
                        Case{"garden", &garden, 80, true, JpegEncoder::jpegli},
                        Case{"smooth", &smooth, 70, true, JpegEncoder::mozjpeg},
                        Case{"shapes", &shapes, 60, true, JpegEncoder::jpegli}}) {
    SCOPED_TRACE(testing::Message() << c.name << " at " << c.target);
    const compressor::JpegSearch both = compressor::search_jpeg(*c.image, {}, c.target, std::nullopt, std::nullopt);
    const compressor::JpegSearch jpegli = compressor::search_jpeg(*c.image, {}, c.target, std::nullopt, JpegEncoder::jpegli);
    ASSERT_TRUE(jpegli.found.target_met);
    EXPECT_TRUE(both.found.target_met);
    EXPECT_EQ(both.encoder, c.kept);
    EXPECT_EQ(jpegli.found.finishes, 1);
    EXPECT_EQ(both.found.finishes, c.probed ? 2 : 1);
    if (c.probed) {
      EXPECT_GT(both.found.encodes, jpegli.found.encodes);
    } else {
      EXPECT_EQ(both.found.encodes, jpegli.found.encodes);
      EXPECT_EQ(both.found.bytes, jpegli.found.bytes);
    }
    if (c.kept == JpegEncoder::mozjpeg) {
      EXPECT_LT(both.found.bytes.size(), jpegli.found.bytes.size());
    }
  }
}

}  // namespace
