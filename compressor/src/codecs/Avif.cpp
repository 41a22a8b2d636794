// SPDX-License-Identifier: BSD-3-Clause
// AVIF through libheif: AV1 encoded by libaom, decoded by dav1d or aom.
// Debian's libavif is not used because its libyuv loads a second libjpeg.
#include <libheif/heif.h>

#include <algorithm>
#include <compressor/Errors.hpp>
#include <cstring>
#include <memory>
#include <string>

#include "codecs/Formats.hpp"
#include "codecs/InputFormats.hpp"
#include "metadata/Metadata.hpp"

namespace compressor {
namespace {

// aom's speed, 0 (slowest) to 9, comes from the effort table (Effort.cpp).
// Its default is speed 5 with the cuts below (aom_trimmed). Against sharp's
// avif() (BD-rate at equal SSIMULACRA2, bench/avif_calibrate.py on 8 photos
// and 7 graphics outside every benchmark, sharp in the same pass): speed 6
// +4.0% and +8.0% at 0.14 of sharp's CPU, speed 5 (sharpness 0 alone) -2.4%
// and -5.6% at 0.68 to 0.70; min-partition-size 8 -2.3% and -7.1% at 0.45 and
// 0.58; with the four cuts -1.1% and -7.8% at 0.42 and 0.46. Each cut was
// tried alone first (rect partitions off or min-partition-size 16 save
// more but cost 2 to 3 points on the photos; intra edge or filter intra
// off saved nothing). On bench/avif_heldout.py's sets speed 6 gave -4.1%
// and +9.0% (a large smooth gradient +37%; speed 6 caps blocks at 32x32);
// the four cuts -7.6% and -6.9% at 0.41 and 0.56 of sharp's CPU. Where
// aom takes an image for screen content (drawings, flat gradients) it
// hashes every block for intra block copy: half the CPU of those files.
// Without it 10 of the 12 calibration graphics kept their bytes, a UI
// drawing took 0.5% more at one quality, a flat gradient went from +2.0%
// to -4.5%; all 12 from -0.5% to -1.1% and 0.60 to 0.43 of sharp's CPU
// (same pass), the photos kept their bytes. Graphics (looks_like_graphic)
// are then coded as screen content on blocks of at least 16x16: on the 7
// of those 12 that are graphics, screen content alone went from +1.6% to
// -9.2% (anti-aliased text, which aom's own test does not take for screen
// content, gets palettes) at 1.14 times the CPU, with 16x16 blocks -4.2% at
// 0.83 times (rectangular partitions off instead: -2.2% at 0.69); all 12
// -4.9% at 0.40 of sharp's CPU. Held out: graphics -0.9% at 0.40 to
// 0.42, photos as before.
// The aom plugin's own limit on its "threads" parameter.
constexpr unsigned kMaxThreads = 16;

struct ContextFree {
  void operator()(heif_context* ctx) const { heif_context_free(ctx); }
};
struct ImageRelease {
  void operator()(heif_image* img) const { heif_image_release(img); }
};
struct HandleRelease {
  void operator()(heif_image_handle* handle) const { heif_image_handle_release(handle); }
};
struct EncoderRelease {
  void operator()(heif_encoder* encoder) const { heif_encoder_release(encoder); }
};
struct OptionsFree {
  void operator()(heif_encoding_options* options) const { heif_encoding_options_free(options); }
};
struct DecodingOptionsFree {
  void operator()(heif_decoding_options* options) const { heif_decoding_options_free(options); }
};
struct NclxFree {
  void operator()(heif_color_profile_nclx* nclx) const { heif_nclx_color_profile_free(nclx); }
};
using Context = std::unique_ptr<heif_context, ContextFree>;
using HeifImage = std::unique_ptr<heif_image, ImageRelease>;
using Handle = std::unique_ptr<heif_image_handle, HandleRelease>;

void check(const char* stage, const heif_error& error) {
  if (error.code == heif_error_Ok) return;
  throw ImageError(std::string(stage) + ": " + (error.message != nullptr ? error.message : "libheif error"));
}

Context new_context(const char* stage) {
  Context ctx(heif_context_alloc());
  if (!ctx) throw ImageError(std::string(stage) + ": out of memory");
  return ctx;
}

heif_error append_bytes(heif_context*, const void* data, std::size_t size, void* out) {
  auto& bytes = *static_cast<std::vector<std::uint8_t>*>(out);
  const auto* from = static_cast<const std::uint8_t*>(data);
  bytes.insert(bytes.end(), from, from + size);
  return {heif_error_Ok, heif_suberror_Unspecified, "ok"};
}

void set_integer(heif_encoder* encoder, const char* name, int value) {
  check("avif encode", heif_encoder_set_parameter_integer(encoder, name, value));
}
void set_string(heif_encoder* encoder, const char* name, const char* value) {
  check("avif encode", heif_encoder_set_parameter_string(encoder, name, value));
}
void set_boolean(heif_encoder* encoder, const char* name, bool value) {
  check("avif encode", heif_encoder_set_parameter_boolean(encoder, name, value ? 1 : 0));
}

std::unique_ptr<heif_encoder, EncoderRelease> aom_encoder(heif_context* ctx) {
  // Only aom is asked for: rav1e or SVT, where a libheif has them, code the
  // same quantizer to other bytes.
  const heif_encoder_descriptor* descriptor = nullptr;
  if (heif_context_get_encoder_descriptors(ctx, heif_compression_AV1, "aom", &descriptor, 1) != 1) {
    throw ImageError("avif encode: libheif has no aom AV1 encoder");
  }
  heif_encoder* encoder = nullptr;
  check("avif encode", heif_context_get_encoder(ctx, descriptor, &encoder));
  return std::unique_ptr<heif_encoder, EncoderRelease>(encoder);
}

bool opaque(const Image& image) {
  const std::size_t size = image.pixels.size();
  for (std::size_t i = 3; i < size; i += 4) {
    if (image.pixels[i] != 255) return false;
  }
  return true;
}

std::vector<std::uint8_t> metadata_block(const char* stage, const heif_image_handle* handle, heif_item_id id) {
  std::vector<std::uint8_t> bytes(heif_image_handle_get_metadata_size(handle, id));
  check(stage, heif_image_handle_get_metadata(handle, id, bytes.data()));
  return bytes;
}

}  // namespace

std::vector<std::pair<std::string, std::string>> aom_options(const EncoderEfforts& effort, bool tune_iq, bool graphic) {
  std::vector<std::pair<std::string, std::string>> options;
  if (effort.aom_trimmed) {
    // Speed 5 without what costs it most for least: no blocks under 8x8,
    // no 1:4 partitions, no flipped or identity and no rectangular
    // transforms, no intra block copy (see the note on the speed above).
    // Graphics are coded as screen content, which aom's own test misses on
    // anti-aliased text and which its palettes pay for, and without blocks
    // under 16x16, which pays for the palette search.
    options = {{"min-partition-size", graphic ? "16" : "8"},
               {"enable-1to4-partitions", "0"},
               {"enable-flip-idtx", "0"},
               {"enable-rect-tx", "0"},
               {"enable-intrabc", "0"}};
    if (graphic) options.emplace_back("tune-content", "screen");
  }
  if (tune_iq) {
    // Three of tune iq's choices undone, passed to aom as they are. BD-rate
    // against sharp's avif() (SSIMULACRA2, aom speed 6) on 8 photos and 7
    // graphics, none of the benchmarks': +6.3% and +17.4% with tune iq's
    // own, +4.6% and +12.2% with sharpness 0 (above 0 aom also keeps the
    // coefficients its trellis would drop; 1, 2 and 4 gave +6.2% like 7),
    // +4.4% and +12.3% adding quant-b-adapt, +4.0% and +8.0% adding
    // deltaq-mode 0 (its variance boost spends on flat areas, which on
    // graphics SSIMULACRA2 hardly rewards). Tried and left: chroma deltaq or
    // QMs off (+11.5%, +14.7% on the photos), cdef 1 or 0, restoration, aq-mode,
    // qm-min 4 qm-max 12, deltaq-mode 3, min-q 0 max-q 63 (no change: the
    // quality sets aom's cq-level to the same quantizer). With all three
    // on every image, on bench/avif_heldout.py's sets: photos +4.2% to
    // +3.1%, graphics +13.7% to +6.0%; on the formats corpus, per file,
    // photos +7.3% to +6.7% and PNGs +14.3% to +10.9% (keeping the variance
    // boost there: +4.7% and +12.0%).
    options.emplace_back("sharpness", "0");
    options.emplace_back("quant-b-adapt", "1");
    // The variance boost stays on photographs: without it the site job's 36
    // AVIF files (12 photographs at 480, 960 and 1600 pixels) needed 1.11
    // times the bytes at equal score, the formats corpus's photos 2 points
    // of BD-rate more, 8 lomiri wallpapers at 960 pixels 0.3 more. The
    // held-out photos went from +3.3% to +2.8% without rocket.jpg.
    if (graphic) options.emplace_back("deltaq-mode", "0");
  }
  return options;
}

Encoded encode_avif(const Image& image, const EncodeSettings& settings) {
  if (image.width == 0 || image.height == 0) {
    throw ImageError("avif encode: " + std::to_string(image.width) + "x" + std::to_string(image.height) +
                     " image has no pixels");
  }
  // An opaque alpha channel is left out, as libavif does: it cost 220 bytes
  // of item and boxes on samples/shapes.png for nothing.
  const bool alpha = image.channels == 4 && !opaque(image);
  heif_image* raw = nullptr;
  check("avif encode", heif_image_create(static_cast<int>(image.width), static_cast<int>(image.height),
                                         heif_colorspace_RGB,
                                         alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB, &raw));
  HeifImage img(raw);
  check("avif encode", heif_image_add_plane(img.get(), heif_channel_interleaved, static_cast<int>(image.width),
                                            static_cast<int>(image.height), 8));
  int stride = 0;
  std::uint8_t* plane = heif_image_get_plane(img.get(), heif_channel_interleaved, &stride);
  if (plane == nullptr) throw ImageError("avif encode: out of memory");
  const std::size_t row = std::size_t{image.width} * static_cast<std::size_t>(image.channels);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    std::uint8_t* to = plane + std::size_t{y} * static_cast<std::size_t>(stride);
    const std::uint8_t* from = image.pixels.data() + y * row;
    if (alpha || image.channels == 3) {
      std::memcpy(to, from, row);
    } else {
      for (std::uint32_t x = 0; x < image.width; ++x) std::memcpy(to + 3 * x, from + 4 * x, 3);
    }
  }
  if (!image.icc_profile.empty()) {
    check("avif encode", heif_image_set_raw_color_profile(img.get(), "prof", image.icc_profile.data(),
                                                          image.icc_profile.size()));
  }

