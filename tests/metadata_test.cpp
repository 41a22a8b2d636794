// SPDX-License-Identifier: BSD-3-Clause
// Orientation and colour: results stand upright and keep their RGB profile;
// CMYK comes out in the right colours.

#include <compressor/ImageCompressor.hpp>

#include <gtest/gtest.h>
#include <spng.h>
#include <webp/demux.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "codecs/Codecs.hpp"
#include "TestSupport.hpp"

// jpeglib.h needs FILE and size_t first.
#include <jpeglib.h>

namespace {

namespace fs = std::filesystem;
using compressor::Channels;
using compressor::Image;
using compressor::ImageCompressor;
using compressor::Path;
using testing_support::ScratchDir;

// ASSERT_EQ returns from this helper only, not from the test that called it. A command that fails
// marks the test as failed with its stderr, and the caller then carries on to its next step.
// Because the command runs in cwd, callers can pass bare file names.
void tool(const std::vector<std::string>& argv, const fs::path& cwd) {
  const testing_support::RunResult r = testing_support::run(argv, cwd);
  ASSERT_EQ(r.status, 0) << testing::PrintToString(argv) << ": " << r.err;
}

Image decode(const fs::path& path, Channels channels = Channels::rgb) {
  return compressor::decode_image(testing_support::read_bytes(path), channels);
}

// The search runs over the view's full length, so text may hold zero bytes as long as the caller
// gives the length.
bool contains(const std::vector<std::uint8_t>& bytes, std::string_view text) {
  return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
}

// Gives the mean absolute difference per sample, in levels from 0 to 255. Images with different
// sample counts get 255, the largest possible value, so every upper bound in these tests fails for
// them.
double mean_difference(const Image& a, const Image& b) {
  if (a.pixels.size() != b.pixels.size()) return 255.0;
  double sum = 0;
  for (std::size_t i = 0; i < a.pixels.size(); ++i) sum += std::abs(a.pixels[i] - b.pixels[i]);
  return sum / static_cast<double>(a.pixels.size());
}

// Returns the ICC profile of a WebP file, or an empty vector if the data can't be parsed or holds
// no such chunk. Chunks are numbered from 1, so this asks for the first. The demuxer points into
// the caller's bytes instead of copying them, so the profile is copied out before the iterator is
// released.
std::vector<std::uint8_t> webp_icc(const std::vector<std::uint8_t>& webp) {
  const WebPData data{webp.data(), webp.size()};
  std::unique_ptr<WebPDemuxer, void (*)(WebPDemuxer*)> demux(WebPDemux(&data), WebPDemuxDelete);
  WebPChunkIterator chunk{};
  if (!demux || !WebPDemuxGetChunk(demux.get(), "ICCP", 1, &chunk)) return {};
  std::vector<std::uint8_t> icc(chunk.chunk.bytes, chunk.chunk.bytes + chunk.chunk.size);
  WebPDemuxReleaseChunkIterator(&chunk);
  return icc;
}

// An upright, asymmetric picture, and the same picture stored the way each
// orientation value describes, made by ImageMagick and tagged by exiftool.
class Orientation : public testing::TestWithParam<int> {
 protected:
  // Leaves two files in dir: upright.png, which is also decoded as the reference, and stored.jpg,
  // whose pixels are turned away from upright and whose tag says how to turn them back.
  void SetUp() override {
    testing_support::write_bytes(dir / "upright.png", testing_support::encode_png(testing_support::make_picture(48, 32)));
    upright = decode(dir / "upright.png");
    // Indexed by the orientation value; slot 0 only fills the gap, as the values start at 1. Each
    // entry undoes what a viewer does for that value: 6 asks for a quarter turn clockwise, so the
    // pixels are stored turned by 270 degrees.
    static const char* const kStore[] = {"", "", "-flop", "-rotate 180", "-flip", "-transpose",
                                         "-rotate 270", "-transverse", "-rotate 90"};
    std::vector<std::string> convert = {"/usr/bin/convert", "upright.png"};
    std::string op = kStore[GetParam()];
    if (!op.empty()) {
      // Option and argument have to be separate argv entries: "-rotate 270" splits at index 7 into
      // "-rotate" and "270". "-flop" has no space, so the first substr takes the whole string and
      // nothing more is added.
      const std::size_t space = op.find(' ');
      convert.push_back(op.substr(0, space));
      if (space != std::string::npos) convert.push_back(op.substr(space + 1));
    }
    convert.insert(convert.end(), {"-quality", "95", "stored.jpg"});
    tool(convert, dir.path());
    // The tag is written last, onto the finished JPEG. With -n exiftool takes the plain number
    // instead of a description in words, and -overwrite_original keeps it from leaving a backup
    // copy.
    tool({"/usr/bin/exiftool", "-q", "-n", "-overwrite_original", "-Orientation=" + std::to_string(GetParam()),
          "stored.jpg"},
         dir.path());
  }
  ScratchDir dir;
  Image upright;
};

// JPEG is lossy, so the result is held to a PSNR above 30 dB instead of equality. For values 5 to
// 8 stored.jpg is 32x48, so width and height have to swap back as well as the pixels.
TEST_P(Orientation, FileStepTurnsThePixelsUpright) {
  ImageCompressor::_compress_jpg(Path(dir / "stored.jpg"), false, 90, Path(dir / "out.jpg"));
  EXPECT_GT(testing_support::psnr(upright, decode(dir / "out.jpg")), 30.0);
  // No orientation tag is left to turn it again.
  EXPECT_FALSE(contains(testing_support::read_bytes(dir / "out.jpg"), std::string_view("Exif\0\0", 6)));
}

// The same check for the call that takes and returns bytes, which has to find the tag in memory.
TEST_P(Orientation, BytesCallTurnsThePixelsUpright) {
  const std::vector<std::uint8_t> out =
      ImageCompressor::compress_image_from_bytes(testing_support::read_bytes(dir / "stored.jpg"), 90);
  EXPECT_GT(testing_support::psnr(upright, compressor::decode_jpeg(out)), 30.0);
}

// The end of testing::Range is exclusive, so this runs the values 1 to 8.
INSTANTIATE_TEST_SUITE_P(AllValues, Orientation, testing::Range(1, 9));

// A PNG with an eXIf chunk saying "turn 90 degrees clockwise".
TEST(PngOrientation, ExifChunkIsApplied) {
  ScratchDir dir;
  testing_support::write_bytes(dir / "upright.png", testing_support::encode_png(testing_support::make_picture(40, 24)));
  // The upright 40x24 picture is stored as 24x40. The turn and the PNG are both lossless, which is
  // what allows the exact comparison at the end.
  tool({"/usr/bin/convert", "upright.png", "-rotate", "270", "stored.png"}, dir.path());
  const Image stored = decode(dir / "stored.png");
  std::vector<std::uint8_t> exif = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 1, 0x01, 0x12, 0, 3, 0, 0, 0, 1, 0, 6, 0, 0, 0, 0, 0, 0};

