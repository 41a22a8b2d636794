// SPDX-License-Identifier: BSD-3-Clause
// Results in another format than the source's: names, pixels, alpha, colour
// profile, orientation, the size rule, and the choice among several formats.

#include <compressor/ImageCompressor.hpp>

#include <gtest/gtest.h>
#include <lcms2.h>
#include <webp/demux.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "Crafted.hpp"
#include "TestSupport.hpp"
#include "codecs/Effort.hpp"
#include "codecs/Formats.hpp"
#include "metadata/Metadata.hpp"
#include "metric/Ssimulacra2.hpp"

namespace {

namespace fs = std::filesystem;
using compressor::Channels;
using compressor::CompressOptions;
using compressor::Image;
using compressor::ImageCompressor;
using compressor::ImageFormat;
using compressor::Path;
using testing_support::read_bytes;
using testing_support::ScratchDir;
using testing_support::write_bytes;


// The colour profile a WebP carries (the decoder does not hand it over).
std::vector<std::uint8_t> webp_profile(const std::vector<std::uint8_t>& bytes) {
  // This is a view of the caller's bytes and not a copy, so they must outlive the demuxer. The
  // result is empty both for data that cannot be parsed and for a WebP with no profile.
  const WebPData data{bytes.data(), bytes.size()};
  std::unique_ptr<WebPDemuxer, void (*)(WebPDemuxer*)> demux(WebPDemux(&data), WebPDemuxDelete);
  WebPChunkIterator chunk;
  std::vector<std::uint8_t> icc;
  // Chunks are counted from 1, so this asks for the first profile. The iterator is released only
  // when the lookup succeeded, and after the bytes have been copied out of it.
  if (demux && WebPDemuxGetChunk(demux.get(), "ICCP", 1, &chunk)) {
    icc.assign(chunk.chunk.bytes, chunk.chunk.bytes + chunk.chunk.size);
    WebPDemuxReleaseChunkIterator(&chunk);
  }
  return icc;
}

// The X of a profile's red colorant: Display P3's is 0.515, sRGB's 0.436.
double red_x(const std::vector<std::uint8_t>& icc) {
  cmsHPROFILE profile = cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
  // Returns 0 for a profile that cannot be read or that lacks the tag. Two unreadable profiles
  // would therefore compare as equal, so a caller must also check that one of the values is
  // plausible.
  if (!profile) return 0;
  const auto* red = static_cast<const cmsCIEXYZ*>(cmsReadTag(profile, cmsSigRedColorantTag));
  // The tag's memory belongs to the profile, so the value is copied out before the profile is
  // closed.
  const double x = red ? red->X : 0;
  cmsCloseProfile(profile);
  return x;
}

// AVIF and JPEG XL go to their own decoders and the other formats through the general one. Alpha
// is kept in each case, so the channel count of the result tells whether the file had
// transparency.
Image decode_as(ImageFormat format, const std::vector<std::uint8_t>& bytes) {
  switch (format) {
    case ImageFormat::avif: return compressor::decode_avif(bytes, Channels::keep_alpha);
    case ImageFormat::jxl: return compressor::decode_jxl(bytes, Channels::keep_alpha);
    default: return compressor::decode_image(bytes, Channels::keep_alpha);
  }
}

// Flat rectangles: a graphic, translucent where it has alpha.
Image graphic(std::uint32_t width, std::uint32_t height, int channels) {
  Image image;
  image.width = width;
  image.height = height;
  image.channels = channels;
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Numbers the quarters 0 to 3, left to right and then top to bottom. In a 50x30 image the
      // pixel (30, 20) gives 1 + 2 = 3, the fully transparent colour; (10, 20) gives 2, the half
      // transparent one.
      const int quadrant = (x < width / 2 ? 0 : 1) + (y < height / 2 ? 0 : 2);
      const std::uint8_t colours[4][4] = {{230, 30, 30, 255}, {30, 200, 60, 255}, {20, 40, 220, 128}, {250, 250, 250, 0}};
      // Copies the first three or four bytes of the colour, so a three-channel image gets the same
      // colours without their alpha.
      image.pixels.insert(image.pixels.end(), colours[quadrant], colours[quadrant] + channels);
    }
  }
  return image;
}

