// SPDX-License-Identifier: BSD-3-Clause
// compress_image_from_bytes.

#include <compressor/ImageCompressor.hpp>

#include <gtest/gtest.h>

#include <regex>

#include "codecs/Codecs.hpp"
#include "TestSupport.hpp"

namespace {

namespace fs = std::filesystem;
using compressor::CompressError;
using compressor::ErrorKind;
using compressor::ImageCompressor;
using testing_support::FakePngquant;
using testing_support::ScratchDir;

const char* kNotGenerated =
    "The compressed image file was not generated successfully. It may no longer be compressible or no longer exist";

bool is_webp(const std::vector<std::uint8_t>& b) {
  return b.size() > 12 && std::string(b.begin(), b.begin() + 4) == "RIFF" &&
         std::string(b.begin() + 8, b.begin() + 12) == "WEBP";
}
bool is_jpeg(const std::vector<std::uint8_t>& b) { return b.size() > 3 && b[0] == 0xFF && b[1] == 0xD8; }
bool is_png(const std::vector<std::uint8_t>& b) { return b.size() > 8 && b[0] == 0x89 && b[1] == 'P'; }

// Every call runs with a private temporary location that must be empty after it.
class Bytes : public testing::Test {
 protected:
  void TearDown() override {
    EXPECT_TRUE(fs::is_empty(tmp.path())) << testing::PrintToString(testing_support::list_names(tmp.path()));
  }
  CompressError failure(const std::vector<std::uint8_t>& bytes, int quality, const char* format, bool webp = false) {
    try {
      ImageCompressor::compress_image_from_bytes(bytes, quality, format, webp);
    } catch (const CompressError& e) {
      return e;
    }
    ADD_FAILURE() << "no error";
    return CompressError(ErrorKind::NotFound, "");
  }

