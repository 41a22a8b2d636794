// SPDX-License-Identifier: BSD-3-Clause
// Results written over files that are already there: what the user set on a
// file stays (mode, owner, links), a result over its own input must be
// smaller, and a path whose kind changed is refused before pngquant starts.

#include <compressor/ImageCompressor.hpp>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "codecs/Codecs.hpp"
#include "TestSupport.hpp"

namespace {

namespace fs = std::filesystem;
using compressor::ImageCompressor;
using compressor::Path;
using testing_support::read_bytes;
using testing_support::RunResult;
using testing_support::ScratchDir;
using testing_support::write_bytes;

// A picture with some noise in its low bits: many colours, which pngquant
// makes far smaller.
std::vector<std::uint8_t> noisy_png() {
  compressor::Image image = testing_support::make_picture(128, 96);
  std::uint32_t random = 1;
  for (std::uint8_t& v : image.pixels) v ^= static_cast<std::uint8_t>((random = random * 1103515245u + 12345u) >> 29);
  return testing_support::encode_png(image);
}

struct stat stat_of(const fs::path& path) {
  struct stat st {};
  EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
  return st;
}

class Replace : public testing::Test {
 protected:
  RunResult imgslim(std::vector<std::string> args, std::vector<std::string> prefix = {}) {
    prefix.push_back(IMGSLIM_BINARY);
    args.insert(args.begin(), prefix.begin(), prefix.end());
    return testing_support::run(args, dir.path(), {{"TMPDIR", tmp.path().string()}});
  }
  void TearDown() override { EXPECT_TRUE(fs::is_empty(tmp.path())); }

  // A photo-like JPEG whose re-encoding at quality 30 is smaller and at 95 larger.
  const std::vector<std::uint8_t> photo_q60 =
      testing_support::encode_test_jpeg(testing_support::make_picture(160, 120), 60);
  // A PNG that pngquant makes smaller.
  const std::vector<std::uint8_t> png = noisy_png();
  ScratchDir dir;
  ScratchDir tmp;
};

TEST_F(Replace, KeepsModeAndOwner) {
  write_bytes(dir / "p.jpg", photo_q60);
  write_bytes(dir / "p.png", png);
  for (const char* name : {"p.jpg", "p.png"}) {
    ASSERT_EQ(::chmod((dir / name).c_str(), 0600), 0);
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown((dir / name).c_str(), 1234, 2345), 0);
    }
  }
  for (const char* name : {"p.jpg", "p.png"}) {
    const ino_t before = stat_of(dir / name).st_ino;
    const RunResult r = imgslim({name, "-o", ".", "-f", "-q", "30"});
    EXPECT_EQ(r.status, 0) << r.err;
    const struct stat st = stat_of(dir / name);
    EXPECT_NE(st.st_ino, before) << name << ": not replaced";
    EXPECT_EQ(st.st_mode & 07777, 0600u) << name;
    if (::geteuid() == 0) {
      EXPECT_EQ(st.st_uid, 1234u) << name;
      EXPECT_EQ(st.st_gid, 2345u) << name;
    }
  }
  EXPECT_LT(fs::file_size(dir / "p.jpg"), photo_q60.size());
  EXPECT_LT(fs::file_size(dir / "p.png"), png.size());
  // A WebP that takes the place of its source gets the source's mode.
  write_bytes(dir / "w.jpg", photo_q60);
  ASSERT_EQ(::chmod((dir / "w.jpg").c_str(), 0600), 0);
  RunResult w = imgslim({"w.jpg", "-o", ".", "-f", "-q", "30", "--webp"});
  EXPECT_EQ(w.status, 0) << w.err;
  EXPECT_FALSE(fs::exists(dir / "w.jpg"));
  EXPECT_EQ(stat_of(dir / "w.webp").st_mode & 07777, 0600u);
  // A new file gets what the umask gives.
  const RunResult r = testing_support::run({"/bin/sh", "-c", std::string("umask 027; exec '") + IMGSLIM_BINARY +
                                                                 "' p.jpg -o new.jpg -f -q 30"},
                                           dir.path(), {{"TMPDIR", tmp.path().string()}});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(stat_of(dir / "new.jpg").st_mode & 07777, 0640u);
}

