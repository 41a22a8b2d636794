// SPDX-License-Identifier: BSD-3-Clause
// End-to-end runs of the built imgslim program.

#include <gtest/gtest.h>

#include <fstream>
#include <regex>
#include <sstream>

#include "TestSupport.hpp"
#include "codecs/Codecs.hpp"
#include "png/PngOptimize.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::FakePngquant;
using testing_support::RunResult;
using testing_support::ScratchDir;

// Runs the built imgslim program as a child process in a scratch folder and checks its exit
// status, both output streams and the files left behind. The Cli fixture writes the input images
// and starts the program; tests about pngquant put a FakePngquant in place, or a shell script
// where the program will look for it. The statuses follow one scheme: 0 for success, warnings
// included, 1 for a run that failed and 2 for a command line that was refused. Many messages are
// compared word for word, so a change of wording has to be made here too. The Version fixture adds
// a scripted pngquant and a parser for the lines of --version.
const char* kQualityFormat = "\": The parameter does not conform to the format like 80-90 or 90";

class Cli : public testing::Test {
 protected:
  // Takes the arguments by value so that the program's path can go in front. The run gets the
  // scratch folder, so tests can use bare names such as "a.jpg", and messages show them in the
  // same form.
  RunResult imgslim(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
    args.insert(args.begin(), IMGSLIM_BINARY);
    return testing_support::run(args, dir.path(), env);
  }
  // Packed as tightly as the lossless pass packs it, so that a fake
  // pngquant's decline is the file's decline.
  void png(const std::string& name) {
    testing_support::write_bytes(dir / name, testing_support::packed_png(testing_support::make_picture(40, 30)));
  }
  void jpg(const std::string& name) {
    testing_support::write_bytes(dir / name, testing_support::encode_test_jpeg(testing_support::make_picture(40, 30)));
  }
  ScratchDir dir;
};

TEST_F(Cli, SuccessPrintsNothing) {
  jpg("a.jpg");
  const RunResult r = imgslim({"a.jpg"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // The input and one result. The program chose the result's name, so only the number is checked.
  EXPECT_EQ(testing_support::list_names(dir.path()).size(), 2u);
}

TEST_F(Cli, FailuresPrintOneLineAndExitWithOne) {
  jpg("a.jpg");
  testing_support::write_bytes(dir / "broken.jpg", {'x', 'y'});
  // One byte is enough, as the run must stop at the taken name, no -f being given.
  testing_support::write_bytes(dir / "taken.jpg", {'t'});
  // Each pair holds the arguments and the whole of standard error. Paths are shown tidied,
  // "./sub//x.png" as "sub/x.png". The range 80-90 is well formed and so no usage error; it fails
  // with status 1 because the input is a JPEG.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"x.png"}, "NotFound: \"x.png\": Path or directory does not exist\n"},
      {{"./sub//x.png"}, "NotFound: \"sub/x.png\": Path or directory does not exist\n"},
      {{""}, "InvalidValue: \"\": The file path or directory cannot be empty\n"},
      {{"a.jpg", "-q", "80-90"}, "InvalidValue: \"(80, 90)\": quality parameter type is not supported\n"},
      {{"a.jpg", "-o", "r.png"}, "InvalidValue: Inconsistent output file format with input file format\n"},
      {{"a.jpg", "-o", "taken.jpg"}, "AlreadyExists: \"taken.jpg\": already exists\n"},
      {{"broken.jpg"}, "ImageError: \"broken.jpg\": decode: not a PNG, JPEG, WebP, AVIF, HEIC, JPEG XL, GIF or TIFF image\n"},
      {{"a.jpg", "-o", "missing/r.jpg"}, "SystemError: \"missing/r.jpg\": cannot write: No such file or directory\n"},
  };
  for (const auto& [args, line] : cases) {
    const RunResult r = imgslim(args);
    EXPECT_EQ(r.status, 1) << testing::PrintToString(args);
    EXPECT_EQ(r.err, line);
    EXPECT_EQ(r.out, "");
  }
  // None of the failures may leave a result, a partial file or the folder "missing" behind.
  EXPECT_EQ(testing_support::list_names(dir.path()), (std::vector<std::string>{"a.jpg", "broken.jpg", "taken.jpg"}));
}

TEST_F(Cli, RejectedQualityIsAUsageError) {
  // The message shows the pieces that splitting at "-" gives: "-5" has nothing before the dash,
  // "80-" nothing after it, and "8o" stays whole. A range must also ascend and not start at 0,
  // although 0 alone is accepted, as QualityReachesPngquant shows.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"a.png", "-q", "90-80"}, "['90', '80']"},
      {{"a.png", "--quality", "0-90"}, "['0', '90']"},
      {{"a.png", "-q", "-5"}, "['', '5']"},
      {{"a.png", "-q", "80-"}, "['80', '']"},
      {{"a.png", "-q", "8o"}, "['8o']"},
      {{"a.png", "-q", "80-90-95"}, "['80', '90', '95']"},
      {{"a.png", "-q", ""}, "['']"},
      // The quality is checked before the empty path.
      {{"", "-q", "abc"}, "['abc']"},
  };
  for (const auto& [args, pieces] : cases) {
    const RunResult r = imgslim(args);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
    // kQualityFormat begins with the quotation mark that closes the pieces. The text is searched
    // for, not compared whole, so what is printed around it may change.
    EXPECT_NE(r.err.find("\"" + pieces + kQualityFormat), std::string::npos) << r.err;
  }
}

