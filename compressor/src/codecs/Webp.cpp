// SPDX-License-Identifier: BSD-3-Clause
#include "codecs/Codecs.hpp"
#include "codecs/InputFormats.hpp"
#include "codecs/WebpEncode.hpp"
#include "metadata/Metadata.hpp"
#include "platform/Interrupt.hpp"

#include <compressor/Errors.hpp>

#include <webp/decode.h>
#include <webp/demux.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <string_view>

namespace compressor {
namespace {

// Reads and writes WebP through libwebp. Decoding parses the header, checks the size, fills one
// pixel buffer either from the still decoder or from the first composed animation frame, then adds
// the colour profile, Exif and XMP from the container. Encoding checks the configuration and size,
// imports the pixels into a libwebp picture, encodes to memory, and wraps the result in the
// extended format only when there is a profile or metadata to carry. Small owner types hold
// libwebp's C objects, so an exception at any step still frees them.
const char* encode_error_text(WebPEncodingError error) {
  switch (error) {
    case VP8_ENC_ERROR_OUT_OF_MEMORY: return "out of memory";
    case VP8_ENC_ERROR_BITSTREAM_OUT_OF_MEMORY: return "out of memory while flushing the bitstream";
    case VP8_ENC_ERROR_NULL_PARAMETER: return "a pointer parameter is null";
    case VP8_ENC_ERROR_INVALID_CONFIGURATION: return "invalid configuration";
    case VP8_ENC_ERROR_BAD_DIMENSION: return "picture has invalid width or height";
    case VP8_ENC_ERROR_PARTITION0_OVERFLOW: return "partition is bigger than 512k";
    case VP8_ENC_ERROR_PARTITION_OVERFLOW: return "partition is bigger than 16M";
    case VP8_ENC_ERROR_BAD_WRITE: return "error while flushing bytes";
    case VP8_ENC_ERROR_FILE_TOO_BIG: return "file is bigger than 4G";
    case VP8_ENC_ERROR_USER_ABORT: return "aborted";
    default: return "unknown error";
  }
}

// The import allocates pixel memory inside the picture, and the destructor releases it on the
// normal path and on each throw. Do not copy an owner: both copies would free the same buffers.
struct PictureOwner {
  WebPPicture picture{};
  PictureOwner() { WebPPictureInit(&picture); }
  ~PictureOwner() { WebPPictureFree(&picture); }
};

struct MuxDeleter {
  void operator()(WebPMux* mux) const { WebPMuxDelete(mux); }
};

// WebPMuxAssemble allocates the bytes and leaves them to the caller; the destructor gives them
// back to libwebp.
struct MuxOutput {
  WebPData data{};
  MuxOutput() { WebPDataInit(&data); }
  ~MuxOutput() { WebPDataClear(&data); }
};

// Wraps a simple WebP in the extended format with ICCP, EXIF and XMP
// chunks for the image's colour profile and metadata.
std::vector<std::uint8_t> with_chunks(const std::uint8_t* webp, std::size_t size, const Image& image) {
  std::unique_ptr<WebPMux, MuxDeleter> mux(WebPMuxNew());
  if (!mux) throw ImageError("webp encode: out of memory");
  // The 0 passed as copy_data makes the mux refer to the caller's bytes instead of copying them,
  // so they must stay valid until the file is assembled.
  const WebPData bitstream{webp, size};
  if (WebPMuxSetImage(mux.get(), &bitstream, 0) != WEBP_MUX_OK) throw ImageError("webp encode: out of memory");
  // Empty data adds no chunk. The chunk bytes are borrowed from the image in the same way as the
  // bitstream. The name must have four characters, hence the trailing space in "XMP ".
  const auto set = [&](const char* fourcc, const std::vector<std::uint8_t>& bytes, const char* what) {
    const WebPData chunk{bytes.data(), bytes.size()};
    if (!bytes.empty() && WebPMuxSetChunk(mux.get(), fourcc, &chunk, 0) != WEBP_MUX_OK) {
      throw ImageError(std::string("webp encode: cannot attach the ") + what);
    }
  };
  set("ICCP", image.icc_profile, "colour profile");
  set("EXIF", image.metadata.exif, "Exif data");
  set("XMP ", image.metadata.xmp, "XMP data");
  // The returned vector copies the assembled bytes before this owner's destructor frees them.
  MuxOutput out;
  if (WebPMuxAssemble(mux.get(), &out.data) != WEBP_MUX_OK) throw ImageError("webp encode: cannot assemble the file");
  return {out.data.bytes, out.data.bytes + out.data.size};
}

// The writer's buffer grows as the encoder emits bytes. It must outlive both the encode and the
// copy made from it.
struct WriterOwner {
  WebPMemoryWriter writer{};
  WriterOwner() { WebPMemoryWriterInit(&writer); }
  ~WriterOwner() { WebPMemoryWriterClear(&writer); }
};

struct AnimDecoderDeleter {
  void operator()(WebPAnimDecoder* dec) const { WebPAnimDecoderDelete(dec); }
};

// The first frame as a viewer shows it: composed on the canvas, disposal and
// blending applied.
void decode_first_frame(std::span<const std::uint8_t> data, Image& image) {
  WebPAnimDecoderOptions options;
  if (!WebPAnimDecoderOptionsInit(&options)) throw ImageError("webp decode: library version mismatch");
  // The animation decoder delivers four bytes per pixel even when the image wants three, so the
  // copy below may have to drop alpha.
  options.color_mode = MODE_RGBA;
  options.use_threads = 0;
  const WebPData webp{data.data(), data.size()};
  std::unique_ptr<WebPAnimDecoder, AnimDecoderDeleter> dec(WebPAnimDecoderNew(&webp, &options));
  WebPAnimInfo info{};
  if (!dec || !WebPAnimDecoderGetInfo(dec.get(), &info)) throw ImageError("webp decode: invalid WebP animation");
  // The frame memory belongs to the decoder and is valid only while the decoder lives, so it is
  // copied out and not freed here.
  std::uint8_t* rgba = nullptr;
  int timestamp = 0;
  // The caller sized the pixel buffer from the header, and the copy below trusts that size. A
  // canvas of another size would read or write past the end of a buffer.
  if (info.canvas_width != image.width || info.canvas_height != image.height ||
      !WebPAnimDecoderGetNext(dec.get(), &rgba, &timestamp)) {
    throw ImageError("webp decode: corrupt or truncated WebP data");
  }
  const std::size_t pixels = std::size_t{image.width} * image.height;
  if (image.channels == 4) {
    std::memcpy(image.pixels.data(), rgba, pixels * 4);
  } else {
    // Alpha is dropped, not blended: pixel 2 is read from bytes 8 to 10 and written to bytes 6 to
    // 8.
    for (std::size_t i = 0; i < pixels; ++i) std::memcpy(image.pixels.data() + 3 * i, rgba + 4 * i, 3);
  }
}

// The colour profile, Exif and XMP chunks of an extended file. libwebp does
// not turn the pixels by the Exif orientation, and viewers do not either.
void read_chunks(std::span<const std::uint8_t> data, Image& image) {
  const WebPData webp{data.data(), data.size()};
  std::unique_ptr<WebPMux, MuxDeleter> mux(WebPMuxCreate(&webp, 0));
  // A container that cannot be parsed costs only the profile and metadata; the pixels are decoded
  // by now and are kept.
  if (!mux) return;
  // A missing chunk gives an empty vector. A found one is copied, because libwebp returns a
  // pointer to memory the caller does not own.
  const auto get = [&](const char* fourcc) -> std::vector<std::uint8_t> {
    WebPData chunk{};
    if (WebPMuxGetChunk(mux.get(), fourcc, &chunk) != WEBP_MUX_OK) return {};
    return {chunk.bytes, chunk.bytes + chunk.size};
  };
  if (std::vector<std::uint8_t> icc = get("ICCP"); is_rgb_icc_profile(icc)) image.icc_profile = std::move(icc);
  if (const std::vector<std::uint8_t> exif = get("EXIF"); !exif.empty()) {
    // Some writers keep the JPEG segment's "Exif" and two NULs before it.
    constexpr std::string_view kTag("Exif\0\0", 6);
    // The tag is built with an explicit length of 6, as its NULs would otherwise end it after
    // "Exif". A chunk of exactly six bytes is not stripped, so the span handed on is never empty.
    const bool tagged = exif.size() > kTag.size() && std::equal(kTag.begin(), kTag.end(), exif.begin());
    image.metadata.exif = exif_without_thumbnail(std::span(exif).subspan(tagged ? kTag.size() : 0), true);
  }
  image.metadata.xmp = get("XMP ");
}

}  // namespace

// Looks at the header only. An unreadable header counts as not animated; decode_webp throws for
// the same bytes.
bool webp_is_animated(std::span<const std::uint8_t> data) {
  WebPBitstreamFeatures features{};
  return WebPGetFeatures(data.data(), data.size(), &features) == VP8_STATUS_OK && features.has_animation != 0;
}

// Callers must name an Animation value to get a frame of an animated file; this overload throws
// for one.
Image decode_webp(std::span<const std::uint8_t> data, Channels channels) {
  return decode_webp(data, channels, Animation::refuse);
}

Image decode_webp(std::span<const std::uint8_t> data, Channels channels, Animation animation) {
  WebPBitstreamFeatures features{};
  if (WebPGetFeatures(data.data(), data.size(), &features) != VP8_STATUS_OK) {
    throw ImageError("webp decode: invalid WebP header");
  }
  if (features.has_animation != 0 && animation == Animation::refuse) {
    throw ImageError("webp decode: the image is animated");
  }
  // For an animation these are the canvas's.
  check_dimensions("webp decode", static_cast<std::uint64_t>(features.width),
                   static_cast<std::uint64_t>(features.height));
  Image image;
  image.width = static_cast<std::uint32_t>(features.width);
  image.height = static_cast<std::uint32_t>(features.height);
  // Alpha needs both the caller's wish and a file that has it. In the other cases three channels
  // are stored, and the stride for a width of 100 is 300 bytes instead of 400.
  image.channels = channels == Channels::keep_alpha && features.has_alpha ? 4 : 3;
  const std::size_t stride = std::size_t{image.width} * static_cast<std::size_t>(image.channels);
  image.pixels.resize(stride * image.height);
  if (features.has_animation != 0) {
    decode_first_frame(data, image);
  } else {
    // Both functions write straight into the sized buffer and return null on failure.
    const auto decode = image.channels == 4 ? WebPDecodeRGBAInto : WebPDecodeRGBInto;
    if (decode(data.data(), data.size(), image.pixels.data(), image.pixels.size(), static_cast<int>(stride)) ==
        nullptr) {
      throw ImageError("webp decode: corrupt or truncated WebP data");
    }
  }
  read_chunks(data, image);
  return image;
}

std::vector<std::uint8_t> encode_webp_with(const Image& image, const WebPConfig& config) {
  if (!WebPValidateConfig(&config)) throw ImageError("webp encode: invalid configuration");
  // The limit is 16383, so the casts to int and the stride below stay in range: 16383 * 4 is
  // 65532.
  if (image.width == 0 || image.height == 0 || image.width > WEBP_MAX_DIMENSION ||
      image.height > WEBP_MAX_DIMENSION) {
    throw ImageError("webp encode: " + std::to_string(image.width) + "x" + std::to_string(image.height) +
                     " is outside the WebP size limit of " + std::to_string(WEBP_MAX_DIMENSION) + " pixels a side");
  }
  PictureOwner pic;
  // Must be set before the import, which otherwise converts the pixels to YUV at once. Lossless
  // coding needs the ARGB values.
  pic.picture.use_argb = 1;
  pic.picture.width = static_cast<int>(image.width);
  pic.picture.height = static_cast<int>(image.height);
  const int stride = static_cast<int>(image.width) * image.channels;
  const int imported = image.channels == 4 ? WebPPictureImportRGBA(&pic.picture, image.pixels.data(), stride)
                                           : WebPPictureImportRGB(&pic.picture, image.pixels.data(), stride);
  if (!imported) throw ImageError(std::string("webp encode: ") + encode_error_text(pic.picture.error_code));
  WriterOwner out;
  pic.picture.writer = WebPMemoryWrite;
  pic.picture.custom_ptr = &out.writer;
  // A stop request ends the encode midway: a large WebP takes minutes.
  pic.picture.progress_hook = [](int, const WebPPicture*) { return stop_requested() ? 0 : 1; };
  // A zero from the progress hook makes the encode fail with the abort code. throw_if_interrupted
  // then gets the first chance to report the stop; if it returns, the failure is reported as an
  // ordinary encode error.
  if (!WebPEncode(&config, &pic.picture)) {
    if (pic.picture.error_code == VP8_ENC_ERROR_USER_ABORT) throw_if_interrupted();
    throw ImageError(std::string("webp encode: ") + encode_error_text(pic.picture.error_code));
  }
  // Without a profile or metadata the encoder's output is already a complete file and skips the
  // mux.
  if (!image.icc_profile.empty() || !image.metadata.exif.empty() || !image.metadata.xmp.empty()) {
    return with_chunks(out.writer.mem, out.writer.size, image);
  }
  return {out.writer.mem, out.writer.mem + out.writer.size};
}

}  // namespace compressor
