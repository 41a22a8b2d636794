// SPDX-License-Identifier: BSD-3-Clause
#include "png/PngOptimize.hpp"

#include <compressor/Errors.hpp>

#include <libdeflate.h>
#include <spng.h>
#include <zopfli/zopfli.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <tuple>
#include <unordered_map>

#include "codecs/Codecs.hpp"
#include "platform/LargeBuffer.hpp"
#include "png/PngChunks.hpp"

namespace compressor {
namespace {

constexpr std::array<std::uint8_t, 8> kSignature = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

enum ColourType : std::uint8_t { kGrey = 0, kRgb = 2, kPalette = 3, kGreyAlpha = 4, kRgba = 6 };

struct SpngFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

void check(int rc, const char* call) {
  if (rc != 0) throw ImageError(std::string("png optimise: ") + call + ": " + spng_strerror(rc));
}

// The source's samples as RGBA, 8 bits each, or 16 bits each (host order)
// for a 16-bit source.
struct Pixels {
  std::uint32_t width = 0, height = 0;
  int depth = 8;
  PixelBuffer data;
  std::size_t count() const { return std::size_t{width} * height; }
  const std::uint8_t* rgba8(std::size_t i) const { return data.data() + i * 4; }
  std::uint16_t sample16(std::size_t i, int c) const {
    std::uint16_t v;
    std::memcpy(&v, data.data() + i * 8 + static_cast<std::size_t>(c) * 2, 2);
    return v;
  }
};

struct Source {
  Pixels pixels;
  std::uint8_t colour_type = 0;
  std::uint8_t bit_depth = 0;
  std::optional<std::vector<std::uint8_t>> sbit;
};

Source decode(std::span<const std::uint8_t> png) {
  std::unique_ptr<spng_ctx, SpngFree> ctx(spng_ctx_new(0));
  if (!ctx) throw ImageError("png optimise: out of memory");
  // As decode_png: metadata may cost the file's size plus 64 MiB.
  const std::size_t metadata_limit = png.size() + (std::size_t{1} << 26);
  check(spng_set_chunk_limits(ctx.get(), std::min<std::size_t>(metadata_limit, 0x7fffffff), metadata_limit),
        "spng_set_chunk_limits");
  check(spng_set_png_buffer(ctx.get(), png.data(), png.size()), "spng_set_png_buffer");
  spng_ihdr ihdr{};
  check(spng_get_ihdr(ctx.get(), &ihdr), "spng_get_ihdr");
  check_dimensions("png optimise", ihdr.width, ihdr.height);

  Source s;
  s.colour_type = ihdr.color_type;
  s.bit_depth = ihdr.bit_depth;
  s.pixels.width = ihdr.width;
  s.pixels.height = ihdr.height;
  s.pixels.depth = ihdr.bit_depth == 16 ? 16 : 8;
  const int fmt = s.pixels.depth == 16 ? SPNG_FMT_RGBA16 : SPNG_FMT_RGBA8;
  std::size_t size = 0;
  check(spng_decoded_image_size(ctx.get(), fmt, &size), "spng_decoded_image_size");
  s.pixels.data.resize(size);
  check(spng_decode_image(ctx.get(), s.pixels.data.data(), size, fmt, SPNG_DECODE_TRNS), "spng_decode_image");
  check(spng_decode_chunks(ctx.get()), "spng_decode_chunks");
  spng_sbit sbit{};
  if (spng_get_sbit(ctx.get(), &sbit) == 0) {
    switch (s.colour_type) {
      case kGrey: s.sbit = std::vector<std::uint8_t>{sbit.grayscale_bits}; break;
      case kGreyAlpha: s.sbit = std::vector<std::uint8_t>{sbit.grayscale_bits, sbit.alpha_bits}; break;
      case kRgba: s.sbit = std::vector<std::uint8_t>{sbit.red_bits, sbit.green_bits, sbit.blue_bits, sbit.alpha_bits}; break;
      default: s.sbit = std::vector<std::uint8_t>{sbit.red_bits, sbit.green_bits, sbit.blue_bits}; break;
    }
  }
  return s;
}

// One way to store the pixels: the header's colour type and depth, PLTE and
// tRNS, and the unfiltered rows.
struct Layout {
  std::uint8_t colour_type = kRgba;
  std::uint8_t bit_depth = 8;
  std::vector<std::uint8_t> plte, trns;
  std::size_t row_bytes = 0;
  std::size_t bpp = 1;  // the filters' distance in bytes
  PixelBuffer rows;     // height * row_bytes
};

Layout make_layout(const Pixels& p, std::uint8_t colour_type, std::uint8_t bit_depth) {
  static constexpr int kChannels[7] = {1, 0, 3, 1, 2, 0, 4};
  Layout l;
  l.colour_type = colour_type;
  l.bit_depth = bit_depth;
  const std::size_t bits = static_cast<std::size_t>(kChannels[colour_type]) * bit_depth;
  l.row_bytes = (std::size_t{p.width} * bits + 7) / 8;
  l.bpp = std::max<std::size_t>(1, bits / 8);
  l.rows.resize(l.row_bytes * p.height);
  return l;
}

// Packs samples of fewer than 8 bits, the first in the high bits.
void pack(Layout& l, const Pixels& p, const auto& sample_of) {
  const unsigned d = l.bit_depth;
  for (std::uint32_t y = 0; y < p.height; ++y) {
    std::uint8_t* row = l.rows.data() + y * l.row_bytes;
    for (std::uint32_t x = 0; x < p.width; ++x) {
      const std::size_t bit = std::size_t{x} * d;
      row[bit / 8] |= static_cast<std::uint8_t>(sample_of(std::size_t{y} * p.width + x) << (8 - d - bit % 8));
    }
  }
}

void put16(std::vector<std::uint8_t>& out, unsigned v) {
  out.push_back(static_cast<std::uint8_t>(v >> 8));
  out.push_back(static_cast<std::uint8_t>(v));
}

// What the pixels allow, found in one pass each.
struct Analysis {
  bool grey = true;
  bool opaque = true;
  // One colour, never opaque, taken by every pixel not opaque, all of
  // which are fully transparent: a tRNS key. RGB at the pixels' depth.
  std::optional<std::array<std::uint16_t, 3>> key;
  unsigned grey_depth = 8;  // the least depth holding every grey value exactly
};

Analysis analyse(const Pixels& p) {
  Analysis a;
  const std::size_t n = p.count();
  const bool wide = p.depth == 16;
  const unsigned max = wide ? 0xffff : 0xff;
  const auto at = [&](std::size_t i, int c) -> unsigned { return wide ? p.sample16(i, c) : p.rgba8(i)[c]; };
  bool key_possible = true;
  std::array<std::uint16_t, 3> key{};
  bool have_key = false;
  bool d1 = true, d2 = true, d4 = true;
  for (std::size_t i = 0; i < n; ++i) {
    const unsigned r = at(i, 0), g = at(i, 1), b = at(i, 2), alpha = at(i, 3);
    if (r != g || g != b) a.grey = false;
    if (!wide) {
      d1 = d1 && r % 255 == 0;
      d2 = d2 && r % 85 == 0;
      d4 = d4 && r % 17 == 0;
    }
    if (alpha != max) {
      a.opaque = false;
      const std::array<std::uint16_t, 3> c = {static_cast<std::uint16_t>(r), static_cast<std::uint16_t>(g),
                                              static_cast<std::uint16_t>(b)};
      if (alpha != 0 || (have_key && c != key)) key_possible = false;
      key = c;
      have_key = true;
    }
  }
  if (a.grey && !wide) a.grey_depth = d1 ? 1 : d2 ? 2 : d4 ? 4 : 8;
  if (!a.opaque && key_possible) {
    for (std::size_t i = 0; i < n && key_possible; ++i) {
      key_possible = !(at(i, 3) == max && at(i, 0) == key[0] && at(i, 1) == key[1] && at(i, 2) == key[2]);
    }
    if (key_possible) a.key = key;
  }
  return a;
}

// Grey (with a key), grey with alpha, RGB (with a key) or RGBA, at 16 bits
// or 8; grey also at fewer bits.
Layout direct_layout(const Pixels& p, const Analysis& a, bool grey) {
  const bool alpha = !a.opaque && !a.key;
  const std::uint8_t type = grey ? (alpha ? kGreyAlpha : kGrey) : (alpha ? kRgba : kRgb);
  const std::uint8_t depth = p.depth == 16 ? 16 : grey && !alpha ? static_cast<std::uint8_t>(a.grey_depth) : 8;
  Layout l = make_layout(p, type, depth);
  const std::size_t n = p.count();
  if (depth < 8) {
    const unsigned step = 255 / ((1u << depth) - 1);
    pack(l, p, [&](std::size_t i) { return static_cast<unsigned>(p.rgba8(i)[0]) / step; });
    if (a.key) put16(l.trns, (*a.key)[0] / step);
    return l;
  }
  static constexpr int kGreyChannels[] = {0, 3};
  static constexpr int kRgbChannels[] = {0, 1, 2, 3};
  const int* channels = grey ? kGreyChannels : kRgbChannels;
  const int count = (grey ? 1 : 3) + (alpha ? 1 : 0);
  std::uint8_t* out = l.rows.data();
  for (std::size_t i = 0; i < n; ++i) {
    for (int k = 0; k < count; ++k) {
      const int c = k == count - 1 && alpha ? 3 : channels[k];
      if (depth == 16) {
        const std::uint16_t v = p.sample16(i, c);
        *out++ = static_cast<std::uint8_t>(v >> 8);
        *out++ = static_cast<std::uint8_t>(v);
      } else {
        *out++ = p.rgba8(i)[c];
      }
    }
  }
  if (a.key) {
    for (int c = 0; c < (grey ? 1 : 3); ++c) put16(l.trns, (*a.key)[c]);
  }
  return l;
}

// The distinct RGBA colours with their counts; nothing past 256.
std::optional<std::vector<std::pair<std::uint32_t, std::size_t>>> palette_colours(const Pixels& p) {
  std::unordered_map<std::uint32_t, std::size_t> counts;
  const std::size_t n = p.count();
  std::uint32_t last = 0;
  std::size_t* last_count = nullptr;
  for (std::size_t i = 0; i < n; ++i) {
    std::uint32_t c;
    std::memcpy(&c, p.rgba8(i), 4);
    if (last_count && c == last) {
      ++*last_count;
      continue;
    }
    last_count = &counts[c];
    ++*last_count;
    last = c;
    if (counts.size() > 256) return std::nullopt;
  }
  return std::vector<std::pair<std::uint32_t, std::size_t>>(counts.begin(), counts.end());
}

enum class PaletteOrder { popularity, luma };

// Entries with transparency first, so that tRNS stops where they end; the
// rest by how often they occur, or by brightness.
Layout palette_layout(const Pixels& p, std::vector<std::pair<std::uint32_t, std::size_t>> colours, PaletteOrder order) {
  const auto bytes = [](std::uint32_t c) {
    std::array<std::uint8_t, 4> b;
    std::memcpy(b.data(), &c, 4);
    return b;
  };
  const auto key = [&](const std::pair<std::uint32_t, std::size_t>& e) {
    const auto b = bytes(e.first);
    const int luma = 299 * b[0] + 587 * b[1] + 114 * b[2];
    return std::tuple(b[3] == 255, order == PaletteOrder::popularity ? -static_cast<long long>(e.second) : luma,
                      e.first);
  };
  std::sort(colours.begin(), colours.end(), [&](const auto& a, const auto& b) { return key(a) < key(b); });
  const std::size_t n = colours.size();
  const std::uint8_t depth = n <= 2 ? 1 : n <= 4 ? 2 : n <= 16 ? 4 : 8;
  Layout l = make_layout(p, kPalette, depth);
  std::unordered_map<std::uint32_t, std::uint8_t> index;
  for (std::size_t i = 0; i < n; ++i) {
    const auto b = bytes(colours[i].first);
    l.plte.insert(l.plte.end(), b.begin(), b.begin() + 3);
    if (b[3] != 255) l.trns.push_back(b[3]);
    index[colours[i].first] = static_cast<std::uint8_t>(i);
  }
  std::uint32_t last = 0;
  unsigned last_index = 0;
  bool have_last = false;
  const auto index_of = [&](std::size_t i) -> unsigned {
    std::uint32_t c;
    std::memcpy(&c, p.rgba8(i), 4);
    if (!have_last || c != last) {
      last = c;
      last_index = index.at(c);
      have_last = true;
    }
    return last_index;
  };
  if (depth < 8) {
    pack(l, p, index_of);
  } else {
    for (std::size_t i = 0; i < p.count(); ++i) l.rows[i] = static_cast<std::uint8_t>(index_of(i));
  }
  return l;
}

// --- Filters -----------------------------------------------------------

std::uint8_t paeth(int a, int b, int c) {
  const int p = a + b - c;
  const int pa = std::abs(p - a), pb = std::abs(p - b), pc = std::abs(p - c);
  return static_cast<std::uint8_t>(pa <= pb && pa <= pc ? a : pb <= pc ? b : c);
}

// Row `cur` filtered with `type` against `prev` into out (n bytes). One
// loop per type, without branches inside, so that the compiler vectorises.
void filter_row(int type, const std::uint8_t* cur, const std::uint8_t* prev, std::size_t n, std::size_t bpp,
                std::uint8_t* out) {
  const std::size_t head = std::min(bpp, n);
  switch (type) {
    case 0: std::memcpy(out, cur, n); break;
    case 1:
      std::memcpy(out, cur, head);
      for (std::size_t i = head; i < n; ++i) out[i] = static_cast<std::uint8_t>(cur[i] - cur[i - bpp]);
      break;
    case 2:
      for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(cur[i] - prev[i]);
      break;
    case 3:
      for (std::size_t i = 0; i < head; ++i) out[i] = static_cast<std::uint8_t>(cur[i] - prev[i] / 2);
      for (std::size_t i = head; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>(cur[i] - ((unsigned{cur[i - bpp]} + prev[i]) >> 1));
      }
      break;
    default:
      // With no left neighbour Paeth predicts the byte above.
      for (std::size_t i = 0; i < head; ++i) out[i] = static_cast<std::uint8_t>(cur[i] - prev[i]);
      for (std::size_t i = head; i < n; ++i) {
        out[i] = static_cast<std::uint8_t>(cur[i] - paeth(cur[i - bpp], prev[i], prev[i - bpp]));
      }
      break;
  }
}

enum class Strategy { none, sub, up, average, paeth, min_sum, entropy, brute };

struct Deflater {
  struct Free {
    void operator()(libdeflate_compressor* ptr) const { libdeflate_free_compressor(ptr); }
  };
  std::unique_ptr<libdeflate_compressor, Free> c;
  explicit Deflater(int level) : c(libdeflate_alloc_compressor(level)) {
    if (!c) throw ImageError("png optimise: out of memory");
  }
  std::vector<std::uint8_t> zlib(std::span<const std::uint8_t> in) const {
    // Into a buffer left uninitialised: the bound is the size of the rows,
    // and zeroing it cost more than deflating small images at the trial level.
    const std::size_t bound = libdeflate_zlib_compress_bound(c.get(), in.size());
    const std::unique_ptr<std::uint8_t[]> out = std::make_unique_for_overwrite<std::uint8_t[]>(bound);
    const std::size_t n = libdeflate_zlib_compress(c.get(), in.data(), in.size(), out.get(), bound);
    if (n == 0) throw ImageError("png optimise: deflate failed");
    return {out.get(), out.get() + n};
  }
  std::size_t deflated_size(std::span<const std::uint8_t> in, std::vector<std::uint8_t>& scratch) const {
    scratch.resize(libdeflate_deflate_compress_bound(c.get(), in.size()));
    return libdeflate_deflate_compress(c.get(), in.data(), in.size(), scratch.data(), scratch.size());
  }
};

double entropy_of(const std::uint8_t* row, std::size_t n) {
  std::array<std::uint32_t, 256> hist{};
  for (std::size_t i = 0; i < n; ++i) ++hist[row[i]];
  double bits = 0;
  for (const std::uint32_t h : hist) {
    if (h != 0) bits -= h * std::log2(static_cast<double>(h) / static_cast<double>(n));
  }
  return bits;
}

std::uint64_t abs_sum(const std::uint8_t* row, std::size_t n) {
  std::uint64_t sum = 0;
  for (std::size_t i = 0; i < n; ++i) sum += static_cast<std::uint64_t>(std::abs(static_cast<std::int8_t>(row[i])));
  return sum;
}

// The filter types of the per-row heuristics asked for (minimum sum,
// entropy; the other is left empty), from one pass over the five filtered
// versions of each row.
std::array<std::vector<std::uint8_t>, 2> heuristic_types(const Layout& l, std::uint32_t height, bool min_sum,
                                                         bool entropy) {
  std::array<std::vector<std::uint8_t>, 2> types;
  if (min_sum) types[0].resize(height);
  if (entropy) types[1].resize(height);
  const std::size_t n = l.row_bytes;
  const std::vector<std::uint8_t> zero(n, 0);
  std::vector<std::uint8_t> trial(n);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* cur = l.rows.data() + y * n;
    const std::uint8_t* prev = y == 0 ? zero.data() : cur - n;
    std::uint64_t best_sum = 0;
    double best_bits = 0;
    for (int f = 0; f < 5; ++f) {
      filter_row(f, cur, prev, n, l.bpp, trial.data());
      if (min_sum) {
        const std::uint64_t sum = abs_sum(trial.data(), n);
        if (f == 0 || sum < best_sum) {
          types[0][y] = static_cast<std::uint8_t>(f);
          best_sum = sum;
        }
      }
      if (entropy) {
        const double bits = entropy_of(trial.data(), n);
        if (f == 0 || bits < best_bits) {
          types[1][y] = static_cast<std::uint8_t>(f);
          best_bits = bits;
        }
      }
    }
  }
  return types;
}

// The filter each row takes by the strategy: one type for all, the
// heuristics as above, brute force by how the rows so far deflate with each.
std::vector<std::uint8_t> filter_types(const Layout& l, std::uint32_t height, Strategy strategy) {
  if (strategy < Strategy::min_sum) return std::vector<std::uint8_t>(height, static_cast<std::uint8_t>(strategy));
  if (strategy != Strategy::brute) {
    const bool min_sum = strategy == Strategy::min_sum;
    return std::move(heuristic_types(l, height, min_sum, !min_sum)[min_sum ? 0 : 1]);
  }
  std::vector<std::uint8_t> types(height);
  const std::size_t n = l.row_bytes;
  const std::size_t stride = n + 1;
  const std::vector<std::uint8_t> zero(n, 0);
  std::array<std::vector<std::uint8_t>, 5> trial;
  for (auto& t : trial) t.resize(n);
  const Deflater quick(1);
  PixelBuffer done;  // the rows filtered so far
  done.resize(stride * height);
  constexpr std::size_t kBruteContext = 16384;
  std::vector<std::uint8_t> scratch;
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* cur = l.rows.data() + y * n;
    const std::uint8_t* prev = y == 0 ? zero.data() : cur - n;
    std::uint8_t* dst = done.data() + y * stride;
    const std::size_t context = std::min<std::size_t>(std::size_t{y} * stride, kBruteContext);
    std::size_t best_cost = 0;
    for (int f = 0; f < 5; ++f) {
      filter_row(f, cur, prev, n, l.bpp, trial[f].data());
      dst[0] = static_cast<std::uint8_t>(f);
      std::memcpy(dst + 1, trial[f].data(), n);
      const std::size_t cost = quick.deflated_size({dst - context, context + stride}, scratch);
      if (f == 0 || cost < best_cost) {
        types[y] = static_cast<std::uint8_t>(f);
        best_cost = cost;
      }
    }
    dst[0] = types[y];
    std::memcpy(dst + 1, trial[types[y]].data(), n);
  }
  return types;
}

