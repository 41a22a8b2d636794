// SPDX-License-Identifier: BSD-3-Clause
// The rules every route shares, run through the program: files the run
// reads or writes are never its report, a result never goes through a link
// into its input, and force replaces results of every route alike.

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <compressor/ImageCompressor.hpp>

#include "TestSupport.hpp"
#include "codecs/Codecs.hpp"
#include "codecs/Formats.hpp"
#include "metric/Ssimulacra2.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::FakePngquant;
using testing_support::read_bytes;
using testing_support::RunResult;
using testing_support::ScratchDir;
using testing_support::write_bytes;

class Plan : public testing::Test {
 protected:
  RunResult imgslim(std::vector<std::string> args) {
    args.insert(args.begin(), IMGSLIM_BINARY);
    return testing_support::run(args, dir.path());
  }
  std::vector<std::uint8_t> png(const std::string& name, std::uint32_t width = 48) {
    fs::create_directories((dir / name).parent_path());
    auto bytes = testing_support::encode_png(testing_support::make_picture(width, 40));
    write_bytes(dir / name, bytes);
    return bytes;
  }
  std::vector<std::uint8_t> jpg(const std::string& name, std::uint32_t width = 48) {
    fs::create_directories((dir / name).parent_path());
    auto bytes = testing_support::encode_test_jpeg(testing_support::make_picture(width, 40), 95);
    write_bytes(dir / name, bytes);
    return bytes;
  }
  ScratchDir dir;
};

// A report that would truncate an input, a file named in a folder given as
// input, or a result the run writes is refused before anything is opened.
TEST_F(Plan, TheReportIsNeverAFileTheRunUses) {
  const auto photo = jpg("in.jpg");
  const auto a = png("d/a.png");
  fs::create_directories(dir / "out");
  fs::create_symlink("in.jpg", dir / "link.json");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"in.jpg", "--report", "in.jpg"}, "--report cannot write \"in.jpg\": it is an input of this run"},
      {{"in.jpg", "--report", "link.json"}, "--report cannot write \"link.json\": it is an input of this run"},
      {{"d", "-k", "--report", "d/a.png"}, "--report cannot write \"d/a.png\": it is an input of this run"},
      {{"in.jpg", "-f", "-o", "out", "--report", "out/in.jpg"},
       "--report cannot write \"out/in.jpg\": it is a result of this run"},
      {{"d", "-f", "-o", "out", "--webp", "--report", "out/a.webp"},
       "--report cannot write \"out/a.webp\": it is a result of this run"},
      {{"in.jpg", "-f", "-o", "out/", "--format", "webp", "--report", "out/in.webp"},
       "--report cannot write \"out/in.webp\": it is a result of this run"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    const RunResult r = imgslim(c.args);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "imgslim: error: " + c.message + "\nRun with --help for more information.\n");
    EXPECT_EQ(read_bytes(dir / "in.jpg"), photo);
    EXPECT_EQ(read_bytes(dir / "d/a.png"), a);
    EXPECT_TRUE(fs::is_empty(dir / "out"));
  }
  // The list of paths is read by the run too.
  testing_support::write_bytes(dir / "list", {'i', 'n', '.', 'j', 'p', 'g', '\n'});
  const RunResult r = imgslim({"--files-from", "list", "--report", "list"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "imgslim: error: --report cannot write \"list\": it is the list of --files-from\n"
                   "Run with --help for more information.\n");
  EXPECT_EQ(read_bytes(dir / "list").size(), 7u);
  // Any other file is a report.
  const RunResult ok = imgslim({"in.jpg", "--report", "d/report.json"});
  EXPECT_EQ(ok.status, 0) << ok.err;
  EXPECT_FALSE(read_bytes(dir / "d/report.json").empty());
}

