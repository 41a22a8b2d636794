// SPDX-License-Identifier: BSD-3-Clause
#include <jxl/cms.h>
#include <jxl/decode.h>
#include <jxl/decode_cxx.h>
#include <jxl/encode.h>
#include <jxl/encode_cxx.h>
#include <jxl/thread_parallel_runner.h>
#include <jxl/thread_parallel_runner_cxx.h>

#include <compressor/Errors.hpp>
#include <cstring>
#include <string>

#include "codecs/Formats.hpp"
#include "codecs/InputFormats.hpp"
#include "metadata/Metadata.hpp"

namespace compressor {
namespace {

// libjxl's effort (1 fastest - 9) comes from the effort table (Effort.cpp).
// Its default, libjxl's own 7: by PSNR effort 5 matched it at half the time,
// but PSNR does not see the psychovisual search effort 7 adds; 8 took 7
// times as long (bench/RESULTS-formats.md).

[[noreturn]] void fail(const char* stage, const std::string& why) { throw ImageError(std::string(stage) + ": " + why); }

// Words for the codes that name a cause. Encoder::check handles JXL_ENC_ERR_OK and
// JXL_ENC_ERR_GENERIC before calling this, so the default covers only codes not listed here.
const char* error_text(JxlEncoderError error) {
  switch (error) {
    case JXL_ENC_ERR_OOM:
      return "out of memory";
    case JXL_ENC_ERR_JBRD:
      return "the JPEG cannot be stored for exact reconstruction";
    case JXL_ENC_ERR_BAD_INPUT:
      return "the input is invalid or unsupported";
    case JXL_ENC_ERR_NOT_SUPPORTED:
      return "the encoder does not support this";
    case JXL_ENC_ERR_API_USAGE:
      return "the encoder was called wrongly";
    default:
      return "encoding failed";
  }
}

// Owns one libjxl encoder and its thread pool, and turns each failed call into an ImageError that
// starts with the stage name. Callers configure it through get() and frame_settings(), wrap their
// calls in check(), and end with finish(). The stage and generic texts are kept as plain pointers,
// so they must outlive the object; string literals do.
class Encoder {
 public:
  Encoder(const char* stage, unsigned threads) : stage_(stage), enc_(JxlEncoderMake(nullptr)) {
    if (!enc_) throw ImageError(std::string(stage_) + ": out of memory");
    // With 0 or 1 threads no runner is set, and libjxl works in the calling thread.
    if (threads > 1) {
      runner_ = JxlThreadParallelRunnerMake(nullptr, threads);
      check(JxlEncoderSetParallelRunner(enc_.get(), JxlThreadParallelRunner, runner_.get()));
    }
  }
  JxlEncoder* get() const { return enc_.get(); }
  // What a failure without an error code of its own says.
  void set_generic_error(const char* text) { generic_ = text; }
  // Must run straight after the call it judges, since the error code is read back from the encoder
  // itself. A failure that libjxl gives no specific code for gets the generic text, which
  // set_generic_error can make more telling as encoding moves on.
  void check(JxlEncoderStatus status) const {
    if (status == JXL_ENC_SUCCESS) return;
    const JxlEncoderError error = JxlEncoderGetError(enc_.get());
    const bool generic = error == JXL_ENC_ERR_OK || error == JXL_ENC_ERR_GENERIC;
    throw ImageError(std::string(stage_) + ": " + (generic ? generic_ : error_text(error)));
  }
  // The returned settings belong to the encoder: they are not to be freed, and they die with it.
  // The effort is looked up in the effort table rather than handed to libjxl as given.
  JxlEncoderFrameSettings* frame_settings(int effort) const {
    JxlEncoderFrameSettings* settings = JxlEncoderFrameSettingsCreate(enc_.get(), nullptr);
    if (settings == nullptr) throw ImageError(std::string(stage_) + ": out of memory");
    check(JxlEncoderFrameSettingsSetOption(settings, JXL_ENC_FRAME_SETTING_EFFORT, encoder_efforts(effort).jxl_effort));
    return settings;
  }
  std::vector<std::uint8_t> finish() const {
    // Announces that no frames or boxes will follow. Without it the encoder could not write the
    // last frame as final, and the loop below would not reach success.
    JxlEncoderCloseInput(enc_.get());
    std::vector<std::uint8_t> out(64 * 1024);
    std::uint8_t* next = out.data();
    std::size_t avail = out.size();
    JxlEncoderStatus status;
    while ((status = JxlEncoderProcessOutput(enc_.get(), &next, &avail)) == JXL_ENC_NEED_MORE_OUTPUT) {
      const std::size_t used = static_cast<std::size_t>(next - out.data());
      // Growing may move the vector, so the write position is kept as an offset and the pointer
      // rebuilt from it. With 65536 bytes all used, the buffer becomes 131072 and the next 65536
      // are free.
      out.resize(out.size() * 2);
      next = out.data() + used;
      avail = out.size() - used;
    }
    // The loop also ends on an error, so the status is checked before the bytes are trimmed and
    // returned.
    check(status);
    out.resize(static_cast<std::size_t>(next - out.data()));
    return out;
  }

