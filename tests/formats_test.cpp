// SPDX-License-Identifier: BSD-3-Clause
#include "codecs/Formats.hpp"
#include "codecs/Jpegli.hpp"

#include <gtest/gtest.h>
#include <lcms2.h>
#include <webp/demux.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <compressor/Errors.hpp>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <utility>

#include "TestSupport.hpp"

namespace {

namespace fs = std::filesystem;
using compressor::Channels;
using compressor::EncodeSettings;
using compressor::ImageFormat;
using compressor::Image;
using testing_support::psnr;
using testing_support::read_bytes;

// Encodes small synthetic pictures and sample photos through the compressor's WebP, AVIF, JPEG XL
// and jpegli paths, decodes the bytes again and compares pixels, profiles, metadata and error
// messages with what went in. Helpers build sources with known properties (few flat colours,
// smooth ramps, grey blocks), and small parsers read codec-specific facts straight from the
// encoded bytes. The parameterised suites run the same checks over WebP, AVIF and JPEG XL, while
// the plain tests pin rules that belong to one codec. The tests share no mutable state, so their
// order does not matter, but several need the fixture files under IMGSLIM_SOURCE_DIR and
// IMGSLIM_TEST_DATA.
Image decode(ImageFormat format, const std::vector<std::uint8_t>& bytes) {
  switch (format) {
    case ImageFormat::webp:
      return compressor::decode_webp(bytes, Channels::keep_alpha);
    case ImageFormat::avif:
      return compressor::decode_avif(bytes, Channels::keep_alpha);
    case ImageFormat::jxl:
      return compressor::decode_jxl(bytes, Channels::keep_alpha);
    default:
      throw std::logic_error("no decoder");
  }
}

// Sets the dimensions only and leaves pixels empty. Callers append exactly width * height *
// channels bytes, or use the result as it is for an image that has no pixels.
Image blank(std::uint32_t width, std::uint32_t height, int channels) {
  Image image;
  image.width = width;
  image.height = height;
  image.channels = channels;
  return image;
}

// A graphic: four flat rectangles of colour, half of them translucent when
// it has alpha.
Image make_graphic(std::uint32_t width, std::uint32_t height, int channels) {
  Image image = blank(width, height, channels);
  for (std::uint32_t y = 0; y < height; ++y) {
    for (std::uint32_t x = 0; x < width; ++x) {
      // Quadrants count left to right, then top to bottom. In a 40x30 image the pixel (25, 20)
      // gives 1 + 2 = 3, the fully transparent near-white.
      const int quadrant = (x < width / 2 ? 0 : 1) + (y < height / 2 ? 0 : 2);
      const std::uint8_t colours[4][4] = {
          {230, 30, 30, 255}, {30, 200, 60, 255}, {20, 40, 220, 128}, {250, 250, 250, 0}};
      // Copies only the first channels bytes of the entry, so an RGB graphic drops the alpha value
      // and still has four distinct colours.
      image.pixels.insert(image.pixels.end(), colours[quadrant], colours[quadrant] + channels);
    }
  }
  return image;
}

// Needs four-channel input, as it picks the bytes at 3, 7, 11 and so on. The result is a
// one-channel image, which lets psnr judge alpha apart from colour.
Image alpha_of(const Image& rgba) {
  Image alpha = blank(rgba.width, rgba.height, 1);
  for (std::size_t i = 3; i < rgba.pixels.size(); i += 4) alpha.pixels.push_back(rgba.pixels[i]);
  return alpha;
}

// Reads and decodes the sample anew on each call, so a test may change its copy without affecting
// another.
Image photo() { return compressor::decode_jpeg(read_bytes(fs::path(IMGSLIM_SOURCE_DIR) / "samples/photo.jpg")); }

// Only the bare pointer is kept, so format_name must refer to null-terminated text that outlives
// the call.
const char* name(ImageFormat format) { return compressor::format_name(format).data(); }

TEST(FormatNames, TableOfNamesAndSuffixes) {
  const struct {
    const char* name;
    ImageFormat format;
    const char* suffix;
  } cases[] = {{"jpeg", ImageFormat::jpeg, ".jpg"},
               {"png", ImageFormat::png, ".png"},
               {"webp", ImageFormat::webp, ".webp"},
               {"avif", ImageFormat::avif, ".avif"},
               {"jxl", ImageFormat::jxl, ".jxl"}};
  for (const auto& c : cases) {
    EXPECT_EQ(compressor::format_from_name(c.name), c.format) << c.name;
    EXPECT_EQ(compressor::format_name(c.format), c.name);
    EXPECT_EQ(compressor::format_suffix(c.format), c.suffix) << c.name;
    // An input suffix of another format must not leak into the output name: a PNG input written as
    // JPEG still gets .jpg.
    EXPECT_EQ(compressor::format_suffix(c.format, ".png"), c.suffix) << c.name;
  }
  // Matching is exact: upper case, a trailing space, a suffix used as a name and the word auto all
  // give nullopt.
  for (const char* unknown : {"", "JPEG", "jpg", "gif", "webp ", "auto", "heic"}) {
    EXPECT_EQ(compressor::format_from_name(unknown), std::nullopt) << unknown;
  }
}

TEST(FormatNames, JpegKeepsTheInputsJpegSuffix) {
  // A JPEG output keeps the input's suffix exactly as spelled, capitals included, so .JPG does not
  // turn into .jpg.
  for (const char* suffix : {".jpeg", ".JPG", ".jpe", ".jfif", ".Jpeg"}) {
    EXPECT_EQ(compressor::format_suffix(ImageFormat::jpeg, suffix), suffix);
  }
  // The whole suffix has to match, which is why .jpgx falls back to .jpg although it begins like a
  // JPEG suffix. An empty suffix falls back too.
  for (const char* suffix : {".png", ".webp", "", ".jpgx"}) {
    EXPECT_EQ(compressor::format_suffix(ImageFormat::jpeg, suffix), ".jpg") << suffix;
  }
  EXPECT_EQ(compressor::format_suffix(ImageFormat::webp, ".jpeg"), ".webp");
}

TEST(FormatScales, QualityMapsOntoEachEncodersScale) {
  // Between 90 and 30 the expected distances rise by 0.09 a point: quality 80 gives 1.0 + 10 *
  // 0.09 = 1.9, and 30 gives 1.0 + 60 * 0.09 = 6.4. The lowest qualities climb more steeply, to 25
  // at zero.
  EXPECT_FLOAT_EQ(compressor::jxl_distance_from_quality(100), 0.0f);
  EXPECT_FLOAT_EQ(compressor::jxl_distance_from_quality(90), 1.0f);
  EXPECT_FLOAT_EQ(compressor::jxl_distance_from_quality(80), 1.9f);
  EXPECT_FLOAT_EQ(compressor::jxl_distance_from_quality(30), 6.4f);
  EXPECT_FLOAT_EQ(compressor::jxl_distance_from_quality(0), 25.0f);
  // The quantizer runs the other way from quality, 0 being finest and 63 coarsest. Quality 80 fits
  // 63 * 0.20 = 12.6, rounded to 13, and 50 fits 31.5, rounded to 32. Below zero the result stays
  // at 63.
  EXPECT_EQ(compressor::avif_quantizer_from_quality(100), 0);
  EXPECT_EQ(compressor::avif_quantizer_from_quality(80), 13);
  EXPECT_EQ(compressor::avif_quantizer_from_quality(50), 32);
  EXPECT_EQ(compressor::avif_quantizer_from_quality(0), 63);
  EXPECT_EQ(compressor::avif_quantizer_from_quality(-5), 63);
}

// AVIF's quality follows JPEG's look: the calibrated points, monotone
// between them, clamped outside 0-100.
TEST(FormatScales, AvifQualityOnJpegsScale) {
  // The entry for 40 lies between calibrated points and checks interpolation: halfway from 35 to
  // 45 is 40. In the photo table, halfway from 21 to 34 is 27.5, which rounds to 28.
  const std::pair<int, int> graphic[] = {{0, 0},   {30, 35}, {50, 45},  {80, 65},  {90, 79},
                                         {95, 85}, {100, 100}, {-3, 0}, {140, 100}, {40, 40}};
  const std::pair<int, int> photo[] = {{0, 0},   {30, 21}, {50, 34},  {80, 53},  {90, 70},
                                       {95, 81}, {100, 100}, {-3, 0}, {140, 100}, {40, 28}};
  for (const auto& [jpeg, avif] : graphic) EXPECT_EQ(compressor::avif_quality_from_jpeg_scale(jpeg, true), avif) << jpeg;
  for (const auto& [jpeg, avif] : photo) EXPECT_EQ(compressor::avif_quality_from_jpeg_scale(jpeg, false), avif) << jpeg;
  for (const bool kind : {false, true}) {
    // Starts at 1 because each step is compared with q - 1. Equal neighbours are allowed, since
    // rounding may give two qualities the same result.
    for (int q = 1; q <= 100; ++q) {
      EXPECT_GE(compressor::avif_quality_from_jpeg_scale(q, kind), compressor::avif_quality_from_jpeg_scale(q - 1, kind))
          << q;
    }
  }
}

TEST(FormatColours, FewColoursCountsAlphaAndStopsAtTheLimit) {
  EXPECT_TRUE(compressor::looks_like_graphic(make_graphic(40, 30, 3)));
  // The limit is inclusive: four colours pass a limit of 4 and fail a limit of 3.
  EXPECT_TRUE(compressor::has_few_colours(make_graphic(40, 30, 4), 4));
  EXPECT_FALSE(compressor::has_few_colours(make_graphic(40, 30, 4), 3));
  EXPECT_FALSE(compressor::looks_like_graphic(testing_support::make_picture(64, 48, 3)));
  EXPECT_FALSE(compressor::looks_like_graphic(photo()));
}

// One row of the round-trip table. lossless is what the settings ask for and kept_lossless what
// the encoder must report, and the two can differ. The PSNR floors are in decibels and are read
// only when kept_lossless is false; the alpha floor also needs four channels.
struct RoundTrip {
  ImageFormat format;
  int channels;
  bool lossless;
  bool kept_lossless;
  double min_psnr;        // colour, lossy
  double min_alpha_psnr;  // lossy
};

class FormatRoundTrip : public testing::TestWithParam<RoundTrip> {};

TEST_P(FormatRoundTrip, DecodesToTheSourcePixels) {
  const RoundTrip& c = GetParam();
  const Image source = testing_support::make_picture(96, 64, c.channels);
  EncodeSettings settings;
  settings.lossless = c.lossless;
  const compressor::Encoded out = compressor::encode_as(c.format, source, settings);
  EXPECT_EQ(out.lossless, c.kept_lossless);
  const Image back = decode(c.format, out.bytes);
  // These must hold before pixels are compared, because alpha_of and drop_alpha below rely on the
  // channel count. ASSERT leaves the test at the first mismatch.
  ASSERT_EQ(back.width, source.width);
  ASSERT_EQ(back.height, source.height);
  ASSERT_EQ(back.channels, source.channels);
  // The source carries no profile, so a decoder must not make one up.
  EXPECT_TRUE(back.icc_profile.empty());
  // A result reported as lossless has to match byte for byte, so the PSNR floors are skipped.
  if (c.kept_lossless) {
    EXPECT_TRUE(back.pixels == source.pixels) << name(c.format);
    return;
  }
  // Colour and alpha are measured separately, since one average over four channels could hide a
  // badly coded alpha plane behind good colour, or the reverse.
  const Image colour = c.channels == 4 ? testing_support::drop_alpha(source) : source;
  const Image colour_back = c.channels == 4 ? testing_support::drop_alpha(back) : back;
  EXPECT_GE(psnr(colour, colour_back), c.min_psnr) << name(c.format);
  if (c.channels == 4) {
    EXPECT_GE(psnr(alpha_of(source), alpha_of(back)), c.min_alpha_psnr) << name(c.format);
  }
}

// The lossy WebP row with four channels expects kept_lossless, because the encoder settles on
// lossless for that picture by itself. Its floors of 38 and 99 are therefore not compared.
INSTANTIATE_TEST_SUITE_P(
    Formats, FormatRoundTrip,
    testing::Values(RoundTrip{ImageFormat::webp, 3, false, false, 38, 0}, RoundTrip{ImageFormat::webp, 4, false, true, 38, 99},
                    RoundTrip{ImageFormat::webp, 3, true, true, 0, 0}, RoundTrip{ImageFormat::webp, 4, true, true, 0, 0},
                    RoundTrip{ImageFormat::avif, 3, false, false, 40, 0}, RoundTrip{ImageFormat::avif, 4, false, false, 40, 45},
                    RoundTrip{ImageFormat::avif, 3, true, true, 0, 0}, RoundTrip{ImageFormat::avif, 4, true, true, 0, 0},
                    RoundTrip{ImageFormat::jxl, 3, false, false, 36, 0}, RoundTrip{ImageFormat::jxl, 4, false, false, 36, 48},
                    RoundTrip{ImageFormat::jxl, 3, true, true, 0, 0}, RoundTrip{ImageFormat::jxl, 4, true, true, 0, 0}),
    [](const testing::TestParamInfo<RoundTrip>& p) {
      // Builds names such as webpRgbaLossy. GoogleTest needs them unique within the suite and made
      // of letters, digits and underscores, so a new row that repeats format, channels and
      // lossless would clash.
      return std::string(name(p.param.format)) + (p.param.channels == 4 ? "Rgba" : "Rgb") +
             (p.param.lossless ? "Lossless" : "Lossy");
    });

class FormatEach : public testing::TestWithParam<ImageFormat> {};

TEST_P(FormatEach, HigherQualityGivesMoreBytes) {
  const Image source = photo();
  EncodeSettings low, high;
  low.quality = 40;
  high.quality = 90;
  // The comparison is strict, so an encoder that ignored the quality setting and gave equal sizes
  // would fail here.
  EXPECT_LT(compressor::encode_as(GetParam(), source, low).bytes.size(),
            compressor::encode_as(GetParam(), source, high).bytes.size());
}

TEST_P(FormatEach, RefusesAnImageWithoutPixels) {
  const Image empty = blank(0, 0, 3);
  const std::string stage = std::string(name(GetParam())) + " encode: ";
  // WebP reports zero dimensions through its size limit message, while the other two name the
  // missing pixels, as in "avif encode: 0x0 image has no pixels".
  const std::string expected = GetParam() == ImageFormat::webp
                                   ? "webp encode: 0x0 is outside the WebP size limit of 16383 pixels a side"
                                   : stage + "0x0 image has no pixels";
  try {
    compressor::encode_as(GetParam(), empty, {});
    // Reached only when nothing was thrown. An exception of another type passes the handler below
    // and fails the test through GoogleTest.
    ADD_FAILURE() << "no error";
  } catch (const compressor::ImageError& e) {
    EXPECT_EQ(std::string(e.what()), expected);
  }
}

TEST_P(FormatEach, DecoderRefusesOtherData) {
  const std::vector<std::uint8_t> garbage(100, 0x42);
  try {
    decode(GetParam(), garbage);
    ADD_FAILURE() << "no error";
  } catch (const compressor::ImageError& e) {
    // rfind with position 0 can match only at the very front, so this tests for a prefix. The rest
    // of the message may vary.
    EXPECT_EQ(std::string(e.what()).rfind(std::string(name(GetParam())) + " decode: ", 0), 0u) << e.what();
  }
}

// The colour profile, Exif and XMP as each decoder reads them back.
struct Carried {
  std::vector<std::uint8_t> icc, exif, xmp;
};

Carried carried(ImageFormat format, const std::vector<std::uint8_t>& bytes) {
  // The AVIF and JPEG XL decoders hand profile and metadata back with the image. For WebP the
  // chunks are read from the container with libwebp's demuxer instead.
  if (format != ImageFormat::webp) {
    Image image = decode(format, bytes);
    return {image.icc_profile, image.metadata.exif, image.metadata.xmp};
  }
  // WebPData only points at the caller's bytes, and so does the demuxer made from it. The bytes
  // must stay alive until the chunks have been copied out.
  const WebPData data{bytes.data(), bytes.size()};
  std::unique_ptr<WebPDemuxer, void (*)(WebPDemuxer*)> demux(WebPDemux(&data), WebPDemuxDelete);
  Carried out;
  const auto chunk = [&](const char* fourcc, std::vector<std::uint8_t>& to) {
    WebPChunkIterator it;
    // Chunk numbers start at 1, so this asks for the first chunk of that type. If there is none,
    // the vector stays empty and the caller's comparison fails.
    if (WebPDemuxGetChunk(demux.get(), fourcc, 1, &it)) to.assign(it.chunk.bytes, it.chunk.bytes + it.chunk.size);
    WebPDemuxReleaseChunkIterator(&it);
  };
  chunk("ICCP", out.icc);
  chunk("EXIF", out.exif);
  // Chunk codes have four characters, so the trailing space belongs to the name.
  chunk("XMP ", out.xmp);
  return out;
}

// The largest colour difference (CIE76) between two RGB profiles over the
// primaries, secondaries and a few greys.
double largest_delta_e(const std::vector<std::uint8_t>& a, const std::vector<std::uint8_t>& b) {
  const std::uint8_t rgb[] = {255, 0, 0,   0,   255, 0,   0,   0,   255, 255, 255, 0,  0,   255, 255,
                              255, 0, 255, 255, 255, 255, 128, 128, 128, 32,  32,  32, 200, 120, 40};
  // Three bytes a colour: 30 bytes make 10 colours, the last of them a muted orange outside the
  // primaries and greys.
  constexpr int kColours = sizeof(rgb) / 3;
  // Converts the test colours from one profile to Lab. An empty result means that the profile
  // could not be opened or no transform could be built from it.
  const auto lab = [&](const std::vector<std::uint8_t>& icc) {
    std::vector<cmsCIELab> out(kColours);
    cmsHPROFILE profile = cmsOpenProfileFromMem(icc.data(), static_cast<cmsUInt32Number>(icc.size()));
    cmsHPROFILE lab_profile = cmsCreateLab4Profile(nullptr);
    // Relative colorimetric intent maps each profile's white to the same Lab white, so a
    // difference in white point alone does not count as a colour difference.
    cmsHTRANSFORM t = profile != nullptr ? cmsCreateTransform(profile, TYPE_RGB_8, lab_profile, TYPE_Lab_DBL,
                                                              INTENT_RELATIVE_COLORIMETRIC, 0)
                                         : nullptr;
    if (t != nullptr) cmsDoTransform(t, rgb, out.data(), kColours);
    if (t != nullptr) cmsDeleteTransform(t);
    if (profile != nullptr) cmsCloseProfile(profile);
    cmsCloseProfile(lab_profile);
    // Without a transform the vector still holds ten unset entries, so it is emptied to mark the
    // failure.
    if (t == nullptr) out.clear();
    return out;
  };
  const std::vector<cmsCIELab> la = lab(a), lb = lab(b);
  // A huge distance stands for a profile that could not be used, which makes an upper bound such
  // as 0.5 fail.
  if (la.empty() || lb.empty()) return 1e9;
  double worst = 0;
  for (int i = 0; i < kColours; ++i) worst = std::max(worst, cmsDeltaE(&la[i], &lb[i]));
  return worst;
}

TEST_P(FormatEach, CarriesTheProfileExifAndXmp) {
  Image source = testing_support::make_picture(64, 48, 3);
  source.icc_profile = read_bytes(fs::path(IMGSLIM_TEST_DATA) / "DisplayP3.icc");
  // A little-endian TIFF header with an empty first directory.
  source.metadata.exif = {'I', 'I', 42, 0, 8, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  const std::string xmp = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"/>";
  source.metadata.xmp.assign(xmp.begin(), xmp.end());
  const Carried back = carried(GetParam(), compressor::encode_as(GetParam(), source, {}).bytes);
  EXPECT_EQ(back.exif, source.metadata.exif);
  EXPECT_EQ(back.xmp, source.metadata.xmp);
  // WebP and AVIF must store the profile byte for byte; JPEG XL is held only to equal colours.
  if (GetParam() != ImageFormat::jxl) {
    EXPECT_EQ(back.icc, source.icc_profile);
  } else {
    // JPEG XL keeps a profile it can describe as primaries and a transfer
    // curve in that form: the same colours in a profile of its own making.
    EXPECT_LT(largest_delta_e(back.icc, source.icc_profile), 0.5);
    // Shows that the measure can tell profiles apart: Adobe RGB must lie more than 5 from Display
    // P3, ten times the tolerance allowed above.
    EXPECT_GT(largest_delta_e(read_bytes(fs::path(IMGSLIM_TEST_DATA) / "AdobeRGB.icc"), source.icc_profile), 5.0);
  }
}

INSTANTIATE_TEST_SUITE_P(Formats, FormatEach, testing::Values(ImageFormat::webp, ImageFormat::avif, ImageFormat::jxl),
                         [](const testing::TestParamInfo<ImageFormat>& p) { return std::string(name(p.param)); });

TEST(FormatJxl, LossyWithAnIccProfileDecodesInThatProfile) {
  // Coded in XYB with a profile kept only as ICC, the pixels must come back
  // in that profile, not in linear light.
  Image source = testing_support::make_picture(64, 48, 3);
  source.icc_profile = read_bytes(fs::path(IMGSLIM_TEST_DATA) / "sRGB-builtin.icc");
  const compressor::Encoded encoded = compressor::encode_as(ImageFormat::jxl, source, {});
  // A lossless result would skip the lossy path this test is about, so the checks below would
  // prove nothing.
  ASSERT_FALSE(encoded.lossless);
  const Image back = compressor::decode_jxl(encoded.bytes, Channels::rgb);
  EXPECT_GT(testing_support::psnr(source, back), 30.0);
  // Unlike the Display P3 case above, this profile must come back byte for byte.
  EXPECT_EQ(back.icc_profile, source.icc_profile);
}

TEST(FormatWebp, KeepsLosslessForAGraphicAndLossyForAPhoto) {
  const Image graphic = make_graphic(120, 80, 4);
  const compressor::Encoded g = compressor::encode_as(ImageFormat::webp, graphic, {});
  // The settings do not ask for lossless; the encoder chooses it for four flat colours, and the
  // next check confirms that the pixels really are exact.
  EXPECT_TRUE(g.lossless);
  EXPECT_TRUE(compressor::decode_webp(g.bytes, Channels::keep_alpha).pixels == graphic.pixels);

  const compressor::Encoded p = compressor::encode_as(ImageFormat::webp, photo(), {});
  EXPECT_FALSE(p.lossless);
}

// Smooth colour ramps: far over the graphic's colour count, yet smaller
// without loss than with it.
Image ramp(int channels) {
  Image image = blank(256, 256, channels);
  for (std::uint32_t y = 0; y < 256; ++y) {
    for (std::uint32_t x = 0; x < 256; ++x) {
      // Each (x, y) pair gives its own red and green, so the image holds 65,536 distinct colours.
      // The sum is taken in 32 bits before halving: (255 + 255) / 2 = 255 still fits a byte.
      const std::uint8_t px[4] = {static_cast<std::uint8_t>(x), static_cast<std::uint8_t>(y),
                                  static_cast<std::uint8_t>((x + y) / 2), 255};
      image.pixels.insert(image.pixels.end(), px, px + channels);
    }
  }
  return image;
}

TEST(FormatWebp, OpaqueAlphaIsCodedAsTheRgbImage) {
  const compressor::Encoded rgb = compressor::encode_as(ImageFormat::webp, ramp(3), {});
  const compressor::Encoded opaque = compressor::encode_as(ImageFormat::webp, ramp(4), {});
  EXPECT_FALSE(opaque.lossless);
  // Equal bytes, not just equal pixels: an alpha channel that is 255 throughout must leave no
  // trace in the file and must not alter the choice between lossy and lossless.
  EXPECT_EQ(opaque.bytes, rgb.bytes);

  // One translucent pixel brings the lossless try back, and lossless wins.
  Image translucent = ramp(4);
  // Index 3 is the alpha of the first pixel. A value of 254, one below opaque, is enough to make
  // the channel count as real.
  translucent.pixels[3] = 254;
  const compressor::Encoded t = compressor::encode_as(ImageFormat::webp, translucent, {});
  EXPECT_TRUE(t.lossless);
  EXPECT_TRUE(compressor::decode_webp(t.bytes, Channels::keep_alpha).pixels == translucent.pixels);
}

// The codec table: each format's bytes are told apart by its own sniffing
// alone, and decoded by its own decoder to the image's size.
TEST(CodecTable, EachFormatKnowsItsOwnBytes) {
  const Image picture = testing_support::make_picture(40, 30);
  // Holds one encoded sample of the same picture for each format. A format added to the table
  // needs an entry here to be checked against the others.
  const std::pair<ImageFormat, std::vector<std::uint8_t>> made[] = {
      {ImageFormat::jpeg, testing_support::encode_test_jpeg(picture, 90)},
      {ImageFormat::png, testing_support::encode_png(picture)},
      {ImageFormat::webp, compressor::encode_as(ImageFormat::webp, picture, {}).bytes},
      {ImageFormat::avif, compressor::encode_as(ImageFormat::avif, picture, {}).bytes},
      {ImageFormat::jxl, compressor::encode_as(ImageFormat::jxl, picture, {}).bytes}};
  for (const auto& [format, bytes] : made) {
    EXPECT_EQ(compressor::format_of_data(bytes), format) << name(format);
    for (const auto& [other, other_bytes] : made) {
      // Each sniffer sees all five samples and may accept only its own, so a signature test that
      // is too loose shows up as a wrong match with another format.
      EXPECT_EQ(compressor::codec_of(format).sniff(other_bytes), format == other) << name(format) << " " << name(other);
    }
    const Image decoded = compressor::decode_as(format, bytes, Channels::rgb);
    EXPECT_EQ(decoded.width, 40u) << name(format);
    EXPECT_EQ(decoded.height, 30u) << name(format);
    // JPEG and PNG have a null encode entry, so callers must not call through it without checking;
    // encode_as refuses both formats.
    EXPECT_EQ(compressor::codec_of(format).encode == nullptr,
              format == ImageFormat::jpeg || format == ImageFormat::png)
        << name(format);
  }
  EXPECT_EQ(compressor::format_of_data(std::vector<std::uint8_t>{'G', 'I', 'F', '8', '9', 'a'}), std::nullopt);
  // automatic is a request to choose a format and has no codec of its own, so looking it up
  // throws.
  EXPECT_THROW(compressor::codec_of(ImageFormat::automatic), std::invalid_argument);
}

TEST(FormatRoutes, JpegAndPngHaveTheirOwn) {
  for (const ImageFormat format : {ImageFormat::jpeg, ImageFormat::png}) {
    try {
      compressor::encode_as(format, make_graphic(8, 8, 3), {});
      ADD_FAILURE() << "no error";
    } catch (const std::invalid_argument& e) {
      EXPECT_EQ(std::string(e.what()), std::string("encode_as: ") + name(format) + " has its own route");
    }
  }
}

TEST(FormatAvif, WritesAnAvifBrandedFile) {
  const std::vector<std::uint8_t> bytes = compressor::encode_avif(photo(), {}).bytes;
  // Bytes 0-3 hold the box size, 4-7 its type and 8-11 the major brand, so the slice below needs
  // at least 12 bytes.
  ASSERT_GE(bytes.size(), 12u);
  // The first box is ftyp, its major brand avif.
  EXPECT_EQ(std::string(bytes.begin() + 4, bytes.begin() + 12), "ftypavif");
}

TEST(FormatAvif, LeavesOutAnOpaqueAlphaChannel) {
  Image source = testing_support::make_picture(40, 30, 4);
  for (std::size_t i = 3; i < source.pixels.size(); i += 4) source.pixels[i] = 255;
  EncodeSettings settings;
  settings.lossless = true;
  const Image back = compressor::decode_avif(compressor::encode_avif(source, settings).bytes, Channels::keep_alpha);
  // The decoder was told to keep alpha, so three channels here mean that the file has no alpha
  // plane at all.
  ASSERT_EQ(back.channels, 3);
  EXPECT_TRUE(back.pixels == testing_support::drop_alpha(source).pixels);
}

// From quality 90 the alpha plane is coded without loss, under aom's ssim
// tune (it refuses its iq tune for lossless coding); below, lossy under iq.
TEST(FormatAvif, AlphaIsExactFromQuality90) {
  Image source = testing_support::make_picture(40, 30, 4);
  // Gives alpha a varied pattern that lossy coding will disturb: index 3 gives 21, 7 gives 49, and
  // 39 gives 273, which wraps to 17. A flat plane could survive lossy coding unchanged and hide
  // the switch at 90.
  for (std::size_t i = 3; i < source.pixels.size(); i += 4) source.pixels[i] = static_cast<std::uint8_t>(i * 7);
  for (const int quality : {89, 90, 100}) {
    EncodeSettings settings;
    settings.quality = quality;
    const Image back = compressor::decode_avif(compressor::encode_avif(source, settings).bytes, Channels::keep_alpha);
    ASSERT_EQ(back.channels, 4);
    bool same = true;
    for (std::size_t i = 3; i < source.pixels.size(); i += 4) same = same && back.pixels[i] == source.pixels[i];
    // Checks both sides of the threshold: at 89 at least one alpha value must differ, at 90 and
    // 100 none may.
    EXPECT_EQ(same, quality >= 90) << quality;
  }
}

TEST(FormatAvif, TruncatedBytesAreRefused) {
  const std::vector<std::uint8_t> bytes = compressor::encode_avif(photo(), {}).bytes;
  // The cuts run from an empty file, through 11 bytes, one short of the full brand field, to a
  // file that lacks only its last byte. Even that last one must raise an error and not give a
  // partial picture.
  for (const std::size_t size : {std::size_t{0}, std::size_t{11}, std::size_t{40}, bytes.size() / 2, bytes.size() - 1}) {
    const std::vector<std::uint8_t> cut(bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size));
    try {
      compressor::decode_avif(cut, Channels::keep_alpha);
      ADD_FAILURE() << size << " bytes: no error";
    } catch (const compressor::ImageError& e) {
      EXPECT_EQ(std::string(e.what()).rfind("avif decode: ", 0), 0u) << size << " bytes: " << e.what();
    }
  }
}

TEST(FormatVersions, NameTheLinkedLibraries) {
  // Exact versions are pinned, so updating one of these libraries means changing its string here
  // as well.
  EXPECT_EQ(compressor::jxl_version(), "0.11.2");
  EXPECT_EQ(compressor::avif_version(), "1.19.7");
  EXPECT_EQ(compressor::aom_version(), "3.12.1");
}

TEST(FormatJxlRecompress, GivesBackTheIdenticalJpeg) {
  const fs::path data(IMGSLIM_TEST_DATA);
  const fs::path samples = fs::path(IMGSLIM_SOURCE_DIR) / "samples";
  for (const fs::path& path :
       {samples / "photo.jpg", samples / "garden.jpeg", data / "jpeg/progressive.jpg", data / "jpeg/grey.jpg",
        data / "jpeg/sample422.jpg", data / "jpeg/restart.jpg", data / "jpeg/1x1.jpg"}) {
    const std::vector<std::uint8_t> jpeg = read_bytes(path);
    const std::vector<std::uint8_t> jxl = compressor::recompress_jpeg_to_jxl(jpeg, 2);
    // Compares whole files byte for byte, so headers and metadata must survive as well as the
    // pixels.
    EXPECT_TRUE(compressor::reconstruct_jpeg_from_jxl(jxl) == jpeg) << path;
    // Files of a few kilobytes gain the container's few hundred bytes.
    if (jpeg.size() > 50'000) {
      // The result has to be more than a tenth smaller: a JPEG of 100,000 bytes must come out
      // below 90,000.
      EXPECT_LT(jxl.size(), jpeg.size() * 9 / 10) << path;
    }
  }
}

TEST(FormatJxlRecompress, RefusesWhatIsNoJpegOrHasNoJpegInside) {
  // A PNG and a JPEG that cannot be recompressed end in the same message, so callers cannot tell
  // the two cases apart by its text.
  for (const char* name : {"jpeg/1x1.png", "jpeg/cmyk.jpg"}) {
    try {
      compressor::recompress_jpeg_to_jxl(read_bytes(fs::path(IMGSLIM_TEST_DATA) / name));
      ADD_FAILURE() << "no error for " << name;
    } catch (const compressor::ImageError& e) {
      EXPECT_EQ(std::string(e.what()), "jxl recompress: the input is invalid or unsupported") << name;
    }
  }
  // This is a valid JPEG XL file, but it was coded from pixels and so has no original JPEG to give
  // back.
  const std::vector<std::uint8_t> pixels = compressor::encode_jxl(make_graphic(8, 8, 3), {}).bytes;
  try {
    compressor::reconstruct_jpeg_from_jxl(pixels);
    ADD_FAILURE() << "no error";
  } catch (const compressor::ImageError& e) {
    EXPECT_EQ(std::string(e.what()), "jxl reconstruct: the file holds no JPEG reconstruction data");
  }
}

}  // namespace