  ScratchDir tmp;
  testing_support::EnvOverride tmpdir{"TMPDIR", tmp.path().string()};
  compressor::Image picture = testing_support::make_picture(80, 60);
  std::vector<std::uint8_t> png = testing_support::encode_png(picture);
  std::vector<std::uint8_t> jpeg = testing_support::encode_test_jpeg(picture, 95);
  std::vector<std::uint8_t> plasma =
      testing_support::read_bytes(fs::path(IMGSLIM_SOURCE_DIR) / "samples" / "plasma.png");
};

TEST_F(Bytes, DefaultIsAJpegAtQuality80) {
  for (const auto* input : {&png, &jpeg}) {
    const std::vector<std::uint8_t> out = ImageCompressor::compress_image_from_bytes(*input);
    ASSERT_TRUE(is_jpeg(out));
    EXPECT_GT(testing_support::psnr(picture, compressor::decode_jpeg(out)), 32.0);
    EXPECT_EQ(out, ImageCompressor::compress_image_from_bytes(*input, 80, "jpeg"));
  }
  EXPECT_LT(ImageCompressor::compress_image_from_bytes(jpeg, 50).size(),
            ImageCompressor::compress_image_from_bytes(jpeg, 95).size());
}

TEST_F(Bytes, QualityZeroGoesToTheEncoder) {
  EXPECT_TRUE(is_jpeg(ImageCompressor::compress_image_from_bytes(jpeg, 0)));
  EXPECT_LT(ImageCompressor::compress_image_from_bytes(jpeg, 0).size(),
            ImageCompressor::compress_image_from_bytes(jpeg, 80).size());
}

TEST_F(Bytes, WebpFromTheOptimisedJpeg) {
  const std::vector<std::uint8_t> out = ImageCompressor::compress_image_from_bytes(png, 80, "JPEG", true);
  ASSERT_TRUE(is_webp(out));
  EXPECT_GT(testing_support::psnr(picture, compressor::decode_webp(out, compressor::Channels::rgb)), 28.0);
}

TEST_F(Bytes, PngThroughRealPngquant) {
  const std::vector<std::uint8_t> out = ImageCompressor::compress_image_from_bytes(plasma, 80, "Png");
  ASSERT_TRUE(is_png(out));
  EXPECT_LT(out.size(), plasma.size() / 2);
  const std::vector<std::uint8_t> webp = ImageCompressor::compress_image_from_bytes(plasma, 80, "PNG", true);
  EXPECT_TRUE(is_webp(webp));
}

TEST_F(Bytes, PngquantArgumentsAndTheInputAsReceived) {
  FakePngquant fake;
  const compressor::Image rgba = testing_support::make_picture(20, 10, 4);
  const std::vector<std::uint8_t> translucent = testing_support::encode_png(rgba);
  for (const int quality : {80, 0}) {
    const std::vector<std::uint8_t> out = ImageCompressor::compress_image_from_bytes(translucent, quality, "PNG");
    EXPECT_EQ(out, translucent);
    EXPECT_EQ(fake.last_input(), translucent);
    const std::vector<std::string> args = fake.arguments();
    ASSERT_EQ(args.size(), 7u);
    const std::string uuid = "[0-9a-f]{8}-[0-9a-f]{4}-3[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}";
    const std::string dir = tmp.path().string() + "/imgslim-[A-Za-z0-9]{6}/";
    const std::regex input(dir + "temp_" + uuid + "\\.png");
    const std::regex output(dir + "temp_" + uuid + "_" + uuid + "_compressed\\.png");
    EXPECT_EQ(args[0], fake.tool_path());
    EXPECT_TRUE(std::regex_match(args[1], input)) << args[1];
    EXPECT_EQ(args[2], "-f");
    EXPECT_EQ(args[3], "--output");
    EXPECT_TRUE(std::regex_match(args[4], output)) << args[4];
    EXPECT_TRUE(args[4].starts_with(args[1].substr(0, args[1].size() - 4) + "_")) << args[4];
    EXPECT_EQ(args[5], "--skip-if-larger");
    EXPECT_EQ(args[6], "--quality=" + std::to_string(quality));
  }
}

TEST_F(Bytes, JpegBytesAskedForPngWithoutAResult) {
  FakePngquant fake("none");
  const CompressError e = failure(jpeg, 80, "PNG");
  EXPECT_EQ(e.kind(), ErrorKind::NotFound);
  EXPECT_STREQ(e.what(), kNotGenerated);
  EXPECT_EQ(fake.last_input(), jpeg);
}

TEST_F(Bytes, MissingPngquant) {
  testing_support::EnvOverride path("PATH", tmp.path().string());
  const CompressError e = failure(png, 80, "PNG");
  EXPECT_EQ(e.kind(), ErrorKind::NotFound);
  EXPECT_STREQ(e.what(),
               "pngquant not found. Please make sure pngquant is installed or add it to the environment variables.");
}

TEST_F(Bytes, GarbageFromPngquantIsNotTurnedIntoAWebp) {
  FakePngquant fake("garbage");
  try {
    ImageCompressor::compress_image_from_bytes(png, 80, "PNG", true);
    ADD_FAILURE() << "no error";
  } catch (const compressor::ToolError& e) {
    EXPECT_STREQ(e.what(), "pngquant wrote no readable PNG (exit status 0)");
  }
}

TEST_F(Bytes, UnsupportedFormatAfterDecoding) {
  for (const char* format : {"JPG", "GIF", ""}) {
    const CompressError e = failure(png, 80, format);
    EXPECT_EQ(e.kind(), ErrorKind::InvalidValue);
    EXPECT_STREQ(e.what(), "Unsupported output format. Supported formats are JPEG and PNG.");
  }
  const std::vector<std::uint8_t> junk = {'j', 'u', 'n', 'k'};
  for (const char* format : {"JPG", "PNG", "JPEG"}) {
    EXPECT_THROW(ImageCompressor::compress_image_from_bytes(junk, 80, format), compressor::ImageError) << format;
  }
}

}  // namespace
