// SPDX-License-Identifier: BSD-3-Clause
// The metadata policy on every route: which blocks each result carries by
// default and when metadata is kept, PNG results with pngquant's image data
// untouched, colour through a profile, file times, and gAMA applied where a
// PNG becomes JPEG or WebP.

#include <compressor/ImageCompressor.hpp>

#include <gtest/gtest.h>
#include <lcms2.h>
#include <spng.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <set>

#include "codecs/Codecs.hpp"
#include "Crafted.hpp"
#include "metadata/Metadata.hpp"
#include "metadata/MetadataPolicy.hpp"
#include "png/PngChunks.hpp"
#include "TestSupport.hpp"

namespace {

namespace fs = std::filesystem;
using compressor::Image;
using compressor::ImageCompressor;
using compressor::MetadataOptions;
using compressor::Path;
using testing_support::ScratchDir;
using Bytes = std::vector<std::uint8_t>;
using Blocks = std::set<std::string>;

void tool(const std::vector<std::string>& argv, const fs::path& cwd) {
  const testing_support::RunResult r = testing_support::run(argv, cwd);
  ASSERT_EQ(r.status, 0) << testing::PrintToString(argv) << ": " << r.err;
}

std::uint32_t be(const Bytes& b, std::size_t at, int n) {
  std::uint32_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | b[at + static_cast<std::size_t>(i)];
  return v;
}
bool starts(const Bytes& b, std::size_t at, std::string_view tag) {
  return b.size() >= at + tag.size() && std::memcmp(b.data() + at, tag.data(), tag.size()) == 0;
}
bool contains(const Bytes& b, std::string_view text) {
  return std::search(b.begin(), b.end(), text.begin(), text.end()) != b.end();
}

// The metadata blocks of a result, read here apart from the library, with
// the Exif block's TIFF data.
struct Found {
  Blocks blocks;
  Bytes exif;
  Bytes xmp;
};

Found jpeg_blocks(const Bytes& jpeg) {
  Found f;
  for (std::size_t pos = 2; pos + 4 <= jpeg.size() && jpeg[pos] == 0xFF;) {
    const int code = jpeg[pos + 1];
    if (code == 0xDA) break;  // start of scan
    const std::size_t length = be(jpeg, pos + 2, 2);
    const std::size_t data = pos + 4;
    const Bytes payload(jpeg.begin() + static_cast<std::ptrdiff_t>(data),
                        jpeg.begin() + static_cast<std::ptrdiff_t>(pos + 2 + length));
    if (code == 0xE1 && starts(payload, 0, std::string_view("Exif\0\0", 6))) {
      f.blocks.insert("Exif");
      f.exif.assign(payload.begin() + 6, payload.end());
    } else if (code == 0xE1 && starts(payload, 0, "http://ns.adobe.com/xap/1.0/")) {
      f.blocks.insert("XMP");
      f.xmp = payload;
    } else if (code == 0xE2 && starts(payload, 0, "ICC_PROFILE")) {
      f.blocks.insert("ICC");
    } else if (code == 0xED && starts(payload, 0, "Photoshop 3.0")) {
      f.blocks.insert("IPTC");
    } else if (code == 0xFE) {
      f.blocks.insert("COM");
    } else if (code >= 0xE1 && code <= 0xEF) {
      f.blocks.insert("APP" + std::to_string(code - 0xE0));
    }
    pos += 2 + length;
  }
  return f;
}

// Every chunk but those of the image itself.
Found png_blocks(const Bytes& png) {
  Found f;
  for (const auto& c : testing_support::png_chunks(png)) {
    if (c.type == "IHDR" || c.type == "PLTE" || c.type == "tRNS" || c.type == "IDAT" || c.type == "IEND") continue;
    f.blocks.insert(c.type);
    if (c.type == "eXIf") f.exif = c.data;
    if (c.type == "iTXt") f.xmp = c.data;
  }
  return f;
}

Found webp_blocks(const Bytes& webp) {
  Found f;
  for (std::size_t pos = 12; pos + 8 <= webp.size();) {
    const std::string type(webp.begin() + static_cast<std::ptrdiff_t>(pos),
                           webp.begin() + static_cast<std::ptrdiff_t>(pos + 4));
    const std::size_t size = webp[pos + 4] | webp[pos + 5] << 8 | webp[pos + 6] << 16 | std::size_t{webp[pos + 7]} << 24;
    const Bytes data(webp.begin() + static_cast<std::ptrdiff_t>(pos + 8),
                     webp.begin() + static_cast<std::ptrdiff_t>(pos + 8 + size));
    if (type == "ICCP" || type == "EXIF" || type == "XMP ") f.blocks.insert(type);
    if (type == "EXIF") f.exif = data;
    if (type == "XMP ") f.xmp = data;
    pos += 8 + size + (size & 1);
  }
  return f;
}

Found blocks_of(const Bytes& bytes) {
  if (starts(bytes, 0, "\x89PNG")) return png_blocks(bytes);
  if (starts(bytes, 0, "RIFF")) return webp_blocks(bytes);
  return jpeg_blocks(bytes);
}

// The next-directory pointer of the first directory: a thumbnail's.
std::uint32_t second_directory(const Bytes& tiff) {
  const bool le = tiff[0] == 'I';
  const auto u = [&](std::size_t at, int n) {
    std::uint32_t v = 0;
    for (int i = 0; i < n; ++i) v |= std::uint32_t{tiff[at + static_cast<std::size_t>(i)]} << (8 * (le ? i : n - 1 - i));
    return v;
  };
  const std::size_t ifd = u(4, 4);
  return u(ifd + 2 + 12 * u(ifd, 2), 4);
}

bool has_tag(const Bytes& tiff, std::uint16_t tag) {
  const bool le = tiff[0] == 'I';
  const std::uint8_t hi = static_cast<std::uint8_t>(tag >> 8), lo = static_cast<std::uint8_t>(tag);
  const Bytes pattern = le ? Bytes{lo, hi} : Bytes{hi, lo};
  return std::search(tiff.begin(), tiff.end(), pattern.begin(), pattern.end()) != tiff.end();
}

Bytes zlib_compress(const Bytes& data) {
  uLongf size = compressBound(static_cast<uLong>(data.size()));
  Bytes out(size);
  compress(out.data(), &size, data.data(), static_cast<uLong>(data.size()));
  out.resize(size);
  return out;
}

// Inserts chunks right after IHDR.
Bytes with_chunks(const Bytes& png, const std::vector<testing_support::PngChunk>& extra) {
  std::vector<testing_support::PngChunk> chunks = testing_support::png_chunks(png);
  chunks.insert(chunks.begin() + 1, extra.begin(), extra.end());
  return testing_support::png_from_chunks(chunks);
}

Bytes be32(std::uint32_t v) { return {static_cast<std::uint8_t>(v >> 24), static_cast<std::uint8_t>(v >> 16),
                                      static_cast<std::uint8_t>(v >> 8), static_cast<std::uint8_t>(v)}; }

fs::path data_dir() { return IMGSLIM_TEST_DATA; }

// A picture pngquant can quantise, without the chunks the sample carries.
Bytes clean_plasma() {
  return testing_support::encode_png(
      compressor::decode_image(testing_support::read_bytes(fs::path(IMGSLIM_SOURCE_DIR) / "samples" / "plasma.png"),
                               compressor::Channels::rgb));
}

const std::vector<std::string> kExifArgs = {"-EXIF:Make=Testcam", "-EXIF:DateTimeOriginal=2024:05:06 07:08:09",
                                            "-EXIF:GPSLatitude=48.137", "-EXIF:GPSLatitudeRef=N",
                                            "-XMP-dc:Description=Secret garden"};

class Policy : public testing::Test {
 public:
  // A phone photo: Exif with orientation, GPS and a thumbnail, XMP, IPTC, a
  // comment and an Adobe RGB profile, written by exiftool.
  Bytes photo_jpeg() {
    testing_support::write_bytes(dir / "thumb.jpg",
                                 testing_support::encode_test_jpeg(testing_support::make_picture(16, 12), 50));
    testing_support::write_bytes(dir / "photo.jpg",
                                 testing_support::encode_test_jpeg(testing_support::make_picture(96, 64), 95));
    std::vector<std::string> argv = {"/usr/bin/exiftool", "-q", "-n", "-overwrite_original", "-EXIF:Orientation=6",
                                     "-ThumbnailImage<=thumb.jpg", "-IPTC:Keywords=holiday",
                                     "-Comment=Hello comment", "-ICC_Profile<=" + (data_dir() / "AdobeRGB.icc").string()};
    argv.insert(argv.end(), kExifArgs.begin(), kExifArgs.end());
    argv.push_back("photo.jpg");
    tool(argv, dir.path());
    return testing_support::read_bytes(dir / "photo.jpg");
  }
  // A wide-gamut PNG: iCCP, cHRM, gAMA, a comment, XMP and Exif with
  // orientation and GPS.
  Bytes wide_png() {
    testing_support::write_bytes(dir / "wide.png", clean_plasma());
    std::vector<std::string> argv = {"/usr/bin/exiftool", "-q", "-n", "-overwrite_original", "-EXIF:Orientation=6",
                                     "-PNG:Comment=Hello comment",
                                     "-ICC_Profile<=" + (data_dir() / "AdobeRGB.icc").string()};
    argv.insert(argv.end(), kExifArgs.begin(), kExifArgs.end());
    argv.push_back("wide.png");
    tool(argv, dir.path());
    Bytes chrm;
    for (std::uint32_t v : {31270u, 32900u, 64000u, 33000u, 21000u, 71000u, 15000u, 6000u}) {
      const Bytes b = be32(v);
      chrm.insert(chrm.end(), b.begin(), b.end());
    }
    return with_chunks(testing_support::read_bytes(dir / "wide.png"), {{"cHRM", chrm}, {"gAMA", be32(45455)}});
  }
  // A screenshot: sRGB with relative colorimetric intent, a comment, pHYs.
  Bytes srgb_png() {
    const std::string comment = std::string("Comment") + '\0' + "Hello comment";
    return with_chunks(clean_plasma(), {{"sRGB", {1}},
                                        {"tEXt", Bytes(comment.begin(), comment.end())},
                                        {"pHYs", {0, 0, 0x16, 0x23, 0, 0, 0x16, 0x23, 1}}});
  }