// Fine noise over the picture, as a photo has: a PNG of it is larger than
// any lossy form, so every format pays.
Image noisy(Image image) {
  // A fixed seed makes the noise the same in each run, so sizes and scores do not vary between
  // runs. The arithmetic is unsigned, where overflow simply wraps.
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < image.pixels.size(); ++i) {
    // Every fourth byte of a four-channel image is alpha, which stays free of noise.
    if (image.channels == 4 && i % 4 == 3) continue;
    state = state * 1103515245u + 12345u;
    // The sum cannot overflow a byte: 255 * 7 / 8 is 223, and the noise adds at most 255 / 8 = 31,
    // giving 254.
    image.pixels.data()[i] = static_cast<std::uint8_t>(image.pixels.data()[i] * 7 / 8 + (state >> 24) / 8);
  }
  return image;
}

// Has no fake pngquant, as most results here are made by the built-in encoders. Generated names
// cannot be predicted, so tests send output to an empty directory and let only_result find the
// file.
class FormatStep : public testing::Test {
 protected:
  // The one file a run left in `where` beside the inputs.
  fs::path only_result(const fs::path& where, const std::vector<std::string>& inputs) {
    std::vector<fs::path> found;
    for (const auto& entry : fs::directory_iterator(where)) {
      if (std::find(inputs.begin(), inputs.end(), entry.path().filename().string()) == inputs.end()) {
        found.push_back(entry.path());
      }
    }
    // A function that returns a value cannot use ASSERT, so a wrong count is recorded and the
    // function carries on. With no file found it returns an empty path, and the caller's read then
    // has nothing to open.
    EXPECT_EQ(found.size(), 1u);
    return found.empty() ? fs::path() : found.front();
  }
  // Sets a quality, 80 unless told otherwise. A test that wants a score target instead has to
  // clear it first.
  CompressOptions as(ImageFormat format, int quality = 80) {
    CompressOptions options;
    options.quality = quality;
    options.format = format;
    return options;
  }
  ScratchDir dir;
};

// Each source into each other format: the name gets the format's suffix,
// the pixels come back within the format's loss, and alpha stays.
TEST_F(FormatStep, EachSourceIntoEachFormat) {
  struct Case {
    const char* source;
    ImageFormat format;
    const char* suffix;
    double min_psnr;
  };
  // No case keeps the source's own format, since this test is about conversion.
  const Case cases[] = {
      {"p.png", ImageFormat::webp, ".webp", 26}, {"p.png", ImageFormat::jxl, ".jxl", 26},
      {"p.png", ImageFormat::jpeg, ".jpg", 26},  {"p.png", ImageFormat::avif, ".avif", 26},
      {"j.jpg", ImageFormat::webp, ".webp", 26}, {"j.jpg", ImageFormat::jxl, ".jxl", 26},
      {"j.jpg", ImageFormat::avif, ".avif", 26}, {"a.png", ImageFormat::webp, ".webp", 26},
      {"a.png", ImageFormat::jxl, ".jxl", 26},   {"a.png", ImageFormat::avif, ".avif", 26},
  };
  const Image photo = noisy(testing_support::make_picture(96, 64));
  const Image translucent = noisy(testing_support::make_picture(96, 64, 4));
  for (const Case& c : cases) {
    // A new directory for each case keeps earlier results from being counted by only_result.
    const ScratchDir here;
    const std::string name = c.source;
    const Image& source = name == "a.png" ? translucent : photo;
    // The JPEG source is written at quality 98, so that little of the allowed loss is used up
    // before the conversion starts.
    write_bytes(here / name, name.ends_with(".jpg") ? testing_support::encode_test_jpeg(source, 98)
                                                     : testing_support::encode_png(source));
    ImageCompressor::compress_image(Path((here / name).string()), as(c.format));
    const fs::path result = only_result(here.path(), {name});
    const std::string stem = name.substr(0, name.find('.'));
    EXPECT_TRUE(result.filename().string().starts_with(stem + "_")) << result;
    EXPECT_TRUE(result.filename().string().ends_with(std::string("_compressed") + c.suffix)) << result;
    const Image back = decode_as(c.format, read_bytes(result));
    ASSERT_EQ(back.width, 96u);
    ASSERT_EQ(back.height, 64u);
    // JPEG has no alpha channel, so a translucent source would come back with three channels from
    // it.
    const bool alpha = name == "a.png" && c.format != ImageFormat::jpeg;
    // Must hold before the loops below, which step through the pixels four bytes at a time.
    ASSERT_EQ(back.channels, alpha ? 4 : 3) << name << " " << c.suffix;
    // If alpha was lost, the result is compared with the source's bare colours, so that both
    // images have the same number of channels.
    const Image expected = alpha || source.channels == 3 ? source : testing_support::drop_alpha(source);
    EXPECT_GT(testing_support::psnr(back, expected), c.min_psnr) << name << " " << c.suffix;
    if (alpha) {
      // Alpha within a few levels everywhere.
      int worst = 0;
      for (std::size_t i = 3; i < back.pixels.size(); i += 4) {
        // Both bytes are widened to int first, so that the difference can be negative before abs
        // is taken.
        worst = std::max(worst, std::abs(int{back.pixels[i]} - int{source.pixels[i]}));
      }
      EXPECT_LE(worst, 12) << name << " " << c.suffix;
    }
  }
}

