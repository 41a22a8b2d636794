// SPDX-License-Identifier: BSD-3-Clause
// Prints the SSIMULACRA2 score of a resized image against a reference of the
// same size (PNG, JPEG or WebP): resize_score REFERENCE DISTORTED

#include <compressor/Errors.hpp>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <vector>

#include "codecs/Codecs.hpp"
#include "metric/Ssimulacra2.hpp"

namespace {

compressor::Image load(const char* path) {
  std::ifstream in(path, std::ios::binary);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return compressor::decode_image(bytes, compressor::Channels::rgb);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: resize_score REFERENCE DISTORTED\n");
    return 2;
  }
  try {
    std::printf("%.2f\n", compressor::ssimulacra2(load(argv[1]), load(argv[2])));
  } catch (const compressor::ImageError& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  return 0;
}
