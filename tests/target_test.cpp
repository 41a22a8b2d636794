// SPDX-License-Identifier: BSD-3-Clause
// The target score and size cap: the library calls and the program.

#include <gtest/gtest.h>

#include <compressor/ImageCompressor.hpp>

#include <cstdio>
#include <fstream>
#include <map>
#include <optional>

#include "Goals.hpp"
#include "TestSupport.hpp"
#include "codecs/Codecs.hpp"
#include "codecs/Jpegli.hpp"
#include "metric/Ssimulacra2.hpp"

namespace {

namespace fs = std::filesystem;
using compressor::BytesOptions;
using compressor::ImageCompressor;
using compressor::JpegEncoder;
using testing_support::RunResult;
using testing_support::ScratchDir;

// The source is encoded at quality 95, which leaves a search room to find a smaller file that
// still meets a target such as 70. InPlaceOnlyWhenSmaller needs the opposite and makes its own
// source at quality 30.
std::vector<std::uint8_t> photo_jpeg() {
  return testing_support::encode_test_jpeg(testing_support::make_picture(96, 64), 95);
}

// Sets the goals alone. Quality, encoder and format keep the defaults of BytesOptions, so a test
// that needs a certain encoder or format sets it on the returned copy.
BytesOptions goals(std::optional<double> target, std::optional<std::uint64_t> max_size = std::nullopt) {
  BytesOptions options;
  options.target = target;
  options.max_size = max_size;
  return options;
}
// The counterpart of goals(): it names a quality and no goal, so its result is the reference that
// search results are compared with byte for byte. With no encoder given the library picks its
// default, which FixedQualityEncoders pins to mozjpeg.
BytesOptions fixed_quality(int quality, std::optional<JpegEncoder> encoder = std::nullopt) {
  BytesOptions options;
  options.quality = quality;
  options.jpeg_encoder = encoder;
  return options;
}
// The output may be a file name such as t.jpg or a folder. InPlaceOnlyWhenSmaller passes the
// input's own folder, which makes the output path fall on the input itself.
compressor::CompressOptions to(const fs::path& output, std::optional<double> target,
                               std::optional<std::uint64_t> max_size = std::nullopt) {
  compressor::CompressOptions options;
  options.output = compressor::Path(output.string());
  options.target = target;
  options.max_size = max_size;
  return options;
}

// Rounds a score the way the warnings and the verbose lines print it, so expected text can be
// built from the exact value: 71.456 becomes "71.46". snprintf cuts off at the buffer's size
// rather than writing past it.
std::string two_places(double value) {
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", value);
  return text;
}

TEST(TargetBytes, QualityRisesWithTheTargetAndEachIsReached) {
  const std::vector<std::uint8_t> input = photo_jpeg();
  // Each encoder on its own quality scale.
  for (const JpegEncoder encoder : {JpegEncoder::mozjpeg, JpegEncoder::jpegli}) {
    // Starts again at 0 for each encoder, because a quality found by one says nothing about the
    // number the other needs for the same target.
    int last = 0;
    for (const double target : {40.0, 60.0, 75.0, 85.0}) {
      BytesOptions options = goals(target);
      options.jpeg_encoder = encoder;
      const compressor::BytesResult r = ImageCompressor::compress_image_from_bytes_with_result(input, options);
      // ASSERT and not EXPECT: the lines below dereference both optionals, so the test has to stop
      // here if either is empty.
      ASSERT_TRUE(r.quality && r.score);
      EXPECT_EQ(r.jpeg_encoder, encoder);
      EXPECT_TRUE(r.target_met);
      EXPECT_GE(*r.score, target);
      // Equal is allowed, since one quality step can be enough for two neighbouring targets. Only
      // a drop in quality for a higher target is an error.
      EXPECT_GE(*r.quality, last) << target;
      last = *r.quality;
      // The score is that of the returned bytes.
      const compressor::Image original = compressor::decode_image(input, compressor::Channels::rgb);
      // The score is worked out again from the decoded input and the decoded result.
      // EXPECT_DOUBLE_EQ leaves room for rounding in the last places only, so a score taken from
      // another candidate would show.
      EXPECT_DOUBLE_EQ(compressor::ssimulacra2(original, compressor::decode_jpeg(r.bytes)), *r.score);
      // Byte for byte what the fixed quality gives.
      EXPECT_EQ(r.bytes, ImageCompressor::compress_image_from_bytes(input, fixed_quality(*r.quality, encoder)));
    }
  }
}

// Without an encoder named, a goal searches both: the result is what its
// encoder gives at its quality, and at least as good as each alone.
TEST(TargetBytes, BothEncodersKeepTheBetterResult) {
  const std::vector<std::uint8_t> input = testing_support::encode_test_jpeg(testing_support::make_picture(160, 120), 95);
  // The options are taken by value, so setting the encoder here does not reach the caller's
  // object. An empty encoder stands for the search over both.
  const auto search = [&](BytesOptions options, std::optional<JpegEncoder> encoder) {
    options.jpeg_encoder = encoder;
    return ImageCompressor::compress_image_from_bytes_with_result(input, options);
  };
  for (const double target : {50.0, 70.0, 85.0}) {
    const compressor::BytesResult both = search(goals(target), std::nullopt);
    const compressor::BytesResult jpegli = search(goals(target), JpegEncoder::jpegli);
    ASSERT_TRUE(both.quality && both.score && both.jpeg_encoder) << target;
    EXPECT_TRUE(both.target_met);
    EXPECT_GE(*both.score, target);
    // jpegli is always searched, mozjpeg where it may win.
    EXPECT_LE(both.bytes.size(), jpegli.bytes.size()) << target;
    // The reported encoder and quality must be enough to make the same file again without a
    // search. A result that paired one encoder's bytes with the other's quality would fail here.
    EXPECT_EQ(both.bytes, ImageCompressor::compress_image_from_bytes(input, fixed_quality(*both.quality, *both.jpeg_encoder)));
  }
  // A size cap alone: both are searched, and the higher score is kept.
  const std::uint64_t cap = search(fixed_quality(60), JpegEncoder::mozjpeg).bytes.size();
  // The cap is the size mozjpeg itself gives at quality 60, so at least one candidate is known to
  // fit and size_met has to be true.
  const compressor::BytesResult both = search(goals(std::nullopt, cap), std::nullopt);
  const compressor::BytesResult mozjpeg = search(goals(std::nullopt, cap), JpegEncoder::mozjpeg);
  const compressor::BytesResult jpegli = search(goals(std::nullopt, cap), JpegEncoder::jpegli);
  ASSERT_TRUE(both.score && mozjpeg.score && jpegli.score);
  EXPECT_TRUE(both.size_met);
  EXPECT_LE(both.bytes.size(), cap);
  // Exact equality of doubles is intended: the kept score has to be the very value that one of the
  // two single searches returned.
  EXPECT_EQ(*both.score, std::max(*mozjpeg.score, *jpegli.score));
  // The bytes have to come from the same search as the reported encoder, which also holds when
  // both scores are equal and either encoder may be named.
  EXPECT_EQ(both.bytes, *both.jpeg_encoder == JpegEncoder::mozjpeg ? mozjpeg.bytes : jpegli.bytes);
}

// Colour that changes from pixel to pixel (red and blue columns): at half
// chroma resolution no quality reaches a high target, at full it does.
TEST(TargetBytes, ATargetOutOfHalfChromasReachIsSearchedAtFullChroma) {
  compressor::Image stripes;
  stripes.width = 48;
  stripes.height = 32;
  stripes.channels = 3;
  // Each row runs (255,0,0), (0,0,255), (255,0,0) and so on. Averaging the colour of two
  // neighbours gives the same purple everywhere, so halving the chroma resolution wipes the
  // pattern out whatever the quality.
  for (std::uint32_t y = 0; y < stripes.height; ++y) {
    for (std::uint32_t x = 0; x < stripes.width; ++x) {
      const bool red = x % 2 == 0;
      stripes.pixels.insert(stripes.pixels.end(), {std::uint8_t(red ? 255 : 0), 0, std::uint8_t(red ? 0 : 255)});
    }
  }
  // PNG keeps the stripes exactly, so the loss that is scored comes from the JPEG output and not
  // from the source.
  const std::vector<std::uint8_t> input = testing_support::encode_png(stripes);
  BytesOptions options = goals(85);
  // The input is a PNG, so JPEG output has to be asked for.
  options.format = compressor::ImageFormat::jpeg;
  options.jpeg_encoder = JpegEncoder::mozjpeg;
  const compressor::BytesResult half = ImageCompressor::compress_image_from_bytes_with_result(input, options);
  ASSERT_TRUE(half.score);
  // A missed target is not an error for the bytes call: a result still comes back with its score,
  // and target_met tells the caller that it falls short.
  EXPECT_FALSE(half.target_met);
  EXPECT_LT(*half.score, 85);
  // Runs once with no encoder named and once with jpegli. Both have to end at jpegli, because the
  // run above has shown that mozjpeg cannot reach 85 on this picture.
  for (const std::optional<JpegEncoder> encoder : {std::optional<JpegEncoder>(), std::optional(JpegEncoder::jpegli)}) {
    options.jpeg_encoder = encoder;
    const compressor::BytesResult full = ImageCompressor::compress_image_from_bytes_with_result(input, options);
    ASSERT_TRUE(full.score && full.jpeg_encoder);
    EXPECT_TRUE(full.target_met);
    EXPECT_EQ(*full.jpeg_encoder, JpegEncoder::jpegli);
    EXPECT_DOUBLE_EQ(compressor::ssimulacra2(stripes, compressor::decode_jpeg(full.bytes)), *full.score);
  }
}

// At a fixed quality mozjpeg stays the default, byte for byte; jpegli is
// there when asked for.
TEST(TargetBytes, FixedQualityEncoders) {
  const std::vector<std::uint8_t> input = photo_jpeg();
  const compressor::BytesResult plain = ImageCompressor::compress_image_from_bytes_with_result(input, fixed_quality(75));
  // The optional is compared with a plain value, so an empty one counts as unequal and fails the
  // check instead of being dereferenced.
  EXPECT_EQ(plain.jpeg_encoder, JpegEncoder::mozjpeg);
  EXPECT_EQ(plain.bytes, ImageCompressor::compress_image_from_bytes(input, fixed_quality(75, JpegEncoder::mozjpeg)));
  const compressor::BytesResult jpegli =
      ImageCompressor::compress_image_from_bytes_with_result(input, fixed_quality(75, JpegEncoder::jpegli));
  EXPECT_EQ(jpegli.jpeg_encoder, JpegEncoder::jpegli);
  EXPECT_EQ(jpegli.quality, 75);
  // Guards against the encoder option being accepted but ignored, which the checks on the reported
  // fields alone would not notice.
  EXPECT_NE(jpegli.bytes, plain.bytes);
  const compressor::Image original = compressor::decode_image(input, compressor::Channels::rgb);
  // A loose floor: 30 dB shows that the decoded picture is the right one with its colours in
  // place, without pinning the encoder's exact output.
  EXPECT_GT(testing_support::psnr(original, compressor::decode_jpeg(jpegli.bytes)), 30.0);
  // jpegli's own output, or the lossless pass's where that is smaller.
  compressor::Image rgb = original;
  // Cleared so that the direct encoder call is given the pixels and nothing carried over from the
  // input file.
  rgb.metadata = {};
  const std::vector<std::uint8_t> raw = compressor::encode_jpegli(rgb, {75, true});
  EXPECT_LE(jpegli.bytes.size(), raw.size());
  // A lossless pass may change how the data is packed but not what it decodes to, so the pixels
  // have to match even where the sizes differ.
  EXPECT_EQ(compressor::decode_jpeg(jpegli.bytes).pixels, compressor::decode_jpeg(raw).pixels);
}

// The cap is taken from a real result at quality 50, so the search has at least one quality that
// fits exactly and the comparison with the cap has to include equality.
TEST(TargetBytes, SizeCapGivesTheHighestQualityThatFits) {
  const std::vector<std::uint8_t> input = photo_jpeg();
  const std::size_t q50 = ImageCompressor::compress_image_from_bytes(input, fixed_quality(50)).size();
  const compressor::BytesResult r =
      ImageCompressor::compress_image_from_bytes_with_result(input, goals(std::nullopt, q50));
  ASSERT_TRUE(r.quality);
  EXPECT_TRUE(r.size_met);
  EXPECT_LE(r.bytes.size(), q50);
  EXPECT_GE(*r.quality, 50);
  // 100 is the top of the scale, so there is no next quality to try when the search ends there.
  if (*r.quality < 100) {
    EXPECT_GT(ImageCompressor::compress_image_from_bytes(input, fixed_quality(*r.quality + 1)).size(), q50);
  }
  // Ten bytes cannot hold a JPEG. The call must not throw but fall back to the lowest quality, 1,
  // and report the miss through size_met.
  const compressor::BytesResult none =
      ImageCompressor::compress_image_from_bytes_with_result(input, goals(std::nullopt, 10));
  EXPECT_FALSE(none.size_met);
  EXPECT_EQ(none.quality, 1);
}

TEST(TargetBytes, WithoutGoalsTheResultIsTheFixedQuality) {
  const std::vector<std::uint8_t> input = photo_jpeg();
  const compressor::BytesResult r =
      ImageCompressor::compress_image_from_bytes_with_result(input, fixed_quality(70));
  EXPECT_EQ(r.quality, 70);
  // Without a goal no score is measured, so the field stays empty rather than holding 0, which
  // could be taken for a real score.
  EXPECT_FALSE(r.score);
  // The overload that takes a plain number has to lead to the same bytes as the options with that
  // number in them.
  EXPECT_EQ(r.bytes, ImageCompressor::compress_image_from_bytes(input, 70));
}

// A batch of one file, with its warnings and its report.
struct Outcome {
  // Kept in the order in which they were raised. Tests compare the whole vector, so an extra
  // warning fails them as much as a missing one.
  std::vector<std::string> warnings;
  // Keeps its default values if on_file is not called. A second call would overwrite the first,
  // which is why this helper passes one file.
  compressor::FileReport report;
};
// Both callbacks hold a reference to the local run. That works because compress_batch calls them
// before it returns, and the batch options end with this function.
Outcome compress_file(const fs::path& file, compressor::CompressOptions options) {
  Outcome run;
  compressor::BatchOptions batch;
  batch.compress = std::move(options);
  // The text is copied into a string, because a string_view does not keep its characters alive
  // after the callback has returned.
  batch.on_warning = [&](std::string_view w) { run.warnings.emplace_back(w); };
  batch.on_file = [&](const compressor::FileReport& r) { run.report = r; };
  ImageCompressor::compress_batch({compressor::Path(file.string())}, batch);
  return run;
}

TEST(TargetFiles, FoundQualityWrittenAgainWithQGivesTheSameBytes) {
  const ScratchDir dir;
  testing_support::write_bytes(dir / "a.jpg", photo_jpeg());
  for (const JpegEncoder encoder : {JpegEncoder::mozjpeg, JpegEncoder::jpegli}) {
    compressor::CompressOptions goal = to(dir / "t.jpg", 70);
    // Both passes of the loop write t.jpg. force is set so that the second encoder's result
    // replaces the first one's, since the size and byte checks below read that file.
    goal.force = true;
    goal.jpeg_encoder = encoder;
    const Outcome searched = compress_file(dir / "a.jpg", goal);
    EXPECT_EQ(searched.warnings, std::vector<std::string>{});
    ASSERT_TRUE(searched.report.quality && searched.report.score);
    EXPECT_GE(*searched.report.score, 70);
    EXPECT_EQ(searched.report.status, compressor::FileReport::Status::compressed);
    // The report is checked against the file on disk, so a size noted for some other candidate of
    // the search would be caught.
    EXPECT_EQ(searched.report.bytes_out, fs::file_size(dir / "t.jpg"));
    const Outcome fixed =
        compress_file(dir / "a.jpg", [&] {
          compressor::CompressOptions options = to(dir / "q.jpg", std::nullopt);
          options.force = true;
          options.quality = *searched.report.quality;
          options.jpeg_encoder = encoder;
          return options;
        }());
    EXPECT_EQ(fixed.report.quality, searched.report.quality);
    EXPECT_FALSE(fixed.report.score);
    // This is the promise to the user: the quality printed by a search, given back as a fixed
    // quality with the same encoder, makes the same file.
    EXPECT_EQ(testing_support::read_bytes(dir / "t.jpg"), testing_support::read_bytes(dir / "q.jpg"));
  }
}

TEST(TargetFiles, UnreachableGoalsWarn) {
  const ScratchDir dir;
  const fs::path input = dir / "a.jpg";
  testing_support::write_bytes(input, photo_jpeg());
  const std::string name = "\"" + input.string() + "\": ";
  int n = 0;
  // An empty target or max_size means that the goal is not set. The rows cover a target alone, a
  // cap alone and both together, each of which has its own wording.
  struct Case {
    std::optional<double> target;
    std::optional<std::uint64_t> max_size;
    std::optional<int> quality;  // expected, when known
    std::string text;            // before the reached quality and score
  };
  // With no cap, a target out of reach ends at quality 100, and a cap too small for any result
  // ends at 1. In the last row the quality depends on what fits in 1500 bytes, so it is read from
  // the report instead of being fixed here.
  const Case cases[] = {
      {100, std::nullopt, 100, "target score 100 not reached; "},
      {std::nullopt, 10, 1, "no quality fits in 10 bytes; the smallest result, "},
      {99.5, 1500, std::nullopt, "target score 99.5 not reached within 1500 bytes; "},
  };
  for (const Case& c : cases) {
    // Each case gets its own file, r0.jpg to r2.jpg, so force is not needed and the size read
    // below belongs to this case.
    const fs::path out = dir / ("r" + std::to_string(n++) + ".jpg");
    const Outcome r = compress_file(input, to(out, c.target, c.max_size));
    ASSERT_TRUE(r.report.quality && r.report.score);
    if (c.quality) {
      EXPECT_EQ(*r.report.quality, *c.quality);
    }
    std::string expected = name + c.text + "quality " + std::to_string(*r.report.quality) + " scores " +
                           two_places(*r.report.score);
    // Only the row where nothing fits also states the size reached. For rows without a cap the
    // optional is empty, which compares unequal to 10.
    if (c.max_size == 10u) expected += ", is " + std::to_string(fs::file_size(out)) + " bytes";
    EXPECT_EQ(r.warnings, std::vector<std::string>{expected});
    // The 10 byte row is left out since its result is known to be over the cap. With 1500 bytes
    // the cap still binds although the target is missed.
    if (c.max_size && *c.max_size > 10) {
      EXPECT_LE(fs::file_size(out), *c.max_size);
    }
  }
}

TEST(TargetFiles, InPlaceOnlyWhenSmaller) {
  const ScratchDir dir;
  // Already at a low quality: a target of 99 needs a larger file.
  const std::vector<std::uint8_t> small = testing_support::encode_test_jpeg(testing_support::make_picture(96, 64), 30);
  testing_support::write_bytes(dir / "a.jpg", small);
  // The output folder is the one that holds a.jpg, so a result would replace the input. force
  // alone must not be enough for that when the result is larger.
  compressor::CompressOptions options = to(dir.path(), 99);
  options.force = true;
  const Outcome r = compress_file(dir / "a.jpg", options);
  EXPECT_EQ(testing_support::read_bytes(dir / "a.jpg"), small);
  // The input stays as it was: no result of this run, so it is skipped.
  EXPECT_EQ(r.report.status, compressor::FileReport::Status::skipped);
  // The search did run, but quality and score describe a file that was written. Filling them in
  // here would credit the untouched input with values of a discarded result.
  EXPECT_FALSE(r.report.quality);
  EXPECT_FALSE(r.report.score);
}

TEST(TargetFiles, PngSearchesPngquantQuality) {
  const ScratchDir dir;
  const fs::path input = dir / "p.png";
  // Works on a copy in the scratch folder, so the sample in the source tree is not at risk from
  // the runs below.
  fs::copy_file(fs::path(IMGSLIM_SOURCE_DIR) / "samples/plasma.png", input);
  // Alpha is kept on both sides of the comparison because the output is a PNG too. The JPEG tests
  // decode to rgb instead.
  const compressor::Image original = compressor::decode_image(testing_support::read_bytes(input),
                                                              compressor::Channels::keep_alpha);
  int last = 0;
  for (const double target : {30.0, 50.0}) {
    const fs::path out = dir / ("t" + std::to_string(static_cast<int>(target)) + ".png");
    const Outcome r = compress_file(input, to(out, target));
    EXPECT_EQ(r.warnings, std::vector<std::string>{});
    ASSERT_TRUE(r.report.quality && r.report.score);
    EXPECT_GE(*r.report.score, target);
    // A higher target may need a higher pngquant quality but not a lower one. Both targets are
    // within reach, which the empty warning list above confirms.
    EXPECT_GE(*r.report.quality, last);
    last = *r.report.quality;
    const compressor::Image written =
        compressor::decode_image(testing_support::read_bytes(out), compressor::Channels::keep_alpha);
    EXPECT_DOUBLE_EQ(compressor::ssimulacra2(original, written), *r.report.score);
  }
  const Outcome capped = compress_file(input, to(dir / "m.png", std::nullopt, 20000));
  EXPECT_EQ(capped.warnings, std::vector<std::string>{});
  EXPECT_LE(fs::file_size(dir / "m.png"), 20000u);

  // pngquant writes a palette of at most 256 colours, so some loss remains even at its best. The
  // search ends at quality 100, keeps that result and warns.
  const Outcome unreachable = compress_file(input, to(dir / "u.png", 99));
  ASSERT_TRUE(unreachable.report.score);
  EXPECT_EQ(unreachable.report.quality, 100);
  EXPECT_EQ(unreachable.warnings,
            std::vector<std::string>{"\"" + input.string() + "\": target score 99 not reached; quality 100 scores " +
                                     two_places(*unreachable.report.score)});
}

// The bytes call searches pngquant's quality as the PNG step does.
TEST(TargetBytes, PngSearchesPngquantQuality) {
  const std::vector<std::uint8_t> png =
      testing_support::read_bytes(fs::path(IMGSLIM_SOURCE_DIR) / "samples/plasma.png");
  const compressor::Image original = compressor::decode_image(png, compressor::Channels::keep_alpha);
  BytesOptions options = goals(50);
  options.output_format = "PNG";
  const compressor::BytesResult r = ImageCompressor::compress_image_from_bytes_with_result(png, options);
  ASSERT_TRUE(r.quality && r.score);
  EXPECT_TRUE(r.target_met);
  EXPECT_GE(*r.score, 50);
  EXPECT_DOUBLE_EQ(
      compressor::ssimulacra2(original, compressor::decode_image(r.bytes, compressor::Channels::keep_alpha)),
      *r.score);

  // The name is in lower case here and in upper case above: both spellings have to select PNG
  // output.
  options = goals(std::nullopt, 20000);
  options.output_format = "png";
  const compressor::BytesResult capped = ImageCompressor::compress_image_from_bytes_with_result(png, options);
  EXPECT_TRUE(capped.size_met);
  EXPECT_LE(capped.bytes.size(), 20000u);

  // Each candidate asks pngquant for "0-Q".
  testing_support::FakePngquant fake("copy");
  // The result is ignored: this call is made for the arguments the fake records. The fake is
  // created only now so that the checks above run against the real pngquant.
  ImageCompressor::compress_image_from_bytes_with_result(png, options);
  const std::vector<std::string> args = fake.arguments();
  // The size is asserted first because the two lines below index into the vector. The quality
  // option and its value are expected as the last pair.
  ASSERT_EQ(args.size(), 8u);
  EXPECT_EQ(args[6], "--quality");
  // pngquant fails when it cannot reach the minimum of the range. With a minimum of 0 it has no
  // such reason, so the score and not pngquant decides which candidate is good enough.
  EXPECT_TRUE(args[7].starts_with("0-")) << args[7];
}

TEST(Goals, ParsesAndRejects) {
  EXPECT_EQ(imgslim::parse_target("70"), 70);
  EXPECT_EQ(imgslim::parse_target("100"), 100);
  EXPECT_EQ(imgslim::parse_target("0.5"), 0.5);
  // The suffixes count in powers of two: 200k is 200 * 1024 = 204800, and 2M is 2 * 1048576 =
  // 2097152.
  EXPECT_EQ(imgslim::parse_max_size("200k"), 204800u);
  EXPECT_EQ(imgslim::parse_max_size("2M"), 2097152u);
  EXPECT_EQ(imgslim::parse_max_size("1234"), 1234u);
  EXPECT_EQ(imgslim::json_string(std::string("a\"b\\c\n\x01\x7f\xc3\xa9\xff", 11)),
            "\"a\\\"b\\\\c\\n\\u0001\\u007f\xc3\xa9\\ufffd\"");
}

// --- The program.

class TargetCli : public testing::Test {
 protected:
  // Runs in the scratch folder, so tests can use bare names such as a.jpg and compare them with
  // the output. The list is taken by value because the program's path is put in front of it.
  RunResult imgslim(std::vector<std::string> args) {
    args.insert(args.begin(), IMGSLIM_BINARY);
    return testing_support::run(args, dir.path());
  }
  // googletest builds a new fixture object for each test, so every test starts with an empty
  // folder of its own.
  ScratchDir dir;
};

TEST_F(TargetCli, UsageErrors) {
  testing_support::write_bytes(dir / "a.jpg", photo_jpeg());
  // Begins with the closing quote, so a row supplies only the option, the opening quote and the
  // rejected text, as in --max-size: "12kb.
  const std::string sizes = "\" is not a size in bytes (a whole number, optionally with k or M)";
  // The two "too large" rows overflow at different points. The twenty nines do not fit in 64 bits
  // as digits, while 17592186044416 is 2^44 and fits, but times 2^20 for M it gives 2^64, one more
  // than the largest value.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--target", "0"}, "--target: \"0\" is not a score above 0 and at most 100"},
      {{"--target", "100.5"}, "--target: \"100.5\" is not a score above 0 and at most 100"},
      {{"--target", "-3"}, "--target: \"-3\" is not a score above 0 and at most 100"},
      {{"--target", "nan"}, "--target: \"nan\" is not a score above 0 and at most 100"},
      {{"--target", "8x"}, "--target: \"8x\" is not a score above 0 and at most 100"},
      {{"--max-size", "0"}, "--max-size: the size must be above 0"},
      {{"--max-size", "0k"}, "--max-size: the size must be above 0"},
      {{"--max-size", "-5"}, "--max-size: the size must be above 0"},
      {{"--max-size", "12kb"}, "--max-size: \"12kb" + sizes},
      {{"--max-size", "k"}, "--max-size: \"k" + sizes},
      {{"--max-size", "1.5M"}, "--max-size: \"1.5M" + sizes},
      {{"--max-size", "99999999999999999999"}, "--max-size: \"99999999999999999999\" is too large"},
      {{"--max-size", "17592186044416M"}, "--max-size: \"17592186044416M\" is too large"},
      {{"--target", "80", "-q", "80"}, "--target and --quality cannot be used together"},
      {{"--jpeg-encoder", "turbo"}, "--jpeg-encoder: \"turbo\" is not one of mozjpeg, jpegli"},
      {{"--jpeg-encoder", ""}, "--jpeg-encoder: \"\" is not one of mozjpeg, jpegli"},
      {{"--effort", "0"}, "--effort: \"0\" is not a whole number from 1 to 5"},
      {{"--effort", "6"}, "--effort: \"6\" is not a whole number from 1 to 5"},
      {{"--effort", "3.0"}, "--effort: \"3.0\" is not a whole number from 1 to 5"},
      {{"--effort", "-1"}, "--effort: \"-1\" is not a whole number from 1 to 5"},
      {{"--effort", " 3"}, "--effort: \" 3\" is not a whole number from 1 to 5"},
  };
  for (const auto& [args, message] : cases) {
    // A file that exists comes first, so the error can only be about the options that follow it.
    std::vector<std::string> all = {"a.jpg"};
    all.insert(all.end(), args.begin(), args.end());
    const RunResult r = imgslim(all);
    // Status 2 marks a wrong command line. A run that starts but has a file fail ends with 1, as
    // VerboseLinesAndReport checks.
    EXPECT_EQ(r.status, 2) << message;
    EXPECT_EQ(r.err, "imgslim: error: " + message + "\nRun with --help for more information.\n");
    EXPECT_EQ(r.out, "");
  }
  // The options have to be rejected before any output is made, so after all the runs the folder
  // still holds the input alone.
  EXPECT_EQ(testing_support::list_names(dir.path()), std::vector<std::string>{"a.jpg"});
}