TEST_F(FormatStep, OrientationIsAppliedAndTheProfileKept) {
  Image source = testing_support::make_picture(60, 40);
  // Orientation 6 calls for a quarter turn, so the stored 60x40 picture has to come back as 40x60.
  source.metadata.exif = compressor::orientation_only_exif(6);
  source.icc_profile = read_bytes(fs::path(IMGSLIM_TEST_DATA) / "DisplayP3.icc");
  write_bytes(dir / "o.jpg", testing_support::encode_test_jpeg(source, 95));
  for (ImageFormat format : {ImageFormat::webp, ImageFormat::jxl, ImageFormat::avif}) {
    const ScratchDir out;
    CompressOptions options = as(format);
    options.output = Path(out.path().string());
    ImageCompressor::compress_image(Path((dir / "o.jpg").string()), options);
    const std::vector<std::uint8_t> bytes = read_bytes(only_result(out.path(), {}));
    const Image back = decode_as(format, bytes);
    EXPECT_EQ(back.width, 40u);
    EXPECT_EQ(back.height, 60u);
    if (format == ImageFormat::webp) {
      // The profile has to survive byte for byte. It is read from the container, because the WebP
      // decoder does not pass it on.
      EXPECT_EQ(webp_profile(bytes), source.icc_profile);
    } else if (format == ImageFormat::avif) {
      EXPECT_EQ(back.icc_profile, source.icc_profile);
    } else {
      // JPEG XL gives back a profile of its own making for the same colours.
      EXPECT_NEAR(red_x(back.icc_profile), red_x(source.icc_profile), 0.005);
      // Shows that the source profile was read and is a wide one. Without this, two unreadable
      // profiles would both give 0 and pass the comparison above.
      EXPECT_GT(red_x(source.icc_profile), 0.5);
    }
    // The pixels are upright: nothing may turn them again.
    EXPECT_TRUE(back.metadata.exif.empty() || compressor::exif_orientation(back.metadata.exif) == 1);
  }
}

// A result that is not smaller than its source is not written, with a
// warning; only an output file named with force takes it.
TEST_F(FormatStep, AResultNoSmallerThanItsSourceIsNotWritten) {
  // At quality 5 the source is already tiny, so a WebP made at quality 100 comes out larger.
  write_bytes(dir / "q.jpg", testing_support::encode_test_jpeg(testing_support::make_picture(64, 64), 5));
  compressor::BatchOptions batch;
  batch.compress = as(ImageFormat::webp, 100);
  std::vector<std::string> warnings;
  batch.on_warning = [&](std::string_view w) { warnings.emplace_back(w); };
  // A batch does not throw for such a file: it counts it as skipped and passes the reason to
  // on_warning.
  const compressor::BatchSummary summary = ImageCompressor::compress_batch({Path((dir / "q.jpg").string())}, batch);
  EXPECT_EQ(summary.skipped, 1u);
  EXPECT_EQ(testing_support::list_names(dir.path()), std::vector<std::string>{"q.jpg"});
  ASSERT_EQ(warnings.size(), 1u);
  const std::size_t size = fs::file_size(dir / "q.jpg");
  EXPECT_TRUE(warnings[0].starts_with("\"" + (dir / "q.jpg").string() + "\": the webp lossy result (")) << warnings[0];
  // The end of the text must give the source's exact size. The result's size varies with the
  // encoder, so the two ends of the message are compared without it.
  EXPECT_TRUE(warnings[0].ends_with(" bytes) is not smaller than the source (" + std::to_string(size) +
                                    " bytes); nothing was written"))
      << warnings[0];

  // The same batch is run again with both conditions met, force and a named output file. The
  // larger result is now written, and without a warning.
  batch.compress.force = true;
  batch.compress.output = Path((dir / "named.webp").string());
  warnings.clear();
  ImageCompressor::compress_batch({Path((dir / "q.jpg").string())}, batch);
  EXPECT_TRUE(warnings.empty());
  EXPECT_GT(fs::file_size(dir / "named.webp"), size);
}

