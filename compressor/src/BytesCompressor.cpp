// SPDX-License-Identifier: BSD-3-Clause
#include <compressor/ImageCompressor.hpp>

#include "codecs/CodecSetup.hpp"
#include "codecs/Codecs.hpp"
#include "codecs/Formats.hpp"
#include "formats/PixelRoute.hpp"
#include "plan/Plan.hpp"
#include "platform/FileSystem.hpp"
#include "metadata/MetadataPolicy.hpp"
#include "Naming.hpp"
#include "png/PngChunks.hpp"
#include "png/Pngquant.hpp"
#include "png/Quantise.hpp"
#include "target/JpegTarget.hpp"
#include "resize/ResizeRoute.hpp"
#include "codecs/PngEncode.hpp"
#include "metric/Ssimulacra2.hpp"
#include "target/QualitySearch.hpp"

#include <string>

namespace compressor {
namespace {

constexpr const char* kBytesPngquantMissing =
    "pngquant not found. Please make sure pngquant is installed or add it to the environment variables.";
constexpr const char* kBytesNotGenerated =
    "The compressed image file was not generated successfully. It may no longer be compressible or no longer exist";

// With a target or a size cap the WebP returned is what the figures and the
// goal are about, not the intermediate it was made from.
void judge_webp(BytesResult& result, const Image& reference, const BytesOptions& options) {
  if (!options.target && !options.max_size) return;
  result.quality.reset();
  result.score.reset();
  if (options.target) {
    result.score = ssimulacra2(
        reference, decode_webp(result.bytes, reference.channels == 4 ? Channels::keep_alpha : Channels::rgb));
  }
  result.target_met = !options.target || *result.score >= *options.target;
  result.size_met = !options.max_size || result.bytes.size() <= *options.max_size;
}

BytesResult quantise_png(std::span<const std::uint8_t> image_bytes, const BytesOptions& options) {
  const MetadataOptions& metadata = options.metadata;
  const TempDir temp;
  const Path input = temp.path().join("temp_" + get_uuid(std::string(kNamePrefix) + time_text()) + ".png");
  // pngquant reads the resized pixels; the chunks and the size to beat are
  // still the source's.
  const std::optional<Image> resized = resized_pixels(image_bytes, options.resize);
  const std::optional<std::vector<std::uint8_t>> resized_bytes =
      resized ? std::optional(encode_png(*resized)) : std::nullopt;
  write_file_replacing(input, resized_bytes ? std::span<const std::uint8_t>(*resized_bytes) : image_bytes);
  Path out = optimize_output_path(input, temp.path(), false);
  const std::optional<PixelSize> size =
      resized ? std::optional(PixelSize{resized->width, resized->height}) : std::nullopt;

  const auto tool = find_pngquant_cmd();
  if (!tool) throw CompressError(ErrorKind::NotFound, kBytesPngquantMissing);
  // One run with this --quality value: the result with its chunks by the
  // policy, or nothing when pngquant declines or the chunks put back make
  // it larger than its source.
  const auto quantise = [&](const std::string& quality) -> std::optional<std::vector<std::uint8_t>> {
    const std::vector<std::string> argv = {*tool,      input.str(), "-f", "--output", out.str(), "--skip-if-larger",
                                           "--quality=" + quality};
    const std::optional<PngquantRun> run = run_pngquant(argv, out);
    if (!run) throw CompressError(ErrorKind::NotFound, kBytesPngquantMissing);
    if (run->outcome == PngquantRun::Outcome::failed) {
      std::string text = "pngquant failed (" + run->status + ")";
      for (const std::string& line : pngquant_messages(*run, out, out)) text += ": " + line;
      throw ToolError(text);
    }
    if (run->outcome == PngquantRun::Outcome::declined) return std::nullopt;
    if (!is_complete_png(run->png)) throw ToolError("pngquant wrote no readable PNG (" + run->status + ")");
    std::optional<std::vector<std::uint8_t>> result =
        png_result_to_policy(image_bytes, run->png, metadata.keep_metadata, size);
    if (!result) result = run->png;
    if (result->size() > image_bytes.size()) return std::nullopt;
    return result;
  };

  BytesResult result;
  Image original;  // what a target is scored against
  if (options.target || options.max_size) {
    // pngquant's quality is searched as in the PNG step: "0-Q" for each
    // candidate, the input itself where pngquant declines.
    original = resized ? *resized : decode_image(image_bytes, Channels::keep_alpha);
    SearchResult found = search_pngquant_quality(
        [&](int q) { return quantise("0-" + std::to_string(q)); },
        [](std::span<const std::uint8_t> png) { return decode_png(png, Channels::keep_alpha); }, image_bytes,
        original, Ssimulacra2(original), quality_goal(options.target, options.max_size));
    if (std::equal(found.bytes.begin(), found.bytes.end(), image_bytes.begin(), image_bytes.end())) {
      throw CompressError(ErrorKind::NotFound, kBytesNotGenerated);
    }
    result = {.bytes = std::move(found.bytes), .quality = found.quality, .score = found.score,
              .target_met = found.target_met, .size_met = found.size_met};
  } else {
    std::optional<std::vector<std::uint8_t>> bytes = quantise(std::to_string(options.quality));
    if (!bytes) throw CompressError(ErrorKind::NotFound, kBytesNotGenerated);
    result.bytes = std::move(*bytes);
  }
  if (options.webp) {
    write_file_replacing(out, result.bytes);
    out = *ImageCompressor::_convert_to_webp(out, metadata);
    result.bytes = read_file(out);
    judge_webp(result, original, options);
  }
  return result;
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
  const std::optional<ImageFormat> from_pixels =
      format == "webp" || format == "avif" || format == "jxl" ? format_from_name(format) : std::nullopt;
  // The PNG route resizes its own copy, with alpha; the formats made from
  // the pixels keep their alpha.
  const ResizeBox box = format == "jpeg" || from_pixels ? options.resize : ResizeBox{};
  Image rgb = decode_resized(image_bytes, from_pixels ? Channels::keep_alpha : Channels::rgb, resize_request(box));
  apply_metadata_policy(rgb, metadata);
  exif_follows_size(rgb, box);
  refuse_animation(nullptr, image_bytes, format != "png");

  if (from_pixels) {
    if (webp) throw CompressError(ErrorKind::InvalidValue, "WebP conversion cannot be combined with an output format");
    Encoding encoded;
    if (*from_pixels == ImageFormat::jxl && options.lossless && box.empty() && is_jpeg_data(image_bytes)) {
      encoded.bytes = recompress_jpeg_to_jxl(image_bytes);
      encoded.lossless = true;
      // The JPEG's own pixels: the goal is judged on its size alone.
      if (options.target) encoded.score = 100.0;
      encoded.size_met = !options.max_size || encoded.bytes.size() <= *options.max_size;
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
    if (webp) {
      result.bytes = encode_webp(decode_jpeg(result.bytes));
      judge_webp(result, rgb, options);
    }
    return result;
  }
  if (format == "png") return quantise_png(image_bytes, options);
  throw CompressError(ErrorKind::InvalidValue, "Unsupported output format. Supported formats are JPEG and PNG.");
}

}  // namespace compressor
