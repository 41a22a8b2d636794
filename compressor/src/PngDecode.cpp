#include "Codecs.hpp"
#include "Metadata.hpp"
#include "PngDecodeExtras.hpp"

#include <compressor/Errors.hpp>

#include <spng.h>

#include <algorithm>
#include <memory>
#include <string>

namespace compressor {
namespace {

struct SpngDeleter {
  void operator()(spng_ctx* ctx) const { spng_ctx_free(ctx); }
};

void check(int rc, const char* call) {
  if (rc != 0) throw ImageError(std::string("png decode: ") + call + ": " + spng_strerror(rc));
}

}  // namespace

Image decode_png(std::span<const std::uint8_t> data, Channels channels) {
  std::unique_ptr<spng_ctx, SpngDeleter> ctx(spng_ctx_new(0));
  if (!ctx) throw ImageError("png decode: out of memory");
  // Metadata may cost the file's own size plus 64 MiB: a legal text chunk as
  // large as the file still decodes, and compressed text or profiles cannot
  // inflate to gigabytes.
  const std::size_t metadata_limit = data.size() + (std::size_t{1} << 26);
  check(spng_set_chunk_limits(ctx.get(), std::min<std::size_t>(metadata_limit, 0x7fffffff), metadata_limit),
        "spng_set_chunk_limits");
  check(spng_set_png_buffer(ctx.get(), data.data(), data.size()), "spng_set_png_buffer");

  spng_ihdr ihdr{};
  check(spng_get_ihdr(ctx.get(), &ihdr), "spng_get_ihdr");
  check_dimensions("png decode", ihdr.width, ihdr.height);

  bool alpha = false;
  if (channels == Channels::keep_alpha) {
    spng_trns trns{};
    alpha = ihdr.color_type == SPNG_COLOR_TYPE_GRAYSCALE_ALPHA || ihdr.color_type == SPNG_COLOR_TYPE_TRUECOLOR_ALPHA ||
            spng_get_trns(ctx.get(), &trns) == 0;
  }
  const int fmt = alpha ? SPNG_FMT_RGBA8 : SPNG_FMT_RGB8;
  std::size_t size = 0;
  check(spng_decoded_image_size(ctx.get(), fmt, &size), "spng_decoded_image_size");

  Image image;
  image.width = ihdr.width;
  image.height = ihdr.height;
  image.channels = alpha ? 4 : 3;
  image.pixels.resize(size);
  check(spng_decode_image(ctx.get(), image.pixels.data(), size, fmt, alpha ? SPNG_DECODE_TRNS : 0),
        "spng_decode_image");
  // The rest of the file down to IEND, with the checksum of the last image
  // data chunk: a file pngquant would refuse is refused here too.
  check(spng_decode_chunks(ctx.get()), "spng_decode_chunks");

  // Ancillary chunks are read by now, also those after the image data.
  spng_iccp iccp{};
  if (spng_get_iccp(ctx.get(), &iccp) == 0) {
    const auto* profile = reinterpret_cast<const std::uint8_t*>(iccp.profile);
    if (is_rgb_icc_profile({profile, iccp.profile_len})) image.icc_profile.assign(profile, profile + iccp.profile_len);
  }
  spng_exif exif{};
  if (spng_get_exif(ctx.get(), &exif) == 0) {
    apply_orientation(image, exif_orientation({reinterpret_cast<const std::uint8_t*>(exif.data), exif.length}));
  }
  apply_png_extras(ctx.get(), image);
  return image;
}

}  // namespace compressor