TEST_F(Replace, ThroughASymbolicLinkTheTargetIsReplaced) {
  write_bytes(dir / "in.jpg", photo_q60);
  write_bytes(dir / "in.png", png);
  fs::create_directory(dir / "real");
  for (const char* ext : {".jpg", ".png"}) {
    const std::string name = std::string("old") + ext;
    write_bytes(dir / "real" / name, {1, 2, 3});
    ASSERT_EQ(::chmod((dir / "real" / name).c_str(), 0640), 0);
    fs::create_symlink("real/" + name, dir / ("link" + std::string(ext)));
    // A link to a file not there yet: the file is made.
    fs::create_symlink("real/new" + std::string(ext), dir / ("dangling" + std::string(ext)));
  }
  for (const char* ext : {".jpg", ".png"}) {
    for (const char* link : {"link", "dangling"}) {
      const std::string out = std::string(link) + ext;
      const RunResult r = imgslim({std::string("in") + ext, "-o", out, "-f", "-q", "30"});
      EXPECT_EQ(r.status, 0) << r.err;
      EXPECT_TRUE(fs::is_symlink(dir / out)) << out;
    }
    const std::string old = std::string("real/old") + ext;
    EXPECT_EQ(stat_of(dir / old).st_mode & 07777, 0640u) << old;
    EXPECT_NE(read_bytes(dir / old), (std::vector<std::uint8_t>{1, 2, 3})) << old;
    EXPECT_NO_THROW(compressor::decode_image(read_bytes(dir / old), compressor::Channels::rgb)) << old;
    EXPECT_NO_THROW(compressor::decode_image(read_bytes(dir / "real" / ("new" + std::string(ext))),
                                             compressor::Channels::rgb));
  }
  EXPECT_EQ(testing_support::list_names(dir / "real"),
            (std::vector<std::string>{"new.jpg", "new.png", "old.jpg", "old.png"}));
  EXPECT_EQ(read_bytes(dir / "in.jpg"), photo_q60);
  EXPECT_EQ(read_bytes(dir / "in.png"), png);
}

TEST_F(Replace, OtherHardLinksKeepTheOldContent) {
  // The result is a new file renamed over the name given; a name linked to
  // the old file still reaches the old bytes, so nothing is lost.
  write_bytes(dir / "a.jpg", photo_q60);
  fs::create_hard_link(dir / "a.jpg", dir / "b.jpg");
  const RunResult r = imgslim({"a.jpg", "-o", ".", "-f", "-q", "30"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_LT(fs::file_size(dir / "a.jpg"), photo_q60.size());
  EXPECT_EQ(read_bytes(dir / "b.jpg"), photo_q60);
  EXPECT_EQ(stat_of(dir / "b.jpg").st_nlink, 1u);
}

TEST_F(Replace, AFolderThatCannotBeWrittenIsRefused) {
  // Writing the file in place could leave half of it: refused, file kept.
  // Run as an unprivileged user, for whom the folder's mode counts.
  std::vector<std::string> as_user;
  if (::geteuid() == 0) {
    as_user = {"/usr/bin/setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"};
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0777), 0);
  }
  fs::create_directory(dir / "ro");
  write_bytes(dir / "ro" / "a.jpg", photo_q60);
  ASSERT_EQ(::chmod((dir / "ro" / "a.jpg").c_str(), 0666), 0);
  ASSERT_EQ(::chmod((dir / "ro").c_str(), 0555), 0);
  const RunResult r = imgslim({"ro/a.jpg", "-o", "ro/a.jpg", "-f", "-q", "30"}, as_user);
  ASSERT_EQ(::chmod((dir / "ro").c_str(), 0755), 0);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "SystemError: \"ro/a.jpg\": cannot write: Permission denied\n");
  EXPECT_EQ(testing_support::list_names(dir / "ro"), std::vector<std::string>{"a.jpg"});
  EXPECT_EQ(read_bytes(dir / "ro" / "a.jpg"), photo_q60);

  // The PNG route too, in place and into a folder: a failure, not silence.
  ASSERT_EQ(::chmod((dir / "ro").c_str(), 0755), 0);
  const std::vector<std::uint8_t> png = read_bytes(fs::path(IMGSLIM_SOURCE_DIR) / "samples" / "plasma.png");
  write_bytes(dir / "ro" / "p.png", png);
  ASSERT_EQ(::chmod((dir / "ro" / "p.png").c_str(), 0666), 0);
  ASSERT_EQ(::chmod((dir / "ro").c_str(), 0555), 0);
  const RunResult in_place = imgslim({"ro/p.png", "-o", "ro", "-f"}, as_user);
  const RunResult into = imgslim({"ro/p.png", "-o", "ro"}, as_user);
  ASSERT_EQ(::chmod((dir / "ro").c_str(), 0755), 0);
  EXPECT_EQ(in_place.status, 1);
  EXPECT_EQ(in_place.err, "SystemError: \"ro/p.png\": cannot write: Permission denied\n");
  EXPECT_EQ(into.status, 1);
  EXPECT_TRUE(into.err.starts_with("SystemError: \"ro/p_")) << into.err;
  EXPECT_TRUE(into.err.ends_with("_compressed.png\": cannot write: Permission denied\n")) << into.err;
  EXPECT_EQ(testing_support::list_names(dir / "ro"), (std::vector<std::string>{"a.jpg", "p.png"}));
  EXPECT_EQ(read_bytes(dir / "ro" / "p.png"), png);
}

