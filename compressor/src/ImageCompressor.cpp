#include <compressor/ImageCompressor.hpp>

#include "Codecs.hpp"
#include "Driver.hpp"
#include "FileSystem.hpp"
#include "FileTimes.hpp"
#include "Job.hpp"
#include "MetadataPolicy.hpp"
#include "Pngquant.hpp"
#include "Warning.hpp"

#include <string>
#include <system_error>
#include <utility>

namespace compressor {
namespace {

constexpr const char* kPngquantMissing =
    "pngquant not found. Please make sure pngquant is installed or add it to the environment variable";
constexpr const char* kNotGenerated =
    ": The compressed image file was not generated successfully. It may no longer be compressible or no longer exist";

// pngquant would read a leading "-" as an option.
std::string as_argument(const Path& path) { return path.str().starts_with("-") ? "./" + path.str() : path.str(); }

// The source's bytes, read before pngquant runs: with force it may write
// over them. Absent when they cannot be read; pngquant then writes nothing.
std::optional<std::vector<std::uint8_t>> read_png_source(const Path& fp) {
  try {
    if (file_kind(fp) == FileKind::regular) return read_file(fp);
  } catch (const std::system_error&) {
  }
  return std::nullopt;
}

// Decoding errors name the file they came from.
Image decode_file(const Path& fp, std::span<const std::uint8_t> bytes, Channels channels) {
  try {
    return decode_image(bytes, channels);
  } catch (const ImageError& e) {
    throw ImageError(quoted(fp) + ": " + e.what());
  }
}
Image decode_file(const Path& fp, Channels channels) { return decode_file(fp, read_file(fp), channels); }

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

void prepare_output(const Path& fp, std::optional<Path>& output, bool& webp) {
  if (output && !is_directory(*output)) {
    if (output->suffix().empty()) {
      create_directories(*output);
    } else {
      const std::string suffix = to_lower(output->suffix());
      if (!is_png_suffix(suffix) && !is_jpeg_suffix(suffix) && suffix != ".webp") {
        throw CompressError(ErrorKind::InvalidValue, "\"" + output->name() + "\": Unsupported output file format");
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

void ImageCompressor::compress_image(const Path& fp, bool force, Quality quality, std::optional<Path> output,
                                     bool webp) {
  compress_image(fp, force, quality, std::move(output), webp, MetadataOptions{});
}

void ImageCompressor::compress_image(const Path& fp, bool force, Quality quality, std::optional<Path> output,
                                     bool webp, const MetadataOptions& metadata) {
  check_input(fp);
  prepare_output(fp, output, webp);

  if (is_directory(fp)) {
    // The listing is taken once, so results written into the same directory
    // are not visited.
    for (const std::string& name : list_directory(fp)) {
      const Path entry = fp.join(name);
      if (file_kind(entry) != FileKind::regular) continue;
      const std::string suffix = to_lower(entry.suffix());
      if (is_png_suffix(suffix) || is_jpeg_suffix(suffix)) {
        compress_image(entry, force, quality, output, webp, metadata);
      }
    }
    return;
  }

  const std::string suffix = to_lower(fp.suffix());
  if (is_png_suffix(suffix)) {
    _compress_png(fp, force, quality, output, webp, metadata);
  } else if (is_jpeg_suffix(suffix)) {
    _compress_jpg(fp, force, quality, output, webp, metadata);
  } else {
    throw CompressError(ErrorKind::InvalidValue, "\"" + fp.name() + "\": Unsupported output file format");
  }
}

void ImageCompressor::_compress_png(const Path& fp, bool force, Quality quality, const std::optional<Path>& output,
                                    bool webp) {
  _compress_png(fp, force, quality, output, webp, MetadataOptions{});
}

void ImageCompressor::_compress_png(const Path& fp, bool force, Quality quality, const std::optional<Path>& output,
                                    bool webp, const MetadataOptions& metadata) {
  const Path out = optimize_output_path(fp, output, force);

  std::vector<std::string> quality_args;
  if (const auto range = quality.range()) {
    quality_args = {"--quality", std::to_string(range->min) + "-" + std::to_string(range->max)};
  } else if (const auto single = quality.single(); single && *single != 0) {
    quality_args = {"--quality", std::to_string(*single)};
  }

  const auto tool = find_pngquant_cmd();
  if (!tool) throw CompressError(ErrorKind::NotFound, kPngquantMissing);
  // pngquant replaces a symbolic link it writes to: it gets the file the
  // link leads to, and a file it replaces gets back its mode and owner.
  const Path target = final_target(out);
  const std::optional<FileAttributes> attributes = file_attributes(target);
  std::vector<std::string> argv = {*tool, as_argument(fp), "--skip-if-larger", "-f", "-o", target.str()};
  argv.insert(argv.end(), quality_args.begin(), quality_args.end());
  const std::optional<std::vector<std::uint8_t>> source = read_png_source(fp);
  const std::optional<FileTimes> times = metadata.preserve ? file_times(fp) : std::nullopt;
  const bool in_place = same_file(fp, out);
  const std::optional<FileStamp> before = file_stamp(out);
  // The kind was tested by path when the file was found, and pngquant opens
  // the path itself: a FIFO put there since would block it for good. Tested
  // once more right before the start, which leaves the time pngquant takes
  // to open the file.
  if (file_kind(fp) == FileKind::other) {
    throw CompressError(ErrorKind::InvalidValue, quoted(fp) + ": Not a regular file or directory");
  }
  if (!run_pngquant(argv, target)) throw CompressError(ErrorKind::NotFound, kPngquantMissing);
  if (attributes) restore_attributes(target, *attributes);

  // pngquant's exit status says nothing we rely on: it declines a larger
  // result with one. Whatever is at the output path is the result, also a
  // file that was there before (with force, possibly the input itself).
  if (!path_exists(out)) {
    warn(quoted(fp) + kNotGenerated);
    return;
  }
  // A result pngquant wrote in this run gets its chunks by the metadata
  // policy: it drops the colour description. This goes beyond taking its
  // output as it is, as a result in the wrong colours is plainly wrong.
  if (source && file_stamp(out) != before) {
    if (!rewrite_png_result(*source, out, metadata.keep_metadata)) {
      // The chunks put back outweigh what pngquant saved: no result, as when
      // it declines; an input it wrote over is put back.
      if (in_place) {
        write_file_replacing(out, *source);
      } else {
        remove_file(out);
      }
      warn(quoted(fp) + kNotGenerated);
      return;
    }
    if (times) set_file_times(out, *times);
  }
  record_result(out);
  if (webp) _convert_to_webp(out, metadata);
}

void ImageCompressor::_compress_jpg(const Path& fp, bool force, Quality quality, const std::optional<Path>& output,
                                    bool webp) {
  _compress_jpg(fp, force, quality, output, webp, MetadataOptions{});
}

void ImageCompressor::_compress_jpg(const Path& fp, bool force, Quality quality, const std::optional<Path>& output,
                                    bool webp, const MetadataOptions& metadata) {
  if (const auto range = quality.range()) {
    throw CompressError(ErrorKind::InvalidValue, "\"(" + std::to_string(range->min) + ", " +
                                                     std::to_string(range->max) +
                                                     ")\": quality parameter type is not supported");
  }
  const Path out = optimize_output_path(fp, output, force);

  const std::vector<std::uint8_t> original = read_file(fp);
  Image rgb = decode_file(fp, original, Channels::rgb);
  apply_metadata_policy(rgb, metadata);
  // Taken before the write, which may replace fp.
  const std::optional<FileTimes> times = metadata.preserve ? file_times(fp) : std::nullopt;
  JpegSettings settings;
  if (const auto single = quality.single(); single && *single != 0) settings.quality = *single;
  const std::vector<std::uint8_t> jpeg = optimize_jpeg(encode_jpeg(rgb, settings));
  // Over its own input a result must be smaller; otherwise the input stays
  // and counts as the result, as when pngquant declines in place.
  if (!same_file(fp, out) || jpeg.size() < original.size()) {
    // Only an output the user named with force may be replaced.
    if (force && output) {
      write_file_replacing(out, jpeg);
    } else {
      write_new_file(out, jpeg);
    }
    if (times) set_file_times(out, *times);
  }

  if (!path_exists(out)) {
    warn(quoted(fp) + kNotGenerated);
    return;
  }
  record_result(out);
  if (webp) _convert_to_webp(out, metadata);
}

std::optional<Path> ImageCompressor::_convert_to_webp(const Path& fp) { return _convert_to_webp(fp, {}); }

std::optional<Path> ImageCompressor::_convert_to_webp(const Path& fp, const MetadataOptions& metadata) {
  if (!path_exists(fp)) return std::nullopt;
  Image image = decode_file(fp, Channels::keep_alpha);
  apply_metadata_policy(image, metadata);
  const std::optional<FileTimes> times = metadata.preserve ? file_times(fp) : std::nullopt;
  const Path target = fp.parent().join(fp.stem() + ".webp");
  if (!may_write_webp(fp, target)) return std::nullopt;
  // A new WebP takes the place of the file it is made from: it gets its mode.
  const std::optional<FileAttributes> source = file_attributes(fp);
  write_file_replacing(target, encode_webp(image), source ? &*source : nullptr);
  webp_written(target);
  if (times) set_file_times(target, *times);
  if (target != fp) remove_file(fp);
  record_result(target);
  return target;
}

}  // namespace compressor
