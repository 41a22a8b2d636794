// SPDX-License-Identifier: BSD-3-Clause
// Broken and hostile input through every way in (the file steps, the
// directory walk, the bytes call), and faults around it: each ends with a
// clear error or warning, no partial output, no temporary directory left and
// no input changed.

#include <compressor/ImageCompressor.hpp>

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <regex>

#include "codecs/Codecs.hpp"
#include "codecs/Formats.hpp"
#include "Crafted.hpp"
#include "TestSupport.hpp"

namespace {

namespace fs = std::filesystem;
using compressor::ImageCompressor;
using compressor::ImageError;
using compressor::Path;
using testing_support::FakePngquant;
using testing_support::RunResult;
using testing_support::ScratchDir;

const std::string kNotGenerated =
    "The compressed image file was not generated successfully. It may no longer be compressible or no longer exist";

std::string warning_for(const std::string& path) { return "Warning: \"" + path + "\": " + kNotGenerated + "\n"; }

std::size_t count_of(const std::string& text, const std::string& piece) {
  std::size_t n = 0;
  for (std::size_t pos = text.find(piece); pos != std::string::npos; pos = text.find(piece, pos + 1)) ++n;
  return n;
}

// Every case runs in a scratch directory with a private temporary location,
// which must be empty afterwards.
class Hostile : public testing::Test {
 protected:
  void TearDown() override {
    EXPECT_TRUE(fs::is_empty(tmp.path())) << testing::PrintToString(testing_support::list_names(tmp.path()));
  }
  // Runs the program in the scratch directory, after `wrapper` if given.
  RunResult imgslim(std::vector<std::string> args, std::vector<std::string> wrapper = {}) {
    wrapper.push_back(IMGSLIM_BINARY);
    args.insert(args.begin(), wrapper.begin(), wrapper.end());
    return testing_support::run(args, dir.path(), {{"TMPDIR", tmp.path().string()}});
  }
  // The JPEG step on `bytes` saved as `name`: its error text. No output is
  // left and the input is unchanged.
  std::string jpeg_step_error(const std::vector<std::uint8_t>& bytes, const std::string& name) {
    const fs::path in = dir / name;
    testing_support::write_bytes(in, bytes);
    std::string what = "no error";
    try {
      ImageCompressor::_compress_jpg(Path(in), false, 80, Path(dir / "out.jpg"));
    } catch (const ImageError& e) {
      what = e.what();
    }
    EXPECT_EQ(testing_support::read_bytes(in), bytes);
    EXPECT_EQ(testing_support::list_names(dir.path()), std::vector<std::string>{name});
    fs::remove(in);
    return what;
  }
  // The bytes call in both formats: the one error text they share.
  std::string bytes_error(const std::vector<std::uint8_t>& bytes) {
    std::string what[2] = {"no error", "no error"};
    for (int i = 0; i < 2; ++i) {
      try {
        ImageCompressor::compress_image_from_bytes(bytes, 80, i == 0 ? "JPEG" : "PNG");
      } catch (const ImageError& e) {
        what[i] = e.what();
      }
    }
    EXPECT_EQ(what[0], what[1]);
    return what[0];
  }
  // pngquant on `bytes` saved as `name`: what it printed; no output is left.
  std::string pngquant_step_output(const std::vector<std::uint8_t>& bytes, const std::string& name) {
    const fs::path in = dir / name;
    testing_support::write_bytes(in, bytes);
    testing::internal::CaptureStderr();
    std::string failure;
    try {
      ImageCompressor::_compress_png(Path(in), false, 80, Path(dir / "out.png"));
    } catch (const compressor::ToolError& e) {
      failure = std::string("ToolError: ") + e.what() + "\n";
    }
    const std::string err = testing::internal::GetCapturedStderr() + failure;
    EXPECT_EQ(testing_support::read_bytes(in), bytes);
    EXPECT_EQ(testing_support::list_names(dir.path()), std::vector<std::string>{name});
    fs::remove(in);
    return err;
  }
  std::string q(const fs::path& p) { return "\"" + p.string() + "\""; }
  // pngquant's failure on the file, with its status and its message.
  bool refused_by_pngquant(const std::string& output, const fs::path& in) {
    const bool refused = output.starts_with("ToolError: " + q(in) + ": pngquant failed (exit status ") &&
                         output.find("): error: ") != std::string::npos && count_of(output, "\n") == 1;
    if (!refused) ADD_FAILURE() << output;
    return refused;
  }

