// SPDX-License-Identifier: BSD-3-Clause
#include "formats/PixelRoute.hpp"

#include "metric/Ssimulacra2.hpp"
#include "platform/Interrupt.hpp"
#include "target/JpegTarget.hpp"
#include "target/QualitySearch.hpp"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace compressor {
namespace {

bool fits(std::size_t size, const PixelGoal& goal) { return !goal.max_size || size <= *goal.max_size; }

Encoding from_search(SearchResult&& found) {
  Encoding e;
  e.bytes = std::move(found.bytes);
  e.quality = found.quality;
  e.score = found.score;
  e.target_met = found.target_met;
  e.size_met = found.size_met;
  return e;
}

Encoding jpeg_of(const Image& image, const PixelGoal& goal) {
  const Image stripped = image.channels != 4         ? Image{}
                         : has_transparency(image) ? over_white(image)
                                                   : without_alpha(image);
  const Image& rgb = image.channels == 4 ? stripped : image;
  if (goal.target || goal.max_size) {
    return from_search(search_jpeg_quality(rgb, goal.jpeg, goal.target, goal.max_size));
  }
  JpegSettings settings = goal.jpeg;
  settings.quality = goal.quality;
  Encoding e;
  e.bytes = optimize_jpeg(encode_jpeg(rgb, settings));
  e.quality = goal.quality;
  return e;
}

}  // namespace

std::string Encoding::description(ImageFormat format) const {
  std::string text(format_name(format));
  if (format == ImageFormat::jpeg || format == ImageFormat::png) return text;
  if (from_palette) return text + " lossless, of pngquant's palette";
  return text + (lossless ? " lossless" : " lossy");
}

Image without_alpha(const Image& image) {
  if (image.channels != 4) return image;
  Image rgb;
  rgb.width = image.width;
  rgb.height = image.height;
  rgb.channels = 3;
  const std::size_t n = std::size_t{image.width} * image.height;
  rgb.pixels = PixelBuffer(n * 3);
  const std::uint8_t* from = image.pixels.data();
  std::uint8_t* to = rgb.pixels.data();
  for (std::size_t i = 0; i < n; ++i, from += 4, to += 3) std::memcpy(to, from, 3);
  rgb.icc_profile = image.icc_profile;
  rgb.metadata = image.metadata;
  return rgb;
}

Image over_white(const Image& image) {
  Image rgb = without_alpha(image);
  const std::size_t n = std::size_t{image.width} * image.height;
  const std::uint8_t* from = image.pixels.data();
  std::uint8_t* to = rgb.pixels.data();
  for (std::size_t i = 0; i < n; ++i, from += 4, to += 3) {
    const unsigned a = from[3];
    for (int c = 0; c < 3; ++c) to[c] = static_cast<std::uint8_t>((from[c] * a + 255 * (255 - a) + 127) / 255);
  }
  return rgb;
}

Image decode_any(ImageFormat format, std::span<const std::uint8_t> bytes, Channels channels) {
  switch (format) {
    case ImageFormat::avif: return decode_avif(bytes, channels);
    case ImageFormat::jxl: return decode_jxl(bytes, channels);
    default: return decode_image(bytes, channels);
  }
}

bool better_than(const Encoding& a, const Encoding& b) {
  const bool a_meets = a.target_met && a.size_met;
  const bool b_meets = b.target_met && b.size_met;
  if (a_meets != b_meets) return a_meets;
  return a.bytes.size() < b.bytes.size();
}

Encoding encode_pixels(ImageFormat format, const Image& image, const PixelGoal& goal) {
  if (format == ImageFormat::jpeg) return jpeg_of(image, goal);
  if (format == ImageFormat::png) throw std::invalid_argument("encode_pixels: PNG goes through pngquant");
  EncodeSettings settings{.quality = goal.quality, .lossless = goal.lossless, .threads = goal.threads};
  const bool searched = goal.target || goal.max_size;
  if (goal.lossless || !searched) {
    Encoded encoded = encode_as(format, image, settings);
    Encoding e;
    e.bytes = std::move(encoded.bytes);
    e.lossless = encoded.lossless;
    if (!e.lossless) e.quality = goal.quality;
    if (searched) e.score = 100.0;
    e.size_met = fits(e.bytes.size(), goal);
    return e;
  }

  // The lossy quality is searched; WebP's lossless form, which no quality
  // changes, is made once and weighed against the answer.
  settings.try_lossless = false;
  const Channels channels = image.channels == 4 ? Channels::keep_alpha : Channels::rgb;
  const Encoder encode = [&](int quality) {
    throw_if_interrupted();
    EncodeSettings at = settings;
    at.quality = quality;
    Candidate candidate;
    candidate.bytes = encode_as(format, image, at).bytes;
    candidate.decoded = decode_any(format, candidate.bytes, channels);
    return candidate;
  };
  const QualityGoal search = quality_goal(goal.target, goal.max_size);
  const Ssimulacra2 original(image);
  Encoding best = from_search(search_quality(encode, original, search));
  if (format == ImageFormat::webp && (has_transparency(image) || looks_like_graphic(image))) {
    settings.lossless = true;
    throw_if_interrupted();
    Encoding lossless;
    lossless.bytes = encode_as(format, image, settings).bytes;
    lossless.lossless = true;
    lossless.score = 100.0;
    lossless.size_met = fits(lossless.bytes.size(), goal);
    if (better_than(lossless, best)) best = std::move(lossless);
  }
  return best;
}

}  // namespace compressor
