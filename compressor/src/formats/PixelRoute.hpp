// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// Decoded pixels encoded in a chosen format, at a quality or at the quality
// a target score or a size cap asks for. The file step and the bytes call
// share it, so both make the same bytes from the same pixels.

#include <compressor/ImageCompressor.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "codecs/Codecs.hpp"
#include "codecs/Formats.hpp"

namespace compressor {

struct PixelGoal {
  int quality = 80;
  bool lossless = false;
  std::optional<double> target;
  std::optional<std::uint64_t> max_size;
  unsigned threads = 1;
  int effort = kEffortDefault;
  // Everything but the quality, for JPEG.
  JpegSettings jpeg;
  // As CompressOptions::jpeg_encoder.
  std::optional<JpegEncoder> jpeg_encoder;
  // has_transparency of the image, when the caller knows it.
  std::optional<bool> transparent;
};

struct Encoding {
  std::vector<std::uint8_t> bytes;
  std::optional<int> quality;   // absent for lossless results
  std::optional<double> score;  // with a target or size cap
  bool target_met = true;
  bool size_met = true;
  bool lossless = false;
  // A second lossless candidate, when the caller has one: pngquant's
  // palette of the same image. Marked so in `description`.
  bool from_palette = false;
  // Which encoder made a JPEG.
  JpegEncoder jpeg_encoder = JpegEncoder::mozjpeg;

  // "webp lossy", "webp lossless", "avif", "jpeg", ...
  std::string description(ImageFormat format) const;
};

// WebP, AVIF, JPEG XL or JPEG of `image` (upright, with the metadata it is to
// keep). A JPEG is what the JPEG route writes at that quality. WebP of a
// graphic or of an image with alpha is also tried without loss, and the
// smaller that meets the goal is kept.
Encoding encode_pixels(ImageFormat format, const Image& image, const PixelGoal& goal);

// The same image without its alpha channel, as Channels::rgb decodes it.
Image without_alpha(const Image& image);

// The image as it looks over white, without its alpha channel: how an
// image with transparency becomes a JPEG.
Image over_white(const Image& image);

// The JPEG route's bytes of RGB pixels: `encoder` (absent: mozjpeg) at
// `settings`, then the lossless pass where it saves bytes; with a target or
// a size cap, the quality searched for it, by both encoders unless
// `encoder` names one.
Encoding encode_jpeg_pixels(const Image& rgb, const JpegSettings& settings, std::optional<double> target,
                            std::optional<std::uint64_t> max_size, std::optional<JpegEncoder> encoder);

// The figures of a WebP made from a result: its score against `reference`
// when there is a target, and whether it meets the goal.
Encoding judged_webp(std::vector<std::uint8_t> bytes, const Image& reference, std::optional<double> target,
                     std::optional<std::uint64_t> max_size);

// One image to be encoded in a format asked for, or in the best of several:
// what the file step and the bytes call hand the choice.
struct PixelJob {
  const Image& image;                      // upright, resized, with the metadata it keeps
  std::span<const std::uint8_t> source;    // the encoded image it came from
  bool png_source = false;                 // the source is a PNG
  std::string label;                       // put before messages: a file's quoted name and ": ", or nothing
  ImageFormat format = ImageFormat::automatic;
  std::vector<ImageFormat> formats;        // with automatic: the formats tried; empty: the defaults
  Quality quality;                         // as asked: a range is pngquant's alone
  int encoder_quality = 80;                // the quality the encoders get
  bool lossless = false;
  std::optional<double> target;
  std::optional<std::uint64_t> max_size;
  unsigned threads = 1;
  bool keep_metadata = false;
  bool resized = false;                    // a resize box was given
  bool transparent = false;                // has_transparency(image), taken once
  // pngquant's PNG of the image, nothing when it declines; run once at most.
  // Absent: no candidate comes from a palette.
  std::function<std::optional<std::vector<std::uint8_t>>()> palette;
  std::vector<std::string>* notes = nullptr;           // the choices made, for -v
  std::function<void(std::string_view)> warn;          // absent: warnings are dropped
  int effort = kEffortDefault;
  std::optional<JpegEncoder> jpeg_encoder;  // as CompressOptions::jpeg_encoder
};

struct PixelChoice {
  ImageFormat format;
  Encoding encoding;
  std::string description;  // as reported: "webp lossy", "jxl, 16 bits cut to 8", ...
  bool cut_depth = false;   // a 16-bit source made 8-bit without loss otherwise
};

// The formats tried for the image. With automatic, a format that cannot
// hold it is passed over (noted): one too small for its size, and JPEG for
// an image with real transparency, unless nothing else is left. Warns when
// JPEG is to composite transparency; refuses a quality range unless PNG is
// the only format.
std::vector<ImageFormat> formats_for(const PixelJob& job);

// Each of `formats` is encoded from the image, and the smallest that meets
// the goal kept; absent when pngquant declined the only format asked for.
// An ImageError names the file by the label.
std::optional<PixelChoice> choose_encoding(const PixelJob& job, const std::vector<ImageFormat>& formats);

// The one of `a` and `b` to keep: one that meets the goal before one that
// does not, then the smaller.
bool better_than(const Encoding& a, const Encoding& b);

}  // namespace compressor