  std::unique_ptr<spng_ctx, void (*)(spng_ctx*)> ctx(spng_ctx_new(SPNG_CTX_ENCODER), spng_ctx_free);
  // Has to be set before encoding: spng then collects the file in a buffer of its own, which
  // spng_get_png_buffer hands over below.
  spng_set_option(ctx.get(), SPNG_ENCODE_TO_BUFFER, 1);
  // Eight-bit truecolour is three bytes a pixel, the layout of the RGB samples decoded above.
  // SPNG_FMT_PNG in the encode call says that the pixels already match this header.
  spng_ihdr ihdr{stored.width, stored.height, 8, SPNG_COLOR_TYPE_TRUECOLOR, 0, 0, 0};
  spng_set_ihdr(ctx.get(), &ihdr);
  spng_exif chunk{exif.size(), reinterpret_cast<char*>(exif.data())};
  ASSERT_EQ(spng_set_exif(ctx.get(), &chunk), 0);
  ASSERT_EQ(spng_encode_image(ctx.get(), stored.pixels.data(), stored.pixels.size(), SPNG_FMT_PNG, SPNG_ENCODE_FINALIZE), 0);
  std::size_t size = 0;
  int error = 0;
  // The caller owns the returned buffer and frees it with free. The call also fills in size, so
  // size may be read only after this line.
  std::unique_ptr<void, void (*)(void*)> png(spng_get_png_buffer(ctx.get(), &size, &error), std::free);
  const auto* bytes = static_cast<const std::uint8_t*>(png.get());