  ScratchDir dir;
  ScratchDir tmp;
  testing_support::EnvOverride tmpdir{"TMPDIR", tmp.path().string()};
};

// The corrupt PngSuite files and the PNG crashers, with the refusal each
// gets from our decoder.
struct Corrupt {
  const char* folder;
  const char* name;
  const char* refusal;
};

// Test names and failure messages show the case by its name.
void PrintTo(const Corrupt& c, std::ostream* out) { *out << c.name; }

const Corrupt kCorrupt[] = {
    {"pngsuite", "xc1n0g08", "png decode: spng_get_ihdr: invalid color type"},
    {"pngsuite", "xc9n2c08", "png decode: spng_get_ihdr: invalid color type"},
    {"pngsuite", "xcrn0g04", "decode: not a PNG, JPEG, WebP, AVIF, HEIC, JPEG XL, GIF or TIFF image"},
    {"pngsuite", "xcsn0g01", "png decode: spng_decode_chunks: invalid chunk checksum"},
    {"pngsuite", "xd0n2c08", "png decode: spng_get_ihdr: invalid bit depth"},
    {"pngsuite", "xd3n2c08", "png decode: spng_get_ihdr: invalid bit depth"},
    {"pngsuite", "xd9n2c08", "png decode: spng_get_ihdr: invalid bit depth"},
    {"pngsuite", "xdtn0g01", "png decode: spng_decode_image: invalid chunk position"},
    {"pngsuite", "xhdn0g08", "png decode: spng_decode_image: invalid chunk checksum"},
    {"pngsuite", "xlfn0g04", "decode: not a PNG, JPEG, WebP, AVIF, HEIC, JPEG XL, GIF or TIFF image"},
    {"pngsuite", "xs1n0g01", "decode: not a PNG, JPEG, WebP, AVIF, HEIC, JPEG XL, GIF or TIFF image"},
    {"pngsuite", "xs2n0g01", "decode: not a PNG, JPEG, WebP, AVIF, HEIC, JPEG XL, GIF or TIFF image"},
    {"pngsuite", "xs4n0g01", "decode: not a PNG, JPEG, WebP, AVIF, HEIC, JPEG XL, GIF or TIFF image"},
    {"pngsuite", "xs7n0g01", "decode: not a PNG, JPEG, WebP, AVIF, HEIC, JPEG XL, GIF or TIFF image"},
    {"png-crashers", "bad_iCCP", "png decode: spng_decode_image: invalid chunk checksum"},
    {"png-crashers", "badadler", "png decode: spng_decode_image: IDAT stream error"},
    {"png-crashers", "badcrc", "png decode: spng_decode_chunks: invalid chunk checksum"},
    {"png-crashers", "empty_ancillary_chunks", "png decode: spng_decode_image: reached chunk/cache limits"},
    {"png-crashers", "huge_IDAT", "png decode: spng_decode_image: end of stream"},
    {"png-crashers", "huge_bKGD_chunk", "png decode: spng_decode_image: end of stream"},
    {"png-crashers", "huge_cHRM_chunk", "png decode: spng_decode_image: end of stream"},
    {"png-crashers", "huge_eXIf_chunk", "png decode: spng_decode_image: reached chunk/cache limits"},
    {"png-crashers", "huge_gAMA_chunk", "png decode: spng_decode_image: end of stream"},
    {"png-crashers", "huge_hIST_chunk", "png decode: spng_decode_image: end of stream"},
    {"png-crashers", "huge_iCCP_chunk", "png decode: spng_decode_image: end of stream"},
    {"png-crashers", "huge_iTXt_chunk", "png decode: spng_decode_image: end of stream"},
    {"png-crashers", "huge_juNK_unsafe_to_copy", "png decode: spng_decode_image: end of stream"},
    {"png-crashers", "huge_juNk_safe_to_copy", "png decode: spng_decode_image: end of stream"},
    {"png-crashers", "huge_pCAL_chunk", "png decode: spng_decode_image: end of stream"},
    {"png-crashers", "huge_pHYs_chunk", "png decode: spng_decode_image: end of stream"},
    {"png-crashers", "huge_sCAL_chunk", "png decode: spng_decode_image: end of stream"},
    {"png-crashers", "huge_sPLT_chunk", "png decode: spng_decode_image: reached chunk/cache limits"},
    {"png-crashers", "huge_sRGB_chunk", "png decode: spng_decode_image: end of stream"},
    {"png-crashers", "huge_sTER_chunk", "png decode: spng_decode_image: end of stream"},
    {"png-crashers", "huge_tEXt_chunk", "png decode: spng_decode_image: end of stream"},
    {"png-crashers", "huge_tIME_chunk", "png decode: spng_decode_image: end of stream"},
    {"png-crashers", "huge_zTXt_chunk", "png decode: spng_decode_image: end of stream"},
    {"png-crashers", "invalid_gray_alpha_sbit", "png decode: spng_decode_image: end of stream"},
    {"png-crashers", "missing_plte", "png decode: spng_decode_image: missing PLTE for indexed image"},
    {"png-crashers", "zero_gama", "png decode: spng_decode_image: end of stream"},
    {"png-crashers", "zero_width", "png decode: spng_get_ihdr: invalid image width"},
};

class CorruptPng : public Hostile, public testing::WithParamInterface<Corrupt> {};

TEST_P(CorruptPng, IsRefusedByEveryWayIn) {
  const fs::path file = testing_support::corpus_dir() / GetParam().folder / (std::string(GetParam().name) + ".png");
  ASSERT_TRUE(fs::exists(file)) << file << " is missing";
  const std::vector<std::uint8_t> bytes = testing_support::read_bytes(file);
  EXPECT_EQ(jpeg_step_error(bytes, "in.jpg"), q(dir / "in.jpg") + ": " + GetParam().refusal);
  EXPECT_EQ(bytes_error(bytes), GetParam().refusal);
  EXPECT_TRUE(refused_by_pngquant(pngquant_step_output(bytes, "in.png"), dir / "in.png"));
}

INSTANTIATE_TEST_SUITE_P(Corpus, CorruptPng, testing::ValuesIn(kCorrupt),
                         [](const auto& c) { return std::string(c.param.name); });

// Inputs that the decoders once took, or took with undefined behaviour.
TEST_F(Hostile, RegressionFilesAreRefused) {
  const std::pair<const char*, const char*> cases[] = {
      {"idat-crc.png", "png decode: spng_decode_chunks: invalid chunk checksum"},
      {"no-iend.png", "png decode: spng_decode_chunks: end of stream"},
      // A scan naming Huffman table 9: refused before the table is looked up.
      {"huffman-table-number.jpg", "jpeg decode: Huffman table 0x09 was not defined"},
      // Arithmetic-coded progressive scans: negative values shifted left.
      {"arithmetic-negative-shift.jpg", "jpeg decode: Corrupt JPEG data: bad arithmetic code"},
  };
  for (const auto& [name, refusal] : cases) {
    const std::vector<std::uint8_t> bytes =
        testing_support::read_bytes(fs::path(IMGSLIM_TEST_DATA) / "regressions" / name);
    EXPECT_EQ(jpeg_step_error(bytes, "in.jpg"), q(dir / "in.jpg") + ": " + refusal);
    EXPECT_EQ(bytes_error(bytes), refusal);
    EXPECT_TRUE(refused_by_pngquant(pngquant_step_output(bytes, "in.png"), dir / "in.png"));
  }
}

TEST_F(Hostile, CorruptPngsInADirectoryWalk) {
  // pngquant's refusal of a PNG is a failure, as the decoder's of a JPEG:
  // the first ends the walk, and with -k each is counted.
  fs::create_directory(dir / "png");
  fs::create_directory(dir / "jpg");
  for (const Corrupt& c : kCorrupt) {
    const fs::path file = testing_support::corpus_dir() / c.folder / (std::string(c.name) + ".png");
    fs::copy_file(file, dir / "png" / (std::string(c.name) + ".png"));
    fs::copy_file(file, dir / "jpg" / (std::string(c.name) + ".jpg"));
  }
  const RunResult png = imgslim({"png"});
  EXPECT_EQ(png.status, 1);
  EXPECT_TRUE(png.err.starts_with("ToolError: \"png/")) << png.err;
  EXPECT_EQ(count_of(png.err, "\n"), 1u) << png.err;
  const RunResult all = imgslim({"-k", "png"});
  EXPECT_EQ(all.status, 1);
  EXPECT_EQ(count_of(all.err, "ToolError: \"png/"), std::size(kCorrupt)) << all.err;
  EXPECT_TRUE(all.err.ends_with("Failed: " + std::to_string(std::size(kCorrupt)) + " of " +
                                std::to_string(std::size(kCorrupt)) + " files\n"))
      << all.err;
  EXPECT_EQ(testing_support::list_names(dir / "png").size(), std::size(kCorrupt));

  const RunResult jpg = imgslim({"jpg"});
  EXPECT_EQ(jpg.status, 1);
  EXPECT_TRUE(jpg.err.starts_with("ImageError: \"jpg/")) << jpg.err;
  EXPECT_EQ(count_of(jpg.err, "\n"), 1u) << jpg.err;
  EXPECT_EQ(testing_support::list_names(dir / "jpg").size(), std::size(kCorrupt));
}

// Truncated and bit-flipped copies of good images of each kind, through the
// bytes call: each is decoded or refused with an ImageError, never anything
// else. Truncation is refused, except a cut into the final CRC of a PNG,
// where every pixel and checksum before it is whole (spng takes IEND
// without its CRC). PNG flips are made twice: as they are (the CRC catches
// them) and with the CRC mended, so the flip reaches zlib and the filters.
TEST_F(Hostile, TruncatedAndBitFlippedImages) {
  const fs::path data = IMGSLIM_TEST_DATA;
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> seeds;
  for (const char* name : {"jpeg/progressive.jpg", "jpeg/arithmetic.jpg", "jpeg/restart.jpg", "jpeg/sample411.jpg",
                           "jpeg/grey.jpg", "jpeg/cmyk.jpg", "jpeg/ycck.jpg", "basi3p08.png", "basn0g16.png",
                           "basn6a08.png", "basn3p01.png"}) {
    seeds.emplace_back(name, testing_support::read_bytes(data / name));
  }
  seeds.emplace_back("lossy.webp", compressor::encode_as(compressor::ImageFormat::webp, testing_support::make_picture(40, 30), compressor::kWebpConversion).bytes);
  seeds.emplace_back("alpha.webp", compressor::encode_as(compressor::ImageFormat::webp, testing_support::make_picture(40, 30, 4), compressor::kWebpConversion).bytes);

  std::map<std::string, int> outcomes;
  const auto attempt = [&](const std::string& kind, const std::vector<std::uint8_t>& bytes) {
    try {
      const std::vector<std::uint8_t> out = ImageCompressor::compress_image_from_bytes(bytes);
      compressor::decode_jpeg(out);
      ++outcomes[kind + " decoded"];
      return true;
    } catch (const ImageError&) {
      ++outcomes[kind + " refused"];
      return false;
    }
  };

  std::uint32_t random = 12345;
  const auto next = [&random] { return random = random * 1103515245u + 12345u; };
  for (const auto& [name, bytes] : seeds) {
    const bool png = name.ends_with(".png");
    const std::size_t step = std::max<std::size_t>(1, bytes.size() / 97);
    for (std::size_t size = 0; size < bytes.size(); size += step) {
      const bool decoded = attempt("truncated", {bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(size)});
      EXPECT_FALSE(decoded && !(png && size + 4 >= bytes.size())) << name << " cut to " << size << " bytes";
    }
    for (int i = 0; i < 300; ++i) {
      std::vector<std::uint8_t> flipped = bytes;
      const std::size_t at = next() % flipped.size();
      flipped[at] ^= static_cast<std::uint8_t>(1u << (next() % 8));
      attempt("flipped", flipped);
      if (!png || at < 8) continue;
      // Mend the CRC of the chunk that holds the flipped byte.
      std::size_t pos = 8;
      while (pos + 12 <= bytes.size()) {
        const std::size_t length = std::size_t{bytes[pos]} << 24 | std::size_t{bytes[pos + 1]} << 16 |
                                   std::size_t{bytes[pos + 2]} << 8 | bytes[pos + 3];
        if (at >= pos + 8 && at < pos + 8 + length) {
          const std::uint32_t crc =
              static_cast<std::uint32_t>(crc32(0, flipped.data() + pos + 4, static_cast<uInt>(length + 4)));
          for (int b = 0; b < 4; ++b) flipped[pos + 8 + length + b] = static_cast<std::uint8_t>(crc >> (24 - 8 * b));
          attempt("flipped, CRC mended", flipped);
          break;
        }
        pos += 12 + length;
      }
    }
  }
  int total = 0;
  for (const auto& [kind, n] : outcomes) {
    std::printf("  %-28s %d\n", kind.c_str(), n);
    total += n;
  }
  std::printf("  %-28s %d\n", "bad inputs tried", total);
}

// Where the entropy-coded data of a baseline JPEG's only scan begins (just
// after its SOS segment) and where it ends (its EOI marker, the last two bytes).
struct Scan {
  std::size_t sos = 0;
  std::size_t data = 0;
  std::size_t end = 0;
};
Scan first_scan(const std::vector<std::uint8_t>& jpeg) {
  std::size_t pos = 2;
  while (pos + 4 <= jpeg.size() && jpeg[pos] == 0xFF) {
    const std::size_t length = std::size_t{jpeg[pos + 2]} << 8 | jpeg[pos + 3];
    if (jpeg[pos + 1] == 0xDA) return {pos, pos + 2 + length, jpeg.size() - 2};
    pos += 2 + length;
  }
  throw std::runtime_error("first_scan: no SOS");
}

std::vector<std::uint8_t> inserted(std::vector<std::uint8_t> bytes, std::size_t at,
                                   std::initializer_list<std::uint8_t> piece) {
  bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), piece);
  return bytes;
}