// The image data with those filters: each row's filter type, then the row.
void filter_image(const Layout& l, std::uint32_t height, const std::vector<std::uint8_t>& types, PixelBuffer& out) {
  const std::size_t n = l.row_bytes;
  const std::size_t stride = n + 1;
  out.resize(stride * height);
  const std::vector<std::uint8_t> zero(n, 0);
  for (std::uint32_t y = 0; y < height; ++y) {
    const std::uint8_t* cur = l.rows.data() + y * n;
    std::uint8_t* dst = out.data() + y * stride;
    dst[0] = types[y];
    filter_row(types[y], cur, y == 0 ? zero.data() : cur - n, n, l.bpp, dst + 1);
  }
}

// On large images the layouts and filter strategies are judged at the trial
// level on a sample of the rows: eight blocks of 1/64 of them, one from the
// middle of each eighth of the image.
constexpr std::uint64_t kSampleTrialsFrom = std::uint64_t{1} << 19;  // pixels
constexpr std::uint32_t kSampleBlocks = 8, kSampleSlices = 64;

// How many rows the trials see.
std::uint32_t judged_rows(const Pixels& p, bool sample) {
  const bool large = p.count() >= kSampleTrialsFrom && p.height >= kSampleBlocks * kSampleSlices;
  return sample && large ? kSampleBlocks * (p.height / kSampleSlices) : p.height;
}

