// SPDX-License-Identifier: BSD-3-Clause
// Built as its own object library (compressor/CMakeLists.txt): jpegli's
// headers bring libjpeg-turbo's jpeglib.h, which must not meet mozjpeg's.
#include "codecs/Jpegli.hpp"

#include <compressor/Errors.hpp>

#include <algorithm>
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <string>

// clang-format off
#include <jpeglib.h>
#include "lib/jpegli/common.h"
#include "lib/jpegli/encode.h"
// clang-format on

#include "metadata/MetadataPolicy.hpp"

namespace compressor {
namespace {

// As in Jpeg.cpp: error_exit longjmps back to encode_jpegli, past jpegli's
// frames and nothing of ours with a destructor.
struct Error {
  jpeg_error_mgr pub{};
  std::jmp_buf jump{};
  char message[JMSG_LENGTH_MAX] = {};
};

[[noreturn]] void error_exit(j_common_ptr cinfo) {
  Error* err = reinterpret_cast<Error*>(cinfo->err);
  (*cinfo->err->format_message)(cinfo, err->message);
  std::longjmp(err->jump, 1);
}

// jpegli's messages start with its source file and line ("./lib/jpegli/
// encode.cc:242: Empty input image."): only the words are for the user.
std::string without_source_line(const std::string& message) {
  const std::size_t at = message.find(".cc:");
  if (at == std::string::npos) return message;
  const std::size_t words = message.find(": ", at);
  return words == std::string::npos ? message : message.substr(words + 2);
}

// The output buffer jpegli_mem_dest grows with malloc; freed here.
struct Output {
  unsigned char* data = nullptr;
  unsigned long size = 0;
  ~Output() { std::free(data); }
};

// The distance at which jpegli with whole-level DC steps scores what its own
// steps score at `quality` (medians over 14 photographs of lomiri-wallpapers
// scaled to 1600 pixels). From 80 up the two agree; 1 reaches as far as keeps
// the smallest file no larger than before.
float whole_level_distance(int quality) {
  constexpr int kQualities[] = {1, 10, 20, 30, 40, 50, 60, 70, 80};
  constexpr float kDistances[] = {35, 22.6f, 15.2f, 11.2f, 9.4f, 7.3f, 5.1f, 3.4f, 1.9f};
  quality = std::clamp(quality, 1, 100);
  if (quality >= 80) return jpegli_quality_to_distance(quality);
  std::size_t i = 1;
  while (kQualities[i] < quality) ++i;
  const float t = static_cast<float>(quality - kQualities[i - 1]) / static_cast<float>(kQualities[i] - kQualities[i - 1]);
  return kDistances[i - 1] + t * (kDistances[i] - kDistances[i - 1]);
}

// A DC step of 8 is one output level: a flat block decodes to its mean,
// rounded once, where a step of 7 or 9 rounds twice (8 in place of 7 scored
// higher for fewer bytes). Over those photographs, steps of 6 to 30 made 8
// took 6% fewer bytes at equal SSIMULACRA 2.1 over scores 60-90 (11% at
// 60-70, none at 80-90); coarser steps grow on from 8 so that the lowest
// qualities still shrink the file.
void whole_level_dc(jpeg_compress_struct& cinfo) {
  for (JQUANT_TBL* table : cinfo.quant_tbl_ptrs) {
    if (table == nullptr) continue;
    UINT16& dc = table->quantval[0];
    if (dc >= 6) dc = static_cast<UINT16>(dc <= 30 ? 8 : dc - 22);
  }
}

}  // namespace

std::vector<std::uint8_t> encode_jpegli(const Image& rgb, const JpegliSettings& settings) {
  if (rgb.channels != 3) throw ImageError("jpegli encode: needs RGB pixels");
  const std::vector<OwnedJpegMarker> markers = jpeg_metadata_markers(rgb.metadata);
  Error err;
  jpeg_compress_struct cinfo{};
  cinfo.err = jpegli_std_error(&err.pub);
  err.pub.error_exit = &error_exit;
  err.pub.output_message = [](j_common_ptr) {};
  Output out;
  if (setjmp(err.jump) != 0) {
    jpegli_destroy_compress(&cinfo);
    throw ImageError("jpegli encode: " + without_source_line(err.message));
  }
  jpegli_create_compress(&cinfo);
  jpegli_mem_dest(&cinfo, &out.data, &out.size);
  cinfo.image_width = rgb.width;
  cinfo.image_height = rgb.height;
  cinfo.input_components = 3;
  cinfo.in_color_space = JCS_RGB;
  jpegli_set_defaults(&cinfo);
  jpegli_enable_adaptive_quantization(&cinfo, settings.adaptive_quantization ? TRUE : FALSE);
  // Before the tables: jpegli shapes them for the sampling (set after, 4:4:4
  // had 4:2:0's finer chroma steps and took a tenth more bytes at equal score).
  const int sampling = settings.subsample ? 2 : 1;
  cinfo.comp_info[0].h_samp_factor = sampling;
  cinfo.comp_info[0].v_samp_factor = sampling;
  if (settings.whole_level_dc) {
    // By distance, jpegli gives Cb its own table (by quality, Cr's).
    jpegli_set_distance(&cinfo, whole_level_distance(settings.quality), TRUE);
    whole_level_dc(cinfo);
  } else {
    jpegli_set_quality(&cinfo, settings.quality, TRUE);
  }
  jpegli_start_compress(&cinfo, TRUE);
  // Exif first, right after the start of the file, then the profile, then the rest.
  for (const bool app1 : {true, false}) {
    for (const OwnedJpegMarker& m : markers) {
      if ((m.code == kJpegApp1) == app1) {
        jpegli_write_marker(&cinfo, m.code, m.data.data(), static_cast<unsigned>(m.data.size()));
      }
    }
    if (app1 && !rgb.icc_profile.empty()) {
      jpegli_write_icc_profile(&cinfo, rgb.icc_profile.data(), static_cast<unsigned>(rgb.icc_profile.size()));
    }
  }
  const std::size_t stride = std::size_t{rgb.width} * 3;
  while (cinfo.next_scanline < cinfo.image_height) {
    JSAMPROW row = const_cast<JSAMPLE*>(rgb.pixels.data() + cinfo.next_scanline * stride);
    jpegli_write_scanlines(&cinfo, &row, 1);
  }
  jpegli_finish_compress(&cinfo);
  jpegli_destroy_compress(&cinfo);
  return {out.data, out.data + out.size};
}

}  // namespace compressor
