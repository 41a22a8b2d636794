// SPDX-License-Identifier: BSD-3-Clause
#include "resize/Resize.hpp"

#include <compressor/Errors.hpp>

#include <algorithm>
#include <array>
#include <cmath>
#include <memory>
#include <string>
#include <utility>
#include <vector>

extern "C" {
#include <libswscale/swscale.h>
}

namespace compressor {
namespace {

// A bound as the fraction bound / side of the source.
struct Ratio {
  std::uint64_t num;
  std::uint64_t den;
  bool operator<(const Ratio& o) const { return num * o.den < o.num * den; }
};

std::uint32_t scaled(std::uint32_t side, const Ratio& r) {
  const std::uint64_t v = (2 * std::uint64_t{side} * r.num + r.den) / (2 * r.den);
  return static_cast<std::uint32_t>(std::max<std::uint64_t>(v, 1));
}

std::string size_text(std::uint64_t w, std::uint64_t h) { return std::to_string(w) + "x" + std::to_string(h); }

// sRGB 8-bit to linear 16-bit, and back from every 16-bit linear value.
struct SrgbTables {
  std::array<std::uint16_t, 256> to_linear{};
  std::vector<std::uint8_t> to_srgb = std::vector<std::uint8_t>(65536);
  SrgbTables() {
    for (int i = 0; i < 256; ++i) {
      const double c = i / 255.0;
      const double l = c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4);
      to_linear[i] = static_cast<std::uint16_t>(std::lround(l * 65535));
    }
    for (int i = 0; i < 65536; ++i) {
      const double l = i / 65535.0;
      const double c = l <= 0.0031308 ? l * 12.92 : 1.055 * std::pow(l, 1 / 2.4) - 0.055;
      to_srgb[i] = static_cast<std::uint8_t>(std::lround(c * 255));
    }
  }
};

const SrgbTables& tables() {
  static const SrgbTables t;
  return t;
}

using Scaler = std::unique_ptr<SwsContext, decltype(&sws_freeContext)>;

// Rows converted and handed to the scaler at a time: the source is read
// once, and only this many rows of it exist in 16-bit form.
constexpr std::uint32_t kBandRows = 32;

// The largest reduction of one pass. libswscale's fixed-point filter keeps
// a flat plane exact up to about 25x and drifts beyond (0.05% at 40x, 0.35%
// at 250x); fed in bands, it crashed at 33x (vertical filters of 200 taps).
// Larger reductions go through intermediate 16-bit planes. Not smaller: two
// passes blur more than one (5120x2880 to 512x288 in two: PSNR 44.9 dB
// against the linear-light reference instead of 49.2).
constexpr std::uint32_t kMaxPassFactor = 16;

// libswscale reads and writes rows in whole vectors, past the last pixel of
// a narrow row; rows are padded to 64 bytes and buffers get a row more.
std::size_t padded_stride(std::uint32_t width) { return (std::size_t{width} + 31) / 32 * 32; }

// One 16-bit linear (premultiplied) plane per channel.
struct Planes {
  std::uint32_t width = 0;
  std::uint32_t height = 0;
  int count = 0;
  std::size_t stride = 0;
  std::vector<std::uint16_t, LargeBufferAllocator<std::uint16_t>> data;

