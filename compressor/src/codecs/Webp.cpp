// SPDX-License-Identifier: BSD-3-Clause
#include "codecs/Codecs.hpp"
#include "codecs/WebpEncode.hpp"
#include "platform/Interrupt.hpp"

#include <compressor/Errors.hpp>

#include <webp/decode.h>
#include <webp/encode.h>
#include <webp/mux.h>

#include <cstring>
#include <memory>
#include <string>

namespace compressor {
namespace {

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

struct PictureOwner {
  WebPPicture picture{};
  PictureOwner() { WebPPictureInit(&picture); }
  ~PictureOwner() { WebPPictureFree(&picture); }
};

struct MuxDeleter {
  void operator()(WebPMux* mux) const { WebPMuxDelete(mux); }
};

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
  const WebPData bitstream{webp, size};
  if (WebPMuxSetImage(mux.get(), &bitstream, 0) != WEBP_MUX_OK) throw ImageError("webp encode: out of memory");
  const auto set = [&](const char* fourcc, const std::vector<std::uint8_t>& bytes, const char* what) {
    const WebPData chunk{bytes.data(), bytes.size()};
    if (!bytes.empty() && WebPMuxSetChunk(mux.get(), fourcc, &chunk, 0) != WEBP_MUX_OK) {
      throw ImageError(std::string("webp encode: cannot attach the ") + what);
    }
  };
  set("ICCP", image.icc_profile, "colour profile");
  set("EXIF", image.metadata.exif, "Exif data");
  set("XMP ", image.metadata.xmp, "XMP data");
  MuxOutput out;
  if (WebPMuxAssemble(mux.get(), &out.data) != WEBP_MUX_OK) throw ImageError("webp encode: cannot assemble the file");
  return {out.data.bytes, out.data.bytes + out.data.size};
}

struct WriterOwner {
  WebPMemoryWriter writer{};
  WriterOwner() { WebPMemoryWriterInit(&writer); }
  ~WriterOwner() { WebPMemoryWriterClear(&writer); }
};

}  // namespace

Image decode_webp(std::span<const std::uint8_t> data, Channels channels) {
  WebPBitstreamFeatures features{};
  if (WebPGetFeatures(data.data(), data.size(), &features) != VP8_STATUS_OK) {
    throw ImageError("webp decode: invalid WebP header");
  }
  check_dimensions("webp decode", static_cast<std::uint64_t>(features.width),
                   static_cast<std::uint64_t>(features.height));
  Image image;
  image.width = static_cast<std::uint32_t>(features.width);
  image.height = static_cast<std::uint32_t>(features.height);
  image.channels = channels == Channels::keep_alpha && features.has_alpha ? 4 : 3;
  const std::size_t stride = std::size_t{image.width} * static_cast<std::size_t>(image.channels);
  image.pixels.resize(stride * image.height);
  const auto decode = image.channels == 4 ? WebPDecodeRGBAInto : WebPDecodeRGBInto;
  if (decode(data.data(), data.size(), image.pixels.data(), image.pixels.size(), static_cast<int>(stride)) ==
      nullptr) {
    throw ImageError("webp decode: corrupt or truncated WebP data");
  }
  return image;
}

std::vector<std::uint8_t> encode_webp(const Image& image) {
  WebPConfig config;
  if (!WebPConfigInit(&config)) throw ImageError("webp encode: library version mismatch");
  return encode_webp_with(image, config);
}

std::vector<std::uint8_t> encode_webp_with(const Image& image, const WebPConfig& config) {
  if (!WebPValidateConfig(&config)) throw ImageError("webp encode: invalid configuration");
  if (image.width == 0 || image.height == 0 || image.width > WEBP_MAX_DIMENSION ||
      image.height > WEBP_MAX_DIMENSION) {
    throw ImageError("webp encode: " + std::to_string(image.width) + "x" + std::to_string(image.height) +
                     " is outside the WebP size limit of " + std::to_string(WEBP_MAX_DIMENSION) + " pixels a side");
  }
  PictureOwner pic;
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
  if (!WebPEncode(&config, &pic.picture)) {
    if (pic.picture.error_code == VP8_ENC_ERROR_USER_ABORT) throw_if_interrupted();
    throw ImageError(std::string("webp encode: ") + encode_error_text(pic.picture.error_code));
  }
  if (!image.icc_profile.empty() || !image.metadata.exif.empty() || !image.metadata.xmp.empty()) {
    return with_chunks(out.writer.mem, out.writer.size, image);
  }
  return {out.writer.mem, out.writer.mem + out.writer.size};
}

}  // namespace compressor
