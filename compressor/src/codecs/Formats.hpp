// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// Output formats encoded from decoded pixels, chosen by name. Each backend
// (WebpEncode.cpp, Avif.cpp, Jxl.cpp) is one file behind encode_as.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <compressor/ImageCompressor.hpp>

#include "codecs/Codecs.hpp"
#include "codecs/Effort.hpp"

namespace compressor {

// "jpeg", "png", "webp", "avif", "jxl"; nothing for any other name. The
// functions below take these five; `automatic` is no format of its own.
std::optional<ImageFormat> format_from_name(std::string_view name);
std::string_view format_name(ImageFormat format);
// The longest side an image of the format can have.
std::uint32_t format_max_side(ImageFormat format);
// Whether the format holds transparency (JPEG does not).
bool format_holds_alpha(ImageFormat format);
// The suffix a result gets: a JPEG keeps a JPEG input's own suffix (".jpeg",
// ".JPG"), anything else gets ".jpg", ".png", ".webp", ".avif" or ".jxl".
std::string_view format_suffix(ImageFormat format, std::string_view input_suffix = {});
// Which of the five the bytes are, by their content.
std::optional<ImageFormat> format_of_data(std::span<const std::uint8_t> data);

struct EncodeSettings {
  int quality = 80;       // 0-100, mapped onto each encoder's own scale
  bool lossless = false;  // exact pixels, whatever the quality
  unsigned threads = 1;   // encoder worker threads; 1 encodes on the caller's thread
  // WebP: a graphic or an image with alpha is also coded without loss, and
  // the smaller kept. Off where the caller weighs the two itself.
  bool try_lossless = true;
  int effort = kEffortDefault;  // kEffortMin - kEffortMax (Effort.hpp)
  // WebP: libwebp's own defaults (lossy, quality 75, method 4) whatever the
  // rest says: what --webp writes.
  bool library_defaults = false;
  // has_transparency of the image, when the caller knows it.
  std::optional<bool> transparent;
};

// The settings of --webp's conversion.
inline constexpr EncodeSettings kWebpConversion{
    .quality = 80, .lossless = false, .threads = 1, .try_lossless = false, .effort = kEffortDefault, .library_defaults = true, .transparent = {}};

struct Encoded {
  std::vector<std::uint8_t> bytes;
  bool lossless = false;  // which of the encoder's modes made the bytes
};

// One format in the codec table (Formats.cpp): its name, the suffix of its
// results, what it can hold, and how its bytes are told apart, decoded and
// made from pixels.
struct Codec {
  ImageFormat format;
  std::string_view name;
  std::string_view suffix;
  std::uint32_t max_side;  // the longest side it can hold
  bool alpha;              // whether it holds transparency
  bool (*sniff)(std::span<const std::uint8_t> data);
  // A still image (an animation's first frame), upright.
  Image (*decode)(std::span<const std::uint8_t> data, Channels channels);
  // Null for JPEG and PNG: the JPEG encoder with its lossless pass and
  // pngquant are routes of their own.
  Encoded (*encode)(const Image& image, const EncodeSettings& settings);
};
// std::invalid_argument for automatic.
const Codec& codec_of(ImageFormat format);

// WebP, AVIF or JPEG XL from the pixels, with the image's colour profile,
// Exif and XMP. JPEG and PNG have their own routes: std::invalid_argument.
Encoded encode_as(ImageFormat format, const Image& image, const EncodeSettings& settings);
// Bytes of the format decoded by its codec.
Image decode_as(ImageFormat format, std::span<const std::uint8_t> data, Channels channels);

Encoded encode_webp_from_pixels(const Image& image, const EncodeSettings& settings);
Encoded encode_avif(const Image& image, const EncodeSettings& settings);
Encoded encode_jxl(const Image& image, const EncodeSettings& settings);

Image decode_avif(std::span<const std::uint8_t> data, Channels channels);
Image decode_jxl(std::span<const std::uint8_t> data, Channels channels);

// JPEG XL that keeps the JPEG's DCT coefficients and everything needed to
// give back the identical file (reconstruct_jpeg_from_jxl).
std::vector<std::uint8_t> recompress_jpeg_to_jxl(std::span<const std::uint8_t> jpeg, unsigned threads = 1,
                                                  int effort = kEffortDefault);
std::vector<std::uint8_t> reconstruct_jpeg_from_jxl(std::span<const std::uint8_t> jxl);

// At most `limit` distinct colours (alpha counted); the count stops as soon
// as it passes the limit.
bool has_few_colours(const Image& image, std::size_t limit);
// A graphic rather than a photo: at most 1024 colours. Drawings with
// anti-aliased edges stay under it (samples/shapes.png has 667), photos and
// smooth renderings are far above (samples/plasma.png has 68,480).
bool looks_like_graphic(const Image& image);
// Any pixel not fully opaque. Many PNGs carry an alpha channel that is opaque
// throughout: those are the RGB images they are.
bool has_transparency(const Image& image);

// libjxl's quality scale (JxlEncoderDistanceFromQuality in later releases):
// 100 is lossless (0), 90 is 1.0, then 0.09 a step down to 30, steeper below.
float jxl_distance_from_quality(float quality);
// libavif's later quality scale: 0-100 onto the AV1 quantizer 63-0.
int avif_quantizer_from_quality(int quality);
// The quality on that scale whose AVIF scores about what our JPEG scores at
// `quality` (0-100), so that one -q means one look in both formats; a
// graphic (looks_like_graphic) is coded without aom's variance boost and
// has its own points.
int avif_quality_from_jpeg_scale(int quality, bool graphic);

// The aom options (name without libheif's "aom:", value) encode_avif sets
// beside the speed: the effort's cuts of aom's search and, under tune iq,
// what Avif.cpp undoes of it; graphic as in avif_quality_from_jpeg_scale.
std::vector<std::pair<std::string, std::string>> aom_options(const EncoderEfforts& effort, bool tune_iq, bool graphic);

// The versions of the libraries linked, for --version.
std::string avif_version();  // libheif's, which reads and writes AVIF
std::string aom_version();  // the AV1 encoder libheif uses; empty when none
std::string jxl_version();

}  // namespace compressor
