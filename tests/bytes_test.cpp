// SPDX-License-Identifier: BSD-3-Clause
// compress_image_from_bytes.

#include <compressor/ImageCompressor.hpp>

#include <gtest/gtest.h>

#include <regex>
#include <utility>

#include "codecs/Codecs.hpp"
#include "codecs/Formats.hpp"
#include "codecs/InputFormats.hpp"
#include "png/PngOptimize.hpp"
#include "TestSupport.hpp"

namespace {

namespace fs = std::filesystem;
using compressor::CompressError;
using compressor::ErrorKind;
using compressor::ImageCompressor;
using testing_support::FakePngquant;
using testing_support::ScratchDir;

// Exercises ImageCompressor's in-memory calls on generated and sample images, checking the
// returned bytes, the reported details, the errors and what reaches pngquant. The fixture points
// TMPDIR at a scratch folder before a test body starts, and TearDown demands that the folder is
// empty again, so a forgotten work file fails the test that left it. Some tests need a real
// pngquant, while others put a FakePngquant in place before the first call and read its log
// afterwards. Results are judged by their signature, by decoding them and comparing pixels, or
// against a second call that must give identical bytes.
const char* kNotGenerated =
    "The compressed image file was not generated successfully. It may no longer be compressible or no longer exist";

// The size test has to come first, as the iterators reach offset 12. Bytes 4 to 7 hold the RIFF
// length, which differs from file to file, and are left out of the comparison.
bool is_webp(const std::vector<std::uint8_t>& b) {
  return b.size() > 12 && std::string(b.begin(), b.begin() + 4) == "RIFF" &&
         std::string(b.begin() + 8, b.begin() + 12) == "WEBP";
}
bool is_jpeg(const std::vector<std::uint8_t>& b) { return b.size() > 3 && b[0] == 0xFF && b[1] == 0xD8; }
// Looks at two of the eight signature bytes. An empty or tiny result gives false before any index
// is used.
bool is_png(const std::vector<std::uint8_t>& b) { return b.size() > 8 && b[0] == 0x89 && b[1] == 'P'; }

// Every call runs with a private temporary location that must be empty after it.
class Bytes : public testing::Test {
 protected:
  // Runs while tmp still exists, since fixture members are destroyed later, but after the locals
  // of the test body are gone. A leftover is listed by name in the failure.
  void TearDown() override {
    EXPECT_TRUE(fs::is_empty(tmp.path())) << testing::PrintToString(testing_support::list_names(tmp.path()));
  }
  // Returns the error so that the caller can check its kind and text. If the call succeeds, the
  // test is marked as failed and a NotFound with an empty text comes back, so a check of the
  // message fails too. An exception of an unrelated type is not caught and ends the test.
  CompressError failure(const std::vector<std::uint8_t>& bytes, int quality, const char* format, bool webp = false) {
    try {
      ImageCompressor::compress_image_from_bytes(bytes, quality, format, webp);
    } catch (const CompressError& e) {
      return e;
    }
    ADD_FAILURE() << "no error";
    return CompressError(ErrorKind::NotFound, "");
  }