// libjpeg's warnings, each from a crafted file: "" where every pixel is what
// the clean file holds, so the file goes through; the refusal otherwise.
struct JpegDamage {
  const char* name;
  const char* file;
  std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>&)> damage;
  const char* refusal;
};

void PrintTo(const JpegDamage& d, std::ostream* out) { *out << d.name; }

std::vector<JpegDamage> jpeg_damages() {
  return {
      {"stray_bytes_before_scan", "sample420.jpg",
       [](const auto& b) { return inserted(b, first_scan(b).sos, {1, 2, 3}); }, ""},
      {"stray_bytes_before_end", "sample420.jpg",
       [](const auto& b) { return inserted(b, first_scan(b).end, {0x55, 0x55, 0x55}); }, ""},
      {"stray_bytes_before_restart", "restart.jpg",
       [](const auto& b) {
         const Scan scan = first_scan(b);
         for (std::size_t at = scan.data; at + 1 < scan.end; ++at) {
           if (b[at] == 0xFF && b[at + 1] == 0xD0) return inserted(b, at, {0x55, 0x55});
         }
         throw std::runtime_error("no RST0");
       },
       ""},
      {"premature_end", "sample420.jpg",
       [](const auto& b) {
         const Scan scan = first_scan(b);
         const auto half = static_cast<std::ptrdiff_t>((scan.data + scan.end) / 2);
         return std::vector<std::uint8_t>(b.begin(), b.begin() + half);
       },
       "jpeg decode: Premature end of JPEG file"},
      {"bad_huffman_code", "sample420.jpg",
       [](const auto& b) {
         std::vector<std::uint8_t> out = b;
         const Scan scan = first_scan(b);
         // Stuffed 0xFF bytes: runs of one bits that no Huffman code has.
         for (std::size_t i = 0; i < 8; i += 2) {
           out[(scan.data + scan.end) / 2 + i] = 0xFF;
           out[(scan.data + scan.end) / 2 + i + 1] = 0x00;
         }
         return out;
       },
       "jpeg decode: Corrupt JPEG data: bad Huffman code"},
      {"marker_inside_data", "sample420.jpg",
       [](const auto& b) {
         const Scan scan = first_scan(b);
         return inserted(b, (scan.data + scan.end) / 2, {0xFF, 0xD4});
       },
       "jpeg decode: Corrupt JPEG data: premature end of data segment"},
      {"restart_out_of_order", "restart.jpg",
       [](const auto& b) {
         std::vector<std::uint8_t> out = b;
         const Scan scan = first_scan(b);
         for (std::size_t at = scan.data; at + 1 < scan.end; ++at) {
           if (b[at] == 0xFF && b[at + 1] == 0xD1) {
             out[at + 1] = 0xD5;
             return out;
           }
         }
         throw std::runtime_error("no RST1");
       },
       "jpeg decode: Corrupt JPEG data: found marker 0xd5 instead of RST1"},
  };
}

