// SPDX-License-Identifier: BSD-3-Clause
// The lossless PNG optimiser: every result holds the input's samples at
// full depth, is no larger, keeps the colour chunks, and each reduction
// happens where the pixels allow it.

#include <compressor/Errors.hpp>

#include <gtest/gtest.h>

#include <libdeflate.h>
#include <spng.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <memory>
#include <random>

#include "Crafted.hpp"
#include "TestSupport.hpp"
#include "png/PngChunks.hpp"
#include "png/PngOptimize.hpp"

namespace {

namespace fs = std::filesystem;
using compressor::optimize_png;
using compressor::PngOptimizeOptions;
using testing_support::png_chunks;
using testing_support::png_from_chunks;
using Bytes = std::vector<std::uint8_t>;

struct Decoded {
  std::uint32_t width = 0, height = 0;
  std::vector<std::uint16_t> rgba;  // 16 bits a sample, tRNS applied
  bool operator==(const Decoded&) const = default;
};

struct SpngFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

// Decoded by spng at 16 bits a sample, whatever the PNG's own depth.
Decoded decode16(const Bytes& png) {
  std::unique_ptr<spng_ctx, SpngFree> ctx(spng_ctx_new(0));
  spng_set_png_buffer(ctx.get(), png.data(), png.size());
  spng_ihdr ihdr{};
  if (spng_get_ihdr(ctx.get(), &ihdr) != 0) throw std::runtime_error("no IHDR");
  Decoded d{ihdr.width, ihdr.height, {}};
  std::size_t size = 0;
  spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA16, &size);
  d.rgba.resize(size / 2);
  if (const int rc = spng_decode_image(ctx.get(), d.rgba.data(), size, SPNG_FMT_RGBA16, SPNG_DECODE_TRNS); rc != 0) {
    throw std::runtime_error(spng_strerror(rc));
  }
  if (const int rc = spng_decode_chunks(ctx.get()); rc != 0) throw std::runtime_error(spng_strerror(rc));
  return d;
}

struct Header {
  int colour_type, bit_depth, interlace;
};
Header header(const Bytes& png) { return {png.at(25), png.at(24), png.at(28)}; }

std::optional<Bytes> chunk(const Bytes& png, const std::string& type) {
  for (const auto& c : png_chunks(png)) {
    if (c.type == type) return c.data;
  }
  return std::nullopt;
}
bool has_chunk(const Bytes& png, const std::string& type) { return chunk(png, type).has_value(); }

// A PNG by spng of raw samples (big-endian at 16 bits).
Bytes encode(std::uint32_t width, std::uint32_t height, int colour_type, int depth, const Bytes& samples,
             const std::vector<testing_support::PngChunk>& extra = {}) {
  std::unique_ptr<spng_ctx, SpngFree> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  spng_ihdr ihdr{width, height, static_cast<std::uint8_t>(depth), static_cast<std::uint8_t>(colour_type), 0, 0, 0};
  spng_set_ihdr(ctx.get(), &ihdr);
  // Unfiltered at zlib's level 1, so that any optimiser does better.
  spng_set_option(ctx.get(), SPNG_FILTER_CHOICE, SPNG_DISABLE_FILTERING);
  spng_set_option(ctx.get(), SPNG_IMG_COMPRESSION_LEVEL, 1);
  if (spng_encode_image(ctx.get(), samples.data(), samples.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE) != 0) {
    throw std::runtime_error("encode");
  }
  std::size_t size = 0;
  int rc = 0;
  std::unique_ptr<void, decltype(&std::free)> buffer(spng_get_png_buffer(ctx.get(), &size, &rc), &std::free);
  Bytes png(static_cast<std::uint8_t*>(buffer.get()), static_cast<std::uint8_t*>(buffer.get()) + size);
  if (extra.empty()) return png;
  auto chunks = png_chunks(png);
  chunks.insert(chunks.begin() + 1, extra.begin(), extra.end());
  return png_from_chunks(chunks);
}