// An output that is a symbolic link to the input is not written through,
// whatever the format: the input stays as it was.
TEST_F(Plan, AResultInAnotherFormatNeverGoesThroughALinkIntoItsInput) {
  const auto x = png("x.png");
  const auto y = jpg("y.jpg");
  fs::create_symlink("x.png", dir / "x.avif");
  fs::create_symlink("x.png", dir / "x.webp");
  fs::create_symlink("y.jpg", dir / "y.jxl");
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"x.png", "--format", "avif", "-f", "-o", "x.avif"},
       "InvalidValue: \"x.avif\": leads to the input \"x.png\", which a result in another format would replace\n"},
      {{"x.png", "--format", "webp", "-f", "-o", "x.webp"},
       "InvalidValue: \"x.webp\": leads to the input \"x.png\", which a result in another format would replace\n"},
      {{"y.jpg", "--format", "jxl", "-f", "-o", "."},
       "InvalidValue: \"y.jxl\": leads to the input \"y.jpg\", which a result in another format would replace\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[4]);
    const RunResult r = imgslim(c.args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, c.message);
    EXPECT_EQ(read_bytes(dir / "x.png"), x);
    EXPECT_EQ(read_bytes(dir / "y.jpg"), y);
    EXPECT_TRUE(fs::is_symlink(dir / "x.avif"));
  }
}

// In place with --webp, a link named as the WebP that leads to the input
// would take the WebP and then be deleted with the input.
TEST_F(Plan, AWebpConversionNeverWritesIntoTheFileItConverts) {
  const auto y = jpg("y.jpg", 400);
  fs::create_symlink("y.jpg", dir / "y.webp");
  const RunResult r = imgslim({"y.jpg", "--webp", "-f", "-o", "."});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("\"y.webp\": leads to the input \"y.jpg\""), std::string::npos) << r.err;
  ASSERT_TRUE(fs::exists(dir / "y.jpg"));
  EXPECT_TRUE(fs::is_symlink(dir / "y.webp"));
}