// --effort 3 is the default: with it or without, every format writes the
// same bytes; 1 and 5 write others.
TEST_F(TargetCli, EffortDefaultChangesNoByte) {
  testing_support::write_bytes(dir / "a.png", testing_support::encode_png(testing_support::make_picture(96, 64)));
  const std::vector<std::vector<std::string>> formats = {
      {"--format", "webp"}, {"--format", "avif"}, {"--format", "jxl"}, {"--format", "png", "--lossless"}};
  for (const std::vector<std::string>& format : formats) {
    // Keyed by the effort as given on the command line; the empty key is the run without the
    // option.
    std::map<std::string, std::vector<std::uint8_t>> made;
    for (const std::string effort : {"", "3", "1", "5"}) {
      std::vector<std::string> args = {"a.png", "-f", "-o", "out" + effort + (format[1] == "png" ? ".png" : "." + format[1])};
      args.insert(args.end(), format.begin(), format.end());
      if (!effort.empty()) args.insert(args.end(), {"--effort", effort});
      const RunResult r = imgslim(args);
      ASSERT_EQ(r.status, 0) << r.err;
      // Index 3 is the name after -o, such as out3.webp. It stays valid because the later options
      // are added at the end.
      made[effort] = testing_support::read_bytes(dir / args[3]);
    }
    EXPECT_EQ(made[""], made["3"]) << format[1];
    // PNG is held to the check of the default above, but not to a difference between efforts 1 and
    // 5.
    if (format[1] != "png") EXPECT_NE(made["1"], made["5"]) << format[1];
  }
}

