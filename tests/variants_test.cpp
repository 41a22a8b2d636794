// SPDX-License-Identifier: BSD-3-Clause
// End-to-end runs of the program making variants: every width in every
// format, their names, the manifest, reruns that skip what is up to date,
// and the review page in a browser; and the same from the library.

#include <gtest/gtest.h>

#include <compressor/ImageCompressor.hpp>

#include "TestSupport.hpp"
#include "codecs/Codecs.hpp"
#include "codecs/Formats.hpp"
#include "formats/PixelRoute.hpp"
#include "site/Manifest.hpp"

#include <unistd.h>

#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testing_support::RunResult;
using testing_support::ScratchDir;

// UsageErrors puts this after each expected message and compares the whole of standard error, so a
// change to the program's closing hint has to be made here too.
const std::string kUsageTail = "\nRun with --help for more information.\n";

// The pixels of a file the runs write, by its content.
compressor::Image decode_content(std::span<const std::uint8_t> bytes) {
  using compressor::ImageFormat;
  // Alpha is kept in either decode path, so a test can compare channel counts and pixels with a
  // transparent source.
  if (compressor::is_png_data(bytes)) return compressor::decode_png(bytes, compressor::Channels::keep_alpha);
  // Formats are told apart by content, not by file name. Whatever is neither PNG, JPEG nor RIFF
  // goes to the AVIF decoder, so a test that writes a further format needs a branch of its own
  // before that one. The size is checked first because std::equal reads four bytes without looking
  // for the end.
  const ImageFormat format = compressor::is_jpeg_data(bytes)                                   ? ImageFormat::jpeg
                        : bytes.size() > 4 && std::equal(bytes.begin(), bytes.begin() + 4, "RIFF") ? ImageFormat::webp
                                                                                                : ImageFormat::avif;
  return compressor::decode_as(format, bytes, compressor::Channels::keep_alpha);
}

// GoogleTest builds a new fixture for each test, so each has its own scratch folder. The program
// runs with that folder as its working directory, which is why an argument such as "in" and the
// path dir / "in" mean the same place.
class Variants : public testing::Test {
 protected:
  // The arguments are taken by value: putting the program's path in front leaves the caller's list
  // as it was, and the rerun tests pass the same list again.
  RunResult imgslim(std::vector<std::string> args) {
    args.insert(args.begin(), IMGSLIM_BINARY);
    return testing_support::run(args, dir.path());
  }
  // The parent folders are made first, so a test can write "in/sub/b.jpg" straight away.
  void write(const std::string& name, const std::vector<std::uint8_t>& bytes) {
    fs::create_directories((dir / name).parent_path());
    testing_support::write_bytes(dir / name, bytes);
  }
  // The quality lets a test change a file's bytes while its width and height stay the same, as the
  // rerun test does with 90 and then 97.
  void jpg(const std::string& name, std::uint32_t width = 120, std::uint32_t height = 80, int quality = 90) {
    write(name, testing_support::encode_test_jpeg(testing_support::make_picture(width, height), quality));
  }
  // Four channels give a picture with transparency, which cannot be stored as JPEG and so leads to
  // the PNG fallback.
  void png(const std::string& name, std::uint32_t width = 60, std::uint32_t height = 40, int channels = 3) {
    write(name, testing_support::encode_png(testing_support::make_picture(width, height, channels)));
  }
  compressor::Image decoded(const std::string& name) {
    const std::vector<std::uint8_t> bytes = testing_support::read_bytes(dir / name);
    return decode_content(bytes);
  }
  // Each file's modification time, set back an hour first so that a write
  // shows even within the file system's time resolution.
  std::map<std::string, fs::file_time_type> aged(const std::string& folder) {
    // Keys are bare file names and the walk does not go into subfolders, so this suits a flat
    // output folder. The map holds the times as set here, ready to compare with times_of after the
    // next run.
    std::map<std::string, fs::file_time_type> times;
    for (const auto& entry : fs::directory_iterator(dir / folder)) {
      const fs::file_time_type t = fs::last_write_time(entry) - std::chrono::hours(1);
      fs::last_write_time(entry, t);
      times[entry.path().filename().string()] = t;
    }
    return times;
  }
  // The counterpart of aged, which changes nothing: call aged before a run and this after it. A
  // file whose two times are equal was not written in between.
  std::map<std::string, fs::file_time_type> times_of(const std::string& folder) {
    std::map<std::string, fs::file_time_type> times;
    for (const auto& entry : fs::directory_iterator(dir / folder)) {
      times[entry.path().filename().string()] = fs::last_write_time(entry);
    }
    return times;
  }
  std::string text_of(const std::string& name) {
    const std::vector<std::uint8_t> bytes = testing_support::read_bytes(dir / name);
    return {bytes.begin(), bytes.end()};
  }
  ScratchDir dir;
};

