// SPDX-License-Identifier: BSD-3-Clause
// compress_image: input and output checks, directory walks, output naming.

#include <compressor/ImageCompressor.hpp>

#include <gtest/gtest.h>

#include <regex>

#include "TestSupport.hpp"

namespace {

namespace fs = std::filesystem;
using compressor::CompressError;
using compressor::ErrorKind;
using compressor::ImageCompressor;
using compressor::Path;
using compressor::Quality;
using testing_support::FakePngquant;
using testing_support::ScratchDir;

class Driver : public testing::Test {
 protected:
  // Packed, so that a fake pngquant's decline is the file's decline.
  void png(const fs::path& path) {
    testing_support::write_bytes(path, testing_support::packed_png(testing_support::make_picture(32, 24)));
  }
  void jpg(const fs::path& path) {
    testing_support::write_bytes(path, testing_support::encode_test_jpeg(testing_support::make_picture(32, 24)));
  }
  // Runs compress_image and returns the CompressError it raised.
  CompressError failure(const fs::path& fp, std::optional<fs::path> output, bool force = false) {
    // Errors of another type are not caught here and fail the test by themselves. The error is
    // returned by value, since the caught object ends with its handler; a more derived error is
    // cut down to its CompressError part.
    try {
      ImageCompressor::compress_image(Path(fp), force, 80,
                                      output ? std::optional<Path>(Path(*output)) : std::nullopt);
    } catch (const CompressError& e) {
      return e;
    }
    // ADD_FAILURE records the failure but does not leave the function, so a placeholder error
    // still has to be returned. A caller that expects NotFound would match its kind, but the test
    // has failed by then.
    ADD_FAILURE() << "no error";
    return CompressError(ErrorKind::NotFound, "");
  }
  // Existence errors quote the whole path, while the format errors below quote just the file name;
  // use this helper for the former.
  std::string q(const fs::path& p) { return "\"" + p.string() + "\""; }

