// SPDX-License-Identifier: BSD-3-Clause
// Resizing: the box arithmetic, the resampler, JPEG shrink-on-load and the
// single decode-and-fit entry.

#include <gtest/gtest.h>

#include <compressor/Errors.hpp>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

// jpeglib.h needs size_t and FILE declared first.
#include <jpeglib.h>

#include "codecs/Codecs.hpp"
#include "Crafted.hpp"
#include "metadata/Metadata.hpp"
#include "TestSupport.hpp"
#include "metric/Ssimulacra2.hpp"
#include "resize/Resize.hpp"

namespace {

namespace fs = std::filesystem;
using compressor::Channels;
using compressor::Image;
using compressor::ImageError;
using compressor::ResizeRequest;

using Size = std::pair<std::uint32_t, std::uint32_t>;

Image blank(std::uint32_t w, std::uint32_t h, int channels) {
  Image image;
  image.width = w;
  image.height = h;
  image.channels = channels;
  return image;
}

Image uniform(std::uint32_t w, std::uint32_t h, std::vector<std::uint8_t> pixel) {
  Image image = blank(w, h, static_cast<int>(pixel.size()));
  for (std::size_t i = 0; i < std::size_t{w} * h; ++i) {
    image.pixels.insert(image.pixels.end(), pixel.begin(), pixel.end());
  }
  return image;
}

std::vector<std::uint8_t> photo() {
  return testing_support::read_bytes(fs::path(IMGSLIM_SOURCE_DIR) / "samples" / "photo.jpg");
}

std::string error_of(const std::function<void()>& body) {
  try {
    body();
  } catch (const ImageError& e) {
    return e.what();
  }
  return "no error";
}

// --- Box arithmetic --------------------------------------------------------

struct FitCase {
  std::uint32_t w, h;
  ResizeRequest request;
  Size expected;
};

class FitInside : public testing::TestWithParam<FitCase> {};

TEST_P(FitInside, GivesTheLargestSizeInsideEveryBound) {
  const FitCase& c = GetParam();
  EXPECT_EQ(compressor::fit_inside(c.w, c.h, c.request), c.expected)
      << c.w << "x" << c.h << " in " << c.request.width << "," << c.request.height << "," << c.request.long_edge;
}

INSTANTIATE_TEST_SUITE_P(
    Table, FitInside,
    testing::Values(
        // One side bound; the other follows, rounded to nearest.
        FitCase{4000, 3000, {.width = 1000}, {1000, 750}}, FitCase{4000, 3000, {.height = 1000}, {1333, 1000}},
        FitCase{333, 199, {.width = 100}, {100, 60}}, FitCase{4, 2, {.width = 3}, {3, 2}},
        FitCase{7, 5, {.width = 3}, {3, 2}},
        // Both sides: the tighter one decides.
        FitCase{4000, 3000, {.width = 1000, .height = 1000}, {1000, 750}},
        FitCase{4000, 3000, {.width = 2000, .height = 500}, {667, 500}},
        FitCase{3000, 4000, {.width = 1000, .height = 1000}, {750, 1000}},
        // Long edge, landscape and portrait, and with a box.
        FitCase{4000, 3000, {.long_edge = 1024}, {1024, 768}}, FitCase{3000, 4000, {.long_edge = 1024}, {768, 1024}},
        FitCase{5120, 2880, {.long_edge = 1024}, {1024, 576}},
        FitCase{4000, 3000, {.width = 1000, .height = 1000, .long_edge = 800}, {800, 600}},
        FitCase{4000, 3000, {.width = 500, .long_edge = 800}, {500, 375}},
        // Exact fits and boxes larger than the image: the image's own size.
        FitCase{800, 600, {.width = 800, .height = 600}, {800, 600}}, FitCase{800, 600, {.long_edge = 800}, {800, 600}},
        FitCase{800, 600, {.width = 2000}, {800, 600}}, FitCase{800, 600, {.width = 4000, .height = 4000}, {800, 600}},
        FitCase{800, 600, {}, {800, 600}},
        // One-pixel sides never round to 0.
        FitCase{1, 1, {.width = 1}, {1, 1}}, FitCase{1, 1000, {.long_edge = 10}, {1, 10}},
        FitCase{1000, 1, {.width = 10}, {10, 1}}, FitCase{1000, 3, {.width = 10}, {10, 1}},
        FitCase{1000, 1, {.height = 1}, {1000, 1}}, FitCase{3, 1000, {.height = 1}, {1, 1}}));

TEST(ResizeRequest, EmptyOnlyWithoutAnyBound) {
  EXPECT_TRUE(ResizeRequest{}.empty());
  EXPECT_FALSE(ResizeRequest{.width = 1}.empty());
  EXPECT_FALSE(ResizeRequest{.height = 1}.empty());
  EXPECT_FALSE(ResizeRequest{.long_edge = 1}.empty());
}

// --- Resampling --------------------------------------------------------------

struct UniformCase {
  Size from, to;
  std::vector<std::uint8_t> pixel;
};

class UniformResize : public testing::TestWithParam<UniformCase> {};

// A flat colour stays exactly that colour at every size, including the
// narrow and one-pixel shapes the scaler handles at its edges.
TEST_P(UniformResize, KeepsTheColourExactly) {
  const UniformCase& c = GetParam();
  const Image out = compressor::resize_image(uniform(c.from.first, c.from.second, c.pixel), c.to.first, c.to.second);
  EXPECT_EQ(out.width, c.to.first);
  EXPECT_EQ(out.height, c.to.second);
  EXPECT_EQ(out.channels, static_cast<int>(c.pixel.size()));
  EXPECT_EQ(out.pixels, uniform(c.to.first, c.to.second, c.pixel).pixels);
}

INSTANTIATE_TEST_SUITE_P(
    Table, UniformResize,
    testing::Values(UniformCase{{97, 61}, {31, 20}, {10, 128, 250}}, UniformCase{{97, 61}, {31, 20}, {0, 1, 255}},
                    UniformCase{{97, 61}, {31, 20}, {200, 30, 90, 255}},
                    UniformCase{{97, 61}, {31, 20}, {200, 30, 90, 128}}, UniformCase{{1, 100}, {1, 10}, {77, 88, 99}},
                    UniformCase{{100, 1}, {1, 1}, {77, 88, 99, 200}}, UniformCase{{2, 1}, {1, 1}, {1, 2, 3}},
                    UniformCase{{3, 3}, {1, 1}, {1, 2, 3}}, UniformCase{{64, 48}, {64, 48}, {5, 6, 7}},
                    // Reductions of more than one pass.
                    UniformCase{{1, 5000}, {1, 100}, {100, 150, 200}},
                    UniformCase{{64, 5000}, {64, 125}, {100, 150, 200, 77}},
                    UniformCase{{40000, 2}, {1, 1}, {9, 99, 199}}, UniformCase{{20, 10}, {55, 27}, {90, 60, 30}}));

// Black and white columns average to half the light, which is sRGB 188, not
// the 128 an average of the stored values gives; in one pass and in several.
// The outer columns are left out: there the edge pixel, black on one side
// and white on the other, is repeated beyond the border. Lanczos passes a
// trace of the stripes, hence the small allowance.
TEST(Resize, AveragesLight) {
  for (const Size& widths : {Size{256, 32}, Size{4096, 16}}) {
    Image stripes = blank(widths.first, 4, 3);
    for (std::uint32_t y = 0; y < 4; ++y) {
      for (std::uint32_t x = 0; x < widths.first; ++x) {
        for (int c = 0; c < 3; ++c) stripes.pixels.push_back(x % 2 == 0 ? 0 : 255);
      }
    }
    const Image out = compressor::resize_image(stripes, widths.second, 1);
    for (std::uint32_t x = 4; x < widths.second - 4; ++x) {
      EXPECT_NEAR(out.pixels[x * 3], 188, 1) << widths.first << " " << x;
    }
  }
}

// Opaque red beside transparent green: the green must not bleed into the
// edge, nor darken it. Red premultiplied is exactly its alpha, so every
// pixel that is not fully transparent comes out exactly red.
TEST(Resize, PremultipliesAlpha) {
  Image half = blank(64, 32, 4);
  for (std::uint32_t y = 0; y < 32; ++y) {
    for (std::uint32_t x = 0; x < 64; ++x) {
      const bool red = x < 32;
      half.pixels.insert(half.pixels.end(),
                         {std::uint8_t(red ? 255 : 0), std::uint8_t(red ? 0 : 255), 0, std::uint8_t(red ? 255 : 0)});
    }
  }
  for (const Size& to : {Size{16, 8}, Size{13, 7}, Size{5, 3}}) {
    SCOPED_TRACE(to.first);
    const Image out = compressor::resize_image(half, to.first, to.second);
    int partial = 0;
    for (std::size_t i = 0; i < out.pixels.size(); i += 4) {
      const std::uint8_t* p = &out.pixels[i];
      if (p[3] == 0) continue;
      partial += p[3] < 255 ? 1 : 0;
      EXPECT_EQ(p[0], 255) << "pixel " << i / 4;
      EXPECT_EQ(p[1], 0) << "pixel " << i / 4;
      EXPECT_EQ(p[2], 0) << "pixel " << i / 4;
    }
    EXPECT_GT(partial, 0);  // the edge was filtered
    // Where the filter does not reach across the edge, the left column stays
    // opaque and the right one transparent.
    if (to.first >= 13) {
      EXPECT_EQ(out.pixels[3], 255);
      EXPECT_EQ(out.pixels[(to.first - 1) * 4 + 3], 0);
    }
  }
}

TEST(Resize, KeepsProfileAndMetadata) {
  Image image = testing_support::make_picture(40, 30);
  image.icc_profile = {1, 2, 3, 4};
  image.metadata.exif = compressor::orientation_only_exif(3);
  image.metadata.comments = {{'h', 'i'}};
  const Image out = compressor::resize_image(image, 20, 15);
  EXPECT_EQ(out.icc_profile, image.icc_profile);
  EXPECT_EQ(out.metadata.exif, image.metadata.exif);
  EXPECT_EQ(out.metadata.comments, image.metadata.comments);
}

TEST(Resize, RefusesBadInput) {
  Image two = uniform(8, 8, {1, 2});
  Image short_buffer = uniform(8, 8, {1, 2, 3});
  short_buffer.pixels.resize(10);
  const Image ok = uniform(8, 8, {1, 2, 3});
  EXPECT_EQ(error_of([&] { compressor::resize_image(two, 4, 4); }), "resize: images have 3 or 4 channels, not 2");
  EXPECT_EQ(error_of([&] { compressor::resize_image(ok, 0, 4); }), "resize: no pixels in 8x8 to 0x4");
  EXPECT_EQ(error_of([&] { compressor::resize_image(short_buffer, 4, 4); }), "resize: 8x8 image holds 10 bytes");
  EXPECT_EQ(error_of([&] { compressor::resize_image(ok, 100000, 100000); }),
            "resize: output of 100000x100000 pixels exceeds the limit of 178956970 pixels");
}

// --- JPEG shrink-on-load -----------------------------------------------------

struct ScaleCase {
  std::uint32_t w, h, min_w, min_h;
  unsigned eighths;
};

class JpegScale : public testing::TestWithParam<ScaleCase> {};

TEST_P(JpegScale, IsTheSmallestStillAtLeastTheMinimum) {
  const ScaleCase& c = GetParam();
  EXPECT_EQ(compressor::jpeg_scale_eighths(c.w, c.h, c.min_w, c.min_h), c.eighths)
      << c.w << "x" << c.h << " to " << c.min_w << "x" << c.min_h;
}

INSTANTIATE_TEST_SUITE_P(Table, JpegScale,
                         testing::Values(ScaleCase{5120, 2880, 1024, 576, 2}, ScaleCase{5120, 2880, 640, 360, 1},
                                         ScaleCase{5120, 2880, 641, 0, 2}, ScaleCase{5120, 2880, 0, 361, 2},
                                         ScaleCase{5120, 2880, 2048, 1152, 4}, ScaleCase{5120, 2880, 2560, 1440, 4},
                                         ScaleCase{5120, 2880, 2561, 0, 8}, ScaleCase{5120, 2880, 0, 0, 8},
                                         ScaleCase{4000, 3000, 0, 375, 1},
                                         // libjpeg rounds scaled sides up.
                                         ScaleCase{1001, 1001, 126, 126, 1}, ScaleCase{1001, 1001, 127, 0, 2},
                                         ScaleCase{7, 7, 1, 1, 1}, ScaleCase{100, 8000, 0, 1000, 1},
                                         ScaleCase{100, 8000, 14, 1000, 2}));

TEST(JpegShrink, WithoutMinimumDecodesAsBefore) {
  const std::vector<std::uint8_t> jpeg = photo();
  EXPECT_EQ(compressor::decode_jpeg(jpeg, {}).pixels, compressor::decode_jpeg(jpeg).pixels);
}

// The DCT's reduction is close to a full decode resampled to the same size,
// though not as close as SSIMULACRA2 would call the same: it averages the
// stored values with a crude filter. decode_resized therefore leaves a part
// of the reduction to Lanczos (next tests).
TEST(JpegShrink, MatchesFullDecodeAndResize) {
  const std::vector<std::uint8_t> jpeg = photo();  // 640x427
  const Image full = compressor::decode_jpeg(jpeg);
  for (const Size& min : {Size{320, 0}, Size{160, 107}, Size{80, 0}}) {
    const Image shrunk = compressor::decode_jpeg(jpeg, {min.first, min.second});
    ASSERT_EQ(shrunk.width, min.first);
    EXPECT_EQ(shrunk.height, (427 * min.first + 639) / 640);
    EXPECT_GT(testing_support::psnr(shrunk, compressor::resize_image(full, shrunk.width, shrunk.height)), 35.0)
        << min.first;
  }
}

// A JPEG stored portrait that orientation 6 turns upright to landscape.
std::vector<std::uint8_t> turned_jpeg(std::uint32_t stored_w, std::uint32_t stored_h, int orientation = 6) {
  Image stored = testing_support::make_picture(stored_w, stored_h);
  stored.metadata.exif = compressor::orientation_only_exif(orientation);
  return testing_support::encode_test_jpeg(stored, 95);
}

TEST(JpegShrink, BoundsTheUprightSize) {
  const std::vector<std::uint8_t> jpeg = turned_jpeg(240, 320);
  EXPECT_EQ(compressor::jpeg_upright_size(jpeg), (Size{320, 240}));
  // Upright 80x60 is stored 60x80: a quarter of 240x320 is just enough.
  const Image shrunk = compressor::decode_jpeg(jpeg, {80, 60});
  EXPECT_EQ(Size(shrunk.width, shrunk.height), (Size{80, 60}));
  const Image full = compressor::decode_jpeg(jpeg);
  EXPECT_GT(testing_support::psnr(shrunk, compressor::resize_image(full, 80, 60)), 35.0);
}

// --- Decoding to a box -------------------------------------------------------

// Upright 320x240; the 60x45 box shrinks on load (to half), the others not.
TEST(DecodeResized, FitsATurnedJpegByItsUprightSize) {
  const std::vector<std::uint8_t> jpeg = turned_jpeg(240, 320);
  const Image full = compressor::decode_jpeg(jpeg);
  const std::pair<ResizeRequest, Size> cases[] = {
      {{.width = 100}, {100, 75}},     {{.height = 75}, {100, 75}},
      {{.long_edge = 100}, {100, 75}}, {{.width = 100, .height = 100}, {100, 75}},
      {{.width = 60}, {60, 45}},       {{.long_edge = 60}, {60, 45}}};
  for (const auto& [request, size] : cases) {
    const Image out = compressor::decode_resized(jpeg, Channels::rgb, request);
    EXPECT_EQ(Size(out.width, out.height), size);
    EXPECT_GT(testing_support::psnr(out, compressor::resize_image(full, size.first, size.second)), 35.0);
  }
}

// Every orientation: 5 to 8 swap the sides, and the box applies to the upright
// image, with shrink-on-load (the 60-pixel box) and without.
TEST(DecodeResized, EveryOrientationBoxesTheUprightImage) {
  for (int orientation = 1; orientation <= 8; ++orientation) {
    const std::vector<std::uint8_t> jpeg = turned_jpeg(240, 320, orientation);
    const Image full = compressor::decode_jpeg(jpeg);
    const bool swapped = orientation >= 5;
    ASSERT_EQ(Size(full.width, full.height), (swapped ? Size{320, 240} : Size{240, 320})) << orientation;
    for (const std::uint32_t width : {100u, 60u}) {
      const Image out = compressor::decode_resized(jpeg, Channels::rgb, {.width = width});
      const Size expected = swapped ? Size{width, width * 3 / 4} : Size{width, width * 4 / 3};
      ASSERT_EQ(Size(out.width, out.height), expected) << orientation << " " << width;
      EXPECT_GT(testing_support::psnr(out, compressor::resize_image(full, expected.first, expected.second)), 35.0)
          << orientation << " " << width;
    }
  }
}

// Boxes that shrink on load by a quarter and a half, and one that does not.
TEST(DecodeResized, ShrinksAPhotoOnLoad) {
  const std::vector<std::uint8_t> jpeg = photo();  // 640x427
  const Image full = compressor::decode_jpeg(jpeg);
  for (const Size& size : {Size{60, 40}, Size{80, 53}, Size{150, 100}, Size{400, 267}}) {
    const Image out = compressor::decode_resized(jpeg, Channels::rgb, {.long_edge = size.first});
    ASSERT_EQ(Size(out.width, out.height), size);
    const Image reference = compressor::resize_image(full, size.first, size.second);
    EXPECT_GT(testing_support::psnr(out, reference), 35.0) << size.first;
    EXPECT_GT(compressor::ssimulacra2(reference, out), 85.0) << size.first;
  }
}

TEST(DecodeResized, PngKeepsAlphaAndResamples) {
  const Image rgba = testing_support::make_picture(100, 80, 4);
  const std::vector<std::uint8_t> png = testing_support::encode_png(rgba);
  const Image out = compressor::decode_resized(png, Channels::keep_alpha, {.long_edge = 50});
  EXPECT_EQ(out.channels, 4);
  EXPECT_EQ(out.pixels, compressor::resize_image(rgba, 50, 40).pixels);
}

// Every kind of stored JPEG shrinks on load as it decodes: grey, CMYK,
// progressive, arithmetic, restart markers and each chroma subsampling.
// 64x48 to long edge 16 decodes at half size; a 12-bit file is refused
// with the decoder's own error either way.
TEST(DecodeResized, EveryJpegKind) {
  for (const char* name : {"grey.jpg", "progressive.jpg", "arithmetic.jpg", "restart.jpg", "sample444.jpg",
                           "sample422.jpg", "sample420.jpg", "sample411.jpg", "ycck.jpg", "cmyk.jpg"}) {
    SCOPED_TRACE(name);
    const std::vector<std::uint8_t> jpeg = testing_support::read_bytes(fs::path(IMGSLIM_TEST_DATA) / "jpeg" / name);
    const Image out = compressor::decode_resized(jpeg, Channels::rgb, {.long_edge = 16});
    ASSERT_EQ(Size(out.width, out.height), (Size{16, 12}));
    EXPECT_GT(testing_support::psnr(out, compressor::resize_image(compressor::decode_jpeg(jpeg), 16, 12)), 30.0);
  }
  const std::vector<std::uint8_t> twelve =
      testing_support::read_bytes(fs::path(IMGSLIM_TEST_DATA) / "jpeg" / "12bit.jpg");
  const std::string refused = error_of([&] { compressor::decode_jpeg(twelve); });
  EXPECT_EQ(refused.rfind("jpeg decode: ", 0), 0u) << refused;
  EXPECT_EQ(error_of([&] { compressor::decode_resized(twelve, Channels::rgb, {.long_edge = 16}); }), refused);
}

// Rows go from the decoder straight into the scaler; the result is that of
// decode_jpeg at the same DCT scale and resize_image, to the sample, with
// the same profile and metadata. The turned file is decoded whole.
TEST(DecodeResized, JpegRowsMatchAWholeDecode) {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> files = {{"photo", photo()},
                                                                          {"turned", turned_jpeg(240, 320)}};
  for (const char* name : {"grey.jpg", "progressive.jpg", "arithmetic.jpg", "restart.jpg", "sample411.jpg",
                           "ycck.jpg", "cmyk.jpg"}) {
    files.emplace_back(name, testing_support::read_bytes(fs::path(IMGSLIM_TEST_DATA) / "jpeg" / name));
  }
  for (const auto& [name, jpeg] : files) {
    for (const std::uint32_t edge : {7u, 30u, 50u, 200u}) {
      SCOPED_TRACE(name + " to " + std::to_string(edge));
      const auto [w, h] = compressor::fit_inside(compressor::jpeg_upright_size(jpeg).first,
                                                 compressor::jpeg_upright_size(jpeg).second, {.long_edge = edge});
      const Image whole = compressor::decode_jpeg(jpeg, {2 * w, 2 * h});
      const Image expected = whole.width == w && whole.height == h ? whole : compressor::resize_image(whole, w, h);
      const Image out = compressor::decode_resized(jpeg, Channels::rgb, {.long_edge = edge});
      EXPECT_EQ(Size(out.width, out.height), Size(w, h));
      EXPECT_EQ(out.pixels, expected.pixels);
      EXPECT_EQ(out.icc_profile, expected.icc_profile);
      EXPECT_EQ(out.metadata.exif, expected.metadata.exif);
      EXPECT_EQ(out.metadata.xmp, expected.metadata.xmp);
    }
  }
}

// Data that ends midway fails while the rows are read, as decode_jpeg fails.
TEST(DecodeResized, JpegEndingInItsData) {
  const std::vector<std::uint8_t> whole = photo();
  const std::vector<std::uint8_t> cut(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(whole.size() * 3 / 5));
  const std::string expected = error_of([&] { compressor::decode_jpeg(cut); });
  EXPECT_EQ(expected.rfind("jpeg decode: ", 0), 0u) << expected;
  EXPECT_EQ(error_of([&] { compressor::decode_resized(cut, Channels::rgb, {.long_edge = 500}); }), expected);
}

// A 65500x1 ramp: DCT scaling cannot keep its one row, so it is decoded
// whole and Lanczos reduces it 64 times.
TEST(DecodeResized, LongThinJpeg) {
  const std::vector<std::uint8_t> jpeg =
      testing_support::read_bytes(fs::path(IMGSLIM_TEST_DATA) / "jpeg" / "65500x1.jpg");
  const Image png = compressor::decode_image(
      testing_support::read_bytes(fs::path(IMGSLIM_TEST_DATA) / "jpeg" / "65500x1.png"), Channels::rgb);
  const Image out = compressor::decode_resized(jpeg, Channels::rgb, {.long_edge = 1024});
  ASSERT_EQ(Size(out.width, out.height), (Size{1024, 1}));
  EXPECT_GT(testing_support::psnr(out, compressor::resize_image(png, 1024, 1)), 35.0);
}

// An empty request, an exact fit or a larger box gives the decoded image as
// it is: nothing is ever scaled up.
TEST(DecodeResized, NeverUpscales) {
  const std::vector<std::uint8_t> png = testing_support::encode_png(testing_support::make_picture(100, 80, 4));
  const std::vector<std::uint8_t> jpeg = photo();
  for (const ResizeRequest& request : {ResizeRequest{}, ResizeRequest{.width = 640}, ResizeRequest{.long_edge = 5000},
                                       ResizeRequest{.width = 1000, .height = 1000}}) {
    const Image from_png = compressor::decode_resized(png, Channels::keep_alpha, request);
    EXPECT_EQ(from_png.pixels, compressor::decode_image(png, Channels::keep_alpha).pixels);
    const Image from_jpeg = compressor::decode_resized(jpeg, Channels::rgb, request);
    EXPECT_EQ(Size(from_jpeg.width, from_jpeg.height), (Size{640, 427}));
    EXPECT_EQ(from_jpeg.pixels, compressor::decode_jpeg(jpeg).pixels);
  }
}

TEST(DecodeResized, KeepsTheDecodersErrors) {
  const std::vector<std::uint8_t> whole = photo();
  const std::vector<std::uint8_t> truncated(whole.begin(), whole.begin() + 100);
  EXPECT_EQ(error_of([&] { compressor::decode_resized({}, Channels::rgb, {.width = 10}); }), "decode: empty file");
  EXPECT_EQ(error_of([&] {
              compressor::decode_resized(testing_support::jpeg_claiming(60000, 60000), Channels::rgb, {.width = 10});
            }),
            "jpeg decode: image of 60000x60000 pixels exceeds the limit of 178956970 pixels");
  EXPECT_NE(
      error_of([&] { compressor::decode_resized(truncated, Channels::rgb, {.width = 10}); }).find("jpeg decode: "),
      std::string::npos);
}

// A baseline JPEG: progressive ones keep every coefficient in memory while
// they are decoded, whatever the output size.
std::vector<std::uint8_t> baseline_jpeg(const Image& rgb) {
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &buffer, &size);
  c.image_width = rgb.width;
  c.image_height = rgb.height;
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  jpeg_c_set_int_param(&c, JINT_COMPRESS_PROFILE, JCP_FASTEST);
  jpeg_set_defaults(&c);
  jpeg_set_quality(&c, 80, TRUE);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPLE*>(rgb.pixels.data() + std::size_t{c.next_scanline} * rgb.width * 3);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  const std::unique_ptr<unsigned char, decltype(&std::free)> owned(buffer, &std::free);
  return {buffer, buffer + size};
}