// The sampling factors of the first component in a JPEG's frame header.
int luma_sampling(const std::vector<std::uint8_t>& jpeg) {
  // Starts after the two-byte start marker and looks for a baseline (C0) or progressive (C2) frame
  // header. From the marker on come 2 bytes of marker, 2 of length, 1 of precision, 4 of size, 1
  // component count and 1 component id, which puts the sampling byte at offset 11.
  for (std::size_t i = 2; i + 11 < jpeg.size(); ++i) {
    if (jpeg[i] == 0xFF && (jpeg[i + 1] == 0xC0 || jpeg[i + 1] == 0xC2)) return jpeg[i + 11];
  }
  // No frame header was found; -1 equals neither of the sampling values the caller expects.
  return -1;
}

TEST(FormatJpegli, EncodesWithTheProfileAndMetadata) {
  compressor::Image image = testing_support::make_picture(64, 48);
  image.icc_profile = read_bytes(fs::path(IMGSLIM_TEST_DATA) / "DisplayP3.icc");
  image.metadata.xmp = {'<', 'x', '/', '>'};
  for (const bool subsample : {true, false}) {
    const std::vector<std::uint8_t> jpeg = compressor::encode_jpegli(image, {90, subsample});
    const compressor::Image back = compressor::decode_jpeg(jpeg);
    EXPECT_EQ(back.width, 64u);
    EXPECT_EQ(back.height, 48u);
    EXPECT_GT(testing_support::psnr(image, back), 30.0) << subsample;
    EXPECT_EQ(back.icc_profile, image.icc_profile);
    EXPECT_EQ(back.metadata.xmp, image.metadata.xmp);
    // The high four bits are the horizontal factor and the low four the vertical. 0x22 stores luma
    // at twice the chroma resolution both ways, 0x11 stores all components at full size.
    EXPECT_EQ(luma_sampling(jpeg), subsample ? 0x22 : 0x11);
  }
  // A lower quality gives fewer bytes.
  EXPECT_LT(compressor::encode_jpegli(image, {50}).size(), compressor::encode_jpegli(image, {90}).size());
}