  ScratchDir dir;
};

// Each route makes a result from `source` (saved as in.png or in.jpg).
using Route = std::function<Bytes(Policy&, const Bytes& source, bool png, const MetadataOptions&)>;
struct RouteCase {
  const char* name;
  Route run;
};

Bytes file_step(Policy& p, const Bytes& source, bool png, const MetadataOptions& options, bool png_step, bool webp,
                bool lossless = false) {
  // The JPEG step takes a PNG by its name, as it decodes by content.
  const fs::path in = p.dir / (png && png_step ? "in.png" : "in.jpg");
  const fs::path out = p.dir / (png && png_step ? "out.png" : "out.jpg");
  testing_support::write_bytes(in, source);
  fs::remove(out);
  if (png_step) {
    ImageCompressor::_compress_png(Path(in), {.quality = 80, .output = Path(out), .webp = webp, .metadata = options});
  } else {
    ImageCompressor::_compress_jpg(Path(in), {.quality = 80, .output = Path(out), .webp = webp, .metadata = options,
                                              .lossless = lossless});
  }
  const fs::path result = webp ? p.dir / "out.webp" : out;
  Bytes bytes = testing_support::read_bytes(result);
  fs::remove(result);
  return bytes;
}

const RouteCase kRoutes[] = {
    {"jpeg step", [](Policy& p, const Bytes& s, bool png, const MetadataOptions& o) {
       return file_step(p, s, png, o, false, false);
     }},
    {"jpeg step webp", [](Policy& p, const Bytes& s, bool png, const MetadataOptions& o) {
       return file_step(p, s, png, o, false, true);
     }},
    {"jpeg step lossless", [](Policy& p, const Bytes& s, bool png, const MetadataOptions& o) {
       return file_step(p, s, png, o, false, false, true);
     }},
    {"png step", [](Policy& p, const Bytes& s, bool png, const MetadataOptions& o) {
       return file_step(p, s, png, o, true, false);
     }},
    {"png step webp", [](Policy& p, const Bytes& s, bool png, const MetadataOptions& o) {
       return file_step(p, s, png, o, true, true);
     }},
    {"bytes jpeg", [](Policy&, const Bytes& s, bool, const MetadataOptions& o) {
       return ImageCompressor::compress_image_from_bytes(s, {.quality = 80, .output_format = "JPEG", .webp = false, .metadata = o});
     }},
    {"bytes jpeg webp", [](Policy&, const Bytes& s, bool, const MetadataOptions& o) {
       return ImageCompressor::compress_image_from_bytes(s, {.quality = 80, .output_format = "JPEG", .webp = true, .metadata = o});
     }},
    {"bytes png", [](Policy&, const Bytes& s, bool, const MetadataOptions& o) {
       return ImageCompressor::compress_image_from_bytes(s, {.quality = 80, .output_format = "PNG", .webp = false, .metadata = o});
     }},
    {"bytes png webp", [](Policy&, const Bytes& s, bool, const MetadataOptions& o) {
       return ImageCompressor::compress_image_from_bytes(s, {.quality = 80, .output_format = "PNG", .webp = true, .metadata = o});
     }},
};

const RouteCase& route(std::string_view name) {
  for (const RouteCase& r : kRoutes) {
    if (r.name == name) return r;
  }
  throw std::runtime_error("no route");
}

// What each result carries: by default, and with keep_metadata.
struct Expected {
  const char* route;
  Blocks by_default;
  Blocks kept;
};

struct SourceCase {
  const char* name;
  std::function<Bytes(Policy&)> make;
  bool png;
  std::vector<Expected> expected;
};

const Blocks kJpegAll = {"Exif", "XMP", "IPTC", "COM", "ICC"};
const Blocks kWebpAll = {"ICCP", "EXIF", "XMP "};

const SourceCase kSources[] = {
    {"phone jpeg", [](Policy& p) { return p.photo_jpeg(); }, false,
     {{"jpeg step", {"ICC"}, kJpegAll},
      {"jpeg step webp", {"ICCP"}, kWebpAll},
      // The stored pixels are not turned: an Exif of the orientation alone.
      {"jpeg step lossless", {"Exif", "ICC"}, kJpegAll},
      {"bytes jpeg", {"ICC"}, kJpegAll},
      {"bytes jpeg webp", {"ICCP"}, kWebpAll}}},
    {"wide png", [](Policy& p) { return p.wide_png(); }, true,
     {{"jpeg step", {"ICC"}, {"Exif", "XMP", "COM", "ICC"}},
      {"jpeg step webp", {"ICCP"}, kWebpAll},
      {"png step", {"iCCP", "cHRM", "gAMA", "eXIf"}, {"iCCP", "cHRM", "gAMA", "eXIf", "tEXt", "iTXt"}},
      {"png step webp", {"ICCP"}, kWebpAll},
      {"bytes jpeg", {"ICC"}, {"Exif", "XMP", "COM", "ICC"}},
      {"bytes jpeg webp", {"ICCP"}, kWebpAll},
      {"bytes png", {"iCCP", "cHRM", "gAMA", "eXIf"}, {"iCCP", "cHRM", "gAMA", "eXIf", "tEXt", "iTXt"}},
      {"bytes png webp", {"ICCP"}, kWebpAll}}},
    {"srgb png", [](Policy& p) { return p.srgb_png(); }, true,
     {{"jpeg step", {}, {"COM"}},
      {"jpeg step webp", {}, {}},
      {"png step", {"sRGB"}, {"sRGB", "tEXt", "pHYs"}},
      {"png step webp", {}, {}},
      {"bytes jpeg", {}, {"COM"}},
      {"bytes png", {"sRGB"}, {"sRGB", "tEXt", "pHYs"}}}},
};

TEST_F(Policy, EachResultCarriesExactlyTheBlocksThePolicySays) {
  for (const SourceCase& source : kSources) {
    const Bytes input = source.make(*this);
    for (const Expected& e : source.expected) {
      for (const bool keep : {false, true}) {
        const std::string where = std::string(source.name) + ", " + e.route + (keep ? ", kept" : ", default");
        const Bytes result = route(e.route).run(*this, input, source.png, {.keep_metadata = keep});
        const Found found = blocks_of(result);
        EXPECT_EQ(found.blocks, keep ? e.kept : e.by_default) << where;

        // The pixels of JPEG and WebP results were turned upright, and so
        // is their Exif; a PNG result keeps pngquant's pixels as stored and
        // so the source's orientation, as does a lossless JPEG its
        // coefficients. No thumbnail, GPS only when kept.
        if (!found.exif.empty()) {
          const bool stored = starts(result, 0, "\x89PNG") || std::string_view(e.route) == "jpeg step lossless";
          EXPECT_EQ(compressor::exif_orientation(found.exif), stored ? 6 : 1) << where;
          EXPECT_EQ(second_directory(found.exif), 0u) << where;
          EXPECT_FALSE(contains(found.exif, "\xff\xd8\xff")) << where;
          EXPECT_EQ(has_tag(found.exif, 0x8825), keep) << where;
          EXPECT_EQ(contains(found.exif, "Testcam"), keep) << where;
        }
        if (keep && !found.xmp.empty()) {
          EXPECT_TRUE(contains(found.xmp, "Secret garden")) << where;
        }
        if (found.blocks.contains("sRGB")) {
          // The source's rendering intent, which pngquant writes as 0.
          EXPECT_EQ(testing_support::png_chunks(result)[1].data, Bytes{1}) << where;
        }
      }
    }
  }
}

TEST_F(Policy, KeptJpegMetadataReadsBackWithExiftool) {
  testing_support::write_bytes(dir / "in.jpg", photo_jpeg());
  ImageCompressor::_compress_jpg(Path(dir / "in.jpg"),
                                 {.quality = 80, .output = Path(dir / "out.jpg"), .metadata = {.keep_metadata = true}});
  const testing_support::RunResult r = testing_support::run(
      {"/usr/bin/exiftool", "-s", "-s", "-n", "-Orientation", "-GPSLatitude", "-DateTimeOriginal", "-Keywords",
       "-Comment", "-Description", "-ThumbnailLength", "-Warning", "out.jpg"},
      dir.path());
  EXPECT_EQ(r.out,
            "Orientation: 1\nGPSLatitude: 48.137\nDateTimeOriginal: 2024:05:06 07:08:09\nKeywords: holiday\n"
            "Comment: Hello comment\nDescription: Secret garden\n");
}

// The chunk rewrite keeps pngquant's pixels; the lossless pass stores them
// in no more bytes than pngquant did.
TEST_F(Policy, PngRewriteKeepsPngquantsPixels) {
  const Bytes source = wide_png();
  testing_support::write_bytes(dir / "in.png", source);
  tool({"/usr/bin/pngquant", "--skip-if-larger", "-f", "-o", "direct.png", "--quality", "80", "in.png"}, dir.path());
  const Bytes direct = testing_support::read_bytes(dir / "direct.png");
  for (const bool keep : {false, true}) {
    const Bytes result = route("png step").run(*this, source, true, {.keep_metadata = keep});
    const auto image_chunks = [](const Bytes& png) {
      std::vector<testing_support::PngChunk> kept;
      for (auto& c : testing_support::png_chunks(png)) {
        if (c.type == "IHDR" || c.type == "PLTE" || c.type == "tRNS" || c.type == "IDAT" || c.type == "IEND") {
          kept.push_back(c);
        }
      }
      return testing_support::png_from_chunks(kept);
    };
    EXPECT_LE(image_chunks(result).size(), image_chunks(direct).size());
    const auto chunks = compressor::read_png_chunks(result);
    ASSERT_TRUE(chunks);
    for (const auto& c : *chunks) EXPECT_TRUE(c.crc_ok) << c.type;
    // All chunks the policy adds come before the image's own.
    const auto image = std::find_if(chunks->begin(), chunks->end(),
                                    [](const auto& c) { return c.type == "PLTE" || c.type == "IDAT"; });
    for (auto c = image; c != chunks->end(); ++c) {
      EXPECT_TRUE(c->type == "PLTE" || c->type == "tRNS" || c->type == "IDAT" || c->type == "IEND") << c->type;
    }
    const Image a = testing_support::png_as_stored(result);
    const Image b = testing_support::png_as_stored(direct);
    EXPECT_TRUE(a.pixels == b.pixels);
  }
}

double mean_difference(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size() || a.empty()) return 255.0;
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) sum += std::abs(a[i] - b[i]);
  return sum / static_cast<double>(a.size());
}

