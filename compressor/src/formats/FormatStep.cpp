// SPDX-License-Identifier: BSD-3-Clause
// The file step for a format other than the file's own: the source is
// decoded once (upright, resized, with the metadata it keeps), each format
// asked for is encoded from those pixels, and the smallest result that meets
// the goal is written, when it is smaller than the source.

#include <compressor/ImageCompressor.hpp>

#include "Driver.hpp"
#include "plan/ResultClaims.hpp"
#include "plan/StepContext.hpp"
#include "png/Pngquant.hpp"
#include "codecs/Formats.hpp"
#include "codecs/PngEncode.hpp"
#include "formats/PixelRoute.hpp"
#include "metadata/MetadataPolicy.hpp"
#include "metric/Ssimulacra2.hpp"
#include "platform/FileSystem.hpp"
#include "plan/Plan.hpp"
#include "platform/FileTimes.hpp"
#include "png/PngChunks.hpp"
#include "png/PngOptimize.hpp"
#include "png/Quantise.hpp"
#include "resize/ResizeRoute.hpp"
#include "target/JpegTarget.hpp"

#include <algorithm>
#include <cstdio>
#include <system_error>

namespace compressor {
namespace {

std::string pixels_text(const Image& image) {
  return std::to_string(image.width) + "x" + std::to_string(image.height) + " pixels";
}

// The formats tried for this image. With auto, a format that cannot hold it
// is passed over (and -v says so): one too small for its size, and JPEG for
// an image with real transparency, unless nothing else is left.
std::vector<ImageFormat> formats_for(const Path& fp, const CompressOptions& options, const Image& image,
                                StepContext& context) {
  if (options.format != ImageFormat::automatic) return {*options.format};
  std::vector<ImageFormat> listed;
  for (ImageFormat f : options.formats) {
    if (f != ImageFormat::automatic) listed.push_back(f);
  }
  if (listed.empty()) {
    listed = looks_like_graphic(image) ? std::vector<ImageFormat>{ImageFormat::avif, ImageFormat::webp, ImageFormat::png}
                                       : std::vector<ImageFormat>{ImageFormat::avif, ImageFormat::webp, ImageFormat::jpeg};
  }
  std::vector<ImageFormat> formats;
  for (ImageFormat f : listed) {
    if (std::max(image.width, image.height) > format_max_side(f)) {
      context.result.notes.push_back(std::string(format_name(f)) + " passed over: " + pixels_text(image) + " is more than its " +
                  std::to_string(format_max_side(f)) + " a side");
    } else {
      formats.push_back(f);
    }
  }
  if (formats.empty()) {
    throw CompressError(ErrorKind::InvalidValue,
                        quoted(fp) + ": none of the formats tried can hold " + pixels_text(image));
  }
  if (has_transparency(image)) {
    std::vector<ImageFormat> with_alpha;
    for (ImageFormat f : formats) {
      if (format_holds_alpha(f)) {
        with_alpha.push_back(f);
      } else {
        context.result.notes.push_back(std::string(format_name(f)) + " passed over: it holds no transparency");
      }
    }
    if (!with_alpha.empty()) formats = std::move(with_alpha);
  }
  return formats;
}

struct Choice {
  ImageFormat format;
  Encoding encoding;
};

TempDir staging_beside(const Path& target) {
  try {
    return TempDir(target.parent());
  } catch (const std::system_error& e) {
    throw std::system_error(e.code(), quoted(target) + ": cannot write");
  }
}

// pngquant on the source's pixels, in a private folder beside the result:
// it reads the file itself when that is a PNG left at its size, else the
// pixels written as a PNG.
class Palette {
 public:
  Palette(const Path& fp, std::span<const std::uint8_t> source, bool png_source, const Image& image,
          const Path& target, bool keep_metadata, StepContext& context)
      : fp_(fp), staging_(staging_beside(target)), keep_metadata_(keep_metadata), context_(context) {
    const auto tool = find_pngquant(context.environment);
    if (!tool) throw CompressError(ErrorKind::NotFound, kPngquantMissing);
    tool_ = *tool;
    if (png_source) {
      input_ = fp;
      chunks_.assign(source.begin(), source.end());
    } else {
      // pngquant reads the pixels with their profile; the result gets the
      // profile and the kept Exif back from the same file.
      input_ = staging_.path().join("input.png");
      chunks_ = with_colour_and_exif(encode_png(image), image.icc_profile, image.metadata.exif);
      write_new_file(input_, chunks_);
      resized_ = PixelSize{image.width, image.height};
    }
  }
  // pngquant's result at this quality; nothing when it declines.
  std::optional<std::vector<std::uint8_t>> run(const Quality& quality) const {
    const QuantiseRun run{.tool = tool_,
                          .file = fp_,
                          .input = input_,
                          .staged = staging_.path().join("result.png"),
                          .shown = fp_,
                          .chunk_source = chunks_,
                          .keep_metadata = keep_metadata_,
                          .resized = resized_,
                          .warn = [this](std::string_view text) { context_.warn(text); }};
    return quantise(run, pngquant_quality_args(quality), true);
  }

