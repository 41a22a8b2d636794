// SPDX-License-Identifier: BSD-3-Clause
#include "codecs/Formats.hpp"

#include "codecs/InputFormats.hpp"

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <stdexcept>
#include <unordered_set>
#include <utility>

namespace compressor {
namespace {

Image decode_jpeg_pixels(std::span<const std::uint8_t> data, Channels) { return decode_jpeg(data); }
Image decode_webp_still(std::span<const std::uint8_t> data, Channels channels) {
  return decode_webp(data, channels, Animation::first_frame);
}
bool sniff_webp(std::span<const std::uint8_t> data) { return sniff_format(data) == InputFormat::webp; }
bool sniff_avif(std::span<const std::uint8_t> data) { return sniff_format(data) == InputFormat::avif; }
bool sniff_jxl(std::span<const std::uint8_t> data) { return sniff_format(data) == InputFormat::jxl; }

// libjpeg's JPEG_MAX_DIMENSION; WebP's 14-bit sizes; AV1's 16-bit frame
// sizes; JPEG XL's and PNG's are past any image decoded here.
constexpr std::array<Codec, 5> kCodecs{{
    {ImageFormat::jpeg, "jpeg", ".jpg", 65500, false, is_jpeg_data, decode_jpeg_pixels, nullptr},
    {ImageFormat::png, "png", ".png", 0x7fffffff, true, is_png_data, decode_png, nullptr},
    {ImageFormat::webp, "webp", ".webp", 16383, true, sniff_webp, decode_webp_still, encode_webp_from_pixels},
    {ImageFormat::avif, "avif", ".avif", 65536, true, sniff_avif, decode_avif, encode_avif},
    {ImageFormat::jxl, "jxl", ".jxl", 1u << 30, true, sniff_jxl, decode_jxl, encode_jxl},
}};

bool is_jpeg_suffix(std::string_view suffix) {
  std::string lower(suffix);
  std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
  return lower == ".jpg" || lower == ".jpeg" || lower == ".jpe" || lower == ".jfif";
}

}  // namespace

const Codec& codec_of(ImageFormat format) {
  const auto* found =
      std::find_if(kCodecs.begin(), kCodecs.end(), [&](const Codec& c) { return c.format == format; });
  if (found == kCodecs.end()) throw std::invalid_argument("automatic is chosen per image, not a format");
  return *found;
}

std::optional<ImageFormat> format_from_name(std::string_view name) {
  for (const Codec& c : kCodecs) {
    if (c.name == name) return c.format;
  }
  return std::nullopt;
}

std::optional<ImageFormat> format_of_data(std::span<const std::uint8_t> data) {
  for (const Codec& c : kCodecs) {
    if (c.sniff(data)) return c.format;
  }
  return std::nullopt;
}

std::string_view format_name(ImageFormat format) { return codec_of(format).name; }

std::uint32_t format_max_side(ImageFormat format) { return codec_of(format).max_side; }
bool format_holds_alpha(ImageFormat format) { return codec_of(format).alpha; }

std::string_view format_suffix(ImageFormat format, std::string_view input_suffix) {
  if (format == ImageFormat::jpeg && is_jpeg_suffix(input_suffix)) return input_suffix;
  return codec_of(format).suffix;
}

Encoded encode_as(ImageFormat format, const Image& image, const EncodeSettings& settings) {
  const Codec& codec = codec_of(format);
  if (codec.encode == nullptr) {
    throw std::invalid_argument("encode_as: " + std::string(codec.name) + " has its own route");
  }
  return codec.encode(image, settings);
}

Image decode_as(ImageFormat format, std::span<const std::uint8_t> data, Channels channels) {
  return codec_of(format).decode(data, channels);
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

int avif_quality_from_jpeg_scale(int quality, bool graphic) {
  // Where AVIF (aom 3.12, tune iq with Avif.cpp's options, 4:4:4, speed 6)
  // reaches the SSIMULACRA 2.1 score of our JPEG at qualities 30, 50, 80, 90
  // and 95. First measured with tune iq's own options as the mean of two
  // sets of 8 photographs, neither the benchmark's (one set gave 24, 35, 53,
  // 67, 76; the other, Debian's lomiri-wallpapers at 1280 pixels, 19, 32,
  // 52, 72, 83): 22, 34, 53, 70, 80. Graphics go without the variance
  // boost, where a quality scores less, so their points moved by what two
  // other sets (16 of /usr/share/backgrounds' photos at 960 and 1280
  // pixels, the mean of both, bench/avif_quality_map.py) needed more: 31,
  // 43, 64, 80, 87 against 18, 32, 52, 71, 82 with the old options.
  // Photographs, with the boost and Avif.cpp's other options, on 16 other
  // photos of /usr/share/backgrounds (8 at 960 pixels, 8 at 1280): 22.4,
  // 34.5, 54.8, 72.8, 83.1; their points were the mean of that and the first
  // measurement. The default effort's speed 5 (Avif.cpp) scores a little
  // more at a quality: on those 16 photos, in one run, speed 6 met JPEG at
  // 19.2, 32.8, 52.9, 71.4, 82.3 and speed 5 at 18.4, 32.7, 51.7, 69.9,
  // 81.3; the photographs' points moved by the difference. The graphics'
  // points stay (coded as graphics, speed 5 gave 30.5, 43.3, 62.8, 78.4,
  // 87.1, with no speed 6 run beside it; as screen content on 16x16 blocks
  // 30.4, 43.3, 63.0, 78.9, 87.7 against 30.4, 43.3, 62.8, 78.4, 87.0 in
  // the same session). The ends are pinned: 100 stays the finest quantizer.
  constexpr std::array<std::pair<int, int>, 7> kGraphicPoints{
      {{0, 0}, {30, 35}, {50, 45}, {80, 65}, {90, 79}, {95, 85}, {100, 100}}};
  constexpr std::array<std::pair<int, int>, 7> kPhotoPoints{
      {{0, 0}, {30, 21}, {50, 34}, {80, 53}, {90, 70}, {95, 81}, {100, 100}}};
  const auto& points = graphic ? kGraphicPoints : kPhotoPoints;
  const int q = std::clamp(quality, 0, 100);
  for (std::size_t i = 1; i < points.size(); ++i) {
    const auto [x0, y0] = points[i - 1];
    const auto [x1, y1] = points[i];
    if (q <= x1) return y0 + ((q - x0) * (y1 - y0) + (x1 - x0) / 2) / (x1 - x0);
  }
  return 100;
}

int avif_quantizer_from_quality(int quality) {
  const int q = std::clamp(quality, 0, 100);
  return ((100 - q) * 63 + 50) / 100;
}

}  // namespace compressor
