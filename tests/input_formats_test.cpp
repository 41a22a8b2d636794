// SPDX-License-Identifier: BSD-3-Clause
// The input decoders against the reference decoders' pixels (ImageMagick for
// GIF and TIFF, heif-convert, dwebp, djxl), their orientation, colour
// profiles and animation, the format found from the content, and broken
// files refused with an ImageError that names the stage.

#include <gtest/gtest.h>

#include <compressor/Errors.hpp>
#include <compressor/ImageCompressor.hpp>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <string>
#include <vector>

#include "TestSupport.hpp"
#include "codecs/Formats.hpp"
#include "codecs/InputFormats.hpp"
#include "metadata/Metadata.hpp"

namespace {

namespace fs = std::filesystem;
using compressor::Animation;
using compressor::Channels;
using compressor::Image;
using compressor::ImageError;
using compressor::InputFormat;
using testing_support::read_bytes;
using testing_support::ScratchDir;
using testing_support::write_bytes;

// ImageMagick's first -profile attaches a profile to an image that has none, and a second one
// converts the pixels from the first to the second. So the pair kSrgb, kCmyk turns the RGB source
// into CMYK pixels with the CMYK profile embedded.
const std::string kSrgb = "/usr/share/color/icc/ghostscript/srgb.icc";
const std::string kCmyk = "/usr/share/color/icc/ghostscript/default_cmyk.icc";
// The macro has to expand to a string literal for the test data directory. Paths are made by
// appending "/heif/..." and the like, so it needs no slash at its end.
const std::string kData = IMGSLIM_TEST_DATA;

// Runs one command line tool from /usr/bin and fails the test unless it exits with 0. A failed
// ASSERT returns from this function but not from its caller, so calls are wrapped in
// ASSERT_NO_FATAL_FAILURE to stop the test there. Relative names such as "in" and "ref.png"
// resolve against cwd. argv is taken by value because its first element is rewritten.
void tool(std::vector<std::string> argv, const fs::path& cwd) {
  argv[0] = "/usr/bin/" + argv[0];
  const testing_support::RunResult r = testing_support::run(argv, cwd);
  ASSERT_EQ(r.status, 0) << testing::PrintToString(argv) << ": " << r.err;
}

// The largest difference of any sample, comparing colour only where both
// are visible (alpha above 0): a transparent pixel's colour is not shown.
int max_difference(const Image& a, const Image& b) {
  // EXPECT and not ASSERT, since a gtest ASSERT can't be used in a function that returns a value.
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  EXPECT_EQ(a.channels, b.channels);
  // 256 is more than two 8-bit samples can differ, so images of unlike shape exceed every
  // tolerance used here. Returning early also keeps the loop from indexing b with a's size.
  if (a.width != b.width || a.height != b.height || a.channels != b.channels) return 256;
  // The value of the Channels enum serves as the number of samples per pixel: 3 for RGB, 4 with
  // alpha.
  const std::size_t n = static_cast<std::size_t>(a.channels);
  int worst = 0;
  for (std::size_t i = 0; i < a.pixels.size(); i += n) {
    // The test for n == 3 has to come first: an RGB pixel has no sample at i + 3, and for the last
    // pixel the read would run past the end.
    const bool visible = n == 3 || (a.pixels[i + 3] != 0 && b.pixels[i + 3] != 0);
    for (std::size_t c = 0; c < n; ++c) {
      // Alpha itself is still compared for hidden pixels. With alpha 0 in one image and 10 in the
      // other, the three colours are skipped and the pixel counts as a difference of 10.
      if (c < 3 && !visible) continue;
      worst = std::max(worst, std::abs(int{a.pixels[i + c]} - int{b.pixels[i + c]}));
    }
  }
  return worst;
}

// gtest builds a new fixture object for each test and each parameter, so each gets its own
// directory with newly written sources. Cases may therefore change source.png, as JxlOrientation6
// does with exiftool, without touching the others. Metadata, Animations and BrokenInputs are
// aliases of this class that only give their tests another suite name.
class InputFixture : public testing::Test {
 protected:
  void SetUp() override {
    // The picture is wider than high on purpose of the checks: a quarter turn makes 64x48 into
    // 48x64, so a missing or doubled turn already shows in the size.
    write_bytes(dir_ / "source.png", testing_support::encode_png(testing_support::make_picture(64, 48, 3)));
    write_bytes(dir_ / "alpha.png", testing_support::encode_png(testing_support::make_picture(64, 48, 4)));
  }
  // Only the bytes reach decode_image, not the file name, so the decoder is picked by content even
  // for a file called "in.heic".
  Image decode(const std::string& name, Channels channels) {
    return compressor::decode_image(read_bytes(dir_ / name), channels);
  }
  ScratchDir dir_;
};

// One row of the table below. The rows are filled by position, so a new field has to go at the end
// with a default, or each row must change.
struct ReferenceCase {
  // Becomes the last part of the gtest name, so it has to be unique and made of letters, digits
  // and underscores.
  const char* name;
  InputFormat format;
  // Makes "in" from source.png or alpha.png, and the reference decoder's
  // "ref.png" from it.
  std::vector<std::vector<std::string>> make;
  // Run after the make steps, in the same directory; it has to leave its result in ref.png.
  std::vector<std::string> reference;
  // Used for both the tested image and ref.png, so that both have the same number of samples per
  // pixel.
  Channels channels;
  // Inclusive bound on max_difference: 0 asks for identical visible pixels.
  int tolerance;
  // The size expected after orientation is applied. Rows whose picture is turned by a quarter give
  // 48 and 64 instead.
  std::uint32_t width = 64;
  std::uint32_t height = 48;
  // Run on ref.png, when the reference decoder leaves what our PNG decoder
  // would apply once more.
  std::vector<std::string> after_reference = {};
};

// gtest finds this overload by argument-dependent lookup, so it has to stay in the namespace of
// ReferenceCase. Without it a failure would print the struct as raw bytes.
void PrintTo(const ReferenceCase& c, std::ostream* os) { *os << c.name; }

class ReferencePixels : public InputFixture, public testing::WithParamInterface<ReferenceCase> {};

// The PNG24: prefix forces 8-bit RGB without alpha, and PNG32: below forces RGBA, where
// ImageMagick would otherwise pick the PNG type by the image's content. These vectors are copied
// into kReferenceCases during static initialisation, which runs in order of definition, so they
// have to stay above the table.
const std::vector<std::string> kMagickRgb = {"convert", "in", "PNG24:ref.png"};
const std::vector<std::string> kMagickRgba = {"convert", "in", "PNG32:ref.png"};
const std::vector<std::string> kHeifConvert = {"heif-convert", "in", "ref.png"};

// Tolerances: the largest sample difference. 8-bit samples, the same library
// (libwebp, libjxl, libjpeg's decoder in mozjpeg) give exact pixels. 16-bit
// samples and 16-bit palettes: 1, ImageMagick's 8-bit samples are lower
// about half the time (mean 0.48) where ours round to the nearest. CMYK:
// ImageMagick's formula rounds otherwise (1); through the profile lcms's 8-bit
// transform differs from ImageMagick's 16-bit one by up to 12 in a few
// saturated colours (mean 0.6; the formula would be off by far more). HEIF:
// 0 with libheif 1.15 on both sides, 2 left for libheif releases that
// convert YCbCr with other rounding than Debian's heif-convert.
const ReferenceCase kReferenceCases[] = {
    {"GifPalette", InputFormat::gif, {{"convert", "source.png", "-colors", "64", "gif:in"}}, kMagickRgb, Channels::rgb,
     0},
    {"GifInterlaced", InputFormat::gif, {{"convert", "source.png", "-colors", "64", "-interlace", "GIF", "gif:in"}},
     kMagickRgb, Channels::rgb, 0},
    {"GifTransparent",
     InputFormat::gif,
     {{"convert", "alpha.png", "-channel", "A", "-threshold", "50%", "+channel", "-colors", "64", "gif:in"}},
     kMagickRgba,
     Channels::keep_alpha,
     0},
    {"GifFrameInsideTheScreen",
     InputFormat::gif,
     {{"convert", "source.png", "-colors", "64", "-crop", "32x24+8+8", "gif:in"}},
     {"convert", "in", "-coalesce", "PNG32:ref.png"},
     Channels::keep_alpha,
     0},
    {"TiffRgbDeflate", InputFormat::tiff, {{"convert", "source.png", "-compress", "zip", "tiff:in"}}, kMagickRgb,
     Channels::rgb, 0},
    {"TiffRgbJpeg", InputFormat::tiff, {{"convert", "source.png", "-compress", "jpeg", "-quality", "90", "tiff:in"}},
     kMagickRgb, Channels::rgb, 0},
    {"TiffTiled", InputFormat::tiff, {{"convert", "source.png", "-define", "tiff:tile-geometry=16x16", "tiff:in"}},
     kMagickRgb, Channels::rgb, 0},
    {"TiffPlanar", InputFormat::tiff, {{"convert", "source.png", "-interlace", "plane", "tiff:in"}}, kMagickRgb,
     Channels::rgb, 0},
    {"TiffRgb16",
     InputFormat::tiff,
     {{"convert", "-size", "64x48", "gradient:#102030-#f0e0d1", "-depth", "16", "tiff:in"}},
     kMagickRgb,
     Channels::rgb,
     1},
    {"TiffGrey8", InputFormat::tiff, {{"convert", "source.png", "-colorspace", "Gray", "tiff:in"}}, kMagickRgb,
     Channels::rgb, 0},
    {"TiffGrey16", InputFormat::tiff, {{"convert", "source.png", "-colorspace", "Gray", "-depth", "16", "tiff:in"}},
     kMagickRgb, Channels::rgb, 1},
    {"TiffBilevel", InputFormat::tiff, {{"convert", "source.png", "-monochrome", "tiff:in"}}, kMagickRgb,
     Channels::rgb, 0},
    {"TiffMinIsWhite",
     InputFormat::tiff,
     {{"convert", "source.png", "-colorspace", "Gray", "-define", "tiff:photometric=min-is-white", "tiff:in"}},
     kMagickRgb,
     Channels::rgb,
     0},
    {"TiffPalette", InputFormat::tiff, {{"convert", "source.png", "-colors", "16", "-type", "Palette", "tiff:in"}},
     kMagickRgb, Channels::rgb, 1},
    {"TiffUnassociatedAlpha",
     InputFormat::tiff,
     {{"convert", "alpha.png", "-define", "tiff:alpha=unassociated", "tiff:in"}},
     kMagickRgba,
     Channels::keep_alpha,
     0},
    {"TiffAssociatedAlpha",
     InputFormat::tiff,
     {{"convert", "alpha.png", "-define", "tiff:alpha=associated", "tiff:in"}},
     kMagickRgba,
     Channels::keep_alpha,
     1},
    {"TiffAlpha16",
     InputFormat::tiff,
     {{"convert", "alpha.png", "-depth", "16", "-define", "tiff:alpha=unassociated", "tiff:in"}},
     kMagickRgba,
     Channels::keep_alpha,
     0},
    {"TiffAlphaDropped", InputFormat::tiff, {{"convert", "alpha.png", "tiff:in"}},
     {"convert", "in", "-alpha", "off", "PNG24:ref.png"}, Channels::rgb, 0},
    {"TiffCmyk", InputFormat::tiff, {{"convert", "source.png", "-colorspace", "CMYK", "tiff:in"}},
     {"convert", "in", "-colorspace", "sRGB", "PNG24:ref.png"}, Channels::rgb, 1},
    {"TiffCmykWithProfile",
     InputFormat::tiff,
     {{"convert", "source.png", "-profile", kSrgb, "-profile", kCmyk, "tiff:in"}},
     {"convert", "in", "-intent", "Relative", "-profile", kSrgb, "+profile", "*", "PNG24:ref.png"},
     Channels::rgb,
     12},
    // Through libtiff's RGBA reader: it rounds YCbCr otherwise than ImageMagick (mean 0.54).
    {"TiffYCbCr", InputFormat::tiff, {{"convert", "source.png", "-colorspace", "YCbCr", "-compress", "none", "tiff:in"}},
     kMagickRgb, Channels::rgb, 2},
    {"TiffOrientation6",
     InputFormat::tiff,
     {{"convert", "source.png", "tiff:in"}, {"tiffset", "-s", "274", "6", "in"}},
     {"convert", "in", "-auto-orient", "PNG24:ref.png"},
     Channels::rgb,
     0,
     48,
     64},
    {"Heic", InputFormat::heic, {{"heif-enc", "-q", "90", "source.png", "-o", "in.heic"}, {"mv", "in.heic", "in"}},
     kHeifConvert, Channels::rgb, 2},
    {"HeicAlpha",
     InputFormat::heic,
     {{"heif-enc", "-q", "90", "alpha.png", "-o", "in.heic"}, {"mv", "in.heic", "in"}},
     kHeifConvert,
     Channels::keep_alpha,
     2},
    // heif-convert copies the Exif orientation into the PNG it writes.
    {"HeicRotated", InputFormat::heic, {{"cp", kData + "/heif/rotated.heic", "in"}}, kHeifConvert, Channels::rgb, 2,
     48, 64, {"exiftool", "-q", "-overwrite_original", "-Orientation=", "ref.png"}},
    // Orientation 5, transposed: irot and imir both.
    {"HeicTransposed", InputFormat::heic, {{"cp", kData + "/heif/transposed.heic", "in"}}, kHeifConvert, Channels::rgb,
     2, 48, 64, {"exiftool", "-q", "-overwrite_original", "-Orientation=", "ref.png"}},
    {"Avif", InputFormat::avif, {{"heif-enc", "-A", "-q", "90", "source.png", "-o", "in.avif"}, {"mv", "in.avif", "in"}},
     kHeifConvert, Channels::rgb, 2},
    {"WebpLossy", InputFormat::webp, {{"cwebp", "-quiet", "-q", "80", "source.png", "-o", "in"}},
     {"dwebp", "-quiet", "in", "-o", "ref.png"}, Channels::rgb, 0},
    {"WebpLosslessAlpha", InputFormat::webp, {{"cwebp", "-quiet", "-lossless", "alpha.png", "-o", "in"}},
     {"dwebp", "-quiet", "in", "-o", "ref.png"}, Channels::keep_alpha, 0},
    // Debian's djxl is libjxl 0.7; ours, 0.11, rounds a lossy image's samples
    // differently by one.
    {"Jxl", InputFormat::jxl, {{"cjxl", "--quiet", "source.png", "in.jxl", "-d", "1"}, {"mv", "in.jxl", "in"}},
     {"djxl", "in", "ref.png"}, Channels::rgb, 1},
    // cjxl writes the PNG's Exif orientation into the codestream.
    {"JxlOrientation6",
     InputFormat::jxl,
     {{"exiftool", "-q", "-n", "-overwrite_original", "-Orientation=6", "source.png"},
      {"cjxl", "--quiet", "source.png", "in.jxl", "-d", "0"},
      {"mv", "in.jxl", "in"}},
     {"djxl", "in", "ref.png"},
     Channels::rgb,
     0,
     48,
     64},
};

// Makes the input with outside tools, has the reference decoder write ref.png from it, then
// decodes both here and compares them. The steps depend on each other's files, so a failed tool
// ends the test at once.
TEST_P(ReferencePixels, DecodeAsTheReferenceDecoderDoes) {
  const ReferenceCase& c = GetParam();
  for (const auto& argv : c.make) ASSERT_NO_FATAL_FAILURE(tool(argv, dir_.path()));
  ASSERT_NO_FATAL_FAILURE(tool(c.reference, dir_.path()));
  // Example HeicRotated: ref.png is already upright at 48x64, but carries an orientation tag. If
  // exiftool didn't remove it, decode_png would turn the reference a second time and the sizes
  // would no longer match.
  if (!c.after_reference.empty()) {
    ASSERT_NO_FATAL_FAILURE(tool(c.after_reference, dir_.path()));
  }
  const std::vector<std::uint8_t> bytes = read_bytes(dir_ / "in");
  // Checked apart from decoding, so that a wrongly detected format is reported as such and not
  // just as a decode error or wrong pixels.
  EXPECT_EQ(compressor::sniff_format(bytes), c.format);
  const Image image = compressor::decode_image(bytes, c.channels);
  EXPECT_EQ(image.width, c.width);
  EXPECT_EQ(image.height, c.height);
  const Image reference = compressor::decode_png(read_bytes(dir_ / "ref.png"), c.channels);
  const int difference = max_difference(image, reference);
  double sum = 0;
  // max_difference reports unequal sizes without ending the test, so the sizes are compared again
  // here; if they differ, the loop does not run. Unlike max_difference, this sum includes the
  // colour of transparent pixels, so the printed mean can even exceed the largest difference. It
  // is for the log and decides nothing.
  for (std::size_t i = 0; i < image.pixels.size() && image.pixels.size() == reference.pixels.size(); ++i) {
    sum += std::abs(int{image.pixels[i]} - int{reference.pixels[i]});
  }
  std::cout << c.name << ": largest difference " << difference << ", mean " << sum / static_cast<double>(image.pixels.size()) << "\n";
  EXPECT_LE(difference, c.tolerance);
}

// Gives readable names such as Inputs/ReferencePixels.DecodeAsTheReferenceDecoderDoes/GifPalette,
// which --gtest_filter can select, in place of running numbers.
INSTANTIATE_TEST_SUITE_P(Inputs, ReferencePixels, testing::ValuesIn(kReferenceCases),
                         [](const auto& p) { return std::string(p.param.name); });

struct SniffCase {
  const char* name;
  // Bytes with a NUL among them need the constructor that takes a length. From a plain literal,
  // "II*\0\x08\0\0\0" would end at its first NUL and give 3 bytes instead of 8.
  std::string bytes;
  // Empty when the bytes must not be recognised at all.
  std::optional<InputFormat> format;
};

// Builds the ftyp box that opens an ISO media file: a 4-byte big-endian size, "ftyp", the major
// brand, a 4-byte minor version and the compatible brands. Each brand has to be exactly 4
// characters. The size is 16 + 4 * n, so two brands give 24. Only the lowest size byte is filled,
// which holds for up to 59 brands (252).
std::string ftyp(const std::string& major, const std::vector<std::string>& compatible) {
  std::string box = std::string("\0\0\0", 3) + static_cast<char>(16 + 4 * compatible.size()) + "ftyp" + major + "\0\0\0\0";
  // The literal of zeros above adds nothing, because a C string ends at its first NUL, and the box
  // is 12 bytes long at this point. The resize supplies the four zero bytes of the minor version,
  // and the brands then start at offset 16.
  box.resize(16, '\0');
  for (const std::string& b : compatible) box += b;
  // Zeros after the box stand for the rest of a file, so the box's stated size lies within the
  // data.
  return box + std::string(16, '\0');
}

TEST(SniffFormat, FindsEachFormatFromItsFirstBytes) {
  using F = InputFormat;
  // Each accepted signature has near misses beside it: RIFF holding WAVE, a GIF signature of four
  // bytes, an ftyp box that states 24 bytes (0x18) where 12 are present. For ftyp the major brand
  // doesn't settle it alone: mif1 gives avif when avif is among the compatible brands, and heic
  // when no codec brand is. The cut box is written as two literals because the f of "ftyp" would
  // otherwise be read as part of the hex escape.
  const SniffCase cases[] = {
      {"png", "\x89PNG\r\n\x1a\n....", F::png},
      {"jpeg", "\xff\xd8\xff\xe0....", F::jpeg},
      {"webp", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16), F::webp},
      {"riff but not webp", std::string("RIFF\x10\0\0\0WAVEfmt ", 16), std::nullopt},
      {"gif87a", "GIF87a....", F::gif},
      {"gif89a", "GIF89a....", F::gif},
      {"gif too short", "GIF8", std::nullopt},
      {"tiff little-endian", std::string("II*\0\x08\0\0\0", 8), F::tiff},
      {"tiff big-endian", std::string("MM\0*\0\0\0\x08", 8), F::tiff},
      {"bigtiff", std::string("II+\0\x08\0\0\0", 8), F::tiff},
      {"jxl codestream", "\xff\x0a....", F::jxl},
      {"jxl container", std::string("\0\0\0\x0cJXL \r\n\x87\n", 12), F::jxl},
      {"avif", ftyp("avif", {"mif1", "miaf"}), F::avif},
      {"avif sequence", ftyp("avis", {"msf1"}), F::avif},
      {"avif by its compatible brand", ftyp("mif1", {"miaf", "avif"}), F::avif},
      {"heic", ftyp("heic", {"mif1", "heic"}), F::heic},
      {"heic sequence", ftyp("hevc", {"msf1"}), F::heic},
      {"heif without a codec brand", ftyp("mif1", {"miaf"}), F::heic},
      {"mp4 video", ftyp("isom", {"iso2", "mp41"}), std::nullopt},
      {"ftyp box cut short", std::string("\0\0\0\x18" "ftypheic", 12), std::nullopt},
      {"text", "hello, world", std::nullopt},
      {"empty", "", std::nullopt},
  };
  for (const SniffCase& c : cases) {
    // The length goes along with the pointer, so embedded zeros count as data and the empty string
    // gives a view of size 0.
    const auto* data = reinterpret_cast<const std::uint8_t*>(c.bytes.data());
    EXPECT_EQ(compressor::sniff_format({data, c.bytes.size()}), c.format) << c.name;
  }
  EXPECT_EQ(compressor::input_format_name(InputFormat::heic), "heic");
  EXPECT_EQ(compressor::input_format_name(InputFormat::tiff), "tiff");
}

