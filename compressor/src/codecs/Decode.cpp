// SPDX-License-Identifier: BSD-3-Clause
#include "codecs/Codecs.hpp"

#include <compressor/Errors.hpp>

#include <cstring>
#include <string>

namespace compressor {
namespace {

bool starts_with(std::span<const std::uint8_t> data, std::string_view magic, std::size_t offset = 0) {
  return data.size() >= offset + magic.size() && std::memcmp(data.data() + offset, magic.data(), magic.size()) == 0;
}

}  // namespace

void check_dimensions(const char* stage, std::uint64_t width, std::uint64_t height) {
  if (width * height > kMaxPixels) {
    throw ImageError(std::string(stage) + ": image of " + std::to_string(width) + "x" + std::to_string(height) +
                     " pixels exceeds the limit of " + std::to_string(kMaxPixels) + " pixels");
  }
}

bool is_png_data(std::span<const std::uint8_t> data) { return starts_with(data, "\x89PNG\r\n\x1a\n"); }
bool is_jpeg_data(std::span<const std::uint8_t> data) { return starts_with(data, "\xff\xd8\xff"); }

Image decode_image(std::span<const std::uint8_t> data, Channels channels) {
  if (is_png_data(data)) return decode_png(data, channels);
  if (is_jpeg_data(data)) return decode_jpeg(data);
  if (starts_with(data, "RIFF") && starts_with(data, "WEBP", 8)) return decode_webp(data, channels);
  if (data.empty()) throw ImageError("decode: empty file");
  throw ImageError("decode: not a PNG, JPEG or WebP image");
}

}  // namespace compressor