TEST_F(FormatStep, LosslessJpegXlGivesBackTheIdenticalJpeg) {
  const std::vector<std::uint8_t> jpeg = testing_support::encode_test_jpeg(testing_support::make_picture(120, 80), 90);
  write_bytes(dir / "l.jpg", jpeg);
  CompressOptions options = as(ImageFormat::jxl);
  options.lossless = true;
  options.output = Path((dir / "l.jxl").string());
  ImageCompressor::compress_image(Path((dir / "l.jpg").string()), options);
  // Compares the JPEG file's bytes, not its pixels: the JPEG XL has to hold enough to rebuild the
  // original file exactly. A lossless encoding of the decoded pixels would not pass.
  EXPECT_EQ(compressor::reconstruct_jpeg_from_jxl(read_bytes(dir / "l.jxl")), jpeg);
}

TEST_F(FormatStep, LosslessKeepsEveryPixel) {
  const Image source = graphic(50, 30, 4);
  write_bytes(dir / "g.png", testing_support::encode_png(source));
  // AVIF is not among the formats held to exact pixels here.
  for (ImageFormat format : {ImageFormat::webp, ImageFormat::jxl}) {
    const ScratchDir out;
    CompressOptions options = as(format);
    options.lossless = true;
    options.output = Path(out.path().string());
    ImageCompressor::compress_image(Path((dir / "g.png").string()), options);
    const Image back = decode_as(format, read_bytes(only_result(out.path(), {})));
    ASSERT_EQ(back.channels, 4);
    // Colours under fully transparent pixels may go; the rest is exact.
    for (std::size_t i = 0; i < back.pixels.size(); i += 4) {
      // The last quarter of the graphic has alpha 0, and an encoder may change colours that nobody
      // can see. Half transparent pixels must still match in all four bytes.
      if (source.pixels[i + 3] == 0) continue;
      ASSERT_TRUE(std::equal(back.pixels.begin() + i, back.pixels.begin() + i + 4, source.pixels.begin() + i)) << i;
    }
  }
}

// auto at one quality: the smallest of the formats listed, each made as on
// its own for the score JPEG reaches at that quality.
TEST_F(FormatStep, AutoWritesTheSmallestOfTheFormatsListedAtJpegsLook) {
  write_bytes(dir / "s.jpg", testing_support::encode_test_jpeg(testing_support::make_picture(160, 120), 97));
  // Scores are taken against the decoded source file, which is what the compressor sees, and not
  // against the picture it was made from.
  const Image source = compressor::decode_jpeg(read_bytes(dir / "s.jpg"));
  const ScratchDir at_80;
  CompressOptions jpeg = as(ImageFormat::jpeg);
  jpeg.output = Path(at_80.path().string());
  ImageCompressor::compress_image(Path((dir / "s.jpg").string()), jpeg);
  // The score that a quality 80 JPEG reaches on this image. It serves as the common target below,
  // so that formats are compared at the same look instead of the same quality number.
  const double look =
      compressor::ssimulacra2(source, compressor::decode_jpeg(read_bytes(only_result(at_80.path(), {}))));
  std::vector<std::pair<std::uintmax_t, std::string>> sizes;
  for (ImageFormat format : {ImageFormat::webp, ImageFormat::jxl, ImageFormat::jpeg}) {
    const ScratchDir out;
    CompressOptions options = as(format);
    // The quality of 80 set by the helper is cleared, because the target takes its place.
    options.quality = {};
    options.target = look;
    options.output = Path(out.path().string());
    ImageCompressor::compress_image(Path((dir / "s.jpg").string()), options);
    const fs::path result = only_result(out.path(), {});
    sizes.emplace_back(fs::file_size(result), result.extension().string());
  }
  const ScratchDir out;
  // Here the quality of 80 stays set and no target is given: the automatic choice has to work out
  // the JPEG score for itself and arrive at the same files.
  CompressOptions options = as(ImageFormat::automatic);
  options.formats = {ImageFormat::webp, ImageFormat::jxl, ImageFormat::jpeg};
  options.output = Path(out.path().string());
  ImageCompressor::compress_image(Path((dir / "s.jpg").string()), options);
  const fs::path result = only_result(out.path(), {});
  // Pairs compare by size first and by suffix second, so two formats of equal size are told apart
  // by the alphabet.
  const auto smallest = *std::min_element(sizes.begin(), sizes.end());
  EXPECT_EQ(fs::file_size(result), smallest.first);
  EXPECT_EQ(result.extension().string(), smallest.second);
}

