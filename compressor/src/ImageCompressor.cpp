// SPDX-License-Identifier: BSD-3-Clause
#include <compressor/ImageCompressor.hpp>

#include "codecs/Codecs.hpp"
#include "codecs/Formats.hpp"
#include "codecs/PngEncode.hpp"
#include "formats/PixelRoute.hpp"
#include "Driver.hpp"
#include "platform/FileSystem.hpp"
#include "plan/Plan.hpp"
#include "platform/FileTimes.hpp"
#include "plan/Walk.hpp"
#include "plan/ResultClaims.hpp"
#include "plan/StepContext.hpp"
#include "metadata/MetadataPolicy.hpp"
#include "png/PngChunks.hpp"
#include "png/PngOptimize.hpp"
#include "png/Pngquant.hpp"
#include "png/Quantise.hpp"
#include "metric/Ssimulacra2.hpp"
#include "target/JpegTarget.hpp"
#include "resize/ResizeRoute.hpp"
#include "Warning.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>
#include <utility>

namespace compressor {
namespace {

// Converts a result this step wrote; when that fails, an intermediate under
// a name of its own goes too, so a failed file leaves nothing behind. One
// that took its input's place stays: it is all that is left of the input.
std::optional<Path> convert_own_result(const Path& out, bool in_place, const MetadataOptions& metadata,
                                       StepContext& context) {
  try {
    return convert_to_webp(out, metadata, context);
  } catch (...) {
    if (!in_place) ::unlink(out.str().c_str());
    throw;
  }
}

// With a target or a size cap, the WebP written is what the figures and the
// goal are about, not the intermediate it was made from: its score against
// the pixels the goal was set on is recorded, and a shortfall warned of.
void judge_webp(const Path& fp, const std::optional<Path>& webp, const Image& reference,
                const CompressOptions& options, StepContext& context) {
  if (!webp || (!options.target && !options.max_size)) return;
  const Encoding judged =
      file_named(fp, [&] { return judged_webp(read_file(*webp), reference, options.target, options.max_size); });
  context.result.quality.reset();
  context.result.score = judged.score;
  if (!judged.size_met) {
    context.warn(quoted(fp) + ": the WebP made from the result is " + std::to_string(judged.bytes.size()) +
         " bytes, over the cap of " + std::to_string(*options.max_size) + " bytes");
  } else if (judged.score && *judged.score < *options.target) {
    context.warn(quoted(fp) + ": target score " + format_number("%g", *options.target) +
                 " not reached by the WebP made from the result; it scores " + format_number("%.2f", *judged.score));
  }
}

// No result was written for fp. Over its own input, with webp, the input is
// the result and is converted, as a JPEG that would not get smaller is;
// anywhere else whatever is at the output stays as it was and is not this
// file's result.
void keep_input(const Path& fp, const Path& out, bool webp, const MetadataOptions& metadata, StepContext& context) {
  if (webp && same_file(fp, out)) {
    context.result.output = out;
    convert_to_webp(out, metadata, context);
    return;
  }
  context.warn(quoted(fp) + kNotGenerated);
}

// Decoding errors name the file they came from.
Image decode_file(const Path& fp, std::span<const std::uint8_t> bytes, Channels channels, const ResizeBox& box = {}) {
  return file_named(fp, [&] { return decode_resized(bytes, channels, resize_request(box)); });
}
Image decode_file(const Path& fp, Channels channels) { return decode_file(fp, read_file(fp), channels); }

// The source's pixels fitted inside the box, decoded once for pngquant's
// input and for scoring; absent when the box leaves the image as it is.
std::optional<Image> resized_source(const Path& fp, std::span<const std::uint8_t> source, const ResizeBox& box) {
  return file_named(fp, [&] { return resized_pixels(source, box); });
}

// The PNG pngquant reads: fp, or the resized pixels written into the staging
// folder (which removes them).
Path pngquant_input(const Path& fp, const std::optional<Image>& resized, const Path& staging, const Path& staged) {
  if (!resized) return fp;
  const Path input = staging.join(staged.name() == "input.png" ? "input-1.png" : "input.png");
  write_new_file(input, encode_png(*resized));
  return input;
}

}  // namespace

std::string_view CompressError::kind_name() const {
  switch (kind_) {
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::AlreadyExists: return "AlreadyExists";
    case ErrorKind::InvalidValue: return "InvalidValue";
  }
  return "CompressError";
}

void check_input(const Path& fp) {
  const FileKind kind = file_kind(fp);
  if (kind == FileKind::missing) {
    throw CompressError(ErrorKind::NotFound, quoted(fp) + ": Path or directory does not exist");
  }
  // A FIFO or a device could block or never end, here or in pngquant.
  if (kind == FileKind::other) {
    throw CompressError(ErrorKind::InvalidValue, quoted(fp) + ": Not a regular file or directory");
  }
}

void prepare_output(const Path& fp, std::optional<Path>& output, bool& webp, std::optional<ImageFormat>& format,
                    bool create_directory) {
  if (!format && output && !output->suffix().empty() && !is_directory(*output)) {
    const std::string suffix = to_lower(output->suffix());
    if (suffix == ".avif") format = ImageFormat::avif;
    if (suffix == ".jxl") format = ImageFormat::jxl;
  }
  if (format && webp) {
    throw CompressError(ErrorKind::InvalidValue, "WebP conversion cannot be combined with an output format");
  }
  if (output && !is_directory(*output)) {
    if (output->suffix().empty()) {
      if (create_directory) create_directories(*output);
    } else if (format) {
      // The output file must be named as the format names it.
      if (*format == ImageFormat::automatic) {
        throw CompressError(ErrorKind::InvalidValue,
                            quoted(Path(output->name())) +
                                ": An output file cannot be named when the format is chosen for each image");
      }
      const std::string suffix = to_lower(output->suffix());
      const bool matches = *format == ImageFormat::jpeg
                               ? is_jpeg_suffix(suffix)
                               : suffix == to_lower(named_as(Path("x"), *format).suffix());
      if (!matches) {
        throw CompressError(ErrorKind::InvalidValue,
                            quoted(Path(output->name())) + ": Inconsistent output file format with the format asked (" +
                                format_name(*format).data() + ")");
      }
    } else {
      const std::string suffix = to_lower(output->suffix());
      if (!is_png_suffix(suffix) && !is_jpeg_suffix(suffix) && suffix != ".webp") {
        throw CompressError(ErrorKind::InvalidValue, quoted(Path(output->name())) + ": Unsupported output file format");
      }
      if (suffix == ".webp") {
        webp = true;
        output = output->parent().join(output->stem() + "_2webp" + fp.suffix());
      }
      if (to_lower(output->suffix()) != to_lower(fp.suffix())) {
        throw CompressError(ErrorKind::InvalidValue, "Inconsistent output file format with input file format");
      }
    }
  }
}

bool takes_own_route(const Path& fp, std::optional<ImageFormat> format) {
  if (!format) return true;
  const std::string suffix = to_lower(fp.suffix());
  return (*format == ImageFormat::png && is_png_suffix(suffix)) ||
         (*format == ImageFormat::jpeg && is_jpeg_suffix(suffix));
}

Path named_as(const Path& fp, ImageFormat format) {
  return fp.parent().join(fp.stem() + std::string(format_suffix(format, fp.suffix())));
}

namespace {

// The options of the entries that take the four classic settings alone.
CompressOptions plain_options(bool force, Quality quality, std::optional<Path> output, bool webp) {
  CompressOptions options;
  options.force = force;
  options.quality = quality;
  options.output = std::move(output);
  options.webp = webp;
  return options;
}

}  // namespace

void ImageCompressor::compress_image(const Path& fp, bool force, Quality quality, std::optional<Path> output,
                                     bool webp) {
  compress_image(fp, plain_options(force, quality, std::move(output), webp));
}

std::vector<FileReport> ImageCompressor::compress_image_with_report(const Path& fp, const CompressOptions& given) {
  check_input(fp);
  std::vector<FileReport> reports;
  const auto one = [&](const Path& file, const CompressOptions& options) {
    StepContext context;
    context.input = file;
    compress_file(file, options, context);
    FileReport report{.input = file, .output = context.result.output, .quality = context.result.quality,
                      .score = context.result.score, .encoding = context.result.encoding,
                      .notes = context.result.notes};
    report.status = report.output ? FileReport::Status::compressed : FileReport::Status::skipped;
    std::error_code error;
    if (report.output) report.bytes_out = std::filesystem::file_size(report.output->str(), error);
    report.bytes_in = std::filesystem::file_size(file.str(), error);
    reports.push_back(std::move(report));
  };
  if (is_directory(fp)) {
    // The batch's walker, one level deep: the listing is taken once, so
    // results written into the same directory are not visited, and each
    // entry is looked at when its turn comes.
    std::vector<WalkItem> items;
    walk_input(fp, given.output, given.webp, given.format, false, items);
    for (const WalkItem& item : items) {
      if (item.error) std::rethrow_exception(item.error);
      if (item.listed && file_kind(item.file) != FileKind::regular) continue;
      CompressOptions options = given;
      options.output = item.output;
      options.webp = item.webp;
      check_input(item.file);
      one(item.file, options);
    }
    return reports;
  }
  one(fp, given);
  return reports;
}

void ImageCompressor::compress_image(const Path& fp, const CompressOptions& given) {
  compress_image_with_report(fp, given);
}

void compress_file(const Path& fp, const CompressOptions& given, StepContext& context) {
  CompressOptions options = given;
  if (makes_variants(options)) {
    if (options.webp) {
      throw CompressError(ErrorKind::InvalidValue, "WebP conversion cannot be combined with variants");
    }
    if (options.format == ImageFormat::automatic) {
      throw CompressError(ErrorKind::InvalidValue, "variants cannot be made with the format chosen for each image");
    }
    if (options.output && !is_directory(*options.output)) {
      if (!options.output->suffix().empty()) {
        throw CompressError(ErrorKind::InvalidValue, quoted(*options.output) +
                                                         ": variants are several files; the output must be a folder");
      }
      create_directories(*options.output);
    }
    if (!route_for(fp, options.format.value_or(ImageFormat::jpeg))) {
      throw CompressError(ErrorKind::InvalidValue, quoted(Path(fp.name())) + ": Unsupported output file format");
    }
    return compress_variants(fp, options, context);
  }
  prepare_output(fp, options.output, options.webp, options.format);
  const std::optional<Route> route = route_for(fp, options.format);
  if (!route) {
    throw CompressError(ErrorKind::InvalidValue, quoted(Path(fp.name())) + ": Unsupported output file format");
  }
  switch (*route) {
    case Route::png: return png_step(fp, options, context);
    case Route::jpeg: return jpeg_step(fp, options, context);
    case Route::pixels: return compress_to_format(fp, options, context);
  }
}

void ImageCompressor::_compress_png(const Path& fp, bool force, Quality quality, const std::optional<Path>& output,
                                    bool webp) {
  _compress_png(fp, plain_options(force, quality, output, webp));
}

void ImageCompressor::_compress_png(const Path& fp, const CompressOptions& options) {
  StepContext context;
  context.input = fp;
  png_step(fp, options, context);
}

void png_step(const Path& fp, const CompressOptions& options, StepContext& context) {
  const int png_effort = encoder_efforts(options.effort).png_effort;
  const Quality& quality = options.quality;
  const bool webp = options.webp;
  const MetadataOptions& metadata = options.metadata;
  const Path out = result_path(fp, std::nullopt, options);

  // Lossless packing alone never runs pngquant, so it need not be there.
  const bool quantised = options.target || options.max_size || !options.lossless;
  std::string tool;
  if (quantised) {
    std::optional<std::string> found = find_pngquant(context.environment);
    if (!found) throw CompressError(ErrorKind::NotFound, kPngquantMissing);
    tool = std::move(*found);
  }
  // The kind was tested by path when the file was found: a FIFO put there
  // since would block pngquant for good. Tested again here and right before
  // pngquant starts, which leaves the time pngquant takes to open the file.
  if (file_kind(fp) == FileKind::other) {
    throw CompressError(ErrorKind::InvalidValue, quoted(fp) + ": Not a regular file or directory");
  }
  // Read before pngquant runs: the source decides whether the result pays,
  // and gives it back its colour chunks.
  const std::vector<std::uint8_t> source = read_file(fp);
  refuse_animation(&fp, source, false);
  const std::optional<FileTimes> times = metadata.preserve ? file_times(fp) : std::nullopt;

  // pngquant writes into a private folder beside the result (the same file
  // system, so the result is renamed into place). The name the user sees is
  // taken only once the result is complete and known to pay; an interrupted
  // or failed run leaves nothing but what was there before.
  const Path target = final_target(out);
  const TempDir staging = [&] {
    try {
      return TempDir(target.parent());
    } catch (const std::system_error& e) {
      throw std::system_error(e.code(), quoted(out) + ": cannot write");
    }
  }();
  const Path staged = staging.path().join(target.name());
  const std::optional<Image> resized = resized_source(fp, source, options.resize);
  const Path input = pngquant_input(fp, resized, staging.path(), staged);
  const QuantiseRun run{.tool = tool,
                        .file = fp,
                        .input = input,
                        .staged = staged,
                        .shown = target,
                        .chunk_source = source,
                        .keep_metadata = metadata.keep_metadata,
                        .resized = resized ? std::optional(PixelSize{resized->width, resized->height})
                                           : std::nullopt,
                        .warn = [&](std::string_view text) { context.warn(text); },
                        .effort = png_effort};
  // Where pngquant declines, the pixels asked for (the source's, or the
  // resized ones as written for it, with the source's chunks) packed
  // without loss; made once, as a search may meet the decline again.
  std::optional<std::vector<std::uint8_t>> declined;
  const auto pack_declined_pixels = [&]() -> const std::vector<std::uint8_t>& {
    if (!declined) declined = pack_declined(run, resized ? read_file(input) : source);
    return *declined;
  };
  // Where pngquant declines a resized image, the resized pixels are the
  // candidate: they are still what was asked for.
  const auto quantise = [&](const std::vector<std::string>& quality_argv,
                            bool show_messages) -> std::optional<std::vector<std::uint8_t>> {
    std::optional<std::vector<std::uint8_t>> png = compressor::quantise(run, quality_argv, show_messages);
    if (png || !resized) return png;
    return file_named(fp, pack_declined_pixels);
  };

  std::optional<std::vector<std::uint8_t>> result;
  Image original;  // what a target is scored against
  if (options.target || options.max_size) {
    // pngquant's quality is searched as the encoder's is for JPEG: each
    // candidate runs with "--quality 0-Q". Where pngquant declines, the
    // candidate is the input itself; when that is the answer, the file is
    // declined as it is without a target. Candidates are scored against the
    // pixels pngquant was given.
    original = resized ? *resized : decode_file(fp, source, Channels::keep_alpha);
    const Ssimulacra2 reference = file_named(fp, [&] { return Ssimulacra2(original); });
    SearchResult found = search_pngquant_quality(
        [&](int q) { return quantise({"--quality", "0-" + std::to_string(q)}, false); },
        [&](std::span<const std::uint8_t> png) { return decode_file(fp, png, Channels::keep_alpha); }, source,
        original, reference, quality_goal(options.target, options.max_size));
    if (found.bytes == source) {
      keep_input(fp, out, webp, metadata, context);
      return;
    }
    // With webp the goal is judged on the WebP made from this result.
    if (auto text = shortfall_text(found, options.target, options.max_size); text && !webp) {
      context.warn(quoted(fp) + ": " + *text);
    }
    context.result.quality = found.quality;
    context.result.score = found.score;
    result = std::move(found.bytes);
  } else if (options.lossless) {
    // Every pixel kept: the source, or its resized pixels, packed anew.
    const std::vector<std::uint8_t> pixels = resized ? read_file(input) : source;
    result = file_named(fp, [&] { return optimize_png(pixels, {.effort = png_effort, .keep_metadata = metadata.keep_metadata}); });
    context.result.encoding = "png lossless";
  } else {
    result = compressor::quantise(run, pngquant_quality_args(quality), true);
    if (!result) {
      // pngquant declined; the same pixels packed better may still be
      // smaller. A file it cannot read at all is declined as before.
      try {
        result = pack_declined_pixels();
        context.result.encoding = "png lossless";
      } catch (const ImageError&) {
      }
    }
    if (!result) {
      keep_input(fp, out, webp, metadata, context);
      return;
    }
  }
  // A larger file does not pay (the chunks put back may outweigh what
  // pngquant saved), and over its own input only a smaller one does; the
  // pixels pngquant declined pay only when smaller anywhere. Then nothing is
  // written and what was there stays.
  const bool in_place = same_file(fp, out);
  if (declined && *result == *declined ? !declined_pays(result->size(), source.size())
                                       : !pays(Route::png, result->size(), source.size(), in_place, false)) {
    keep_input(fp, out, webp, metadata, context);
    return;
  }
  if (!may_write_result(context, out)) return;
  write_result(out, *result, options);
  if (times) set_file_times(out, *times);
  result_written(context, out);
  context.result.output = out;
  if (webp) judge_webp(fp, convert_own_result(out, in_place, metadata, context), original, options, context);
}

void ImageCompressor::_compress_jpg(const Path& fp, bool force, Quality quality, const std::optional<Path>& output,
                                    bool webp) {
  _compress_jpg(fp, plain_options(force, quality, output, webp));
}

void ImageCompressor::_compress_jpg(const Path& fp, const CompressOptions& options) {
  StepContext context;
  context.input = fp;
  jpeg_step(fp, options, context);
}

// The JPEG's own coefficients with better entropy coding: no pixel is
// decoded, so none changes. Only a smaller file pays (over a file the user
// named with force, any size).
void jpeg_lossless_step(const Path& fp, const Path& out, const CompressOptions& options, StepContext& context) {
  if (!options.resize.empty()) {
    throw CompressError(ErrorKind::InvalidValue,
                        quoted(fp) + ": a resized JPEG cannot be made losslessly; --lossless keeps every pixel");
  }
  const std::vector<std::uint8_t> original = read_file(fp);
  if (!is_jpeg_data(original)) throw CompressError(ErrorKind::InvalidValue, quoted(fp) + kNoLosslessJpeg);
  const std::optional<FileTimes> times = options.metadata.preserve ? file_times(fp) : std::nullopt;
  const std::vector<std::uint8_t> jpeg =
      file_named(fp, [&] { return optimize_jpeg_file(original, options.metadata.keep_metadata); });
  const bool in_place = same_file(fp, out);
  const bool named_file = options.force && options.output && !is_directory(*options.output) && !in_place;
  if (!pays(Route::pixels, jpeg.size(), original.size(), in_place, named_file)) {
    context.warn(quoted(fp) + ": the jpeg lossless result (" + std::to_string(jpeg.size()) +
                 " bytes) is not smaller than the source (" + std::to_string(original.size()) +
                 " bytes); nothing was written");
    return;
  }
  if (!may_write_result(context, out)) return;
  write_result(out, jpeg, options);
  if (times) set_file_times(out, *times);
  result_written(context, out);
  context.result.encoding = "jpeg lossless";
  context.result.output = out;
}

void jpeg_step(const Path& fp, const CompressOptions& options, StepContext& context) {
  const Quality& quality = options.quality;
  const bool webp = options.webp;
  const MetadataOptions& metadata = options.metadata;
  if (const auto range = quality.range()) {
    throw CompressError(ErrorKind::InvalidValue, "\"(" + std::to_string(range->min) + ", " +
                                                     std::to_string(range->max) +
                                                     ")\": quality parameter type is not supported");
  }
  const Path out = result_path(fp, std::nullopt, options);
  encoder_efforts(options.effort);  // no encoder here takes it, but a bad one fails alike
  if (options.lossless) {
    jpeg_lossless_step(fp, out, options, context);
    return;
  }

  const std::vector<std::uint8_t> original = read_file(fp);
  refuse_animation(&fp, original, true);
  Image rgb = decode_file(fp, original, Channels::rgb, options.resize);
  apply_metadata_policy(rgb, metadata);
  exif_follows_size(rgb, options.resize);
  // Taken before the write, which may replace fp.
  const std::optional<FileTimes> times = metadata.preserve ? file_times(fp) : std::nullopt;
  JpegSettings settings;
  if (const auto single = quality.single(); single && *single != 0) settings.quality = *single;
  Encoding encoded =
      file_named(fp, [&] { return encode_jpeg_pixels(rgb, settings, options.target, options.max_size, options.jpeg_encoder); });
  // With webp the goal is judged on the WebP made from this result.
  if (options.target || options.max_size) {
    const SearchResult reached{.quality = encoded.quality.value_or(0), .score = encoded.score.value_or(0),
                               .bytes = encoded.bytes, .target_met = encoded.target_met,
                               .size_met = encoded.size_met, .encodes = 0};
    if (auto text = shortfall_text(reached, options.target, options.max_size); text && !webp) {
      context.warn(quoted(fp) + ": " + *text);
    }
  }
  const std::vector<std::uint8_t>& jpeg = encoded.bytes;
  const std::optional<int> chosen = encoded.quality;
  const std::optional<double> score = encoded.score;
  // Over its own input a result must be smaller; otherwise the input stays
  // as it was, as when pngquant declines in place.
  const bool in_place = same_file(fp, out);
  if (pays(Route::jpeg, jpeg.size(), original.size(), in_place, false)) {
    if (!may_write_result(context, out)) return;
    write_result(out, jpeg, options);
    if (times) set_file_times(out, *times);
    result_written(context, out);
    context.result.quality = chosen;
    context.result.score = score;
    context.result.output = out;
    if (webp) judge_webp(fp, convert_own_result(out, in_place, metadata, context), rgb, options, context);
    return;
  }
  // Kept as it was: no result of its own (the run counts it as skipped),
  // unless it is turned into a WebP.
  if (webp) {
    context.result.output = out;
    convert_to_webp(out, metadata, context);
  }
}

std::optional<Path> ImageCompressor::_convert_to_webp(const Path& fp, const MetadataOptions& metadata) {
  StepContext context;
  context.input = fp;
  return convert_to_webp(fp, metadata, context);
}

std::optional<Path> convert_to_webp(const Path& fp, const MetadataOptions& metadata, StepContext& context) {
  if (!path_exists(fp)) return std::nullopt;
  Image image = decode_file(fp, Channels::keep_alpha);
  apply_metadata_policy(image, metadata);
  const std::optional<FileTimes> times = metadata.preserve ? file_times(fp) : std::nullopt;
  const Path target = fp.parent().join(fp.stem() + ".webp");
  // A link there that leads to the file converted would be written into and
  // then deleted with it.
  check_not_input(fp, target);
  if (!may_write_webp(context, fp, target)) return std::nullopt;
  // A new WebP takes the place of the file it is made from: it gets its mode.
  const std::optional<FileAttributes> source = file_attributes(fp);
  write_file_replacing(target, encode_as(ImageFormat::webp, image, kWebpConversion).bytes, source ? &*source : nullptr);
  result_written(context, target);
  if (times) set_file_times(target, *times);
  if (target != fp) remove_file(fp);
  context.result.output = target;
  return target;
}

}  // namespace compressor