TEST(SniffFormat, UnknownBytesAreRefusedByName) {
  const std::vector<std::uint8_t> text = {'h', 'e', 'l', 'l', 'o'};
  try {
    // Only ImageError is caught below. Any other exception type leaves the test body and gtest
    // counts it as a failure.
    compressor::decode_image(text, Channels::rgb);
    FAIL() << "decoded";
  } catch (const ImageError& e) {
    // Here no decoder has been chosen yet, so the prefix is plain "decode: " without a format. The
    // list of formats is part of the compared text and has to change along with the formats read.
    EXPECT_STREQ(e.what(), "decode: not a PNG, JPEG, WebP, AVIF, HEIC, JPEG XL, GIF or TIFF image");
  }
}

using Metadata = InputFixture;

// A phone's HEIC: turned by irot, a Display P3 profile, Exif that states the
// same turn. The pixels come out upright once, the profile goes along, and
// the Exif says 1 so that nothing turns them again.
TEST_F(Metadata, HeicFromAPhoneComesOutUprightWithItsProfile) {
  const Image image = compressor::decode_image(read_bytes(kData + "/heif/rotated.heic"), Channels::rgb);
  EXPECT_EQ(image.width, 48u);
  EXPECT_EQ(image.height, 64u);
  // Compared byte for byte: the profile is handed on unchanged and not rebuilt.
  EXPECT_EQ(image.icc_profile, read_bytes(kData + "/DisplayP3.icc"));
  ASSERT_FALSE(image.metadata.exif.empty());
  EXPECT_EQ(compressor::exif_orientation(image.metadata.exif), 1);
  // Against the source turned by our own code, not by libheif: a quarter
  // turn (6), and a turn with a mirror (5, transposed).
  for (const auto& [name, orientation] : {std::pair{"rotated.heic", 6}, std::pair{"transposed.heic", 5}}) {
    // Read anew in each round, since apply_orientation turns the image in place and the second
    // round needs the unturned picture.
    Image source = compressor::decode_png(read_bytes(kData + "/jpeg/source.png"), Channels::rgb);
    compressor::apply_orientation(source, orientation);
    const Image decoded = compressor::decode_image(read_bytes(kData + "/heif/" + name), Channels::rgb);
    // Ends the test before psnr compares two pictures of different shape.
    ASSERT_EQ(decoded.width, source.width);
    // x265 at quality 90 gave 33.5 dB; a wrong turn or mirror gives under 15.
    EXPECT_GT(testing_support::psnr(decoded, source), 30.0) << name;
  }
}

