// SPDX-License-Identifier: BSD-3-Clause
// The bytes call: the file steps' pipeline (decode, metadata policy, resize,
// then the route's encoding or search) on an image held in memory.
#include <compressor/ImageCompressor.hpp>

#include "codecs/CodecSetup.hpp"
#include "codecs/Codecs.hpp"
#include "codecs/Formats.hpp"
#include "codecs/PngEncode.hpp"
#include "formats/PixelRoute.hpp"
#include "metadata/MetadataPolicy.hpp"
#include "metric/Ssimulacra2.hpp"
#include "plan/Plan.hpp"
#include "platform/FileSystem.hpp"
#include "png/PngChunks.hpp"
#include "png/PngOptimize.hpp"
#include "png/Quantise.hpp"
#include "resize/ResizeRoute.hpp"
#include "target/QualitySearch.hpp"

#include <string>

namespace compressor {
namespace {

constexpr const char* kBytesPngquantMissing =
    "pngquant not found. Please make sure pngquant is installed or add it to the environment variables.";
constexpr const char* kBytesNotGenerated =
    "The compressed image file was not generated successfully. It may no longer be compressible or no longer exist";

void refuse_range(const Quality& quality) {
  if (const auto range = quality.range()) {
    throw CompressError(ErrorKind::InvalidValue, "\"(" + std::to_string(range->min) + ", " +
                                                     std::to_string(range->max) +
                                                     ")\": quality parameter type is not supported");
  }
}

// The size in a PNG's header.
void png_size(std::span<const std::uint8_t> png, BytesResult& result) {
  const auto be32 = [&](std::size_t at) {
    return std::uint32_t{png[at]} << 24 | std::uint32_t{png[at + 1]} << 16 | std::uint32_t{png[at + 2]} << 8 |
           png[at + 3];
  };
  if (png.size() >= 24) {
    result.width = be32(16);
    result.height = be32(20);
  }
}

// The result made a WebP with --webp's settings. With a target or a size
// cap the WebP is what the figures and the goal are about.
void to_webp(BytesResult& result, const Image& decoded, const Image& reference, const BytesOptions& options) {
  result.bytes = encode_as(ImageFormat::webp, decoded, kWebpConversion).bytes;
  result.format = ImageFormat::webp;
  result.encoding = "webp lossy";
  result.jpeg_encoder.reset();
  result.width = decoded.width;
  result.height = decoded.height;
  if (!options.target && !options.max_size) return;
  Encoding judged = judged_webp(std::move(result.bytes), reference, options.target, options.max_size);
  result.bytes = std::move(judged.bytes);
  result.quality.reset();
  result.score = judged.score;
  result.target_met = judged.target_met;
  result.size_met = judged.size_met;
}

// The PNG route: pngquant on the source (or its resized pixels), its
// quality searched for a goal; without loss, the pixels packed anew.
BytesResult png_route(std::span<const std::uint8_t> image_bytes, const BytesOptions& options) {
  const MetadataOptions& metadata = options.metadata;
  // pngquant reads the resized pixels; the chunks and the size to beat are
  // still the source's.
  const std::optional<Image> resized = resized_pixels(image_bytes, options.resize);
  const std::optional<std::vector<std::uint8_t>> resized_bytes =
      resized ? std::optional(encode_png(*resized)) : std::nullopt;
  const std::span<const std::uint8_t> pixels =
      resized_bytes ? std::span<const std::uint8_t>(*resized_bytes) : image_bytes;

  BytesResult result;
  result.format = ImageFormat::png;
  Image original;  // what a target is scored against
  const int png_effort = encoder_efforts(options.effort).png_effort;
  if (options.lossless && !options.target && !options.max_size) {
    result.bytes = optimize_png(pixels, {.effort = png_effort, .keep_metadata = metadata.keep_metadata});
    if (result.bytes.size() > image_bytes.size()) throw CompressError(ErrorKind::NotFound, kBytesNotGenerated);
    result.encoding = "png lossless";
  } else {
    const TempDir temp;
    const Path input = temp.path().join("input.png");
    const Path staged = temp.path().join("result.png");
    write_file_replacing(input, pixels);
    const auto tool = find_pngquant_cmd();
    if (!tool) throw CompressError(ErrorKind::NotFound, kBytesPngquantMissing);
    const QuantiseRun run{.tool = *tool,
                          .file = input,
                          .input = input,
                          .staged = staged,
                          .shown = staged,
                          .chunk_source = image_bytes,
                          .keep_metadata = metadata.keep_metadata,
                          .resized = resized ? std::optional(PixelSize{resized->width, resized->height})
                                             : std::nullopt,
                          .warn = {},
                          .effort = png_effort,
                          .anonymous = true,
                          .missing = kBytesPngquantMissing};
    // As for files: where pngquant declines, the pixels asked for (the
    // source's, or the resized ones with its chunks) packed without loss;
    // made once, as a search may meet the decline again.
    std::optional<std::vector<std::uint8_t>> declined;
    const auto pack_declined_pixels = [&]() -> const std::vector<std::uint8_t>& {
      if (!declined) declined = pack_declined(run, pixels);
      return *declined;
    };
    // pngquant's result, or nothing when it declines or the chunks put back
    // make it larger than its source. Resized pixels pngquant declines are
    // still what was asked for: packed, when that is smaller.
    const auto quantise_at = [&](const std::vector<std::string>& quality) -> std::optional<std::vector<std::uint8_t>> {
      std::optional<std::vector<std::uint8_t>> png = quantise(run, quality, false);
      if (!png && resized) {
        const std::vector<std::uint8_t>& packed = pack_declined_pixels();
        if (declined_pays(packed.size(), image_bytes.size())) return packed;
      }
      if (png && png->size() > image_bytes.size()) return std::nullopt;
      return png;
    };
    if (options.target || options.max_size) {
      // Searched as in the PNG step: "0-Q" for each candidate, the input
      // itself where pngquant declines (or its resized pixels packed).
      original = resized ? *resized : decode_image(image_bytes, Channels::keep_alpha);
      SearchResult found = search_pngquant_quality(
          [&](int q) { return quantise_at({"--quality", "0-" + std::to_string(q)}); },
          [](std::span<const std::uint8_t> png) { return decode_png(png, Channels::keep_alpha); }, image_bytes,
          original, Ssimulacra2(original), quality_goal(options.target, options.max_size));
      if (std::equal(found.bytes.begin(), found.bytes.end(), image_bytes.begin(), image_bytes.end())) {
        throw CompressError(ErrorKind::NotFound, kBytesNotGenerated);
      }
      result.bytes = std::move(found.bytes);
      result.quality = found.quality;
      result.score = found.score;
      result.target_met = found.target_met;
      result.size_met = found.size_met;
    } else {
      // A single quality is always passed on: 0 is pngquant's own lowest.
      const std::optional<int> single = options.quality.single();
      std::optional<std::vector<std::uint8_t>> bytes =
          quantise(run, single ? std::vector<std::string>{"--quality", std::to_string(*single)}
                               : pngquant_quality_args(options.quality),
                   false);
      result.encoding = "png";
      if (bytes) {
        // Larger with the chunks put back: no result, as for files.
        if (bytes->size() > image_bytes.size()) throw CompressError(ErrorKind::NotFound, kBytesNotGenerated);
      } else {
        // Where pngquant declines, the pixels asked for packed anew, when
        // that is smaller.
        try {
          const std::vector<std::uint8_t>& lossless = pack_declined_pixels();
          if (declined_pays(lossless.size(), image_bytes.size())) {
            bytes = lossless;
            result.encoding = "png lossless";
          }
        } catch (const ImageError&) {
        }
      }
      if (!bytes) throw CompressError(ErrorKind::NotFound, kBytesNotGenerated);
      result.bytes = std::move(*bytes);
    }
    if (result.encoding.empty()) result.encoding = "png";
  }
  png_size(result.bytes, result);
  if (options.webp) {
    Image decoded = decode_resized(result.bytes, Channels::keep_alpha, resize_request({}));
    apply_metadata_policy(decoded, metadata);
    to_webp(result, decoded, original, options);
  }
  return result;
}

// pngquant's palette of the image, for a PNG candidate of automatic: the
// source itself when it is a PNG at its size, else the pixels as a PNG.
std::optional<std::vector<std::uint8_t>> palette_of(const PixelJob& job, bool at_source) {
  const auto tool = find_pngquant_cmd();
  if (!tool) throw CompressError(ErrorKind::NotFound, kBytesPngquantMissing);
  const TempDir temp;
  const Path input = temp.path().join("input.png");
  const std::vector<std::uint8_t> chunks =
      at_source ? std::vector<std::uint8_t>(job.source.begin(), job.source.end())
                : with_colour_and_exif(encode_png(job.image), job.image.icc_profile, job.image.metadata.exif);
  write_new_file(input, chunks);
  const QuantiseRun run{.tool = *tool,
                        .file = input,
                        .input = input,
                        .staged = temp.path().join("result.png"),
                        .shown = temp.path().join("result.png"),
                        .chunk_source = chunks,
                        .keep_metadata = job.keep_metadata,
                        .resized = at_source ? std::nullopt
                                             : std::optional(PixelSize{job.image.width, job.image.height}),
                        .warn = {},
                        .anonymous = true,
                        .missing = kBytesPngquantMissing};
  return quantise(run, pngquant_quality_args(job.quality), false);
}

}  // namespace

std::vector<std::uint8_t> ImageCompressor::compress_image_from_bytes(std::span<const std::uint8_t> image_bytes,
                                                                     int quality, std::string_view output_format,
                                                                     bool webp) {
  BytesOptions options;
  options.quality = quality;
  options.output_format = std::string(output_format);
  options.webp = webp;
  return compress_image_from_bytes(image_bytes, options);
}

std::vector<std::uint8_t> ImageCompressor::compress_image_from_bytes(std::span<const std::uint8_t> image_bytes,
                                                                     const BytesOptions& options) {
  return compress_image_from_bytes_with_result(image_bytes, options).bytes;
}

BytesResult ImageCompressor::compress_image_from_bytes_with_result(std::span<const std::uint8_t> image_bytes,
                                                                   const BytesOptions& options) {
  const MetadataOptions& metadata = options.metadata;
  prepare_codecs();
  encoder_efforts(options.effort);  // a bad effort fails before any work
  const std::optional<ImageFormat> format =
      options.format ? options.format : format_from_name(to_lower(options.output_format));
  // WebP, AVIF, JPEG XL and the choice among formats are made from the
  // pixels, which keep their alpha.
  const bool from_pixels = format && *format != ImageFormat::jpeg && *format != ImageFormat::png;
  // Decoded first, whatever the format asked for: bad bytes fail here. The
  // PNG route resizes its own copy, with alpha.
  const ResizeBox box = format == ImageFormat::jpeg || from_pixels ? options.resize : ResizeBox{};
  Image image = decode_resized(image_bytes, from_pixels ? Channels::keep_alpha : Channels::rgb, resize_request(box));
  apply_metadata_policy(image, metadata);
  exif_follows_size(image, box);
  refuse_animation(nullptr, image_bytes, format != ImageFormat::png);
  if (!format) {
    throw CompressError(ErrorKind::InvalidValue, "Unsupported output format. Supported formats are JPEG and PNG.");
  }

  if (from_pixels) {
    if (options.webp) {
      throw CompressError(ErrorKind::InvalidValue, "WebP conversion cannot be combined with an output format");
    }
    const bool at_source = is_png_data(image_bytes) && box.empty();
    PixelJob job{.image = image,
                 .source = image_bytes,
                 .png_source = is_png_data(image_bytes),
                 .label = {},
                 .format = *format,
                 .formats = options.formats,
                 .quality = options.quality,
                 .encoder_quality = options.quality.single().value_or(80),
                 .lossless = options.lossless,
                 .target = options.target,
                 .max_size = options.max_size,
                 .threads = 1,
                 .keep_metadata = metadata.keep_metadata,
                 .resized = !box.empty(),
                 .transparent = has_transparency(image),
                 .palette = {},
                 .notes = nullptr,
                 .warn = {},
                 .effort = options.effort,
                 .jpeg_encoder = options.jpeg_encoder};
    // A PNG is a candidate of automatic alone; a format asked for is the
    // encoder's own.
    if (*format == ImageFormat::automatic) job.palette = [&] { return palette_of(job, at_source); };
    const std::optional<PixelChoice> choice = choose_encoding(job, formats_for(job));
    if (!choice) throw CompressError(ErrorKind::NotFound, kBytesNotGenerated);
    BytesResult result{.bytes = choice->encoding.bytes,
                       .quality = choice->encoding.quality,
                       .score = choice->encoding.score,
                       .target_met = choice->encoding.target_met,
                       .size_met = choice->encoding.size_met,
                       .encoding = choice->description,
                       .format = choice->format,
                       .width = image.width,
                       .height = image.height};
    if (choice->format == ImageFormat::jpeg) result.jpeg_encoder = choice->encoding.jpeg_encoder;
    return result;
  }
  if (*format == ImageFormat::jpeg) {
    refuse_range(options.quality);
    const JpegSettings settings{.quality = options.quality.single().value_or(80), .optimize_coding = true};
    Encoding encoded = encode_jpeg_pixels(image, settings, options.target, options.max_size, options.jpeg_encoder);
    BytesResult result{.bytes = std::move(encoded.bytes),
                       .quality = encoded.quality,
                       .score = encoded.score,
                       .target_met = encoded.target_met,
                       .size_met = encoded.size_met,
                       .encoding = "jpeg",
                       .format = ImageFormat::jpeg,
                       .width = image.width,
                       .height = image.height};
    result.jpeg_encoder = encoded.jpeg_encoder;
    if (options.webp) to_webp(result, decode_jpeg(result.bytes), image, options);
    return result;
  }
  return png_route(image_bytes, options);
}

}  // namespace compressor
