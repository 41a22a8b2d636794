// SPDX-License-Identifier: BSD-3-Clause
// Whole PNG decodes, for comparing two builds of the decoder.
//
//   png_decode hash FILE...    one line per file and channel mode: size and
//                              a hash of the pixels, profile and metadata,
//                              or the error
//   png_decode time N FILE...  the best of N decodes of each file, in ms

#include <compressor/Errors.hpp>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <span>
#include <string>
#include <vector>

#include "codecs/Codecs.hpp"

namespace {

// Reads to the end of the stream; a path that cannot be opened yields an empty vector, not an
// error.
std::vector<std::uint8_t> read_all(const char* path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

struct Fnv {
  std::uint64_t h = 1469598103934665603ull;
  void add(std::span<const std::uint8_t> bytes) {
    for (const std::uint8_t b : bytes) h = (h ^ b) * 1099511628211ull;
    // Mixing in the length marks where each field ends: "ab" then "c" hashes differently from "a"
    // then "bc", and an empty field still changes h.
    h = (h ^ bytes.size()) * 1099511628211ull;
  }
};

void hash(const char* path) {
  const std::vector<std::uint8_t> data = read_all(path);
  // The try sits inside this loop, so an error in one channel mode still leaves the other its own
  // line.
  for (const auto channels : {compressor::Channels::rgb, compressor::Channels::keep_alpha}) {
    std::printf("%s %s ", path, channels == compressor::Channels::rgb ? "rgb" : "alpha");
    try {
      const compressor::Image image = compressor::decode_png(data, channels);
      Fnv f;
      f.add({image.pixels.data(), image.pixels.size()});
      f.add(image.icc_profile);
      f.add(image.metadata.exif);
      f.add(image.metadata.xmp);
      for (const auto& c : image.metadata.comments) f.add({reinterpret_cast<const std::uint8_t*>(c.data()), c.size()});
      // Width, height and channels are printed because the hash leaves them out: a 2x3 and a 3x2
      // image with equal bytes would share it.
      std::printf("%ux%ux%d %016llx\n", image.width, image.height, image.channels,
                  static_cast<unsigned long long>(f.h));
    } catch (const std::exception& e) {
      std::printf("error: %s\n", e.what());
    }
  }
}

// The file is read before the clock starts, so disk time stays out; taking the minimum drops runs
// slowed by other load.
void time(int runs, const char* path) {
  const std::vector<std::uint8_t> data = read_all(path);
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto start = std::chrono::steady_clock::now();
    const compressor::Image image = compressor::decode_png(data, compressor::Channels::keep_alpha);
    // The clock is read while image is still alive, so freeing its pixels is not counted.
    const std::chrono::duration<double, std::milli> took = std::chrono::steady_clock::now() - start;
    best = std::min(best, took.count());
  }
  std::printf("%s %.1f ms\n", path, best);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc >= 3 && std::string(argv[1]) == "hash") {
    // Decode errors are part of the printed output, so the exit status stays 0 and two builds are
    // compared by their lines.
    for (int i = 2; i < argc; ++i) hash(argv[i]);
    return 0;
  }
  // N takes argv[2], so at least one file needs argc of 4; anything less falls through to the
  // usage text.
  if (argc >= 4 && std::string(argv[1]) == "time") {
    const int runs = std::atoi(argv[2]);
    for (int i = 3; i < argc; ++i) time(runs, argv[i]);
    return 0;
  }
  std::fprintf(stderr, "usage: png_decode hash FILE... | png_decode time N FILE...\n");
  return 2;
}