class JpegWarnings : public Hostile, public testing::WithParamInterface<JpegDamage> {};

TEST_P(JpegWarnings, PassOnlyWhenThePixelsAreWhole) {
  const JpegDamage& d = GetParam();
  const std::vector<std::uint8_t> clean = testing_support::read_bytes(fs::path(IMGSLIM_TEST_DATA) / "jpeg" / d.file);
  const std::vector<std::uint8_t> bytes = d.damage(clean);
  ASSERT_NE(bytes, clean);
  if (*d.refusal == '\0') {
    const compressor::Image expected = compressor::decode_jpeg(clean);
    compressor::Image got;
    ASSERT_NO_THROW(got = compressor::decode_jpeg(bytes));
    EXPECT_EQ(got.pixels, expected.pixels);
    // And the file step writes its result.
    testing_support::write_bytes(dir / "in.jpg", bytes);
    ImageCompressor::_compress_jpg(Path(dir / "in.jpg"), true, 80, Path(dir / "out.jpg"));
    EXPECT_EQ(compressor::decode_jpeg(testing_support::read_bytes(dir / "out.jpg")).width, expected.width);
  } else {
    EXPECT_EQ(jpeg_step_error(bytes, "in.jpg"), q(dir / "in.jpg") + ": " + d.refusal);
    EXPECT_EQ(bytes_error(bytes), d.refusal);
  }
}

INSTANTIATE_TEST_SUITE_P(Crafted, JpegWarnings, testing::ValuesIn(jpeg_damages()),
                         [](const auto& c) { return std::string(c.param.name); });

TEST_F(Hostile, StrayBytesDoNotStopAWalk) {
  const std::vector<std::uint8_t> clean =
      testing_support::read_bytes(fs::path(IMGSLIM_TEST_DATA) / "jpeg" / "sample420.jpg");
  testing_support::write_bytes(dir / "a.jpg", inserted(clean, first_scan(clean).sos, {1, 2, 3}));
  testing_support::write_bytes(dir / "b.jpg", clean);
  const RunResult r = imgslim({"."});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  const std::vector<std::string> names = testing_support::list_names(dir.path());
  ASSERT_EQ(names.size(), 4u);
  EXPECT_TRUE(names[1].starts_with("a_") && names[1].ends_with("_compressed.jpg")) << names[1];
  EXPECT_TRUE(names[3].starts_with("b_") && names[3].ends_with("_compressed.jpg")) << names[3];
}

