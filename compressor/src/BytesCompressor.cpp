// SPDX-License-Identifier: BSD-3-Clause
#include <compressor/ImageCompressor.hpp>

#include "codecs/CodecSetup.hpp"
#include "codecs/Codecs.hpp"
#include "codecs/Formats.hpp"
#include "formats/PixelRoute.hpp"
#include "platform/FileSystem.hpp"
#include "metadata/MetadataPolicy.hpp"
#include "Naming.hpp"
#include "png/PngChunks.hpp"
#include "png/Pngquant.hpp"
#include "target/JpegTarget.hpp"
#include "resize/ResizeRoute.hpp"

#include <string>

namespace compressor {
namespace {

bool is_jpeg_data(std::span<const std::uint8_t> bytes) {
  return bytes.size() >= 3 && bytes[0] == 0xff && bytes[1] == 0xd8 && bytes[2] == 0xff;
}

constexpr const char* kPngquantMissing =
    "pngquant not found. Please make sure pngquant is installed or add it to the environment variables.";
constexpr const char* kNotGenerated =
    "The compressed image file was not generated successfully. It may no longer be compressible or no longer exist";

std::vector<std::uint8_t> quantise_png(std::span<const std::uint8_t> image_bytes, int quality, bool webp,
                                       const MetadataOptions& metadata, const ResizeBox& box) {
  const TempDir temp;
  const Path input = temp.path().join("temp_" + get_uuid(std::string(kNamePrefix) + time_text()) + ".png");
  // pngquant reads the resized pixels; the chunks and the size to beat are
  // still the source's.
  const std::optional<std::vector<std::uint8_t>> resized = resized_png(image_bytes, box);
  write_file_replacing(input, resized ? std::span<const std::uint8_t>(*resized) : image_bytes);
  Path out = optimize_output_path(input, temp.path(), false);

  const auto tool = find_pngquant_cmd();
  if (!tool) throw CompressError(ErrorKind::NotFound, kPngquantMissing);
  const std::vector<std::string> argv = {*tool,           input.str(),      "-f",
                                         "--output",      out.str(),        "--skip-if-larger",
                                         "--quality=" + std::to_string(quality)};
  const std::optional<PngquantRun> run = run_pngquant(argv, out);
  if (!run) throw CompressError(ErrorKind::NotFound, kPngquantMissing);
  if (run->outcome == PngquantRun::Outcome::failed) {
    std::string text = "pngquant failed (" + run->status + ")";
    for (const std::string& line : pngquant_messages(*run, out, out)) text += ": " + line;
    throw ToolError(text);
  }
  if (run->outcome == PngquantRun::Outcome::declined) throw CompressError(ErrorKind::NotFound, kNotGenerated);
  if (!is_complete_png(run->png)) throw ToolError("pngquant wrote no readable PNG (" + run->status + ")");
  // As in the PNG step: the chunks by the policy, and no result larger than
  // its source.
  std::optional<PixelSize> size;
  if (resized) {
    // From the IHDR that encode_png wrote first.
    const auto be32 = [&](std::size_t at) {
      return std::uint32_t{(*resized)[at]} << 24 | std::uint32_t{(*resized)[at + 1]} << 16 |
             std::uint32_t{(*resized)[at + 2]} << 8 | (*resized)[at + 3];
    };
    size = PixelSize{be32(16), be32(20)};
  }
  if (!rewrite_png_result(image_bytes, out, metadata.keep_metadata, size)) {
    throw CompressError(ErrorKind::NotFound, kNotGenerated);
  }

  if (webp) out = *ImageCompressor::_convert_to_webp(out, metadata);
  return read_file(out);
}

}  // namespace

std::vector<std::uint8_t> ImageCompressor::compress_image_from_bytes(std::span<const std::uint8_t> image_bytes,
                                                                     int quality, std::string_view output_format,
                                                                     bool webp) {
  return compress_image_from_bytes(image_bytes, BytesOptions{.quality = quality,
                                                             .output_format = std::string(output_format),
                                                             .webp = webp,
                                                             .metadata = {},
                                                             .resize = {},
                                                             .target = {},
                                                             .max_size = {}});
}

std::vector<std::uint8_t> ImageCompressor::compress_image_from_bytes(std::span<const std::uint8_t> image_bytes,
                                                                     const BytesOptions& options) {
  return compress_image_from_bytes_with_result(image_bytes, options).bytes;
}

BytesResult ImageCompressor::compress_image_from_bytes_with_result(std::span<const std::uint8_t> image_bytes,
                                                                   const BytesOptions& options) {
  const int quality = options.quality;
  const std::string_view output_format = options.output_format;
  const bool webp = options.webp;
  const MetadataOptions& metadata = options.metadata;
  prepare_codecs();
  // Decoded first, whatever the format asked for: bad bytes fail here.
  const std::string format = to_lower(output_format);
  const std::optional<Format> from_pixels =
      format == "webp" || format == "avif" || format == "jxl" ? format_from_name(format) : std::nullopt;
  // The PNG route resizes its own copy, with alpha; the formats made from
  // the pixels keep their alpha.
  const ResizeBox box = format == "jpeg" || from_pixels ? options.resize : ResizeBox{};
  Image rgb = decode_resized(image_bytes, from_pixels ? Channels::keep_alpha : Channels::rgb, resize_request(box));
  apply_metadata_policy(rgb, metadata);
  exif_follows_size(rgb, box);

  if (from_pixels) {
    if (webp) throw CompressError(ErrorKind::InvalidValue, "WebP conversion cannot be combined with an output format");
    Encoding encoded;
    if (*from_pixels == Format::jxl && options.lossless && box.empty() && is_jpeg_data(image_bytes)) {
      encoded.bytes = recompress_jpeg_to_jxl(image_bytes);
      encoded.lossless = true;
    } else {
      const PixelGoal goal{.quality = quality, .lossless = options.lossless, .target = options.target,
                           .max_size = options.max_size, .threads = 1, .jpeg = {}};
      encoded = encode_pixels(*from_pixels, rgb, goal);
    }
    return BytesResult{.bytes = std::move(encoded.bytes), .quality = encoded.quality, .score = encoded.score,
                       .target_met = encoded.target_met, .size_met = encoded.size_met};
  }
  if (format == "jpeg") {
    const JpegSettings settings{.quality = quality, .optimize_coding = true};
    BytesResult result;
    if (options.target || options.max_size) {
      SearchResult found = search_jpeg_quality(rgb, settings, options.target, options.max_size);
      result = {.bytes = std::move(found.bytes), .quality = found.quality, .score = found.score,
                .target_met = found.target_met, .size_met = found.size_met};
    } else {
      result.bytes = optimize_jpeg(encode_jpeg(rgb, settings));
      result.quality = quality;
    }
    if (webp) result.bytes = encode_webp(decode_jpeg(result.bytes));
    return result;
  }
  if (format == "png") {
    BytesResult result;
    result.bytes = quantise_png(image_bytes, quality, webp, metadata, options.resize);
    return result;
  }
  throw CompressError(ErrorKind::InvalidValue, "Unsupported output format. Supported formats are JPEG and PNG.");
}

}  // namespace compressor
