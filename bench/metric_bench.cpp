// SPDX-License-Identifier: BSD-3-Clause
// Cost of the perceptual score next to the JPEG encode it would guide, per
// megapixel of samples/photo.jpg (as stored, and tiled 3x3 for a size whose
// planes no longer fit in cache).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <fstream>
#include <iterator>
#include <vector>

#include "codecs/Codecs.hpp"
#include "metric/Ssimulacra2.hpp"

namespace {

using compressor::Image;

Image photo(int tiles) {
  std::ifstream in(IMGSLIM_SOURCE_DIR "/samples/photo.jpg", std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
  const Image one = compressor::decode_jpeg(bytes);
  Image image;
  image.width = one.width * static_cast<std::uint32_t>(tiles);
  image.height = one.height * static_cast<std::uint32_t>(tiles);
  image.channels = 3;
  image.pixels.resize(std::size_t{image.width} * image.height * 3);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    for (std::uint32_t x = 0; x < image.width; ++x) {
      const std::size_t from = (std::size_t{y % one.height} * one.width + x % one.width) * 3;
      const std::size_t to = (std::size_t{y} * image.width + x) * 3;
      for (int c = 0; c < 3; ++c) image.pixels[to + c] = one.pixels[from + c];
    }
  }
  return image;
}

// Reported as "MP" (megapixels per second); its inverse is the cost per MP.
void count_pixels(benchmark::State& state, const Image& image) {
  state.counters["MP"] = benchmark::Counter(static_cast<double>(image.width) * image.height / 1e6,
                                            benchmark::Counter::kIsIterationInvariantRate);
}

// range(0): the photograph tiled n x n; range(1): 1 for a prepared original.
void BM_Score(benchmark::State& state) {
  const Image image = photo(static_cast<int>(state.range(0)));
  const compressor::Ssimulacra2 metric(image, state.range(1) != 0);
  const Image candidate = compressor::decode_jpeg(compressor::encode_jpeg(image, {80, false}));
  for (auto _ : state) benchmark::DoNotOptimize(metric.score(candidate));
  count_pixels(state, image);
}

void BM_Reference(benchmark::State& state) {
  const Image image = photo(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const compressor::Ssimulacra2 metric(image, state.range(1) != 0);
    benchmark::DoNotOptimize(&metric);
  }
  count_pixels(state, image);
}

void BM_EncodeJpeg80(benchmark::State& state) {
  const Image image = photo(static_cast<int>(state.range(0)));
  for (auto _ : state) {
    const auto jpeg = compressor::optimize_jpeg(compressor::encode_jpeg(image, {80, false}));
    benchmark::DoNotOptimize(jpeg.data());
  }
  count_pixels(state, image);
}

BENCHMARK(BM_Score)->ArgsProduct({{1, 3}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Reference)->ArgsProduct({{1, 3}, {0, 1}})->Unit(benchmark::kMillisecond);
BENCHMARK(BM_EncodeJpeg80)->Arg(1)->Arg(3)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
