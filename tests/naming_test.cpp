// SPDX-License-Identifier: BSD-3-Clause
#include <compressor/ImageCompressor.hpp>

#include <gtest/gtest.h>

#include <regex>
#include <thread>

#include "Naming.hpp"
#include "TestSupport.hpp"

namespace {

using compressor::Path;
using testing_support::ScratchDir;

// Each input runs a prefix, a time text and a file name together with no separator, so
// "1700000000.5" and "a.png" meet as "1700000000.5a.png". Any change to how these pieces are
// spelled or ordered changes the whole digest.
TEST(Uuid, IsVersion3InTheDnsNamespace) {
  // Reference values from Python's uuid.uuid3(uuid.NAMESPACE_DNS, name).
  EXPECT_EQ(compressor::get_uuid("Velmorant1700000000.5a.png"), "19d4bc81-d345-3bfa-9978-ef96750087a9");
  EXPECT_EQ(compressor::get_uuid("Velmorant1765829422.1234567photo.jpg"), "93320b01-8b63-37cd-bb84-1756b2612612");
  // The name is hashed as its raw UTF-8 bytes: C3 A9 is one accented letter, and another encoding
  // of it would give a different UUID.
  EXPECT_EQ(compressor::get_uuid("Velmorant1700000000.0caf\xC3\xA9.png"), "681b682d-e020-351a-ad46-c7d77cabde56");
}

TEST(TimeText, ShortestDigitsWithAPoint) {
  EXPECT_EQ(compressor::format_time_text(1700000000.0), "1700000000.0");
  EXPECT_EQ(compressor::format_time_text(1700000000.5), "1700000000.5");
  EXPECT_EQ(compressor::format_time_text(1765829422.1234567), "1765829422.1234567");
  // This sum is not the double nearest to 0.3, so it takes 17 significant digits to read back as
  // the same value.
  EXPECT_EQ(compressor::format_time_text(0.1 + 0.2), "0.30000000000000004");
  // Very small and very large values are written out in full, never with an exponent, and a whole
  // number still ends in ".0".
  EXPECT_EQ(compressor::format_time_text(1e-7), "0.0000001");
  EXPECT_EQ(compressor::format_time_text(1e20), "100000000000000000000.0");
}

// Group 1 is the input's stem and group 2 its suffix, which may be empty. Between them, the fixed
// 3 and the [89ab] digit pin the UUID's version and variant.
const std::regex kGenerated(R"(([^/]*)_[0-9a-f]{8}-[0-9a-f]{4}-3[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}_compressed(.*))");

TEST(GenerateOutputPath, NamesBesideTheInput) {
  const Path out = compressor::generate_output_path(Path("dir/My Photo.JPG"));
  EXPECT_EQ(out.parent().str(), "dir");
  std::smatch m;
  // The match results point into this string, so it has to outlive them; a temporary would not.
  const std::string name = out.name();
  ASSERT_TRUE(std::regex_match(name, m, kGenerated)) << name;
  EXPECT_EQ(m[1], "My Photo");
  EXPECT_EQ(m[2], ".JPG");
  EXPECT_EQ(compressor::generate_output_path(Path("bare.png")).parent().str(), ".");
}

TEST(GenerateOutputPath, ClockMakesEachNameNew) {
  const Path first = compressor::generate_output_path(Path("a.png"));
  // Both calls get the same input, so only the time can tell the names apart. Without the pause,
  // two calls could read the same clock value and the test would fail at random.
  std::this_thread::sleep_for(std::chrono::milliseconds(2));
  EXPECT_NE(first, compressor::generate_output_path(Path("a.png")));
}

TEST(GenerateOutputPath, WithOutput) {
  ScratchDir dir;
  const Path root(dir.path());
  std::filesystem::create_directory(dir / "outdir");
  testing_support::write_bytes(dir / "taken.png", {1});

  const Path in_dir = compressor::generate_output_path(Path("x/a.png"), root.join("outdir"));
  EXPECT_EQ(in_dir.parent(), root.join("outdir"));
  EXPECT_TRUE(std::regex_match(in_dir.name(), kGenerated));

  EXPECT_EQ(compressor::generate_output_path(Path("a.png"), root.join("new.png")), root.join("new.png"));
  try {
    // A try block is used because both the kind and the text are checked; the failure after the
    // call catches a return without an error.
    compressor::generate_output_path(Path("a.png"), root.join("taken.png"));
    ADD_FAILURE() << "no error";
  } catch (const compressor::CompressError& e) {
    EXPECT_EQ(e.kind(), compressor::ErrorKind::AlreadyExists);
    EXPECT_EQ(std::string(e.what()), "\"" + root.join("taken.png").str() + "\": already exists");
  }
  // Nothing is created for a missing parent.
  EXPECT_EQ(compressor::generate_output_path(Path("a.png"), root.join("missing/new.png")),
            root.join("missing/new.png"));
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

TEST(OptimizeOutputPath, ByForceAndOutput) {
  ScratchDir dir;
  const Path root(dir.path());
  std::filesystem::create_directory(dir / "outdir");
  testing_support::write_bytes(dir / "taken.png", {1});

  // With force, a folder as output takes the input's own name, and an existing file is accepted as
  // the result's path.
  EXPECT_EQ(compressor::optimize_output_path(Path("x/a.png"), root.join("outdir"), true), root.join("outdir/a.png"));
  EXPECT_EQ(compressor::optimize_output_path(Path("x/a.png"), root.join("taken.png"), true), root.join("taken.png"));
  EXPECT_THROW(compressor::optimize_output_path(Path("x/a.png"), root.join("taken.png"), false),
               compressor::CompressError);
  // Without force the name inside the folder changes with the clock, so only the parent can be
  // compared.
  EXPECT_EQ(compressor::optimize_output_path(Path("x/a.png"), root.join("outdir"), false).parent(),
            root.join("outdir"));
  // With no output given, force makes no difference: both values lead to a generated name beside
  // the input.
  for (const bool force : {false, true}) {
    const Path beside = compressor::optimize_output_path(Path("x/a.png"), std::nullopt, force);
    EXPECT_EQ(beside.parent().str(), "x");
    EXPECT_TRUE(std::regex_match(beside.name(), kGenerated));
  }
}

}  // namespace