// The layout with the sample's rows only (`rows` of them, judged_rows).
Layout sample_of(const Layout& l, std::uint32_t height, std::uint32_t rows) {
  Layout s{l.colour_type, l.bit_depth, l.plte, l.trns, l.row_bytes, l.bpp, {}};
  s.rows.resize(std::size_t{rows} * l.row_bytes);
  const std::size_t block = std::size_t{rows / kSampleBlocks} * l.row_bytes;
  for (std::uint32_t b = 0; b < kSampleBlocks; ++b) {
    const std::size_t first = std::size_t{height} * (2 * b + 1) / (2 * kSampleBlocks);
    std::memcpy(s.rows.data() + b * block, l.rows.data() + first * l.row_bytes, block);
  }
  return s;
}

// The strategy one guess takes: rows of palette indices or packed samples
// seldom gain from prediction.
Strategy guess(const Layout& l) {
  return l.colour_type == kPalette || l.bit_depth < 8 ? Strategy::none : Strategy::min_sum;
}

struct Effort {
  bool all_strategies;
  int trial_level;
  int final_level;
  std::size_t brute_limit;  // rows of at most this many bytes in all
  // The best strategy goes to the final level, and on rows of at most this
  // many bytes the second best too (0: never).
  std::size_t second_finalist_limit;
  bool zopfli;
  // Rows of palette indices or packed samples: only no filter and the two
  // per-row heuristics, at this final level (0: as the others).
  int packed_final_level;
  bool sample_trials;  // on large images (judged_rows)
};

