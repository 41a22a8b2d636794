// SPDX-License-Identifier: BSD-3-Clause
#include "codecs/Formats.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <stdexcept>
#include <unordered_set>
#include <utility>

namespace compressor {
namespace {

struct FormatEntry {
  Format format;
  std::string_view name;
  std::string_view suffix;
  std::uint32_t max_side;  // the longest side the format can hold
  bool alpha;              // whether it holds transparency
};

// libjpeg's JPEG_MAX_DIMENSION; WebP's 14-bit sizes; AV1's 16-bit frame
// sizes; JPEG XL's and PNG's are past any image decoded here.
constexpr std::array<FormatEntry, 5> kFormats{{{Format::jpeg, "jpeg", ".jpg", 65500, false},
                                               {Format::png, "png", ".png", 0x7fffffff, true},
                                               {Format::webp, "webp", ".webp", 16383, true},
                                               {Format::avif, "avif", ".avif", 65536, true},
                                               {Format::jxl, "jxl", ".jxl", 1u << 30, true}}};

const FormatEntry& entry(Format format) {
  return *std::find_if(kFormats.begin(), kFormats.end(), [&](const FormatEntry& e) { return e.format == format; });
}

bool is_jpeg_suffix(std::string_view suffix) {
  std::string lower(suffix);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == ".jpg" || lower == ".jpeg" || lower == ".jpe" || lower == ".jfif";
}

}  // namespace

std::optional<Format> format_from_name(std::string_view name) {
  for (const FormatEntry& e : kFormats) {
    if (e.name == name) return e.format;
  }
  return std::nullopt;
}

std::string_view format_name(Format format) { return entry(format).name; }

std::uint32_t format_max_side(Format format) { return entry(format).max_side; }
bool format_holds_alpha(Format format) { return entry(format).alpha; }

std::string_view format_suffix(Format format, std::string_view input_suffix) {
  if (format == Format::jpeg && is_jpeg_suffix(input_suffix)) return input_suffix;
  return entry(format).suffix;
}

Encoded encode_as(Format format, const Image& image, const EncodeSettings& settings) {
  switch (format) {
    case Format::webp:
      return encode_webp_from_pixels(image, settings);
    case Format::avif:
      return encode_avif(image, settings);
    case Format::jxl:
      return encode_jxl(image, settings);
    case Format::jpeg:
    case Format::png:
      break;
  }
  throw std::invalid_argument("encode_as: " + std::string(format_name(format)) + " has its own route");
}

bool has_few_colours(const Image& image, std::size_t limit) {
  std::unordered_set<std::uint32_t> seen;
  seen.reserve(limit * 2);
  const std::size_t n = std::size_t{image.width} * image.height;
  const std::uint8_t* p = image.pixels.data();
  const int c = image.channels;
  for (std::size_t i = 0; i < n; ++i, p += c) {
    const std::uint32_t colour = std::uint32_t{p[0]} | std::uint32_t{p[1]} << 8 | std::uint32_t{p[2]} << 16 |
                                 (c == 4 ? std::uint32_t{p[3]} << 24 : 0xff000000u);
    if (seen.insert(colour).second && seen.size() > limit) return false;
  }
  return true;
}

bool looks_like_graphic(const Image& image) { return has_few_colours(image, 1024); }

float jxl_distance_from_quality(float quality) {
  if (quality >= 100) return 0.0f;
  if (quality >= 30) return 0.1f + (100 - quality) * 0.09f;
  return 53.0f / 3000.0f * quality * quality - 23.0f / 20.0f * quality + 25.0f;
}

int avif_quality_from_jpeg_scale(int quality) {
  // Where AVIF (aom 3.12, tune iq, 4:4:4, speed 6) reaches the SSIMULACRA 2.1
  // score of our JPEG at qualities 30, 50, 80, 90 and 95: the mean of two
  // sets of 8 photographs, neither the benchmark's (one set gave 24, 35, 53,
  // 67, 76; the other, Debian's lomiri-wallpapers at 1280 pixels, 19, 32,
  // 52, 72, 83). The ends are pinned: 100 stays the finest quantizer.
  constexpr std::array<std::pair<int, int>, 7> kPoints{
      {{0, 0}, {30, 22}, {50, 34}, {80, 53}, {90, 70}, {95, 80}, {100, 100}}};
  const int q = std::clamp(quality, 0, 100);
  for (std::size_t i = 1; i < kPoints.size(); ++i) {
    const auto [x0, y0] = kPoints[i - 1];
    const auto [x1, y1] = kPoints[i];
    if (q <= x1) return y0 + ((q - x0) * (y1 - y0) + (x1 - x0) / 2) / (x1 - x0);
  }
  return 100;
}

int avif_quantizer_from_quality(int quality) {
  const int q = std::clamp(quality, 0, 100);
  return ((100 - q) * 63 + 50) / 100;
}

}  // namespace compressor
