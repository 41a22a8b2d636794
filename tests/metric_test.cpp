// SPDX-License-Identifier: BSD-3-Clause
#include <compressor/Errors.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "codecs/Codecs.hpp"
#include "Crafted.hpp"
#include "TestSupport.hpp"
#include "metric/Ssimulacra2.hpp"

namespace {

using compressor::Image;
using compressor::ImageError;
using compressor::Ssimulacra2;
namespace fs = std::filesystem;

const fs::path kDir = fs::path(IMGSLIM_TEST_DATA) / "metric";

// The fixtures' samples as stored: the tool reads them as sRGB.
Image load(const std::string& name) {
  return testing_support::drop_alpha(testing_support::png_as_stored(testing_support::read_bytes(kDir / name)));
}

// One row of scores.tsv: two fixture names and the score the reference tool gave them.
struct Pair {
  std::string reference;
  std::string distorted;
  double score = 0;
};

// Fields are split at white space, so file names can't contain any. A line that doesn't parse is
// skipped and a missing file gives an empty list; neither reports an error here, so callers check
// the count.
std::vector<Pair> reference_scores() {
  std::ifstream in(kDir / "scores.tsv");
  std::string line;
  std::getline(in, line);  // header
  std::vector<Pair> pairs;
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    Pair pair;
    if (fields >> pair.reference >> pair.distorted >> pair.score) pairs.push_back(pair);
  }
  return pairs;
}

TEST(Ssimulacra2, AgreesWithTheReferenceTool) {
  const std::vector<Pair> pairs = reference_scores();
  // Catches a missing file or skipped rows, and keeps the mean below from dividing by zero.
  ASSERT_EQ(pairs.size(), 19u);
  double max_diff = 0;
  double sum_diff = 0;
  for (const Pair& pair : pairs) {
    const double ours = compressor::ssimulacra2(load(pair.reference), load(pair.distorted));
    const double diff = ours - pair.score;
    std::printf("%-10s %-15s ours %12.8f tool %12.8f diff %+.6f\n", pair.reference.c_str(), pair.distorted.c_str(),
                ours, pair.score, diff);
    // The bound is absolute, in points of the score. The line printed above shows the actual
    // difference even when the check passes.
    EXPECT_NEAR(ours, pair.score, 0.5) << pair.reference << " " << pair.distorted;
    max_diff = std::max(max_diff, std::abs(diff));
    sum_diff += std::abs(diff);
  }
  std::printf("max |diff| %.6f, mean |diff| %.6f\n", max_diff, sum_diff / static_cast<double>(pairs.size()));
}

// Scores have to be equal to the last bit, not just close: a metric kept for many candidates must
// give what a fresh one gives for each pair. Scoring several in a row also shows that no score
// leaves anything behind for the next.
TEST(Ssimulacra2, OneReferenceScoresManyCandidatesAsThePairFunctionDoes) {
  const Image reference = load("ref3.png");
  const Ssimulacra2 metric(reference);
  EXPECT_EQ(metric.width(), 320u);
  EXPECT_EQ(metric.height(), 240u);
  for (const char* name : {"ref3-q20.png", "ref3-blur.png", "ref3-q85.png"}) {
    const Image distorted = load(name);
    EXPECT_EQ(metric.score(distorted), compressor::ssimulacra2(reference, distorted)) << name;
  }
  EXPECT_EQ(metric.score(reference), 100.0);
}

// Each score borrows its own scratch planes: scores running at once on one
// reference, streamed or prepared, give what they give one by one.
TEST(Ssimulacra2, ScoresOnSeveralThreadsAtOnceAsOneByOne) {
  for (const bool prepare : {false, true}) {
    SCOPED_TRACE(prepare ? "prepared" : "streamed");
    // The loaded image is a temporary and is gone before the first score, so the metric can't
    // depend on the caller keeping the original.
    const Ssimulacra2 metric(load("ref4.png"), prepare);
    std::vector<Image> candidates;
    std::vector<double> expected;
    for (const char* name : {"ref4-q20.png", "ref4-q50.png", "ref4-q85.png", "ref4-blur.png"}) {
      candidates.push_back(load(name));
      // The expected values are taken one by one, before any thread starts.
      expected.push_back(metric.score(candidates.back()));
    }
    // Three threads for each of the four candidates, twelve in all, so the same candidate is also
    // scored by several at once. The vector gets its full size up front and each thread writes
    // only its own element, so no lock is needed.
    std::vector<double> got(candidates.size() * 3);
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < got.size(); ++i) {
      // i is captured by value because the loop goes on changing it while the threads run; the
      // rest is shared by reference and outlives the joins.
      threads.emplace_back([&, i] { got[i] = metric.score(candidates[i % candidates.size()]); });
    }
    for (std::thread& t : threads) t.join();
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], expected[i % candidates.size()]) << i;
  }
}

