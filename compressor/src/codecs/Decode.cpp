// SPDX-License-Identifier: BSD-3-Clause
#include "codecs/Codecs.hpp"
#include "codecs/Formats.hpp"
#include "codecs/InputFormats.hpp"

#include <compressor/Errors.hpp>

#include <algorithm>
#include <array>
#include <cstring>
#include <string>
#include <vector>

namespace compressor {
namespace {

using namespace std::string_view_literals;

// Recognises an image format from its leading bytes and hands the data to the matching decoder.
// sniff_format tries the fixed signatures first and the ISO media brands last, and both
// is_animated and decode_image start from its answer, so a file's suffix has no say in decoding.
// The signature test compares lengths before bytes, so data too short for a signature simply
// doesn't match.
bool starts_with(std::span<const std::uint8_t> data, std::string_view magic, std::size_t offset = 0) {
  return data.size() >= offset + magic.size() && std::memcmp(data.data() + offset, magic.data(), magic.size()) == 0;
}

// Checks no bounds: the caller must have at + 4 bytes. The bytes 00 00 00 1c give 28.
std::uint32_t be32(std::span<const std::uint8_t> data, std::size_t at) {
  return std::uint32_t{data[at]} << 24 | std::uint32_t{data[at + 1]} << 16 | std::uint32_t{data[at + 2]} << 8 |
         data[at + 3];
}

// The brands of an ISO media file's leading ftyp box, the major brand
// first; empty when the file does not start with one.
std::vector<std::string_view> ftyp_brands(std::span<const std::uint8_t> data) {
  if (data.size() < 16 || !starts_with(data, "ftyp", 4)) return {};
  // The box's declared size is capped at the data's, so a box claiming more than is there can't
  // send the loop below past the end.
  const std::size_t size = std::min<std::size_t>(be32(data, 0), data.size());
  if (size < 16) return {};
  // The views point into data, not into copies, so they are valid only as long as its bytes are.
  const auto brand = [&](std::size_t at) { return std::string_view(reinterpret_cast<const char*>(data.data()) + at, 4); };
  std::vector<std::string_view> brands = {brand(8)};
  // Bytes 12 to 15 are the minor version, so the compatible brands start at 16. A box of 28 bytes
  // yields those at 16, 20 and 24; a tail under 4 bytes is ignored.
  for (std::size_t at = 16; at + 4 <= size; at += 4) brands.push_back(brand(at));
  return brands;
}

std::optional<InputFormat> heif_format(std::span<const std::uint8_t> data) {
  const std::vector<std::string_view> brands = ftyp_brands(data);
  if (brands.empty()) return std::nullopt;
  constexpr std::array<std::string_view, 2> kAvif = {"avif", "avis"};
  constexpr std::array<std::string_view, 6> kHevc = {"heic", "heix", "heim", "heis", "hevc", "hevx"};
  constexpr std::array<std::string_view, 2> kHeif = {"mif1", "msf1"};
  const auto in = [](std::string_view b, const auto& set) { return std::find(set.begin(), set.end(), b) != set.end(); };
  // The major brand decides; a generic one leaves it to the compatible ones.
  for (const std::string_view b : brands) {
    // Brands are tested in file order, so the first specific one wins: mif1, avif, heic gives
    // avif.
    if (in(b, kAvif)) return InputFormat::avif;
    if (in(b, kHevc)) return InputFormat::heic;
  }
  // A second pass, because a generic brand often comes first; accepting mif1 in the loop above
  // would turn that same file into heic.
  for (const std::string_view b : brands) {
    if (in(b, kHeif)) return InputFormat::heic;
  }
  return std::nullopt;
}

}  // namespace

void check_dimensions(const char* stage, std::uint64_t width, std::uint64_t height) {
  // The product is 64-bit, so sides that fit in 32 bits can't wrap: 65536 x 65536 is 4294967296
  // and is refused. An image of exactly kMaxPixels passes.
  if (width * height > kMaxPixels) {
    throw ImageError(std::string(stage) + ": image of " + std::to_string(width) + "x" + std::to_string(height) +
                     " pixels exceeds the limit of " + std::to_string(kMaxPixels) + " pixels");
  }
}

bool is_png_data(std::span<const std::uint8_t> data) { return starts_with(data, "\x89PNG\r\n\x1a\n"); }
bool is_jpeg_data(std::span<const std::uint8_t> data) { return starts_with(data, "\xff\xd8\xff"); }

// Signatures containing a zero byte need the sv suffix: a plain literal would end at the zero, and
// "MM\0*" would match whatever starts with MM.
std::optional<InputFormat> sniff_format(std::span<const std::uint8_t> data) {
  if (is_png_data(data)) return InputFormat::png;
  if (is_jpeg_data(data)) return InputFormat::jpeg;
  // Bytes 4 to 7 between the two tags hold the RIFF chunk size, which varies by file, so they are
  // skipped.
  if (starts_with(data, "RIFF") && starts_with(data, "WEBP", 8)) return InputFormat::webp;
  if (starts_with(data, "GIF87a") || starts_with(data, "GIF89a")) return InputFormat::gif;
  // Classic and BigTIFF, either byte order.
  if (starts_with(data, "II*\0"sv) || starts_with(data, "MM\0*"sv) || starts_with(data, "II+\0"sv) ||
      starts_with(data, "MM\0+"sv)) {
    return InputFormat::tiff;
  }
  // A bare codestream, or the container's signature box.
  if (starts_with(data, "\xff\x0a") || starts_with(data, "\0\0\0\x0cJXL \r\n\x87\n"sv)) return InputFormat::jxl;
  return heif_format(data);
}

// The match is exact, so the caller passes the dot and lower case: ".JPG" and "jpg" both give
// nullopt.
std::optional<InputFormat> input_format_of_suffix(std::string_view lower_suffix) {
  static constexpr std::pair<std::string_view, InputFormat> kSuffixes[] = {
      {".jpg", InputFormat::jpeg}, {".jpeg", InputFormat::jpeg}, {".png", InputFormat::png},
      {".webp", InputFormat::webp}, {".avif", InputFormat::avif}, {".heic", InputFormat::heic},
      {".heif", InputFormat::heic}, {".jxl", InputFormat::jxl},  {".gif", InputFormat::gif},
      {".tif", InputFormat::tiff},  {".tiff", InputFormat::tiff}};
  for (const auto& [suffix, format] : kSuffixes) {
    if (suffix == lower_suffix) return format;
  }
  return std::nullopt;
}

std::string_view input_format_name(InputFormat format) {
  switch (format) {
    case InputFormat::jpeg: return "jpeg";
    case InputFormat::png: return "png";
    case InputFormat::webp: return "webp";
    case InputFormat::avif: return "avif";
    case InputFormat::heic: return "heic";
    case InputFormat::jxl: return "jxl";
    case InputFormat::gif: return "gif";
    case InputFormat::tiff: return "tiff";
  }
  // Reached only by a value outside the enumerators. With no default label, a compiler can warn
  // when a new format lacks a case.
  return {};
}

bool is_animated(std::span<const std::uint8_t> data) {
  const std::optional<InputFormat> format = sniff_format(data);
  if (format == InputFormat::gif) return gif_is_animated(data);
  if (format == InputFormat::webp) return webp_is_animated(data);
  if (format == InputFormat::jxl) return jxl_is_animated(data);
  // Other formats, and data that matches no signature, count as not animated.
  return false;
}

Image decode_image(std::span<const std::uint8_t> data, Channels channels) {
  return decode_image(data, channels, Animation::first_frame);
}

Image decode_image(std::span<const std::uint8_t> data, Channels channels, Animation animation) {
  const std::optional<InputFormat> format = sniff_format(data);
  if (!format) {
    // Empty data matches no signature either, so it is told apart here to get its own message.
    if (data.empty()) throw ImageError("decode: empty file");
    throw ImageError("decode: not a PNG, JPEG, WebP, AVIF, HEIC, JPEG XL, GIF or TIFF image");
  }
  switch (*format) {
    case InputFormat::png: return decode_png(data, channels);
    // JPEG has no alpha channel, so the channels choice isn't passed on.
    case InputFormat::jpeg: return decode_jpeg(data);
    // The WebP decoder receives the animation choice itself, whereas JPEG XL and GIF are checked
    // here, before any decoding, and refused only under Animation::refuse.
    case InputFormat::webp: return decode_webp(data, channels, animation);
    case InputFormat::avif: return decode_avif(data, channels);
    case InputFormat::heic: return decode_heif(data, channels);
    case InputFormat::jxl:
      if (animation == Animation::refuse && jxl_is_animated(data)) throw ImageError("jxl decode: the image is animated");
      return decode_jxl(data, channels);
    case InputFormat::tiff: return decode_tiff(data, channels);
    case InputFormat::gif:
      if (animation == Animation::refuse && gif_is_animated(data)) throw ImageError("gif decode: the image is animated");
      return decode_gif(data, channels);
  }
  throw ImageError("decode: unknown format");
}

}  // namespace compressor