// HEIF shows its pixels as irot and imir say, never by the Exif orientation.
TEST_F(Metadata, HeicExifOrientationDoesNotTurnThePixels) {
  ASSERT_NO_FATAL_FAILURE(tool({"convert", "source.png", "-quality", "95", "source.jpg"}, dir_.path()));
  // With -n exiftool takes 6 as the stored number and not as a text to look up.
  ASSERT_NO_FATAL_FAILURE(
      tool({"exiftool", "-q", "-n", "-overwrite_original", "-Orientation=6", "source.jpg"}, dir_.path()));
  ASSERT_NO_FATAL_FAILURE(tool({"heif-enc", "-q", "90", "source.jpg", "-o", "in.heic"}, dir_.path()));
  const Image image = decode("in.heic", Channels::rgb);
  // Applying the Exif value 6 would have given 48x64. The size stays 64x48, while the Exif handed
  // over is changed to 1, so a later viewer doesn't turn the picture either.
  EXPECT_EQ(image.width, 64u);
  EXPECT_EQ(image.height, 48u);
  ASSERT_FALSE(image.metadata.exif.empty());
  EXPECT_EQ(compressor::exif_orientation(image.metadata.exif), 1);
}

TEST_F(Metadata, TiffAndWebpHandOverTheirRgbProfile) {
  const std::string p3 = kData + "/DisplayP3.icc";
  ASSERT_NO_FATAL_FAILURE(tool({"convert", "source.png", "-profile", p3, "in.tif"}, dir_.path()));
  ASSERT_NO_FATAL_FAILURE(tool({"cwebp", "-quiet", "source.png", "-o", "plain.webp"}, dir_.path()));
  // The profile is put into the finished WebP by webpmux, so the encoder has no part in whether it
  // is there.
  ASSERT_NO_FATAL_FAILURE(tool({"webpmux", "-set", "icc", p3, "plain.webp", "-o", "in.webp"}, dir_.path()));
  for (const char* name : {"in.tif", "in.webp"}) {
    EXPECT_EQ(decode(name, Channels::rgb).icc_profile, read_bytes(p3)) << name;
  }
  // A CMYK profile is applied, not handed over: the pixels are sRGB.
  ASSERT_NO_FATAL_FAILURE(tool({"convert", "source.png", "-profile", kSrgb, "-profile", kCmyk, "cmyk.tif"}, dir_.path()));
  // A CMYK profile attached to RGB samples would describe them wrongly, so the result has to come
  // without it.
  EXPECT_TRUE(decode("cmyk.tif", Channels::rgb).icc_profile.empty());
}