// The report names the JPEG encoder that made the result: mozjpeg at a
// fixed quality unless jpegli is asked for; with a goal, the one kept, whose
// fixed-quality output is the result.
TEST_F(FormatStep, TheReportNamesTheJpegEncoder) {
  write_bytes(dir / "s.png", testing_support::encode_png(noisy(testing_support::make_picture(160, 120))));
  // Makes one result in its own directory and returns its report and bytes. The options are taken
  // by value, so setting the output does not alter the caller's copy.
  const auto run = [&](CompressOptions options) {
    const ScratchDir out;
    options.output = Path(out.path().string());
    const std::vector<compressor::FileReport> reports =
        ImageCompressor::compress_image_with_report(Path((dir / "s.png").string()), options);
    EXPECT_EQ(reports.size(), 1u);
    // If the report is missing, an empty one stands in, so that the failure is recorded without
    // reading past the end of the list.
    return std::make_pair(reports.empty() ? compressor::FileReport{} : reports.front(),
                          read_bytes(only_result(out.path(), {})));
  };
  CompressOptions fixed = as(ImageFormat::jpeg, 70);
  EXPECT_EQ(run(fixed).first.encoding, "jpeg mozjpeg");
  fixed.jpeg_encoder = compressor::JpegEncoder::jpegli;
  EXPECT_EQ(run(fixed).first.encoding, "jpeg jpegli");
  CompressOptions goal = as(ImageFormat::jpeg);
  goal.quality = {};
  goal.target = 70;
  const auto [report, bytes] = run(goal);
  // With a target the quality is found by the encoder search, so the report has to state it; the
  // rerun below depends on it.
  ASSERT_TRUE(report.quality);
  ASSERT_TRUE(report.encoding == "jpeg mozjpeg" || report.encoding == "jpeg jpegli") << report.encoding;
  // Repeats the encoding without a target, at the reported quality and with the reported encoder.
  // Equal bytes prove that both entries of the report describe the file that was written.
  CompressOptions again = as(ImageFormat::jpeg, *report.quality);
  again.jpeg_encoder =
      report.encoding == "jpeg jpegli" ? compressor::JpegEncoder::jpegli : compressor::JpegEncoder::mozjpeg;
  EXPECT_EQ(run(again).second, bytes);
}

// With a PNG among the formats pngquant runs in a private folder beside the
// result, which goes with it.
TEST_F(FormatStep, PngquantLeavesNothingBehind) {
  testing_support::FakePngquant pngquant("copy");
  write_bytes(dir / "c.jpg", testing_support::encode_test_jpeg(testing_support::make_picture(40, 30), 90));
  write_bytes(dir / "g.png", testing_support::encode_png(graphic(40, 30, 3)));
  CompressOptions options = as(ImageFormat::png);
  options.force = true;
  options.output = Path((dir / "out").string());
  ImageCompressor::compress_image(Path((dir / "c.jpg").string()), options);
  // The second run lets pngquant's PNG compete with a WebP. Private folders must be removed
  // whichever of the two is kept.
  options.format = ImageFormat::automatic;
  options.formats = {ImageFormat::webp, ImageFormat::png};
  ImageCompressor::compress_image(Path((dir / "g.png").string()), options);
  for (const std::string& name : testing_support::list_names(dir / "out")) {
    // Private folders are recognised by this prefix. If the prefix changes, this check has to
    // follow, or it would pass without testing anything.
    EXPECT_FALSE(name.starts_with(".imgslim-")) << name;
  }
  // The JPEG's pixels, written as a PNG, are what pngquant read.
  const Image read = compressor::decode_png(pngquant.last_input(), Channels::keep_alpha);
  EXPECT_EQ(read.width, 40u);
  EXPECT_EQ(read.height, 30u);
}

