// SPDX-License-Identifier: BSD-3-Clause
// The PNG, JPEG and WebP steps on single files.

#include <compressor/ImageCompressor.hpp>

#include <gtest/gtest.h>

#include <webp/decode.h>

#include <fstream>

#include "codecs/Codecs.hpp"
#include "TestSupport.hpp"
#include "png/PngOptimize.hpp"

namespace {

namespace fs = std::filesystem;
using compressor::CompressError;
using compressor::ErrorKind;
using compressor::ImageCompressor;
using compressor::Path;
using compressor::Quality;
using compressor::QualityRange;
using testing_support::FakePngquant;
using testing_support::ScratchDir;

// Follows the quoted input path in the warning. The tests compare the whole line, so any change of
// wording has to be made here too.
const char* kNotGenerated =
    ": The compressed image file was not generated successfully. It may no longer be compressible or no longer exist";

// Decodes by content, whatever the suffix says. The default gives three channels, which suits
// comparisons of opaque pictures; ask for keep_alpha where transparency matters.
compressor::Image decode_file(const fs::path& path, compressor::Channels channels = compressor::Channels::rgb) {
  return compressor::decode_image(testing_support::read_bytes(path), channels);
}

// Drops the tool's own path from a recorded command line, leaving its arguments. The list must
// hold at least one element.
std::vector<std::string> all_but_first(std::vector<std::string> v) { return {v.begin() + 1, v.end()}; }

// Gives each test one tightly packed PNG and a free output path. There is no fake pngquant among
// the members on purpose: a test that wants one creates it, and the others run the pngquant found
// on PATH.
class PngStep : public testing::Test {
 protected:
  void SetUp() override {
    // The space in the name checks that the path reaches pngquant as one argument, not split in
    // two.
    input = dir / "in put.png";
    // Packed as tightly as the lossless pass packs it, so that a fake
    // pngquant's decline is the file's decline.
    testing_support::write_bytes(input, testing_support::packed_png(testing_support::make_picture(64, 48)));
    output = dir / "out.png";
  }
  ScratchDir dir;
  fs::path input;
  fs::path output;
};

TEST_F(PngStep, PassesTheQualityArgumentsToPngquant) {
  FakePngquant fake;
  // No quality and quality 0 mean the same here: the option is left out and pngquant uses its own
  // default. A single value is passed as it is, and a range is joined by a hyphen, as in 65-80.
  const std::pair<Quality, std::vector<std::string>> cases[] = {
      {Quality(), {}},
      {Quality(0), {}},
      {Quality(85), {"--quality", "85"}},
      {Quality(QualityRange{65, 80}), {"--quality", "65-80"}},
  };
  for (const auto& [quality, quality_args] : cases) {
    // Cleared before each case, so that the existence check at the end speaks for this run and not
    // for the one before.
    fs::remove(output);
    ImageCompressor::_compress_png(Path(input), true, quality, Path(output));
    // The comparison covers order as well as content: input first, then the fixed options, and the
    // quality arguments last. Force is on in this test, and "-f" is expected with it.
    std::vector<std::string> expected = {fake.tool_path(), input.string(), "--skip-if-larger", "-f", "-o",
                                         output.string()};
    expected.insert(expected.end(), quality_args.begin(), quality_args.end());
    EXPECT_EQ(fake.staged_arguments(), expected);
    EXPECT_TRUE(fs::exists(output));
  }
}

TEST_F(PngStep, LeadingDashReachesPngquantAsAPath) {
  FakePngquant fake;
  testing_support::write_bytes(dir / "-x.png", testing_support::read_bytes(input));
  // Relative to the scratch directory, so the path itself starts with "-".
  const fs::path cwd = fs::current_path();
  // The working directory belongs to the whole process, so it is put back before the checks, and
  // later tests see the one they started with.
  fs::current_path(dir.path());
  ImageCompressor::_compress_png(Path("-x.png"), true, 80, Path("res.png"));
  fs::current_path(cwd);
  // The input gains "./" in front, without which pngquant would read "-x.png" as an option. An
  // output name without a leading dash is passed unchanged. The tool path is left out of the
  // comparison.
  EXPECT_EQ(all_but_first(fake.staged_arguments()),
            (std::vector<std::string>{"./-x.png", "--skip-if-larger", "-f", "-o", "res.png", "--quality", "80"}));
}

TEST_F(PngStep, NoResultIsAWarning) {
  FakePngquant fake("none");
  testing::internal::CaptureStderr();
  // The last argument asks for a WebP afterwards. With no PNG result there is nothing to convert,
  // so the listing must show the input alone, with no output and no leftover.
  ImageCompressor::_compress_png(Path(input), false, 80, Path(output), true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: \"" + input.string() + "\"" + kNotGenerated + "\n");
  EXPECT_EQ(testing_support::list_names(dir.path()), std::vector<std::string>{"in put.png"});
}

TEST_F(PngStep, AFileAtAForcedOutputStaysWhenPngquantDeclines) {
  // What was there is not this input's result: it is neither replaced,
  // removed nor converted.
  FakePngquant fake("none");
  testing_support::write_bytes(output, {'E', 'A', 'R', 'L', 'I', 'E', 'R'});
  testing::internal::CaptureStderr();
  // Force allows the output to be replaced, but only by a real result. Merely testing whether the
  // output path exists after pngquant ran would take the earlier file for the result and go on to
  // convert it.
  ImageCompressor::_compress_png(Path(input), true, 80, Path(output), true);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: \"" + input.string() + "\"" + kNotGenerated + "\n");
  EXPECT_EQ(testing_support::list_names(dir.path()), (std::vector<std::string>{"in put.png", "out.png"}));
  EXPECT_EQ(testing_support::read_bytes(output), (std::vector<std::uint8_t>{'E', 'A', 'R', 'L', 'I', 'E', 'R'}));
}