TEST_F(Cli, OtherUsageErrors) {
  // None of the images named here exists, yet the status is 2 and not 1: the command line is
  // judged before a path is looked up.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {}, {"a.png", "b.png", "-o", "x.png"}, {"a.png", "--unknown"}, {"a.png", "-o"}, {"a.png", "--quality="}}) {
    const RunResult r = imgslim(args);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
    EXPECT_NE(r.err, "");
  }
}

TEST_F(Cli, FormatUsageErrors) {
  jpg("a.jpg");
  // Holds the middle of each message; the loop adds the head and the tail they share. A refused
  // name is quoted as typed, "WEB" in capitals. "auto" is a value of --format but no member of the
  // --formats list.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"--format", "gif"}, "--format: \"gif\" is not one of jpeg, png, webp, avif, jxl, auto"},
      {{"--format", "WEB"}, "--format: \"WEB\" is not one of jpeg, png, webp, avif, jxl, auto"},
      {{"--format", "auto", "--formats", "WEBP,gif"}, "--formats: \"gif\" is not one of jpeg, png, webp, avif, jxl"},
      {{"--format", "auto", "--formats", "webp,,png"}, "--formats: \"\" is not one of jpeg, png, webp, avif, jxl"},
      {{"--format", "auto", "--formats", "auto"}, "--formats: \"auto\" is not one of jpeg, png, webp, avif, jxl"},
      {{"--format", "webp", "--webp"}, "--format and --webp cannot be used together"},
      {{"--format", "webp", "--formats", "webp"}, "--formats takes --format auto or no --format"},
      {{"--formats", "webp,jpeg", "--lossless"}, "--lossless cannot make JPEG variants; ask for png, webp, avif or jxl"},
      {{"--widths", "480", "--format", "jpeg", "--lossless"},
       "--lossless cannot make JPEG variants; ask for png, webp, avif or jxl"},
      {{"--format", "auto", "--lossless"}, "--lossless cannot be used with --format auto"},
      {{"--lossless", "--webp"}, "--lossless and --webp cannot be used together"},
      {{"--lossless", "-o", "-"},
       "--lossless without --format png, webp, avif or jxl cannot be used with standard input or output (- or -o -)"},
  };
  // A copy, not a reference, because "a.jpg" is put in front of the arguments.
  for (auto [args, message] : cases) {
    args.insert(args.begin(), "a.jpg");
    const RunResult r = imgslim(args);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
    EXPECT_EQ(r.err, "imgslim: error: " + message + "\nRun with --help for more information.\n");
  }
  // The image exists, so a clash of options noticed only after the work had begun would leave a
  // second file here.
  EXPECT_EQ(testing_support::list_names(dir.path()), std::vector<std::string>{"a.jpg"});
}