  const Image decoded = compressor::decode_image({bytes, size}, Channels::rgb);
  // Equal pixels prove the direction of the turn as well as the swapped sides; a turn the other
  // way would give the same size with other contents.
  EXPECT_EQ(decoded.pixels, decode(dir / "upright.png").pixels);
}

class Profiles : public testing::Test {
 protected:
  std::vector<std::uint8_t> profile(const char* name) {
    return testing_support::read_bytes(fs::path(IMGSLIM_TEST_DATA) / name);
  }
  ScratchDir dir;
};

// Takes each source through four routes: the JPEG file step, WebP made from that step's result,
// and the bytes call with JPEG and with WebP output. The profile has to come out byte for byte
// each time.
TEST_F(Profiles, JpegAndWebpCarryTheSourceProfile) {
  testing_support::write_bytes(dir / "plain.png", testing_support::encode_png(testing_support::make_picture(64, 40)));
  const fs::path data = IMGSLIM_TEST_DATA;
  // A P3 JPEG from a phone and an Adobe RGB PNG from a camera workflow.
  tool({"/usr/bin/convert", "plain.png", "-profile", (data / "DisplayP3.icc").string(), "-quality", "95", "p3.jpg"},
       dir.path());
  tool({"/usr/bin/convert", "plain.png", "-profile", (data / "AdobeRGB.icc").string(), "adobe.png"}, dir.path());
  const std::pair<const char*, const char*> cases[] = {{"p3.jpg", "DisplayP3.icc"}, {"adobe.png", "AdobeRGB.icc"}};
  for (const auto& [input, icc] : cases) {
    // The PNG goes through the JPEG step by its name.
    const fs::path source = dir / (std::string("src_") + input + ".jpg");
    // The source name keeps the input's own extension inside it, as in src_adobe.png.jpg, so the
    // two rounds use different files; copy_file would throw on an existing target.
    fs::copy_file(dir / input, source);
    ImageCompressor::_compress_jpg(Path(source), false, 80, Path(dir / "out.jpg"));
    EXPECT_EQ(decode(dir / "out.jpg").icc_profile, profile(icc)) << input;

    ImageCompressor::_convert_to_webp(Path(dir / "out.jpg"));
    EXPECT_EQ(webp_icc(testing_support::read_bytes(dir / "out.webp")), profile(icc)) << input;
    // Removed so that the next round can't read this round's WebP and pass on it.
    fs::remove(dir / "out.webp");

    const std::vector<std::uint8_t> bytes = testing_support::read_bytes(dir / input);
    EXPECT_EQ(compressor::decode_jpeg(ImageCompressor::compress_image_from_bytes(bytes)).icc_profile, profile(icc));
    EXPECT_EQ(webp_icc(ImageCompressor::compress_image_from_bytes(bytes, 80, "JPEG", true)), profile(icc));
  }
}

