#include <compressor/ImageCompressor.hpp>

#include "Codecs.hpp"
#include "FileSystem.hpp"
#include "Process.hpp"
#include "Warning.hpp"

#include <cstdio>
#include <string>

namespace compressor {
namespace {

constexpr const char* kPngquantMissing =
    "pngquant not found. Please make sure pngquant is installed or add it to the environment variable";
constexpr const char* kNotGenerated =
    ": The compressed image file was not generated successfully. It may no longer be compressible or no longer exist";

bool is_png_suffix(const std::string& lower_suffix) { return lower_suffix == ".png"; }
bool is_jpeg_suffix(const std::string& lower_suffix) { return lower_suffix == ".jpg" || lower_suffix == ".jpeg"; }

// pngquant would read a leading "-" as an option.
std::string as_argument(const Path& path) { return path.str().starts_with("-") ? "./" + path.str() : path.str(); }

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

void warn(std::string_view message) {
  std::fprintf(stderr, "Warning: %.*s\n", static_cast<int>(message.size()), message.data());
  std::fflush(stderr);
}

std::string_view CompressError::kind_name() const {
  switch (kind_) {
    case ErrorKind::NotFound: return "NotFound";
    case ErrorKind::AlreadyExists: return "AlreadyExists";
    case ErrorKind::InvalidValue: return "InvalidValue";
  }
  return "CompressError";
}

void ImageCompressor::compress_image(const Path& fp, bool force, Quality quality, std::optional<Path> output,
                                     bool webp) {
  const FileKind kind = file_kind(fp);
  if (kind == FileKind::missing) {
    throw CompressError(ErrorKind::NotFound, quoted(fp) + ": Path or directory does not exist");
  }
  // A FIFO or a device could block or never end, here or in pngquant.
  if (kind == FileKind::other) {
    throw CompressError(ErrorKind::InvalidValue, quoted(fp) + ": Not a regular file or directory");
  }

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

  if (is_directory(fp)) {
    // The listing is taken once, so results written into the same directory
    // are not visited.
    for (const std::string& name : list_directory(fp)) {
      const Path entry = fp.join(name);
      if (file_kind(entry) != FileKind::regular) continue;
      const std::string suffix = to_lower(entry.suffix());
      if (is_png_suffix(suffix) || is_jpeg_suffix(suffix)) compress_image(entry, force, quality, output, webp);
    }
    return;
  }

  const std::string suffix = to_lower(fp.suffix());
  if (is_png_suffix(suffix)) {
    _compress_png(fp, force, quality, output, webp);
  } else if (is_jpeg_suffix(suffix)) {
    _compress_jpg(fp, force, quality, output, webp);
  } else {
    throw CompressError(ErrorKind::InvalidValue, "\"" + fp.name() + "\": Unsupported output file format");
  }
}

void ImageCompressor::_compress_png(const Path& fp, bool force, Quality quality, const std::optional<Path>& output,
                                    bool webp) {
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
  const std::optional<FileAttributes> before = file_attributes(target);
  std::vector<std::string> argv = {*tool, as_argument(fp), "--skip-if-larger", "-f", "-o", target.str()};
  argv.insert(argv.end(), quality_args.begin(), quality_args.end());
  // The kind was tested by path when the file was found, and pngquant opens
  // the path itself: a FIFO put there since would block it for good. Tested
  // once more right before the start, which leaves the time pngquant takes
  // to open the file.
  if (file_kind(fp) == FileKind::other) {
    throw CompressError(ErrorKind::InvalidValue, quoted(fp) + ": Not a regular file or directory");
  }
  if (!run_program(argv)) throw CompressError(ErrorKind::NotFound, kPngquantMissing);
  if (before) restore_attributes(target, *before);

  // pngquant's exit status says nothing we rely on: it declines a larger
  // result with one. Whatever is at the output path is the result, also a
  // file that was there before (with force, possibly the input itself).
  if (!path_exists(out)) {
    warn(quoted(fp) + kNotGenerated);
    return;
  }
  if (webp) _convert_to_webp(out);
}

void ImageCompressor::_compress_jpg(const Path& fp, bool force, Quality quality, const std::optional<Path>& output,
                                    bool webp) {
  if (const auto range = quality.range()) {
    throw CompressError(ErrorKind::InvalidValue, "\"(" + std::to_string(range->min) + ", " +
                                                     std::to_string(range->max) +
                                                     ")\": quality parameter type is not supported");
  }
  const Path out = optimize_output_path(fp, output, force);

  const std::vector<std::uint8_t> original = read_file(fp);
  const Image rgb = decode_file(fp, original, Channels::rgb);
  JpegSettings settings;
  if (const auto single = quality.single(); single && *single != 0) settings.quality = *single;
  const std::vector<std::uint8_t> jpeg = optimize_jpeg(encode_jpeg(rgb, settings));
  // Over its own input a result must be smaller; otherwise the input stays
  // and counts as the result, as when pngquant declines in place.
  if (!same_file(fp, out) || jpeg.size() < original.size()) write_file_replacing(out, jpeg);

  if (!path_exists(out)) {
    warn(quoted(fp) + kNotGenerated);
    return;
  }
  if (webp) _convert_to_webp(out);
}

std::optional<Path> ImageCompressor::_convert_to_webp(const Path& fp) {
  if (!path_exists(fp)) return std::nullopt;
  const Image image = decode_file(fp, Channels::keep_alpha);
  const Path target = fp.parent().join(fp.stem() + ".webp");
  // A new WebP takes the place of the file it is made from: it gets its mode.
  const std::optional<FileAttributes> source = file_attributes(fp);
  write_file_replacing(target, encode_webp(image), source ? &*source : nullptr);
  if (target != fp) remove_file(fp);
  return target;
}

}  // namespace compressor