// libdeflate's level 13 (our build's: level 12 that also searches inside
// long matches) took 1.8% off level 12's bytes on the benchmark graphics'
// rows, for about 1.3 times its CPU.
constexpr int kStrongest = 13;

// Our build's level 14: level 13's parser that skips inside long matches and
// puts only a long match's last 8 positions into its tree. On pngquant's rows
// of nine held-out graphics it came within 0.4% of level 11's bytes at about
// half its CPU, as palette rows are mostly long matches.
constexpr int kRedundantRows = 14;

// Measured on pngquant's results for 10 held-out graphics (bench/RESULTS-png.md):
// on palettes the fixed filters and brute force never won, while level 11
// took 3% off level 10's bytes for the CPU it cost (level 14 now does as
// well for half of it). The trial
// level ranked the best two strategies the other way round only on two
// 512x512 icons (1 MiB of rows); on larger images the second one is not
// worth its final deflate.
Effort effort_of(int effort) {
  constexpr std::size_t kSecondFinalist = std::size_t{2} << 20;
  switch (std::clamp(effort, kPngEffortMin, kPngEffortMax)) {
    case 1: return {false, 6, 6, 0, 0, false, 0, true};
    case 2: return {true, 6, 9, 0, 0, false, 0, true};
    case 3: return {true, 6, 10, std::size_t{1} << 16, 0, false, kRedundantRows, true};
    case 4: return {true, 6, kStrongest, std::size_t{1} << 18, kSecondFinalist, false, 0, false};
    default: return {true, 6, kStrongest, std::size_t{1} << 18, kSecondFinalist, true, 0, false};
  }
}