// A JPEG marker segment is limited to 65,535 bytes, its length field included, so 150,000 bytes
// need at least three. The profile has to survive both the encoder and the optimiser, and be
// joined again in the right order.
TEST_F(Profiles, LargeProfileSpansSeveralMarkers) {
  Image image = testing_support::make_picture(16, 16);
  image.icc_profile.resize(150'000);
  for (std::size_t i = 0; i < image.icc_profile.size(); ++i) image.icc_profile[i] = static_cast<std::uint8_t>(i * 7);
  // Bytes 16 to 19 of an ICC header name the colour space. The pattern alone would leave arbitrary
  // values there, while this matches the RGB samples.
  std::memcpy(image.icc_profile.data() + 16, "RGB ", 4);
  const std::vector<std::uint8_t> jpeg = compressor::optimize_jpeg(compressor::encode_jpeg(image, {}));
  EXPECT_EQ(compressor::decode_jpeg(jpeg).icc_profile, image.icc_profile);
}

TEST_F(Profiles, GreyProfileDoesNotGoWithRgb) {
  testing_support::write_bytes(dir / "plain.png", testing_support::encode_png(testing_support::make_picture(32, 32)));
  tool({"/usr/bin/convert", "plain.png", "-colorspace", "Gray", "-profile",
        (fs::path(IMGSLIM_TEST_DATA) / "Grey.icc").string(), "grey.jpg"},
       dir.path());
  // The source does carry the grey profile; decoding to RGB leaves it behind.
  const std::vector<std::uint8_t> grey = testing_support::read_bytes(dir / "grey.jpg");
  const std::string_view marker = "ICC_PROFILE";
  // Without this check the test would also pass if convert had written no profile at all.
  ASSERT_NE(std::search(grey.begin(), grey.end(), marker.begin(), marker.end()), grey.end());
  EXPECT_TRUE(decode(dir / "grey.jpg").icc_profile.empty());
}

// Re-encodes the CMYK samples of an Adobe CMYK JPEG as YCCK.
std::vector<std::uint8_t> cmyk_to_ycck(const std::vector<std::uint8_t>& cmyk_jpeg) {
  // Both codec objects share this one error manager. The standard handler prints a message and
  // exits the process on a fatal error, so there is no failure path to clean up after.
  jpeg_error_mgr err{};
  jpeg_decompress_struct in{};
  in.err = jpeg_std_error(&err);
  jpeg_create_decompress(&in);
  jpeg_mem_src(&in, cmyk_jpeg.data(), static_cast<unsigned long>(cmyk_jpeg.size()));
  jpeg_read_header(&in, TRUE);
  // Has to come after jpeg_read_header, which sets the default, and before jpeg_start_decompress.
  // The samples come out as stored, so an Adobe file's inverted values go into the new file still
  // inverted.
  in.out_color_space = JCS_CMYK;
  jpeg_start_decompress(&in);
  // The output size is known only once decompression has started. Each pixel takes four samples.
  std::vector<JSAMPLE> samples(std::size_t{in.output_width} * in.output_height * 4);
  while (in.output_scanline < in.output_height) {
    JSAMPROW row = samples.data() + std::size_t{in.output_scanline} * in.output_width * 4;
    jpeg_read_scanlines(&in, &row, 1);
  }
  jpeg_compress_struct out{};
  out.err = jpeg_std_error(&err);
  jpeg_create_compress(&out);
  unsigned char* buffer = nullptr;
  unsigned long size = 0;
  // With a null buffer libjpeg allocates the memory and grows it as needed. buffer and size hold
  // their final values only after jpeg_finish_compress.
  jpeg_mem_dest(&out, &buffer, &size);
  out.image_width = in.output_width;
  out.image_height = in.output_height;
  out.input_components = 4;
  out.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&out);
  // jpeg_set_defaults chooses the file's colour space from in_color_space, which would keep CMYK,
  // so the switch to YCCK has to follow it. It also turns on the Adobe marker, from which a
  // decoder tells YCCK from plain CMYK.
  jpeg_set_colorspace(&out, JCS_YCCK);
  jpeg_set_quality(&out, 95, TRUE);
  jpeg_start_compress(&out, TRUE);
  while (out.next_scanline < out.image_height) {
    JSAMPROW row = samples.data() + std::size_t{out.next_scanline} * out.image_width * 4;
    jpeg_write_scanlines(&out, &row, 1);
  }
  jpeg_finish_compress(&out);
  jpeg_finish_decompress(&in);
  jpeg_destroy_decompress(&in);
  jpeg_destroy_compress(&out);
  // The bytes are copied out first, as the buffer from jpeg_mem_dest belongs to the caller and is
  // freed right after.
  std::vector<std::uint8_t> result(buffer, buffer + size);
  std::free(buffer);
  return result;
}

