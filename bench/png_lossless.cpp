// SPDX-License-Identifier: BSD-3-Clause
// The lossless PNG benchmark's driver (bench/png_lossless.py):
//   png_lossless optimise IN OUT EFFORT   the library's optimiser, one file
//   png_lossless declined IN OUT EFFORT   as the PNG step packs a PNG pngquant
//                                         declined (the next effort too where needed)
//   png_lossless pixels FILE              "WIDTHxHEIGHT HASH" of its RGBA at 16 bits
//   png_lossless policy SOURCE PNG OUT    PNG with SOURCE's chunks by the metadata
//                                         policy, as the PNG step wrote pngquant's
//                                         result before the lossless pass
// The hash (FNV-1a over the samples, tRNS applied) compares pixels at full
// depth between the tools' results.

#include <spng.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "png/PngChunks.hpp"
#include "png/PngOptimize.hpp"

namespace {

std::vector<std::uint8_t> read(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error(std::string("cannot read ") + path);
  return {std::istreambuf_iterator<char>(in), {}};
}

struct SpngFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

int pixels(const char* path) {
  const std::vector<std::uint8_t> png = read(path);
  std::unique_ptr<spng_ctx, SpngFree> ctx(spng_ctx_new(0));
  spng_set_png_buffer(ctx.get(), png.data(), png.size());
  spng_ihdr ihdr{};
  std::size_t size = 0;
  if (spng_get_ihdr(ctx.get(), &ihdr) != 0 || spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA16, &size) != 0) {
    std::fprintf(stderr, "%s: no PNG\n", path);
    return 1;
  }
  std::vector<std::uint8_t> samples(size);
  if (const int rc = spng_decode_image(ctx.get(), samples.data(), size, SPNG_FMT_RGBA16, SPNG_DECODE_TRNS); rc != 0) {
    std::fprintf(stderr, "%s: %s\n", path, spng_strerror(rc));
    return 1;
  }
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (const std::uint8_t b : samples) hash = (hash ^ b) * 0x100000001b3u;
  std::printf("%ux%u %016llx\n", ihdr.width, ihdr.height, static_cast<unsigned long long>(hash));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  try {
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "pixels" && argc == 3) return pixels(argv[2]);
    if (mode == "policy" && argc == 5) {
      const auto out = compressor::png_result_to_policy(read(argv[2]), read(argv[3]), false);
      if (!out) throw std::runtime_error("no PNG");
      std::ofstream(argv[4], std::ios::binary).write(reinterpret_cast<const char*>(out->data()),
                                                     static_cast<std::streamsize>(out->size()));
      return 0;
    }
    if ((mode == "optimise" || mode == "declined") && argc == 5) {
      const std::vector<std::uint8_t> in = read(argv[2]);
      const std::vector<std::uint8_t> out =
          mode == "declined" ? compressor::pack_declined(in, in.size(), std::atoi(argv[4]), false)
                             : compressor::optimize_png(in, {.effort = std::atoi(argv[4]), .keep_metadata = false});
      std::ofstream(argv[3], std::ios::binary).write(reinterpret_cast<const char*>(out.data()),
                                                     static_cast<std::streamsize>(out.size()));
      return 0;
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: png_lossless optimise|declined IN OUT EFFORT | pixels FILE | policy SOURCE PNG OUT\n");
  return 2;
}