// The first value (the DC step) of each quantisation table a JPEG defines.
std::vector<int> dc_steps(const std::vector<std::uint8_t>& jpeg) {
  std::vector<int> steps;
  // Walks from segment to segment, beginning after the two-byte start marker. The loop has no step
  // of its own, because each segment's length decides where the next begins.
  for (std::size_t i = 2; i + 4 < jpeg.size();) {
    if (jpeg[i] != 0xFF) break;
    // The length is big-endian and counts its own two bytes but not the marker. Bytes 0x00 0x84
    // give 132, so the next segment starts 134 bytes further on.
    const std::size_t length = (std::size_t{jpeg[i + 2]} << 8) | jpeg[i + 3];
    // Compressed scan data follows this marker and is not divided into segments with lengths, so
    // the walk has to end here.
    if (jpeg[i + 1] == 0xDA) break;
    if (jpeg[i + 1] == 0xDB) {
      // One segment may hold several tables. With length 132 the tables fill i + 4 up to i + 134,
      // room for two of 65 bytes each.
      for (std::size_t at = i + 4; at < i + 2 + length;) {
        // The high four bits of a table's first byte give the precision: zero means 64 one-byte
        // values, otherwise 64 two-byte values.
        const bool wide = (jpeg[at] >> 4) != 0;
        steps.push_back(wide ? (jpeg[at + 1] << 8) | jpeg[at + 2] : jpeg[at + 1]);
        at += 1 + (wide ? 128 : 64);
      }
    }
    i += 2 + length;
  }
  return steps;
}