TEST_F(Cli, FormatResultsAreNamedAndShownInVerbose) {
  png("a.png");
  const RunResult r = imgslim({"--format", "webp", "-f", "-o", "out", "-v", "a.png"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testing_support::list_names(dir / "out"), std::vector<std::string>{"a.webp"});
  const std::string size = std::to_string(fs::file_size(dir / "out/a.webp"));
  // Only the first line is compared, and both sizes are taken from the files on disk, so the line
  // must report what was really read and written.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n')), "a.png -> out/a.webp: " + std::to_string(fs::file_size(dir / "a.png")) +
                                                   " -> " + size + " bytes, webp lossy, quality 80");
}

TEST_F(Cli, HelpShowsTheOptions) {
  const RunResult r = imgslim({"--help"});
  EXPECT_EQ(r.status, 0);
  for (const char* text : {"Compress images via command line.", "-f,--force,--violent", "QualityInteger",
                           "Whether to overwrite if a file with the same name exists, defaults to False.",
                           "Compression quality. 80-90, or 90, default is 80.", "Output path or output directory.",
                           "Convert images to WebP format, default is False."}) {
    EXPECT_NE(r.out.find(text), std::string::npos) << text;
  }
}

// The block before "Usage:" is the program's own words and stays as it is;
// after the options come examples of the common jobs.
TEST_F(Cli, HelpKeepsItsHeadAndEndsWithExamples) {
  const RunResult r = imgslim({"--help"});
  EXPECT_EQ(r.status, 0);
  // Everything ahead of "Usage:" is compared as one string, so even an added blank line in the
  // head fails.
  EXPECT_EQ(r.out.substr(0, r.out.find("Usage:")),
            "Compress images via command line.\n\n"
            "fp: An image file path or directory path. (text)\n\n"
            "force: Whether to overwrite if a file with the same name exists, defaults to False. (a flag)\n\n"
            "quality: Compression quality. 80-90, or 90, default is 80. (an integer, or two integers joined by \"-\")\n\n"
            "output: Output path or output directory. (text)\n\n"
            "webp: Convert images to WebP format, default is False. (a flag)\n");
  const std::size_t examples = r.out.find("\nExamples:\n");
  ASSERT_NE(examples, std::string::npos) << r.out;
  // Were the option's entry missing, find would return npos, the largest value, and this
  // comparison would fail as well.
  EXPECT_GT(examples, r.out.find("--lossless "));
  const std::string tail = r.out.substr(examples);
  // The leading line break and two blanks tie each example to the start of a line. The last two
  // also end in a line break and so fix the whole line, while the first leaves its end open.
  for (const char* line : {"\n  imgslim photo.jpg --format webp ", "\n  imgslim -r photos --format avif --target 70 -o out -f\n",
                           "\n  imgslim photos --long-edge 2048 --format webp -q 75 -o site -f\n"}) {
    EXPECT_NE(tail.find(line), std::string::npos) << line;
  }
}