// Shrinking on load decodes a quarter of each side here, so the peak memory
// stays far below that of a full decode and resize, which holds the whole
// image.
TEST(DecodeResized, MemoryFollowsTheOutput) {
  if (testing_support::kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer's allocator keeps its own pools";
  const std::vector<std::uint8_t> jpeg = baseline_jpeg(testing_support::make_picture(2560, 1600));
  const long full_kb = 2560 * 1600 * 3 / 1024;
  // The libraries' first-use set-up and code pages are not the image's.
  compressor::decode_resized(photo(), Channels::rgb, {.long_edge = 100});
  const auto shrunk = testing_support::in_child([&] {
    const Image out = compressor::decode_resized(jpeg, Channels::rgb, {.long_edge = 300});
    return std::to_string(out.width) + "x" + std::to_string(out.height);
  });
  const auto full = testing_support::in_child([&] {
    const Image out = compressor::resize_image(compressor::decode_jpeg(jpeg), 300, 188);
    return std::to_string(out.width) + "x" + std::to_string(out.height);
  });
  EXPECT_EQ(shrunk.message, "300x188");
  EXPECT_EQ(full.message, "300x188");
  EXPECT_GT(full.extra_rss_kb, full_kb);
  EXPECT_LT(shrunk.extra_rss_kb * 3, full.extra_rss_kb) << shrunk.extra_rss_kb << " KiB against " << full.extra_rss_kb;
}

// A box too large for the DCT to shrink to: rows still go one at a time into
// the scaler, so the whole decoded image is never held.
TEST(DecodeResized, JpegRowsKeepMemoryToTheOutput) {
  if (testing_support::kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer's allocator keeps its own pools";
  // Half of 4000 is less than twice 1100.
  const std::vector<std::uint8_t> jpeg = baseline_jpeg(testing_support::make_picture(4000, 2500));
  const long full_kb = 4000 * 2500 * 3 / 1024;
  compressor::decode_resized(photo(), Channels::rgb, {.long_edge = 100});
  const auto rows = testing_support::in_child([&] {
    const Image out = compressor::decode_resized(jpeg, Channels::rgb, {.long_edge = 1100});
    return std::to_string(out.width) + "x" + std::to_string(out.height);
  });
  const auto whole = testing_support::in_child([&] {
    const Image out = compressor::resize_image(compressor::decode_jpeg(jpeg), 1100, 688);
    return std::to_string(out.width) + "x" + std::to_string(out.height);
  });
  EXPECT_EQ(rows.message, "1100x688");
  EXPECT_EQ(whole.message, "1100x688");
  EXPECT_GT(whole.extra_rss_kb, full_kb);
  EXPECT_LT(rows.extra_rss_kb * 2, whole.extra_rss_kb) << rows.extra_rss_kb << " KiB against " << whole.extra_rss_kb;
}

// --- PNG resized while it is decoded ---------------------------------------

using testing_support::PngChunk;

std::vector<std::uint8_t> suite_png(const char* name) {
  return testing_support::read_bytes(fs::path(IMGSLIM_TEST_DATA) / name);
}

// The PNG with `chunk` put just before its first IDAT, or just before IEND.
std::vector<std::uint8_t> with_chunk(std::span<const std::uint8_t> png, const PngChunk& chunk, bool after_data) {
  std::vector<PngChunk> chunks = testing_support::png_chunks(png);
  const auto at = std::find_if(chunks.begin(), chunks.end(),
                               [&](const PngChunk& c) { return c.type == (after_data ? "IEND" : "IDAT"); });
  chunks.insert(at, chunk);
  return testing_support::png_from_chunks(chunks);
}

std::vector<std::uint8_t> without_chunk(std::span<const std::uint8_t> png, const std::string& type) {
  std::vector<PngChunk> chunks = testing_support::png_chunks(png);
  std::erase_if(chunks, [&](const PngChunk& c) { return c.type == type; });
  return testing_support::png_from_chunks(chunks);
}

// Exif saying "turn 90 degrees clockwise".
const PngChunk kTurnedExif{"eXIf", {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 0}};
const PngChunk kComment{"tEXt", {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 'h', 'i'}};

struct PngCase {
  const char* name;
  std::function<std::vector<std::uint8_t>()> png;
  ResizeRequest request;
};

class PngWhileDecoded : public testing::TestWithParam<PngCase> {};

// Row by row where the file allows it, whole where it does not (interlaced,
// a gAMA to apply, an Exif orientation): the result is that of a whole
// decode and resize_image, to the sample, with the same profile and
// metadata, for either choice of channels.
TEST_P(PngWhileDecoded, MatchesAWholeDecodeAndResize) {
  const std::vector<std::uint8_t> png = GetParam().png();
  for (const Channels channels : {Channels::rgb, Channels::keep_alpha}) {
    const Image whole = compressor::decode_image(png, channels);
    const auto [w, h] = compressor::fit_inside(whole.width, whole.height, GetParam().request);
    ASSERT_NE(Size(w, h), Size(whole.width, whole.height));
    const Image expected = compressor::resize_image(whole, w, h);
    const Image out = compressor::decode_resized(png, channels, GetParam().request);
    EXPECT_EQ(Size(out.width, out.height), Size(w, h));
    EXPECT_EQ(out.channels, expected.channels);
    EXPECT_EQ(out.pixels, expected.pixels);
    EXPECT_EQ(out.icc_profile, expected.icc_profile);
    EXPECT_EQ(out.metadata.exif, expected.metadata.exif);
    EXPECT_EQ(out.metadata.comments, expected.metadata.comments);
    const std::optional<Image> boxed = compressor::decode_to_box(png, channels, GetParam().request);
    ASSERT_TRUE(boxed.has_value());
    EXPECT_EQ(boxed->pixels, expected.pixels);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, PngWhileDecoded,
    testing::Values(
        PngCase{"rgb", [] { return testing_support::encode_png(testing_support::make_picture(300, 200)); },
                {.long_edge = 90}},
        PngCase{"rgba", [] { return testing_support::encode_png(testing_support::make_picture(200, 300, 4)); },
                {.width = 70}},
        // 100x smaller: through an intermediate pass.
        PngCase{"wide", [] { return testing_support::encode_png(testing_support::make_picture(1700, 40)); },
                {.long_edge = 17}},
        PngCase{"grey16", [] { return without_chunk(suite_png("basn0g16.png"), "gAMA"); }, {.long_edge = 13}},
        PngCase{"palette", [] { return without_chunk(suite_png("basn3p01.png"), "gAMA"); }, {.long_edge = 13}},
        PngCase{"suite_rgba", [] { return without_chunk(suite_png("basn6a08.png"), "gAMA"); }, {.height = 11}},
        PngCase{"comment_after_data",
                [] {
                  return with_chunk(testing_support::encode_png(testing_support::make_picture(120, 80)), kComment, true);
                },
                {.long_edge = 50}},
        PngCase{"interlaced", [] { return suite_png("basi3p08.png"); }, {.long_edge = 13}},
        PngCase{"gamma", [] { return suite_png("basn6a08.png"); }, {.long_edge = 13}},
        PngCase{"turned",
                [] {
                  return with_chunk(testing_support::encode_png(testing_support::make_picture(120, 80)), kTurnedExif,
                                    false);
                },
                {.width = 40}},
        PngCase{"turned_after_data",
                [] {
                  return with_chunk(testing_support::encode_png(testing_support::make_picture(120, 80)), kTurnedExif,
                                    true);
                },
                {.width = 40}}),
    [](const testing::TestParamInfo<PngCase>& info) { return std::string(info.param.name); });

TEST(PngWhileDecoded, AbsentWhenTheImageFits) {
  const std::vector<std::uint8_t> png = testing_support::encode_png(testing_support::make_picture(100, 80, 4));
  for (const ResizeRequest& request : {ResizeRequest{}, ResizeRequest{.width = 100}, ResizeRequest{.long_edge = 500}}) {
    EXPECT_FALSE(compressor::decode_to_box(png, Channels::keep_alpha, request).has_value());
  }
}

// A file that ends inside its image data, or claims too many pixels, fails
// as decode_png fails.
TEST(PngWhileDecoded, KeepsTheDecodersErrors) {
  const std::vector<std::uint8_t> png = testing_support::encode_png(testing_support::make_picture(300, 200));
  std::vector<PngChunk> chunks = testing_support::png_chunks(png);
  const auto idat = std::find_if(chunks.begin(), chunks.end(), [](const PngChunk& c) { return c.type == "IDAT"; });
  idat->data.resize(idat->data.size() / 2);
  chunks.erase(idat + 1, chunks.end());
  const std::vector<std::uint8_t> truncated = testing_support::png_from_chunks(chunks);
  const std::vector<std::uint8_t> huge = testing_support::png_claiming(60000, 60000);
  for (const std::vector<std::uint8_t>& bad : {truncated, huge}) {
    const std::string expected = error_of([&] { compressor::decode_image(bad, Channels::rgb); });
    EXPECT_NE(expected.find("png decode: "), std::string::npos) << expected;
    EXPECT_EQ(error_of([&] { compressor::decode_resized(bad, Channels::rgb, {.long_edge = 30}); }), expected);
    EXPECT_EQ(error_of([&] { compressor::decode_to_box(bad, Channels::rgb, {.long_edge = 30}); }), expected);
  }
}

// Rows decoded one at a time into the scaler: the peak memory stays far
// below that of a whole decode and resize.
TEST(PngWhileDecoded, MemoryFollowsTheOutput) {
  if (testing_support::kAddressSanitizer) GTEST_SKIP() << "AddressSanitizer's allocator keeps its own pools";
  const std::vector<std::uint8_t> png = testing_support::encode_png(testing_support::make_picture(2560, 1600));
  const long full_kb = 2560 * 1600 * 3 / 1024;
  compressor::decode_resized(testing_support::encode_png(testing_support::make_picture(64, 64)), Channels::rgb,
                             {.long_edge = 10});
  const auto rows = testing_support::in_child([&] {
    const Image out = compressor::decode_resized(png, Channels::rgb, {.long_edge = 300});
    return std::to_string(out.width) + "x" + std::to_string(out.height);
  });
  const auto whole = testing_support::in_child([&] {
    const Image out = compressor::resize_image(compressor::decode_image(png, Channels::rgb), 300, 188);
    return std::to_string(out.width) + "x" + std::to_string(out.height);
  });
  EXPECT_EQ(rows.message, "300x188");
  EXPECT_EQ(whole.message, "300x188");
  EXPECT_GT(whole.extra_rss_kb, full_kb);
  // Well under the decoded image: it is never held whole.
  EXPECT_LT(rows.extra_rss_kb * 2, full_kb) << rows.extra_rss_kb << " KiB against " << whole.extra_rss_kb;
}

}  // namespace