// Where pngquant declines, the next effort packs what the default one gives
// back, up to a budget of rows; past it the file is declined as it is.
TEST_F(PngStep, ADeclinedPngTakesTheNextEffortOnSmallImages) {
  FakePngquant fake("low");
  // One step above the default, the same effort that the fallback is expected to use.
  const compressor::PngOptimizeOptions stronger{.effort = compressor::kPngEffortDefault + 1};
  const struct {
    std::uint32_t width, height;
    bool smaller;
  } cases[] = {{64, 48, true}, {768, 690, false}};  // 2 MiB of rows is the budget
  for (const auto& c : cases) {
    const compressor::Image picture = testing_support::make_picture(c.width, c.height, 4);
    const std::vector<std::uint8_t> packed = compressor::optimize_png(testing_support::encode_png(picture));
    // Packing again at the default effort must change nothing. Otherwise a smaller output could
    // come from the default pass, and the test would not show that the next effort ran.
    ASSERT_EQ(compressor::optimize_png(packed), packed);
    // The stronger effort has to gain on both pictures, so that the large one is declined because
    // of the budget and not for want of a gain.
    ASSERT_LT(compressor::optimize_png(packed, stronger).size(), packed.size());
    testing_support::write_bytes(input, packed);
    fs::remove(output);
    testing::internal::CaptureStderr();
    ImageCompressor::_compress_png(Path(input), false, 80, Path(output));
    const std::string err = testing::internal::GetCapturedStderr();
    if (c.smaller) {
      EXPECT_EQ(err, "");
      const std::vector<std::uint8_t> out = testing_support::read_bytes(output);
      EXPECT_LT(out.size(), packed.size());
      // The fallback is lossless: every pixel, alpha included, must equal the picture from which
      // the input was made.
      EXPECT_TRUE(compressor::decode_image(out, compressor::Channels::keep_alpha).pixels == picture.pixels);
    } else {
      EXPECT_EQ(err, "Warning: \"" + input.string() + "\"" + kNotGenerated + "\n");
      EXPECT_FALSE(fs::exists(output));
    }
    // Whether the file was packed further or declined, the source must stay as it was.
    EXPECT_EQ(testing_support::read_bytes(input), packed);
  }
}