// With force and an output, a second run replaces the results of the first
// on every route: into a folder, in place, and with auto.
TEST_F(Plan, ForceReplacesResultsOfEveryRoute) {
  FakePngquant pngquant("copy");
  png("x.png");
  jpg("y.jpg", 300);
  const std::vector<std::vector<std::string>> runs = {
      {"-f", "-o", "out", "x.png", "y.jpg", "--format", "avif"},
      {"-f", "-o", "out", "x.png", "y.jpg", "--format", "auto"},
      {"-f", "-o", "out", "x.png", "y.jpg"},
      {"-f", "-o", "out", "x.png", "y.jpg", "--webp"},
  };
  for (const auto& args : runs) {
    SCOPED_TRACE(args.back());
    fs::remove_all(dir / "out");
    const RunResult first = imgslim(args);
    ASSERT_EQ(first.status, 0) << first.err;
    const auto before = testing_support::list_names(dir / "out");
    const RunResult second = imgslim(args);
    EXPECT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(testing_support::list_names(dir / "out"), before);
  }
  // In place: the results beside their inputs are replaced.
  for (int run = 0; run < 2; ++run) {
    const RunResult r = imgslim({"-f", "-o", ".", ".", "--format", "avif"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
  }
  EXPECT_TRUE(fs::exists(dir / "x.avif"));
  EXPECT_TRUE(fs::exists(dir / "y.avif"));
  // Without force, the name taken is still an error, not a replacement.
  const RunResult r = imgslim({"-o", "out/y.webp", "y.jpg", "--format", "webp"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "AlreadyExists: \"out/y.webp\": already exists\n");
}

// Without -k a failure ends the run, but the files under way finish: each one
// written is in the report and the -v lines.
TEST_F(Plan, EveryFileWrittenIsReported) {
  FakePngquant pngquant("random");
  write_bytes(dir / "a.jpg", {0xff, 0xd8, 0xff, 0x00, 0x01});
  std::vector<std::string> args = {"-j", "4", "-v", "-f", "-o", "out", "--report", "r.json", "a.jpg"};
  for (const std::string name : {"b.png", "c.png", "d.png", "e.png"}) {
    png(name);
    args.push_back(name);
  }
  const RunResult r = imgslim(args);
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("ImageError: \"a.jpg\": ")) << r.err;
  const std::vector<std::uint8_t> report = read_bytes(dir / "r.json");
  const std::string text(report.begin(), report.end());
  ASSERT_TRUE(fs::exists(dir / "out"));
  for (const std::string& name : testing_support::list_names(dir / "out")) {
    EXPECT_NE(text.find("\"output\":\"out/" + name + "\""), std::string::npos) << name << "\n" << text;
    EXPECT_NE(r.out.find(name + " -> out/" + name), std::string::npos) << name << "\n" << r.out;
  }
}

// With auto, a format that cannot hold the image is passed over (-v says
// so) and the best of the rest is kept; only when none can does it fail.
TEST_F(Plan, AutoPassesOverAFormatTooSmallForTheImage) {
  write_bytes(dir / "wide.jpg", testing_support::encode_test_jpeg(testing_support::make_picture(16400, 16), 95));
  RunResult r = imgslim({"wide.jpg", "--format", "auto", "--formats", "webp,jpeg", "-v", "-f", "-o", "out/"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("webp passed over: 16400x16 pixels is more than its 16383 a side"), std::string::npos)
      << r.out;
  EXPECT_EQ(testing_support::list_names(dir / "out").size(), 1u);
  r = imgslim({"wide.jpg", "--format", "auto", "--formats", "webp", "-f", "-o", "out/"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "InvalidValue: \"wide.jpg\": none of the formats tried can hold 16400x16 pixels\n");
}

// An image with real transparency never becomes a JPEG by auto; asked for
// JPEG, it is composited over white, with a warning.
TEST_F(Plan, TransparencyIsKeptOrCompositedOverWhite) {
  compressor::Image picture = testing_support::make_picture(200, 150, 4);
  for (std::uint32_t x = 0; x < 20; ++x) picture.pixels.data()[x * 4 + 3] = 0;  // the first row's start is clear
  write_bytes(dir / "t.png", testing_support::encode_png(picture));
  for (const std::vector<std::string> extra : {std::vector<std::string>{}, {"--formats", "jpeg,avif"}}) {
    std::vector<std::string> args = {"t.png", "--format", "auto", "-v", "-f", "-o", "auto/"};
    args.insert(args.end(), extra.begin(), extra.end());
    fs::remove_all(dir / "auto");
    const RunResult r = imgslim(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find("jpeg passed over: it holds no transparency"), std::string::npos) << r.out;
    const auto names = testing_support::list_names(dir / "auto");
    ASSERT_EQ(names.size(), 1u);
    EXPECT_FALSE(names[0].ends_with(".jpg")) << names[0];
  }
  const RunResult r = imgslim({"t.png", "--format", "jpeg", "-f", "-o", "t.jpg"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Warning: \"t.png\": JPEG holds no transparency; the image is composited over white\n");
  const compressor::Image jpeg = compressor::decode_jpeg(read_bytes(dir / "t.jpg"));
  // A clear pixel is white; an opaque one keeps its colour.
  for (int c = 0; c < 3; ++c) EXPECT_GT(jpeg.pixels.data()[4 * 3 + c], 240) << c;
  const std::size_t opaque = (std::size_t{100} * 200 + 2) * 3;
  for (int c = 0; c < 3; ++c) {
    EXPECT_NEAR(jpeg.pixels.data()[opaque + c], picture.pixels.data()[(std::size_t{100} * 200 + 2) * 4 + c], 12) << c;
  }
}

// auto at one -q compares the formats at JPEG's look at that quality: the
// result, whichever format it is in, scores at least what JPEG scores there.
TEST_F(Plan, AutoComparesFormatsAtOneLook) {
  const compressor::Image picture = testing_support::make_picture(160, 120);
  write_bytes(dir / "p.png", testing_support::encode_png(picture));
  const RunResult jpeg = imgslim({"p.png", "--format", "jpeg", "-f", "-o", "p.jpg"});
  ASSERT_EQ(jpeg.status, 0) << jpeg.err;
  const double look = compressor::ssimulacra2(picture, compressor::decode_jpeg(read_bytes(dir / "p.jpg")));
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", look);
  const RunResult r = imgslim({"p.png", "--format", "auto", "-v", "-f", "-o", "out/"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("compared at JPEG's look at quality 80 (score " + std::string(text) + ")"), std::string::npos)
      << r.out;
  const auto names = testing_support::list_names(dir / "out");
  ASSERT_EQ(names.size(), 1u);
  const auto bytes = read_bytes(dir / "out" / names[0]);
  const compressor::Image written =
      names[0].ends_with(".avif") ? compressor::decode_avif(bytes, compressor::Channels::rgb)
                                  : compressor::decode_image(bytes, compressor::Channels::rgb);
  EXPECT_GE(compressor::ssimulacra2(picture, written), look) << names[0];
}

// Pixels are 8-bit on the way to WebP, AVIF and JPEG XL: a 16-bit PNG made
// "lossless" in them is said not to be.
TEST_F(Plan, SixteenBitsInEightAreNotCalledLossless) {
  fs::copy_file(fs::path(IMGSLIM_SOURCE_DIR) / "samples/plasma.png", dir / "deep.png");  // 16-bit RGB
  for (const std::string format : {"webp", "avif", "jxl"}) {
    SCOPED_TRACE(format);
    const RunResult r = imgslim({"deep.png", "--format", format, "--lossless", "-v", "-f", "-o", "out/"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find("Warning: \"deep.png\": the " + format +
                         " result keeps 8 of the 16 bits of each sample; it is not lossless"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.out.find(format + " lossless,"), std::string::npos) << r.out;
  }
  // An 8-bit PNG stays lossless, without a word.
  fs::copy_file(testing_support::corpus_dir() / "pngsuite/basn2c08.png", dir / "flat.png");
  const RunResult r = imgslim({"flat.png", "--format", "webp", "--lossless", "-v", "-f", "-o", "out/"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err.find("not lossless"), std::string::npos) << r.err;
}

// The library's file entry tells what it made of each file.
TEST_F(Plan, ALibraryCallerLearnsWhatWasWritten) {
  FakePngquant pngquant("none");
  jpg("d/a.jpg", 300);
  // Named as a PNG, which neither pngquant nor the lossless pass reads.
  write_bytes(dir / "d/b.png", testing_support::encode_test_jpeg(testing_support::make_picture(40, 30)));
  compressor::CompressOptions options;
  options.force = true;
  options.quality = 70;
  options.output = compressor::Path((dir / "out").string());
  testing::internal::CaptureStderr();
  std::vector<compressor::FileReport> reports =
      compressor::ImageCompressor::compress_image_with_report(compressor::Path((dir / "d").string()), options);
  testing::internal::GetCapturedStderr();
  std::sort(reports.begin(), reports.end(),
            [](const auto& a, const auto& b) { return a.input.str() < b.input.str(); });
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].status, compressor::FileReport::Status::compressed);
  ASSERT_TRUE(reports[0].output);
  EXPECT_EQ(reports[0].output->str(), (dir / "out/a.jpg").string());
  EXPECT_EQ(reports[0].bytes_out, fs::file_size(dir / "out/a.jpg"));
  EXPECT_EQ(reports[0].quality, 70);
  EXPECT_EQ(reports[1].status, compressor::FileReport::Status::skipped);
  EXPECT_FALSE(reports[1].output);
}

// Images of other formats are read when a format is asked for, file by file
// and in folder walks; without one they stay unsupported, as before, and a
// walk counts the files it passes over.
TEST_F(Plan, OtherInputFormatsWithAFormatAskedFor) {
  png("src.png", 120);
  fs::create_directories(dir / "in");
  for (const std::string name : {"a.gif", "b.tif", "c.webp"}) {
    ASSERT_EQ(testing_support::run({"/usr/bin/convert", "src.png", "in/" + name}, dir.path()).status, 0) << name;
  }
  fs::copy_file(fs::path(IMGSLIM_SOURCE_DIR) / "tests/data/heif/rotated.heic", dir / "in/d.heic");
  write_bytes(dir / "in/notes.txt", {'h', 'i'});

  RunResult r = imgslim({"in/a.gif"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "InvalidValue: \"a.gif\": Unsupported output file format\n");
  r = imgslim({"in", "-v"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("of 0 files"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("; 5 other files passed over"), std::string::npos) << r.out;

  // A walk passes over WebP, AVIF and JPEG XL, which runs write; named, a
  // WebP is read.
  r = imgslim({"in", "--format", "jpeg", "-v", "-f", "-o", "out/"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testing_support::list_names(dir / "out"), (std::vector<std::string>{"a.jpg", "b.jpg", "d.jpg"}));
  EXPECT_NE(r.out.find("; 2 other files passed over"), std::string::npos) << r.out;
  r = imgslim({"in/c.webp", "--format", "jpeg", "-f", "-o", "out/c.jpg"});
  ASSERT_EQ(r.status, 0) << r.err;
  for (const std::string name : {"a.jpg", "b.jpg", "c.jpg"}) {
    const compressor::Image image = compressor::decode_jpeg(read_bytes(dir / "out" / name));
    EXPECT_EQ(image.width, 120u) << name;
  }
  // An animated GIF would lose its frames: it is refused.
  ASSERT_EQ(testing_support::run({"/usr/bin/convert", "src.png", "-negate", "src.png", "-loop", "0", "anim.gif"}, dir.path())
                .status,
            0);
  r = imgslim({"anim.gif", "--format", "webp"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ImageError: \"anim.gif\": an animated image cannot be made into a still one; only its first "
                   "frame would be kept\n");
}

// Where pngquant declines, the same pixels packed better are the result
// when they are smaller; --format png --lossless keeps every pixel.
TEST_F(Plan, LosslessPng) {
  // A PNG stored without compression: pngquant declines it here, and the
  // lossless pass saves nearly all of it.
  const compressor::Image picture = testing_support::make_picture(64, 48);
  write_bytes(dir / "src.png", testing_support::encode_png(picture));
  ASSERT_EQ(testing_support::run({"/usr/bin/convert", "src.png", "-define", "png:compression-level=0", "raw.png"},
                                 dir.path())
                .status,
            0);
  FakePngquant pngquant("none");
  RunResult r = imgslim({"raw.png", "-v", "-f", "-o", "declined.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_NE(r.out.find("png lossless"), std::string::npos) << r.out;
  EXPECT_LT(fs::file_size(dir / "declined.png"), fs::file_size(dir / "raw.png"));
  const compressor::Image back =
      compressor::decode_image(read_bytes(dir / "declined.png"), compressor::Channels::keep_alpha);
  EXPECT_EQ(std::vector<std::uint8_t>(back.pixels.data(), back.pixels.data() + back.pixels.size()),
            std::vector<std::uint8_t>(picture.pixels.data(), picture.pixels.data() + picture.pixels.size()));
  // A lossless PNG is not pngquant's: it would write no PNG now.
  pngquant.set_mode("garbage");
  r = imgslim({"raw.png", "--format", "png", "--lossless", "-f", "-o", "lossless.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  const compressor::Image exact =
      compressor::decode_image(read_bytes(dir / "lossless.png"), compressor::Channels::keep_alpha);
  EXPECT_EQ(std::vector<std::uint8_t>(exact.pixels.data(), exact.pixels.data() + exact.pixels.size()),
            std::vector<std::uint8_t>(picture.pixels.data(), picture.pixels.data() + picture.pixels.size()));
  // From another format's pixels it is named as from a PNG.
  write_bytes(dir / "photo.jpg", testing_support::encode_test_jpeg(picture));
  r = imgslim({"photo.jpg", "--format", "png", "--lossless", "-v", "-f", "-o", "from-jpeg.png"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("png lossless"), std::string::npos) << r.out;
  // A file pngquant cannot read, nor the pass, is declined as before.
  write_bytes(dir / "fake.png", testing_support::encode_test_jpeg(picture));
  pngquant.set_mode("none");
  r = imgslim({"fake.png"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Warning: \"fake.png\": " + std::string("The compressed image file was not generated successfully. It may "
                                                           "no longer be compressible or no longer exist") + "\n");
}

// --lossless on a JPEG codes its coefficients anew: the same pixels in fewer
// bytes, alone and in a folder; a result that saves nothing is not written;
// JPEG cannot hold any other image without loss.
TEST_F(Plan, LosslessJpeg) {
  write_bytes(dir / "src.png", testing_support::encode_png(testing_support::make_picture(200, 150)));
  fs::create_directories(dir / "in");
  // libjpeg's baseline coding with its standard tables, as most cameras and
  // editors write.
  ASSERT_EQ(testing_support::run({"/usr/bin/convert", "src.png", "-quality", "92", "a.jpg"}, dir.path()).status, 0);
  fs::copy_file(dir / "a.jpg", dir / "in/b.jpg");
  fs::copy_file(dir / "src.png", dir / "in/c.png");
  const std::string size = std::to_string(fs::file_size(dir / "a.jpg"));
  RunResult r = imgslim({"a.jpg", "--lossless", "-v", "-f", "-o", "out/"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::string result = std::to_string(fs::file_size(dir / "out/a.jpg"));
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "a.jpg -> out/a.jpg: " + size + " -> " + result + " bytes, jpeg lossless");
  EXPECT_LT(fs::file_size(dir / "out/a.jpg"), fs::file_size(dir / "a.jpg"));
  const compressor::Image before = compressor::decode_jpeg(read_bytes(dir / "a.jpg"));
  EXPECT_TRUE(compressor::decode_jpeg(read_bytes(dir / "out/a.jpg")).pixels == before.pixels);

  // Its own result has nothing left to save: nothing is written.
  const std::vector<std::uint8_t> once = read_bytes(dir / "out/a.jpg");
  r = imgslim({"out/a.jpg", "--format", "jpeg", "--lossless", "-f", "-o", "again/"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.err.starts_with("Warning: \"out/a.jpg\": the jpeg lossless result (")) << r.err;
  EXPECT_TRUE(r.err.ends_with(" bytes) is not smaller than the source (" + result + " bytes); nothing was written\n"))
      << r.err;
  EXPECT_TRUE(testing_support::list_names(dir / "again").empty());

  // In a folder the JPEG is repacked; the PNG cannot go into JPEG unchanged.
  r = imgslim({"in", "--format", "jpeg", "--lossless", "-f", "-o", "batch/"});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("InvalidValue: \"in/c.png\": JPEG cannot hold this image without loss; --lossless into JPEG "
                       "takes JPEG files only\n"),
            std::string::npos)
      << r.err;
  EXPECT_EQ(testing_support::list_names(dir / "batch"), std::vector<std::string>{"b.jpg"});
  EXPECT_TRUE(compressor::decode_jpeg(read_bytes(dir / "batch/b.jpg")).pixels == before.pixels);
  EXPECT_EQ(read_bytes(dir / "batch/b.jpg"), once);

  r = imgslim({"a.jpg", "--lossless", "--width", "100"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "InvalidValue: \"a.jpg\": a resized JPEG cannot be made losslessly; --lossless keeps every pixel\n");
}

// A trailing slash names a folder whatever its name; an output file named
// as AVIF or JPEG XL asks for that format, as ".webp" asks for WebP.
TEST_F(Plan, OutputNames) {
  jpg("a.jpg", 300);
  jpg("b.jpg", 300);
  RunResult r = imgslim({"-o", "public/img.v2/", "a.jpg", "b.jpg"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testing_support::list_names(dir / "public/img.v2").size(), 2u);
  r = imgslim({"-f", "-o", "public/img.v3/", "a.jpg", "b.jpg"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testing_support::list_names(dir / "public/img.v3"), (std::vector<std::string>{"a.jpg", "b.jpg"}));
  for (const std::string name : {"hero.avif", "hero.jxl"}) {
    SCOPED_TRACE(name);
    r = imgslim({"a.jpg", "-o", name});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto bytes = read_bytes(dir / name);
    const compressor::Image image = name.ends_with(".avif")
                                        ? compressor::decode_avif(bytes, compressor::Channels::rgb)
                                        : compressor::decode_jxl(bytes, compressor::Channels::rgb);
    EXPECT_EQ(image.width, 300u);
  }
  // A suffix nothing writes is still refused.
  r = imgslim({"a.jpg", "-o", "hero.gif"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "InvalidValue: \"hero.gif\": Unsupported output file format\n");
}

// With --webp and a goal, the figures reported are the WebP's, and the goal
// is judged on the WebP written.
TEST_F(Plan, AWebpFromAGoalReportsTheWebp) {
  const compressor::Image picture = testing_support::make_picture(256, 192);
  write_bytes(dir / "photo.jpg", testing_support::encode_test_jpeg(picture, 95));
  RunResult r = imgslim({"photo.jpg", "--webp", "--target", "90", "-v", "-f", "-o", "out.webp"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto webp = read_bytes(dir / "out_2webp.webp");
  const compressor::Image original = compressor::decode_jpeg(read_bytes(dir / "photo.jpg"));
  const double score =
      compressor::ssimulacra2(original, compressor::decode_webp(webp, compressor::Channels::rgb));
  char text[32];
  std::snprintf(text, sizeof text, "%.2f", score);
  EXPECT_NE(r.out.find("score " + std::string(text)), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("quality"), std::string::npos) << r.out;
  if (score < 90) {
    EXPECT_NE(r.err.find("target score 90 not reached by the WebP made from the result; it scores " +
                         std::string(text)),
              std::string::npos)
        << r.err;
  }
  // A cap the WebP does not fit is said.
  r = imgslim({"photo.jpg", "--webp", "--max-size", "300", "-f", "-o", "small.webp"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto small = read_bytes(dir / "small_2webp.webp");
  ASSERT_GT(small.size(), 300u);
  EXPECT_EQ(r.err, "Warning: \"photo.jpg\": the WebP made from the result is " + std::to_string(small.size()) +
                       " bytes, over the cap of 300 bytes\n");

  // The bytes call judges the WebP it returns.
  compressor::BytesOptions options;
  options.webp = true;
  options.max_size = 300;
  const compressor::BytesResult bytes =
      compressor::ImageCompressor::compress_image_from_bytes_with_result(read_bytes(dir / "photo.jpg"), options);
  EXPECT_GT(bytes.bytes.size(), 300u);
  EXPECT_FALSE(bytes.size_met);
  EXPECT_FALSE(bytes.quality);
  options.max_size.reset();
  options.target = 99;
  const compressor::BytesResult scored =
      compressor::ImageCompressor::compress_image_from_bytes_with_result(read_bytes(dir / "photo.jpg"), options);
  ASSERT_TRUE(scored.score);
  EXPECT_EQ(*scored.score, compressor::ssimulacra2(original, compressor::decode_webp(scored.bytes,
                                                                                      compressor::Channels::rgb)));
  EXPECT_FALSE(scored.target_met);
}

// The bytes call's lossless JPEG XL of a JPEG is judged against the cap.
TEST_F(Plan, TheBytesCallJudgesLosslessJpegXlOnItsCap) {
  compressor::BytesOptions options;
  options.output_format = "JXL";
  options.lossless = true;
  options.max_size = 1000;
  const compressor::BytesResult result = compressor::ImageCompressor::compress_image_from_bytes_with_result(
      testing_support::encode_test_jpeg(testing_support::make_picture(256, 192), 95), options);
  ASSERT_GT(result.bytes.size(), 1000u);
  EXPECT_FALSE(result.size_met);
  options.max_size = result.bytes.size();
  EXPECT_TRUE(compressor::ImageCompressor::compress_image_from_bytes_with_result(
                  testing_support::encode_test_jpeg(testing_support::make_picture(256, 192), 95), options)
                  .size_met);
}

}  // namespace