// Pixels through a profile to sRGB, as a colour-managed viewer shows them.
Bytes shown_in_srgb(const Image& image, const Bytes& profile) {
  Bytes out(image.pixels.begin(), image.pixels.end());
  if (profile.empty()) return out;
  cmsHPROFILE source = cmsOpenProfileFromMem(profile.data(), static_cast<cmsUInt32Number>(profile.size()));
  cmsHPROFILE srgb = cmsCreate_sRGBProfile();
  cmsHTRANSFORM t = cmsCreateTransform(source, TYPE_RGB_8, srgb, TYPE_RGB_8, INTENT_PERCEPTUAL, 0);
  cmsDoTransform(t, image.pixels.data(), out.data(), image.width * image.height);
  cmsDeleteTransform(t);
  cmsCloseProfile(srgb);
  cmsCloseProfile(source);
  return out;
}

TEST_F(Policy, AdobeRgbPngShowsTheSameColoursAfterThePngStep) {
  const Bytes profile = testing_support::read_bytes(data_dir() / "AdobeRGB.icc");
  testing_support::write_bytes(dir / "plain.png", clean_plasma());
  tool({"/usr/bin/convert", "plain.png", "-profile", (data_dir() / "AdobeRGB.icc").string(), "adobe.png"}, dir.path());
  ImageCompressor::_compress_png(Path(dir / "adobe.png"), false, 80, Path(dir / "out.png"));
  tool({"/usr/bin/pngquant", "-f", "-o", "direct.png", "adobe.png"}, dir.path());
  const auto shown = [&](const std::string& name) {
    const Image image = compressor::decode_image(testing_support::read_bytes(dir / name), compressor::Channels::rgb);
    return shown_in_srgb(image, image.icc_profile);
  };
  const Bytes source = shown("adobe.png");
  const Image out = compressor::decode_image(testing_support::read_bytes(dir / "out.png"), compressor::Channels::rgb);
  EXPECT_EQ(out.icc_profile, profile);
  const double kept = mean_difference(source, shown("out.png"));
  const double lost = mean_difference(source, shown("direct.png"));
  // Quantisation costs some; the lost profile costs far more.
  EXPECT_LT(kept, 6.0);
  EXPECT_GT(lost, kept + 3.0) << kept;
}

