// SPDX-License-Identifier: BSD-3-Clause
// Where pngquant declines an image, every route makes the same result: the
// pixels asked for packed without loss, written when they pay.

#include <compressor/ImageCompressor.hpp>

#include <gtest/gtest.h>

#include <functional>

#include "TestSupport.hpp"
#include "codecs/Codecs.hpp"
#include "png/PngOptimize.hpp"

namespace {

namespace fs = std::filesystem;
using compressor::Channels;
using compressor::CompressOptions;
using compressor::ImageCompressor;
using compressor::Path;
using testing_support::FakePngquant;
using testing_support::ScratchDir;

const std::string kNotGenerated =
    "The compressed image file was not generated successfully. It may no longer be compressible or no longer exist";

std::vector<std::uint8_t> pixels_of(const std::vector<std::uint8_t>& image) {
  const compressor::Image decoded = compressor::decode_image(image, Channels::keep_alpha);
  return {decoded.pixels.data(), decoded.pixels.data() + decoded.pixels.size()};
}

// A one-pixel black and white checkerboard: a 1-bit palette that deflates
// to almost nothing, and greys of every shade once resized.
compressor::Image checkerboard(std::uint32_t side) {
  compressor::Image image;
  image.width = image.height = side;
  image.channels = 3;
  image.pixels = compressor::PixelBuffer(std::size_t{side} * side * 3);
  for (std::uint32_t y = 0; y < side; ++y) {
    for (std::uint32_t x = 0; x < side; ++x) {
      for (int c = 0; c < 3; ++c) image.pixels[(std::size_t{y} * side + x) * 3 + c] = (x + y) % 2 ? 255 : 0;
    }
  }
  return image;
}

enum class Way { file, bytes, variant, format_png };

struct Outcome {
  std::optional<std::vector<std::uint8_t>> result;
  std::string warning;  // stderr, or the bytes call's error
};

class DeclinedPng : public testing::Test {
 protected:
  // `input` through `way`, written as in.EXT; resized to `width` when not 0,
  // searched for `target` when there is one.
  Outcome run(Way way, const std::vector<std::uint8_t>& input, const std::string& ext, std::uint32_t width,
              std::optional<double> target = std::nullopt) {
    const fs::path in = dir / ("in." + ext);
    testing_support::write_bytes(in, input);
    fs::remove_all(dir / "out");
    fs::create_directory(dir / "out");
    Outcome o;
    if (way == Way::bytes) {
      compressor::BytesOptions options;
      options.output_format = "png";
      options.resize.width = width;
      options.target = target;
      try {
        o.result = ImageCompressor::compress_image_from_bytes(input, options);
      } catch (const compressor::CompressError& e) {
        o.warning = std::string(e.kind_name()) + ": " + e.what();
      }
      return o;
    }
    CompressOptions options;
    options.output = Path((dir / "out").string());
    options.resize.width = width;
    options.target = target;
    if (way == Way::variant) options.widths = {width == 0 ? 4096u : width};
    if (way == Way::format_png) options.format = compressor::ImageFormat::png;
    testing::internal::CaptureStderr();
    ImageCompressor::compress_image(Path(in.string()), options);
    o.warning = testing::internal::GetCapturedStderr();
    const std::vector<std::string> names = testing_support::list_names(dir / "out");
    if (names.size() == 1) o.result = testing_support::read_bytes(dir / "out" / names.front());
    EXPECT_LE(names.size(), 1u);
    return o;
  }
  ScratchDir dir;
};

TEST_F(DeclinedPng, EveryRoutePacksThePixelsAskedFor) {
  FakePngquant fake("none");
  const compressor::Image picture = testing_support::make_picture(64, 48, 4);
  // Packed at the default effort, which cannot beat it; the next can.
  const std::vector<std::uint8_t> retry = compressor::optimize_png(testing_support::encode_png(picture));
  ASSERT_LT(compressor::optimize_png(retry, {.effort = compressor::kPngEffortDefault + 1}).size(), retry.size());
  // As tight as either effort packs it.
  const std::vector<std::uint8_t> tight = testing_support::packed_png(picture);
  const std::vector<std::uint8_t> loose = testing_support::encode_png(testing_support::make_picture(128, 96, 4));
  const std::vector<std::uint8_t> board = testing_support::packed_png(checkerboard(256));

  const std::string in = "\"" + (dir / "in.png").string() + "\": ";
  const struct {
    const char* what;
    Way way;
    const std::vector<std::uint8_t>* input;
    std::uint32_t width;
    bool written;
    std::string warning;
    std::optional<double> target = std::nullopt;
  } cases[] = {
      {"file", Way::file, &retry, 0, true, ""},
      {"file, nothing smaller", Way::file, &tight, 0, false, "Warning: " + in + kNotGenerated + "\n"},
      {"file resized", Way::file, &loose, 64, true, ""},
      {"file resized, nothing smaller", Way::file, &board, 200, false, "Warning: " + in + kNotGenerated + "\n"},
      {"bytes", Way::bytes, &retry, 0, true, ""},
      {"bytes, nothing smaller", Way::bytes, &tight, 0, false, "NotFound: " + kNotGenerated},
      {"bytes resized", Way::bytes, &loose, 64, true, ""},
      {"bytes resized, nothing smaller", Way::bytes, &board, 200, false, "NotFound: " + kNotGenerated},
      // A search that meets only declines ends at the resized pixels packed.
      {"file resized, target", Way::file, &loose, 64, true, "", 70.0},
      {"bytes resized, target", Way::bytes, &loose, 64, true, "", 70.0},
      // A variant is written whatever its size; at the source's width it
      // takes the retry as a file does.
      {"variant", Way::variant, &retry, 0, true, ""},
      {"variant resized", Way::variant, &loose, 64, true, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const Outcome o = run(c.way, *c.input, "png", c.width, c.target);
    EXPECT_EQ(o.warning, c.warning);
    EXPECT_EQ(o.result.has_value(), c.written);
    if (!c.written || !o.result) continue;
    EXPECT_LT(o.result->size(), c.input->size());
    // The source's pixels, or the resized ones pngquant was given, packed
    // smaller than it was given them.
    EXPECT_EQ(pixels_of(*o.result), pixels_of(c.width == 0 ? *c.input : fake.last_input()));
    if (c.width != 0) {
      EXPECT_LT(o.result->size(), fake.last_input().size());
    }
  }
}

// Into PNG from another format, the declined pixels are a PNG result like
// any other in another format: written when smaller than the source, or
// into an output file the user named with force.
TEST_F(DeclinedPng, FromAnotherFormatThePixelsArePackedAndPayAsAnyResult) {
  FakePngquant fake("none");
  const compressor::Image picture = testing_support::make_picture(64, 48);
  const std::vector<std::uint8_t> jpeg = testing_support::encode_test_jpeg(picture);
  testing_support::write_bytes(dir / "src.png", testing_support::encode_png(picture));
  ASSERT_EQ(testing_support::run({"/usr/bin/convert", "src.png", "-compress", "none", "in.tif"}, dir.path()).status, 0);
  const std::vector<std::uint8_t> tiff = testing_support::read_bytes(dir / "in.tif");

  // An uncompressed TIFF: its PNG is smaller.
  Outcome o = run(Way::format_png, tiff, "tif", 0);
  EXPECT_EQ(o.warning, "");
  ASSERT_TRUE(o.result);
  EXPECT_LT(o.result->size(), tiff.size());
  EXPECT_EQ(pixels_of(*o.result), pixels_of(testing_support::read_bytes(dir / "src.png")));

  // A JPEG's pixels take more bytes without loss than the JPEG.
  testing_support::write_bytes(dir / "in.jpg", jpeg);
  CompressOptions named;
  named.format = compressor::ImageFormat::png;
  named.force = true;
  named.output = Path((dir / "named.png").string());
  testing::internal::CaptureStderr();
  ImageCompressor::compress_image(Path((dir / "in.jpg").string()), named);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  const std::vector<std::uint8_t> png = testing_support::read_bytes(dir / "named.png");
  ASSERT_GT(png.size(), jpeg.size());
  const compressor::Image decoded = compressor::decode_image(jpeg, Channels::rgb);
  EXPECT_EQ(pixels_of(png), std::vector<std::uint8_t>(decoded.pixels.data(), decoded.pixels.data() + decoded.pixels.size()));

  o = run(Way::format_png, jpeg, "jpg", 0);
  EXPECT_FALSE(o.result);
  EXPECT_EQ(o.warning, "Warning: \"" + (dir / "in.jpg").string() + "\": the png lossless result (" +
                           std::to_string(png.size()) + " bytes) is not smaller than the source (" +
                           std::to_string(jpeg.size()) + " bytes); nothing was written\n");
}

}  // namespace