TEST_F(Profiles, CmykAndYcckComeOutInTheirColours) {
  testing_support::write_bytes(dir / "plain.png", testing_support::encode_png(testing_support::make_picture(64, 48)));
  tool({"/usr/bin/convert", "plain.png", "-colorspace", "CMYK", "-quality", "95", "cmyk.jpg"}, dir.path());
  testing_support::write_bytes(dir / "ycck.jpg", cmyk_to_ycck(testing_support::read_bytes(dir / "cmyk.jpg")));
  for (const char* name : {"cmyk.jpg", "ycck.jpg"}) {
    const std::string reference = std::string(name) + ".png";
    // ImageMagick converts each file itself, so the reference includes the losses of that file's
    // own JPEG coding. PNG24 forces plain 8-bit RGB.
    tool({"/usr/bin/convert", name, "-colorspace", "sRGB", "-type", "TrueColor", "PNG24:" + reference}, dir.path());
    ImageCompressor::_compress_jpg(Path(dir / name), true, 95, Path(dir / "out.jpg"));
    // The tolerance leaves room for rounding and one more JPEG pass; inverted or swapped inks
    // would move the mean much further.
    EXPECT_LT(mean_difference(decode(dir / "out.jpg"), decode(dir / reference)), 3.0) << name;
    // The round trip through CMYK comes back near the original colours.
    EXPECT_LT(mean_difference(decode(dir / "out.jpg"), decode(dir / "plain.png")), 6.0) << name;
  }
}

TEST_F(Profiles, CmykWithItsProfileIsConvertedThroughIt) {
  // Written through a print profile, as print workflows do; ImageMagick's
  // colour-managed conversion back to sRGB is the reference.
  const std::string cmyk_profile = "/usr/share/color/icc/ghostscript/default_cmyk.icc";
  const std::string srgb_profile = "/usr/share/color/icc/ghostscript/srgb.icc";
  fs::copy_file(fs::path(IMGSLIM_SOURCE_DIR) / "samples" / "photo.jpg", dir / "photo.jpg");
  // The first -profile makes the picture sRGB, and the second converts from there to CMYK and
  // embeds the print profile. In the next command one -profile is enough, as print.jpg already
  // carries its source profile.
  tool({"/usr/bin/convert", "photo.jpg", "-profile", srgb_profile, "-profile", cmyk_profile, "-quality", "95",
        "print.jpg"},
       dir.path());
  tool({"/usr/bin/convert", "print.jpg", "-profile", srgb_profile, "-type", "TrueColor", "PNG24:reference.png"},
       dir.path());
  ImageCompressor::_compress_jpg(Path(dir / "print.jpg"), false, 95, Path(dir / "out.jpg"));
  const Image out = decode(dir / "out.jpg");
  EXPECT_LT(mean_difference(out, decode(dir / "reference.png")), 3.0);
  // The bound is looser here than against the reference, as this comparison also includes what the
  // trip through CMYK itself changed.
  EXPECT_LT(mean_difference(out, decode(dir / "photo.jpg")), 4.0);
  // The result is sRGB: the CMYK profile does not go along.
  EXPECT_TRUE(out.icc_profile.empty());
}

}  // namespace
