// SPDX-License-Identifier: BSD-3-Clause
// Decoders: formats by content, colour conversion, refusing bad data.

#include <gtest/gtest.h>
#include <zlib.h>

#include <compressor/ImageCompressor.hpp>

#include "codecs/Codecs.hpp"
#include "TestSupport.hpp"

namespace {

namespace fs = std::filesystem;
using compressor::Channels;
using compressor::Image;
using compressor::ImageError;

std::vector<std::uint8_t> data_file(const char* name) {
  return testing_support::read_bytes(fs::path(IMGSLIM_TEST_DATA) / name);
}

// Returns the message of the ImageError, or "decoded" when nothing is thrown, so input that is
// wrongly accepted shows up as a readable mismatch. An exception of another type passes through
// and fails the test by itself.
std::string decode_error(const std::vector<std::uint8_t>& bytes) {
  try {
    compressor::decode_image(bytes, Channels::rgb);
  } catch (const ImageError& e) {
    return e.what();
  }
  return "decoded";
}

void put_be32(std::vector<std::uint8_t>& v, std::uint32_t x) {
  // Most significant byte first, since the cast keeps the low eight bits of each shift: 13 becomes
  // 00 00 00 0D.
  for (int s = 24; s >= 0; s -= 8) v.push_back(static_cast<std::uint8_t>(x >> s));
}

// A PNG made of a signature and an IHDR that claims the given size.
std::vector<std::uint8_t> png_header_only(std::uint32_t width, std::uint32_t height) {
  std::vector<std::uint8_t> png = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};
  // Type and data are gathered apart from the length because a PNG chunk's CRC covers these two
  // and not the length field.
  std::vector<std::uint8_t> chunk = {'I', 'H', 'D', 'R'};
  put_be32(chunk, width);
  put_be32(chunk, height);
  // Bit depth 8, colour type 2 (RGB), then default compression, default filtering and no
  // interlacing.
  chunk.insert(chunk.end(), {8, 2, 0, 0, 0});
  // The length counts the data alone: 4 + 4 + 5 = 13, without the four type bytes.
  put_be32(png, 13);
  png.insert(png.end(), chunk.begin(), chunk.end());
  put_be32(png, static_cast<std::uint32_t>(crc32(0, chunk.data(), static_cast<uInt>(chunk.size()))));
  return png;
}

TEST(Decode, PaletteGreyAnd16BitBecomeRgb) {
  for (const char* name : {"basn3p01.png", "basn0g16.png", "basi3p08.png", "basn6a08.png"}) {
    const Image image = compressor::decode_image(data_file(name), Channels::rgb);
    EXPECT_EQ(image.channels, 3) << name;
    EXPECT_EQ(image.width, 32u) << name;
    EXPECT_EQ(image.pixels.size(), 32u * 32u * 3u) << name;
  }
}

TEST(Decode, AlphaIsKeptOnlyWhenAsked) {
  const Image rgba = testing_support::make_picture(16, 8, 4);
  const std::vector<std::uint8_t> png = testing_support::encode_png(rgba);
  EXPECT_EQ(compressor::decode_image(png, Channels::keep_alpha).pixels, rgba.pixels);
  EXPECT_EQ(compressor::decode_image(png, Channels::rgb).pixels, testing_support::drop_alpha(rgba).pixels);
  // Asking for alpha adds no channel to a source that has none.
  EXPECT_EQ(compressor::decode_image(data_file("basn3p01.png"), Channels::keep_alpha).channels, 3);
}

TEST(Decode, LosslessPassKeepsThePixels) {
  const std::vector<std::uint8_t> jpeg = testing_support::encode_test_jpeg(testing_support::make_picture(70, 50));
  const std::vector<std::uint8_t> optimised = compressor::optimize_jpeg(jpeg);
  // The reference is the decoded JPEG, not the picture it was made from, because the first
  // encoding already loses detail.
  EXPECT_EQ(compressor::decode_jpeg(optimised).pixels, compressor::decode_jpeg(jpeg).pixels);
}

TEST(Decode, RefusesBadData) {
  std::vector<std::uint8_t> jpeg = testing_support::encode_test_jpeg(testing_support::make_picture(64, 64));
  const std::vector<std::uint8_t> truncated(jpeg.begin(), jpeg.begin() + static_cast<std::ptrdiff_t>(jpeg.size() / 2));
  EXPECT_EQ(decode_error(truncated), "jpeg decode: Premature end of JPEG file");
  EXPECT_EQ(decode_error({}), "decode: empty file");
  EXPECT_EQ(decode_error({'B', 'M', 6, 0, 0, 0}), "decode: not a PNG, JPEG, WebP, AVIF, HEIC, JPEG XL, GIF or TIFF image");
  // rfind with position 0 can match only at the start, so this checks the prefix and leaves the
  // rest of the message open.
  EXPECT_EQ(decode_error({'G', 'I', 'F', '8', '9', 'a'}).rfind("gif decode: ", 0), 0u);
  EXPECT_EQ(decode_error({0xff, 0xd8, 0xff}).rfind("jpeg decode: ", 0), 0u);
  std::vector<std::uint8_t> png = testing_support::encode_png(testing_support::make_picture(16, 16));
  // The closing IEND chunk takes 12 bytes, so cutting 20 also removes the CRC and the end of the
  // chunk before it.
  png.resize(png.size() - 20);
  EXPECT_EQ(decode_error(png).rfind("png decode: ", 0), 0u);
}

TEST(Decode, RefusesDimensionBombsBeforeAllocating) {
  EXPECT_EQ(decode_error(png_header_only(100000, 100000)),
            "png decode: image of 100000x100000 pixels exceeds the limit of 178956970 pixels");
  // Patch the size fields of a small JPEG's frame header to 65000x65000.
  std::vector<std::uint8_t> jpeg = testing_support::encode_test_jpeg(testing_support::make_picture(8, 8));
  // Starts after the two-byte SOI marker; the bound keeps the write to i + 8 inside the buffer.
  for (std::size_t i = 2; i + 8 < jpeg.size(); ++i) {
    // C0 marks a baseline frame and C2 a progressive one. After the marker come two length bytes
    // and one precision byte, so height sits at i + 5 and width at i + 7, both big-endian: 0xFDE8
    // is 253 * 256 + 232 = 65000.
    if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) {
      jpeg[i + 5] = jpeg[i + 7] = 0xFD;
      jpeg[i + 6] = jpeg[i + 8] = 0xE8;
      break;
    }
  }
  EXPECT_EQ(decode_error(jpeg), "jpeg decode: image of 65000x65000 pixels exceeds the limit of 178956970 pixels");
}

}  // namespace