TEST_F(FormatStep, OutputFilesMustBeNamedAsTheFormatNamesThem) {
  write_bytes(dir / "p.png", testing_support::encode_png(graphic(20, 20, 3)));
  // Each entry holds both the file to ask for and the error expected. The part before the colon is
  // the file name, and the test puts quotes around it to rebuild the message: x.webp: becomes
  // "x.webp":.
  const std::pair<ImageFormat, std::string> cases[] = {
      {ImageFormat::avif, "x.webp: Inconsistent output file format with the format asked (avif)"},
      {ImageFormat::jpeg, "x.png: Inconsistent output file format with the format asked (jpeg)"},
      {ImageFormat::automatic, "x.webp: An output file cannot be named when the format is chosen for each image"},
  };
  for (const auto& [format, message] : cases) {
    CompressOptions options = as(format);
    const std::string file = message.substr(0, message.find(':'));
    options.output = Path((dir / file).string());
    try {
      ImageCompressor::compress_image(Path((dir / "p.png").string()), options);
      ADD_FAILURE() << message;
    } catch (const compressor::CompressError& e) {
      EXPECT_EQ(e.kind(), compressor::ErrorKind::InvalidValue);
      EXPECT_EQ(std::string(e.what()), "\"" + message.substr(0, message.find(':')) + "\"" +
                                           message.substr(message.find(':')));
    }
  }
  CompressOptions options = as(ImageFormat::webp);
  // Asking for a WebP through the older flag and naming a format at the same time is refused, even
  // when both mean WebP.
  options.webp = true;
  EXPECT_THROW(ImageCompressor::compress_image(Path((dir / "p.png").string()), options), compressor::CompressError);
  // All the refused calls above leave the directory as it was.
  EXPECT_EQ(testing_support::list_names(dir.path()), std::vector<std::string>{"p.png"});
}

TEST_F(FormatStep, AnAnimatedPngIsRefused) {
  // Both frames have the same size but different content, so the file is a real animation and not
  // a still image stored twice.
  const Image first = testing_support::make_picture(30, 20);
  const Image second = graphic(30, 20, 3);
  write_bytes(dir / "anim.png", testing_support::animated_png(first, second));
  try {
    // Refused with an error, not a warning, because keeping the first frame alone would lose
    // content.
    ImageCompressor::compress_image(Path((dir / "anim.png").string()), as(ImageFormat::webp));
    ADD_FAILURE() << "no error";
  } catch (const compressor::ImageError& e) {
    EXPECT_EQ(std::string(e.what()), "\"" + (dir / "anim.png").string() +
                                         "\": an animated PNG cannot be made into another format; only its first "
                                         "frame would be kept");
  }
  EXPECT_EQ(testing_support::list_names(dir.path()), std::vector<std::string>{"anim.png"});
}

