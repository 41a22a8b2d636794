// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// The steps compress_image takes before it walks or dispatches, shared with
// the batch run so both check inputs and outputs alike.

#include <compressor/ImageCompressor.hpp>
#include <compressor/Path.hpp>

#include "platform/FileSystem.hpp"

#include <optional>
#include <utility>
#include <string>

namespace compressor {

inline bool is_png_suffix(const std::string& lower_suffix) { return lower_suffix == ".png"; }
inline bool is_jpeg_suffix(const std::string& lower_suffix) {
  return lower_suffix == ".jpg" || lower_suffix == ".jpeg";
}
inline bool is_image_name(const Path& path) {
  const std::string suffix = to_lower(path.suffix());
  return is_png_suffix(suffix) || is_jpeg_suffix(suffix);
}
// A file a run takes: a PNG or a JPEG, and, when a format is asked for,
// any image the decoders read (WebP, AVIF, HEIC, JPEG XL, GIF, TIFF). A
// folder walk passes over WebP, AVIF and JPEG XL files, which are what runs
// write: a second run in place does not take the first one's results.
bool is_input_name(const Path& path, std::optional<ImageFormat> format, bool in_walk = false);

// The warning after a file's name when a step writes no result for it.
inline constexpr const char* kNotGenerated =
    ": The compressed image file was not generated successfully. It may no longer be compressible or no longer exist";

// The error after a file's name when a JPEG is asked for without loss of an
// image that is no JPEG.
// A JPEG variant is encoded anew, so it cannot be lossless.
inline constexpr const char* kNoLosslessJpegVariant = ": --lossless cannot make JPEG variants; ask for png, webp, avif or jxl";
inline constexpr const char* kNoLosslessJpeg =
    ": JPEG cannot hold this image without loss; --lossless into JPEG takes JPEG files only";

// Fails unless something that is a regular file or a directory is at fp.
void check_input(const Path& fp);
// Creates an output directory named without a suffix; checks an output file's
// suffix against fp's (or against the format asked for), turning a ".webp"
// output into its "_2webp" path and switching webp on.
// An output file named with the suffix of a format made from pixels
// (".avif", ".jxl") asks for that format when none was. With
// create_directory off nothing is made: the checks alone.
void prepare_output(const Path& fp, std::optional<Path>& output, bool& webp, std::optional<ImageFormat>& format,
                    bool create_directory = true);

// Runs `step`; an ImageError it throws gets fp's quoted name in front, so a
// codec's words say which file they are about.
template <class Step>
auto file_named(const Path& fp, Step&& step) {
  try {
    return step();
  } catch (const ImageError& e) {
    throw ImageError(quoted(fp) + ": " + e.what());
  }
}

// Whether fp is made in `format` by its own route (a PNG into PNG, a JPEG
// into JPEG), or has none asked for.
bool takes_own_route(const Path& fp, std::optional<ImageFormat> format);
// fp as named in `format`: its stem with the format's suffix. The output
// path rules then name the result as they name fp's own.
Path named_as(const Path& fp, ImageFormat format);
struct StepContext;

// One file, its output checked and its route taken, reporting through the
// context: the file entry of compress_image and of each file of a batch.
void compress_file(const Path& fp, const CompressOptions& options, StepContext& context);
// The routes: pngquant, the JPEG encoder and its lossless pass, and a
// format other than fp's own.
void png_step(const Path& fp, const CompressOptions& options, StepContext& context);
void jpeg_step(const Path& fp, const CompressOptions& options, StepContext& context);
// The lossless pass alone on a JPEG (`lossless`), written to `out`.
void jpeg_lossless_step(const Path& fp, const Path& out, const CompressOptions& options, StepContext& context);
void compress_to_format(const Path& fp, const CompressOptions& options, StepContext& context);
// Each width in each format asked for, from the source decoded once; those
// the last run's manifest finds up to date are left as they are.
void compress_variants(const Path& fp, const CompressOptions& options, StepContext& context);
// _convert_to_webp with a context.
std::optional<Path> convert_to_webp(const Path& fp, const MetadataOptions& metadata, StepContext& context);

}  // namespace compressor
