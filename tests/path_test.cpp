// SPDX-License-Identifier: BSD-3-Clause
#include <compressor/Path.hpp>

#include <gtest/gtest.h>

namespace {

using compressor::Path;

// One row of the table: the raw input, then what each accessor must return for it. In each row,
// stem and suffix put together give the name again.
struct PathCase {
  const char* input;
  const char* text;
  const char* name;
  const char* stem;
  const char* suffix;
  const char* parent;
};

class PathComponents : public testing::TestWithParam<PathCase> {};

TEST_P(PathComponents, NormalisesAndSplits) {
  const PathCase& c = GetParam();
  const Path p(c.input);
  EXPECT_EQ(p.str(), c.text);
  EXPECT_EQ(p.name(), c.name);
  EXPECT_EQ(p.stem(), c.stem);
  EXPECT_EQ(p.suffix(), c.suffix);
  EXPECT_EQ(p.parent().str(), c.parent);
}

// Repeated slashes, "." parts and a trailing slash are dropped, but ".." stays, since removing it
// could name another file where a symbolic link is involved. The suffix starts at the last dot,
// unless that dot begins or ends the name: "y.tar.gz" gives ".gz", while ".bashrc" and "name."
// have none. Empty input reads as ".", and "/" is its own parent.
INSTANTIATE_TEST_SUITE_P(
    Table, PathComponents,
    testing::Values(PathCase{"a.png", "a.png", "a.png", "a", ".png", "."},
                    PathCase{"./a.png", "a.png", "a.png", "a", ".png", "."},
                    PathCase{"dir//sub/./a.PNG/", "dir/sub/a.PNG", "a.PNG", "a", ".PNG", "dir/sub"},
                    PathCase{"../x/../y.tar.gz", "../x/../y.tar.gz", "y.tar.gz", "y.tar", ".gz", "../x/.."},
                    PathCase{"/abs/file", "/abs/file", "file", "file", "", "/abs"},
                    PathCase{"/top.jpg", "/top.jpg", "top.jpg", "top", ".jpg", "/"},
                    PathCase{"/", "/", "", "", "", "/"},
                    PathCase{".", ".", "", "", "", "."},
                    PathCase{"", ".", "", "", "", "."},
                    PathCase{"name.", "name.", "name.", "name.", "", "."},
                    PathCase{".bashrc", ".bashrc", ".bashrc", ".bashrc", "", "."},
                    PathCase{"..a", "..a", "..a", ".", ".a", "."},
                    PathCase{"..", "..", "..", "..", "", "."},
                    PathCase{"d/.hidden.png", "d/.hidden.png", ".hidden.png", ".hidden", ".png", "d"},
                    PathCase{"with space/a b.jpeg", "with space/a b.jpeg", "a b.jpeg", "a b", ".jpeg",
                             "with space"}));

TEST(PathJoin, JoinsLikeTheFileSystem) {
  EXPECT_EQ(Path(".").join("b.png").str(), "b.png");
  EXPECT_EQ(Path("a").join("b/").str(), "a/b");
  EXPECT_EQ(Path("/").join("b").str(), "/b");
  // An absolute argument replaces the left side instead of being appended to it.
  EXPECT_EQ(Path("a").join("/abs").str(), "/abs");
  EXPECT_EQ(Path("a/b").join("..").str(), "a/b/..");
}

// The bytes C3 89 are a capital accented letter in UTF-8. They must come back unchanged, so a
// suffix outside ASCII keeps its case.
TEST(PathLower, LowersOnlyAscii) { EXPECT_EQ(compressor::to_lower(".JpEg\xC3\x89"), ".jpeg\xC3\x89"); }

}  // namespace