// A TIFF's Exif directory, GPS and descriptive tags become an Exif of the
// upright image; kept, they reach a JPEG result, with the profile.
TEST_F(Metadata, TiffExifGoesAlongUpright) {
  const std::string p3 = kData + "/DisplayP3.icc";
  ASSERT_NO_FATAL_FAILURE(tool({"convert", "source.png", "-profile", p3, "in.tif"}, dir_.path()));
  // Orientation 6 goes into the TIFF itself, so the decoder has to turn the pixels to 48x64 and
  // then state 1 in the Exif it builds. The other tags are a sample from the main, the Exif and
  // the GPS directory.
  ASSERT_NO_FATAL_FAILURE(tool({"exiftool", "-q", "-n", "-overwrite_original", "-Orientation=6", "-Make=Testcam",
                                "-DateTimeOriginal=2024:05:06 07:08:09", "-GPSLatitude=48.137", "-GPSLatitudeRef=N",
                                "in.tif"},
                               dir_.path()));
  const Image image = decode("in.tif", Channels::rgb);
  EXPECT_EQ(image.width, 48u);
  EXPECT_EQ(image.height, 64u);
  EXPECT_EQ(image.icc_profile, read_bytes(p3));
  ASSERT_FALSE(image.metadata.exif.empty());
  EXPECT_EQ(compressor::exif_orientation(image.metadata.exif), 1);
  // Nothing of the image's layout (its strips) comes along.
  EXPECT_LT(image.metadata.exif.size(), 400u);

  // Both settings go through the public compress_image. By default the descriptive tags are
  // dropped but the colour profile stays, since the samples can't be shown rightly without it;
  // with keep_metadata both arrive.
  for (const bool keep : {false, true}) {
    const fs::path out = dir_ / (keep ? "kept.jpg" : "default.jpg");
    compressor::ImageCompressor::compress_image(
        compressor::Path((dir_ / "in.tif").string()),
        compressor::CompressOptions{.output = compressor::Path(out.string()), .metadata = {.keep_metadata = keep},
                                    .format = compressor::ImageFormat::jpeg});
    // exiftool prints one "Tag: value" line per tag found, in the order asked, and nothing for a
    // tag that is absent. Orientation is asked for but missing from the expected text in both
    // rounds, so the test also fails if the result carries that tag.
    const testing_support::RunResult r = testing_support::run(
        {"/usr/bin/exiftool", "-s", "-s", "-n", "-Make", "-DateTimeOriginal", "-GPSLatitude", "-Orientation",
         "-ProfileDescription", out.string()},
        dir_.path());
    ASSERT_EQ(r.status, 0) << r.err;
    const std::string profile = "ProfileDescription: Display P3 (test profile)\n";
    EXPECT_EQ(r.out, keep ? "Make: Testcam\nDateTimeOriginal: 2024:05:06 07:08:09\nGPSLatitude: 48.137\n" + profile
                          : profile)
        << keep;
    // Height 64 shows that the turn is in the JPEG's pixels, whether or not metadata was kept.
    EXPECT_EQ(compressor::decode_jpeg(read_bytes(out)).height, 64u);
  }
}