TEST_F(Hostile, BrokenFilesThroughTheCommand) {
  const fs::path data = IMGSLIM_TEST_DATA;
  const std::vector<std::uint8_t> jpeg = testing_support::read_bytes(data / "jpeg/sample420.jpg");
  const std::vector<std::uint8_t> png = testing_support::read_bytes(data / "basi3p08.png");
  std::vector<std::uint8_t> flipped = jpeg;
  flipped[822] ^= 0x10;  // in the entropy-coded data
  testing_support::write_bytes(dir / "empty.jpg", {});
  testing_support::write_bytes(dir / "cut.jpg", {jpeg.begin(), jpeg.begin() + 700});
  testing_support::write_bytes(dir / "flipped.jpg", flipped);
  testing_support::write_bytes(dir / "empty.png", {});
  testing_support::write_bytes(dir / "cut.png", {png.begin(), png.begin() + 700});
  const std::vector<std::string> before = testing_support::list_names(dir.path());
  std::map<std::string, std::vector<std::uint8_t>> contents;
  for (const std::string& name : before) contents[name] = testing_support::read_bytes(dir / name);

  const std::pair<const char*, const char*> jpeg_cases[] = {
      {"empty.jpg", "ImageError: \"empty.jpg\": decode: empty file\n"},
      {"cut.jpg", "ImageError: \"cut.jpg\": jpeg decode: Premature end of JPEG file\n"},
      {"flipped.jpg",
       "ImageError: \"flipped.jpg\": jpeg decode: Corrupt JPEG data: premature end of data segment\n"},
  };
  for (const auto& [name, line] : jpeg_cases) {
    for (const char* webp : {"", "--webp"}) {
      std::vector<std::string> args = {name};
      if (*webp != '\0') args.push_back(webp);
      const RunResult r = imgslim(args);
      EXPECT_EQ(r.status, 1) << name;
      EXPECT_EQ(r.err, line);
    }
  }
  for (const char* name : {"empty.png", "cut.png"}) {
    const RunResult r = imgslim({name, "--webp"});
    EXPECT_EQ(r.status, 1) << name;
    // A failure with pngquant's status and its own words.
    EXPECT_EQ(r.err, "ToolError: \"" + std::string(name) +
                         "\": pngquant failed (exit status 25): error: Read error (libpng failed): error: cannot "
                         "decode image " + name + "\n");
  }
  EXPECT_EQ(testing_support::list_names(dir.path()), before);
  for (const auto& [name, bytes] : contents) EXPECT_EQ(testing_support::read_bytes(dir / name), bytes) << name;
  EXPECT_EQ(bytes_error({}), "decode: empty file");
}

TEST_F(Hostile, DirectoriesNamedLikeImages) {
  // Given as the input, a directory is walked whatever its name.
  fs::create_directory(dir / "a.png");
  testing_support::write_bytes(dir / "a.png" / "b.jpg",
                               testing_support::encode_test_jpeg(testing_support::make_picture(40, 30)));
  RunResult r = imgslim({"a.png"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testing_support::list_names(dir / "a.png").size(), 2u);

  // Inside a walk it is skipped, and as an output it is the output directory.
  fs::create_directory(dir / "c.jpg");
  r = imgslim({".", "-o", "c.jpg"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testing_support::list_names(dir / "c.jpg").size(), 0u);
  r = imgslim({"a.png/b.jpg", "-o", "c.jpg"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testing_support::list_names(dir / "c.jpg").size(), 1u);

  // The file steps themselves refuse it.
  try {
    ImageCompressor::_compress_jpg(Path(dir / "c.jpg"), false, 80, Path(dir / "out.jpg"));
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()), q(dir / "c.jpg") + ": cannot read: Is a directory");
  }
  try {
    ImageCompressor::_compress_png(Path(dir / "a.png"), false, 80, Path(dir / "out.png"));
    ADD_FAILURE() << "no error";
  } catch (const std::system_error& e) {
    EXPECT_EQ(std::string(e.what()), q(dir / "a.png") + ": cannot read: Is a directory");
  }
  EXPECT_EQ(testing_support::list_names(dir.path()), (std::vector<std::string>{"a.png", "c.jpg"}));
}

TEST_F(Hostile, UnreadableFiles) {
  // Root reads any file whatever its mode; without the capabilities that
  // allow that, the mode holds. The command then runs through setpriv.
  std::vector<std::string> wrapper;
  if (::geteuid() == 0) wrapper = {"/usr/bin/setpriv", "--bounding-set=-dac_override,-dac_read_search"};
  const std::vector<std::uint8_t> jpeg = testing_support::encode_test_jpeg(testing_support::make_picture(40, 30));
  testing_support::write_bytes(dir / "secret.jpg", jpeg);
  testing_support::write_bytes(dir / "secret.png", testing_support::encode_png(testing_support::make_picture(40, 30)));
  fs::permissions(dir / "secret.jpg", fs::perms::none);
  fs::permissions(dir / "secret.png", fs::perms::none);
  RunResult r = imgslim({"secret.jpg"}, wrapper);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "SystemError: \"secret.jpg\": cannot open: Permission denied\n");
  r = imgslim({"secret.png"}, wrapper);
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "SystemError: \"secret.png\": cannot open: Permission denied\n");
  EXPECT_EQ(testing_support::list_names(dir.path()), (std::vector<std::string>{"secret.jpg", "secret.png"}));
  fs::permissions(dir / "secret.jpg", fs::perms::owner_read);
  EXPECT_EQ(testing_support::read_bytes(dir / "secret.jpg"), jpeg);
}