  Context ctx = new_context("avif encode");
  auto encoder = aom_encoder(ctx.get());
  const EncoderEfforts& effort = encoder_efforts(settings.effort);
  set_integer(encoder.get(), "speed", effort.aom_speed);
  set_integer(encoder.get(), "threads", static_cast<int>(std::clamp(settings.threads, 1u, kMaxThreads)));
  // Alpha edges show every step: half the colour quantizer, lossless from
  // quality 90 up.
  const bool exact_alpha = settings.lossless || settings.quality >= 90;
  // aom's tune for still images (3.12): on the photos above, at speed 6 and
  // 4:2:0, 0.963 of tune ssim's bytes at equal score. aom refuses it for
  // lossless coding, which an exact alpha plane is too, and libheif codes
  // colour and alpha with one tune.
  const bool tune_iq = !settings.lossless && !(alpha && exact_alpha);
  const bool graphic = !settings.lossless && looks_like_graphic(image);
  set_string(encoder.get(), "tune", tune_iq ? "iq" : "ssim");
  for (const auto& [name, value] : aom_options(effort, tune_iq, graphic)) {
    set_string(encoder.get(), ("aom:" + name).c_str(), value.c_str());
  }
  // Full-resolution chroma throughout: with tune iq it needs 0.968 of
  // 4:2:0's bytes at equal score on those photos (at 1.24 times the CPU), and
  // graphics keep their coloured edges (on samples/shapes.png 4:2:0 lost
  // 15 dB for 16% fewer bytes).
  set_string(encoder.get(), "chroma", "444");
  // The quality, on JPEG's scale, onto libavif's later scale (0-100
  // linearly onto the quantizer 63-0), pinned with both bounds as avifenc
  // --min Q --max Q does.
  const int quality = avif_quality_from_jpeg_scale(settings.quality, graphic);
  const int quantizer = settings.lossless ? 0 : avif_quantizer_from_quality(quality);
  check("avif encode", heif_encoder_set_lossy_quality(encoder.get(), settings.lossless ? 100 : quality));
  set_integer(encoder.get(), "min-q", quantizer);
  set_integer(encoder.get(), "max-q", quantizer);
  const int alpha_quantizer = exact_alpha ? 0 : quantizer / 2;
  set_integer(encoder.get(), "alpha-min-q", alpha_quantizer);
  set_integer(encoder.get(), "alpha-max-q", alpha_quantizer);
  set_boolean(encoder.get(), "lossless-alpha", exact_alpha);
  check("avif encode", heif_encoder_set_lossless(encoder.get(), settings.lossless ? 1 : 0));

