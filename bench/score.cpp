// SPDX-License-Identifier: BSD-3-Clause
// Scores a distorted image against its original, both decoded with the
// library's own decoders (PNG, JPEG, WebP, AVIF, JPEG XL):
//   score ORIGINAL DISTORTED
// Prints "SSIMULACRA2 SSIM". SSIM is the mean of the classic map (Gaussian
// window, sigma 1.5, radius 5; C1 = (0.01*255)^2, C2 = (0.03*255)^2) over
// the BT.601 luma of the pixels, without a colour profile applied. Alpha is
// kept: SSIMULACRA2 blends over two greys itself, SSIM sees the pixels over
// mid-grey, so colours under transparent pixels count for neither.
#include <compressor/Errors.hpp>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <vector>

#include "codecs/Codecs.hpp"
#include "codecs/Formats.hpp"
#include "metric/Ssimulacra2.hpp"

namespace {

compressor::Image load(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw compressor::ImageError(std::string("score: cannot open ") + path);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const auto at = [&](std::size_t offset, const char* magic) {
    const std::size_t n = std::strlen(magic);
    return bytes.size() >= offset + n && std::memcmp(bytes.data() + offset, magic, n) == 0;
  };
  if (at(4, "ftypavif")) return compressor::decode_avif(bytes, compressor::Channels::keep_alpha);
  if (at(0, "\xff\x0a") || at(4, "JXL ")) return compressor::decode_jxl(bytes, compressor::Channels::keep_alpha);
  return compressor::decode_image(bytes, compressor::Channels::keep_alpha);
}

using Plane = std::vector<float>;

Plane luma(const compressor::Image& image) {
  Plane y(std::size_t{image.width} * image.height);
  const std::uint8_t* p = image.pixels.data();
  for (std::size_t i = 0; i < y.size(); ++i, p += image.channels) {
    const float a = image.channels == 4 ? p[3] / 255.0f : 1.0f;
    y[i] = a * (0.299f * p[0] + 0.587f * p[1] + 0.114f * p[2]) + (1 - a) * 127.5f;
  }
  return y;
}

// Separable Gaussian blur, edges clamped.
Plane blur(const Plane& in, std::size_t w, std::size_t h) {
  constexpr int kRadius = 5;
  float kernel[2 * kRadius + 1];
  float sum = 0;
  for (int i = -kRadius; i <= kRadius; ++i) sum += kernel[i + kRadius] = std::exp(static_cast<float>(-i * i) / (2 * 1.5f * 1.5f));
  for (float& k : kernel) k /= sum;
  const auto clamp = [](long v, std::size_t n) { return static_cast<std::size_t>(v < 0 ? 0 : v >= long(n) ? n - 1 : v); };
  Plane tmp(in.size()), out(in.size());
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      float s = 0;
      for (int i = -kRadius; i <= kRadius; ++i) s += kernel[i + kRadius] * in[y * w + clamp(long(x) + i, w)];
      tmp[y * w + x] = s;
    }
  }
  for (std::size_t y = 0; y < h; ++y) {
    for (std::size_t x = 0; x < w; ++x) {
      float s = 0;
      for (int i = -kRadius; i <= kRadius; ++i) s += kernel[i + kRadius] * tmp[clamp(long(y) + i, h) * w + x];
      out[y * w + x] = s;
    }
  }
  return out;
}

double ssim(const compressor::Image& a, const compressor::Image& b) {
  const std::size_t w = a.width, h = a.height;
  const Plane x = luma(a), y = luma(b);
  Plane xx(x.size()), yy(x.size()), xy(x.size());
  for (std::size_t i = 0; i < x.size(); ++i) {
    xx[i] = x[i] * x[i];
    yy[i] = y[i] * y[i];
    xy[i] = x[i] * y[i];
  }
  const Plane mx = blur(x, w, h), my = blur(y, w, h), sxx = blur(xx, w, h), syy = blur(yy, w, h),
              sxy = blur(xy, w, h);
  constexpr double c1 = (0.01 * 255) * (0.01 * 255), c2 = (0.03 * 255) * (0.03 * 255);
  double total = 0;
  for (std::size_t i = 0; i < x.size(); ++i) {
    const double vx = sxx[i] - double(mx[i]) * mx[i], vy = syy[i] - double(my[i]) * my[i],
                 cov = sxy[i] - double(mx[i]) * my[i];
    total += (2 * mx[i] * my[i] + c1) * (2 * cov + c2) /
             ((double(mx[i]) * mx[i] + double(my[i]) * my[i] + c1) * (vx + vy + c2));
  }
  return total / double(x.size());
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: score ORIGINAL DISTORTED\n");
    return 2;
  }
  try {
    const compressor::Image original = load(argv[1]);
    const compressor::Image distorted = load(argv[2]);
    if (original.width != distorted.width || original.height != distorted.height) {
      throw compressor::ImageError("score: the images differ in size");
    }
    std::printf("%.3f %.5f\n", compressor::Ssimulacra2(original).score(distorted), ssim(original, distorted));
  } catch (const compressor::ImageError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