// A word near an option's name is taken for a slip of the keys; one that
// looks like a path keeps the advice about paths.
TEST_F(Cli, UnknownOptionsSuggestTheNearestOne) {
  // Covers swapped letters such as "--fromat", a dropped one in "--taget" and words cut short such
  // as "--recur". With "--formta=webp" the value plays no part in finding the neighbour, but the
  // message still quotes the whole word.
  const std::pair<std::string, std::string> cases[] = {
      {"--fromat", "--format"},     {"--formta=webp", "--format"}, {"--taget", "--target"},
      {"--long-egde", "--long-edge"}, {"--recur", "--recursive"},  {"--verbos", "--verbose"},
      {"--max-szie", "--max-size"},  {"--qualty", "--quality"},    {"--keep-metdata", "--keep-metadata"},
  };
  for (const auto& [word, meant] : cases) {
    const RunResult r = imgslim({"a.jpg", word, "webp"});
    EXPECT_EQ(r.status, 2) << word;
    EXPECT_EQ(r.err, "imgslim: error: \"" + word + "\": not an option; did you mean " + meant +
                         "?\nRun with --help for more information.\n");
  }
  jpg("--fromat");  // a file of that name: a path, then
  // Four ways to miss a suggestion: "--xyzzy" resembles no option, "--fromat" now names an
  // existing file, and the last two look like paths because of a suffix or a slash. The second was
  // taken for a slip in the loop above, so the file alone makes the difference.
  for (const std::string word : {"--xyzzy", "--fromat", "--format.jpg", "--dir/x"}) {
    const RunResult r = imgslim({word});
    EXPECT_EQ(r.status, 2) << word;
    EXPECT_NE(r.err.find("\": not an option; a path starting with \"-\" needs"), std::string::npos) << r.err;
  }
}

TEST_F(Cli, FormatNamesInAnyCase) {
  png("a.png");
  const RunResult r = imgslim({"--format", "WebP", "-f", "-o", "out", "a.png"});
  EXPECT_EQ(r.status, 0) << r.err;
  // Either candidate may win, so only the number of results is checked below.
  const RunResult all = imgslim({"--format", "AUTO", "--formats", "WEBP,Png", "-f", "-o", "auto", "a.png"});
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_EQ(testing_support::list_names(dir / "out"), std::vector<std::string>{"a.webp"});
  EXPECT_EQ(testing_support::list_names(dir / "auto").size(), 1u);
}

