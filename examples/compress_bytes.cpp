// SPDX-License-Identifier: BSD-3-Clause
// Compresses one image file through the in-memory call:
//   compress_bytes IN OUT [JPEG|PNG] [QUALITY] [--webp]

#include <compressor/ImageCompressor.hpp>

#include <cstdint>
#include <cstdlib>
#include <exception>
#include <fstream>
#include <iostream>
#include <iterator>
#include <string>
#include <vector>

// Reads the whole input into memory, compresses it there and opens the output only once a result
// exists, so a failed compression leaves an earlier output file untouched. Exits with 2 for
// missing arguments and 1 for a failed read, compression or write.
int main(int argc, char** argv) {
  if (argc < 3) {
    std::cerr << "usage: compress_bytes IN OUT [JPEG|PNG] [QUALITY] [--webp]\n";
    return 2;
  }
  const std::string format = argc > 3 ? argv[3] : "JPEG";
  const int quality = argc > 4 ? std::atoi(argv[4]) : 80;
  // Arguments go by position: the flag counts only as the fifth, after an explicit format and
  // quality.
  const bool webp = argc > 5 && std::string(argv[5]) == "--webp";

  std::ifstream in(argv[1], std::ios::binary);
  if (!in) {
    std::cerr << "cannot read " << argv[1] << "\n";
    return 1;
  }
  // Stream buffer iterators take each byte as it is, where formatted extraction would skip
  // whitespace.
  const std::vector<std::uint8_t> bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  try {
    const std::vector<std::uint8_t> result =
        compressor::ImageCompressor::compress_image_from_bytes(bytes, quality, format, webp);
    std::ofstream out(argv[2], std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(result.data()), static_cast<std::streamsize>(result.size()));
    // Closing flushes what is still buffered, so the check below catches a late write error as
    // well as a failed open.
    out.close();
    if (!out) {
      std::cerr << "cannot write " << argv[2] << "\n";
      return 1;
    }
  } catch (const std::exception& e) {
    std::cerr << e.what() << "\n";
    return 1;
  }
  return 0;
}