 private:
  const char* stage_;
  const char* generic_ = "encoding failed";
  JxlEncoderPtr enc_;
  JxlThreadParallelRunnerPtr runner_;
};

// Interleaved 8-bit samples. The final 0 asks for no row padding, which matches the tightly packed
// pixels of Image; byte order has no effect on single-byte samples.
JxlPixelFormat pixel_format(int channels) {
  return {static_cast<std::uint32_t>(channels), JXL_TYPE_UINT8, JXL_NATIVE_ENDIAN, 0};
}

// Compares the enumerated fields only, and leaves the rendering intent out. The decoder uses it to
// decide that an image needs no ICC profile.
bool is_srgb(const JxlColorEncoding& c) {
  return c.color_space == JXL_COLOR_SPACE_RGB && c.white_point == JXL_WHITE_POINT_D65 &&
         c.primaries == JXL_PRIMARIES_SRGB && c.transfer_function == JXL_TRANSFER_FUNCTION_SRGB;
}

}  // namespace

// The steps follow libjxl's order: basic info, then colour, then frame settings and boxes, then
// the pixels, then the output. The returned flag tells what was really done, so it can be true
// although settings.lossless was false.
Encoded encode_jxl(const Image& image, const EncodeSettings& settings) {
  if (image.width == 0 || image.height == 0) {
    throw ImageError("jxl encode: " + std::to_string(image.width) + "x" + std::to_string(image.height) +
                     " image has no pixels");
  }
  Encoder enc("jxl encode", settings.threads);
  const float distance = jxl_distance_from_quality(static_cast<float>(settings.quality));
  // Distance 0 is libjxl's mathematically lossless setting, so a quality that maps to it takes the
  // whole lossless path, including the original-profile flag below.
  const bool lossless = settings.lossless || distance == 0.0f;
  const bool boxes = !image.metadata.exif.empty() || !image.metadata.xmp.empty();
  // Boxes must be switched on before any is added. An image without Exif and XMP skips this and
  // needs no metadata boxes.
  if (boxes) enc.check(JxlEncoderUseBoxes(enc.get()));

  JxlBasicInfo info;
  JxlEncoderInitBasicInfo(&info);
  info.xsize = image.width;
  info.ysize = image.height;
  info.bits_per_sample = 8;
  info.num_color_channels = 3;
  // Alpha has to be declared twice, as an extra channel and by its bit depth; the four-channel
  // pixel format used for the frame must agree with this.
  if (image.channels == 4) {
    info.num_extra_channels = 1;
    info.alpha_bits = 8;
  }
  // Lossy keeps the pixels in the encoder's own XYB space; lossless in theirs.
  info.uses_original_profile = lossless ? JXL_TRUE : JXL_FALSE;
  enc.check(JxlEncoderSetBasicInfo(enc.get(), &info));
  // An empty profile means sRGB; decode_jxl follows the same convention by leaving the profile
  // empty for sRGB pixels.
  if (image.icc_profile.empty()) {
    JxlColorEncoding srgb;
    JxlColorEncodingSetToSRGB(&srgb, JXL_FALSE);
    enc.check(JxlEncoderSetColorEncoding(enc.get(), &srgb));
  } else {
    enc.check(JxlEncoderSetICCProfile(enc.get(), image.icc_profile.data(), image.icc_profile.size()));
    // libjxl takes a damaged profile here (one tag offset wrong, say) and
    // fails only while converting the pixels, with no error code.
    enc.set_generic_error("the colour profile could not be used (damaged or not supported)");
  }

  JxlEncoderFrameSettings* frame = enc.frame_settings(settings.effort);
  if (lossless) {
    // Lossless mode depends on uses_original_profile having been set in the basic info above; with
    // XYB the samples could not come back exactly.
    enc.check(JxlEncoderSetFrameLossless(frame, JXL_TRUE));
  } else {
    enc.check(JxlEncoderSetFrameDistance(frame, distance));
  }
  if (!image.metadata.exif.empty()) {
    // The Exif box starts with the offset of the TIFF header: 0 here.
    std::vector<std::uint8_t> exif(4, 0);
    // 100 bytes of Exif thus make a box of 104: four zero bytes, then the TIFF data.
    exif.insert(exif.end(), image.metadata.exif.begin(), image.metadata.exif.end());
    // JXL_FALSE stores the box as it is, not Brotli-compressed.
    enc.check(JxlEncoderAddBox(enc.get(), "Exif", exif.data(), exif.size(), JXL_FALSE));
  }
  if (!image.metadata.xmp.empty()) {
    enc.check(JxlEncoderAddBox(enc.get(), "xml ", image.metadata.xmp.data(), image.metadata.xmp.size(), JXL_FALSE));
  }
  if (boxes) JxlEncoderCloseBoxes(enc.get());
  const JxlPixelFormat format = pixel_format(image.channels);
  // libjxl checks the byte count against the dimensions and channels declared above, so the pixel
  // vector must hold width * height * channels bytes.
  enc.check(JxlEncoderAddImageFrame(frame, &format, image.pixels.data(), image.pixels.size()));
  return {enc.finish(), lossless};
}

// Carries the JPEG's own DCT coefficients over instead of decoding to pixels, so nothing is lost.
// No basic info or colour is set because libjxl takes both from the JPEG.
std::vector<std::uint8_t> recompress_jpeg_to_jxl(std::span<const std::uint8_t> jpeg, unsigned threads, int effort) {
  Encoder enc("jxl recompress", threads);
  enc.check(JxlEncoderUseContainer(enc.get(), JXL_TRUE));
  // Stores what is needed to rebuild the JPEG file byte for byte, which reconstruct_jpeg_from_jxl
  // reads back. That data lives in a box, hence the container above. A JPEG that cannot be stored
  // this way fails in check().
  enc.check(JxlEncoderStoreJPEGMetadata(enc.get(), JXL_TRUE));
  JxlEncoderFrameSettings* frame = enc.frame_settings(effort);
  enc.check(JxlEncoderAddJPEGFrame(frame, jpeg.data(), jpeg.size()));
  return enc.finish();
}

// Runs the decoder event by event. The reconstruction event comes before the image data and
// supplies the output buffer; the full-image event then means the JPEG is complete.
std::vector<std::uint8_t> reconstruct_jpeg_from_jxl(std::span<const std::uint8_t> jxl) {
  constexpr const char* kStage = "jxl reconstruct";
  JxlDecoderPtr dec = JxlDecoderMake(nullptr);
  if (!dec) fail(kStage, "out of memory");
  if (JxlDecoderSubscribeEvents(dec.get(), JXL_DEC_JPEG_RECONSTRUCTION | JXL_DEC_FULL_IMAGE) != JXL_DEC_SUCCESS ||
      JxlDecoderSetInput(dec.get(), jxl.data(), jxl.size()) != JXL_DEC_SUCCESS) {
    fail(kStage, "the decoder refused its settings");
  }
  JxlDecoderCloseInput(dec.get());
  std::vector<std::uint8_t> out;
  std::size_t used = 0;
  for (;;) {
    switch (JxlDecoderProcessInput(dec.get())) {
      case JXL_DEC_JPEG_RECONSTRUCTION:
        out.resize(64 * 1024);
        JxlDecoderSetJPEGBuffer(dec.get(), out.data(), out.size());
        break;
      case JXL_DEC_JPEG_NEED_MORE_OUTPUT:
        // Releasing returns the number of bytes left unwritten, and must come before the resize,
        // which may move the buffer. If all 65536 bytes are filled, used is 65536, the vector
        // grows to 131072 and the decoder continues in the second half.
        used = out.size() - JxlDecoderReleaseJPEGBuffer(dec.get());
        out.resize(out.size() * 2);
        JxlDecoderSetJPEGBuffer(dec.get(), out.data() + used, out.size() - used);
        break;
      case JXL_DEC_FULL_IMAGE:
        // The buffer is first sized on the reconstruction event, so an empty one here shows that
        // the event did not occur.
        if (out.empty()) fail(kStage, "the file holds no JPEG reconstruction data");
        out.resize(out.size() - JxlDecoderReleaseJPEGBuffer(dec.get()));
        return out;
      // The decoder asks for a pixel buffer when it has no JPEG to rebuild. No break is needed, as
      // fail() does not return.
      case JXL_DEC_NEED_IMAGE_OUT_BUFFER:
        fail(kStage, "the file holds no JPEG reconstruction data");
      case JXL_DEC_NEED_MORE_INPUT:
        fail(kStage, "truncated JPEG XL data");
      default:
        fail(kStage, "invalid JPEG XL data");
    }
  }
}

// Decodes the first frame to 8-bit RGB or RGBA and gathers the colour profile, Exif and XMP. Each
// event fills one part of the image; the result is returned at JXL_DEC_SUCCESS rather than at the
// full image, because metadata boxes may follow the pixels.
Image decode_jxl(std::span<const std::uint8_t> data, Channels channels) {
  constexpr const char* kStage = "jxl decode";
  JxlDecoderPtr dec = JxlDecoderMake(nullptr);
  if (!dec) fail(kStage, "out of memory");
  if (JxlDecoderSubscribeEvents(dec.get(), JXL_DEC_BASIC_INFO | JXL_DEC_COLOR_ENCODING | JXL_DEC_FULL_IMAGE |
                                               JXL_DEC_BOX) != JXL_DEC_SUCCESS ||
      JxlDecoderSetDecompressBoxes(dec.get(), JXL_TRUE) != JXL_DEC_SUCCESS ||
      JxlDecoderSetInput(dec.get(), data.data(), data.size()) != JXL_DEC_SUCCESS) {
    fail(kStage, "the decoder refused its settings");
  }
  // With box events subscribed, the decoder cannot know that the last box has been seen until the
  // input is closed.
  JxlDecoderCloseInput(dec.get());
  Image image;
  JxlPixelFormat format{};
  bool xyb = false;  // lossy: the pixels are coded in XYB, not in their own profile
  // The box being read (Exif or XMP) and the bytes given to it so far.
  std::vector<std::uint8_t>* box = nullptr;
  std::vector<std::uint8_t> exif;
  // Cuts the current box to the bytes really written. The decoder sends no event when a box ends,
  // so this runs at the next box and at the end of the file; with no box open it does nothing.
  const auto finish_box = [&] {
    if (box == nullptr) return;
    box->resize(box->size() - JxlDecoderReleaseBoxBuffer(dec.get()));
    box = nullptr;
  };
  for (;;) {
    switch (JxlDecoderProcessInput(dec.get())) {
      case JXL_DEC_BASIC_INFO: {
        JxlBasicInfo info;
        if (JxlDecoderGetBasicInfo(dec.get(), &info) != JXL_DEC_SUCCESS) fail(kStage, "invalid header");
        // Checked before the pixel buffer is sized from these header values.
        check_dimensions("jxl decode", info.xsize, info.ysize);
        image.width = info.xsize;
        image.height = info.ysize;
        // Without keep_alpha, or for a file without alpha, three channels are requested and the
        // decoder leaves any alpha out.
        image.channels = channels == Channels::keep_alpha && info.alpha_bits > 0 ? 4 : 3;
        format = pixel_format(image.channels);
        xyb = info.uses_original_profile == JXL_FALSE;
        break;
      }
      case JXL_DEC_COLOR_ENCODING: {
        JxlColorEncoding encoding;
        // An XYB image whose profile is an ICC one would come out in linear
        // sRGB, which 8-bit samples band and which readers of the result
        // that ignore profiles show too dark: ask for its own profile.
        if (xyb && JxlDecoderGetColorAsEncodedProfile(dec.get(), JXL_COLOR_PROFILE_TARGET_ORIGINAL, &encoding) !=
                       JXL_DEC_SUCCESS) {
          std::size_t size = 0;
          if (JxlDecoderGetICCProfileSize(dec.get(), JXL_COLOR_PROFILE_TARGET_ORIGINAL, &size) == JXL_DEC_SUCCESS &&
              size > 0) {
            std::vector<std::uint8_t> original(size);
            if (JxlDecoderGetColorAsICCProfile(dec.get(), JXL_COLOR_PROFILE_TARGET_ORIGINAL, original.data(),
                                               size) != JXL_DEC_SUCCESS ||
                JxlDecoderSetCms(dec.get(), *JxlGetDefaultCms()) != JXL_DEC_SUCCESS ||
                JxlDecoderSetOutputColorProfile(dec.get(), nullptr, original.data(), original.size()) !=
                    JXL_DEC_SUCCESS) {
              fail(kStage, "cannot give the pixels in their own colour profile");
            }
          }
        }
        // TARGET_DATA describes the pixels as they will be delivered, so it is queried after any
        // change of output profile above. For sRGB the image's profile stays empty.
        if (JxlDecoderGetColorAsEncodedProfile(dec.get(), JXL_COLOR_PROFILE_TARGET_DATA, &encoding) ==
                JXL_DEC_SUCCESS &&
            is_srgb(encoding)) {
          break;
        }
        std::size_t size = 0;
        if (JxlDecoderGetICCProfileSize(dec.get(), JXL_COLOR_PROFILE_TARGET_DATA, &size) != JXL_DEC_SUCCESS) {
          fail(kStage, "no colour profile for the pixels");
        }
        std::vector<std::uint8_t> icc(size);
        if (JxlDecoderGetColorAsICCProfile(dec.get(), JXL_COLOR_PROFILE_TARGET_DATA, icc.data(), size) !=
            JXL_DEC_SUCCESS) {
          fail(kStage, "unreadable colour profile");
        }
        // A grey image's profile does not fit the RGB pixels asked for.
        if (is_rgb_icc_profile(icc)) image.icc_profile = std::move(icc);
        break;
      }
      case JXL_DEC_NEED_IMAGE_OUT_BUFFER:
        // An animation gives its first frame; the later ones are skipped
        // undecoded, the boxes after them still read.
        if (!image.pixels.empty()) {
          if (JxlDecoderSkipCurrentFrame(dec.get()) != JXL_DEC_SUCCESS) fail(kStage, "cannot skip a frame");
          break;
        }
        // The first operand is widened so that the product is computed in size_t: 40000 x 40000 x
        // 3 is 4.8 billion, too much for 32 bits. The decoder writes into this vector later, so it
        // must not be resized afterwards.
        image.pixels.resize(std::size_t{image.width} * image.height * static_cast<std::size_t>(image.channels));
        if (JxlDecoderSetImageOutBuffer(dec.get(), &format, image.pixels.data(), image.pixels.size()) !=
            JXL_DEC_SUCCESS) {
          fail(kStage, "cannot take the pixels");
        }
        break;
      case JXL_DEC_BOX: {
        // Closes the previous box and clears the pointer; a box of another type then leaves it
        // null, gets no buffer, and is skipped by the decoder.
        finish_box();
        JxlBoxType type;
        if (JxlDecoderGetBoxType(dec.get(), type, JXL_TRUE) != JXL_DEC_SUCCESS) fail(kStage, "unreadable box");
        if (std::memcmp(type, "Exif", 4) == 0) box = &exif;
        if (std::memcmp(type, "xml ", 4) == 0) box = &image.metadata.xmp;
        if (box != nullptr) {
          // Writing starts at the front again, so when a file repeats a box type the last one
          // replaces the earlier.
          box->resize(4096);
          JxlDecoderSetBoxBuffer(dec.get(), box->data(), box->size());
        }
        break;
      }
      case JXL_DEC_BOX_NEED_MORE_OUTPUT: {
        // Same growth as for the JPEG buffer: a full 4096 bytes become 8192, with the upper 4096
        // handed to the decoder.
        const std::size_t used = box->size() - JxlDecoderReleaseBoxBuffer(dec.get());
        box->resize(box->size() * 2);
        JxlDecoderSetBoxBuffer(dec.get(), box->data() + used, box->size() - used);
        break;
      }
      // Nothing to collect, as the pixels are already in the image's buffer; the loop goes on for
      // later frames and boxes.
      case JXL_DEC_FULL_IMAGE:
        break;
      case JXL_DEC_SUCCESS:
        finish_box();
        if (image.pixels.empty()) fail(kStage, "no image");
        // Skip the box's offset of the TIFF header.
        if (exif.size() >= 4) {
          const std::size_t offset =
              std::size_t{exif[0]} << 24 | std::size_t{exif[1]} << 16 | std::size_t{exif[2]} << 8 | exif[3];
          // The decoder has turned the pixels by the codestream's orientation.
          if (offset <= exif.size() - 4) {
            image.metadata.exif = exif_without_thumbnail(std::span(exif).subspan(4 + offset), true);
          }
        }
        return image;
      case JXL_DEC_NEED_MORE_INPUT:
        fail(kStage, "truncated JPEG XL data");
      default:
        fail(kStage, "invalid JPEG XL data");
    }
  }
}

// Reads just the header and decodes no pixels. Any failure, including damaged or truncated data,
// gives false instead of an exception.
bool jxl_is_animated(std::span<const std::uint8_t> data) {
  JxlDecoderPtr dec = JxlDecoderMake(nullptr);
  if (!dec || JxlDecoderSubscribeEvents(dec.get(), JXL_DEC_BASIC_INFO) != JXL_DEC_SUCCESS ||
      JxlDecoderSetInput(dec.get(), data.data(), data.size()) != JXL_DEC_SUCCESS) {
    return false;
  }
  JxlDecoderCloseInput(dec.get());
  JxlBasicInfo info;
  return JxlDecoderProcessInput(dec.get()) == JXL_DEC_BASIC_INFO &&
         JxlDecoderGetBasicInfo(dec.get(), &info) == JXL_DEC_SUCCESS && info.have_animation;
}

std::string jxl_version() {
  // libjxl packs its version as major * 1000000 + minor * 1000 + patch, so 1002003 reads as
  // "1.2.3".
  const std::uint32_t v = JxlEncoderVersion();
  return std::to_string(v / 1000000) + "." + std::to_string(v / 1000 % 1000) + "." + std::to_string(v % 1000);
}

}  // namespace compressor