// Samples of a w x h picture from f(x, y) -> channel values.
Bytes samples(std::uint32_t w, std::uint32_t h, const std::function<std::vector<std::uint8_t>(std::uint32_t, std::uint32_t)>& f) {
  Bytes out;
  for (std::uint32_t y = 0; y < h; ++y) {
    for (std::uint32_t x = 0; x < w; ++x) {
      const auto px = f(x, y);
      out.insert(out.end(), px.begin(), px.end());
    }
  }
  return out;
}

// The colour chunks an optimised PNG must keep as they were.
void expect_colour_chunks_kept(const Bytes& in, const Bytes& out) {
  for (const char* type : {"iCCP", "sRGB", "gAMA", "cHRM"}) {
    const auto before = chunk(in, type);
    if (before) {
      EXPECT_EQ(chunk(out, type), before) << type;
    }
  }
}

fs::path pngsuite() { return testing_support::corpus_dir() / "pngsuite"; }

std::vector<std::string> corpus_names(const fs::path& dir, bool valid) {
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string stem = entry.path().stem().string();
    if (entry.path().extension() == ".png" && stem.starts_with("x") != valid) names.push_back(stem);
  }
  std::sort(names.begin(), names.end());
  if (names.empty()) names.push_back("corpus_missing");
  return names;
}

class PngSuiteOptimize : public testing::TestWithParam<std::tuple<std::string, int>> {};

