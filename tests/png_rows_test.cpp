// SPDX-License-Identifier: BSD-3-Clause
// decode_png reads through PngRows; the rows a caller takes one by one must
// be the whole decode's, or both must fail alike, for every corpus file.

#include <gtest/gtest.h>

#include <compressor/Errors.hpp>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codecs/Codecs.hpp"
#include "codecs/PngDecodeRows.hpp"
#include "TestSupport.hpp"

namespace fs = std::filesystem;
using compressor::Channels;
using compressor::Image;
using compressor::ImageError;
using compressor::PngRows;

namespace {

std::vector<std::string> corpus_files() {
  std::vector<std::string> files;
  for (const char* folder : {"pngsuite", "png-crashers"}) {
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(testing_support::corpus_dir() / folder, ec)) {
      if (entry.path().extension() == ".png") files.push_back(std::string(folder) + "/" + entry.path().filename().string());
    }
  }
  std::sort(files.begin(), files.end());
  if (files.empty()) files.push_back("corpus_missing");
  return files;
}

std::vector<std::uint8_t> read_all(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The pixels and what comes with them, or the error's message.
struct Decoded {
  std::string error;
  Image image;
};

// libspng's reason, without the call that gave it: the whole decode asks
// for the decoded size first, so a bad chunk is reported by that call.
std::string reason(const std::string& error) {
  const std::size_t at = error.rfind(": ");
  return at == std::string::npos ? error : error.substr(at + 2);
}

void expect_same(const Decoded& whole, const Decoded& rows) {
  EXPECT_EQ(reason(rows.error), reason(whole.error)) << rows.error << " / " << whole.error;
  EXPECT_EQ(rows.error.empty(), whole.error.empty());
  EXPECT_EQ(rows.image.width, whole.image.width);
  EXPECT_EQ(rows.image.height, whole.image.height);
  EXPECT_EQ(rows.image.channels, whole.image.channels);
  EXPECT_TRUE(std::equal(rows.image.pixels.begin(), rows.image.pixels.end(), whole.image.pixels.begin(),
                         whole.image.pixels.end()));
  EXPECT_EQ(rows.image.icc_profile, whole.image.icc_profile);
  EXPECT_EQ(rows.image.metadata.exif, whole.image.metadata.exif);
  EXPECT_EQ(rows.image.metadata.xmp, whole.image.metadata.xmp);
  EXPECT_EQ(rows.image.metadata.comments, whole.image.metadata.comments);
}

class PngRowsCorpus : public testing::TestWithParam<std::string> {};

TEST_P(PngRowsCorpus, RowsAreTheWholeDecode) {
  const std::vector<std::uint8_t> data = read_all(testing_support::corpus_dir() / GetParam());
  ASSERT_FALSE(data.empty()) << GetParam();
  for (const Channels channels : {Channels::rgb, Channels::keep_alpha}) {
    SCOPED_TRACE(channels == Channels::rgb ? "rgb" : "keep_alpha");
    Decoded whole;
    try {
      whole.image = compressor::decode_png(data, channels);
    } catch (const ImageError& e) {
      whole.error = e.what();
    }
    Decoded rows;
    try {
      PngRows png(data, channels);
      // Interlaced, gamma-corrected or turned files are read whole only.
      if (!png.in_order()) continue;
      rows.image.width = png.width();
      rows.image.height = png.height();
      rows.image.channels = png.channels();
      const std::size_t stride = std::size_t{png.width()} * static_cast<std::size_t>(png.channels());
      rows.image.pixels.resize(stride * png.height());
      for (std::uint32_t y = 0; y < png.height(); ++y) {
        const std::uint8_t* row = png.next_row();
        std::copy(row, row + stride, rows.image.pixels.data() + y * stride);
      }
      if (!png.finish(rows.image)) continue;  // an Exif after the image data turns it
    } catch (const ImageError& e) {
      rows = Decoded{e.what(), {}};
      if (!whole.error.empty()) whole.image = {};
    }
    expect_same(whole, rows);
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, PngRowsCorpus, testing::ValuesIn(corpus_files()),
                         [](const testing::TestParamInfo<std::string>& param) {
                           std::string name = param.param;
                           std::replace_if(
                               name.begin(), name.end(),
                               [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
                           return name;
                         });

}  // namespace