const std::string kNotGenerated =
    ": The compressed image file was not generated successfully. It may no longer be compressible or no longer exist";

// A smooth ramp that pngquant's dithering stores in more bytes, beside a
// large profile it drops: its own output is smaller than the source, but
// not once the profile is back. That is no result, as when pngquant declines.
TEST_F(Policy, ResultLargerWithItsChunksBackIsNoResult) {
  Image ramp = testing_support::make_picture(64, 64);
  for (std::uint32_t y = 0; y < 64; ++y) {
    for (std::uint32_t x = 0; x < 64; ++x) {
      std::uint8_t* px = ramp.pixels.data() + (y * 64 + x) * 3;
      px[0] = static_cast<std::uint8_t>(x * 4);
      px[1] = static_cast<std::uint8_t>(y * 4);
      px[2] = static_cast<std::uint8_t>((x + y) * 2);
    }
  }
  std::uint32_t state = 1;
  Bytes profile = testing_support::read_bytes(data_dir() / "AdobeRGB.icc");
  profile.resize(20'000);
  for (std::size_t i = 600; i < profile.size(); ++i) profile[i] = static_cast<std::uint8_t>((state = state * 1103515245u + 12345u) >> 24);
  Bytes iccp = {'p', 0, 0};
  const Bytes packed = zlib_compress(profile);
  iccp.insert(iccp.end(), packed.begin(), packed.end());
  const Bytes source = with_chunks(testing_support::encode_png(ramp), {{"iCCP", iccp}});
  const fs::path in = dir / "in.png";
  testing_support::write_bytes(in, source);
  tool({"/usr/bin/pngquant", "--skip-if-larger", "-f", "-o", "direct.png", "in.png"}, dir.path());
  ASSERT_LT(fs::file_size(dir / "direct.png"), source.size());
  fs::remove(dir / "direct.png");

  testing::internal::CaptureStderr();
  ImageCompressor::_compress_png(Path(in), false, compressor::Quality(), Path(dir / "out.png"));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: \"" + in.string() + "\"" + kNotGenerated + "\n");
  // In place, the input pngquant wrote over comes back as it was.
  testing::internal::CaptureStderr();
  ImageCompressor::_compress_png(Path(in), true, compressor::Quality(), Path(in));
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "Warning: \"" + in.string() + "\"" + kNotGenerated + "\n");
  EXPECT_EQ(testing_support::list_names(dir.path()), std::vector<std::string>{"in.png"});
  EXPECT_EQ(testing_support::read_bytes(in), source);
  try {
    ImageCompressor::compress_image_from_bytes(source, 80, "PNG");
    ADD_FAILURE() << "no error";
  } catch (const compressor::CompressError& e) {
    EXPECT_EQ(e.kind(), compressor::ErrorKind::NotFound);
    EXPECT_EQ(e.what(), kNotGenerated.substr(2));
  }
}

