// SPDX-License-Identifier: BSD-3-Clause
#include <avif/avif.h>

#include <compressor/Errors.hpp>
#include <memory>
#include <string>

#include "codecs/Formats.hpp"

namespace compressor {
namespace {

// aom's speed, 0 (slowest) to 10: on photos speed 4 took 4 times as long for
// 0.4% fewer bytes, speed 8 gave 5% more bytes and 0.6 dB less
// (bench/RESULTS-formats.md). 6 is avifenc's default too, and gives its bytes
// at its CPU time; on 1920x1200 photos speed 5 took 4 to 6 times the CPU for
// 2.5% more bytes and 0.1 to 0.4 dB more, speed 7 up to 25% less CPU for up
// to 9% more bytes and 0.2 to 0.5 dB less.
constexpr int kSpeed = 6;

struct ImageDeleter {
  void operator()(avifImage* image) const { avifImageDestroy(image); }
};
struct EncoderDeleter {
  void operator()(avifEncoder* encoder) const { avifEncoderDestroy(encoder); }
};
struct DecoderDeleter {
  void operator()(avifDecoder* decoder) const { avifDecoderDestroy(decoder); }
};
struct Output {
  avifRWData data = AVIF_DATA_EMPTY;
  Output() = default;
  Output(const Output&) = delete;
  Output& operator=(const Output&) = delete;
  ~Output() { avifRWDataFree(&data); }
};

[[noreturn]] void fail(const char* stage, avifResult result, const avifDiagnostics* diag = nullptr) {
  std::string text = std::string(stage) + ": " + avifResultToString(result);
  if (diag != nullptr && diag->error[0] != '\0') text += std::string(" (") + diag->error + ")";
  throw ImageError(text);
}

}  // namespace

Encoded encode_avif(const Image& image, const EncodeSettings& settings) {
  if (image.width == 0 || image.height == 0) {
    throw ImageError("avif encode: " + std::to_string(image.width) + "x" + std::to_string(image.height) +
                     " image has no pixels");
  }
  // Graphics keep full-resolution chroma: on samples/shapes.png 4:2:0 lost
  // 15 dB for 16% fewer bytes; photos pay 25% more bytes for 1 dB in 4:4:4
  // (bench/RESULTS-formats.md).
  const bool full_chroma = settings.lossless || looks_like_graphic(image);
  std::unique_ptr<avifImage, ImageDeleter> yuv(
      avifImageCreate(image.width, image.height, 8, full_chroma ? AVIF_PIXEL_FORMAT_YUV444 : AVIF_PIXEL_FORMAT_YUV420));
  if (!yuv) throw ImageError("avif encode: out of memory");
  yuv->yuvRange = AVIF_RANGE_FULL;
  if (image.icc_profile.empty()) {
    yuv->colorPrimaries = AVIF_COLOR_PRIMARIES_BT709;
    yuv->transferCharacteristics = AVIF_TRANSFER_CHARACTERISTICS_SRGB;
  } else {
    avifImageSetProfileICC(yuv.get(), image.icc_profile.data(), image.icc_profile.size());
  }
  // Exact RGB needs the identity matrix: no YUV rounding at all.
  yuv->matrixCoefficients = settings.lossless ? AVIF_MATRIX_COEFFICIENTS_IDENTITY : AVIF_MATRIX_COEFFICIENTS_BT601;
  if (!image.metadata.exif.empty()) {
    avifImageSetMetadataExif(yuv.get(), image.metadata.exif.data(), image.metadata.exif.size());
  }
  if (!image.metadata.xmp.empty()) {
    avifImageSetMetadataXMP(yuv.get(), image.metadata.xmp.data(), image.metadata.xmp.size());
  }

  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, yuv.get());
  rgb.depth = 8;
  rgb.format = image.channels == 4 ? AVIF_RGB_FORMAT_RGBA : AVIF_RGB_FORMAT_RGB;
  rgb.pixels = const_cast<std::uint8_t*>(image.pixels.data());  // only read
  rgb.rowBytes = image.width * static_cast<std::uint32_t>(image.channels);
  if (const avifResult r = avifImageRGBToYUV(yuv.get(), &rgb); r != AVIF_RESULT_OK) fail("avif encode", r);

