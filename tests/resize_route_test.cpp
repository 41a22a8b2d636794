// SPDX-License-Identifier: BSD-3-Clause
// The resize box on the file, bytes and command-line routes.

#include <compressor/ImageCompressor.hpp>

#include <gtest/gtest.h>

#include "TestSupport.hpp"
#include "metadata/Metadata.hpp"
#include "png/PngChunks.hpp"

namespace {

namespace fs = std::filesystem;
using compressor::Channels;
using compressor::Image;
using compressor::ResizeBox;
using testing_support::RunResult;
using testing_support::ScratchDir;
using Size = std::pair<std::uint32_t, std::uint32_t>;

// A photo-like RGBA picture: noise that pngquant's palette makes smaller,
// where it declines the smooth test picture as not worth it.
std::vector<std::uint8_t> noisy_png(std::uint32_t width, std::uint32_t height) {
  // The fourth channel is alpha, and the loop below changes it together with the colours.
  Image image = testing_support::make_picture(width, height, 4);
  // A fixed seed, with unsigned arithmetic that wraps at 32 bits, gives the same noise on every
  // run, so tests that compare results byte for byte see the same input.
  std::uint32_t state = 12345;
  for (std::size_t i = 0; i < image.pixels.size(); ++i) {
    state = state * 1103515245u + 12345u;
    // Scaling to 7/8 leaves room for the noise: at most 255 * 7 / 8 = 223 plus 255 / 8 = 31, which
    // is 254, so the sum never wraps. The noise comes from the top byte of the state because the
    // low bits of such a generator repeat after short periods.
    image.pixels.data()[i] = static_cast<std::uint8_t>(image.pixels.data()[i] * 7 / 8 + (state >> 24) / 8);
  }
  return testing_support::encode_png(image);
}

// The size is that of the decoded picture, with the orientation applied: a file stored 240x320
// with orientation 6 reports 320x240.
Size size_of(const fs::path& file) {
  const Image image = compressor::decode_image(testing_support::read_bytes(file), Channels::keep_alpha);
  return {image.width, image.height};
}

// Compressions with a private TMPDIR: it and the output folder must hold
// nothing but results afterwards.
class ResizeRoute : public testing::Test {
 protected:
  // Both inputs are 400x300, and the expected sizes in the tests that call this are worked out
  // from that. Change one and the tables must follow.
  void write_inputs() {
    testing_support::write_bytes(in / "a.png", noisy_png(400, 300));
    testing_support::write_bytes(in / "b.jpg",
                                 testing_support::encode_test_jpeg(testing_support::make_picture(400, 300)));
  }
  // Runs after each test while the scratch folders still exist, so an intermediate file left in
  // TMPDIR fails the test that left it.
  void TearDown() override { EXPECT_EQ(testing_support::list_names(tmp.path()), std::vector<std::string>{}); }
  // tmp must be declared before tmpdir, whose initializer reads its path. Destruction goes the
  // other way, so the environment is restored before the folder goes.
  ScratchDir in, out, tmp;
  testing_support::EnvOverride tmpdir{"TMPDIR", tmp.path().string()};
};

TEST_F(ResizeRoute, FilesFitTheBox) {
  write_inputs();
  // For 400x300 the tightest bound decides. In the last case width allows a factor of 0.75, long
  // edge 0.625 and height 0.5, so the result is 200x150.
  const std::pair<ResizeBox, Size> cases[] = {
      {{.width = 100}, {100, 75}},
      {{.height = 60}, {80, 60}},
      {{.long_edge = 200}, {200, 150}},
      {{.width = 300, .height = 150, .long_edge = 250}, {200, 150}},
  };
  for (const auto& [box, size] : cases) {
    // Each case starts from an empty folder, so neither the sizes nor the list of names can be met
    // by results of the case before.
    fs::remove_all(out.path());
    fs::create_directory(out.path());
    for (const char* name : {"a.png", "b.jpg"}) {
      compressor::CompressOptions options;
      options.output = compressor::Path((out / name).string());
      options.force = true;
      options.resize = box;
      compressor::ImageCompressor::compress_image(compressor::Path((in / name).string()), options);
      EXPECT_EQ(size_of(out / name), size) << name << " " << size.first;
    }
    EXPECT_EQ(testing_support::list_names(out.path()), (std::vector<std::string>{"a.png", "b.jpg"}));
  }
}

// A box the image already fits changes nothing: the same bytes as no box.
TEST_F(ResizeRoute, NoUpscale) {
  write_inputs();
  for (const char* name : {"a.png", "b.jpg"}) {
    // Index 0 holds the result without a box, index 1 the result with one.
    std::vector<std::uint8_t> results[2];
    for (int boxed = 0; boxed < 2; ++boxed) {
      compressor::CompressOptions options;
      options.output = compressor::Path((out / name).string());
      // The second round writes to the name the first one used. The first result is read into
      // memory before that happens.
      options.force = true;
      // The width is an exact fit and the other two bounds are larger than the image, so both ways
      // of not needing a resize are covered.
      if (boxed) options.resize = {.width = 400, .height = 1000, .long_edge = 5000};
      compressor::ImageCompressor::compress_image(compressor::Path((in / name).string()), options);
      results[boxed] = testing_support::read_bytes(out / name);
    }
    EXPECT_EQ(results[0], results[1]) << name;
    EXPECT_EQ(size_of(out / name), (Size{400, 300}));
  }
}

// Stored 240x320 with orientation 6: upright 320x240, and the box applies to that.
TEST_F(ResizeRoute, TurnedJpegBySizeUpright) {
  // Orientation 6 swaps the sides. Upright, a width of 160 halves 320x240 to 160x120; applied to
  // the stored 240x320 it would give 160x213 instead.
  Image stored = testing_support::make_picture(240, 320);
  stored.metadata.exif = compressor::orientation_only_exif(6);
  testing_support::write_bytes(in / "t.jpg", testing_support::encode_test_jpeg(stored, 95));
  compressor::CompressOptions options;
  options.output = compressor::Path(out.path().string());
  options.force = true;
  options.resize = {.width = 160};
  compressor::ImageCompressor::compress_image(compressor::Path((in / "t.jpg").string()), options);
  EXPECT_EQ(size_of(out / "t.jpg"), (Size{160, 120}));
}

// Exif with PixelXDimension (a long) and PixelYDimension (a short) in its
// Exif directory, big-endian.
std::vector<std::uint8_t> exif_with_dimensions(std::uint32_t w, std::uint16_t h) {
  // The offsets are fixed by hand: the first directory starts at 8 and takes 2 bytes of count, 12
  // of entry and 4 of link, so the next one starts at 26. An added entry would move it. The short
  // height fills the first two bytes of its four-byte value field, and the two zeros after it are
  // padding.
  return {'M', 'M', 0, 42, 0, 0, 0, 8,  // header, directory at 8
          0, 1,                          // one entry: the Exif directory at 26
          0x87, 0x69, 0, 4, 0, 0, 0, 1, 0, 0, 0, 26,
          0, 0, 0, 0,  // no further directory
          0, 2,        // the Exif directory
          0xA0, 0x02, 0, 4, 0, 0, 0, 1, static_cast<std::uint8_t>(w >> 24), static_cast<std::uint8_t>(w >> 16),
          static_cast<std::uint8_t>(w >> 8), static_cast<std::uint8_t>(w),
          0xA0, 0x03, 0, 3, 0, 0, 0, 1, static_cast<std::uint8_t>(h >> 8), static_cast<std::uint8_t>(h), 0, 0,
          0, 0, 0, 0};
}

TEST_F(ResizeRoute, KeptExifGetsTheNewPixelDimensions) {
  Image image = testing_support::make_picture(400, 300);
  image.metadata.exif = exif_with_dimensions(400, 300);
  testing_support::write_bytes(in / "e.jpg", testing_support::encode_test_jpeg(image));
  // The whole block is compared, so besides the two numbers nothing in it may change, neither the
  // value types nor the order. The empty box is the control: without a resize the Exif comes back
  // as it went in.
  const std::pair<ResizeBox, std::vector<std::uint8_t>> cases[] = {
      {{.width = 100}, exif_with_dimensions(100, 75)},
      {{}, exif_with_dimensions(400, 300)},
  };
  for (const auto& [box, exif] : cases) {
    compressor::CompressOptions options;
    options.output = compressor::Path((out / "e.jpg").string());
    options.force = true;
    // Without this the Exif would not have to survive, and there would be nothing to compare.
    options.metadata.keep_metadata = true;
    options.resize = box;
    compressor::ImageCompressor::compress_image(compressor::Path((in / "e.jpg").string()), options);
    const Image result = compressor::decode_image(testing_support::read_bytes(out / "e.jpg"), Channels::rgb);
    EXPECT_EQ(result.metadata.exif, exif) << box.width;
  }
}

// A PNG stored on its side with an eXIf orientation: the resized pixels are
// upright, and what is kept of its Exif must not turn them again.
TEST_F(ResizeRoute, TurnedPngIsTurnedOnce) {
  // Takes pngquant's place until the end of the test, so it has to outlive both compressions
  // below.
  testing_support::FakePngquant pngquant("copy");
  const Image stored = testing_support::make_picture(240, 320);
  std::vector<std::uint8_t> exif = compressor::orientation_only_exif(6);
  testing_support::write_bytes(
      in / "t.png", compressor::with_colour_and_exif(testing_support::encode_png(stored), {}, exif));
  // Checks the input itself: if the eXIf chunk were not honoured on reading, the loop below would
  // prove nothing about turning.
  ASSERT_EQ(size_of(in / "t.png"), (Size{320, 240}));
  for (const bool keep : {false, true}) {
    compressor::CompressOptions options;
    options.output = compressor::Path((out / "t.png").string());
    options.force = true;
    options.metadata.keep_metadata = keep;
    options.resize = {.width = 160};
    compressor::ImageCompressor::compress_image(compressor::Path((in / "t.png").string()), options);
    // Upright pixels that still carried orientation 6 would be turned again by size_of and show up
    // as 120x160.
    EXPECT_EQ(size_of(out / "t.png"), (Size{160, 120})) << keep;
  }
}

// Where pngquant declines the resized pixels, they are still the result.
TEST_F(ResizeRoute, ADeclinedPngIsStillResized) {
  testing_support::FakePngquant pngquant("none");
  testing_support::write_bytes(in / "a.png", noisy_png(400, 300));
  compressor::CompressOptions options;
  options.output = compressor::Path(out.path().string());
  options.force = true;
  options.resize = {.long_edge = 100};
  compressor::ImageCompressor::compress_image(compressor::Path((in / "a.png").string()), options);
  // Falling back to the input file would give 400x300 here; the resized pixels give 100x75.
  EXPECT_EQ(size_of(out / "a.png"), (Size{100, 75}));
  EXPECT_EQ(testing_support::list_names(out.path()), std::vector<std::string>{"a.png"});
}

TEST_F(ResizeRoute, BytesFitTheBox) {
  const std::vector<std::uint8_t> png = noisy_png(400, 300);
  const std::vector<std::uint8_t> jpg = testing_support::encode_test_jpeg(testing_support::make_picture(400, 300));
  // The last value is the expected channel count. The first is a pointer, so that the byte vectors
  // are shared between cases and not copied.
  const std::tuple<const std::vector<std::uint8_t>*, const char*, bool, int> cases[] = {
      {&png, "PNG", false, 4}, {&jpg, "JPEG", false, 3}, {&png, "PNG", true, 4}, {&jpg, "JPEG", true, 3}};
  for (const auto& [bytes, format, webp, channels] : cases) {
    const compressor::BytesOptions options{
        .output_format = format, .webp = webp, .metadata = {}, .resize = {.long_edge = 120}};
    const std::vector<std::uint8_t> result = compressor::ImageCompressor::compress_image_from_bytes(*bytes, options);
    const Image image = compressor::decode_image(result, Channels::keep_alpha);
    EXPECT_EQ(Size(image.width, image.height), (Size{120, 90})) << format << webp;
    // Alpha has to survive in both PNG and WebP. The source is not opaque, as noisy_png never
    // writes a 255, so a result with three channels would have lost something.
    EXPECT_EQ(image.channels, channels) << format << webp;
  }
}

TEST_F(ResizeRoute, BadPngNamesTheFile) {
  // A complete PNG signature followed by two bytes, too few even for the length field of the first
  // chunk: the file is recognised as PNG and then fails to decode.
  testing_support::write_bytes(in / "bad.png", {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n', 0, 0});
  compressor::CompressOptions options;
  options.output = compressor::Path(out.path().string());
  // A resize needs the pixels, so the file must be decoded.
  options.resize = {.width = 10};
  const std::string file = (in / "bad.png").string();
  try {
    compressor::ImageCompressor::compress_image(compressor::Path(file), options);
    FAIL() << "no error";
  } catch (const compressor::ImageError& e) {
    // Only the prefix is compared; what follows it is the decoder's own wording.
    EXPECT_TRUE(std::string(e.what()).starts_with("\"" + file + "\": ")) << e.what();
  }
  EXPECT_EQ(testing_support::list_names(out.path()), std::vector<std::string>{});
}

// --- The built program -------------------------------------------------------

class ResizeCli : public testing::Test {
 protected:
  // The program runs inside dir, so the tests can pass relative names. TMPDIR is handed to the
  // child process alone, and the test's own environment stays as it is.
  RunResult imgslim(std::vector<std::string> args) {
    args.insert(args.begin(), IMGSLIM_BINARY);
    return testing_support::run(args, dir.path(), {{"TMPDIR", tmp.path().string()}});
  }
  void TearDown() override { EXPECT_EQ(testing_support::list_names(tmp.path()), std::vector<std::string>{}); }
  ScratchDir dir, tmp;
};

TEST_F(ResizeCli, ResultsAndWebpHaveTheNewSize) {
  testing_support::write_bytes(dir / "a.png", noisy_png(400, 300));
  testing_support::write_bytes(dir / "b.jpg",
                               testing_support::encode_test_jpeg(testing_support::make_picture(400, 300)));
  fs::create_directory(dir / "out");
  // Long edge 100 would allow 100x75, but height 70 is tighter: 400 * 70 / 300 = 93.3, rounded to
  // 93.
  RunResult r = imgslim({"a.png", "b.jpg", "-f", "-o", "out", "--long-edge", "100", "--height", "70"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(testing_support::list_names(dir / "out"), (std::vector<std::string>{"a.png", "b.jpg"}));
  EXPECT_EQ(size_of(dir / "out" / "a.png"), (Size{93, 70}));
  EXPECT_EQ(size_of(dir / "out" / "b.jpg"), (Size{93, 70}));

  fs::create_directory(dir / "webp");
  r = imgslim({"a.png", "b.jpg", "-f", "-o", "webp", "--webp", "--width", "80"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(testing_support::list_names(dir / "webp"), (std::vector<std::string>{"a.webp", "b.webp"}));
  EXPECT_EQ(size_of(dir / "webp" / "a.webp"), (Size{80, 60}));
  EXPECT_EQ(size_of(dir / "webp" / "b.webp"), (Size{80, 60}));
}

// With a target, the resized candidates are scored against the resized
// pixels, on both routes.
TEST_F(ResizeCli, ATargetIsScoredAtTheNewSize) {
  fs::copy_file(fs::path(IMGSLIM_SOURCE_DIR) / "samples" / "plasma.png", dir / "a.png");
  testing_support::write_bytes(dir / "b.jpg",
                               testing_support::encode_test_jpeg(testing_support::make_picture(400, 300)));
  fs::create_directory(dir / "out");
  // Width 160 is a factor of 0.4 for the 400x300 JPEG, hence 160x120 below. A score compares
  // pictures of equal size, so the reference has to be resized as well.
  const RunResult r = imgslim({"a.png", "b.jpg", "-f", "-o", "out", "--target", "70", "--width", "160"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testing_support::list_names(dir / "out"), (std::vector<std::string>{"a.png", "b.jpg"}));
  EXPECT_EQ(size_of(dir / "out" / "a.png"), (Size{160, 107}));
  EXPECT_EQ(size_of(dir / "out" / "b.jpg"), (Size{160, 120}));
}

// A box larger than the image leaves the result as it is without one.
TEST_F(ResizeCli, NoUpscale) {
  // This PNG is 32x32 and the JPEG below 40x30, so the box of 40x32 touches one side of each
  // exactly. 65535 is the largest size the options accept.
  fs::copy_file(fs::path(IMGSLIM_TEST_DATA) / "basi3p08.png", dir / "a.png");
  testing_support::write_bytes(dir / "b.jpg", testing_support::encode_test_jpeg(testing_support::make_picture(40, 30)));
  for (const char* name : {"a.png", "b.jpg"}) {
    const std::string suffix = fs::path(name).extension().string();
    RunResult r = imgslim({name, "-o", "plain" + suffix});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    r = imgslim({name, "-o", "boxed" + suffix, "--width", "40", "--height", "32", "--long-edge", "65535"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(testing_support::read_bytes(dir / ("plain" + suffix)),
              testing_support::read_bytes(dir / ("boxed" + suffix)));
  }
  // Both inputs are still there, and each run added just the one file it was asked for.
  EXPECT_EQ(testing_support::list_names(dir.path()),
            (std::vector<std::string>{"a.png", "b.jpg", "boxed.jpg", "boxed.png", "plain.jpg", "plain.png"}));
}

TEST_F(ResizeCli, BadSizesAreUsageErrors) {
  // The values cover zero, a sign, text, one past the upper limit, a number too large for 64 bits,
  // and a fraction given in the --option=value form.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--width", "0"}, "--width: \"0\""},
      {{"--height", "-5"}, "--height: \"-5\""},
      {{"--long-edge", "abc"}, "--long-edge: \"abc\""},
      {{"--width", "65536"}, "--width: \"65536\""},
      {{"--height", "99999999999999999999"}, "--height: \"99999999999999999999\""},
      {{"--long-edge=12.5"}, "--long-edge: \"12.5\""},
  };
  // Taken by value because the input name is inserted into args, while the table is const.
  for (auto [args, start] : cases) {
    // No a.png exists in the folder, so the exact message below also shows that sizes are checked
    // before the input is looked for.
    args.insert(args.begin(), "a.png");
    const RunResult r = imgslim(args);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
    EXPECT_EQ(r.err, "imgslim: error: " + start +
                         " is not a size in pixels (1 to 65535)\nRun with --help for more information.\n");
    EXPECT_EQ(r.out, "");
  }
  EXPECT_EQ(testing_support::list_names(dir.path()), std::vector<std::string>{});
}

}  // namespace