  ScratchDir dir;
  FakePngquant fake;
};

// Checks a generated name by cutting off the known stem and suffix and matching what is left as a
// whole. For "a" and ".png" the middle must be an underscore, a UUID and "_compressed". The length
// test comes before the subtraction, because stem and suffix may overlap in a short name and the
// unsigned result would wrap.
bool is_generated(const std::string& name, const std::string& stem, const std::string& suffix) {
  // The third group must start with 3, the version digit of a name-based UUID; the variant digit
  // is left open. Being static, the pattern is compiled once for all calls.
  static const std::regex uuid("_[0-9a-f]{8}-[0-9a-f]{4}-3[0-9a-f]{3}-[0-9a-f]{4}-[0-9a-f]{12}_compressed");
  if (!name.starts_with(stem) || !name.ends_with(suffix) || name.size() < stem.size() + suffix.size()) return false;
  return std::regex_match(name.substr(stem.size(), name.size() - stem.size() - suffix.size()), uuid);
}

TEST_F(Driver, MissingInputIsNotFound) {
  const CompressError e = failure(dir / "nope.png", std::nullopt);
  EXPECT_EQ(e.kind(), ErrorKind::NotFound);
  EXPECT_EQ(std::string(e.what()), q(dir / "nope.png") + ": Path or directory does not exist");
}

TEST_F(Driver, BrokenLinkIsMissing) {
  // The link itself exists and just its target does not, so this fails if the input check looks at
  // the link instead of following it.
  fs::create_symlink(dir / "gone.png", dir / "link.png");
  EXPECT_EQ(failure(dir / "link.png", std::nullopt).kind(), ErrorKind::NotFound);
}

TEST_F(Driver, WalksOneLevelInListingOrder) {
  const fs::path photos = dir / "photos";
  fs::create_directories(photos / "sub");
  png(photos / "a.png");
  jpg(photos / "b.JPG");
  // Inside a directory a file with another suffix is passed over silently. Named directly as the
  // input, the same suffix is an error, as OutputFormatErrors shows.
  testing_support::write_bytes(photos / "c.gif", {'G', 'I', 'F'});
  png(photos / "sub" / "d.png");
  ImageCompressor::compress_image(Path(photos));

  std::vector<std::string> names = testing_support::list_names(photos);
  // Six names are the four entries made above plus one result for each of the two images. The size
  // is asserted first because the fixed indexes below depend on it.
  ASSERT_EQ(names.size(), 6u) << testing::PrintToString(names);
  EXPECT_EQ(names[0], "a.png");
  // A result sorts right after its source, because '.' (0x2E) comes before '_' (0x5F).
  EXPECT_TRUE(is_generated(names[1], "a", ".png")) << names[1];
  EXPECT_EQ(names[2], "b.JPG");
  // The result keeps the suffix as the source spells it, capitals included.
  EXPECT_TRUE(is_generated(names[3], "b", ".JPG")) << names[3];
  EXPECT_EQ(names[4], "c.gif");
  EXPECT_EQ(names[5], "sub");
  // The image one level down has gained no result beside it, so the walk does not descend.
  EXPECT_EQ(testing_support::list_names(photos / "sub"), std::vector<std::string>{"d.png"});
}

TEST_F(Driver, NewOutputDirectoryWithParents) {
  png(dir / "a.png");
  // Neither "out" nor "out/new" exists. A path without a suffix is taken as a directory, and its
  // parents are made too.
  ImageCompressor::compress_image(Path(dir / "a.png"), false, 80, Path(dir / "out" / "new"));
  const std::vector<std::string> names = testing_support::list_names(dir / "out" / "new");
  ASSERT_EQ(names.size(), 1u);
  EXPECT_TRUE(is_generated(names[0], "a", ".png"));
}

TEST_F(Driver, WebpOutputBecomesTheMarkedPath) {
  png(dir / "a.png");
  fs::create_directory(dir / "shots");
  ImageCompressor::compress_image(Path(dir / "a.png"), false, 80, Path(dir / "shots" / "res.webp"));
  // A named WebP output gets "_2webp" added to its stem, so res.webp becomes res_2webp.webp. That
  // it is the sole entry also shows that the PNG made on the way was removed.
  EXPECT_EQ(testing_support::list_names(dir / "shots"), std::vector<std::string>{"res_2webp.webp"});
}

TEST_F(Driver, OutputFormatErrors) {
  png(dir / "a.png");
  jpg(dir / "a.jpg");
  testing_support::write_bytes(dir / "a.gif", {'G'});

  // Suffixes are compared as written: .jpeg is refused for a .jpg input although both name the
  // same format.
  CompressError e = failure(dir / "a.jpg", dir / "res.jpeg");
  EXPECT_EQ(e.kind(), ErrorKind::InvalidValue);
  EXPECT_STREQ(e.what(), "Inconsistent output file format with input file format");

  e = failure(dir / "a.png", dir / "res.gif");
  EXPECT_EQ(e.kind(), ErrorKind::InvalidValue);
  EXPECT_STREQ(e.what(), "\"res.gif\": Unsupported output file format");

  // With no output named, the input's own suffix is the one judged, and the message still speaks
  // of the output format.
  e = failure(dir / "a.gif", std::nullopt);
  EXPECT_EQ(e.kind(), ErrorKind::InvalidValue);
  EXPECT_STREQ(e.what(), "\"a.gif\": Unsupported output file format");

  // The output directory is made before the input's suffix is looked at, and stays.
  e = failure(dir / "a.gif", dir / "newdir");
  EXPECT_STREQ(e.what(), "\"a.gif\": Unsupported output file format");
  EXPECT_TRUE(fs::is_directory(dir / "newdir"));
}

TEST_F(Driver, DirectoryInputWithOutputFile) {
  const fs::path photos = dir / "photos";
  fs::create_directory(photos);
  png(photos / "a.png");
  jpg(photos / "b.jpg");

  // The named output fits a.png but not b.jpg, and the call is refused. The listing shows that
  // nothing was added beside the inputs.
  const CompressError e = failure(photos, dir / "x.png");
  EXPECT_STREQ(e.what(), "Inconsistent output file format with input file format");
  EXPECT_EQ(testing_support::list_names(photos), (std::vector<std::string>{"a.png", "b.jpg"}));

  // For a directory input a WebP output name turns into a directory: x.webp gives x_2webp, with
  // one generated name in it for each image.
  ImageCompressor::compress_image(Path(photos), false, 80, Path(dir / "x.webp"));
  const std::vector<std::string> names = testing_support::list_names(dir / "x_2webp");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(is_generated(names[0], "a", ".webp")) << names[0];
  EXPECT_TRUE(is_generated(names[1], "b", ".webp")) << names[1];

  const fs::path empty = dir / "empty";
  fs::create_directory(empty);
  // With no image to convert, the marked directory is not even created.
  ImageCompressor::compress_image(Path(empty), false, 80, Path(dir / "y.webp"));
  EXPECT_FALSE(fs::exists(dir / "y_2webp"));
}

TEST_F(Driver, ForceIntoTheInputsOwnDirectoryReplacesTheInput) {
  jpg(dir / "a.jpg");
  const auto before = testing_support::read_bytes(dir / "a.jpg");
  // The output directory is the input's own. With force the result takes the input's name instead
  // of a generated one, so the listing still holds one file and its bytes have changed.
  ImageCompressor::compress_image(Path(dir / "a.jpg"), true, 60, Path(dir.path()));
  EXPECT_EQ(testing_support::list_names(dir.path()), std::vector<std::string>{"a.jpg"});
  EXPECT_NE(testing_support::read_bytes(dir / "a.jpg"), before);
}

TEST_F(Driver, ExistingOutputNeedsForce) {
  // The input is not an image: the check comes before anything is read.
  testing_support::write_bytes(dir / "a.jpg", {'x'});
  testing_support::write_bytes(dir / "taken.jpg", {'y'});
  const CompressError e = failure(dir / "a.jpg", dir / "taken.jpg");
  EXPECT_EQ(e.kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(std::string(e.what()), q(dir / "taken.jpg") + ": already exists");

  // The one-byte input is replaced by a real JPEG, because with force the call gets past the
  // existence check and has to decode it.
  jpg(dir / "a.jpg");
  ImageCompressor::compress_image(Path(dir / "a.jpg"), true, 80, Path(dir / "taken.jpg"));
  // The file held one byte before, so a larger size proves that it was overwritten.
  EXPECT_GT(fs::file_size(dir / "taken.jpg"), 1u);
}

TEST_F(Driver, WebpOutputIsCheckedOnItsMarkedPath) {
  png(dir / "a.png");
  testing_support::write_bytes(dir / "res.webp", {'w'});
  // The existing res.webp does not block this run, since the result goes to res_2webp.webp.
  ImageCompressor::compress_image(Path(dir / "a.png"), false, 80, Path(dir / "res.webp"));
  EXPECT_TRUE(fs::exists(dir / "res_2webp.webp"));

  testing_support::write_bytes(dir / "res_2webp.png", {'p'});
  // The error names res_2webp.png, the intermediate PNG, although res_2webp.webp is there as well
  // from the first run. A file at the intermediate path would otherwise be lost without force.
  const CompressError e = failure(dir / "a.png", dir / "res.webp");
  EXPECT_EQ(e.kind(), ErrorKind::AlreadyExists);
  EXPECT_EQ(std::string(e.what()), q(dir / "res_2webp.png") + ": already exists");
}

TEST_F(Driver, ForceWithoutOutputStillGeneratesAName) {
  png(dir / "a.png");
  // Force by itself does not mean replacing the input: unless an output is given, a new name is
  // still generated and a.png stays, hence two files.
  ImageCompressor::compress_image(Path(dir / "a.png"), true);
  const std::vector<std::string> names = testing_support::list_names(dir.path());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_TRUE(is_generated(names[1], "a", ".png"));
}

TEST_F(Driver, FirstFailureEndsTheWalk) {
  const fs::path photos = dir / "photos";
  fs::create_directory(photos);
  jpg(photos / "a.jpg");
  jpg(photos / "b.jpg");
  // JPEG takes no quality range, so the first image throws. The error leaves the walk instead of
  // being turned into a warning, and neither image gets a result.
  EXPECT_THROW(ImageCompressor::compress_image(Path(photos), false, compressor::QualityRange{80, 90}),
               CompressError);
  EXPECT_EQ(testing_support::list_names(photos), (std::vector<std::string>{"a.jpg", "b.jpg"}));
}

TEST_F(Driver, PngWithoutResultWarnsAndTheWalkGoesOn) {
  // In this mode the fake gives no result, which is a warning and not an error, unlike the failure
  // in the test above.
  fake.set_mode("none");
  const fs::path photos = dir / "photos";
  fs::create_directory(photos);
  png(photos / "a.png");
  jpg(photos / "b.jpg");
  testing::internal::CaptureStderr();
  ImageCompressor::compress_image(Path(photos));
  EXPECT_NE(testing::internal::GetCapturedStderr().find("Warning: " + q(photos / "a.png")), std::string::npos);
  // Two sources and the result for b.jpg: the walk went on after the warning about a.png.
  EXPECT_EQ(testing_support::list_names(photos).size(), 3u);
}

}  // namespace