// pngquant's threads wait without spinning, unless the caller says otherwise.
TEST_F(PngStep, PngquantWaitsPassivelyByDefault) {
  // In this mode the fake leaves its environment in a file named "env", which the lambda below
  // reads back.
  FakePngquant fake("env");
  const testing_support::EnvOverride own("OMP_WAIT_POLICY", "active");
  // Runs the step once more and returns each line that sets the policy. Returning a list rather
  // than one value makes a doubled variable show up as a failure.
  const auto policy = [&] {
    ImageCompressor::_compress_png(Path(input), true, 80, Path(output));
    std::vector<std::string> lines;
    std::ifstream in(fake.dir() / "env");
    for (std::string line; std::getline(in, line);) {
      if (line.starts_with("OMP_WAIT_POLICY=")) lines.push_back(line);
    }
    return lines;
  };
  // The caller's own value went through untouched. With the variable gone, the step has to supply
  // "passive" itself.
  EXPECT_EQ(policy(), std::vector<std::string>{"OMP_WAIT_POLICY=active"});
  ::unsetenv("OMP_WAIT_POLICY");
  EXPECT_EQ(policy(), std::vector<std::string>{"OMP_WAIT_POLICY=passive"});
}

TEST_F(PngStep, MissingPngquantIsNotFound) {
  // The scratch directory holds no pngquant, so pointing PATH at it alone makes the lookup fail.
  testing_support::EnvOverride path("PATH", dir.path().string());
  try {
    ImageCompressor::_compress_png(Path(input), false, 80, Path(output));
    ADD_FAILURE() << "no error";
  } catch (const CompressError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::NotFound);
    EXPECT_STREQ(e.what(),
                 "pngquant not found. Please make sure pngquant is installed or add it to the environment variable");
  }
}

TEST_F(PngStep, RealPngquantQuantises) {
  const fs::path photo = dir / "plasma.png";
  fs::copy_file(fs::path(IMGSLIM_SOURCE_DIR) / "samples" / "plasma.png", photo);
  // No fake is set up here, so this needs an installed pngquant. The checks are bounds, not exact
  // values, which leaves room for differences between pngquant builds.
  ImageCompressor::_compress_png(Path(photo), false, 80, Path(output));
  EXPECT_GT(testing_support::psnr(decode_file(photo), decode_file(output)), 30.0);
  EXPECT_LT(fs::file_size(output), fs::file_size(photo) / 2);
}

TEST_F(PngStep, RealPngquantDeclinesALargerResult) {
  // A one-pixel PNG with no extra chunks cannot get smaller.
  const fs::path tiny = dir / "tiny.png";
  testing_support::write_bytes(tiny, testing_support::encode_png(testing_support::make_picture(1, 1)));
  testing::internal::CaptureStderr();
  // No quality is given, so a missed minimum quality cannot be the reason for the refusal; what
  // remains is the skip-if-larger rule. Like the test above, it needs a real pngquant.
  ImageCompressor::_compress_png(Path(tiny), false, Quality(), Path(output));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: \"" + tiny.string() + "\"" + kNotGenerated + "\n");
  EXPECT_FALSE(fs::exists(output));
}

TEST_F(PngStep, JpegContentNamedPngIsPngquantsFailure) {
  const fs::path fake_png = dir / "photo.png";
  testing_support::write_bytes(fake_png, testing_support::encode_test_jpeg(testing_support::make_picture(32, 32)));
  try {
    ImageCompressor::_compress_png(Path(fake_png), false, 80, Path(output));
    ADD_FAILURE() << "no error";
  } catch (const compressor::ToolError& e) {
    // The message joins the full input path, the exit status and pngquant's own error lines,
    // separated by ": ". Unlike a declined file, which gives a warning, this is raised as an
    // error.
    EXPECT_EQ(std::string(e.what()), "\"" + fake_png.string() +
                                         "\": pngquant failed (exit status 25): error: Not a PNG file (libpng "
                                         "failed): error: cannot decode image photo.png");
  }
  // After the failure neither an output nor a temporary file is left beside the inputs.
  EXPECT_EQ(testing_support::list_names(dir.path()), (std::vector<std::string>{"in put.png", "photo.png"}));
}