std::vector<std::uint8_t> zopfli_zlib(std::span<const std::uint8_t> in) {
  ZopfliOptions options;
  ZopfliInitOptions(&options);
  // Its default of 15 iterations costs minutes on large images, for little.
  options.numiterations = in.size() <= (std::size_t{1} << 18) ? 15 : in.size() <= (std::size_t{1} << 22) ? 3 : 1;
  unsigned char* out = nullptr;
  std::size_t size = 0;
  ZopfliCompress(&options, ZOPFLI_FORMAT_ZLIB, in.data(), in.size(), &out, &size);
  std::unique_ptr<unsigned char, decltype(&std::free)> owned(out, &std::free);
  if (!out) throw ImageError("png optimise: out of memory");
  return {out, out + size};
}

// On large images the final level costs seconds, and where the source was
// deflated well (pngquant's output often is) it may find nothing. A few
// blocks of rows deflated at both levels tell how much the final level takes
// off the trial's size; where that cannot bring the image data under the
// source's own, the final level is not run. Small images are cheap to try.
bool final_level_may_pay(const Layout& l, std::uint32_t height, const std::vector<std::uint8_t>& best_types,
                         std::size_t best_size, const std::vector<PngChunk>& chunks, const Deflater& trial,
                         int final_level) {
  constexpr std::size_t kSampleFrom = std::size_t{1} << 20;
  constexpr std::uint32_t kBlocks = 4, kSlices = 64;  // each block 1/64 of the rows
  if (l.rows.size() < kSampleFrom || height < kBlocks * kSlices) return true;
  std::size_t source_idat = 0;
  for (const PngChunk& c : chunks) {
    if (c.type == "IDAT") source_idat += c.data.size();
  }
  PixelBuffer filtered;
  filter_image(l, height, best_types, filtered);
  const std::size_t stride = l.row_bytes + 1;
  const std::size_t block_rows = height / kSlices;
  const Deflater strong(final_level);
  std::vector<std::uint8_t> scratch;
  std::size_t quick = 0, slow = 0;
  for (std::uint32_t b = 0; b < kBlocks; ++b) {
    const std::size_t first = (std::size_t{height} * (2 * b + 1)) / (2 * kBlocks);  // the middle of each quarter
    const std::span<const std::uint8_t> block(filtered.data() + first * stride, block_rows * stride);
    quick += trial.deflated_size(block, scratch);
    slow += strong.deflated_size(block, scratch);
  }
  if (quick == 0 || slow == 0) return true;
  const double predicted = static_cast<double>(best_size) * static_cast<double>(slow) / static_cast<double>(quick);
  // The estimate errs low (on one chart 71,804 bytes predicted, 75,247
  // found), so no margin is given.
  return predicted < static_cast<double>(source_idat);
}

