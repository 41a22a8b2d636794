// SPDX-License-Identifier: BSD-3-Clause
// The JPEG route's settings: how close the results stay to their sources, and
// a lossless pass that keeps every DCT coefficient of the encoder's output.

#include <gtest/gtest.h>

#include <compressor/Errors.hpp>
#include <compressor/ImageCompressor.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include <jpeglib.h>

#include "codecs/Codecs.hpp"
#include "codecs/ScanSearch.hpp"
#include "metadata/Metadata.hpp"
#include "Crafted.hpp"
#include "TestSupport.hpp"

namespace {

namespace fs = std::filesystem;
using compressor::Image;

// Every DCT coefficient of a JPEG stream, component after component, and the
// component sizes in blocks (libjpeg exits the test on a decoding error).
struct Coefficients {
  std::vector<JCOEF> values;
  std::vector<std::pair<JDIMENSION, JDIMENSION>> blocks;
  bool operator==(const Coefficients&) const = default;
};

Coefficients read_coefficients(const std::vector<std::uint8_t>& jpeg) {
  jpeg_decompress_struct d{};
  jpeg_error_mgr err{};
  d.err = jpeg_std_error(&err);
  jpeg_create_decompress(&d);
  jpeg_mem_src(&d, jpeg.data(), static_cast<unsigned long>(jpeg.size()));
  jpeg_read_header(&d, TRUE);
  jvirt_barray_ptr* arrays = jpeg_read_coefficients(&d);
  Coefficients out;
  for (int ci = 0; ci < d.num_components; ++ci) {
    const jpeg_component_info& comp = d.comp_info[ci];
    out.blocks.emplace_back(comp.width_in_blocks, comp.height_in_blocks);
    for (JDIMENSION row = 0; row < comp.height_in_blocks; ++row) {
      JBLOCKARRAY block_row =
          (*d.mem->access_virt_barray)(reinterpret_cast<j_common_ptr>(&d), arrays[ci], row, 1, FALSE);
      for (JDIMENSION col = 0; col < comp.width_in_blocks; ++col) {
        out.values.insert(out.values.end(), block_row[0][col], block_row[0][col] + DCTSIZE2);
      }
    }
  }
  jpeg_finish_decompress(&d);
  jpeg_destroy_decompress(&d);
  return out;
}

struct Source {
  const char* path;  // under the source tree
  double psnr;       // of the final result against the decoded source, at quality 80
};

// The photographs and graphics the tests and examples carry. The PSNR bounds
// are what the settings gave when they were last tuned, less 0.05 dB.
const Source kSources[] = {
    {"samples/photo.jpg", 39.41},
    {"samples/garden.jpeg", 33.59},
    {"samples/plasma.png", 42.87},
    {"samples/shapes.png", 34.40},
    {"samples/translucent.png", 30.63},
    {"tests/data/jpeg/sample420.jpg", 36.87},
    {"tests/data/jpeg/sample444.jpg", 31.47},
    {"tests/data/jpeg/grey.jpg", 39.12},
    {"tests/data/jpeg/cmyk.jpg", 30.88},
    {"tests/data/basn6a08.png", 37.00},
    {"tests/data/basi3p08.png", 27.73},
};

// PNG sources as stored: the bounds were measured on those values, and the
// decoder's gamma correction of gAMA files is not the encoder's business.
Image source_image(const Source& source) {
  const auto bytes = testing_support::read_bytes(fs::path(IMGSLIM_SOURCE_DIR) / source.path);
  if (fs::path(source.path).extension() == ".png") {
    return testing_support::drop_alpha(testing_support::png_as_stored(bytes));
  }
  return compressor::decode_image(bytes, compressor::Channels::rgb);
}

TEST(JpegRoute, ResultsStayCloseToTheirSources) {
  for (const Source& source : kSources) {
    const Image image = source_image(source);
    const auto encoded = compressor::encode_jpeg(image, {80, false});
    const Image result = compressor::decode_jpeg(compressor::optimize_jpeg(encoded));
    const double psnr = testing_support::psnr(image, result);
    EXPECT_GE(psnr, source.psnr) << source.path;
  }
}

TEST(JpegRoute, LosslessPassKeepsEveryCoefficient) {
  std::vector<Image> images;
  for (const Source& source : kSources) images.push_back(source_image(source));
  // Sizes around the point where the scan search starts to sample (17 rows
  // of MCUs) and a tall strip of many rows.
  for (const auto& [w, h] : {std::pair{40u, 256u}, {40u, 257u}, {300u, 272u}, {33u, 4000u}, {1200u, 900u}}) {
    images.push_back(testing_support::make_picture(w, h));
  }
  for (const Image& image : images) {
    for (const int quality : {40, 80, 95}) {
      const auto encoded = compressor::encode_jpeg(image, {quality, false});
      const auto optimised = compressor::optimize_jpeg(encoded);
      EXPECT_EQ(read_coefficients(optimised), read_coefficients(encoded))
          << image.width << "x" << image.height << " at quality " << quality;
    }
  }
}

// The script the search picked is read back from the scan headers; the
// encoder's own output has one DC scan and one AC scan per component.
TEST(JpegRoute, ScanScriptIsReadFromTheScanHeaders) {
  const auto encoded = compressor::encode_jpeg(testing_support::make_picture(64, 48), {80, false});
  jpeg_compress_struct c{};
  jpeg_error_mgr err{};
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  c.in_color_space = JCS_RGB;
  c.input_components = 3;
  jpeg_set_defaults(&c);
  jpeg_scan_info script[compressor::kMaxScans] = {};
  ASSERT_EQ(compressor::read_scan_script(encoded, c, script), 4);
  EXPECT_EQ(script[0].comps_in_scan, 3);
  EXPECT_EQ(script[0].Se, 0);
  for (int i = 1; i < 4; ++i) {
    EXPECT_EQ(script[i].comps_in_scan, 1);
    EXPECT_EQ(script[i].component_index[0], i - 1);
    EXPECT_EQ(script[i].Ss, 1);
    EXPECT_EQ(script[i].Se, 63);
    EXPECT_EQ(script[i].Ah, 0);
    EXPECT_EQ(script[i].Al, 0);
  }
  EXPECT_EQ(compressor::read_scan_script(encoded, c, std::span(script, 3)), 0);  // more scans than room
  const std::vector<std::uint8_t> truncated(encoded.begin(), encoded.begin() + 30);
  EXPECT_EQ(compressor::read_scan_script(truncated, c, script), 0);
  jpeg_destroy_compress(&c);
}

// A JPEG as the user has it, repacked: the same coefficients, so every
// decoded byte as before, whatever its sampling, colour space, coding or
// orientation, with metadata dropped or kept.
TEST(JpegRoute, LosslessFilePassDecodesToTheSamePixels) {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> sources;
  for (const char* name : {"sample420.jpg", "sample422.jpg", "sample411.jpg", "sample444.jpg", "grey.jpg", "cmyk.jpg",
                           "ycck.jpg", "progressive.jpg", "restart.jpg", "arithmetic.jpg", "1x1.jpg"}) {
    sources.emplace_back(name, testing_support::read_bytes(fs::path(IMGSLIM_SOURCE_DIR) / "tests/data/jpeg" / name));
  }
  Image turned = testing_support::make_picture(90, 50);
  turned.metadata.exif = compressor::orientation_only_exif(6);
  sources.emplace_back("orientation 6", testing_support::encode_test_jpeg(turned, 90));
  for (const auto& [name, source] : sources) {
    const Image before = compressor::decode_jpeg(source);
    for (const bool keep : {false, true}) {
      const std::vector<std::uint8_t> result = compressor::optimize_jpeg_file(source, keep);
      EXPECT_EQ(read_coefficients(result), read_coefficients(source)) << name;
      const Image after = compressor::decode_jpeg(result);
      EXPECT_EQ(after.width, before.width) << name;
      EXPECT_EQ(after.height, before.height) << name;
      EXPECT_TRUE(after.pixels == before.pixels) << name << (keep ? ", kept" : ", default");
      EXPECT_EQ(after.icc_profile, before.icc_profile) << name;
    }
  }
  EXPECT_THROW(compressor::optimize_jpeg_file(std::vector<std::uint8_t>{0xFF, 0xD8, 0xFF}, false), compressor::ImageError);
}

}  // namespace