// The sizes differ but the pixel counts are equal, 64x48 against 48x64, so comparing buffer
// lengths would not notice. The message gives width before height, reference first.
TEST(Ssimulacra2, RefusesMismatchedImages) {
  const Image a = testing_support::make_picture(64, 48);
  const Image b = testing_support::make_picture(48, 64);
  try {
    (void)compressor::ssimulacra2(a, b);
    FAIL() << "no error";
  } catch (const ImageError& e) {
    EXPECT_STREQ(e.what(), "ssimulacra2: the images differ in size (64x48 and 48x64)");
  }
  Image grey = testing_support::make_picture(16, 16);
  // Only the channel count changes, the samples stay as they were. The constructor itself has to
  // refuse it, before any score.
  grey.channels = 1;
  EXPECT_THROW(Ssimulacra2{grey}, ImageError);
}

// Each pixel repeated along a side under 8 pixels, to 8 or more.
Image repeated(const Image& image, std::uint32_t fx, std::uint32_t fy) {
  // make_picture only supplies an image of the right size and channel count; the loops overwrite
  // every sample.
  Image out = testing_support::make_picture(image.width * fx, image.height * fy, image.channels);
  const std::size_t c = static_cast<std::size_t>(image.channels);
  for (std::uint32_t y = 0; y < out.height; ++y) {
    for (std::uint32_t x = 0; x < out.width; ++x) {
      for (std::size_t k = 0; k < c; ++k) {
        // Integer division picks the source pixel: with fy = 2, output rows 0 and 1 both read row
        // 0, and rows 2 and 3 read row 1.
        out.pixels[(std::size_t{y} * out.width + x) * c + k] =
            image.pixels[(std::size_t{y / fy} * image.width + x / fx) * c + k];
      }
    }
  }
  return out;
}

// Images with a side under 8 pixels are scored as the same image with that
// side's pixels repeated to 8 or more: a score, and the one of the enlarged pair.
TEST(Ssimulacra2, TinyImagesAreScoredWithTheirPixelsRepeated) {
  struct Case {
    std::uint32_t w, h, fx, fy;
  };
  // Each factor is the smallest that brings its side to 8 or more: 1 becomes 8, 5 becomes 10, 7
  // becomes 14 and 3 becomes 9. Sides that are already long enough keep a factor of 1.
  for (const Case& c : {Case{1, 1, 8, 8}, Case{8, 5, 1, 2}, Case{7, 64, 2, 1}, Case{3, 9, 3, 1}, Case{1, 2000, 8, 1}}) {
    const Image image = testing_support::make_picture(c.w, c.h);
    Image noisy = image;
    for (std::size_t i = 0; i < noisy.pixels.size(); i += 2) noisy.pixels[i] ^= 0x20;
    const Ssimulacra2 metric(image);
    // The metric reports the size it was given, not the enlarged one.
    EXPECT_EQ(metric.width(), c.w);
    EXPECT_EQ(metric.score(image), 100.0) << c.w << "x" << c.h;
    const double score = metric.score(noisy);
    EXPECT_LT(score, 99.0) << c.w << "x" << c.h;
    EXPECT_EQ(score, compressor::ssimulacra2(repeated(image, c.fx, c.fy), repeated(noisy, c.fx, c.fy)))
        << c.w << "x" << c.h;
  }
}

// Sizes with odd sides and down to the smallest, where fewer than six
// scales exist: identical images score 100, a distortion less.
TEST(Ssimulacra2, ScoresEverySizeFromTheSmallest) {
  for (const auto& [w, h] : {std::pair{8u, 8u}, {9u, 200u}, {137u, 31u}, {255u, 257u}}) {
    const Image image = testing_support::make_picture(w, h);
    Image noisy = image;
    // Flipping this bit moves a sample by 16 up or down. As 7 shares no factor with the channel
    // count, the changes fall on each channel in turn.
    for (std::size_t i = 0; i < noisy.pixels.size(); i += 7) noisy.pixels[i] ^= 0x10;
    const Ssimulacra2 metric(image);
    EXPECT_EQ(metric.score(image), 100.0) << w << "x" << h;
    const double score = metric.score(noisy);
    // Checked on its own because minus infinity would pass the upper bound below.
    EXPECT_TRUE(std::isfinite(score)) << w << "x" << h;
    EXPECT_LT(score, 99.0) << w << "x" << h;
  }
}

