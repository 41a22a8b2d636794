// SPDX-License-Identifier: BSD-3-Clause
// Odd but valid images through every way in: the JPEG step (chosen by
// suffix, decoding by content), the bytes call, and pngquant for PNG files.
// Each result is decoded and compared with the input's pixels.

#include <compressor/ImageCompressor.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <sstream>

#include "codecs/Codecs.hpp"
#include "png/PngOptimize.hpp"
#include "Crafted.hpp"
#include "TestSupport.hpp"

namespace {

namespace fs = std::filesystem;
using compressor::Channels;
using compressor::CompressError;
using compressor::Image;
using compressor::ImageCompressor;
using compressor::Path;
using testing_support::ScratchDir;

const std::string kNotGenerated =
    "The compressed image file was not generated successfully. It may no longer be compressible or no longer exist";

Image decode(const fs::path& path, Channels channels = Channels::rgb) {
  return compressor::decode_image(testing_support::read_bytes(path), channels);
}
Image decode(const std::vector<std::uint8_t>& bytes, Channels channels = Channels::rgb) {
  return compressor::decode_image(bytes, channels);
}
double visible_psnr(const Image& a, const Image& b) {
  return testing_support::psnr(testing_support::premultiplied(a), testing_support::premultiplied(b));
}
// How close a PNG result looks to the PNG it came from. pngquant applies
// gAMA (turning gamma-1.0 images into sRGB values) but ignores a gamma it
// finds out of range, so the closer of both readings counts: as shown, and
// the stored values.
double png_likeness(const std::vector<std::uint8_t>& input, const std::vector<std::uint8_t>& result) {
  return std::max(visible_psnr(testing_support::png_as_shown(input), testing_support::png_as_shown(result)),
                  visible_psnr(testing_support::png_as_stored(input), testing_support::png_as_stored(result)));
}
// The text of the ImageError that `call` throws.
std::string image_error(const std::function<void()>& call) {
  try {
    call();
  } catch (const compressor::ImageError& e) {
    return e.what();
  }
  return "no error";
}
fs::path pngsuite() { return testing_support::corpus_dir() / "pngsuite"; }
// A picture pngquant can quantise at quality 80 (a smooth ramp it cannot).
Image plasma() { return decode(fs::path(IMGSLIM_SOURCE_DIR) / "samples" / "plasma.png"); }

// Each call runs with a private temporary location that must be empty after it.
class WaysIn : public testing::Test {
 protected:
  void TearDown() override {
    EXPECT_TRUE(fs::is_empty(tmp.path())) << testing::PrintToString(testing_support::list_names(tmp.path()));
  }

  // The JPEG step on `bytes` saved under `name`; returns the decoded result.
  Image jpeg_step(const std::vector<std::uint8_t>& bytes, const std::string& name) {
    const fs::path in = dir / name;
    const fs::path out = dir / ("out-" + name + ".jpg");
    testing_support::write_bytes(in, bytes);
    ImageCompressor::_compress_jpg(Path(in), false, 80, Path(out));
    EXPECT_EQ(testing_support::read_bytes(in), bytes) << "input changed";
    return decode(out);
  }
  Image bytes_call(const std::vector<std::uint8_t>& bytes) {
    const std::vector<std::uint8_t> out = ImageCompressor::compress_image_from_bytes(bytes);
    EXPECT_TRUE(out.size() > 2 && out[0] == 0xFF && out[1] == 0xD8);
    return decode(out);
  }
  // pngquant on `bytes` saved under `name`: the result, or nothing after
  // the one warning line when pngquant declined.
  std::optional<std::vector<std::uint8_t>> pngquant_step(const std::vector<std::uint8_t>& bytes,
                                                         const std::string& name) {
    const fs::path in = dir / name;
    const fs::path out = dir / ("quantised-" + name);
    testing_support::write_bytes(in, bytes);
    testing::internal::CaptureStderr();
    ImageCompressor::_compress_png(Path(in), false, 80, Path(out));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(testing_support::read_bytes(in), bytes) << "input changed";
    if (!fs::exists(out)) {
      EXPECT_TRUE(err.ends_with("Warning: \"" + in.string() + "\": " + kNotGenerated + "\n")) << err;
      return std::nullopt;
    }
    // pngquant may note what it ignored: a warning line of its own words
    // for each note; we add nothing.
    std::istringstream lines(err);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_TRUE(line.starts_with("Warning: \"" + in.string() + "\": pngquant")) << line;
    }
    return testing_support::read_bytes(out);
  }
  // The bytes call asked for a PNG.
  std::optional<std::vector<std::uint8_t>> pngquant_bytes_call(const std::vector<std::uint8_t>& bytes) {
    try {
      return ImageCompressor::compress_image_from_bytes(bytes, 80, "PNG");
    } catch (const CompressError& e) {
      EXPECT_EQ(e.what(), kNotGenerated);
      return std::nullopt;
    }
  }