bool is_colour_chunk(std::string_view type) {
  return type == "iCCP" || type == "sRGB" || type == "gAMA" || type == "cHRM" || type == "cICP" || type == "mDCv" ||
         type == "cLLI";
}

// Bytes of a PNG's unfiltered rows by its header; nothing when it has none.
std::optional<std::uint64_t> png_row_bytes(std::span<const std::uint8_t> png) {
  if (png.size() < 33 || !std::equal(png.begin() + 12, png.begin() + 16, "IHDR")) return std::nullopt;
  const auto be32 = [&](std::size_t at) {
    return std::uint64_t{png[at]} << 24 | std::uint64_t{png[at + 1]} << 16 | std::uint64_t{png[at + 2]} << 8 | png[at + 3];
  };
  const std::uint64_t samples = [&]() -> std::uint64_t {
    switch (png[25]) {
      case 2: return 3;
      case 4: return 2;
      case 6: return 4;
      default: return 1;
    }
  }();
  return (be32(16) * samples * png[24] + 7) / 8 * be32(20);
}

// The next effort cost up to 1.4 CPU s per MiB of the source's rows on
// photos, graphics and noise of 1 to 16 MiB (1.2 to 5 times the default's;
// bench/RESULTS-png.md); where pngquant declines it runs only up to this
// many, a few seconds at most, not minutes on a large image.
constexpr std::uint64_t kDeclinedRetryRowBytes = std::uint64_t{2} << 20;

// The next effort took 0.2 to 12% off the default's bytes on the images
// measured (bench/RESULTS-png.md); from a quarter over the bar it cannot
// reach it, and on a JPEG's or a resized image's pixels that is the usual
// case.
constexpr std::uint64_t kDeclinedRetryReach = 4;  // within bar + bar / 4

