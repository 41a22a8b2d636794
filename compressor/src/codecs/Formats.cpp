// SPDX-License-Identifier: BSD-3-Clause
#include "codecs/Formats.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <stdexcept>
#include <unordered_set>

namespace compressor {
namespace {

struct FormatEntry {
  ImageFormat format;
  std::string_view name;
  std::string_view suffix;
  std::uint32_t max_side;  // the longest side the format can hold
  bool alpha;              // whether it holds transparency
};

// libjpeg's JPEG_MAX_DIMENSION; WebP's 14-bit sizes; AV1's 16-bit frame
// sizes; JPEG XL's and PNG's are past any image decoded here.
constexpr std::array<FormatEntry, 5> kFormats{{{ImageFormat::jpeg, "jpeg", ".jpg", 65500, false},
                                               {ImageFormat::png, "png", ".png", 0x7fffffff, true},
                                               {ImageFormat::webp, "webp", ".webp", 16383, true},
                                               {ImageFormat::avif, "avif", ".avif", 65536, true},
                                               {ImageFormat::jxl, "jxl", ".jxl", 1u << 30, true}}};

const FormatEntry& entry(ImageFormat format) {
  const auto* found =
      std::find_if(kFormats.begin(), kFormats.end(), [&](const FormatEntry& e) { return e.format == format; });
  if (found == kFormats.end()) throw std::invalid_argument("automatic is chosen per image, not a format");
  return *found;
}

bool is_jpeg_suffix(std::string_view suffix) {
  std::string lower(suffix);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == ".jpg" || lower == ".jpeg" || lower == ".jpe" || lower == ".jfif";
}

}  // namespace

std::optional<ImageFormat> format_from_name(std::string_view name) {
  for (const FormatEntry& e : kFormats) {
    if (e.name == name) return e.format;
  }
  return std::nullopt;
}

std::string_view format_name(ImageFormat format) { return entry(format).name; }

std::uint32_t format_max_side(ImageFormat format) { return entry(format).max_side; }
bool format_holds_alpha(ImageFormat format) { return entry(format).alpha; }

std::string_view format_suffix(ImageFormat format, std::string_view input_suffix) {
  if (format == ImageFormat::jpeg && is_jpeg_suffix(input_suffix)) return input_suffix;
  return entry(format).suffix;
}

Encoded encode_as(ImageFormat format, const Image& image, const EncodeSettings& settings) {
  switch (format) {
    case ImageFormat::webp:
      return encode_webp_from_pixels(image, settings);
    case ImageFormat::avif:
      return encode_avif(image, settings);
    case ImageFormat::jxl:
      return encode_jxl(image, settings);
    case ImageFormat::jpeg:
    case ImageFormat::png:
    case ImageFormat::automatic:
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

int avif_quantizer_from_quality(int quality) {
  const int q = std::clamp(quality, 0, 100);
  return ((100 - q) * 63 + 50) / 100;
}

}  // namespace compressor
