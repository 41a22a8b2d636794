// SPDX-License-Identifier: BSD-3-Clause
#pragma once

// What the JPEG search benchmarks share: an image file's RGB pixels and the
// process's CPU time.

#include <compressor/Errors.hpp>

#include <ctime>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "codecs/Codecs.hpp"

namespace bench {

inline compressor::Image load(const char* path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw compressor::ImageError(std::string("cannot open ") + path);
  const std::vector<std::uint8_t> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return compressor::decode_image(bytes, compressor::Channels::rgb);
}

inline double cpu_ms() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

}  // namespace bench