// A flat JSON object of strings, numbers and null, as --report writes it.
std::map<std::string, std::string> parse_object(const std::string& line) {
  // Strings are stored with "s:" in front and other values as their raw text, so the string "null"
  // and a real null stay apart.
  std::map<std::string, std::string> values;
  std::size_t i = 0;
  const auto expect = [&](char c) {
    if (i >= line.size() || line[i] != c) throw std::runtime_error("expected " + std::string(1, c) + " in " + line);
    ++i;
  };
  // Expects i on the opening quote and leaves it just past the closing one. An escaped quote or
  // backslash stands for itself and \n for a newline. at() throws when the line ends too early, so
  // a cut record fails the test instead of reading past its end.
  const auto string = [&] {
    expect('"');
    std::string s;
    while (line.at(i) != '"') {
      if (line[i] == '\\') {
        ++i;
        s += line.at(i) == 'n' ? '\n' : line[i];
      } else {
        s += line[i];
      }
      ++i;
    }
    ++i;
    return s;
  };
  expect('{');
  while (true) {
    const std::string key = string();
    expect(':');
    if (line.at(i) == '"') {
      values[key] = "s:" + string();
    } else {
      // A number or null has no closing mark of its own, so it runs up to the next comma or brace:
      // from 72,"score" the value is 72, and i is left on the comma.
      const std::size_t end = line.find_first_of(",}", i);
      values[key] = line.substr(i, end - i);
      i = end;
    }
    if (line.at(i) == '}') break;
    expect(',');
  }
  // i still stands on the closing brace, so the line must end one character later. Text after the
  // object would fail here.
  EXPECT_EQ(i + 1, line.size());
  return values;
}