// Writes a quality 95 JPEG as input and keeps the picture it was made from, so that results can be
// measured against the original pixels. The high quality leaves room for lower settings to shrink
// the file.
class JpegStep : public testing::Test {
 protected:
  void SetUp() override {
    picture = testing_support::make_picture(96, 64);
    input = dir / "photo.jpg";
    testing_support::write_bytes(input, testing_support::encode_test_jpeg(picture, 95));
  }
  ScratchDir dir;
  compressor::Image picture;
  fs::path input;
};

TEST_F(JpegStep, ResultStaysCloseToTheImage) {
  const fs::path out = dir / "out.jpg";
  ImageCompressor::_compress_jpg(Path(input), false, 80, Path(out));
  const compressor::Image result = decode_file(out);
  // Measured against the picture and not against the input file, so the loss of both encodings
  // counts towards the 32 dB.
  EXPECT_GT(testing_support::psnr(picture, result), 32.0);
  EXPECT_LT(fs::file_size(out), fs::file_size(input));
}

TEST_F(JpegStep, HigherQualityGivesALargerFile) {
  ImageCompressor::_compress_jpg(Path(input), false, 50, Path(dir / "q50.jpg"));
  ImageCompressor::_compress_jpg(Path(input), false, 95, Path(dir / "q95.jpg"));
  EXPECT_LT(fs::file_size(dir / "q50.jpg"), fs::file_size(dir / "q95.jpg"));
}

TEST_F(JpegStep, ZeroOrNoQualityIsTheEncoderDefault) {
  ImageCompressor::_compress_jpg(Path(input), false, Quality(), Path(dir / "none.jpg"));
  ImageCompressor::_compress_jpg(Path(input), false, 0, Path(dir / "zero.jpg"));
  ImageCompressor::_compress_jpg(Path(input), false, 95, Path(dir / "q95.jpg"));
  EXPECT_EQ(testing_support::read_bytes(dir / "none.jpg"), testing_support::read_bytes(dir / "zero.jpg"));
  // Guards the check above: if the quality were ignored altogether, the files for none and zero
  // would be equal as well.
  EXPECT_NE(testing_support::read_bytes(dir / "none.jpg"), testing_support::read_bytes(dir / "q95.jpg"));
}

TEST_F(JpegStep, RangeIsRefusedBeforeAnOutputIsChosen) {
  testing_support::write_bytes(dir / "taken.jpg", {1});
  try {
    // The output exists and force is off, so a late check would report AlreadyExists. InvalidValue
    // shows that the range is refused first.
    ImageCompressor::_compress_jpg(Path(input), false, QualityRange{80, 90}, Path(dir / "taken.jpg"));
    ADD_FAILURE() << "no error";
  } catch (const CompressError& e) {
    EXPECT_EQ(e.kind(), ErrorKind::InvalidValue);
    EXPECT_STREQ(e.what(), "\"(80, 90)\": quality parameter type is not supported");
  }
}

TEST_F(JpegStep, PngContentNamedJpgIsDecodedByContent) {
  const fs::path png_named_jpg = dir / "rgba.jpg";
  const compressor::Image rgba = testing_support::make_picture(40, 30, 4);
  testing_support::write_bytes(png_named_jpg, testing_support::encode_png(rgba));
  const fs::path out = dir / "out.jpg";
  ImageCompressor::_compress_jpg(Path(png_named_jpg), false, 90, Path(out));
  const std::vector<std::uint8_t> bytes = testing_support::read_bytes(out);
  // Asserted before the first bytes are indexed. 0xFF 0xD8 is the marker that opens every JPEG, so
  // a PNG copied through under the .jpg name would fail here.
  ASSERT_GE(bytes.size(), 3u);
  EXPECT_EQ(bytes[0], 0xFF);
  EXPECT_EQ(bytes[1], 0xD8);
  // Alpha is dropped, not blended: the colour channels survive as they were.
  EXPECT_GT(testing_support::psnr(testing_support::drop_alpha(rgba), decode_file(out)), 30.0);
}

