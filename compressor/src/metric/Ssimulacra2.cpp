// SPDX-License-Identifier: BSD-3-Clause
#include "metric/Ssimulacra2.hpp"

#include <compressor/Errors.hpp>

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include <sys/mman.h>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace compressor {
namespace {

constexpr int kNumScales = 6;
constexpr std::uint32_t kMinSize = 8;
constexpr float kC2 = 0.0009f;

// A score runs as a stream of rows: each scale takes the rows of both images
// in linear RGB one at a time, keeps only the rows its blurs still need,
// pools each map row as soon as the blurs have it, and hands every second
// row, averaged with the one before, to the next scale. The arithmetic is
// the whole-plane computation's, operation for operation, so the scores are
// the same; the memory is some thirty rows per scale instead of about fifty
// bytes per pixel.

float linear_from_srgb(double v) {
  return static_cast<float>(v <= 0.04045 ? v / 12.92 : std::pow((v + 0.055) / 1.055, 2.4));
}

// One row of 8-bit sRGB samples as linear RGB rows; alpha is blended over
// `background` in the encoded values first, as the tool does.
void linear_row(const std::uint8_t* px, std::uint32_t w, int channels, float background,
                const std::array<float, 256>& lut, float* const out[3]) {
  const float bg = linear_from_srgb(background);
  for (std::uint32_t x = 0; x < w; ++x, px += channels) {
    const int alpha = channels == 4 ? px[3] : 255;
    for (int c = 0; c < 3; ++c) {
      float value = lut[px[c]];
      if (alpha == 0) {
        value = bg;
      } else if (alpha < 255) {
        const float a = static_cast<float>(alpha) / 255.0f;
        value = linear_from_srgb(a * (static_cast<float>(px[c]) / 255.0f) + (1.0f - a) * background);
      }
      out[c][x] = value;
    }
  }
}

// Halves a pair of rows by averaging 2x2 boxes; an odd last column repeats
// its edge pixel (an odd last row comes as both rows).
void downsample_row(const float* r0, const float* r1, std::uint32_t w, float* out) {
  const std::uint32_t half = (w + 1) / 2;
  for (std::uint32_t ox = 0; ox < half; ++ox) {
    const std::uint32_t x0 = 2 * ox;
    const std::uint32_t x1 = std::min(x0 + 1, w - 1);
    out[ox] = (r0[x0] + r0[x1] + r1[x0] + r1[x1]) * 0.25f;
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
// before, a row each, in turn: with `flip` the two rows of a term swap
// roles, so the output overwrites the older one instead of both moving.
// One pass over the row for all three terms.
IMGSLIM_FMA_CLONES
void blur_column_step(const Gaussian& g, const float* __restrict top, const float* __restrict bottom,
                      float* __restrict state, bool flip, float* __restrict out, std::size_t w) {
  const std::size_t p = flip ? w : 0;
  const std::size_t q = flip ? 0 : w;
  const float* __restrict prev0 = state + p;
  float* __restrict prev2_0 = state + q;
  const float* __restrict prev1 = state + 2 * w + p;
  float* __restrict prev2_1 = state + 2 * w + q;
  const float* __restrict prev2 = state + 4 * w + p;
  float* __restrict prev2_2 = state + 4 * w + q;
  const float n0 = g.n2[0], n1 = g.n2[1], n2 = g.n2[2];
  const float d0 = -g.d1[0], d1 = -g.d1[1], d2 = -g.d1[2];
  // The six state rows do not overlap, which the compiler cannot tell.
#pragma GCC ivdep
  for (std::size_t x = 0; x < w; ++x) {
    const float sum = top[x] + bottom[x];
    const float o0 = mul_add(n0, sum, mul_add(d0, prev0[x], -prev2_0[x]));
    const float o1 = mul_add(n1, sum, mul_add(d1, prev1[x], -prev2_1[x]));
    const float o2 = mul_add(n2, sum, mul_add(d2, prev2[x], -prev2_2[x]));
    prev2_0[x] = o0;
    prev2_1[x] = o1;
    prev2_2[x] = o2;
    out[x] = o0 + (o1 + o2);
  }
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

// The 1-norm and 4-norm of one channel's three maps at one scale.
struct Norms {
  double ssim[2] = {};
  double artifact[2] = {};
  double detail_lost[2] = {};
};

const Gaussian& gaussian() {
  static const Gaussian g;
  return g;
}

// The row pass over up to kLanes rows at once.
class RowPass {
 public:
  explicit RowPass(std::size_t w)
      : w_(w), pad_(2 * static_cast<std::size_t>(gaussian().radius)),
        tile_((w + pad_ + static_cast<std::size_t>(gaussian().radius)) * kLanes, 0.0f), result_(w * kLanes),
        zero_(w, 0.0f), spare_(w) {}

  // Blurs src[l] into dst[l] for l < count.
  void run(const float* const* src, float* const* dst, std::uint32_t count) {
    const Gaussian& g = gaussian();
    const auto w = static_cast<std::ptrdiff_t>(w_);
#if defined(IMGSLIM_V3_BLUR)
    if (kHaveV3) {
      // Rows past `count` read zeros and write to scratch.
      const float* in[kLanes];
      float* out[kLanes];
      for (std::uint32_t l = 0; l < kLanes; ++l) {
        in[l] = l < count ? src[l] : zero_.data();
        out[l] = l < count ? dst[l] : spare_.data();
      }
      blur_rows_v3(g, in, out, tile_.data() + pad_ * kLanes, result_.data(), w);
      return;
    }
#endif
    for (std::uint32_t l = 0; l < kLanes; ++l) {
      for (std::size_t x = 0; x < w_; ++x) tile_[(x + pad_) * kLanes + l] = l < count ? src[l][x] : 0.0f;
    }
    blur_rows(g, tile_.data() + pad_ * kLanes, result_.data(), w);
    for (std::uint32_t l = 0; l < count; ++l) {
      for (std::size_t x = 0; x < w_; ++x) dst[l][x] = result_[x * kLanes + l];
    }
  }

 private:
  std::size_t w_;
  std::size_t pad_;
  std::vector<float> tile_;  // its padding stays zero
  std::vector<float> result_;
  std::vector<float> zero_;
  std::vector<float> spare_;
};

// blur(x^2) - blur(x)^2, as the whole-plane code computed it (outside the
// FMA clones: no fused multiply-add).
void variance_row(const float* s11, const float* mu1, float* out, std::size_t w) {
  for (std::size_t x = 0; x < w; ++x) out[x] = s11[x] - mu1[x] * mu1[x];
}

// Pools one row of one channel's three maps into sums (1-norm and 4-norm of
// SSIM, artifact, detail lost).
IMGSLIM_FMA_CLONES
void row_norms(const float* p1, const float* m1, const float* v1, const float* p2, const float* m2, const float* q22,
               const float* q12, std::size_t w, double* d, double* e, double sums[6]) {
  // The maps are computed in double where the tool does.
  for (std::size_t x = 0; x < w; ++x) {
    // SSIM without the luminance term's denominator, which would weigh
    // errors in the darks (and in chroma) more for no perceptual reason.
    const float diff = m1[x] - m2[x];
    const float num_m = 1.0f - diff * diff;
    const float num_s = 2.0f * (q12[x] - m1[x] * m2[x]) + kC2;
    const float denom_s = v1[x] + (q22[x] - m2[x] * m2[x]) + kC2;
    d[x] = std::max(1.0 - static_cast<double>(num_m * num_s / denom_s), 0.0);
  }
  accumulate(d, w, sums[0], sums[1]);
  for (std::size_t x = 0; x < w; ++x) {
    // > 0: an edge the original does not have (ringing, blocks, banding);
    // < 0: an edge of the original that is gone (blur, smearing).
    const double ratio = (1.0 + std::abs(p2[x] - m2[x])) / (1.0 + std::abs(p1[x] - m1[x])) - 1.0;
    d[x] = std::max(ratio, 0.0);
    e[x] = std::max(-ratio, 0.0);
  }
  accumulate(d, w, sums[2], sums[3]);
  accumulate(e, w, sums[4], sums[5]);
}

#if defined(IMGSLIM_V3_BLUR)
// A value and its fourth power added to a 1-norm and a 4-norm sum, per lane.
IMGSLIM_V3 inline void add_norms(__m256d& sum1, __m256d& sum4, __m256d v) {
  const __m256d v2 = _mm256_mul_pd(v, v);
  sum1 = _mm256_add_pd(sum1, v);
  sum4 = _mm256_add_pd(sum4, _mm256_mul_pd(v2, v2));
}

// row_norms with AVX2 written out, in one pass over the row: the compiler's
// loops moved the four running sums through shuffles and made a pass per
// map. Same operations in the same order for every sum, so the same results.
IMGSLIM_V3 void row_norms_v3(const float* p1, const float* m1, const float* v1, const float* p2, const float* m2,
                             const float* q22, const float* q12, std::size_t w, double sums[6]) {
  const __m256d zero = _mm256_setzero_pd();
  const __m256d one = _mm256_set1_pd(1.0);
  const __m256d sign = _mm256_set1_pd(-0.0);
  const __m128 one_f = _mm_set1_ps(1.0f);
  const __m128 two_f = _mm_set1_ps(2.0f);
  const __m128 c2 = _mm_set1_ps(kC2);
  const __m128 abs_f = _mm_castsi128_ps(_mm_set1_epi32(0x7fffffff));
  __m256d s1[3] = {zero, zero, zero};
  __m256d s4[3] = {zero, zero, zero};
  std::size_t x = 0;
  for (; x + 4 <= w; x += 4) {
    const __m128 a1 = _mm_loadu_ps(m1 + x);
    const __m128 a2 = _mm_loadu_ps(m2 + x);
    const __m128 diff = _mm_sub_ps(a1, a2);
    const __m128 num_m = _mm_sub_ps(one_f, _mm_mul_ps(diff, diff));
    const __m128 num_s = _mm_add_ps(_mm_mul_ps(two_f, _mm_sub_ps(_mm_loadu_ps(q12 + x), _mm_mul_ps(a1, a2))), c2);
    const __m128 denom_s =
        _mm_add_ps(_mm_add_ps(_mm_loadu_ps(v1 + x), _mm_sub_ps(_mm_loadu_ps(q22 + x), _mm_mul_ps(a2, a2))), c2);
    const __m128 r = _mm_div_ps(_mm_mul_ps(num_m, num_s), denom_s);
    // max(v, 0) as std::max(v, 0.0) gives it: v unless v < 0.
    add_norms(s1[0], s4[0], _mm256_max_pd(zero, _mm256_sub_pd(one, _mm256_cvtps_pd(r))));
    const __m128 edge2 = _mm_and_ps(_mm_sub_ps(_mm_loadu_ps(p2 + x), a2), abs_f);
    const __m128 edge1 = _mm_and_ps(_mm_sub_ps(_mm_loadu_ps(p1 + x), a1), abs_f);
    const __m256d ratio = _mm256_sub_pd(
        _mm256_div_pd(_mm256_add_pd(one, _mm256_cvtps_pd(edge2)), _mm256_add_pd(one, _mm256_cvtps_pd(edge1))), one);
    add_norms(s1[1], s4[1], _mm256_max_pd(zero, ratio));
    add_norms(s1[2], s4[2], _mm256_max_pd(zero, _mm256_xor_pd(ratio, sign)));
  }
  double l1[3][4];
  double l4[3][4];
  for (int map = 0; map < 3; ++map) {
    _mm256_storeu_pd(l1[map], s1[map]);
    _mm256_storeu_pd(l4[map], s4[map]);
  }
  const auto add_one = [&](int map, double v) {
    const double v2 = v * v;
    l1[map][0] += v;
    l4[map][0] += v2 * v2;
  };
  for (; x < w; ++x) {
    const float diff = m1[x] - m2[x];
    const float num_m = 1.0f - diff * diff;
    const float num_s = 2.0f * (q12[x] - m1[x] * m2[x]) + kC2;
    const float denom_s = v1[x] + (q22[x] - m2[x] * m2[x]) + kC2;
    add_one(0, std::max(1.0 - static_cast<double>(num_m * num_s / denom_s), 0.0));
    const double ratio = (1.0 + std::abs(p2[x] - m2[x])) / (1.0 + std::abs(p1[x] - m1[x])) - 1.0;
    add_one(1, std::max(ratio, 0.0));
    add_one(2, std::max(-ratio, 0.0));
  }
  for (int map = 0; map < 3; ++map) {
    sums[2 * map] += (l1[map][0] + l1[map][1]) + (l1[map][2] + l1[map][3]);
    sums[2 * map + 1] += (l4[map][0] + l4[map][1]) + (l4[map][2] + l4[map][3]);
  }
}
#endif

// One row of one channel's maps pooled into sums.
void pool_row(const float* p1, const float* m1, const float* v1, const float* p2, const float* m2, const float* q22,
              const float* q12, std::size_t w, double* d, double* e, double sums[6]) {
#if defined(IMGSLIM_V3_BLUR)
  if (kHaveV3) {
    row_norms_v3(p1, m1, v1, p2, m2, q22, q12, w, sums);
    return;
  }
#endif
  row_norms(p1, m1, v1, p2, m2, q22, q12, w, d, e, sums);
}

// Rows kept per quantity: the blur's reach of 2 r + 1 rows and a batch of
// kLanes rows not yet through the column pass.
constexpr std::uint32_t kRing = 32;
// Blurred per channel: mu1, blur(x1^2), mu2, blur(x2^2), blur(x1 x2).
enum Blurred { kMu1, kS11, kMu2, kS22, kS12, kBlurred };

// Floats that a large plane gets on 2 MiB pages where the system allows: a
// prepared 4 MP original is some 190 MB, and faulting it in page by page
// took half of the preparation.
struct PlaneFree {
  void operator()(float* p) const { std::free(p); }
};
std::unique_ptr<float[], PlaneFree> plane_floats(std::size_t n) {
  constexpr std::size_t kHuge = std::size_t{2} << 20;
  const bool huge = n * sizeof(float) >= kHuge;
  const std::size_t bytes = huge ? (n * sizeof(float) + kHuge - 1) / kHuge * kHuge : n * sizeof(float);
  void* p = huge ? std::aligned_alloc(kHuge, bytes) : std::malloc(std::max<std::size_t>(bytes, 1));
  if (p == nullptr) throw std::bad_alloc();
#ifdef MADV_HUGEPAGE
  if (huge) madvise(p, bytes, MADV_HUGEPAGE);
#endif
  return std::unique_ptr<float[], PlaneFree>(static_cast<float*>(p));
}

// The reference's side of one scale as a score computes it, kept between
// scores: per channel its XYB rows, their blur (mu1) and their variance
// (blur(x1^2) - mu1^2). Nothing else of the reference enters a score.
struct KeptScale {
  enum Plane { kXyb, kMu, kVariance, kPlanes };
  std::uint32_t w = 0;
  std::uint32_t h = 0;
  // [3][kPlanes][h][w], every value written before it is read: not zeroed
  // first, which took a tenth of the preparation.
  std::unique_ptr<float[], PlaneFree> planes;

  KeptScale(std::uint32_t width, std::uint32_t height)
      : w(width), h(height), planes(plane_floats(std::size_t{3} * kPlanes * width * height)) {}
  float* row(int c, Plane p, std::uint32_t y) {
    return planes.get() + ((static_cast<std::size_t>(c) * kPlanes + p) * h + y) * w;
  }
  const float* row(int c, Plane p, std::uint32_t y) const {
    return planes.get() + ((static_cast<std::size_t>(c) * kPlanes + p) * h + y) * w;
  }
};

// One scale of a score: reference and candidate rows in, norms out. With
// `keep`, only the reference's rows come in and its side is written there;
// with `kept`, only the candidate's rows come in and the reference's side
// is read from there. Either way each value is computed as when both images
// stream together, so the scores are the same to the bit.
class Scale {
 public:
  Scale(std::uint32_t w, std::uint32_t h, Scale* next, KeptScale* keep = nullptr, const KeptScale* kept = nullptr)
      : w_(w), h_(h), next_(next), keep_(keep), kept_(kept), has_ref_(kept == nullptr), has_dist_(keep == nullptr),
        ring_planes_((has_ref_ && keep == nullptr ? 3 : 0) + (has_dist_ ? 3 : 0)),
        dist_plane_(has_ref_ && keep == nullptr ? 3 : 0), xyb_(std::size_t{kRing} * ring_planes_ * w),
        products_(std::size_t{9} * kLanes * w), variance_(w), zero_(w, 0.0f), above_(w), d_(w), e_(w), pass_(w) {
    static_assert(kRing >= 2 * 6 + 1 + kLanes);  // radius 5 and a batch
    for (int k = 0; k < kBlurred; ++k) {
      const bool used = k == kMu1 || k == kS11 ? kept_ == nullptr : has_dist_;
      slot_[k] = used ? kinds_++ : -1;
    }
    const std::size_t streams = static_cast<std::size_t>(3 * kinds_);
    blurred_rows_.resize(streams * kRing * w);
    state_.assign(streams * 6 * w, 0.0f);
    out_.resize(streams * w);
    if (next_ != nullptr) {
      pending_.resize(std::size_t{6} * w);
      half_.resize(std::size_t{6} * ((w + 1) / 2));
    }
  }

  // One row of each image in linear RGB: ref[c] and dist[c]; one of them
  // only with `keep` or `kept` (the other null).
  void push(const float* const ref[3], const float* const dist[3]) {
    const std::uint32_t y = rows_++;
    if (next_ != nullptr) {
      float* pending[6];
      for (int k = 0; k < 6; ++k) pending[k] = pending_.data() + std::size_t{w_} * static_cast<std::size_t>(k);
      const float* row[6] = {};
      for (int c = 0; c < 3; ++c) {
        if (has_ref_) row[c] = ref[c];
        if (has_dist_) row[3 + c] = dist[c];
      }
      if (y % 2 == 0) {
        for (int k = 0; k < 6; ++k) {
          if (row[k] != nullptr) std::copy_n(row[k], w_, pending[k]);
        }
      } else {
        down(pending, row);
      }
    }
    if (has_ref_) xyb_rows(ref[0], ref[1], ref[2], ref_xyb_out(y, 0), ref_xyb_out(y, 1), ref_xyb_out(y, 2), w_);
    if (has_dist_) xyb_rows(dist[0], dist[1], dist[2], dist_xyb(y, 0), dist_xyb(y, 1), dist_xyb(y, 2), w_);
    const std::uint32_t lane = y % kLanes;
    for (int c = 0; c < 3; ++c) {
      float* s11 = product(c, 0, lane);
      float* s22 = product(c, 1, lane);
      float* s12 = product(c, 2, lane);
      const float* a = has_ref_ || kept_ != nullptr ? ref_xyb(y, c) : nullptr;
      const float* b = has_dist_ ? dist_xyb(y, c) : nullptr;
      if (slot_[kS11] >= 0 && slot_[kS22] >= 0) {
        for (std::uint32_t i = 0; i < w_; ++i) {
          s11[i] = a[i] * a[i];
          s22[i] = b[i] * b[i];
          s12[i] = a[i] * b[i];
        }
      } else if (slot_[kS11] >= 0) {
        for (std::uint32_t i = 0; i < w_; ++i) s11[i] = a[i] * a[i];
      } else {
        for (std::uint32_t i = 0; i < w_; ++i) {
          s22[i] = b[i] * b[i];
          s12[i] = a[i] * b[i];
        }
      }
    }
    if (lane == kLanes - 1) run_batch();
  }

  // After the last row.
  void finish() {
    if (rows_ > through_) run_batch();
    column_steps(static_cast<std::ptrdiff_t>(h_) - 1);
    if (next_ != nullptr) {
      if (h_ % 2 == 1) {
        const float* last[6] = {};
        float* pending[6];
        for (int k = 0; k < 6; ++k) {
          pending[k] = pending_.data() + std::size_t{w_} * static_cast<std::size_t>(k);
          if ((k < 3 && has_ref_) || (k >= 3 && has_dist_)) last[k] = pending[k];
        }
        down(pending, last);
      }
      next_->finish();
    }
  }

  std::array<Norms, 3> norms() const {
    const double per_pixel = 1.0 / (static_cast<double>(w_) * h_);
    std::array<Norms, 3> norms;
    for (int c = 0; c < 3; ++c) {
      const double* s = sums_[c];
      norms[c].ssim[0] = s[0] * per_pixel;
      norms[c].ssim[1] = std::sqrt(std::sqrt(s[1] * per_pixel));
      norms[c].artifact[0] = s[2] * per_pixel;
      norms[c].artifact[1] = std::sqrt(std::sqrt(s[3] * per_pixel));
      norms[c].detail_lost[0] = s[4] * per_pixel;
      norms[c].detail_lost[1] = std::sqrt(std::sqrt(s[5] * per_pixel));
    }
    return norms;
  }

 private:
  float* ring(std::uint32_t y, int k) {
    return xyb_.data() + (std::size_t{y % kRing} * ring_planes_ + static_cast<std::size_t>(k)) * w_;
  }
  float* ref_xyb_out(std::uint32_t y, int c) { return keep_ != nullptr ? keep_->row(c, KeptScale::kXyb, y) : ring(y, c); }
  const float* ref_xyb(std::uint32_t y, int c) {
    if (kept_ != nullptr) return kept_->row(c, KeptScale::kXyb, y);
    return ref_xyb_out(y, c);
  }
  float* dist_xyb(std::uint32_t y, int c) { return ring(y, dist_plane_ + c); }
  float* product(int c, int k, std::uint32_t lane) {
    return products_.data() + ((static_cast<std::size_t>(c) * 3 + static_cast<std::size_t>(k)) * kLanes + lane) * w_;
  }
  int stream(int c, int kind) const { return c * kinds_ + slot_[kind]; }
  float* blurred_row(int stream, std::uint32_t y) {
    return blurred_rows_.data() + (static_cast<std::size_t>(stream) * kRing + y % kRing) * w_;
  }
  float* out(int stream) { return out_.data() + static_cast<std::size_t>(stream) * w_; }

  // The next scale's row from rows r0 and r1 of this one (null rows: the
  // image this scale does not take).
  void down(float* const r0[6], const float* const r1[6]) {
    const std::size_t half = (w_ + 1) / 2;
    float* o[6];
    for (int k = 0; k < 6; ++k) {
      o[k] = half_.data() + half * static_cast<std::size_t>(k);
      if (r1[k] != nullptr) downsample_row(r0[k], r1[k], w_, o[k]);
    }
    const float* ref[3] = {o[0], o[1], o[2]};
    const float* dist[3] = {o[3], o[4], o[5]};
    next_->push(has_ref_ ? ref : nullptr, has_dist_ ? dist : nullptr);
  }

  // The row pass over the rows pushed since the last one, then the column
  // pass as far as it has its rows.
  void run_batch() {
    const std::uint32_t first = through_;
    const std::uint32_t count = rows_ - first;
    for (int c = 0; c < 3; ++c) {
      for (int k = 0; k < kBlurred; ++k) {
        if (slot_[k] < 0) continue;
        const float* src[kLanes];
        float* dst[kLanes];
        for (std::uint32_t l = 0; l < count; ++l) {
          const std::uint32_t y = first + l;
          switch (k) {
            case kMu1: src[l] = ref_xyb(y, c); break;
            case kMu2: src[l] = dist_xyb(y, c); break;
            case kS11: src[l] = product(c, 0, y % kLanes); break;
            case kS22: src[l] = product(c, 1, y % kLanes); break;
            default: src[l] = product(c, 2, y % kLanes); break;
          }
          dst[l] = blurred_row(stream(c, k), y);
        }
        pass_.run(src, dst, count);
      }
    }
    through_ = rows_;
    column_steps(static_cast<std::ptrdiff_t>(through_) - gaussian().radius);
  }

  // Column outputs up to row `last`: each from the rows radius + 1 above and
  // radius - 1 below, zero past the edges; outputs above the first row only
  // advance the recursion.
  void column_steps(std::ptrdiff_t last) {
    const Gaussian& g = gaussian();
    const auto h = static_cast<std::ptrdiff_t>(h_);
    const int streams = 3 * kinds_;
    for (; next_out_ <= last; ++next_out_) {
      const std::ptrdiff_t n = next_out_;
      const std::ptrdiff_t top = n - g.radius - 1;
      const std::ptrdiff_t bottom = n + g.radius - 1;
      for (int s = 0; s < streams; ++s) {
        const float* a = top >= 0 ? blurred_row(s, static_cast<std::uint32_t>(top)) : zero_.data();
        const float* b = bottom < h ? blurred_row(s, static_cast<std::uint32_t>(bottom)) : zero_.data();
        float* o = n >= 0 ? out(s) : above_.data();
        blur_column_step(g, a, b, state_.data() + static_cast<std::size_t>(s) * 6 * w_, flip_, o, w_);
      }
      flip_ = !flip_;
      if (n < 0) continue;
      const auto y = static_cast<std::uint32_t>(n);
      for (int c = 0; c < 3; ++c) {
        if (keep_ != nullptr) {
          const float* mu1 = out(stream(c, kMu1));
          variance_row(out(stream(c, kS11)), mu1, keep_->row(c, KeptScale::kVariance, y), w_);
          std::copy_n(mu1, w_, keep_->row(c, KeptScale::kMu, y));
          continue;
        }
        const float* mu1;
        const float* variance;
        if (kept_ != nullptr) {
          mu1 = kept_->row(c, KeptScale::kMu, y);
          variance = kept_->row(c, KeptScale::kVariance, y);
        } else {
          mu1 = out(stream(c, kMu1));
          variance_row(out(stream(c, kS11)), mu1, variance_.data(), w_);
          variance = variance_.data();
        }
        pool_row(ref_xyb(y, c), mu1, variance, dist_xyb(y, c), out(stream(c, kMu2)), out(stream(c, kS22)),
                  out(stream(c, kS12)), w_, d_.data(), e_.data(), sums_[c]);
      }
    }
  }

  std::uint32_t w_;
  std::uint32_t h_;
  Scale* next_;
  KeptScale* keep_;        // the reference's side written here
  const KeptScale* kept_;  // or read from here
  bool has_ref_;           // rows of the reference come in
  bool has_dist_;          // and of the candidate
  std::uint32_t ring_planes_;
  int dist_plane_;
  int slot_[kBlurred] = {};  // each blurred quantity's place among the streams of a channel, -1 when not computed
  int kinds_ = 0;
  std::uint32_t rows_ = 0;     // rows pushed
  std::uint32_t through_ = 0;  // rows through the row pass
  std::ptrdiff_t next_out_ = 1 - gaussian().radius;
  std::vector<float> xyb_;           // [kRing][ring_planes_][w]: reference X, Y, B, then the candidate's
  std::vector<float> products_;      // [3][3][kLanes][w]: x1 x1, x2 x2, x1 x2 of the batch
  std::vector<float> blurred_rows_;  // [streams][kRing][w]: after the row pass
  std::vector<float> state_;         // [streams][6 w]: the column pass's recursion
  bool flip_ = false;                // which row of each term's pair is the previous output
  std::vector<float> out_;           // [streams][w]: the blurred row
  std::vector<float> variance_;
  std::vector<float> zero_;
  std::vector<float> above_;  // outputs above the first row
  std::vector<double> d_;
  std::vector<double> e_;
  std::vector<float> pending_;  // [6][w]: an even row, waiting for its pair
  std::vector<float> half_;     // [6][(w + 1) / 2]: the next scale's row
  RowPass pass_;
  double sums_[3][6] = {};
};

// The sizes of the scales computed: the tool stops once the previous scale
// is under 8 pixels a side.
std::vector<std::array<std::uint32_t, 2>> scale_sizes(std::uint32_t w, std::uint32_t h) {
  std::vector<std::array<std::uint32_t, 2>> sizes = {{w, h}};
  while (sizes.size() < kNumScales && sizes.back()[0] >= kMinSize && sizes.back()[1] >= kMinSize) {
    sizes.push_back({(sizes.back()[0] + 1) / 2, (sizes.back()[1] + 1) / 2});
  }
  return sizes;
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

}  // namespace

struct Ssimulacra2::Pyramid {
  std::uint32_t width = 0;  // of the image given
  std::uint32_t height = 0;
  Image reference;  // its samples, enlarged where a side is under 8 pixels; none when prepared
  std::uint32_t scored_width = 0;  // those of the samples scored
  std::uint32_t scored_height = 0;
  std::vector<float> backgrounds;
  std::vector<std::vector<KeptScale>> kept;  // prepared: per background, per scale
};

namespace {

std::array<float, 256> linear_table() {
  std::array<float, 256> lut{};
  for (int i = 0; i < 256; ++i) lut[i] = linear_from_srgb(i / 255.0);
  return lut;
}

// Three rows of w floats each for a linear row.
struct LinearRows {
  std::vector<float> data;
  float* row[3];
  explicit LinearRows(std::uint32_t w) : data(std::size_t{3} * w) {
    for (int c = 0; c < 3; ++c) row[c] = data.data() + std::size_t{w} * static_cast<std::size_t>(c);
  }
};

// The scales for one background: `keep` or `kept` per scale, or neither.
std::vector<std::unique_ptr<Scale>> make_scales(const std::vector<std::array<std::uint32_t, 2>>& sizes,
                                                std::vector<KeptScale>* keep, const std::vector<KeptScale>* kept) {
  std::vector<std::unique_ptr<Scale>> scales(sizes.size());
  for (std::size_t s = sizes.size(); s-- > 0;) {
    Scale* next = s + 1 < sizes.size() ? scales[s + 1].get() : nullptr;
    scales[s] = std::make_unique<Scale>(sizes[s][0], sizes[s][1], next, keep ? &(*keep)[s] : nullptr,
                                        kept ? &(*kept)[s] : nullptr);
  }
  return scales;
}

}  // namespace

Ssimulacra2::Ssimulacra2(const Image& original, bool prepare) {
  check_image(original);
  auto pyramid = std::make_unique<Pyramid>();
  pyramid->width = original.width;
  pyramid->height = original.height;
  Image enlarged;
  const Image& reference = scorable(original, enlarged);
  pyramid->scored_width = reference.width;
  pyramid->scored_height = reference.height;
  pyramid->backgrounds = reference.channels == 4 ? std::vector<float>{0.1f, 0.9f} : std::vector<float>{0.5f};
  if (prepare) {
    const auto sizes = scale_sizes(reference.width, reference.height);
    const std::array<float, 256> lut = linear_table();
    LinearRows rows(reference.width);
    const std::size_t stride = std::size_t{reference.width} * static_cast<std::size_t>(reference.channels);
    for (const float background : pyramid->backgrounds) {
      std::vector<KeptScale> kept;
      for (const auto& size : sizes) kept.emplace_back(size[0], size[1]);
      const auto scales = make_scales(sizes, &kept, nullptr);
      for (std::uint32_t y = 0; y < reference.height; ++y) {
        linear_row(reference.pixels.data() + y * stride, reference.width, reference.channels, background, lut,
                   rows.row);
        scales[0]->push(rows.row, nullptr);
      }
      scales[0]->finish();
      pyramid->kept.push_back(std::move(kept));
    }
  } else {
    pyramid->reference.width = reference.width;
    pyramid->reference.height = reference.height;
    pyramid->reference.channels = reference.channels;
    pyramid->reference.pixels = &reference == &enlarged ? std::move(enlarged.pixels) : reference.pixels;
  }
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
  const std::uint32_t w = reference_->scored_width;
  const std::uint32_t h = reference_->scored_height;
  const std::array<float, 256> lut = linear_table();
  LinearRows ref(w);
  LinearRows dist(w);
  const Image& reference = reference_->reference;
  const std::size_t ref_stride = std::size_t{w} * static_cast<std::size_t>(reference.channels);
  const std::size_t dist_stride = std::size_t{w} * static_cast<std::size_t>(distorted.channels);
  const bool prepared = !reference_->kept.empty();
  const auto sizes = scale_sizes(w, h);
  double worst = 100.0;
  for (std::size_t b = 0; b < reference_->backgrounds.size(); ++b) {
    const float background = reference_->backgrounds[b];
    const auto scales = make_scales(sizes, nullptr, prepared ? &reference_->kept[b] : nullptr);
    for (std::uint32_t y = 0; y < h; ++y) {
      if (!prepared) {
        linear_row(reference.pixels.data() + y * ref_stride, w, reference.channels, background, lut, ref.row);
      }
      linear_row(distorted.pixels.data() + y * dist_stride, w, distorted.channels, background, lut, dist.row);
      scales[0]->push(prepared ? nullptr : ref.row, dist.row);
    }
    scales[0]->finish();
    std::vector<std::array<Norms, 3>> norms;
    for (const auto& scale : scales) norms.push_back(scale->norms());
    worst = std::min(worst, final_score(norms));
  }
  return worst;
}

double ssimulacra2(const Image& reference, const Image& distorted) {
  return Ssimulacra2(reference).score(distorted);
}

}  // namespace compressor
