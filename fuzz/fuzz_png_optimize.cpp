// SPDX-License-Identifier: BSD-3-Clause
// libFuzzer target: the lossless PNG optimiser, at the quickest effort and at
// the default one. Any input must give a PNG that decodes to the input's own
// samples at 16 bits, or an ImageError; anything else is a finding.

#include <compressor/Errors.hpp>

#include <spng.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>
#include <vector>

#include "png/PngChunks.hpp"
#include "png/PngOptimize.hpp"

namespace {

struct SpngFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

// RGBA at 16 bits a sample with tRNS applied; nothing where spng refuses it.
std::optional<std::vector<std::uint16_t>> decode16(const std::uint8_t* data, std::size_t size) {
  std::unique_ptr<spng_ctx, SpngFree> ctx(spng_ctx_new(0));
  spng_set_png_buffer(ctx.get(), data, size);
  std::size_t bytes = 0;
  if (spng_decoded_image_size(ctx.get(), SPNG_FMT_RGBA16, &bytes) != 0) return std::nullopt;
  std::vector<std::uint16_t> out(bytes / 2);
  if (spng_decode_image(ctx.get(), out.data(), bytes, SPNG_FMT_RGBA16, SPNG_DECODE_TRNS) != 0) return std::nullopt;
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const int effort : {compressor::kPngEffortMin, compressor::kPngEffortDefault}) {
    std::vector<std::uint8_t> out;
    try {
      out = compressor::optimize_png({data, size}, {.effort = effort, .keep_metadata = effort == 1});
    } catch (const compressor::ImageError&) {
      return 0;
    }
    // The input comes back as it was (an animation, or nothing smaller);
    // anything else is a PNG of our own making.
    const bool unchanged = out.size() == size && std::equal(out.begin(), out.end(), data);
    if (out.size() > size || (!unchanged && !compressor::is_complete_png(out))) std::abort();
    const auto before = decode16(data, size);
    const auto after = decode16(out.data(), out.size());
    if (!after || (before && *before != *after)) std::abort();
  }
  return 0;
}
