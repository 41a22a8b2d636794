// SPDX-License-Identifier: BSD-3-Clause
#include "metric/Ssimulacra2.hpp"

#include "platform/LargeBuffer.hpp"

#include <compressor/Errors.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace compressor {
namespace {

constexpr int kNumScales = 6;
constexpr std::uint32_t kMinSize = 8;
constexpr float kC2 = 0.0009f;

// Every plane is written whole before it is read, so the buffers skip the
// zero fill, and large ones come as huge pages (see LargeBuffer.hpp): page
// faults and clearing had been half of a score's time.
struct Plane {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<float, LargeBufferAllocator<float>> v;

  Plane() = default;
  Plane(std::uint32_t w, std::uint32_t h) : width(w), height(h), v(std::size_t{w} * h) {}
  float* row(std::uint32_t y) { return v.data() + std::size_t{y} * width; }
  const float* row(std::uint32_t y) const { return v.data() + std::size_t{y} * width; }
  // Scratch planes shrink from scale to scale without new memory.
  void resize(std::uint32_t w, std::uint32_t h) {
    width = w;
    height = h;
    v.resize(std::size_t{w} * h);
  }
};
using Planes = std::array<Plane, 3>;

void resize(Planes& planes, std::uint32_t w, std::uint32_t h) {
  for (Plane& plane : planes) plane.resize(w, h);
}

float linear_from_srgb(double v) {
  return static_cast<float>(v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
}

// Linear RGB planes of 8-bit sRGB samples; alpha is blended over `background`
// in the encoded values first, as the tool does.
void to_linear(const Image& image, float background, Planes& out) {
  std::array<float, 256> lut{};
  for (int i = 0; i < 256; ++i) lut[i] = linear_from_srgb(i / 255.0);
  resize(out, image.width, image.height);
  const std::size_t n = std::size_t{image.width} * image.height;
  const std::uint8_t* px = image.pixels.data();
  const float bg = linear_from_srgb(background);
  for (std::size_t i = 0; i < n; ++i, px += image.channels) {
    const int alpha = image.channels == 4 ? px[3] : 255;
    for (int c = 0; c < 3; ++c) {
      float value = lut[px[c]];
      if (alpha == 0) {
        value = bg;
      } else if (alpha < 255) {
        const float a = static_cast<float>(alpha) / 255.0f;
        value = linear_from_srgb(a * (static_cast<float>(px[c]) / 255.0f) + (1.0f - a) * background);
      }
      out[c].v[i] = value;
    }
  }
}

// Halves each dimension by averaging 2x2 boxes; an odd last row or column
// repeats its edge pixel.
void downsample(const Planes& in, Planes& out) {
  const std::uint32_t w = in[0].width;
  const std::uint32_t h = in[0].height;
  resize(out, (w + 1) / 2, (h + 1) / 2);
  for (int c = 0; c < 3; ++c) {
    for (std::uint32_t oy = 0; oy < out[c].height; ++oy) {
      const float* r0 = in[c].row(2 * oy);
      const float* r1 = in[c].row(std::min(2 * oy + 1, h - 1));
      float* o = out[c].row(oy);
      for (std::uint32_t ox = 0; ox < out[c].width; ++ox) {
        const std::uint32_t x0 = 2 * ox;
        const std::uint32_t x1 = std::min(x0 + 1, w - 1);
        o[ox] = (r0[x0] + r0[x1] + r1[x0] + r1[x1]) * 0.25f;
      }
    }
  }
}

// The tool's arithmetic is reproduced step for step where the score is
// sensitive to rounding (above all the blur, see below), fused multiply-adds
// included. These loops are built twice on x86-64, for AVX2 with FMA
// (x86-64-v3: the XYB loop's integer steps need AVX2 to run 8 wide) and
// without (fma() from libm, slower but the same results).
// Sanitizer builds take the plain loops: their runtimes are not ready when
// the loader resolves the clones.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define IMGSLIM_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define IMGSLIM_SANITIZED 1
#endif
#endif
#if defined(__x86_64__) && defined(__GNUC__) && !defined(IMGSLIM_SANITIZED)
#define IMGSLIM_FMA_CLONES __attribute__((target_clones("arch=x86-64-v3", "default")))
#define IMGSLIM_V3_BLUR 1
#else
#define IMGSLIM_FMA_CLONES
#endif
// Helpers of the cloned loops are inlined into each clone.
#define IMGSLIM_INLINE inline __attribute__((always_inline))

// a * b + c, rounded once.
IMGSLIM_INLINE float mul_add(float a, float b, float c) { return std::fma(a, b, c); }

// cbrt(max(x, 0)) + add, as the tool computes it: a guess from the
// exponent bits, then Newton steps on 1 / cbrt(x). The clamp and the zero
// case work on the bits, so that the loop calling it vectorises (std::max
// and a branch kept it scalar).
IMGSLIM_INLINE float cube_root_and_add(float value, float add) {
  std::int32_t bits = std::bit_cast<std::int32_t>(value);
  bits &= ~(bits >> 31);
  const float x = std::bit_cast<float>(bits);
  const std::int32_t guess = (0x54800000 - (bits >> 23) * 0x002AAAAA) & -static_cast<std::int32_t>(bits != 0);
  float r = std::bit_cast<float>(guess);
  const float x_3 = (1.0f / 3) * x;
  for (int i = 0; i < 3; ++i) {
    const float r2 = r * r;
    r = mul_add(-x_3, r2 * r2, (4.0f / 3) * r);
  }
  float r2 = r * r;
  r = mul_add(1.0f / 3, mul_add(-x, r2 * r2, r), r);
  r2 = r * r;
  return mul_add(r2, x, add);
}

// XYB of linear RGB, shifted and scaled so that every component lies in
// about 0..1 (X * 14 + 0.42, Y + 0.01, B - Y + 0.55).
IMGSLIM_FMA_CLONES
void xyb_rows(const float* __restrict r, const float* __restrict g, const float* __restrict b, float* __restrict ox,
              float* __restrict oy, float* __restrict ob, std::size_t n) {
  constexpr float kM00 = 0.30f, kM02 = 0.078f, kM01 = 1.0f - kM02 - kM00;
  constexpr float kM10 = 0.23f, kM12 = 0.078f, kM11 = 1.0f - kM12 - kM10;
  constexpr float kM20 = 0.24342268924547819f, kM21 = 0.20476744424496821f, kM22 = 1.0f - kM20 - kM21;
  constexpr float kBias = 0.0037930732552754493f;
  const float neg_bias_cbrt = -std::cbrt(kBias);
  for (std::size_t i = 0; i < n; ++i) {
    const float l = mul_add(kM00, r[i], mul_add(kM01, g[i], mul_add(kM02, b[i], kBias)));
    const float m = mul_add(kM10, r[i], mul_add(kM11, g[i], mul_add(kM12, b[i], kBias)));
    const float s = mul_add(kM20, r[i], mul_add(kM21, g[i], mul_add(kM22, b[i], kBias)));
    const float cl = cube_root_and_add(l, neg_bias_cbrt);
    const float cm = cube_root_and_add(m, neg_bias_cbrt);
    const float y = 0.5f * (cl + cm);
    ox[i] = 0.5f * (cl - cm) * 14.0f + 0.42f;
    oy[i] = y + 0.01f;
    ob[i] = (cube_root_and_add(s, neg_bias_cbrt) - y) + 0.55f;
  }
}

void to_xyb(const Planes& lin, Planes& out) {
  resize(out, lin[0].width, lin[0].height);
  xyb_rows(lin[0].v.data(), lin[1].v.data(), lin[2].v.data(), out[0].v.data(), out[1].v.data(), out[2].v.data(),
           lin[0].v.size());
}

// Gaussian blur, sigma 1.5, by the recursive filter of Charalampidis (2016)
// "Recursive Implementation of the Gaussian Filter Using Truncated Cosine
// Functions", with zero padding at the borders. Each of its three terms is a
// resonator with poles on the unit circle, so float rounding accumulates
// along a row and moves the final score by whole points on near-lossless
// pairs (1.5 on one of the fixtures). The passes therefore repeat the tool's
// arithmetic: rows four outputs at a time with its expanded coefficients,
// columns with the plain recursion.
struct Gaussian {
  int radius = 0;
  float n2[3] = {};
  float d1[3] = {};
  // The recursion expanded over four consecutive outputs j: output j takes
  // in[j - i] times the sum of inputs i, and the two outputs before the group.
  float mul_in[3][4] = {};
  float mul_prev[3][4] = {};
  float mul_prev2[3][4] = {};

  Gaussian() {
    constexpr double kSigma = 1.5;
    constexpr double kPi = 3.141592653589793238;
    const double r = std::round(3.2795 * kSigma + 0.2546);
    const double pi_div_2r = kPi / (2.0 * r);
    const double omega[3] = {pi_div_2r, 3.0 * pi_div_2r, 5.0 * pi_div_2r};
    const double p1 = +1.0 / std::tan(0.5 * omega[0]);
    const double p3 = -1.0 / std::tan(0.5 * omega[1]);
    const double p5 = +1.0 / std::tan(0.5 * omega[2]);
    const double r1 = +p1 * p1 / std::sin(omega[0]);
    const double r3 = -p3 * p3 / std::sin(omega[1]);
    const double r5 = +p5 * p5 / std::sin(omega[2]);
    double rho[3];
    for (int i = 0; i < 3; ++i) rho[i] = std::exp(-0.5 * kSigma * kSigma * omega[i] * omega[i]) / r;
    const double d13 = p1 * r3 - r1 * p3;
    const double d35 = p3 * r5 - r3 * p5;
    const double d51 = p5 * r1 - r5 * p1;
    const double zeta15 = d35 / d13;
    const double zeta35 = d51 / d13;
    // beta = A^-1 gamma, by Cramer's rule.
    const double a[3][3] = {{p1, p3, p5}, {r1, r3, r5}, {zeta15, zeta35, 1.0}};
    const double gamma[3] = {1.0, r * r - kSigma * kSigma, zeta15 * rho[0] + zeta35 * rho[1] + rho[2]};
    const auto det = [](const double m[3][3]) {
      return m[0][0] * (m[1][1] * m[2][2] - m[1][2] * m[2][1]) - m[0][1] * (m[1][0] * m[2][2] - m[1][2] * m[2][0]) +
             m[0][2] * (m[1][0] * m[2][1] - m[1][1] * m[2][0]);
    };
    const double det_a = det(a);
    for (int k = 0; k < 3; ++k) {
      double ak[3][3];
      for (int i = 0; i < 3; ++i) {
        for (int j = 0; j < 3; ++j) ak[i][j] = j == k ? gamma[i] : a[i][j];
      }
      const double beta = det(ak) / det_a;
      const double n = -beta * std::cos(omega[k] * (r + 1.0));
      const double d = -2.0 * std::cos(omega[k]);
      const double d2 = d * d;
      n2[k] = static_cast<float>(n);
      d1[k] = static_cast<float>(d);
      const double in[4] = {n, -d * n, d2 * n - n, -d2 * d * n + 2.0 * d * n};
      const double prev[4] = {-d, d2 - 1.0, -d2 * d + 2.0 * d, d2 * d2 - 3.0 * d2 + 1.0};
      const double prev2[4] = {-1.0, d, -d2 + 1.0, d2 * d - 2.0 * d};
      for (int j = 0; j < 4; ++j) {
        mul_in[k][j] = static_cast<float>(in[j]);
        mul_prev[k][j] = static_cast<float>(prev[j]);
        mul_prev2[k][j] = static_cast<float>(prev2[j]);
      }
    }
    radius = static_cast<int>(r);
  }
};

// The row pass runs kLanes rows at once, each row a lane of a tile that
// holds its samples by column with zeros around, so that the rows' separate
// recursions are vector operations with each lane's arithmetic unchanged.
constexpr int kLanes = 8;
using Lanes = float[kLanes];

// One output of every row, as the tool computes outputs at a row's ends.
IMGSLIM_INLINE void blur_one(const Gaussian& g, const float* tile, float* out, std::ptrdiff_t n, Lanes prev[3],
                             Lanes prev2[3]) {
  const float* left = tile + (n - g.radius - 1) * kLanes;
  const float* right = tile + (n + g.radius - 1) * kLanes;
  Lanes sum;
  for (int l = 0; l < kLanes; ++l) sum[l] = left[l] + right[l];
  Lanes o[3];
  for (int k = 0; k < 3; ++k) {
    for (int l = 0; l < kLanes; ++l) {
      o[k][l] = mul_add(g.mul_prev[k][0], prev[k][l], mul_add(g.mul_prev2[k][0], prev2[k][l], sum[l] * g.mul_in[k][0]));
      prev2[k][l] = prev[k][l];
      prev[k][l] = o[k][l];
    }
  }
  if (n >= 0) {
    for (int l = 0; l < kLanes; ++l) out[n * kLanes + l] = o[0][l] + (o[1][l] + o[2][l]);
  }
}

// `tile` points at column 0 of rows padded by 2 * radius zero columns on the
// left and radius on the right; `out` receives w columns.
IMGSLIM_FMA_CLONES
void blur_rows(const Gaussian& g, const float* tile, float* out, std::ptrdiff_t w) {
  const std::ptrdiff_t r = g.radius;
  Lanes prev[3] = {};
  Lanes prev2[3] = {};
  std::ptrdiff_t n = 1 - r;
  const std::ptrdiff_t first_aligned = (r + 1 + 3) / 4 * 4;
  for (; n < std::min(first_aligned, w); ++n) blur_one(g, tile, out, n, prev, prev2);
  // Four outputs at a time, as the tool's vectors of four.
  for (; n < w - r + 1 - 3; n += 4) {
    Lanes sum[4];
    for (int i = 0; i < 4; ++i) {
      const float* left = tile + (n - r - 1 + i) * kLanes;
      const float* right = tile + (n + r - 1 + i) * kLanes;
      for (int l = 0; l < kLanes; ++l) sum[i][l] = left[l] + right[l];
    }
    Lanes o[3][4];
    for (int k = 0; k < 3; ++k) {
      for (int j = 0; j < 4; ++j) {
        Lanes v;
        for (int l = 0; l < kLanes; ++l) v[l] = sum[0][l] * g.mul_in[k][j];
        for (int i = 1; i <= j; ++i) {
          for (int l = 0; l < kLanes; ++l) v[l] = mul_add(g.mul_in[k][j - i], sum[i][l], v[l]);
        }
        for (int l = 0; l < kLanes; ++l) v[l] = mul_add(g.mul_prev2[k][j], prev2[k][l], v[l]);
        for (int l = 0; l < kLanes; ++l) o[k][j][l] = mul_add(g.mul_prev[k][j], prev[k][l], v[l]);
      }
      for (int l = 0; l < kLanes; ++l) {
        prev2[k][l] = o[k][2][l];
        prev[k][l] = o[k][3][l];
      }
    }
    for (int j = 0; j < 4; ++j) {
      for (int l = 0; l < kLanes; ++l) out[(n + j) * kLanes + l] = o[0][j][l] + (o[1][j][l] + o[2][j][l]);
    }
  }
  for (; n < w; ++n) blur_one(g, tile, out, n, prev, prev2);
}

#if defined(IMGSLIM_V3_BLUR)
// The row pass with AVX2 and FMA written out: the compiler kept most of the
// loops above scalar. Same operations in the same order as blur_rows, so
// the same results; rows are moved in and out of the tile by 8x8 transposes.
#define IMGSLIM_V3 __attribute__((target("avx2,fma")))

IMGSLIM_V3 inline void transpose8(__m256 r[8]) {
  const __m256 t0 = _mm256_unpacklo_ps(r[0], r[1]), t1 = _mm256_unpackhi_ps(r[0], r[1]);
  const __m256 t2 = _mm256_unpacklo_ps(r[2], r[3]), t3 = _mm256_unpackhi_ps(r[2], r[3]);
  const __m256 t4 = _mm256_unpacklo_ps(r[4], r[5]), t5 = _mm256_unpackhi_ps(r[4], r[5]);
  const __m256 t6 = _mm256_unpacklo_ps(r[6], r[7]), t7 = _mm256_unpackhi_ps(r[6], r[7]);
  const __m256 u0 = _mm256_shuffle_ps(t0, t2, 0x44), u1 = _mm256_shuffle_ps(t0, t2, 0xEE);
  const __m256 u2 = _mm256_shuffle_ps(t1, t3, 0x44), u3 = _mm256_shuffle_ps(t1, t3, 0xEE);
  const __m256 u4 = _mm256_shuffle_ps(t4, t6, 0x44), u5 = _mm256_shuffle_ps(t4, t6, 0xEE);
  const __m256 u6 = _mm256_shuffle_ps(t5, t7, 0x44), u7 = _mm256_shuffle_ps(t5, t7, 0xEE);
  r[0] = _mm256_permute2f128_ps(u0, u4, 0x20);
  r[1] = _mm256_permute2f128_ps(u1, u5, 0x20);
  r[2] = _mm256_permute2f128_ps(u2, u6, 0x20);
  r[3] = _mm256_permute2f128_ps(u3, u7, 0x20);
  r[4] = _mm256_permute2f128_ps(u0, u4, 0x31);
  r[5] = _mm256_permute2f128_ps(u1, u5, 0x31);
  r[6] = _mm256_permute2f128_ps(u2, u6, 0x31);
  r[7] = _mm256_permute2f128_ps(u3, u7, 0x31);
}

// `src` and `dst` are the block's 8 rows; `tile` as for blur_rows, with
// its padding zero.
IMGSLIM_V3 void blur_rows_v3(const Gaussian& g, const float* const src[kLanes], float* const dst[kLanes],
                             float* tile, float* result, std::ptrdiff_t w) {
  std::ptrdiff_t x = 0;
  for (; x + 8 <= w; x += 8) {
    __m256 v[8];
    for (int l = 0; l < 8; ++l) v[l] = _mm256_loadu_ps(src[l] + x);
    transpose8(v);
    for (int j = 0; j < 8; ++j) _mm256_storeu_ps(tile + (x + j) * kLanes, v[j]);
  }
  for (; x < w; ++x) {
    for (int l = 0; l < kLanes; ++l) tile[x * kLanes + l] = src[l][x];
  }

  const std::ptrdiff_t r = g.radius;
  __m256 prev[3], prev2[3];
  for (int k = 0; k < 3; ++k) prev[k] = prev2[k] = _mm256_setzero_ps();
  const auto one = [&](std::ptrdiff_t n) IMGSLIM_V3 {
    const __m256 sum = _mm256_add_ps(_mm256_loadu_ps(tile + (n - r - 1) * kLanes), _mm256_loadu_ps(tile + (n + r - 1) * kLanes));
    __m256 o[3];
    for (int k = 0; k < 3; ++k) {
      o[k] = _mm256_fmadd_ps(_mm256_set1_ps(g.mul_prev[k][0]), prev[k],
                             _mm256_fmadd_ps(_mm256_set1_ps(g.mul_prev2[k][0]), prev2[k],
                                             _mm256_mul_ps(sum, _mm256_set1_ps(g.mul_in[k][0]))));
      prev2[k] = prev[k];
      prev[k] = o[k];
    }
    if (n >= 0) _mm256_storeu_ps(result + n * kLanes, _mm256_add_ps(o[0], _mm256_add_ps(o[1], o[2])));
  };
  std::ptrdiff_t n = 1 - r;
  const std::ptrdiff_t first_aligned = (r + 1 + 3) / 4 * 4;
  for (; n < std::min(first_aligned, w); ++n) one(n);
  __m256 in[3][4], pv[3][4], pv2[3][4];
  for (int k = 0; k < 3; ++k) {
    for (int j = 0; j < 4; ++j) {
      in[k][j] = _mm256_set1_ps(g.mul_in[k][j]);
      pv[k][j] = _mm256_set1_ps(g.mul_prev[k][j]);
      pv2[k][j] = _mm256_set1_ps(g.mul_prev2[k][j]);
    }
  }
  for (; n < w - r + 1 - 3; n += 4) {
    __m256 sum[4];
    for (int i = 0; i < 4; ++i) {
      sum[i] = _mm256_add_ps(_mm256_loadu_ps(tile + (n - r - 1 + i) * kLanes),
                             _mm256_loadu_ps(tile + (n + r - 1 + i) * kLanes));
    }
    __m256 o[3][4];
    for (int k = 0; k < 3; ++k) {
      for (int j = 0; j < 4; ++j) {
        __m256 v = _mm256_mul_ps(sum[0], in[k][j]);
        for (int i = 1; i <= j; ++i) v = _mm256_fmadd_ps(in[k][j - i], sum[i], v);
        v = _mm256_fmadd_ps(pv2[k][j], prev2[k], v);
        o[k][j] = _mm256_fmadd_ps(pv[k][j], prev[k], v);
      }
      prev2[k] = o[k][2];
      prev[k] = o[k][3];
    }
    for (int j = 0; j < 4; ++j) {
      _mm256_storeu_ps(result + (n + j) * kLanes, _mm256_add_ps(o[0][j], _mm256_add_ps(o[1][j], o[2][j])));
    }
  }
  for (; n < w; ++n) one(n);

  x = 0;
  for (; x + 8 <= w; x += 8) {
    __m256 v[8];
    for (int j = 0; j < 8; ++j) v[j] = _mm256_loadu_ps(result + (x + j) * kLanes);
    transpose8(v);
    for (int l = 0; l < 8; ++l) _mm256_storeu_ps(dst[l] + x, v[l]);
  }
  for (; x < w; ++x) {
    for (int l = 0; l < kLanes; ++l) dst[l][x] = result[x * kLanes + l];
  }
}

const bool kHaveV3 = __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#endif

// One step of the column pass for a whole row, on the sum of the rows `top`
// and `bottom`; `state` holds each term's previous output and the one
// before, a row each. One pass over the row for all three terms.
IMGSLIM_FMA_CLONES
void blur_column_step(const Gaussian& g, const float* __restrict top, const float* __restrict bottom,
                      float* __restrict state, float* __restrict out, std::size_t w) {
  float* __restrict prev0 = state;
  float* __restrict prev2_0 = state + w;
  float* __restrict prev1 = state + 2 * w;
  float* __restrict prev2_1 = state + 3 * w;
  float* __restrict prev2 = state + 4 * w;
  float* __restrict prev2_2 = state + 5 * w;
  const float n0 = g.n2[0], n1 = g.n2[1], n2 = g.n2[2];
  const float d0 = -g.d1[0], d1 = -g.d1[1], d2 = -g.d1[2];
  // The six state rows do not overlap, which the compiler cannot tell.
#pragma GCC ivdep
  for (std::size_t x = 0; x < w; ++x) {
    const float sum = top[x] + bottom[x];
    const float o0 = mul_add(n0, sum, mul_add(d0, prev0[x], -prev2_0[x]));
    const float o1 = mul_add(n1, sum, mul_add(d1, prev1[x], -prev2_1[x]));
    const float o2 = mul_add(n2, sum, mul_add(d2, prev2[x], -prev2_2[x]));
    prev2_0[x] = prev0[x];
    prev0[x] = o0;
    prev2_1[x] = prev1[x];
    prev1[x] = o1;
    prev2_2[x] = prev2[x];
    prev2[x] = o2;
    out[x] = o0 + (o1 + o2);
  }
}

// Planes and rows reused across channels and scales: fresh memory for each
// blur had cost a tenth of a score in page faults and clearing.
struct Scratch {
  Plane rows;
  Plane product;
  Plane mu2;
  Plane s22;
  Plane s12;
  std::vector<float> tile;  // its padding stays zero
  std::vector<float> result;
  std::vector<float> state;
  std::vector<float> zero;
  std::vector<float> sum;
};

// Rows first, then columns, as the tool does.
void blur(const Plane& in, Scratch& scratch, Plane& out) {
  static const Gaussian g;
  const std::size_t w = in.width;
  const std::ptrdiff_t h = in.height;
  Plane& rows = scratch.rows;
  rows.resize(in.width, in.height);
  const std::size_t pad = 2 * static_cast<std::size_t>(g.radius);
  std::vector<float>& tile = scratch.tile;
  if (tile.size() != (w + pad + g.radius) * kLanes) tile.assign((w + pad + g.radius) * kLanes, 0.0f);
  std::vector<float>& result = scratch.result;
  result.resize(w * kLanes);
  scratch.zero.assign(w, 0.0f);
  scratch.sum.resize(w);
#if defined(IMGSLIM_V3_BLUR)
  if (kHaveV3) {
    // Rows past the end read zeros and write to scratch.
    for (std::uint32_t y0 = 0; y0 < in.height; y0 += kLanes) {
      const float* src[kLanes];
      float* dst[kLanes];
      for (std::uint32_t l = 0; l < kLanes; ++l) {
        const bool inside = y0 + l < in.height;
        src[l] = inside ? in.row(y0 + l) : scratch.zero.data();
        dst[l] = inside ? rows.row(y0 + l) : scratch.sum.data();
      }
      blur_rows_v3(g, src, dst, tile.data() + pad * kLanes, result.data(), static_cast<std::ptrdiff_t>(w));
    }
  }
  for (std::uint32_t y0 = 0; y0 < in.height && !kHaveV3; y0 += kLanes) {
#else
  for (std::uint32_t y0 = 0; y0 < in.height; y0 += kLanes) {
#endif
    const std::uint32_t count = std::min<std::uint32_t>(kLanes, in.height - y0);
    for (std::uint32_t l = 0; l < kLanes; ++l) {
      const float* src = l < count ? in.row(y0 + l) : nullptr;
      for (std::size_t x = 0; x < w; ++x) tile[(x + pad) * kLanes + l] = src != nullptr ? src[x] : 0.0f;
    }
    blur_rows(g, tile.data() + pad * kLanes, result.data(), static_cast<std::ptrdiff_t>(w));
    for (std::uint32_t l = 0; l < count; ++l) {
      float* dst = rows.row(y0 + l);
      for (std::size_t x = 0; x < w; ++x) dst[x] = result[x * kLanes + l];
    }
  }

  out.resize(in.width, in.height);
  scratch.state.assign(6 * w, 0.0f);
  for (std::ptrdiff_t n = 1 - g.radius; n < h; ++n) {
    const std::ptrdiff_t top = n - g.radius - 1;
    const std::ptrdiff_t bottom = n + g.radius - 1;
    const float* a = top >= 0 ? rows.row(static_cast<std::uint32_t>(top)) : scratch.zero.data();
    const float* b = bottom < h ? rows.row(static_cast<std::uint32_t>(bottom)) : scratch.zero.data();
    // Outputs above the first row go to scratch.
    float* o = n >= 0 ? out.row(static_cast<std::uint32_t>(n)) : scratch.result.data();
    blur_column_step(g, a, b, scratch.state.data(), o, w);
  }
}

// Blurs the product of a and b (a itself when b is null).
void blur_product(const Plane& a, const Plane* b, Scratch& scratch, Plane& out) {
  if (b == nullptr) {
    blur(a, scratch, out);
    return;
  }
  scratch.product.resize(a.width, a.height);
  for (std::size_t i = 0; i < a.v.size(); ++i) scratch.product.v[i] = a.v[i] * b->v[i];
  blur(scratch.product, scratch, out);
}

// Adds the values of v and their fourth powers to sum1 and sum4, in four
// running sums: one sum waited on every addition before the next (the
// order moves a score by about 1e-12).
IMGSLIM_INLINE void accumulate(const double* v, std::size_t n, double& sum1, double& sum4) {
  double s1[4] = {};
  double s4[4] = {};
  std::size_t x = 0;
  for (; x + 4 <= n; x += 4) {
    for (int l = 0; l < 4; ++l) {
      const double d2 = v[x + l] * v[x + l];
      s1[l] += v[x + l];
      s4[l] += d2 * d2;
    }
  }
  for (; x < n; ++x) {
    const double d2 = v[x] * v[x];
    s1[0] += v[x];
    s4[0] += d2 * d2;
  }
  sum1 += (s1[0] + s1[1]) + (s1[2] + s1[3]);
  sum4 += (s4[0] + s4[1]) + (s4[2] + s4[3]);
}

// One scale of the reference: its XYB planes, their blur and local variance.
struct Level {
  Planes xyb;
  Planes mu;
  Planes variance;  // blur(x^2) - blur(x)^2
};

struct Background {
  float value = 0.5f;
  std::vector<Level> levels;
};

// The 1-norm and 4-norm of one channel's three maps at one scale.
struct Norms {
  double ssim[2] = {};
  double artifact[2] = {};
  double detail_lost[2] = {};
};

IMGSLIM_FMA_CLONES
Norms channel_norms(const Plane& x1, const Plane& mu1, const Plane& var1, const Plane& x2, Scratch& scratch) {
  const std::size_t w = x1.width;
  blur_product(x2, nullptr, scratch, scratch.mu2);
  blur_product(x2, &x2, scratch, scratch.s22);
  blur_product(x1, &x2, scratch, scratch.s12);
  const Plane& mu2 = scratch.mu2;
  const Plane& s22 = scratch.s22;
  const Plane& s12 = scratch.s12;

  double ssim[2] = {};
  double artifact[2] = {};
  double lost[2] = {};
  // The maps are computed in double where the tool does.
  std::vector<double> d(w);
  std::vector<double> e(w);
  for (std::uint32_t y = 0; y < x1.height; ++y) {
    const float* m1 = mu1.row(y);
    const float* m2 = mu2.row(y);
    const float* v1 = var1.row(y);
    const float* q22 = s22.row(y);
    const float* q12 = s12.row(y);
    for (std::size_t x = 0; x < w; ++x) {
      // SSIM without the luminance term's denominator, which would weigh
      // errors in the darks (and in chroma) more for no perceptual reason.
      const float diff = m1[x] - m2[x];
      const float num_m = 1.0f - diff * diff;
      const float num_s = 2.0f * (q12[x] - m1[x] * m2[x]) + kC2;
      const float denom_s = v1[x] + (q22[x] - m2[x] * m2[x]) + kC2;
      d[x] = std::max(1.0 - static_cast<double>(num_m * num_s / denom_s), 0.0);
    }
    accumulate(d.data(), w, ssim[0], ssim[1]);

    const float* p1 = x1.row(y);
    const float* p2 = x2.row(y);
    for (std::size_t x = 0; x < w; ++x) {
      // > 0: an edge the original does not have (ringing, blocks, banding);
      // < 0: an edge of the original that is gone (blur, smearing).
      const double ratio = (1.0 + std::abs(p2[x] - m2[x])) / (1.0 + std::abs(p1[x] - m1[x])) - 1.0;
      d[x] = std::max(ratio, 0.0);
      e[x] = std::max(-ratio, 0.0);
    }
    accumulate(d.data(), w, artifact[0], artifact[1]);
    accumulate(e.data(), w, lost[0], lost[1]);
  }
  const double per_pixel = 1.0 / (static_cast<double>(w) * x1.height);
  Norms norms;
  norms.ssim[0] = ssim[0] * per_pixel;
  norms.ssim[1] = std::sqrt(std::sqrt(ssim[1] * per_pixel));
  norms.artifact[0] = artifact[0] * per_pixel;
  norms.artifact[1] = std::sqrt(std::sqrt(artifact[1] * per_pixel));
  norms.detail_lost[0] = lost[0] * per_pixel;
  norms.detail_lost[1] = std::sqrt(std::sqrt(lost[1] * per_pixel));
  return norms;
}

// The tool's weights, in its order: channel (X, Y, B), scale, norm (1, 4),
// map (SSIM, artifact, detail lost).
constexpr double kWeights[108] = {
    0.0, 0.0007376606707406586, 0.0, 0.0, 0.0007793481682867309, 0.0, 0.0, 0.0004371155730107379, 0.0,
    1.1041726426657346, 0.00066284834129271, 0.00015231632783718752, 0.0, 0.0016406437456599754, 0.0,
    1.8422455520539298, 11.441172603757666, 0.0, 0.0007989109436015163, 0.000176816438078653, 0.0,
    1.8787594979546387, 10.94906990605142, 0.0, 0.0007289346991508072, 0.9677937080626833, 0.0,
    0.00014003424285435884, 0.9981766977854967, 0.00031949755934435053, 0.0004550992113792063, 0.0, 0.0,
    0.0013648766163243398, 0.0, 0.0, 0.0, 0.0, 0.0, 7.466890328078848, 0.0, 17.445833984131262,
    0.0006235601634041466, 0.0, 0.0, 6.683678146179332, 0.00037724407979611296, 1.027889937768264,
    225.20515300849274, 0.0, 0.0, 19.213238186143016, 0.0011401524586618361, 0.001237755635509985,
    176.39317598450694, 0.0, 0.0, 24.43300999870476, 0.28520802612117757, 0.0004485436923833408, 0.0, 0.0, 0.0,
    34.77906344483772, 44.835625328877896, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0, 0.0008680556573291698, 0.0,
    0.0, 0.0, 0.0, 0.0, 0.0005313191874358747, 0.0, 0.00016533814161379112, 0.0, 0.0, 0.0, 0.0, 0.0,
    0.0004179171803251336, 0.0017290828234722833, 0.0, 0.0020827005846636437, 0.0, 0.0, 8.826982764996862,
    23.19243343998926, 0.0, 95.1080498811086, 0.9863978034400682, 0.9834382792465353, 0.0012286405048278493,
    171.2667255897307, 0.9807858872435379, 0.0, 0.0, 0.0, 0.0005130064588990679, 0.0, 0.00010854057858411537};

// scales[s][c] for the scales computed.
double final_score(const std::vector<std::array<Norms, 3>>& scales) {
  double sum = 0.0;
  // The weight index runs on across channels over the scales computed, as
  // in the tool: images under about 136 pixels a side (fewer than six
  // scales) take the weights shifted, and scores agree with the tool there.
  std::size_t i = 0;
  for (int c = 0; c < 3; ++c) {
    for (const auto& scale : scales) {
      const Norms& norms = scale[c];
      for (int n = 0; n < 2; ++n) {
        sum += kWeights[i++] * std::abs(norms.ssim[n]);
        sum += kWeights[i++] * std::abs(norms.artifact[n]);
        sum += kWeights[i++] * std::abs(norms.detail_lost[n]);
      }
    }
  }
  sum *= 0.9562382616834844;
  sum = 2.326765642916932 * sum - 0.020884521182843837 * sum * sum + 6.248496625763138e-05 * sum * sum * sum;
  return sum > 0 ? 100.0 - 10.0 * std::pow(sum, 0.6276336467831387) : 100.0;
}

std::string size_text(std::uint32_t w, std::uint32_t h) { return std::to_string(w) + "x" + std::to_string(h); }

void check_image(const Image& image) {
  if (image.channels != 3 && image.channels != 4) {
    throw ImageError("ssimulacra2: images need 3 or 4 channels, not " + std::to_string(image.channels));
  }
  if (image.pixels.size() != std::size_t{image.width} * image.height * static_cast<std::size_t>(image.channels)) {
    throw ImageError("ssimulacra2: the pixel buffer does not match the image's size");
  }
  if (image.width == 0 || image.height == 0) throw ImageError("ssimulacra2: the image has no pixels");
}

// The one rule for images with a side under 8 pixels, which the tool does
// not score: each pixel along that side is repeated the smallest whole
// number of times that makes the side 8 or more (1x1 is scored as 8x8, 8x5
// as 8x10, 1x100000 as 8x100000). Repeating keeps both the picture and its
// distortion, pixel for pixel. Returns `image` itself when both sides reach 8.
const Image& scorable(const Image& image, Image& enlarged) {
  if (image.width >= kMinSize && image.height >= kMinSize) return image;
  const auto factor = [](std::uint32_t side) { return side >= kMinSize ? 1u : (kMinSize + side - 1) / side; };
  const std::uint32_t fx = factor(image.width);
  const std::uint32_t fy = factor(image.height);
  const std::size_t channels = static_cast<std::size_t>(image.channels);
  enlarged.width = image.width * fx;
  enlarged.height = image.height * fy;
  enlarged.channels = image.channels;
  enlarged.pixels.resize(std::size_t{enlarged.width} * enlarged.height * channels);
  std::uint8_t* out = enlarged.pixels.data();
  for (std::uint32_t y = 0; y < enlarged.height; ++y) {
    const std::uint8_t* row = image.pixels.data() + std::size_t{y / fy} * image.width * channels;
    for (std::uint32_t x = 0; x < enlarged.width; ++x, out += channels) {
      std::copy_n(row + std::size_t{x / fx} * channels, channels, out);
    }
  }
  return enlarged;
}

// What scoring one candidate needs besides the reference.
struct Workspace {
  Planes lin;
  Planes half;
  Planes xyb;
  Scratch scratch;
};

// lin and half trade places from scale to scale; both get room for the full
// size at once, so that neither grows later (a grown plane is a fresh copy).
// Room not written costs nothing (LargeBuffer.hpp).
void reserve_full(Planes& lin, Planes& half, const Image& image) {
  for (Planes* planes : {&lin, &half}) {
    for (Plane& plane : *planes) plane.v.reserve(std::size_t{image.width} * image.height);
  }
}

}  // namespace

struct Ssimulacra2::Pyramid {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  std::vector<Background> backgrounds;
  // Workspaces of finished scores, kept for the next: fresh memory costs
  // page faults and clearing, measured at a third of a score's time.
  mutable std::mutex mutex;
  mutable std::vector<std::unique_ptr<Workspace>> spare;
};

namespace {

// Borrows a workspace of the pyramid for one score and gives it back.
class Borrowed {
 public:
  Borrowed(std::mutex& mutex, std::vector<std::unique_ptr<Workspace>>& spare) : mutex_(mutex), spare_(spare) {
    const std::lock_guard lock(mutex_);
    if (spare_.empty()) {
      spare_.reserve(spare_.capacity() + 1);  // so that giving back cannot fail
      workspace_ = std::make_unique<Workspace>();
    } else {
      workspace_ = std::move(spare_.back());
      spare_.pop_back();
    }
  }
  ~Borrowed() {
    const std::lock_guard lock(mutex_);
    spare_.push_back(std::move(workspace_));
  }
  Borrowed(const Borrowed&) = delete;
  Borrowed& operator=(const Borrowed&) = delete;
  Workspace& operator*() { return *workspace_; }

 private:
  std::mutex& mutex_;
  std::vector<std::unique_ptr<Workspace>>& spare_;
  std::unique_ptr<Workspace> workspace_;
};

}  // namespace

Ssimulacra2::Ssimulacra2(const Image& original) {
  check_image(original);
  auto pyramid = std::make_unique<Pyramid>();
  pyramid->width = original.width;
  pyramid->height = original.height;
  Image enlarged;
  const Image& reference = scorable(original, enlarged);
  const std::vector<float> values = reference.channels == 4 ? std::vector<float>{0.1f, 0.9f} : std::vector<float>{0.5f};
  // The pyramid is built in what becomes the first score's workspace: fresh
  // pages cost their clearing, a fifth of a search's time when each had its
  // own.
  auto workspace = std::make_unique<Workspace>();
  Scratch& scratch = workspace->scratch;
  Planes& lin = workspace->lin;
  Planes& half = workspace->half;
  reserve_full(lin, half, reference);
  for (const float value : values) {
    Background background;
    background.value = value;
    to_linear(reference, value, lin);
    for (int scale = 0; scale < kNumScales; ++scale) {
      // The tool stops once the previous scale is under 8 pixels a side.
      if (lin[0].width < kMinSize || lin[0].height < kMinSize) break;
      if (scale > 0) {
        downsample(lin, half);
        std::swap(lin, half);
      }
      Level level;
      to_xyb(lin, level.xyb);
      for (int c = 0; c < 3; ++c) {
        blur_product(level.xyb[c], nullptr, scratch, level.mu[c]);
        blur_product(level.xyb[c], &level.xyb[c], scratch, level.variance[c]);
        for (std::size_t i = 0; i < level.variance[c].v.size(); ++i) {
          level.variance[c].v[i] -= level.mu[c].v[i] * level.mu[c].v[i];
        }
      }
      background.levels.push_back(std::move(level));
    }
    pyramid->backgrounds.push_back(std::move(background));
  }
  pyramid->spare.push_back(std::move(workspace));
  reference_ = std::move(pyramid);
}

Ssimulacra2::~Ssimulacra2() = default;
Ssimulacra2::Ssimulacra2(Ssimulacra2&&) noexcept = default;
Ssimulacra2& Ssimulacra2::operator=(Ssimulacra2&&) noexcept = default;

std::uint32_t Ssimulacra2::width() const { return reference_->width; }
std::uint32_t Ssimulacra2::height() const { return reference_->height; }

double Ssimulacra2::score(const Image& candidate) const {
  check_image(candidate);
  if (candidate.width != reference_->width || candidate.height != reference_->height) {
    throw ImageError("ssimulacra2: the images differ in size (" + size_text(reference_->width, reference_->height) +
                     " and " + size_text(candidate.width, candidate.height) + ")");
  }
  Image enlarged;
  const Image& distorted = scorable(candidate, enlarged);
  double worst = 100.0;
  Borrowed borrowed(reference_->mutex, reference_->spare);
  auto& [lin, half, xyb, scratch] = *borrowed;
  reserve_full(lin, half, distorted);
  for (const Background& background : reference_->backgrounds) {
    to_linear(distorted, background.value, lin);
    std::vector<std::array<Norms, 3>> scales;
    for (std::size_t s = 0; s < background.levels.size(); ++s) {
      // Two buffers take turns as a scale and the next.
      if (s > 0) {
        downsample(lin, half);
        std::swap(lin, half);
      }
      to_xyb(lin, xyb);
      const Level& level = background.levels[s];
      std::array<Norms, 3> norms;
      for (int c = 0; c < 3; ++c) {
        norms[c] = channel_norms(level.xyb[c], level.mu[c], level.variance[c], xyb[c], scratch);
      }
      scales.push_back(norms);
    }
    worst = std::min(worst, final_score(scales));
  }
  return worst;
}

double ssimulacra2(const Image& reference, const Image& distorted) {
  return Ssimulacra2(reference).score(distorted);
}

}  // namespace compressor