TEST_F(TargetCli, VerboseLinesAndReport) {
  testing_support::write_bytes(dir / "a.jpg", photo_jpeg());
  testing_support::write_bytes(dir / "b\"c.jpg", photo_jpeg());
  // Two bytes that are no image, so that one file fails next to two that succeed.
  testing_support::write_bytes(dir / "broken.jpg", {'x', 'y'});
  const RunResult r =
      imgslim({"a.jpg", "b\"c.jpg", "broken.jpg", "-k", "-j", "2", "-v", "-f", "--target", "70", "-o", "out",
               "--report", "r.jsonl"});
  EXPECT_EQ(r.status, 1);
  std::ifstream in((dir / "r.jsonl").string());
  std::vector<std::map<std::string, std::string>> records;
  for (std::string line; std::getline(in, line);) records.push_back(parse_object(line));
  ASSERT_EQ(records.size(), 3u);
  // In alphabetical order because std::map yields its keys that way. The order within the report
  // line is not checked.
  const std::vector<std::string> keys = {"bytes_in", "bytes_out", "input", "milliseconds", "output", "quality",
                                         "score", "status"};
  for (const auto& record : records) {
    std::vector<std::string> got;
    for (const auto& [key, value] : record) got.push_back(key);
    // The failed file has to carry the same eight keys: what it lacks is written as null and not
    // left out.
    EXPECT_EQ(got, keys);
  }
  EXPECT_EQ(records[0].at("input"), "s:a.jpg");
  EXPECT_EQ(records[0].at("output"), "s:out/a.jpg");
  EXPECT_EQ(records[0].at("status"), "s:compressed");
  EXPECT_EQ(records[0].at("bytes_in"), std::to_string(fs::file_size(dir / "a.jpg")));
  EXPECT_EQ(records[0].at("bytes_out"), std::to_string(fs::file_size(dir / "out/a.jpg")));
  EXPECT_GE(std::stod(records[0].at("score")), 70);
  EXPECT_EQ(records[1].at("input"), "s:b\"c.jpg");
  EXPECT_EQ(records[2].at("status"), "s:failed");
  EXPECT_EQ(records[2].at("output"), "null");
  EXPECT_EQ(records[2].at("bytes_out"), "null");
  EXPECT_EQ(records[2].at("quality"), "null");
  EXPECT_EQ(records[2].at("score"), "null");

  // The same quality and score on standard output, in the same order.
  const std::string q = records[0].at("quality");
  const std::string score = two_places(std::stod(records[0].at("score")));
  // The line is built from the report's own values, so the two outputs have to agree. The report's
  // score is rounded to two places for this.
  const std::string first = "a.jpg -> out/a.jpg: " + records[0].at("bytes_in") + " -> " + records[0].at("bytes_out") +
                            " bytes, quality " + q + ", score " + score + "\n";
  // Must stop the test on failure, since substr below throws when the output is shorter than the
  // expected line.
  ASSERT_TRUE(r.out.starts_with(first)) << r.out;
  const std::string rest = r.out.substr(first.size());
  EXPECT_TRUE(rest.starts_with("b\"c.jpg -> out/b\"c.jpg: ")) << rest;
  // The summary is matched in two pieces because the text between them is not fixed by this test.
  EXPECT_NE(rest.find("\nbroken.jpg: failed\nCompressed 2, skipped 0, failed 1 of 3 files; "), std::string::npos)
      << rest;
  // Both good files hold the same picture, so mean and least are equal to the first file's score.
  // The failed file has none and must not pull them down.
  EXPECT_NE(rest.find("; score mean " + score + ", least " + score + "\n"), std::string::npos) << rest;
}