  Planes(std::uint32_t w, std::uint32_t h, int n)
      : width(w),
        height(h),
        count(n),
        stride(padded_stride(w)),
        data(stride * h * static_cast<std::size_t>(n) + stride) {}
  std::uint16_t* plane(int c) { return data.data() + static_cast<std::size_t>(c) * stride * height; }
  const std::uint16_t* plane(int c) const { return data.data() + static_cast<std::size_t>(c) * stride * height; }
};

Scaler make_scaler(std::uint32_t from_w, std::uint32_t from_h, std::uint32_t to_w, std::uint32_t to_h) {
  static const double kLobes[2] = {3, 0};
  Scaler scaler(sws_getContext(static_cast<int>(from_w), static_cast<int>(from_h), AV_PIX_FMT_GRAY16,
                               static_cast<int>(to_w), static_cast<int>(to_h), AV_PIX_FMT_GRAY16,
                               SWS_LANCZOS | SWS_ACCURATE_RND, nullptr, nullptr, kLobes),
                &sws_freeContext);
  if (!scaler) {
    throw ImageError("resize: libswscale cannot scale " + size_text(from_w, from_h) + " to " + size_text(to_w, to_h));
  }
  return scaler;
}

// Feeds `rows` rows from `in` (rows `y0` on of the frame) to the scaler.
void scale_slice(SwsContext* scaler, const std::uint16_t* in, std::size_t in_stride, std::uint32_t y0,
                 std::uint32_t rows, std::uint16_t* out, std::size_t out_stride) {
  const std::uint8_t* in_planes[4] = {reinterpret_cast<const std::uint8_t*>(in)};
  std::uint8_t* out_planes[4] = {reinterpret_cast<std::uint8_t*>(out)};
  const int in_strides[4] = {static_cast<int>(in_stride * 2)};
  const int out_strides[4] = {static_cast<int>(out_stride * 2)};
  const int done = sws_scale(scaler, in_planes, in_strides, static_cast<int>(y0), static_cast<int>(rows), out_planes,
                             out_strides);
  if (done < 0) throw ImageError("resize: libswscale failed");
}

// The next size on the way to the target: at most kMaxPassFactor smaller.
std::uint32_t next_side(std::uint32_t side, std::uint32_t target) {
  return std::max(target, (side + kMaxPassFactor - 1) / kMaxPassFactor);
}

// First pass: the 8-bit source rows to linear light in bands, premultiplied.
Planes scale_source(std::uint32_t src_w, std::uint32_t src_h, int n, const RowSource& next_row, std::uint32_t width,
                    std::uint32_t height) {
  const SrgbTables& t = tables();
  std::vector<Scaler> scalers;
  for (int c = 0; c < n; ++c) scalers.push_back(make_scaler(src_w, src_h, width, height));
  Planes out(width, height, n);
  Planes band(src_w, kBandRows, n);
  for (std::uint32_t y0 = 0; y0 < src_h; y0 += kBandRows) {
    const std::uint32_t rows = std::min(kBandRows, src_h - y0);
    for (std::uint32_t y = 0; y < rows; ++y) {
      const std::uint8_t* px = next_row();
      const std::size_t row = y * band.stride;
      for (std::uint32_t x = 0; x < src_w; ++x, px += n) {
        if (n == 4) {
          const unsigned a = px[3];
          for (int c = 0; c < 3; ++c) {
            band.plane(c)[row + x] = static_cast<std::uint16_t>((t.to_linear[px[c]] * a + 127) / 255);
          }
          band.plane(3)[row + x] = static_cast<std::uint16_t>(a * 257);
        } else {
          for (int c = 0; c < 3; ++c) band.plane(c)[row + x] = t.to_linear[px[c]];
        }
      }
    }
    for (int c = 0; c < n; ++c) {
      scale_slice(scalers[c].get(), band.plane(c), band.stride, y0, rows, out.plane(c), out.stride);
    }
  }
  return out;
}

Planes scale_planes(const Planes& in, std::uint32_t width, std::uint32_t height) {
  Planes out(width, height, in.count);
  for (int c = 0; c < in.count; ++c) {
    const Scaler scaler = make_scaler(in.width, in.height, width, height);
    scale_slice(scaler.get(), in.plane(c), in.stride, 0, in.height, out.plane(c), out.stride);
  }
  return out;
}

// Back to 8-bit sRGB, the colour divided by alpha again.
void to_pixels(const Planes& planes, Image& out) {
  const SrgbTables& t = tables();
  const int n = planes.count;
  out.pixels.resize(std::size_t{planes.width} * planes.height * n);
  std::uint8_t* px = out.pixels.data();
  for (std::uint32_t y = 0; y < planes.height; ++y) {
    const std::size_t row = y * planes.stride;
    for (std::uint32_t x = 0; x < planes.width; ++x, px += n) {
      if (n == 4) {
        const std::uint32_t a = planes.plane(3)[row + x];
        px[3] = static_cast<std::uint8_t>((a + 128) / 257);
        for (int c = 0; c < 3; ++c) {
          // Filter overshoot can leave colour above its alpha; it is clipped.
          const std::uint32_t v =
              px[3] == 0 ? 0 : std::min<std::uint32_t>(65535, (planes.plane(c)[row + x] * 65535u + a / 2) / a);
          px[c] = t.to_srgb[v];
        }
      } else {
        for (int c = 0; c < 3; ++c) px[c] = t.to_srgb[planes.plane(c)[row + x]];
      }
    }
  }
}

}  // namespace