TEST_F(Replace, OverItsOwnInputAResultMustBeSmaller) {
  write_bytes(dir / "p.jpg", photo_q60);
  // Larger at quality 95: the input stays, silently, as when pngquant declines.
  RunResult r = imgslim({"p.jpg", "-o", ".", "-f", "-q", "95"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(read_bytes(dir / "p.jpg"), photo_q60);
  r = imgslim({"p.jpg", "-o", "p.jpg", "-f", "-q", "95"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(read_bytes(dir / "p.jpg"), photo_q60);
  // Under a new name the result is written whatever its size.
  r = imgslim({"p.jpg", "-o", "big.jpg", "-f", "-q", "95"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_GT(fs::file_size(dir / "big.jpg"), photo_q60.size());
  fs::remove(dir / "big.jpg");
  // With --webp the input, as the result, is converted.
  r = imgslim({"p.jpg", "-o", ".", "-f", "-q", "95", "--webp"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testing_support::list_names(dir.path()), std::vector<std::string>{"p.webp"});
  const compressor::Image webp = compressor::decode_webp(read_bytes(dir / "p.webp"), compressor::Channels::rgb);
  EXPECT_GT(testing_support::psnr(webp, compressor::decode_jpeg(photo_q60)), 30.0);
  // Smaller at quality 30: replaced.
  fs::remove(dir / "p.webp");
  write_bytes(dir / "p.jpg", photo_q60);
  r = imgslim({"p.jpg", "-o", ".", "-f", "-q", "30"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_LT(fs::file_size(dir / "p.jpg"), photo_q60.size());
  EXPECT_EQ(testing_support::list_names(dir.path()), std::vector<std::string>{"p.jpg"});
}

TEST_F(Replace, APathThatIsNoLongerAFileIsRefusedBeforePngquantStarts) {
  // The walk found a regular file; by the PNG step a FIFO has taken its name.
  testing_support::FakePngquant fake;
  ASSERT_EQ(::mkfifo((dir / "a.png").c_str(), 0600), 0);
  try {
    ImageCompressor::_compress_png(Path(dir / "a.png"), false, 80, Path(dir / "out.png"));
    ADD_FAILURE() << "no error";
  } catch (const compressor::CompressError& e) {
    EXPECT_EQ(e.kind(), compressor::ErrorKind::InvalidValue);
    EXPECT_EQ(std::string(e.what()), "\"" + (dir / "a.png").string() + "\": Not a regular file or directory");
  }
  EXPECT_TRUE(fake.arguments().empty());
  EXPECT_EQ(testing_support::list_names(dir.path()), std::vector<std::string>{"a.png"});
  // A regular file there runs pngquant with the arguments as always.
  fs::remove(dir / "a.png");
  write_bytes(dir / "a.png", png);
  ImageCompressor::_compress_png(Path(dir / "a.png"), true, 80, Path(dir / "out.png"));
  EXPECT_EQ(fake.staged_arguments(), (std::vector<std::string>{fake.tool_path(), (dir / "a.png").string(), "--skip-if-larger",
                                                        "-f", "-o", (dir / "out.png").string(), "--quality", "80"}));
}

}  // namespace