TEST_P(PngSuiteOptimize, SamePixelsNoLarger) {
  const auto& [name, effort] = GetParam();
  const Bytes in = testing_support::read_bytes(pngsuite() / (name + ".png"));
  for (const bool keep : {false, true}) {
    const Bytes out = optimize_png(in, {.effort = effort, .keep_metadata = keep});
    EXPECT_LE(out.size(), in.size());
    EXPECT_TRUE(compressor::is_complete_png(out));
    EXPECT_EQ(decode16(out), decode16(in));
    if (out != in) {
      EXPECT_EQ(header(out).interlace, 0);
      expect_colour_chunks_kept(in, out);
      if (!keep) {
        EXPECT_FALSE(has_chunk(out, "tEXt") || has_chunk(out, "zTXt") || has_chunk(out, "iTXt"));
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Corpus, PngSuiteOptimize,
                         testing::Combine(testing::ValuesIn(corpus_names(pngsuite(), true)),
                                          testing::Values(compressor::kPngEffortMin, compressor::kPngEffortDefault,
                                                          compressor::kPngEffortMax)),
                         [](const auto& test) {
                           return std::get<0>(test.param) + "_effort" + std::to_string(std::get<1>(test.param));
                         });

// libdeflate's level 13 (our build's) searches inside long matches too and
// weighs long ranges of lengths at their ends only; its streams must still
// inflate to the input. Rows of runs and copies at many offsets are where
// it differs from level 12: there it must be smaller. Levels 10 to 14 weigh
// a match's lengths eight at a time where the CPU has AVX2, the lanes past
// its end masked off: a lane let through would code a match longer than the
// data repeats, so all must inflate to their input. Level 14 leaves most of
// a long match out of its tree, across window slides and up to the end of
// the input in the runs and zeros.
TEST(Deflate, StrongLevelsInflateToTheirInputAndLevel13BeatsLevel12OnRuns) {
  struct Compressor {
    libdeflate_compressor* c;
    ~Compressor() { libdeflate_free_compressor(c); }
  };
  const auto deflate = [](int level, const Bytes& in) {
    const Compressor c{libdeflate_alloc_compressor(level)};
    EXPECT_NE(c.c, nullptr) << level;
    Bytes out(libdeflate_deflate_compress_bound(c.c, in.size()));
    out.resize(libdeflate_deflate_compress(c.c, in.data(), in.size(), out.data(), out.size()));
    return out;
  };
  std::mt19937 random(7);
  Bytes runs, copies(1 << 20);
  // Rows of 4-byte pixels: runs of one colour and of zeros, of random lengths.
  while (runs.size() < (1u << 20)) {
    const std::uint32_t pixel = random() & (random() % 3 == 0 ? 0 : 0xffffffffu);
    for (std::uint32_t n = 1 + random() % 700; n > 0; --n) {
      for (int b = 0; b < 4; ++b) runs.push_back(static_cast<std::uint8_t>(pixel >> (8 * b)));
    }
  }
  // Noise with copies of 3 to 400 bytes from up to 32 KiB back.
  for (std::size_t i = 0; i < copies.size();) {
    if (i > 40000 && random() % 2 == 0) {
      const std::size_t from = i - 1 - random() % 32000, n = std::min<std::size_t>(3 + random() % 400, copies.size() - i);
      for (std::size_t k = 0; k < n; ++k, ++i) copies[i] = copies[from + k];
    } else {
      copies[i++] = static_cast<std::uint8_t>(random() % 16);
    }
  }
  const std::unique_ptr<libdeflate_decompressor, decltype(&libdeflate_free_decompressor)> d(
      libdeflate_alloc_decompressor(), &libdeflate_free_decompressor);
  ASSERT_NE(d, nullptr);
  const Bytes zeros(300000, 0), three{1, 2, 3}, none;
  for (const Bytes* in : std::initializer_list<const Bytes*>{&runs, &copies, &zeros, &three, &none}) {
    for (const int level : {10, 11, 12, 13, 14}) {
      const Bytes z = deflate(level, *in);
      ASSERT_FALSE(z.empty()) << level;
      Bytes back(in->size());
      std::size_t got = 0;
      EXPECT_EQ(libdeflate_deflate_decompress(d.get(), z.data(), z.size(), back.data(), back.size(), &got),
                LIBDEFLATE_SUCCESS)
          << level;
      EXPECT_EQ(got, in->size()) << level;
      EXPECT_TRUE(back == *in) << level;
    }
    if (in == &runs) EXPECT_LT(deflate(13, *in).size(), deflate(12, *in).size());
  }
  EXPECT_EQ(libdeflate_alloc_compressor(15), nullptr);
}

TEST(PngOptimize, ShrinksTheCorpus) {
  std::size_t before = 0, after = 0;
  for (const std::string& name : corpus_names(pngsuite(), true)) {
    const Bytes in = testing_support::read_bytes(pngsuite() / (name + ".png"));
    before += in.size();
    after += optimize_png(in).size();
  }
  ASSERT_GT(before, 0u);
  EXPECT_LT(after, before * 9 / 10);
}

// Damaged files are refused with the optimiser's name, or optimised to
// their own pixels where a decoder reads them.
class DamagedOptimize : public testing::TestWithParam<fs::path> {};

TEST_P(DamagedOptimize, ErrorOrSamePixels) {
  const Bytes in = testing_support::read_bytes(GetParam());
  try {
    const Bytes out = optimize_png(in);
    EXPECT_LE(out.size(), in.size());
    EXPECT_EQ(decode16(out), decode16(in));
  } catch (const compressor::ImageError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("png optimise: ")) << e.what();
  }
}

std::vector<fs::path> damaged_files() {
  std::vector<fs::path> files;
  for (const auto& name : corpus_names(pngsuite(), false)) files.push_back(pngsuite() / (name + ".png"));
  const fs::path crashers = testing_support::corpus_dir() / "png-crashers";
  for (const auto& name : corpus_names(crashers, true)) files.push_back(crashers / (name + ".png"));
  return files;
}

INSTANTIATE_TEST_SUITE_P(Corpus, DamagedOptimize, testing::ValuesIn(damaged_files()), [](const auto& test) {
  std::string name = test.param.parent_path().filename().string() + "_" + test.param.stem().string();
  std::replace_if(name.begin(), name.end(), [](char c) { return !std::isalnum(static_cast<unsigned char>(c)); }, '_');
  return name;
});

TEST(PngOptimize, RefusesWhatIsNoPng) {
  const Bytes suite = testing_support::read_bytes(pngsuite() / "basn2c08.png");
  const std::vector<std::pair<std::string, Bytes>> cases = {
      {"empty", {}},
      {"text", {'h', 'e', 'l', 'l', 'o'}},
      {"signature only", Bytes(suite.begin(), suite.begin() + 8)},
      {"cut in the image data", Bytes(suite.begin(), suite.begin() + suite.size() / 2)},
  };
  for (const auto& [what, bytes] : cases) {
    try {
      optimize_png(bytes);
      ADD_FAILURE() << what << ": no error";
    } catch (const compressor::ImageError& e) {
      EXPECT_TRUE(std::string(e.what()).starts_with("png optimise: ")) << what << ": " << e.what();
    }
  }
}

TEST(PngOptimize, RefusesTooLargeBeforeDecoding) {
  try {
    optimize_png(testing_support::png_claiming(100000, 100000));
    ADD_FAILURE() << "no error";
  } catch (const compressor::ImageError& e) {
    EXPECT_STREQ(e.what(), "png optimise: image of 100000x100000 pixels exceeds the limit of 178956970 pixels");
  }
}

TEST(PngOptimize, LeavesAnimationAlone) {
  const compressor::Image first = testing_support::make_picture(16, 16, 4);
  compressor::Image second = first;
  std::reverse(second.pixels.begin(), second.pixels.end());
  const Bytes apng = testing_support::animated_png(first, second);
  EXPECT_EQ(optimize_png(apng), apng);
  // A damaged one (its image data's checksum wrong) is refused like any
  // other PNG, not handed back.
  Bytes damaged = apng;
  const std::string idat_type = "IDAT";
  const auto idat = std::search(damaged.begin(), damaged.end(), idat_type.begin(), idat_type.end());
  ASSERT_NE(idat, damaged.end());
  const std::size_t length = std::size_t{idat[-4]} << 24 | std::size_t{idat[-3]} << 16 | std::size_t{idat[-2]} << 8 |
                             std::size_t{idat[-1]};
  idat[static_cast<std::ptrdiff_t>(4 + length)] ^= 0xff;
  try {
    optimize_png(damaged);
    ADD_FAILURE() << "no error";
  } catch (const compressor::ImageError& e) {
    EXPECT_TRUE(std::string(e.what()).starts_with("png optimise: ")) << e.what();
  }
}

// Each reduction on a picture that allows it, and no further.
struct Reduction {
  const char* name;
  Bytes png;
  int colour_type, bit_depth;
  std::optional<std::size_t> trns_size;  // absent: no tRNS
};

std::vector<Reduction> reductions() {
  const std::uint32_t w = 40, h = 30;
  // Over 256 colours, so that no palette holds them. Patterns are irregular
  // where a palette should win, as an RGB pattern deflates well by itself.
  const auto rich = [](std::uint32_t x, std::uint32_t y) {
    return std::vector<std::uint8_t>{static_cast<std::uint8_t>(x * 6), static_cast<std::uint8_t>(y * 8),
                                     static_cast<std::uint8_t>((x * y) & 0xff)};
  };
  std::vector<Reduction> r;
  r.push_back({"opaque RGBA to RGB", encode(w, h, 6, 8, samples(w, h, [&](auto x, auto y) {
                                                auto p = rich(x, y);
                                                p.push_back(255);
                                                return p;
                                              })),
               2, 8, std::nullopt});
  r.push_back({"grey RGB to grey", encode(w, h, 2, 8, samples(w, h, [](auto x, auto y) {
                                            const auto v = static_cast<std::uint8_t>(x * 5 + y);
                                            return std::vector<std::uint8_t>{v, v, v};
                                          })),
               0, 8, std::nullopt});
  r.push_back({"black and white to 1 bit", encode(w, h, 2, 8, samples(w, h, [](auto x, auto y) {
                                                    const std::uint8_t v = (x / 3 + y / 5) % 2 ? 255 : 0;
                                                    return std::vector<std::uint8_t>{v, v, v};
                                                  })),
               0, 1, std::nullopt});
  r.push_back({"12 colours to a 4-bit palette", encode(w, h, 2, 8, samples(w, h, [](auto x, auto y) {
                                                         const auto i = static_cast<std::uint8_t>((x * x * 7 + y * 13 + x * y) % 12);
                                                         return std::vector<std::uint8_t>{
                                                             static_cast<std::uint8_t>(i * 20), 100,
                                                             static_cast<std::uint8_t>(255 - i * 9)};
                                                       })),
               3, 4, std::nullopt});
  // Two translucent colours among 200: tRNS holds those two alone.
  r.push_back({"translucent palette", encode(100, 100, 6, 8, samples(100, 100, [](auto x, auto y) {
                                               const unsigned i = (x * x * 7 + y * 13 + x * y) % 200;
                                               const std::uint8_t a = i == 0 ? 0 : i == 1 ? 128 : 255;
                                               return std::vector<std::uint8_t>{
                                                   static_cast<std::uint8_t>(i * 37), static_cast<std::uint8_t>(i * 91),
                                                   static_cast<std::uint8_t>(i * 53), a};
                                             })),
               3, 8, 2});
  r.push_back({"one transparent colour to tRNS", encode(w, h, 6, 8, samples(w, h, [&](auto x, auto y) {
                                                          if ((x + y) % 7 == 0) return std::vector<std::uint8_t>{1, 2, 3, 0};
                                                          auto p = rich(x, y);
                                                          p[0] |= 8;  // never the key's colour
                                                          p.push_back(255);
                                                          return p;
                                                        })),
               2, 8, 6});
  // Translucency that no key can say keeps its alpha channel.
  r.push_back({"translucent stays RGBA", encode(w, h, 6, 8, samples(w, h, [&](auto x, auto y) {
                                                  auto p = rich(x, y);
                                                  p.push_back(static_cast<std::uint8_t>(x * 6));
                                                  return p;
                                                })),
               6, 8, std::nullopt});
  // 16-bit samples that are 8-bit ones repeated lose nothing at 8 bits;
  // others stay at 16.
  r.push_back({"16-bit as 8 repeated to 8", encode(w, h, 2, 16, samples(w, h, [&](auto x, auto y) {
                                                     std::vector<std::uint8_t> p;
                                                     for (auto v : rich(x, y)) p.insert(p.end(), {v, v});
                                                     return p;
                                                   })),
               2, 8, std::nullopt});
  r.push_back({"16-bit kept", encode(w, h, 2, 16, samples(w, h, [&](auto x, auto y) {
                                       std::vector<std::uint8_t> p;
                                       for (auto v : rich(x, y)) p.insert(p.end(), {v, static_cast<std::uint8_t>(x)});
                                       return p;
                                     })),
               2, 16, std::nullopt});
  r.push_back({"16-bit grey RGBA opaque to grey 16", encode(w, h, 6, 16, samples(w, h, [](auto x, auto y) {
                                                              const auto hi = static_cast<std::uint8_t>(x * 5);
                                                              const auto lo = static_cast<std::uint8_t>(y);
                                                              return std::vector<std::uint8_t>{hi, lo, hi, lo, hi, lo,
                                                                                               255, 255};
                                                            })),
               0, 16, std::nullopt});
  return r;
}

TEST(PngOptimize, Reductions) {
  for (const Reduction& r : reductions()) {
    SCOPED_TRACE(r.name);
    const Bytes out = optimize_png(r.png);
    ASSERT_LT(out.size(), r.png.size());
    EXPECT_EQ(decode16(out), decode16(r.png));
    EXPECT_EQ(header(out).colour_type, r.colour_type);
    EXPECT_EQ(header(out).bit_depth, r.bit_depth);
    const auto trns = chunk(out, "tRNS");
    EXPECT_EQ(trns ? std::optional(trns->size()) : std::nullopt, r.trns_size);
  }
}

TEST(PngOptimize, KeyIsTheTransparentColour) {
  const Reduction r = reductions()[5];
  EXPECT_EQ(chunk(optimize_png(r.png), "tRNS"), (Bytes{0, 1, 0, 2, 0, 3}));
}

// An RGB profile stays with colour pixels even where they are grey; text
// follows the caller's choice.
TEST(PngOptimize, ColourChunksAndMetadata) {
  const Bytes icc = testing_support::read_bytes(fs::path(IMGSLIM_TEST_DATA) / "DisplayP3.icc");
  const auto grey_rgb = samples(40, 30, [](auto x, auto y) {
    const auto v = static_cast<std::uint8_t>(x * 5 + y);
    return std::vector<std::uint8_t>{v, v, v};
  });
  const Bytes plain = encode(40, 30, 2, 8, grey_rgb);
  const Bytes with_profile = compressor::with_colour_and_exif(plain, icc, {});
  const Bytes text = {'C', 'o', 'm', 'm', 'e', 'n', 't', 0, 'h', 'i'};
  auto chunks = png_chunks(with_profile);
  chunks.insert(chunks.end() - 1, {"tEXt", text});
  chunks.insert(chunks.begin() + 1, {"gAMA", {0, 0, 0xB1, 0x8F}});
  const Bytes in = png_from_chunks(chunks);

  for (const bool keep : {false, true}) {
    const Bytes out = optimize_png(in, {.keep_metadata = keep});
    EXPECT_EQ(decode16(out), decode16(in));
    EXPECT_NE(header(out).colour_type, 0);
    EXPECT_NE(header(out).colour_type, 4);
    expect_colour_chunks_kept(in, out);
    EXPECT_EQ(chunk(out, "tEXt"), keep ? std::optional(text) : std::nullopt);
  }
  // Without the profile the same pixels are grey.
  EXPECT_EQ(header(optimize_png(plain)).colour_type, 0);
}

// Large palette images have the final level estimated on a few blocks of
// rows first: a source deflated poorly still gets it, and the result, given
// back, finds nothing more.
TEST(PngOptimize, LargePaletteImage) {
  const std::uint32_t w = 1100, h = 1000;  // over 1 MiB of indices
  const Bytes in = encode(w, h, 2, 8, samples(w, h, [](auto x, auto y) {
                            const auto i = static_cast<std::uint8_t>((x / 9 * 7 + y / 13 * 3 + (x * y) % 5) % 40);
                            return std::vector<std::uint8_t>{static_cast<std::uint8_t>(i * 6), 90,
                                                             static_cast<std::uint8_t>(250 - i * 5)};
                          }));
  const Bytes once = optimize_png(in);
  EXPECT_EQ(header(once).colour_type, 3);
  EXPECT_LT(once.size(), in.size() / 2);
  EXPECT_EQ(decode16(once), decode16(in));
  EXPECT_EQ(optimize_png(once), once);
}

// From half a million pixels the filter strategies are judged on a sample of
// the rows; the one chosen then filters every row. A smooth gradient with
// some noise is where a predicting filter wins over none.
TEST(PngOptimize, LargeTrueColourImage) {
  const std::uint32_t w = 1030, h = 1030;
  const Bytes in = encode(w, h, 2, 8, samples(w, h, [](auto x, auto y) {
                            const auto noise = static_cast<std::uint8_t>((x * 7919u + y * 104729u) % 7);
                            return std::vector<std::uint8_t>{static_cast<std::uint8_t>(x / 5 + noise),
                                                             static_cast<std::uint8_t>(y / 5),
                                                             static_cast<std::uint8_t>((x + y) / 9 + noise)};
                          }));
  const Bytes once = optimize_png(in);
  EXPECT_LT(once.size(), in.size() / 2);
  EXPECT_EQ(decode16(once), decode16(in));
}

// Effort 2 judges every filter strategy where effort 1 takes one guess,
// and effort 4 ranks effort 3's best at effort 3's final level among its
// finalists (with no brute force on rows of this size), so neither comes
// out larger on a gradient, where a misjudged strategy costs the most.
TEST(PngOptimize, MoreJudgedIsNoLarger) {
  const std::uint32_t w = 320, h = 300;  // over 256 KiB of rows
  const Bytes in = encode(w, h, 2, 8, samples(w, h, [](auto x, auto y) {
                            const auto noise = static_cast<std::uint8_t>((x * 7919u + y * 104729u) % 5);
                            return std::vector<std::uint8_t>{static_cast<std::uint8_t>(x + noise),
                                                             static_cast<std::uint8_t>(y + x / 2),
                                                             static_cast<std::uint8_t>(255 - y + noise)};
                          }));
  for (const int effort : {1, 3}) {
    const Bytes low = optimize_png(in, {.effort = effort});
    const Bytes high = optimize_png(in, {.effort = effort + 1});
    EXPECT_LE(high.size(), low.size()) << effort;
    EXPECT_EQ(decode16(high), decode16(in)) << effort;
  }
}

TEST(PngOptimize, NothingSmallerGivesTheInput) {
  // Already optimised once, at the top effort: nothing smaller is found again.
  const Bytes once = optimize_png(reductions()[0].png, {.effort = compressor::kPngEffortMax});
  EXPECT_EQ(optimize_png(once), once);
}

}  // namespace
