// SPDX-License-Identifier: BSD-3-Clause
// Measurements for the --target search, on JPEG/PNG/WebP files:
//   target_search search TARGET FILE...  quality, score, encodes, scores,
//                                        lossless passes, CPU ms per file
//   target_search curve FILE...          the score at qualities 30..100
//   target_search score REFERENCE DISTORTED...  each one's score
// CPU time is the process's, so run it alone for timings.

#include <compressor/Errors.hpp>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "BenchImages.hpp"
#include "codecs/Codecs.hpp"
#include "metric/Ssimulacra2.hpp"
#include "target/JpegTarget.hpp"

namespace {

using compressor::Image;

using bench::cpu_ms;
using bench::load;

int usage() {
  std::fprintf(stderr,
               "usage: target_search search TARGET FILE... | curve FILE... | score REFERENCE DISTORTED...\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) return usage();
  const std::string mode = argv[1];
  try {
    if (mode == "search" && argc >= 4) {
      const double target = std::strtod(argv[2], nullptr);
      std::printf("file\tquality\tscore\tbytes\tencodes\tscores\tfinishes\tsearch_cpu_ms\tmegapixels\n");
      for (int i = 3; i < argc; ++i) {
        const Image image = load(argv[i]);
        const double start = cpu_ms();
        const compressor::SearchResult r = compressor::search_jpeg_quality(image, {}, target, std::nullopt);
        const double spent = cpu_ms() - start;
        std::printf("%s\t%d\t%.3f\t%zu\t%d\t%d\t%d\t%.1f\t%.3f\n", argv[i], r.quality, r.score, r.bytes.size(),
                    r.encodes, r.scores, r.finishes, spent, static_cast<double>(image.width) * image.height / 1e6);
        std::fflush(stdout);
      }
    } else if (mode == "curve") {
      for (int i = 2; i < argc; ++i) {
        const Image image = load(argv[i]);
        const compressor::Ssimulacra2 original(image);
        std::printf("%s", argv[i]);
        for (int q = 30; q <= 100; q += 5) {
          const Image decoded = compressor::decode_jpeg(compressor::encode_jpeg(image, {q, false}));
          std::printf("\t%d:%.2f", q, original.score(decoded));
        }
        std::printf("\n");
        std::fflush(stdout);
      }
    } else if (mode == "score") {
      const compressor::Ssimulacra2 original(load(argv[2]));
      for (int i = 3; i < argc; ++i) std::printf("%s\t%.3f\n", argv[i], original.score(load(argv[i])));
    } else {
      return usage();
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