// A folder whose images are all in subfolders: without -r the run finds
// nothing and says where they might be.
TEST_F(Cli, AFolderOfFoldersHintsAtRecursive) {
  fs::create_directories(dir / "photos/2024");
  fs::create_directories(dir / "empty");
  jpg("photos/2024/a.jpg");
  // "photos" has its image one level down and "empty" has none at any depth, so the warning names
  // only the first. Finding nothing is no failure, hence status 0.
  RunResult r = imgslim({"photos", "empty", "-o", "out"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Warning: \"photos\": no image found; its subfolders are entered only with -r\n");
  r = imgslim({"-r", "photos", "-f", "-o", "out"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  // Results keep their path below the folder that was named: "photos/2024/a.jpg" becomes
  // "out/2024/a.jpg", without "photos".
  EXPECT_EQ(testing_support::list_names(dir / "out/2024"), std::vector<std::string>{"a.jpg"});
  // Found images, or nothing below: no hint.
  jpg("photos/b.jpg");
  r = imgslim({"photos", "empty", "-f", "-o", "out2"});
  EXPECT_EQ(r.err, "");
}

TEST_F(Cli, QualityReachesPngquant) {
  FakePngquant fake;
  png("a.png");
  // Blanks are dropped, so " 70 - 75 " arrives as "70-75". 0 leaves the option out altogether,
  // unlike the bytes call, which passes it on. 500 is handed over without being cut down to 100.
  const std::pair<std::vector<std::string>, std::vector<std::string>> cases[] = {
      {{}, {"--quality", "80"}},
      {{"-q", "65-80"}, {"--quality", "65-80"}},
      {{"-q", " 70 - 75 "}, {"--quality", "70-75"}},
      {{"-q", "0"}, {}},
      {{"-q", "500"}, {"--quality", "500"}},
  };
  for (const auto& [quality_args, expected_tail] : cases) {
    // -f is needed because r.png may be there from the round before.
    std::vector<std::string> args = {"a.png", "-f", "-o", "r.png"};
    args.insert(args.end(), quality_args.begin(), quality_args.end());
    const RunResult r = imgslim(args);
    EXPECT_EQ(r.status, 0) << r.err;
    std::vector<std::string> expected = {fake.tool_path(), "a.png", "--skip-if-larger", "-f", "-o", "r.png"};
    expected.insert(expected.end(), expected_tail.begin(), expected_tail.end());
    EXPECT_EQ(fake.staged_arguments(), expected);
  }
}

TEST_F(Cli, ForceAliasesAllOverwrite) {
  for (const char* flag : {"-f", "--force", "--violent"}) {
    jpg("a.jpg");
    testing_support::write_bytes(dir / "r.jpg", {'o', 'l', 'd'});
    const RunResult r = imgslim({"a.jpg", flag, "-o", "r.jpg"});
    EXPECT_EQ(r.status, 0) << flag << ": " << r.err;
    // The old file had 3 bytes, so a larger one shows that it was replaced; the exit status alone
    // would not.
    EXPECT_GT(fs::file_size(dir / "r.jpg"), 3u) << flag;
  }
}

TEST_F(Cli, WarningKeepsExitStatusZero) {
  FakePngquant fake("none");
  png("a.png");
  const RunResult r = imgslim({"a.png", "--webp"});
  EXPECT_EQ(r.status, 0);
  // The bytes call reports the same text as a NotFound error; here it is a warning and the status
  // stays 0.
  EXPECT_EQ(r.err,
            "Warning: \"a.png\": The compressed image file was not generated successfully. It may no longer be "
            "compressible or no longer exist\n");
  // No WebP was made either: the conversion does not fall back to the PNG that could not be made
  // smaller.
  EXPECT_EQ(testing_support::list_names(dir.path()), std::vector<std::string>{"a.png"});
}

TEST_F(Cli, PngIntoAMissingDirectoryFails) {
  // As the JPEG step does: nothing can be written there, and no directory is made.
  fs::copy_file(fs::path(IMGSLIM_SOURCE_DIR) / "samples" / "plasma.png", dir / "a.png");
  const RunResult r = imgslim({"a.png", "-o", "missing/r.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "SystemError: \"missing/r.png\": cannot write: No such file or directory\n");
  EXPECT_FALSE(fs::exists(dir / "missing"));
}

// Paths in messages show control characters escaped, one message a line,
// and the names themselves are used as they are.
TEST_F(Cli, ControlCharactersInPathsAreShownEscaped) {
  jpg("a.jpg");
  // Only the line feed ends an entry of the list. The carriage return stays in the name, so
  // "a.jpg\r" is not found although "a.jpg" is there.
  std::ofstream(dir / "list", std::ios::binary) << "a.jpg\r\n";
  RunResult r = imgslim({"--files-from", "list"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "NotFound: \"a.jpg\\r\": Path or directory does not exist\n");
  jpg("two\nlines.jpg");
  r = imgslim({"two\nlines.jpg", "-o", "out.gif"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "InvalidValue: \"out.gif\": Unsupported output file format\n");
  fs::copy_file(fs::path(IMGSLIM_SOURCE_DIR) / "samples" / "plasma.png", dir / "x\ty.png");
  testing_support::write_bytes(dir / "x\ty.png", {'b', 'a', 'd'});
  r = imgslim({"x\ty.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_TRUE(r.err.starts_with("ToolError: \"x\\ty.png\": pngquant failed")) << r.err;
  // What follows "pngquant failed" is left open, but it must not break the message into several
  // lines.
  EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
}

TEST_F(Cli, EmptyOutputMeansNoOutput) {
  jpg("a.jpg");
  EXPECT_EQ(imgslim({"a.jpg", "-o", ""}).status, 0);
  EXPECT_EQ(testing_support::list_names(dir.path()).size(), 2u);
}

TEST_F(Cli, WebpOfADirectory) {
  FakePngquant fake;
  fs::create_directory(dir / "photos");
  jpg("photos/a.jpg");
  png("photos/b.png");
  const RunResult r = imgslim({"photos", "--webp", "-o", "out"});
  EXPECT_EQ(r.status, 0) << r.err;
  const std::vector<std::string> names = testing_support::list_names(dir / "out");
  ASSERT_EQ(names.size(), 2u);
  // Between the stem and "_compressed" stands a part that the test leaves open. The indexes rely
  // on list_names giving a before b.
  EXPECT_TRUE(names[0].starts_with("a_") && names[0].ends_with("_compressed.webp")) << names[0];
  EXPECT_TRUE(names[1].starts_with("b_") && names[1].ends_with("_compressed.webp")) << names[1];
}

TEST_F(Cli, FullDiskKeepsTheInputReplacedInPlace) {
  // A file-size limit stands in for a full disk; with SIGXFSZ ignored the
  // write fails with EFBIG instead of killing the process.
  testing_support::write_bytes(dir / "big.jpg",
                               testing_support::encode_test_jpeg(testing_support::make_picture(600, 400), 100));
  const auto before = testing_support::read_bytes(dir / "big.jpg");
  // The shell counts ulimit -f in blocks of 512 bytes, so 4 allows 2048 bytes. An ignored signal
  // stays ignored across exec, so the trap still holds once imgslim has taken the shell's place.
  const RunResult r = testing_support::run(
      {"/bin/sh", "-c", std::string("trap '' XFSZ; ulimit -f 4; exec '") + IMGSLIM_BINARY + "' big.jpg -f -o ."},
      dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "SystemError: \"big.jpg\": cannot write: File too large\n");
  // With -f and -o . the result would replace its own input, so a write that stops halfway must
  // not have touched the original, nor leave a partial file beside it.
  EXPECT_EQ(testing_support::read_bytes(dir / "big.jpg"), before);
  EXPECT_EQ(testing_support::list_names(dir.path()), std::vector<std::string>{"big.jpg"});
}


TEST_F(Cli, PngquantBesideTheProgramOrInExt) {
  // A copy of the program reached through a symbolic link: the search looks
  // beside the real file, after PATH.
  const fs::path real = dir / "real";
  fs::create_directories(real / "ext");
  fs::create_directories(dir / "bin");
  fs::copy_file(IMGSLIM_BINARY, real / "imgslim");
  fs::create_symlink(real / "imgslim", dir / "bin" / "imgslim");
  png("a.png");
  // Writes the path it was started by into "ran", replacing the previous content. echo and exit
  // are built into the shell, so the script works with a PATH that offers no tools.
  const std::string script = "#!/bin/sh\necho \"$0\" > \"" + (dir / "ran").string() + "\"\nexit 98\n";
  // bin/ holds just the link to imgslim, so PATH has no pngquant to offer and the search must go
  // on to the other places.
  const std::map<std::string, std::string> env = {{"PATH", (dir / "bin").string()}};

  // The script in ext is still there when the second one is added, so the second round also shows
  // that a pngquant beside the program is preferred to the one in ext.
  for (const fs::path& tool : {real / "ext" / "pngquant", real / "pngquant"}) {
    std::ofstream(tool) << script;
    fs::permissions(tool, fs::perms::owner_all);
    const RunResult r = testing_support::run({(dir / "bin" / "imgslim").string(), "a.png"}, dir.path(), env);
    EXPECT_EQ(r.status, 0) << r.err;
    // The length is enough to tell which script ran, as "ext/" makes one path four characters
    // longer. The extra 1 is the line break from echo.
    EXPECT_EQ(testing_support::read_bytes(dir / "ran").size(), tool.string().size() + 1);
  }
  fs::remove(real / "pngquant");
  fs::remove(real / "ext" / "pngquant");
  const RunResult r = testing_support::run({(dir / "bin" / "imgslim").string(), "a.png"}, dir.path(), env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "NotFound: pngquant not found. Please make sure pngquant is installed or add it to the environment "
            "variable\n");
}

TEST_F(Cli, LosslessPngNeedsNoPngquant) {
  // Not packed yet, so the lossless pass has something to take.
  const compressor::Image picture = testing_support::make_picture(40, 30, 4);
  testing_support::write_bytes(dir / "a.png", testing_support::encode_png(picture));
  fs::create_directories(dir / "bin");
  // bin/ stays empty, so PATH leads to no pngquant in any of these runs.
  const std::map<std::string, std::string> env = {{"PATH", (dir / "bin").string()}};
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--lossless", "a.png", "-o", "out.png"}, {"--format", "png", "--lossless", "a.png", "-o", "out.png"}}) {
    const RunResult r = imgslim(args, env);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const std::vector<std::uint8_t> out = testing_support::read_bytes(dir / "out.png");
    EXPECT_LT(out.size(), fs::file_size(dir / "a.png"));
    EXPECT_EQ(compressor::decode_png(out, compressor::Channels::keep_alpha).pixels, picture.pixels);
    // The next round writes to the same name without -f and would stop at an existing file.
    fs::remove(dir / "out.png");
  }
  // The lossy route still needs it, and says so.
  const RunResult r = imgslim({"a.png", "-o", "out.png"}, env);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "NotFound: pngquant not found. Please make sure pngquant is installed or add it to the environment "
            "variable\n");
  // The lossy run failed before writing, so out.png has not come back.
  EXPECT_EQ(testing_support::list_names(dir.path()), (std::vector<std::string>{"a.png", "bin"}));
}

TEST_F(Cli, HelpCallsTheFlagsFlags) {
  const RunResult r = imgslim({"--help"});
  EXPECT_EQ(r.status, 0);
  // npos is the wanted outcome: "yes or no" would suggest that a flag takes a value.
  EXPECT_EQ(r.out.find("yes or no"), std::string::npos) << r.out;
  for (const char* text : {"force: Whether to overwrite if a file with the same name exists, defaults to False. (a flag)",
                           "webp: Convert images to WebP format, default is False. (a flag)", "--version"}) {
    EXPECT_NE(r.out.find(text), std::string::npos) << text;
  }
}

TEST_F(Cli, PathsStartingWithADashNeedAMarker) {
  jpg("-dash.jpg");
  // The second member is the word the message must name: the first one with a leading dash that is
  // neither an option nor the value of one. The file "-dash.jpg" exists, and that does not save
  // it.
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"-dash.jpg"}, "-dash.jpg"},
      {{"a.jpg", "-dash.jpg"}, "-dash.jpg"},
      {{"-f", "-dash.jpg", "-q", "85"}, "-dash.jpg"},
      {{"-o", "out", "--dash.png"}, "--dash.png"},
      {{"--output=x.jpg", "-x"}, "-x"},
  };
  for (const auto& [args, word] : cases) {
    const RunResult r = imgslim(args);
    EXPECT_EQ(r.status, 2) << testing::PrintToString(args);
    EXPECT_EQ(r.err, "imgslim: error: \"" + word +
                         "\": not an option; a path starting with \"-\" needs \"--\" or \"./\" before it (-- " + word +
                         " or ./" + word + ")\nRun with --help for more information.\n");
  }
  // The value of an option is no path of its own.
  const RunResult value = imgslim({"-o", "-x.jpg"});
  EXPECT_EQ(value.status, 2);
  EXPECT_EQ(value.err.find("not an option"), std::string::npos) << value.err;

  for (const std::vector<std::string>& args :
       std::vector<std::vector<std::string>>{{"-o", "r1.jpg", "--", "-dash.jpg"}, {"./-dash.jpg", "-o", "r2.jpg"}}) {
    const RunResult r = imgslim(args);
    EXPECT_EQ(r.status, 0) << r.err;
  }
  EXPECT_EQ(testing_support::list_names(dir.path()), (std::vector<std::string>{"-dash.jpg", "r1.jpg", "r2.jpg"}));
}

// --version: the program, the codec libraries, and the pngquant that PATH gives.
class Version : public Cli {
 protected:
  // A pngquant in bin/ that logs its arguments, then runs `body`.
  std::string tool(const std::string& body) {
    fs::create_directories(dir / "bin");
    const fs::path path = dir / "bin" / "pngquant";
    std::ofstream(path) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"" << (dir / "args").string() << "\"\n" << body;
    fs::permissions(path, fs::perms::owner_all);
    return path.string();
  }
  // Where the pngquant line is.
  std::size_t pngquant_line = 0;
  // The lines of --version with only bin/ on PATH.
  std::vector<std::string> version_lines() {
    const RunResult r = imgslim({"--version"}, {{"PATH", (dir / "bin").string()}});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    std::vector<std::string> lines;
    std::istringstream in(r.out);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    // The libraries, then the pngquant found.
    std::vector<std::string> shapes = {R"(imgslim \d+\.\d+\.\d+)", R"(mozjpeg \d+\.\d+\.\d+)",
                                       R"(libspng \d+\.\d+\.\d+)", R"(libwebp \d+\.\d+\.\d+)",
                                       R"(lcms2 \d+\.\d+(\.\d+)?)",
                                       // Built in from Debian's sources at these versions.
                                       R"(libheif 1\.19\.7)", R"(aom 3\.12\.1)", R"(libjxl 0\.11\.2)"};
    EXPECT_EQ(lines.size(), shapes.size() + 1) << r.out;
    // Bounded by both sizes: if lines are missing, the count above reports it and nothing is read
    // past the end.
    for (std::size_t i = 0; i < shapes.size() && i < lines.size(); ++i) {
      EXPECT_TRUE(std::regex_match(lines[i], std::regex(shapes[i]))) << lines[i];
    }
    // The eight patterns take the indexes 0 to 7, so the pngquant line is at 8.
    pngquant_line = shapes.size();
    return lines;
  }
};

TEST_F(Version, NamesThePngquantFoundAndItsVersion) {
  const std::string path = tool("echo '9.8.7 (Test build)'\necho 'second line'\n");
  const std::vector<std::string> lines = version_lines();
  ASSERT_EQ(lines.size(), pngquant_line + 1);
  // The first line of the tool's output is kept whole, brackets included, and "second line" must
  // not appear.
  EXPECT_EQ(lines[pngquant_line], "pngquant 9.8.7 (Test build) at " + path);
  // Spells "--version" and a line break: the tool was called with that single argument.
  EXPECT_EQ(testing_support::read_bytes(dir / "args"), (std::vector<std::uint8_t>{'-', '-', 'v', 'e', 'r', 's', 'i',
                                                                                 'o', 'n', '\n'}));
}

TEST_F(Version, ABackgroundChildOfTheToolDoesNotHoldItUp) {
  // The tool exits at once, leaving a child that keeps its output open: the
  // version is read when the tool ends, not when the pipe closes. `timeout`
  // stands guard: a probe that waits for the pipe runs past it.
  const std::string path = tool("sleep 20 &\necho '9.8.7'\n");
  // When its 4 seconds are over, timeout exits with 124, so a probe that hangs shows up in the
  // status check.
  const RunResult r = testing_support::run({"/usr/bin/timeout", "4", IMGSLIM_BINARY, "--version"}, dir.path(),
                                           {{"PATH", (dir / "bin").string()}});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("pngquant 9.8.7 at " + path + "\n"), std::string::npos) << r.out;
}

TEST_F(Version, SaysWhenNoPngquantIsFound) {
  fs::create_directories(dir / "bin");
  const std::vector<std::string> lines = version_lines();
  ASSERT_EQ(lines.size(), pngquant_line + 1);
  // version_lines() has also checked for status 0 and an empty standard error: a missing tool is
  // part of the report, not a failure.
  EXPECT_EQ(lines[pngquant_line], "pngquant not found (looked on PATH, beside imgslim and in its ext folder)");
}

TEST_F(Version, AVersionThatCannotBeReadIsUnknown) {
  // Fails, prints nothing, or hangs with its output open: it is killed, where
  // waiting for it would end, a minute later, with its version.
  for (const char* body : {"echo '9.8.7'\nexit 3\n", "exit 0\n", "echo '   '\n",
                           "echo '9.8.7'\nexec /bin/sleep 60\n"}) {
    const std::string path = tool(body);
    const std::vector<std::string> lines = version_lines();
    ASSERT_EQ(lines.size(), pngquant_line + 1);
    // The path is still given, since the tool was found and only its version is in doubt.
    EXPECT_EQ(lines[pngquant_line], "pngquant (version unknown) at " + path) << body;
  }
}

}  // namespace