// libwebp and viewers show a WebP as stored: its Exif must say so.
TEST_F(Metadata, WebpExifAndXmpGoAlongUpright) {
  // An Exif block that says 6 on a picture stored as 64x48. The decoder must leave the pixels
  // alone and correct the Exif to 1.
  write_bytes(dir_ / "exif.bin", compressor::orientation_only_exif(6));
  const std::string xmp = "<x:xmpmeta xmlns:x='adobe:ns:meta/'/>";
  write_bytes(dir_ / "xmp.bin", std::vector<std::uint8_t>(xmp.begin(), xmp.end()));
  ASSERT_NO_FATAL_FAILURE(tool({"cwebp", "-quiet", "source.png", "-o", "plain.webp"}, dir_.path()));
  // webpmux writes a new file each time, so the chain runs from plain.webp over exif.webp to
  // in.webp, which holds both chunks.
  ASSERT_NO_FATAL_FAILURE(tool({"webpmux", "-set", "exif", "exif.bin", "plain.webp", "-o", "exif.webp"}, dir_.path()));
  ASSERT_NO_FATAL_FAILURE(tool({"webpmux", "-set", "xmp", "xmp.bin", "exif.webp", "-o", "in.webp"}, dir_.path()));
  const Image image = decode("in.webp", Channels::rgb);
  EXPECT_EQ(image.width, 64u);
  ASSERT_FALSE(image.metadata.exif.empty());
  EXPECT_EQ(compressor::exif_orientation(image.metadata.exif), 1);
  EXPECT_EQ(std::string(image.metadata.xmp.begin(), image.metadata.xmp.end()), xmp);
}