// Images under 8 pixels a side have a score too (their pixels repeated to
// 8), so a target or a size cap works on them.
TEST_F(TargetCli, TinyImagesMeetTargetsAndSizeCaps) {
  struct Image {
    const char* name;
    std::uint32_t w, h;
  };
  const Image images[] = {{"one.jpg", 1, 1}, {"one.png", 1, 1}, {"small.jpg", 8, 5}, {"small.png", 8, 5},
                          {"line.png", 1, 20000}};
  for (const Image& image : images) {
    const compressor::Image picture = testing_support::make_picture(image.w, image.h);
    testing_support::write_bytes(dir / image.name, std::string(image.name).ends_with(".png")
                                                       ? testing_support::encode_png(picture)
                                                       : testing_support::encode_test_jpeg(picture));
  }
  const std::vector<std::string> goals[] = {
      {"--target", "70"}, {"--max-size", "100k"}, {"--target", "90", "--max-size", "50k"},
      {"--format", "webp", "--target", "70"}, {"--format", "auto", "--max-size", "100k"}};
  int run = 0;
  for (const std::vector<std::string>& goal : goals) {
    for (const Image& image : images) {
      if (std::string(image.name) == "line.png" && goal[0] == "--format") continue;  // past WebP's 16383 pixels
      // The counter gives each run its own output name, so a skipped file cannot pass because of
      // what an earlier run wrote.
      const std::string out = "o" + std::to_string(run++);
      std::vector<std::string> args = {image.name, "-f", "-v", "-o", out};
      args.insert(args.end(), goal.begin(), goal.end());
      const RunResult r = imgslim(args);
      EXPECT_EQ(r.status, 0) << testing::PrintToString(args) << r.err;
      // An error raised by the score calculation for such a small image must not reach the user.
      EXPECT_EQ(r.err.find("ssimulacra2"), std::string::npos) << testing::PrintToString(args) << r.err;
      // A PNG that pngquant cannot make smaller is skipped.
      const bool skipped = r.out.starts_with(std::string(image.name) + ": skipped\n");
      EXPECT_TRUE(skipped || r.out.find(", score ") != std::string::npos) << testing::PrintToString(args) << r.out;
    }
  }
}

TEST_F(TargetCli, SilentWithoutVerboseOrReport) {
  testing_support::write_bytes(dir / "a.jpg", photo_jpeg());
  // Both goals are within reach for this picture, so there is no warning to print either and both
  // streams have to be empty.
  const RunResult r = imgslim({"a.jpg", "--target", "60", "--max-size", "200k"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
}

}  // namespace