// The bytes call makes the same formats from the decoded pixels.
// One effort scale for every encoder: its ends differ in each encoder's
// setting, run from quick to thorough, and 3 is each encoder's measured
// default (for aom speed 5 with its search trimmed, between 6 and plain 5).
TEST(Effort, OneTableFromQuickToThorough) {
  const compressor::EncoderEfforts& quick = compressor::encoder_efforts(1);
  const compressor::EncoderEfforts& middle = compressor::encoder_efforts(3);
  const compressor::EncoderEfforts& thorough = compressor::encoder_efforts(5);
  // For aom a higher speed means less work, so this comparison runs the other way from those of
  // the other encoders.
  EXPECT_GT(quick.aom_speed, thorough.aom_speed);
  EXPECT_LT(quick.webp_method, thorough.webp_method);
  EXPECT_LT(quick.webp_lossless_level, thorough.webp_lossless_level);
  EXPECT_LT(quick.jxl_effort, thorough.jxl_effort);
  EXPECT_LT(quick.png_effort, thorough.png_effort);
  EXPECT_EQ(middle.aom_speed, 5);
  EXPECT_TRUE(middle.aom_trimmed);
  // Efforts 3 and 4 share aom's speed and differ there in the trimmed search alone, so both fields
  // must be checked to tell them apart.
  EXPECT_EQ(compressor::encoder_efforts(4).aom_speed, 5);
  EXPECT_FALSE(compressor::encoder_efforts(4).aom_trimmed);
  EXPECT_GT(compressor::encoder_efforts(2).aom_speed, middle.aom_speed);
  EXPECT_EQ(middle.webp_method, 6);
  EXPECT_EQ(middle.webp_lossless_level, 6);
  EXPECT_EQ(middle.jxl_effort, 7);
  EXPECT_EQ(middle.png_effort, 3);
  // 0 and 6 lie just outside the range at either end, which catches an index that is off by one.
  for (const int bad : {0, 6, -1}) {
    try {
      compressor::encoder_efforts(bad);
      ADD_FAILURE() << bad;
    } catch (const compressor::CompressError& e) {
      EXPECT_EQ(e.kind(), compressor::ErrorKind::InvalidValue);
      EXPECT_EQ(std::string(e.what()), "effort " + std::to_string(bad) + " is not 1 to 5");
    }
  }
}