// Sorts the expected names so that they can be compared directly with what list_names returns,
// while a test lists them in whatever order reads best. Plain byte order applies: "a-30.png" comes
// before "a.png", as '-' sorts before '.'.
std::vector<std::string> names(std::initializer_list<std::string> list) {
  std::vector<std::string> v(list);
  std::sort(v.begin(), v.end());
  return v;
}

TEST_F(Variants, EveryWidthInEveryFormatNeverEnlarged) {
  jpg("in/photo.jpg", 200, 100);
  // The four widths come down to three, 80, 120 and 200, and three formats of each make the nine
  // files expected below.
  const RunResult r = imgslim({"in", "--widths", "80,120,400,120", "--formats", "avif,webp,jpeg", "-o", "out"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  // 400 is past the source's 200 and becomes it; 120 twice is made once.
  EXPECT_EQ(testing_support::list_names(dir / "out"),
            names({"photo-80.avif", "photo-80.webp", "photo-80.jpg", "photo-120.avif", "photo-120.webp",
                   "photo-120.jpg", "photo-200.avif", "photo-200.webp", "photo-200.jpg"}));
  // One file of each format is decoded, with heights that follow the source's 2:1 shape: 80 wide
  // gives 40 high. The first element spells out std::tuple, which sets the type for the braced
  // ones after it.
  for (const auto& [name, width, height] : {std::tuple{"photo-80.jpg", 80u, 40u}, {"photo-120.webp", 120u, 60u},
                                            {"photo-200.avif", 200u, 100u}}) {
    const compressor::Image image = decoded(std::string("out/") + name);
    EXPECT_EQ(image.width, width) << name;
    EXPECT_EQ(image.height, height) << name;
  }
  EXPECT_EQ(testing_support::list_names(dir / "in"), std::vector<std::string>{"photo.jpg"});
}

TEST_F(Variants, NamesBesideTheInputAndAtItsRelativePath) {
  png("in/a.png");
  jpg("in/sub/b.jpg");
  // --widths alone: the input's own format; with --format, that one.
  ASSERT_EQ(imgslim({"in", "-r", "--widths", "30"}).status, 0);
  // Without -o the variants land beside their inputs, and those in a subfolder stay in that
  // subfolder.
  EXPECT_EQ(testing_support::list_names(dir / "in"), names({"a.png", "a-30.png", "sub"}));
  EXPECT_EQ(testing_support::list_names(dir / "in/sub"), names({"b.jpg", "b-30.jpg"}));
  ASSERT_EQ(imgslim({"in", "-r", "--widths", "30", "--format", "webp", "-o", "out"}).status, 0);
  // By now a-30.png and b-30.jpg lie beside the inputs. Had this run read them as inputs,
  // a-30-30.webp would be listed here as well.
  EXPECT_EQ(testing_support::list_names(dir / "out"), names({"a-30.webp", "sub"}));
  EXPECT_EQ(testing_support::list_names(dir / "out/sub"), names({"b-30.webp"}));
  // --formats alone: each at the source's width, still named with it.
  ASSERT_EQ(imgslim({"in/a.png", "--formats", "webp,jpeg", "-o", "fmt"}).status, 0);
  EXPECT_EQ(testing_support::list_names(dir / "fmt"), names({"a-60.webp", "a-60.jpg"}));
  // A second run beside the inputs does not take the first one's variants
  // (a-30.png beside a.png) for inputs.
  const RunResult again = imgslim({"in", "-r", "--widths", "30", "-f", "-v"});
  ASSERT_EQ(again.status, 0) << again.err;
  // The run needs -f because a-30.png is already there and no manifest is in use.
  EXPECT_EQ(testing_support::list_names(dir / "in"), names({"a.png", "a-30.png", "sub"}));
  EXPECT_EQ(again.out.find("a-30-30"), std::string::npos) << again.out;
}

TEST_F(Variants, ANameTemplateNamesEveryVariantAndItsReruns) {
  png("in/a.png");
  jpg("in/b.jpg");
  // The manifest goes into the input folder on purpose, so the rerun has to pass over m.json as
  // well as the four variants.
  const std::vector<std::string> args = {"in", "--widths", "30", "--formats", "webp,png",
                                         "--name-template", "{stem}_{width}w.{ext}", "--manifest", "in/m.json"};
  RunResult r = imgslim(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testing_support::list_names(dir / "in"),
            names({"a.png", "b.jpg", "m.json", "a_30w.webp", "a_30w.png", "b_30w.webp", "b_30w.png"}));
  // The manifest lies in the same folder as the variants, so the path it records is the bare name.
  EXPECT_NE(text_of("in/m.json").find("\"a_30w.webp\""), std::string::npos);
  // A rerun beside the inputs takes none of those for inputs, and finds
  // them up to date; the summary counts variants, not a saving.
  std::vector<std::string> again = args;
  again.push_back("-v");
  r = imgslim(again);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Skipped 4 up-to-date variants\n");
  // An input whose variants are all up to date still counts as compressed, not skipped: the files
  // line says 2 and 0, while the 4 appears in the line about variants.
  EXPECT_NE(r.out.find("Compressed 2, skipped 0, failed 0 of 2 files; "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(" -> 4 variants, "), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("saved"), std::string::npos) << r.out;
  // The fields go anywhere, in any order.
  png("odd/c.png");
  // With --formats alone the width is the source's own, 60, so the reordered template gives
  // "webp.60.c".
  r = imgslim({"odd/c.png", "--formats", "webp", "--name-template", "{ext}.{width}.{stem}"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testing_support::list_names(dir / "odd"), names({"c.png", "webp.60.c"}));
}

TEST_F(Variants, TransparencyKeptByMakingTheJpegAsPng) {
  png("t.png", 48, 32, 4);
  const RunResult r = imgslim({"t.png", "--formats", "webp,jpeg", "--widths", "24", "-o", "out", "-v"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The jpeg variant takes the png extension along with the format, so no t-24.jpg is left or
  // expected.
  EXPECT_EQ(testing_support::list_names(dir / "out"), names({"t-24.webp", "t-24.png"}));
  EXPECT_NE(r.out.find("; the 24-wide jpeg variant is made as png: the image has transparency"), std::string::npos)
      << r.out;
  const compressor::Image fallback = decoded("out/t-24.png");
  EXPECT_EQ(fallback.channels, 4);
  EXPECT_TRUE(compressor::has_transparency(fallback));
  // Asked for with PNG too, it is one file.
  ASSERT_EQ(imgslim({"t.png", "--formats", "png,jpeg", "--widths", "24", "-o", "both"}).status, 0);
  EXPECT_EQ(testing_support::list_names(dir / "both"), names({"t-24.png"}));
}

TEST_F(Variants, AFallbackNotSmallerThanItsSourceIsWrittenWithAWarning) {
  // A source coded at quality 20 and a variant of the same 40x30 pixels at quality 98 make sure
  // that the variant comes out larger.
  jpg("a.jpg", 40, 30, 20);
  const RunResult r = imgslim({"a.jpg", "--formats", "jpeg", "-q", "98", "-o", "out"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(fs::exists(dir / "out/a-40.jpg"));
  // The sizes are read from the files rather than written as numbers, so the test holds whatever
  // the encoder produces. It is a warning and not a failure: the status is 0 and the variant
  // stays.
  EXPECT_EQ(r.err, "Warning: \"a.jpg\": its 40-wide jpeg variant (" + std::to_string(fs::file_size(dir / "out/a-40.jpg")) +
                       " bytes) is not smaller than the source (" + std::to_string(fs::file_size(dir / "a.jpg")) +
                       " bytes)\n");
}

TEST_F(Variants, ManifestRecordsEachInputAndItsMarkup) {
  jpg("in/p.jpg", 100, 50);
  png("in/sub/g.png", 30, 20);
  const RunResult r = imgslim({"in", "-r", "--widths", "50,100", "--formats", "webp,jpeg", "-o", "site/img",
                               "--manifest", "site/images.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The manifest lies in site and the variants in site/img, so the paths it records begin with
  // "img/".
  const compressor::site::Manifest m = compressor::site::read_manifest(compressor::Path(dir / "site/images.json"));
  EXPECT_EQ(m.settings.at("widths"), "50,100");
  EXPECT_EQ(m.settings.at("formats"), "webp,jpeg");
  // The command gives no -q, so this pins the default quality as well as the fact that it is
  // recorded.
  EXPECT_EQ(m.settings.at("quality"), "80");
  ASSERT_EQ(m.inputs.size(), 2u);
  const compressor::site::ManifestInput& p = m.inputs[0];
  // A source is named relative to the input folder, hence "p.jpg" and not "in/p.jpg".
  EXPECT_EQ(p.source, "p.jpg");
  EXPECT_EQ(p.source_hash, compressor::site::file_hash(compressor::Path(dir / "in/p.jpg")));
  EXPECT_EQ(p.width, 100u);
  EXPECT_EQ(p.height, 50u);
  EXPECT_EQ(p.bytes, fs::file_size(dir / "in/p.jpg"));
  std::vector<std::string> paths;
  for (const auto& v : p.variants) {
    paths.push_back(v.path + " " + v.format + " " + std::to_string(v.width) + "x" + std::to_string(v.height));
    // Paths are resolved against the folder that holds the manifest.
    EXPECT_EQ(v.bytes, fs::file_size(dir / "site" / v.path)) << v.path;
    EXPECT_EQ(v.quality, 80) << v.path;
  }
  // The order is part of what is checked: widths go up, and within a width the formats keep the
  // order of --formats.
  EXPECT_EQ(paths, (std::vector<std::string>{"img/p-50.webp webp 50x25", "img/p-50.jpg jpeg 50x25",
                                             "img/p-100.webp webp 100x50", "img/p-100.jpg jpeg 100x50"}));
  // A browser takes the first source it can show, so webp is offered there and jpeg, the last
  // format asked for, is the img that others fall back to. The img's src, width and height are
  // those of the largest variant, 100x50.
  EXPECT_EQ(p.html,
            "<picture>\n"
            "  <source type=\"image/webp\" srcset=\"img/p-50.webp 50w, img/p-100.webp 100w\" sizes=\"100vw\">\n"
            "  <img src=\"img/p-100.jpg\" srcset=\"img/p-50.jpg 50w, img/p-100.jpg 100w\" sizes=\"100vw\" "
            "width=\"100\" height=\"50\" loading=\"lazy\" decoding=\"async\" alt=\"\">\n"
            "</picture>\n");
  EXPECT_EQ(m.inputs[1].source, "sub/g.png");
  // Both 50 and 100 are past the source's 30 and become it; the repeat is dropped, which leaves
  // one webp and one jpeg.
  ASSERT_EQ(m.inputs[1].variants.size(), 2u);  // 30 wide, its own width, once
  EXPECT_EQ(m.inputs[1].variants[0].path, "img/sub/g-30.webp");
}

TEST_F(Variants, RerunsSkipWhatIsUpToDateAndRedoWhatChanged) {
  // Both sources are wider than 80, so neither width is cut down and the first run makes 2 inputs
  // x 2 widths x 2 formats = 8 variants. The counts of skipped variants below all start from that
  // 8.
  jpg("in/a.jpg", 100, 50);
  jpg("in/b.jpg", 90, 60);
  const std::vector<std::string> args = {"in", "--widths", "40,80", "--formats", "webp,jpeg", "-o", "out",
                                         "--manifest", "out/m.json"};
  ASSERT_EQ(imgslim(args).status, 0);
  // A file that no run made, kept in the output folder to the end to show that reruns leave it
  // alone.
  write("out/notes.txt", {'h', 'i'});
  const std::string first = text_of("out/m.json");
  auto before = aged("out");

  // Nothing changed: nothing is written but the manifest, the same again.
  RunResult r = imgslim(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Skipped 8 up-to-date variants\n");
  auto after = times_of("out");
  for (const auto& [name, time] : before) {
    // The manifest is written on each run, so its time says nothing; its text is compared instead.
    if (name != "m.json") {
      // A file that had gone would read as a default time from the map, which differs from the one
      // set by aged, so a removal fails here too.
      EXPECT_EQ(after[name], time) << name;
    }
  }
  // The text must match to the byte, so nothing that differs from run to run, such as the time of
  // the run, can go into the manifest.
  EXPECT_EQ(text_of("out/m.json"), first);

  // One input's bytes changed (a touch alone changes nothing): only its
  // variants are made again.
  fs::last_write_time(dir / "in/a.jpg", fs::file_time_type::clock::now());
  jpg("in/b.jpg", 90, 60, 97);
  // The files are aged again so that the map holds their present times before the next run.
  before = aged("out");
  r = imgslim(args);
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "Skipped 4 up-to-date variants\n");
  after = times_of("out");
  for (const auto& [name, time] : before) {
    if (name == "m.json") continue;
    // Checks both directions at once: names that begin with "b-" must have a new time, and the
    // others, notes.txt among them, must not.
    EXPECT_EQ(after[name] != time, name.starts_with("b-")) << name;
  }

  // A variant's file gone or changed in size is made again.
  fs::remove(dir / "out/a-40.webp");
  // Three bytes cannot match the size recorded in the manifest, so this file counts as changed
  // although its name is still there.
  write("out/a-80.jpg", {1, 2, 3});
  r = imgslim(args);
  ASSERT_EQ(r.status, 0) << r.err;
  // One file removed and one altered leave 8 - 2 = 6. The altered one is replaced without -f,
  // since the manifest lists it; AFileThereIsReplacedOnlyWithForce shows the refusal when there is
  // no manifest.
  EXPECT_EQ(r.err, "Skipped 6 up-to-date variants\n");
  EXPECT_TRUE(fs::exists(dir / "out/a-40.webp"));
  EXPECT_GT(fs::file_size(dir / "out/a-80.jpg"), 3u);

  // Other settings: all made again. A width no longer asked for leaves
  // its files where they are and the manifest without them; a file the
  // run did not write stays.
  r = imgslim({"in", "--widths", "40", "--formats", "webp,jpeg", "-q", "70", "-o", "out", "--manifest", "out/m.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  // No "Skipped" line at all: the width 40 files exist and their sources are unchanged, but they
  // were made at quality 80 and 70 is now asked for.
  EXPECT_EQ(r.err, "");
  EXPECT_TRUE(fs::exists(dir / "out/a-80.webp"));
  EXPECT_TRUE(fs::exists(dir / "out/notes.txt"));
  EXPECT_EQ(text_of("out/m.json").find("a-80"), std::string::npos);

  // -f makes everything again.
  before = aged("out");
  r = imgslim({"in", "--widths", "40", "--formats", "webp,jpeg", "-q", "70", "-o", "out", "--manifest", "out/m.json",
               "-f"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  after = times_of("out");
  // A name missing from both maps would read as two equal default times, so a variant that was
  // never made fails here as well.
  for (const char* name : {"a-40.webp", "a-40.jpg", "b-40.webp", "b-40.jpg"}) EXPECT_NE(after[name], before[name]) << name;
  EXPECT_EQ(after["notes.txt"], before["notes.txt"]);
  // -f reaches only as far as the variants of this run: a-80.webp, left from the earlier widths,
  // keeps its time.
  EXPECT_EQ(after["a-80.webp"], before["a-80.webp"]);
}

TEST_F(Variants, AFileThereIsReplacedOnlyWithForce) {
  jpg("a.jpg", 100, 50);
  write("out/a-40.webp", {'x'});
  // jpeg is asked for first and its name is free; the clash is with the second format. The one
  // taken name must still hold back the whole set.
  RunResult r = imgslim({"a.jpg", "--widths", "40", "--formats", "jpeg,webp", "-o", "out"});
  // Status 1 is for a run that failed on an input, where a wrong command line gives 2.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "AlreadyExists: \"out/a-40.webp\": already exists\n");
  // Nothing of the input's set is written.
  EXPECT_EQ(testing_support::list_names(dir / "out"), std::vector<std::string>{"a-40.webp"});
  r = imgslim({"a.jpg", "--widths", "40", "--formats", "jpeg,webp", "-o", "out", "-f"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_GT(fs::file_size(dir / "out/a-40.webp"), 1u);
  EXPECT_EQ(testing_support::list_names(dir / "out"), names({"a-40.webp", "a-40.jpg"}));
}

TEST_F(Variants, TwoInputsNeverWriteTheSameName) {
  png("in/a.png", 60, 40);
  jpg("in/a.jpg", 80, 40);
  // With four jobs either input may claim the name first, so both wordings of the warning are
  // accepted below. What must hold in either case is one file, one warning and status 0.
  for (const char* jobs : {"1", "4"}) {
    // Without this the second round would find a-30.webp already there and fail for that reason
    // instead.
    fs::remove_all(dir / "out");
    const RunResult r = imgslim({"in", "--widths", "30", "--formats", "webp", "-o", "out", "-j", jobs});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err == "Warning: \"in/a.jpg\": \"out/a-30.webp\" was already written for \"in/a.png\" in this run; "
                         "this file gets no variants\n" ||
                r.err == "Warning: \"in/a.png\": \"out/a-30.webp\" was already written for \"in/a.jpg\" in this run; "
                         "this file gets no variants\n")
        << r.err;
    EXPECT_EQ(testing_support::list_names(dir / "out"), std::vector<std::string>{"a-30.webp"});
  }
  // Names that differ are not a clash: each keeps its own format.
  const RunResult own = imgslim({"in", "--widths", "30", "-o", "own"});
  ASSERT_EQ(own.status, 0) << own.err;
  EXPECT_EQ(testing_support::list_names(dir / "own"), names({"a-30.png", "a-30.jpg"}));
}

TEST_F(Variants, UsageErrors) {
  jpg("a.jpg");
  // Each pair holds the arguments that follow "a.jpg" and the message without its prefix and tail.
  // The last two cases keep file names readable backwards: with {stem}{width}, stem "a1" at 30 and
  // stem "a" at 130 would both be "a130".
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--widths", "480,abc"}, "--widths: \"abc\" is not a size in pixels (1 to 65535)"},
      {{"--widths", "0"}, "--widths: \"0\" is not a size in pixels (1 to 65535)"},
      {{"--widths", "480,"}, "--widths: \"\" is not a size in pixels (1 to 65535)"},
      {{"--widths", "480", "--width", "100"}, "--widths and --formats cannot be used with --width, --height or --long-edge"},
      {{"--formats", "webp", "--long-edge", "100"},
       "--widths and --formats cannot be used with --width, --height or --long-edge"},
      {{"--widths", "480", "--format", "auto"}, "--widths cannot be used with --format auto"},
      {{"--widths", "480", "--webp"}, "--widths and --formats cannot be used with --webp"},
      {{"--widths", "480", "-o", "x.webp"}, "--widths and --formats write several files; --output must name a folder"},
      {{"--manifest", "m.json"}, "--manifest needs --widths or --formats"},
      {{"--review", "r.html", "--format", "webp"}, "--review needs --widths or --formats"},
      {{"--widths", "480", "-o", "-"}, "--widths cannot be used with standard input or output (- or -o -)"},
      {{"--name-template", "{stem}.{ext}"}, "--name-template needs --widths or --formats"},
      {{"--widths", "480", "--name-template", "{stem}.{ext}"},
       "--name-template: \"{stem}.{ext}\" must hold each of {stem}, {width} and {ext} once"},
      {{"--widths", "480", "--name-template", "{stem}-{width}-{width}.{ext}"},
       "--name-template: \"{stem}-{width}-{width}.{ext}\" must hold each of {stem}, {width} and {ext} once"},
      {{"--widths", "480", "--name-template", "{stem}-{size}.{ext}"},
       "--name-template: \"{size}\" in \"{stem}-{size}.{ext}\" is not one of {stem}, {width} and {ext}"},
      {{"--widths", "480", "--name-template", "{stem}-{width}.{ext"},
       "--name-template: \"{ext\" in \"{stem}-{width}.{ext\" is not one of {stem}, {width} and {ext}"},
      {{"--widths", "480", "--name-template", "{width}/{stem}.{ext}"},
       "--name-template: \"{width}/{stem}.{ext}\" names a file, not a folder: it cannot hold \"/\""},
      {{"--widths", "480", "--name-template", "{stem}{width}.{ext}"},
       "--name-template: \"{stem}{width}.{ext}\" needs something other than a digit between {stem} and {width}"},
      {{"--widths", "480", "--name-template", "{width}0{stem}.{ext}"},
       "--name-template: \"{width}0{stem}.{ext}\" needs something other than a digit between {stem} and {width}"},
  };
  // The pair is copied, because the array is const and the input's name is added to the arguments.
  for (auto [args, message] : cases) {
    args.insert(args.begin(), "a.jpg");
    const RunResult r = imgslim(args);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
    EXPECT_EQ(r.err, "imgslim: error: " + message + kUsageTail);
  }
  // Run apart from the table because it must have no input, while the loop puts "a.jpg" in front
  // of each case.
  const RunResult merge = imgslim({"--merge-manifests", "all.json"});
  EXPECT_EQ(merge.status, 2);
  EXPECT_EQ(merge.err, "imgslim: error: --merge-manifests needs the manifests to merge" + kUsageTail);
  // Neither the table nor the merge may leave a file or folder behind, not even an output folder.
  EXPECT_EQ(testing_support::list_names(dir.path()), std::vector<std::string>{"a.jpg"});
  // A manifest that is not one fails the run before anything is made.
  write("bad.json", {'{', '}'});
  const RunResult bad = imgslim({"a.jpg", "--widths", "40", "-o", "out", "--manifest", "bad.json"});
  // The command line itself is right and the fault is in a file's content, so the status is 1 and
  // there is no usage hint.
  EXPECT_EQ(bad.status, 1);
  EXPECT_EQ(bad.err, "InvalidValue: \"bad.json\": manifest: no \"version\"\n");
  EXPECT_FALSE(fs::exists(dir / "out/a-40.jpg"));
}

TEST_F(Variants, LosslessVariantsKeepEveryPixelAndAreNeverJpeg) {
  png("a.png", 60, 40, 4);
  jpg("b.jpg", 60, 40);
  // At its own width a PNG variant without loss holds the source's pixels.
  RunResult r = imgslim({"a.png", "--formats", "png,webp", "--lossless", "-o", "out"});
  ASSERT_EQ(r.status, 0) << r.err;
  const compressor::Image source = decoded("a.png");
  // At 60 wide nothing is resized, so exact equality is fair to ask of both formats. It covers the
  // alpha channel too.
  for (const char* name : {"out/a-60.png", "out/a-60.webp"}) {
    const compressor::Image made = decoded(name);
    EXPECT_EQ(made.channels, source.channels) << name;
    EXPECT_EQ(made.pixels, source.pixels) << name;
  }
  // A JPEG's variants in its own format would be coded anew.
  r = imgslim({"b.jpg", "--widths", "30", "--lossless", "-o", "jpegs"});
  // No format is named, so the variant would be a JPEG like its source. That is refused rather
  // than switched to another format.
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "InvalidValue: \"b.jpg\": --lossless cannot make JPEG variants; ask for png, webp, avif or jxl\n");
  EXPECT_FALSE(fs::exists(dir / "jpegs/b-30.jpg"));
}

TEST_F(Variants, TheLibraryReportsEachVariant) {
  jpg("in/a.jpg", 100, 50);
  compressor::BatchOptions options;
  // 500 is past the source's 100 and becomes it, so two widths in two formats give the four
  // variants counted below.
  options.compress.widths = {50, 500};
  options.compress.formats = {compressor::ImageFormat::webp, compressor::ImageFormat::jpeg};
  options.compress.every_format = true;
  options.compress.output = compressor::Path(dir / "out");
  options.manifest = compressor::Path(dir / "out/m.json");
  std::vector<compressor::FileReport> reports;
  // Each report is copied into the vector, which the callback holds by reference; it has to
  // outlive both batches.
  options.on_file = [&](const compressor::FileReport& r) { reports.push_back(r); };
  compressor::BatchSummary summary = compressor::ImageCompressor::compress_batch({compressor::Path(dir / "in")}, options);
  EXPECT_EQ(summary.variants_written, 4u);
  EXPECT_EQ(summary.variants_up_to_date, 0u);
  ASSERT_EQ(reports.size(), 1u);
  ASSERT_EQ(reports[0].variants.size(), 4u);
  // Variants are reported width by width, formats in the order asked: index 1 is the 50-wide jpeg
  // and index 3 the 100-wide one. This is a copy because reports is cleared before the second
  // batch and v.bytes is still needed afterwards.
  const compressor::VariantReport v = reports[0].variants[1];
  EXPECT_EQ(v.path, compressor::Path(dir / "out/a-50.jpg"));
  EXPECT_EQ(v.format, "jpeg");
  EXPECT_EQ(v.width, 50u);
  EXPECT_EQ(v.height, 25u);
  EXPECT_EQ(v.bytes, fs::file_size(dir / "out/a-50.jpg"));
  EXPECT_EQ(v.quality, 80);
  EXPECT_FALSE(v.up_to_date);
  EXPECT_EQ(reports[0].variants[3].path, compressor::Path(dir / "out/a-100.jpg"));
  reports.clear();
  summary = compressor::ImageCompressor::compress_batch({compressor::Path(dir / "in")}, options);
  EXPECT_EQ(summary.variants_up_to_date, 4u);
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_TRUE(reports[0].variants[1].up_to_date);
  // A variant that was skipped is still reported in full, with the size of the file already there.
  EXPECT_EQ(reports[0].variants[1].bytes, v.bytes);
}

// ---- The review page in a browser

std::string chromium() {
  // Gives the first path that exists and may be executed. An empty string means no browser, and
  // the test is then skipped.
  for (const char* path : {"/usr/bin/chromium", "/usr/bin/chromium-browser"}) {
    if (::access(path, X_OK) == 0) return path;
  }
  return {};
}

TEST_F(Variants, ReviewPageOfARunLoadsEveryImageInChromium) {
  // The space in the name checks that the page escapes its links. The logo has alpha and is
  // narrower than both widths, so it brings in the PNG fallback and the cut to 60.
  jpg("photos/my photo.jpg", 160, 100);
  png("photos/logo.png", 60, 40, 4);
  const RunResult r = imgslim({"photos", "--widths", "80,160", "--formats", "avif,webp,jpeg", "-o", "site/img",
                               "--review", "site/review.html", "--manifest", "site/images.json"});
  ASSERT_EQ(r.status, 0) << r.err;
  const fs::path page = dir / "site/review.html";
  // Checked before looking for a browser, so the run and its page are tested even where the rest
  // is skipped.
  ASSERT_TRUE(fs::exists(page));
  const std::string browser = chromium();
  if (browser.empty()) GTEST_SKIP() << "chromium is not installed; ./scripts/install-deps.sh installs it";
  const std::string url = "file://" + page.string();
  // The profile lives in the scratch folder, apart from a user's own. The sandbox and shared
  // memory options let Chromium run as root and in containers with a small /dev/shm.
  const std::vector<std::string> common = {browser, "--headless", "--no-sandbox", "--disable-gpu",
                                           "--disable-dev-shm-usage", "--user-data-dir=" + (dir / "profile").string()};
  std::vector<std::string> dump = common;
  // --dump-dom prints the document as it stands after loading, scripts included, rather than the
  // file's text.
  dump.insert(dump.end(), {"--dump-dom", url});
  const RunResult dom = testing_support::run(dump, dir.path());
  ASSERT_EQ(dom.status, 0) << dom.err;
  // 6 variants of the photo, 3 of the logo (60 wide once): each beside its
  // original and each cropped, 4 images a variant.
  const std::regex src("<img[^>]* src=\"([^\"]*)\"[^>]*>");
  std::set<std::string> named;
  std::size_t images = 0;
  for (auto it = std::sregex_iterator(dom.out.begin(), dom.out.end(), src); it != std::sregex_iterator(); ++it) {
    std::string target = (*it)[1];
    // A space is the one escape the names here need; a name with other escaped characters would
    // have to be decoded more fully.
    target = std::regex_replace(target, std::regex("%20"), " ");
    EXPECT_TRUE(fs::is_regular_file(page.parent_path() / target)) << target;
    named.insert(target);
    ++images;
  }
  EXPECT_EQ(images, 9u * 4);
  // The 36 images share 11 files: the nine variants and the two originals. The cropped views use
  // the same files again.
  EXPECT_EQ(named.size(), 9u + 2);
  EXPECT_TRUE(named.contains("img/logo-60.png"));
  // Links are relative to the page, which lies in site, so an original in photos is reached
  // through "..".
  EXPECT_TRUE(named.contains("../photos/my photo.jpg"));
  // The page's own counts have to agree with the 36 found above: all loaded and none broken.
  EXPECT_NE(dom.out.find("data-loaded=\"36\""), std::string::npos);
  EXPECT_NE(dom.out.find("data-broken=\"0\""), std::string::npos);

  std::vector<std::string> shoot = common;
  const fs::path shot = dir / "shot.png";
  shoot.insert(shoot.end(), {"--window-size=1000,1400", "--screenshot=" + shot.string(), url});
  const RunResult taken = testing_support::run(shoot, dir.path());
  ASSERT_EQ(taken.status, 0) << taken.err;
  const compressor::Image screen = compressor::decode_png(testing_support::read_bytes(shot), compressor::Channels::rgb);
  // The picture must be exactly the window asked for; what it shows is not compared.
  EXPECT_EQ(screen.width, 1000u);
  EXPECT_EQ(screen.height, 1400u);
}

}  // namespace