TEST_F(JpegStep, UndecodableFileEndsWithTheDecoderError) {
  const fs::path broken = dir / "broken.jpg";
  testing_support::write_bytes(broken, {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'});
  try {
    ImageCompressor::_compress_jpg(Path(broken), false, 80, Path(dir / "out.jpg"));
    ADD_FAILURE() << "no error";
  } catch (const compressor::ImageError& e) {
    // The decoder's text comes after the quoted path of the file, so a caller working through many
    // files can tell which one failed.
    EXPECT_STREQ(e.what(), ("\"" + broken.string() + "\": decode: not a PNG, JPEG, WebP, AVIF, HEIC, JPEG XL, GIF or TIFF image").c_str());
  }
  EXPECT_FALSE(fs::exists(dir / "out.jpg"));
}

TEST_F(JpegStep, MissingOutputDirectoryIsAPlatformError) {
  const fs::path out = dir / "missing" / "out.jpg";
  try {
    ImageCompressor::_compress_jpg(Path(input), false, 80, Path(out));
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(e.code(), std::errc::no_such_file_or_directory);
    // rfind with position 0 tests for a prefix. Only the beginning is compared, because the rest
    // of the text comes from the platform.
    EXPECT_EQ(std::string(e.what()).rfind("\"" + out.string() + "\": cannot write", 0), 0u) << e.what();
  }
  // The single-file step does not make directories; in the driver tests compress_image does so for
  // an output directory.
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

TEST_F(JpegStep, LongestFileNameIsReplacedInPlace) {
  // 251 characters and ".jpg" make 255, the usual limit for one file name. A temporary name formed
  // by adding to the file's own name would be too long to create.
  const fs::path longest = dir / (std::string(251, 'n') + ".jpg");
  fs::copy_file(input, longest);
  ImageCompressor::_compress_jpg(Path(longest), true, 70, Path(dir.path()));
  EXPECT_NE(testing_support::read_bytes(longest), testing_support::read_bytes(input));
  // The two files are the fixture's photo.jpg and the long-named one, so no temporary file was
  // left.
  EXPECT_EQ(testing_support::list_names(dir.path()).size(), 2u);
}

TEST(WebpStep, ReplacesTheFileWithAWebp) {
  ScratchDir dir;
  const fs::path jpg = dir / "out.jpg";
  const compressor::Image picture = testing_support::make_picture(48, 32);
  testing_support::write_bytes(jpg, testing_support::encode_test_jpeg(picture));
  // An older file at the target is overwritten without asking: the step has no force argument.
  testing_support::write_bytes(dir / "out.webp", {'o', 'l', 'd'});
  const auto target = ImageCompressor::_convert_to_webp(Path(jpg));
  ASSERT_TRUE(target);
  EXPECT_EQ(target->str(), (dir / "out.webp").string());
  // Both the source JPEG and the old WebP are gone, and the new WebP alone remains. The caller
  // must not rely on the source after this step.
  EXPECT_EQ(testing_support::list_names(dir.path()), std::vector<std::string>{"out.webp"});
  EXPECT_GT(testing_support::psnr(picture, decode_file(dir / "out.webp")), 28.0);
}

TEST(WebpStep, KeepsTransparency) {
  ScratchDir dir;
  const fs::path png = dir / "alpha.png";
  testing_support::write_bytes(png, testing_support::encode_png(testing_support::make_picture(32, 32, 4)));
  ImageCompressor::_convert_to_webp(Path(png));
  const std::vector<std::uint8_t> webp = testing_support::read_bytes(dir / "alpha.webp");
  WebPBitstreamFeatures features{};
  // Transparency is read from the file's own header, so the check does not depend on how this
  // library decodes a WebP.
  ASSERT_EQ(WebPGetFeatures(webp.data(), webp.size(), &features), VP8_STATUS_OK);
  EXPECT_TRUE(features.has_alpha);
}

TEST(WebpStep, NothingThereIsAbsent) {
  ScratchDir dir;
  // A missing file gives an empty result instead of an error.
  EXPECT_FALSE(ImageCompressor::_convert_to_webp(Path(dir / "gone.png")));
  const fs::path bare = dir / "noext";
  testing_support::write_bytes(bare, testing_support::encode_png(testing_support::make_picture(8, 8)));
  // Without an extension to replace, ".webp" is added to the name.
  EXPECT_EQ(ImageCompressor::_convert_to_webp(Path(bare))->str(), (dir / "noext.webp").string());
}

}  // namespace