TEST_F(Policy, PreserveKeepsTheModificationTime) {
  const Bytes jpeg = photo_jpeg();
  const Bytes png = wide_png();
  const timespec old_times[2] = {{1'000'000'000, 123'456'789}, {981'173'106, 987'654'321}};  // 2001-02-03
  const auto prepare = [&](const fs::path& path, const Bytes& bytes) {
    testing_support::write_bytes(path, bytes);
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), old_times, 0), 0);
  };
  const auto mtime = [](const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mtim.tv_sec;
  };
  struct Case {
    const char* input;
    const char* output;  // the input itself: replaced in place
    bool webp;
  };
  const Case cases[] = {{"a.jpg", "a_out.jpg", false}, {"b.jpg", "b.jpg", false}, {"c.png", "c_out.png", false},
                        {"d.png", "d.png", false},     {"e.jpg", "e_out.jpg", true}, {"f.png", "f_out.png", true}};
  for (const bool preserve : {true, false}) {
    for (const Case& c : cases) {
      const fs::path in = dir / c.input;
      const bool is_png = fs::path(c.input).extension() == ".png";
      prepare(in, is_png ? png : jpeg);
      const MetadataOptions options{.preserve = preserve};
      if (is_png) {
        ImageCompressor::_compress_png(
            Path(in), {.force = true, .quality = 80, .output = Path(dir / c.output), .webp = c.webp, .metadata = options});
      } else {
        ImageCompressor::_compress_jpg(
            Path(in), {.force = true, .quality = 80, .output = Path(dir / c.output), .webp = c.webp, .metadata = options});
      }
      const fs::path result = c.webp ? (dir / c.output).replace_extension(".webp") : dir / c.output;
      ASSERT_TRUE(fs::exists(result)) << c.input;
      if (preserve) {
        EXPECT_EQ(mtime(result), old_times[1].tv_sec) << c.input;
      } else {
        EXPECT_GT(mtime(result), old_times[1].tv_sec + 1'000'000) << c.input;
      }
      fs::remove(result);
      fs::remove(in);
    }
  }
}

