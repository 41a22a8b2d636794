// SPDX-License-Identifier: BSD-3-Clause
#include "codecs/PngEncode.hpp"

#include <compressor/Errors.hpp>

#include <spng.h>

#include <cstdlib>
#include <memory>
#include <string>

namespace compressor {
namespace {

struct SpngFree {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};
// libspng allocates the finished PNG with malloc and leaves it to the caller, so it needs free,
// not delete.
struct BufferFree {
  void operator()(void* p) const { std::free(p); }
};

void check(int rc, const char* call) {
  if (rc != 0) throw ImageError(std::string("png encode: ") + call + ": " + spng_strerror(rc));
}

}  // namespace

// Encodes in memory through one libspng context. A failing step throws ImageError, and the two
// owners release the context and the buffer on that path too.
std::vector<std::uint8_t> encode_png(const Image& image) {
  if (image.channels != 3 && image.channels != 4) {
    throw ImageError("png encode: " + std::to_string(image.channels) + " channels, expected 3 or 4");
  }
  std::unique_ptr<spng_ctx, SpngFree> ctx(spng_ctx_new(SPNG_CTX_ENCODER));
  if (!ctx) throw ImageError("png encode: out of memory");
  check(spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1), "spng_set_option");
  spng_ihdr ihdr{};
  ihdr.width = image.width;
  ihdr.height = image.height;
  ihdr.bit_depth = 8;
  ihdr.color_type = image.channels == 4 ? SPNG_COLOR_TYPE_TRUECOLOR_ALPHA : SPNG_COLOR_TYPE_TRUECOLOR;
  check(spng_set_ihdr(ctx.get(), &ihdr), "spng_set_ihdr");
  // SPNG_FMT_PNG takes the pixels in the header's own layout, so their size must be exactly width
  // * height * channels: 10 by 4 RGBA is 160 bytes. SPNG_ENCODE_FINALIZE also writes the closing
  // IEND.
  check(spng_encode_image(ctx.get(), image.pixels.data(), image.pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE),
        "spng_encode_image");
  std::size_t size = 0;
  int rc = 0;
  std::unique_ptr<void, BufferFree> buffer(spng_get_png_buffer(ctx.get(), &size, &rc));
  check(rc, "spng_get_png_buffer");
  const auto* bytes = static_cast<const std::uint8_t*>(buffer.get());
  return {bytes, bytes + size};
}

}  // namespace compressor
