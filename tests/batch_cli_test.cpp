// SPDX-License-Identifier: BSD-3-Clause
// End-to-end runs of the program over many files: job counts, failures,
// file lists, nested folders, the progress line, stopping on a signal.

#include <gtest/gtest.h>

#include <algorithm>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "codecs/Codecs.hpp"
#include "png/PngOptimize.hpp"
#include <fstream>
#include <thread>

#include "TestSupport.hpp"

namespace {

namespace fs = std::filesystem;
using testing_support::FakePngquant;
using testing_support::RunResult;
using testing_support::ScratchDir;

const std::string kNotGenerated =
    "The compressed image file was not generated successfully. It may no longer be compressible or no longer exist";

// Every file under dir, as relative paths with their bytes.
std::map<std::string, std::vector<std::uint8_t>> tree(const fs::path& dir) {
  std::map<std::string, std::vector<std::uint8_t>> files;
  for (const auto& entry : fs::recursive_directory_iterator(dir)) {
    if (entry.is_regular_file()) files[fs::relative(entry.path(), dir).string()] = testing_support::read_bytes(entry);
  }
  return files;
}

std::vector<std::string> names_of(const std::map<std::string, std::vector<std::uint8_t>>& files) {
  std::vector<std::string> names;
  for (const auto& [name, bytes] : files) names.push_back(name);
  return names;
}

class Batch : public testing::Test {
 protected:
  RunResult imgslim(std::vector<std::string> args, const std::map<std::string, std::string>& env = {}) {
    args.insert(args.begin(), IMGSLIM_BINARY);
    return testing_support::run(args, dir.path(), env);
  }
  // Already as small as the lossless pass makes it, so that the fake
  // pngquant's copy comes back byte for byte.
  void png(const std::string& name, std::uint32_t width = 40) {
    fs::create_directories((dir / name).parent_path());
    testing_support::write_bytes(
        dir / name, testing_support::packed_png(testing_support::make_picture(width, 30)));
  }
  void jpg(const std::string& name, std::uint32_t width = 40) {
    fs::create_directories((dir / name).parent_path());
    testing_support::write_bytes(dir / name,
                                 testing_support::encode_test_jpeg(testing_support::make_picture(width, 30)));
  }
  void list(const std::string& name, const std::vector<std::string>& paths, char separator) {
    std::ofstream out(dir / name, std::ios::binary);
    for (const std::string& p : paths) out << p << separator;
  }
  ScratchDir dir;
};

TEST_F(Batch, WhatTheUserSeesDoesNotDependOnTheJobCount) {
  FakePngquant fake("random");
  for (int i = 0; i < 12; ++i) {
    const std::string n = std::to_string(i);
    if (i % 3 == 0) png("in/decline" + n + ".png");
    if (i % 3 == 1) png("in/p" + n + ".png");
    if (i % 3 == 2) jpg("in/j" + n + ".jpg", 40 + static_cast<std::uint32_t>(i));
  }
  const RunResult one = imgslim({"in", "-j", "1", "-f", "-o", "one"});
  ASSERT_EQ(one.status, 0) << one.err;
  std::size_t warnings = 0;
  for (std::size_t pos = 0; (pos = one.err.find("Warning: \"in/decline", pos)) != std::string::npos; ++pos) ++warnings;
  EXPECT_EQ(warnings, 4u) << one.err;
  for (const char* jobs : {"4", "3"}) {
    const RunResult many = imgslim({"in", "-j", jobs, "-f", "-o", std::string("many") + jobs});
    EXPECT_EQ(many.status, 0);
    EXPECT_EQ(many.err, one.err) << jobs;
    EXPECT_EQ(tree(dir / (std::string("many") + jobs)), tree(dir / "one")) << jobs;
  }
  EXPECT_EQ(tree(dir / "one").size(), 8u);
}

TEST_F(Batch, AFailureInTheMiddle) {
  jpg("a.jpg");
  testing_support::write_bytes(dir / "b.jpg", {});
  jpg("c.jpg");
  list("order", {"a.jpg", "b.jpg", "c.jpg"}, '\n');
  const std::string failure = "ImageError: \"b.jpg\": decode: empty file\n";

  // One job: the files after the failure are not started.
  RunResult r = imgslim({"--files-from", "order", "-j", "1", "-f", "-o", "one"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, failure);
  EXPECT_EQ(testing_support::list_names(dir / "one"), std::vector<std::string>{"a.jpg"});

  // Several: the same message; what was under way may have finished.
  r = imgslim({"--files-from", "order", "-j", "3", "-f", "-o", "three"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, failure);
  EXPECT_TRUE(fs::exists(dir / "three" / "a.jpg"));

  for (const char* jobs : {"1", "3"}) {
    const std::string out = std::string("k") + jobs;
    r = imgslim({"--files-from", "order", "-k", "-j", jobs, "-f", "-o", out});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, failure + "Failed: 1 of 3 files\n");
    EXPECT_EQ(testing_support::list_names(dir / out), (std::vector<std::string>{"a.jpg", "c.jpg"}));
  }
  // A missing input among several is reported in its place too.
  r = imgslim({"a.jpg", "gone.jpg", "c.jpg", "--keep-going", "-f", "-o", "gone"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "NotFound: \"gone.jpg\": Path or directory does not exist\nFailed: 1 of 3 files\n");
  EXPECT_EQ(testing_support::list_names(dir / "gone"), (std::vector<std::string>{"a.jpg", "c.jpg"}));
}

TEST_F(Batch, ManyInputsAndFileLists) {
  const std::vector<std::string> names = {"plain.jpg", "with space.jpg", "new\nline.jpg", "-dash.jpg"};
  for (const std::string& n : names) jpg("in/" + n);
  jpg("more/x.jpg");
  const std::vector<std::string> expected = {"-dash.jpg", "new\nline.jpg", "plain.jpg", "with space.jpg", "x.jpg"};

  std::vector<std::string> paths;
  for (const std::string& n : names) paths.push_back("in/" + n);
  list("nul", paths, '\0');
  RunResult r = imgslim({"more", "--files-from", "nul", "-0", "-f", "-o", "from-nul"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testing_support::list_names(dir / "from-nul"), expected);

  // One a line: names with a line feed cannot be listed so.
  paths.erase(paths.begin() + 2);
  list("lines", paths, '\n');
  r = imgslim({"--files-from", "lines", "more/x.jpg", "-f", "-o", "from-lines"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testing_support::list_names(dir / "from-lines"),
            (std::vector<std::string>{"-dash.jpg", "plain.jpg", "with space.jpg", "x.jpg"}));

  // Standard input, as find -print0 hands it over.
  r = testing_support::run({"/bin/sh", "-c",
                            std::string("find in -name '*.jpg' -print0 | '") + IMGSLIM_BINARY +
                                "' --files-from - --null -f -o from-stdin"},
                           dir.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testing_support::list_names(dir / "from-stdin").size(), 4u);

  // Positional paths, files and folders.
  r = imgslim({"in/plain.jpg", "more", "-f", "-o", "positional"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testing_support::list_names(dir / "positional"), (std::vector<std::string>{"plain.jpg", "x.jpg"}));

  const std::pair<std::vector<std::string>, std::string> failures[] = {
      {{"--files-from", "missing-list"}, "SystemError: \"missing-list\": cannot open: No such file or directory\n"},
      {{"in/plain.jpg", ""}, "InvalidValue: \"\": The file path or directory cannot be empty\n"},
  };
  for (const auto& [args, line] : failures) {
    r = imgslim(args);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, line);
  }
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"--files-from", "nul", "-0", "-o", "one.jpg"}, {"-0", "in"}, {"in", "-j", "0"}}) {
    EXPECT_EQ(imgslim(args).status, 2) << testing::PrintToString(args);
  }
}

TEST_F(Batch, NestedFoldersAreMirrored) {
  FakePngquant fake;
  png("in/a.png");
  jpg("in/sub/b.jpg");
  jpg("in/sub/v1.2/c.jpg");
  png("elsewhere/d.png");
  fs::create_directory_symlink("..", dir / "in" / "sub" / "loop");
  fs::create_directory_symlink("../../elsewhere", dir / "in" / "sub" / "linked");

  RunResult r = imgslim({"in", "-r", "-f", "-o", "out"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(names_of(tree(dir / "out")), (std::vector<std::string>{"a.png", "sub/b.jpg", "sub/v1.2/c.jpg"}));

  // Without -r one level only; an output inside the tree is not walked.
  r = imgslim({"in", "-f", "-o", "flat"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(names_of(tree(dir / "flat")), std::vector<std::string>{"a.png"});
  for (int run = 0; run < 2; ++run) {
    r = imgslim({"in", "-r", "-f", "-o", "in/mirror"});
    EXPECT_EQ(r.status, 0) << r.err;
  }
  EXPECT_EQ(names_of(tree(dir / "in" / "mirror")), (std::vector<std::string>{"a.png", "sub/b.jpg", "sub/v1.2/c.jpg"}));

  // Beside each input when there is no output.
  r = imgslim({"in", "-r"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testing_support::list_names(dir / "in" / "sub" / "v1.2").size(), 2u);
}

TEST_F(Batch, ProgressOnlyOnATerminal) {
  FakePngquant fake("random");
  for (const char* n : {"a.png", "b.png", "c.png"}) png(std::string("in/") + n);
  const std::string command = std::string("'") + IMGSLIM_BINARY + "' in -f -o out";
  // script gives the program a pseudo-terminal for its streams.
  RunResult r = testing_support::run({"/usr/bin/script", "-qec", command, "/dev/null"}, dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("/3 files, "), std::string::npos) << r.out;
  EXPECT_TRUE(r.out.ends_with("\r\033[K")) << r.out;

  r = imgslim({"in", "-f", "-o", "out"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(r.out, "");

  // One file: no line.
  r = testing_support::run({"/usr/bin/script", "-qec", std::string("'") + IMGSLIM_BINARY + "' in/a.png -f -o out",
                            "/dev/null"},
                           dir.path());
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, "");

  // A line per file, then the summary, go to standard output.
  r = imgslim({"in", "-f", "-o", "out", "-v"});
  EXPECT_EQ(r.status, 0);
  const std::size_t summary = r.out.find("Compressed 3, skipped 0, failed 0 of 3 files; ");
  ASSERT_NE(summary, std::string::npos) << r.out;
  EXPECT_EQ(std::count(r.out.begin(), r.out.begin() + static_cast<std::ptrdiff_t>(summary), '\n'), 3) << r.out;
  EXPECT_NE(r.out.find("in/a.png -> out/a.png: "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("(0.0% saved) in "), std::string::npos) << r.out;
}

// Starts the program, waits until the fake pngquant runs, sends `signal`.
RunResult interrupted_run(const std::vector<std::string>& args, const fs::path& cwd, const fs::path& fake_dir,
                          int signal, const fs::path& tmpdir, std::vector<pid_t>* pngquants) {
  ScratchDir capture;
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::setenv("TMPDIR", tmpdir.c_str(), 1);
    const int err = ::open((capture.path() / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (err < 0 || ::dup2(err, 2) < 0 || ::chdir(cwd.c_str()) != 0) ::_exit(126);
    std::vector<char*> argv = {const_cast<char*>(IMGSLIM_BINARY)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    ::execv(argv[0], argv.data());
    ::_exit(127);
  }
  const fs::path pid_file = fake_dir / "pid";
  for (int i = 0; i < 500 && !fs::exists(pid_file); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::kill(pid, signal);
  int status = 0;
  ::waitpid(pid, &status, 0);
  RunResult result;
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  const auto err = testing_support::read_bytes(capture.path() / "err");
  result.err.assign(err.begin(), err.end());
  std::ifstream pids(fake_dir / "pids");
  for (pid_t p = 0; pids >> p;) pngquants->push_back(p);
  return result;
}

TEST_F(Batch, AStopLeavesNothingBehind) {
  struct Case {
    int signal;
    const char* name;
    std::vector<std::string> args;
  };
  const Case cases[] = {
      {SIGINT, "SIGINT", {"in/a.png"}},
      {SIGTERM, "SIGTERM", {"in/a.png", "-f", "-o", "in", "--webp"}},
      {SIGHUP, "SIGHUP", {"in/a.png", "-o", "out.png"}},
      {SIGTERM, "SIGTERM", {"in", "-j", "2", "--webp", "-o", "out"}},
      {SIGINT, "SIGINT", {"in", "-j", "1", "-r", "-f", "-o", "in"}},
      {SIGPIPE, "SIGPIPE", {"in", "-j", "2", "-f", "-o", "in"}},
  };
  for (const Case& c : cases) {
    const ScratchDir work;
    const ScratchDir tmp;
    FakePngquant fake("sleep");
    const std::vector<std::uint8_t> png = testing_support::encode_png(testing_support::make_picture(40, 30));
    fs::create_directories(work.path() / "in" / "sub");
    for (const char* n : {"in/a.png", "in/b.png", "in/sub/c.png"}) testing_support::write_bytes(work.path() / n, png);
    const auto before = tree(work.path());

    std::vector<pid_t> pngquants;
    const RunResult r = interrupted_run(c.args, work.path(), fake.dir(), c.signal, tmp.path(), &pngquants);
    const std::string what = testing::PrintToString(c.args);
    EXPECT_EQ(r.status, 128 + c.signal) << what;
    EXPECT_EQ(r.err, std::string("Interrupted: stopped by ") + c.name + "\n") << what;
    ASSERT_FALSE(pngquants.empty()) << what;
    for (const pid_t p : pngquants) EXPECT_EQ(::kill(p, 0), -1) << what << ": pngquant still runs";
    // Inputs intact, nothing new but the empty output folder.
    std::map<std::string, std::vector<std::uint8_t>> after = tree(work.path());
    EXPECT_EQ(after, before) << what << testing::PrintToString(names_of(after));
    EXPECT_TRUE(testing_support::list_names(tmp.path()).empty()) << what;
  }
}

// Two inputs of one name into one folder: the first in the order given keeps
// the name at any job count, the other gets no result and a warning naming
// both, and the result is never a mix of the two.
TEST_F(Batch, TwoInputsOneResultName) {
  const fs::path samples = fs::path(IMGSLIM_SOURCE_DIR) / "samples";
  fs::create_directories(dir / "d1");
  fs::create_directories(dir / "d2");
  fs::copy_file(samples / "plasma.png", dir / "d1" / "x.png");
  fs::copy_file(samples / "shapes.png", dir / "d2" / "x.png");
  jpg("c/a/pic.jpg", 40);
  jpg("c/b/pic.jpg", 60);
  const compressor::Image first = compressor::decode_image(testing_support::read_bytes(dir / "d1" / "x.png"),
                                                           compressor::Channels::rgb);
  for (const char* jobs : {"1", "2", "2", "2"}) {
    fs::remove_all(dir / "o");
    RunResult r = imgslim({"-j", jobs, "-f", "-v", "-o", "o", "d1/x.png", "d2/x.png"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Warning: \"d2/x.png\": \"o/x.png\" was already written for \"d1/x.png\" in this run; this "
                     "file gets no result\n");
    EXPECT_TRUE(r.out.starts_with("d1/x.png -> o/x.png: ")) << r.out;
    EXPECT_NE(r.out.find(" bytes\nd2/x.png: skipped\nCompressed 1, skipped 1,"), std::string::npos) << r.out;
    EXPECT_EQ(testing_support::list_names(dir / "o"), std::vector<std::string>{"x.png"});
    const compressor::Image result =
        compressor::decode_image(testing_support::read_bytes(dir / "o" / "x.png"), compressor::Channels::rgb);
    EXPECT_EQ(result.width, first.width);
    EXPECT_GT(testing_support::psnr(first, result), 30.0);

    fs::remove_all(dir / "co");
    r = imgslim({"-j", jobs, "-f", "-o", "co", "c/a", "c/b"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "Warning: \"c/b/pic.jpg\": \"co/pic.jpg\" was already written for \"c/a/pic.jpg\" in this "
                     "run; this file gets no result\n");
    EXPECT_EQ(compressor::decode_image(testing_support::read_bytes(dir / "co" / "pic.jpg"), compressor::Channels::rgb)
                  .width,
              40u);
  }
}

// Without -f a name taken meanwhile, by another process too, is a failure;
// what the other process wrote stays.
TEST_F(Batch, ANameTakenMeanwhileFails) {
  FakePngquant fake("race");
  png("a.png");
  const RunResult r = imgslim({"a.png", "-o", "same.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "AlreadyExists: \"same.png\": already exists\n");
  EXPECT_EQ(testing_support::read_bytes(dir / "same.png"), (std::vector<std::uint8_t>{'o', 't', 'h', 'e', 'r'}));
  EXPECT_EQ(testing_support::list_names(dir.path()), (std::vector<std::string>{"a.png", "same.png"}));
}

// A result that pngquant declines, or that its chunks make larger than the
// input, leaves what was at the output as it was: an earlier result, or the
// input itself with its inode, links and times.
TEST_F(Batch, ADeclinedResultTouchesNothing) {
  // Noise: pngquant's result would be larger.
  ASSERT_EQ(testing_support::run({"/usr/bin/convert", "-size", "64x64", "xc:", "+noise", "Random", "-define",
                                  "png:color-type=2", "g.png"},
                                 dir.path())
                .status,
            0);
  // Packed as the lossless pass would pack it: nothing smaller exists.
  testing_support::write_bytes(dir / "g.png", compressor::optimize_png(testing_support::read_bytes(dir / "g.png")));
  fs::create_directories(dir / "out");
  testing_support::write_bytes(dir / "out" / "g.png", {'E', 'A', 'R', 'L', 'I', 'E', 'R'});
  RunResult r = imgslim({"-f", "-o", "out", "g.png"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.err, "Warning: \"g.png\": " + kNotGenerated + "\n");
  EXPECT_EQ(testing_support::read_bytes(dir / "out" / "g.png"),
            (std::vector<std::uint8_t>{'E', 'A', 'R', 'L', 'I', 'E', 'R'}));

  fs::create_hard_link(dir / "g.png", dir / "link.png");
  const auto old_time = fs::last_write_time(dir / "g.png") - std::chrono::hours(48);
  fs::last_write_time(dir / "g.png", old_time);
  struct stat before {};
  ASSERT_EQ(::stat((dir / "g.png").c_str(), &before), 0);
  r = imgslim({"-p", "-f", "-o", ".", "g.png"});
  EXPECT_EQ(r.status, 0);
  struct stat after {};
  ASSERT_EQ(::stat((dir / "g.png").c_str(), &after), 0);
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_nlink, 2u);
  EXPECT_EQ(fs::last_write_time(dir / "g.png"), old_time);
}

// A reader that goes away (`| head -n1`) stops the run as a signal does:
// pngquant ended, inputs whole, nothing left behind.
TEST_F(Batch, AClosedPipeStopsTheRunCleanly) {
  FakePngquant fake("random");
  std::vector<std::string> names;
  for (int i = 0; i < 16; ++i) {
    const std::string name = (i % 2 == 0 ? "decline" : "p") + std::to_string(i) + ".png";
    png(name, 40 + static_cast<std::uint32_t>(i));
    names.push_back(name);
  }
  list("list", names, '\n');
  const auto before = tree(dir.path());
  const RunResult r = testing_support::run(
      {"/bin/bash", "-c",
       std::string("'") + IMGSLIM_BINARY + "' -k -j2 -f -o . --files-from list 2>&1 | head -n1; "
                                           "echo ${PIPESTATUS[0]} > status"},
      dir.path());
  EXPECT_EQ(r.status, 0);
  std::ifstream status_file(dir / "status");
  int status = 0;
  status_file >> status;
  EXPECT_TRUE(status == 128 + SIGPIPE || status == 0) << status;
  fs::remove(dir / "status");
  EXPECT_EQ(tree(dir.path()), before);
  EXPECT_EQ(testing_support::list_names(dir.path()).size(), names.size() + 1);
}

// A conversion that fails: each failure line names its input, and the
// intermediate it was to replace is gone.
TEST_F(Batch, FailedConversionsNameTheirFilesAndLeaveNothing) {
  for (const char* name : {"wide.jpg", "wide2.jpg"}) {
    testing_support::write_bytes(dir / name, testing_support::encode_test_jpeg(testing_support::make_picture(17000, 4)));
  }
  const RunResult r = imgslim({"-k", "--webp", "-o", "ow", "wide.jpg", "wide2.jpg"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ImageError: \"wide.jpg\": webp encode: 17000x4 is outside the WebP size limit of 16383 pixels a side\n"
                   "ImageError: \"wide2.jpg\": webp encode: 17000x4 is outside the WebP size limit of 16383 pixels a side\n"
                   "Failed: 2 of 2 files\n");
  EXPECT_TRUE(testing_support::list_names(dir / "ow").empty()) << testing::PrintToString(testing_support::list_names(dir / "ow"));
}

// A mirror folder whose name has a dot is a folder: which input's WebP
// takes the shared name does not depend on the job count.
TEST_F(Batch, AMirrorFolderWithADotIsAFolder) {
  FakePngquant fake;
  png("tree/photos.2024/logo.png");
  jpg("tree/photos.2024/logo.jpg");
  std::string first_err;
  for (const char* jobs : {"1", "2", "2", "1", "2"}) {
    const std::string out = std::string("o") + jobs;
    fs::remove_all(dir / out);
    const RunResult r = imgslim({"-r", "-f", "--webp", "-j", jobs, "-o", out, "tree"});
    EXPECT_EQ(r.status, 0) << r.err;
    if (first_err.empty()) first_err = r.err;
    std::string expected = first_err;
    for (std::size_t at = 0; (at = expected.find("o1/", at)) != std::string::npos; at += out.size() + 1) {
      expected.replace(at, 3, out + "/");
    }
    EXPECT_EQ(r.err, expected);
    EXPECT_EQ(testing_support::list_names(dir / out / "photos.2024").size(), 2u);
  }
  EXPECT_NE(first_err.find("the WebP \"o1/photos.2024/logo.webp\" was already written for"), std::string::npos)
      << first_err;
}

// In place, a PNG that pngquant declines is skipped, not compressed; past a
// file-size limit the write fails and leaves no temporary file.
TEST_F(Batch, WhatIsCountedAndWhatIsLeftInPlace) {
  ASSERT_EQ(testing_support::run({"/usr/bin/convert", "-size", "64x64", "xc:", "+noise", "Random", "-define",
                                  "png:color-type=2", "noise.png"},
                                 dir.path())
                .status,
            0);
  // Packed as the lossless pass would pack it: nothing smaller exists.
  testing_support::write_bytes(dir / "noise.png", compressor::optimize_png(testing_support::read_bytes(dir / "noise.png")));
  RunResult r = imgslim({"-v", "-f", "-o", ".", "noise.png"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(r.out.starts_with("noise.png: skipped\nCompressed 0, skipped 1, failed 0 of 1 files")) << r.out;

  fs::create_directories(dir / "big");
  const fs::path photo = fs::path(IMGSLIM_SOURCE_DIR) / "samples" / "garden.jpeg";
  fs::copy_file(photo, dir / "big" / "g.jpg");
  r = testing_support::run({"/bin/sh", "-c", std::string("ulimit -f 20; exec '") + IMGSLIM_BINARY + "' -q 95 -f -o . g.jpg"},
                           dir / "big");
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "SystemError: \"g.jpg\": cannot write: File too large\n");
  EXPECT_EQ(testing_support::list_names(dir / "big"), std::vector<std::string>{"g.jpg"});
  EXPECT_EQ(testing_support::read_bytes(dir / "big" / "g.jpg"), testing_support::read_bytes(photo));
}

// A stop while the list of files is still being read from standard input
// ends the run at once.
TEST_F(Batch, AStopWhileReadingTheListOfFiles) {
  const RunResult r = testing_support::run(
      {"/bin/bash", "-c",
       std::string("set -m; (sleep 8) | '") + IMGSLIM_BINARY + "' --files-from - -o o5 & pid=$!; sleep 1; kill -INT $pid; "
                                                       "wait $pid; echo \"status $?\""},
      dir.path());
  EXPECT_EQ(r.out, "status 130\n");
  EXPECT_TRUE(r.err.starts_with("Interrupted: stopped by SIGINT\n")) << r.err;  // then the shell's job line
}

// A FIFO that nobody opens from the other end, as --report or as
// --files-from, does not hold the run past a stop request.
TEST_F(Batch, AFifoWithNobodyAtTheOtherEndDoesNotHoldUpAStop) {
  png("a.png");
  ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
  const std::pair<std::string, std::string> cases[] = {
      {"--report fifo a.png -o o1", "TERM"},
      {"--report fifo a.png -o o2", "INT"},
      {"--files-from fifo -o o3", "INT"},
      {"--files-from fifo -o o4", "TERM"},
  };
  for (const auto& [args, signal] : cases) {
    // The signal is sent once the program has its handlers (a slow start,
    // under a sanitizer on a busy machine, must not make it the default
    // action's); the watchdog only ends a run that hangs.
    const int number = signal == "INT" ? SIGINT : SIGTERM;
    const RunResult r = testing_support::run(
        {"/bin/bash", "-c",
         "set -m; '" + std::string(IMGSLIM_BINARY) + "' " + args +
             " & pid=$!; (sleep 20; kill -KILL $pid) >/dev/null 2>&1 & dog=$!; "
             "for i in $(seq 400); do m=$(awk '/^SigCgt/ {print $2}' /proc/$pid/status 2>/dev/null); "
             "(( 0x${m:-0} & (1 << (" + std::to_string(number) + " - 1)) )) && break; sleep 0.05; done; "
             "sleep 0.3; kill -" + signal + " $pid; wait $pid; status=$?; kill -- -$dog 2>/dev/null; "
             "echo \"status $status\""},
        dir.path());
    const int expected = 128 + number;
    EXPECT_EQ(r.out, "status " + std::to_string(expected) + "\n") << args << ": " << r.err;
    EXPECT_TRUE(r.err.starts_with("Interrupted: stopped by SIG" + signal + "\n")) << args << ": " << r.err;
  }
  EXPECT_EQ(testing_support::list_names(dir.path()), (std::vector<std::string>{"a.png", "fifo"}));
}

// -v writes each file's line when it is known, on a pipe too: a reader sees
// the first while the second is still being made, and a reader that goes
// away after one line stops the run.
TEST_F(Batch, VerboseLinesReachAPipeAsTheyCome) {
  FakePngquant fake("sleep");
  jpg("a.jpg");
  png("b.png");
  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t pid = ::fork();
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    if (::dup2(out[1], 1) < 0 || ::dup2(null, 2) < 0 || ::chdir(dir.path().c_str()) != 0) ::_exit(126);
    ::close(out[0]);
    ::execl(IMGSLIM_BINARY, IMGSLIM_BINARY, "-v", "-j", "1", "-f", "-o", "o", "a.jpg", "b.png", nullptr);
    ::_exit(127);
  }
  ::close(out[1]);
  // pngquant sleeps on b.png: a.jpg's line is due.
  std::string text;
  for (int i = 0; i < 100 && text.find('\n') == std::string::npos; ++i) {
    pollfd p{out[0], POLLIN, 0};
    if (::poll(&p, 1, 100) > 0) {
      char buffer[4096];
      const ssize_t n = ::read(out[0], buffer, sizeof buffer);
      if (n <= 0) break;
      text.append(buffer, static_cast<std::size_t>(n));
    }
  }
  ::kill(pid, SIGINT);
  int status = 0;
  ::waitpid(pid, &status, 0);
  ::close(out[0]);
  EXPECT_TRUE(text.starts_with("a.jpg -> o/a.jpg: ")) << text;
  EXPECT_EQ(WEXITSTATUS(status), 128 + SIGINT);

  fake.set_mode("random");
  std::string names;
  for (int i = 0; i < 8; ++i) {
    png("p" + std::to_string(i) + ".png");
    names += " p" + std::to_string(i) + ".png";
  }
  const RunResult r = testing_support::run(
      {"/bin/bash", "-c",
       std::string("'") + IMGSLIM_BINARY + "' -v -j1 -f -o h a.jpg" + names +
           " | head -n1; echo ${PIPESTATUS[0]} > status"},
      dir.path());
  EXPECT_TRUE(r.out.starts_with("a.jpg -> h/a.jpg: ")) << r.out;
  EXPECT_EQ(testing_support::read_bytes(dir / "status"), (std::vector<std::uint8_t>{'1', '4', '1', '\n'}));
  EXPECT_EQ(r.err, "Interrupted: stopped by SIGPIPE\n");
  EXPECT_LT(testing_support::list_names(dir / "h").size(), 9u);
}

// A stop in the middle of a route without a child (a WebP encode, a quality
// search, an AVIF encode): the file under way is abandoned, nothing is
// written after the signal and no temporary file stays. A second SIGINT
// ends the run at once.
TEST_F(Batch, AStopAbandonsTheFileUnderWay) {
  ASSERT_EQ(testing_support::run({"/usr/bin/convert", "-size", "2400x1600", "xc:", "+noise", "Random", "-blur",
                                  "0x0.7", "-quality", "95", "noise.jpg"},
                                 dir.path())
                .status,
            0);
  const auto input = testing_support::read_bytes(dir / "noise.jpg");
  const std::pair<std::string, std::string> cases[] = {
      {"--format webp", "TERM"},
      {"--target 70", "TERM"},
      {"--format avif --target 70", "INT"},
      {"--format webp --max-size 200k", "HUP"},
      {"--target 80", "INT $pid; sleep 0.1; kill -INT"},
  };
  int run = 0;
  for (const auto& [args, signal] : cases) {
    const ScratchDir tmp;
    const std::string out = "o" + std::to_string(run++);
    const RunResult r = testing_support::run(
        {"/bin/bash", "-c",
         "set -m; timeout -s KILL 60 '" + std::string(IMGSLIM_BINARY) + "' noise.jpg -f -o " + out + " " + args +
             " & pid=$!; until [ -d " + out + " ]; do sleep 0.05; done; sleep 0.5; kill -" + signal +
             " $pid; wait $pid; echo \"status $?\""},
        dir.path(), {{"TMPDIR", tmp.path().string()}});
    const std::string name = signal.substr(0, signal.find(' '));
    const int number = name == "INT" ? SIGINT : name == "HUP" ? SIGHUP : SIGTERM;
    EXPECT_EQ(r.out, "status " + std::to_string(128 + number) + "\n") << args << ": " << r.err;
    EXPECT_TRUE(r.err.starts_with("Interrupted: stopped by SIG" + name + "\n")) << args << ": " << r.err;
    // The output folder is made before the file starts: the run was under way.
    ASSERT_TRUE(fs::is_directory(dir / out)) << args;
    EXPECT_TRUE(testing_support::list_names(dir / out).empty()) << args;
    EXPECT_TRUE(testing_support::list_names(tmp.path()).empty()) << args;
  }
  EXPECT_EQ(testing_support::read_bytes(dir / "noise.jpg"), input);
}

// A memory budget that holds files back says so after the summary; 0 sets
// none; the results are the same.
TEST_F(Batch, AMemoryBudgetLimitsTheFilesAtOnce) {
  FakePngquant fake("random");
  for (int i = 0; i < 4; ++i) png("m/p" + std::to_string(i) + ".png", 40 + static_cast<std::uint32_t>(i));
  RunResult r = imgslim({"m", "-j", "3", "-f", "-o", "out", "-v", "--memory", "1k"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(r.out.ends_with("\nMemory: the budget of 1.0 KiB, not -j, limited the files compressed at once\n")) << r.out;
  EXPECT_EQ(testing_support::list_names(dir / "out").size(), 4u);
  r = imgslim({"m", "-j", "3", "-f", "-o", "out0", "-v", "--memory", "0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("Memory:"), std::string::npos) << r.out;
  EXPECT_EQ(tree(dir / "out0"), tree(dir / "out"));
  r = imgslim({"m", "--memory", "2T"});
  EXPECT_EQ(r.status, 2);
  EXPECT_EQ(r.err, "imgslim: error: --memory: \"2T\" is not a size in bytes (a whole number, optionally with k, M or G)\n"
                   "Run with --help for more information.\n");
}

TEST_F(Batch, TwoInputsOneWebp) {
  // The real pngquant: in place it writes over its input or leaves it.
  for (const char* jobs : {"1", "4"}) {
    const ScratchDir work;
    const auto at = [&](const std::string& n) { return work.path() / n; };
    testing_support::write_bytes(at("logo.png"), testing_support::encode_png(testing_support::make_picture(30, 20)));
    testing_support::write_bytes(at("logo.jpg"),
                                 testing_support::encode_test_jpeg(testing_support::make_picture(50, 20)));
    const RunResult r = testing_support::run({IMGSLIM_BINARY, ".", "-o", ".", "-f", "--webp", "-j", jobs}, work.path());
    EXPECT_EQ(r.status, 0) << r.err;
    // Whichever the listing gives first keeps the name; the other stays.
    const bool png_first = r.err.starts_with("Warning: \"logo.jpg\"");
    const std::string first = png_first ? "logo.png" : "logo.jpg";
    const std::string second = png_first ? "logo.jpg" : "logo.png";
    EXPECT_EQ(r.err, "Warning: \"" + second + "\": the WebP \"logo.webp\" was already written for \"" + first +
                         "\" in this run; the result stays \"" + second + "\"\n");
    EXPECT_EQ(testing_support::list_names(work.path()), (std::vector<std::string>{second, "logo.webp"}));
    const compressor::Image webp =
        compressor::decode_image(testing_support::read_bytes(at("logo.webp")), compressor::Channels::rgb);
    EXPECT_EQ(webp.width, png_first ? 30u : 50u);
  }
  // From two folders into one: the order given decides.
  FakePngquant fake;
  png("a/logo.png");
  jpg("b/logo.jpg");
  for (const char* jobs : {"1", "4"}) {
    const std::string out = std::string("out") + jobs;
    const RunResult r = imgslim({"a", "b", "-o", out, "-f", "--webp", "-j", jobs});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "Warning: \"b/logo.jpg\": the WebP \"" + out + "/logo.webp\" was already written for "
                     "\"a/logo.png\" in this run; the result stays \"" + out + "/logo.jpg\"\n");
    EXPECT_EQ(testing_support::list_names(dir / out), (std::vector<std::string>{"logo.jpg", "logo.webp"}));
  }
}

TEST_F(Batch, ShardsGiveTheSameResultsAsOneRun) {
  FakePngquant fake;
  for (int i = 0; i < 6; ++i) {
    jpg("in/j" + std::to_string(i) + ".jpg", 40 + static_cast<std::uint32_t>(i));
    png("in/p" + std::to_string(i) + ".png", 40 + static_cast<std::uint32_t>(i));
  }
  RunResult r = imgslim({"in", "-f", "-o", "whole"});
  ASSERT_EQ(r.status, 0) << r.err;
  r = testing_support::run({"/bin/sh", "-c",
                            std::string("find in -type f -print0 | parallel --will-cite -0 --pipe --recend '\\0' -N 4 -j 2 '") +
                                IMGSLIM_BINARY + "' --files-from - -0 -f -o sharded"},
                           dir.path());
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(tree(dir / "sharded"), tree(dir / "whole"));
  EXPECT_EQ(tree(dir / "whole").size(), 12u);
}

}  // namespace

namespace {

// The metadata options reach every file of a run: camera data and GPS only
// with --keep-metadata, the input's times only with -p.
TEST_F(Batch, MetadataOptionsReachTheResults) {
  jpg("in/photo.jpg", 64);
  const RunResult tagged = testing_support::run(
      {"/usr/bin/exiftool", "-q", "-overwrite_original", "-EXIF:Make=Testcam", "-EXIF:GPSLatitude=48.137",
       "-EXIF:GPSLatitudeRef=N", "in/photo.jpg"},
      dir.path());
  ASSERT_EQ(tagged.status, 0) << tagged.err;
  const timespec old_times[2] = {{1'000'000'000, 0}, {1'100'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (dir / "in/photo.jpg").c_str(), old_times, 0), 0);

  const auto tags = [&](const std::string& file) {
    return testing_support::run({"/usr/bin/exiftool", "-s", "-s", "-s", "-Make", "-GPSLatitudeRef", file}, dir.path())
        .out;
  };
  const auto mtime = [&](const std::string& file) { return fs::last_write_time(dir / file); };
  ASSERT_EQ(tags("in/photo.jpg"), "Testcam\nNorth\n");

  const struct {
    std::vector<std::string> options;
    std::string tags;
    bool input_time;
  } cases[] = {
      {{}, "", false},
      {{"--keep-metadata"}, "Testcam\nNorth\n", false},
      {{"-p"}, "", true},
      {{"--keep-metadata", "--preserve"}, "Testcam\nNorth\n", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    const std::string out = "out" + std::to_string(n++);
    std::vector<std::string> args = {"in", "-f", "-o", out};
    args.insert(args.end(), c.options.begin(), c.options.end());
    const RunResult r = imgslim(args);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(tags(out + "/photo.jpg"), c.tags) << out;
    EXPECT_EQ(mtime(out + "/photo.jpg") == mtime("in/photo.jpg"), c.input_time) << out;
  }
}

}  // namespace