  std::unique_ptr<avifEncoder, EncoderDeleter> encoder(avifEncoderCreate());
  if (!encoder) throw ImageError("avif encode: out of memory");
  encoder->maxThreads = static_cast<int>(settings.threads);
  encoder->codecChoice = AVIF_CODEC_CHOICE_AOM;
  encoder->speed = kSpeed;
  // libavif 0.11 has no quality field; newer releases map quality 0-100
  // linearly onto the quantizer 63-0, and so does this.
  const int quantizer = settings.lossless ? AVIF_QUANTIZER_LOSSLESS : avif_quantizer_from_quality(settings.quality);
  encoder->minQuantizer = encoder->maxQuantizer = quantizer;
  // Alpha edges show every step: half the colour quantizer, lossless from
  // quality 90 up.
  const int alpha = settings.lossless || settings.quality >= 90 ? AVIF_QUANTIZER_LOSSLESS : quantizer / 2;
  encoder->minQuantizerAlpha = encoder->maxQuantizerAlpha = alpha;
  Output out;
  if (const avifResult r = avifEncoderWrite(encoder.get(), yuv.get(), &out.data); r != AVIF_RESULT_OK) {
    fail("avif encode", r, &encoder->diag);
  }
  return {{out.data.data, out.data.data + out.data.size}, settings.lossless};
}

Image decode_avif(std::span<const std::uint8_t> data, Channels channels) {
  std::unique_ptr<avifDecoder, DecoderDeleter> decoder(avifDecoderCreate());
  if (!decoder) throw ImageError("avif decode: out of memory");
  if (const avifResult r = avifDecoderSetIOMemory(decoder.get(), data.data(), data.size()); r != AVIF_RESULT_OK) {
    fail("avif decode", r);
  }
  if (const avifResult r = avifDecoderParse(decoder.get()); r != AVIF_RESULT_OK) {
    fail("avif decode", r, &decoder->diag);
  }
  const avifImage& header = *decoder->image;
  check_dimensions("avif decode", header.width, header.height);
  if (const avifResult r = avifDecoderNextImage(decoder.get()); r != AVIF_RESULT_OK) {
    fail("avif decode", r, &decoder->diag);
  }
  const avifImage& decoded = *decoder->image;

  Image image;
  image.width = decoded.width;
  image.height = decoded.height;
  image.channels = channels == Channels::keep_alpha && decoded.alphaPlane != nullptr ? 4 : 3;
  image.pixels.resize(std::size_t{image.width} * image.height * static_cast<std::size_t>(image.channels));
  avifRGBImage rgb;
  avifRGBImageSetDefaults(&rgb, &decoded);
  rgb.depth = 8;
  rgb.format = image.channels == 4 ? AVIF_RGB_FORMAT_RGBA : AVIF_RGB_FORMAT_RGB;
  rgb.pixels = image.pixels.data();
  rgb.rowBytes = image.width * static_cast<std::uint32_t>(image.channels);
  if (const avifResult r = avifImageYUVToRGB(&decoded, &rgb); r != AVIF_RESULT_OK) fail("avif decode", r);
  image.icc_profile.assign(decoded.icc.data, decoded.icc.data + decoded.icc.size);
  image.metadata.exif.assign(decoded.exif.data, decoded.exif.data + decoded.exif.size);
  image.metadata.xmp.assign(decoded.xmp.data, decoded.xmp.data + decoded.xmp.size);
  return image;
}

std::string avif_version() { return avifVersion(); }

std::string aom_version() {
  char versions[256] = {};
  avifCodecVersions(versions);
  // "dav1d [dec]:1.0.0, aom [enc/dec]:3.6.0, ..."
  const std::string all = versions;
  const std::size_t at = all.find("aom [");
  if (at == std::string::npos) return {};
  const std::size_t colon = all.find(':', at);
  if (colon == std::string::npos) return {};
  return all.substr(colon + 1, all.find(',', colon) - colon - 1);
}

}  // namespace compressor