// optimize_png; where a file under `enough_under` bytes is all that is
// needed (the source's size, which pngquant could not beat), the filter
// trials are the next effort's, and the final levels go from cheap to
// strong until one is under: the effort's own on the trials' best; where
// that comes near the bar, level 11 on the next effort's finalists; then
// libdeflate's strongest level.
std::vector<std::uint8_t> optimise(std::span<const std::uint8_t> png, const PngOptimizeOptions& options,
                                   std::optional<std::uint64_t> enough_under) {
  // Decoded first, so that a damaged file is refused, animated or not.
  Source source = decode(png);
  const std::optional<std::vector<PngChunk>> chunks = read_png_chunks(png);
  if (!chunks) throw ImageError("png optimise: the chunks cannot be read");
  if (std::any_of(chunks->begin(), chunks->end(), [](const PngChunk& c) { return c.type == "acTL"; })) {
    return {png.begin(), png.end()};
  }
  Pixels& p = source.pixels;

  // 16-bit samples that are 8-bit ones repeated (v * 257) lose nothing at 8.
  if (p.depth == 16) {
    const std::size_t samples = p.count() * 4;
    bool reducible = true;
    for (std::size_t i = 0; i < samples && reducible; ++i) {
      reducible = p.data[2 * i] == p.data[2 * i + 1];
    }
    if (reducible) {
      PixelBuffer narrow;
      narrow.resize(samples);
      for (std::size_t i = 0; i < samples; ++i) narrow[i] = p.data[2 * i];
      p.data.swap(narrow);
      p.depth = 8;
    }
  }

  // An ICC profile is for grey or for colour, and must stay with its kind.
  const bool source_grey = source.colour_type == kGrey || source.colour_type == kGreyAlpha;
  const bool has_iccp =
      std::any_of(chunks->begin(), chunks->end(), [](const PngChunk& c) { return c.type == "iCCP"; });
  const Analysis a = analyse(p);
  const bool grey_allowed = a.grey && (!has_iccp || source_grey);
  const bool colour_allowed = !has_iccp || !source_grey || !a.grey;

  const Effort asked = effort_of(options.effort);
  Effort effort = enough_under ? effort_of(options.effort + 1) : asked;
  const Deflater trial(effort.trial_level);
  const std::uint32_t judged_height = judged_rows(p, effort.sample_trials);
  const bool sampled = judged_height != p.height;
  // A trial's image data at the trial level, its size scaled to the whole
  // image where it was a sample's.
  PixelBuffer filtered;
  const auto judge = [&](const Layout& l, const std::vector<std::uint8_t>& types) {
    filter_image(l, judged_height, types, filtered);
    return trial.zlib(filtered);
  };
  const auto scaled = [&](std::size_t size) {
    return static_cast<std::size_t>(std::uint64_t{size} * p.height / judged_height);
  };

  // The layouts the pixels allow, judged by one guess each.
  // The best layout's guess is kept: it is one of the strategies below.
  struct Trial {
    std::size_t size;
    Strategy strategy;
    std::vector<std::uint8_t> types;  // of the rows judged
  };
  std::optional<Layout> best;
  std::size_t best_size = 0;
  Layout best_sample;  // the best layout's sample rows, where the trials see a sample
  Trial best_guess;
  std::vector<std::uint8_t> best_guess_z;
  const auto consider = [&](Layout l) {
    Layout sample = sampled ? sample_of(l, p.height, judged_height) : Layout{};
    const Layout& judged = sampled ? sample : l;
    Trial t{0, guess(l), filter_types(judged, judged_height, guess(l))};
    std::vector<std::uint8_t> z = judge(judged, t.types);
    t.size = scaled(z.size());
    const std::size_t size = t.size + l.plte.size() + l.trns.size();
    if (!best || size < best_size) {
      best = std::move(l);
      best_size = size;
      best_sample = std::move(sample);
      best_guess = std::move(t);
      best_guess_z = std::move(z);
    }
  };
  if (grey_allowed) consider(direct_layout(p, a, true));
  bool palette = false;
  if (colour_allowed && p.depth == 8) {
    if (auto colours = palette_colours(p)) {
      palette = true;
      consider(palette_layout(p, *colours, PaletteOrder::popularity));
      if (effort.all_strategies) consider(palette_layout(p, std::move(*colours), PaletteOrder::luma));
    }
  }
  // RGB never beats grey where grey may be had, and beats a palette only
  // where the palette's own bytes weigh: on small images.
  constexpr std::size_t kSmallImage = std::size_t{1} << 16;
  if (!grey_allowed && (!palette || p.count() <= kSmallImage)) consider(direct_layout(p, a, false));

  // The filter strategies on the chosen layout.
  std::vector<Strategy> strategies = {guess(*best)};
  const bool packed = best->colour_type == kPalette || best->bit_depth < 8;
  if (effort.all_strategies && packed && effort.packed_final_level != 0) {
    strategies = {Strategy::none, Strategy::min_sum, Strategy::entropy};
    effort.final_level = effort.packed_final_level;
  } else if (effort.all_strategies) {
    strategies = {Strategy::none,  Strategy::sub,     Strategy::up,     Strategy::average,
                  Strategy::paeth, Strategy::min_sum, Strategy::entropy};
    if (best->rows.size() <= effort.brute_limit) strategies.push_back(Strategy::brute);
  }
  // Each strategy judged at the trial level; the best few deflated again at
  // the final level, as the order can change between levels.
  std::vector<Trial> trials;
  std::vector<std::uint8_t> idat, best_types;  // the best so far (none yet where the trials were a sample's)
  {
    const Layout& judged = sampled ? best_sample : *best;
    const Strategy guessed = best_guess.strategy;
    // Both heuristics from one pass, where neither was the layout's guess.
    const bool guessed_heuristic = guessed == Strategy::min_sum || guessed == Strategy::entropy;
    std::optional<std::array<std::vector<std::uint8_t>, 2>> heuristics;
    for (const Strategy s : strategies) {
      if (s == guessed) {
        trials.push_back(std::move(best_guess));
        if (!sampled && (idat.empty() || best_guess_z.size() < idat.size())) {
          idat = std::move(best_guess_z);
          best_types = trials.back().types;
        }
        continue;
      }
      std::vector<std::uint8_t> types;
      if ((s == Strategy::min_sum || s == Strategy::entropy) && !guessed_heuristic) {
        if (!heuristics) heuristics = heuristic_types(judged, judged_height, true, true);
        types = std::move((*heuristics)[s == Strategy::min_sum ? 0 : 1]);
      } else {
        types = filter_types(judged, judged_height, s);
      }
      std::vector<std::uint8_t> z = judge(judged, types);
      const std::size_t size = z.size();
      if (!sampled && (idat.empty() || size < idat.size())) {
        idat = std::move(z);
        best_types = types;
      }
      trials.push_back({scaled(size), s, std::move(types)});
    }
  }
  std::stable_sort(trials.begin(), trials.end(), [](const Trial& x, const Trial& y) { return x.size < y.size; });
  if (sampled) best_types = filter_types(*best, p.height, trials.front().strategy);
  // The image data with these filters at this level, kept where smaller.
  const auto deflate_at = [&](const Deflater& level, std::vector<std::uint8_t> types) {
    filter_image(*best, p.height, types, filtered);
    std::vector<std::uint8_t> z = level.zlib(filtered);
    if (idat.empty() || z.size() < idat.size()) {
      idat = std::move(z);
      best_types = std::move(types);
    }
  };
  // Whether the final level pays is judged against the whole stream at the
  // trial level (a sample's estimate misses by several percent).
  if (effort.final_level != effort.trial_level && packed && effort.packed_final_level != 0) {
    if (idat.empty()) deflate_at(trial, best_types);
    if (!final_level_may_pay(*best, p.height, best_types, idat.size(), *chunks, trial, effort.final_level)) {
      effort.final_level = effort.trial_level;
    }
  }
  // Everything before the image data, which depends on the layout alone.
  std::vector<std::uint8_t> out(kSignature.begin(), kSignature.end());
  std::array<std::uint8_t, 13> ihdr{};
  for (int i = 0; i < 4; ++i) {
    ihdr[i] = static_cast<std::uint8_t>(p.width >> (24 - 8 * i));
    ihdr[4 + i] = static_cast<std::uint8_t>(p.height >> (24 - 8 * i));
  }
  ihdr[8] = best->bit_depth;
  ihdr[9] = best->colour_type;
  append_png_chunk(out, "IHDR", ihdr);
  // The colour chunks as the source has them before its image data, the
  // first of each kind; sBIT only where its values still fit.
  std::vector<std::string_view> seen;
  for (const PngChunk& c : *chunks) {
    if (c.type == "PLTE" || c.type == "IDAT") break;
    if (!c.crc_ok || !is_colour_chunk(c.type) || std::find(seen.begin(), seen.end(), c.type) != seen.end()) continue;
    seen.push_back(c.type);
    append_png_chunk(out, c.type, c.data);
  }
  if (source.sbit && best->colour_type == source.colour_type &&
      std::all_of(source.sbit->begin(), source.sbit->end(), [&](std::uint8_t bits) {
        return bits <= (best->colour_type == kPalette ? 8 : best->bit_depth);
      })) {
    append_png_chunk(out, "sBIT", *source.sbit);
  }
  append_metadata_chunks(out, *chunks, options.keep_metadata);
  if (!best->plte.empty()) append_png_chunk(out, "PLTE", best->plte);
  if (!best->trns.empty()) append_png_chunk(out, "tRNS", best->trns);
  // The file's size with this image data in one chunk, and IEND.
  const auto file_size = [&](const std::vector<std::uint8_t>& z) { return out.size() + z.size() + 24; };
  const std::size_t finalists =
      std::min<std::size_t>(!sampled && best->rows.size() <= effort.second_finalist_limit ? 2 : 1, trials.size());
  // Level 10 ranked the two finalists as the strongest level does on all
  // but one image measured (0.4% lost on that one), at a fraction of its
  // CPU: only the better one goes on (a second finalist comes with the
  // strongest level alone). Where a file under `enough_under` is all that is
  // needed, level 11's may do: on the icons pngquant declines it is, where
  // level 10's is not; there the second finalist goes first, as the first
  // has just missed at the asked effort's level, and the first under the
  // bar is kept. Without this, best_types is the trials' best.
  bool done = false;
  if (enough_under) {
    const bool packed_level = packed && asked.packed_final_level != 0;
    deflate_at(Deflater(packed_level ? asked.packed_final_level : asked.final_level), best_types);
    const std::uint64_t bar = *enough_under, size = std::min(file_size(idat), png.size());
    done = size < bar || size >= bar + bar / kDeclinedRetryReach;
  }
  if (!done && effort.final_level == kStrongest && (finalists > 1 || enough_under)) {
    const Deflater ranking(enough_under ? 11 : 10);
    for (std::size_t k = 0; k < finalists && !done; ++k) {
      deflate_at(ranking, trials[enough_under ? finalists - 1 - k : k].types);
      done = enough_under && file_size(idat) < *enough_under;
    }
  }
  if (!done && effort.final_level != effort.trial_level) deflate_at(Deflater(effort.final_level), best_types);
  if (idat.empty()) deflate_at(trial, best_types);
  if (effort.zopfli) {
    filter_image(*best, p.height, best_types, filtered);
    std::vector<std::uint8_t> z = zopfli_zlib(filtered);
    if (z.size() < idat.size()) idat = std::move(z);
  }

  constexpr std::size_t kMaxChunk = std::size_t{1} << 30;
  for (std::size_t pos = 0; pos < idat.size(); pos += kMaxChunk) {
    append_png_chunk(out, "IDAT", std::span(idat).subspan(pos, std::min(kMaxChunk, idat.size() - pos)));
  }
  append_png_chunk(out, "IEND", {});
  if (out.size() >= png.size()) return {png.begin(), png.end()};
  return out;
}

}  // namespace

std::vector<std::uint8_t> optimize_png(std::span<const std::uint8_t> png, const PngOptimizeOptions& options) {
  return optimise(png, options, std::nullopt);
}

// Where the effort asked for finds nothing, the next one still may, on
// small enough images (optimise with a bar). Not zopfli's effort: that
// costs several seconds per MiB.
std::vector<std::uint8_t> pack_declined(std::span<const std::uint8_t> png, std::uint64_t bar, int png_effort,
                                        bool keep_metadata) {
  const PngOptimizeOptions options{.effort = png_effort, .keep_metadata = keep_metadata};
  const std::optional<std::uint64_t> rows = png_row_bytes(png);
  if (png_effort + 1 >= kPngEffortMax || !rows || *rows > kDeclinedRetryRowBytes) return optimize_png(png, options);
  return optimise(png, options, bar);
}

}  // namespace compressor