  ScratchDir dir;
  ScratchDir tmp;
  testing_support::EnvOverride tmpdir{"TMPDIR", tmp.path().string()};
};

// The valid PngSuite images (names not starting with "x"); the corrupt ones
// are in hostile_test.cpp. A missing corpus yields one case that fails.
std::vector<std::string> valid_pngsuite_names() {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(pngsuite(), ec)) {
    const std::string stem = entry.path().stem().string();
    if (entry.path().extension() == ".png" && !stem.starts_with("x")) names.push_back(stem);
  }
  std::sort(names.begin(), names.end());
  if (names.empty()) names.push_back("corpus_missing");
  return names;
}

TEST(Corpus, IsThere) {
  ASSERT_TRUE(fs::is_directory(pngsuite())) << pngsuite() << " is missing";
  EXPECT_EQ(valid_pngsuite_names().size(), 161u);
}

class PngSuite : public WaysIn, public testing::WithParamInterface<std::string> {};

TEST_P(PngSuite, EveryWayInKeepsThePixels) {
  const fs::path file = pngsuite() / (GetParam() + ".png");
  ASSERT_TRUE(fs::exists(file)) << file << " is missing";
  const std::vector<std::uint8_t> bytes = testing_support::read_bytes(file);
  const Image rgb = decode(bytes);

  // Luma: the colour of 4x4 saturated palettes does not survive any JPEG
  // encoder's chroma subsampling (libjpeg-turbo's cjpeg scores 9.5 dB on
  // s08n3p02), but their brightness does.
  EXPECT_GT(testing_support::luma_psnr(rgb, jpeg_step(bytes, GetParam() + ".jpg")), 20.0);
  EXPECT_GT(testing_support::luma_psnr(rgb, bytes_call(bytes)), 20.0);

  const auto quantised = pngquant_step(bytes, GetParam() + ".png");
  if (quantised) {
    EXPECT_GT(png_likeness(bytes, *quantised), 30.0);
  }
  // The bytes call gets the same answer from pngquant. While it does not
  // take the lossless pass, its answer optimised is the file step's, and a
  // result that only the pass made smaller than the input is the file step's
  // alone.
  const auto from_bytes = pngquant_bytes_call(bytes);
  if (!quantised) {
    EXPECT_FALSE(from_bytes.has_value());
  }
  if (from_bytes) {
    ASSERT_TRUE(quantised.has_value());
    if (*from_bytes != *quantised) {
      EXPECT_EQ(compressor::optimize_png(*from_bytes), *quantised);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Valid, PngSuite, testing::ValuesIn(valid_pngsuite_names()),
                         [](const auto& c) { return c.param; });

// JPEGs made by Debian's tools (tests/data/README.md), each with the PNG it
// was made from, and the least PSNR its results must reach against it.
struct JpegCase {
  const char* file;
  const char* reference;
  double bound;
};

// Test names and failure messages show the case by its name.
void PrintTo(const JpegCase& c, std::ostream* out) { *out << c.file; }

class JpegKinds : public WaysIn, public testing::WithParamInterface<JpegCase> {};

TEST_P(JpegKinds, JpegStepAndBytesCallKeepThePixels) {
  const fs::path data = fs::path(IMGSLIM_TEST_DATA) / "jpeg";
  const std::vector<std::uint8_t> bytes = testing_support::read_bytes(data / GetParam().file);
  const Image reference = decode(data / GetParam().reference);
  EXPECT_GT(testing_support::psnr(reference, decode(bytes)), GetParam().bound + 1.0);
  EXPECT_GT(testing_support::psnr(reference, jpeg_step(bytes, GetParam().file)), GetParam().bound);
  EXPECT_GT(testing_support::psnr(reference, bytes_call(bytes)), GetParam().bound);
  if (reference.width > 16383) {
    EXPECT_EQ(image_error([&] { ImageCompressor::compress_image_from_bytes(bytes, 80, "JPEG", true); }),
              "webp encode: 65500x1 is outside the WebP size limit of 16383 pixels a side");
    return;
  }
  const std::vector<std::uint8_t> webp = ImageCompressor::compress_image_from_bytes(bytes, 80, "JPEG", true);
  EXPECT_GT(testing_support::psnr(reference, decode(webp)), GetParam().bound - 3.0);
}

INSTANTIATE_TEST_SUITE_P(Debian, JpegKinds,
                         testing::Values(JpegCase{"grey.jpg", "source-grey.png", 33.0},
                                         JpegCase{"progressive.jpg", "source.png", 28.0},
                                         JpegCase{"arithmetic.jpg", "source.png", 28.0},
                                         JpegCase{"restart.jpg", "source.png", 28.0},
                                         JpegCase{"sample444.jpg", "source.png", 28.0},
                                         JpegCase{"sample422.jpg", "source.png", 28.0},
                                         JpegCase{"sample420.jpg", "source.png", 28.0},
                                         JpegCase{"sample411.jpg", "source.png", 28.0},
                                         JpegCase{"cmyk.jpg", "source.png", 28.0},
                                         JpegCase{"ycck.jpg", "source.png", 28.0},
                                         JpegCase{"1x1.jpg", "1x1.png", 40.0},
                                         JpegCase{"65500x1.jpg", "65500x1.png", 33.0}),
                         [](const auto& c) { return "k" + fs::path(c.param.file).stem().string(); });

TEST_F(WaysIn, TwelveBitJpegIsRefusedClearly) {
  const fs::path in = dir / "12bit.jpg";
  fs::copy_file(fs::path(IMGSLIM_TEST_DATA) / "jpeg" / "12bit.jpg", in);
  const std::string refusal = "jpeg decode: Unsupported JPEG data precision 12";
  EXPECT_EQ(image_error([&] { ImageCompressor::_compress_jpg(Path(in), false, 80, Path(dir / "out.jpg")); }),
            "\"" + in.string() + "\": " + refusal);
  EXPECT_EQ(image_error([&] { ImageCompressor::compress_image_from_bytes(testing_support::read_bytes(in)); }),
            refusal);
  const testing_support::RunResult r = testing_support::run({IMGSLIM_BINARY, "12bit.jpg"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ImageError: \"12bit.jpg\": " + refusal + "\n");
  EXPECT_EQ(testing_support::list_names(dir.path()), std::vector<std::string>{"12bit.jpg"});
}

// Every way in would keep only the first frame of an animated PNG, so each
// refuses it, and the input stays as it was.
TEST_F(WaysIn, AnimatedPngIsRefusedByEveryWayIn) {
  const Image first = plasma();
  Image second = first;
  for (auto& v : second.pixels) v = static_cast<std::uint8_t>(255 - v);
  const std::vector<std::uint8_t> apng = testing_support::animated_png(first, second);
  const std::string compressed = "an animated PNG cannot be compressed; only its first frame would be kept";
  const std::string converted =
      "an animated PNG cannot be made into another format; only its first frame would be kept";
  testing_support::write_bytes(dir / "anim.png", apng);
  testing_support::write_bytes(dir / "anim.jpg", apng);
  const auto refused = [](const auto& step, const std::string& message) {
    try {
      step();
      ADD_FAILURE() << "not refused";
    } catch (const compressor::ImageError& e) {
      EXPECT_EQ(std::string(e.what()), message);
    }
  };
  const std::string png = (dir / "anim.png").string();
  const std::string jpg = (dir / "anim.jpg").string();
  refused([&] { ImageCompressor::_compress_png(Path(png), false, 80, Path(dir / "q.png")); },
          "\"" + png + "\": " + compressed);
  refused([&] { ImageCompressor::_compress_jpg(Path(jpg), false, 80, Path(dir / "q.jpg")); },
          "\"" + jpg + "\": " + converted);
  refused([&] { ImageCompressor::compress_image_from_bytes(apng, 80, "PNG"); }, compressed);
  refused([&] { ImageCompressor::compress_image_from_bytes(apng); }, converted);
  refused([&] { ImageCompressor::compress_image_from_bytes(apng, 80, "WEBP"); }, converted);
  // Resized, searched, in place: the same.
  compressor::CompressOptions options;
  options.force = true;
  options.output = Path(dir.path());
  options.target = 70;
  refused([&] { ImageCompressor::compress_image(Path(png), options); }, "\"" + png + "\": " + compressed);
  options.target.reset();
  options.resize.long_edge = 10;
  refused([&] { ImageCompressor::compress_image(Path(png), options); }, "\"" + png + "\": " + compressed);
  EXPECT_EQ(testing_support::read_bytes(dir / "anim.png"), apng);
  EXPECT_EQ(testing_support::list_names(dir.path()), (std::vector<std::string>{"anim.jpg", "anim.png"}));
}

TEST_F(WaysIn, HugeLegalTextChunkIsIgnored) {
  // 80 MB of text ahead of the image data: more than any metadata bound.
  const Image picture = plasma();
  std::vector<testing_support::PngChunk> chunks = testing_support::png_chunks(testing_support::encode_png(picture));
  testing_support::PngChunk text{"tEXt", std::vector<std::uint8_t>(80'000'000, 'x')};
  const std::string keyword = "Comment";
  std::copy(keyword.begin(), keyword.end(), text.data.begin());
  text.data[keyword.size()] = 0;
  chunks.insert(chunks.begin() + 1, text);
  const std::vector<std::uint8_t> png = testing_support::png_from_chunks(chunks);
  EXPECT_GT(testing_support::psnr(picture, jpeg_step(png, "text.jpg")), 30.0);
  EXPECT_GT(testing_support::psnr(picture, bytes_call(png)), 30.0);
  const auto quantised = pngquant_step(png, "text.png");
  ASSERT_TRUE(quantised);
  EXPECT_GT(visible_psnr(picture, decode(*quantised)), 30.0);
}

// Names that shells, quoting and text encodings trip over, through the
// command: one file each, then all of them in one directory walk.
TEST(OddNames, EveryNameIsCompressedAndReportedAsItIs) {
  ScratchDir dir;
  const std::vector<std::string> names = {
      "with space.jpg", "quote's \"double\".png", "ünïcödé ñame.jpg", "bad \xff\xfe utf8.png", "-dash.png",
      "-dash.jpg"};
  const Image picture = plasma();
  const std::vector<std::uint8_t> jpeg = testing_support::encode_test_jpeg(picture, 95);
  const std::vector<std::uint8_t> png = testing_support::encode_png(picture);
  for (const std::string& name : names) {
    const bool is_png = name.ends_with(".png");
    testing_support::write_bytes(dir / name, is_png ? png : jpeg);
    // "--" so that a name with a leading dash is not taken for an option.
    const testing_support::RunResult r = testing_support::run({IMGSLIM_BINARY, "-o", "out", "--", name}, dir.path());
    EXPECT_EQ(r.status, 0) << name << ": " << r.err;
    EXPECT_EQ(r.err, "") << name;
    const std::vector<std::string> out = testing_support::list_names(dir / "out");
    ASSERT_EQ(out.size(), 1u) << name;
    const std::string stem = fs::path(name).stem().string();
    EXPECT_TRUE(out[0].starts_with(stem + "_") && out[0].ends_with("_compressed" + fs::path(name).extension().string()))
        << out[0];
    EXPECT_GT(testing_support::psnr(picture, decode(dir / "out" / out[0])), 28.0) << name;
    EXPECT_EQ(testing_support::read_bytes(dir / name), is_png ? png : jpeg) << name;
    fs::remove_all(dir / "out");
  }

  // A broken file keeps its name byte for byte in the message.
  testing_support::write_bytes(dir / "bad \xff name.jpg", {'n', 'o'});
  const testing_support::RunResult r = testing_support::run({IMGSLIM_BINARY, "bad \xff name.jpg"}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ImageError: \"bad \xff name.jpg\": decode: not a PNG, JPEG, WebP, AVIF, HEIC, JPEG XL, GIF or TIFF image\n");
  fs::remove(dir / "bad \xff name.jpg");

  const testing_support::RunResult walk = testing_support::run({IMGSLIM_BINARY, ".", "-o", "all"}, dir.path());
  EXPECT_EQ(walk.status, 0) << walk.err;
  EXPECT_EQ(walk.err, "");
  EXPECT_EQ(testing_support::list_names(dir / "all").size(), names.size());
}

}  // namespace