using Animations = InputFixture;

TEST_F(Animations, AnimatedGifAndWebpAreToldApartFromStillOnes) {
  Image second = testing_support::make_picture(64, 48, 3);
  // The second frame is the negative of the first: a sample of 10 becomes 245. Returning the wrong
  // frame, or a blend of both, would therefore show in the comparison with the first.
  for (std::uint8_t& v : second.pixels) v = static_cast<std::uint8_t>(255 - v);
  write_bytes(dir_ / "second.png", testing_support::encode_png(second));
  const fs::path& d = dir_.path();
  ASSERT_NO_FATAL_FAILURE(tool({"convert", "-delay", "10", "source.png", "second.png", "-colors", "64", "anim.gif"}, d));
  ASSERT_NO_FATAL_FAILURE(tool({"convert", "source.png", "-colors", "64", "still.gif"}, d));
  // The reference for the GIF is its own first frame and not source.png, because the reduction to
  // 64 colours has already changed the pixels.
  ASSERT_NO_FATAL_FAILURE(tool({"convert", "anim.gif[0]", "PNG24:first.png"}, d));
  // Lossless, so that the first frame can be compared with source.png at a tolerance of 0.
  ASSERT_NO_FATAL_FAILURE(tool({"img2webp", "-lossless", "source.png", "second.png", "-o", "anim.webp"}, d));
  ASSERT_NO_FATAL_FAILURE(tool({"cwebp", "-quiet", "-lossless", "source.png", "-o", "still.webp"}, d));

  // Each format's own check and the general is_animated have to agree. The general one also takes
  // formats without a check of their own here and says false for a PNG.
  EXPECT_TRUE(compressor::gif_is_animated(read_bytes(d / "anim.gif")));
  EXPECT_TRUE(compressor::is_animated(read_bytes(d / "anim.gif")));
  EXPECT_FALSE(compressor::gif_is_animated(read_bytes(d / "still.gif")));
  EXPECT_TRUE(compressor::webp_is_animated(read_bytes(d / "anim.webp")));
  EXPECT_TRUE(compressor::is_animated(read_bytes(d / "anim.webp")));
  EXPECT_FALSE(compressor::webp_is_animated(read_bytes(d / "still.webp")));
  EXPECT_FALSE(compressor::is_animated(read_bytes(d / "source.png")));

  // The first frame, or a refusal, as the caller chooses.
  EXPECT_EQ(max_difference(decode("anim.gif", Channels::rgb),
                           compressor::decode_png(read_bytes(d / "first.png"), Channels::rgb)),
            0);
  // The choice has to be spelled out here: decode_webp refuses an animation when called without
  // it, as the last block of this test shows, while decode_image without it returns the first
  // frame.
  const Image webp_first =
      compressor::decode_webp(read_bytes(d / "anim.webp"), Channels::rgb, Animation::first_frame);
  EXPECT_EQ(max_difference(webp_first, compressor::decode_png(read_bytes(d / "source.png"), Channels::rgb)), 0);
  // ADD_FAILURE doesn't end the test, so the second format is tried even when the first one
  // wrongly decodes.
  for (const auto& [name, message] : {std::pair{"anim.gif", "gif decode: the image is animated"},
                                      std::pair{"anim.webp", "webp decode: the image is animated"}}) {
    try {
      compressor::decode_image(read_bytes(d / name), Channels::rgb, Animation::refuse);
      ADD_FAILURE() << name << " decoded";
    } catch (const ImageError& e) {
      EXPECT_STREQ(e.what(), message);
    }
  }
  try {
    compressor::decode_webp(read_bytes(d / "anim.webp"), Channels::rgb);
    ADD_FAILURE() << "decoded";
  } catch (const ImageError& e) {
    EXPECT_STREQ(e.what(), "webp decode: the image is animated");
  }
}