// PngSuite's gamma files store one picture for six file gammas; shown as a
// browser shows them they look alike. Where they become JPEG or WebP, each
// result must match that picture in sRGB, computed here from the 16-bit or
// palette samples: light = sample ^ (1 / gamma), then the sRGB curve.
Image srgb_reference(const fs::path& file) {
  const Bytes png = testing_support::read_bytes(file);
  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(0), spng_ctx_free);
  spng_set_png_buffer(ctx.get(), png.data(), png.size());
  double gamma = 0;
  EXPECT_EQ(spng_get_gama(ctx.get(), &gamma), 0) << file;
  spng_ihdr ihdr{};
  spng_get_ihdr(ctx.get(), &ihdr);
  std::size_t size = 0;
  spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA16, &size);
  std::vector<std::uint16_t> samples(size / 2);
  EXPECT_EQ(spng_decode_image(ctx.get(), samples.data(), size, SPNG_FMT_RGBA16, 0), 0);
  Image out;
  out.width = ihdr.width;
  out.height = ihdr.height;
  out.pixels.resize(std::size_t{ihdr.width} * ihdr.height * 3);
  for (std::size_t i = 0, o = 0; i < samples.size(); i += 4) {
    for (int c = 0; c < 3; ++c) {
      const double light = std::pow(samples[i + static_cast<std::size_t>(c)] / 65535.0, 1 / gamma);
      const double encoded = light <= 0.0031308 ? 12.92 * light : 1.055 * std::pow(light, 1 / 2.4) - 0.055;
      out.pixels[o++] = static_cast<std::uint8_t>(std::lround(255 * encoded));
    }
  }
  return out;
}

double mean_difference(const Image& a, const Image& b) {
  return mean_difference(Bytes(a.pixels.begin(), a.pixels.end()), Bytes(b.pixels.begin(), b.pixels.end()));
}

class GammaFiles : public testing::TestWithParam<std::string> {};

TEST_P(GammaFiles, BecomeJpegAndWebpAsABrowserShowsThem) {
  ScratchDir dir;
  const fs::path file = testing_support::corpus_dir() / "pngsuite" / (GetParam() + ".png");
  const Image reference = srgb_reference(file);
  const Bytes bytes = testing_support::read_bytes(file);
  const Image stored = testing_support::drop_alpha(testing_support::png_as_stored(bytes));
  // The decoder that feeds the JPEG and WebP encoders: within rounding of
  // 8-bit samples.
  EXPECT_LT(mean_difference(reference, compressor::decode_image(bytes, compressor::Channels::rgb)), 1.0);
  // Gammas 0.35 to 0.55 are near sRGB's; the others far from it.
  const bool far = GetParam().starts_with("g07") || GetParam().starts_with("g10") || GetParam().starts_with("g25");
  if (far) {
    EXPECT_GT(mean_difference(reference, stored), 5.0);
  }

  // Each result is close to the picture, and where the gamma is far from
  // sRGB's, closer to it than to the stored samples.
  fs::copy_file(file, dir / "in.jpg");
  ImageCompressor::_compress_jpg(Path(dir / "in.jpg"), false, 95, Path(dir / "out.jpg"), true);
  const Image webp = compressor::decode_image(testing_support::read_bytes(dir / "out.webp"), compressor::Channels::rgb);
  const Image jpeg = compressor::decode_jpeg(ImageCompressor::compress_image_from_bytes(bytes, 95));
  for (const Image* result : {&jpeg, &webp}) {
    const double psnr = testing_support::luma_psnr(reference, *result);
    EXPECT_GT(psnr, 23.0);
    if (far) {
      EXPECT_GT(psnr, testing_support::luma_psnr(stored, *result) + 3.0);
    }
  }
}