std::pair<std::uint32_t, std::uint32_t> fit_inside(std::uint32_t w, std::uint32_t h, const ResizeRequest& request) {
  Ratio r{1, 1};
  if (request.width != 0) r = std::min(r, Ratio{request.width, w});
  if (request.height != 0) r = std::min(r, Ratio{request.height, h});
  if (request.long_edge != 0) r = std::min(r, Ratio{request.long_edge, std::max(w, h)});
  if (w == 0 || h == 0 || !(r < Ratio{1, 1})) return {w, h};
  return {scaled(w, r), scaled(h, r)};
}

namespace {

void check_request(std::uint32_t src_w, std::uint32_t src_h, int channels, std::uint32_t width,
                   std::uint32_t height) {
  if (channels != 3 && channels != 4) {
    throw ImageError("resize: images have 3 or 4 channels, not " + std::to_string(channels));
  }
  if (width == 0 || height == 0 || src_w == 0 || src_h == 0) {
    throw ImageError("resize: no pixels in " + size_text(src_w, src_h) + " to " + size_text(width, height));
  }
}

void check_output(std::uint32_t width, std::uint32_t height) {
  if (std::uint64_t{width} * height > kMaxPixels) {
    throw ImageError("resize: output of " + size_text(width, height) + " pixels exceeds the limit of " +
                     std::to_string(kMaxPixels) + " pixels");
  }
}

}  // namespace

// Each channel is its own 16-bit grey plane with its own scaler, so that
// colour and alpha go through the same filter arithmetic: an opaque colour
// premultiplied is then exactly its alpha again after filtering.
// libswscale's planar RGB formats would pass the colour through YUV.
Image resize_rows(std::uint32_t src_w, std::uint32_t src_h, int channels, const RowSource& next_row,
                  std::uint32_t width, std::uint32_t height) {
  check_request(src_w, src_h, channels, width, height);
  check_output(width, height);
  Planes planes = scale_source(src_w, src_h, channels, next_row, next_side(src_w, width), next_side(src_h, height));
  while (planes.width != width || planes.height != height) {
    planes = scale_planes(planes, next_side(planes.width, width), next_side(planes.height, height));
  }
  Image out;
  out.width = width;
  out.height = height;
  out.channels = channels;
  to_pixels(planes, out);
  return out;
}

Image resize_image(const Image& src, std::uint32_t width, std::uint32_t height) {
  const int n = src.channels;
  check_request(src.width, src.height, n, width, height);
  if (src.pixels.size() != std::size_t{src.width} * src.height * static_cast<std::size_t>(n)) {
    throw ImageError("resize: " + size_text(src.width, src.height) + " image holds " +
                     std::to_string(src.pixels.size()) + " bytes");
  }
  check_output(width, height);
  if (width == src.width && height == src.height) return src;
  const std::size_t stride = std::size_t{src.width} * static_cast<std::size_t>(n);
  const std::uint8_t* row = src.pixels.data();
  Image out = resize_rows(src.width, src.height, n, [&] { return std::exchange(row, row + stride); }, width, height);
  out.icc_profile = src.icc_profile;
  out.metadata = src.metadata;
  return out;
}

}  // namespace compressor
