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

  PixelJob job{.image = image,
               .source = source,
               .png_source = png_source,
               .label = quoted(fp) + ": ",
               .format = *options.format,
               .formats = options.formats,
               .quality = options.quality,
               .encoder_quality = 80,
               .lossless = options.lossless,
               .target = options.target,
               .max_size = options.max_size,
               .threads = context.threads,
               .keep_metadata = metadata.keep_metadata,
               .resized = !options.resize.empty(),
               .transparent = has_transparency(image),
               .palette = {},
               .notes = &context.result.notes,
               .warn = [&](std::string_view text) { context.warn(text); }};
  if (const auto single = options.quality.single(); single && *single != 0) job.encoder_quality = *single;
  const std::vector<ImageFormat> formats = formats_for(job);
  // Where the result of each format would go; results land in one folder.
  const Path first_out = result_path(fp, formats.front(), options);
  job.palette = [&] {
    Palette p(fp, source, png_source && options.resize.empty(), image, first_out, metadata.keep_metadata, context);
    return p.run(options.quality);
  };
  std::optional<PixelChoice> best = choose_encoding(job, formats);
  if (!best) {
    // pngquant declined the only format asked for.
    context.warn(quoted(fp) + kNotGenerated);
    return;
  }
  const ImageFormat format = best->format;
  const Encoding& result = best->encoding;
  const bool cut_depth = best->cut_depth;
  const std::string& description = best->description;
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