// A 32x32 grey image of sixteen flat 8x8 blocks, each its own level.
compressor::Image grey_blocks(const std::array<std::uint8_t, 16>& levels) {
  compressor::Image image;
  image.width = 32;
  image.height = 32;
  image.channels = 3;
  image.pixels.resize(32 * 32 * 3);
  for (std::size_t y = 0; y < 32; ++y) {
    for (std::size_t x = 0; x < 32; ++x) {
      // There are four blocks to a row. The pixel x = 17, y = 9 lies in block 1 * 4 + 2 = 6 and
      // takes the seventh level.
      const std::uint8_t level = levels[(y / 8) * 4 + x / 8];
      for (std::size_t c = 0; c < 3; ++c) image.pixels[(y * 32 + x) * 3 + c] = level;
    }
  }
  return image;
}

// DC steps of 8 wherever jpegli's own would be 6 or coarser, so flat blocks
// decode to exactly their level; fine steps and the top of the scale are
// jpegli's own.
TEST(FormatJpegli, WholeLevelDcSteps) {
  const compressor::Image picture = testing_support::make_picture(64, 48);
  const compressor::JpegliSettings own{.quality = 50, .whole_level_dc = false};
  const std::vector<int> own_steps = dc_steps(compressor::encode_jpegli(picture, own));
  // Guards the index below. With whole_level_dc off there are two tables, with it on the checks
  // below expect three.
  ASSERT_EQ(own_steps.size(), 2u);
  EXPECT_GT(own_steps[0], 8);
  for (const int quality : {30, 50, 70}) {
    // A flat 8x8 block has a DC value of 8 * (level - 128), so a step of 8 hits each level
    // exactly: 171 gives 344, which is 43 steps with no remainder. A step of 16 could reach only
    // every second level.
    EXPECT_EQ(dc_steps(compressor::encode_jpegli(picture, {quality})), (std::vector<int>{8, 8, 8})) << quality;
  }
  const compressor::JpegliSettings own95{.quality = 95, .whole_level_dc = false};
  const std::vector<int> fine = dc_steps(compressor::encode_jpegli(picture, {95}));
  ASSERT_EQ(fine.size(), 3u);
  EXPECT_LT(fine[0], 6);
  // At quality 95 the step is already fine, so turning whole_level_dc on must leave the first
  // table's value as it was.
  EXPECT_EQ(fine[0], dc_steps(compressor::encode_jpegli(picture, own95))[0]);

  const std::array<std::uint8_t, 16> levels = {0, 3, 17, 50, 99, 100, 101, 127, 128, 129, 171, 200, 233, 250, 254, 255};
  const compressor::Image blocks = grey_blocks(levels);
  for (const bool subsample : {true, false}) {
    for (const int quality : {30, 50, 70}) {
      const compressor::JpegliSettings settings{.quality = quality, .subsample = subsample};
      // Exact equality with no tolerance, at both subsampling settings: the blocks are grey, so
      // chroma is flat and halving its resolution loses nothing.
      EXPECT_EQ(compressor::decode_jpeg(compressor::encode_jpegli(blocks, settings)).pixels, blocks.pixels)
          << quality << " " << subsample;
    }
  }
  // The lowest quality still shrinks the file as far as jpegli's own does.
  const compressor::JpegliSettings own1{.quality = 1, .whole_level_dc = false};
  const compressor::Image large = testing_support::make_picture(512, 384);
  // Equal sizes pass; the point is that whole-level steps must not make the smallest setting
  // larger.
  EXPECT_LE(compressor::encode_jpegli(large, {1}).size(), compressor::encode_jpegli(large, own1).size());
}

TEST(FormatJpegli, RefusesWhatItCannotEncode) {
  const std::pair<compressor::Image, std::string> cases[] = {
      {testing_support::make_picture(8, 8, 4), "jpegli encode: needs RGB pixels"},
      {compressor::Image{}, "jpegli encode: Empty input image."},
  };
  for (const auto& [image, message] : cases) {
    try {
      compressor::encode_jpegli(image, {});
      ADD_FAILURE() << message;
    } catch (const compressor::ImageError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  }
}
