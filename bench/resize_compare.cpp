// SPDX-License-Identifier: BSD-3-Clause
// Downscales one binary PPM with one resampler, in linear light, and prints
// the CPU time of the resize alone and the peak memory it added.
//
//   resize_compare METHOD in.ppm WIDTH HEIGHT out.ppm [REPEATS]
//
// METHOD: stb-catmullrom, stb-mitchell (stb_image_resize 0.97 with its own
// sRGB handling), vips-lanczos3 (vips_resize on linear float, no box
// pre-shrink), swscale-lanczos (libswscale on 16-bit linear planar RGB),
// imgslim (the library's resize_image: libswscale, one grey plane per
// channel, fed in bands). Everything runs on one thread. The vips and
// swscale paths share the sRGB curve below, so they differ only in the
// resampler.
//
// libvips brings Debian's libjpeg, so this program is built apart from the
// library (which links mozjpeg) and compiles resize_image's source itself.

#include <sys/resource.h>

#include <algorithm>
#include <ctime>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <sstream>
#include <string>
#include <vector>

#define STB_IMAGE_RESIZE_IMPLEMENTATION
#include <stb/stb_image_resize.h>

extern "C" {
#include <libavutil/pixfmt.h>
#include <libswscale/swscale.h>
}
#include <vips/vips.h>

#include "resize/Resize.hpp"

namespace {

struct Picture {
  int width = 0, height = 0;
  std::vector<std::uint8_t> rgb;
};

Picture read_ppm(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  int maxval = 0;
  Picture p;
  in >> magic >> p.width >> p.height >> maxval;
  in.get();
  if (magic != "P6" || maxval != 255) {
    std::cerr << path << ": not an 8-bit binary PPM\n";
    std::exit(2);
  }
  p.rgb.resize(std::size_t(p.width) * p.height * 3);
  in.read(reinterpret_cast<char*>(p.rgb.data()), std::streamsize(p.rgb.size()));
  return p;
}

void write_ppm(const char* path, const Picture& p) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << p.width << ' ' << p.height << "\n255\n";
  out.write(reinterpret_cast<const char*>(p.rgb.data()), std::streamsize(p.rgb.size()));
}

float to_linear(int v) {
  const double c = v / 255.0;
  return float(c <= 0.04045 ? c / 12.92 : std::pow((c + 0.055) / 1.055, 2.4));
}

std::uint8_t to_srgb(double linear) {
  linear = std::clamp(linear, 0.0, 1.0);
  const double c = linear <= 0.0031308 ? linear * 12.92 : 1.055 * std::pow(linear, 1 / 2.4) - 0.055;
  return std::uint8_t(std::lround(c * 255));
}

// Linear 16-bit to sRGB 8-bit, one entry per code.
const std::vector<std::uint8_t>& srgb_table() {
  static const std::vector<std::uint8_t> table = [] {
    std::vector<std::uint8_t> t(65536);
    for (int i = 0; i < 65536; ++i) t[i] = to_srgb(i / 65535.0);
    return t;
  }();
  return table;
}

Picture stb(const Picture& in, int w, int h, stbir_filter filter) {
  Picture out{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 3)};
  if (!stbir_resize_uint8_generic(in.rgb.data(), in.width, in.height, 0, out.rgb.data(), w, h, 0, 3,
                                  STBIR_ALPHA_CHANNEL_NONE, 0, STBIR_EDGE_CLAMP, filter, STBIR_COLORSPACE_SRGB,
                                  nullptr)) {
    std::cerr << "stb failed\n";
    std::exit(1);
  }
  return out;
}

Picture vips(const Picture& in, int w, int h) {
  float lut[256];
  for (int i = 0; i < 256; ++i) lut[i] = to_linear(i);
  std::vector<float> linear(in.rgb.size());
  for (std::size_t i = 0; i < linear.size(); ++i) linear[i] = lut[in.rgb[i]];
  VipsImage* src = vips_image_new_from_memory(linear.data(), linear.size() * sizeof(float), in.width, in.height, 3,
                                              VIPS_FORMAT_FLOAT);
  VipsImage* scaled = nullptr;
  if (src == nullptr || vips_resize(src, &scaled, double(w) / in.width, "vscale", double(h) / in.height, "kernel",
                                    VIPS_KERNEL_LANCZOS3, "gap", 0.0, nullptr) != 0) {
    std::cerr << "vips: " << vips_error_buffer() << '\n';
    std::exit(1);
  }
  std::size_t size = 0;
  auto* data = static_cast<float*>(vips_image_write_to_memory(scaled, &size));
  if (data == nullptr || scaled->Xsize != w || scaled->Ysize != h) {
    std::cerr << "vips: got " << scaled->Xsize << "x" << scaled->Ysize << '\n';
    std::exit(1);
  }
  const auto& table = srgb_table();
  Picture out{w, h, std::vector<std::uint8_t>(std::size_t(w) * h * 3)};
  for (std::size_t i = 0; i < out.rgb.size(); ++i) {
    out.rgb[i] = table[std::lround(std::clamp(data[i], 0.0f, 1.0f) * 65535.0f)];
  }
  g_free(data);
  g_object_unref(scaled);
  g_object_unref(src);
  return out;
}