  // Must stay ahead of tmpdir: members are built in this order and destroyed in reverse, so the
  // folder exists before TMPDIR names it and outlives the override.
  ScratchDir tmp;
  testing_support::EnvOverride tmpdir{"TMPDIR", tmp.path().string()};
  // The reference for quality checks. It has to precede png and jpeg, whose initialisers read it.
  compressor::Image picture = testing_support::make_picture(80, 60);
  std::vector<std::uint8_t> png = testing_support::encode_png(picture);
  std::vector<std::uint8_t> jpeg = testing_support::encode_test_jpeg(picture, 95);
  std::vector<std::uint8_t> plasma =
      testing_support::read_bytes(fs::path(IMGSLIM_SOURCE_DIR) / "samples" / "plasma.png");
};

TEST_F(Bytes, DefaultIsAJpegAtQuality80) {
  // Comparing with a call that spells out 80 and "jpeg" pins both defaults. Equal bytes also
  // require that encoding the same input twice gives the same output.
  for (const auto* input : {&png, &jpeg}) {
    const std::vector<std::uint8_t> out = ImageCompressor::compress_image_from_bytes(*input);
    ASSERT_TRUE(is_jpeg(out));
    // Measured against the picture, not the input, so for the JPEG input the loss of both
    // encodings counts.
    EXPECT_GT(testing_support::psnr(picture, compressor::decode_jpeg(out)), 32.0);
    EXPECT_EQ(out, ImageCompressor::compress_image_from_bytes(*input, 80, "jpeg"));
  }
  // A quality that was ignored would give equal sizes and fail the strict comparison.
  EXPECT_LT(ImageCompressor::compress_image_from_bytes(jpeg, 50).size(),
            ImageCompressor::compress_image_from_bytes(jpeg, 95).size());
}

TEST_F(Bytes, QualityZeroGoesToTheEncoder) {
  // 0 is a quality like the others, not a sign for "use the default": falling back to 80 would
  // make the two sizes below equal.
  EXPECT_TRUE(is_jpeg(ImageCompressor::compress_image_from_bytes(jpeg, 0)));
  EXPECT_LT(ImageCompressor::compress_image_from_bytes(jpeg, 0).size(),
            ImageCompressor::compress_image_from_bytes(jpeg, 80).size());
}

TEST_F(Bytes, WebpFromTheOptimisedJpeg) {
  const std::vector<std::uint8_t> out = ImageCompressor::compress_image_from_bytes(png, 80, "JPEG", true);
  ASSERT_TRUE(is_webp(out));
  // The floor is 28 dB, lower than the 32 dB asked of the JPEG alone.
  EXPECT_GT(testing_support::psnr(picture, compressor::decode_webp(out, compressor::Channels::rgb)), 28.0);
}

// No fake is installed, so this test needs a pngquant on the machine. The two calls also vary the
// case of the format name.
TEST_F(Bytes, PngThroughRealPngquant) {
  const std::vector<std::uint8_t> out = ImageCompressor::compress_image_from_bytes(plasma, 80, "Png");
  ASSERT_TRUE(is_png(out));
  EXPECT_LT(out.size(), plasma.size() / 2);
  const std::vector<std::uint8_t> webp = ImageCompressor::compress_image_from_bytes(plasma, 80, "PNG", true);
  EXPECT_TRUE(is_webp(webp));
}

TEST_F(Bytes, PngquantArgumentsAndTheInputAsReceived) {
  FakePngquant fake;
  // Four channels, so a step that dropped the alpha would show in the pixel comparison.
  const compressor::Image rgba = testing_support::make_picture(20, 10, 4);
  const std::vector<std::uint8_t> translucent = testing_support::encode_png(rgba);
  // 0 is tried because the command line leaves the option out for it, whereas this call has to
  // pass "--quality 0".
  for (const int quality : {80, 0}) {
    const std::vector<std::uint8_t> out = ImageCompressor::compress_image_from_bytes(translucent, quality, "PNG");
    // pngquant's result (here the input) packed anew, as files get it.
    EXPECT_EQ(compressor::decode_png(out, compressor::Channels::keep_alpha).pixels, rgba.pixels);
    EXPECT_LT(out.size(), translucent.size());
    // pngquant must get the caller's own bytes, not a decoded and newly encoded copy.
    EXPECT_EQ(fake.last_input(), translucent);
    // pngquant is driven as the PNG step drives it, in a private folder.
    const std::vector<std::string> args = fake.arguments();
    ASSERT_EQ(args.size(), 8u);
    const std::string dir = tmp.path().string() + "/imgslim-[A-Za-z0-9]{6}/";
    EXPECT_EQ(args[0], fake.tool_path());
    EXPECT_TRUE(std::regex_match(args[1], std::regex(dir + "input\\.png"))) << args[1];
    EXPECT_EQ(args[2], "--skip-if-larger");
    EXPECT_EQ(args[3], "-f");
    EXPECT_EQ(args[4], "-o");
    // 9 is the length of "input.png". Cutting it off leaves the folder with its slash, so
    // ".../imgslim-Ab12Cd/input.png" leads to ".../imgslim-Ab12Cd/result.png": both files share
    // one folder.
    EXPECT_EQ(args[5], args[1].substr(0, args[1].size() - 9) + "result.png");
    EXPECT_EQ(args[6], "--quality");
    EXPECT_EQ(args[7], std::to_string(quality));
  }
  // A range goes to pngquant as it is.
  compressor::BytesOptions options;
  options.output_format = "PNG";
  options.quality = compressor::QualityRange{60, 85};
  EXPECT_EQ(compressor::decode_png(ImageCompressor::compress_image_from_bytes(translucent, options),
                                   compressor::Channels::keep_alpha)
                .pixels,
            rgba.pixels);
  const std::vector<std::string> args = fake.arguments();
  ASSERT_EQ(args.size(), 8u);
  EXPECT_EQ(args[6], "--quality");
  EXPECT_EQ(args[7], "60-85");
}

TEST_F(Bytes, JpegBytesAskedForPngWithoutAResult) {
  // With no result from the tool there is nothing to fall back on: the repacking shown in the next
  // test starts from a PNG, and this input is a JPEG.
  FakePngquant fake("none");
  const CompressError e = failure(jpeg, 80, "PNG");
  EXPECT_EQ(e.kind(), ErrorKind::NotFound);
  EXPECT_STREQ(e.what(), kNotGenerated);
  EXPECT_EQ(fake.last_input(), jpeg);
}

TEST_F(Bytes, WherePngquantDeclinesTheSamePixelsPackedAnewAreTheResult) {
  FakePngquant fake("none");
  const compressor::Image rgba = testing_support::make_picture(40, 30, 4);
  const std::vector<std::uint8_t> loose = testing_support::encode_png(rgba);
  compressor::BytesOptions options;
  options.format = compressor::ImageFormat::png;
  const compressor::BytesResult r = ImageCompressor::compress_image_from_bytes_with_result(loose, options);
  // The label tells the two routes apart: "png" stands for pngquant's result, "png lossless" for
  // the original pixels packed anew.
  EXPECT_EQ(r.encoding, "png lossless");
  EXPECT_LT(r.bytes.size(), loose.size());
  EXPECT_EQ(compressor::decode_png(r.bytes, compressor::Channels::keep_alpha).pixels, rgba.pixels);
  // Packed as tightly as it goes already (the top effort): nothing smaller,
  // no result.
  const std::vector<std::uint8_t> tight = compressor::optimize_png(loose, {.effort = compressor::kPngEffortMax});
  const CompressError e = failure(tight, 80, "PNG");
  EXPECT_EQ(e.kind(), ErrorKind::NotFound);
  EXPECT_STREQ(e.what(), kNotGenerated);
}

TEST_F(Bytes, MissingPngquant) {
  // The scratch folder becomes the whole of PATH. It is empty, so the search there finds no tool.
  testing_support::EnvOverride path("PATH", tmp.path().string());
  const CompressError e = failure(png, 80, "PNG");
  EXPECT_EQ(e.kind(), ErrorKind::NotFound);
  // This text ends in "variables." while the command line prints "variable" without a full stop,
  // so the two messages cannot be merged without changing a test.
  EXPECT_STREQ(e.what(),
               "pngquant not found. Please make sure pngquant is installed or add it to the environment variables.");
}

TEST_F(Bytes, GarbageFromPngquantIsNotTurnedIntoAWebp) {
  // The fake exits with 0 here, so the fault can be noticed only by reading what it wrote.
  FakePngquant fake("garbage");
  try {
    ImageCompressor::compress_image_from_bytes(png, 80, "PNG", true);
    ADD_FAILURE() << "no error";
  } catch (const compressor::ToolError& e) {
    EXPECT_STREQ(e.what(), "pngquant wrote no readable PNG (exit status 0)");
  }
}

TEST_F(Bytes, UnsupportedFormatAfterDecoding) {
  // "JPG" is no alias of "JPEG" and is refused like "GIF".
  for (const char* format : {"JPG", "GIF", ""}) {
    const CompressError e = failure(png, 80, format);
    EXPECT_EQ(e.kind(), ErrorKind::InvalidValue);
    EXPECT_STREQ(e.what(), "Unsupported output format. Supported formats are JPEG and PNG.");
  }
  const std::vector<std::uint8_t> junk = {'j', 'u', 'n', 'k'};
  // "JPG" is the telling case: it is a bad format too, yet the ImageError wins, so decoding comes
  // before the format check.
  for (const char* format : {"JPG", "PNG", "JPEG"}) {
    EXPECT_THROW(ImageCompressor::compress_image_from_bytes(junk, 80, format), compressor::ImageError) << format;
  }
}

compressor::Image decoded(const std::vector<std::uint8_t>& bytes) {
  return compressor::decode_image(bytes, compressor::Channels::keep_alpha);
}

// The format enum: each format's bytes, named in the result with its
// encoding and its size, and the same bytes as the format's name gives.
TEST_F(Bytes, EachFormatByTheEnum) {
  using compressor::ImageFormat;
  // One row for each format: the enum value, the name that must lead to the same bytes, the exact
  // label in the report, and the format that the signature must show.
  struct Case {
    ImageFormat format;
    const char* name;
    const char* encoding;
    compressor::InputFormat made;
  } cases[] = {{ImageFormat::jpeg, "JPEG", "jpeg", compressor::InputFormat::jpeg},
               {ImageFormat::png, "PNG", "png", compressor::InputFormat::png},
               {ImageFormat::webp, "WEBP", "webp lossy", compressor::InputFormat::webp},
               {ImageFormat::avif, "AVIF", "avif lossy", compressor::InputFormat::avif},
               {ImageFormat::jxl, "JXL", "jxl lossy", compressor::InputFormat::jxl}};
  for (const Case& c : cases) {
    compressor::BytesOptions options;
    options.resize.long_edge = 64;
    options.output_format = "JPEG";  // the enum wins
    options.format = c.format;
    const compressor::BytesResult r = ImageCompressor::compress_image_from_bytes_with_result(plasma, options);
    EXPECT_EQ(compressor::sniff_format(r.bytes), c.made) << c.name;
    EXPECT_EQ(r.format, c.format) << c.name;
    EXPECT_EQ(r.encoding, c.encoding) << c.name;
    const compressor::Image image = decoded(r.bytes);
    EXPECT_EQ(std::max(r.width, r.height), 64u) << c.name;
    EXPECT_EQ(r.width, image.width) << c.name;
    EXPECT_EQ(r.height, image.height) << c.name;
    // No quality was set, so 80 is the default. For PNG the report leaves the field empty.
    EXPECT_EQ(r.quality, c.format == ImageFormat::png ? std::nullopt : std::optional(80)) << c.name;

    // The enum has to be cleared or it would win again. Everything else, the long edge included,
    // stays the same, so the bytes can be compared.
    options.format.reset();
    options.output_format = c.name;
    const compressor::BytesResult by_name = ImageCompressor::compress_image_from_bytes_with_result(plasma, options);
    EXPECT_EQ(by_name.bytes, r.bytes) << c.name;
    EXPECT_EQ(by_name.encoding, r.encoding) << c.name;
    EXPECT_EQ(by_name.format, c.format) << c.name;
  }
}

TEST_F(Bytes, WebpConversionNamesTheWebp) {
  const compressor::BytesResult r = ImageCompressor::compress_image_from_bytes_with_result(
      jpeg, compressor::BytesOptions{.quality = 70, .output_format = "jpeg", .webp = true});
  EXPECT_TRUE(is_webp(r.bytes));
  // The report names what the bytes are, webp, and not the jpeg that output_format asked for.
  EXPECT_EQ(r.format, compressor::ImageFormat::webp);
  EXPECT_EQ(r.encoding, "webp lossy");
  EXPECT_EQ(r.width, 80u);
  EXPECT_EQ(r.height, 60u);
  EXPECT_EQ(r.bytes, ImageCompressor::compress_image_from_bytes(jpeg, 70, "JPEG", true));
}

TEST_F(Bytes, QualityRangeIsPngquantsAlone) {
  compressor::BytesOptions options;
  options.quality = compressor::QualityRange{60, 80};
  // A single number is needed for these two, and the range is refused instead of being reduced to
  // one of its ends.
  for (const char* format : {"JPEG", "WEBP"}) {
    options.output_format = format;
    try {
      ImageCompressor::compress_image_from_bytes(png, options);
      ADD_FAILURE() << format << ": no error";
    } catch (const CompressError& e) {
      EXPECT_EQ(e.kind(), ErrorKind::InvalidValue);
      EXPECT_STREQ(e.what(), "\"(60, 80)\": quality parameter type is not supported") << format;
    }
  }
}

// Automatic through the bytes call is the file step's choice: the same
// bytes, named with the same encoding.
TEST_F(Bytes, AutomaticIsTheFileStepsChoice) {
  // Holds the files of the file route, as anything left in tmp would fail TearDown.
  const ScratchDir dir;
  const fs::path samples = fs::path(IMGSLIM_SOURCE_DIR) / "samples";
  for (const char* name : {"plasma.png", "shapes.png", "translucent.png", "photo.jpg"}) {
    const std::vector<std::uint8_t> source = testing_support::read_bytes(samples / name);
    compressor::BytesOptions bytes_options;
    bytes_options.format = compressor::ImageFormat::automatic;
    bytes_options.resize.long_edge = 96;
    const compressor::BytesResult r = ImageCompressor::compress_image_from_bytes_with_result(source, bytes_options);

    fs::copy_file(samples / name, dir.path() / name, fs::copy_options::overwrite_existing);
    compressor::CompressOptions file_options;
    // Has to mirror bytes_options: the bytes can agree only while both routes get the same format
    // and long edge.
    file_options.format = compressor::ImageFormat::automatic;
    file_options.resize.long_edge = 96;
    file_options.output = compressor::Path((dir.path() / "out").string());
    const std::vector<compressor::FileReport> reports =
        ImageCompressor::compress_image_with_report(compressor::Path((dir.path() / name).string()), file_options);
    ASSERT_EQ(reports.size(), 1u);
    // The output is optional and dereferenced below, so an empty one must stop the test here.
    ASSERT_TRUE(reports[0].output.has_value()) << name;
    EXPECT_EQ(r.bytes, testing_support::read_bytes(reports[0].output->str())) << name;
    EXPECT_EQ(r.encoding, reports[0].encoding) << name;
    EXPECT_EQ(r.quality, reports[0].quality) << name;
    // Automatic is a request, never an outcome: the report has to name the format that was chosen.
    EXPECT_NE(r.format, compressor::ImageFormat::automatic) << name;
    EXPECT_EQ(reports[0].output->suffix(), compressor::format_suffix(r.format, fs::path(name).extension().string()))
        << name;
    const compressor::Image image = decoded(r.bytes);
    EXPECT_EQ(std::max(image.width, image.height), 96u) << name;
    EXPECT_EQ(r.width, image.width) << name;
  }
}

// Without loss a PNG is packed anew, every pixel as it was; pngquant is not
// needed.
TEST_F(Bytes, LosslessPngKeepsEveryPixel) {
  // Without a tool on PATH, a detour through pngquant would fail as in MissingPngquant.
  testing_support::EnvOverride path("PATH", tmp.path().string());
  const std::vector<std::uint8_t> translucent =
      testing_support::read_bytes(fs::path(IMGSLIM_SOURCE_DIR) / "samples" / "translucent.png");
  // plasma is a mutable member and translucent a const local. as_const gives both pointers one
  // type, without which the braced list could not be deduced.
  for (const std::vector<std::uint8_t>* input : {&std::as_const(plasma), &translucent}) {
    compressor::BytesOptions options;
    options.output_format = "PNG";
    options.lossless = true;
    const compressor::BytesResult r = ImageCompressor::compress_image_from_bytes_with_result(*input, options);
    ASSERT_TRUE(is_png(r.bytes));
    // An equal size is allowed, a larger one is not.
    EXPECT_LE(r.bytes.size(), input->size());
    EXPECT_EQ(r.encoding, "png lossless");
    EXPECT_EQ(r.format, compressor::ImageFormat::png);
    const compressor::Image before = decoded(*input);
    const compressor::Image after = decoded(r.bytes);
    EXPECT_EQ(after.width, before.width);
    EXPECT_EQ(r.width, before.width);
    EXPECT_EQ(r.height, before.height);
    EXPECT_EQ(after.channels, before.channels);
    EXPECT_TRUE(after.pixels == before.pixels);
  }
}

}  // namespace
