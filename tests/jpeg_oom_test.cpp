// SPDX-License-Identifier: BSD-3-Clause
// The JPEG encoder's output buffer failing to grow. A program of its own:
// it replaces operator new to fail on request.

#include <compressor/ImageCompressor.hpp>

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <exception>
#include <limits>
#include <new>

#include "codecs/Codecs.hpp"

namespace {
std::atomic<std::size_t> fail_from{std::numeric_limits<std::size_t>::max()};
}  // namespace

void* operator new(std::size_t size) {
  if (size >= fail_from.load()) throw std::bad_alloc();
  void* p = std::malloc(size == 0 ? 1 : size);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

TEST(JpegOutOfMemory, AFailedGrowthIsAnErrorAndLeavesNoException) {
  // Noise: its JPEG needs several times the first 64 KiB of output buffer.
  compressor::Image noise;
  noise.width = noise.height = 512;
  noise.pixels.resize(std::size_t{512} * 512 * 3);
  std::uint32_t random = 1;
  for (std::uint8_t& v : noise.pixels) v = static_cast<std::uint8_t>((random = random * 1103515245u + 12345u) >> 24);

  fail_from = std::size_t{128} << 10;
  std::string what = "no error";
  try {
    compressor::encode_jpeg(noise, {.quality = 95});
  } catch (const compressor::ImageError& e) {
    what = e.what();
  }
  fail_from = std::numeric_limits<std::size_t>::max();
  EXPECT_EQ(what, "jpeg encode: Insufficient memory (case 0)");
  // The bad_alloc was handled to its end, not left current by a jump.
  EXPECT_EQ(std::current_exception(), nullptr);
  EXPECT_EQ(std::uncaught_exceptions(), 0);
  EXPECT_GT(compressor::encode_jpeg(noise, {.quality = 95}).size(), std::size_t{128} << 10);
}

}  // namespace