  std::unique_ptr<heif_color_profile_nclx, NclxFree> nclx(heif_nclx_color_profile_alloc());
  std::unique_ptr<heif_encoding_options, OptionsFree> options(heif_encoding_options_alloc());
  if (!nclx || !options) throw ImageError("avif encode: out of memory");
  nclx->color_primaries = heif_color_primaries_ITU_R_BT_709_5;
  nclx->transfer_characteristics = heif_transfer_characteristic_IEC_61966_2_1;
  // Exact RGB needs the identity matrix: no YUV rounding at all.
  nclx->matrix_coefficients =
      settings.lossless ? heif_matrix_coefficients_RGB_GBR : heif_matrix_coefficients_ITU_R_BT_601_6;
  nclx->full_range_flag = 1;
  // On the image, not as options->output_nclx_profile: libheif 1.15 converts
  // with the image's own matrix and ignores that option's.
  check("avif encode", heif_image_set_nclx_color_profile(img.get(), nclx.get()));
  // With an ICC profile the matrix still has to be written for decoders.
  options->save_two_colr_boxes_when_ICC_and_nclx_available = 1;
  heif_image_handle* raw_handle = nullptr;
  check("avif encode", heif_context_encode_image(ctx.get(), img.get(), encoder.get(), options.get(), &raw_handle));
  Handle handle(raw_handle);
  if (!image.metadata.exif.empty()) {
    check("avif encode", heif_context_add_exif_metadata(ctx.get(), handle.get(), image.metadata.exif.data(),
                                                        static_cast<int>(image.metadata.exif.size())));
  }
  if (!image.metadata.xmp.empty()) {
    check("avif encode", heif_context_add_XMP_metadata(ctx.get(), handle.get(), image.metadata.xmp.data(),
                                                       static_cast<int>(image.metadata.xmp.size())));
  }
  Encoded out;
  out.lossless = settings.lossless;
  heif_writer writer{1, append_bytes};
  check("avif encode", heif_context_write(ctx.get(), &writer, &out.bytes));
  return out;
}