 private:
  Path fp_;
  TempDir staging_;
  bool keep_metadata_;
  std::string tool_;
  Path input_;
  std::vector<std::uint8_t> chunks_;
  std::optional<PixelSize> resized_;
  StepContext& context_;
};

}  // namespace

void compress_to_format(const Path& fp, const CompressOptions& options, StepContext& context) {
  const MetadataOptions& metadata = options.metadata;
  const bool png_source = is_png_suffix(to_lower(fp.suffix()));
  const std::vector<std::uint8_t> source = read_file(fp);
  const std::optional<FileTimes> times = metadata.preserve ? file_times(fp) : std::nullopt;

  refuse_animation(&fp, source, true);
  Image image =
      file_named(fp, [&] { return decode_resized(source, Channels::keep_alpha, resize_request(options.resize)); });
  apply_metadata_policy(image, metadata);
  exif_follows_size(image, options.resize);
  const std::vector<ImageFormat> formats = formats_for(fp, options, image, context);
  if (has_transparency(image) &&
      std::any_of(formats.begin(), formats.end(), [](ImageFormat f) { return !format_holds_alpha(f); })) {
    context.warn(quoted(fp) + ": JPEG holds no transparency; the image is composited over white");
  }

  const bool only_png = std::all_of(formats.begin(), formats.end(), [](ImageFormat f) { return f == ImageFormat::png; });
  if (const auto range = options.quality.range(); range && !only_png) {
    throw CompressError(ErrorKind::InvalidValue, "\"(" + std::to_string(range->min) + ", " +
                                                     std::to_string(range->max) +
                                                     ")\": quality parameter type is not supported");
  }
  PixelGoal goal;
  if (const auto single = options.quality.single(); single && *single != 0) goal.quality = *single;
  goal.lossless = options.lossless;
  goal.target = options.target;
  goal.max_size = options.max_size;
  goal.threads = context.threads;
  // One quality means a different look in each format, so auto at a fixed
  // quality compares them at one look, JPEG's at that quality: each
  // candidate's quality is searched for the score JPEG gets there, and the
  // smallest that looks as good is kept.
  if (options.format == ImageFormat::automatic && !goal.target && !goal.max_size && !goal.lossless &&
      formats.size() > 1) {
    const Image rgb = has_transparency(image) ? over_white(image) : without_alpha(image);
    PixelGoal at_quality = goal;
    const Encoding jpeg = file_named(fp, [&] { return encode_pixels(ImageFormat::jpeg, rgb, at_quality); });
    goal.target = file_named(fp, [&] { return ssimulacra2(rgb, decode_jpeg(jpeg.bytes)); });
    context.result.notes.push_back("compared at JPEG's look at quality " + std::to_string(goal.quality) + " (score " +
                format_number("%.2f", *goal.target) + ")");
  }
  const bool searched = goal.target || goal.max_size;

  // Where the result of each format would go; results land in one folder.
  const Path first_out = result_path(fp, formats.front(), options);
  std::optional<Ssimulacra2> reference;
  const auto score_of = [&](const std::vector<std::uint8_t>& bytes, ImageFormat format) {
    if (!reference) reference.emplace(file_named(fp, [&] { return Ssimulacra2(image); }));
    return reference->score(decode_any(format, bytes, image.channels == 4 ? Channels::keep_alpha : Channels::rgb));
  };
  std::optional<std::vector<std::uint8_t>> palette_png;
  bool palette_run = false;
  const auto palette_result = [&]() -> const std::optional<std::vector<std::uint8_t>>& {
    if (!palette_run) {
      palette_run = true;
      Palette p(fp, source, png_source && options.resize.empty(), image, first_out, metadata.keep_metadata, context);
      palette_png = p.run(options.quality);
    }
    return palette_png;
  };

  // What a candidate made outside the search meets, by its score and size.
  const auto judge = [&](Encoding& e) {
    if (goal.target) e.target_met = *e.score >= *goal.target;
    if (goal.max_size) e.size_met = e.bytes.size() <= *goal.max_size;
  };
  std::optional<Choice> best;
  const auto consider = [&](ImageFormat format, Encoding&& encoding) {
    if (!best || better_than(encoding, best->encoding)) best = Choice{format, std::move(encoding)};
  };
  for (ImageFormat format : formats) {
    if (format == ImageFormat::png && options.lossless) {
      Encoding e;
      e.bytes = file_named(fp, [&] {
        return optimize_png(with_colour_and_exif(encode_png(image), image.icc_profile, image.metadata.exif),
                            {.keep_metadata = metadata.keep_metadata});
      });
      e.lossless = true;
      if (searched) e.score = 100.0;
      judge(e);
      consider(format, std::move(e));
      continue;
    }
    if (format == ImageFormat::png) {
      const std::optional<std::vector<std::uint8_t>>& png = palette_result();
      if (!png) continue;
      Encoding e;
      e.bytes = *png;
      if (searched) e.score = score_of(e.bytes, ImageFormat::png);
      judge(e);
      consider(format, std::move(e));
      continue;
    }
    if (format == ImageFormat::jxl && options.lossless && is_jpeg_data(source) && options.resize.empty()) {
      // The JPEG's own coefficients, and all it takes to give the file back.
      Encoding e;
      e.bytes = file_named(fp, [&] { return recompress_jpeg_to_jxl(source, goal.threads); });
      e.lossless = true;
      if (goal.target) e.score = 100.0;
      judge(e);
      consider(format, std::move(e));
      continue;
    }
    consider(format, file_named(fp, [&] { return encode_pixels(format, image, goal); }));
    // A PNG's palette from pngquant often packs smaller without loss than
    // the lossy WebP of its full colours.
    if (format == ImageFormat::webp && png_source && !options.lossless &&
        (has_transparency(image) || looks_like_graphic(image))) {
      if (const std::optional<std::vector<std::uint8_t>>& png = palette_result()) {
        Image pixels = file_named(fp, [&] { return decode_png(*png, Channels::keep_alpha); });
        pixels.icc_profile = image.icc_profile;
        pixels.metadata = image.metadata;
        Encoding e;
        e.bytes = file_named(fp, [&] {
          return encode_as(ImageFormat::webp, pixels, EncodeSettings{.quality = goal.quality, .lossless = true,
                                                                 .threads = goal.threads, .try_lossless = true})
              .bytes;
        });
        e.lossless = true;
        e.from_palette = true;
        if (searched) e.score = score_of(e.bytes, ImageFormat::webp);
        judge(e);
        consider(format, std::move(e));
      }
    }
  }
  if (!best) {
    // pngquant declined the only format asked for.
    context.warn(quoted(fp) + kNotGenerated);
    return;
  }
  const ImageFormat format = best->format;
  Encoding& result = best->encoding;
  // Pixels are 8-bit here: a 16-bit source loses its low bits in any format
  // but its own, so such a result is not called lossless.
  const bool cut_depth = result.lossless && png_source && png_bit_depth(source) == 16;
  if (cut_depth) result.score.reset();
  const std::string description =
      cut_depth ? std::string(format_name(format)) + ", 16 bits cut to 8" : result.description(format);
  const Path out =
      formats.size() == 1 ? first_out
                          : result_path(fp, format, options);
  // Only an output file the user named with force takes a result that does
  // not pay.
  const bool named_file = options.force && options.output && !is_directory(*options.output);
  if (!pays(Route::pixels, result.bytes.size(), source.size(), false, named_file)) {
    context.warn(quoted(fp) + ": the " + description + " result (" + std::to_string(result.bytes.size()) +
         " bytes) is not smaller than the source (" + std::to_string(source.size()) + " bytes); nothing was written");
    return;
  }
  if (cut_depth) {
    context.warn(quoted(fp) + ": the " + std::string(format_name(format)) +
         " result keeps 8 of the 16 bits of each sample; it is not lossless");
  }
  if (options.target || options.max_size) {
    SearchResult reached{.quality = result.quality.value_or(100), .score = result.score.value_or(0),
                         .bytes = result.bytes, .target_met = result.target_met, .size_met = result.size_met,
                         .encodes = 0};
    if (auto text = shortfall_text(reached, options.target, options.max_size)) {
      context.warn(quoted(fp) + ": " + description + ": " + *text);
    }
  }
  check_not_input(fp, out);
  if (!may_write_result(context, out)) return;
  write_result(out, result.bytes, options);
  if (times) set_file_times(out, *times);
  result_written(context, out);
  context.result.quality = result.quality;
  context.result.score = result.score;
  context.result.encoding = description;
  context.result.output = out;
}

}  // namespace compressor
