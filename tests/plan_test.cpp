// SPDX-License-Identifier: BSD-3-Clause
// The rules every route shares, run through the program: files the run
// reads or writes are never its report, a result never goes through a link
// into its input, and force replaces results of every route alike.

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "TestSupport.hpp"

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

}  // namespace