TEST_F(Hostile, SymbolicLinkLoops) {
  fs::create_symlink("loop2.jpg", dir / "loop.jpg");
  fs::create_symlink("loop.jpg", dir / "loop2.jpg");
  fs::create_symlink("self", dir / "self");
  RunResult r = imgslim({"loop.jpg"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "NotFound: \"loop.jpg\": Path or directory does not exist\n");

  testing_support::write_bytes(dir / "a.jpg", testing_support::encode_test_jpeg(testing_support::make_picture(40, 30)));
  r = imgslim({"a.jpg", "-o", "self"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "SystemError: \"self\": cannot create directory: Too many levels of symbolic links\n");
  // A walk passes the loops by.
  r = imgslim({"."});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(testing_support::list_names(dir.path()).size(), 5u);
}

TEST_F(Hostile, PipesAndDevicesAreRefusedWithoutWaiting) {
  // A FIFO with no writer would block any open; /dev/zero never ends.
  ASSERT_EQ(::mkfifo((dir / "fifo.jpg").c_str(), 0600), 0);
  ASSERT_EQ(::mkfifo((dir / "fifo.png").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", dir / "zero.jpg");
  for (const char* name : {"fifo.jpg", "fifo.png", "zero.jpg"}) {
    const RunResult r = imgslim({name}, {"/usr/bin/timeout", "30"});
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.err, "InvalidValue: \"" + std::string(name) + "\": Not a regular file or directory\n");
  }
  // The JPEG step itself, in a child whose memory is bounded should it read on.
  const std::size_t margin = testing_support::kAddressSanitizer ? 0 : std::size_t{256} << 20;
  const testing_support::ChildOutcome child = testing_support::in_child(
      [&] {
        try {
          ImageCompressor::_compress_jpg(Path(dir / "zero.jpg"), false, 80, Path(dir / "out.jpg"));
        } catch (const std::system_error& e) {
          return std::string(e.what());
        }
        return std::string("no error");
      },
      margin);
  EXPECT_EQ(child.message, q(dir / "zero.jpg") + ": not a regular file: Invalid argument");
  // A walk passes them by.
  testing_support::write_bytes(dir / "a.jpg", testing_support::encode_test_jpeg(testing_support::make_picture(40, 30)));
  const RunResult r = imgslim({"."}, {"/usr/bin/timeout", "30"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testing_support::list_names(dir.path()).size(), 5u);
}

TEST_F(Hostile, FilesVanishingDuringAWalk) {
  // The first PNG's pngquant deletes every PNG: that one gets a warning, the
  // others are gone before their turn and passed by; the JPEG is done.
  FakePngquant fake("vanish");
  fs::create_directory(dir / "photos");
  const std::vector<std::uint8_t> png = testing_support::packed_png(testing_support::make_picture(20, 20));
  for (const char* name : {"a.png", "b.png", "c.png"}) testing_support::write_bytes(dir / "photos" / name, png);
  testing_support::write_bytes(dir / "photos" / "d.jpg",
                               testing_support::encode_test_jpeg(testing_support::make_picture(20, 20)));
  testing::internal::CaptureStderr();
  ImageCompressor::compress_image(Path(dir / "photos"));
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_EQ(count_of(err, "Warning: "), 1u) << err;
  EXPECT_TRUE(err.ends_with("\": " + kNotGenerated + "\n")) << err;
  const std::vector<std::string> names = testing_support::list_names(dir / "photos");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "d.jpg");
  EXPECT_TRUE(names[1].starts_with("d_") && names[1].ends_with("_compressed.jpg")) << names[1];
}

// Tiny files whose headers claim more pixels than the limit: refused before
// the pixel buffer is allocated, so a child limited to 32 MB more address
// space than it starts with refuses them the same way.
struct Bomb {
  const char* name;
  std::vector<std::uint8_t> bytes;
  const char* refusal;
};

// Test names and failure messages show the case by its name.
void PrintTo(const Bomb& b, std::ostream* out) { *out << b.name; }

std::vector<Bomb> bombs() {
  return {
      {"png", testing_support::png_claiming(100000, 100000),
       "png decode: image of 100000x100000 pixels exceeds the limit of 178956970 pixels"},
      {"jpeg", testing_support::jpeg_claiming(65000, 65000),
       "jpeg decode: image of 65000x65000 pixels exceeds the limit of 178956970 pixels"},
      {"progressive_jpeg", testing_support::jpeg_claiming(65500, 65500, true),
       "jpeg decode: image of 65500x65500 pixels exceeds the limit of 178956970 pixels"},
      {"webp", testing_support::webp_claiming(16384, 16384),
       "webp decode: image of 16384x16384 pixels exceeds the limit of 178956970 pixels"},
      // libwebp itself refuses a canvas this large.
      {"webp_canvas", testing_support::webp_canvas_claiming(1 << 24, 1 << 24), "webp decode: invalid WebP header"},
  };
}

class DimensionBomb : public Hostile, public testing::WithParamInterface<Bomb> {};

TEST_P(DimensionBomb, IsRefusedBeforeAllocating) {
  const Bomb& bomb = GetParam();
  ASSERT_LT(bomb.bytes.size(), 2000u);
  const std::size_t margin = testing_support::kAddressSanitizer ? 0 : std::size_t{32} << 20;
  const testing_support::ChildOutcome child = testing_support::in_child(
      [&] {
        try {
          ImageCompressor::compress_image_from_bytes(bomb.bytes);
        } catch (const ImageError& e) {
          return std::string(e.what());
        }
        return std::string("decoded");
      },
      margin);
  EXPECT_EQ(child.status, 0);
  EXPECT_EQ(child.message, bomb.refusal);
  std::printf("  %s bomb (%zu bytes): refused in %.4f s, peak resident size grew by %ld KB\n", bomb.name,
              bomb.bytes.size(), child.seconds, child.extra_rss_kb);

  // By name: the JPEG step refuses it, and so does pngquant.
  testing_support::write_bytes(dir / "bomb.jpg", bomb.bytes);
  const RunResult r = imgslim({"bomb.jpg"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ImageError: \"bomb.jpg\": " + std::string(bomb.refusal) + "\n");
  fs::rename(dir / "bomb.jpg", dir / "bomb.png");
  const RunResult p = imgslim({"bomb.png"});
  EXPECT_EQ(p.status, 1);
  EXPECT_TRUE(p.err.starts_with("ToolError: \"bomb.png\": pngquant failed (exit status 2")) << p.err;
  EXPECT_EQ(count_of(p.err, "\n"), 1u) << p.err;
  EXPECT_EQ(testing_support::list_names(dir.path()), std::vector<std::string>{"bomb.png"});
}

INSTANTIATE_TEST_SUITE_P(Claims, DimensionBomb, testing::ValuesIn(bombs()),
                         [](const auto& c) { return std::string(c.param.name); });

// Files whose headers claim a large image within the pixel limit but whose
// data ends after a few rows: memory follows the data that came, not the
// claim. Each fails through the bytes call and the file step in a child,
// whose peak resident size may grow by at most 64 MiB beyond what the decoded
// rows need (here less than a huge page of 2 MiB in each of two buffers).
struct DataBomb {
  const char* name;
  std::vector<std::uint8_t> bytes;
  const char* refusal;
};

void PrintTo(const DataBomb& b, std::ostream* out) { *out << b.name; }

std::vector<DataBomb> data_bombs() {
  return {
      {"png", testing_support::png_claiming(13000, 13000), "png decode: spng_decode_image: IDAT stream too short"},
      {"interlaced_png", testing_support::png_claiming(13000, 13000, true),
       "png decode: spng_decode_image: IDAT stream too short"},
      {"jpeg", testing_support::jpeg_claiming(13000, 13000),
       "jpeg decode: Corrupt JPEG data: premature end of data segment"},
      {"progressive_jpeg", testing_support::jpeg_claiming(13000, 13000, true),
       "jpeg decode: Corrupt JPEG data: premature end of data segment"},
  };
}

class DataBombs : public Hostile, public testing::WithParamInterface<DataBomb> {};

TEST_P(DataBombs, CostOnlyTheRowsThatCame) {
  const DataBomb& bomb = GetParam();
  ASSERT_LT(bomb.bytes.size(), 2000u);
  ASSERT_LT(std::uint64_t{13000} * 13000, compressor::kMaxPixels);
  testing_support::write_bytes(dir / "bomb.jpg", bomb.bytes);
  const long limit_kb = (64 + 4) * 1024;
  for (const bool file_step : {false, true}) {
    const testing_support::ChildOutcome child = testing_support::in_child([&] {
      try {
        if (file_step) {
          ImageCompressor::_compress_jpg(Path(dir / "bomb.jpg"), false, 80, Path(dir / "out.jpg"));
        } else {
          ImageCompressor::compress_image_from_bytes(bomb.bytes);
        }
      } catch (const ImageError& e) {
        return std::string(e.what());
      }
      return std::string("decoded");
    });
    EXPECT_EQ(child.status, 0);
    EXPECT_EQ(child.message, file_step ? q(dir / "bomb.jpg") + ": " + bomb.refusal : std::string(bomb.refusal));
    std::printf("  %s bomb (%zu bytes) through the %s: peak resident size grew by %ld KB\n", bomb.name,
                bomb.bytes.size(), file_step ? "file step" : "bytes call", child.extra_rss_kb);
    // Under AddressSanitizer the shadow of each buffer, an eighth of its
    // claimed size, comes on top.
    if (!testing_support::kAddressSanitizer) {
      EXPECT_LE(child.extra_rss_kb, limit_kb);
    }
  }
  EXPECT_EQ(testing_support::list_names(dir.path()), std::vector<std::string>{"bomb.jpg"});
}

INSTANTIATE_TEST_SUITE_P(Claims, DataBombs, testing::ValuesIn(data_bombs()),
                         [](const auto& c) { return std::string(c.param.name); });

// A file-size limit stands in for a full disk: with SIGXFSZ ignored a write
// past it fails with EFBIG.
std::string limited(int blocks_of_512, const std::string& command) {
  return "trap '' XFSZ; ulimit -f " + std::to_string(blocks_of_512) + "; exec " + command;
}

TEST_F(Hostile, FullDiskWhileTheWebpIsWritten) {
  // Black and white noise: its WebP is larger than its JPEG at quality 30,
  // so a limit between the two lets the JPEG through and stops the WebP.
  compressor::Image noise;
  noise.width = 300;
  noise.height = 200;
  noise.pixels.resize(300 * 200 * 3);
  std::uint32_t random = 7;
  for (std::size_t i = 0; i < noise.pixels.size(); i += 3) {
    random = random * 1103515245u + 12345u;
    noise.pixels[i] = noise.pixels[i + 1] = noise.pixels[i + 2] = (random >> 16) & 1 ? 255 : 0;
  }
  const std::vector<std::uint8_t> original = testing_support::encode_test_jpeg(noise, 95);
  fs::create_directory(dir / "probe");
  testing_support::write_bytes(dir / "probe" / "n.jpg", original);
  ASSERT_EQ(imgslim({"probe/n.jpg", "-q", "30", "-f", "-o", "probe/j.jpg"}).status, 0);
  ASSERT_EQ(imgslim({"probe/n.jpg", "-q", "30", "-f", "-o", "probe/w.webp"}).status, 0);
  const std::vector<std::uint8_t> jpeg_result = testing_support::read_bytes(dir / "probe" / "j.jpg");
  const auto jpeg_size = jpeg_result.size();
  const auto webp_size = fs::file_size(dir / "probe" / "w_2webp.webp");
  ASSERT_LT(jpeg_size + 1024, webp_size);
  fs::remove_all(dir / "probe");

  // Replacing the input in place: the JPEG result takes its place whole, the
  // WebP fails, and the JPEG stays since the WebP never came.
  testing_support::write_bytes(dir / "n.jpg", original);
  const int blocks = static_cast<int>((jpeg_size + webp_size) / 2 / 512);
  RunResult r = testing_support::run(
      {"/bin/sh", "-c", limited(blocks, std::string("'") + IMGSLIM_BINARY + "' n.jpg -q 30 -f -o . --webp")},
      dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "SystemError: \"n.webp\": cannot write: File too large\n");
  EXPECT_EQ(testing_support::list_names(dir.path()), std::vector<std::string>{"n.jpg"});
  EXPECT_EQ(testing_support::read_bytes(dir / "n.jpg"), jpeg_result);

  // The WebP step alone, under a one-byte limit: the file it converts stays.
  const testing_support::ChildOutcome child = testing_support::in_child([&] {
    std::signal(SIGXFSZ, SIG_IGN);
    const rlimit one{1, 1};
    ::setrlimit(RLIMIT_FSIZE, &one);
    try {
      ImageCompressor::_convert_to_webp(Path(dir / "n.jpg"));
    } catch (const std::system_error& e) {
      return std::string(e.what());
    }
    return std::string("written");
  });
  EXPECT_EQ(child.message, q(dir / "n.webp") + ": cannot write: File too large");
  EXPECT_EQ(testing_support::list_names(dir.path()), std::vector<std::string>{"n.jpg"});
  EXPECT_EQ(testing_support::read_bytes(dir / "n.jpg"), jpeg_result);
}

TEST_F(Hostile, FullDiskWhilePngquantWritesInPlace) {
  // pngquant cannot write its result and fails with its own message, which
  // names the file the user asked for; the input stays as it was and
  // nothing is left beside it.
  const std::vector<std::uint8_t> plasma =
      testing_support::read_bytes(fs::path(IMGSLIM_SOURCE_DIR) / "samples" / "plasma.png");
  testing_support::write_bytes(dir / "p.png", plasma);
  const RunResult r = testing_support::run(
      {"/bin/sh", "-c", limited(2, std::string("'") + IMGSLIM_BINARY + "' p.png -f -o . --webp")}, dir.path());
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ToolError: \"p.png\": pngquant failed (exit status 16): error: failed writing image to p.png (16)\n");
  EXPECT_EQ(testing_support::list_names(dir.path()), std::vector<std::string>{"p.png"});
  EXPECT_EQ(testing_support::read_bytes(dir / "p.png"), plasma);
}

TEST_F(Hostile, PngquantKilledBySignal) {
  FakePngquant fake("kill");
  const std::vector<std::uint8_t> png = testing_support::encode_png(testing_support::make_picture(30, 20));
  fs::create_directory(dir / "photos");
  testing_support::write_bytes(dir / "photos" / "a.png", png);
  testing_support::write_bytes(dir / "photos" / "b.jpg",
                               testing_support::encode_test_jpeg(testing_support::make_picture(30, 20)));
  // A failure, not a decline: it names the file and how pngquant ended.
  RunResult r = imgslim({"-k", "photos"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ToolError: \"photos/a.png\": pngquant failed (killed by SIGKILL)\nFailed: 1 of 2 files\n");
  EXPECT_EQ(testing_support::list_names(dir / "photos").size(), 3u);

  // In place the input stays as it was, and no WebP is made from it.
  r = imgslim({"photos/a.png", "-f", "-o", "photos", "--webp"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ToolError: \"photos/a.png\": pngquant failed (killed by SIGKILL)\n");
  EXPECT_EQ(testing_support::read_bytes(dir / "photos" / "a.png"), png);
  EXPECT_FALSE(fs::exists(dir / "photos" / "a.webp"));
  EXPECT_EQ(testing_support::list_names(dir / "photos").size(), 3u);
}

TEST_F(Hostile, GarbageFromPngquantIsNotTurnedIntoAWebp) {
  FakePngquant fake("garbage");
  const std::vector<std::uint8_t> png = testing_support::encode_png(testing_support::make_picture(30, 20));
  testing_support::write_bytes(dir / "a.png", png);
  const RunResult r = imgslim({"a.png", "--webp"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ToolError: \"a.png\": pngquant wrote no readable PNG (exit status 0)\n");
  EXPECT_EQ(testing_support::list_names(dir.path()), std::vector<std::string>{"a.png"});
  EXPECT_EQ(testing_support::read_bytes(dir / "a.png"), png);
  try {
    ImageCompressor::compress_image_from_bytes(png, 80, "PNG", true);
    ADD_FAILURE() << "no error";
  } catch (const compressor::ToolError& e) {
    EXPECT_EQ(std::string(e.what()), "pngquant wrote no readable PNG (exit status 0)");
  }
}

}  // namespace

// A colour profile with one tag offset changed (the red curve's, to 3) in a
// JPEG and in a PNG made into JPEG XL: libjxl once ended the process on it
// (SIGILL); now each is that file's error, and a batch with -k goes on.
TEST_F(Hostile, DamagedColourProfileIntoJpegXl) {
  std::vector<std::uint8_t> icc = testing_support::read_bytes(fs::path(IMGSLIM_TEST_DATA) / "DisplayP3.icc");
  ASSERT_EQ(std::string(icc.begin() + 216, icc.begin() + 220), "rTRC");
  icc[220] = icc[221] = icc[222] = 0;
  icc[223] = 3;
  compressor::Image image = testing_support::make_picture(32, 24);
  image.icc_profile = icc;
  testing_support::write_bytes(dir / "bad.jpg", compressor::encode_jpeg(image, {}));
  std::vector<testing_support::PngChunk> chunks = testing_support::png_chunks(testing_support::encode_png(image));
  std::vector<std::uint8_t> iccp = {'p', '3', 0, 0};
  uLongf packed_size = compressBound(static_cast<uLong>(icc.size()));
  std::vector<std::uint8_t> packed(packed_size);
  ASSERT_EQ(compress(packed.data(), &packed_size, icc.data(), static_cast<uLong>(icc.size())), Z_OK);
  iccp.insert(iccp.end(), packed.begin(), packed.begin() + static_cast<std::ptrdiff_t>(packed_size));
  chunks.insert(chunks.begin() + 1, {"iCCP", iccp});
  testing_support::write_bytes(dir / "bad.png", testing_support::png_from_chunks(chunks));
  testing_support::write_bytes(dir / "good.jpg", testing_support::encode_test_jpeg(testing_support::make_picture(32, 24)));

  const std::string damaged = "jxl encode: the colour profile could not be used (damaged or not supported)";
  for (const char* name : {"bad.jpg", "bad.png"}) {
    const RunResult r = imgslim({name, "--format", "jxl", "-o", "out.jxl"});
    EXPECT_EQ(r.status, 1) << name;
    EXPECT_EQ(r.err, "ImageError: \"" + std::string(name) + "\": " + damaged + "\n");
    EXPECT_FALSE(fs::exists(dir / "out.jxl")) << name;
  }
  // Kept as it is, the profile goes along untouched and the JPEG comes back.
  RunResult r = imgslim({"bad.jpg", "--format", "jxl", "--lossless", "-o", "out.jxl"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(compressor::reconstruct_jpeg_from_jxl(testing_support::read_bytes(dir / "out.jxl")),
            testing_support::read_bytes(dir / "bad.jpg"));
  fs::remove(dir / "out.jxl");

  r = imgslim({"-k", "-f", "--format", "jxl", "-o", "out", "bad.jpg", "good.jpg", "bad.png"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "ImageError: \"bad.jpg\": " + damaged + "\nImageError: \"bad.png\": " + damaged +
                       "\nFailed: 2 of 3 files\n");
  EXPECT_EQ(testing_support::list_names(dir / "out"), std::vector<std::string>{"good.jxl"});
}