// A JPEG XL animation gives its first frame too, or is refused.
TEST_F(Animations, AnimatedJxlGivesItsFirstFrame) {
  Image second = testing_support::make_picture(64, 48, 3);
  for (std::uint8_t& v : second.pixels) v = static_cast<std::uint8_t>(255 - v);
  write_bytes(dir_ / "second.png", testing_support::encode_png(second));
  const fs::path& d = dir_.path();
  ASSERT_NO_FATAL_FAILURE(tool({"convert", "-delay", "10", "source.png", "second.png", "-colors", "64", "anim.gif"}, d));
  ASSERT_NO_FATAL_FAILURE(tool({"convert", "anim.gif[0]", "PNG24:first.png"}, d));
  // Distance 0 is lossless, so the first frame must equal first.png exactly. The JPEG XL is made
  // from the GIF, which passes on its frames.
  ASSERT_NO_FATAL_FAILURE(tool({"cjxl", "--quiet", "anim.gif", "anim.jxl", "-d", "0"}, d));
  EXPECT_EQ(max_difference(decode("anim.jxl", Channels::rgb),
                           compressor::decode_png(read_bytes(d / "first.png"), Channels::rgb)),
            0);
  EXPECT_TRUE(compressor::is_animated(read_bytes(d / "anim.jxl")));
  // Encoded at the default distance, since only the answer about animation is checked and not the
  // pixels.
  ASSERT_NO_FATAL_FAILURE(tool({"cjxl", "--quiet", "first.png", "still.jxl"}, d));
  EXPECT_FALSE(compressor::is_animated(read_bytes(d / "still.jxl")));
  try {
    compressor::decode_image(read_bytes(d / "anim.jxl"), Channels::rgb, Animation::refuse);
    ADD_FAILURE() << "decoded";
  } catch (const ImageError& e) {
    EXPECT_STREQ(e.what(), "jxl decode: the image is animated");
  }
}

using BrokenInputs = InputFixture;

