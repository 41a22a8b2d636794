// SPDX-License-Identifier: BSD-3-Clause
// End-to-end runs of the program: one image through standard input and
// output, and a batch shared out over several runs with --shard.

#include <gtest/gtest.h>

#include <compressor/ImageCompressor.hpp>

#include "TestSupport.hpp"
#include "codecs/Codecs.hpp"

#include <algorithm>
#include <map>
#include <regex>
#include <set>
#include <span>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testing_support::RunResult;
using testing_support::ScratchDir;

// A view into the string, not a copy, so the text must outlive the span. Captured program output
// is a std::string while the decoders take bytes.
std::span<const std::uint8_t> bytes_of(const std::string& text) {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Maps each regular file's path relative to dir to its bytes, so two folders compare equal with ==
// whatever their own names are. Empty subfolders leave no trace in the map, and a missing dir
// makes the iterator throw.
std::map<std::string, std::vector<std::uint8_t>> tree(const fs::path& dir) {
  std::map<std::string, std::vector<std::uint8_t>> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), dir).string()] = testing_support::read_bytes(entry);
  }
  return files;
}

// Ends each usage error, the ones with status 2. It starts with a newline because the messages
// before it have none of their own.
const std::string kUsageTail = "\nRun with --help for more information.\n";

class Program : public testing::Test {
 protected:
  // The arguments are taken by value, so putting the program's path in front does not touch the
  // caller's vector, which some tests change and pass again.
  RunResult imgslim(std::vector<std::string> args) {
    args.insert(args.begin(), IMGSLIM_BINARY);
    return testing_support::run(args, dir.path());
  }
  // The program with `input` (a file in dir, or empty for none) as its standard input.
  RunResult piped(const std::string& input, const std::vector<std::string>& args) {
    // The word after the script becomes $0, and the program with its arguments becomes "$@", so no
    // argument needs quoting. exec replaces the shell, so the status seen is the program's own.
    // The input's name travels in the environment, which keeps it out of the script's text.
    std::vector<std::string> argv = {"/bin/sh", "-c", "exec \"$@\" < \"$STREAM_INPUT\"", "sh", IMGSLIM_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    // With no input the program reads /dev/null, an immediate end of file, and so never waits on
    // the standard input of the test run itself.
    return testing_support::run(argv, dir.path(), {{"STREAM_INPUT", input.empty() ? "/dev/null" : input}});
  }
  // A generated picture, 30 pixels high, with an alpha channel when channels is 4. The name may
  // contain folders, which are made first.
  void png(const std::string& name, std::uint32_t width = 40, int channels = 3) {
    fs::create_directories((dir / name).parent_path());
    testing_support::write_bytes(dir / name,
                                 testing_support::encode_png(testing_support::make_picture(width, 30, channels)));
  }
  // A PngSuite image that pngquant makes smaller, so it gives a result.
  void suite_png(const std::string& name) {
    fs::create_directories((dir / name).parent_path());
    // copy_file throws if the target exists, so a test can use each name once only.
    fs::copy_file(fs::path(IMGSLIM_TEST_DATA) / "basi3p08.png", dir / name);
  }
  void jpg(const std::string& name, std::uint32_t width = 40) {
    fs::create_directories((dir / name).parent_path());
    testing_support::write_bytes(dir / name,
                                 testing_support::encode_test_jpeg(testing_support::make_picture(width, 30)));
  }
  // gtest builds a new fixture for every test, so no test sees another's files. Programs run
  // inside this folder, which is why the arguments are relative names.
  ScratchDir dir;
};

// ---- Streams

TEST_F(Program, PngAndJpegThroughStandardInputAndOutput) {
  suite_png("in.png");
  jpg("in.jpg", 64);
  const compressor::Image picture = testing_support::make_picture(64, 30);
  // Decoded to rgb just as the result is below, so that the PSNR compares pixels of the same
  // layout.
  const compressor::Image suite = compressor::decode_png(testing_support::read_bytes(dir / "in.png"),
                                                         compressor::Channels::rgb);

  const RunResult p = piped("in.png", {"-"});
  ASSERT_EQ(p.status, 0) << p.err;
  // A successful stream run says nothing, not even on standard error.
  EXPECT_EQ(p.err, "");
  // Fatal, because the decoding below needs real PNG data.
  ASSERT_TRUE(compressor::is_png_data(bytes_of(p.out)));
  const compressor::Image from_png = compressor::decode_png(bytes_of(p.out), compressor::Channels::rgb);
  EXPECT_EQ(from_png.width, 32u);
  EXPECT_EQ(from_png.height, 32u);
  // Reducing a PNG to a palette loses some colour, so closeness is measured instead of equality.
  EXPECT_GT(testing_support::psnr(from_png, suite), 30);
  EXPECT_LT(p.out.size(), fs::file_size(dir / "in.png"));

  const RunResult j = piped("in.jpg", {"-", "-q", "85"});
  ASSERT_EQ(j.status, 0) << j.err;
  EXPECT_EQ(j.err, "");
  ASSERT_TRUE(compressor::is_jpeg_data(bytes_of(j.out)));
  const compressor::Image from_jpeg = compressor::decode_jpeg(bytes_of(j.out));
  EXPECT_EQ(from_jpeg.width, 64u);
  EXPECT_GT(testing_support::psnr(from_jpeg, picture), 28);

  // A file into standard output gives what the same bytes through standard input give.
  const RunResult f = imgslim({"in.jpg", "-q", "85", "-o", "-"});
  ASSERT_EQ(f.status, 0) << f.err;
  EXPECT_EQ(f.out, j.out);
  // Only the two inputs are left: neither the piped runs nor the run with -o - put a file into the
  // folder.
  EXPECT_EQ(testing_support::list_names(dir.path()), (std::vector<std::string>{"in.jpg", "in.png"}));
}

TEST_F(Program, StreamFormatsSizesAndAlpha) {
  png("alpha.png", 48, 4);
  jpg("in.jpg", 80);
  // The format asked for, the box, and alpha kept by the formats made from pixels.
  RunResult r = piped("alpha.png", {"-", "--format", "webp", "--lossless"});
  ASSERT_EQ(r.status, 0) << r.err;
  const compressor::Image webp = compressor::decode_webp(bytes_of(r.out), compressor::Channels::keep_alpha);
  EXPECT_EQ(webp.channels, 4);
  // make_picture gives the same pixels for the same arguments, so the source can be built again
  // instead of decoded from alpha.png.
  const compressor::Image source = testing_support::make_picture(48, 30, 4);
  // Lossless output must match in every sample, alpha included.
  EXPECT_TRUE(std::equal(webp.pixels.begin(), webp.pixels.end(), source.pixels.begin()));

  r = piped("in.jpg", {"-", "--width", "40"});
  ASSERT_EQ(r.status, 0) << r.err;
  // The input is 80 by 30. Asking only for width 40 halves both sides, giving 40 by 15.
  const compressor::Image small = compressor::decode_jpeg(bytes_of(r.out));
  EXPECT_EQ(small.width, 40u);
  EXPECT_EQ(small.height, 15u);

  r = piped("in.jpg", {"-", "--webp"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(compressor::decode_webp(bytes_of(r.out), compressor::Channels::rgb).width, 80u);

  // auto picks the format as a file run does, with the same bytes.
  r = piped("in.jpg", {"-", "--format", "auto", "--formats", "webp,jpeg"});
  ASSERT_EQ(r.status, 0) << r.err;
  const RunResult file = imgslim({"in.jpg", "--format", "auto", "--formats", "webp,jpeg", "-o", "auto/"});
  ASSERT_EQ(file.status, 0) << file.err;
  // The test does not assume which format auto picks. It reads the choice from the suffix of the
  // single file made, and uses that suffix again for the "picked" folder below.
  const std::vector<std::string> made = testing_support::list_names(dir / "auto");
  ASSERT_EQ(made.size(), 1u);
  // r still holds the piped run's output here, so this comparison has to come before r is assigned
  // again.
  EXPECT_EQ(testing_support::read_bytes(dir / "auto" / made[0]),
            std::vector<std::uint8_t>(r.out.begin(), r.out.end()));
  r = piped("in.jpg", {"-", "--format", "auto", "--formats", "webp,jpeg", "-o", "picked", "-f"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testing_support::list_names(dir / "picked"), std::vector<std::string>{"stdin" + fs::path(made[0]).extension().string()});

  // A missed goal is a warning on standard error; the image still comes out.
  r = piped("in.jpg", {"-", "--max-size", "10"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Only the start is compared, since the size that follows depends on the encoder.
  EXPECT_TRUE(r.err.starts_with("Warning: standard input: jpeg: no quality fits in 10 bytes; the smallest result, "))
      << r.err;
  EXPECT_TRUE(compressor::is_jpeg_data(bytes_of(r.out)));
}

TEST_F(Program, StandardInputIntoAFileOrFolder) {
  jpg("in.jpg");
  // A folder: a generated name, or with -f "stdin" and the format's suffix.
  RunResult r = piped("in.jpg", {"-", "-o", "out"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "");
  // Read before the next run, which adds a second file to the same folder.
  std::vector<std::string> names = testing_support::list_names(dir / "out");
  ASSERT_EQ(names.size(), 1u);
  // The middle of a generated name varies, so just its two ends are checked.
  EXPECT_TRUE(names[0].starts_with("stdin_") && names[0].ends_with("_compressed.jpg")) << names[0];
  r = piped("in.jpg", {"-", "-o", "out", "-f", "--format", "avif"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(fs::exists(dir / "out" / "stdin.avif"));

  // A file: written once, replaced only with -f.
  r = piped("in.jpg", {"-", "-o", "one.jpg"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Kept to show that the refused run leaves the file alone and that the run with -f changes it.
  const std::vector<std::uint8_t> first = testing_support::read_bytes(dir / "one.jpg");
  EXPECT_TRUE(compressor::is_jpeg_data(first));
  // Quality 30 would give other bytes, so an unchanged file proves that nothing was written over
  // it.
  r = piped("in.jpg", {"-", "-o", "one.jpg", "-q", "30"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "AlreadyExists: \"one.jpg\": already exists\n");
  EXPECT_EQ(testing_support::read_bytes(dir / "one.jpg"), first);
  r = piped("in.jpg", {"-", "-o", "one.jpg", "-q", "30", "-f"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(testing_support::read_bytes(dir / "one.jpg"), first);
}

TEST_F(Program, StreamErrors) {
  jpg("a.jpg");
  jpg("folder/b.jpg");
  png("flat.png", 8);  // pngquant makes it no smaller
  testing_support::write_bytes(dir / "junk.jpg", {'n', 'o', 't', ' ', 'a', 'n', ' ', 'i', 'm', 'a', 'g', 'e'});
  // One command line and what it must give. An empty input means /dev/null, as in piped().
  struct Case {
    std::vector<std::string> args;
    std::string input;
    int status;
    std::string err;
  };
  const std::string only_input = "imgslim: error: \"-\" (standard input) must be the only input" + kUsageTail;
  const std::string single_file = "imgslim: error: -o - (standard output) takes a single image file as its input" +
                                  kUsageTail;
  const auto unsupported = [](const std::string& what) {
    return "imgslim: error: " + what + " cannot be used with standard input or output (- or -o -)" + kUsageTail;
  };
  // Status 2 is for command lines refused as such, with the usage tail. Status 1 is for runs that
  // failed on their data or paths, where the message starts with the kind of error and the name of
  // the file or stream concerned.
  const std::vector<Case> cases = {
      {{"-", "a.jpg"}, "a.jpg", 2, only_input},
      {{"a.jpg", "-"}, "a.jpg", 2, only_input},
      {{"-", "--files-from", "a.jpg"}, "a.jpg", 2, only_input},
      {{"folder", "-o", "-"}, "", 2, single_file},
      {{"a.jpg", "folder/b.jpg", "-o", "-"}, "", 2, single_file},
      {{"-", "-q", "70-80"}, "a.jpg", 2, unsupported("a quality range")},
      {{"a.jpg", "-o", "-", "--preserve"}, "", 2, unsupported("--preserve")},
      {{"-", "--report", "r.json"}, "a.jpg", 2, unsupported("--report")},
      {{"-", "-v"}, "a.jpg", 2, unsupported("--verbose")},
      {{"-", "--shard", "1/2"}, "a.jpg", 2, unsupported("--shard")},
      {{"-"}, "", 1, "ImageError: standard input: not a PNG or JPEG image (--format names the format of the result)\n"},
      {{"-", "--format", "png"}, "a.jpg", 1,
       "InvalidValue: standard input: --format png takes a PNG image from a stream\n"},
      {{"a.jpg", "-o", "-", "--format", "png"}, "", 1,
       "InvalidValue: \"a.jpg\": --format png takes a PNG image from a stream\n"},
      {{"-", "-o", "x.png"}, "a.jpg", 1,
       "InvalidValue: \"x.png\": Inconsistent output file format with the format asked (jpeg)\n"},
      {{"gone.jpg", "-o", "-"}, "", 1, "NotFound: \"gone.jpg\": Path or directory does not exist\n"},
      {{"-"}, "flat.png", 1,
       "NotFound: standard input: The compressed image file was not generated successfully. It may no longer be "
       "compressible or no longer exist\n"},
  };
  for (const Case& c : cases) {
    // The command line is rebuilt as text only to tell the cases apart in a failure message.
    std::string line;
    for (const std::string& a : c.args) line += a + " ";
    const RunResult r = piped(c.input, c.args);
    // Not fatal, so one wrong case does not hide those after it.
    EXPECT_EQ(r.status, c.status) << line;
    EXPECT_EQ(r.err, c.err) << line;
    // Nothing may reach standard output on an error, or a reader down the pipe would take it for
    // image data.
    EXPECT_EQ(r.out, "") << line;
  }
  // Bytes that do not decode: the decoder's words after the stream's name.
  const RunResult r = piped("junk.jpg", {"-", "--format", "webp"});
  EXPECT_EQ(r.status, 1);
  // The decoder's own wording is left open; only the prefix is fixed.
  EXPECT_TRUE(r.err.starts_with("ImageError: standard input: ")) << r.err;
  EXPECT_EQ(r.out, "");
  // Nothing was written anywhere.
  EXPECT_EQ(testing_support::list_names(dir.path()), (std::vector<std::string>{"a.jpg", "flat.png", "folder", "junk.jpg"}));
}

TEST_F(Program, StreamsRefuseATerminal) {
  jpg("a.jpg");
  // script(1) gives the program a terminal for its standard input and output.
  struct Case {
    std::string command, message;
  };
  const std::string program = IMGSLIM_BINARY;
  // In the second case standard input is a terminal too, but the image comes from a.jpg, so only
  // standard output is refused.
  for (const Case& c : {Case{program + " -", "standard input is a terminal; pipe an image into it"},
                        Case{program + " a.jpg -o -",
                             "standard output is a terminal; redirect it, or name a file or folder with -o"}}) {
    // With -e script returns the status of the command, with -q it adds no lines of its own, and
    // its log goes to /dev/null. The program's errors go to the same terminal as its output, so
    // they arrive in r.out.
    const RunResult r = testing_support::run({"/usr/bin/script", "-qec", c.command, "/dev/null"}, dir.path());
    EXPECT_EQ(r.status, 2) << c.command;
    // Searched for instead of compared whole, because a terminal turns each newline into a
    // carriage return and a newline.
    EXPECT_NE(r.out.find("imgslim: error: " + c.message), std::string::npos) << r.out;
  }
  EXPECT_EQ(testing_support::list_names(dir.path()), std::vector<std::string>{"a.jpg"});
}

// ---- Shards

TEST(Shard, TheHashIsFnv1aOfTheRelativePath) {
  // Fixed values: runs of different builds must agree on every file's part.
  EXPECT_EQ(compressor::shard_of("a", 7), 0xaf63dc4c8601ec8cu % 7 + 1);
  // The remainder lies in 0 to N-1, and adding 1 makes it a part from 1 to N. Here the remainder
  // by 3 is 2, so the file is in part 3.
  EXPECT_EQ(compressor::shard_of("photos/2024/a.jpg", 3), 0xe09150b5ac3aead8u % 3 + 1);
  EXPECT_EQ(compressor::shard_of("", 5), 0xcbf29ce484222325u % 5 + 1);
  // Any hash leaves remainder 0 when divided by 1, so a single part holds everything.
  EXPECT_EQ(compressor::shard_of("anything", 1), 1u);
}

TEST_F(Program, ThreeShardsWriteWhatOneRunWrites) {
  for (int i = 0; i < 14; ++i) {
    const std::string n = std::to_string(i);
    // The index picks the folder by its remainder by 3 and the type by whether it is even. So 4
    // gives in/sub/p4.png, and 5 gives in/sub/deeper/j5.jpg with a width of 35.
    const std::string folder = i % 3 == 0 ? "in/" : i % 3 == 1 ? "in/sub/" : "in/sub/deeper/";
    if (i % 2 == 0) suite_png(folder + "p" + n + ".png");
    if (i % 2 == 1) jpg(folder + "j" + n + ".jpg", 30 + static_cast<std::uint32_t>(i));
  }
  // Results that share a name as WebP: one run keeps the first in its walk
  // and warns about the other, and so does the part that has both.
  for (const char* stem : {"in/twin", "in/sub/twin", "in/sub/deeper/twin2"}) {
    // The pair shares its path up to the suffix. A part is chosen from the path without the
    // suffix, so both land in the same part and the clash shows there as it does in one run.
    suite_png(std::string(stem) + ".png");
    jpg(std::string(stem) + ".jpg", 50);
  }
  // The first pass names no format, so the twins differ by suffix. In the second both become .webp
  // and collide.
  for (const std::vector<std::string>& extra : {std::vector<std::string>{}, {"--format", "webp"}}) {
    // Files left by the first pass would otherwise be counted in the second.
    fs::remove_all(dir / "one");
    fs::remove_all(dir / "all");
    // The output folder must stay at index 4, which the shard runs below overwrite. Further
    // options are therefore only appended.
    std::vector<std::string> args = {"in", "-r", "-f", "-o", "one"};
    args.insert(args.end(), extra.begin(), extra.end());
    const RunResult one = imgslim(args);
    ASSERT_EQ(one.status, 0) << one.err;
    const auto whole = tree(dir / "one");
    // Keeps the comparisons below from passing on nearly empty folders.
    ASSERT_GE(whole.size(), 10u);

    std::set<std::string> seen;
    std::vector<std::string> warnings;  // of the parts, to compare with one run's
    for (const char* part : {"1/3", "2/3", "3/3"}) {
      std::vector<std::string> shard_args = args;
      shard_args[4] = "all";
      shard_args.insert(shard_args.end(), {"--shard", part});
      const RunResult r = imgslim(shard_args);
      ASSERT_EQ(r.status, 0) << part << r.err;
      // Splits standard error into lines without their newlines. For "a\nb\n" it takes "a" from 0
      // to 1, then "b" from 2 to 3, and stops when no newline is left.
      for (std::size_t at = 0, end; (end = r.err.find('\n', at)) != std::string::npos; at = end + 1) {
        warnings.push_back(r.err.substr(at, end - at));
      }
      // On its own too: the parts share no file.
      shard_args[4] = std::string("part") + part[0];
      fs::remove_all(dir / shard_args[4]);
      // Warnings of this second run are not collected, or each would be counted twice.
      ASSERT_EQ(imgslim(shard_args).status, 0);
      // A part without any file may leave no folder behind, and tree() throws on a missing one.
      if (!fs::exists(dir / shard_args[4])) continue;
      // The insertion fails when an earlier part has already written the same name.
      for (const auto& [name, bytes] : tree(dir / shard_args[4])) EXPECT_TRUE(seen.insert(name).second) << name;
    }
    EXPECT_EQ(seen.size(), whole.size());
    std::vector<std::string> expected;
    for (std::size_t at = 0, end; (end = one.err.find('\n', at)) != std::string::npos; at = end + 1) {
      // The warnings quote paths in the output folder, so the single run's are moved from "one/"
      // to "all/" before they are compared.
      expected.push_back(std::regex_replace(one.err.substr(at, end - at), std::regex("\"one/"), "\"all/"));
    }
    // The parts report in shard order and the single run in walk order, so only the sorted lists
    // can match.
    std::sort(expected.begin(), expected.end());
    std::sort(warnings.begin(), warnings.end());
    EXPECT_EQ(warnings, expected);
    if (!extra.empty()) {
      EXPECT_EQ(expected.size(), 3u) << one.err;  // one for each pair of twins
    }
    EXPECT_EQ(tree(dir / "all"), whole);
    // Besides files, diff also notices folders that exist on one side only, which tree() cannot
    // see, and its output names the differences.
    const RunResult diff = testing_support::run({"/usr/bin/diff", "-r", "one", "all"}, dir.path());
    EXPECT_EQ(diff.status, 0) << diff.out;
  }
}

// Variants with manifests: the parts' manifests merged are byte for byte the
// one run's, and the parts' files together are its files.
TEST_F(Program, ThreeShardsOfVariantsMergeIntoOneRunsManifest) {
  for (int i = 0; i < 9; ++i) {
    const std::string n = std::to_string(i);
    const std::string folder = i % 3 == 0 ? "in/" : i % 3 == 1 ? "in/sub/" : "in/sub/deeper/";
    if (i % 2 == 0) suite_png(folder + "p" + n + ".png");
    if (i % 2 == 1) jpg(folder + "j" + n + ".jpg", 40 + 10 * static_cast<std::uint32_t>(i));
  }
  const std::vector<std::string> args = {"in", "-r", "--widths", "24,48", "--formats", "avif,webp,jpeg"};
  // Works on a copy of the shared options, so the single run and the parts differ only in output,
  // manifest and shard.
  const auto with = [&](std::vector<std::string> extra) {
    std::vector<std::string> all = args;
    all.insert(all.end(), extra.begin(), extra.end());
    return all;
  };
  ASSERT_EQ(imgslim(with({"-o", "one", "--manifest", "one/images.json"})).status, 0);
  // The merged manifest's name comes first, then the parts in order. It sits in "all" as
  // images.json sits in "one", so the two can be compared byte for byte.
  std::vector<std::string> merge = {"--merge-manifests", "all/images.json"};
  for (const char* part : {"1", "2", "3"}) {
    const std::string manifest = std::string("all/part") + part + ".json";
    const RunResult r = imgslim(with({"-o", "all", "--manifest", manifest, "--shard", std::string(part) + "/3"}));
    ASSERT_EQ(r.status, 0) << r.err;
    merge.push_back(manifest);
  }
  const RunResult merged = imgslim(merge);
  ASSERT_EQ(merged.status, 0) << merged.err;
  EXPECT_EQ(merged.err, "");
  EXPECT_EQ(testing_support::read_bytes(dir / "all/images.json"), testing_support::read_bytes(dir / "one/images.json"));
  auto one = tree(dir / "one");
  auto all = tree(dir / "all");
  // "all" holds three part manifests and the merged one, "one" just its own. Without them only the
  // images are left to compare.
  std::erase_if(all, [](const auto& entry) { return entry.first.ends_with(".json"); });
  one.erase("images.json");
  // 9 sources, 2 widths and 3 formats make 54 files. The PNGs count fully too, though at 32 pixels
  // they are narrower than the larger width.
  EXPECT_EQ(one.size(), 9u * 2 * 3);
  EXPECT_EQ(all, one);

  // Parts of other runs do not merge.
  ASSERT_EQ(imgslim({"in", "-r", "--widths", "24", "-o", "other", "--manifest", "other.json", "--shard", "1/3"}).status, 0);
  const RunResult mixed = imgslim({"--merge-manifests", "mixed.json", "all/part1.json", "other.json"});
  EXPECT_EQ(mixed.status, 1);
  // "part 2" is the position on the command line: other.json was made as shard 1/3 but is given
  // second. It was run without --formats, hence the setting "source".
  EXPECT_EQ(mixed.err, "InvalidValue: manifest: part 2 has setting \"formats\" = \"source\", part 1 \"avif,webp,jpeg\"\n");
  // A refused merge leaves no output file.
  EXPECT_FALSE(fs::exists(dir / "mixed.json"));
}

TEST_F(Program, TheParallelExampleWritesWhatOneRunWrites) {
  for (int i = 0; i < 8; ++i) {
    const std::string n = std::to_string(i);
    // The first four files lie in in/ and the other four in in/sub/, so the script has to handle a
    // nested tree.
    if (i % 2 == 0) suite_png("in/" + std::string(i < 4 ? "" : "sub/") + "p" + n + ".png");
    if (i % 2 == 1) jpg("in/" + std::string(i < 4 ? "" : "sub/") + "j" + n + ".jpg", 30 + static_cast<std::uint32_t>(i));
  }
  ASSERT_EQ(imgslim({"in", "-r", "-f", "-o", "one", "--format", "webp"}).status, 0);
  // ":" runs the parts on this machine, as a host list would on others.
  const RunResult r = testing_support::run(
      {std::string(IMGSLIM_SOURCE_DIR) + "/examples/shards/parallel-ssh.sh", "in", "all", "3", ":", "--", "--format",
       "webp"},
      dir.path(), {{"IMGSLIM", IMGSLIM_BINARY}});
  ASSERT_EQ(r.status, 0) << r.err;
  // Equal maps mean the same relative names with the same bytes.
  EXPECT_EQ(tree(dir / "all"), tree(dir / "one"));
}

TEST_F(Program, ShardOfGivenFilesAndFailures) {
  jpg("x.png.jpg");
  jpg("a.jpg");
  // A file given itself is in the part of its name, wherever it lies.
  fs::create_directories(dir / "elsewhere");
  fs::copy_file(dir / "a.jpg", dir / "elsewhere" / "a.jpg");
  // The key is the file's name without its suffix or folder, so a.jpg and elsewhere/a.jpg both
  // hash as "a".
  const unsigned part = compressor::shard_of("a", 2);
  for (unsigned i = 1; i <= 2; ++i) {
    const std::string shard = std::to_string(i) + "/2";
    // Cleared before each run, so that a result from an earlier one cannot pass for this one's.
    fs::remove_all(dir / "out");
    const RunResult r = imgslim({"a.jpg", "--shard", shard, "-f", "-o", "out"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The part that does not own the file still succeeds and simply writes nothing.
    EXPECT_EQ(fs::exists(dir / "out" / "a.jpg"), i == part) << shard;
    fs::remove_all(dir / "out");
    ASSERT_EQ(imgslim({"elsewhere/a.jpg", "--shard", shard, "-f", "-o", "out"}).status, 0);
    EXPECT_EQ(fs::exists(dir / "out" / "a.jpg"), i == part) << shard;
    // A missing input is reported by every part.
    const RunResult gone = imgslim({"gone.jpg", "--shard", shard});
    EXPECT_EQ(gone.status, 1);
    EXPECT_EQ(gone.err, "NotFound: \"gone.jpg\": Path or directory does not exist\n");
  }
}

TEST_F(Program, ShardUsageErrors) {
  jpg("a.jpg");
  // Values out of range, zero counts, signs, a space, missing or doubled slashes, trailing
  // letters, and a count above 4294967295, the largest a 32-bit unsigned number holds.
  for (const std::string text : {"0/3", "4/3", "1/0", "0/0", "a/3", "1/3x", "/3", "1/", "-1/3", "+1/3", "1//3", "13",
                                 " 1/3", "1/99999999999"}) {
    const RunResult r = imgslim({"a.jpg", "--shard", text});
    EXPECT_EQ(r.status, 2) << text;
    // The text is quoted back exactly as given, leading space included.
    EXPECT_EQ(r.err, "imgslim: error: --shard: \"" + text +
                         "\" is not I/N, part I of N with 1 <= I <= N (for example 2/3)" + kUsageTail)
        << text;
  }
  // The bad option stops the run before a.jpg is compressed, so no result appears beside it.
  EXPECT_EQ(testing_support::list_names(dir.path()), std::vector<std::string>{"a.jpg"});
}

}  // namespace