namespace {

// HEIC, AVIF and the other HEIF codecs share it; only the stage named in
// errors differs.
Image decode_with_libheif(const char* stage, std::span<const std::uint8_t> data, Channels channels) {
  Context ctx = new_context(stage);
  // Grid images would otherwise be decoded on threads of libheif's own.
  heif_context_set_max_decoding_threads(ctx.get(), 0);
  check(stage, heif_context_read_from_memory(ctx.get(), data.data(), data.size(), nullptr));
  heif_image_handle* raw_handle = nullptr;
  check(stage, heif_context_get_primary_image_handle(ctx.get(), &raw_handle));
  Handle handle(raw_handle);
  const int width = heif_image_handle_get_width(handle.get());
  const int height = heif_image_handle_get_height(handle.get());
  if (width <= 0 || height <= 0) throw ImageError(std::string(stage) + ": image has no size");
  check_dimensions(stage, static_cast<std::uint32_t>(width), static_cast<std::uint32_t>(height));

  const bool alpha = channels == Channels::keep_alpha && heif_image_handle_has_alpha_channel(handle.get()) != 0;
  std::unique_ptr<heif_decoding_options, DecodingOptionsFree> options(heif_decoding_options_alloc());
  if (!options) throw ImageError(std::string(stage) + ": out of memory");
  heif_image* raw = nullptr;
  check(stage, heif_decode_image(handle.get(), &raw, heif_colorspace_RGB,
                                         alpha ? heif_chroma_interleaved_RGBA : heif_chroma_interleaved_RGB,
                                         options.get()));
  HeifImage img(raw);
  if (heif_image_get_bits_per_pixel_range(img.get(), heif_channel_interleaved) != 8) {
    throw ImageError(std::string(stage) + ": only 8-bit images are read");
  }
  int stride = 0;
  const std::uint8_t* plane = heif_image_get_plane_readonly(img.get(), heif_channel_interleaved, &stride);
  // Rotations and mirrors are applied: the decoded size is the one to keep.
  const int out_width = heif_image_get_width(img.get(), heif_channel_interleaved);
  const int out_height = heif_image_get_height(img.get(), heif_channel_interleaved);
  if (plane == nullptr || out_width <= 0 || out_height <= 0) throw ImageError(std::string(stage) + ": no pixels decoded");
  // libheif 1.15 gives whatever size the coded stream has; a file whose
  // stream disagrees with its own header is broken.
  // Turned a quarter, the stated size may be the stored one (libheif 1.19
  // states the size before its irot).
  const bool same = out_width == width && out_height == height;
  const bool turned = out_width == height && out_height == width;
  if (!same && !turned) {
    throw ImageError(std::string(stage) + ": the coded image is " + std::to_string(out_width) + "x" +
                     std::to_string(out_height) + " pixels, the file states " + std::to_string(width) + "x" +
                     std::to_string(height));
  }

  Image image;
  image.width = static_cast<std::uint32_t>(out_width);
  image.height = static_cast<std::uint32_t>(out_height);
  image.channels = alpha ? 4 : 3;
  const std::size_t row = std::size_t{image.width} * static_cast<std::size_t>(image.channels);
  image.pixels.resize(row * image.height);
  for (std::uint32_t y = 0; y < image.height; ++y) {
    std::memcpy(image.pixels.data() + y * row, plane + std::size_t{y} * static_cast<std::size_t>(stride), row);
  }

  // An nclx description alone leaves the pixels sRGB; a profile for other
  // data than RGB does not fit the RGB pixels decoded.
  if (const std::size_t size = heif_image_handle_get_raw_color_profile_size(handle.get()); size > 0) {
    std::vector<std::uint8_t> icc(size);
    check(stage, heif_image_handle_get_raw_color_profile(handle.get(), icc.data()));
    if (is_rgb_icc_profile(icc)) image.icc_profile = std::move(icc);
  }
  heif_item_id id = 0;
  if (heif_image_handle_get_list_of_metadata_block_IDs(handle.get(), "Exif", &id, 1) == 1) {
    // The block starts with the offset of the TIFF header, 4 bytes big-endian.
    std::vector<std::uint8_t> exif = metadata_block(stage, handle.get(), id);
    if (exif.size() >= 4) {
      const std::size_t offset = (std::size_t{exif[0]} << 24) | (std::size_t{exif[1]} << 16) |
                                 (std::size_t{exif[2]} << 8) | std::size_t{exif[3]};
      // The pixels are upright already: whatever orientation the Exif
      // states must not turn them again.
      if (offset <= exif.size() - 4) {
        image.metadata.exif = exif_without_thumbnail({exif.data() + 4 + offset, exif.data() + exif.size()}, true);
      }
    }
  }
  const int mime_count = heif_image_handle_get_number_of_metadata_blocks(handle.get(), "mime");
  std::vector<heif_item_id> ids(static_cast<std::size_t>(std::max(mime_count, 0)));
  heif_image_handle_get_list_of_metadata_block_IDs(handle.get(), "mime", ids.data(), mime_count);
  for (const heif_item_id mime : ids) {
    const char* type = heif_image_handle_get_metadata_content_type(handle.get(), mime);
    if (type != nullptr && std::strcmp(type, "application/rdf+xml") == 0) {
      image.metadata.xmp = metadata_block(stage, handle.get(), mime);
      break;
    }
  }
  return image;
}

}  // namespace

Image decode_avif(std::span<const std::uint8_t> data, Channels channels) {
  return decode_with_libheif("avif decode", data, channels);
}

Image decode_heif(std::span<const std::uint8_t> data, Channels channels) {
  return decode_with_libheif("heif decode", data, channels);
}

std::string avif_version() { return heif_get_version(); }

std::string aom_version() {
  // "AOMedia Project AV1 Encoder v3.6.0": the version is the last word.
  Context ctx(heif_context_alloc());
  if (!ctx) return {};
  const heif_encoder_descriptor* descriptor = nullptr;
  if (heif_context_get_encoder_descriptors(ctx.get(), heif_compression_AV1, "aom", &descriptor, 1) != 1) return {};
  const std::string name = heif_encoder_descriptor_get_name(descriptor);
  const std::size_t at = name.rfind(" v");
  return at == std::string::npos ? std::string{} : name.substr(at + 2);
}

}  // namespace compressor