// Cut short or with bytes overwritten, every format gives its own stage's
// ImageError (or, for a byte that changed nothing that matters, an image),
// and libtiff prints nothing.
TEST_F(BrokenInputs, TruncatedAndCorruptFilesGiveTheirStagesError) {
  const fs::path& d = dir_.path();
  ASSERT_NO_FATAL_FAILURE(tool({"convert", "source.png", "-colors", "64", "in.gif"}, d));
  ASSERT_NO_FATAL_FAILURE(tool({"convert", "source.png", "-compress", "zip", "in.tif"}, d));
  // A second TIFF with another compression, so that errors raised in libtiff's JPEG codec are
  // covered as well as those of deflate.
  ASSERT_NO_FATAL_FAILURE(tool({"convert", "source.png", "-compress", "jpeg", "jpeg.tif"}, d));
  ASSERT_NO_FATAL_FAILURE(tool({"heif-enc", "-q", "50", "source.png", "-o", "in.heic"}, d));
  ASSERT_NO_FATAL_FAILURE(tool({"heif-enc", "-A", "-q", "50", "source.png", "-o", "in.avif"}, d));
  ASSERT_NO_FATAL_FAILURE(tool({"cwebp", "-quiet", "source.png", "-o", "in.webp"}, d));
  ASSERT_NO_FATAL_FAILURE(tool({"cjxl", "--quiet", "source.png", "in.jxl"}, d));
  // Each file is paired with the prefix its errors have to start with. HEIC reports itself as
  // "heif", although its format name is "heic".
  const std::pair<const char*, const char*> files[] = {
      {"in.gif", "gif decode: "},   {"in.tif", "tiff decode: "},  {"jpeg.tif", "tiff decode: "},
      {"in.heic", "heif decode: "}, {"in.avif", "avif decode: "}, {"in.webp", "webp decode: "},
      {"in.jxl", "jxl decode: "}};
  for (const auto& [name, stage] : files) {
    const std::vector<std::uint8_t> whole = read_bytes(d / name);
    // With must set, decoding has to fail; without it an image is accepted too, but an ImageError
    // still has to start with the right stage. name and stage are captured by copies of their own
    // because they are structured bindings, which not every compiler lets a lambda capture
    // directly.
    const auto expect_refused = [&, name = name, stage = stage](const std::vector<std::uint8_t>& bytes,
                                                                 const std::string& how, bool must) {
      // gtest allows one stderr capture at a time, so each one has to be closed by
      // GetCapturedStderr before the next call starts.
      testing::internal::CaptureStderr();
      try {
        compressor::decode_image(bytes, Channels::keep_alpha);
        EXPECT_FALSE(must) << name << " " << how << " decoded";
      } catch (const ImageError& e) {
        // rfind with position 0 looks at the start of the text only. It returns 0 when the message
        // begins with the stage and npos otherwise.
        EXPECT_EQ(std::string(e.what()).rfind(stage, 0), 0u) << name << " " << how << ": " << e.what();
      }
      // libtiff's messages go into the error; dav1d and libjxl print their
      // own, which no API turns off.
      const std::string printed = testing::internal::GetCapturedStderr();
      if (std::string_view(stage) == "tiff decode: ") {
        EXPECT_EQ(printed, "") << name << " " << how;
      }
    };
    // 16 bytes must still be enough to recognise each format; otherwise the error would start with
    // the general "decode: " and not with the stage. The other cuts keep a quarter, a half and
    // three quarters of the file.
    for (const std::size_t keep : {std::size_t{16}, whole.size() / 4, whole.size() / 2, whole.size() * 3 / 4}) {
      expect_refused({whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(keep)},
                     "cut to " + std::to_string(keep), true);
    }
    // Overwritten runs of bytes past the signature: a clear error or an image.
    for (std::size_t at = 12; at + 8 < whole.size(); at += whole.size() / 23 + 1) {
      // A new copy for each position, so only one run of 8 bytes is damaged at a time. The step
      // spreads the runs over the file: 2300 bytes give a step of 101 and 23 positions, from 12 to
      // 2234. The + 1 keeps the step above 0 for a file shorter than 23 bytes.
      std::vector<std::uint8_t> corrupt = whole;
      std::fill(corrupt.begin() + static_cast<std::ptrdiff_t>(at), corrupt.begin() + static_cast<std::ptrdiff_t>(at + 8),
                0xA5);
      expect_refused(corrupt, "overwritten at " + std::to_string(at), false);
    }
  }
}

// What the TIFF decoder does not read is refused by name.
TEST_F(BrokenInputs, TiffLayoutsNotReadAreNamed) {
  // The whole message is compared, so the user learns which property of the file is the obstacle.
  // Photometric value 8 is TIFF's code for CIE L*a*b*, which the first command produces.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"convert", "source.png", "-colorspace", "Lab", "in.tif"},
       "tiff decode: photometric interpretation 8 is not read"},
      {{"convert", "source.png", "-define", "quantum:format=floating-point", "-depth", "32", "in.tif"},
       "tiff decode: only unsigned integer samples are read"},
  };
  for (const auto& [make, message] : cases) {
    // Each round overwrites in.tif from the round before, so a failed tool must end the test or
    // the old file would be decoded again.
    ASSERT_NO_FATAL_FAILURE(tool(make, dir_.path()));
    try {
      decode("in.tif", Channels::rgb);
      ADD_FAILURE() << message;
    } catch (const ImageError& e) {
      EXPECT_EQ(e.what(), message);
    }
  }
}

// The size is checked before anything is allocated for the pixels.
TEST_F(BrokenInputs, HugeSizesAreRefusedBeforeDecoding) {
  // A GIF screen of 65535x65535 with a 1x1 frame.
  const std::vector<std::uint8_t> gif = {'G', 'I', 'F', '8', '9', 'a', 0xff, 0xff, 0xff, 0xff, 0x80, 0, 0,
                                         0, 0, 0, 255, 255, 255, ',', 0, 0, 0, 0, 1, 0, 1, 0, 0, 2, 2, 0x44, 0x01, 0,
                                         ';'};
  try {
    compressor::decode_image(gif, Channels::rgb);
    ADD_FAILURE() << "decoded";
  } catch (const ImageError& e) {
    // It is the screen that counts, not the 1x1 frame. 65535 * 65535 is 4294836225 pixels, about
    // 24 times the limit and over 12 GB at three bytes each.
    EXPECT_STREQ(e.what(), "gif decode: image of 65535x65535 pixels exceeds the limit of 178956970 pixels");
  }
  ASSERT_NO_FATAL_FAILURE(tool({"convert", "source.png", "in.tif"}, dir_.path()));
  // Tags 256 and 257 are a TIFF's width and height. tiffset changes the directory only, so the
  // file still holds the strips of a 64x48 picture while claiming 20000x20000.
  ASSERT_NO_FATAL_FAILURE(tool({"tiffset", "-s", "256", "20000", "in.tif"}, dir_.path()));
  // Both tags are needed: 20000 * 48 is 960000 pixels and within the limit, while 20000 * 20000 is
  // 400000000 and above it.
  ASSERT_NO_FATAL_FAILURE(tool({"tiffset", "-s", "257", "20000", "in.tif"}, dir_.path()));
  try {
    decode("in.tif", Channels::rgb);
    ADD_FAILURE() << "decoded";
  } catch (const ImageError& e) {
    EXPECT_STREQ(e.what(), "tiff decode: image of 20000x20000 pixels exceeds the limit of 178956970 pixels");
  }
}

}  // namespace