TEST(Ssimulacra2, TransparentPixelsDoNotCountAndVisibleAlphaDoes) {
  const Image reference = testing_support::make_picture(64, 64, 4);
  const Ssimulacra2 metric(reference);
  EXPECT_EQ(metric.score(reference), 100.0);

  // Colours under alpha 0 are invisible over either background.
  Image hidden = reference;
  Image shown = reference;
  // Steps a whole pixel at a time, with alpha at offset 3. Both copies become fully transparent,
  // and one also has its first channel inverted, 10 becoming 245, so they differ only in colours
  // that can't be seen.
  for (std::size_t i = 0; i < hidden.pixels.size(); i += 4) {
    hidden.pixels[i + 3] = 0;
    shown.pixels[i + 3] = 0;
    shown.pixels[i] = static_cast<std::uint8_t>(255 - shown.pixels[i]);
  }
  EXPECT_EQ(compressor::ssimulacra2(hidden, shown), 100.0);

  // Alpha lost: opaque where the reference fades out.
  Image opaque = reference;
  for (std::size_t i = 0; i < opaque.pixels.size(); i += 4) opaque.pixels[i + 3] = 255;
  EXPECT_LT(metric.score(opaque), 50.0);
}

// A prepared original gives every candidate the score an unprepared one
// gives, to the bit: the tool's pairs, alpha over both backgrounds, an
// opaque original against a candidate with alpha, odd and tiny sizes.
TEST(Ssimulacra2, PreparedOriginalScoresAsTheUnpreparedOne) {
  struct Case {
    std::string name;
    Image reference;
    std::vector<Image> candidates;
  };
  std::vector<Case> cases;
  for (const Pair& pair : reference_scores()) {
    // A new case starts whenever the reference name changes, so neighbouring rows share one case
    // and their reference is loaded once. The empty check has to come first, as back() needs an
    // element.
    if (cases.empty() || cases.back().name != pair.reference) cases.push_back({pair.reference, load(pair.reference), {}});
    cases.back().candidates.push_back(load(pair.distorted));
  }
  const auto noisy = [](const Image& image, std::size_t step) {
    Image out = image;
    // Flipping these two bits moves a sample by 8 or by 24. In four-channel images a step of 7
    // reaches alpha too, while a step of 2 touches only the first and third channels.
    for (std::size_t i = 0; i < out.pixels.size(); i += step) out.pixels[i] ^= 0x18;
    return out;
  };
  for (const auto& [w, h, channels] : {std::tuple{64u, 64u, 4}, {1u, 1u, 3}, {7u, 64u, 3}, {3u, 9u, 4}, {8u, 8u, 3},
                                       {137u, 31u, 3}, {255u, 257u, 4}}) {
    const Image image = testing_support::make_picture(w, h, channels);
    cases.push_back({std::to_string(w) + "x" + std::to_string(h) + "x" + std::to_string(channels), image,
                     {image, noisy(image, 7), noisy(image, 2)}});
  }
  {
    const Image opaque = testing_support::make_picture(40, 30, 3);
    Image with_alpha = testing_support::make_picture(40, 30, 4);
    // The cast wraps, so alpha runs 0, 4, 8 up to 252 and starts again every 64 pixels, covering
    // transparent to nearly opaque.
    for (std::size_t i = 0; i < with_alpha.pixels.size(); i += 4) with_alpha.pixels[i + 3] = static_cast<std::uint8_t>(i);
    cases.push_back({"opaque against alpha", opaque, {with_alpha}});
  }
  // The sizes above give seven cases and the alpha pair one, so at least four must come from the
  // tool's fixtures; an unread score file fails here.
  ASSERT_GE(cases.size(), 12u);
  for (const Case& c : cases) {
    const Ssimulacra2 plain(c.reference);
    const Ssimulacra2 prepared(c.reference, true);
    EXPECT_EQ(prepared.width(), c.reference.width);
    EXPECT_EQ(prepared.height(), c.reference.height);
    for (std::size_t i = 0; i < c.candidates.size(); ++i) {
      // Equality is exact, so preparing the original may change how the work is done but not one
      // bit of the result.
      EXPECT_EQ(prepared.score(c.candidates[i]), plain.score(c.candidates[i])) << c.name << " candidate " << i;
    }
  }
}

}  // namespace