INSTANTIATE_TEST_SUITE_P(PngSuite, GammaFiles,
                         testing::Values("g03n0g16", "g03n2c08", "g03n3p04", "g04n0g16", "g04n2c08", "g04n3p04",
                                         "g05n0g16", "g05n2c08", "g05n3p04", "g07n0g16", "g07n2c08", "g07n3p04",
                                         "g10n0g16", "g10n2c08", "g10n3p04", "g25n0g16", "g25n2c08", "g25n3p04"));

}  // namespace

namespace {

// A big-endian Exif block: IFD0 at 8 (orientation, Exif directory pointer),
// the Exif directory with an out-of-line date, IFD1 with a JPEG thumbnail,
// laid out in the order given.
struct ExifLayout {
  bool thumbnail_first = false;  // the thumbnail before the Exif directory
  std::uint16_t orientation_type = 3;
  std::uint32_t exif_pointer = 0;  // 0: to the Exif directory
};

void put16(Bytes& b, std::size_t at, std::uint32_t v) {
  b[at] = static_cast<std::uint8_t>(v >> 8);
  b[at + 1] = static_cast<std::uint8_t>(v);
}
void put32(Bytes& b, std::size_t at, std::uint32_t v) {
  put16(b, at, v >> 16);
  put16(b, at + 2, v & 0xFFFF);
}
void entry(Bytes& b, std::size_t at, std::uint16_t tag, std::uint16_t type, std::uint32_t count, std::uint32_t value) {
  put16(b, at, tag);
  put16(b, at + 2, type);
  put32(b, at + 4, count);
  if (type == 3 && count == 1) {
    put16(b, at + 8, value);
  } else {
    put32(b, at + 8, value);
  }
}

constexpr std::string_view kDate = "2024:05:06 07:08:09";  // 20 bytes with its NUL

Bytes make_exif(const ExifLayout& layout) {
  // IFD0 at 8: 2 entries (30 bytes) to 38. IFD1 then: 2 entries to 68.
  const std::size_t ifd1 = 38, exif_block = 38 + 30, thumb_size = 40;
  const std::size_t exif_at = layout.thumbnail_first ? exif_block + thumb_size : exif_block;
  const std::size_t thumb_at = layout.thumbnail_first ? exif_block : exif_block + 18 + 20;
  Bytes b(exif_block + 18 + 20 + thumb_size, 0);
  b[0] = 'M', b[1] = 'M', b[3] = 42, b[7] = 8;
  put16(b, 8, 2);
  entry(b, 10, 0x0112, layout.orientation_type, 1, 6);
  entry(b, 22, 0x8769, 4, 1, layout.exif_pointer != 0 ? layout.exif_pointer : static_cast<std::uint32_t>(exif_at));
  put32(b, 34, static_cast<std::uint32_t>(ifd1));
  put16(b, ifd1, 2);
  entry(b, ifd1 + 2, 0x0201, 4, 1, static_cast<std::uint32_t>(thumb_at));
  entry(b, ifd1 + 14, 0x0202, 4, 1, static_cast<std::uint32_t>(thumb_size));
  // The Exif directory: one entry, the date after it.
  put16(b, exif_at, 1);
  entry(b, exif_at + 2, 0x9003, 2, 20, static_cast<std::uint32_t>(exif_at + 18));
  std::copy(kDate.begin(), kDate.end(), b.begin() + static_cast<std::ptrdiff_t>(exif_at + 18));
  for (std::size_t i = 0; i < thumb_size; ++i) b[thumb_at + i] = i < 3 ? Bytes{0xFF, 0xD8, 0xFF}[i] : 0x55;
  return b;
}

Bytes saved_profile(cmsHPROFILE profile) {
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(profile, nullptr, &size);
  Bytes bytes(size);
  cmsSaveProfileToMem(profile, bytes.data(), &size);
  cmsCloseProfile(profile);
  return bytes;
}

// An sRGB profile says what no profile says: it goes with the rest of the
// metadata, and any other profile stays.
TEST(SrgbProfile, GoesUnlessMetadataIsKept) {
  const Bytes srgb = saved_profile(cmsCreate_sRGBProfile());
  Bytes cut = srgb;
  cut.resize(cut.size() / 2);
  const std::pair<std::string, Bytes> profiles[] = {
      {"srgb", srgb},
      {"p3", testing_support::read_bytes(data_dir() / "DisplayP3.icc")},
      {"adobe", testing_support::read_bytes(data_dir() / "AdobeRGB.icc")},
      {"grey", testing_support::read_bytes(data_dir() / "Grey.icc")},
      {"cut", cut},
  };
  for (const auto& [name, profile] : profiles) {
    for (const bool keep : {false, true}) {
      Image image = testing_support::make_picture(8, 8);
      image.icc_profile = profile;
      compressor::apply_metadata_policy(image, MetadataOptions{.keep_metadata = keep});
      EXPECT_EQ(image.icc_profile.empty(), name == "srgb" && !keep) << name << " " << keep;
    }
  }
  // Through a format from pixels: no profile in the result, unless kept.
  const Bytes png = compressor::with_colour_and_exif(testing_support::encode_png(testing_support::make_picture(16, 16)),
                                                     srgb, {});
  ASSERT_EQ(compressor::decode_image(png, compressor::Channels::rgb).icc_profile, srgb);
  for (const bool keep : {false, true}) {
    compressor::BytesOptions options;
    options.format = compressor::ImageFormat::webp;
    options.metadata.keep_metadata = keep;
    const Bytes webp = ImageCompressor::compress_image_from_bytes(png, options);
    EXPECT_EQ(compressor::decode_image(webp, compressor::Channels::rgb).icc_profile.empty(), !keep);
  }
}

TEST(ExifThumbnail, IsClearedAndCutOffWhereItEndsTheBlock) {
  for (const bool thumbnail_first : {false, true}) {
    const Bytes exif = make_exif({.thumbnail_first = thumbnail_first});
    ASSERT_EQ(compressor::exif_orientation(exif), 6);
    for (const bool upright : {false, true}) {
      const Bytes out = compressor::exif_without_thumbnail(exif, upright);
      EXPECT_EQ(compressor::exif_orientation(out), upright ? 1 : 6);
      EXPECT_EQ(second_directory(out), 0u);
      EXPECT_FALSE(contains(out, "\xff\xd8\xff"));
      EXPECT_FALSE(contains(out, "\x55\x55"));
      EXPECT_TRUE(contains(out, kDate));
      // At the end it is cut off; in the middle only cleared.
      EXPECT_EQ(out.size(), thumbnail_first ? exif.size() : exif.size() - 40) << thumbnail_first;
    }
  }
}

// A TIFF file's Exif: its descriptive tags and Exif directory, their values
// moved into a block of their own; nothing of its layout; a directory that
// links back to itself or values past what an Exif holds end it.
TEST(TiffFileExif, TakesTheDescriptiveTagsAndTheExifDirectory) {
  Bytes b(200, 0);
  b[0] = b[1] = 'M';
  put16(b, 2, 42);
  put32(b, 4, 8);
  put16(b, 8, 4);
  entry(b, 10, 0x0100, 4, 1, 64);                 // width: layout, left out
  entry(b, 22, 0x010F, 2, 8, 120);                // make, out of line
  entry(b, 34, 0x0112, 3, 1, 6u << 16);           // orientation: the pixels are turned
  entry(b, 46, 0x8769, 4, 1, 60);                 // the Exif directory
  put16(b, 60, 2);
  entry(b, 62, 0x9003, 2, 20, 140);               // its date
  entry(b, 74, 0xA005, 4, 1, 8);                  // an interoperability link back to IFD0
  std::copy_n("Testcam", 8, b.begin() + 120);
  std::copy(kDate.begin(), kDate.end(), b.begin() + 140);
  const Bytes exif = compressor::exif_of_tiff_file(b);
  ASSERT_FALSE(exif.empty());
  EXPECT_EQ(compressor::exif_orientation(exif), 1);
  EXPECT_TRUE(contains(exif, "Testcam"));
  EXPECT_TRUE(contains(exif, kDate));
  EXPECT_EQ(be(exif, 8, 2), 2u);  // make and the Exif link, in their order
  EXPECT_EQ(be(exif, 10, 2), 0x010Fu);
  EXPECT_EQ(be(exif, 22, 2), 0x8769u);
  EXPECT_LT(exif.size(), b.size());
  // The Exif directory keeps its date; the link back is dropped.
  const std::size_t sub = be(exif, 30, 4);
  EXPECT_EQ(be(exif, sub, 2), 1u);
  EXPECT_EQ(be(exif, sub + 2, 2), 0x9003u);

  Bytes huge = b;
  huge.resize(70000 + 200);
  put32(huge, 22 + 4, 70000);
  put32(huge, 22 + 8, 200);
  EXPECT_TRUE(compressor::exif_of_tiff_file(huge).empty());
  EXPECT_TRUE(compressor::exif_of_tiff_file(Bytes{'I', 'I', 43, 0, 8, 0, 0, 0}).empty());  // BigTIFF
}

TEST(ExifThumbnail, MalformedBlocksAreDropped) {
  Bytes outside = make_exif({});
  put32(outside, 4, 5000);  // IFD0 beyond the end
  const Bytes long_orientation = make_exif({.orientation_type = 4});
  EXPECT_TRUE(compressor::exif_without_thumbnail(outside, false).empty());
  EXPECT_TRUE(compressor::exif_without_thumbnail(Bytes{'M', 'M', 0, 41, 0, 0, 0, 8}, false).empty());
  // An orientation that cannot be set to 1 would turn the image again.
  EXPECT_TRUE(compressor::exif_without_thumbnail(long_orientation, true).empty());
  EXPECT_FALSE(compressor::exif_without_thumbnail(long_orientation, false).empty());
  // A directory that points back at IFD0 ends the walk.
  EXPECT_FALSE(compressor::exif_without_thumbnail(make_exif({.exif_pointer = 8}), true).empty());
}

}  // namespace
