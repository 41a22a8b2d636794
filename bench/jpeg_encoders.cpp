// SPDX-License-Identifier: BSD-3-Clause
// mozjpeg and jpegli side by side, for choosing how the JPEG searches use
// them:
//   jpeg_encoders curve FILE...   per quality 20..95 (step 5): bytes and
//                                 score of mozjpeg, jpegli 4:2:0, jpegli
//                                 4:4:4 and jpegli 4:2:0 with its own DC
//                                 steps and adaptive quantisation, each
//                                 after the lossless pass where it saves bytes
//   jpeg_encoders cost FILE...    CPU ms of one encode of each, of the
//                                 lossless pass, and of a decode and score
//   jpeg_encoders avif FILE...    SSIMULACRA 2.1 of our JPEG (mozjpeg) at
//                                 qualities 30, 50, 80, 90, 95 and of AVIF at
//                                 encoder qualities 10..95, for the AVIF
//                                 quality scale
//   jpeg_encoders table FILE...   per quality 1..100: raw bytes, bytes
//                                 after the lossless pass and score of
//                                 mozjpeg, jpegli 4:2:0 and jpegli 4:4:4,
//                                 for replaying a search offline
//   jpeg_encoders search TARGET FILE...  the target search with mozjpeg
//                                 alone and with both encoders: encoder,
//                                 quality, score, bytes, encodes, scores, CPU ms
// CPU time is the process's, so run it alone for timings.

#include <compressor/Errors.hpp>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "BenchImages.hpp"
#include "codecs/Codecs.hpp"
#include "codecs/Formats.hpp"
#include "codecs/Jpegli.hpp"
#include "metric/Ssimulacra2.hpp"
#include "target/JpegTarget.hpp"

namespace {

using compressor::Image;

using bench::cpu_ms;
using bench::load;

std::vector<std::uint8_t> finished(std::vector<std::uint8_t> bytes) {
  std::vector<std::uint8_t> optimised = compressor::optimize_jpeg(bytes);
  return optimised.size() < bytes.size() ? optimised : bytes;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: jpeg_encoders curve|cost FILE...\n");
    return 2;
  }
  const std::string mode = argv[1];
  try {
    if (mode == "search") {
      const double target = std::strtod(argv[2], nullptr);
      for (int i = 3; i < argc; ++i) {
        const Image image = load(argv[i]);
        for (const auto only : {std::optional(compressor::JpegEncoder::mozjpeg), std::optional<compressor::JpegEncoder>()}) {
          const double start = cpu_ms();
          const compressor::JpegSearch s = compressor::search_jpeg(image, {}, target, std::nullopt, only);
          const double spent = cpu_ms() - start;
          std::printf("%s\t%s\t%s\t%d\t%.2f\t%zu\t%d\t%d\t%.0f\n", argv[i], only ? "moz-only" : "both",
                      std::string(compressor::jpeg_encoder_name(s.encoder)).c_str(), s.found.quality, s.found.score,
                      s.found.bytes.size(), s.found.encodes, s.found.scores, spent);
          std::fflush(stdout);
        }
      }
      return 0;
    }
    for (int i = 2; i < argc; ++i) {
      const Image image = load(argv[i]);
      const compressor::Ssimulacra2 original(image);
      if (mode == "avif") {
        for (const int q : {30, 50, 80, 90, 95}) {
          const auto jpeg = compressor::optimize_jpeg(compressor::encode_jpeg(image, {q, false}));
          std::printf("%s\tjpeg\t%d\t%zu\t%.3f\n", argv[i], q, jpeg.size(), original.score(compressor::decode_jpeg(jpeg)));
        }
        for (const int q : {10, 20, 30, 40, 50, 60, 70, 80, 90, 95}) {
          compressor::EncodeSettings settings;
          settings.quality = q;
          const auto avif = compressor::encode_avif(image, settings).bytes;
          std::printf("%s\tavif\t%d\t%zu\t%.3f\n", argv[i], q, avif.size(),
                      original.score(compressor::decode_avif(avif, compressor::Channels::rgb)));
          std::fflush(stdout);
        }
        continue;
      }
      if (mode == "table") {
        const compressor::Ssimulacra2 prepared(image, true);
        for (int q = 1; q <= 100; ++q) {
          const auto moz = compressor::encode_jpeg(image, {q, false});
          const auto li420 = compressor::encode_jpegli(image, {q, true});
          const auto li444 = compressor::encode_jpegli(image, {q, false});
          std::printf("%s\t%d", argv[i], q);
          // mozjpeg's result is its lossless pass's output, jpegli's the smaller.
          std::printf("\t%zu\t%zu\t%.17g", moz.size(), compressor::optimize_jpeg(moz).size(),
                      prepared.score(compressor::decode_jpeg(moz)));
          for (const auto* bytes : {&li420, &li444}) {
            std::printf("\t%zu\t%zu\t%.17g", bytes->size(), finished(*bytes).size(),
                        prepared.score(compressor::decode_jpeg(*bytes)));
          }
          std::printf("\n");
          std::fflush(stdout);
        }
        continue;
      }
      if (mode == "curve") {
        for (int q = 20; q <= 95; q += 5) {
          const auto moz = compressor::optimize_jpeg(compressor::encode_jpeg(image, {q, false}));
          const auto li420 = finished(compressor::encode_jpegli(image, {q, true}));
          const auto li444 = finished(compressor::encode_jpegli(image, {q, false}));
          const compressor::JpegliSettings own{.quality = q, .whole_level_dc = false, .adaptive_quantization = true};
          const auto li_own = finished(compressor::encode_jpegli(image, own));
          std::printf("%s\t%d\t%zu\t%.3f\t%zu\t%.3f\t%zu\t%.3f\t%zu\t%.3f\n", argv[i], q, moz.size(),
                      original.score(compressor::decode_jpeg(moz)), li420.size(),
                      original.score(compressor::decode_jpeg(li420)), li444.size(),
                      original.score(compressor::decode_jpeg(li444)), li_own.size(),
                      original.score(compressor::decode_jpeg(li_own)));
          std::fflush(stdout);
        }
      } else {
        double t = cpu_ms();
        const auto moz = compressor::encode_jpeg(image, {80, false});
        const double moz_ms = cpu_ms() - t;
        t = cpu_ms();
        const auto li = compressor::encode_jpegli(image, {80, true});
        const double li_ms = cpu_ms() - t;
        t = cpu_ms();
        const auto opt = compressor::optimize_jpeg(moz);
        const double opt_ms = cpu_ms() - t;
        t = cpu_ms();
        const auto opt_li = compressor::optimize_jpeg(li);
        const double opt_li_ms = cpu_ms() - t;
        t = cpu_ms();
        const double s = original.score(compressor::decode_jpeg(moz));
        const double score_ms = cpu_ms() - t;
        std::printf("%s\tmoz %.0f\tjpegli %.0f\tpass(moz) %.0f\tpass(jpegli) %.0f (%zu->%zu)\tdecode+score %.0f (%.1f)\n",
                    argv[i], moz_ms, li_ms, opt_ms, opt_li_ms, li.size(), opt_li.size(), score_ms, s);
      }
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