Picture swscale(const Picture& in, int w, int h) {
  std::uint16_t lut[256];
  for (int i = 0; i < 256; ++i) lut[i] = std::uint16_t(std::lround(to_linear(i) * 65535.0f));
  // Planar G, B, R: swscale scales planar RGB plane by plane, without YUV.
  const std::size_t n = std::size_t(in.width) * in.height;
  const std::size_t m = std::size_t(w) * h;
  std::vector<std::uint16_t> src(n * 3), dst(m * 3);
  const int order[3] = {1, 2, 0};
  for (std::size_t i = 0; i < n; ++i) {
    for (int p = 0; p < 3; ++p) src[p * n + i] = lut[in.rgb[i * 3 + order[p]]];
  }
  SwsContext* ctx = sws_getContext(in.width, in.height, AV_PIX_FMT_GBRP16, w, h, AV_PIX_FMT_GBRP16,
                                   SWS_LANCZOS | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT, nullptr, nullptr, nullptr);
  if (ctx == nullptr) {
    std::cerr << "swscale: no context\n";
    std::exit(1);
  }
  const std::uint8_t* src_planes[3];
  std::uint8_t* dst_planes[3];
  int src_strides[3], dst_strides[3];
  for (int p = 0; p < 3; ++p) {
    src_planes[p] = reinterpret_cast<const std::uint8_t*>(src.data() + p * n);
    dst_planes[p] = reinterpret_cast<std::uint8_t*>(dst.data() + p * m);
    src_strides[p] = in.width * 2;
    dst_strides[p] = w * 2;
  }
  sws_scale(ctx, src_planes, src_strides, 0, in.height, dst_planes, dst_strides);
  sws_freeContext(ctx);
  const auto& table = srgb_table();
  Picture out{w, h, std::vector<std::uint8_t>(m * 3)};
  for (std::size_t i = 0; i < m; ++i) {
    for (int p = 0; p < 3; ++p) out.rgb[i * 3 + order[p]] = table[dst[p * m + i]];
  }
  return out;
}

// The library's image type, made before the measurement starts.
compressor::Image as_image(const Picture& in) {
  compressor::Image image;
  image.width = std::uint32_t(in.width);
  image.height = std::uint32_t(in.height);
  image.pixels.assign(in.rgb.begin(), in.rgb.end());
  return image;
}

Picture imgslim(const compressor::Image& image, int w, int h) {
  const compressor::Image out = compressor::resize_image(image, std::uint32_t(w), std::uint32_t(h));
  return {w, h, std::vector<std::uint8_t>(out.pixels.begin(), out.pixels.end())};
}

// CPU time of the process: on a shared machine wall time counts the waits.
double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) * 1e3 + double(t.tv_nsec) / 1e6;
}

long peak_rss_kb() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 6) {
    std::cerr << "usage: resize_compare METHOD in.ppm WIDTH HEIGHT out.ppm [REPEATS]\n";
    return 2;
  }
  const std::string method = argv[1];
  const Picture in = read_ppm(argv[2]);
  const int w = std::atoi(argv[3]);
  const int h = std::atoi(argv[4]);
  const int repeats = argc > 6 ? std::atoi(argv[6]) : 1;
  if (VIPS_INIT(argv[0]) != 0) return 1;
  vips_concurrency_set(1);
  vips_cache_set_max(0);
  srgb_table();
  const compressor::Image image = method == "imgslim" ? as_image(in) : compressor::Image{};
  const long before = peak_rss_kb();
  Picture out;
  double best = 1e30;
  for (int r = 0; r < repeats; ++r) {
    const double start = cpu_ms();
    if (method == "stb-catmullrom") {
      out = stb(in, w, h, STBIR_FILTER_CATMULLROM);
    } else if (method == "stb-mitchell") {
      out = stb(in, w, h, STBIR_FILTER_MITCHELL);
    } else if (method == "vips-lanczos3") {
      out = vips(in, w, h);
    } else if (method == "swscale-lanczos") {
      out = swscale(in, w, h);
    } else if (method == "imgslim") {
      out = imgslim(image, w, h);
    } else {
      std::cerr << "unknown method " << method << '\n';
      return 2;
    }
    best = std::min(best, cpu_ms() - start);
  }
  const long extra = peak_rss_kb() - before;
  write_ppm(argv[5], out);
  const double input_mp = double(in.width) * in.height / 1e6;
  std::printf("%s %dx%d->%dx%d ms=%.1f ms_per_input_mp=%.1f extra_peak_kb=%ld\n", method.c_str(), in.width, in.height,
              w, h, best, best / input_mp, extra);
  return 0;
}