// What aom is told beside the speed, by effort and kind of image: only the
// default effort trims aom's search, and only tune iq is undone in part.
TEST(Effort, AomOptionsByEffortAndKind) {
  using Options = std::vector<std::pair<std::string, std::string>>;
  // The options are compared as an ordered list, so the order of these entries is part of what is
  // tested.
  const Options cuts{{"min-partition-size", "8"}, {"enable-1to4-partitions", "0"}, {"enable-flip-idtx", "0"},
                     {"enable-rect-tx", "0"}, {"enable-intrabc", "0"}};
  // Graphics are coded as screen content, on blocks of at least 16x16.
  const Options graphic_cuts{{"min-partition-size", "16"}, {"enable-1to4-partitions", "0"},
                             {"enable-flip-idtx", "0"},     {"enable-rect-tx", "0"},
                             {"enable-intrabc", "0"},       {"tune-content", "screen"}};
  // Added whenever tune iq is in use, at each effort tested with it, and after the cuts when there
  // are any.
  const Options iq{{"sharpness", "0"}, {"quant-b-adapt", "1"}};
  // The first list is taken by value and extended, so the shared lists stay unchanged for the
  // cases that follow.
  const auto join = [](Options a, const Options& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  Options iq_graphic = iq;
  // Graphics under tune iq get this one entry more than photos do.
  iq_graphic.emplace_back("deltaq-mode", "0");
  struct Case {
    int effort;
    bool tune_iq;
    bool graphic;
    Options expected;
  };
  // Effort 3 is tried with all four combinations of tuning and kind. The other rows show that the
  // cuts vanish elsewhere: effort 2 without tuning gives an empty list, and effort 5 on a graphic
  // gives the three tuning entries but no "tune-content".
  const std::vector<Case> cases{
      {3, true, false, join(cuts, iq)},
      {3, true, true, join(graphic_cuts, iq_graphic)},
      {3, false, false, cuts},
      {3, false, true, graphic_cuts},
      {4, true, false, iq},
      {4, true, true, iq_graphic},
      {2, false, false, {}},
      {5, true, true, iq_graphic},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(compressor::aom_options(compressor::encoder_efforts(c.effort), c.tune_iq, c.graphic), c.expected)
        << "effort " << c.effort << " tune iq " << c.tune_iq << " graphic " << c.graphic;
  }
}

// The default effort is 3: naming it changes no byte; the ends give other
// bytes, each a good image; a bad one fails before any work.
TEST(Effort, TheBytesCallTakesIt) {
  const std::vector<std::uint8_t> input = testing_support::encode_png(noisy(testing_support::make_picture(96, 64)));
  const Image source = compressor::decode_png(input, Channels::rgb);
  for (const char* format : {"WEBP", "AVIF", "JXL"}) {
    compressor::BytesOptions options;
    options.output_format = format;
    // Made before an effort is set, this is the reference for the unnamed default. The comparison
    // needs encoders that give the same bytes for the same input.
    const std::vector<std::uint8_t> plain = ImageCompressor::compress_image_from_bytes(input, options);
    options.effort = 3;
    EXPECT_EQ(ImageCompressor::compress_image_from_bytes(input, options), plain) << format;
    options.effort = 1;
    const std::vector<std::uint8_t> quick = ImageCompressor::compress_image_from_bytes(input, options);
    options.effort = 5;
    const std::vector<std::uint8_t> thorough = ImageCompressor::compress_image_from_bytes(input, options);
    // The two ends must differ, or the effort would not be reaching the encoder. Sizes are not
    // compared, since a more thorough run need not give a smaller lossy file.
    EXPECT_NE(quick, thorough) << format;
    const ImageFormat as = std::string(format) == "WEBP"   ? ImageFormat::webp
                           : std::string(format) == "AVIF" ? ImageFormat::avif
                                                           : ImageFormat::jxl;
    for (const auto* bytes : {&quick, &thorough}) {
      const Image back = decode_as(as, *bytes);
      ASSERT_EQ(back.channels, 3) << format;
      EXPECT_GT(testing_support::psnr(back, source), 26.0) << format;
    }
    // 9 is outside the range of 1 to 5, and the bytes call reports it with the same error type as
    // the table does.
    options.effort = 9;
    EXPECT_THROW(ImageCompressor::compress_image_from_bytes(input, options), compressor::CompressError);
  }
}

TEST(FormatBytes, WebpAvifAndJxlFromThePixels) {
  const Image source = testing_support::make_picture(64, 48, 4);
  const std::vector<std::uint8_t> png = testing_support::encode_png(source);
  // The different spellings show that the format name is matched without regard to case.
  for (const auto& [name, format] : {std::pair{"webp", ImageFormat::webp}, std::pair{"Avif", ImageFormat::avif},
                                     std::pair{"JXL", ImageFormat::jxl}}) {
    compressor::BytesOptions options;
    options.output_format = name;
    const std::vector<std::uint8_t> out = ImageCompressor::compress_image_from_bytes(png, options);
    const Image back = decode_as(format, out);
    // The source has four channels, and the result must keep them in each of the three formats.
    EXPECT_EQ(back.channels, 4) << name;
    EXPECT_GT(testing_support::psnr(back, source), 30) << name;
  }
  compressor::BytesOptions options;
  options.output_format = "GIF";
  try {
    ImageCompressor::compress_image_from_bytes(png, options);
    ADD_FAILURE();
  } catch (const compressor::CompressError& e) {
    // The message is compared word for word, so callers that depend on this text keep working.
    EXPECT_EQ(std::string(e.what()), "Unsupported output format. Supported formats are JPEG and PNG.");
  }
  options.output_format = "JXL";
  // As with files, a named format and the webp flag exclude each other, even though JXL alone was
  // accepted above.
  options.webp = true;
  EXPECT_THROW(ImageCompressor::compress_image_from_bytes(png, options), compressor::CompressError);
}

// The target's answer is what the quality it names makes on its own.
TEST(FormatBytes, ATargetIsMetAtTheQualityItReports) {
  const std::vector<std::uint8_t> jpeg =
      testing_support::encode_test_jpeg(testing_support::make_picture(128, 96), 97);
  for (const char* name : {"WEBP", "JXL"}) {
    // A low and a high target make the search settle at different places on the quality scale.
    for (double target : {60.0, 80.0}) {
      compressor::BytesOptions options;
      options.output_format = name;
      options.target = target;
      const compressor::BytesResult result = ImageCompressor::compress_image_from_bytes_with_result(jpeg, options);
      // Both values are optional and are dereferenced below, so the test has to stop here if
      // either is absent.
      ASSERT_TRUE(result.score && result.quality) << name;
      EXPECT_TRUE(result.target_met) << name;
      EXPECT_GE(*result.score, target) << name;
      // The target is removed before the quality is set, so that the second call encodes once at
      // that number instead of searching again. Equal bytes then show that the reported quality
      // belongs to the returned result.
      options.target.reset();
      options.quality = *result.quality;
      EXPECT_EQ(ImageCompressor::compress_image_from_bytes(jpeg, options), result.bytes) << name << " " << target;
    }
  }
}

}  // namespace
