// SPDX-License-Identifier: BSD-3-Clause
#include <compressor/Errors.hpp>
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "Codecs.hpp"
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

struct Pair {
  std::string reference;
  std::string distorted;
  double score = 0;
};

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
  ASSERT_EQ(pairs.size(), 19u);
  double max_diff = 0;
  double sum_diff = 0;
  for (const Pair& pair : pairs) {
    const double ours = compressor::ssimulacra2(load(pair.reference), load(pair.distorted));
    const double diff = ours - pair.score;
    std::printf("%-10s %-15s ours %12.8f tool %12.8f diff %+.6f\n", pair.reference.c_str(), pair.distorted.c_str(),
                ours, pair.score, diff);
    EXPECT_NEAR(ours, pair.score, 0.5) << pair.reference << " " << pair.distorted;
    max_diff = std::max(max_diff, std::abs(diff));
    sum_diff += std::abs(diff);
  }
  std::printf("max |diff| %.6f, mean |diff| %.6f\n", max_diff, sum_diff / static_cast<double>(pairs.size()));
}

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

TEST(Ssimulacra2, RefusesMismatchedAndTinyImages) {
  const Image a = testing_support::make_picture(64, 48);
  const Image b = testing_support::make_picture(48, 64);
  try {
    (void)compressor::ssimulacra2(a, b);
    FAIL() << "no error";
  } catch (const ImageError& e) {
    EXPECT_STREQ(e.what(), "ssimulacra2: the images differ in size (64x48 and 48x64)");
  }
  for (const auto& [w, h] : {std::pair{7u, 64u}, {64u, 7u}, {1u, 1u}}) {
    const Image tiny = testing_support::make_picture(w, h);
    try {
      const Ssimulacra2 metric(tiny);
      FAIL() << "no error";
    } catch (const ImageError& e) {
      EXPECT_EQ(std::string(e.what()), "ssimulacra2: images smaller than 8x8 pixels have no score (" +
                                           std::to_string(w) + "x" + std::to_string(h) + ")");
    }
  }
  Image grey = testing_support::make_picture(16, 16);
  grey.channels = 1;
  EXPECT_THROW(Ssimulacra2{grey}, ImageError);
}

// Sizes with odd sides and down to the smallest, where fewer than six
// scales exist: identical images score 100, a distortion less.
TEST(Ssimulacra2, ScoresEverySizeFromTheSmallest) {
  for (const auto& [w, h] : {std::pair{8u, 8u}, {9u, 200u}, {137u, 31u}, {255u, 257u}}) {
    const Image image = testing_support::make_picture(w, h);
    Image noisy = image;
    for (std::size_t i = 0; i < noisy.pixels.size(); i += 7) noisy.pixels[i] ^= 0x10;
    const Ssimulacra2 metric(image);
    EXPECT_EQ(metric.score(image), 100.0) << w << "x" << h;
    const double score = metric.score(noisy);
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

}  // namespace
